/*
 * Front end of the heap: safemalloc, safefree and saferealloc send each request to the allocator
 * that initialize chose from the mode bits, and safefree finds a block's origin from the four
 * bytes just before the caller's pointer. In the checked and statistics modes blocks come from
 * memalign with a header carrying a marker and a class slot, and every allocation and release is
 * counted per class and in the summary records. All of this runs under the statistics lock, which
 * exists only once a mode is on. allocreport appends the counters, the pool table and, when
 * checking, leaks and blocks written after release to alloc.out.
 */
#include "common/memory/memman.h"

#include <execinfo.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/memory/allocstats.h"
#include "common/memory/fixedalloc.h"
#include "common/memory/gatedptr.h"
#include "common/memory/memmodes.h"
#include "common/memory/pagealloc.h"
#include "common/memory/protalloc.h"
#include "common/threads/mtex.h"
#include "common/threads/threadvar.h"

// When false, safemalloc skips the tagged path even in the checked or statistics mode and tries
// the other allocators or memalign.
bool memman::enabled = true;
char* memman::appname = nullptr;
// Count of safemallocnoerr calls in progress; heapfailure stays silent while it is 1 or more.
safeint memman::suppresserr;
int memman::flags = 0;

// ---- shared mode state ----------------------------------------------------
namespace memmodes {
// Set by any nonzero mode in initialize and never cleared, so safefree keeps reading markers after
// the destructor.
bool anychecking = false;
bool chkalloc = false;
bool stats = false;
bool paging = false;
bool prot = false;
bool fixed = false;
bool statsrepeat = false;
bool pooldiverted = false;
bool poolheap = false;
// 64 in the checked mode, 8 in the statistics mode. The destructor leaves it set, so taggedfree
// can still tell the block layout after the modes end.
int32_t sizeof_header = 0;
int32_t sizeof_footer = 0;
safeint safepooloverhead;

namespace {
// Created only when initialize gets a nonzero mode, so in the plain mode statslock returns null.
mtex* MM = nullptr;
}  // namespace

// The acquire load pairs with the release store in initialize, so a thread that sees the lock also
// sees the mode flags set before it.
mtex* statslock() { return __atomic_load_n(&MM, __ATOMIC_ACQUIRE); }
}  // namespace memmodes

using namespace memmodes;

