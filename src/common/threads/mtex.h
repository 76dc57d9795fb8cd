// The blocking primitives every piece of concurrent code stands on, each a
// thin class over one POSIX object: a mutex (recursive or error-checking)
// with its scope guards, an event with manual or automatic reset, a counting
// semaphore and a condition variable.
//
// Unexpected errors of the system calls are written to the trace log and
// verified ("ret == 0"); the verification logs and returns, so the operation
// goes on. Results the POSIX layer gives in normal operation (time-outs,
// EINVAL on unlock, EINTR on semaphore waits, busy on a probe) are results
// of the interface.
//
// Every operation may be called from any thread. Time-outs are milliseconds.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include "common/memory/safepool.h"

// Seconds; 0 = off. When set, the untimed waits of mtex::lock() and
// condition::wait(mtex&, semaphore*) become endless loops of timed waits that
// log each attempt that runs out. Set by the clock thread only, while other
// threads may be waiting: it is read and written with relaxed atomics.
extern unsigned thread_wait_debug_timeout;

class condition;
class uevent;
class ustring;

// ---- mutex ---------------------------------------------------------------
// Recursive: the owner may lock again and must unlock as often.
// Error-checking: re-locking by the owner and unlocking by a non-owner fail
// with an error code instead of hanging or succeeding.
// Locking does not change the mutex's value, so the lock members are const:
// a const mtex* can be guarded by a condscope.
class mtex {
public:
    explicit mtex(bool recursive);
    ~mtex();
    mtex(const mtex&) = delete;
    mtex& operator=(const mtex&) = delete;

    // ---- locking ----
    // Waits without limit (see thread_wait_debug_timeout).
    void lock() const;
    // Waits until the absolute real-time instant *endtime.
    // Returns true when the lock was NOT taken (time-out or error), false
    // when it was. REQUIRES: endtime->tv_sec != 0.
    bool lock(timespec* endtime) const;
    // As above with the end time now plus ms milliseconds.
    bool lock(int ms) const;
    // Releases. EINVAL is accepted silently; other errors are verified.
    void unlock() const;
    // Releases and ignores every error.
    void unlockquietly() const;
    // Probes without waiting: true when another owner holds it, or when the
    // caller holds an error-checking mutex. The probe lock is released again.
    bool islocked() const;

    // ---- lock timing (switched off in this system) ----
    void trace(bool) {}
    void timeit() {}
    void inittime() {}
    void termtime() {}
    void endtime(double) {}
    void stats(double& totaltime, int& count) const { totaltime = 0; count = 0; }
    static bool hastimedlocks() { return true; }
    // Current time in seconds since the epoch.
    static double starttime();

private:
    friend class condition;
    friend class uevent;

    mutable pthread_mutex_t mut;

    PN_POOLED_ALLOC(mtex)
};

// A recursive mtex.
class recursive_mutex : public mtex {
public:
    recursive_mutex() : mtex(true) {}
};

// ---- scope guards --------------------------------------------------------
// Locks in the constructor and unlocks in the destructor when do_lock_unlock,
// so the lock is released on every way out of the scope.
class condscope {
public:
    condscope(const mtex* m, bool do_lock_unlock) : mut(m), do_lock_unlock(do_lock_unlock) {
        if (do_lock_unlock) mut->lock();
    }
    condscope(const mtex& m, bool do_lock_unlock) : condscope(&m, do_lock_unlock) {}
    ~condscope() {
        if (do_lock_unlock) mut->unlock();
    }
    condscope(const condscope&) = delete;
    condscope& operator=(const condscope&) = delete;

private:
    const mtex* mut;
    bool do_lock_unlock;
};

// Guards an optional mutex: locks only when m is not null.
class ptrscope : public condscope {
public:
    explicit ptrscope(const mtex* m) : condscope(m, m != nullptr) {}
};

// ---- event ---------------------------------------------------------------
// Manual reset: set() releases every waiter, and every wait returns true
// until reset(). Automatic reset: one release consumes one set(); a set()
// while threads wait releases exactly one of them.
class uevent {
public:
    enum : unsigned long { infinite_timeout = 4294967295UL };

    uevent(bool manual_reset, bool initialize_set);
    ~uevent();
    uevent(const uevent&) = delete;
    uevent& operator=(const uevent&) = delete;

    // Returns true when the event was set or the caller was released, false on
    // time-out or error. 0 only tests the state; infinite_timeout never ends;
    // a negative count passed in (it arrives above 2^63) times out at once.
    bool wait_for_set(unsigned long ms);
    void set();
    void reset();
    // Releases the threads waiting now (one on an automatic-reset event) and
    // leaves the event unset; with no waiter it changes nothing.
    void pulse();
    bool is_set() const;

private:
    // One per thread inside wait_for_set, on that thread's stack, so a
    // release is never mistaken for a spurious wake-up or taken by a thread
    // that arrived after it.
    struct waiter {
        waiter* next;
        waiter* prev;
        bool released;
    };
    // Marks waiters released (all, or the oldest unreleased one); returns
    // how many. REQUIRES: mut held.
    unsigned long release(bool all);

    mtex mut;  // error-checking; guards the fields below
    pthread_cond_t cond;  // what waiters sleep on, with mut
    const bool manual_reset;
    int is_signaled;
    unsigned long waiting_threads;
    waiter* waiters;  // oldest first

    PN_POOLED_ALLOC(uevent)
};

// ---- semaphore -----------------------------------------------------------
class semaphore {
public:
    // Unnamed, process-private, with the initial count init.
    explicit semaphore(int init);
    // Opens or creates (mode 0644) the named semaphore name with the initial
    // count init; the name is never unlinked. When it cannot be opened the
    // failure is reported and the object falls back to a process-private
    // count, so it stays usable.
    semaphore(const ustring& name, int init);
    ~semaphore();
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    // Posts n times.
    void signal(int n = 1);
    // Takes one count. ms = 0 waits without limit; a signal delivered to the
    // waiting thread does not end the wait. Returns true when nothing was
    // taken (time-out or error), false when a count was taken.
    bool wait(int ms);
    // Tries to take one count without waiting: true when none was available,
    // false when one has been taken.
    bool willblock();

private:
    sem_t* m_semp;  // a named semaphore, or null
    sem_t sem;      // used when m_semp is null

    PN_HEAP_ALLOC(semaphore)
};

// ---- condition variable --------------------------------------------------
// Used with an mtex that the caller holds; results are the POSIX results
// (0, ETIMEDOUT, ...).
class condition {
public:
    condition();
    ~condition();
    condition(const condition&) = delete;
    condition& operator=(const condition&) = delete;

    void signal();
    void broadcast();
    // Timed wait to the absolute real-time instant. REQUIRES: endtime.tv_sec != 0.
    int wait(mtex& m, const timespec& endtime);
    // Untimed wait. A non-null semaphore (otherwise unused) keeps the wait out
    // of the debug time-out loop.
    int wait(mtex& m, semaphore* s);
    // ms = 0: the untimed wait without semaphore; else a timed wait.
    int wait(mtex& m, int ms);

private:
    pthread_cond_t cond;

    PN_POOLED_ALLOC(condition)
};
