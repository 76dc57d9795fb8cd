// Plug-in descriptions: the name tables, reading from messages, files and
// buffers (sound and broken), the typed getters, the var directory and
// writing a description back.
#include "pnclient/pinpid_xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ustring_text.h"

namespace {

using elem = pinpid_xml::elem;
using attr = pinpid_xml::attr;

// Tests the plug-in description wrapper around an XML message: name lookup in both enum tables,
// reading from memory buffers, files, a null message and a work-order branch, and typed getters
// over raw attribute text. Many checks run under captured(), because failed verifications and
// unreadable files are reported on stderr while the object carries on with empty or default
// values. fromtext wraps a string in an in-memory fileref, so most tests need no files;
// PinpidFiles makes a temporary directory for the rest and removes what it made in reverse order.
// Writing tests enter values and read them back, either directly or after simage turns the
// description into text that is parsed again.
std::string captured(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

pinpid_xmlp fromtext(const std::string& xml) {
    fileref f;
    f.initmem(xml.data(), xml.size());
    return pinpid_xmlp(new pinpid_xml(f));
}

// ---- names ----------------------------------------------------------------------

TEST(PinpidNames, LookUpByImage) {
    struct row {
        const char* image;
        int attrvalue;
        int elemvalue;
    };
    // Attribute images use hyphens, so "pid_ordinal" finds nothing; "none" is found in both
    // tables, and the empty name gives error in both.
    const row rows[] = {
        {"pid-ordinal", attr::pid_ordinal, elem::error},
        {"pid_ordinal", attr::error, elem::error},
        {"end_of_attr_enum", attr::end_of_attr_enum, elem::error},
        {"interface", attr::interfaceattr, elem::error},
        {"fail-if-nowrapup", attr::fail_if_nowrapup, elem::error},
        {"none", attr::none, elem::none},
        {"plugin", attr::error, elem::plugin},
        {"plugin-description", attr::error, elem::plugin_description},
        {"end_of_elem_enum", attr::error, elem::end_of_elem_enum},
        {"", attr::error, elem::error},
    };
    for (const row& r : rows) {
        EXPECT_EQ(attr::value(ustring(r.image)), r.attrvalue) << r.image;
        EXPECT_EQ(elem::value(ustring(r.image)), r.elemvalue) << r.image;
    }
    EXPECT_EQ(str(elem(elem::plugin_description).image()), "plugin-description");
    EXPECT_EQ(str(pinpid_xml::attr2ustr(attr::use_clientlogsdir)), "use-clientlogsdir");
}

TEST(PinpidNames, EveryImageLooksUpItsOwnValue) {
    // Every value from none through the end marker must map to an image that looks up the same
    // value again.
    for (int v = attr::none; v <= attr::end_of_attr_enum; ++v)
        EXPECT_EQ(attr::value(attr(static_cast<attr::name>(v)).image()), v) << v;
    for (int v = elem::none; v <= elem::end_of_elem_enum; ++v)
        EXPECT_EQ(elem::value(elem(static_cast<elem::name>(v)).image()), v) << v;
}

TEST(PinpidNames, ValueOutOfRangeIsUnassignedAfterItsVerification) {
    ustring img;
    // A value out of range fails a check printed on stderr, and image() still returns "unassigned"
    // instead of stopping.
    std::string err = captured([&] { img = elem(static_cast<elem::name>(7)).image(); });
    EXPECT_EQ(str(img), "unassigned");
    EXPECT_NE(err.find("\"pinpid_xml::elem::image() value out of range\" == 0"), std::string::npos) << err;

    err = captured([&] { img = attr(static_cast<attr::name>(35)).image(); });
    EXPECT_EQ(str(img), "unassigned");
    EXPECT_NE(err.find("\"pinpid_xml::attr::image() value out of range\" == 0"), std::string::npos) << err;
}

// ---- reading --------------------------------------------------------------------

TEST(PinpidReading, EntitiesAreDecodedOnlyWhereAnEntityEnds) {
    // The getters decode entities, the numeric one included, while getrawstring returns the stored
    // text unchanged.
    pinpid_xmlp d = fromtext("<plugin exe=\"a&amp;b\" flags=\"&lt;x&gt;\" osname=\"&#x41;\"/>");
    EXPECT_EQ(str(d->get_exename()), "a&b");
    EXPECT_EQ(str(d->getrawstring(attr::exe)), "a&amp;b");
    EXPECT_EQ(str(d->get_flags()), "<x>");
    EXPECT_EQ(str(d->get_osname()), "A");

    // A stored '&' with no ';' after it stays as it is.
    d->xmlp->enterraw(ustring("exe"), ustring("x&y"));
    EXPECT_EQ(str(d->get_exename()), "x&y");
}

TEST(PinpidReading, IdAndNameOfTheDescribedPlugin) {
    struct row {
        const char* name;
        const char* xml;
        int id;
        const char* pluginname;
    };
    // A description element takes id and pluginname from its first child, whatever that child is
    // called, ignoring its own; with no child the id is -1 and the name empty. A plugin element
    // uses its own attributes, with id 0 when none is given, and element names match in any letter
    // case.
    const row rows[] = {
        {"description without children", "<plugin-description id=\"5\" pluginname=\"p\"/>", -1, ""},
        {"plugin without id", "<plugin pluginname=\"p\"/>", 0, "p"},
        {"plugin with its own", "<plugin id=\"9\" pluginname=\"a&amp;b\"/>", 9, "a&b"},
        {"description reads its first child",
         "<plugin-description id=\"5\" pluginname=\"p\"><plugin id=\"7\" pluginname=\"q\"/>"
         "<plugin id=\"8\" pluginname=\"r\"/></plugin-description>",
         7, "q"},
        {"first child of any name", "<plugin-description><entry id=\"3\" pluginname=\"e\"/></plugin-description>", 3,
         "e"},
        {"element name in other letters", "<Plugin-Description><plugin id=\"4\"/></Plugin-Description>", 4, ""},
    };
    for (const row& r : rows) {
        pinpid_xmlp d = fromtext(r.xml);
        EXPECT_EQ(d->get_id(), r.id) << r.name;
        EXPECT_EQ(str(d->get_pluginname()), r.pluginname) << r.name;
    }
}

TEST(PinpidReading, ValidityByKind) {
    struct row {
        const char* name;
        const char* xml;
        bool none, description, plugin;
    };
    // valid(elem::none) asks only that the text parsed, whatever the element; the other two kinds
    // also require that element.
    const row rows[] = {
        {"description", "<plugin-description exe=\"x\"/>", true, true, false},
        {"plugin", "<plugin exe=\"x\"/>", true, false, true},
        {"unknown element", "<engine exe=\"x\"/>", true, false, false},
        {"not well formed", "<plugin exe=\"x\"", false, false, false},
        {"empty buffer", "", false, false, false},
    };
    for (const row& r : rows) {
        pinpid_xmlp d;
        // The parser's complaints about broken input go to stderr, which is captured and discarded
        // here.
        captured([&] { d = fromtext(r.xml); });
        EXPECT_EQ(d->valid(elem::none), r.none) << r.name;
        EXPECT_EQ(d->valid(elem::plugin_description), r.description) << r.name;
        EXPECT_EQ(d->valid(elem::plugin), r.plugin) << r.name;
        // Even for broken or empty text, every row still gets a non-null message from to_xmlp.
        EXPECT_FALSE(d->to_xmlp().isnull()) << r.name;
    }
}

TEST(PinpidReading, NullMessageLeavesAnInvalidEmptyElement) {
    pinpid_xmlp d;
    // A null message trips the !xmlp.isnull() check, and the object puts an empty element in its
    // place so the getters still have something to read.
    const std::string err = captured([&] { d = pinpid_xmlp(new pinpid_xml(xml_messagep())); });
    EXPECT_NE(err.find("!xmlp.isnull()"), std::string::npos) << err;
    ASSERT_FALSE(d->xmlp.isnull());
    for (elem::name k : {elem::none, elem::error, elem::plugin_description, elem::plugin})
        EXPECT_FALSE(d->valid(k)) << k;
    EXPECT_EQ(str(d->get_exename()), "");
    EXPECT_EQ(d->get_plugin_ordinal(), 0);
    EXPECT_EQ(d->get_id(), -1);
    EXPECT_EQ(str(d->get_pluginname()), "");
    // With nothing stored, get_rvst returns the default it is given.
    EXPECT_TRUE(d->get_rvst(true));
    EXPECT_FALSE(d->defined(attr::exe));
}

class PinpidFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pinpid_xml_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        for (const std::string& p : made) {
            // Files fail rmdir and fall back to unlink; newest-first order empties each directory
            // before it is removed.
            if (rmdir(p.c_str()) != 0) unlink(p.c_str());
        }
        rmdir(root.c_str());
    }
    void writefile(const std::string& name, const std::string& content) {
        FILE* f = fopen((root + "/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(content.c_str(), f);
        fclose(f);
        made.insert(made.begin(), root + "/" + name);
    }
    void makedir(const std::string& name) {
        ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0700), 0);
        made.insert(made.begin(), root + "/" + name);
    }
    upath at(const std::string& name) const { return upath(ustring(root + "/" + name), upath::kind_unix); }

