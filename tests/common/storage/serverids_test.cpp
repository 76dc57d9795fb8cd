// Tests of the storage server's data-centre, node and stripe ids: their
// images, their parsers with the lines a bad image writes, stripe
// arithmetic and hashing, and the exceptions that reject an id.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/storage/tdatacenter.h"
#include "common/storage/tnodeid.h"
#include "common/storage/tstripeid.h"
#include "support/ustring_text.h"

namespace {

// Runs fn with stderr captured and returns what it wrote, so a test can check for the "bad image"
// line a parser logs.
std::string captured(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

bool has(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

TEST(DataCenterId, Images) {
    const struct {
        const char* text;
        unsigned value;
        const char* image;
        bool logged;
    } cases[] = {
        {"1F", 0x1F, "1F", false},
        {"0", 0, "0", false},
        {"abcd", 0xABCD, "ABCD", false},
        {"12345678", 0x5678, "5678", false},  // cut to 16 bits
        {"FFFF", 0xFFFF, "(none)", false},
        {"", 0xFFFF, "(none)", true},
        {"x", 0xFFFF, "(none)", true},
        {"123456789", 0xFFFF, "(none)", true},  // over 8 digits
    };
    // Text is read as hex of up to 8 digits and kept to its low 16 bits, so "12345678" gives
    // 0x5678. 0xFFFF is the none value and shows as "(none)". Empty, non-hex or longer text gives
    // none and logs.
    for (const auto& c : cases) {
        tdatacenter dc;
        // The assignment sits inside the lambda so that only the constructor's output is captured.
        std::string out = captured([&] { dc = tdatacenter(ustring(c.text)); });
        EXPECT_EQ(dc.datacenter, c.value) << c.text;
        EXPECT_EQ(str(dc.image()), c.image) << c.text;
        EXPECT_EQ(has(out, std::string("tdatacenter::tdatacenter bad image '") + c.text + "'"), c.logged)
            << c.text << out;
    }
}

TEST(NodeId, Images) {
    const struct {
        const char* text;
        unsigned value;
        const char* image;
        bool logged;
    } cases[] = {
        {"1.2", 0x00010002u, "1.2", false},
        {"10002", 0x00010002u, "1.2", false},
        {"0.2", 0x00000002u, "0.2", false},
        {"a.bC", 0x000A00BCu, "A.BC", false},
        {"FFFF.5", 0xFFFF0005u, "FFFF.5", false},
        {"1.12345", 0x00012345u, "1.2345", false},  // the node cut to 16 bits
        {"FFFFFFFF", 0xFFFFFFFFu, "(none)", false},
        {"", 0xFFFFFFFFu, "(none)", false},  // silently
        {"x.2", 0xFFFFFFFFu, "(none)", true},
        {"1.", 0xFFFFFFFFu, "(none)", true},
        {".2", 0xFFFFFFFFu, "(none)", true},
        {"1.2.3", 0xFFFFFFFFu, "(none)", true},
        {"1-2", 0xFFFFFFFFu, "(none)", true},
        // A part over 8 digits once overflowed its read.
        {"123456789", 0xFFFFFFFFu, "(none)", true},
        {"1.123456789", 0xFFFFFFFFu, "(none)", true},
        {"123456789.1", 0xFFFFFFFFu, "(none)", true},
    };
    // An image is either "dc.node", each part in hex and cut to 16 bits, or one hex number taken
    // as the whole 32-bit id, so "10002" is data centre 1, node 2. All ones is none, and empty
    // text gives none without a log line.
    for (const auto& c : cases) {
        tnodeid id;
        std::string out = captured([&] { id = tnodeid(ustring(c.text)); });
        EXPECT_EQ(id.nodeid, c.value) << c.text;
        EXPECT_EQ(str(id.image()), c.image) << c.text;
        EXPECT_EQ(has(out, std::string("tnodeid::tnodeid bad image '") + c.text + "'"), c.logged) << c.text << out;
        // isnodeimage accepts exactly the texts that parse without a log line, except the empty
        // one; "FFFFFFFF" is accepted although it parses to none.
        EXPECT_EQ(tnodeid::isnodeimage(ustring(c.text)), !c.logged && *c.text != 0) << c.text;
    }
    // Built from a data centre and a sequence number, the parts read back through dcno and seqno.
    tnodeid n(tdatacenter(1), 2);
    EXPECT_EQ(n.dcno(), 1);
    EXPECT_EQ(n.seqno(), 2);
    EXPECT_EQ(tnodeid(ustring("1.2")), tnodeid(ustring("10002")));
}

TEST(StripeId, Images) {
    const struct {
        const char* text;
        uint64_t value;
        const char* image;
        bool logged;
    } cases[] = {
        {"1.2-1F", 0x000100020000001Full, "1.2-1F", false},
        {"000100020000001F", 0x000100020000001Full, "1.2-1F", false},
        {"000100020000001f", 0x000100020000001Full, "1.2-1F", false},
        {"10002-1F", 0x000100020000001Full, "1.2-1F", false},
        {"0.2-FFFFFFFF", 0x00000002FFFFFFFFull, "0.2-FFFFFFFF", false},
        {"1-2-3", 0, "(none)", true},  // the tail must be hexadecimal
        {"", 0, "(none)", false},      // silently
        {"1.2", 0, "(none)", true},
        {"1.2-", 0, "(none)", true},
        {"-1F", 0, "(none)", true},
        {"x.2-1F", 0, "(none)", true},
        {"000100020000001", 0, "(none)", true},     // 15 digits
        {"000100020000001F0", 0, "(none)", true},   // 17 digits
        {"1.2-123456789", 0, "(none)", true},       // a sequence over 8 digits once overflowed
        {"(none)-1F", 0, "(none)", true},
    };
    // An image is "node-sequence" with a hex sequence, or exactly 16 hex digits in either case
    // whose upper 32 bits are the node and lower 32 bits the sequence. Here the none value is 0,
    // unlike the all-ones none of the other two ids.
    for (const auto& c : cases) {
        tstripeid id;
        std::string out = captured([&] { id = tstripeid(ustring(c.text)); });
        EXPECT_EQ(id.stripeid, c.value) << c.text;
        EXPECT_EQ(str(id.image()), c.image) << c.text;
        EXPECT_EQ(has(out, std::string("tstripeid::tstripeid bad image '") + c.text + "'"), c.logged)
            << c.text << out;
        EXPECT_EQ(tstripeid::isstripeimage(ustring(c.text)), !c.logged && *c.text != 0) << c.text;
    }
    // A stripe of no node has an image that does not parse back.
    tstripeid orphan(tnodeid::none, 0x1F);
    EXPECT_EQ(str(orphan.image()), "(none)-1F");
    std::string out = captured([&] { EXPECT_EQ(tstripeid(orphan.image()), tstripeid::none); });
    EXPECT_TRUE(has(out, "bad image")) << out;
}

TEST(StripeId, ArithmeticAndHash) {
    tstripeid s(1, 2, 0x1F);
    EXPECT_EQ(s.nodeid(), tnodeid(1, 2));
    EXPECT_EQ(s.seqno(), 0x1Fu);
    // ~ folds the id into a 32-bit hash; both values are pinned.
    EXPECT_EQ(~s, 4272u);
    EXPECT_EQ(~tstripeid(0xFFFFFFFFFFFFFFFFull), static_cast<uint32_t>(-468));  // every word -1

    // Adding moves the sequence within its 32 bits, with no carry into the node: 0xFFFFFFFF + 1
    // gives 0 on node 1.2, and adding 2 gives 1.
    tstripeid last(1, 2, 0xFFFFFFFFu);
    EXPECT_EQ(last + 1, tstripeid(1, 2, 0));
    EXPECT_EQ(tstripeid(1, 2, 0) + -1, last);
    last += 2;
    EXPECT_EQ(last, tstripeid(1, 2, 1));
}

// raise throws the type's own exception carrying the id; rfind with position 0 tests that the
// message begins with "Bad <kind> <image>" and a newline.
TEST(ServerIds, RaiseCarriesTheId) {
    try {
        tstripeid(1, 2, 0x1F).raise();
        FAIL();
    } catch (tstripeid::exception& e) {
        EXPECT_EQ(e.id, tstripeid(1, 2, 0x1F));
        EXPECT_EQ(str(e.image()).rfind("Bad stripeid 1.2-1F\n", 0), 0u);
    }
    try {
        tnodeid(3, 4).raise();
        FAIL();
    } catch (tnodeid::exception& e) {
        EXPECT_EQ(str(e.image()).rfind("Bad nodeid 3.4\n", 0), 0u);
    }
    try {
        tdatacenter::none.raise();
        FAIL();
    } catch (tdatacenter::exception& e) {
        EXPECT_EQ(str(e.image()).rfind("Bad datacenterid (none)\n", 0), 0u);
    }
}

}  // namespace
