#include "common/memory/safepool.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log/breadcrumb.h"
#include "common/memory/allocstats.h"
#include "common/memory/memman.h"
#include "common/memory/memmodes.h"
#include "common/threads/mtex.h"
#include "common/memory/safeint.h"
#include "common/memory/safelist.h"

// ---- size classes -------------------------------------------------------
namespace {
struct sizetables {
    int32_t sizes[poolbucket::nclasses];
    uint8_t indexes[poolbucket::maxpooled / 4];
};

constexpr sizetables makesizetables() {
    sizetables t{};
    int i = 0;
    for (int s = 4; s <= 32; s += 4) t.sizes[i++] = s;
    for (int p = 32; p <= 131072; p *= 2)
        for (int q = 5; q <= 8; ++q) t.sizes[i++] = p / 4 * q;
    int c = 0;
    for (int k = 0; k < poolbucket::maxpooled / 4; ++k) {
        while (t.sizes[c] < 4 * (k + 1)) ++c;
        t.indexes[k] = static_cast<uint8_t>(c);
    }
    return t;
}

constexpr sizetables tables = makesizetables();
static_assert(tables.sizes[poolbucket::nclasses - 1] == poolbucket::maxpooled, "largest class is 256 KiB");
static_assert(tables.sizes[8] == 40 && tables.sizes[20] == 320, "classes above 32 grow by quarters");
}  // namespace

const int32_t (&poolbucket::sizes)[nclasses] = tables.sizes;
const uint8_t (&poolbucket::indexes)[maxpooled / 4] = tables.indexes;

