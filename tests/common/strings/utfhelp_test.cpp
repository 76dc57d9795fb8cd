// ctest-label: threads

// UTF-8 classification, validation, stepping and decoding; UTF-16
// conversion; wide strings and their lists.
#include "common/strings/utfhelp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "common/strings/encodings.h"
#include "common/strings/ustring.h"
#include "common/strings/uwstring.h"

namespace {

struct classrow {
    const char* name;
    std::string bytes;
    // analyze_byte_data result: the rows give 1 for empty or 7-bit text, 2 for valid UTF-8 and 8
    // for anything invalid.
    unsigned expected;
};

TEST(UtfClassify, TableOfTexts) {
    const classrow rows[] = {
        {"empty", "", 1},
        {"ascii", "A", 1},
        {"e acute", "\xC3\xA9", 2},
        {"lone latin-1 byte", "\xE9", 8},
        {"overlong NUL", "\xC0\x80", 8},
        {"C1 lead", "\xC1\xBF", 8},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 8},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 2},
        {"lead F5", "\xF5\x80\x80\x80", 8},
        {"encoded surrogate", "\xED\xA0\x80", 2},
        {"cut short", "\xE2\x82", 8},
        {"overlong 3-byte", "\xE0\x80\x80", 8},
        {"overlong 4-byte", "\xF0\x80\x80\x80", 8},
        {"emoji", "\xF0\x9F\x98\x80", 2},
        {"stray continuation", "a\x80", 8},
        {"five-byte form", "\xF8\x88\x80\x80\x80", 8},
        {"inner zero then utf8", std::string("a\0\xC3\xA9", 4), 2},
    };
    for (const auto& r : rows) {
        // is_valid_utf8 must agree with the class for every row: valid unless it is 8.
        EXPECT_EQ(utfhelp::analyze_byte_data(r.bytes.data(), r.bytes.size()), r.expected) << r.name;
        EXPECT_EQ(utfhelp::is_valid_utf8(r.bytes.data(), r.bytes.size()), r.expected != 8) << r.name;
    }
    // A null pointer counts as 7-bit text; with the largest size the two-byte text still classes
    // as 2, so the scan ends at the terminator.
    EXPECT_EQ(utfhelp::analyze_byte_data(nullptr, 5), 1u);
    EXPECT_EQ(utfhelp::analyze_byte_data("\xC3\xA9", static_cast<size_t>(-1)), 2u);
    EXPECT_TRUE(utfhelp::is_valid_utf8(nullptr, 3));
    // The second byte 0x41 is not a continuation byte, so the sequence is illegal.
    EXPECT_FALSE(utfhelp::legal_utf8_sequence("\xF4\x41\x80\x80", 4));
}

TEST(UtfRepair, ReplacesIllFormedSequencesOnly) {
    struct row {
        std::string in, out;
    } rows[] = {
        {"A\x80" "B", "A?B"},
        {"A\xC3", "A\xC3"},            // cut short at the end: left, walk ends
        {"A\xFF" "B", "A\xFF" "B"},    // table length 6 beyond the end
        {"\xC0\x80x\xC3\xA9", "??x\xC3\xA9"},
        {"\xE2\x41\x42z", "???z"},     // all three bytes of the bad sequence
        {"ok", "ok"},
    };
    for (auto& r : rows) {
        std::string s = r.in;
        // Only bytes of a complete ill-formed sequence are replaced; a sequence running past the
        // end is left and ends the walk.
        utfhelp::replace_invalid_utf8_byte(&s[0], s.size(), '?');
        EXPECT_EQ(s, r.out) << r.in;
    }
}

