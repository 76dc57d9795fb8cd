// Strings: formatting with its size limit, numbers to text and back,
// thousands separators, byte units, character tests, display forms, hex and
// Base64 images, and configuration-style line reading.
#include "common/strings/ustring.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "support/ustring_text.h"

namespace {

TEST(UstringFormat, SprintfSizes) {
    // A null format gives a null string.
    EXPECT_TRUE(ustring::sprintf(nullptr).isnull());
    EXPECT_EQ(str(ustring::sprintf("%s=%d", "n", 42)), "n=42");

    // Past the first 8 KiB buffer: formatted again at the exact size.
    std::string big(10000, 'q');
    big[9999] = 'z';
    EXPECT_EQ(str(ustring::sprintf("%s", big.c_str())), big);
    std::string edge(524287, 'e');
    // 524287 bytes come back whole, while the 600000 bytes below are cut.
    EXPECT_EQ(ustring::sprintf("%s", edge.c_str()).bytelength(), 524287);

    // Past the largest buffer: the first 8191 bytes and a warning.
    std::string huge(600000, 'h');
    huge[0] = 'A';
    testing::internal::CaptureStderr();
    ustring cut = ustring::sprintf("%s", huge.c_str());
    std::string log = testing::internal::GetCapturedStderr();
    // The 'A' at index 0 shows that the cut keeps the start of the output.
    EXPECT_EQ(str(cut), huge.substr(0, 8191));
    EXPECT_NE(log.find("Maximum buffer size exceeded in ustring::sprintfva()"), std::string::npos) << log;
}

TEST(UstringFormat, WideSprintf) {
    // wsprintf formats wide text and returns UTF-8, so 5000 ASCII wide characters give 5000 bytes.
    EXPECT_EQ(str(ustring::wsprintf(L"%ls-%d", L"\u00e9", 7)), "\xC3\xA9-7");
    std::wstring big(5000, L'w');
    EXPECT_EQ(ustring::wsprintf(L"%ls", big.c_str()).bytelength(), 5000);
}

TEST(UstringFormat, NumbersToText) {
    // tostr handles bases 8, 10 and 16 and gives "0" for base 2, and for a double its second
    // argument is the count of decimals. heximage pads with zeros to the width in uppercase
    // digits. Zero with width 0 gives "", base 17 gives "", and base 2 works there.
    check({
        {"int hex", tostr(255, 16), "ff"},
        {"int octal", tostr(8, 8), "10"},
        {"int negative", tostr(-12, 10), "-12"},
        {"unsigned", tostr(4294967295u, 10), "4294967295"},
        {"long hex", tostr(0x123456789abL, 16), "123456789ab"},
        {"unsigned long", tostr(12345678901234UL, 10), "12345678901234"},
        {"double", tostr(2.5, 3), "2.500"},
        {"unsupported base", tostr(5, 2), "0"},
        {"heximage padded", ustring::heximage(255, 4, 16), "00FF"},
        {"heximage of 0 without width", ustring::heximage(0, 0, 16), ""},
        {"heximage of 0 padded", ustring::heximage(0, 3, 10), "000"},
        {"heximage octal", ustring::heximage(8, 0, 8), "10"},
        // Widths past the digit area no longer write outside it.
        {"heximage width capped", ustring::heximage(1, 1000, 16), std::string(31, '0') + "1"},
        {"heximage base 2 keeps every digit", ustring::heximage(ULONG_MAX, 0, 2), std::string(64, '1')},
        {"heximage bad base", ustring::heximage(5, 4, 17), ""},
    });
}

TEST(UstringFormat, TextToNumbers) {
    struct row {
        const char* text;
        int base;
        long want;
    };
    const row rows[] = {
        {"12abc", 10, 12}, {"abc", 10, 0}, {"", 10, 0},     {"0x1f", 16, 31}, {" -7", 10, -7},
        {"17", 8, 15},     {"ff", 16, 255}, {"12", 2, 0},
    };
    for (const row& r : rows) {
        // Each row is checked through both toint and toint64. A leading number is read and any
        // rest ignored, leading blanks and a sign are accepted, and base 16 takes a 0x prefix.
        EXPECT_EQ(ustring(r.text).toint(r.base), r.want) << r.text << " base " << r.base;
        EXPECT_EQ(ustring(r.text).toint64(r.base), r.want) << r.text << " base " << r.base;
    }
    EXPECT_EQ(ustring("4294967295").touint(10), 4294967295u);
    EXPECT_DOUBLE_EQ(ustring(" 1.5e3x").todouble(), 1500.0);
    EXPECT_EQ(ustring().todouble(), 0.0);

    // The start-up check of 64-bit formatting: text and back, both bases.
    const unsigned long n = 12345678901234UL;
    EXPECT_EQ(tostr(n, 10).touint64(10), n);
    EXPECT_EQ(tostr(n, 16).touint64(16), n);
    EXPECT_EQ(ustring("-9000000000").toint64(10), -9000000000L);
}

TEST(UstringFormat, CommasAndByteUnits) {
    // commas groups thousands and writes the given number of decimals. In byteunits the third
    // argument caps the unit: 0 keeps bytes and 1 stops at KB, so 2097152 shows as "2,048 KB".
    // Values under 1024 stay in bytes without decimals.
    check({
        {"commas", commas(1234567.891, 2), "1,234,567.89"},
        {"commas negative", commas(-1234, 0), "-1,234"},
        {"commas negative short", commas(-123.4, 1), "-123.4"},
        {"commas three digits", commas(999, 0), "999"},
        {"commas six digits", commas(-123456, 0), "-123,456"},
        {"commas small", commas(0.5, 1), "0.5"},
        {"commas infinity", commas(HUGE_VAL, 0), "inf"},
        {"bytes", byteunits(500, 3, 5), "500 bytes"},
        {"KB with decimals", byteunits(1536, 3, 5), "1.50 KB"},
        {"capped at KB", byteunits(2097152, 3, 1), "2,048 KB"},
        {"no unit allowed", byteunits(1024, 3, 0), "1,024 bytes"},
        {"GB", byteunits(3.0 * 1024 * 1024 * 1024, 3, 5), "3.00 GB"},
        {"PB is the largest", byteunits(2048.0 * 1024 * 1024 * 1024 * 1024 * 1024, 3, 9), "2,048 PB"},
    });
    int old = debug::xflag[10];
    // This setting turns off the grouping, and the saved value is put back afterwards.
    debug::xflag[10] = 0x4000;
    EXPECT_EQ(str(commas(1234567, 0)), "1234567");
    debug::xflag[10] = old;
}

TEST(UstringFormat, CharacterTests) {
    struct row {
        const char* text;
        bool dec, hex, numeric, flt, alpha, print;
    };
    // Each row lists the six expected answers. "ff" is hex, numeric and alpha but not decimal, and
    // "-12" is numeric and a float but not decimal. "." alone counts as a float, and the empty
    // text is false everywhere.
    const row rows[] = {
        {"0x1F", false, false, true, false, false, true},
        {"-12", false, false, true, true, false, true},
        {"ff", false, true, true, false, true, true},
        {"+", false, false, false, false, false, true},
        {"1x2", false, false, false, false, false, true},
        {"-1.5", false, false, false, true, false, true},
        {".", false, false, false, true, false, true},
        {"1.2.3", false, false, false, false, false, true},
        {"+1", false, false, true, true, false, true},
        {"123", true, true, true, true, false, true},
        {"a\tb", false, false, false, false, false, false},
        {"", false, false, false, false, false, false},
        // Per character, in the C locale: é is neither a letter nor printable.
        {"\xC3\xA9", false, false, false, false, false, false},
    };
    for (const row& r : rows) {
        ustring s(r.text);
        EXPECT_EQ(s.isdecstring(), r.dec) << r.text;
        EXPECT_EQ(s.ishexstring(), r.hex) << r.text;
        EXPECT_EQ(s.isnumericstring(), r.numeric) << r.text;
        EXPECT_EQ(s.isfloatstring(), r.flt) << r.text;
        EXPECT_EQ(s.isalphastring(), r.alpha) << r.text;
        EXPECT_EQ(s.isprintstring(), r.print) << r.text;
    }
}

TEST(UstringFormat, DisplayForms) {
    // quote uses double quotes when the text has a blank and single quotes when it also holds a
    // double quote. It adds none when both quote kinds appear or there is no blank. makeprintable
    // writes bytes outside printable ASCII as %XX in uppercase, while tohex gives two lowercase
    // digits per byte, zero bytes included.
    check({
        {"quote with blank", ustring("a b").quote(), "\"a b\""},
        {"quote holding a double quote", ustring("a \"b").quote(), "'a \"b'"},
        {"quote holding both quotes", ustring("a \"b' c").quote(), "a \"b' c"},
        {"quote without blank", ustring("a\"b").quote(), "a\"b"},
        {"printable tab", ustring("a\tb").makeprintable(), "a%09b"},
        {"printable UTF-8", ustring("\xC3\xA9").makeprintable(), "%C3%A9"},
        {"printable zero byte", make(std::string("a\0", 2)).makeprintable(), "a%00"},
        {"printable unchanged", ustring("plain").makeprintable(), "plain"},
        {"tohex", make(std::string("\x01\xAB\0z", 4)).tohex(), "01ab007a"},
        {"tohex empty", ustring().tohex(), ""},
    });
    // Quoting is not bound by the formatting limit.
    std::string words(600000, 'w');
    words[300000] = ' ';
    EXPECT_EQ(str(ustring(words).quote()), "\"" + words + "\"");
}

TEST(UstringFormat, Base64) {
    // RFC 4648 section 10.
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& v : vectors) {
        ustring plain(v[0]), coded(v[1]);
        EXPECT_EQ(str(plain.base64_encode()), v[1]) << v[0];
        // Each vector is checked three ways: encoding, validity and decoding back.
        EXPECT_TRUE(coded.isbase64()) << v[1];
        EXPECT_EQ(str(coded.base64_decode()), v[0]) << v[1];
    }
    // Bytes that are not text survive the round trip, zero bytes included.
    std::string raw("\0\xFF\x10\0x", 5);
    ustring enc = make(raw).base64_encode();
    EXPECT_EQ(str(enc), "AP8QAHg=");
    EXPECT_EQ(str(enc.base64_decode()), raw);
    // Padding ends the data even when whole groups of it follow.
    EXPECT_EQ(str(ustring("YQ======").base64_decode()), "a");
    EXPECT_EQ(str(ustring("AAAA").base64_decode()), std::string(3, '\0'));

