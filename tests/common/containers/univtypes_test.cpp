#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/containers/univtypes.h"

namespace {

// A record of one field of each type: the fields follow each other without
// gaps, whatever their natural alignment.
struct allfields {
    univbool b;
    univuns16 u16;
    univint16 i16;
    univuns u32;
    univint i32;
    univuns64 u64;
    univint64 i64;
    univdbl d;
};

TEST(UnivTypes, RecordHasNoGaps) {
    EXPECT_EQ(sizeof(allfields), 1u + 2 + 2 + 4 + 4 + 8 + 8 + 8);
    EXPECT_EQ(offsetof(allfields, u16), 1u);
    EXPECT_EQ(offsetof(allfields, i16), 3u);
    EXPECT_EQ(offsetof(allfields, u32), 5u);
    EXPECT_EQ(offsetof(allfields, i32), 9u);
    EXPECT_EQ(offsetof(allfields, u64), 13u);
    EXPECT_EQ(offsetof(allfields, i64), 21u);
    EXPECT_EQ(offsetof(allfields, d), 29u);
}

// The bytes of a record are the little-endian images of its fields.
TEST(UnivTypes, LittleEndianBytes) {
    allfields r;
    r.b = true;
    r.u16 = 0x0102;
    r.i16 = -2;
    r.u32 = 0x01020304u;
    r.i32 = -0x01020304;
    r.u64 = 0x0102030405060708ul;
    r.i64 = -1;
    r.d = 1.0;
    unsigned char bytes[sizeof r];
    std::memcpy(bytes, &r, sizeof r);
    const unsigned char want[] = {
        0x01,                                            // b
        0x02, 0x01,                                      // u16
        0xfe, 0xff,                                      // i16
        0x04, 0x03, 0x02, 0x01,                          // u32
        0xfc, 0xfc, 0xfd, 0xfe,                          // i32
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // i64
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f,  // d = 1.0
    };
    ASSERT_EQ(sizeof want, sizeof bytes);
    for (size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(bytes[i], want[i]) << "byte " << i;

    // And read back from the bytes at their odd offsets.
    allfields back;
    std::memcpy(&back, bytes, sizeof back);
    EXPECT_TRUE(back.b);
    EXPECT_EQ(back.i16, -2);
    EXPECT_EQ(back.i32, -0x01020304);
    EXPECT_EQ(back.u64, 0x0102030405060708ul);
    EXPECT_EQ(back.d, 1.0);
}

TEST(UnivTypes, BoolReadsAnyNonZeroByteAsTrue) {
    univbool b;
    EXPECT_FALSE(b);
    const unsigned char two = 2;
    std::memcpy(&b, &two, 1);
    EXPECT_TRUE(b);
    EXPECT_EQ(b, univbool(true));
}

// Hash values are those the associative arrays have always bucketed by.
TEST(UnivTypes, Hash) {
    EXPECT_EQ(~univint(-5), 4u);
    EXPECT_EQ(~univint(0), 0xffffffffu);
    EXPECT_EQ(~univuns(0x12345678u), ~0x12345678u);
    EXPECT_EQ(~univuns64(0x0000000100000002ul), ~3u);
    EXPECT_EQ(~univint64(-1), 0xffffffffu);  // halves fold to 0
    EXPECT_EQ(~univuns16(7), ~7u);
    EXPECT_EQ(~univdbl(0.0), 0xffffffffu);
}

}  // namespace
