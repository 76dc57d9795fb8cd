/*
 * Tests the string map `assoc` as its users hold it, through a refcounted handle. The areas
 * covered are listing order, entering and removing, typed lookups, integer keys, flatten and
 * expand round trips, and dump. `listing` gathers the pairs in the order `iterate` reports them,
 * and later tests use that order as their reference. Tests that call `expand` read
 * `debug::errors()` before and after, so the difference counts only what that call reported.
 */
#include "common/containers/assoc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/files/fileref.h"
#include "common/memory/refcounter.h"
#include "support/ustring_text.h"
#include "common/strings/ustring.h"

namespace {

// A map held through a handle, as its users hold it.
struct heldassoc {
    // The map is created here and reached only through the refcounter's `getimpl`, so every test
    // works on a map held the way callers hold it.
    heldassoc() : map(new assoc) {}
    assoc* operator->() const { return map.getimpl(); }
    assoc& operator*() const { return *map.getimpl(); }
    refcounter<assoc> map;
};

using pairs = std::vector<std::pair<std::string, std::string>>;

// Iterator that copies each key and value into std::string pairs, in callback order.
class collect : public assoc::iterator {
public:
    void callback(const ustring& key, const ustring& val) override { seen.emplace_back(key.tostr(), val.tostr()); }
    pairs seen;
};

// Returns the entries in the order `iterate` visits them; tests compare other orders against this
// one.
pairs listing(const assoc& m) {
    collect c;
    m.iterate(&c);
    return c.seen;
}

}  // namespace

// Rebuilds the expected order independently: each key's bucket is `~` of its ustring taken modulo
// 32, as the test name says the order follows the string hash.
TEST(Assoc, ListingOrderFollowsTheStringHash) {
    const std::vector<std::string> keys = {"id",      "name",   "version", "type", "code",     "severity", "time",
                                           "node",    "client", "server",  "path", "wid",      "pid",      "cid",
                                           "jobid",   "level",  "status",  "size", "errormsg", "count",    "x",
                                           "session", "user",   "host",    "port", "mode"};
    // Expected: buckets ascending, later insertions first within a bucket.
    struct placed {
        uint32_t bucket;
        size_t inserted;
        std::string key;
    };
    std::vector<placed> want;
    for (size_t i = 0; i < keys.size(); ++i)
        want.push_back({static_cast<uint32_t>(~ustring(keys[i].c_str())) % 32u, i, keys[i]});
    // Sorts by bucket first; within one bucket the later insertion comes first. For example, keys
    // inserted 3rd and 10th that share a bucket list as the 10th, then the 3rd.
    std::sort(want.begin(), want.end(), [](const placed& a, const placed& b) {
        return a.bucket != b.bucket ? a.bucket < b.bucket : a.inserted > b.inserted;
    });
    // Without at least one collision, the within-bucket rule would go untested.
    bool sharedbucket = false;
    for (size_t i = 1; i < want.size(); ++i) sharedbucket |= want[i].bucket == want[i - 1].bucket;
    ASSERT_TRUE(sharedbucket) << "the key set must put two keys into one bucket";

    heldassoc m;
    for (const std::string& k : keys) m->enter(ustring(k.c_str()), ustring(("v" + k).c_str()));
    const pairs got = listing(*m);
    ASSERT_EQ(got.size(), want.size());
    // `keys()` must follow the same order as `iterate`.
    ortle::vector<ustring> k = m->keys();
    ASSERT_EQ(k.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].key) << i;
        EXPECT_EQ(got[i].second, "v" + want[i].key) << i;
        EXPECT_STREQ(k[i].tostr(), want[i].key.c_str()) << i;
    }
}

