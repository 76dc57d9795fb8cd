// Lock-free LIFO of intrusive elements: the free lists of the pool allocator
// and any other list whose elements live in memory that is never returned to
// the system.
//
// On processors with the 16-byte compare-and-exchange the list is a {gen,
// ptr} header swapped in one instruction; the generation counter makes a
// header that was popped and pushed back in between compare unequal, so a
// stale link is never installed. On other processors each list uses its own
// mutex. Any number of threads may push and pop one list at once.
//
// REQUIRES: an element's storage stays mapped while any list may still hold
// or have held it (a pop may read the link of an element that another thread
// has just taken).
#pragma once

#include <cstdint>

class mtex;

class safelist {
public:
    // The first 8 bytes of the caller's block.
    struct elem {
        elem* link;
    };

    // ---- construction ----
    // Empty, no mutex. constexpr so that lists of static storage work before
    // any dynamic initialisation runs.
    constexpr safelist() : head{}, mut(nullptr) {}
    safelist(const safelist&) = delete;
    safelist& operator=(const safelist&) = delete;
    // Makes the list empty, without a mutex (does not release an existing one).
    void init();

    // ---- operations ----
    // Puts e in front. A null e is reported and not linked.
    void push(elem* e);
    // Takes the front element; null when empty.
    elem* pop();
    // The front element without taking it; null when empty.
    elem* first();

    // ---- fallback mutex ----
    // In the mutex mode, creates the list's mutex unless it has one.
    void allocmut();
    // In the mutex mode, detaches the mutex, destroys and releases it.
    // REQUIRES: no other thread uses the list.
    void freemut();

    // ---- mode ----
    // Whether lists use a mutex each (decided on the first operation).
    static bool mutexmode();
    // Test seam: fixes the mode as if the processor had (false) or lacked
    // (true) the 16-byte compare-and-exchange. REQUIRES: no list is in use
    // by another thread; lists already holding elements keep them.
    static void setmutexmode(bool on);

private:
    struct alignas(16) header {
        uint64_t gen;  // 32-bit generation counter; upper half stays 0
        elem* ptr;
    };
    // The 16-byte-aligned header inside head.
    header* hdr() { return reinterpret_cast<header*>((reinterpret_cast<uintptr_t>(head) + 15) & ~uintptr_t(15)); }
    mtex* getmut() const { return __atomic_load_n(&mut, __ATOMIC_ACQUIRE); }
    static void classinit();

    // Decided once on the first operation on any list (atomics only keep a
    // first use racing between threads well defined).
    static bool inited;
    static bool use_mutex;

    unsigned char head[32];  // room for one header at a 16-byte boundary
    mtex* mut;               // fallback mutex; null until created
};
