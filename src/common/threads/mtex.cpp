/*
 * Wraps POSIX thread primitives: mtex over a pthread mutex, and uevent, an auto- or manual-reset
 * event built from an mtex, a condition variable and a linked list of waiting threads. It also
 * wraps an unnamed or named POSIX semaphore, and a condition variable used with an mtex. When
 * thread_wait_debug_timeout is non-zero, the untimed mtex lock and the untimed condition wait
 * become repeated timed attempts. Each attempt ends at the clock thread's second, and each expiry
 * is logged. Failures go to debug messages and failed verifications. The timed mtex lock and
 * semaphore::wait return true when nothing was obtained, while wait_for_set returns true when the
 * event was obtained.
 */
#include "common/threads/mtex.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "common/threads/clockthread.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/threads/threadbase.h"
#include "common/time/timer.h"
#include "common/strings/ustring.h"

// The debug time-out in seconds; 0, the start value, keeps every untimed lock and wait a plain
// blocking call.
unsigned thread_wait_debug_timeout = 0;

namespace {

// The switch is set by the clock thread's constructor while other threads
// may be locking.
unsigned debugtimeout() { return __atomic_load_n(&thread_wait_debug_timeout, __ATOMIC_RELAXED); }

// End of one attempt of a debug-timed wait: the clock thread's second
// plus the debug time-out.
void dbendtime(timespec& out) { clockthread::getdbendtime(&out); }

// The text of an error number returned by a POSIX thread call.
ustring errtext(int err) { return platerror(platerror::use_clib, err).description(); }

// Reports a non-zero return as a failed verification, with the caller's file and line passed in
// through PN_VERIFY_RET.
void verifyret(int ret, const char* file, int line) { debug::verify(ret == 0, "ret == 0", file, line); }

}  // namespace

#define PN_VERIFY_RET(ret) verifyret((ret), __FILE__, __LINE__)

// ---- mtex ----------------------------------------------------------------

mtex::mtex(bool recursive) {
    pthread_mutexattr_t attr;
    int ret = pthread_mutexattr_init(&attr);
    PN_VERIFY_RET(ret);
    // An error-checking mutex gives EDEADLK when its owner locks it again and an error when
    // another thread unlocks it, instead of hanging; a recursive one counts the nested locks of
    // its owner.
    ret = pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    PN_VERIFY_RET(ret);
    ret = pthread_mutex_init(&mut, &attr);
    PN_VERIFY_RET(ret);
    // The mutex keeps its attributes after init, so the attribute object can be destroyed here.
    pthread_mutexattr_destroy(&attr);
}

mtex::~mtex() {
    int ret = pthread_mutex_destroy(&mut);
    if (ret != 0) {
        debug::msg("mtex::~mtex, pthread_mutex_destroy returned %s", errtext(ret).tostr());
        PN_VERIFY_RET(ret);
    }
}

void mtex::lock() const {
    int ret;
    // With the switch on, each attempt that expires logs a backtrace message with its number and
    // tries again with a fresh end time, so a hang shows in the log while the call still never
    // gives up.
    if (debugtimeout() != 0) {
        for (int iter = 1;; ++iter) {
            timespec end;
            dbendtime(end);
            ret = pthread_mutex_timedlock(&mut, &end);
            if (ret != ETIMEDOUT) break;
            debug::bt_msg("mtex::lock timeout=%d this=%p iter=%d", static_cast<int>(debugtimeout()),
                          static_cast<const void*>(this), iter);
        }
    } else {
        ret = pthread_mutex_lock(&mut);
    }
    // Any other failure, such as EDEADLK when the owner relocks an error-checking mutex, is logged
    // and verified, and the mutex is then not held.
    if (ret != 0) {
        debug::bt_msg("mtex::lock, pthread_mutex_lock returned %s", errtext(ret).tostr());
        PN_VERIFY_RET(ret);
    }
}

bool mtex::lock(timespec* endtime) const {
    // endtime is an absolute time; a zero second fails the verification.
    PN_VERIFY(endtime->tv_sec != 0);
    int ret = pthread_mutex_timedlock(&mut, endtime);
    // Returns false when the lock was taken and true when it was not, by time-out or by error.
    if (ret == 0) return false;
    if (ret == ETIMEDOUT) return true;
    debug::bt_msg("mtex::lock, pthread_mutex_lock returned %s", errtext(ret).tostr());
    PN_VERIFY_RET(ret);
    // The lock was not taken: the caller must not go on as its owner (and
    // must not unlock what an outer scope of its own may hold).
    return true;
}

bool mtex::lock(int ms) const {
    timespec end;
    // Turns ms into an absolute end time counted from now.
    threadbase::timeout_time(ms, end);
    return lock(&end);
}

void mtex::unlock() const {
    int ret = pthread_mutex_unlock(&mut);
    // EINVAL is ignored without a message; other errors, such as an unlock by a thread that does
    // not own an error-checking mutex, are logged.
    if (ret == 0 || ret == EINVAL) return;
    debug::msg("mtex::unlock, pthread_mutex_unlock returned %s", errtext(ret).tostr());
    PN_VERIFY_RET(ret);
}

