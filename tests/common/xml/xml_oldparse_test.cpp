// Tests of the line-oriented XML parser: reading the writer's output back,
// the shapes it accepts and refuses, and ticket capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "support/ustring_text.h"
#include "common/xml/xml_message.h"

namespace {

// Returns the element's text content as a std::string, read through getvalue and getdata.
std::string text(const xml_message& m) {
    ustring s;
    m.getvalue().getdata(s);
    return str(s);
}

// Parses with the line-oriented parser and returns the trace output.
xml_messagep oldparse(const std::string& in, std::string* err = nullptr, bool ticket = true) {
    // The last true selects the line-oriented parser, and ticket chooses whether a trailing ticket
    // is captured. Whatever the parser writes to stderr is captured and handed back through err
    // when asked for.
    testing::internal::CaptureStderr();
    xml_messagep m(new xml_message(ustring(in.c_str()), true, true, ticket, true));
    std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr)
        *err = e;
    return m;
}

TEST(XmlOldParse, ReadsTheWriterOutputBack) {
    xml_messagep a(new xml_message(ustring("a")));
    a->enter("x", "1");
    a->enter("y", "a value & \"quoted\"");
    a->enter("empty", "");
    xml_messagep b(new xml_message(ustring("b")));
    b->enter("z", "2");
    a->children.push_back(b);
    xml_messagep c(new xml_message(ustring("c")));
    c->entervalue("some text");
    a->children.push_back(c);

    // The element is written once with a newline between items and once with none, and the parser
    // must read both forms.
    for (const char* sep : {"\n", ""}) {
        ustring written = a->simage(ustring(sep), true);
        xml_messagep back = oldparse(str(written));
        ASSERT_TRUE(back->valid()) << str(written);
        EXPECT_EQ(str(back->getcommand()), "a");
        EXPECT_EQ(str(back->getstring("x")), "1");
        EXPECT_EQ(str(back->getstring("y")), "a value & \"quoted\"");
        // The raw, still escaped value read back must equal what the writer stored.
        EXPECT_EQ(str(back->getrawstring("y")), str(a->getrawstring("y")));
        EXPECT_TRUE(back->defined("empty"));
        EXPECT_EQ(str(back->getstring("empty")), "");
        ASSERT_EQ(back->children.size(), 2u);
        EXPECT_EQ(str(back->children[0]->getcommand()), "b");
        EXPECT_EQ(str(back->children[0]->getstring("z")), "2");
        EXPECT_EQ(str(back->children[1]->getcommand()), "c");
        EXPECT_EQ(text(*back->children[1]), "some text");
        // The same text written again is the same text.
        EXPECT_EQ(str(back->simage(ustring(sep), true)), str(written));
    }
}

