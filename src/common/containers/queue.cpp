// Intrusive queue of components.
//
// Links: forward points to the neighbour nearer the front (null at the
// front), backward to the neighbour nearer the back (null at the back).
#include "common/containers/queue.h"

#include <cstdio>
#include <string>

#include "common/log/debug.h"

namespace ortle {

// Starts empty with the empty notification disarmed (emptysem null).
queue::queue(bool usemut)
    : len(0), front(nullptr), back(nullptr), mut(false), emptysem(nullptr), exceptfor(nullptr), usemut(usemut) {}

queue::~queue() {
    // The lock is held for the whole release, so no other operation can run in between.
    condscope guard(mut, usemut);
    while (front != nullptr) {
        component* e = front;
        // Unlinking first clears e's links and lowers len, so e leaves no dangling neighbours when
        // it is freed.
        unlink(e);
        // Queuing took no reference: an element that handles still hold
        // belongs to them, and deleting it would leave them dangling. Taking
        // and dropping one reference deletes exactly the elements that only
        // the queue held.
        e->addref();
        e->delref();
    }
    // The notification is cleared before the signal, so it fires once, even when only exceptfor
    // was left.
    if (emptysem != nullptr) {
        semaphore* s = emptysem;
        emptysem = nullptr;
        s->signal(1);
    }
}

// ---- linking ----------------------------------------------------------------

bool queue::canlink(component* e) {
    if (e == nullptr) {
        // Reported, and the null element is rejected without linking.
        PN_VERIFY(e != nullptr);
        return false;
    }
    // A sole element of this queue has no links either: it is the front.
    bool free = e->backward == nullptr && e->forward == nullptr && e != front;
    // The report does not stop the call; the returned flag makes the caller return -1.
    debug::verify(free, "e->backward == 0 && e->forward == 0", __FILE__, __LINE__);
    return free;
}

// Example: A(front) B C(back) with linkbefore(x, B) gives A x B C; with f the front, e becomes the
// new front.
void queue::linkbefore(component* e, component* f) {
    e->backward = f;
    e->forward = f->forward;
    if (f->forward != nullptr)
        f->forward->backward = e;
    else
        front = e;
    f->forward = e;
    ++len;
}

// Mirror of linkbefore: with b the back, e becomes the new back.
void queue::linkafter(component* e, component* b) {
    e->forward = b;
    e->backward = b->backward;
    if (b->backward != nullptr)
        b->backward->forward = e;
    else
        back = e;
    b->backward = e;
    ++len;
}

void queue::linkfront(component* e) {
    // An empty queue has no neighbour to link to, so both ends are set to e.
    if (front == nullptr) {
        e->forward = e->backward = nullptr;
        front = back = e;
        ++len;
    } else {
        linkbefore(e, front);
    }
}

void queue::linkback(component* e) {
    // An empty queue goes through linkfront, which sets front and back alike.
    if (back == nullptr)
        linkfront(e);
    else
        linkafter(e, back);
}

// REQUIRES: e is in this queue. When e is an end, its neighbour becomes that end. Clearing e's
// links lets canlink accept it again.
void queue::unlink(component* e) {
    if (e->forward != nullptr)
        e->forward->backward = e->backward;
    else
        front = e->backward;
    if (e->backward != nullptr)
        e->backward->forward = e->forward;
    else
        back = e->forward;
    e->forward = e->backward = nullptr;
    --len;
}

// ---- operations ---------------------------------------------------------------

int queue::enqueue(component* e) {
    condscope guard(mut, usemut);
    if (!canlink(e)) return -1;
    linkback(e);
    // len is read while still under the lock, so it includes e.
    return len;
}

int queue::insert64(component* e) {
    condscope guard(mut, usemut);
    if (!canlink(e)) return -1;
    int64_t key = e->ordinal();
    // Stops at the first element, from the front, whose ordinal is at least e's. Example: ordinals
    // 1 3 3 5 with key 3 put e before the first 3. A key above all goes to the back.
    for (component* f = front; f != nullptr; f = f->backward) {
        if (key <= f->ordinal()) {
            linkbefore(e, f);
            return len;
        }
    }
    linkback(e);
    return len;
}

int queue::fifo_insert64(component* e) {
    condscope guard(mut, usemut);
    if (!canlink(e)) return -1;
    int64_t key = e->ordinal();
    // Scans from the back for the first element whose ordinal is at most e's. Example: 1 3 3 5
    // with key 3 put e after the last 3. A key below all, or an empty queue, goes to the front.
    for (component* b = back; b != nullptr; b = b->forward) {
        if (key >= b->ordinal()) {
            linkafter(e, b);
            return len;
        }
    }
    linkfront(e);
    return len;
}

component* queue::peek() {
    condscope guard(mut, usemut);
    // Only the read is locked; another thread may dequeue the element right after.
    return front;
}

component* queue::dequeue() {
    condscope guard(mut, usemut);
    component* e = front;
    if (e != nullptr) unlink(e);
    // Runs even when nothing was taken, so an armed notification can fire on an already empty
    // queue.
    checkempty();
    return e;
}

component* queue::remove(container* caller) {
    condscope guard(mut, usemut);
    component* chosen = nullptr;
    // A null caller removes nothing, but the empty check still runs.
    if (caller != nullptr) {
        for (component* e = front; e != nullptr; e = e->backward) {
            if (caller->callback(e)) {
                chosen = e;
                break;
            }
        }
    }
    if (chosen != nullptr) unlink(chosen);
    checkempty();
    return chosen;
}

int queue::iterate(container* caller) {
    condscope guard(mut, usemut);
    int calls = 0;
    // A null caller makes no calls and returns 0.
    if (caller == nullptr) return 0;
    for (component* e = front; e != nullptr; e = e->backward) {
        ++calls;
        if (!caller->callback(e)) break;
    }
    return calls;
}

// Relaxed read without the lock: it may lag behind changes made by other threads.
int queue::length() { return len.load(std::memory_order_relaxed); }

// Walking both directions shows whether the forward and backward links agree.
void queue::print() {
    condscope guard(mut, usemut);
    char item[32];
    std::string line;
    for (component* e = front; e != nullptr; e = e->backward) {
        // Each entry goes through a 32-byte buffer; snprintf truncates anything longer.
        snprintf(item, sizeof item, "%ld => ", static_cast<long>(e->ordinal()));
        line += item;
    }
    debug::msg("%s", line.c_str());
    line.clear();
    for (component* e = back; e != nullptr; e = e->forward) {
        snprintf(item, sizeof item, "%ld => ", static_cast<long>(e->ordinal()));
        line += item;
    }
    debug::msg("%s", line.c_str());
}

void queue::signalempty(semaphore& sem, component* except) {
    condscope guard(mut, usemut);
    // Replaces any earlier armed semaphore without signalling it.
    emptysem = &sem;
    exceptfor = except;
    checkempty();
}

// REQUIRES: the caller holds the lock (when usemut).
void queue::checkempty() {
    if (emptysem == nullptr) return;
    debug::msg("queue::checkempty, emptysem not null");
    // Example: n 1 with front == exceptfor signals; n 1 with another element only logs; n 0 always
    // signals. The semaphore is cleared before signalling, so it fires once.
    int n = len;
    if (n == 0 || (n == 1 && front == exceptfor)) {
        debug::msg("queue::checkempty, we are empty, signalling");
        semaphore* s = emptysem;
        emptysem = nullptr;
        s->signal(1);
    } else if (n > 1) {
        debug::msg("queue::checkempty, len = %d", n);
    } else {
        debug::msg("queue::checkempty, single element (%p) != exeptfor (%p)", static_cast<void*>(front),
                   static_cast<void*>(exceptfor));
    }
}

}  // namespace ortle