namespace {
// ---- tagged blocks ----
// The marker: the upper 21 bits of 0xb37ec000, bit 10 for arrays, the class
// slot in bits 0 to 9.
constexpr uint32_t markerbase = 0xb37ec000u;
constexpr uint32_t markermask = 0xfffff800u;
constexpr uint32_t arraybit = 0x400u;
// Written into check and the footer of a released checked block; a second release then fails the
// guard comparison and prints "corrupt memory".
constexpr uint32_t released = 0x87654321u;
constexpr int maxstack = 100;
// Largest request the page allocator takes.
constexpr size_t pageheapmax = 99999;
// Requests the protected and fixed allocators take; larger ones go to the
// C library.
constexpr size_t debugheapmax = 0x40000000;

// For example, slot 5 of an array block gives 0xb37ec405; ismarker ignores the low 11 bits.
inline uint32_t makemarker(int slot, bool isarray) {
    return markerbase | (isarray ? arraybit : 0u) | static_cast<uint32_t>(slot);
}
inline bool ismarker(uint32_t w) { return (w & markermask) == markerbase; }

// Just before the caller's data in the checked mode.
struct headercheck {
    uint32_t len;        // the request rounded up to a multiple of 8
    void* check;         // the caller's pointer; released after release
    headercheck* link;   // the previously created checked block
    uint32_t crc;        // CRC-32 of the data at release
    int32_t stacklen;    // saved return addresses
    void** stack;        // in a plain malloc array
    hashcode chkmagic;   // CHECK_MAGIC2
    uint32_t auxword;    // the marker
};
// With the data at block+64, safefree finds auxword by reading the word at p-4.
static_assert(sizeof(headercheck) == 64, "the marker is the last word before the data");

// Just before the caller's data in the statistics mode.
struct headerstats {
    // Sits in the last 8 bytes of the 16-byte lead, so auxword is again the word at p-4.
    uint32_t len;
    uint32_t auxword;
};

// A statistics block starts 16 bytes before the caller's data (its header
// in the last 8), so the data keeps the C library's 16-byte alignment.
constexpr size_t statslead = 16;

hashcode CHECK_MAGIC2;
// Released blocks stay allocated and stay on this list, so allocreport can check their CRC later.
headercheck* checklist = nullptr;  // newest first, under MM
const char* globmemclass = nullptr;

// The word before a caller's pointer: for a block of the C library that is
// its own bookkeeping, which the address sanitizer guards.
__attribute__((no_sanitize_address)) uint32_t loadword(const void* at) {
    const auto* b = static_cast<const unsigned char*>(at);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// Where the calling thread's memory class lives: its trace-log record, or
// the process's while there is none.
const char*& memclassslot() {
    if (DB != nullptr)
        if (threaddata* rec = threadvar::current()) return rec->memclass;
    return globmemclass;
}

// A zero-byte request that yields null is not reported.
void heapfailure(size_t n) {
    if (n > 0 && memman::suppresserr.value() < 1)
        lowbterror("safemalloc malloc returns NULL n=%zu errno=%d\n", n, errno);
}

// Each block is counted four times: in the total, in its class, in the heap summary and in the
// all-areas summary.
void recordalloc(allocstats& cs, size_t a) {
    allocstats::astats.alloc(a);
    cs.alloc(a);
    allocstats::heapstats.alloc(a);
    allocstats::allstats.alloc(a);
}

void recordfree(allocstats& cs, size_t a) {
    allocstats::astats.free(a);
    cs.free(a);
    allocstats::heapstats.free(a);
    allocstats::allstats.free(a);
}

// The tagged heap path of the checked and statistics modes.
void* taggedalloc(size_t n, const char* classname, bool isarray) {
    // A null, empty or "[]" name takes the thread's memory class. Without one the block goes under
    // "UNKNOWN", which is an error only in the checked mode.
    if (classname == nullptr || classname[0] == '\0' || strcmp(classname, "[]") == 0) {
        classname = memclassslot();
        if (classname == nullptr) {
            classname = "UNKNOWN";
            if (chkalloc) lowbterror("MEMMAN ERROR Missing class name %lld\n", static_cast<long long>(n));
        }
    }
    // Checked blocks carry a 64-byte header and an 8-byte footer holding a copy of the caller's
    // pointer.
    const size_t lead = chkalloc ? sizeof(headercheck) : statslead;
    const size_t foot = chkalloc ? sizeof(void*) : 0;
    // The length is kept in 32 bits, and the limit leaves room for rounding up to a multiple of 8.
    if (n > std::numeric_limits<uint32_t>::max() - 7) {
        heapfailure(n);
        return nullptr;
    }
    // For example, 13 becomes 16. A zero request gets no data bytes, only header and footer.
    const size_t a = n == 0 ? 0 : (n + 7) & ~size_t(7);
    // Both leads are multiples of 16, so the caller's data keeps 16-byte alignment.
    char* block = static_cast<char*>(memalign(16, a + lead + foot));
    if (block == nullptr) {
        heapfailure(a);
        return nullptr;
    }
    char* p = block + lead;
    const int slot = allocstats::find(classname, false);
    recordalloc(allocstats::slot(slot), a);
    if (chkalloc) {
        auto* h = reinterpret_cast<headercheck*>(block);
        h->len = static_cast<uint32_t>(a);
        h->auxword = makemarker(slot, isarray);
        void* addrs[maxstack];
        // The saved stack goes into a plain malloc array, which carries no tag and is not counted.
        // When that malloc fails, stacklen is 0.
        int k = backtrace(addrs, maxstack);
        h->stack = static_cast<void**>(malloc(sizeof(void*) * static_cast<size_t>(k > 0 ? k : 1)));
        h->stacklen = h->stack != nullptr ? k : 0;
        if (h->stack != nullptr && k > 0) memcpy(h->stack, addrs, sizeof(void*) * static_cast<size_t>(k));
        h->crc = 0;
        // The newest block is pushed at the head, under the statistics lock that safemalloc holds.
        h->link = checklist;
        checklist = h;
        h->chkmagic = CHECK_MAGIC2;
        h->check = p;
        // a is a multiple of 8, so the footer sits directly after the rounded data.
        memcpy(p + a, &p, sizeof p);
    } else {
        auto* h = reinterpret_cast<headerstats*>(p - sizeof(headerstats));
        h->len = static_cast<uint32_t>(a);
        h->auxword = makemarker(slot, isarray);
    }
    return p;
}

// Release of a block that carries the marker w.
void taggedfree(void* p, uint32_t w, bool isarray) {
    // The class slot comes from the marker's low 10 bits.
    allocstats& cs = allocstats::slot(static_cast<int>(w & 0x3ffu));
    const bool checkedblock = sizeof_header == static_cast<int32_t>(sizeof(headercheck));
    if (chkalloc) {
        auto* h = reinterpret_cast<headercheck*>(static_cast<char*>(p) - sizeof(headercheck));
        // A header without the magic is left untouched, and the arrayness check below is skipped.
        if (h->chkmagic != CHECK_MAGIC2) return;
        char* foot = static_cast<char*>(p) + h->len;
        void* footcheck;
        memcpy(&footcheck, foot, sizeof footcheck);
        // Both guards intact: the block is marked released, and the CRC of its data is taken so
        // that allocreport can find writes made after release.
        if (h->check == p && footcheck == p) {
            void* mark = reinterpret_cast<void*>(uintptr_t{released});
            h->check = mark;
            memcpy(foot, &mark, sizeof mark);
            h->crc = static_cast<uint32_t>(crc32(0L, static_cast<const Bytef*>(p), h->len));
            recordfree(cs, h->len);
            // Kept on the checked list for the report.
        } else {
            fprintf(stderr, "MEMMAN ERROR corrupt memory %p head=%p foot=%p n=%d headcheck=%p footcheck=%p %s\n", p,
                    static_cast<void*>(h), static_cast<void*>(foot), static_cast<int>(h->len), h->check, footcheck,
                    cs.classname != nullptr ? cs.classname : "");
            // The bounds keep a damaged header from driving the stack dump.
            if (h->stacklen >= 1 && h->stacklen <= 99 && h->stack != nullptr)
                for (int i = 0; i < h->stacklen; ++i)
                    fprintf(stderr, "| %016lx\n", reinterpret_cast<unsigned long>(h->stack[i]));
            fflush(stderr);
        }
    } else if (stats) {
        auto* h = reinterpret_cast<headerstats*>(static_cast<char*>(p) - sizeof(headerstats));
        recordfree(cs, h->len);
        // The block began 16 bytes before the caller's pointer.
        free(static_cast<char*>(p) - statslead);
    } else {
        // Tagged while a mode was on, released after it ended.
        lowbterror("late deallocation %p", p);
        // The modes were already cleared by the destructor; sizeof_header still tells which header
        // the block has.
        if (checkedblock) {
            // Stays on the checked list, which a later report still walks.
            auto* h = reinterpret_cast<headercheck*>(static_cast<char*>(p) - sizeof(headercheck));
            if (h->chkmagic == CHECK_MAGIC2 && h->check == p) {
                h->check = reinterpret_cast<void*>(uintptr_t{released});
                recordfree(cs, h->len);
            }
        } else {
            auto* h = reinterpret_cast<headerstats*>(static_cast<char*>(p) - sizeof(headerstats));
            recordfree(cs, h->len);
            free(static_cast<char*>(p) - statslead);
        }
    }
    // The mismatch is reported only after the block has been handled.
    const bool blockarray = (w & arraybit) != 0;
    if (blockarray != isarray) lowbterror("delete has different arrayness %d %d", blockarray ? 1 : 0, isarray ? 1 : 0);
}

// ---- time text ----
// The trace log's default time form, UTC, into buf.
void timetext(char* buf, size_t len) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    snprintf(buf, len, "%04d/%02d/%02d-%02d:%02d:%02d.%05d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, static_cast<int>(ts.tv_nsec / 10000));
}
}  // namespace

// ---- memman -------------------------------------------------------------
memman::memman() { appname = nullptr; }

// The previous name is released first, so initialize may be called again.
void memman::initialize(int f, const char* name) {
    free(appname);
    appname = name ? strdup(name) : nullptr;
    flags = f;
    if (f != 0) {
        // The allocators start while the heap path is still plain: reading
        // the host's memory figures allocates.
        if (f & mode_check) CHECK_MAGIC2 = hashcode("hello", 5);
        if (f & mode_page) pagealloc::init(pagemagic);
        if (f & mode_prot) protalloc::init(protmagic);
        if (f & mode_fixed) fixedalloc::init(fixedmagic);
        chkalloc = (f & mode_check) != 0;
        stats = (f & mode_stats) != 0;
        paging = (f & mode_page) != 0;
        prot = (f & mode_prot) != 0;
        fixed = (f & mode_fixed) != 0;
        if (chkalloc) {
            sizeof_header = 64;
            sizeof_footer = 8;
        } else if (stats) {
            sizeof_header = 8;
            sizeof_footer = 0;
        }
        anychecking = true;
        // Pools go to the heap under checking or paging; pooldiverted is also set in the
        // statistics mode.
        poolheap = chkalloc || paging;
        pooldiverted = poolheap || stats;
        // Published last, after every flag, so that the acquire in statslock sees them set.
        mtex* m = new mtex(true);
        __atomic_store_n(&MM, m, __ATOMIC_RELEASE);
    }
    if (f & mode_statsrepeat) statsrepeat = true;
    // Runs in every mode, the plain one included.
    poolinit();
}

int memman::modeflags() { return flags; }

// The trace log goes first, then the lock is swapped out, so allocreport runs without a lock.
// anychecking stays set.
memman::~memman() {
    delete __atomic_exchange_n(&DB, static_cast<debug*>(nullptr), __ATOMIC_ACQ_REL);
    delete gatedptr(MM, static_cast<mtex*>(nullptr), true);
    poolterm();
    allocreport(true);
    chkalloc = false;
    stats = false;
    paging = false;
}

// Returns the total record's maxbytes, not its in-use bytes; 0 unless the checked or statistics
// mode is on.
size_t memman::currusage() {
    return chkalloc || stats ? __atomic_load_n(&allocstats::astats.maxbytes, __ATOMIC_RELAXED) : 0;
}

size_t memman::currinuse() {
    return chkalloc || stats ? __atomic_load_n(&allocstats::astats.inusebytes, __ATOMIC_RELAXED) : 0;
}

void memman::allocstack(int bytes) {
    if (!anychecking) return;
    ptrscope g(statslock());
    // 4096 is added to each positive size (65536 counts as 69632); zero or negative sizes count as
    // 0.
    size_t n = bytes > 0 ? static_cast<size_t>(bytes) + 4096 : 0;
    allocstats::stackstats.alloc(n);
    allocstats::allstats.alloc(n);
}

void memman::freestack(int bytes) {
    if (!anychecking) return;
    ptrscope g(statslock());
    size_t n = bytes > 0 ? static_cast<size_t>(bytes) + 4096 : 0;
    allocstats::stackstats.free(n);
    allocstats::allstats.free(n);
}

// Replaces the class's trigger count and value, and returns the previous value.
size_t memman::set_trigger(char* classname, bool ispool, size_t count, size_t triggervalue) {
    ptrscope g(statslock());
    allocstats& s = allocstats::slot(allocstats::find(classname, ispool));
    size_t previous = s.triggervalue;
    s.remainingtriggers = count;
    s.triggervalue = triggervalue;
    fprintf(stderr, "allocstats::set_trigger %p %s ispool:%d inusebytes:%zu count:%zu val:%zu\n",
            static_cast<void*>(&s), classname, ispool ? 1 : 0, s.inusebytes, count, triggervalue);
    fflush(stderr);
    return previous;
}

// ---- reports ------------------------------------------------------------
void memman::allocreport(bool islast) {
    if (!chkalloc && !stats) return;
    ptrscope g(statslock());
    // Opened for appending, so each report adds a new section after the earlier ones.
    FILE* f = fopen("alloc.out", "a");
    if (f == nullptr) {
        fputs("cannot create allocreport\n", stderr);
        return;
    }
    fputs("sending allocreport to \"alloc.out\"\n", stderr);
    char when[128];
    timetext(when, sizeof when);
    const char* app = appname != nullptr ? appname : "";
    fprintf(f, islast ? "LAST ======== %s ======== %s\n" : "======== %s ======== %s\n", app, when);
    fprintf(f, "%-30sP%14s%14s%12s%12s%12s%12s%12s%12s%12s%12s\n", "CLASS", "newbyte", "frebyte", "maxbyte",
            "curbyte", "newcall", "frecall", "maxcall", "curcall", "avgsize", "maxsize");
    const struct {
        const char* name;
        const allocstats& rec;
    } summaries[] = {
        {"HEAP", allocstats::heapstats},   {"POOL", allocstats::poolstats},   {"MAPPOOL", allocstats::mappoolstats},
        {"MAP", allocstats::mapstats},     {"STACK", allocstats::stackstats}, {"ALLAREAS", allocstats::allstats},
        {"TOTAL", allocstats::astats},
    };
    for (const auto& s : summaries) s.rec.writerow(f, s.name);
    // Classes with bytes outstanding first.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < allocstats::nslots; ++i) {
            const allocstats& s = allocstats::slot(i);
            if (s.classname == nullptr) continue;
            if ((s.allocbytes > s.freebytes) == (pass == 0)) s.writerow(f, s.classname);
        }
    }
    fprintf(f, "\ntotal pool bytes %d\n", totalpoolsize());
    fprintf(f, "pool overhead bytes %d\n", safepooloverhead.value());
    fputs("bksize totcount frecount  totbytes  frebytes\n", f);
    for (int c = 0; c < poolbucket::nclasses; ++c) {
        const int size = poolbucket::getsize(c);
        const int32_t total = safepooltotalcount(c);
        const int32_t freecount = safepoolfreecount(c);
        fprintf(f, "%6d %8d %8d %9d %9d\n", size, total, freecount, size * total, size * freecount);
    }
    fprintf(stderr, "<<<<<<<<<<<<<<<< Alloc stats %s\n", when);
    fflush(stderr);
    // Prints the C library's own figures on standard error.
    malloc_stats();
    if (fixed) fixedalloc::stats(stderr);
    fputs(">>>>>>>>>>>>>>>>\n", stderr);
    fflush(stderr);
    if (chkalloc) {
        // A released block whose CRC no longer matches was written after release. Every block not
        // yet released is reported as a leak.
        for (headercheck* h = checklist; h != nullptr; h = h->link) {
            char* data = reinterpret_cast<char*>(h + 1);
            const allocstats& cs = allocstats::slot(static_cast<int>(h->auxword & 0x3ffu));
            const char* cname = cs.classname != nullptr ? cs.classname : "";
            if (h->check == reinterpret_cast<void*>(uintptr_t{released})) {
                if (static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data), h->len)) != h->crc)
                    fprintf(f, "MEMMAN ERROR corrupted %p %s %d\n", static_cast<void*>(h), cname,
                            static_cast<int>(h->len));
                continue;
            }
            fprintf(f, "MEMMAN ERROR leak %p, %d bytes, class %s\n", static_cast<void*>(data),
                    static_cast<int>(h->len), cname);
            // The contents as text, never past the block.
            fprintf(f, "%.*s\n", static_cast<int>(strnlen(data, h->len)), data);
            for (int i = 0; i < h->stacklen; ++i)
                fprintf(f, "| %016lx\n", reinterpret_cast<unsigned long>(h->stack[i]));
        }
    }
    fclose(f);
}

