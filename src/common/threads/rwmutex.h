// Reader/writer lock: many readers at once or one writer, on one recursive
// mutex and one condition. Reentrant for its writer (the thread holding
// the write lock may take it again and may also take read locks). Long
// waits are reported and resumed; with an override time-out set, a writer
// that waits too long forces new readers to wait (threads that already
// hold a read lock on this object still get more), and read locks are
// recorded in each thread's record for that.
//
// rwmutex_blocknewreaders serialises every request through one more mutex,
// so that a waiting writer holds back new readers. rscope holds a read or
// write lock for the length of a scope.
//
// Threads: all state changes under the inner mutex; the per-thread read
// lock lists are touched only by their own thread.
#pragma once

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"

class rwmutex {
public:
    class rwmuteximpl;

    // ---- construction ----
    // degenerate: a plain recursive mutex for reads and writes alike.
    explicit rwmutex(bool degenerate = false);
    virtual ~rwmutex();
    rwmutex(const rwmutex&) = delete;
    rwmutex& operator=(const rwmutex&) = delete;

    // ---- locking ----
    virtual void rlock();
    virtual void wlock();
    // Releasing a lock that is not held fails the verification "false" and
    // changes nothing.
    virtual void runlock();
    // Any thread may release the write lock.
    virtual void wunlock();

    // The state as text, for the wait reports.
    ustring image() const;
    // How long a writer waits before its wait is reported.
    static int resolvewritelocktimeout() { return writelocktimeout; }

    // ---- process-wide settings (milliseconds) ----
    static int writelocktimeout;          // 360000
    static int writelockoverridetimeout;  // 0: off
    static int maxreadlocks;
    // How long a reader waits before its wait is reported: 360000. Tests
    // shorten it.
    static int readerwaitms;

private:
    rwmuteximpl* impl;

    PN_POOLED_ALLOC(rwmutex)
};

// A waiting writer holds back new readers: every rlock and wlock holds one
// more mutex for the whole of the request.
class rwmutex_blocknewreaders : public rwmutex {
public:
    rwmutex_blocknewreaders() : rwmutex(false), newreadermut(false) {}
    ~rwmutex_blocknewreaders() override = default;

    void rlock() override;
    void wlock() override;

private:
    mtex newreadermut;

    PN_POOLED_ALLOC(rwmutex_blocknewreaders)
};

// The lock a scope holds.
struct rwmutctx {
    rwmutex* mut = nullptr;  // may be null: then nothing is held
    bool iswrite = false;
};

// Holds one lock of its kind on its rwmutex while it lives.
class rscope {
public:
    // A read lock on m.
    explicit rscope(const rwmutex& m);
    // A lock of ctx's kind on ctx's rwmutex (none when it is null).
    explicit rscope(const rwmutctx& ctx);
    // One more lock of the same kind on the same rwmutex.
    rscope(const rscope& src);
    rscope& operator=(const rscope&) = delete;
    virtual ~rscope();

private:
    rwmutctx mut;

    PN_POOLED_ALLOC_TAG(rscope, "rscope")
};
