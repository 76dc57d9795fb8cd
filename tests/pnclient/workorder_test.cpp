// Work orders: reading the sections (duplicates, older formats, at-hex
// paths, unknown names), section slots, lists, flags (adding, finding by
// plug-in number and program, removing), the session ticket, the id check,
// the storage plug-in and applying a work order to the options.
#include "pnclient/workorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/app/client_config_flags.h"
#include "pnclient/snapview_xml.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using wo = workorder;

// Builds a control message from XML text; invalid text fails the test without stopping it.
ctl_messagep message(const std::string& text) {
    ctl_messagep m(new ctl_message(ustring(text.c_str())));
    EXPECT_TRUE(m->valid()) << text;
    return m;
}

// Name attributes of a section's children, in document order.
std::vector<std::string> names_of(const xml_messagep& section) {
    std::vector<std::string> out;
    for (const xml_messagep& c : section->children) out.push_back(str(c->getstring(ustring("name"))));
    return out;
}

std::vector<std::string> child_names(const xml_messagep& x) {
    std::vector<std::string> out;
    for (const xml_messagep& c : x->children) out.push_back(str(c->getcommand()));
    return out;
}

// stringlist reports its size as int but indexes by size_t, hence the casts.
std::vector<std::string> strings(const stringlist& l) {
    std::vector<std::string> out;
    for (int i = 0; i < l.size(); ++i) out.push_back(str(l[static_cast<size_t>(i)]));
    return out;
}

// The full set of id attributes that passes check with code 0.
const char* const ids = "cid=\"c1\" wid=\"W1\" pid=\"Oracle RMAN\" pidnum=\"1002\"";

}  // namespace

// ---- reading the sections --------------------------------------------------------

TEST(WorkorderRead, SecondDuplicateWinsFirstStaysInMessage) {
    // Of two directives sections the second fills the slot, but both stay in the message, so only
    // the work order's view changes.
    ctl_messagep m = message(std::string("<snapup ") + ids +
                             "><directives><flag name=\"a\" value=\"1\"/></directives>"
                             "<directives><flag name=\"b\" value=\"2\"/></directives></snapup>");
    wo w(m);
    EXPECT_FALSE(w.has_error());
    EXPECT_EQ(names_of(w.get_section(wo::directives)), std::vector<std::string>{"b"});
    EXPECT_EQ(m->mess->children.size(), 2u);
}

TEST(WorkorderRead, OldTargetsBesideTargetlistLeavesTheMessage) {
    // The old targets element is removed from the message when a targetlist is present, and the
    // targetlist is used as written.
    ctl_messagep m = message("<snapup><targets>x</targets><targetlist><path name=\"y\"/></targetlist></snapup>");
    wo w(m);
    EXPECT_EQ(child_names(m->mess), std::vector<std::string>{"targetlist"});
    EXPECT_EQ(names_of(w.get_section(wo::targetlist)), std::vector<std::string>{"y"});
}

TEST(WorkorderRead, OldTargetsConvertedWithAtHexUnlessSwitched) {
    // Old newline-separated targets become path entries: the empty and whitespace-only lines are
    // dropped and the at-hex entry is decoded.
    const std::string text = "<snapup><targets>a\n\n   \n@2f746d70@</targets></snapup>";
    {
        wo w(message(text));
        EXPECT_EQ(names_of(w.get_section(wo::targetlist)), (std::vector<std::string>{"a", "/tmp"}));
    }
    {
        // While this scoped setting is in force the at-hex entry is kept as written.
        xflagscope raw(15, 0x800);
        wo w(message(text));
        EXPECT_EQ(names_of(w.get_section(wo::targetlist)), (std::vector<std::string>{"a", "@2f746d70@"}));
    }
    // Excludes and includes convert the same way; a targets holding a view
    // is copied whole.
    wo w(message("<snapup><excludes> b \n</excludes><targets k=\"v\"><view><file acnt=\"a\"/></view></targets></snapup>"));
    // Lines are not trimmed: the spaces around b survive into the excludelist entry.
    EXPECT_EQ(names_of(w.get_section(wo::excludelist)), std::vector<std::string>{" b "});
    // A targets holding a view element is renamed to targetlist with its attribute k=v and its
    // child kept, rather than split into lines.
    const xml_messagep list = w.get_section(wo::targetlist);
    EXPECT_EQ(str(list->getcommand()), "targetlist");
    EXPECT_EQ(str(list->getstring(ustring("k"))), "v");
    EXPECT_EQ(child_names(list), std::vector<std::string>{"view"});
}

