// ctest-label: threads

#include "common/containers/tassoc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "common/memory/refcounter.h"
#include "common/memory/scalar.h"
#include "common/containers/univint.h"
#include "common/strings/ustring.h"

namespace {

using intmap = tassoc<univint, int>;
using entries = std::vector<std::pair<int, int>>;

// A univint key k falls into bucket (~k) % buckets: with 4 buckets the keys
// 3, 7 and 11 share bucket 0, 2 and 6 share bucket 1, 1 is alone in 2.
uint32_t bucket(int k, uint32_t buckets) { return ~static_cast<uint32_t>(k) % buckets; }

class collect : public intmap::iterator {
public:
    void callback(const univint& key, const int& val) override { seen.emplace_back(key.val, val); }
    entries seen;
};

entries listing(const intmap& m) {
    collect c;
    const int calls = m.iterate(&c);
    EXPECT_EQ(calls, static_cast<int>(c.seen.size()));
    return c.seen;
}

// Owns a counted map the way its users do: through a handle.
template <class M>
struct held {
    template <class... A>
    explicit held(A... a) : map(new M(a...)) {}
    M* operator->() const { return map.getimpl(); }
    M& operator*() const { return *map.getimpl(); }
    refcounter<M> map;
};

}  // namespace

TEST(TAssoc, ListingWalksBucketsUpAndEachChainNewestFirst) {
    ASSERT_EQ(bucket(3, 4), 0u);
    ASSERT_EQ(bucket(7, 4), 0u);
    ASSERT_EQ(bucket(2, 4), 1u);
    ASSERT_EQ(bucket(1, 4), 2u);
    for (bool locked : {false, true}) {
        held<intmap> m(4, locked);
        for (int k : {2, 3, 1, 7, 6, 11}) m->enter(k, k * 10);
        const entries want = {{11, 110}, {7, 70}, {3, 30}, {6, 60}, {2, 20}, {1, 10}};
        EXPECT_EQ(listing(*m), want);
        ortle::vector<univint> prior;
        prior.push_back(99);
        m->keys(prior);
        ortle::vector<univint> all = m->keys();
        ASSERT_EQ(prior.size(), want.size() + 1);
        ASSERT_EQ(all.size(), want.size());
        EXPECT_EQ(prior[0].val, 99);
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(prior[i + 1].val, want[i].first);
            EXPECT_EQ(all[i].val, want[i].first);
        }
    }
}

TEST(TAssoc, ScalarKeysHashByComplementOfTheirValue) {
    held<tassoc<scalar<int>, int>> m(32, true);
    // ~0 % 32 is 31 and ~31 % 32 is 0: the larger value lists first.
    m->enter(scalar<int>(0), 1);
    m->enter(scalar<int>(31), 2);
    ortle::vector<scalar<int>> k = m->keys();
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].value, 31);
    EXPECT_EQ(k[1].value, 0);
}

TEST(TAssoc, EnterLookupRemoveTable) {
    held<intmap> m(4, true);
    m->enter(3, 30);
    m->enter(7, 70);  // same bucket as 3
    const int before = -1;

    m->enter(3, 33);  // replaces, keeps the count and the place in the chain
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ((listing(*m)), (entries{{7, 70}, {3, 33}}));

    int existing = before;
    EXPECT_FALSE(m->enter_if_undef(7, 77, existing));
    EXPECT_EQ(existing, 70);
    EXPECT_EQ(m->lookup(7), 70);
    existing = before;
    EXPECT_TRUE(m->enter_if_undef(11, 110, existing));
    EXPECT_EQ(existing, before);
    EXPECT_EQ(m->lookup(11), 110);

    int found = before;
    EXPECT_TRUE(m->lookup(3, found));
    EXPECT_EQ(found, 33);
    found = before;
    EXPECT_FALSE(m->lookup(15, found));  // absent key of a non-empty bucket
    EXPECT_EQ(found, before);
    EXPECT_EQ(m->lookup(15), 0);
    EXPECT_TRUE(m->defined(11));
    EXPECT_FALSE(m->defined(2));

    int old = before;
    EXPECT_TRUE(m->remove(7, old));  // middle of the chain 11, 7, 3
    EXPECT_EQ(old, 70);
    EXPECT_FALSE(m->remove(7, old));
    EXPECT_EQ(old, 0);
    EXPECT_TRUE(m->remove(11));  // head of the chain
    EXPECT_FALSE(m->remove(11));
    EXPECT_EQ((listing(*m)), (entries{{3, 33}}));
    EXPECT_EQ(m->size(), 1u);

    m->clear();
    EXPECT_EQ(m->size(), 0u);
    EXPECT_TRUE(listing(*m).empty());
}

TEST(TAssoc, StringKeysAbsentGiveEmptyValues) {
    held<tassoc<ustring, ustring>> m(32, true);
    m->enter("k", "v");
    ustring old("untouched");
    EXPECT_FALSE(m->remove("absent", old));
    EXPECT_TRUE(old.isempty());
    ustring found("untouched");
    EXPECT_FALSE(m->lookup("absent", found));
    EXPECT_STREQ(found.tostr(), "untouched");
    EXPECT_STREQ(m->lookup("k").tostr(), "v");
}

