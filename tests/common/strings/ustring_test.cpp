// ctest-label: threads

// Strings: construction, sharing, comparison over encoding classes, the
// hash formula, the serialised forms and the in-place operations.
#include "common/strings/ustring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "common/strings/encodings.h"
#include "common/files/fileref.h"
#include "common/files/filerefstream.h"
#include "support/ustring_text.h"
#include "common/strings/uwstring.h"

namespace {

// Sets trace words for one test and puts them back afterwards.
class xflagscope {
public:
    // Saves the flag word's current value before overwriting it; the destructor puts it back when
    // the scope ends, so later tests see the original value, and nested scopes restore in reverse
    // order.
    xflagscope(int word, int bits) : w(word), old(debug::xflag[word]) { debug::xflag[word] = bits; }
    ~xflagscope() { debug::xflag[w] = old; }

private:
    // Index of the flag word and the value it held before this scope.
    int w, old;
};

// A null pointer, an empty text and an empty text with a count all give a null string, whereas a
// non-empty source with count 0 gives an empty but non-null string.
TEST(UstringBuild, ConstructionForms) {
    EXPECT_TRUE(ustring().isnull());
    EXPECT_TRUE(ustring(static_cast<const char*>(nullptr)).isnull());
    EXPECT_TRUE(ustring("").isnull());
    EXPECT_TRUE(ustring("", 5).isnull());

    ustring x0("x", 0);
    EXPECT_FALSE(x0.isnull());
    EXPECT_TRUE(x0.isempty());
    EXPECT_EQ(x0.bytelength(), 0);

    // A count beyond the source's end pads with zero bytes, and byte-wise text counts those zeros
    // as characters: 4.
    ustring ab4("ab", 4);
    EXPECT_EQ(ab4.bytelength(), 4);
    EXPECT_EQ(str(ab4), std::string("ab\0\0", 4));
    EXPECT_EQ(ab4.length_in_chars(), 4);
    EXPECT_EQ(str(ustring("abcdef", 3)), "abc");

    EXPECT_EQ(str(ustring('z', 3)), "zzz");
    EXPECT_TRUE(ustring('z', 0).isnull());
    EXPECT_EQ(str(ustring(std::string("std"))), "std");

    EXPECT_EQ(ustring("\xC3\xA9x").length_in_chars(), 2);
    // Valid UTF-8 text is counted only up to the inner zero here (one é out of five bytes), unlike
    // the padded byte-wise text above.
    EXPECT_EQ(ustring(std::string("\xC3\xA9\0\xC3\xA9", 5).c_str(), 5).length_in_chars(), 1);
    EXPECT_EQ(ustring("\xE9x").length_in_chars(), 2);

    EXPECT_EQ(ustring("abc").first(), 'a');
    EXPECT_EQ(ustring("abc").last(), 'c');
    // The first character of a null string reads as 0.
    EXPECT_EQ(ustring().first(), 0);
    EXPECT_TRUE(ustring("q").equal('q'));
    EXPECT_FALSE(ustring("qq").equal('q'));
    EXPECT_STREQ(ustring().tostr(), "");
    EXPECT_EQ(emptystring.bytelength(), 0);

    // An index inside the text returns its byte; index 2 on "ab" returns 0 and records exactly one
    // error.
    int before = debug::errors();
    EXPECT_EQ(ustring("ab").byteindex(1), 'b');
    EXPECT_EQ(ustring("ab").byteindex(2), 0);
    EXPECT_EQ(debug::errors(), before + 1);
}

TEST(UstringBuild, FromWideAndCodeSet) {
    // a, é and the emoji take 1 + 2 + 4 bytes; an empty or null wide source gives null, and the
    // ansi target fails with one error and a null result.
    EXPECT_EQ(str(ustring(encodings::utf8, L"a\u00E9\U0001F600", 0)), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(ustring(encodings::utf8, L"", 0).isnull());
    EXPECT_TRUE(ustring(encodings::utf8, static_cast<const wchar_t*>(nullptr), 0).isnull());
    int before = debug::errors();
    EXPECT_TRUE(ustring(encodings::ansi, L"abc", 0).isnull());
    EXPECT_EQ(debug::errors(), before + 1);

    // A count of -1 reads to the terminator, a count past the end pads with a zero byte, and count
    // 0 gives null.
    EXPECT_EQ(str(ustring(encodings::utf8, "abc", -1)), "abc");
    EXPECT_EQ(str(ustring(encodings::utf8, "ab", 3)), std::string("ab\0", 3));
    EXPECT_TRUE(ustring(encodings::utf8, "abc", 0).isnull());
}

TEST(UstringBuild, IntoAnotherCodeSet) {
    // The code set is a global, so the old value is saved here and written back at the end of the
    // test.
    ustring saved = encodings::fspaths_encoding;
    encodings::fspaths_encoding = "ISO-8859-1";
    // In ISO-8859-1 the two-byte é becomes one byte, and the count 5 stops before the '!'.
    EXPECT_EQ(str(ustring(encodings::fspaths, "caf\xC3\xA9", -1)), "caf\xE9");
    EXPECT_EQ(str(ustring(encodings::fspaths, "caf\xC3\xA9!", 5)), "caf\xE9");
    // Not representable there: the conversion fails and the string is null.
    EXPECT_TRUE(ustring(encodings::fspaths, "\xE2\x82\xAC", -1).isnull());

    // No converter: a warning, then the bytes as they are.
    encodings::fspaths_encoding = "NO-SUCH-CODE-SET";
    int before = debug::warnings();
    EXPECT_EQ(str(ustring(encodings::fspaths, "caf\xC3\xA9", -1)), "caf\xC3\xA9");
    EXPECT_EQ(debug::warnings(), before + 1);
    encodings::fspaths_encoding = saved;
}

TEST(UstringBuild, FromBufferHandle) {
    // A default fileref gives a null string; a memory buffer's bytes after its first zero come out
    // as zeros.
    fileref none;
    EXPECT_TRUE(ustring(none).isnull());
    fileref f;
    f.initmem("ab\0cd", 5);
    ustring s(f);
    EXPECT_EQ(str(s), std::string("ab\0\0\0", 5));
}

// Short texts live in the block of their buffer object, longer ones apart:
// every length on both sides of each size keeps its bytes, its zero end and
// its sharing.
TEST(UstringBuild, EveryLengthAroundTheShortSizes) {
    // Lengths on both sides of each size boundary, each built from a pointer, a pointer with a
    // count and a std::string.
    for (int n : {1, 14, 15, 16, 31, 32, 63, 64, 95, 96, 97, 300}) {
        std::string text(static_cast<size_t>(n), 'a');
        // Letters cycle a to z, so a misplaced byte changes the compared text.
        for (int i = 0; i < n; ++i) text[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        for (const ustring& u : {ustring(text.c_str()), ustring(text.c_str(), n), ustring(text)}) {
            EXPECT_EQ(str(u), text) << n;
            EXPECT_EQ(u.bytelength(), n);
            EXPECT_EQ(u.tostr()[n], '\0');
            ustring copy = u;
            // Equal pointers prove the copy shares one buffer instead of duplicating it.
            EXPECT_EQ(copy.tostr(), u.tostr()) << "a copy shares the text";
        }
        ustring empty(text.c_str(), 0);
        EXPECT_EQ(empty.bytelength(), 0);
    }
}

// A temporary's buffer is taken over, not copied; the moved-from string
// is null.
TEST(UstringShare, MoveTakesTheBuffer) {
    ustring a("moving text");
    // Comparing pointers after the move proves the buffer was handed over, not copied.
    const char* at = a.tostr();
    ustring b(std::move(a));
    EXPECT_EQ(b.tostr(), at);
    EXPECT_TRUE(a.isnull());  // NOLINT: checked on purpose
    ustring c("old");
    c = std::move(b);
    EXPECT_EQ(c.tostr(), at);
    ustring d = c;
    // d and c share one buffer, so the move only drops a reference and the text survives.
    d = std::move(c);  // already held: one reference is dropped
    EXPECT_EQ(str(d), "moving text");
}

TEST(UstringShare, AssignConcatAndAppend) {
    ustring a("abc");
    ustring b = a;
    EXPECT_EQ(a.tostr(), b.tostr());  // one buffer
    // Self-assignment keeps the text; the later append to b leaves a untouched, so b gets its own
    // buffer once it changes.
    b = b;
    EXPECT_EQ(str(b), "abc");
    b += "d";
    EXPECT_EQ(str(a), "abc");
    EXPECT_EQ(str(b), "abcd");

    // Assigning from text inside this string's own buffer.
    ustring self("hello");
    // The source lies inside the buffer being replaced; the result must still be "llo".
    self = self.tostr() + 2;
    EXPECT_EQ(str(self), "llo");
    self = "";
    EXPECT_TRUE(self.isnull());

    struct row {
        const char* a;
        const char* b;
        char sep;
        const char* out;
    } rows[] = {
        {"a", "b", '/', "a/b"},  {"a/", "/b", '/', "a//b"}, {"a/", "b", '/', "a/b"},
        {"a", "/b", '/', "a/b"}, {"a", "b", 0, "ab"},       {"", "b", '/', "b"},
        {"a", "", '/', "a"},
    };
    // From the rows: the separator is added only when neither side has it at the join, both are
    // kept when both do ("a//b"), sep 0 joins plainly, and an empty side yields the other side
    // with no separator.
    for (auto& r : rows) EXPECT_EQ(str(ustring(r.a).concat(ustring(r.b), r.sep)), r.out) << r.a << r.b;

    ustring x("x");
    // Appending '\0' changes nothing, not even the buffer pointer.
    EXPECT_EQ((x + '\0').tostr(), x.tostr());
    EXPECT_EQ(str(x + 'y'), "xy");
    x += 'z';
    EXPECT_EQ(str(x), "xz");
    // Text made from a std::string keeps its inner zero through concatenation: 5 bytes.
    EXPECT_EQ(str(make(std::string("ab\0x", 4)) + ustring("c")), std::string("ab\0xc", 5));
    // An empty side shares the other's buffer.
    EXPECT_EQ((ustring() + a).tostr(), a.tostr());

    ustring al;
    // alloc hands out writable room for 3 bytes, and the bytes written there become the string's
    // text.
    char* p = al.alloc(3);
    p[0] = 'q';
    p[1] = 'r';
    p[2] = 's';
    EXPECT_EQ(str(al), "qrs");
}

TEST(UstringShare, MakePrivateWipesEverySharer) {
    // "pa", the two-byte é and "ss" make 6 bytes; after makeprivate every sharer holds 6 asterisks
    // and the caller itself is null.
    ustring secret("pa\xC3\xA9ss");
    ustring other = secret;
    ustring third = other;
    secret.makeprivate();
    EXPECT_TRUE(secret.isnull());
    EXPECT_EQ(str(other), "******");
    EXPECT_EQ(str(third), "******");
    EXPECT_TRUE(other == ustring("******"));
}

TEST(UstringShare, ReplaceInvalidInSharedBuffer) {
    // The repair works in the shared buffer, so the sharer sees the 0x80 replaced while the valid
    // é stays.
    ustring s("A\x80" "B\xC3\xA9");
    ustring sharer = s;
    s.replaceinvalidutf8('?');
    EXPECT_EQ(str(sharer), "A?B\xC3\xA9");
    ustring n;
    n.replaceinvalidutf8('?');
    EXPECT_TRUE(n.isnull());
}

TEST(UstringShare, CopiesAcrossThreads) {
    ustring shared("shared text");
    ustring target("initial");
    // Eight threads copy one string and overwrite one target 2000 times each; the target must end
    // as one of the three texts and the source must be unchanged.
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                ustring c = shared;
                ustring mine(t % 2 ? "odd" : "even");
                // Two threads replace one object concurrently: one buffer
                // wins, no count leaks.
                target = i % 2 ? c : mine;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(str(target) == "shared text" || str(target) == "odd" || str(target) == "even");
    EXPECT_EQ(str(shared), "shared text");
}

// ---- comparison ------------------------------------------------------------

struct cmprow {
    // Expected results for ==, equal(), < and lessthan(); the rows show == and < fold ASCII case
    // only, while equal and lessthan compare exactly.
    const char* name;
    std::string a, b;
    bool eq, equal, lt, lessthan;
};


TEST(UstringCompare, TableOverEncodingClasses) {
    const cmprow rows[] = {
        // name, a, b, ==, equal, <, lessthan
        {"same", "abc", "abc", true, true, false, false},
        {"case", "abc", "ABC", true, false, false, false},
        {"case order", "a", "B", false, false, true, false},
        {"prefix", "ab", "abc", false, false, true, true},
        {"longer", "abc", "ab", false, false, false, false},
        {"null and empty", "", "", true, true, false, false},
        {"empty first", "", "a", false, false, true, true},
        {"empty second", "a", "", false, false, false, false},
        {"7-bit vs utf8", "e", "\xC3\xA9", false, false, true, true},
        {"utf8 ascii case", "\xC3\xA9" "A", "\xC3\xA9" "a", true, false, false, true},
        {"utf8 order", "\xC3\xA9", "\xC3\xA8", false, false, false, false},
        {"utf8 not folded beyond ascii", "\xC3\x89", "\xC3\xA9", false, false, true, true},
        {"invalid ascii case", "\xE9" "A", "\xE9" "a", true, false, false, true},
        {"invalid bytes", "\xE9", "\xC9", false, false, false, false},
        {"invalid vs utf8", "\xC3\xA9", "\xE9", false, false, true, true},
        {"utf8 vs invalid", "\xE9", "\xC3\xA9", false, false, false, false},
    };
    for (const auto& r : rows) {
        // make, from the support header, builds the string from all bytes of a std::string.
        ustring a = make(r.a), b = make(r.b);
        EXPECT_EQ(a == b, r.eq) << r.name;
        EXPECT_EQ(a != b, !r.eq) << r.name;
        EXPECT_EQ(a.equal(b), r.equal) << r.name;
        EXPECT_EQ(a < b, r.lt) << r.name;
        EXPECT_EQ(a.lessthan(b), r.lessthan) << r.name;
    }
    // Null and an empty buffer are one value to every comparison.
    EXPECT_TRUE(ustring() == ustring("x", 0));
    EXPECT_TRUE(ustring().equal(ustring("x", 0)));
    // A buffer shared by both sides is equal at once.
    ustring s("\xE9zz");
    ustring t = s;
    EXPECT_TRUE(s == t);
    EXPECT_FALSE(s < t);
}

TEST(UstringCompare, Utf8OrderMatchesWideStrings) {
    const char* texts[] = {"\xC3\xA9", "\xC3\xA9" "a", "\xC3\xA9" "A", "\xC3\x89", "a\xC3\xA9", "A\xC3\xA9",
                           "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "z\xC3\xA9", "\xC3\xA9\xC3\xA9"};
    // Maps a comparison result to -1, 0 or 1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const char* a : texts)
        for (const char* b : texts) {
            // For every ordered pair of texts, == and < must agree with the wide icmp, and equal
            // and lessthan with the wide cmp.
            ustring x(a), y(b);
            uwstring wx(encodings::utf8, x), wy(encodings::utf8, y);
            EXPECT_EQ(x == y, wx.icmp(wy) == 0) << a << " " << b;
            EXPECT_EQ(x < y, sign(wx.icmp(wy)) < 0) << a << " " << b;
            EXPECT_EQ(x.equal(y), wx.cmp(wy) == 0) << a << " " << b;
            EXPECT_EQ(x.lessthan(y), sign(wx.cmp(wy)) < 0) << a << " " << b;
        }
}

TEST(UstringCompare, StrictModeRefusesInvalidText) {
    ustring a("\xE9" "a"), b("\xE9" "a");
    {
        // With this flag word, comparisons on invalid text or on texts of different classes return
        // false and each records one error: three in all; plain text still compares normally.
        xflagscope strict(18, 0x10000);
        int before = debug::errors();
        EXPECT_FALSE(a == b);
        EXPECT_FALSE(a < ustring("\xE9" "b"));
        EXPECT_FALSE(ustring("a") < ustring("\xC3\xA9"));  // different classes
        EXPECT_EQ(debug::errors(), before + 3);
        EXPECT_TRUE(ustring("abc") == ustring("ABC"));  // plain text unaffected
    }
    {
        // Adding the second bit keeps the false results but records no errors.
        xflagscope quiet(18, 0x10000 | 0x8000);
        int before = debug::errors();
        EXPECT_FALSE(a.equal(b));
        EXPECT_FALSE(ustring("a").lessthan(ustring("\xC3\xA9")));
        EXPECT_EQ(debug::errors(), before);
    }
    // Once the flag word is restored, the same invalid texts compare equal again.
    EXPECT_TRUE(a == b);
}

TEST(UstringCompare, NoUtf8SwitchComparesBytes) {
    // With this flag set, the invalid byte E9 is reported as valid UTF-8 and the texts are ordered
    // by their bytes: C3 sorts before E9.
    xflagscope off(21, 0x400);
    // Both texts count as plain: bytes compared, different classes no longer apart.
    EXPECT_TRUE(ustring("\xC3\xA9") < ustring("\xE9"));
    EXPECT_FALSE(ustring("\xC3\xA9") == ustring("\xE9"));
    EXPECT_TRUE(ustring("\xE9").is_valid_utf8());
}

TEST(UstringCompare, EncodingClassIsCachedPerBuffer) {
    EXPECT_TRUE(ustring("A\xC3\xA9").is_valid_utf8());
    EXPECT_FALSE(ustring("A\xE9").is_valid_utf8());
    // A null string counts as valid UTF-8.
    EXPECT_TRUE(ustring().is_valid_utf8());
    // The cache is kept after repair in place, as the buffer's class was
    // fixed at first use.
    ustring s("A\x80");
    EXPECT_FALSE(s.is_valid_utf8());
    // After the repair the same buffer still reports invalid, while a fresh string built from the
    // repaired text reports valid.
    s.replaceinvalidutf8('?');
    EXPECT_FALSE(s.is_valid_utf8());
    EXPECT_TRUE(ustring(s.tostr()).is_valid_utf8());
}

// ---- hashing ------------------------------------------------------------------

// The hash formula written out independently: 64-bit sums reduced mod 2^32.
int32_t expectedhash(const std::string& s) {
    // Three bands: up to 5 bytes, up to 16, and longer; bytes count as signed char, and q(L) is 0,
    // so the tail term at i == 0 adds nothing.
    int64_t L = static_cast<int64_t>(s.size());
    auto q = [&](int64_t i) -> int64_t { return i == L ? 0 : static_cast<signed char>(s[static_cast<size_t>(i)]); };
    int64_t h;
    if (L == 0) return 0;
    if (L <= 5) {
        // "a": 111 + 13*97 + 97 = 1469; the byte E9 is -23, giving 111 - 299 - 23 = -211.
        h = 111 * L + 13 * q(0) + q(L - 1);
    } else if (L <= 16) {
        h = 111 * L;
        // "abcdef": 666 + (97 + 196 + 396 + 800 + 1616 + 3264) + 64*98 + 128*102 = 26363.
        for (int i = 0; i < 6; ++i) h += (int64_t{1} << i) * q(i);
        h += 64 * q(L - 5) + 128 * q(L - 1);
    } else {
        h = L;
        // Each step is reduced mod 2^32, so h stays well inside 64 bits; only bytes 0 to 11 and
        // the last eleven are read.
        for (int i = 0; i < 12; ++i) h = (2 * h + 13 * q(i) + q(L - i)) % (int64_t{1} << 32);
    }
    // Keeps the low 32 bits (which also turns a negative remainder into the right residue) and
    // reads them as signed.
    return static_cast<int32_t>(static_cast<uint32_t>(h & 0xFFFFFFFF));
}

TEST(UstringHash, FixedValues) {
    struct row {
        const char* text;
        int hash;
    } rows[] = {
        {"", 0},
        {"a", 1469},
        {"ab", 1581},
        {"Key", 1429},
        {"key", 1845},
        {"\xE9", -211},
        {"abcde", 1917},
        {"abcdef", 26363},
        {"0123456789abcdef", 24386},
        {"0123456789abcdefg", 2887732},
        {"backup_set_identifier_30_bytes", 5635872},
        {"caf\xC3\xA9 na\xC3\xAFve \xC3\xBC" "ber", 4602452},
        {"/var/opt/backup/pnoracle/instances/PRODDB01/archivelogs/thread_1_seq_000123456.arc", 4635315},
    };
    // The ~ operator gives the string's hash.
    for (auto& r : rows) EXPECT_EQ(~ustring(r.text), r.hash) << r.text;
    // Long texts wrap around 32 bits.
    EXPECT_EQ(~ustring('x', 1000000), -192333456);
    EXPECT_EQ(~ustring('\x80', 3000000), -603977984);
    // Null and empty strings both hash to 0.
    EXPECT_EQ(~ustring(), 0);
    EXPECT_EQ(~ustring("x", 0), 0);
}

TEST(UstringHash, FormulaOverLengths) {
    std::vector<std::string> texts;
    const std::string pool = "The Quick brown fox \xC3\xA9\xE9\xFF jumps over 0123456789 the lazy dog!";
    // Lengths 1 to 40 cross both band edges (5/6 and 16/17) and include high bytes; an 18-byte
    // text with an inner zero follows.
    for (size_t len = 1; len <= 40; ++len) texts.push_back(pool.substr(0, len));
    texts.push_back(std::string(5000, '\xF0'));
    texts.push_back(std::string("ab\0cdefghijklmnopq", 18));
    for (const auto& t : texts) EXPECT_EQ(~make(t), expectedhash(t)) << t.size();

    // At 30 bytes, bytes 12 to 18 are not read; at 17 every byte is.
    std::string a(30, 'a'), b = a;
    // At 30 bytes the loop reads bytes 0 to 11 and 19 to 29, so changing 12 to 18 keeps the hash.
    for (int i = 12; i <= 18; ++i) b[static_cast<size_t>(i)] = 'Z';
    EXPECT_EQ(~make(a), ~make(b));
    std::string c(17, 'a');
    // At 17 bytes the head covers 0 to 11 and the tail 6 to 16, so any single byte change alters
    // the hash.
    for (size_t i = 0; i < c.size(); ++i) {
        std::string d = c;
        d[i] = 'b';
        EXPECT_NE(~make(c), ~make(d)) << i;
    }
}

// ---- serialised forms -----------------------------------------------------------

TEST(UstringStream, WriteAndRead) {
    std::ostringstream os;
    make(std::string("ab\0c", 4)).write(os);
    ustring().write(os);
    // The form is a decimal count, a newline and the raw bytes; a null string writes "0\n": 2 + 4
    // + 2 bytes.
    EXPECT_EQ(os.str(), std::string("4\nab\0c0\n", 8));

    std::istringstream is(std::string("3\nabc0\n", 7));
    ustring r;
    r.read(is);
    EXPECT_EQ(str(r), "abc");
    ustring z("old");
    // A count of 0 replaces "old" with an empty string.
    z.read(is);
    EXPECT_EQ(z.bytelength(), 0);
}

TEST(UstringStream, ReadRejectsBadCounts) {
    // A negative count, 2147483647, a count past int range and a non-number each leave the string
    // null and record one error.
    const char* inputs[] = {"-5\nabc", "2147483647\nabc", "99999999999\nabc", "x\nabc"};
    for (const char* in : inputs) {
        std::istringstream is(in);
        ustring s("before");
        int before = debug::errors();
        s.read(is);
        EXPECT_TRUE(s.isnull()) << in;
        EXPECT_EQ(debug::errors(), before + 1) << in;
    }
    // A stream that ends early gives the bytes it had.
    std::istringstream shortin("5\nab");
    ustring s;
    s.read(shortin);
    EXPECT_EQ(str(s), "ab");
}

// A count is only a claim: ten bytes that announce 2 GiB must not make the
// reader allocate it, and a long text that does arrive is read whole.
TEST(UstringStream, ReadGrowsWithTheBytesThatArrive) {
    // The count 2147483646 is accepted, but only the three bytes that arrive are kept.
    std::istringstream lying("2147483646\nabc");
    ustring s;
    s.read(lying);
    EXPECT_EQ(str(s), "abc");

    std::string big(300000, 'x');
    big[1234] = '\0';
    // 300000 bytes with a zero at 1234 are read whole, and the "tail" after them is not taken in.
    std::istringstream whole(std::to_string(big.size()) + "\n" + big + "tail");
    ustring b;
    b.read(whole);
    EXPECT_EQ(str(b), big);
}

TEST(UstringStream, BufferStreamForm) {
    // Binary form: a 4-byte little-endian count, then the bytes; "abc" takes 7, null 4, é 6, and
    // the 17-byte image is larger than the 16 given here.
    filerefstream out(static_cast<size_t>(16));
    ustring("abc").append(out);
    ustring().append(out);
    ustring("\xC3\xA9").append(out);
    EXPECT_EQ(ustring("abc").streamsize(), 7);
    EXPECT_EQ(ustring().streamsize(), 4);

    ustring image;
    out.getdata().getdata(image);
    EXPECT_EQ(str(image).substr(0, 7), std::string("\x03\x00\x00\x00" "abc", 7));
    EXPECT_EQ(image.bytelength(), 7 + 4 + 6);

    // Reads back in write order: "abc", then a null from the count 0, then é.
    filerefstream in(out.getdata());
    EXPECT_EQ(str(ustring(in)), "abc");
    EXPECT_TRUE(ustring(in).isnull());
    EXPECT_EQ(str(ustring(in)), "\xC3\xA9");
}

TEST(UstringStream, BufferStreamRejectsDamagedCounts) {
    struct row {
        const char* name;
        std::string data;
    } rows[] = {
        {"negative", std::string("\xFF\xFF\xFF\xFF" "abc", 7)},
        {"beyond the data", std::string("\x00\x00\x00\x7F" "abc", 7)},
        {"one too many", std::string("\x04\x00\x00\x00" "abc", 7)},
    };
    for (auto& r : rows) {
        fileref f;
        f.initmem(r.data.data(), r.data.size());
        filerefstream in(f);
        int before = debug::errors();
        EXPECT_TRUE(ustring(in).isnull()) << r.name;
        EXPECT_EQ(debug::errors(), before + 1) << r.name;
    }
}

}  // namespace