    std::string root;
    std::vector<std::string> made;  // removed newest first
};

TEST_F(PinpidFiles, ReadsADescriptionFile) {
    writefile("pnx.xml", "<plugin-description exe=\"pnx\" pid-ordinal=\"3\" rvst=\"yes\">\n"
                         "  <plugin id=\"1003\" pluginname=\"Engine X\"/>\n</plugin-description>\n");
    // The second argument shows up in the error text when the file cannot be opened, as in "Unable
    // to open plugin file".
    pinpid_xml d(at("pnx.xml"), ustring("plugin"));
    EXPECT_TRUE(d.valid(elem::plugin_description));
    EXPECT_EQ(str(d.get_exename()), "pnx");
    EXPECT_EQ(d.get_plugin_ordinal(), 3);
    // The file says rvst="yes", so the false default is not used.
    EXPECT_TRUE(d.get_rvst(false));
    EXPECT_EQ(d.get_id(), 1003);
    EXPECT_EQ(str(d.get_pluginname()), "Engine X");
}

TEST_F(PinpidFiles, MissingFileIsNamedAndNotValid) {
    std::unique_ptr<pinpid_xml> d;
    const std::string err = captured([&] { d.reset(new pinpid_xml(at("gone.xml"), ustring("plugin"))); });
    EXPECT_NE(err.find("Unable to open plugin file '" + root + "/gone.xml'"), std::string::npos) << err;
    // An unopenable file ends like a null message: the same failed check and an id of -1.
    EXPECT_NE(err.find("!xmlp.isnull()"), std::string::npos) << err;
    EXPECT_FALSE(d->valid(elem::none));
    EXPECT_EQ(d->get_id(), -1);
}

