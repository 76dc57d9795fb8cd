/*
 * Tests how a list of (section, end offset) pairs is packed into bytes and read back, its text
 * image, and the range queries over such lists. flatten writes a 4-byte count followed by one
 * 9-byte entry per pair, and inflate reads that layout back into a list. The bytes and buffer
 * helpers convert between fileref and std::string, so packed results compare as plain strings. On
 * any malformed buffer, inflate must return false, leave the caller's list as it was, and log its
 * reason.
 */
#include "common/files/data_regions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/outcapture.h"

using namespace data_regions;

namespace {

// Copies the whole content of a fileref into a std::string. It uses the byte length rather than a
// terminator, so embedded zero bytes are kept.
std::string bytes(const fileref& f) {
    ustring s;
    f.getdata(s);
    return std::string(s.tostr(), static_cast<size_t>(s.bytelength()));
}

// Builds a memory fileref over the given bytes, so hand-made and malformed buffers can be passed
// straight to inflate.
fileref buffer(const std::string& b) {
    fileref f;
    f.initmem(b.data(), b.size());
    return f;
}

// The header ends at 512 and the primary data at 4096, so the primary data spans 512 to 4096.
const endoffsets_t two = {{header, 512}, {primarydata, 4096}};

}  // namespace

TEST(DataRegions, PacksAndReadsBack) {
    // An empty list packs to the zero count alone. Inflating that count empties a list that
    // already held entries.
    EXPECT_EQ(bytes(flatten(endoffsets_t())), std::string(4, '\0'));
    endoffsets_t back = two;
    EXPECT_TRUE(inflate(flatten(endoffsets_t()), back));
    EXPECT_TRUE(back.empty());

    // 22 bytes: the count of 2, then two 9-byte entries (4 + 2 * 9).
    const std::string want("\x02\x00\x00\x00"
                           "\x02\x00\x02\x00\x00\x00\x00\x00\x00"
                           "\x04\x00\x10\x00\x00\x00\x00\x00\x00",
                           22);
    EXPECT_EQ(bytes(flatten(two)), want);
    EXPECT_TRUE(inflate(buffer(want), back));
    EXPECT_EQ(back, two);
    // Each pair is shown as a space, the section number, a colon and the end. Here header shows as
    // 2 and primarydata as 4.
    EXPECT_EQ(image_endoffsets(two).tostdstr(), " 2:512 4:4096");
    EXPECT_EQ(image_endoffsets(endoffsets_t()).tostdstr(), "");

    // Unknown kinds, negative and 64-bit ends go through unchanged.
    const endoffsets_t odd = {{static_cast<section_t>(255), -1}, {misc, int64_t(1) << 40}};
    EXPECT_TRUE(inflate(flatten(odd), back));
    EXPECT_EQ(back, odd);
    EXPECT_EQ(image_endoffsets(odd).tostdstr(), " 255:-1 0:1099511627776");
}

TEST(DataRegions, MalformedRecordsAreRefusedAndKeepTheList) {
    const std::string full = bytes(flatten(two));
    struct Case {
        const char* name;
        std::string data;
        const char* message;
    } cases[] = {
        {"short of one entry byte", full.substr(0, 21), "wrong sized data buffer"},
        {"one byte too many", full + std::string(1, '\0'), "wrong sized data buffer"},
        {"three bytes", std::string("\x01\x00\x00", 3), "insufficient data"},
        {"empty", std::string(), "insufficient data"},
        {"negative count", std::string("\xff\xff\xff\xff", 4), "data indicating a negative count"},
        // 4 + 9 * 0x38e38e39 is 5 in 32 bits: the count must not be
        // believed for a 5-byte buffer.
        {"count that wraps", std::string("\x39\x8e\xe3\x38\x00", 5), "wrong sized data buffer"},
    };
    // Each malformed buffer must return false, keep the two entries already in the list, and log
    // its reason after the fixed prefix.
    for (const Case& c : cases) {
        outcapture out;
        endoffsets_t kept = two;
        EXPECT_FALSE(inflate(buffer(c.data), kept)) << c.name;
        EXPECT_EQ(kept, two) << c.name;
        EXPECT_TRUE(out.has(std::string("data_regions::inflate called with ") + c.message)) << c.name << out.text();
    }
    outcapture out;
    endoffsets_t kept = two;
    // A default fileref with no data is refused the same way as an empty buffer.
    EXPECT_FALSE(inflate(fileref(), kept));
    EXPECT_EQ(kept, two);
    EXPECT_TRUE(out.has("data_regions::inflate called with insufficient data"));
}

TEST(DataRegions, RangeQueries) {
    fileoffset s = 77;
    fileoffset e = 88;
    // A region starts at the previous entry's end, so primarydata runs from 512 to 4096. On a
    // miss, s and e keep the values they had before the call.
    EXPECT_TRUE(findrange(two, primarydata, false, s, e));
    EXPECT_EQ(int64_t(s), 512);
    EXPECT_EQ(int64_t(e), 4096);
    s = 77;
    e = 88;
    EXPECT_FALSE(findrange(two, altdatastreams, false, s, e));
    EXPECT_EQ(int64_t(s), 77);
    EXPECT_EQ(int64_t(e), 88);
    // The size is end minus start: 512 - 0 for the header, and 0 for a kind that is not in the
    // list.
    EXPECT_EQ(int64_t(rangesize(two, header, false)), 512);
    EXPECT_EQ(int64_t(rangesize(two, altdatastreams, false)), 0);

    // Ends that fall give a negative size, and extreme ones wrap instead
    // of overflowing.
    EXPECT_EQ(int64_t(rangesize(endoffsets_t{{header, 100}, {primarydata, 50}}, primarydata, false)), -50);
    // The range runs from INT64_MAX to -1, giving -1 - INT64_MAX, which is INT64_MIN.
    EXPECT_EQ(int64_t(rangesize(endoffsets_t{{header, INT64_MAX}, {primarydata, -1}}, primarydata, false)),
              INT64_MIN);

    const endoffsets_t headers = {{header, 10}, {primarydata, 100}, {header, 120}};
    // With the flag true, the later header entry is found: it starts at the previous end, 100, and
    // ends at 120. With false, the first header entry is used, so its size is 10.
    EXPECT_TRUE(findrange(headers, header, true, s, e));
    EXPECT_EQ(int64_t(s), 100);
    EXPECT_EQ(int64_t(e), 120);
    EXPECT_EQ(int64_t(rangesize(headers, header, false)), 10);
    EXPECT_TRUE(offattrsrange(headers, s, e));
    EXPECT_EQ(int64_t(s), 0);
    EXPECT_EQ(int64_t(e), 100);

    s = 5;
    e = 6;
    // Neither the two-entry list nor a lone primarydata entry yields a range. The failed calls
    // leave s and e at 5 and 6.
    EXPECT_FALSE(offattrsrange(two, s, e));
    EXPECT_FALSE(offattrsrange(endoffsets_t{{primarydata, 9}}, s, e));
    EXPECT_EQ(int64_t(s), 5);
    EXPECT_EQ(int64_t(e), 6);
}
