// Control message queues: order and reply queues, the size limit, timed
// and unlimited waits, termination with and without discarding (reply
// queues terminated along the chain, waiting consumers released), release
// of what is still queued, and request/answer pairs across threads.
// ctest-label: threads
#include "pnclient/ctl_queue.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "support/tracecapture.h"

namespace {

using T = ctl_message::type;

// Makes a fresh cancel message; the queue tests only count and compare handles, never its
// contents.
ctl_messagep newmsg() { return ctl_messagep(new ctl_message(T(T::cancel))); }
// The name shows in image() and in the traces. Every queue here gets the same other two arguments.
ctl_queuep newqueue(const char* name) { return ctl_queuep(new ctl_queue(ustring(name), 1, 0)); }

// Each value 0..7 has the fixed image listed, and any value outside that range prints "none".
TEST(CtlQueueRettype, ImagesArePaddedAndUnknownIsNone) {
    struct row {
        int v;
        const char* image;
    } rows[] = {
        {0, "null_ret       "}, {1, "error_ret      "}, {2, "dequeued_ret   "}, {3, "enqueued_ret   "},
        {4, "timeout_ret    "}, {5, "terminated_ret "}, {6, "too_large_ret "},  {7, "end_of_enum_ret"},
        {8, "none"},            {-1, "none"},           {1000, "none"},
    };
    for (const row& r : rows)
        EXPECT_STREQ(ctl_queue::rettype_image(static_cast<ctl_queue::rettype>(r.v)), r.image) << r.v;
}

// Entries leave in arrival order, each with the reply queue it was enqueued with, and a null
// message is a valid entry. Timeout 0 waits without limit and 1 is a timed wait; either returns at
// once when something is queued.
TEST(CtlQueue, HandsOutInArrivalOrderWithReplyQueues) {
    ctl_queuep q = newqueue("order");
    ctl_queuep reply = newqueue("reply");
    ctl_messagep a = newmsg(), b = newmsg();
    EXPECT_EQ(q->image(), ustring("order"));
    EXPECT_EQ(q->enqueue(a, reply), ctl_queue::enqueued_ret);
    EXPECT_EQ(q->enqueue(ctl_messagep()), ctl_queue::enqueued_ret);  // a null message is size 0
    EXPECT_EQ(q->enqueue(b), ctl_queue::enqueued_ret);
    EXPECT_EQ(q->length(), 3);

    ctl_messagep m;
    ctl_queuep c;
    ASSERT_EQ(q->dequeue(m, c, 0), ctl_queue::dequeued_ret);
    EXPECT_TRUE(m == a);
    EXPECT_TRUE(c == reply);
    ASSERT_EQ(q->dequeue(m, c, 1), ctl_queue::dequeued_ret);
    EXPECT_TRUE(m.isnull());
    EXPECT_TRUE(c.isnull());  // no reply queue clears the caller's
    ASSERT_EQ(q->dequeue(m, c, 0), ctl_queue::dequeued_ret);
    EXPECT_TRUE(m == b);
    EXPECT_EQ(q->length(), 0);
}

// A message is refused when its size reaches the limit less 1024. With limit size+1024 it is
// refused and traced; with size+1025 it is queued.
TEST(CtlQueue, RefusesFromTheLimitLess1024) {
    ctl_messagep m = newmsg();
    // A 3000-character comment makes the message larger than 3000 bytes.
    m->mess->enter(ustring("comment"), ustring(std::string(3000, 'x').c_str()));
    const int size = m->size(0);
    ASSERT_GT(size, 3000);

    ctl_queuep q = newqueue("size");
    EXPECT_EQ(q->get_max_qmsg_size(), 268435456);
    tracecapture trace;
    q->set_max_qmsg_size(size + 1024);  // exactly at the limit less 1024
    EXPECT_EQ(q->enqueue(m), ctl_queue::too_large_ret);
    EXPECT_EQ(q->length(), 0);
    EXPECT_TRUE(trace.has("ctl_queue::enqueue(size) message too large (cursize = " + std::to_string(size) +
                          ", maxsize = " + std::to_string(size + 1024) + ")"));
    q->set_max_qmsg_size(size + 1025);  // one byte below it
    EXPECT_EQ(q->enqueue(m), ctl_queue::enqueued_ret);
    EXPECT_EQ(q->length(), 1);

    // The size test comes first: a terminated queue still reports size.
    q->terminate(false);
    // A null message has size 0. Limit 1024 refuses it even on a terminated queue, because 0
    // reaches 1024 less 1024. Limit 1025 lets it pass on to the termination check.
    q->set_max_qmsg_size(1024);
    EXPECT_EQ(q->enqueue(ctl_messagep()), ctl_queue::too_large_ret);
    q->set_max_qmsg_size(1025);
    EXPECT_EQ(q->enqueue(ctl_messagep()), ctl_queue::terminated_ret);
}

TEST(CtlQueue, TimedDequeueOnEmptyQueueLeavesItsOutputs) {
    // On a timed-out dequeue both outputs keep what the caller put in them.
    ctl_queuep q = newqueue("empty");
    ctl_messagep before = newmsg();
    ctl_queuep beforeq = newqueue("keep");
    ctl_messagep m = before;
    ctl_queuep c = beforeq;
    EXPECT_EQ(q->dequeue(m, c, 1), ctl_queue::timeout_ret);
    EXPECT_TRUE(m == before);
    EXPECT_TRUE(c == beforeq);
    // A time-out too long for milliseconds must not wrap into a short one.
    EXPECT_EQ(q->enqueue(newmsg()), ctl_queue::enqueued_ret);
    // 2147483647 as a timeout must still act as a wait. A message is already queued, so the call
    // returns with it at once.
    EXPECT_EQ(q->dequeue(m, c, 2147483647), ctl_queue::dequeued_ret);
}

TEST(CtlQueue, TerminatedQueueHandsOutTheRestThenIsFinished) {
    // terminate(false) refuses new messages but keeps the three already queued, which still come
    // out in order.
    ctl_queuep q = newqueue("term");
    std::vector<ctl_messagep> sent{newmsg(), newmsg(), newmsg()};
    for (const ctl_messagep& s : sent) ASSERT_EQ(q->enqueue(s), ctl_queue::enqueued_ret);
    q->terminate(false);
    EXPECT_EQ(q->enqueue(newmsg()), ctl_queue::terminated_ret);
    EXPECT_EQ(q->length(), 3);

    ctl_messagep m;
    ctl_queuep c;
    for (const ctl_messagep& s : sent) {
        ASSERT_EQ(q->dequeue(m, c, 0), ctl_queue::dequeued_ret);
        EXPECT_TRUE(m == s);
    }
    // Once the queue is finished, every dequeue, timed or unlimited, returns terminated_ret at
    // once and leaves m at the last message taken.
    const ctl_messagep last = m;
    // Unlimited waits would hang here if the queue were not finished.
    for (int timeout : {0, 0, 5, 60, 0}) {
        EXPECT_EQ(q->dequeue(m, c, timeout), ctl_queue::terminated_ret) << timeout;
        EXPECT_TRUE(m == last);
    }
    // Another terminate changes nothing.
    q->terminate(false);
    EXPECT_EQ(q->dequeue(m, c, 0), ctl_queue::terminated_ret);
}

// terminate(true) drops each queued entry and terminates that entry's reply queue. That queue's
// own entries are dropped in turn: reply is terminated, its inner entry is dropped, and
// replyofreply is terminated, which ends the sender's unlimited wait.
TEST(CtlQueue, DiscardingTerminateEndsTheSendersWaitAlongTheChain) {
    ctl_queuep requests = newqueue("requests");
    ctl_queuep reply = newqueue("reply");
    ctl_queuep replyofreply = newqueue("reply-of-reply");
    ctl_messagep request = newmsg();
    ctl_messagep inner = newmsg();
    // Each queued entry holds one reference to its message. The count rises by one on enqueue and
    // falls back when the entry is dropped undelivered.
    const int refs = request->getrefcount();
    ASSERT_EQ(reply->enqueue(inner, replyofreply), ctl_queue::enqueued_ret);
    ASSERT_EQ(requests->enqueue(newmsg()), ctl_queue::enqueued_ret);
    ASSERT_EQ(requests->enqueue(request, reply), ctl_queue::enqueued_ret);
    EXPECT_EQ(request->getrefcount(), refs + 1);

    ctl_queue::rettype senderret = ctl_queue::null_ret;
    // Acts as a sender waiting without limit for its answer. It loops past any delivered message
    // and keeps the first other return value.
    std::thread sender([&] {
        ctl_messagep m;
        ctl_queuep c;
        ctl_queue::rettype r;
        do r = replyofreply->dequeue(m, c, 0);
        while (r == ctl_queue::dequeued_ret);
        senderret = r;
    });
    requests->terminate(true);
    sender.join();

    EXPECT_EQ(senderret, ctl_queue::terminated_ret);
    EXPECT_EQ(requests->length(), 0);
    EXPECT_EQ(reply->length(), 0);
    EXPECT_EQ(request->getrefcount(), refs);  // dropped undelivered
    ctl_messagep m;
    ctl_queuep c;
    EXPECT_EQ(requests->dequeue(m, c, 60), ctl_queue::terminated_ret);
    EXPECT_EQ(reply->dequeue(m, c, 60), ctl_queue::terminated_ret);
    EXPECT_EQ(reply->enqueue(newmsg()), ctl_queue::terminated_ret);
}

TEST(CtlQueue, DiscardingTerminateOfAnEmptyQueueWakesTheWaitingConsumer) {
    // The consumer may already be waiting or may not yet have called dequeue. In either order it
    // must get terminated_ret, or the join never returns.
    ctl_queuep q = newqueue("idle");
    ctl_queue::rettype got = ctl_queue::null_ret;
    std::thread consumer([&] {
        ctl_messagep m;
        ctl_queuep c;
        got = q->dequeue(m, c, 0);
    });
    q->terminate(true);
    consumer.join();
    EXPECT_EQ(got, ctl_queue::terminated_ret);
    EXPECT_EQ(q->enqueue(newmsg()), ctl_queue::terminated_ret);
}

// The drain may take the termination's own wake-up; the consumer must learn
// of the end anyway, whether it was waiting already or comes later.
TEST(CtlQueue, ConsumerOfADrainedQueueIsReleased) {
    // Fifty rounds vary how the consumer interleaves with the enqueues and the drain. The timeout
    // of 30 turns a lost wake-up into timeout_ret instead of a hang.
    for (int round = 0; round < 50; ++round) {
        ctl_queuep q = newqueue("drained");
        ctl_queuep reply = newqueue("reply");
        ctl_queue::rettype got = ctl_queue::null_ret;
        std::thread consumer([&] {
            ctl_messagep m;
            ctl_queuep c;
            ctl_queue::rettype r;
            do r = q->dequeue(m, c, 30);
            while (r == ctl_queue::dequeued_ret);
            got = r;
        });
        for (int i = 0; i < 3; ++i) q->enqueue(newmsg(), reply);
        q->terminate(true);
        consumer.join();
        ASSERT_EQ(got, ctl_queue::terminated_ret) << round;
    }

    // When the queue is drained before any consumer arrives, both a timed and an unlimited dequeue
    // must return terminated_ret at once.
    ctl_queuep q = newqueue("drained-first");
    for (int i = 0; i < 3; ++i) q->enqueue(newmsg());
    q->terminate(true);
    ctl_messagep m;
    ctl_queuep c;
    EXPECT_EQ(q->dequeue(m, c, 30), ctl_queue::terminated_ret);
    EXPECT_EQ(q->dequeue(m, c, 0), ctl_queue::terminated_ret);
}

TEST(CtlQueue, DestructionReleasesWhatIsStillQueued) {
    // The queue holds one reference per entry to the message and one to each entry's reply queue.
    // Destroying the queue must give both back.
    ctl_messagep m = newmsg();
    ctl_queuep reply = newqueue("reply");
    const int mrefs = m->getrefcount(), qrefs = reply->getrefcount();
    {
        ctl_queuep q = newqueue("dropped");
        q->enqueue(m, reply);
        q->enqueue(m);
        EXPECT_EQ(m->getrefcount(), mrefs + 2);
        EXPECT_EQ(reply->getrefcount(), qrefs + 1);
    }
    EXPECT_EQ(m->getrefcount(), mrefs);
    EXPECT_EQ(reply->getrefcount(), qrefs);
}

// A manager-style thread answers every request on its reply queue; the
// requester sees each answer on its own queue, in order.
TEST(CtlQueue, RequestsAndAnswersAcrossThreads) {
    const int n = 2000;
    ctl_queuep requests = newqueue("requests");
    ctl_queuep answers = newqueue("answers");
    // Echoes each request onto its reply queue with no reply queue of its own. The loop ends on
    // anything but dequeued_ret, which after terminate(false) and the drain is terminated_ret.
    std::thread manager([&] {
        ctl_messagep m;
        ctl_queuep c;
        while (requests->dequeue(m, c, 0) == ctl_queue::dequeued_ret) {
            if (c.isdefined()) c->enqueue(m);
        }
    });
    std::vector<ctl_messagep> sent;
    for (int i = 0; i < n; ++i) {
        sent.push_back(newmsg());
        ASSERT_EQ(requests->enqueue(sent.back(), answers), ctl_queue::enqueued_ret);
    }
    ctl_messagep m;
    ctl_queuep c;
    // Answers must arrive in the order sent, each with the null reply queue the manager gave it.
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(answers->dequeue(m, c, 30), ctl_queue::dequeued_ret) << i;
        ASSERT_TRUE(m == sent[static_cast<size_t>(i)]) << i;
        EXPECT_TRUE(c.isnull());
    }
    requests->terminate(false);
    manager.join();
    EXPECT_EQ(requests->dequeue(m, c, 0), ctl_queue::terminated_ret);
}

