// ctest-label: threads

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/memory/memman.h"
#include "common/memory/safelist.h"
#include "common/memory/safepool.h"

#if defined(__SANITIZE_ADDRESS__)
// Requests that cannot be served must come back as null, as from glibc.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=0"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {
constexpr size_t huge = std::numeric_limits<size_t>::max();
// Keeps the compiler from dropping an allocation whose result is unused.
void* volatile sink;

// The application's memory manager, initialised once for the tests that
// need pooled releases to be recycled.
void poolsready() {
    static memman* mm = [] {
        auto* m = new memman;
        m->initialize(0, "safepool_test");
        return m;
    }();
    (void)mm;
}

#ifdef PN_POOL_HEAP_ONLY
#define NEEDS_REAL_POOLS() GTEST_SKIP() << "every pool request goes to the heap in this build"
constexpr bool PN_HEAPONLY = true;
#else
#define NEEDS_REAL_POOLS() (void)0
constexpr bool PN_HEAPONLY = false;
#endif

struct pooledthing {
    char bytes[24];
    PN_POOLED_ALLOC(pooledthing)
};

struct heapthing {
    char bytes[24];
    PN_HEAP_ALLOC(heapthing)
};

struct item {
    uint64_t a, b;
    PN_POOLED_ALLOC(item)
};

// A pooled base, and a subclass that adds members but no allocation set.
struct pooledbase {
    virtual ~pooledbase() = default;
    uint64_t a = 0;
    PN_POOLED_ALLOC(pooledbase)
};
struct widerderived : pooledbase {
    char more[100] = {};
};
static_assert(sizeof(widerderived) > 64 && sizeof(pooledbase) <= 16, "the two land in different classes");
}  // namespace

// ---- size classes -------------------------------------------------------
TEST(PoolBucket, SixtyGrowingClassesUpTo256KiB) {
    struct row {
        int index, size;
    } rows[] = {{0, 4}, {5, 24}, {7, 32}, {8, 40}, {11, 64}, {12, 80}, {19, 256}, {20, 320}, {55, 131072},
                {56, 163840}, {59, 262144}};
    for (auto r : rows) EXPECT_EQ(poolbucket::getsize(r.index), r.size) << "class " << r.index;
    for (int i = 1; i < poolbucket::nclasses; ++i) EXPECT_LT(poolbucket::getsize(i - 1), poolbucket::getsize(i));
}

TEST(PoolBucket, LookupGivesSmallestClassThatFits) {
    for (int k = 0; k < poolbucket::maxpooled / 4; ++k) {
        int c = poolbucket::getindex(k);
        ASSERT_GE(poolbucket::getsize(c), 4 * (k + 1)) << k;
        if (c > 0) {
            ASSERT_LT(poolbucket::getsize(c - 1), 4 * (k + 1)) << k;
        }
    }
    EXPECT_EQ(poolbucket::getsize(poolbucket::classof(257)), 320);
    EXPECT_EQ(poolbucket::classof(262144), 59);
}

// A request shares a class with another size when its released block is the
// next one handed out for that size; the next class up must not get it.
TEST(SafePool, RequestsLandInTheirRoundedClass) {
    NEEDS_REAL_POOLS();
    poolsready();
    struct row {
        size_t request, classsize, nextclass;
    } rows[] = {{0, 8, 16},      {1, 8, 16},     {8, 8, 16},        {9, 16, 24},
                {33, 40, 48},    {40, 40, 48},   {257, 320, 384},   {262144, 262144, 0}};
    for (auto r : rows) {
        void* p = safepoolalloc(r.request, "test", r.request, false);
        safepoolfree(p, r.request, "test", false);
        if (r.nextclass) {
            void* other = safepoolalloc(r.nextclass, "test", r.nextclass, false);
            EXPECT_NE(other, p) << r.request;
            safepoolfree(other, r.nextclass, "test", false);
        }
        void* q = safepoolalloc(r.classsize, "test", r.classsize, false);
        EXPECT_EQ(q, p) << r.request;
        safepoolfree(q, r.classsize, "test", false);
    }
}