TEST(XmlOldParse, Shapes) {
    struct Case {
        const char* name;
        const char* in;
        bool valid;
        const char* command;
        const char* attrs;  // "k=v;" per attribute, raw values, sorted by key; null: not checked
        const char* value;
        unsigned children;
    };
    // Text is trimmed of outer blanks, and comments, declarations and DOCTYPE are dropped. A bare
    // attribute name reads as 1, and single quotes stay in the raw value. An argument like x=1=2
    // makes the element invalid, while its other attributes are still kept.
    const Case cases[] = {
        {"text with outer blanks", "<a>  hello  </a>", true, "a", "", "hello", 0},
        {"text with markup inside", "<a>x < y</a>", true, "a", "", "x < y", 0},
        {"comment dropped", "<a><!-- note --><b /></a>", true, "a", "", "", 1},
        {"declaration dropped", "<?xml version=\"1.0\"?>\n<a x=\"1\"/>", true, "a", "x=1;", "", 0},
        {"doctype dropped", "<!DOCTYPE a>\n<a />", true, "a", "", "", 0},
        {"flag attribute", "<a flag x=\"1\" />", true, "a", "flag=1;x=1;", "", 0},
        {"quoted blank and equals", "<a y=\"p q=r\" />", true, "a", "y=p q=r;", "", 0},
        {"single quotes kept", "<a y='v' />", true, "a", "y='v';", "", 0},
        {"closing bracket on value", "<a x=\"1\"><b/></a>", true, "a", "x=1;", "", 1},
        {"bad argument", "<a x=1=2 y=\"3\" />", false, "a", "y=3;", "", 0},
        {"too short", "ab", false, "", nullptr, "", 0},
        {"no element", "hello there", false, "", "", "", 0},
        {"unclosed", "<a><b/>", false, "a", "", "", 1},
        {"end tag first", "</a>", false, "", "", "", 0},
        // No tag at all: nothing was read, so the message is not valid.
        {"tag never closed", "<a x=", false, "", "", "", 0},
        {"only a comment", "<!-- note -->", false, "", "", "", 0},
    };
    for (const Case& c : cases) {
        std::string err;
        xml_messagep m = oldparse(c.in, &err);
        EXPECT_EQ(m->valid(), c.valid) << c.name << "\n" << err;
        EXPECT_EQ(str(m->getcommand()), c.command) << c.name;
        EXPECT_EQ(text(*m), c.value) << c.name;
        EXPECT_EQ(m->children.size(), c.children) << c.name;
        if (c.attrs == nullptr)
            continue;
        std::string attrs;
        // The pairs are sorted before joining, so the check does not depend on the order keys()
        // returns.
        ortle::vector<ustring> keys = m->keys();
        std::vector<std::string> sorted;
        for (const ustring& k : keys)
            sorted.push_back(str(k) + "=" + str(m->getrawstring(k)) + ";");
        std::sort(sorted.begin(), sorted.end());
        for (const std::string& s : sorted)
            attrs += s;
        EXPECT_EQ(attrs, c.attrs) << c.name;
    }
}

// A '"' inside a single-quoted value is stored escaped, so that writing the
// element quotes the value whole and neither parser finds a second attribute.
TEST(XmlOldParse, QuoteInsideAValueCannotInjectAnAttribute) {
    const char* in = "<a x='\" y=\"evil' />";
    xml_messagep m = oldparse(in);
    ASSERT_TRUE(m->valid());
    // The inner double quotes are stored as &quot; and the single quotes are kept, so the whole
    // text is one value.
    EXPECT_EQ(str(m->getrawstring("x")), "'&quot; y=&quot;evil'");
    EXPECT_EQ(str(m->getstring("x")), "'\" y=\"evil'");
    EXPECT_FALSE(m->defined("y"));
    std::string written = str(m->simage("", false));
    EXPECT_EQ(written, "<a x=\"'&quot; y=&quot;evil'\" />");
    // The last constructor argument chooses the parser, and both must read the written form as a
    // single attribute.
    for (bool old : {true, false}) {
        testing::internal::CaptureStderr();
        xml_messagep back(new xml_message(ustring(written.c_str()), true, true, false, old));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(back->valid()) << old;
        EXPECT_EQ(back->keys().size(), 1u) << old;
        EXPECT_EQ(str(back->getrawstring("x")), "'&quot; y=&quot;evil'") << old;
    }
}

TEST(XmlOldParse, ReportsItsFailures) {
    std::string err;
    oldparse("<a x=1=2 />", &err);
    // The error line must name the rejected argument; a second line reports that the parse as a
    // whole failed.
    EXPECT_NE(err.find("bad argument in expand [1]=x=1=2 (size=3)"), std::string::npos) << err;
    EXPECT_NE(err.find("xml_message::parse not valid"), std::string::npos) << err;

    // b does not take '</a>' as its end: it keeps an empty, invalid child
    // and fails, while a reads '</a>' as its own end.
    xml_messagep m = oldparse("<a><b></a>", &err);
    EXPECT_TRUE(m->valid()) << err;
    ASSERT_EQ(m->children.size(), 1u);
    xml_messagep b = m->children[0];
    EXPECT_FALSE(b->valid());
    ASSERT_EQ(b->children.size(), 1u);
    EXPECT_FALSE(b->children[0]->valid());
    EXPECT_TRUE(b->children[0]->getcommand().isempty());
    // The stray end tag is reported in the trace.
    EXPECT_NE(err.find("unexpected xml syntax: </a>"), std::string::npos) << err;
}

