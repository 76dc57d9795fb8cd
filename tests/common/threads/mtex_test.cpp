// ctest-label: threads

#include "common/threads/mtex.h"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/strings/ustring.h"
#include "support/slowmachine.h"
#include "support/tracecapture.h"

namespace {

using namespace std::chrono_literals;

// Whether the thread sleeps in a futex: a mutex, semaphore or condition
// wait (or a thread start that has not yet got to one).
bool asleep(pid_t tid) { return sleepsin(tid, {SYS_futex}); }

// Runs f on another thread and waits for it.
template <class F>
void onother(F f) {
    std::thread t(f);
    t.join();
}

// Holds a mutex on another thread until release() is called.
class holder {
public:
    explicit holder(const mtex& m) : t([this, &m] {
          m.lock();
          held = true;
          while (!done) std::this_thread::sleep_for(1ms);
          m.unlock();
      }) {
        while (!held) std::this_thread::sleep_for(1ms);
    }
    void release() {
        done = true;
        if (t.joinable()) t.join();
    }
    ~holder() { release(); }

private:
    std::atomic<bool> held{false}, done{false};
    std::thread t;
};

// ---- mtex ----------------------------------------------------------------

TEST(Mtex, TimedLockReportsTimeoutAsTrue) {
    for (bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "recursive" : "error-checking");
        mtex m(recursive);
        {
            holder h(m);
            onother([&] { EXPECT_TRUE(m.lock(20)); });
            timespec past{1, 0};  // long gone: a probe
            onother([&] { EXPECT_TRUE(m.lock(&past)); });
        }
        EXPECT_FALSE(m.lock(20));
        m.unlock();
    }
}

TEST(Mtex, IsLockedProbesWithoutTakingTheLock) {
    mtex ec(false), rec(true);
    EXPECT_FALSE(ec.islocked());
    EXPECT_FALSE(ec.islocked());  // the probe released what it took
    ec.lock();
    EXPECT_TRUE(ec.islocked());  // the caller's own hold counts
    onother([&] { EXPECT_TRUE(ec.islocked()); });
    ec.unlock();
    onother([&] { EXPECT_FALSE(ec.islocked()); });

    rec.lock();
    EXPECT_FALSE(rec.islocked());  // a recursive try by the owner succeeds
    onother([&] { EXPECT_TRUE(rec.islocked()); });
    rec.unlock();
}

TEST(Mtex, RecursiveMutexNeedsAsManyUnlocks) {
    recursive_mutex m;
    m.lock();
    m.lock();
    m.unlock();
    onother([&] { EXPECT_TRUE(m.islocked()); });
    m.unlock();
    onother([&] { EXPECT_FALSE(m.islocked()); });
}

