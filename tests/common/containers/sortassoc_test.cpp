#include "common/containers/sortassoc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/strings/ustring.h"

namespace {

std::vector<std::string> keysof(const sortassoc<int>& t) {
    std::vector<ustring> k;
    t.getkeys(k);
    std::vector<std::string> res;
    for (const ustring& s : k) res.emplace_back(s.tostr());
    return res;
}

}  // namespace

TEST(SortAssoc, ChainsByFirstByteEachInStrcmpOrder) {
    sortassoc<int> t(true);
    for (const char* k : {"zeta", "beta", "Beta", "alpha", "b", "bet", "\xc3\xa9t\xc3\xa9"})
        EXPECT_FALSE(t.enter(k, 1, false)) << k;
    // 'B' (66) < 'a' (97) < 'b' < 'z'; 0xc3 & 0x7f is 67, right after 'B'.
    EXPECT_EQ(keysof(t), (std::vector<std::string>{"Beta", "\xc3\xa9t\xc3\xa9", "alpha", "b", "bet", "beta", "zeta"}));
}

TEST(SortAssoc, EnterReplacesEqualKeysByTheTableRule) {
    sortassoc<int> exact(true);
    exact.enter("Verbose", 1, false);
    EXPECT_FALSE(exact.enter("verbose", 2, false));  // another key: case counts
    EXPECT_TRUE(exact.enter("verbose", 3, true));
    std::vector<int> vals;
    exact.getvalues(vals, true);
    EXPECT_EQ(vals, (std::vector<int>{1, 3}));
    vals.clear();
    exact.getvalues(vals, false);  // the replaced entry took the alias mark
    EXPECT_EQ(vals, (std::vector<int>{1}));

    sortassoc<int> folded(false);
    folded.enter("verbose", 1, false);
    EXPECT_TRUE(folded.enter("vERBOSE", 2, false));
    int n = 0;
    EXPECT_EQ(folded.lookup("verbose", n), 2);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(folded.remove("vErBoSe"), 1);
    EXPECT_EQ(folded.lookup("verbose", n), 0);
    EXPECT_EQ(n, 0);
}

TEST(SortAssoc, LookupByExactKeyOrUnambiguousPrefix) {
    sortassoc<int> t(true);
    t.enter("debug", 1, false);
    t.enter("debuglevel", 2, false);
    t.enter("verbose", 3, false);
    t.enter("version", 4, false);
    t.enter("quiet", 5, false);
    t.enter("quietly", 5, true);
    struct row {
        const char* key;
        int value;
        int count;
    };
    const row rows[] = {
        {"debug", 1, 1},       // exact wins over the longer key it prefixes
        {"debugl", 2, 1},      // one prefix match
        {"ver", 4, 2},         // two names: ambiguous, the last one comes back
        {"qui", 5, 1},         // a name and its alias are one match
        {"quietly", 5, 1},     // exact alias
        {"x", 0, 0},           // nothing
        {"Debug", 0, 0},       // prefixes are case-sensitive
        {"debuglevels", 0, 0}, // longer than every key
    };
    for (const row& r : rows) {
        int n = -1;
        EXPECT_EQ(t.lookup(r.key, n), r.value) << r.key;
        EXPECT_EQ(n, r.count) << r.key;
    }
}

TEST(SortAssoc, RemoveAndDestructionLeaveTheValuesAlone) {
    int a = 1, b = 2;
    {
        sortassoc<int*> t(true);
        t.enter("a", &a, false);
        t.enter("b", &b, false);
        EXPECT_EQ(t.remove("a"), 1);
        EXPECT_EQ(t.remove("a"), 0);
        int n = 0;
        EXPECT_EQ(t.lookup("b", n), &b);
    }
    EXPECT_EQ(a + b, 3);
}