// ---- pool state ---------------------------------------------------------
namespace {
// Classes up to 1 KiB are served through a cache per thread: a LIFO list
// per class that the owning thread alone touches, so the common path takes
// no atomic operation. Blocks move between a cache and the shared lists in
// chains of chainlen, one compare-and-exchange per chain.
constexpr int cachedclasses = 28;  // class 27 is 1024 bytes
constexpr int chainlen = 32;
constexpr int32_t cachebytes = 65536;  // bound of one class in one cache

// A chain on the shared list: its first block links the list (word 0) and
// points to the rest of the chain (word 1), which is linked through word 0
// and ends with null. The 8-byte class has no room for word 1: its blocks
// move one by one through the class's list of single blocks.
inline bool chained(int c) { return poolbucket::getsize(c) >= 16; }

inline safelist::elem*& chainrest(safelist::elem* e) { return reinterpret_cast<safelist::elem**>(e)[1]; }

// The most blocks one cache keeps of each class: about cachebytes, at least
// two chains, so that a spill always leaves one behind.
struct limittable {
    int32_t limit[cachedclasses];
};
constexpr limittable makelimits() {
    limittable t{};
    for (int c = 0; c < cachedclasses; ++c) {
        int32_t n = cachebytes / tables.sizes[c];
        t.limit[c] = n > 2 * chainlen ? n : 2 * chainlen;
    }
    return t;
}
constexpr limittable cachelimits = makelimits();
static_assert(tables.sizes[cachedclasses - 1] == 1024, "the cached classes end at 1 KiB");
inline int32_t cachelimit(int c) { return cachelimits.limit[c]; }

// One class's shared state, on cache lines of its own: the threads of
// neighbouring classes do not disturb each other's list heads.
struct alignas(64) poolheader {
    safelist freelist;   // single blocks: classes above 1 KiB, the 8-byte class, ended threads' releases
    safelist chains;     // chains of chainlen blocks (cached classes of 16 bytes and more)
    int32_t freecount;   // blocks on both lists; approximate: changed without a locked instruction
    int32_t totalcount;  // blocks carved (atomic adds)
};

// Zero at start-up (constant-initialised), so pools work during static
// initialisation of other files.
poolheader pools[poolbucket::nclasses];

// A thread carves its runs from an area of its own: pages that no other
// thread's blocks share, so that neither their cache lines nor the
// neighbours that the processor fetches along with them are written by
// another thread.
constexpr size_t areasize = 65536;
constexpr size_t pagesize = 4096;

// A thread's cache, at the start of its first area. Never freed, so the
// registry may read one whose thread is gone. A thread that ends hands its
// cache back whole: the next thread that starts takes it over with its
// blocks and what is left of its area, and until then a thread that finds
// nothing on the shared lists takes its blocks from there. So the blocks
// of one area stay with one thread at a time even across threads' ends.
struct threadcache {
    struct bin {
        safelist::elem* head;
        int32_t count;  // written by the owner only; read by safepoolfreecount
    };
    bin bins[cachedclasses];
    char* areacurr;     // next uncarved byte of the current area
    char* areaend;
    threadcache* next;  // registry link; set once
    bool inuse;         // under registrymut
};
static_assert(sizeof(threadcache) <= areasize / 8, "the cache leaves most of its area for blocks");

// Every cache ever made.
pthread_mutex_t registrymut = PTHREAD_MUTEX_INITIALIZER;
threadcache* registry = nullptr;
int32_t handedback = 0;  // caches of the registry not in use (changed under registrymut)

// A thread whose cache has been given back points here: no bin has a block
// and every bin is full, so both fast paths fall through to the shared
// lists and the thread keeps working without a cache.
constexpr threadcache makeclosedcache() {
    threadcache t{};
    for (threadcache::bin& b : t.bins) b.count = std::numeric_limits<int32_t>::max();
    return t;
}
threadcache closedcache = makeclosedcache();

// The calling thread's cache: null until its first cached request.
thread_local threadcache* mycache = nullptr;

inline int32_t relaxedload(const int32_t& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline void relaxedstore(int32_t& v, int32_t n) { __atomic_store_n(&v, n, __ATOMIC_RELAXED); }
// freecount: a plain read-add-write, not a locked one; it may drift.
inline void addfree(poolheader& ph, int32_t n) { relaxedstore(ph.freecount, relaxedload(ph.freecount) + n); }

// Chunk state, guarded by poolspacemut once it exists.
char* poolspacestart = nullptr;
char* poolspacecurr = nullptr;
char* poolspaceend = nullptr;
int32_t totalpoolsize = 0;
int32_t warnings = 0;
bool outofmem = false;
mtex* poolspacemut = nullptr;

// Release bookkeeping: blocks carved before initialisation from the chunk
// current then are never recycled. Read by every release, written once: on
// a cache line of its own, away from the chunk state that carving writes.
struct alignas(64) initstate {
    bool done;
    // Releases may go to the thread caches: done, and the pools are not
    // diverted by a memory mode. The one flag every release tests first.
    bool cacheable;
    char* spacestart;
    char* spaceend;
};
initstate init = {false, false, nullptr, nullptr};

constexpr size_t chunksize = 4194304;
constexpr int chunkattempts = 5;
constexpr int32_t maxwarnings = 19;

void* defaultchunkalloc(size_t n) { return malloc(n); }
memman::chunkallocfn chunkalloc = defaultchunkalloc;
int retrywaitms = 1000;

// Rounds n up to a multiple of 8 (0 gives 8); false when that wraps.
inline bool roundup8(size_t n, size_t& a) {
    if (n > std::numeric_limits<size_t>::max() - 7) return false;
    a = (n + 7) & ~size_t(7);
    if (a == 0) a = 8;
    return true;
}

void sleepms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

[[noreturn]] void poolexhausted() {
    // Writing the marker allocates nothing.
    breadcrumb("memory", "cannot allocate pool space").write();
    fflush(nullptr);
    _exit(1);
}

mtex* chunkmutex() { return __atomic_load_n(&poolspacemut, __ATOMIC_ACQUIRE); }

// Bytes from p to the next multiple of align.
inline size_t padto(const char* p, size_t align) { return (align - reinterpret_cast<uintptr_t>(p) % align) % align; }

// Carves size bytes (at a multiple of align), adding 1 to count; null when
// no chunk can be had. A new chunk's size goes to newchunk.
void* getspacelocked(size_t size, int32_t& count, size_t align, size_t& newchunk) {
    ptrscope guard(chunkmutex());
    if (outofmem) return nullptr;
    size_t pad = poolspacecurr != nullptr ? padto(poolspacecurr, align) : 0;
    if (poolspacestart == nullptr || size + pad > static_cast<size_t>(poolspaceend - poolspacecurr)) {
        size_t t = chunksize;
        char* chunk = nullptr;
        for (int attempt = 1; attempt <= chunkattempts; ++attempt) {
            chunk = static_cast<char*>(chunkalloc(t));
            if (chunk != nullptr) break;
            if (attempt == chunkattempts) break;
            t /= 2;
            if (memmodes::addwarning() <= maxwarnings) {
                fprintf(stderr,
                        "WARN: memman::getspace low on memory, wait and retry allocate pool space "
                        "trypoolincr=%zd\n",
                        static_cast<ssize_t>(t));
                fflush(stderr);
            }
            sleepms(retrywaitms);
        }
        if (chunk == nullptr) {
            lowbterror("cannot allocate pool space\n");
            outofmem = true;
            return nullptr;
        }
        poolspacestart = poolspacecurr = chunk;
        poolspaceend = chunk + t;
        pad = padto(chunk, align);
        newchunk = t;
    }
    poolspacecurr += pad;
    void* p = poolspacecurr;
    poolspacecurr += size;
    __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED);  // runs are counted outside the lock
    __atomic_store_n(&totalpoolsize, totalpoolsize + static_cast<int32_t>(size), __ATOMIC_RELAXED);
    return p;
}

void* getspace(size_t size, int32_t& count, size_t align = 8) {
    size_t newchunk = 0;
    void* p = getspacelocked(size, count, align, newchunk);
    if (newchunk != 0 && memmodes::anychecking) {
        // Counted after the chunk mutex is released: the statistics lock
        // comes first wherever both are held.
        ptrscope g(memmodes::statslock());
        allocstats::poolstats.alloc(newchunk);
        allocstats::allstats.alloc(newchunk);
    }
    return p;
}

// ---- the thread caches ----
// The calling thread's cache, made (or taken over from an ended thread) on
// its first cached request; null when none can be had.
threadcache* opencache() {
    threadcache* tc = nullptr;
    pthread_mutex_lock(&registrymut);
    if (handedback > 0) {
        for (threadcache* t = registry; t != nullptr; t = t->next) {
            if (!t->inuse) {
                tc = t;
                __atomic_store_n(&handedback, handedback - 1, __ATOMIC_RELAXED);
                break;
            }
        }
    }
    if (tc == nullptr) {
        // Carved outside the registry's mutex: carving may take the
        // statistics lock, which a thread holding it may want this mutex
        // under.
        pthread_mutex_unlock(&registrymut);
        int32_t areas = 0;
        char* area = static_cast<char*>(getspace(areasize, areas, pagesize));
        pthread_mutex_lock(&registrymut);
        if (area != nullptr) {
            tc = new (area) threadcache{};
            tc->areacurr = area + (sizeof(threadcache) + 63) / 64 * 64;
            tc->areaend = area + areasize;
            tc->next = registry;
            registry = tc;
        }
    }
    if (tc != nullptr) tc->inuse = true;
    pthread_mutex_unlock(&registrymut);
    mycache = tc;
    return tc;
}

// Takes a block of class c for a thread without a usable cache: a single
// one from the shared lists, else a newly carved one.
void* getsingle(int c) {
    poolheader& ph = pools[c];
    if (safelist::elem* e = ph.freelist.pop()) {
        addfree(ph, -1);
        return e;
    }
    return getspace(static_cast<size_t>(poolbucket::getsize(c)), ph.totalcount);
}

// A run of chainlen blocks of size bytes from the thread's area; what is
// left of an area too short for it is given up for a new one.
char* carverun(threadcache* tc, size_t size) {
    size_t runsize = size * chainlen;
    if (static_cast<size_t>(tc->areaend - tc->areacurr) < runsize) {
        int32_t areas = 0;
        char* area = static_cast<char*>(getspace(areasize, areas, pagesize));
        if (area == nullptr) return nullptr;
        tc->areacurr = area;
        tc->areaend = area + areasize;
    }
    char* run = tc->areacurr;
    tc->areacurr += runsize;
    return run;
}

// Moves up to chainlen blocks of class c from a cache handed back by an
// ended thread into the empty bin b and takes one of them; null when no
// such cache holds any.
void* raid(threadcache::bin& b, int c) {
    if (__atomic_load_n(&handedback, __ATOMIC_RELAXED) == 0) return nullptr;
    pthread_mutex_lock(&registrymut);
    for (threadcache* t = registry; t != nullptr; t = t->next) {
        threadcache::bin& from = t->bins[c];
        if (t->inuse || from.head == nullptr) continue;
        safelist::elem* first = from.head;
        safelist::elem* last = first;
        int32_t n = 1;
        for (; n < chainlen && last->link != nullptr; ++n) last = last->link;
        from.head = last->link;
        relaxedstore(from.count, from.count - n);
        pthread_mutex_unlock(&registrymut);
        last->link = nullptr;
        b.head = first->link;
        relaxedstore(b.count, n - 1);
        return first;
    }
    pthread_mutex_unlock(&registrymut);
    return nullptr;
}

// Refills the empty bin of class c and takes one block from it: a chain
// from the shared list, else a single block, else blocks handed back by an
// ended thread, else a contiguous run carved from the thread's own area.
void* refill(threadcache* tc, int c) {
    threadcache::bin& b = tc->bins[c];
    poolheader& ph = pools[c];
    if (chained(c)) {
        if (safelist::elem* h = ph.chains.pop()) {
            addfree(ph, -chainlen);
            b.head = chainrest(h);
            relaxedstore(b.count, chainlen - 1);
            return h;
        }
    }
    if (safelist::elem* e = ph.freelist.pop()) {
        addfree(ph, -1);
        return e;
    }
    if (void* p = raid(b, c)) return p;
    size_t size = static_cast<size_t>(poolbucket::getsize(c));
    char* run = carverun(tc, size);
    if (run == nullptr) return nullptr;
    __atomic_add_fetch(&ph.totalcount, chainlen, __ATOMIC_RELAXED);
    for (int i = 1; i < chainlen - 1; ++i)
        reinterpret_cast<safelist::elem*>(run + i * size)->link = reinterpret_cast<safelist::elem*>(run + (i + 1) * size);
    reinterpret_cast<safelist::elem*>(run + (chainlen - 1) * size)->link = nullptr;
    b.head = reinterpret_cast<safelist::elem*>(run + size);
    relaxedstore(b.count, chainlen - 1);
    return run;
}

// Moves the newest chainlen blocks of bin b (class c, holding at least
// chainlen) to the shared lists: one chain, or single blocks for a class
// too small to carry the chain's second word.
void spill(threadcache::bin& b, int c) {
    poolheader& ph = pools[c];
    safelist::elem* first = b.head;
    if (chained(c)) {
        safelist::elem* last = first;
        for (int i = 1; i < chainlen; ++i) last = last->link;
        b.head = last->link;
        last->link = nullptr;
        chainrest(first) = first->link;
        ph.chains.push(first);
    } else {
        for (int i = 0; i < chainlen; ++i) {
            safelist::elem* e = b.head;
            b.head = e->link;
            ph.freelist.push(e);
        }
    }
    relaxedstore(b.count, b.count - chainlen);
    addfree(ph, chainlen);
}

// Request of a cached class whose bin had nothing.
void* cachedget(int c) {
    threadcache* tc = mycache;
    if (tc == nullptr && init.done) tc = opencache();
    // Before initialisation releases are ignored, so a cache would only
    // hold carved blocks that could never come back once handed out.
    if (tc == nullptr || tc == &closedcache) return getsingle(c);
    return refill(tc, c);
}

// Release of a cached class whose bin was full (or that has no cache yet).
void cachedput(safelist::elem* e, int c) {
    threadcache* tc = mycache;
    if (tc == nullptr) tc = opencache();
    if (tc == nullptr || tc == &closedcache) {
        pools[c].freelist.push(e);
        addfree(pools[c], 1);
        return;
    }
    threadcache::bin& b = tc->bins[c];
    if (b.count >= cachelimit(c)) spill(b, c);
    e->link = b.head;
    b.head = e;
    relaxedstore(b.count, b.count + 1);
}

#ifdef PN_POOL_HEAP_ONLY
constexpr bool heaponly = true;
#else
constexpr bool heaponly = false;
#endif

// The one-thread paths: a block of a cached class from the thread's own
// bin, or null (nothing there, no cache, or a request the bins do not
// serve); a release into the bin, or false. No lock, no atomic operation
// and no callee-saved register, so they stay cheap inline.
constexpr size_t cachedmax = 1024;

inline void* cachetake(size_t n) {
    if (heaponly || n - 1 >= cachedmax) return nullptr;  // n == 0 wraps and takes the full path
    threadcache* tc = mycache;
    if (tc == nullptr) return nullptr;
    threadcache::bin& b = tc->bins[poolbucket::classof((n + 7) & ~size_t(7))];
    safelist::elem* e = b.head;
    if (e == nullptr) return nullptr;
    b.head = e->link;
    relaxedstore(b.count, b.count - 1);
    return e;
}

// REQUIRES: init.cacheable.
inline bool cacheput(void* p, size_t n) {
    if (heaponly || n - 1 >= cachedmax || p == nullptr) return false;
    if (init.spacestart <= static_cast<char*>(p) && static_cast<char*>(p) < init.spaceend) return false;
    threadcache* tc = mycache;
    if (tc == nullptr) return false;
    int c = poolbucket::classof((n + 7) & ~size_t(7));
    threadcache::bin& b = tc->bins[c];
    if (b.count >= cachelimit(c)) return false;
    auto* e = static_cast<safelist::elem*>(p);
    e->link = b.head;
    b.head = e;
    relaxedstore(b.count, b.count + 1);
    return true;
}

// ---- the memory modes' pool paths ----
// Once a checked, page or statistics mode has been on, pooled requests take
// no thread cache: in the checked and page modes they go to the heap path,
// in the statistics mode to the shared lists, counted per tag.
inline const char* pooltag(const char* classname) {
    return classname != nullptr && classname[0] != '\0' ? classname : "UNKNOWN";
}

__attribute__((noinline)) void* divertedget(size_t a, const char* classname, bool isarray, bool mustsucceed) {
    if (memmodes::poolheap) {
        void* p = safemalloc(a, classname, isarray);
        if (p == nullptr && mustsucceed) {
            lowbterror("cannot allocate pool space\n");
            poolexhausted();
        }
        return p;
    }
    int c = poolbucket::classof(a);
    if (memmodes::stats) {
        ptrscope g(memmodes::statslock());
        allocstats::astats.alloc(a);
        allocstats::slot(allocstats::find(pooltag(classname), true)).alloc(a);
        memmodes::safepooloverhead += static_cast<int32_t>(static_cast<size_t>(poolbucket::getsize(c)) - a);
    }
    void* p = getsingle(c);
    if (p == nullptr) poolexhausted();
    return p;
}

__attribute__((noinline)) void divertedput(void* p, size_t n, const char* classname, bool isarray) {
    if (p == nullptr) return;
    if (heaponly) {
        safefree(p, isarray);
        return;
    }
    if (!init.done) return;
    if (init.spacestart <= static_cast<char*>(p) && static_cast<char*>(p) < init.spaceend) return;
    size_t a;
    if (memmodes::poolheap || !roundup8(n, a) || a > static_cast<size_t>(poolbucket::maxpooled)) {
        safefree(p, isarray);
        return;
    }
    int c = poolbucket::classof(a);
    poolheader& ph = pools[c];
    ph.freelist.push(static_cast<safelist::elem*>(p));
    addfree(ph, 1);
    if (memmodes::stats) {
        ptrscope g(memmodes::statslock());
        allocstats::astats.free(a);
        allocstats::slot(allocstats::find(pooltag(classname), true)).free(a);
        memmodes::safepooloverhead -= static_cast<int32_t>(static_cast<size_t>(poolbucket::getsize(c)) - a);
    }
}

// The whole allocation path. A pooled class that cannot be fed ends the
// process; a heap request that fails does too when mustsucceed, else gives
// null.
__attribute__((noinline)) void* poolget(size_t n, const char* classname, bool isarray, bool mustsucceed) {
    size_t a;
    bool fits = roundup8(n, a);
    if (!fits || heaponly || a > static_cast<size_t>(poolbucket::maxpooled)) {
        void* p = safemalloc(fits ? a : n, classname, isarray);
        if (p == nullptr && mustsucceed) {
            lowbterror("cannot allocate pool space\n");
            poolexhausted();
        }
        return p;
    }
    if (memmodes::pooldiverted) return divertedget(a, classname, isarray, mustsucceed);
    if (void* e = cachetake(a)) return e;
    int c = poolbucket::classof(a);
    void* p = c < cachedclasses ? cachedget(c) : getsingle(c);
    if (p == nullptr) poolexhausted();
    return p;
}

// The whole release path (for pools that are not diverted).
__attribute__((noinline)) void poolput(void* p, size_t n, bool isarray) {
    if (p == nullptr) return;
    if (heaponly) {
        safefree(p, isarray);
        return;
    }
    if (!init.done) return;
    char* c = static_cast<char*>(p);
    if (init.spacestart <= c && c < init.spaceend) return;
    size_t a;
    if (!roundup8(n, a) || a > static_cast<size_t>(poolbucket::maxpooled)) {
        safefree(p, isarray);
        return;
    }
    if (init.cacheable && cacheput(p, a)) return;
    int k = poolbucket::classof(a);
    auto* e = static_cast<safelist::elem*>(p);
    if (k < cachedclasses) {
        cachedput(e, k);
        return;
    }
    poolheader& ph = pools[k];
    ph.freelist.push(e);
    addfree(ph, 1);
}

// The array prefix holds the total length: bytes 4..7 the low 32 bits (the
// whole length for every array below 2 GiB), bytes 0..3 the high 32 bits.
constexpr size_t arrprefix = 8;

inline void setarrtotal(void* block, size_t total) {
    uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(total) >> 32);
    uint32_t lo = static_cast<uint32_t>(total);
    memcpy(block, &hi, 4);
    memcpy(static_cast<char*>(block) + 4, &lo, 4);
}

