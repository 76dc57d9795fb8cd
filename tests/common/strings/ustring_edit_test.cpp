// Strings: searching, cutting, replacing, stripping, splitting and path
// text, as tables of cases.
#include "common/strings/ustring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/strings/stringlist.h"
#include "support/ustring_text.h"

namespace {

using strings = std::vector<std::string>;

// Copies a list into std::strings through str so that lists compare with EXPECT_EQ.
strings items(const stringlist& l) {
    strings out;
    for (int i = 0; i < l.size(); ++i) out.push_back(str(l[static_cast<size_t>(i)]));
    return out;
}

TEST(UstringSearch, ByteSearches) {
    struct row {
        const char* name;
        int got;
        int want;
    };
    // find takes a start offset and then a byte. A complemented byte such as ~' ' looks for the
    // first byte that differs from it, giving 3 for "   x", and an offset below zero or past the
    // end gives -1. findback searches backwards from its offset: in "a/b/c" it finds 3 from offset
    // 4 and 1 from offset 2.
    ustring abc("abc"), blanks("   x"), path("a/b/c");
    // The second argument of rfind counts bytes ignored at the end. Skipping 2 of "a/b/c" leaves
    // "a/b", whose last slash is at 1, and skipping 5 leaves nothing. contains returns a position,
    // stops at a zero byte, and gives -1 for an empty pattern.
    const row rows[] = {
        {"find first", ustring("a,b,c").find(0, ','), 1},
        {"find from offset", ustring("a,b,c").find(2, ','), 3},
        {"find offset past end", abc.find(5, 'a'), -1},
        {"find negative offset", abc.find(-1, 'a'), -1},
        {"find complement: first non-blank", blanks.find(0, ~' '), 3},
        {"find complement: none", ustring("   ").find(0, ~' '), -1},
        {"findback", path.findback(4, '/'), 3},
        {"findback from before", path.findback(2, '/'), 1},
        {"findback complement", ustring("ab  ").findback(3, ~' '), 1},
        {"rfind last", path.rfind('/', 0), 3},
        {"rfind skips the tail", path.rfind('/', 2), 1},
        {"rfind offset too big", path.rfind('/', 5), -1},
        {"rfind on empty", ustring().rfind('/', 0), -1},
        {"contains", ustring("xxabab").contains("ab", 0), 2},
        {"contains from start", ustring("xxabab").contains("ab", 3), 4},
        {"contains empty other", abc.contains("", 0), -1},
        {"contains start at end", abc.contains("c", 3), -1},
        {"contains stops at zero byte", make(std::string("a\0b", 3)).contains("b", 0), -1},
    };
    // The row name goes into the failure message, because the loop alone does not tell rows apart.
    for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.name;

    // hasChar looks past the zero byte, unlike contains in the table above.
    EXPECT_TRUE(make(std::string("a\0b", 3)).hasChar('b'));
    EXPECT_FALSE(abc.hasChar('z'));
    // The range form of hasChar reports in c the byte it found. After the miss on "abc", c holds
    // 'c', the last byte of the text.
    unsigned char c = 0;
    EXPECT_TRUE(ustring("ab\xC3\xA9x").hasChar(0x80, 0xFF, c));
    EXPECT_EQ(c, 0xC3);
    EXPECT_FALSE(abc.hasChar('x', 'z', c));
    EXPECT_EQ(c, 'c');
    // A backslash counts as a directory separator as well.
    EXPECT_TRUE(ustring("a\\b").has_dirseps());
    EXPECT_FALSE(abc.has_dirseps());
    EXPECT_TRUE(ustring("/").is_dirsep());
    // is_dirsep holds only for a single separator, not for a run of them.
    EXPECT_FALSE(ustring("//").is_dirsep());
    EXPECT_TRUE(ustring("..").is_dot_or_dot_dot());
    EXPECT_FALSE(ustring("...").is_dot_or_dot_dot());
    EXPECT_TRUE(ustring::is_dot("."));
    EXPECT_FALSE(ustring::is_dot(nullptr));
}

TEST(UstringCut, SubstrAndSafeSubstr) {
    ustring s("abcdef");
    ustring e_x("\xC3\xA9x");
    // Each textrow pairs a name with a result and its expected text, and check compares them. A
    // substr length of 0 means to the end. safe_substr keeps whole UTF-8 sequences: e_x is a
    // two-byte sequence followed by "x". A start at offset 1, inside the sequence, moves on to
    // "x", and a length of 1 from offset 0 would cut the sequence, so it yields "".
    const std::vector<textrow> rows = {
        {"length 0 means to the end", s.substr(2, 0), "cdef"},
        {"length past the end", s.substr(2, 10), "cdef"},
        {"exact", s.substr(1, 2), "bc"},
        {"offset at end", s.substr(6, 1), ""},
        {"inner zero bytes kept", make(std::string("a\0bc", 4)).substr(1, 2), std::string("\0b", 2)},
        {"safe: start inside a character moves on", e_x.safe_substr(1, 0), "x"},
        {"safe: first character does not fit", e_x.safe_substr(0, 1), ""},
        {"safe: whole characters", e_x.safe_substr(0, 2), "\xC3\xA9"},
        {"safe: plain text as substr", s.safe_substr(1, 3), "bcd"},
        {"safe: offset past end", e_x.safe_substr(3, 0), ""},
    };
    check(rows);
}

TEST(UstringEdit, Replace) {
    // replace with a byte swaps each occurrence. Text replacement scans left to right without
    // overlaps, so "aaaa" with "aa" to "b" gives "bb". An empty pattern changes nothing.
    ustring s("a/b/c");
    // rreplace repeats whole passes while the pattern is still found. "a////b//c" becomes "a//b/c"
    // after one pass and "a/b/c" after two. "abab" with "ab" to "ba" gives "baba", then "bbaa".
    // Growing replacements such as "aab" with "ab" to "bba" go through "abba" and "bbaba" to
    // "bbbbaa".
    const std::vector<textrow> rows = {
        {"char by char", s.replace('/', '-'), "a-b-c"},
        {"char by text", s.replace('/', ustring("::")), "a::b::c"},
        {"char by empty", s.replace('/', ustring()), "abc"},
        {"text, left to right, no overlaps", ustring("aaaa").replace("aa", "b"), "bb"},
        {"text grows", s.replace("/", "((slash))"), "a((slash))b((slash))c"},
        {"text empty pattern", s.replace("", "x"), "a/b/c"},
        {"text keeps the tail past a zero byte", make(std::string("ab\0ab", 5)).replace("a", "x"),
         std::string("xb\0ab", 5)},
        {"rreplace collapses runs", ustring("a////b//c").rreplace("//", "/"), "a/b/c"},
        {"rreplace shrinks to nothing", ustring("xxxx").rreplace("x", ""), ""},
        {"rreplace equal texts", s.rreplace("/", "/"), "a/b/c"},
        {"rreplace of equal length replaces all", ustring("xxx").rreplace("x", "y"), "yyy"},
        {"rreplace growing replaces all", ustring("aaa").rreplace("a", "bc"), "bcbcbc"},
        // Would never end if repeated: one pass instead.
        {"rreplace whose new text holds the pattern", ustring("a/b").rreplace("/", "//"), "a//b"},
        {"rreplace re-forming across the seam", ustring("aab").rreplace("ab", "b"), "b"},
        {"rreplace of equal length re-forming", ustring("aab").rreplace("ab", "ba"), "baa"},
        {"rreplace sorts by re-forming", ustring("abab").rreplace("ab", "ba"), "bbaa"},
        {"rreplace growing while re-forming, until none is left", ustring("aab").rreplace("ab", "bba"),
         "bbbbaa"},
        // Re-forms and grows without end: one pass once the bound is passed.
        {"rreplace growing without end", ustring("aab").rreplace("ab", "bbaa"), "abbaa"},
        {"rreplace shortening passes go on", ustring("aabb").rreplace("ab", "a"), "aa"},
        {"rreplace searches up to a zero byte", make(std::string("xx\0x", 4)).rreplace("x", "y"),
         std::string("yy\0x", 4)},
    };
    check(rows);
    // Replacing in a null string yields null again, not an empty string.
    EXPECT_TRUE(ustring().replace('a', 'b').isnull());
}

TEST(UstringEdit, StripAndChop) {
    ustring b3("   ");
    // A trailing strip of blanks only keeps all of them, while both and leading strips empty the
    // text. An unknown strip type returns the text unchanged. chop removes a trailing run of the
    // byte unless the text is nothing but that byte.
    const std::vector<textrow> rows = {
        {"both", ustring("  ab ").strip(ustring::STRIP_BOTH, ' '), "ab"},
        {"leading", ustring("  ab ").strip(ustring::STRIP_LEADING, ' '), "ab "},
        {"trailing", ustring("  ab ").strip(ustring::STRIP_TRAILING, ' '), "  ab"},
        {"both of blanks only", b3.strip(ustring::STRIP_BOTH, ' '), ""},
        {"leading of blanks only", b3.strip(ustring::STRIP_LEADING, ' '), ""},
        {"trailing of blanks only stays whole", b3.strip(ustring::STRIP_TRAILING, ' '), "   "},
        {"nothing to strip", ustring("ab").strip(ustring::STRIP_BOTH, ' '), "ab"},
        {"unknown type", ustring(" ab ").strip(static_cast<ustring::STRIP_TYPE>(7), ' '), " ab "},
        {"chop a run", ustring("a//").chop('/'), "a"},
        {"chop only separators stays whole", ustring("/").chop('/'), "/"},
        {"chop without trailing", ustring("a/b").chop('/'), "a/b"},
    };
    check(rows);
}

TEST(UstringEdit, CaseMapping) {
    EXPECT_EQ(str(ustring("abC1").upper()), "ABC1");
    EXPECT_EQ(str(ustring("AbC1").lower()), "abc1");
    // Invalid UTF-8: ASCII letters only, other bytes kept.
    EXPECT_EQ(str(ustring("a\xFFz").upper()), "A\xFFZ");
    // Valid UTF-8: per character with towupper/towlower of the C locale
    // (the program never sets another), which map ASCII letters only.
    EXPECT_EQ(str(ustring("\xC3\xA9x").upper()), "\xC3\xA9X");
    EXPECT_EQ(str(ustring("\xC3\x89X").lower()), "\xC3\x89x");
    // Strict mode (quiet) leaves text that is not valid UTF-8 alone.
    int old = debug::xflag[18];
    // The saved value is put back after the check. EXPECT_EQ does not return on failure, so the
    // restore runs even when the check fails, and later tests see the usual mode.
    debug::xflag[18] = 0x10000 | 0x8000;
    EXPECT_EQ(str(ustring("a\xFFz").upper()), "a\xFFz");
    debug::xflag[18] = old;
    // Upper-casing a null string gives an empty, non-null string, unlike replace above.
    ustring n = ustring().upper();
    EXPECT_FALSE(n.isnull());
    EXPECT_TRUE(n.isempty());
}

TEST(UstringPath, PathText) {
    // operator/ joins with exactly one slash and drops an empty side. extension takes the text
    // from the last dot after the last slash, so a name that starts with a dot is its own
    // extension, while stripext leaves such a name whole. Given "a/", stripdir yields "", and
    // given "/x", get_dotdot yields "".
    const std::vector<textrow> rows = {
        {"join", ustring("a") / "b", "a/b"},
        {"join, both slashes", ustring("a/") / "/b", "a/b"},
        {"join on root", ustring("/") / "x", "/x"},
        {"join empty left", ustring() / "b", "b"},
        {"join empty right", ustring("a") / "", "a"},
        {"extension", ustring("x.tar.gz").extension(), ".gz"},
        {"extension before last slash", ustring("a.b/c").extension(), ""},
        {"extension of dot file in dir", ustring("a/.b").extension(), ".b"},
        {"extension of dot file", ustring(".profile").extension(), ".profile"},
        {"extension none", ustring("abc").extension(), ""},
        {"stripext", ustring("x.tar.gz").stripext(), "x.tar"},
        {"stripext of dot file", ustring(".profile").stripext(), ".profile"},
        {"stripext none", ustring("abc").stripext(), "abc"},
        {"stripdir", ustring("a/b/c").stripdir(), "c"},
        {"stripdir of root", ustring("/").stripdir(), "/"},
        {"stripdir of trailing slash", ustring("a/").stripdir(), ""},
        {"stripdir none", ustring("abc").stripdir(), "abc"},
        {"get_dotdot", ustring("a/b/c").get_dotdot(), "a/b"},
        {"get_dotdot none", ustring("abc").get_dotdot(), ""},
        {"get_dotdot below root", ustring("/x").get_dotdot(), ""},
        {"fix_dirseps", ustring("a\\\\b/c").fix_dirseps(false), "a//b/c"},
        {"fix_dirseps collapsed", ustring("a\\\\b//c").fix_dirseps(true), "a/b/c"},
        {"stdseparators", ustring("a\\\\b").stdseparators(), "a/b"},
        {"stdseparators run", ustring("//a///b\\").stdseparators(), "/a/b/"},
    };
    check(rows);
}

TEST(UstringPath, FilesystemNames) {
    struct row {
        const char* in;
        bool encode;
        std::string want;
        bool changed;
    };
    // Encoding maps "/" to "root" and "." to "curr", writes slashes and backslashes as ((slash))
    // and ((backslash)), and wraps in (( )) any name that equals a special name regardless of
    // case. The bool reports a change. Decoding reverses this and also takes "ROOT" for "/", and
    // each decode removes one pair of brackets.
    const row rows[] = {
        {"/", true, "root", true},
        {".", true, "curr", true},
        {"abc", true, "abc", false},
        {"a/b\\c", true, "a((slash))b((backslash))c", true},
        {"ROOT", false, "/", true},
        {"curr", false, ".", true},
        {"abc", false, "abc", false},
        {"a((slash))b((backslash))c", false, "a/b\\c", true},
        // A real element named like the special names is wrapped.
        {"root", true, "((root))", true},
        {"Curr", true, "((Curr))", true},
        {"((root))", true, "((((root))))", true},
        {"((root))", false, "root", true},
        {"((((CURR))))", false, "((CURR))", true},
        {"roots", true, "roots", false},
        {"((roots))", false, "((roots))", true},
    };
    for (const row& r : rows) {
        ustring out;
        bool changed = r.encode ? ustring(r.in).filesystem_encode(out) : ustring(r.in).filesystem_decode(out);
        EXPECT_EQ(str(out), r.want) << r.in;
        EXPECT_EQ(changed, r.changed) << r.in;
    }
}

TEST(UstringPath, FilesystemNamesRoundTrip) {
    const char* const names[] = {
        "/",    ".",    "..",        "abc",        "a/b\\c",    "/a/",       "root",         "ROOT",
        "curr", "cUrR", "((root))",  "((curr))",   "((((root))))", "roots",    "root/curr",    "((root",
        "x((",  "",     "((x/y",     "((/))",      "rootcurr",    "((root)",   "(( root ))",
    };
    // Every name, including the empty one and those with unbalanced brackets, must encode without
    // separators and decode back to itself.
    for (const char* name : names) {
        ustring encoded, decoded;
        ustring(name).filesystem_encode(encoded);
        EXPECT_FALSE(encoded.has_dirseps()) << name;
        encoded.filesystem_decode(decoded);
        EXPECT_EQ(str(decoded), name) << name << " written as " << str(encoded);
    }
}

TEST(UstringPath, SetStdSepWritesTheSharedBuffer) {
    ustring a("c:\\x\\y");
    // b is a copy of a that shares its buffer, so the change made through a shows through b. On a
    // null string, setStdSep leaves it null.
    ustring b = a;
    a.setStdSep();
    EXPECT_EQ(str(b), "c//x/y");
    ustring n;
    n.setStdSep();
    EXPECT_TRUE(n.isnull());
}

TEST(UstringSplit, IntoTwoStrings) {
    ustring elem, rest;
    // With false, split cuts at the first separator, and with true at the last. Text without a
    // separator goes wholly into elem with rest empty, and a leading separator leaves elem empty.
    ustring("k=v=w").split(elem, rest, false, '=');
    EXPECT_EQ(str(elem), "k");
    EXPECT_EQ(str(rest), "v=w");
    ustring("k=v=w").split(elem, rest, true, '=');
    EXPECT_EQ(str(elem), "k=v");
    EXPECT_EQ(str(rest), "w");
    ustring("kv").split(elem, rest, false, '=');
    EXPECT_EQ(str(elem), "kv");
    EXPECT_TRUE(rest.isempty());
    ustring("=v").split(elem, rest, false, '=');
    EXPECT_TRUE(elem.isempty());
    EXPECT_EQ(str(rest), "v");

    // elem and rest may be the string itself.
    ustring s("a b c");
    s.split(s, rest, false, ' ');
    EXPECT_EQ(str(s), "a");
    EXPECT_EQ(str(rest), "b c");
    s = "a b c";
    s.split(elem, s, false, ' ');
    EXPECT_EQ(str(elem), "a");
    EXPECT_EQ(str(s), "b c");

    // A separator preceded by a backslash is skipped, and the backslash stays in elem.
    ustring("a\\,b,c").split_ignore_escapedchar(elem, rest, ',');
    EXPECT_EQ(str(elem), "a\\,b");
    EXPECT_EQ(str(rest), "c");
    ustring(",c").split_ignore_escapedchar(elem, rest, ',');
    EXPECT_TRUE(elem.isempty());
    EXPECT_EQ(str(rest), "c");
}

TEST(UstringSplit, IntoLists) {
    struct row {
        const char* name;
        stringlist got;
        strings want;
    };
    // split drops empty pieces at both ends but keeps inner ones unless smash is set. saveroot
    // keeps a leading separator as the first element, and text of separators only gives an empty
    // list.
    ustring s(",a,,b,");
    // split_obey_quotes keeps single- or double-quoted text, quotes included, as one element, and
    // an unclosed quote takes the rest. rawsplit keeps a trailing empty piece, treats its argument
    // as a set of separator bytes, and with keepseps emits each separator as its own element. cut
    // always gives two pieces, cutting at the first separator past position 0.
    ustring q("a \"b c\" d");
    const row rows[] = {
        {"split", s.split(',', false, false), {"a", "", "b"}},
        {"split smash", s.split(',', true, false), {"a", "b"}},
        {"split saveroot", s.split(',', false, true), {",", "a", "", "b"}},
        {"split separators only", ustring(",,").split(',', false, false), {}},
        {"split no separator", ustring("abc").split(',', false, false), {"abc"}},
        {"split ignores quotes", q.split(' ', true, false), {"a", "\"b", "c\"", "d"}},
        {"split obeying quotes", q.split_obey_quotes(' ', true, false), {"a", "\"b c\"", "d"}},
        {"single quotes", ustring("x 'y \"z' w").split_obey_quotes(' ', false, false), {"x", "'y \"z'", "w"}},
        {"unclosed quote takes the rest", ustring("a \"b c").split_obey_quotes(' ', false, false), {"a", "\"b c"}},
        {"rawsplit", ustring("a,,b,").rawsplit(",", false), {"a", "", "b", ""}},
        {"rawsplit keepseps", ustring("a,,b,").rawsplit(",", true), {"a", ",", "", ",", "b", ",", ""}},
        {"rawsplit several separators", ustring("a;b,c").rawsplit(",;", false), {"a", "b", "c"}},
        {"cut after", ustring("a=b=c").cut('=', true), {"a=", "b=c"}},
        {"cut before", ustring("a=b=c").cut('=', false), {"a", "=b=c"}},
        {"cut skips a leading separator", ustring("/x/y").cut('/', false), {"/x", "/y"}},
        {"cut not found", ustring("abc").cut('=', true), {"abc", ""}},
        {"cut of null", ustring().cut('=', true), {"", ""}},
    };
    for (const row& r : rows) EXPECT_EQ(items(r.got), r.want) << r.name;
    // A null string splits into no elements, unlike cut, which still gives two empty pieces.
    EXPECT_EQ(ustring().split(',', false, false).size(), 0);
    EXPECT_EQ(ustring().rawsplit(",", false).size(), 0);
}

}  // namespace
