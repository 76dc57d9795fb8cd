// ctest-label: threads

#include "common/containers/waitqueue.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/slowmachine.h"

namespace {

// Tracks destructions in a shared static counter, so a test can check that the queue deletes the
// elements left in it; ord is the value insert orders by.
struct item : component {
    item(int64_t ord, int id) : ord(ord), id(id) {}
    ~item() override { ++destroyed; }
    int64_t ordinal() override { return ord; }
    int64_t ord;
    int id;
    static std::atomic<int> destroyed;
};
std::atomic<int> item::destroyed{0};

// Selects the element whose id matches, which is the one remove takes out.
struct picker : container {
    explicit picker(int id) : id(id) {}
    bool callback(component* c) override { return static_cast<item*>(c)->id == id; }
    int id;
};

// -1 for nullptr lets a missed dequeue be compared with ids.
int id_of(component* c) { return c == nullptr ? -1 : static_cast<item*>(c)->id; }

// Generous bound for a thread that should finish promptly; only a fault
// makes a test wait this long.
constexpr auto kPrompt = patience;

TEST(WaitQueueTest, TerminationHandsOutElementsThenWakesWaiters) {
    // As these tests use it, the first argument matches the number of consumers and so the
    // wake-ups handed out after terminate, and the second is the capacity, with 0 meaning
    // unbounded.
    waitqueue q(2, 0);
    q.enqueue(new item(0, 1));
    q.terminate();
    EXPECT_TRUE(q.is_terminated());

    // t starts true to show that a delivering dequeue clears it.
    bool t = true;
    component* e = q.dequeue(t);
    EXPECT_EQ(id_of(e), 1);
    EXPECT_FALSE(t);
    delete e;
    // Each of the two wake-ups gives one nullptr with t set.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(q.dequeue(t), nullptr);
        EXPECT_TRUE(t);
    }
    // The wake-ups are used up: a fourth consumer waits.
    EXPECT_EQ(q.dequeue(t, 20), nullptr);
    EXPECT_FALSE(t);

    // A terminated queue still accepts and delivers.
    q.enqueue(new item(0, 2));
    e = q.dequeue(t, 20);
    EXPECT_EQ(id_of(e), 2);
    EXPECT_FALSE(t);
    delete e;
}

TEST(WaitQueueTest, TerminateWakesBlockedConsumers) {
    waitqueue q(3, 0);
    std::vector<std::future<bool>> consumers;
    // std::launch::async gives each consumer its own thread, all blocked in an untimed dequeue on
    // the empty queue.
    for (int i = 0; i < 3; ++i)
        consumers.push_back(std::async(std::launch::async, [&q] {
            bool t = false;
            component* e = q.dequeue(t);
            return e == nullptr && t;
        }));
    q.terminate();
    for (auto& c : consumers) {
        // Fails the test if a consumer is still asleep after kPrompt.
        ASSERT_EQ(c.wait_for(kPrompt), std::future_status::ready);
        EXPECT_TRUE(c.get());
    }
}

TEST(WaitQueueTest, TimedWaitsOnOpenQueue) {
    waitqueue q(1, 0);
    bool t = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(q.dequeue(t, 100), nullptr);
    EXPECT_FALSE(t);
    // Allows a little slack below the 100 ms requested.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    t = true;
    EXPECT_EQ(q.peek(t, 10), nullptr);
    EXPECT_FALSE(t);

    // A timed peek gives its count back: the element is still delivered.
    item* a = new item(0, 1);
    q.enqueue(a);
    // peek returns the element without removing it, as the dequeue that follows shows.
    EXPECT_EQ(q.peek(t, 10), a);
    EXPECT_EQ(q.peek(t), a);
    EXPECT_FALSE(t);
    EXPECT_EQ(q.dequeue(t, 10), a);
    EXPECT_EQ(q.length(), 0);
    delete a;

    // The untimed peek on a terminated empty queue keeps its wake-up.
    q.terminate();
    EXPECT_EQ(q.peek(t), nullptr);
    EXPECT_TRUE(t);
    EXPECT_EQ(q.dequeue(t, 10), nullptr);
    EXPECT_FALSE(t);
}

