// ctest-label: threads
// Reader/writer lock: a reentrant writer, readers side by side, overdue
// writers and the degenerate form.
#include "common/threads/rwmutex.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/filetest.h"
#include "support/slowmachine.h"
#include "support/tracecapture.h"
#include "support/tracelog.h"

namespace {

// Short waits for a test's length, the defaults back afterwards.
struct shortwaits {
    shortwaits(int writer, int override_) {
        rwmutex::writelocktimeout = writer;
        rwmutex::writelockoverridetimeout = override_;
        rwmutex::readerwaitms = 20;
    }
    ~shortwaits() {
        rwmutex::writelocktimeout = 360000;
        rwmutex::writelockoverridetimeout = 0;
        rwmutex::readerwaitms = 360000;
    }
};

// Runs fn on a thread of its own; whether it finished before that thread
// went to sleep in a wait (a busy machine may take its time either way).
template <class F>
bool finishessoon(std::thread& t, std::atomic<bool>& done, F fn) {
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    t = std::thread([&done, tid, fn] {
        *tid = gettid();
        fn();
        done = true;
    });
    eventually([&] { return done || (*tid != 0 && sleepsin(*tid, {SYS_futex})); });
    return done;
}

TEST(RwMutex, WriterIsReentrantAndMayRead) {
    rwmutex m;
    m.wlock();
    m.wlock();
    m.rlock();
    m.runlock();
    m.wunlock();
    // Still held once: another writer waits.
    std::atomic<bool> done{false};
    std::thread other;
    EXPECT_FALSE(finishessoon(other, done, [&] {
        m.wlock();
        m.wunlock();
    }));
    m.wunlock();
    other.join();
    EXPECT_TRUE(done);
}

TEST(RwMutex, ReadersShareAndAWriterWaitsForThem) {
    shortwaits w(10, 0);
    owntracelog own("rw", false, true);
    rwmutex m;
    m.rlock();
    std::atomic<bool> reader{false};
    std::thread r;
    finishessoon(r, reader, [&] {
        m.rlock();
        m.runlock();
    });
    r.join();  // would hang if the reader were shut out
    EXPECT_TRUE(reader);
    std::atomic<bool> writer{false};
    std::thread wt;
    tracecapture trace;
    std::string out = tracedby([&] {
        EXPECT_FALSE(finishessoon(wt, writer, [&] {
            m.wlock();
            m.wunlock();
        }));
        EXPECT_TRUE(eventually([&] { return trace.has("DEBUG ONLY rwmutex::wlock waiting"); }));
        m.runlock();
        wt.join();
    });
    EXPECT_TRUE(writer);
    EXPECT_NE(out.find("DEBUG ONLY rwmutex::wlock waiting"), std::string::npos) << out;
}

TEST(RwMutex, OverdueWriterHoldsBackNewReadersOnly) {
    // The writer stays overdue until this thread lets go.
    shortwaits w(10, patience_ms);
    owntracelog own("rw", false, true);
    tracecapture trace;
    rwmutex m;
    m.rlock();  // held by this thread throughout
    std::atomic<bool> writer{false};
    std::thread wt;
    std::string out = tracedby([&] {
        EXPECT_FALSE(finishessoon(wt, writer, [&] {
            m.wlock();
            m.wunlock();
        }));
        EXPECT_TRUE(eventually([&] { return trace.has("DEBUG ONLY rwmutex::wlock exceeded threshold"); }));
        // The writer is overdue now: a new reader waits, one inside does not.
        std::atomic<bool> newreader{false};
        std::thread nr;
        EXPECT_FALSE(finishessoon(nr, newreader, [&] {
            m.rlock();
            m.runlock();
        }));
        m.rlock();
        m.runlock();
        m.runlock();
        wt.join();
        nr.join();
        EXPECT_TRUE(newreader);
    });
    EXPECT_TRUE(writer);
    EXPECT_NE(out.find("DEBUG ONLY rwmutex::wlock exceeded threshold"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG ONLY rwmutex::wlock acquired via override"), std::string::npos) << out;
}

TEST(RwMutex, DegenerateIsOneRecursiveMutex) {
    rwmutex m(true);
    m.rlock();
    m.wlock();  // the same thread: recursive
    m.wunlock();
    std::atomic<bool> done{false};
    std::thread other;
    // Another reader is shut out as well: it is a mutex, not a shared lock.
    EXPECT_FALSE(finishessoon(other, done, [&] {
        m.rlock();
        m.runlock();
    }));
    m.runlock();
    other.join();
    EXPECT_TRUE(done);
}

TEST(RwMutex, UnbalancedUnlocksFailVerification) {
    rwmutex m;
    EXPECT_EQ(verifyfailures([&] { m.runlock(); }), 1);
    EXPECT_EQ(verifyfailures([&] { m.wunlock(); }), 1);
    // Nothing changed: the lock still works.
    m.wlock();
    m.wunlock();
}

TEST(RwMutex, BlockNewReadersAndScopes) {
    rwmutex_blocknewreaders m;
    {
        rscope r(m);
        rscope again(r);  // two read locks
        std::atomic<bool> reader{false};
        std::thread t;
        finishessoon(t, reader, [&] { rscope inner(m); });
        t.join();  // would hang if readers were shut out
        EXPECT_TRUE(reader);
    }
    rwmutctx ctx;
    ctx.mut = &m;
    ctx.iswrite = true;
    std::atomic<bool> reader{false};
    std::thread t;
    {
        rscope w(ctx);
        EXPECT_FALSE(finishessoon(t, reader, [&] { rscope inner(m); }));
    }
    // Leaving the scope released the write lock.
    t.join();
    EXPECT_TRUE(reader);
}

}  // namespace