TEST(SafePool, LastReleasedIsFirstReused) {
    NEEDS_REAL_POOLS();
    poolsready();
    void* a = safepoolalloc(48, "test", 48, false);
    void* b = safepoolalloc(48, "test", 48, false);
    void* c = safepoolalloc(48, "test", 48, false);
    for (void* p : {a, b, c}) safepoolfree(p, 48, "test", false);
    EXPECT_EQ(safepoolalloc(48, "test", 48, false), c);
    EXPECT_EQ(safepoolalloc(48, "test", 48, false), b);
    EXPECT_EQ(safepoolalloc(48, "test", 48, false), a);
    for (void* p : {a, b, c}) safepoolfree(p, 48, "test", false);
}

TEST(SafePool, AboveTheLargestClassUsesTheHeap) {
    poolsready();
    char* p = static_cast<char*>(safepoolalloc(262145, "test", 262145, false));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), 262145u);  // only valid on a heap block
    memset(p, 1, 262145);
    safepoolfree(p, 262145, "test", false);
}

// Before initialisation releases are ignored, and blocks carved until then
// from the current chunk are never recycled. Runs in a fresh process.
TEST(SafePoolDeathTest, ReleasesBeforeInitialisationAreIgnored) {
    NEEDS_REAL_POOLS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            safepoolfree(nullptr, 8, "test", false);
            void* early = safepoolalloc(64, "test", 64, false);
            safepoolfree(early, 64, "test", false);
            bool ignored = safepoolalloc(64, "test", 64, false) != early;
            memman m;
            m.initialize(0, "child");
            safepoolfree(early, 64, "test", false);
            bool stillignored = safepoolalloc(64, "test", 64, false) != early;
            void* late = safepoolalloc(64, "test", 64, false);
            safepoolfree(late, 64, "test", false);
            bool recycled = safepoolalloc(64, "test", 64, false) == late;
            fprintf(stderr, "ignored=%d stillignored=%d recycled=%d\n", ignored, stillignored, recycled);
            _exit(0);
        },
        testing::ExitedWithCode(0), "ignored=1 stillignored=1 recycled=1");
}

