// Blocking queue over ortle::queue: consumers wait on a semaphore that counts
// queued elements, producers wait for room when a capacity is set, and
// terminate() wakes a fixed number of waiting consumers with an empty
// result. The control-message and connection queues are built on it.
//
// Threads: any number of producers and consumers; every operation runs under
// the base queue's mutex and the blocking waits happen outside it.
//
// Counting: each element queued adds one to the semaphore, each dequeue that
// returns takes one, terminate() adds termcount. Consumers therefore get
// every element queued before and after termination first, then up to
// termcount null results with terminated true.
#pragma once

#include <atomic>

#include "common/threads/mtex.h"
#include "common/containers/queue.h"
#include "common/memory/safepool.h"

class waitqueue : public ortle::queue {
public:
    // ---- construction ----
    // termcount: how many waiting consumers terminate() wakes. maxwait: the
    // capacity in elements, 0 for none.
    waitqueue(int termcount, int maxwait);

    // ---- producers ----
    // With a capacity first waits without limit for room; appends e and
    // wakes one consumer. Returns the new length (-1 for an element that
    // was refused as already linked).
    int enqueue(component* e) override;
    // As enqueue, in ordinal() order (before equal ordinals).
    virtual int insert(component* e);

    // ---- consumers ----
    // The front element, not removed, after a count was available; null with
    // terminated true when the queue is terminated and empty. Waits without
    // limit; a terminated empty queue keeps the count it took.
    virtual component* peek(bool& terminated);
    // As peek, waiting at most milliseconds (0: no limit); null with
    // terminated false on time-out. Never consumes a wake-up.
    virtual component* peek(bool& terminated, int milliseconds);
    // Takes the front element, waiting without limit. Null with terminated
    // true exactly when no element came and the queue is terminated.
    virtual component* dequeue(bool& terminated);
    // As dequeue, waiting at most milliseconds (0: no limit); null with
    // terminated false on time-out.
    virtual component* dequeue(bool& terminated, int milliseconds);
    // The base remove, giving a place back to the capacity. It takes no
    // count, so a later dequeue may return null with terminated false.
    component* remove(container* caller) override;

    // Unlocked base versions, which leave the semaphores alone.
    using ortle::queue::dequeue;
    using ortle::queue::peek;

    // ---- termination ----
    // Marks the queue terminated for good and wakes termcount consumers.
    // Queued elements stay, and producers may go on enqueuing.
    virtual void terminate();
    bool is_terminated() const { return terminated.load(); }

    // ---- destruction ----
    // REQUIRES: no consumer or producer is still waiting.
    ~waitqueue() override;

private:
    waitqueue(const waitqueue&);
    waitqueue& operator=(const waitqueue&);

    // Ends a producer's call after it took a place and tried to queue: gives
    // the place back when the element was refused, else wakes one consumer.
    int producerdone(int result);

    semaphore sem;
    int termcount;
    std::atomic<bool> terminated;
    semaphore* maxsem;

    PN_POOLED_ALLOC_TAG(waitqueue, "queue")
};