TEST(TAssoc, PopDrainsOneBucketNewestFirstThenMovesOn) {
    held<intmap> m(4, true);
    univint key(-5);
    int val = -5;
    EXPECT_FALSE(m->pop(key, val));
    EXPECT_EQ(key.val, -5);
    EXPECT_EQ(val, -5);

    for (int k : {1, 3, 2, 7}) m->enter(k, k);
    std::vector<int> order;
    while (m->pop(key, val)) {
        EXPECT_EQ(key.val, val);
        order.push_back(key.val);
    }
    EXPECT_EQ(order, (std::vector<int>{7, 3, 2, 1}));
    EXPECT_EQ(m->size(), 0u);

    // The cursor survives clear and stays on bucket 2: its entry pops before
    // that of bucket 0.
    m->enter(3, 3);
    m->enter(1, 1);
    m->clear();
    m->enter(3, 3);
    m->enter(1, 1);
    ASSERT_TRUE(m->pop(key, val));
    EXPECT_EQ(key.val, 1);
}

TEST(TAssoc, GrabHandsOutEachEntryOncePerLevel) {
    held<intmap> m(4, true);
    univint key(-1);
    int val = -1;
    EXPECT_FALSE(m->grab(key, val, 1));
    EXPECT_EQ(key.val, -1);
    EXPECT_EQ(val, -1);

    for (int k : {1, 3, 7}) m->enter(k, k * 10);
    for (int level : {1, 2}) {
        std::vector<int> got;
        for (uint32_t i = 0; i < m->size(); ++i) {
            ASSERT_TRUE(m->grab(key, val, level));
            EXPECT_EQ(val, key.val * 10);
            got.push_back(key.val);
        }
        // The cursor starts where the previous pass left it (bucket 2 after
        // pass 1), then wraps to bucket 0.
        EXPECT_EQ(got, level == 1 ? (std::vector<int>{7, 3, 1}) : (std::vector<int>{1, 7, 3})) << level;
        EXPECT_FALSE(m->grab(key, val, level));
    }
    EXPECT_EQ(m->size(), 3u);
    // A fresh entry (level 0) and a replaced one (keeps its level).
    m->enter(2, 20);
    m->enter(3, 99);
    ASSERT_TRUE(m->grab(key, val, 2));
    EXPECT_EQ(key.val, 2);
    EXPECT_FALSE(m->grab(key, val, 2));
}

namespace {

// Drops entries whose value is even.
class evenmap : public intmap {
public:
    evenmap() : intmap(4, true) {}
    bool istrash(countptr&, const univint&, const int& val) override { return val % 2 == 0; }
};

}  // namespace

TEST(TAssoc, CleanDropsWhatIstrashSelects) {
    refcounter<countptr> state(new countptr);

    held<intmap> keep(4, true);
    for (int k : {1, 2, 3}) keep->enter(k, k);
    EXPECT_EQ(keep->cleanall(*state), 0);
    EXPECT_EQ(keep->size(), 3u);

    held<evenmap> m;
    // Bucket 0: 11 (odd), 7 (even value), 3 (even value); bucket 1: 2, 6.
    m->enter(3, 4);
    m->enter(7, 8);
    m->enter(11, 11);
    m->enter(2, 2);
    m->enter(6, 6);
    m->enter(1, 1);
    EXPECT_EQ(m->cleansome(*state, 0), 2);
    EXPECT_EQ((listing(*m)), (entries{{11, 11}, {6, 6}, {2, 2}, {1, 1}}));
    EXPECT_EQ(m->cleansome(*state, 4), 0);   // outside the table
    EXPECT_EQ(m->cleansome(*state, -2), 0);  // likewise
    // -1 takes the cursor's bucket (0, now clean), then bucket 1.
    EXPECT_EQ(m->cleansome(*state, -1), 0);
    EXPECT_EQ(m->cleansome(*state, -1), 2);
    EXPECT_EQ(m->size(), 2u);
    m->enter(5, 10);
    EXPECT_EQ(m->cleanall(*state), 1);
    EXPECT_EQ((listing(*m)), (entries{{11, 11}, {1, 1}}));
}

// The threads start together, so their first operations also race to make
// the map's mutex.
TEST(TAssoc, LockedMapKeepsConcurrentChangesApart) {
    held<intmap> m(32, true);
    constexpr int threads = 4;
    constexpr int per = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&m, &go, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < per; ++i) {
                const int k = t * per + i;
                m->enter(k, k);
                if (i % 2 == 1) m->remove(k - 1);
            }
        });
    }
    go = true;
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(m->size(), static_cast<uint32_t>(threads * per / 2));
    EXPECT_EQ(listing(*m).size(), m->size());
    for (int k = 1; k < threads * per; k += 2) EXPECT_EQ(m->lookup(k), k);
}

TEST(TAssoc, SingleBucketAndNonPositiveSize) {
    held<intmap> m(0, false);  // taken as one bucket
    for (int k : {5, -5, 0}) m->enter(k, k);
    EXPECT_EQ((listing(*m)), (entries{{0, 0}, {-5, -5}, {5, 5}}));
}