inline size_t getarrtotal(const void* p) {
    uint32_t hi, lo;
    memcpy(&hi, static_cast<const char*>(p) - 8, 4);
    memcpy(&lo, static_cast<const char*>(p) - 4, 4);
    return static_cast<size_t>((static_cast<uint64_t>(hi) << 32) | lo);
}
}  // namespace

// ---- pool calls ---------------------------------------------------------
void* safepoolalloc(size_t n, const char* classname, size_t /*chksize*/, bool isarray) {
    if (void* e = cachetake(n)) return e;
    return poolget(n, classname, isarray, true);
}

void* safepoolallocnoerr(size_t n, const char* classname, size_t /*chksize*/, bool isarray) {
    ++memman::suppresserr;
    void* p = poolget(n, classname, isarray, false);
    --memman::suppresserr;
    return p;
}

void safepoolfree(void* p, size_t n, const char* classname, bool isarray) {
    // Tested first, so that the tag is not kept across the fast path.
    if (__builtin_expect(!init.cacheable, false)) {
        if (init.done && memmodes::pooldiverted)
            divertedput(p, n, classname, isarray);
        else
            poolput(p, n, isarray);
        return;
    }
    if (cacheput(p, n)) return;
    poolput(p, n, isarray);
}

void safepoolthreadend() {
    threadcache* tc = mycache;
    mycache = &closedcache;
    if (tc == nullptr || tc == &closedcache) return;
    pthread_mutex_lock(&registrymut);
    tc->inuse = false;
    __atomic_store_n(&handedback, handedback + 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&registrymut);
}