TEST_F(PinpidFiles, VarDirectoryStaysBelowTheVarDirectory) {
    // "other" exists beside the var directory, so only the refusal keeps
    // "../other" out.
    makedir("other");
    const std::string vardir = root + "/var";
    makedir("var");
    makedir("var/sub");
    makedir("var/sub/deeper");
    makedir("var/s&b");

    struct row {
        const char* varsubdir;
        std::string want;
    };
    // Only a relative path of plain existing directories below vardir is taken; absent, empty,
    // missing, absolute, ".." or "." paths all fall back to vardir itself. A trailing slash is
    // kept as given, and entities are decoded before the check, so "s&amp;b" finds s&b.
    const row rows[] = {
        {nullptr, vardir},
        {"", vardir},
        {"sub", vardir + "/sub"},
        {"sub/deeper", vardir + "/sub/deeper"},
        {"sub/", vardir + "/sub/"},
        {"missing", vardir},
        {"../x", vardir},
        {"../other", vardir},
        {"/etc", vardir},
        {"a/../../b", vardir},
        {"sub/..", vardir},
        {"./sub", vardir},
        {"s&amp;b", vardir + "/s&b"},
    };
    for (const row& r : rows) {
        pinpid_xml d{elem(elem::plugin)};
        // A null row leaves varsubdir undefined, unlike the empty-string row.
        if (r.varsubdir != nullptr) d.xmlp->enterraw(ustring("varsubdir"), ustring(r.varsubdir));
        ustring got;
        captured([&] { got = d.get_plugin_varsubdir(ustring(vardir)); });
        EXPECT_EQ(str(got), r.want) << (r.varsubdir != nullptr ? r.varsubdir : "(absent)");
    }

    pinpid_xml d{elem(elem::plugin)};
    d.enter(attr::varsubdir, ustring("../other"));
    // A refused path is named on stderr.
    const std::string err = captured([&] { d.get_plugin_varsubdir(ustring(vardir)); });
    EXPECT_NE(err.find("../other"), std::string::npos) << err;
}