void mtex::unlockquietly() const { pthread_mutex_unlock(&mut); }

bool mtex::islocked() const {
    // Taking the lock shows that it was free, and it is given back at once; the answer may be out
    // of date as soon as it is returned.
    int ret = pthread_mutex_trylock(&mut);
    if (ret == 0) {
        ret = pthread_mutex_unlock(&mut);
        PN_VERIFY_RET(ret);
        return false;
    }
    // A recursive mutex that the calling thread already holds is taken again by trylock, so for it
    // the answer is false.
    if (ret == EAGAIN || ret == EBUSY || ret == EDEADLK) return true;
    debug::msg("mtex::islocked pthread_mutex_trylock returned %d: %s", ret, errtext(ret).tostr());
    return false;
}

double mtex::starttime() { return timer::now(); }

// ---- uevent --------------------------------------------------------------

uevent::uevent(bool manual_reset, bool initialize_set)
    : mut(false), manual_reset(manual_reset), is_signaled(initialize_set ? 1 : 0), waiting_threads(0),
      waiters(nullptr) {
    // mut(false) makes the guard an error-checking mutex; wait_for_set waits on cond with the
    // pthread mutex inside it.
    int ret = pthread_cond_init(&cond, nullptr);
    PN_VERIFY_RET(ret);
}

uevent::~uevent() { pthread_cond_destroy(&cond); }

unsigned long uevent::release(bool all) {
    unsigned long n = 0;
    // Called with mut held. Waiters are marked oldest first, since wait_for_set appends to the
    // tail, and those already released are skipped.
    for (waiter* w = waiters; w != nullptr; w = w->next) {
        if (w->released) continue;
        w->released = true;
        ++n;
        if (!all) break;
    }
    return n;
}

bool uevent::wait_for_set(unsigned long ms) {
    const bool timed = ms != infinite_timeout;
    timespec end{};
    // A negative count that came in through the unsigned parameter stays
    // negative and ends at once; counts above 2^31 are long waits.
    if (timed) threadbase::timeout_time(static_cast<long long>(ms), end);

    mut.lock();
    // A pending signal is taken at once; an auto-reset event consumes it, so each set lets only
    // one waiter through.
    if (is_signaled) {
        if (!manual_reset) is_signaled = 0;
        mut.unlock();
        return true;
    }

    // Join the end of the waiter list.
    waiter self{nullptr, nullptr, false};
    waiter** tail = &waiters;
    // The walk records the last node as prev, which keeps the list doubly linked.
    while (*tail != nullptr) {
        self.prev = *tail;
        tail = &(*tail)->next;
    }
    *tail = &self;
    ++waiting_threads;

    int ret = 0;
    // The loop absorbs spurious wake-ups and broadcasts meant for other waiters; any error, the
    // time-out included, ends it.
    while (!self.released) {
        ret = timed ? pthread_cond_timedwait(&cond, &mut.mut, &end) : pthread_cond_wait(&cond, &mut.mut);
        if (ret != 0) break;
    }
    // Read after the loop, so a waiter released just as its wait timed out still reports success.
    const bool released = self.released;

    // Unlinked before mut is released, so release never reaches this frame after the function
    // returns.
    if (self.prev != nullptr)
        self.prev->next = self.next;
    else
        waiters = self.next;
    if (self.next != nullptr) self.next->prev = self.prev;
    --waiting_threads;
    mut.unlock();

    if (!released && ret != ETIMEDOUT) {
#define PN_WAITERR_TEXT "uevent::wait_for_set(%ld) pthread_cond_timedwait returned %d '%s'"
        // Out may not be set up yet, so debug::msg takes the message instead.
        if (Out != nullptr)
            Out->msg(SEV_DEBUG, PN_WAITERR_TEXT, static_cast<long>(ms), ret, strerror(ret));
        else
            debug::msg(PN_WAITERR_TEXT, static_cast<long>(ms), ret, strerror(ret));
#undef PN_WAITERR_TEXT
    }
    return released;
}

void uevent::set() {
    mut.lock();
    // With manual reset the event stays set and every current waiter is released.
    if (manual_reset) {
        is_signaled = 1;
        if (release(true) != 0) pthread_cond_broadcast(&cond);
    } else if (release(false) != 0) {
        // Every waiter wakes and checks its own mark; only the released one leaves.
        pthread_cond_broadcast(&cond);
    } else {
        // With auto reset and nobody waiting, the signal is kept for the next wait_for_set.
        is_signaled = 1;
    }
    mut.unlock();
}

void uevent::reset() {
    mut.lock();
    is_signaled = 0;
    mut.unlock();
}

void uevent::pulse() {
    mut.lock();
    // Releases every waiter (manual reset) or the oldest one (auto reset) without leaving the
    // event set; with no waiter the state stays as it was.
    if (release(manual_reset) != 0) {
        is_signaled = 0;
        pthread_cond_broadcast(&cond);
    }
    mut.unlock();
}

bool uevent::is_set() const {
    mut.lock();
    bool s = is_signaled != 0;
    mut.unlock();
    return s;
}