// In the statsrepeat mode every call writes a report. Otherwise one is written only while the file
// dumpmemstats exists; it is deleted unless repeat is set, so each creation of the file gives one
// report.
void memman::checkallocreport(bool repeat) {
    if (!anychecking) return;
    if (statsrepeat) {
        allocreport(false);
        return;
    }
    if (access("dumpmemstats", F_OK) != 0) return;
    if (!repeat) unlink("dumpmemstats");
    allocreport(false);
}

// ---- thread memory class -------------------------------------------------
const char* setmemclass(const char* memclass) {
    // Returns the previous class so the caller can restore it; null with no mode on.
    if (!anychecking) return nullptr;
    const char*& slot = memclassslot();
    const char* old = slot;
    slot = memclass;
    return old;
}

// ---- heap path ----------------------------------------------------------
void* safemalloc(size_t n, const char* classname, bool isarray) {
    ptrscope g(statslock());
    if (anychecking) {
        // The first matching mode wins. With paging and prot both on, a 200000-byte request is
        // over pageheapmax and goes to protalloc.
        if ((chkalloc || stats) && memman::enabled) return taggedalloc(n, classname, isarray);
        if (paging && n <= pageheapmax) return pagealloc::alloc(static_cast<int>(n), isarray);
        if (prot && n <= debugheapmax) return protalloc::alloc(static_cast<int>(n), classname, isarray);
        if (fixed && n <= debugheapmax) return fixedalloc::alloc(static_cast<int>(n), classname);
    }
    // The plain path, also taken for requests too large for every mode allocator.
    void* p = memalign(8, n);
    if (p == nullptr) heapfailure(n);
    return p;
}

