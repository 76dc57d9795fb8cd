// Pool allocator: size-class pools for small fixed-size objects, the heap
// path for everything else, and the allocation sets that every class
// declares so its storage is tagged with the class name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

// ---- size classes -------------------------------------------------------
class poolbucket {
public:
    static constexpr int nclasses = 60;
    static constexpr int maxpooled = 262144;
    // Block size of class i (0..59).
    static int getsize(int i);
    // Class index of entry k of the lookup table: smallest class >= 4*(k+1).
    static int getindex(int k);
    // Class of a size 1 <= s <= maxpooled.
    static int classof(size_t s) { return getindex(static_cast<int>((s - 1) >> 2)); }
};

// ---- pool calls ---------------------------------------------------------
// Never returns null: exhaustion ends the process with status 1.
void* safepoolalloc(size_t n, const char* classname, size_t chksize, bool isarray);
void safepoolfree(void* p, size_t n, const char* classname, bool isarray);
void* safepoolallocnoerr(size_t n, const char* classname, size_t chksize, bool isarray);
void* safepoolallocarr(size_t n, const char* classname);
void safepoolfreearr(void* p, const char* classname);

// ---- heap path ----------------------------------------------------------
void* safemalloc(size_t n, const char* classname, bool isarray);
void* safemallocnoerr(size_t n, const char* classname, bool isarray);
void safefree(void* p, bool isarray);
void* saferealloc(void* p, size_t oldsize, size_t newsize, const char* classname, bool isarray);
char* safestrdup(const char* s);

// ---- low-level reports (allocate nothing from the pools) ----------------
void lowbterror(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void lowmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- allocation sets ----------------------------------------------------
// Pooled set: pool calls with the class's own size, tagged with TAG.
#define PN_POOLED_ALLOC_TAG(CLS, TAG)                                                      \
public:                                                                                    \
    static void* operator new(size_t n) { return safepoolalloc(n, TAG, n, false); }        \
    static void* operator new[](size_t n) { return safepoolallocarr(n, TAG "[]"); }        \
    static void operator delete(void* p) { safepoolfree(p, sizeof(CLS), TAG, false); }     \
    static void operator delete[](void* p) { safepoolfreearr(p, TAG "[]"); }               \
    static void* operator new(size_t, void* p) noexcept { return p; }                      \
    static void operator delete(void*, void*) noexcept {}                                  \
    static const char* stlclassname() { return TAG "<>"; }

#define PN_POOLED_ALLOC(CLS) PN_POOLED_ALLOC_TAG(CLS, #CLS)

// Heap set: heap path, tagged with TAG.
#define PN_HEAP_ALLOC_TAG(CLS, TAG)                                                        \
public:                                                                                    \
    static void* operator new(size_t n) { return pn_heap_new(n, TAG, false); }             \
    static void* operator new[](size_t n) { return pn_heap_new(n, TAG "[]", true); }       \
    static void operator delete(void* p) { safefree(p, false); }                           \
    static void operator delete[](void* p) { safefree(p, true); }                          \
    static void* operator new(size_t, void* p) noexcept { return p; }                      \
    static void operator delete(void*, void*) noexcept {}

#define PN_HEAP_ALLOC(CLS) PN_HEAP_ALLOC_TAG(CLS, #CLS)

// The heap path for operator new: a null result is never handed to a
// constructor; it ends the process like pool exhaustion does.
void* pn_heap_new(size_t n, const char* classname, bool isarray);

// ---- container allocator ------------------------------------------------
template <class T>
class stlpoolalloc {
public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    template <class U> struct rebind { using other = stlpoolalloc<U>; };

    stlpoolalloc() noexcept = default;
    template <class U> stlpoolalloc(const stlpoolalloc<U>&) noexcept {}

    T* allocate(size_t n) {
        return static_cast<T*>(safepoolalloc(n * sizeof(T), T::stlclassname(), n * sizeof(T), true));
    }
    void deallocate(T* p, size_t n) { safepoolfree(p, n * sizeof(T), T::stlclassname(), true); }
    size_t max_size() const noexcept { return std::numeric_limits<size_t>::max() / sizeof(T); }

    template <class U> bool operator==(const stlpoolalloc<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const stlpoolalloc<U>&) const noexcept { return false; }
};