// Entering a present key replaces its value and leaves the size at one.
TEST(Assoc, EnterRemoveGrabPopOnStrings) {
    heldassoc m;
    m->enter("a", "1");
    m->enter("a", "2");
    EXPECT_EQ(m->size(), 1u);
    EXPECT_STREQ(m->lookup("a").tostr(), "2");

    // `enter_if_undef` fails on a present key and writes that key's value into its third argument.
    // On a new key it succeeds and leaves that argument untouched.
    ustring existing("keep");
    EXPECT_FALSE(m->enter_if_undef("a", "3", existing));
    EXPECT_STREQ(existing.tostr(), "2");
    existing = "keep";
    EXPECT_TRUE(m->enter_if_undef("b", "3", existing));
    EXPECT_STREQ(existing.tostr(), "keep");

    // `grab(…, 1)` is called until it returns false. It does not empty the map, since `remove` and
    // `pop` below still find both entries.
    ustring key, val;
    std::map<std::string, std::string> grabbed;
    while (m->grab(key, val, 1)) grabbed[key.tostr()] = val.tostr();
    EXPECT_EQ(grabbed, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));

    ustring old;
    EXPECT_TRUE(m->remove("b", old));
    EXPECT_STREQ(old.tostr(), "3");
    ASSERT_TRUE(m->pop(key, val));
    EXPECT_STREQ(key.tostr(), "a");
    EXPECT_STREQ(val.tostr(), "2");
    // `pop` on an empty map returns false and leaves its out-parameters as they were.
    EXPECT_FALSE(m->pop(key, val));
    EXPECT_STREQ(key.tostr(), "a");
    EXPECT_EQ(m->size(), 0u);
}

// Each getter parses a leading number and ignores what follows. `ilookup` truncates "2.5x" to 2,
// `ulookup` wraps "-3", and `blookup` is true exactly for nonzero numbers.
TEST(Assoc, TypedGettersReadLikeScanf) {
    heldassoc m;
    struct row {
        const char* name;
        const char* value;  // null: the key is absent
        int i;
        unsigned u;
        double d;
        bool b;
    };
    const row rows[] = {
        {"plain", "42", 42, 42u, 42.0, true},
        {"trailing text", "12abc", 12, 12u, 12.0, true},
        {"leading blanks", "  7", 7, 7u, 7.0, true},
        {"negative", "-3", -3, static_cast<unsigned>(-3), -3.0, true},
        {"fraction", "2.5x", 2, 2u, 2.5, true},
        {"zero", "0", 0, 0u, 0.0, false},
        {"one", "1", 1, 1u, 1.0, true},
        {"letters", "abc", 0, 0u, 0.0, false},
        {"empty value", "", 0, 0u, 0.0, false},
        {"absent", nullptr, 0, 0u, 0.0, false},
    };
    // The absent row is not entered, so its lookups hit a missing key and read as 0 and false.
    for (const row& r : rows)
        if (r.value != nullptr) m->enter(r.name, r.value);
    for (const row& r : rows) {
        EXPECT_EQ(m->ilookup(r.name), r.i) << r.name;
        EXPECT_EQ(m->ulookup(r.name), r.u) << r.name;
        EXPECT_DOUBLE_EQ(m->dlookup(r.name), r.d) << r.name;
        EXPECT_EQ(m->blookup(r.name), r.b) << r.name;
    }
    // An empty id reads 0 even when the empty key holds a number.
    m->enter("", "5");
    EXPECT_EQ(m->ilookup(""), 0);
    // The static `intval` gives the same 0 for an empty string.
    EXPECT_EQ(assoc::intval(""), 0);
}

// Integer keys and values are stored as decimal text, so `lookup(7)` and `lookup("7")` reach the
// same entry.
TEST(Assoc, IntegerKeysAndValuesAreDecimalText) {
    heldassoc m;
    m->enter(7, 42);
    EXPECT_STREQ(m->lookup("7").tostr(), "42");
    EXPECT_STREQ(m->lookup(7).tostr(), "42");
    EXPECT_DOUBLE_EQ(m->dlookup(7), 42.0);
    EXPECT_EQ(m->ilookup(7), 42);
    EXPECT_EQ(m->ulookup(7), 42u);
    EXPECT_TRUE(m->blookup(7));
    m->enter(-1, ustring("x"));
    EXPECT_STREQ(m->lookup("-1").tostr(), "x");
    m->enter("n", -12);
    EXPECT_STREQ(m->lookup("n").tostr(), "-12");
    // A missing integer key reads as an empty string and as false.
    EXPECT_TRUE(m->lookup(8).isempty());
    EXPECT_FALSE(m->blookup(8));
}