int32_t safepooltotalcount(int c) {
    return __atomic_load_n(&pools[c].totalcount, __ATOMIC_RELAXED);
}

int32_t safepoolfreecount(int c) {
    int32_t n = relaxedload(pools[c].freecount);
    if (c >= cachedclasses) return n;
    pthread_mutex_lock(&registrymut);
    for (threadcache* t = registry; t != nullptr; t = t->next) n += relaxedload(t->bins[c].count);
    pthread_mutex_unlock(&registrymut);
    return n;
}

void* safepoolallocarr(size_t n, const char* classname) {
    if (n > std::numeric_limits<size_t>::max() - arrprefix - 7)
        return safemalloc(std::numeric_limits<size_t>::max(), classname, true);  // reports, gives null
    size_t total = (n + arrprefix + 7) & ~size_t(7);
    void* block = poolget(total, classname, true, false);
    if (block == nullptr) return nullptr;
    setarrtotal(block, total);
    return static_cast<char*>(block) + arrprefix;
}

void safepoolfreearr(void* p, const char* classname) {
    if (p == nullptr) return;
    safepoolfree(static_cast<char*>(p) - arrprefix, getarrtotal(p), classname, true);
}

size_t memman::safepoolarrsize(void* p) { return getarrtotal(p) - arrprefix; }

