// Tests of the storage-server identity text form.
#include <gtest/gtest.h>

#include "common/records/tkvnid.h"
#include "support/ustring_text.h"

namespace {

TEST(TKvnId, Texts) {
    // Hex digits come back in upper case padded to two, leading zeros in the time are dropped, and
    // a missing address reads as zeros; a time past 32 bits, trailing junk or empty text gives
    // time 0 and a zero address.
    const struct {
        const char* text;
        epoch_t time;
        const char* image;
    } cases[] = {
        {"1000@00:1a:2b:3c:4d:5e", 1000, "1000@00:1A:2B:3C:4D:5E"},
        {"4294967295@0:0:0:0:0:1", 4294967295u, "4294967295@00:00:00:00:00:01"},
        {"00042", 42, "42@00:00:00:00:00:00"},
        // A time beyond 32 bits once wrapped into another id (1 here).
        {"4294967297@0:0:0:0:0:1", 0, "0@00:00:00:00:00:00"},
        {"99999999999999999999999@0:0:0:0:0:1", 0, "0@00:00:00:00:00:00"},
        {"12x@0:0:0:0:0:1", 0, "0@00:00:00:00:00:00"},
        {"", 0, "0@00:00:00:00:00:00"},
    };
    for (const auto& c : cases) {
        tkvnid id{ustring(c.text)};
        EXPECT_EQ(id.createtime(), c.time) << c.text;
        EXPECT_EQ(str(id.image()), c.image) << c.text;
        // Parsing an image again must give the same image.
        EXPECT_EQ(str(tkvnid(id.image()).image()), c.image) << c.text;
    }
}

}  // namespace

namespace {

TEST(TKvnId, ValidityAndEquality) {
    tkvnid full{ustring("1234567890@00:1A:2B:3C:4D:5E")};
    EXPECT_EQ(full.createtime(), 1234567890u);
    EXPECT_TRUE(full.isvalid());
    EXPECT_EQ(str(full.image()), "1234567890@00:1A:2B:3C:4D:5E");
    tkvnid timeonly{ustring("1234567890")};
    // isvalid needs the address part; a time alone parses but is not valid.
    EXPECT_FALSE(timeonly.isvalid());

    testing::internal::CaptureStderr();
    // A full id equals a time-only one when the times agree, and a note goes to stderr; between
    // two full ids a different address or time makes them unequal with nothing written.
    EXPECT_TRUE(full == timeonly);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("tkvnid::operator== using createtime only"), std::string::npos) << out;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(full == tkvnid(ustring("1234567890@00:1A:2B:3C:4D:5F")));
    EXPECT_FALSE(full == tkvnid(ustring("1234567891@00:1A:2B:3C:4D:5E")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
