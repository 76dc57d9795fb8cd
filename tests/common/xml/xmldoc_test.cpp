// ctest-label: threads

// Tests of the libxml2 document wrapper: serializer layout, entity decoding,
// typed getters, the looks-like-XML test and error routing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ustring_text.h"
#include "common/xml/xmldoc.h"

namespace {

// image(…, false) starts with this declaration. With true it is left out, but the output still
// starts with a newline.
const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

TEST(XmlDocImage, Layout) {
    xmldoc one(ustring("a"));
    EXPECT_EQ(str(one.image(0, true)), "\n<a/>");
    EXPECT_EQ(str(one.image(0, false)), header + "\n<a/>");

    xmldoc nested(ustring("a"));
    nested.getroot().createchild("b").createchild("c");
    EXPECT_EQ(str(nested.image(0, true)), "\n<a>\n  <b>\n    <c/>\n  </b>\n</a>");
}

TEST(XmlDocImage, AttributeWrapping) {
    struct Case {
        const char* name;
        int attrs;
        int perline;
        int defaultperline;
        const char* expected;
    };
    // The per-line argument to image wins. When it is 0, the value from setperline applies, and 0
    // there as well keeps all attributes on one line. Wrapped attributes are indented two spaces
    // past the element. A lone attribute is never wrapped.
    const Case cases[] = {
        {"all on one line", 3, 0, 0, "\n<a x=\"1\" y=\"2\" z=\"3\"/>"},
        {"two per line", 3, 2, 0, "\n<a x=\"1\"\n  y=\"2\" z=\"3\"/>"},
        {"one per line", 2, 1, 0, "\n<a\n  x=\"1\"\n  y=\"2\"/>"},
        {"single attribute stays", 1, 1, 0, "\n<a x=\"1\"/>"},
        {"default per line", 3, 0, 2, "\n<a x=\"1\"\n  y=\"2\" z=\"3\"/>"},
    };
    const char* names[] = {"x", "y", "z"};
    for (const Case& c : cases) {
        xmldoc d(ustring("a"));
        for (int i = 0; i < c.attrs; ++i)
            d.getroot().setattribute(names[i], i + 1);
        d.setperline(c.defaultperline);
        EXPECT_EQ(str(d.image(c.perline, true)), c.expected) << c.name;
    }

    // Wrapped attributes of a nested element take the child indent.
    xmldoc d(ustring("a"));
    xmlelement b = d.getroot().createchild("b");
    b.setattribute("x", 1);
    b.setattribute("y", 2);
    // b sits at indent two, so its wrapped attributes go four spaces in.
    EXPECT_EQ(str(d.image(1, true)), "\n<a>\n  <b\n    x=\"1\"\n    y=\"2\"/>\n</a>");
}

TEST(XmlDocImage, EscapesQuotesAndMarkup) {
    xmldoc d(ustring("a"));
    d.getroot().setattribute("v", "a\"b'c<d>e&f");
    // Both kinds of quote are escaped, along with <, > and &.
    EXPECT_EQ(str(d.image(0, true)), "\n<a v=\"a&quot;b&apos;c&lt;d&gt;e&amp;f\"/>");

    // The written text reads back to the same value.
    xmldoc back(d.image(0, false), true);
    ASSERT_TRUE(back.isvalid());
    EXPECT_EQ(str(back.getroot().getattribute("v")), "a\"b'c<d>e&f");
}

// A reader turns raw line ends and tabs in attribute values into blanks:
// they are written as character references and come back as they were.
TEST(XmlDocImage, LineEndsAndTabsInValuesSurviveARoundTrip) {
    xmldoc d(ustring("a"));
    d.getroot().setattribute("v", "l1\nl2\tt\rc");
    EXPECT_EQ(str(d.image(0, true)), "\n<a v=\"l1&#10;l2&#9;t&#13;c\"/>");
    xmldoc back(d.image(0, false), true);
    ASSERT_TRUE(back.isvalid());
    EXPECT_EQ(str(back.getroot().getattribute("v")), "l1\nl2\tt\rc");
}

TEST(XmlDocImage, TextIsNotWritten) {
    xmldoc d(ustring("a"));
    d.getroot().setvalue(ustring("hello & <bye>"));
    // Element text is left out of the image, leaving an empty open and close pair. getvalue still
    // returns it unescaped.
    EXPECT_EQ(str(d.image(0, true)), "\n<a>\n</a>");
    EXPECT_EQ(str(d.getroot().getvalue()), "hello & <bye>");
}

// Entity names are matched without regard to case, so &LT; and &Gt; decode. An unknown entity such
// as &foo; or &b; is dropped whole. A & that has no ; after it stays as it is.
TEST(XmlElement, AttributeDecoding) {
    const struct {
        const char* stored;
        const char* read;
    } cases[] = {
        {"x &amp; y", "x & y"},   {"x &foo; y", "x  y"}, {"a&b", "a&b"},
        {"&LT;&Gt;&quot;&apos;", "<>\"'"}, {"a&b;c&amp;", "ac&"}, {"plain", "plain"},
    };
    xmldoc d(ustring("a"));
    xmlelement root = d.getroot();
    for (const auto& c : cases) {
        root.setattribute("v", c.stored);
        EXPECT_EQ(str(root.getattribute("v")), c.read) << c.stored;
    }
    // A missing attribute reads as empty, and isattribute tells it apart from an empty value.
    EXPECT_TRUE(root.getattribute("missing").isempty());
    EXPECT_FALSE(root.isattribute("missing"));
}

TEST(XmlElement, TypedGetters) {
    xmldoc d(ustring("a"));
    xmlelement e = d.getroot();
    e.setattribute("neg", "-5");
    e.setattribute("yes", "YES");
    e.setattribute("maybe", "maybe");
    e.setattribute("big", static_cast<unsigned long>(18446744073709551615ul));
    // The last argument sets the digits written after the point, so 3.14159 is stored as "3.14".
    e.setattribute("pi", 3.14159, 2);
    e.setattribute("flag", false);

    uint32_t u = 7;
    // A negative number does not fit an unsigned target: the call fails and u keeps its old value
    // 7.
    EXPECT_FALSE(e.getnumericattribute("neg", u));
    EXPECT_EQ(u, 7u);
    int32_t i = 0;
    EXPECT_TRUE(e.getnumericattribute("neg", i));
    EXPECT_EQ(i, -5);
    uint64_t big = 0;
    EXPECT_TRUE(e.getnumericattribute("big", big));
    EXPECT_EQ(big, 18446744073709551615ul);
    double pi = 0;
    EXPECT_TRUE(e.getnumericattribute("pi", pi));
    EXPECT_DOUBLE_EQ(pi, 3.14);
    EXPECT_FALSE(e.getnumericattribute("missing", i));

    // "YES" reads as true, so the match ignores case. "maybe" is not a bool, so getboolattribute
    // gives false and getintattribute gives 0.
    EXPECT_TRUE(e.getboolattribute("yes"));
    EXPECT_TRUE(e.isbool("yes"));
    EXPECT_FALSE(e.isbool("maybe"));
    EXPECT_FALSE(e.getboolattribute("maybe"));
    EXPECT_EQ(str(e.getattribute("flag")), "false");
    EXPECT_TRUE(e.isbool("flag"));
    EXPECT_EQ(e.getintattribute("maybe"), 0);
}

// The fixed-width field types read and write like the numbers they hold.
TEST(XmlElement, FieldTypeAttributes) {
    xmldoc d(ustring("a"));
    xmlelement e = d.getroot();
    e.setattribute("neg", "-1");
    e.setattribute("u", univuns(4294967295u));
    e.setattribute("i", univint(-7));
    // With three digits, 2.5 is written as "2.500".
    e.setattribute("d", univdbl(2.5), 3);
    EXPECT_EQ(str(e.getattribute("u")), "4294967295");
    EXPECT_EQ(str(e.getattribute("i")), "-7");
    EXPECT_EQ(str(e.getattribute("d")), "2.500");

    univuns u(9);
    EXPECT_FALSE(e.getnumericattribute("neg", u));  // no sign for an unsigned field
    EXPECT_EQ(u, 9u);
    EXPECT_TRUE(e.getnumericattribute("u", u));
    EXPECT_EQ(u, 4294967295u);
    univdbl dv;
    EXPECT_TRUE(e.getnumericattribute("d", dv));
    EXPECT_DOUBLE_EQ(dv, 2.5);
    EXPECT_FALSE(e.getnumericattribute("missing", dv));
    univint iv;
    EXPECT_TRUE(e.getnumericattribute("i", iv));
    EXPECT_EQ(iv, -7);
}

TEST(XmlDoc, ParseTreeAndCopies) {
    // A mismatched end tag leaves the document invalid with a null root.
    xmldoc bad(ustring("<a><b></a>"), true);
    EXPECT_FALSE(bad.isvalid());
    EXPECT_TRUE(bad.getroot().isnull());

    xmldoc d(ustring("<r><Item n=\"1\"/>text<item n=\"2\"/><other/></r>"), true);
    ASSERT_TRUE(d.isvalid());
    xmlelement r = d.getroot();
    // getfirstchild ignores case, so "ITEM" finds the element written "Item".
    EXPECT_EQ(str(r.getfirstchild("ITEM").getattribute("n")), "1");
    EXPECT_TRUE(r.getfirstchild("none").isnull());

    xmlelementlist items;
    // Both "Item" and "item" match. The second one found is the lowercase element with n="2".
    r.getchildren(items, "item");
    ASSERT_EQ(items.length(), 2u);
    EXPECT_EQ(str(items[1].getattribute("n")), "2");
    xmlelementlist all;
    // An empty name returns every child node, text included. A text node's name is "text".
    r.getchildren(all, ustring());
    ASSERT_EQ(all.length(), 4u);
    EXPECT_TRUE(all[1].istext());
    EXPECT_EQ(str(all[1].getname()), "text");

    xmlattributelist attrs;
    xmldoc multi(ustring("<a z=\"1\" a=\"x &amp; y\"/>"), true);
    // The attributes come back in document order, not sorted, and their values are decoded.
    multi.getroot().getattributes(attrs);
    ASSERT_EQ(attrs.length(), 2u);
    EXPECT_EQ(str(attrs[0].name), "z");
    EXPECT_EQ(str(attrs[1].name), "a");
    EXPECT_EQ(str(attrs[1].value), "x & y");

    // Copies are deep: changing the copy leaves the original alone.
    xmldoc copy(d);
    copy.getroot().setattribute("added", "1");
    EXPECT_FALSE(d.getroot().isattribute("added"));
    xmldoc assigned;
    assigned = copy;
    // Self-assignment must leave the document intact.
    assigned = assigned;
    EXPECT_TRUE(assigned.getroot().isattribute("added"));

    // Imported elements belong to the importing document.
    xmldoc target(ustring("t"));
    // true imports r with its whole subtree, and false imports only the element and its
    // attributes.
    target.getroot().appendchild(target.importelement(r, true));
    target.getroot().appendchild(target.importelement(r, false));
    EXPECT_EQ(str(target.image(0, true)),
              "\n<t>\n  <r>\n    <Item n=\"1\"/>\n    <item n=\"2\"/>\n    <other/>\n  </r>\n  <r/>\n</t>");
    xmlelement other = d.getroot().getfirstchild("other");
    // unlink(true) removes the element from its document and nulls the handle.
    other.unlink(true);
    EXPECT_TRUE(other.isnull());
    EXPECT_TRUE(d.getroot().getfirstchild("other").isnull());
    EXPECT_TRUE(r.getdocument().isvalid());
}

// An entity reference inside an attribute keeps its text in every kind of
// copy.
TEST(XmlDoc, CopiesKeepTheTextOfEntityReferences) {
    // The entity e is declared in the DOCTYPE. Its references in x and y must read back as its
    // text, not as the bare name.
    xmldoc d(ustring("<!DOCTYPE a [<!ENTITY e \"hello\">]><a x=\"1&e;2\"><b y=\"&e;\" z=\"plain\"/></a>"), true);
    ASSERT_TRUE(d.isvalid());
    ASSERT_EQ(str(d.getroot().getattribute("x")), "1hello2");
    xmldoc copy(d);
    xmldoc assigned;
    assigned = d;
    xmldoc target(ustring("t"));
    target.getroot().appendchild(target.importelement(d.getroot(), true));
    const struct {
        const char* name;
        xmlelement root;
    } copies[] = {
        {"copy", copy.getroot()},
        {"assignment", assigned.getroot()},
        {"import", target.getroot().getfirstchild("a")},
    };
    for (const auto& c : copies) {
        ASSERT_FALSE(c.root.isnull()) << c.name;
        EXPECT_EQ(str(c.root.getattribute("x")), "1hello2") << c.name;
        EXPECT_EQ(str(c.root.getfirstchild("b").getattribute("y")), "hello") << c.name;
        EXPECT_EQ(str(c.root.getfirstchild("b").getattribute("z")), "plain") << c.name;
    }
    // The copy serializes exactly like the original.
    EXPECT_EQ(str(copy.image(0, true)), str(d.image(0, true)));
}

TEST(XmlAttributeList, IndexAtLengthFailsVerification) {
    xmldoc d(ustring("<a x=\"1\"/>"), true);
    xmlattributelist attrs;
    d.getroot().getattributes(attrs);
    testing::internal::CaptureStderr();
    // Indexing at length() fails the check shown on stderr, but it returns an empty item instead
    // of reading past the end.
    xmlattributelist::item it = attrs[attrs.length()];
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("index < attrs.size()"), std::string::npos) << err;
    EXPECT_TRUE(it.name.isempty());
}

