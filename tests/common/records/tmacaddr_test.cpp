// Tests of the MAC address text form: what it accepts and what it refuses.
#include <gtest/gtest.h>

#include "common/log/uexception.h"
#include "common/records/tmacaddr.h"
#include "support/ustring_text.h"

namespace {

TEST(TMacAddr, Texts) {
    const struct {
        const char* text;
        const char* image;  // null: refused
    } cases[] = {
        {"00:1a:2B:3c:4d:5e", "00:1A:2B:3C:4D:5E"},
        {"0:d:e:f:f:f", "00:0D:0E:0F:0F:0F"},
        {"", "00:00:00:00:00:00"},
        {"00:1a:2b:3c:4d", nullptr},
        {"00:1a:2b:3c:4d:100", nullptr},
        {"00::2b:3c:4d:5e", nullptr},
        // Parts longer than two digits once wrapped or passed.
        {"000:d:e:f:f:f", nullptr},
        {"1000000aa:0:0:0:0:0", nullptr},
        {"0:0:0:0:0:100000000", nullptr},
        {"+f:0:0:0:0:0", nullptr},
        {"0x:0:0:0:0:0", nullptr},
    };
    for (const auto& c : cases) {
        if (c.image == nullptr) {
            EXPECT_THROW(tmacaddr{ustring(c.text)}, server_exception) << c.text;
            continue;
        }
        tmacaddr a{ustring(c.text)};
        EXPECT_EQ(str(a.image()), c.image) << c.text;
        EXPECT_EQ(tmacaddr(a.image()), a) << c.text;
    }
}

TEST(TMacAddr, OrderAndHash) {
    const tmacaddr a{ustring("00:1a:2b:3c:4d:5e")};
    const tmacaddr b{ustring("00:1a:2b:3c:4d:5f")};
    const tmacaddr high{ustring("80:00:00:00:00:00")};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b < high);  // bytes compare unsigned, the first most significant
    EXPECT_EQ(~a, 0x00u ^ 0x1au ^ 0x2bu ^ 0x3cu ^ 0x4du ^ 0x5eu);
}

}  // namespace