// ---- operator new paths -------------------------------------------------
void* pn_heap_new(size_t n, const char* classname, bool isarray) {
    void* p = safemalloc(n, classname, isarray);
    if (p == nullptr && n == 0) p = safemalloc(1, classname, isarray);
    if (p == nullptr) {
        lowbterror("cannot allocate pool space\n");
        poolexhausted();
    }
    return p;
}

void* pn_pool_newarr(size_t n, const char* classname) {
    void* p = safepoolallocarr(n, classname);
    if (p == nullptr) {
        lowbterror("cannot allocate pool space\n");
        poolexhausted();
    }
    return p;
}

// ---- memman's share -----------------------------------------------------
void memman::poolinit() {
    if (init.done) return;
    init.done = true;
    init.spacestart = poolspacestart;
    init.spaceend = poolspacecurr;
    if (chunkmutex() == nullptr) __atomic_store_n(&poolspacemut, new mtex(false), __ATOMIC_RELEASE);
    for (poolheader& ph : pools) {
        ph.freelist.allocmut();
        ph.chains.allocmut();
    }
    memmodes::pagelist().allocmut();
    init.cacheable = !memmodes::pooldiverted;
}

void memman::poolterm() {
    delete __atomic_exchange_n(&poolspacemut, static_cast<mtex*>(nullptr), __ATOMIC_ACQ_REL);
    for (poolheader& ph : pools) {
        ph.freelist.freemut();
        ph.chains.freemut();
    }
    memmodes::pagelist().freemut();
}

