// Tool identities and program names.
#include <gtest/gtest.h>

#include "common/app/uapp.h"

namespace {
// Programs that have a name but are never identified by it.
bool unrecognised(int t) { return t == 35 || t == 37 || t == 42 || t == 48; }
}  // namespace

// Walks every value from tool_pntar to tool_pnmsappagent. Each value needs a non-empty image.
// Looking that image up should give the tool back, whether it is bare or has a directory, upper
// case and a .exe suffix around it. The four values that unrecognised lists are the exception:
// they come back as tool_none.
TEST(ToolNames, EveryRecognisedNameRoundTrips) {
    int named = 0;
    for (int t = uapp::tool_pntar; t <= uapp::tool_pnmsappagent; ++t) {
        const auto tool = static_cast<uapp::toolnames>(t);
        const ustring name = uapp::image(tool);
        ASSERT_FALSE(name.isempty()) << t;
        ++named;
        EXPECT_EQ(uapp::tool_value(name), unrecognised(t) ? uapp::tool_none : tool) << name.tostr();
        EXPECT_EQ(uapp::tool_value(ustring("/opt/plenor/bin/") + name.upper() + ustring(".exe")),
                  unrecognised(t) ? uapp::tool_none : tool)
            << name.tostr();
    }
    // The loop fails at the first empty image, so reaching 55 means every value in the range has a
    // name.
    EXPECT_EQ(named, 55);
}

TEST(ToolNames, FixedAnswers) {
    EXPECT_EQ(uapp::tool_value(ustring("/usr/local/bin/PNORACLE.bin")), 13);
    EXPECT_EQ(uapp::tool_value(ustring("pnoracle")), uapp::tool_pnoracle);
    // A name spelled unlike its enumerator still resolves to that enumerator.
    EXPECT_EQ(uapp::tool_value(ustring("rawclient")), uapp::tool_client);
    // pnmsgprint has an image but is never identified, so it returns 0, like an unknown word, a
    // known name with extra characters after it, or an empty string.
    EXPECT_EQ(uapp::tool_value(ustring("pnmsgprint")), 0);
    EXPECT_EQ(uapp::tool_value(ustring("backint")), 0);
    EXPECT_EQ(uapp::tool_value(ustring("pnoracle2")), 0);
    EXPECT_EQ(uapp::tool_value(ustring()), 0);
    EXPECT_STREQ(uapp::image(uapp::tool_pnmsgprint).tostr(), "pnmsgprint");
    EXPECT_STREQ(uapp::image(uapp::tool_exchglr).tostr(), "pnexchglr");
    // Values the test treats as unnamed, some next to the range and some far from it, all give an
    // empty image instead of reading outside a table.
    for (int t : {0, 1, 57, -1, 1000}) EXPECT_TRUE(uapp::image(static_cast<uapp::toolnames>(t)).isempty()) << t;
}
