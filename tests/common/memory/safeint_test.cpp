// ctest-label: threads

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/memory/safeint.h"
#include "common/memory/safelist.h"

// ---- atomic numbers -----------------------------------------------------
TEST(SafeInt, ResultsOfEachOperation) {
    safeint i;
    // Prefix forms give the new value; postfix forms and set give the value before, and unary +
    // gives the current one.
    EXPECT_EQ(++i, 1);
    EXPECT_EQ(i++, 1);
    EXPECT_EQ(i.value(), 2);
    EXPECT_EQ(i += 5, 7);
    EXPECT_EQ(i.set(3), 7);
    EXPECT_EQ(+i, 3);
    EXPECT_EQ(i -= 4, -1);
    EXPECT_EQ(i--, -1);
    EXPECT_EQ(--i, -3);
    EXPECT_TRUE(i == -3);
    EXPECT_TRUE(i != safeint(3));
}

TEST(SafeInt, WrapsAtTheLimits) {
    safeint hi(INT_MAX);
    // Updates wrap like two's-complement arithmetic: INT_MAX + 1 gives INT_MIN and INT_MIN - 1
    // gives INT_MAX.
    EXPECT_EQ(++hi, INT_MIN);
    safeint lo(INT_MIN);
    EXPECT_EQ(lo -= 1, INT_MAX);
    safeuint u(0);
    // Unsigned values wrap as well: 0 - 1 is UINT_MAX, and 9 - 10 is UINT_MAX again.
    EXPECT_EQ(--u, UINT_MAX);
    EXPECT_EQ(u++, UINT_MAX);
    EXPECT_EQ(u.value(), 0u);
    EXPECT_EQ(u.set(9), 0u);
    EXPECT_EQ(u -= 10, UINT_MAX);
}

TEST(SafeBool, ExchangeGivesPreviousTruth) {
    safebool b;
    EXPECT_FALSE(b);
    // set stores the new truth and gives the old one.
    EXPECT_FALSE(b.set(true));
    EXPECT_TRUE(b.set(true));
    EXPECT_TRUE(b == true);
    b = false;
    EXPECT_TRUE(b != safebool(true));
}

TEST(SafeDouble, ResultsOfEachOperation) {
    safedouble d;
    EXPECT_EQ(d += 0.5, 0.5);
    EXPECT_EQ(d += 0.5, 1.0);
    // set gives the old value; ++ and -- step by 1.0.
    EXPECT_EQ(d.set(2.0), 1.0);
    EXPECT_EQ(--d, 1.0);
    EXPECT_EQ(++d, 2.0);
    EXPECT_EQ(d = -4.25, -4.25);
    EXPECT_EQ(d.value(), -4.25);
}

TEST(SafeDouble, UpdatesEndOnNaN) {
    safedouble d(std::nan(""));
    // NaN stays NaN under +=, and set replaces it, giving the old NaN back.
    EXPECT_TRUE(std::isnan(d += 1.0));
    EXPECT_TRUE(std::isnan(d.set(3.0)));
    EXPECT_EQ(d.value(), 3.0);
}

TEST(SafeNumbers, ConcurrentUpdatesLoseNothing) {
    // 8 threads of 100000 rounds: i must reach 800000, u 1600000 and d 800000.0. A double holds
    // that sum exactly, so exact equality is the test.
    constexpr int nthreads = 8, rounds = 100000;
    safeint i;
    safeuint u;
    safedouble d;
    std::vector<std::thread> ts;
    for (int t = 0; t < nthreads; ++t)
        ts.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                ++i;
                u += 2;
                d += 1.0;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(i.value(), nthreads * rounds);
    EXPECT_EQ(u.value(), 2u * nthreads * rounds);
    EXPECT_EQ(d.value(), double(nthreads) * rounds);
}

TEST(SafeInt, CompareExchangeStoresOnlyOnMatchAndNeverWritesBack) {
    int a = 0, b = 0;
    void* slot = &a;
    // cmpxchg stores only when the slot holds the expected pointer, and reports whether it did.
    EXPECT_FALSE(safeint::cmpxchg(&slot, &b, nullptr));
    EXPECT_EQ(slot, &a);
    EXPECT_TRUE(safeint::cmpxchg(&slot, &a, &b));
    EXPECT_EQ(slot, &b);

    uint64_t word = 5, expect = 6, repl = 7;
    EXPECT_FALSE(safeint::cmpxchg2(&word, &expect, &repl));
    // Unlike std::atomic compare_exchange, a failed cmpxchg2 leaves expect as it was, not
    // overwritten with the current word.
    EXPECT_EQ(expect, 6u);
    expect = 5;
    EXPECT_TRUE(safeint::cmpxchg2(&word, &expect, &repl));
    EXPECT_EQ(word, 7u);

    // cmpxchg4 works on a 16-byte-aligned pair and needs both halves to match; a failed call
    // leaves the expected pair untouched.
    alignas(16) uint64_t pair[2] = {1, 2};
    uint64_t half[2] = {1, 3}, whole[2] = {1, 2}, next[2] = {8, 9};
    EXPECT_FALSE(safeint::cmpxchg4(pair, half, next));  // one half differs
    EXPECT_EQ(half[1], 3u);
    EXPECT_TRUE(safeint::cmpxchg4(pair, whole, next));
    EXPECT_EQ(pair[0], 8u);
    EXPECT_EQ(pair[1], 9u);
}

