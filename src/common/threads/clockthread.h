// The clock thread "clk": a coarse process-wide clock in whole seconds,
// refreshed every half second, for the debug time-out of the untimed lock
// and condition waits. Constructing one switches that time-out on
// (thread_wait_debug_timeout); each attempt of such a wait then ends at the
// clock's second plus the time-out (getdbendtime).
//
// At most one clock thread runs in a process. `now` is written by the
// running clock thread and read by any thread without a lock: every access
// goes through settime() and getnow(), which make it atomic.
#pragma once

#include <time.h>

#include "common/threads/mtex.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/threads/threadbase.h"

class clockthread : public threadbase {
public:
    // ---- construction ----
    // Description "clk"; refreshes now and sets thread_wait_debug_timeout
    // to dbtimeout (seconds).
    explicit clockthread(int dbtimeout);
    // Ends a running clock (terminate) and joins it before its semaphore
    // goes away.
    ~clockthread() override;

    // ---- operations ----
    // Refreshes now every 500 ms until terminate(). A second clock thread
    // fails its verification and ends at once.
    void body() override;
    // Ends the running body.
    void terminate();

    // ---- the clock ----
    // The end of one attempt of a debug-timed wait: the clock's second (the
    // current second while no clock thread runs) plus
    // thread_wait_debug_timeout seconds, 0 nanoseconds.
    static void getdbendtime(timespec* dbendtime);
    // The current time in seconds, rounded to the nearest second.
    static time_t systime();
    // now := systime().
    static void settime();
    // The clock's second (relaxed atomic read of now).
    static time_t getnow();

    // The debug time-out given to the last constructor.
    static int dbtimeout;
    // Clock threads running (0 or 1).
    static safeint runcount;

private:
    // Set when the program starts, then by the running clock thread.
    static time_t now;

    semaphore sem;

    PN_HEAP_ALLOC_TAG(clockthread, "clockthread")
};
