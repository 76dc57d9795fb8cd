// Threads. threadbase is the base of every thread of the system: a subclass
// supplies body(), names itself with setdesc(), and is started with start()
// and joined with wait(). Around body() the thread registers with the trace
// log, blocks the process's control signals when asked to, takes a small
// thread number (from 32 up, reused last-in first-out) and catches whatever
// escapes body(), so a failing thread never ends the process.
//
// The operating-system side lives in threadbase::threadimpl, which the
// constructor creates and the destructor deletes.
//
// One object is started once. start(), wait(), kick() and the destruction
// may be called from any thread but the object's own; a subclass whose
// body() uses its own members must wait() in its own destructor.
//
// Also here: the sleeps, yield and absolute time-outs that the locks use.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "common/memory/countptr.h"
#include "common/threads/mtex.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class threadbase : public container {
public:
    // ---- types ----
    class threadimpl;
    // How threadsleep_with_cancel_check sleeps one slice.
    using sleepfn = void (*)(unsigned msecs);

    // ---- construction ----
    // Description "(none)" unless given. Routes libxml2's messages of the
    // calling thread to the trace log.
    threadbase();
    explicit threadbase(const ustring& desc);
    // wait(), then frees the operating-system side and gives the calling
    // thread libxml2's default error output back.
    ~threadbase() override;
    threadbase(const threadbase&) = delete;
    threadbase& operator=(const threadbase&) = delete;

    // ---- operations ----
    virtual ustring getdesc() const;
    // Starts body() on a new thread; returns once the thread is running and
    // registered, or at once when it cannot be created (logged).
    virtual void start();
    // Waits for the thread to end. Harmless when repeated and on a thread
    // that was never started.
    virtual void wait();
    // The thread's work; runs on the new thread.
    virtual void body() = 0;
    // Sends SIGALRM to the running thread, so that its blocking system call
    // ends with EINTR (see sock::catchSIGALRM). Does nothing once the thread
    // has been waited for.
    virtual void kick();
    // Sends `signal`; any failure, the thread being gone included, is a
    // warning.
    virtual void kick(int signal);
    virtual void setdesc(const ustring& d);
    // Adds 20 to the nice value of the calling thread.
    virtual void lowpriority();
    // Does nothing.
    virtual void highpriority();
    // The thread will never be joined: when body() ends it calls
    // detach_action() on itself. A second call does nothing.
    virtual void detach();
    // Deletes the object.
    virtual void detach_action();
    // Policy and priority of the thread; false (outputs untouched) when
    // they cannot be read.
    virtual bool getschedpolicy(int& policy, int& priority);
    // Sets them (priority 0 with policy 0); true when the set call worked.
    virtual bool setschedpolicy(int policy, int priority);
    // The current policy with a new priority.
    virtual bool setschedpriority(int priority);

    // The trace log will announce neither the start nor the end.
    void setquiet() { quiet = true; }
    bool isquiet() const { return quiet; }

    // ---- getters ----
    // Kernel thread id of the running thread; 0 before start.
    int pid() const;
    // Thread number; -1 before start.
    int getthreadid() const;
    int getwindowsthreadid() const { return 0; }
    // Next per-thread message ordinal, from 32 up (back to 32 after the
    // largest value); 0 without an operating-system side.
    // REQUIRES: called by the thread itself.
    uint64_t allocate_thread_ordinal();

    // ---- static helpers ----
    // Sleeps msecs; a signal ends the sleep early.
    static void threadsleep(unsigned msecs);
    // Sleeps milliseconds % 1000 first, then whole seconds, as long as the
    // run stage allows running; false as soon as it does not (at once when
    // it does not at the start), true after the whole time.
    static bool threadsleep_with_cancel_check(unsigned milliseconds);
    static void yield();
    // The absolute real-time instant `milliseconds` from now (in the past
    // when negative); tv_nsec always lies in 0..999999999.
    static void timeout_time(long long milliseconds, timespec& timeout);
    // Threads started from now on block SIGINT, SIGTERM, SIGQUIT, SIGUSR1
    // and SIGUSR2.
    static void block_signals_to_threads();
    static void startprofile() {}
    static void endprofile() {}

    // Stack size of new threads; 0 = the system's default.
    static size_t defaultstacksize;
    static bool block_signals;

    // ---- test seam ----
    // Replaces how threadsleep_with_cancel_check sleeps a slice (threadsleep
    // by default) and returns the previous function.
    // REQUIRES: no thread is inside threadsleep_with_cancel_check.
    static sleepfn setsleepfn(sleepfn f);

private:
    // impl is valid; verified, with the verification's own text.
    bool checkimpl() const;

    mtex descmut;  // guards desc (error-checking)
    ustring desc;
    bool quiet;
    threadimpl* impl;  // owned

    PN_HEAP_ALLOC(threadbase)
};
