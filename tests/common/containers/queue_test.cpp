/*
 * Tests `ortle::queue`, an intrusive doubly linked queue of `component` elements joined by their
 * forward and backward links. It covers FIFO enqueue and dequeue, inserts ordered by `ordinal()`,
 * removal and iteration through a `container` callback, empty notification on a semaphore, refusal
 * of already linked elements, release on destruction, and printing. The fixture deletes every
 * element made by `make` at teardown, so each test must drain its queues before ending.
 */
#include "common/containers/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

#include "common/memory/refcounter.h"

namespace {

// Counts destroyed items across a test.
int g_destroyed = 0;

// Queue element with an ordering key and a name to tell equal keys apart.
struct item : component {
    item(int64_t ord, int id) : ord(ord), id(id) {}
    ~item() override { ++g_destroyed; }
    // Supplies the signed 64-bit key that `insert64` and `fifo_insert64` order by.
    int64_t ordinal() override { return ord; }
    int64_t ord;
    int id;
};

// Visitor whose answer comes from a function; records the ids it saw.
struct visitor : container {
    explicit visitor(std::function<bool(item*)> f) : f(std::move(f)) {}
    // Records each visited id, then returns `f`'s answer to the queue.
    bool callback(component* c) override {
        seen.push_back(static_cast<item*>(c)->id);
        return f(static_cast<item*>(c));
    }
    std::function<bool(item*)> f;
    std::vector<int> seen;
};

// Ids front to back, checking that the back-to-front links mirror them.
std::vector<int> contents(ortle::queue& q) {
    std::vector<int> ids;
    component* last = nullptr;
    for (component* e = q.peek(); e != nullptr; e = e->backward) {
        ids.push_back(static_cast<item*>(e)->id);
        last = e;
    }
    std::vector<int> reverse;
    for (component* e = last; e != nullptr; e = e->forward) reverse.insert(reverse.begin(), static_cast<item*>(e)->id);
    EXPECT_EQ(ids, reverse) << "links disagree";
    EXPECT_EQ(static_cast<int>(ids.size()), q.length());
    return ids;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { g_destroyed = 0; }
    // Elements owned by the test; dequeued ones are deleted at the end.
    item* make(int64_t ord, int id) {
        owned.push_back(new item(ord, id));
        return owned.back();
    }
    // REQUIRES: every element made here has left its queue.
    void TearDown() override {
        for (item* e : owned) delete e;
    }
    std::vector<item*> owned;
};

TEST_F(QueueTest, FifoOrderAndClearedLinks) {
    ortle::queue q(true);
    EXPECT_EQ(q.peek(), nullptr);
    EXPECT_EQ(q.dequeue(), nullptr);
    EXPECT_EQ(q.length(), 0);

    // `enqueue` returns the new length.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q.enqueue(make(0, i)), i + 1);
    EXPECT_EQ(contents(q), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(q.peek(), owned[0]);

    // A dequeued element comes out with both links cleared.
    for (int i = 0; i < 4; ++i) {
        component* e = q.dequeue();
        ASSERT_EQ(e, owned[i]);
        EXPECT_EQ(e->forward, nullptr);
        EXPECT_EQ(e->backward, nullptr);
        EXPECT_EQ(contents(q).size(), static_cast<size_t>(3 - i));
    }
    EXPECT_EQ(q.dequeue(), nullptr);
    // An element that left may be queued again.
    EXPECT_EQ(q.enqueue(owned[2]), 1);
    EXPECT_EQ(q.dequeue(), owned[2]);
}

TEST_F(QueueTest, OrderedInsertions) {
    struct row {
        const char* name;
        bool fifo;
        std::vector<int64_t> ordinals;  // element i gets id i
        std::vector<int> expected;      // ids front to back
    };
    // `insert64` puts an element ahead of equal ordinals, and `fifo_insert64` puts it after them.
    // For {5, 3, 5}: id 1 precedes id 0, and id 2 then lands before 0 ([1, 2, 0]) or after it ([1,
    // 0, 2]). "wide keys" expects signed order, INT64_MIN, −1, 0, 2^40, INT64_MAX.
    const std::vector<row> rows = {
        {"equal goes first", false, {5, 3, 5}, {1, 2, 0}},
        {"equal goes last", true, {5, 3, 5}, {1, 0, 2}},
        {"ascending", false, {1, 2, 3}, {0, 1, 2}},
        {"descending", false, {3, 2, 1}, {2, 1, 0}},
        {"fifo descending", true, {3, 2, 1}, {2, 1, 0}},
        {"mixed", false, {2, 1, 2, 1, 3, 0}, {5, 3, 1, 2, 0, 4}},
        {"fifo mixed", true, {2, 1, 2, 1, 3, 0}, {5, 1, 3, 0, 2, 4}},
        // Keys beyond 32 bits and signed order.
        {"wide keys", false, {INT64_MAX, 0, INT64_MIN, -1, 1LL << 40}, {2, 3, 1, 4, 0}},
        {"fifo wide keys", true, {INT64_MAX, 0, INT64_MIN, -1, 1LL << 40}, {2, 3, 1, 4, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ortle::queue q(false);
        for (size_t i = 0; i < r.ordinals.size(); ++i) {
            item* e = make(r.ordinals[i], static_cast<int>(i));
            EXPECT_EQ(r.fifo ? q.fifo_insert64(e) : q.insert64(e), static_cast<int>(i + 1));
        }
        EXPECT_EQ(contents(q), r.expected);
        // Drained so TearDown deletes nothing still linked.
        while (q.dequeue() != nullptr) {
        }
    }
}

TEST_F(QueueTest, RemoveAndIterate) {
    ortle::queue q(true);
    for (int i = 0; i < 5; ++i) q.enqueue(make(i, i));

    // With no match, `remove` visits every element and returns nullptr.
    visitor none([](item*) { return false; });
    EXPECT_EQ(q.remove(&none), nullptr);
    EXPECT_EQ(none.seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(q.length(), 5);

    // Middle, front and back elements: the first match is taken.
    for (int pick : {2, 0, 4}) {
        visitor choose([pick](item* e) { return e->id == pick || e->id == 3; });
        component* e = q.remove(&choose);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(static_cast<item*>(e)->id, pick < 3 ? pick : 3);
        EXPECT_EQ(e->forward, nullptr);
        EXPECT_EQ(e->backward, nullptr);
    }
    EXPECT_EQ(contents(q), (std::vector<int>{1, 4}));

    visitor stop_second([](item* e) { return e->id != 4; });
    // On two elements, `iterate` returns 2 whether the callback stops early or not.
    EXPECT_EQ(q.iterate(&stop_second), 2);
    visitor all([](item*) { return true; });
    EXPECT_EQ(q.iterate(&all), 2);
    EXPECT_EQ(q.remove(nullptr), nullptr);

    ortle::queue empty(false);
    EXPECT_EQ(empty.iterate(&all), 0);
    EXPECT_EQ(empty.remove(&all), nullptr);
    while (q.dequeue() != nullptr) {
    }
}

// An armed semaphore is signalled once no element other than `exceptfor` remains, or at once if
// that already holds. "two, exceptfor stays" signals after dequeuing element 0, leaving only 1.
TEST_F(QueueTest, EmptyNotification) {
    struct row {
        const char* name;
        int queued;     // elements 0..queued-1, front first
        int except;     // id of exceptfor, -1 for none
        int removals;   // dequeues after arming
        std::vector<bool> signalled;  // after arming, then after each dequeue
    };
    const std::vector<row> rows = {
        {"empty signals at once", 0, -1, 0, {true}},
        {"only exceptfor signals at once", 1, 0, 0, {true}},
        {"one other element waits", 1, -1, 1, {false, true}},
        {"two, exceptfor stays", 2, 1, 1, {false, true}},
        {"two, none excepted", 2, -1, 2, {false, false, true}},
        {"two, exceptfor leaves first", 2, 0, 2, {false, false, true}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        semaphore sem(0);
        std::vector<bool> seen;
        {
            ortle::queue q(true);
            std::vector<item*> elems;
            for (int i = 0; i < r.queued; ++i) {
                elems.push_back(make(0, i));
                q.enqueue(elems.back());
            }
            q.signalempty(sem, r.except >= 0 ? elems[r.except] : nullptr);
            // `willblock` false means a signal was posted.
            seen.push_back(!sem.willblock());
            for (int i = 0; i < r.removals; ++i) {
                q.dequeue();
                seen.push_back(!sem.willblock());
            }
            // Disarmed after signalling: more traffic signals nothing.
            q.enqueue(make(0, 99));
            q.dequeue();
            EXPECT_TRUE(sem.willblock());
            while (q.dequeue() != nullptr) {
            }
        }
        EXPECT_EQ(seen, r.signalled);
        EXPECT_TRUE(sem.willblock()) << "destructor signals only while armed";
    }

    // remove runs the check too, and destruction signals while armed.
    semaphore sem(0);
    {
        ortle::queue q(true);
        item* first = make(0, 0);
        q.enqueue(first);
        q.enqueue(new item(0, 1));
        q.enqueue(new item(0, 2));
        q.signalempty(sem, nullptr);
        visitor pick([](item* e) { return e->id == 0; });
        EXPECT_EQ(q.remove(&pick), first);
        EXPECT_TRUE(sem.willblock());
        g_destroyed = 0;
    }
    EXPECT_FALSE(sem.willblock());
    EXPECT_EQ(g_destroyed, 2);
}

// `enqueue`, `insert64` and `fifo_insert64` return −1 for an element already linked into any
// queue, and for null, leaving both queues unchanged.
TEST_F(QueueTest, LinkedElementIsRefused) {
    ortle::queue q(true), other(true);
    item* a = make(1, 0);
    item* b = make(2, 1);
    item* c = make(3, 2);
    ASSERT_EQ(q.enqueue(a), 1);
    ASSERT_EQ(other.enqueue(b), 1);
    ASSERT_EQ(other.enqueue(c), 2);

    // The sole element of q, and the front of another queue.
    EXPECT_EQ(q.enqueue(a), -1);
    EXPECT_EQ(q.insert64(b), -1);
    EXPECT_EQ(q.fifo_insert64(c), -1);
    EXPECT_EQ(q.enqueue(nullptr), -1);
    EXPECT_EQ(contents(q), (std::vector<int>{0}));
    EXPECT_EQ(contents(other), (std::vector<int>{1, 2}));
    while (q.dequeue() != nullptr) {
    }
    while (other.dequeue() != nullptr) {
    }
}

// A destroyed queue deletes the elements nobody else holds. The held one keeps a refcount of 1 and
// comes back unlinked; `free` then destroys it, bringing the count to 3.
TEST_F(QueueTest, DestructionReleasesQueuedElements) {
    refcounter<item> held(new item(7, 7));
    {
        ortle::queue q(false);
        q.enqueue(new item(1, 1));
        q.enqueue(held.getimpl());
        q.enqueue(new item(2, 2));
    }
    // The two elements nobody else held are gone; the held one lives on with
    // its count untouched and its links cleared.
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(held->getrefcount(), 1);
    EXPECT_EQ(held->id, 7);
    EXPECT_EQ(held->forward, nullptr);
    EXPECT_EQ(held->backward, nullptr);
    held.free();
    EXPECT_EQ(g_destroyed, 3);
}

// `print` writes the ordinals front to back and then back to front, each followed by " => ". Here
// 1 << 33 prints as 8589934592.
TEST_F(QueueTest, PrintWalksBothWays) {
    ortle::queue q(true);
    q.enqueue(make(1, 0));
    q.enqueue(make(1LL << 33, 1));
    testing::internal::CaptureStderr();
    q.print();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("1 => 8589934592 => "), std::string::npos) << out;
    EXPECT_NE(out.find("8589934592 => 1 => "), std::string::npos) << out;
    while (q.dequeue() != nullptr) {
    }
}

}  // namespace