TEST(UtfDecode, CharValueAndErrors) {
    struct row {
        const char* bytes;
        unsigned value;
        bool error;
    } rows[] = {
        {"A", 0x41, false},
        {"\xC3\xA9", 0xE9, false},
        {"\xE2\x82\xAC", 0x20AC, false},
        {"\xF0\x9F\x98\x80", 0x1F600, false},
        {"\xE2\x82\x41", 0xFFEF, true},
        {"\xFE", 0xFFEF, false},
        {"\x80", 0, false},
        {"", 0xFFEF, false},
    };
    for (auto& r : rows) {
        // err starts opposite to the expected value, so each row proves the call writes it.
        bool err = !r.error;
        EXPECT_EQ(utfhelp::get_char_value(r.bytes, err), r.value) << r.bytes;
        EXPECT_EQ(err, r.error) << r.bytes;
    }
    bool err = true;
    // A null pointer gives NOCHAR and clears the flag.
    EXPECT_EQ(utfhelp::get_char_value(nullptr, err), 0xFFEFu);
    EXPECT_FALSE(err);
}

TEST(UtfEncode, EncodersAgreeAndRoundTrip) {
    const uint32_t cps[] = {0x0, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD800, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (uint32_t cp : cps) {
        char buf[8] = {};
        int len = 0;
        utfhelp::get_char(cp, len, buf);
        // The encoded length must match the length computed for the code point.
        EXPECT_EQ(len, utfhelp::calculate_bytes_for_utf8_char(cp)) << cp;
        uint64_t packed = utfhelp::form_utf8_bytes(cp);
        // form_utf8_bytes packs the first byte into the lowest 8 bits.
        for (int k = 0; k < len; ++k)
            EXPECT_EQ(static_cast<unsigned char>(buf[k]), (packed >> (8 * k)) & 0xFF) << cp;
        // Code point 0 is skipped in decoding, as an empty text decodes to NOCHAR.
        if (cp == 0) continue;
        bool err = true;
        EXPECT_EQ(utfhelp::get_char_value(buf, err), cp);
        EXPECT_FALSE(err);
    }
    EXPECT_EQ(utfhelp::calculate_bytes_for_utf8_char(0x200000), 5);
    EXPECT_EQ(utfhelp::calculate_bytes_for_utf8_char(0x4000000), 6);
    // 1 + 2 + 3 + 4 bytes for a, é, € and the emoji.
    EXPECT_EQ(utfhelp::calculate_bytes_for_utf8_string(L"a\u00E9\u20AC\U0001F600"), 10u);
    EXPECT_EQ(utfhelp::calculate_bytes_for_utf8_string(static_cast<const wchar_t*>(nullptr)), 0u);
    // In the 16-bit form a full pair counts 4 bytes and the lone D800 counts 3.
    const uint16_t u16[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xD800, 0x41, 0};
    EXPECT_EQ(utfhelp::calculate_bytes_for_utf8_string(u16), 1u + 2 + 3 + 4 + 3 + 1);
}

TEST(UtfStep, ForwardAndBackward) {
    const char* s = "a\xC3\xA9\xE2\x82\xAC" "b";
    const char* p = s;
    std::vector<long> offs;
    while (*p) {
        offs.push_back(p - s);
        p = utfhelp::move_char_ptr(p);
    }
    // Offsets of a, é, € and b: each step skips one whole character.
    EXPECT_EQ(offs, (std::vector<long>{0, 1, 3, 6}));
    EXPECT_EQ(utfhelp::move_char_ptr(p), p);  // stays at the NUL
    EXPECT_EQ(utfhelp::move_char_ptr(nullptr), nullptr);
    // Stray continuation bytes are skipped as one run.
    const char* c = "\x80\x80x";
    // Both stray continuation bytes are skipped in one step.
    EXPECT_EQ(utfhelp::move_char_ptr(c), c + 2);
    // A lead byte whose sequence is cut by the terminator stops at it.
    const char* cut = "\xE2";
    EXPECT_EQ(utfhelp::move_char_ptr(cut), cut + 1);

    std::vector<long> back;
    for (const char* q = s + strlen(s); q != s;) {
        q = utfhelp::move_char_ptr_backward(s, q);
        back.push_back(q - s);
    }
    // Stepping back from the terminator visits the same starts in reverse.
    EXPECT_EQ(back, (std::vector<long>{6, 3, 1, 0}));
    EXPECT_EQ(utfhelp::move_char_ptr_backward(s, s), s);

    int before = debug::errors();
    const char* outside = s + strlen(s) + 1;
    // A pointer past the terminator is returned unchanged and records one error.
    EXPECT_EQ(utfhelp::move_char_ptr_backward(s, outside), outside);
    EXPECT_EQ(debug::errors(), before + 1);
}

TEST(Utf16, Utf8ToUtf16WithShortOutput) {
    const char* smile = "\xF0\x9F\x98\x80";
    uint16_t out[4] = {0, 0, 0, 0};
    bool err = true;
    // The return value is the number of units needed; the emoji needs a surrogate pair.
    EXPECT_EQ(utfhelp::utf8_to_utf16(smile, 4, out, 2, err), 2);
    EXPECT_FALSE(err);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);

    uint16_t one[2] = {0, 0x1234};
    // With room for one unit only the high surrogate is written, yet the full need of 2 is
    // returned.
    EXPECT_EQ(utfhelp::utf8_to_utf16(smile, -1, one, 1, err), 2);
    EXPECT_EQ(one[0], 0xD83D);
    EXPECT_EQ(one[1], 0x1234);  // untouched: no room

    // The counted mode converts an inner NUL to the unit 0.
    uint16_t z[3];
    // With a count, the inner NUL is converted like any character: 3 units.
    EXPECT_EQ(utfhelp::utf8_to_utf16("a\0b", 3, z, 3, err), 3);
    EXPECT_EQ(z[1], 0);

    struct bad {
        const char* name;
        const char* in;
        long bytelen;
        long wordlen;
        bool flag;
    } bads[] = {
        {"null input", nullptr, 3, 4, false},
        {"no room", "abc", 3, 0, false},
        {"bytelen below -1", "abc", -2, 4, false},
        {"missing continuation", "\xE2\x82\x41", 3, 4, true},
        {"cut by the count", "a\xE2\x82\xAC", 3, 4, true},
        {"cut by the terminator", "a\xE2\x82", -1, 4, true},
    };
    for (auto& b : bads) {
        uint16_t o[4];
        bool e = false;
        // Every row returns -1; the error flag is set only for malformed text, not for bad
        // arguments.
        EXPECT_EQ(utfhelp::utf8_to_utf16(b.in, b.bytelen, o, b.wordlen, e), -1) << b.name;
        EXPECT_EQ(e, b.flag) << b.name;
    }
    // A count of 0 converts nothing and returns 0.
    EXPECT_EQ(utfhelp::utf8_to_utf16("abc", 0, out, 4, err), 0);

    // Above U+10FFFF: a failed verification, then counted as a pair like
    // any character above U+FFFF, in both modes.
    for (long bytelen : {5L, -1L}) {
        SCOPED_TRACE(bytelen);
        uint16_t o[4] = {0, 0, 0, 0};
        bool e = true;
        const int before = debug::errors();
        testing::internal::CaptureStderr();
        // The first character needs a pair and 'a' one unit: 3, with 'a' at index 2 and the error
        // flag left false.
        EXPECT_EQ(utfhelp::utf8_to_utf16("\xF4\x90\x80\x80" "a", bytelen, o, 4, e), 3);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(e);
        EXPECT_EQ(debug::errors(), before + 1);
        // The captured trace must name the failed check.
        EXPECT_NE(trace.find("ordinal < (0x100000 + 0x10000)"), std::string::npos) << trace;
        EXPECT_EQ(o[2], 'a');
    }
}

