/*
 * Exercises the XML element type: enter stores attribute values escaped and getstring decodes
 * them, names are checked before storage, and entity decoding reports its errors. Further tests
 * cover children, clones, flattening, size bookkeeping and trace dumps. Helpers build ustrings
 * with exact bytes, create heap elements, and count debug error lines so each test can assert
 * exactly how many errors its own calls reported. Some tests set bits of debug::xflag and restore
 * them afterwards, so those bits are state shared between tests.
 */
#include "common/xml/xml_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/files/fileref.h"
#include "support/tracelog.h"
#include "support/ustring_text.h"
#include "common/strings/ustring.h"

namespace {

// Exactly the bytes of s, zero bytes included.
ustring u(const std::string& s) {
    // The result is sized by s.size() rather than by a terminating zero, which is what keeps
    // inputs such as \x00\xff/ in AtSignHexCoding whole.
    ustring r;
    char* p = r.alloc(static_cast<int>(s.size()));
    if (!s.empty()) memcpy(p, s.data(), s.size());
    return r;
}

// Wraps a new element with the given command name in an xml_messagep, the handle every test uses
// for elements.
xml_messagep element(const char* name) { return xml_messagep(new xml_message(ustring(name))); }

// Counts the error lines written while it lives.
class errorcount {
public:
    // Takes a snapshot of debug::errors() at construction. Calling the object gives the
    // difference, so a check counts only the errors written since the object was made.
    errorcount() : start(debug::errors()) {}
    int operator()() const { return debug::errors() - start; }

private:
    int start;
};

}  // namespace