// ---- lock-free list -----------------------------------------------------
namespace {
struct node {
    safelist::elem e;  // first, as the list requires
    safeint taken;
};

safelist::elem* E(node& n) { return &n.e; }

// Runs each test on the lock-free path and on the per-list mutex path.
class SafeList : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Under the true parameter the mutex path is forced. Under false, a processor already on
        // the mutex path has no lock-free path to test, so the test is skipped, and TearDown puts
        // back the mode that was found.
        cpudefault = safelist::mutexmode();
        if (GetParam() && !cpudefault) {
            safelist::setmutexmode(true);
        } else if (!GetParam() && cpudefault) {
            safelist::setmutexmode(cpudefault);
            GTEST_SKIP() << "processor lacks the 16-byte compare-and-exchange";
        }
    }
    void TearDown() override { safelist::setmutexmode(cpudefault); }
    bool cpudefault = false;
};

// Lists at an address that is 8 but not 16 aligned as well as aligned ones.
struct twolists {
    // pad is 16-aligned and 8 bytes long, so odd sits 8 bytes past a 16-byte boundary.
    alignas(16) char pad[8];
    safelist odd;
};
}  // namespace

TEST_P(SafeList, LastInFirstOut) {
    auto owner = std::make_unique<twolists>();
    // Runs once on the list at the odd address and once on a list from new.
    for (safelist* l : {&owner->odd, new safelist}) {
        node a, b, c;
        EXPECT_EQ(l->pop(), nullptr);
        EXPECT_EQ(l->first(), nullptr);
        l->push(E(a));
        l->push(E(b));
        l->push(E(c));
        EXPECT_EQ(l->first(), E(c));
        EXPECT_EQ(l->pop(), E(c));
        EXPECT_EQ(l->pop(), E(b));
        l->push(E(c));
        EXPECT_EQ(l->pop(), E(c));
        // After b's pop, c is pushed back on top, above a.
        EXPECT_EQ(l->pop(), E(a));
        EXPECT_EQ(l->pop(), nullptr);
        // freemut is called on each list once a test is done with it, here before the heap list is
        // deleted.
        l->freemut();
        if (l != &owner->odd) delete l;
    }
}

TEST_P(SafeList, NullPushIsReportedAndNotLinked) {
    safelist l;
    node a;
    l.push(E(a));
    testing::internal::CaptureStderr();
    // Pushing null is reported on standard error and leaves the list as it was, holding a alone.
    l.push(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("safelist assert failed (e != NULL) "), std::string::npos) << err;
    EXPECT_EQ(l.pop(), E(a));
    EXPECT_EQ(l.pop(), nullptr);
    l.freemut();
}

// 8 threads take and give back elements of one list, 10^6 rounds in all.
// An element popped twice at once, or one lost, fails the test.
TEST_P(SafeList, ConcurrentPushPopLosesAndDuplicatesNothing) {
    // 125000 rounds per thread. With 64 nodes and each thread holding at most one, pop never finds
    // the list empty.
    constexpr int nthreads = 8, rounds = 1000000 / nthreads, nnodes = 64;
    std::vector<node> nodes(nnodes);
    safelist l;
    for (node& n : nodes) l.push(E(n));
    safeint duplicates, empties;
    std::vector<std::thread> ts;
    for (int t = 0; t < nthreads; ++t)
        ts.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                safelist::elem* e = l.pop();
                if (e == nullptr) {  // cannot happen: at most 8 are out at once
                    ++empties;
                    continue;
                }
                node* n = reinterpret_cast<node*>(e);
                // set(1) gives the old mark: anything but 0 means another thread holds the same
                // node.
                if (n->taken.set(1) != 0) ++duplicates;
                // Cleared before the push, since once pushed the node can be popped at once by
                // another thread.
                n->taken = 0;
                l.push(e);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(duplicates.value(), 0);
    EXPECT_EQ(empties.value(), 0);
    std::set<safelist::elem*> seen;
    while (safelist::elem* e = l.pop()) EXPECT_TRUE(seen.insert(e).second);
    EXPECT_EQ(seen.size(), size_t(nnodes));
    l.freemut();
}

// One thread fills elements and pushes them while another pops them: the
// popping thread reads what was written before each push, and the links
// that the two threads write and read as the head moves are never torn.
TEST_P(SafeList, PoppedElementShowsWhatWasWrittenBeforeItsPush) {
    struct item {
        safelist::elem e;  // first, as the list requires
        int value;
    };
    constexpr int count = 20000;
    std::vector<item> items(count);
    safelist l;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) {
            items[i].value = i + 1;
            l.push(&items[i].e);
        }
    });
    long long sum = 0;
    // The consumer spins on pop until it has taken all 20000; an empty pop just tries again.
    for (int got = 0; got < count;) {
        if (safelist::elem* e = l.pop()) {
            sum += reinterpret_cast<item*>(e)->value;
            ++got;
        }
    }
    producer.join();
    // Each value was written before its push, so the sum must be 1 + ... + 20000 = 200010000.
    EXPECT_EQ(sum, static_cast<long long>(count) * (count + 1) / 2);
    // Nothing is left once all have been taken.
    EXPECT_EQ(l.pop(), nullptr);
    l.freemut();
}

// false runs the lock-free path, named LockFree, and true runs the mutex path, named Mutex.
INSTANTIATE_TEST_SUITE_P(Paths, SafeList, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Mutex" : "LockFree"; });