TEST(Utf16, Utf16ToUtf8WithShortOutput) {
    const uint16_t lone[] = {0xD800};
    char out[4] = {0, 0, 0, 0x55};
    EXPECT_EQ(utfhelp::utf16_to_utf8(lone, 1, out, 4), 3);
    // A lone surrogate is written as its three-byte form, with no terminator after it.
    EXPECT_EQ(std::string(out, 3), "\xED\xA0\x80");
    EXPECT_EQ(out[3], 0x55);  // no terminator

    char two[3] = {0, 0, 0x55};
    // Two bytes of room take a prefix, and the full need of 3 is still returned.
    EXPECT_EQ(utfhelp::utf16_to_utf8(lone, 1, two, 2), 3);
    EXPECT_EQ(std::string(two, 2), "\xED\xA0");
    EXPECT_EQ(two[2], 0x55);

    // A pair split by the count is two lone surrogates.
    const uint16_t pair[] = {0xD83D, 0xDE00, 0};
    char buf[8];
    EXPECT_EQ(utfhelp::utf16_to_utf8(pair, 2, buf, 8), 4);
    EXPECT_EQ(std::string(buf, 4), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utfhelp::utf16_to_utf8(pair, 1, buf, 8), 3);
    // A count of -1 reads to the terminator, so the whole pair is converted.
    EXPECT_EQ(utfhelp::utf16_to_utf8(pair, -1, buf, 8), 4);

    // Null input, a count below -1 and no room each return -1.
    EXPECT_EQ(utfhelp::utf16_to_utf8(nullptr, 1, buf, 8), -1);
    EXPECT_EQ(utfhelp::utf16_to_utf8(pair, -2, buf, 8), -1);
    EXPECT_EQ(utfhelp::utf16_to_utf8(pair, 2, buf, 0), -1);
}