TEST(WorkorderRead, AtHexForms) {
    struct row {
        const char* in;
        const char* out;
    };
    // Decoding needs at signs at both ends and an even, non-zero count of hex digits in either
    // case; the odd-count, empty, non-hex and unwrapped rows come back unchanged.
    for (const row& r : std::vector<row>{{"@4142@", "AB"},
                                         {"@4a4B@", "JK"},
                                         {"@414@", "@414@"},
                                         {"@@", "@@"},
                                         {"@zz@", "@zz@"},
                                         {"4142", "4142"}})
        EXPECT_EQ(str(wo::decode_path(ustring(r.in))), r.out) << r.in;
}

// Unknown names, including the enum's own none and end_of_enum, are reported and skipped while the
// known cmd is still read; all four children stay in the message.
TEST(WorkorderRead, UnknownSectionsAreReportedAndSkipped) {
    outcapture out;
    ctl_messagep m = message("<snapup><bogus/><none/><end_of_enum/><cmd>--x</cmd></snapup>");
    wo w(m);
    for (const char* n : {"bogus", "none", "end_of_enum"})
        EXPECT_TRUE(out.has(std::string("Found unknown section '") + n + "' in workorder, ignoring")) << n;
    EXPECT_FALSE(w.get_section(wo::cmd).isnull());
    EXPECT_EQ(m->mess->children.size(), 4u);
}

// Without a message the work order is in error: parse fails with 157, and check fails with 1 and a
// fixed description.
TEST(WorkorderRead, NoMessage) {
    wo w{ctl_messagep()};
    EXPECT_TRUE(w.has_error());
    EXPECT_TRUE(w.iserror);
    client_config_flags flags;
    stringlist t, e, i;
    EXPECT_EQ(w.parse(0, t, e, i, flags), 157);
    ustring desc;
    EXPECT_EQ(w.check(desc), 1);
    EXPECT_EQ(str(desc), "Unable to parse workorder");
}

// ---- section slots -----------------------------------------------------------------

TEST(WorkorderSections, NamesBothWays) {
    // section_type(15) has no name and gives unassigned; every value from none to end_of_enum maps
    // to a name and back, and the old name targets maps to none.
    EXPECT_EQ(str(wo::section_type_image(wo::end_of_enum)), "end_of_enum");
    EXPECT_EQ(str(wo::section_type_image(wo::section_type(15))), "unassigned");
    EXPECT_EQ(str(wo::section_type_image(wo::proxydirectives)), "proxyDirectives");
    for (int v = wo::section_type::none; v <= wo::section_type::end_of_enum; ++v)
        EXPECT_EQ(wo::section_type_value(wo::section_type_image(wo::section_type(v))), v);
    EXPECT_EQ(wo::section_type_value(ustring("targets")), wo::section_type::none);
}