// ---- semaphore -----------------------------------------------------------

semaphore::semaphore(int init) : m_semp(nullptr) {
    // pshared 0 shares the semaphore only among the threads of this process.
    int ret = sem_init(&sem, 0, static_cast<unsigned>(init));
    PN_VERIFY_RET(ret);
}

semaphore::semaphore(const ustring& name, int init) : m_semp(nullptr) {
    // O_CREAT opens an existing semaphore of that name or creates one; init applies only when it
    // is created.
    sem_t* s = sem_open(name.tostr(), O_CREAT, 0644, static_cast<unsigned>(init));
    if (s != SEM_FAILED && s != nullptr) {
        m_semp = s;
        return;
    }
    debug::msg("sem_open name=%s ret=%p errno=%d", name.tostr(), static_cast<void*>(s), errno);
    debug::verify(false, "m_semp != __null && m_semp != ((sem_t *) 0)", __FILE__, __LINE__);
    // Without a semaphore every later call would work on garbage.
    int ret = sem_init(&sem, 0, static_cast<unsigned>(init));
    PN_VERIFY_RET(ret);
}

semaphore::~semaphore() {
    if (m_semp != nullptr) {
        // sem_close leaves the name in place for other openers.
        int ret = sem_close(m_semp);
        if (ret != 0) {
            debug::msg("sem_close ret=%d errno=%d", ret, errno);
            PN_VERIFY_RET(ret);
        }
    } else {
        int ret = sem_destroy(&sem);
        if (ret != 0) {
            debug::msg("sem_destroy ret=%d errno=%d", ret, errno);
            PN_VERIFY_RET(ret);
        }
    }
}

void semaphore::signal(int n) {
    // A set m_semp selects the named semaphore, otherwise the one inside the object.
    sem_t* s = m_semp != nullptr ? m_semp : &sem;
    // An n of 0 or less posts nothing.
    for (int i = 0; i < n; ++i) {
        int ret = sem_post(s);
        PN_VERIFY_RET(ret);
    }
}

bool semaphore::wait(int ms) {
    sem_t* s = m_semp != nullptr ? m_semp : &sem;
    int ret;
    // An ms of 0 waits with no limit; it does not poll.
    if (ms == 0) {
        do ret = sem_wait(s);
        while (ret != 0 && errno == EINTR);
        // Returns false when a count was taken; clockthread's loop reads true as its 500 ms having
        // passed.
        if (ret == 0) return false;
        debug::msg("sem_wait ret=%d errno=%d", ret, errno);
    } else {
        timespec end;
        // The end time is fixed before the loop, so retries after EINTR do not lengthen the wait.
        threadbase::timeout_time(ms, end);
        do ret = sem_timedwait(s, &end);
        while (ret != 0 && errno == EINTR);
        if (ret == 0) return false;
        if (errno == ETIMEDOUT) return true;
        debug::msg("sem_timedwait(%d) ret=%d errno=%d", ms, ret, errno);
    }
    PN_VERIFY_RET(ret);
    // Nothing was taken: the caller must not act as if it had a count.
    return true;
}

bool semaphore::willblock() {
    sem_t* s = m_semp != nullptr ? m_semp : &sem;
    // True only when trywait fails with EAGAIN; any other error gives false.
    return sem_trywait(s) != 0 && errno == EAGAIN;
}

// ---- condition -----------------------------------------------------------

condition::condition() {
    int ret = pthread_cond_init(&cond, nullptr);
    PN_VERIFY_RET(ret);
}

condition::~condition() { pthread_cond_destroy(&cond); }

void condition::signal() { pthread_cond_signal(&cond); }

void condition::broadcast() { pthread_cond_broadcast(&cond); }

int condition::wait(mtex& m, const timespec& endtime) {
    // endtime is absolute and the caller must hold m; the result is the pthread code, ETIMEDOUT
    // once that time has passed.
    PN_VERIFY(endtime.tv_sec != 0);
    return pthread_cond_timedwait(&cond, &m.mut, &endtime);
}

int condition::wait(mtex& m, semaphore* s) {
    // A non-null s selects the plain wait even with the switch on; s is used for nothing else.
    if (debugtimeout() == 0 || s != nullptr) return pthread_cond_wait(&cond, &m.mut);
    // The result is 0 or an error other than ETIMEDOUT; 0 may be a spurious wake-up, so callers
    // recheck their condition.
    for (int iter = 1;; ++iter) {
        timespec end;
        dbendtime(end);
        int ret = pthread_cond_timedwait(&cond, &m.mut, &end);
        if (ret != ETIMEDOUT) return ret;
        debug::bt_msg("condition::wait timeout=%d this=%p iter=%d", static_cast<int>(debugtimeout()),
                      static_cast<const void*>(this), iter);
    }
}

int condition::wait(mtex& m, int ms) {
    // An ms of 0 means no limit, debug-timed when the switch is on.
    if (ms == 0) return wait(m, static_cast<semaphore*>(nullptr));
    timespec end;
    threadbase::timeout_time(ms, end);
    return wait(m, end);
}
