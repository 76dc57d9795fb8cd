// Pool allocator: size-class pools for small fixed-size objects, the heap
// path for everything else, and the allocation sets that every class
// declares so its storage is tagged with the class name.
//
// Each thread keeps a small cache per class up to 1 KiB in front of the
// shared lock-free lists, so most requests and releases touch only memory
// of their own thread; blocks travel between threads in chains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

// ---- size classes -------------------------------------------------------
class poolbucket {
public:
    static constexpr int nclasses = 60;
    static constexpr int maxpooled = 262144;
    // Block sizes: 4..32 in steps of 4, then each power of two from 32 to
    // 131072 followed by 5/4, 6/4, 7/4 and 8/4 of it.
    static const int32_t (&sizes)[nclasses];
    // Entry k: the smallest class whose size is at least 4*(k+1).
    static const uint8_t (&indexes)[maxpooled / 4];

    // Block size of class i (0..59).
    static int getsize(int i) { return sizes[i]; }
    // Class index of entry k of the lookup table: smallest class >= 4*(k+1).
    static int getindex(int k) { return indexes[k]; }
    // Class of a size 1 <= s <= maxpooled.
    static int classof(size_t s) { return getindex(static_cast<int>((s - 1) >> 2)); }
};

// ---- pool calls ---------------------------------------------------------
// Never returns null: exhaustion ends the process with status 1.
void* safepoolalloc(size_t n, const char* classname, size_t chksize, bool isarray);
void safepoolfree(void* p, size_t n, const char* classname, bool isarray);
// As safepoolalloc, without the heap path's failure report; a request the
// heap path cannot serve gives null instead of ending the process.
void* safepoolallocnoerr(size_t n, const char* classname, size_t chksize, bool isarray);
// Returns the calling thread's cached blocks to the shared lists; the
// thread's later requests bypass the cache. The threads layer calls it when
// a thread ends; a thread that ends without it leaves its cache (at most
// about 64 KiB per class up to 1 KiB) unused.
void safepoolthreadend();
// Blocks of class c (0..59) carved so far, and those free now: on the
// shared lists and in every thread's cache. The free count is approximate
// while other threads use the pools.
int32_t safepooltotalcount(int c);
int32_t safepoolfreecount(int c);
// Pooled array: an 8-byte prefix holding the block's total length, then n
// bytes. Null only when the heap path cannot serve a large array.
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

// ---- operator new paths -------------------------------------------------
// A null result is never handed to a constructor: a request that cannot be
// served ends the process like pool exhaustion does.
void* pn_heap_new(size_t n, const char* classname, bool isarray);
void* pn_pool_newarr(size_t n, const char* classname);

// ---- allocation sets ----------------------------------------------------
// Pooled set: pool calls with the class's own size, tagged with TAG.
#define PN_POOLED_ALLOC_TAG(CLS, TAG)                                                      \
public:                                                                                    \
    static void* operator new(size_t n) { return safepoolalloc(n, TAG, n, false); }        \
    static void* operator new[](size_t n) { return pn_pool_newarr(n, TAG "[]"); }         \
    /* Sized: deleting a subclass through this class frees its real size. */               \
    static void operator delete(void* p, size_t n) { safepoolfree(p, n, TAG, false); }     \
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
    // Builds the element through its class's placement operator new.
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    void destroy(U* p) {
        p->~U();
    }

    template <class U> bool operator==(const stlpoolalloc<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const stlpoolalloc<U>&) const noexcept { return false; }
};