// ---- arrays -------------------------------------------------------------
TEST(SafePool, ArrayKeepsItsLengthInThePrefix) {
    poolsready();
    char* a = static_cast<char*>(safepoolallocarr(10, "test[]"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(memman::safepoolarrsize(a), 16u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    memset(a, 7, 16);
    safepoolfreearr(a, "test[]");
    safepoolfreearr(nullptr, "test[]");
#ifndef PN_POOL_HEAP_ONLY
    // The 24-byte total lies in the 24-byte class.
    EXPECT_EQ(safepoolalloc(24, "test", 24, false), a - 8);
    safepoolfree(a - 8, 24, "test", false);
#endif
}

// An array of 4 GiB and more must not be released as a small pool block
// through a length cut to 32 bits.
TEST(SafePool, ArrayBeyondFourGiBKeepsItsWholeLength) {
    NEEDS_REAL_POOLS();
    poolsready();
    size_t n = (size_t(1) << 32) + 8;
    void* a = safepoolallocarr(n, "test[]");
    if (a == nullptr) GTEST_SKIP() << "no address space for 4 GiB";
    EXPECT_EQ(memman::safepoolarrsize(a), n);
    safepoolfreearr(a, "test[]");
    void* small = safepoolalloc(16, "test", 16, false);
    EXPECT_NE(static_cast<char*>(small), static_cast<char*>(a) - 8);
    safepoolfree(small, 16, "test", false);
}

// ---- allocation sets and global operators -------------------------------
TEST(SafePool, ClassSetsServeObjectsAndArrays) {
    poolsready();
    auto* p = new pooledthing;
    auto* pa = new pooledthing[5];
    auto* h = new heapthing;
    auto* ha = new heapthing[5];
    memset(pa, 3, sizeof(pooledthing) * 5);
    memset(ha, 3, sizeof(heapthing) * 5);
    delete p;
    delete[] pa;
    delete h;
    delete[] ha;
#ifndef PN_POOL_HEAP_ONLY
    void* q = safepoolalloc(sizeof(pooledthing), "pooledthing", sizeof(pooledthing), false);
    EXPECT_EQ(q, static_cast<void*>(p));
    safepoolfree(q, sizeof(pooledthing), "pooledthing", false);
#endif
}

// Deleted through its base, an object goes back to the class of its own
// size: the next request of that size gets it, one of the base's size not.
TEST(SafePool, DerivedObjectDeletedThroughItsBaseReturnsToItsOwnClass) {
    NEEDS_REAL_POOLS();
    poolsready();
    pooledbase* obj = new widerderived;
    void* const where = obj;
    delete obj;
    void* base = safepoolalloc(sizeof(pooledbase), "test", sizeof(pooledbase), false);
    void* same = safepoolalloc(sizeof(widerderived), "test", sizeof(widerderived), false);
    EXPECT_NE(base, where);
    EXPECT_EQ(same, where);
    safepoolfree(same, sizeof(widerderived), "test", false);
    safepoolfree(base, sizeof(pooledbase), "test", false);

    // Objects of the base itself still go back to the base's class.
    pooledbase* plain = new pooledbase;
    void* const plainat = plain;
    delete plain;
    void* again = safepoolalloc(sizeof(pooledbase), "test", sizeof(pooledbase), false);
    EXPECT_EQ(again, plainat);
    safepoolfree(again, sizeof(pooledbase), "test", false);
}

// The global operators are the heap path, so blocks pass between new and
// free; the sanitizers would report a mismatch if their own operators ran.
TEST(SafePool, GlobalOperatorsAreTheHeapPath) {
    // Through volatile pointers: the compiler rightly warns about mixing
    // the two families, which is exactly what is checked here.
    void* volatile p = ::operator new(40);
    safefree(p, false);
    void* volatile q = safemalloc(40, "test", true);
    ::operator delete[](q);
    auto* s = new std::string[3]{"a", std::string(100, 'x'), "c"};
    EXPECT_EQ(s[1].size(), 100u);
    delete[] s;
    EXPECT_NE(::operator new(0), nullptr);
}

TEST(SafePool, ContainerAllocatorCoversPoolAndHeap) {
    poolsready();
    std::vector<item, stlpoolalloc<item>> v;
    for (uint64_t i = 0; i < 40000; ++i) v.push_back(item{i, ~i});  // grows past 256 KiB
    for (uint64_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i].b, ~i);
    EXPECT_STREQ(item::stlclassname(), "item<>");
}

TEST(SafePool, ConcurrentUseKeepsBlocksApart) {
    poolsready();
    constexpr int nthreads = 8, rounds = 20000;
    std::vector<std::thread> ts;
    std::vector<int> bad(nthreads, 0);
    for (int t = 0; t < nthreads; ++t)
        ts.emplace_back([t, &bad] {
            std::vector<uint32_t*> held;
            for (int r = 0; r < rounds; ++r) {
                size_t n = 8 + size_t(r % 13) * 24;
                auto* p = static_cast<uint32_t*>(safepoolalloc(n, "test", n, false));
                p[0] = uint32_t(t);
                p[1] = uint32_t(n);
                held.push_back(p);
                if (held.size() > 16) {
                    uint32_t* o = held.front();
                    held.erase(held.begin());
                    if (o[0] != uint32_t(t)) ++bad[t];
                    safepoolfree(o, o[1], "test", false);
                }
            }
            for (uint32_t* o : held) safepoolfree(o, o[1], "test", false);
            safepoolthreadend();  // as a thread of the threads layer ends
        });
    for (auto& t : ts) t.join();
    for (int t = 0; t < nthreads; ++t) EXPECT_EQ(bad[t], 0) << t;
}

// ---- thread caches ------------------------------------------------------
namespace {
// One class of each kind: the 8-byte class (its blocks travel one by one),
// chained classes, the largest cached class, and one above 1 KiB.
constexpr size_t stresssizes[] = {8, 40, 448, 1024, 2048};

// Blocks of class size n that are not free: carved so far minus those a
// thread can get before the class carves again. Takes every free block
// once, checks that none comes twice, and gives them all back.
int32_t notfree(size_t n, bool& duplicate) {
    int c = poolbucket::classof(n);
    int32_t total = safepooltotalcount(c);
    std::vector<void*> got;
    std::set<void*> seen;
    for (;;) {
        void* p = safepoolalloc(n, "test", n, false);
        got.push_back(p);
        if (safepooltotalcount(c) != total) break;  // newly carved: nothing free is left
        if (!seen.insert(p).second) duplicate = true;
    }
    for (void* p : got) safepoolfree(p, n, "test", false);
    return total - static_cast<int32_t>(got.size() - 1);
}

// A block in transit: its owner wrote id at its start and ~id at its end.
struct parcel {
    uint64_t* p;
    size_t n;
    uint64_t id;
};

bool intact(const parcel& x) { return x.p[0] == x.id && (x.n < 16 || x.p[x.n / 8 - 1] == ~x.id); }

// 8 threads take blocks of the stress sizes; each hands most of them to
// the next thread, which checks and releases them, and releases the rest
// itself. Returns the number of damaged or doubly held blocks.
int crossthreadstress() {
    constexpr int nthreads = 8, rounds = 20000;
    struct mailbox {
        std::mutex m;
        std::deque<parcel> q;
    } boxes[nthreads];
    std::mutex livem;
    std::set<void*> live;
    std::atomic<int> bad{0}, producing{nthreads};
    auto release = [&](const parcel& x) {
        if (!intact(x)) ++bad;
        {
            std::lock_guard<std::mutex> g(livem);
            live.erase(x.p);
        }
        safepoolfree(x.p, x.n, "test", false);
    };
    auto collect = [&](int t, size_t most) {
        std::vector<parcel> mine;
        {
            std::lock_guard<std::mutex> g(boxes[t].m);
            while (!boxes[t].q.empty() && mine.size() < most) {
                mine.push_back(boxes[t].q.front());
                boxes[t].q.pop_front();
            }
        }
        for (const parcel& x : mine) release(x);
        return mine.size();
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < nthreads; ++t)
        ts.emplace_back([&, t] {
            std::deque<parcel> own;
            for (int r = 0; r < rounds; ++r) {
                size_t n = stresssizes[r % std::size(stresssizes)];
                parcel x{static_cast<uint64_t*>(safepoolalloc(n, "test", n, false)), n,
                         (uint64_t(t) << 32) | uint64_t(r)};
                {
                    std::lock_guard<std::mutex> g(livem);
                    if (!live.insert(x.p).second) ++bad;
                }
                x.p[0] = x.id;
                if (n >= 16) x.p[n / 8 - 1] = ~x.id;
                if (r % 4 == 0) {
                    own.push_back(x);
                    if (own.size() > 32) {
                        release(own.front());
                        own.pop_front();
                    }
                } else {
                    std::lock_guard<std::mutex> g(boxes[(t + 1) % nthreads].m);
                    boxes[(t + 1) % nthreads].q.push_back(x);
                }
                collect(t, 4);
            }
            for (const parcel& x : own) release(x);
            --producing;
            while (producing > 0 || collect(t, SIZE_MAX) > 0) std::this_thread::yield();
            safepoolthreadend();
        });
    for (auto& t : ts) t.join();
    return bad;
}

// The whole stress with the count of blocks that are not free before and
// after it, per class; the counts must match (real pools only).
void stressandcount() {
    bool duplicate = false;
    std::vector<int32_t> before;
    if (!PN_HEAPONLY)
        for (size_t n : stresssizes) before.push_back(notfree(n, duplicate));
    EXPECT_EQ(crossthreadstress(), 0);
    for (size_t i = 0; !PN_HEAPONLY && i < before.size(); ++i)
        EXPECT_EQ(notfree(stresssizes[i], duplicate), before[i]) << "lost blocks of " << stresssizes[i] << " bytes";
    EXPECT_FALSE(duplicate);
}

}  // namespace

// Blocks released by other threads than the ones that took them, thread
// caches handed back at the end: nothing is damaged, held twice, lost or
// free twice.
TEST(SafePoolThreads, CrossThreadReleasesLoseAndDuplicateNothing) {
    poolsready();
    stressandcount();
}

// The same where the lists work under a mutex each (processors without the
// 16-byte compare-and-exchange). Runs in a fresh process.
TEST(SafePoolThreadsDeathTest, CrossThreadReleasesUnderListMutexes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            safelist::setmutexmode(true);
            poolsready();
            stressandcount();
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// The free count includes the blocks that sit in a thread's cache.
TEST(SafePoolThreads, FreeCountIncludesCachedBlocks) {
    NEEDS_REAL_POOLS();
    poolsready();
    int c = poolbucket::classof(200);
    void* p = safepoolalloc(200, "test", 200, false);
    int32_t held = safepoolfreecount(c);
    safepoolfree(p, 200, "test", false);
    EXPECT_EQ(safepoolfreecount(c), held + 1);
    EXPECT_EQ(safepoolalloc(200, "test", 200, false), p);
    EXPECT_EQ(safepoolfreecount(c), held);
    safepoolfree(p, 200, "test", false);
}

// ---- failures -----------------------------------------------------------
TEST(SafePool, NullOnlyWhereTheCallerAskedForIt) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(safepoolallocnoerr(huge - 3, "test", 0, false), nullptr);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("safemalloc malloc returns NULL"), std::string::npos) << quiet;

    testing::internal::CaptureStderr();
    EXPECT_EQ(safepoolallocarr(huge / 2, "test[]"), nullptr);
    std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("safemalloc malloc returns NULL n="), std::string::npos) << reported;
}

