#include "common/threads/clockthread.h"

#include "common/log/debug.h"
#include "common/time/timer.h"

time_t clockthread::now = clockthread::systime();
int clockthread::dbtimeout = 0;
safeint clockthread::runcount;

clockthread::clockthread(int timeout) : threadbase(ustring("clk")), sem(0) {
    dbtimeout = timeout;
    settime();
    // Other threads read the switch in every untimed lock and wait.
    __atomic_store_n(&thread_wait_debug_timeout, static_cast<unsigned>(timeout), __ATOMIC_RELAXED);
}

clockthread::~clockthread() {
    // The body waits on sem: it must be gone before sem is.
    terminate();
    wait();
}

void clockthread::body() {
    const bool first = runcount++ == 0;
    debug::verify(first, "runcount++ == 0", __FILE__, __LINE__);
    if (!first) {
        --runcount;
        return;
    }
    while (sem.wait(500)) settime();
    --runcount;
}

void clockthread::terminate() { sem.signal(1); }

void clockthread::getdbendtime(timespec* dbendtime) {
    // A clock that is not running stands still; its second would put every
    // attempt in the past and turn a debug-timed wait into a busy loop.
    // The clock that the timed waits hold their end against, not time():
    // its coarse copy lags a few milliseconds behind just after a second
    // turns, which would end a one-second attempt at once.
    const time_t second = runcount.value() > 0 ? getnow() : static_cast<time_t>(timer::now());
    dbendtime->tv_sec = second + static_cast<time_t>(__atomic_load_n(&thread_wait_debug_timeout, __ATOMIC_RELAXED));
    dbendtime->tv_nsec = 0;
}

time_t clockthread::systime() { return static_cast<time_t>(timer::now() + 0.5); }

void clockthread::settime() { __atomic_store_n(&now, systime(), __ATOMIC_RELAXED); }

time_t clockthread::getnow() { return __atomic_load_n(&now, __ATOMIC_RELAXED); }
