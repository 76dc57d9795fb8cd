#include "common/memory/safepool.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/memory/memman.h"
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

// The most blocks one cache keeps of class c: about cachebytes, at least
// two chains, so that a spill always leaves one behind.
constexpr int32_t cachelimit(int size) { return cachebytes / size > 2 * chainlen ? cachebytes / size : 2 * chainlen; }

// One class's shared state, on cache lines of its own: the threads of
// neighbouring classes do not disturb each other's list heads.
struct alignas(64) poolheader {
    safelist freelist;   // single blocks: classes above 1 KiB, the 8-byte class, ended threads' releases
    safelist chains;     // chains of chainlen blocks (cached classes of 16 bytes and more)
    int32_t freecount;   // blocks on both lists; approximate: changed without a locked instruction
    int32_t totalcount;  // under poolspacemut
};

// Zero at start-up (constant-initialised), so pools work during static
// initialisation of other files.
poolheader pools[poolbucket::nclasses];

// A thread's cache. Carved from a chunk and never freed, so the registry
// may read one whose thread is gone; a cache given back at a thread's end
// serves the next thread that needs one.
struct threadcache {
    struct bin {
        safelist::elem* head;
        int32_t count;  // written by the owner only; read by safepoolfreecount
    };
    bin bins[cachedclasses];
    threadcache* next;  // registry link; set once
    bool inuse;         // under registrymut
};

// Every cache ever made.
pthread_mutex_t registrymut = PTHREAD_MUTEX_INITIALIZER;
threadcache* registry = nullptr;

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
// current then are never recycled.
bool initdone = false;
char* initspacestart = nullptr;
char* initspaceend = nullptr;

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
    fflush(nullptr);
    _exit(1);
}

mtex* chunkmutex() { return __atomic_load_n(&poolspacemut, __ATOMIC_ACQUIRE); }