class XmlDocFile : public testing::Test {
protected:
    // Each test gets a fresh empty file. The descriptor is closed at once because check reopens
    // the file by path.
    void SetUp() override {
        char tmpl[] = "/tmp/xmldoc_test_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    // Writes the content in binary so embedded zero bytes reach the file, then runs isxml on it.
    // out receives the file's bytes.
    bool check(const std::string& content, ustring& out) {
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return xmldoc::isxml(ustring(path.c_str()), out);
    }
    std::string path;
};

TEST_F(XmlDocFile, LooksLikeXml) {
    const struct {
        const char* name;
        std::string content;
        bool xml;
    } cases[] = {
        {"declaration after blanks", "  \n<?xml version=\"1.0\"?>\n<a/>", true},
        {"blank before the tag name", "< a>", true},
        {"plain element", "<root attr='1'>", true},
        {"byte-order mark", "\xEF\xBB\xBF<a/>", false},
        {"empty tag", "<>", false},
        {"no tag name before a printable", "<=a>", false},
        {"text", "hello", false},
        {"unterminated", "<abc", false},
        {"control character", "<a\x01>", false},
        {"empty file", "", false},
    };
    // Leading blanks are allowed, and so is a blank after <. A byte-order mark, an empty tag, a
    // non-name after <, an unterminated tag, a control character and an empty file are all
    // refused.
    for (const auto& c : cases) {
        ustring out;
        EXPECT_EQ(check(c.content, out), c.xml) << c.name;
        if (c.xml) {
            EXPECT_EQ(str(out), c.content) << c.name;
        }
    }
    ustring out;
    // A path that cannot be opened is simply not XML.
    EXPECT_FALSE(xmldoc::isxml(ustring("/nonexistent/file.xml"), out));

    // The file's bytes come back as they are, also after a zero byte.
    std::string withzero("<a>x\0yz</a>", 11);
    EXPECT_TRUE(check(withzero, out));
    EXPECT_EQ(str(out), withzero);

    // The whole file comes back, not just the part examined.
    std::string longdoc = "<a>" + std::string(100000, 'x') + "</a>";
    EXPECT_TRUE(check(longdoc, out));
    EXPECT_EQ(out.bytelength(), static_cast<int>(longdoc.size()));
}

TEST(XmlDocLib, ErrorsGoToTheTraceLog) {
    // After libinit, parse errors are routed through the handler, which prefixes each message with
    // "xmldocerrorhandler: ".
    xmldoc::libinit();
    testing::internal::CaptureStderr();
    xmldoc bad(ustring("<a><b></a>"), true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bad.isvalid());
    EXPECT_NE(err.find("xmldocerrorhandler: "), std::string::npos) << err;
    EXPECT_NE(err.find("mismatch"), std::string::npos) << err;

    // Back on libxml2's default output, nothing reaches the trace log.
    xmldoc::setDefaultThreadXmlErrorFunc();
    testing::internal::CaptureStderr();
    xmldoc bad2(ustring("<a><b></a>"), true);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("xmldocerrorhandler"), std::string::npos) << err;
    // The handler is reinstalled before libterm, so later tests on this thread see the routed
    // setup again.
    xmldoc::setThreadXmlErrorFunc();
    xmldoc::libterm();
}

// libxml2 reports errors of several threads at once: their pieces may mix
// in the shared buffer, but the buffer itself must stay sound, and every
// message still ends up written out.
TEST(XmlDocLib, ErrorsOfSeveralThreadsAtOnce) {
    xmldoc::libinit();
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            // The handler is installed per thread, so each worker sets it up and then takes it
            // down itself.
            xmldoc::setThreadXmlErrorFunc();
            for (int i = 0; i < 200; ++i) {
                xmldoc bad(ustring("<a><b></a>"), true);
                EXPECT_FALSE(bad.isvalid());
            }
            xmldoc::setDefaultThreadXmlErrorFunc();
        });
    for (std::thread& t : threads)
        t.join();
    std::string err = testing::internal::GetCapturedStderr();
    // After every thread has finished, the shared errorbuffer must be empty, meaning each piece
    // was flushed out to stderr.
    EXPECT_TRUE(xmldoc::errorbuffer.isempty()) << str(xmldoc::errorbuffer);
    EXPECT_NE(err.find("xmldocerrorhandler: "), std::string::npos);
    xmldoc::libterm();
}

}  // namespace
