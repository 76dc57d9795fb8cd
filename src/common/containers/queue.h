// Intrusive doubly linked queue of components: the links live in the
// elements, so an element is in at most one queue at a time and queuing
// allocates nothing. It can lock itself, keep its elements in the order of
// their ordinal(), hand elements to a visitor and signal a semaphore once it
// has run empty. waitqueue (waitqueue.h) adds blocking on top of it.
//
// Ownership: a queued element belongs to the queue; whoever dequeues or
// removes it owns it. Queuing adds no reference.
//
// Threads: with usemut true any number of threads may share the queue; every
// operation but length() runs under the queue's own (non-recursive) mutex.
// With usemut false the queue belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/memory/countptr.h"
#include "common/threads/mtex.h"
#include "common/memory/safepool.h"

namespace ortle {

class queue {
public:
    // ---- construction ----
    // Empty queue, empty notification not armed.
    explicit queue(bool usemut);

    // ---- operations ----
    // Appends e at the back; returns the new length. REQUIRES: e is in no
    // queue. A linked or null element is reported, left alone and -1 given.
    virtual int enqueue(component* e);
    // The front element, not removed; null when empty.
    virtual component* peek();
    // Unlinks and returns the front element with its links cleared; null
    // when empty. Runs the empty check.
    virtual component* dequeue();
    // Unlinks and returns the first element, front to back, for which
    // caller->callback(e) returns true; null when none. Runs the empty
    // check. The callback runs under the lock and must not use this queue.
    virtual component* remove(container* caller);
    // Calls caller->callback(e) front to back until one returns false;
    // returns the number of calls made, that one included. Same locking rule.
    virtual int iterate(container* caller);
    // Number of queued elements, read without the lock.
    virtual int length();
    // Two trace lines: the ordinals front to back, then back to front.
    virtual void print();
    // Arms the empty notification: emptysem is signalled once when the queue
    // is empty or holds only exceptfor (null for none). Checks at once.
    virtual void signalempty(semaphore& emptysem, component* exceptfor);

    // Ordered insertion (ascending ordinal() front to back): e goes before
    // the queued elements of equal ordinal. Returns the new length; same
    // precondition as enqueue.
    int insert64(component* e);
    // Ordered insertion: e goes after the queued elements of equal ordinal,
    // so equal ordinals leave in arrival order.
    int fifo_insert64(component* e);

    // ---- destruction ----
    // Releases every element still queued, front first: an element that no
    // handle holds is deleted; one that handles still hold is unlinked and
    // left to them. Signals an armed empty notification once.
    virtual ~queue();

private:
    queue(const queue&);
    queue& operator=(const queue&);

    // false (after reporting) when e is null or already linked.
    bool canlink(component* e);
    void linkfront(component* e);
    void linkback(component* e);
    // Links e in just in front of f (towards the front).
    void linkbefore(component* e, component* f);
    // Links e in just behind b (towards the back).
    void linkafter(component* e, component* b);
    void unlink(component* e);
    void checkempty();

    std::atomic<int32_t> len;
    component* front;
    component* back;
    mtex mut;
    semaphore* emptysem;
    component* exceptfor;
    bool usemut;

    PN_POOLED_ALLOC_TAG(queue, "queue")
};

}  // namespace ortle