TEST(XmlOldParse, TrailingElementsAreLeftUnread) {
    std::string err;
    xml_messagep m = oldparse("<a x=\"1\" />\n<session-ticket id=\"1\" />", &err);
    EXPECT_TRUE(m->valid());
    EXPECT_EQ(str(m->getcommand()), "a");
    // Two top-level elements are seen but only one is read, which the trace reports as 1 != 2.
    // With ticket capture on, the trailing element's text becomes the ticket.
    EXPECT_NE(err.find("xml_message::parse - 1 != 2"), std::string::npos) << err;
    EXPECT_EQ(str(m->getticket()), "<session-ticket id=\"1\" />");

    m = oldparse("<a x=\"1\" />\n<session-ticket id=\"1\" />", &err, false);
    // With ticket capture off, the trailing element is simply left unread.
    EXPECT_TRUE(m->getticket().isempty());
}

TEST(XmlOldParse, ExtractTicket) {
    const std::string secure =
        "<secure_st_connection version=\"2\">\n  <session_ticket client_id=\"c\"/>\n</secure_st_connection>";
    // A signed ticket is taken whole, across lines, up to its closing tag. A plain session-ticket
    // is found in any case and taken up to the next <. A name never closed by > yields nothing.
    const struct {
        const char* name;
        std::string in;
        std::string ticket;
    } cases[] = {
        {"signed ticket over several lines", "<work>\n  " + secure + "\n</work>", secure},
        {"plain ticket, any case", "<work><Session-Ticket id=\"5\"/></work>", "<Session-Ticket id=\"5\"/>"},
        {"plain ticket up to the next tag", "<w><session-ticket id=\"5\">x</session-ticket></w>",
         "<session-ticket id=\"5\">x"},
        {"name alone is too short", "<w><session-ticket</w>", ""},
        {"none", "<w a=\"1\"/>", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(str(xml_message::extract_ticket(ustring(c.in.c_str()))), c.ticket) << c.name;

    // With the regular expression switched off only plain tickets are found.
    debug::xflag[31] |= 0x80;
    EXPECT_EQ(str(xml_message::extract_ticket(ustring(("<w>" + secure + "</w>").c_str()))), "");
    debug::xflag[31] &= ~0x80;
}

TEST(XmlOldParse, SplittersAgree) {
    xml_message m;
    const char* in = "<?xml version=\"1.0\"?>\n<root x=\"1\">\n  <child y=\"2\" />\n  <t>some text</t>\n</root>\n";
    // Both splitters must drop the declaration and give the same six items of tags and text. The
    // slower one notes the header on stderr.
    stringlist fast = m.fast_break_into_list(ustring(in));
    testing::internal::CaptureStderr();
    stringlist slow = m.break_into_list(ustring(in));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("possible header found"), std::string::npos);
    ASSERT_EQ(fast.size(), 6);
    const char* expected[] = {"<root x=\"1\">", "<child y=\"2\" />", "<t>", "some text", "</t>", "</root>"};
    for (int i = 0; i < fast.size(); ++i)
        EXPECT_EQ(str(fast[i]), expected[i]);
    ASSERT_EQ(slow.size(), fast.size());
    for (int i = 0; i < fast.size(); ++i)
        EXPECT_EQ(str(slow[i]), str(fast[i]));

    // The slower splitter is chosen by its debug switch and reads the same.
    debug::xflag[27] |= 0x40;
    xml_messagep r = oldparse(in);
    debug::xflag[27] &= ~0x40;
    EXPECT_TRUE(r->valid());
    // The two children are child and t.
    EXPECT_EQ(r->children.size(), 2u);
}

TEST(XmlOldParse, FixLastArg) {
    // When the last of several arguments ends in /> or > after other text, that ending becomes an
    // argument of its own. A single argument a> and a bare /> are left as they are.
    const struct {
        std::vector<const char*> in;
        std::vector<const char*> out;
    } cases[] = {
        {{"a", "x=\"1\"/>"}, {"a", "x=\"1\"", "/>"}},
        {{"a", "x=\"1\">"}, {"a", "x=\"1\"", ">"}},
        {{"a>"}, {"a>"}},
        {{"a", "/>"}, {"a", "/>"}},
    };
    xml_message m;
    for (const auto& c : cases) {
        stringlist args;
        for (const char* s : c.in)
            args.push_back(ustring(s));
        m.fix_last_arg(args);
        ASSERT_EQ(args.size(), static_cast<int>(c.out.size())) << c.in.back();
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(str(args[i]), c.out[i]);
    }
}

}  // namespace