// A size that wraps when rounded up, and any operator new that the heap
// cannot serve, end the process instead of handing out a small block or
// null.
TEST(SafePoolDeathTest, UnservableRequestsEndTheProcess) {
    struct row {
        const char* name;
        void (*call)();
    } rows[] = {
        {"pool size that wraps", [] { sink = safepoolalloc(huge - 3, "test", 0, false); }},
        {"global new", [] { sink = ::operator new(huge / 2); }},
        {"global new[]", [] { sink = ::operator new[](huge / 2); }},
        {"heap set", [] { sink = heapthing::operator new(huge / 2); }},
        {"pooled set array", [] { sink = pooledthing::operator new[](huge / 2); }},
    };
    for (auto r : rows) {
        EXPECT_EXIT(
            {
                r.call();
                _exit(0);
            },
            testing::ExitedWithCode(1), "cannot allocate pool space")
            << r.name;
    }
}

namespace {
void* nochunk(size_t) { return nullptr; }
}  // namespace

// Chunks cannot be had: four warnings with the halved sizes, one report,
// status 1 on the first request whose class has nothing free.
TEST(SafePoolDeathTest, ExhaustionWarnsFourTimesThenExits) {
    NEEDS_REAL_POOLS();
    EXPECT_EXIT(
        {
            memman::setretrywait(1);
            memman::setchunkalloc(nochunk);
            for (;;) (void)safepoolalloc(262144, "test", 262144, false);
        },
        testing::ExitedWithCode(1),
        "WARN: memman::getspace low on memory, wait and retry allocate pool space trypoolincr=2097152\n"
        "WARN: [^\n]*trypoolincr=1048576\n"
        "WARN: [^\n]*trypoolincr=524288\n"
        "WARN: [^\n]*trypoolincr=262144\n"
        "[0-9]{4}/[0-9]{2}/[0-9]{2}-[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{5} \\[[0-9]+\\] cannot allocate pool space\n");
}