void* safemallocnoerr(size_t n, const char* classname, bool isarray) {
    ++memman::suppresserr;
    void* p = safemalloc(n, classname, isarray);
    --memman::suppresserr;
    return p;
}

void safefree(void* p, bool isarray) {
    if (p == nullptr) return;
    ptrscope g(statslock());
    if (!anychecking) {
        free(p);
        return;
    }
    // Only a mode block is sure to have our word here; any other value falls through to free.
    const uint32_t w = loadword(static_cast<char*>(p) - 4);
    if (ismarker(w))
        taggedfree(p, w, isarray);
    else if (w == memman::pagemagic)
        pagealloc::pfree(p);
    else if (w == memman::protmagic)
        protalloc::pfree(p);
    else if (w == memman::fixedmagic)
        fixedalloc::ffree(p);
    else
        free(p);
}

void* saferealloc(void* p, size_t oldsize, size_t newsize, const char* classname, bool isarray) {
    if (anychecking) {
        // A shrink in the checked modes keeps the block in place, and its recorded length is not
        // changed.
        if (oldsize >= newsize && p != nullptr) return p;
        ptrscope g(statslock());
        // The lock is held across the copy, and safemalloc and safefree take it again inside.
        void* q = safemalloc(newsize, classname, isarray);
        if (q == nullptr) return nullptr;
        if (p != nullptr) {
            memcpy(q, p, oldsize < newsize ? oldsize : newsize);
            safefree(p, isarray);
        }
        return q;
    }
    void* q = realloc(p, newsize);
    // Callers that shrink a block count on it staying in place. The old
    // address is only compared and printed, never read through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
    if (newsize > 32 && oldsize >= newsize && p != nullptr && q != nullptr && q != p)
        lowbterror("bad saferealloc assumption oldsize=%zu newsize=%zu oldptr=%p newptr=%p", oldsize, newsize, p,
                   q);
#pragma GCC diagnostic pop
    return q;
}