// Every item is written as key=value followed by the separator, including the last. For a=1 and
// b=2 that is 4 + 4 = 8 characters.
TEST(Assoc, FlattenWritesEveryItemWithItsSeparatorInListingOrder) {
    heldassoc m;
    m->enter("a", "1");
    m->enter("b", "2");
    std::string want;
    for (const auto& kv : listing(*m)) want += kv.first + "=" + kv.second + ";";
    EXPECT_EQ(text(m->flatten(';')), want);
    EXPECT_EQ(want.size(), 8u);

    // An empty map flattens to nothing.
    heldassoc none;
    EXPECT_EQ(text(none->flatten(';')), "");
}

// For each separator, expanding the flattened text must rebuild the same content without reporting
// errors. A value split at its first '=' keeps "x=y=z" whole, and an empty value still leaves the
// key defined.
TEST(Assoc, FlattenExpandRoundTripKeepsEqualsSignsAndEmptyValues) {
    const pairs entries = {{"a", "1"}, {"expr", "x=y=z"}, {"empty", ""}, {"url", "a?b=c&d=e"}, {"sp", " v "}};
    for (char sep : {';', '\n', ','}) {
        heldassoc m;
        for (const auto& kv : entries) m->enter(kv.first.c_str(), kv.second.c_str());
        fileref flat = m->flatten(sep);

        heldassoc back;
        const int errors = debug::errors();
        back->expand(flat, sep);
        EXPECT_EQ(debug::errors(), errors) << sep;
        // Re-entering in listing order reverses shared buckets: compare content.
        pairs got = listing(*back);
        pairs want = listing(*m);
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << sep;
        EXPECT_TRUE(back->defined("empty")) << sep;
    }
}

// `expand` reports a piece without '=', one with an empty key, and an empty piece between
// separators, then skips each. Leading separators and a missing final separator are accepted
// silently. Entries already present stay unless overwritten.
TEST(Assoc, ExpandReportsAndSkipsBadItems) {
    struct row {
        const char* name;
        const char* input;
        pairs entered;  // in the order the pieces come
        int reported;
    };
    const row rows[] = {
        {"items", "a=1;b=2;", {{"a", "1"}, {"b", "2"}}, 0},
        {"value with equals", "a=1;b;c=2=3", {{"a", "1"}, {"c", "2=3"}}, 1},
        {"empty value", "k=;v=1", {{"k", ""}, {"v", "1"}}, 0},
        {"empty key", "=v;a=1", {{"a", "1"}}, 1},
        {"empty piece", "a=1;;b=2", {{"a", "1"}, {"b", "2"}}, 1},
        {"leading separators", ";;a=1", {{"a", "1"}}, 0},
        {"no last separator", "a=1", {{"a", "1"}}, 0},
        {"nothing", "", {}, 0},
    };
    for (const row& r : rows) {
        heldassoc m;
        m->enter("z", "9");
        m->enter("a", "old");
        const int errors = debug::errors();
        m->expand(ustring(r.input), ';');
        EXPECT_EQ(debug::errors() - errors, r.reported) << r.name;
        for (const auto& kv : r.entered) EXPECT_STREQ(m->lookup(kv.first.c_str()).tostr(), kv.second.c_str()) << r.name;
        EXPECT_STREQ(m->lookup("z").tostr(), "9") << r.name;
        // Expected size is the two preset entries plus the newly entered ones, less one when "a"
        // was overwritten. For "items" that is 2 + 2 − 1 = 3.
        EXPECT_EQ(m->size(), r.entered.size() + 2 - (m->lookup("a") != "old" ? 1 : 0)) << r.name;
    }
}

// `dump` writes a header naming the map and one indented "key => value" line per entry to stderr.
TEST(Assoc, DumpListsEveryEntry) {
    heldassoc m;
    m->enter("a", "1");
    m->enter("b", "2");
    testing::internal::CaptureStderr();
    m->dump("attrs");
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("-- dumping attrs --"), std::string::npos) << out;
    EXPECT_NE(out.find("   a => 1"), std::string::npos) << out;
    EXPECT_NE(out.find("   b => 2"), std::string::npos) << out;
}