    struct row {
        const char* text;
        bool ok;
    };
    // A length that is not a multiple of four, padding before data, and a byte outside the
    // alphabet each make the text invalid, and decoding then gives empty. The null string counts
    // as valid.
    const row rows[] = {{"a=", false}, {"YQ=", false}, {"Y=Q=", false}, {"YQ*=", false}, {"YQ==", true}};
    for (const row& r : rows) {
        ustring s(r.text);
        EXPECT_EQ(s.isbase64(), r.ok) << r.text;
        if (!r.ok) {
            EXPECT_TRUE(s.base64_decode().isempty()) << r.text;
        }
    }
    EXPECT_TRUE(ustring().isbase64());
}

// Each test gets a fresh tmpfile that fill writes and rewinds before reading, and TearDown closes
// it.
class UstringGetline : public testing::Test {
protected:
    void SetUp() override { f = tmpfile(); }
    void TearDown() override {
        if (f != nullptr) fclose(f);
    }
    void fill(const std::string& text) {
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
    }
    std::vector<std::string> readall(bool stripcomments) {
        std::vector<std::string> out;
        // getline skips blank lines, so an empty result means end of file, which is what ends this
        // loop.
        for (ustring l = ustring::getline(f, stripcomments); !l.isempty(); l = ustring::getline(f, stripcomments))
            out.push_back(str(l));
        return out;
    }
    FILE* f = nullptr;
};

