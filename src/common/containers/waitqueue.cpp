// Blocking queue with termination and an optional capacity.
#include "common/containers/waitqueue.h"

// Adds blocking to ortle::queue with two counters: sem holds one count per queued element plus the
// termcount added by terminate(), and maxsem, made only for a positive capacity, holds the free
// places. Producers take a place, queue through the base class, then producerdone either gives the
// place back on refusal or adds an element count. Consumers take an element count, then take or
// read the front element.
waitqueue::waitqueue(int termcount, int maxwait)
    : ortle::queue(true), sem(0), termcount(termcount), terminated(false),
      maxsem(maxwait > 0 ? new semaphore(maxwait) : nullptr) {}

waitqueue::~waitqueue() { delete maxsem; }

int waitqueue::producerdone(int result) {
    if (result < 0) {
        if (maxsem != nullptr) maxsem->signal(1);
        return result;
    }
    sem.signal(1);
    return result;
}

int waitqueue::enqueue(component* e) {
    // Waits for a free place before queuing, so with capacity 2 a third producer blocks until a
    // dequeue or remove signals maxsem.
    if (maxsem != nullptr) maxsem->wait(0);
    return producerdone(ortle::queue::enqueue(e));
}

int waitqueue::insert(component* e) {
    if (maxsem != nullptr) maxsem->wait(0);
    return producerdone(ortle::queue::insert64(e));
}

component* waitqueue::dequeue(bool& term) { return dequeue(term, 0); }

component* waitqueue::dequeue(bool& term, int milliseconds) {
    term = false;
    if (sem.wait(milliseconds)) return nullptr;
    component* e = ortle::queue::dequeue();
    if (e != nullptr) {
        if (maxsem != nullptr) maxsem->signal(1);
    } else if (terminated.load()) {
        term = true;
    }
    return e;
}

component* waitqueue::peek(bool& term, int milliseconds) {
    term = false;
    if (sem.wait(milliseconds)) return nullptr;
    // Puts the count back at once, so the element stays available to a later dequeue.
    sem.signal(1);
    component* e = ortle::queue::peek();
    if (e == nullptr && terminated.load()) term = true;
    return e;
}

component* waitqueue::peek(bool& term) {
    term = false;
    if (sem.wait(0)) return nullptr;
    component* e = ortle::queue::peek();
    if (e == nullptr && terminated.load()) {
        // Keeps the wake-up: this consumer has been told of the termination.
        term = true;
        return nullptr;
    }
    sem.signal(1);
    return e;
}

component* waitqueue::remove(container* caller) {
    component* e = ortle::queue::remove(caller);
    if (e != nullptr && maxsem != nullptr) maxsem->signal(1);
    return e;
}

void waitqueue::terminate() {
    terminated.store(true);
    if (termcount > 0) sem.signal(termcount);
}