TEST(WorkorderSections, SetSectionReplacesAndRefusesWrongNames) {
    // This constructor starts from an empty message built from the kind, pidnum and wid given.
    wo w(ctl_message::type::snapup, pidtype(1002), widtype(ustring("W1")));
    // set_section returns true only when it replaces a section already in the slot: the first
    // store returns false, the second true. A wrong element name, a null element or the none slot
    // return false.
    EXPECT_FALSE(w.set_section(wo::targetlist, xml_messagep(new xml_message(ustring("targetlist"))), true));
    EXPECT_TRUE(w.set_section(wo::targetlist, xml_messagep(new xml_message(ustring("targetlist"))), true));
    EXPECT_FALSE(w.set_section(wo::targetlist, xml_messagep(new xml_message(ustring("targets"))), true));
    EXPECT_FALSE(w.set_section(wo::targetlist, xml_messagep(new xml_message(ustring("excludelist"))), true));
    EXPECT_FALSE(w.set_section(wo::targetlist, xml_messagep(), true));
    EXPECT_FALSE(w.set_section(wo::none, xml_messagep(new xml_message(ustring("none"))), true));
    // The end_of_enum slot reads as null here.
    EXPECT_TRUE(w.get_section(wo::end_of_enum).isnull());
    // Edits never reach the message.
    EXPECT_TRUE(w.mess->mess->children.empty());
    // The constructor writes pidnum and a non-empty key attribute onto the message.
    EXPECT_EQ(str(w.mess->getstring(ctl_message::attr::pidnum)), "1002");
    EXPECT_FALSE(w.mess->getstring(ctl_message::attr::key).isempty());
}

TEST(WorkorderSections, OtherSectionsAreDeepCopies) {
    // The vmware getter returns a separate copy with the same serialized text as the slot's
    // section; a missing section gives null.
    wo w(message("<snapup><vmware a=\"1\"><disk n=\"d\"/></vmware></snapup>"));
    xml_messagep copy = w.get_vmware_section();
    ASSERT_FALSE(copy.isnull());
    EXPECT_NE(copy, w.get_section(wo::vmware));
    EXPECT_EQ(str(copy->simage(ustring(""), false)), str(w.get_section(wo::vmware)->simage(ustring(""), false)));
    EXPECT_TRUE(w.get_hypervrctextents_section().isnull());
}

// ---- lists ---------------------------------------------------------------------------

TEST(WorkorderLists, ReadAppendsAndMapsSaveas) {
    // get_list decodes at-hex names, appends after items already in the vector and maps each
    // decoded name to its decoded saveas: with kept first, /a lands at index 1 and the nameless
    // path at index 3 as empty.
    wo w(message("<snapup><targetlist><path name=\"@2f61@\" saveas=\"@6e@\"/><path name=\"b\"/><path/>"
                  "</targetlist><excludelist/></snapup>"));
    ortle::vector<ustring> items;
    items.push_back(ustring("kept"));
    assoc map;
    EXPECT_TRUE(w.get_list<ustring>(wo::targetlist, items, &map));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(str(items[1]), "/a");
    EXPECT_EQ(str(items[3]), "");
    EXPECT_EQ(str(map.lookup(ustring("/a"))), "n");
    // b has no saveas, so it gets no map entry.
    EXPECT_FALSE(map.defined(ustring("b")));
    ortle::vector<ustring> none;
    // An empty list section returns true with nothing added; a missing section returns false.
    EXPECT_TRUE(w.get_list<ustring>(wo::excludelist, none, nullptr));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(w.get_list<ustring>(wo::includelist, none, nullptr));
}

TEST(WorkorderLists, SnapviewTargetlist) {
    snapview_xml view(ustring("acc"), 1, ustring(""), ustring(""), false);
    view.add_entry(true, ustring("a"), 1, ustring(""), ustring("f"), false, ustring(""));
    wo w(ctl_message::type::snapup, pidtype(1002), widtype(ustring("W1")));
    // set_snapview returns false on an empty slot, like set_section, and stores the view's own
    // element as the targetlist's first child rather than a copy.
    EXPECT_FALSE(w.set_snapview(view));
    EXPECT_EQ(w.get_section(wo::targetlist)->children[0], view.get_xmlp());
    EXPECT_EQ(str(w.get_snapview()), str(view.simage(ustring("\n"), true)));
    ortle::vector<ustring> items;
    // A targetlist holding a view yields no path items, and get_list returns false.
    EXPECT_FALSE(w.get_list<ustring>(wo::targetlist, items, nullptr));
    EXPECT_TRUE(items.empty());
    // After clear_list the snapview image is empty.
    w.clear_list(wo::targetlist);
    EXPECT_EQ(str(w.get_snapview()), "");
}