TEST(CtlQueue, TracesUnderItsSwitch) {
    // Bit 0x2 of debug::xflag[14] switches queue tracing on, and the old value is restored after
    // the block.
    const int prev = debug::xflag[14];
    debug::xflag[14] = 0x2;
    {
        tracecapture trace;
        ctl_queuep q = newqueue("traced");
        q->enqueue(newmsg());
        ctl_messagep m;
        ctl_queuep c;
        q->dequeue(m, c, 1);
        q->terminate(false);
        q->dequeue(m, c, 1);
        EXPECT_TRUE(trace.has("ctl_queue(traced): new queue"));
        EXPECT_TRUE(trace.has("ctl_queue::enqueue(traced) ret:enqueued_ret   "));
        EXPECT_TRUE(trace.has("ctl_queue::dequeue(traced) DONE conn:"));
        EXPECT_TRUE(trace.has("ctl_queue::dequeue(traced) terminated queue with ret = 4!"));
        EXPECT_TRUE(trace.has("ctl_queue::terminate(traced) done"));
        // Dropping the last handle destroys the queue inside the capture's scope, so its
        // destructor trace is captured too.
        q.free();
        EXPECT_TRUE(trace.has("~ctl_queue(traced): done"));
    }
    debug::xflag[14] = prev;
}

}  // namespace