TEST_F(UstringGetline, CommentsAndQuotes) {
    // An odd count of quotes: a '#' inside the open quote still starts the
    // comment.
    fill("  x = 1   # c\n\n\t\r\ny = \"a#b\" # c\r\nz = \"open # c\nw = a#b \"c\n  # whole line\nlast");
    // The first line loses its comment and trailing blanks, and the blank and "\t\r" lines are
    // skipped. A '#' inside closed quotes stays. The unquoted '#' in "w" cuts the line, the
    // whole-line comment is skipped, and the last line is returned without a newline.
    std::vector<std::string> want = {"x = 1", "y = \"a#b\"", "z = \"open", "w = a", "last"};
    EXPECT_EQ(readall(true), want);
    // Once the file is exhausted, further calls keep returning empty.
    EXPECT_TRUE(ustring::getline(f, true).isempty());
}

TEST_F(UstringGetline, WithoutCommentStripping) {
    fill("a # b  \n\n  \"#\"\n");
    std::vector<std::string> want = {"a # b", "\"#\""};
    EXPECT_EQ(readall(false), want);
}

TEST_F(UstringGetline, LongLineArrivesInPieces) {
    std::string longline(3000, 'l');
    fill(longline + "\n");
    std::vector<std::string> got = readall(false);
    // A 3000-byte line is longer than one read, so it arrives as two pieces whose sizes add up to
    // the whole line.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size() + got[1].size(), 3000u);
}

}  // namespace