TEST(XmlMessage, EnterEscapesAndGetstringDecodes) {
    struct row {
        const char* name;
        std::string plain;
        std::string stored;
    };
    // Each row gives the text passed to enter and the escaped form lookup must return, and
    // getstring must restore the first exactly. For example, U+0085 (bytes C2 85) is stored as
    // &#x85;, while é (C3 A9) stays raw. Invalid bytes such as FF also stay raw, with only the <
    // escaped.
    const row rows[] = {
        {"five specials", "x<y & \"z\" 'q' >", "x&lt;y &amp; &quot;z&quot; &apos;q&apos; &gt;"},
        {"tab, line feed, carriage return", "a\tb\nc\rd", "a&#x09;b&#x0a;c&#x0d;d"},
        {"DEL and C1 controls", "\x7f|\xc2\x85", "&#x7f;|&#x85;"},
        {"Latin-1 stays UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"BMP stays UTF-8", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"non-character range", "\xef\xb7\x90", "&#xfdd0;"},
        {"above U+FFFF", "\xf0\x9f\x98\x80", "&#x1f600;"},
        {"slashes kept", "a/b\\c", "a/b\\c"},
        {"invalid UTF-8 bytes kept", "\xff<\x01", "\xff&lt;\x01"},
        {"plain", "hello world", "hello world"},
    };
    for (const row& r : rows) {
        xml_messagep m = element("e");
        m->enter("a", u(r.plain));
        EXPECT_EQ(str(m->lookup("a")), r.stored) << r.name;
        EXPECT_EQ(str(m->getstring("a")), r.plain) << r.name;
    }
}

TEST(XmlMessage, EveryEnteredCharacterComesBackWithoutErrors) {
    errorcount errors;
    xml_messagep m = element("e");
    // b runs from 1 to 255. For b at 0x80 or above, the two-byte UTF-8 form is built by hand as
    // 0xC0|(b>>6) then 0x80|(b&0x3F); for example, b=0xE9 gives C3 A9.
    for (int b = 1; b <= 255; ++b) {
        // The byte alone (bytes above 127 alone are not UTF-8) and the
        // character of that number in UTF-8, each between plain letters.
        std::string alone = "a" + std::string(1, static_cast<char>(b)) + "z";
        std::string utf8 = "a";
        if (b < 0x80) {
            utf8 += static_cast<char>(b);
        } else {
            utf8 += static_cast<char>(0xC0 | (b >> 6));
            utf8 += static_cast<char>(0x80 | (b & 0x3F));
        }
        utf8 += "z";
        // One element and one key are reused, so each enter replaces the previous value and
        // getstring always reads the value just entered.
        for (const std::string& plain : {alone, utf8}) {
            m->enter("a", u(plain));
            EXPECT_EQ(str(m->getstring("a")), plain) << "byte " << b;
        }
    }
    // Adds characters beyond two bytes: the euro sign, U+FDD0, U+1F600 and a mix ending in
    // U+10FFFD. Each must decode back unchanged, whether enter kept it raw or wrote it as an
    // entity.
    for (const char* plain : {"\xe2\x82\xac", "\xef\xb7\x90", "\xf0\x9f\x98\x80", "\x01\xe2\x82\xac\x7f\xf4\x8f\xbf\xbd"}) {
        m->enter("a", plain);
        EXPECT_EQ(str(m->getstring("a")), plain);
    }
    // None of the round trips above may report an error, even for bytes that are not valid UTF-8.
    EXPECT_EQ(errors(), 0);
}

TEST(XmlMessage, EscapingSwitches) {
    EXPECT_EQ(str(xml_message::validvalue("a/b\\c", true)), "a&#x2f;b&#x5c;c");
    EXPECT_EQ(str(xml_message::validvalue("a/\xff", true)), "a&#x2f;\xff");
    // convert_toentity writes a control character as a two-digit hex entity, but returns the code
    // point 0xE9 as its UTF-8 bytes.
    EXPECT_EQ(str(xml_message::convert_toentity(0x0a, false)), "&#x0a;");
    EXPECT_EQ(str(xml_message::convert_toentity(0xe9, false)), "\xc3\xa9");
    // Setting bit 0x400 of debug::xflag[10] makes validvalue write é as &#xe9; instead of raw
    // UTF-8. The old value is saved and restored so later tests see the default behaviour.
    const int saved = debug::xflag[10];
    debug::xflag[10] |= 0x400;
    EXPECT_EQ(str(xml_message::validvalue("caf\xc3\xa9", false)), "caf&#xe9;");
    debug::xflag[10] = saved;
}

TEST(XmlMessage, BufferEscapingCutsOnCharacterBoundaries) {
    // A two-byte character across the 1024-byte slice edge, then a special.
    std::string plain = std::string(1023, 'a') + "\xc3\xa9" + std::string(1022, 'b') + "\xe2\x82\xac<";
    fileref in;
    in.initmem(plain.data(), plain.size());
    fileref out = xml_message::validvalue(in, false);
    EXPECT_EQ(text(out), std::string(1023, 'a') + "\xc3\xa9" + std::string(1022, 'b') + "\xe2\x82\xac&lt;");
    // A null buffer gives back a null buffer.
    EXPECT_TRUE(xml_message::validvalue(fileref(), false).isnull());
    // Buffers keep their slashes.
    fileref slashes;
    slashes.initmem("a/b\\c<", 6);
    EXPECT_EQ(text(xml_message::validvalue(slashes, true)), "a/b\\c&lt;");

    // Every cut inside a two-, three- and four-byte character. A tab is
    // escaped only in a slice that is valid UTF-8, so a slice ending inside
    // the character would leave both tabs raw.
    for (const char* ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        const size_t n = strlen(ch);
        // The character starts at offset before, which runs from 1025-n to 1023, so every cut
        // leaving 1 to n-1 of its bytes in the first slice is tried. For the four-byte character
        // that is cuts after 3, 2 and 1 bytes.
        for (size_t before = 1025 - n; before < 1024; ++before) {
            const std::string plain = "\t" + std::string(before - 1, 'a') + ch + "\t" + std::string(1500, 'b') + "<";
            fileref buf;
            buf.initmem(plain.data(), plain.size());
            const std::string escaped = text(xml_message::validvalue(buf, false));
            // The buffer path must give exactly what the whole-string path gives, and neither tab
            // may remain raw.
            EXPECT_EQ(escaped, str(xml_message::validvalue(u(plain), false))) << n << " bytes, cut after " << 1024 - before;
            EXPECT_EQ(escaped.find('\t'), std::string::npos) << n << " bytes, cut after " << 1024 - before;
        }
    }
}

TEST(XmlMessage, DecodingEntities) {
    struct row {
        const char* stored;
        std::string decoded;
        int errors;
    };
    // Each row gives a stored text, what convert_xmlstring must decode it to, and how many errors
    // it must report. A bare & with no ; is left as it is, while an unknown or malformed entity
    // becomes ? and counts one error. Decimal and hex entities become UTF-8; for example, &#xe9;
    // gives C3 A9.
    const row rows[] = {
        {"a&b", "a&b", 0},
        {"a&b;c", "a?c", 1},
        {"&#65;&#x41;", "AA", 0},
        {"&#xe9;", "\xc3\xa9", 0},
        {"&aMP;&Lt;", "&?", 1},  // the first letter must match exactly
        {"&#x1f600;", "\xf0\x9f\x98\x80", 0},
        {"&#x0a;&#9;&#x0d;", "\n\t\r", 0},
        {"&#x7f;", "\x7f", 0},
        {"&#;", "?", 1},
        {"&#xzz;", "?", 1},
        {"&#x01;&#x1f;&#x80;&#x9f;", "\x01\x1f\xc2\x80\xc2\x9f", 0},
        // Never a NUL byte (it would cut the value short), a surrogate or a
        // non-character.
        {"a&#0;b", "a?b", 1},
        {"&#xffff;", "?", 1},
        {"&#xd800;", "?", 1},
        {"&#xfffe;", "?", 1},
        {"&#-1;", "?", 1},
        {"&;", "?", 1},
    };
    for (const row& r : rows) {
        errorcount errors;
        EXPECT_EQ(str(xml_message::convert_xmlstring(r.stored)), r.decoded) << r.stored;
        EXPECT_EQ(errors(), r.errors) << r.stored;
    }
    errorcount errors;
    // Called directly, convert_fromentity turns a code point above U+10FFFF, or a text without its
    // leading &, into ?, each with one error line.
    EXPECT_EQ(str(xml_message::convert_fromentity("&#x110000;")), "?");
    EXPECT_EQ(str(xml_message::convert_fromentity("amp;")), "?");
    EXPECT_EQ(errors(), 2);
}

TEST(XmlMessage, InvalidNamesAreReportedAndNotStored) {
    // Each bad name must be refused with exactly one error and must not be stored, which size() of
    // 0 confirms after the loop.
    xml_messagep m = element("e");
    // Markup characters too: a name is written into the tag as it stands.
    for (const char* bad : {"1abc", "a b", "a=b", "it's", "q\"", "", "caf\xc3\xa9", "a<b/&", "x/><evil/><y", "a>b",
                            "a&b", "-a", ".a", "a$b"}) {
        errorcount errors;
        m->enter(bad, "v");
        EXPECT_EQ(errors(), 1) << bad;
        EXPECT_FALSE(xml_message::isxmlname(ustring(bad))) << bad;
    }
    EXPECT_EQ(m->size(), 0u);
    errorcount errors;
    // A name may start with a letter, _ or :, and continue with digits, ., - and _, as these
    // accepted names show.
    for (const char* good : {"a", "_x", ":x", "A9", "a.b-c:d_1", "session-ticket", "secure_st_connection"}) {
        m->enter(good, "v");
        EXPECT_TRUE(m->defined(good)) << good;
    }
    EXPECT_EQ(errors(), 0);

    // A constructor reports the bad name and keeps it.
    xml_messagep bad = element("9x");
    // The counter was started before the good-name loop, which reported nothing, so this single
    // error comes from the constructor.
    EXPECT_EQ(errors(), 1);
    EXPECT_EQ(str(bad->getcommand()), "9x");
    EXPECT_TRUE(bad->valid());
}

TEST(XmlMessage, TypedSettersAndGetters) {
    xml_messagep m = element("e");
    // Each enter overload formats its own type. With an int precision, the double 2.5 is stored as
    // 2.50. With true, 0.1 must be stored as text that reads back as exactly 0.1.
    m->enter("i", -42);
    m->enter("u", 4000000000u);
    m->enter("l", 1234567890123L);
    m->enter("d", 2.5, 2);
    m->enter("x", 0.1, true);
    m->enterb("b", true);
    EXPECT_EQ(str(m->lookup("i")), "-42");
    EXPECT_EQ(m->getint("i"), -42);
    EXPECT_EQ(m->getuint("u"), 4000000000u);
    EXPECT_EQ(str(m->lookup("l")), "1234567890123");
    EXPECT_EQ(str(m->lookup("d")), "2.50");
    EXPECT_EQ(m->getdouble("x"), 0.1);
    EXPECT_TRUE(m->getbool("b", false));
    // A missing key reads as 0 and as the empty string.
    EXPECT_EQ(m->getint("missing"), 0);
    EXPECT_EQ(str(m->getstring("missing")), "");
}

TEST(XmlMessage, GetboolWords) {
    struct row {
        const char* stored;
        bool with_true_default;
        bool with_false_default;
    };
    // Yes, true or 1 in any case gives true, and No, FALSE or 0 gives false, whatever the default.
    // Any other text, even empty or 2, gives the default. &#x31; counts as 1, so getbool decodes
    // the value before comparing.
    const row rows[] = {
        {"No", false, false},   {"FALSE", false, false}, {"0", false, false},    {"maybe", true, false},
        {"Yes", true, true},    {"true", true, true},    {"1", true, true},      {"2", true, false},
        {"", true, false},      {"&#x31;", true, true},
    };
    for (const row& r : rows) {
        xml_messagep m = element("e");
        // assoc::enter stores the text raw, bypassing the escaping of the element's own enter, so
        // a row can hold an entity.
        m->assoc::enter("k", r.stored);
        EXPECT_EQ(m->getbool("k", true), r.with_true_default) << r.stored;
        EXPECT_EQ(m->getbool("k", false), r.with_false_default) << r.stored;
    }
    // An absent key returns the default it was given.
    EXPECT_TRUE(element("e")->getbool("absent", true));
}

TEST(XmlMessage, AtSignHexCoding) {
    // Each byte becomes two lower-case hex digits between two copies of the marker. An empty input
    // gives an empty string, not two markers.
    EXPECT_EQ(str(xml_message::toathexat("abc", '@')), "@616263@");
    EXPECT_EQ(str(xml_message::toathexat(u(std::string("\x00\xff/", 3)), '@')), "@00ff2f@");
    EXPECT_EQ(str(xml_message::toathexat("", '@')), "");
    EXPECT_EQ(str(xml_message::toathexat(nullptr, 3, '@')), "");
    struct row {
        const char* coded;
        std::string decoded;
    };
    // Only a text that starts and ends with the marker and holds an even, nonzero count of hex
    // digits, in either case, is decoded. Any other text comes back unchanged.
    const row rows[] = {
        {"@61@", "a"}, {"@4A4b@", "JK"}, {"@00ff@", std::string("\x00\xff", 2)},
        // Not of the form: returned unchanged.
        {"@6@", "@6@"}, {"@zz@", "@zz@"}, {"abc", "abc"}, {"@@", "@@"}, {"@6162", "@6162"}, {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(str(xml_message::fromathexat(r.coded, '@')), r.decoded) << r.coded;
    // Any bytes survive the round trip.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // All 256 byte values, zero included, must survive encoding then decoding.
    EXPECT_EQ(str(xml_message::fromathexat(xml_message::toathexat(all.data(), all.size(), '@'), '@')), all);
}

TEST(XmlMessage, CharacterTests) {
    // Tab, line feed, / and U+0085 pass. A bell, the non-characters U+FDEF and U+FFFE, and the
    // invalid byte FF are each flagged.
    EXPECT_FALSE(xml_message::has_invalid_xml_chars("plain/path\twith\nbreaks\xc2\x85", true));
    EXPECT_TRUE(xml_message::has_invalid_xml_chars("bell\x07", false));
    EXPECT_TRUE(xml_message::has_invalid_xml_chars("\xef\xb7\xaf", false));  // U+FDEF
    EXPECT_TRUE(xml_message::has_invalid_xml_chars("\xef\xbf\xbe", false));  // U+FFFE
    EXPECT_TRUE(xml_message::has_invalid_xml_chars("bad\xff", true));

    // The result is the length without trailing blanks, except that a text of only blanks gives 1.
    // A null pointer or a zero length gives 0.
    EXPECT_EQ(xml_message::strlennoendws("ab \t\n", 5), 2);
    EXPECT_EQ(xml_message::strlennoendws("   ", 3), 1);
    EXPECT_EQ(xml_message::strlennoendws(nullptr, 3), 0);
    EXPECT_EQ(xml_message::strlennoendws("ab", 0), 0);

    // The text must begin with < followed by the name in any case. The next character is not
    // checked, so <abcd matches abc, while a leading blank fails.
    EXPECT_TRUE(xml_message::isxml("<abcd", "abc"));
    EXPECT_TRUE(xml_message::isxml("<ABC x=\"1\"/>", "abc"));
    EXPECT_TRUE(xml_message::isxml("<abc", "abc"));
    EXPECT_FALSE(xml_message::isxml("<ab", "abc"));
    EXPECT_FALSE(xml_message::isxml(" <abc/>", "abc"));
}

TEST(XmlMessage, ChildrenAndBranches) {
    xml_messagep root = element("root");
    xml_messagep a = element("a");
    xml_messagep b = element("b");
    xml_messagep c = element("c");
    xml_messagep a2 = element("A");
    // A null child is placed first and an upper-case A last, so lookups must step past null
    // entries and compare names without case.
    root->children.push_back(xml_messagep());
    root->children.push_back(a);
    root->children.push_back(element("z"));
    root->children.push_back(a2);
    a->children.push_back(b);
    b->children.push_back(c);

    EXPECT_EQ(root->getchild("A"), a);  // first match, ignoring case
    EXPECT_TRUE(root->getchild("none").isnull());
    // With false, getchildlist collects every match; with true, every non-match. The null entry
    // appears in neither list.
    xml_messagev as = root->getchildlist("a", false);
    ASSERT_EQ(as.size(), 2u);
    EXPECT_EQ(as[1], a2);
    xml_messagev others = root->getchildlist("a", true);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(str(others[0]->getcommand()), "z");

    EXPECT_EQ(root->getbranch("a/b\\c"), c);
    EXPECT_TRUE(root->getbranch("a/x/c").isnull());
    EXPECT_EQ(root->getbranch(""), root);
}

TEST(XmlMessage, CloneAndCopies) {
    xml_messagep src = element("s");
    src->enter("k", "a<b");
    src->value.initlist(16, true);
    src->value.append("txt");
    xml_messagep kid = element("kid");
    kid->enter("n", 1);
    src->children.push_back(kid);

    // A deep clone copies attributes raw, so k keeps its escaped form. It also makes new child
    // elements, so changing n in the copy leaves kid at 1.
    xml_messagep deep = src->clone(true);
    EXPECT_EQ(str(deep->lookup("k")), "a&lt;b");
    ASSERT_EQ(deep->children.size(), 1u);
    EXPECT_NE(deep->children[0], kid);
    EXPECT_EQ(deep->children[0]->getint("n"), 1);
    deep->children[0]->enter("n", 2);
    EXPECT_EQ(kid->getint("n"), 1);
    EXPECT_EQ(text(deep->value), "txt");

    // Without children the text buffer is shared.
    xml_messagep shallow = src->clone(false);
    EXPECT_TRUE(shallow->children.empty());
    shallow->value.append("+");
    // The append made through the shallow clone is seen through src.
    EXPECT_EQ(text(src->value), "txt+");

    // Existing attributes of the destination stay.
    xml_messagep dst = element("d");
    dst->enter("k", "mine");
    // Cloning into an existing element leaves its k alone. copy_attrs_raw with true then
    // overwrites k with src's raw value.
    src->clone(dst, false);
    EXPECT_EQ(str(dst->getstring("k")), "mine");
    xml_message::copy_attrs_raw(dst, src, true);
    EXPECT_EQ(str(dst->lookup("k")), "a&lt;b");
    xml_message::copy_attrs_raw(xml_messagep(), src, true);  // nothing happens
}

TEST(XmlMessage, FlattenKeepsTheLastInPreOrder) {
    xml_messagep root = element("r");
    xml_messagep x1 = element("x");
    xml_messagep y = element("y");
    xml_messagep x2 = element("x");
    root->children.push_back(x1);
    x1->children.push_back(y);
    root->children.push_back(x2);
    strxmlpassoc table;
    // Three names appear (r, x and y), and x is met twice; the x met later in pre-order, x2, is
    // the one kept.
    xml_message::flatten_elements(root, table, true);
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.lookup("x"), x2);
    EXPECT_EQ(table.lookup("y"), y);
}

TEST(XmlMessage, SizeBookkeeping) {
    xml_messagep m = element("ab");
    // An element named ab starts at 8 bytes, its 2 name bytes plus 6.
    EXPECT_EQ(m->bytesize, 2 + 6);
    m->enter("k", "a<");  // stored "a&lt;"
    // Adding k with stored value a&lt; adds 1 for the key, 5 for the stored value and 4 more, for
    // 18.
    EXPECT_EQ(m->bytesize, 8 + 1 + 5 + 4);
    m->enter("k", "xyz");  // replaces: + new stored length - old decoded length
    EXPECT_EQ(m->bytesize, 18 + 3 - 2);
    // The writer's estimate covers the written bytes of a flat element.
    EXPECT_GE(m->size(0), static_cast<int>(m->simage("", false).bytelength()));
}

// Work orders carry passwords and tickets: a dump to the trace log shows
// every attribute but never a credential's value.
TEST(XmlMessage, DumpMasksCredentialValues) {
    // The trace log is redirected into a temporary file and un-redirected before the inner block
    // ends. The file is then read back whole.
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    {
        owntracelog tl("dump", false, true);
        DB->redirect(out);
        xml_messagep m = element("workorder");
        m->enter("catalog-password", "s3cret");
        m->enter("SessionID", "12345");
        m->enter("vsr-auth-token-key", "k3y");
        m->enter("dbname", "ORCL");
        m->dump("work order");
        DB->redirect(static_cast<FILE*>(nullptr));
    }
    std::string written;
    rewind(out);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) written.append(buf, n);
    fclose(out);
    // A plain attribute prints as name =>value. The three credential names print ***** instead,
    // and none of their values may appear anywhere in the output.
    EXPECT_NE(written.find("dbname =>ORCL"), std::string::npos) << written;
    for (const char* name : {"catalog-password", "SessionID", "vsr-auth-token-key"})
        EXPECT_NE(written.find(std::string(name) + " =>*****"), std::string::npos) << name << "\n" << written;
    for (const char* secret : {"s3cret", "12345", "k3y"})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
}