TEST(WorkorderLists, SetListAndPartialDisks) {
    wo w(ctl_message::type::snapup, pidtype(1002), widtype(ustring("W1")));
    ortle::vector<ustring> items;
    items.push_back(ustring("/x"));
    items.push_back(ustring("/y"));
    // set_list follows the same rule: false when the slot was empty, true when replacing.
    EXPECT_FALSE(w.set_list<ustring>(wo::includelist, items));
    EXPECT_EQ(names_of(w.get_section(wo::includelist)), (std::vector<std::string>{"/x", "/y"}));
    // A name that looks like the at-hex form reads back as it was given.
    items.push_back(ustring("@4142@"));
    EXPECT_TRUE(w.set_list<ustring>(wo::includelist, items));
    ortle::vector<ustring> back;
    EXPECT_TRUE(w.get_list<ustring>(wo::includelist, back, nullptr));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(str(back[2]), "@4142@");
    // A plain path list has no partial disks.
    EXPECT_FALSE(w.has_partial_disc_for_backup());

    wo vm(message("<snapup><targetlist><path name=\"dc/vm1/&lt;disks&gt;\"><disk path=\"d1\"/><disk path=\"\"/>"
                  "<disk path=\"d2\"/></path><path name=\"dc/vm2/&lt;x\"><disk path=\"d3\"/></path></targetlist></snapup>"));
    stringlist disks;
    ustring name("vm1");
    // The disks under vm1's entry are collected, skipping the one with an empty path; vm2's entry
    // adds none.
    EXPECT_TRUE(vm.get_partial_disk_of_vm(name, disks));
    EXPECT_EQ(strings(disks), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_TRUE(vm.has_partial_disc_for_backup());
}

// ---- flags ---------------------------------------------------------------------------

TEST(WorkorderFlags, AddflagElements) {
    wo w(ctl_message::type::snapup, pidtype(1002), widtype(ustring("W1")));
    // addflag returns true for a flag section and false for none; each call appends, so the second
    // x makes three children.
    EXPECT_TRUE(w.addflag(wo::directives, ustring("x"), ustring("1"), 0, ustring("")));
    EXPECT_TRUE(w.addflag(wo::directives, ustring("y"), ustring("v"), 1002, ustring("password")));
    EXPECT_TRUE(w.addflag(wo::directives, ustring("x"), ustring("2"), 0, ustring("")));
    EXPECT_FALSE(w.addflag(wo::none, ustring("x"), ustring("2"), 0, ustring("")));
    const xml_messagev& f = w.get_section(wo::directives)->children;
    ASSERT_EQ(f.size(), 3u);
    // An unnumbered flag carries exactly name, value and type, the empty type becoming string;
    // pidnum is written only for a non-zero number.
    EXPECT_EQ(f[0]->keys().size(), 3u);
    EXPECT_EQ(str(f[0]->getstring(ustring("value"))), "1");
    EXPECT_FALSE(f[0]->defined(ustring("pidnum")));
    EXPECT_EQ(str(f[0]->getstring(ustring("type"))), "string");
    EXPECT_EQ(str(f[1]->getstring(ustring("pidnum"))), "1002");
    EXPECT_EQ(str(f[1]->getstring(ustring("type"))), "password");
    // With two x flags the later value, 2, is returned; has_flag matches X against x ignoring
    // case.
    EXPECT_EQ(str(w.getflag(ustring("x"), 0, wo::directives, uapp::tool_none)), "2");
    EXPECT_TRUE(w.has_flag(wo::directives, ustring("X")));
    EXPECT_FALSE(w.has_flag(wo::none, ustring("x")));

    // The shortcut adders target agent_directives, proxydirectives and directives; the auth token
    // becomes a fourth, password-typed directive, and none of this reaches the message.
    EXPECT_TRUE(w.addflag(ustring("a"), ustring("1"), 0, ustring("")));
    EXPECT_TRUE(w.addproxydirective(ustring("p"), ustring("1"), 0, ustring("")));
    EXPECT_TRUE(w.addvsrauthtokenflag(ustring("tok")));
    EXPECT_TRUE(w.has_flag(wo::agent_directives, ustring("a")));
    EXPECT_TRUE(w.has_flag(wo::proxydirectives, ustring("p")));
    EXPECT_EQ(str(w.get_section(wo::directives)->children[3]->getstring(ustring("type"))), "password");
    EXPECT_TRUE(w.mess->mess->children.empty());
}

TEST(WorkorderFlags, GetflagByPluginNumber) {
    wo w(message("<snapup><directives>"
                 "<flag name=\"a\" value=\"mine\" pidnum=\"1002\"/>"
                 "<flag name=\"b\" value=\"zero\" pidnum=\"0\"/>"
                 "<flag name=\"c\" value=\"all\"/>"
                 "<flag name=\"d\" value=\"other\" pidnum=\"1054\"/>"
                 "</directives></snapup>"));
    struct row {
        const char* name;
        int pidnum;
        const char* value;
    };
    // Asking with 1002, flags numbered 1002, numbered 0 or unnumbered all match and one numbered
    // 1054 does not; asking with 0 finds the 1054 flag too, while asking with 1054 misses a flag
    // numbered 1002. A miss gives empty.
    for (const row& r : std::vector<row>{{"a", 1002, "mine"}, {"b", 1002, "zero"}, {"c", 1002, "all"},
                                         {"d", 1002, ""}, {"d", 0, "other"}, {"a", 1054, ""}})
        EXPECT_EQ(str(w.getflag(ustring(r.name), r.pidnum, wo::directives, uapp::tool_none)), r.value)
            << r.name << " " << r.pidnum;
}

TEST(WorkorderFlags, GetflagByProgramAndSectionOrder) {
    wo w(message("<snapup><agent_directives><flag name=\"x\" value=\"agent\"/>"
                 "<flag name=\"[pntar]y\" value=\"tool\"/></agent_directives>"
                 "<directives><flag name=\"x\" value=\"dir\"/><flag name=\"z\" value=\"dir\"/></directives>"
                 "<free-form><flag name=\"z\" value=\"\"/></free-form></snapup>"));
    // A [pntar] prefix limits a flag to that program: found for tool_pntar, not for tool_all.
    EXPECT_EQ(str(w.getflag(ustring("y"), 0, wo::none, uapp::tool_pntar)), "tool");
    EXPECT_EQ(str(w.getflag(ustring("y"), 0, wo::none, uapp::tool_all)), "");
    // With section none agent_directives is searched before directives, so x gives agent; naming
    // directives gives dir.
    EXPECT_EQ(str(w.getflag(ustring("x"), 0, wo::none, uapp::tool_none)), "agent");
    EXPECT_EQ(str(w.getflag(ustring("x"), 0, wo::directives, uapp::tool_none)), "dir");
    // A match with an empty value in free-form comes before directives.
    EXPECT_EQ(str(w.getflag(ustring("z"), 0, wo::none, uapp::tool_none)), "");
    // An empty name finds nothing.
    EXPECT_EQ(str(w.getflag(ustring(""), 0, wo::none, uapp::tool_none)), "");
}

TEST(WorkorderFlags, GetflagTraceMasksPasswords) {
    // getflag returns the real value, but its trace shows **** for a password-typed flag.
    wo w(message("<snapup><directives><flag name=\"pw\" value=\"s3cret\" type=\"password\"/></directives></snapup>"));
    tracecapture trace;
    EXPECT_EQ(str(w.getflag(ustring("pw"), 0, wo::directives, uapp::tool_none)), "s3cret");
    EXPECT_TRUE(trace.has("workorder::getflag found --pw=****")) << trace.text();
    EXPECT_FALSE(trace.has("s3cret"));
}

TEST(WorkorderFlags, RemoveflagFromAllSevenSections) {
    std::string text = "<snapup>";
    // Each of the seven flag sections gets x and k; one removeflag, matching X to x ignoring case,
    // removes x from all of them and reports true.
    for (const char* s : {"directives", "proxyDirectives", "browse-from-catalog", "catalog", "free-form", "cmd",
                          "agent_directives"})
        text += std::string("<") + s + "><flag name=\"x\" value=\"1\"/><flag name=\"k\" value=\"2\"/></" + s + ">";
    text += "</snapup>";
    ctl_messagep m = message(text);
    wo w(m);
    // An empty name is refused with false.
    EXPECT_FALSE(w.removeflag(ustring("")));
    EXPECT_TRUE(w.removeflag(ustring("X")));
    std::vector<const wo::flags_section*> all;
    wo::get_flags_sections(all);
    ASSERT_EQ(all.size(), 7u);
    for (const wo::flags_section* s : all)
        EXPECT_EQ(names_of(w.get_section(*s)), std::vector<std::string>{"k"}) << static_cast<int>(*s);
    // The sections are the message's own children.
    EXPECT_EQ(m->mess->children[0]->children.size(), 1u);
    // Once x is gone nothing matches and false is returned.
    EXPECT_FALSE(w.removeflag(ustring("x")));
}

// ---- session ticket and ids --------------------------------------------------------

TEST(WorkorderTicket, PlainSecureAndAbsent) {
    // With no ticket the version is -1 and attributes are empty.
    wo none(message("<snapup/>"));
    EXPECT_EQ(none.get_session_ticket_version(), -1);
    EXPECT_EQ(str(none.get_sessionticket_attr(ctl_message::attr::id)), "");

    ctl_messagep plain = message("<snapup/>");
    // A secure_st_connection ticket after an XML declaration is version 1.
    plain->enterticket(ustring("<?xml version=\"1.0\"?><secure_st_connection id=\"5\" cid=\"c&amp;9\"/>"));
    wo p(plain);
    EXPECT_EQ(p.get_session_ticket_version(), 1);

    ctl_messagep plain2 = message("<snapup/>");
    plain2->enterticket(ustring("<ticket cid=\"c&amp;9\"/>"));
    wo p2(plain2);
    // Attributes of a plain ticket are decoded, &amp; reading back as &; an absent one is empty.
    EXPECT_EQ(str(p2.get_sessionticket_attr(ctl_message::attr::cid)), "c&9");
    EXPECT_EQ(str(p2.get_sessionticket_attr(ctl_message::attr::wid)), "");

    ctl_messagep secure = message("<snapup/>");
    // A ticket that fails to parse gives -1 and empty attributes.
    secure->enterticket(ustring("<secure_st_connection broken"));
    wo s(secure);
    EXPECT_EQ(s.get_session_ticket_version(), -1);
    EXPECT_EQ(str(s.get_sessionticket_attr(ctl_message::attr::id)), "");
    EXPECT_EQ(str(s.get_sessionticket_attr(ctl_message::attr::cid)), "");
}

TEST(WorkorderCheck, IdsInOrder) {
    struct row {
        const char* name;
        const char* attrs;
        int code;
        const char* desc;
        const char* message;
    };
    // check tests cid, then wid, then pid: with cid and wid both missing, the CID error 6207 is
    // reported. A pid of NODATA padded with spaces is still refused with code 4.
    const std::vector<row> rows = {
        {"all there", ids, 0, "Success", ""},
        {"no cid, no wid", "pid=\"Oracle RMAN\" pidnum=\"1002\"", 6207, "Missing/Invalid CID",
         "Error in workorder message - missing CID."},
        {"no wid", "cid=\"c1\" pid=\"Oracle RMAN\" pidnum=\"1002\"", 3, "Missing/Invalid WID",
         "Error in workorder message - missing WID."},
        {"no pid", "cid=\"c1\" wid=\"W1\"", 4, "Missing PID", "message - missing PID."},
        {"nodata", "cid=\"c1\" wid=\"W1\" pid=\" NODATA \" pidnum=\"1002\"", 4, "Invalid PID",
         "Please check that this client has a plugin installed"},
    };
    for (const row& r : rows) {
        outcapture out;
        wo w(message(std::string("<snapup ") + r.attrs + "/>"));
        ustring desc;
        EXPECT_EQ(w.check(desc), r.code) << r.name;
        EXPECT_EQ(str(desc), r.desc) << r.name;
        EXPECT_TRUE(out.has(r.message)) << r.name << "\n" << out.text();
    }
}

TEST(WorkorderStoragePlugin, DescriptionOrDefaults) {
    struct row {
        const char* name;
        const char* section;
        const char* exe;
        int ordinal;
    };
    // With no section the result is pntar and 1. exe and pid-ordinal come from the section itself
    // or from a first child named plugin-description; with both, the child wins, giving b and
    // ordinal 0 since the child has no pid-ordinal. A missing exe, a child of another name, and an
    // exe of ../x, /bin/sh or .. all fall back to pntar and 1.
    const std::vector<row> rows = {
        {"absent", "", "pntar", 1},
        {"itself", "<storage-plugin exe=\"pnstore\" pid-ordinal=\"3\"/>", "pnstore", 3},
        {"first child", "<storage-plugin><plugin-description exe=\"pn&amp;s\" pid-ordinal=\"4\"/></storage-plugin>",
         "pn&s", 4},
        {"empty exe", "<storage-plugin><plugin-description pid-ordinal=\"4\"/></storage-plugin>", "pntar", 1},
        {"other element", "<storage-plugin><plugin exe=\"x\" pid-ordinal=\"4\"/></storage-plugin>", "pntar", 1},
        {"child before attributes", "<storage-plugin exe=\"a\"><plugin-description exe=\"b\"/></storage-plugin>", "b", 0},
        {"path", "<storage-plugin><plugin-description exe=\"../x\" pid-ordinal=\"4\"/></storage-plugin>", "pntar", 1},
        {"absolute", "<storage-plugin><plugin-description exe=\"/bin/sh\"/></storage-plugin>", "pntar", 1},
        {"dots", "<storage-plugin><plugin-description exe=\"..\"/></storage-plugin>", "pntar", 1},
    };
    for (const row& r : rows) {
        wo w(message(std::string("<snapup>") + r.section + "</snapup>"));
        // Preset to values no row expects, so every row proves both outputs are written.
        ustring exe("unset");
        int ordinal = -1;
        w.get_storageplugin_info(exe, ordinal);
        EXPECT_EQ(str(exe), r.exe) << r.name;
        EXPECT_EQ(ordinal, r.ordinal) << r.name;
    }
}

// ---- applying to the options -------------------------------------------------------

TEST(WorkorderParse, ListsAppendedFlagsAppliedSessionId) {
    // parse appends the lists after /old, puts saveas into srcdstlist, applies directives,
    // free-form and the cmd text, copies sessionid into worktickethash and returns 0.
    wo w(message("<snapup sessionid=\"abc\"><targetlist><path name=\"/t\" saveas=\"n\"/></targetlist>"
                 "<excludelist><path name=\"/e\"/></excludelist><includelist><path name=\"/i\"/></includelist>"
                 "<directives><flag name=\"hostname\" value=\"h1\"/></directives>"
                 "<free-form><flag name=\"format\" value=\"xml\"/></free-form>"
                 "<cmd>--catalog-address=cat\n\n</cmd></snapup>"));
    client_config_flags flags;
    stringlist t, e, i;
    t.push_back(ustring("/old"));
    EXPECT_EQ(w.parse(1002, t, e, i, flags), 0);
    EXPECT_EQ(strings(t), (std::vector<std::string>{"/old", "/t"}));
    EXPECT_EQ(strings(e), std::vector<std::string>{"/e"});
    EXPECT_EQ(strings(i), std::vector<std::string>{"/i"});
    EXPECT_EQ(str(flags.srcdstlist.lookup(ustring("/t"))), "n");
    EXPECT_EQ(str(flags.hostname), "h1");
    EXPECT_EQ(str(flags.format), "xml");
    EXPECT_EQ(str(flags.catalog_address), "cat");
    EXPECT_EQ(str(flags.worktickethash), "abc");
}

TEST(WorkorderParse, IgnoredSectionIsSaidAndNotApplied) {
    wo w(message("<snapup><directives><flag name=\"hostname\" value=\"h1\"/></directives>"
                 "<targetlist><path name=\"/t\"/></targetlist></snapup>"));
    client_config_flags flags;
    // Each section named in ignore_workorder_section is announced and left unapplied, so hostname
    // stays empty and no targets are added.
    flags.ignore_workorder_section.push_back(ustring("directives"));
    flags.ignore_workorder_section.push_back(ustring("targetlist"));
    outcapture out;
    stringlist t, e, i;
    EXPECT_EQ(w.parse(1002, t, e, i, flags), 0);
    EXPECT_TRUE(out.has("Ignoring section 'directives' in workorder"));
    EXPECT_TRUE(out.has("Ignoring section 'targetlist' in workorder"));
    EXPECT_EQ(str(flags.hostname), "");
    EXPECT_EQ(t.size(), 0);
}

TEST(WorkorderParse, RefusedFlagFailsTheJobAfterTheRest) {
    struct row {
        const char* name;
        const char* sections;
        int result;
    };
    // A bad value in free-form, directives, agent_directives or cmd makes parserest return 152,
    // yet tezport and the session id are still applied and exit_on_error is set; in catalog the
    // same bad value is reported but the result is 0.
    const std::vector<row> rows = {
        {"free-form", "<free-form><flag name=\"hfsport\" value=\"abc\"/></free-form>", 152},
        {"directives", "<directives><flag name=\"hfsport\" value=\"abc\"/></directives>", 152},
        {"agent directives", "<directives><flag name=\"tezport\" value=\"5\"/></directives>"
         "<agent_directives><flag name=\"hfsport\" value=\"abc\"/></agent_directives>", 152},
        {"cmd", "<cmd>--hfsport=abc</cmd>", 152},
        {"catalog is tolerant", "<catalog><flag name=\"hfsport\" value=\"abc\"/></catalog>", 0},
    };
    for (const row& r : rows) {
        // In the agent row the bad flag fills agent_directives, so tezport goes into directives;
        // the other rows add an agent_directives holding tezport.
        const bool agent = std::string(r.name) == "agent directives";
        wo w(message(std::string("<snapup sessionid=\"s\">") + r.sections +
                     (agent ? "" : "<agent_directives><flag name=\"tezport\" value=\"5\"/></agent_directives>") +
                     "</snapup>"));
        client_config_flags flags;
        // gtest's stdout capture collects the printed refusal for the check below.
        testing::internal::CaptureStdout();
        stringlist t, e, i;
        EXPECT_EQ(w.parserest(1002, flags), r.result) << r.name;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("'abc' is not a valid number for 'hfsport'"), std::string::npos) << r.name << out;
        EXPECT_EQ(flags.tezport, 5) << r.name;
        EXPECT_EQ(str(flags.worktickethash), "s") << r.name;
        EXPECT_TRUE(flags.exit_on_error) << r.name;
    }
}

TEST(WorkorderParse, ProxyAndBrowseCatalogOnlyWhenAsked) {
    const std::string text =
        "<snapup><proxyDirectives><flag name=\"hostname\" value=\"proxy\"/></proxyDirectives>"
        "<browse-from-catalog><flag name=\"format\" value=\"bc\"/></browse-from-catalog></snapup>";
    {
        wo w(message(text));
        client_config_flags flags;
        // By default proxyDirectives and browse-from-catalog are not applied.
        EXPECT_EQ(w.parserest(1002, flags), 0);
        EXPECT_EQ(str(flags.hostname), "");
        EXPECT_EQ(str(flags.format), "");
    }
    // With this scoped setting and plug-in number 1016 both sections are applied.
    xflagscope bit(20, 0x40000);
    wo w(message(text));
    client_config_flags flags;
    EXPECT_EQ(w.parserest(1016, flags), 0);
    EXPECT_EQ(str(flags.hostname), "proxy");
    EXPECT_EQ(str(flags.format), "bc");
}