// ctest-case-label: notsan (unlocks another thread's mutex on purpose, which ThreadSanitizer reports as an error)
TEST(Mtex, UnlockByNonOwnerEndsInVerification) {
    mtex m(false);
    m.lock();
    testing::internal::CaptureStderr();
    onother([&] { m.unlock(); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mtex::unlock, pthread_mutex_unlock returned code 1: "), std::string::npos) << err;
    EXPECT_NE(err.find("assert error (ret == 0)"), std::string::npos) << err;
    // The owner still holds it.
    onother([&] { EXPECT_TRUE(m.islocked()); });

    testing::internal::CaptureStderr();
    onother([&] { m.unlockquietly(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    m.unlock();
}

TEST(Mtex, RelockByOwnerIsNotReportedAsTaken) {
    mtex m(false);
    m.lock();
    testing::internal::CaptureStderr();
    // A false result would tell the caller it owns a second hold and may
    // unlock, which would release the outer scope's lock.
    EXPECT_TRUE(m.lock(50));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mtex::lock, pthread_mutex_lock returned"), std::string::npos) << err;
    EXPECT_NE(err.find("assert error (ret == 0)"), std::string::npos) << err;
    m.unlock();
    onother([&] { EXPECT_FALSE(m.islocked()); });
}

TEST(Mtex, ScopesLockOnlyWhenAsked) {
    mtex m(false);
    {
        condscope s(m, true);
        onother([&] { EXPECT_TRUE(m.islocked()); });
        try {
            ptrscope inner(nullptr);  // no mutex: nothing to do
            throw 1;
        } catch (int) {
        }
    }
    onother([&] { EXPECT_FALSE(m.islocked()); });
    {
        condscope s(&m, false);
        onother([&] { EXPECT_FALSE(m.islocked()); });
    }
    try {
        ptrscope s(&m);
        onother([&] { EXPECT_TRUE(m.islocked()); });
        throw 1;
    } catch (int) {
    }
    onother([&] { EXPECT_FALSE(m.islocked()); });
}

TEST(Mtex, DebugTimeoutLogsEachAttemptUntilTheLockComes) {
    mtex m(false);
    std::string err;
    char want[64];
    snprintf(want, sizeof want, "mtex::lock timeout=1 this=%p iter=1", static_cast<void*>(&m));
    {
        holder h(m);
        thread_wait_debug_timeout = 1;
        tracecapture trace;
        testing::internal::CaptureStderr();
        // Each attempt lasts at most one second; the holder lets go only
        // once the first attempt has timed out and said so.
        std::thread late([&] {
            eventually([&] { return trace.has(want); });
            h.release();
        });
        m.lock();
        err = testing::internal::GetCapturedStderr();
        thread_wait_debug_timeout = 0;
        late.join();
    }
    EXPECT_NE(err.find(want), std::string::npos) << err;
    m.unlock();
}

// ---- semaphore -----------------------------------------------------------

TEST(Semaphore, WaitTakesCountsAndReportsTimeoutAsTrue) {
    semaphore s(1);
    EXPECT_FALSE(s.wait(0));
    EXPECT_TRUE(s.wait(5));
    s.signal(2);
    EXPECT_FALSE(s.wait(5));
    EXPECT_FALSE(s.willblock());  // took the second count
    EXPECT_TRUE(s.willblock());
    EXPECT_TRUE(s.wait(1));
}

// Two objects opened under one name share the count; the initial count
// counts only when the name is created.
TEST(Semaphore, NamedSemaphoresShareTheirCount) {
    std::string name = "/pn_mtex_test_" + std::to_string(getpid());
    sem_unlink(name.c_str());
    {
        semaphore a(ustring(name.c_str()), 1);
        semaphore b(ustring(name.c_str()), 5);
        EXPECT_FALSE(b.wait(5));
        EXPECT_TRUE(a.wait(5));
        a.signal(1);
        EXPECT_FALSE(b.willblock());
        EXPECT_TRUE(a.willblock());
    }
    EXPECT_EQ(sem_unlink(name.c_str()), 0) << "the name stays until unlinked";
}

// A name the system refuses is reported; the object still counts.
TEST(Semaphore, NamedSemaphoreThatCannotBeOpenedIsReported) {
    testing::internal::CaptureStderr();
    semaphore s(ustring("/no/such/dir"), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("sem_open name=/no/such/dir ret="), std::string::npos) << err;
    EXPECT_NE(err.find("assert error (m_semp != __null && m_semp != ((sem_t *) 0))"), std::string::npos) << err;
    EXPECT_FALSE(s.wait(5));
    EXPECT_TRUE(s.wait(1));
}

std::atomic<int> kicks{0};
void onkick(int) { ++kicks; }

TEST(Semaphore, KickDoesNotEndAnUntimedWait) {
    struct sigaction sa {}, old{};
    sa.sa_handler = onkick;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the kick interrupts sem_wait
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

    semaphore s(0);
    std::atomic<bool> returned{false};
    std::atomic<pid_t> tid{0};
    bool timedout = true;
    std::thread waiter([&] {
        tid = gettid();
        timedout = s.wait(0);
        returned = true;
    });
    kicks = 0;
    EXPECT_TRUE(eventually([&] { return tid != 0 && asleep(tid); }));
    // One kick at a time: kicks sent while one is pending would merge.
    for (int i = 1; i <= 5; ++i) {
        pthread_kill(waiter.native_handle(), SIGALRM);
        if (!eventually([i] { return kicks >= i; })) {
            ADD_FAILURE() << "kick " << i << " not handled";
            break;
        }
        // Back to sleep in the wait, or (wrongly) out of it.
        EXPECT_TRUE(eventually([&] { return returned || asleep(tid); }));
        if (returned) {
            ADD_FAILURE() << "kick " << i << " ended the wait";
            break;
        }
    }
    s.signal(1);
    waiter.join();
    EXPECT_FALSE(timedout);
    EXPECT_TRUE(s.willblock()) << "the wait did not take the count it ended with";
    sigaction(SIGALRM, &old, nullptr);
}

// ---- uevent --------------------------------------------------------------

TEST(Uevent, ImmediateTestOfState) {
    struct row {
        const char* name;
        bool manual, initset;
        bool first, second;  // results of two zero-time waits
    };
    const row rows[] = {
        {"manual unset", true, false, false, false},
        {"manual set stays set", true, true, true, true},
        {"auto unset", false, false, false, false},
        {"auto set is consumed", false, true, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        uevent e(r.manual, r.initset);
        EXPECT_EQ(e.wait_for_set(0), r.first);
        EXPECT_EQ(e.wait_for_set(0), r.second);
    }
}

TEST(Uevent, ManualSetAndReset) {
    uevent e(true, false);
    e.set();
    EXPECT_TRUE(e.wait_for_set(uevent::infinite_timeout));
    EXPECT_TRUE(e.is_set());
    e.reset();
    EXPECT_FALSE(e.wait_for_set(5));
    EXPECT_FALSE(e.is_set());
}

// Starts a thread that runs f and tells its id.
template <class F>
std::thread withtid(std::atomic<pid_t>& tid, F f) {
    return std::thread([&tid, f] {
        tid = gettid();
        f();
    });
}

TEST(Uevent, SetReleasesAnInfiniteWaitOnAnotherThread) {
    uevent e(true, false);
    std::atomic<int> done{0};
    std::atomic<pid_t> ta{0}, tb{0};
    std::thread a = withtid(ta, [&] { done += e.wait_for_set(uevent::infinite_timeout); });
    std::thread b = withtid(tb, [&] { done += e.wait_for_set(uevent::infinite_timeout); });
    EXPECT_TRUE(eventually([&] { return done > 0 || (ta != 0 && tb != 0 && asleep(ta) && asleep(tb)); }));
    EXPECT_EQ(done, 0);
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(done, 2);
}

TEST(Uevent, AutoResetReleasesOneWaiterPerSet) {
    uevent e(false, false);
    std::atomic<bool> ra{false}, rb{false};
    std::atomic<pid_t> ta{0}, tb{0};
    std::thread a = withtid(ta, [&] { ra = e.wait_for_set(uevent::infinite_timeout); });
    std::thread b = withtid(tb, [&] { rb = e.wait_for_set(uevent::infinite_timeout); });
    EXPECT_TRUE(eventually([&] { return ta != 0 && tb != 0 && asleep(ta) && asleep(tb); }));
    e.set();
    EXPECT_TRUE(eventually([&] { return ra || rb; }));
    // The other sleeps on in its wait (or, wrongly, comes out of it too).
    const std::atomic<bool>& other = ra ? rb : ra;
    const pid_t othertid = ra ? tb : ta;
    EXPECT_TRUE(eventually([&] { return other || asleep(othertid); }));
    EXPECT_FALSE(other);  // the other keeps waiting
    e.set();
    a.join();
    b.join();
    EXPECT_TRUE(ra && rb);
    EXPECT_FALSE(e.wait_for_set(0));  // both sets were consumed
}

TEST(Uevent, PulseReleasesOnlyCurrentWaiters) {
    uevent e(true, false);
    e.pulse();  // nobody waits: nothing changes
    EXPECT_FALSE(e.wait_for_set(10));

    std::atomic<bool> released{false};
    std::thread w([&] { released = e.wait_for_set(uevent::infinite_timeout); });
    EXPECT_TRUE(eventually([&] {
        e.pulse();
        return released.load();
    }));
    w.join();
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for_set(0));
}

// ---- condition -----------------------------------------------------------

TEST(Waits, NegativeTimeOutEndsAtOnceWithoutError) {
    // Each wait meets something that never comes: a mutex held elsewhere, a
    // semaphore without counts, an unset event, a condition nobody signals.
    struct row {
        const char* name;
        std::function<bool(int)> timedout;
    };
    mtex held(false);
    holder h(held);
    semaphore empty(0);
    uevent unset(true, false);
    condition cond;
    mtex condmut(false);
    const row rows[] = {
        {"mtex::lock", [&](int ms) { return held.lock(ms); }},
        {"semaphore::wait", [&](int ms) { return empty.wait(ms); }},
        {"uevent::wait_for_set", [&](int ms) { return !unset.wait_for_set(static_cast<unsigned long>(ms)); }},
        {"condition::wait",
         [&](int ms) {
             condmut.lock();
             int ret = cond.wait(condmut, ms);
             condmut.unlock();
             return ret == ETIMEDOUT;
         }},
    };
    for (const row& r : rows) {
        for (int ms : {-1, -999, -1000, -1500, -2147483647 - 1}) {
            SCOPED_TRACE(std::string(r.name) + " " + std::to_string(ms));
            testing::internal::CaptureStderr();
            // A busy machine may stall any one call for a second; a wait
            // that honours the time-out's size takes that long every time.
            bool quick = false;
            for (int tries = 0; tries < 3 && !quick; ++tries) {
                const auto start = std::chrono::steady_clock::now();
                EXPECT_TRUE(r.timedout(ms));
                quick = std::chrono::steady_clock::now() - start < 1s;
            }
            EXPECT_TRUE(quick) << "waited a second or more, three times";
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }
    }
}

TEST(Uevent, WaitsAboveTwoToThe31MillisecondsAreLongWaits) {
    for (unsigned long ms : {2147483647UL, 2147483648UL, 4294967294UL}) {
        SCOPED_TRACE(ms);
        uevent e(true, false);
        std::thread setter([&] {
            std::this_thread::sleep_for(50ms);
            e.set();
        });
        testing::internal::CaptureStderr();
        EXPECT_TRUE(e.wait_for_set(ms));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        setter.join();
    }
}

TEST(Condition, WaitsAcrossThreads) {
    mtex m(false);
    condition c;
    bool ready = false;
    std::thread producer([&] {
        std::this_thread::sleep_for(10ms);
        condscope s(m, true);
        ready = true;
        c.signal();
    });
    m.lock();
    int ret = 0;
    while (!ready && ret == 0) ret = c.wait(m, 0);
    m.unlock();
    producer.join();
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(ready);

    m.lock();
    EXPECT_EQ(c.wait(m, 5), ETIMEDOUT);
    timespec past{1, 0};
    EXPECT_EQ(c.wait(m, past), ETIMEDOUT);
    m.unlock();
}

}  // namespace
