/*
 * Implements the reader/writer lock on one recursive mutex and one condition variable that every
 * waiter shares. rlock and wlock loop under the mutex, rechecking the state after each wake-up.
 * Only the release of the last read lock, or of the outermost write lock, wakes the condition. The
 * writer is recorded by the per-thread record that self() returns, which lets it re-enter and take
 * read locks. Long waits are only reported and resumed. rscope pairs each lock with the release of
 * the same kind.
 */
#include "common/threads/rwmutex.h"

#include <cerrno>

#include "common/log/debug.h"
#include "common/threads/threadvar.h"

int rwmutex::writelocktimeout = 360000;
int rwmutex::writelockoverridetimeout = 0;
int rwmutex::maxreadlocks = 0;
int rwmutex::readerwaitms = 360000;

// All lock state, guarded by mutex; the rwmutex holds it by pointer and deletes it in its
// destructor.
class rwmutex::rwmuteximpl {
public:
    explicit rwmuteximpl(bool degenerate_) : degenerate(degenerate_) {}

    ustring image() const;

    // When set, every lock call goes straight to mutex, and none of the counters below ever
    // changes.
    bool degenerate;
    // Read locks held now across all threads; a nested read lock counts once more each time.
    unsigned readcount = 0;
    // Read locks granted while at least one writer waited, counted since the last write lock was
    // taken; every thousandth one is reported.
    unsigned readlocks = 0;
    // Nesting depth of the current writer; writethread is cleared when it drops to 0.
    unsigned writecount = 0;
    // Threads inside wlock that do not hold the write lock yet.
    unsigned writewaiters = 0;
    threaddata* writethread = nullptr;
    // Set by an overdue writer: while it is set, only threads that already hold a read lock on
    // this object get new ones.
    bool writeoverride = false;
    // Longest read-lock list seen in a thread taking a read lock here; it is kept only while the
    // override time-out is set.
    unsigned maxlistsize = 0;
    // Recursive, so that a degenerate rwmutex is reentrant for its owner.
    recursive_mutex mutex;
    condition lock_free;

    PN_POOLED_ALLOC_TAG(rwmuteximpl, "rwmuteximpl")
};

namespace {

// Threads that never registered with the trace log still need a record
// of their own: for telling writers apart and for their read-lock lists.
threaddata* self() {
    // Uses the trace log's record when the thread has one, so that every call finds the same
    // record for the same thread.
    if (threaddata* rec = threadvar::current()) return rec;
    // One fallback record per thread, created on its first use in that thread.
    static thread_local threaddata local;
    return &local;
}

// Reports when the record self() finds now differs from me, the one found on entry, for example
// when threadvar::current() gave null then and a record now.
void mismatch(const char* where, threaddata* me, const rwmutex::rwmuteximpl* impl) {
    threaddata* now = self();
    if (now == me) return;
    debug::msg("DEBUG ONLY rwmutex::%s me=%p td=%p sysnum=%d thrnum=%d stack=%p impl=%s", where,
               static_cast<void*>(me), static_cast<void*>(now), now->sysnum, now->thrnum,
               static_cast<void*>(now->stackstart), impl->image().tostr());
}

}  // namespace

// currlistsize is the calling thread's read-lock list, not a total for this lock.
ustring rwmutex::rwmuteximpl::image() const {
    threaddata* w = writethread;
    return ustring::sprintf(
        "[this=%p readcount=%u readlocks=%u writecount=%u writewaiters=%u writethread=[%p id=%d desc=%s] "
        "writeoverride=%s maxlistsize=%u currlistsize=%u",
        static_cast<const void*>(this), readcount, readlocks, writecount, writewaiters, static_cast<void*>(w),
        w != nullptr ? w->sysnum : 0, w != nullptr ? w->getdesc().tostr() : "(none)",
        writeoverride ? "true" : "false", maxlistsize, static_cast<unsigned>(self()->getreadlocksize()));
}

rwmutex::rwmutex(bool degenerate) : impl(new rwmuteximpl(degenerate)) {}

rwmutex::~rwmutex() { delete impl; }

ustring rwmutex::image() const { return impl->image(); }

void rwmutex::rlock() {
    if (impl->degenerate) {
        impl->mutex.lock();
        return;
    }
    condscope lock(impl->mutex, true);
    threaddata* me = self();
    for (;;) {
        // The writer may read too: its own read locks pass while it holds the write lock, unless
        // an override is in force.
        if ((impl->writethread == nullptr || impl->writethread == me) && !impl->writeoverride) break;
        // Readers already inside are never held back by an overdue writer.
        if (impl->writeoverride && me->hasreadlock(this, false)) break;
        // A time-out only reports the wait, and the loop goes on waiting. A readerwaitms of 0
        // makes the wait untimed.
        if (impl->lock_free.wait(impl->mutex, readerwaitms) == ETIMEDOUT) {
            debug::msg("DEBUG ONLY rwmutex::rlock waiting me=%p impl=%s", static_cast<void*>(me),
                       impl->image().tostr());
            mismatch("rlock waiting mismatch", me, impl);
        }
    }
    ++impl->readcount;
    // Only reads that overtake a waiting writer are counted; wlock resets the count.
    if (impl->writewaiters > 0) {
        ++impl->readlocks;
        if (impl->readlocks % 1000 == 0) debug::msg("DEBUG ONLY rwmutex::rlock impl=%s", impl->image().tostr());
    }
    // The per-thread list is kept only while the override is possible, because only the override
    // check in rlock reads it.
    if (writelockoverridetimeout > 0) {
        me->addreadlock(this);
        const unsigned size = static_cast<unsigned>(me->getreadlocksize());
        if (size > impl->maxlistsize) impl->maxlistsize = size;
    }
}

