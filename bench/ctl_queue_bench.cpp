// Control message queues across two threads against a std::deque guarded by
// a mutex and a condition variable, the queue a user would write instead.
// Each side has an answering thread that takes every request from its
// request queue and puts the same message on the request's reply queue, as a
// manager answers; the benchmark thread sends `inflight` requests with its
// own reply queue, then takes the answers. inflight 1 is a ping-pong (each
// pair waits for the other thread), 100 lets both threads run ahead.
//
// Reported (see support/peer.h): ctl_queue_ns and deque_ns, nanoseconds per
// request/answer pair; x_deque, the deque's time / ours (above 1: we are
// faster).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/memory/safepool.h"
#include "pnclient/ctl_queue.h"
#include "support/peer.h"

namespace {

// The plain peer: a message and the queue for its answer.
class lockedqueue {
public:
    void push(const ctl_messagep& m, lockedqueue* reply) {
        {
            std::lock_guard<std::mutex> hold(mut);
            items.emplace_back(m, reply);
        }
        ready.notify_one();
    }
    // False once closed and empty.
    bool pop(ctl_messagep& m, lockedqueue*& reply) {
        std::unique_lock<std::mutex> hold(mut);
        ready.wait(hold, [this] { return !items.empty() || closed; });
        if (items.empty()) return false;
        m = std::move(items.front().first);
        reply = items.front().second;
        items.pop_front();
        return true;
    }
    void close() {
        {
            std::lock_guard<std::mutex> hold(mut);
            closed = true;
        }
        ready.notify_all();
    }

private:
    std::mutex mut;
    std::condition_variable ready;
    std::deque<std::pair<ctl_messagep, lockedqueue*>> items;
    bool closed = false;
};

void BM_ctl_queue_pairs(benchmark::State& st) {
    const int inflight = static_cast<int>(st.range(0));
    const int rounds = inflight == 1 ? 200 : 10;
    ctl_messagep msg(new ctl_message(ctl_message::type(ctl_message::type::sessionprogress)));

    ctl_queuep requests(new ctl_queue(ustring("bench-requests"), 1, 0));
    ctl_queuep answers(new ctl_queue(ustring("bench-answers"), 1, 0));
    std::thread ours([requests] {
        ctl_messagep m;
        ctl_queuep c;
        while (requests->dequeue(m, c, 0) == ctl_queue::dequeued_ret) c->enqueue(m);
        m.free();
        c.free();
        safepoolthreadend();
    });

    lockedqueue theirrequests, theiranswers;
    std::thread theirs([&theirrequests] {
        ctl_messagep m;
        lockedqueue* c = nullptr;
        while (theirrequests.pop(m, c)) c->push(m, nullptr);
        m.free();
        safepoolthreadend();
    });

    peer::run(
        st, rounds, inflight, "ctl_queue", "deque",
        [&] {
            for (int i = 0; i < inflight; ++i) requests->enqueue(msg, answers);
            ctl_messagep m;
            ctl_queuep c;
            for (int i = 0; i < inflight; ++i)
                if (answers->dequeue(m, c, 60) != ctl_queue::dequeued_ret) st.SkipWithError("no answer");
        },
        [&] {
            for (int i = 0; i < inflight; ++i) theirrequests.push(msg, &theiranswers);
            ctl_messagep m;
            lockedqueue* c = nullptr;
            for (int i = 0; i < inflight; ++i) theiranswers.pop(m, c);
        });

    requests->terminate(false);
    theirrequests.close();
    ours.join();
    theirs.join();
}

BENCHMARK(BM_ctl_queue_pairs)->Arg(1)->Arg(100)->UseManualTime();

}  // namespace