TEST(Utf16, RoundTripsOfMixedText) {
    const std::string texts[] = {"plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "x\xF0\x9F\x98\x80y\xF4\x8F\xBF\xBF",
                                 "\xED\xA0\x80"};
    for (const auto& t : texts) {
        bool err = true;
        long words = utfhelp::calculate_words_for_utf16_string(t.c_str(), err);
        EXPECT_FALSE(err);
        // One extra zeroed unit terminates the output for the 16-bit length count below.
        std::vector<uint16_t> w(static_cast<size_t>(words) + 1, 0);
        EXPECT_EQ(utfhelp::utf8_to_utf16(t.c_str(), static_cast<long>(t.size()), w.data(), words, err), words);
        // Every short output buffer reports the same full need.
        for (long room = 1; room < words; ++room) {
            std::vector<uint16_t> s(static_cast<size_t>(room));
            // Every short buffer returns the same full need as the complete conversion.
            EXPECT_EQ(utfhelp::utf8_to_utf16(t.c_str(), -1, s.data(), room, err), words) << t << room;
        }
        EXPECT_EQ(utfhelp::calculate_bytes_for_utf8_string(w.data()), t.size());
        std::string back(t.size(), '\0');
        EXPECT_EQ(utfhelp::utf16_to_utf8(w.data(), words, &back[0], static_cast<long>(back.size())),
                  static_cast<long>(t.size()));
        EXPECT_EQ(back, t);
        for (long room = 1; room < static_cast<long>(t.size()); ++room) {
            std::string s(static_cast<size_t>(room), '\0');
            EXPECT_EQ(utfhelp::utf16_to_utf8(w.data(), words, &s[0], room), static_cast<long>(t.size()));
            // A short UTF-8 output holds an exact byte prefix, even one that cuts a character.
            EXPECT_EQ(s, t.substr(0, static_cast<size_t>(room)));
        }
    }
}

// ---- wide strings ----------------------------------------------------------------

uwstring wide(const char* utf8) { return uwstring(encodings::utf8, ustring(utf8)); }

