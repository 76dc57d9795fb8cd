#include "common/memory/safepool.h"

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
struct poolheader {
    safelist freelist;
    int32_t freecount;   // approximate: changed without synchronisation
    int32_t totalcount;  // under poolspacemut
};

// Zero at start-up (constant-initialised), so pools work during static
// initialisation of other files.
poolheader pools[poolbucket::nclasses];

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

// Carves one block of size bytes, adding 1 to count; null when no chunk can
// be had.
void* getspace(size_t size, int32_t& count) {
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
    ++count;
    totalpoolsize += static_cast<int32_t>(size);
    return p;
}

#ifdef PN_POOL_HEAP_ONLY
constexpr bool heaponly = true;
#else
constexpr bool heaponly = false;
#endif

// The allocation path. A pooled class that cannot be fed ends the process;
// a heap request that fails does too when mustsucceed, else gives null.
void* poolget(size_t n, const char* classname, bool isarray, bool mustsucceed) {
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
    poolheader& ph = pools[c];
    if (safelist::elem* e = ph.freelist.pop()) {
        --ph.freecount;
        return e;
    }
    void* p = getspace(static_cast<size_t>(poolbucket::getsize(c)), ph.totalcount);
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
    poolheader& ph = pools[poolbucket::classof(a)];
    ph.freelist.push(static_cast<safelist::elem*>(p));
    ++ph.freecount;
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
    for (poolheader& ph : pools) ph.freelist.allocmut();
}

void memman::poolterm() {
    delete __atomic_exchange_n(&poolspacemut, static_cast<mtex*>(nullptr), __ATOMIC_ACQ_REL);
    for (poolheader& ph : pools) ph.freelist.freemut();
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