TEST(WaitQueueTest, CapacityBlocksProducer) {
    waitqueue q(1, 2);
    // enqueue returns the queue's length after adding.
    EXPECT_EQ(q.enqueue(new item(0, 1)), 1);
    EXPECT_EQ(q.enqueue(new item(0, 2)), 2);

    std::atomic<bool> done{false};
    std::atomic<pid_t> tid{0};
    auto producer = std::async(std::launch::async, [&] {
        // Records the kernel thread id so that sleepsin can see whether the thread is blocked in a
        // futex wait.
        tid = gettid();
        int n = q.enqueue(new item(0, 3));
        done = true;
        return n;
    });
    // Asleep in the full queue's wait, or (wrongly) through it.
    EXPECT_TRUE(eventually([&] { return done || (tid != 0 && sleepsin(tid, {SYS_futex})); }));
    // The third enqueue must still be blocked on the full queue.
    EXPECT_FALSE(done);

    bool t = false;
    component* e = q.dequeue(t);
    EXPECT_EQ(id_of(e), 1);
    delete e;
    ASSERT_EQ(producer.wait_for(kPrompt), std::future_status::ready);
    // After one dequeue, item 3 takes the freed place, giving a length of 2.
    EXPECT_EQ(producer.get(), 2);

    // remove gives its place back as well.
    picker two(2);
    e = q.remove(&two);
    EXPECT_EQ(id_of(e), 2);
    delete e;
    // This enqueue returns only because remove freed a place; otherwise the wait_for below would
    // time out.
    auto again = std::async(std::launch::async, [&] { return q.enqueue(new item(0, 4)); });
    ASSERT_EQ(again.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(again.get(), 2);
    // ~waitqueue deletes items 3 and 4.
}

TEST(WaitQueueTest, InsertKeepsOrdinalOrder) {
    // destroyed is static and shared across tests, so it is reset here.
    item::destroyed = 0;
    {
        auto* q = new waitqueue(1, 0);
        const int ords[] = {30, 10, 20, 10};  // ids 0..3
        // insert returns the length after adding.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(q->insert(new item(ords[i], i)), i + 1);
        bool t = false;
        std::vector<int> ids;
        for (int i = 0; i < 3; ++i) {
            component* e = q->dequeue(t, 10);
            ids.push_back(id_of(e));
            delete e;
        }
        // Equal ordinals: the later one goes first.
        EXPECT_EQ(ids, (std::vector<int>{3, 1, 2}));
        EXPECT_EQ(q->length(), 1);
        delete q;
    }
    EXPECT_EQ(item::destroyed, 4);
}

TEST(WaitQueueTest, ConsumersLoseNothing) {
    struct row {
        const char* name;
        int maxwait;
    };
    // The capacity-8 row also makes the single producer block while the consumers fall behind.
    for (const row& r : {row{"unbounded", 0}, row{"capacity 8", 8}}) {
        SCOPED_TRACE(r.name);
        const int n = 3000;
        const int consumers = 3;
        waitqueue q(consumers, r.maxwait);
        std::vector<std::vector<int>> got(consumers);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c)
            threads.emplace_back([&q, &got, c] {
                for (;;) {
                    bool t = false;
                    component* e = q.dequeue(t);
                    if (e == nullptr) {
                        if (t) return;
                        // A nullptr without t is not the end, so the consumer waits again.
                        continue;
                    }
                    got[c].push_back(id_of(e));
                    delete e;
                }
            });
        // One producer enqueues ids in increasing order, so queue order is id order.
        for (int i = 0; i < n; ++i) q.enqueue(new item(0, i));
        q.terminate();
        for (auto& th : threads) th.join();

        std::vector<int> seen(n, 0);
        for (const auto& g : got) {
            // Each consumer sees elements in queue order.
            EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
            for (int id : g) ++seen[id];
        }
        // Every id arriving exactly once shows that no element was lost or delivered twice.
        for (int i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << "element " << i;
        EXPECT_EQ(q.length(), 0);
    }
}

}  // namespace
