// Atomic numbers: counters and flags shared between threads (reference
// counts, statistics, byte counters, on/off switches), and the
// compare-and-exchange primitives that handle and buffer swaps rest on.
//
// Every read-modify-write is one atomic instruction (or a compare-and-exchange
// loop for doubles) with full ordering; value() of the 32-bit types is a single
// aligned load. Any thread may use any member at any time.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/memory/safepool.h"

// ---- signed 32-bit ------------------------------------------------------
class safeint {
public:
    constexpr safeint() noexcept : n(0) {}
    constexpr safeint(int32_t v) noexcept : n(v) {}
    safeint(const safeint& o) noexcept : n(o.value()) {}
    safeint& operator=(const safeint& o) noexcept { *this = o.value(); return *this; }

    // Current value.
    int32_t value() const noexcept { return __atomic_load_n(&n, __ATOMIC_RELAXED); }
    int32_t operator+() const noexcept { return value(); }
    // Current value, ordered before what the caller does next (after the
    // releases of the threads that changed it).
    int32_t acquire() const noexcept { return __atomic_load_n(&n, __ATOMIC_ACQUIRE); }
    // Stores v without a locked instruction or ordering: for a number that
    // no other thread can reach yet.
    void setunshared(int32_t v) noexcept { __atomic_store_n(&n, v, __ATOMIC_RELAXED); }

    // Exchange: stores v and returns the value it replaced.
    int32_t set(int32_t v) noexcept { return __atomic_exchange_n(&n, v, __ATOMIC_SEQ_CST); }
    safeint& operator=(int32_t v) noexcept { __atomic_store_n(&n, v, __ATOMIC_SEQ_CST); return *this; }