void rwmutex::wlock() {
    if (impl->degenerate) {
        impl->mutex.lock();
        return;
    }
    condscope lock(impl->mutex, true);
    threaddata* me = self();
    // Counted before waiting, so that rlock counts the readers that overtake this writer.
    ++impl->writewaiters;
    for (;;) {
        // The writer re-enters freely, but only once nobody holds a read lock, itself included.
        if ((impl->writethread == nullptr || impl->writethread == me) && impl->readcount == 0) break;
        // An early wake-up just rechecks the state; only ETIMEDOUT goes on to the report.
        if (impl->lock_free.wait(impl->mutex, writelocktimeout) != ETIMEDOUT) continue;
        debug::msg("DEBUG ONLY rwmutex::wlock waiting me=%p impl=%s", static_cast<void*>(me), impl->image().tostr());
        mismatch("wlock waiting mismatch", me, impl);
        if (writelockoverridetimeout <= 0) continue;
        impl->writeoverride = true;
        debug::msg("DEBUG ONLY rwmutex::wlock exceeded threshold me=%p impl=%s", static_cast<void*>(me),
                   impl->image().tostr());
        // Example: with writelocktimeout 360000 and an override of 60000, the override starts
        // after 6 minutes. If no wake-up comes within 1 more minute, the override is dropped, the
        // held-back readers are woken, and the whole wait starts again.
        if (impl->lock_free.wait(impl->mutex, writelockoverridetimeout) == ETIMEDOUT) {
            impl->writeoverride = false;
            debug::msg("DEBUG ONLY rwmutex::wlock cleared writeoverride me=%p impl=%s", static_cast<void*>(me),
                       impl->image().tostr());
            impl->lock_free.broadcast();
        }
    }
    // Checked again on acquisition, since the record may have changed during a long wait.
    mismatch("wlock mismatch", me, impl);
    ++impl->writecount;
    impl->writethread = me;
    --impl->writewaiters;
    impl->readlocks = 0;
    // Cleared on acquisition, so new readers are held back again only when a later writer runs out
    // of time.
    if (writelockoverridetimeout > 0 && impl->writeoverride) {
        debug::msg("DEBUG ONLY rwmutex::wlock acquired via override impl=%s", impl->image().tostr());
        impl->writeoverride = false;
    }
}

void rwmutex::runlock() {
    if (impl->degenerate) {
        impl->mutex.unlock();
        return;
    }
    condscope lock(impl->mutex, true);
    // A release with no read lock held fails the verification and leaves every counter as it was.
    if (impl->readcount == 0) {
        debug::verify(false, "false", __FILE__, __LINE__);
        return;
    }
    if (writelockoverridetimeout > 0) self()->hasreadlock(this, true);
    // Earlier releases cannot admit a writer, so they wake nobody. With the override on, held-back
    // readers and the writer share lock_free, so all are woken; otherwise one waiter is woken.
    if (--impl->readcount == 0) {
        if (writelockoverridetimeout > 0) {
            impl->lock_free.broadcast();
        } else {
            impl->lock_free.signal();
        }
    }
}

void rwmutex::wunlock() {
    if (impl->degenerate) {
        impl->mutex.unlock();
        return;
    }
    condscope lock(impl->mutex, true);
    if (impl->writethread == nullptr || impl->writecount == 0) {
        debug::verify(false, "false", __FILE__, __LINE__);
        return;
    }
    // Nested write locks are released one at a time. The outermost release clears the writer and
    // wakes every waiter, since several readers may now enter together.
    if (--impl->writecount == 0) {
        impl->writethread = nullptr;
        impl->lock_free.broadcast();
    }
}

// ---- rwmutex_blocknewreaders ----

void rwmutex_blocknewreaders::rlock() {
    // Held for the whole request, a wait inside rwmutex::wlock included, so that later rlock calls
    // queue behind a waiting writer. runlock and wunlock do not take it.
    condscope hold(newreadermut, true);
    rwmutex::rlock();
}

void rwmutex_blocknewreaders::wlock() {
    condscope hold(newreadermut, true);
    rwmutex::wlock();
}

// ---- rscope ----

rscope::rscope(const rwmutex& m) {
    // Locking changes the rwmutex, hence the const_cast of the caller's const reference.
    mut.mut = const_cast<rwmutex*>(&m);
    mut.iswrite = false;
    mut.mut->rlock();
}

rscope::rscope(const rwmutctx& ctx) : mut(ctx) {
    // With a null mutex the scope holds nothing, and the destructor releases nothing.
    if (mut.mut == nullptr) return;
    if (mut.iswrite) {
        mut.mut->wlock();
    } else {
        mut.mut->rlock();
    }
}

// Delegates to the rwmutctx form, so the copy takes its own lock and releases it on its own.
rscope::rscope(const rscope& src) : rscope(src.mut) {}

rscope::~rscope() {
    if (mut.mut == nullptr) return;
    if (mut.iswrite) {
        mut.mut->wunlock();
    } else {
        mut.mut->runlock();
    }
}