char* safestrdup(const char* s) {
    if (s == nullptr) return nullptr;
    size_t n = strlen(s) + 1;
    // Tagged as an array, so it must be released with safefree(p, true) to avoid the arrayness
    // report.
    char* d = static_cast<char*>(safemalloc(n, "strdup", true));
    if (d) memcpy(d, s, n);
    return d;
}

// ---- low-level reports --------------------------------------------------
namespace {
// After 101 reports the rest are dropped, though the counter keeps rising.
constexpr int maxbtreports = 101;
safeint btreports;

// One line on standard error, formatted on the stack: nothing comes from
// the pools.
void lowline(const char* fmt, va_list ap) {
    char when[64];
    timetext(when, sizeof when);
    char text[2048];
    int n = snprintf(text, sizeof text, "%s [%d] ", when, static_cast<int>(getpid()));
    if (n < 0) n = 0;
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
    size_t len = strlen(text);
    if (len == 0 || text[len - 1] != '\n') {
        // When the text fills the buffer, its last character is replaced by the newline so that
        // the line still fits.
        if (len == sizeof text - 1) --len;
        text[len++] = '\n';
        text[len] = '\0';
    }
    fputs(text, stderr);
    fflush(stderr);
}
}  // namespace

void lowbterror(const char* fmt, ...) {
    // Counted before printing, so every call counts toward the limit.
    if (++btreports > maxbtreports) return;
    va_list ap;
    va_start(ap, fmt);
    lowline(fmt, ap);
    va_end(ap);
    debug::printbacktrace(stderr);
}

void lowmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    lowline(fmt, ap);
    va_end(ap);
}