    // Pre forms return the new value, post forms the old one. Overflow wraps.
    int32_t operator++() noexcept { return add(1); }
    int32_t operator--() noexcept { return add(-1); }
    int32_t operator++(int) noexcept { return fetchadd(1); }
    int32_t operator--(int) noexcept { return fetchadd(-1); }
    int32_t operator+=(int32_t i) noexcept { return add(i); }
    int32_t operator-=(int32_t i) noexcept { return __atomic_sub_fetch(&n, i, __ATOMIC_SEQ_CST); }
    // Stores nval when the number holds oval; whether it did.
    bool compare_set(int32_t oval, int32_t nval) noexcept {
        return __atomic_compare_exchange_n(&n, &oval, nval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }

    bool operator==(const safeint& o) const noexcept { return value() == o.value(); }
    bool operator!=(const safeint& o) const noexcept { return value() != o.value(); }
    bool operator==(int32_t v) const noexcept { return value() == v; }
    bool operator!=(int32_t v) const noexcept { return value() != v; }

    // ---- compare-and-exchange primitives ----
    // Each stores nval when *dest holds oval and returns whether it did; the
    // value found is not written back.
    // Pointer-sized.
    static bool cmpxchg(void** dest, void* oval, void* nval) noexcept {
        return __atomic_compare_exchange_n(dest, &oval, nval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    // 8 bytes; oval and nval point to the expected and the new 8 bytes.
    // REQUIRES: dest 8-byte aligned.
    static bool cmpxchg2(void* dest, const void* oval, const void* nval) noexcept {
        uint64_t o, v;
        std::memcpy(&o, oval, 8);
        std::memcpy(&v, nval, 8);
        return __atomic_compare_exchange_n(static_cast<uint64_t*>(dest), &o, v, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
    }
    // 16 bytes; oval and nval point to the expected and the new 16 bytes.
    // REQUIRES: dest 16-byte aligned; the processor has the 16-byte
    // compare-and-exchange (safelist checks that before relying on it).
    static bool cmpxchg4(void* dest, const void* oval, const void* nval) noexcept;

private:
    int32_t add(int32_t i) noexcept { return __atomic_add_fetch(&n, i, __ATOMIC_SEQ_CST); }
    int32_t fetchadd(int32_t i) noexcept { return __atomic_fetch_add(&n, i, __ATOMIC_SEQ_CST); }

    int32_t n;

    PN_POOLED_ALLOC(safeint)
};

// ---- unsigned 32-bit ----------------------------------------------------
class safeuint {
public:
    constexpr safeuint() noexcept : n(0) {}
    constexpr safeuint(uint32_t v) noexcept : n(v) {}
    safeuint(const safeuint& o) noexcept : n(o.value()) {}
    safeuint& operator=(const safeuint& o) noexcept { *this = o.value(); return *this; }

    uint32_t value() const noexcept { return __atomic_load_n(&n, __ATOMIC_RELAXED); }
    uint32_t operator+() const noexcept { return value(); }

    // Exchange: stores v and returns the value it replaced.
    uint32_t set(uint32_t v) noexcept { return __atomic_exchange_n(&n, v, __ATOMIC_SEQ_CST); }
    safeuint& operator=(uint32_t v) noexcept { __atomic_store_n(&n, v, __ATOMIC_SEQ_CST); return *this; }

    // Pre forms return the new value, post forms the old one. Arithmetic is mod 2^32.
    uint32_t operator++() noexcept { return __atomic_add_fetch(&n, 1u, __ATOMIC_SEQ_CST); }
    uint32_t operator--() noexcept { return __atomic_sub_fetch(&n, 1u, __ATOMIC_SEQ_CST); }
    uint32_t operator++(int) noexcept { return __atomic_fetch_add(&n, 1u, __ATOMIC_SEQ_CST); }
    uint32_t operator--(int) noexcept { return __atomic_fetch_sub(&n, 1u, __ATOMIC_SEQ_CST); }
    uint32_t operator+=(uint32_t i) noexcept { return __atomic_add_fetch(&n, i, __ATOMIC_SEQ_CST); }
    uint32_t operator-=(uint32_t i) noexcept { return __atomic_sub_fetch(&n, i, __ATOMIC_SEQ_CST); }

private:
    uint32_t n;

    PN_POOLED_ALLOC(safeuint)
};

// ---- flag ---------------------------------------------------------------
// Holds 0 or 1; reads as true when non-zero.
class safebool : public safeint {
public:
    constexpr safebool() noexcept : safeint(0) {}
    constexpr safebool(bool b) noexcept : safeint(b ? 1 : 0) {}

    // Exchange: stores b and returns the previous truth value.
    bool set(bool b) noexcept { return safeint::set(b ? 1 : 0) != 0; }
    safebool& operator=(bool b) noexcept { safeint::operator=(b ? 1 : 0); return *this; }

    bool value() const noexcept { return safeint::value() != 0; }
    bool operator+() const noexcept { return value(); }
    operator bool() const noexcept { return value(); }

    bool operator==(const safebool& o) const noexcept { return value() == o.value(); }
    bool operator!=(const safebool& o) const noexcept { return value() != o.value(); }
    bool operator==(bool b) const noexcept { return value() == b; }
    bool operator!=(bool b) const noexcept { return value() != b; }

    PN_POOLED_ALLOC(safebool)
};

// ---- double -------------------------------------------------------------
// Updates are compare-and-exchange loops on the bit pattern, so they end
// for NaN as well.
class safedouble {
public:
    constexpr safedouble() noexcept : n(0.0) {}
    constexpr safedouble(double d) noexcept : n(d) {}
    safedouble(const safedouble& o) noexcept : n(o.value()) {}
    safedouble& operator=(const safedouble& o) noexcept { *this = o.value(); return *this; }

    // Current value, read as one 64-bit unit.
    double value() const noexcept {
        uint64_t bits = __atomic_load_n(reinterpret_cast<const uint64_t*>(&n), __ATOMIC_SEQ_CST);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    double operator+() const noexcept { return value(); }

    // Stores d; returns d.
    double operator=(double d) noexcept { set(d); return d; }
    // Exchange: stores d and returns the value it replaced.
    double set(double d) noexcept;
    // Adds d; returns the new value.
    double operator+=(double d) noexcept;
    double operator++() noexcept { return *this += 1.0; }
    double operator--() noexcept { return *this += -1.0; }

private:
    alignas(8) double n;

    PN_POOLED_ALLOC(safedouble)
};

// ---- inline definitions -------------------------------------------------
inline bool safeint::cmpxchg4(void* dest, const void* oval, const void* nval) noexcept {
// ThreadSanitizer does not see into assembly: its build takes the
// compiler's exchange, which the tool knows as an atomic with full ordering,
// so that what a thread wrote before its exchange is ordered before what
// the next exchanging thread reads.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
    uint64_t o[2], v[2];
    std::memcpy(o, oval, 16);
    std::memcpy(v, nval, 16);
    bool ok;
    __asm__ __volatile__("lock cmpxchg16b %1"
                         : "=@ccz"(ok), "+m"(*static_cast<volatile __int128*>(dest)), "+a"(o[0]), "+d"(o[1])
                         : "b"(v[0]), "c"(v[1])
                         : "memory");
    return ok;
#else
    unsigned __int128 o, v;
    std::memcpy(&o, oval, 16);
    std::memcpy(&v, nval, 16);
    return __atomic_compare_exchange_n(static_cast<unsigned __int128*>(dest), &o, v, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
#endif
}