// ---- writing --------------------------------------------------------------------

TEST(PinpidWriting, EnteredValuesReadBack) {
    pinpid_xml d{elem(elem::plugin)};
    for (bool v : {true, false}) {
        // getbool ignores its default once the attribute is set, and false is stored as "0".
        d.enterb(attr::testmode, v);
        EXPECT_EQ(d.getbool(attr::testmode, true), v);
        EXPECT_EQ(d.getbool(attr::testmode, false), v);
    }
    EXPECT_EQ(str(d.getrawstring(attr::testmode)), "0");

    d.enter(attr::pid_ordinal, 5);
    EXPECT_EQ(str(d.getrawstring(attr::pid_ordinal)), "5");
    EXPECT_EQ(d.get_plugin_ordinal(), 5);
    d.enter(attr::id, -2);
    EXPECT_EQ(d.get_id(), -2);
    // Entering other attributes leaves desc undefined.
    EXPECT_FALSE(d.defined(attr::desc));
}

TEST(PinpidWriting, WrittenDescriptionReadsBackUnchanged) {
    // The attributes nothing here reads travel with the rest.
    pinpid_xmlp in = fromtext(
        "<plugin desc=\"the &quot;X&quot; engine\" enabled=\"yes\" useuncpath=\"no\" pidnum=\"3\" "
        "osversion=\"12\" appname=\"x\" pid-number=\"1003\"/>");
    in->enter(attr::exe, ustring("a&b <c>"));
    in->enter(attr::pid_ordinal, 7);
    in->enterb(attr::rvst, true);

    // The text from simage is parsed again with fromtext, so every value passes once through
    // writing and reading.
    const ustring text = in->simage(ustring("\n"), false);
    pinpid_xmlp out = fromtext(str(text));
    ASSERT_TRUE(out->valid(elem::plugin));
    // Definedness and raw text must match for each attribute value from interfaceattr up to
    // end_of_attr_enum.
    for (int v = attr::interfaceattr; v < attr::end_of_attr_enum; ++v) {
        const attr a(static_cast<attr::name>(v));
        EXPECT_EQ(out->defined(a), in->defined(a)) << str(a.image());
        EXPECT_EQ(str(out->getrawstring(a)), str(in->getrawstring(a))) << str(a.image());
    }
    EXPECT_EQ(str(out->getstring(attr::desc)), "the \"X\" engine");
    EXPECT_EQ(str(out->get_exename()), "a&b <c>");
    EXPECT_EQ(out->get_plugin_ordinal(), 7);
    EXPECT_TRUE(out->get_rvst(false));
}

TEST(PinpidWriting, EnteringChangesEveryHoldersView) {
    pinpid_xml d{elem(elem::plugin_description)};
    // shared is built from the message d holds, so a value entered through d shows up in shared;
    // to_xmlp hands out that same message, not a copy.
    pinpid_xml shared(d.to_xmlp());
    d.enter(attr::exe, ustring("pnx"));
    EXPECT_EQ(str(shared.get_exename()), "pnx");
}

// ---- the work order's storage-plug-in section ------------------------------------

TEST(PinpidWorkOrder, StoragePluginSection) {
    xml_messagep wo(new xml_message(
        ustring("<workorder id=\"1\"><storage-plugin><plugin-description exe=\"pnx\" pid-ordinal=\"3\">"
                "<plugin id=\"1003\"/></plugin-description></storage-plugin></workorder>"),
        true, true, true, false));
    // getbranch follows a slash-separated path of element names down to the plugin-description
    // element.
    const xml_messagep section = wo->getbranch(ustring("storage-plugin/plugin-description"));
    ASSERT_FALSE(section.isnull());
    // The branch is read like a standalone description, with exe and pid-ordinal found on it
    // directly.
    pinpid_xml d(section);
    EXPECT_TRUE(d.valid(elem::plugin_description));
    EXPECT_EQ(str(d.get_exename()), "pnx");
    EXPECT_EQ(d.get_plugin_ordinal(), 3);
}

}  // namespace
