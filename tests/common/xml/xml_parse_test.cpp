/*
 * Exercises xml_message's text parser through round trips, stored against decoded values,
 * malformed and empty input, nesting limits, ticket capture, in-place buffers, name sharing within
 * and between threads, and file reading. Most cases build a message with parsed() and compare the
 * writer's compact output from written(), so each expectation checks the parser and the writer
 * together. Tests that set debug::xflag bits or the global Out put them back before they end,
 * because that state is process-wide and later tests read it too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/log/debug.h"
#include "common/files/fileref.h"
#include "common/log/output.h"
#include "support/ustring_text.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"
#include "support/tracelog.h"

namespace {

// The third flag turns name sharing on and the fourth turns ticket capture on; NameSharing and
// TicketCapture show this by switching each one off. The first flag is always true and the last
// always false in this file.
xml_messagep parsed(const std::string& xml) {
    return xml_messagep(new xml_message(ustring(xml.c_str()), true, true, true, false));
}

// The writer's compact form.
std::string written(const xml_messagep& m) { return str(m->simage("", false)); }

}  // namespace

TEST(XmlParse, RoundTrips) {
    struct row {
        const char* name;
        std::string in;
        std::string out;
    };
    // The rows cover input the parser accepts but the writer does not echo. Declarations,
    // comments, instructions and CDATA vanish. Single quotes become double quotes, with inner
    // double quotes escaped. Entities stay as written. Only the first top-level element survives,
    // and only the text run before the first child is kept.
    const row rows[] = {
        {"byte-order mark", "\xef\xbb\xbf<a x=\"1\"/>", "<a x=\"1\" />"},
        {"declaration, comments, instructions",
         "<?xml version=\"1.0\"?>\n<!-- c --><!DOCTYPE a>\n<a><!-- in --><?pi x?><b/></a>", "<a><b /></a>"},
        {"single-quoted attribute", "<a x='1'/>", "<a x=\"1\" />"},
        {"single-quoted value holding a double quote", "<a x='say \"hi\"'/>", "<a x=\"say &quot;hi&quot;\" />"},
        {"entities kept as written", "<a x=\"a&amp;b&#x0a;\">&lt;b&gt;</a>", "<a x=\"a&amp;b&#x0a;\">&lt;b&gt;</a>"},
        {"lenient end tag", "<a><b></c></a>", "<a><b /></a>"},
        {"CDATA is skipped", "<a><![CDATA[x<y]]></a>", "<a />"},
        {"repeated attribute: last wins", "<a x=\"1\" x=\"2\"/>", "<a x=\"2\" />"},
        {"several top-level elements", "<a/>\n\t<b/> <c/>", "<a />"},
        // The writer puts text after the children.
        {"text keeps its blanks, later runs dropped", "<a>  hi  <b/> there</a>", "<a><b />  hi  </a>"},
        {"white space before a tag is no text", "<a>\n  <b/>\n</a>", "<a><b /></a>"},
        {"empty attribute", "<a x=\"\"/>", "<a x=\"\" />"},
        {"nested", "<a><b><c k=\"v\">t</c></b></a>", "<a><b><c k=\"v\">t</c></b></a>"},
    };
    // The second parse starts from the writer's output. For example, the lenient row's
    // "<a><b></c></a>" becomes "<a><b /></a>" and then stays that on the next pass.
    for (const row& r : rows) {
        xml_messagep m = parsed(r.in);
        EXPECT_TRUE(m->valid()) << r.name;
        EXPECT_EQ(written(m), r.out) << r.name;
        // What the writer wrote parses back to the same text.
        EXPECT_EQ(written(parsed(written(m))), r.out) << r.name;
    }
}

// The parser keeps the size estimate as enter() does: each attribute once,
// a repeated one at its last value.
TEST(XmlParse, SizeEstimateMatchesBuiltMessage) {
    xml_messagep built(new xml_message(ustring("elem")));
    built->enterraw(ustring("x"), ustring("22"));
    built->enterraw(ustring("long"), ustring("a&amp;b"));
    // x appears twice here. bytesize must count it once, at its last value 22, exactly as built
    // does after entering x and then long. Equal written text also shows the attribute order
    // agrees.
    xml_messagep read = parsed("<elem x=\"1\" long=\"a&amp;b\" x=\"22\"/>");
    EXPECT_EQ(read->bytesize, built->bytesize);
    EXPECT_EQ(written(read), written(built));
}

TEST(XmlParse, StoredFormAndText) {
    xml_messagep m = parsed("<a k=\"x &lt; y\">  hi  <b/> there</a>");
    // lookup returns the value as stored, with entities still escaped. getstring decodes them.
    EXPECT_EQ(str(m->lookup("k")), "x &lt; y");
    EXPECT_EQ(str(m->getstring("k")), "x < y");
    // value holds only the first text run, with its blanks. " there" after the child is gone.
    EXPECT_EQ(text(m->value), "  hi  ");
    ASSERT_EQ(m->children.size(), 1u);
    EXPECT_TRUE(m->children[0]->valid());
    // A childless element still gets a value buffer: its length is zero, yet it is not null.
    EXPECT_EQ(m->children[0]->value.size(), 0);
    EXPECT_FALSE(m->children[0]->value.isnull());

    xml_messagep e = parsed("<a>&lt;b&gt;</a>");
    // Element text is stored undecoded, just like attribute values.
    EXPECT_EQ(text(e->value), "&lt;b&gt;");
}

TEST(XmlParse, MalformedTextLeavesTheMessageEmpty) {
    for (const char* bad : {"hello", "<a>", "<a x=1/>", "<a x=\"1/>", "<a/>junk", "< a/>"}) {
        // debug::errors() is a running count, so it is read before each parse and exactly one new
        // error is expected per bad input.
        const int errors = debug::errors();
        xml_messagep m = parsed(bad);
        EXPECT_FALSE(m->valid()) << bad;
        EXPECT_EQ(str(m->getcommand()), "") << bad;
        // assoc::size counts the attributes held in the base map.
        EXPECT_EQ(m->assoc::size(), 0u) << bad;
        EXPECT_TRUE(m->children.empty()) << bad;
        EXPECT_EQ(debug::errors() - errors, 1) << bad;  // the empty name
    }
    // Nothing to parse: true, and the message stays as built.
    for (const char* none : {"", "  \n\t "}) {
        xml_message m;
        EXPECT_TRUE(m.parse(ustring(none))) << "'" << none << "'";
        EXPECT_FALSE(m.valid());
        // A null pointer, passed with the second argument true, also counts as nothing to parse.
        EXPECT_TRUE(m.parse(nullptr, true));
    }
}

TEST(XmlParse, DeepNestingIsRefused) {
    std::string deep;
    // 100000 nested levels must be refused by parse() returning false, not by exhausting the
    // stack.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    xml_message m;
    EXPECT_FALSE(m.parse(deep.c_str(), true));
    EXPECT_FALSE(m.valid());

    // Ordinary depths, and quoted '>' or '/>' inside values, are no problem.
    std::string ok = "<r>";
    // Each start tag carries x='/>' and y=">". A scan that ignored quotes would take the tag as
    // closed or self-closing early and miscount the depth.
    for (int i = 0; i < 100; ++i) ok += "<a x='/>' y=\">\">";
    for (int i = 0; i < 100; ++i) ok += "</a>";
    ok += "</r>";
    xml_messagep p = parsed(ok);
    ASSERT_TRUE(p->valid());
    // The root r holds the first a, so "a/a/a" reaches the third level of a and its raw x.
    EXPECT_EQ(str(p->getbranch("a/a/a")->getrawstring("x")), "/>");

    // Many siblings are not depth.
    std::string wide = "<r>";
    // 5000 siblings sit at depth two, far under the limit, and all are kept.
    for (int i = 0; i < 5000; ++i) wide += "<a/>";
    wide += "</r>";
    EXPECT_EQ(parsed(wide)->children.size(), 5000u);
}

// Nesting the pre-scan must count exactly as RapidXML reads it: 512 levels
// pass and 513 are refused whatever hides between the tags, and depths far
// beyond (which once overflowed the stack) fail cleanly.
TEST(XmlParse, NestingLimitHoldsWhateverSurroundsTheTags) {
    struct row {
        const char* name;
        const char* head;    // before the root
        const char* before;  // before each start tag
        const char* tag;     // element name
    };
    // Each row hides something a naive depth scan could miscount. There are quote characters in
    // names that could pair up across tags. There are end tags inside a DOCTYPE, comments, CDATA
    // or processing instructions. There is also an unterminated unknown <! declaration before
    // every tag.
    const row rows[] = {
        {"plain", "", "", "a"},
        {"quoted name", "", "", "q\""},
        {"quote pairs across tags", "", "", "q'"},
        {"DOCTYPE holding end tags", "<!DOCTYPE r [<!ENTITY e \"</a></a></a></a></a></a></a></a>\">]>", "", "a"},
        {"comments", "", "<!-- </a> <a> -->", "a"},
        {"CDATA", "", "<![CDATA[</a></a>]]>", "a"},
        {"processing instructions", "<?xml version=\"1.0\"?>", "<?pi </a></a>?>", "a"},
        {"unknown declarations", "", "<!X </a>", "a"},
    };
    // For example, nest of the plain row at depth 2 gives "<a><a></a></a>". The head comes first,
    // then before plus the start tag at each level, then the matching end tags.
    auto nest = [](const row& r, int depth) {
        std::string s = r.head;
        for (int i = 0; i < depth; ++i) s += std::string(r.before) + "<" + r.tag + ">";
        for (int i = 0; i < depth; ++i) s += std::string("</") + r.tag + ">";
        return s;
    };
    for (const row& r : rows) {
        xml_messagep ok = parsed(nest(r, 512));
        ASSERT_TRUE(ok->valid()) << r.name;
        // The root counts as level one. The loop follows first children down, so 512 levels means
        // nothing was flattened or dropped.
        int levels = 1;
        for (xml_messagep m = ok; !m->children.empty(); m = m->children[0]) ++levels;
        EXPECT_EQ(levels, 512) << r.name;
        EXPECT_EQ(str(ok->getcommand()), r.tag) << r.name;
        // 513 is one level over the limit, and 20000 is far beyond it.
        for (int depth : {513, 20000}) {
            xml_message m;
            EXPECT_FALSE(m.parse(nest(r, depth).c_str(), true)) << r.name << " " << depth;
            EXPECT_FALSE(m.valid()) << r.name << " " << depth;
        }
    }
    // An empty element is a level too.
    std::string edge;
    for (int i = 0; i < 512; ++i) edge += "<a>";
    // 512 open a elements plus the self-closed b make 513 levels, so this is refused as well.
    edge += "<b/>";
    for (int i = 0; i < 512; ++i) edge += "</a>";
    xml_message m;
    EXPECT_FALSE(m.parse(edge.c_str(), true));
}

TEST(XmlParse, TicketCapture) {
    // The ticket text is captured byte for byte, including the newline after it.
    xml_messagep plain = parsed("<msg/><session-ticket id=\"1\" client-id=\"c\"/>\n");
    EXPECT_EQ(str(plain->getcommand()), "msg");
    EXPECT_EQ(str(plain->getticket()), "<session-ticket id=\"1\" client-id=\"c\"/>\n");

    // A ticket with children is ignored.
    EXPECT_EQ(str(parsed("<msg/><session-ticket><x/></session-ticket>")->getticket()), "");

    // A complete signed ticket runs to the end of the input and wins over a
    // plain one; an incomplete one is dropped, and the message stays valid.
    const std::string secure =
        "<secure_st_connection version=\"2\">"
        "<session_ticket client_id=\"c\" client_ip=\"10.0.0.1\" serial_number=\"5\" server_ip=\"10.0.0.2\" "
        "valid_time_end=\"2000\" valid_time_start=\"1000\" />"
        "<payload><plenor_payload kvn_id=\"7\" id=\"9\" overtime=\"false\" path=\"/p\" permissions=\"read\" "
        "version=\"1\" /></payload>"
        "<signatures><signature_metadata signer_id=\"s\" signature=\"sig\" auth_key_id=\"k\" "
        "auth_algorithm=\"rsa\" auth_key_size=\"2048\" hash_algorithm=\"sha256\" /></signatures>"
        "</secure_st_connection>\n<!-- end -->";
    // Both a plain ticket and a complete signed one follow msg. The signed one is returned, from
    // its start tag through the trailing comment.
    xml_messagep s = parsed("<msg/><session-ticket id=\"1\"/>" + secure);
    EXPECT_EQ(str(s->getticket()), secure);
    xml_messagep incomplete =
        parsed("<msg/><secure_st_connection version=\"2\"><payload/></secure_st_connection>");
    EXPECT_TRUE(incomplete->valid());
    EXPECT_EQ(str(incomplete->getticket()), "");

    // Switched off per object and by the trace words.
    xml_messagep off(new xml_message(ustring("<msg/><session-ticket id=\"1\"/>"), true, true, false, false));
    EXPECT_EQ(str(off->getticket()), "");
    const int saved29 = debug::xflag[29];
    const int saved31 = debug::xflag[31];
    // With this bit set in xflag[31], the signed ticket is passed over and the plain one is
    // returned, without the text after it.
    debug::xflag[31] |= 0x80;
    EXPECT_EQ(str(parsed("<msg/><session-ticket id=\"1\"/>" + secure)->getticket()), "<session-ticket id=\"1\"/>");
    // With this bit also set in xflag[29], even a plain ticket yields nothing.
    debug::xflag[29] |= 0x8000;
    EXPECT_EQ(str(parsed("<msg/><session-ticket id=\"1\"/>")->getticket()), "");
    // Restored here so that the last case and later tests see capture enabled again.
    debug::xflag[29] = saved29;
    debug::xflag[31] = saved31;

    // The ticket may be the message itself.
    xml_messagep only = parsed("<session-ticket id=\"1\"/>");
    // Input that is only a ticket becomes the command and is captured as the ticket too.
    EXPECT_EQ(str(only->getcommand()), "session-ticket");
    EXPECT_EQ(str(only->getticket()), "<session-ticket id=\"1\"/>");
}

TEST(XmlParse, BuffersRootOnlyAndInPlace) {
    const std::string xml = "<a k=\"v\"><b/></a>";
    fileref withnul;
    // The size includes the terminating NUL. With that byte present, the parser works in place on
    // the caller's buffer and reads only the root, so children stay empty. raw_input shares the
    // same base.
    withnul.initmem(xml.c_str(), xml.size() + 1);
    xml_messagep root(new xml_message(withnul, true, true, true, false));
    EXPECT_TRUE(root->valid());
    EXPECT_EQ(str(root->getstring("k")), "v");
    EXPECT_TRUE(root->children.empty());
    EXPECT_EQ(root->raw_input().getbase(), withnul.getbase());

    // Without the final NUL byte the text is copied and parsed in full.
    fileref nonul;
    // The size stops before the NUL byte.
    nonul.initmem(xml.data(), xml.size());
    xml_messagep full(new xml_message(nonul, true, true, true, false));
    EXPECT_EQ(full->children.size(), 1u);
    EXPECT_TRUE(full->raw_input().isnull());

    // A later full parse releases the kept input.
    root->parse(withnul, true);
    EXPECT_TRUE(root->raw_input().isnull());

    xml_message empty;
    // An empty fileref behaves like empty text: parse returns true and the message stays invalid.
    EXPECT_TRUE(empty.parse(fileref(), true));
    EXPECT_FALSE(empty.valid());
}

TEST(XmlParse, NameSharing) {
    const char* xml = "<list><item name=\"1\"/><item name=\"2\"/></list>";
    xml_messagep shared = parsed(xml);
    ASSERT_EQ(shared->children.size(), 2u);
    // tostr() differs for names that are separate objects with the same text, as the separate case
    // shows. Equality here therefore means the two items share one name object.
    EXPECT_EQ(shared->children[0]->getcommand().tostr(), shared->children[1]->getcommand().tostr());
    EXPECT_EQ(shared->children[0]->keys()[0].tostr(), shared->children[1]->keys()[0].tostr());

    xml_messagep separate(new xml_message(ustring(xml), true, false, true, false));
    ASSERT_EQ(separate->children.size(), 2u);
    EXPECT_NE(separate->children[0]->getcommand().tostr(), separate->children[1]->getcommand().tostr());
    // Sharing changes only identity, never the written text.
    EXPECT_EQ(written(separate), written(shared));

    // The trace switch turns sharing off even when the object asks for it.
    const int saved = debug::xflag[29];
    // This bit overrides the sharing flag the object was built with. It is restored before the
    // asserts run.
    debug::xflag[29] |= 0x20000;
    xml_messagep switched = parsed(xml);
    debug::xflag[29] = saved;
    ASSERT_EQ(switched->children.size(), 2u);
    EXPECT_NE(switched->children[0]->getcommand().tostr(), switched->children[1]->getcommand().tostr());
}

TEST(XmlParse, NamesCarryOverToTheThreadsNextParseUpToALimit) {
    xml_messagep first = parsed("<order kind=\"a\"/>");
    xml_messagep second = parsed("<order kind=\"b\"/>");
    // Two parses on the same thread reuse the names the first one made.
    EXPECT_EQ(first->getcommand().tostr(), second->getcommand().tostr());
    EXPECT_EQ(first->keys()[0].tostr(), second->keys()[0].tostr());

    // Another thread has tables of its own.
    xml_messagep elsewhere;
    // A parse on another thread gets its own names, yet writes normally.
    std::thread([&] { elsewhere = parsed("<order kind=\"c\"/>"); }).join();
    EXPECT_NE(first->getcommand().tostr(), elsewhere->getcommand().tostr());
    EXPECT_EQ(written(elsewhere), "<order kind=\"c\" />");

    // A parse that meets very many attribute names leaves none behind, yet
    // shares its own repeated names; the next parse makes its attribute
    // names anew. The few element names stay.
    std::string many = "<list>";
    // 1500 distinct attribute names push past the per-thread limit, while the element name order
    // stays one.
    for (int i = 0; i < 1500; ++i) many += "<order n" + std::to_string(i) + "=\"1\"/>";
    many += "</list>";
    xml_messagep big = parsed(many);
    ASSERT_EQ(big->children.size(), 1500u);
    EXPECT_EQ(big->children[0]->getcommand().tostr(), big->children[1499]->getcommand().tostr());
    xml_messagep after = parsed("<order kind=\"d\"/>");
    EXPECT_EQ(first->getcommand().tostr(), after->getcommand().tostr());
    // The element name order is still shared after the big parse, but kind is made anew.
    EXPECT_NE(first->keys()[0].tostr(), after->keys()[0].tostr());
    EXPECT_EQ(written(after), "<order kind=\"d\" />");
}

TEST(XmlParse, ReadFile) {
    char path[] = "/tmp/xml_parse_testXXXXXX";
    // mkstemp replaces the Xs with a unique suffix and opens the file, so path is rewritten in
    // place.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = "<?xml version=\"1.0\"?>\n<cfg a=\"1\">\n  <sub b=\"2\"/>\n</cfg>\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // The declaration line and the whitespace between tags do not appear in the written form.
    xml_messagep m = xml_message::read_xmlfile(path, "configuration");
    ASSERT_TRUE(m.isdefined());
    EXPECT_TRUE(m->valid());
    EXPECT_EQ(written(m), "<cfg a=\"1\"><sub b=\"2\" /></cfg>");
    unlink(path);

    const int errors = debug::errors();
    // The file is gone after unlink, so the read returns null and reports one error.
    EXPECT_TRUE(xml_message::read_xmlfile(path, "configuration").isnull());
    EXPECT_EQ(debug::errors() - errors, 1);
    // An empty second argument returns null without reporting any further error.
    EXPECT_TRUE(xml_message::read_xmlfile(path, "").isnull());
    EXPECT_EQ(debug::errors() - errors, 1);
}

TEST(XmlParse, UserLines) {
    char path[] = "/tmp/xml_parse_userXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string content = "<cfg a=\"1\"/>\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);

    owntracelog tl("main", false, false);
    // read_xmlfile and the ticket check report through the global Out, so a real output object is
    // installed only for this test.
    Out = new output(ustring("pnoracle"));
    Out->set(9, 9, 9, 9, 9, 9, 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Counts are taken before each step, so the read must add exactly one info line and the bad
    // signed ticket exactly one error.
    const int infos = Out->get_count(SEV_INFO);
    const int errs = Out->get_count(SEV_ERR);
    xml_messagep m = xml_message::read_xmlfile(path, "configuration");
    const int infos_after_read = Out->get_count(SEV_INFO);
    xml_messagep bad = parsed("<msg/><secure_st_connection version=\"2\"><payload/></secure_st_connection>");
    const int errs_after_ticket = Out->get_count(SEV_ERR);
    const std::string shown = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Both captures are read and Out is deleted and cleared before any assert, so a failing check
    // still leaves no dangling global.
    delete Out;
    Out = nullptr;
    tl.end();
    unlink(path);

    ASSERT_TRUE(m.isdefined());
    EXPECT_TRUE(m->valid());
    EXPECT_EQ(infos_after_read, infos + 1);
    EXPECT_NE(shown.find("Finished READING xml file - starting parse"), std::string::npos) << shown;
    EXPECT_EQ(errs_after_ticket, errs + 1);
    EXPECT_NE(shown.find("The secure session ticket has an invalid format."), std::string::npos) << shown;
    EXPECT_EQ(str(bad->getticket()), "");
}