TEST(Uwstring, FromUtf8AndBack) {
    uwstring w = wide("a\xC3\xA9\xF0\x9F\x98\x80");
    // Three wide characters; the emoji fits in one element as a full code point.
    ASSERT_EQ(w.length(), 3u);
    EXPECT_EQ(w.tostr()[1], 0xE9);
    EXPECT_EQ(w.tostr()[2], 0x1F600);
    EXPECT_EQ(ustring(encodings::utf8, w.tostr(), 0).tostdstr(), "a\xC3\xA9\xF0\x9F\x98\x80");
    // Text that is not valid UTF-8 gives one character per byte.
    EXPECT_EQ(wide("\xE9x").length(), 2u);
    EXPECT_EQ(wide("\xE9x").tostr()[0], 0xE9);
    EXPECT_TRUE(wide("").isempty());
    EXPECT_TRUE(uwstring(static_cast<const wchar_t*>(nullptr)).isempty());
    EXPECT_EQ(*uwstring(), std::wstring());

    int before = debug::errors();
    // The ansi conversion yields an empty string and one error.
    EXPECT_TRUE(uwstring(encodings::ansi, ustring("abc")).isempty());
    EXPECT_EQ(debug::errors(), before + 1);
}

TEST(Uwstring, SharingAndSelfAssignment) {
    uwstring a(L"abc");
    uwstring b = a;
    // A copy shares the buffer; self-assignment keeps the text, and replacing b leaves a as it
    // was.
    EXPECT_EQ(a.tostr(), b.tostr());
    a = a;
    b = b;
    EXPECT_EQ(std::wstring(a.tostr()), L"abc");
    b = uwstring(L"x");
    EXPECT_EQ(std::wstring(a.tostr()), L"abc");
    EXPECT_EQ(std::wstring(b.tostr()), L"x");
}

TEST(Uwstring, CompareAndCaseMap) {
    EXPECT_EQ(uwstring(L"abc").icmp(uwstring(L"ABC")), 0);
    EXPECT_NE(uwstring(L"abc").cmp(uwstring(L"ABC")), 0);
    EXPECT_LT(uwstring(L"a").icmp(uwstring(L"B")), 0);
    // cmp compares exactly, where 'a' (0x61) sorts after 'B' (0x42); icmp folds case and puts 'a'
    // first.
    EXPECT_GT(uwstring(L"a").cmp(uwstring(L"B")), 0);
    // Null equals empty and sorts before "a".
    EXPECT_EQ(uwstring().cmp(uwstring(L"")), 0);
    EXPECT_LT(uwstring().cmp(uwstring(L"a")), 0);
    EXPECT_EQ(std::wstring(uwstring(L"aBc1").upper().tostr()), L"ABC1");
    EXPECT_EQ(std::wstring(uwstring(L"aBc1").lower().tostr()), L"abc1");
}

TEST(Uwstring, Split) {
    struct row {
        const wchar_t* text;
        bool last;
        const wchar_t* elem;
        const wchar_t* rest;
    } rows[] = {
        {L"a/b/c", false, L"a", L"b/c"},
        {L"a/b/c", true, L"a/b", L"c"},
        {L"abc", false, L"abc", L""},
        {L"/x", false, L"", L"x"},
        {L"x/", true, L"x", L""},
    };
    for (auto& r : rows) {
        uwstring e, rest;
        uwstring(r.text).split(e, rest, r.last, L'/');
        EXPECT_EQ(std::wstring(e.tostr()), r.elem) << r.text;
        EXPECT_EQ(std::wstring(rest.tostr()), r.rest) << r.text;
    }
    // The string itself may receive a part.
    uwstring s(L"a/b/c");
    uwstring rest;
    // The string itself may take the element, and the rest is still split from the original text.
    s.split(s, rest, false, L'/');
    EXPECT_EQ(std::wstring(s.tostr()), L"a");
    EXPECT_EQ(std::wstring(rest.tostr()), L"b/c");
}