// Carves a run of blocks blocks of size bytes each, adding blocks to
// count; null when no chunk can be had.
void* getspace(size_t size, int32_t& count, int32_t blocks = 1) {
    size *= static_cast<size_t>(blocks);
    ptrscope guard(chunkmutex());
    if (outofmem) return nullptr;
    if (poolspacestart == nullptr || size > static_cast<size_t>(poolspaceend - poolspacecurr)) {
        size_t t = chunksize;
        char* chunk = nullptr;
        for (int attempt = 1; attempt <= chunkattempts; ++attempt) {
            chunk = static_cast<char*>(chunkalloc(t));
            if (chunk != nullptr) break;
            if (attempt == chunkattempts) break;
            t /= 2;
            if (++warnings <= maxwarnings) {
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
    }
    void* p = poolspacecurr;
    poolspacecurr += size;
    count += blocks;
    totalpoolsize += static_cast<int32_t>(size);
    return p;
}

// ---- the thread caches ----
// The calling thread's cache, made (or taken over from an ended thread) on
// its first cached request; null when none can be had.
threadcache* opencache() {
    threadcache* tc = nullptr;
    pthread_mutex_lock(&registrymut);
    for (threadcache* t = registry; t != nullptr; t = t->next) {
        if (!t->inuse) {
            tc = t;
            break;
        }
    }
    if (tc == nullptr) {
        // Cache-line aligned, so that no other thread's blocks share its lines.
        int32_t carved = 0;
        char* raw = static_cast<char*>(getspace(sizeof(threadcache) + 64, carved));
        if (raw != nullptr) {
            tc = new (raw + (64 - reinterpret_cast<uintptr_t>(raw) % 64)) threadcache{};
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

// Refills the empty bin of class c and takes one block from it: a chain
// from the shared list, else a single block, else a contiguous run carved
// for this thread alone (so no other thread's blocks share its cache lines).
void* refill(threadcache::bin& b, int c) {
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
    size_t size = static_cast<size_t>(poolbucket::getsize(c));
    char* run = static_cast<char*>(getspace(size, ph.totalcount, chainlen));
    if (run == nullptr) return nullptr;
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
    if (tc == nullptr && initdone) tc = opencache();
    // Before initialisation releases are ignored, so a cache would only
    // hold carved blocks that could never come back once handed out.
    if (tc == nullptr || tc == &closedcache) return getsingle(c);
    return refill(tc->bins[c], c);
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
    if (b.count >= cachelimit(poolbucket::getsize(c))) spill(b, c);
    e->link = b.head;
    b.head = e;
    relaxedstore(b.count, b.count + 1);
}

#ifdef PN_POOL_HEAP_ONLY
constexpr bool heaponly = true;
#else
constexpr bool heaponly = false;
#endif

// The allocation path. A pooled class that cannot be fed ends the process;
// a heap request that fails does too when mustsucceed, else gives null.
inline void* poolget(size_t n, const char* classname, bool isarray, bool mustsucceed) {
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
    int c = poolbucket::classof(a);
    void* p;
    if (c < cachedclasses) {
        if (threadcache* tc = mycache) {
            threadcache::bin& b = tc->bins[c];
            if (safelist::elem* e = b.head) {
                b.head = e->link;
                relaxedstore(b.count, b.count - 1);
                return e;
            }
        }
        p = cachedget(c);
    } else {
        p = getsingle(c);
    }
    if (p == nullptr) poolexhausted();
    return p;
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
    return poolget(n, classname, isarray, true);
}

void* safepoolallocnoerr(size_t n, const char* classname, size_t /*chksize*/, bool isarray) {
    ++memman::suppresserr;
    void* p = poolget(n, classname, isarray, false);
    --memman::suppresserr;
    return p;
}

void safepoolfree(void* p, size_t n, const char* /*classname*/, bool isarray) {
    if (p == nullptr) return;
    if (heaponly) {
        safefree(p, isarray);
        return;
    }
    if (!initdone) return;
    char* c = static_cast<char*>(p);
    if (initspacestart <= c && c < initspaceend) return;
    size_t a;
    if (!roundup8(n, a) || a > static_cast<size_t>(poolbucket::maxpooled)) {
        safefree(p, isarray);
        return;
    }
    int k = poolbucket::classof(a);
    auto* e = static_cast<safelist::elem*>(p);
    if (k < cachedclasses) {
        if (threadcache* tc = mycache) {
            threadcache::bin& b = tc->bins[k];
            if (b.count < cachelimit(poolbucket::getsize(k))) {
                e->link = b.head;
                b.head = e;
                relaxedstore(b.count, b.count + 1);
                return;
            }
        }
        cachedput(e, k);
        return;
    }
    poolheader& ph = pools[k];
    ph.freelist.push(e);
    addfree(ph, 1);
}

void safepoolthreadend() {
    threadcache* tc = mycache;
    mycache = &closedcache;
    if (tc == nullptr || tc == &closedcache) return;
    for (int c = 0; c < cachedclasses; ++c) {
        threadcache::bin& b = tc->bins[c];
        while (b.count >= chainlen) spill(b, c);
        poolheader& ph = pools[c];
        while (safelist::elem* e = b.head) {
            b.head = e->link;
            ph.freelist.push(e);
            addfree(ph, 1);
        }
        relaxedstore(b.count, 0);
    }
    pthread_mutex_lock(&registrymut);
    tc->inuse = false;
    pthread_mutex_unlock(&registrymut);
}

int32_t safepooltotalcount(int c) {
    ptrscope guard(chunkmutex());
    return pools[c].totalcount;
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
    if (initdone) return;
    initdone = true;
    initspacestart = poolspacestart;
    initspaceend = poolspacecurr;
    if (chunkmutex() == nullptr) __atomic_store_n(&poolspacemut, new mtex(false), __ATOMIC_RELEASE);
    for (poolheader& ph : pools) {
        ph.freelist.allocmut();
        ph.chains.allocmut();
    }
}

void memman::poolterm() {
    delete __atomic_exchange_n(&poolspacemut, static_cast<mtex*>(nullptr), __ATOMIC_ACQ_REL);
    for (poolheader& ph : pools) {
        ph.freelist.freemut();
        ph.chains.freemut();
    }
}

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