namespace {

// Nesting from a peer must not exhaust the stack: past the limit the parse
// fails cleanly instead of recursing further.
TEST(XmlOldParse, DeepNestingFailsWithoutRecursingFurther) {
    // 500 is under the 512 levels accepted by the next test; 200000 is far past them.
    const struct {
        const char* name;
        int depth;
        bool valid;
    } cases[] = {
        {"within the limit", 500, true},
        {"far beyond it", 200000, false},
    };
    for (const auto& c : cases) {
        // Builds depth opening tags followed by as many closing tags, so the nesting is well
        // formed and only its depth can fail.
        std::string in;
        for (int i = 0; i < c.depth; ++i)
            in += "<a>";
        for (int i = 0; i < c.depth; ++i)
            in += "</a>";
        std::string err;
        xml_messagep m = oldparse(in, &err, false);
        EXPECT_EQ(m->valid(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_NE(err.find("elements nested too deeply"), std::string::npos) << c.name;
        }
    }
}

// The parser counts its own recursion: 512 levels pass and 513 are refused
// whatever the items between the tags look like.
TEST(XmlOldParse, NestingLimitHoldsWhateverSurroundsTheTags) {
    struct row {
        const char* name;
        const char* head;
        const char* before;
        const char* tag;
    };
    const row rows[] = {
        {"plain", "", "", "a"},
        {"quoted name", "", "", "q\""},
        {"comments", "", "<!-- a -->", "a"},
        {"declaration and DOCTYPE", "<?xml version=\"1.0\"?><!DOCTYPE a>", "", "a"},
    };
    // Builds the head, then depth copies of the before text plus an opening tag, then the matching
    // closing tags.
    auto nest = [](const row& r, int depth) {
        std::string s = r.head;
        for (int i = 0; i < depth; ++i) s += std::string(r.before) + "<" + r.tag + ">";
        for (int i = 0; i < depth; ++i) s += std::string("</") + r.tag + ">";
        return s;
    };
    for (const row& r : rows) {
        // 512 nested tags must parse, and walking first children down from the root must count 512
        // elements, so the limit counts elements rather than items.
        xml_messagep ok = oldparse(nest(r, 512), nullptr, false);
        ASSERT_TRUE(ok->valid()) << r.name;
        int levels = 1;
        // levels starts at 1 for the root and gains one per first child.
        for (xml_messagep m = ok; !m->children.empty(); m = m->children[0]) ++levels;
        EXPECT_EQ(levels, 512) << r.name;
        std::string err;
        // One level more must fail with the nesting error, even when comments, a declaration or a
        // DOCTYPE come before the tags.
        EXPECT_FALSE(oldparse(nest(r, 513), &err, false)->valid()) << r.name;
        EXPECT_NE(err.find("elements nested too deeply"), std::string::npos) << r.name;
    }
}

}  // namespace