// ---- shared with the memory modes ----------------------------------------
mtex* memmodes::chunkmutex() { return ::chunkmutex(); }
int32_t memmodes::addwarning() { return __atomic_add_fetch(&warnings, 1, __ATOMIC_RELAXED); }
int memmodes::retrywait() { return retrywaitms; }
void memmodes::sleepms(int ms) { ::sleepms(ms); }
int32_t memmodes::totalpoolsize() { return __atomic_load_n(&::totalpoolsize, __ATOMIC_RELAXED); }

memman::chunkallocfn memman::setchunkalloc(chunkallocfn f) {
    chunkallocfn old = chunkalloc;
    chunkalloc = f ? f : defaultchunkalloc;
    return old;
}

int memman::setretrywait(int ms) {
    int old = retrywaitms;
    retrywaitms = ms < 0 ? 0 : ms;
    return old;
}

// ---- global operators ---------------------------------------------------
// Untagged heap path; the tagged modes put the thread's memory class in.
void* operator new(size_t n) { return pn_heap_new(n, "", false); }
void* operator new[](size_t n) { return pn_heap_new(n, "[]", true); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return safemalloc(n ? n : 1, "", false); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return safemalloc(n ? n : 1, "[]", true); }
void operator delete(void* p) noexcept { safefree(p, false); }
void operator delete[](void* p) noexcept { safefree(p, true); }
void operator delete(void* p, size_t) noexcept { safefree(p, false); }
void operator delete[](void* p, size_t) noexcept { safefree(p, true); }
