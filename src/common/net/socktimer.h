// The connect watchdog: a thread that guards one blocking connect with a
// time-out. Used as: construct for the socket and the seconds, start(),
// connect, complete(), destroy. When the time runs out first, the watchdog
// shuts the socket down, which aborts the pending connect, and sends
// SIGALRM to the connecting thread (sock::catchSIGALRM must be installed),
// which ends a blocked call with EINTR; complete() then reports true.
//
// The descriptor stays open and remains the caller's to close: closing it
// here could close a number the caller's thread, or another thread, has
// meanwhile reused.
//
// Threads: constructed, completed and destroyed by the connecting thread;
// `expired` is written by the watchdog and read only after it was joined.
#pragma once

#include <pthread.h>

#include "common/threads/mtex.h"
#include "common/memory/safepool.h"
#include "common/threads/threadbase.h"

class socktimer : public threadbase {
public:
    // ---- construction ----
    // timeout in seconds; below 0.001 there is no limit (never fires).
    // Records the calling thread as the one to interrupt.
    socktimer(int s, double timeout);
    // Joins the watchdog.
    ~socktimer() override;

    // ---- operations ----
    // Waits for complete() or the time-out; on time-out sets expired, shuts
    // the socket down and interrupts the caller.
    void body() override;
    // Stops the watchdog, joins it and returns whether it fired.
    // REQUIRES: called by the thread that constructed the timer.
    bool complete();

    // ---- members ----
    int s;
    int timeout;  // milliseconds; 0 = no limit
    mtex mut;
    semaphore sem;
    pthread_t caller;
    bool expired;

    PN_HEAP_ALLOC_TAG(socktimer, "socktimer")
};