TEST(Uwstring, CharacterTests) {
    struct row {
        const wchar_t* text;
        bool numeric, flt, dec, hex, alpha;
    } rows[] = {
        {L"0x1F", true, false, false, false, false},
        {L"-12", true, true, false, false, false},
        {L"ff", true, false, false, true, true},
        {L"+", false, false, false, false, false},
        {L"1x2", false, false, false, false, false},
        {L"", false, false, false, false, false},
        {L"-1.5", false, true, false, false, false},
        {L".", false, true, false, false, false},
        {L"1.2.3", false, false, false, false, false},
        {L"123", true, true, true, true, false},
    };
    for (auto& r : rows) {
        uwstring w(r.text);
        EXPECT_EQ(w.isnumericstring(), r.numeric) << r.text;
        EXPECT_EQ(w.isfloatstring(), r.flt) << r.text;
        EXPECT_EQ(w.isdecstring(), r.dec) << r.text;
        EXPECT_EQ(w.ishexstring(), r.hex) << r.text;
        EXPECT_EQ(w.isalphastring(), r.alpha) << r.text;
    }
    EXPECT_TRUE(uwstring(L"a b").isprintstring());
    // A space counts as printable, a tab does not.
    EXPECT_FALSE(uwstring(L"a\tb").isprintstring());
}

TEST(Wstringlist, MissingElementsAreAnEmptySpareOfTheThread) {
    // Whatever a caller writes through the spare is gone at the next
    // hand-out, and another thread never sees it.
    struct row {
        const char* name;
        std::function<uwstring&(wstringlist&)> get;
    };
    const row rows[] = {
        {"front", [](wstringlist& l) -> uwstring& { return l.front(); }},
        {"back", [](wstringlist& l) -> uwstring& { return l.back(); }},
        {"index of a list never filled", [](wstringlist& l) -> uwstring& { return l[0]; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        wstringlist never;
        // front, back and [0] of an empty list hand out an empty spare of the calling thread;
        // whatever is written to it is gone at the next hand-out.
        uwstring& spare = r.get(never);
        EXPECT_TRUE(spare.isempty());
        spare = uwstring(L"written");
        EXPECT_TRUE(r.get(never).isempty());
        r.get(never) = uwstring(L"left behind");
        std::thread other([&] {
            wstringlist l;
            uwstring& theirs = r.get(l);
            // Another thread gets a different object, still empty, and the list itself never gains
            // an element.
            EXPECT_NE(&theirs, &spare);
            EXPECT_TRUE(theirs.isempty());
        });
        other.join();
        EXPECT_TRUE(never.isempty());
    }
    // Out of range on a filled list: a verification, then the spare.
    wstringlist l;
    l.push_back(uwstring(L"a"));
    testing::internal::CaptureStderr();
    // Indexes 1 and -1 on a one-element list print an assertion message and return the spare;
    // element 0 is unchanged.
    EXPECT_TRUE(l[1].isempty());
    EXPECT_TRUE(l[-1].isempty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("assert error"), std::string::npos);
    EXPECT_EQ(std::wstring(l[0].tostr()), L"a");
}

TEST(Wstringlist, FillCopyAndImage) {
    wstringlist l;
    EXPECT_TRUE(l.isempty());
    EXPECT_FALSE(l.contains(uwstring(L"a")));
    EXPECT_TRUE(l.front().isempty());
    EXPECT_EQ(l.image(',').bytelength(), 0);
    l.push_back(uwstring(L"Ab"));
    l.push_back(wide("\xC3\xA9"));
    // contains ignores case: "aB" finds "Ab".
    EXPECT_TRUE(l.contains(uwstring(L"aB")));
    // image joins the elements as UTF-8 with the given separator.
    EXPECT_EQ(l.image(',').tostdstr(), "Ab,\xC3\xA9");
    wstringlist c(l);
    // The copy is independent: popping from it leaves the original's two elements.
    c.pop_back();
    EXPECT_EQ(l.size(), 2);
    EXPECT_EQ(c.size(), 1);
    c = c;
    EXPECT_EQ(std::wstring(c.back().tostr()), L"Ab");
    l = c;
    EXPECT_EQ(l.size(), 1);
    l.clear();
    EXPECT_TRUE(l.isempty());
}

}  // namespace
