/*
 * Keeps released blocks from going back to the C library. pfree fills a block with 0xDB and pushes
 * a cell for it onto the list of its size class. alloc pops that cell and rechecks the fill before
 * reusing the block, and every checkcount allocations checkall scans all lists. Cells are carved
 * 128 at a time from page-aligned malloc areas and recycled through freecons. init must run first,
 * because alloc and pfree read freetab and magic.
 */
#include "common/memory/protalloc.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/log/debug.h"
#include "common/os/uwrapper.h"

// One released block.
struct protalloc::conscell {
    // The block's size class, a power of two from pfree.
    int32_t chunksize;
    // Next cell in its free list, or in freecons while the cell is spare.
    conscell* link;
    char* data;
    // The tag the block had when released, shown in findings.
    const char* classname;
};

protalloc::protmagic protalloc::magic;
// Heads of the nlists lists, indexed by the exponent h of the size class.
protalloc::conscell** protalloc::freetab = nullptr;
protalloc::conscell* protalloc::freecons = nullptr;
double protalloc::inusebytes = 0;
double protalloc::totalbytes = 0;
// Allocations between full checks; counter counts up to it.
int32_t protalloc::checkcount = 10000;
int32_t protalloc::counter = 0;

namespace {
constexpr int nlists = 32;
constexpr unsigned char fill = 0xDB;
constexpr uint32_t fillword = 0xDBDBDBDBu;
// 128 cells fill the 4096 bytes that newcell's area keeps after alignment.
constexpr size_t cellsperarea = 128;

// The size class of n: 4 bytes below 4, else the next power of two; h its
// exponent.
int32_t sizeclass(int n, int& h) {
    // Starts at 4, so n from 0 to 4 gives 4; n = 5 gives h = 3 and 8, while n = 16 stays 16.
    h = 2;
    while ((int64_t{1} << h) < n) ++h;
    return static_cast<int32_t>(int64_t{1} << h);
}

// Rounds up to the next multiple of 4096: an address 100 past a boundary moves 3996 further, and
// an aligned one does not move because of the outer modulo.
char* pagealigned(char* p) { return p + (4096 - reinterpret_cast<uintptr_t>(p) % 4096) % 4096; }

// While a finding is written: the trace log allocates, and those
// allocations must not start another full check that finds the same cell.
bool reporting = false;

// A finding: on standard error, with a backtrace when bt, and to the trace
// log as an error with a backtrace once it exists.
void report(bool bt, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void report(bool bt, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    uwrapper::ufprintf_console(stderr, "%s", text);
    if (bt) debug::printbacktrace(stderr);
    if (DB != nullptr && !reporting) {
        size_t len = strlen(text);
        // The trace log gets the text without its final newline.
        if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
        reporting = true;
        debug::bt_error("%s", text);
        reporting = false;
    }
}

// The address just past the first word of a released block that is no
// longer the fill, or null.
const char* changedword(const char* data, int32_t size) {
    for (int32_t off = 0; off + 4 <= size; off += 4) {
        uint32_t w;
        memcpy(&w, data + off, 4);
        // For size 8 with only the second word changed, this returns data + 8.
        if (w != fillword) return data + off + 4;
    }
    return nullptr;
}
}  // namespace

void protalloc::init(unsigned m) {
    magic.magichash = hashcode("goodbye", 7);
    magic.magicint = static_cast<int32_t>(m);
    // At most 4095 bytes are skipped by alignment, leaving at least 256 for the 32 list heads.
    char* space = static_cast<char*>(malloc(4351));
    if (space == nullptr) {
        uwrapper::ufprintf_console(stderr, "alloc failed %d\n", 4351);
        _exit(1);
    }
    freetab = reinterpret_cast<conscell**>(pagealigned(space));
    memset(freetab, 0, nlists * sizeof(conscell*));
}

protalloc::conscell* protalloc::newcell() {
    if (freecons == nullptr) {
        char* space = static_cast<char*>(malloc(8191));
        if (space == nullptr) {
            uwrapper::ufprintf_console(stderr, "alloc failed %d\n", 8191);
            _exit(1);
        }
        auto* cells = reinterpret_cast<conscell*>(pagealigned(space));
        // Chains the new cells in order; the last link is null.
        for (size_t i = 0; i < cellsperarea; ++i) cells[i].link = i + 1 < cellsperarea ? &cells[i + 1] : nullptr;
        freecons = cells;
    }
    conscell* c = freecons;
    freecons = c->link;
    return c;
}

void protalloc::checkall() {
    // Findings are written after the walk: the trace log allocates, and
    // that may take blocks off the lists being walked.
    struct finding {
        const char* data;
        const char* classname;
        int32_t size;
        const char* wp;
    };
    constexpr int maxfindings = 32;
    finding found[maxfindings];
    int nfound = 0;
    int32_t badsizes[maxfindings];
    int nbad = 0;
    for (int h = 0; h < nlists; ++h) {
        for (conscell* c = freetab[h]; c != nullptr; c = c->link) {
            // A size that is not a multiple of 4 cannot be scanned by words, so it is only
            // reported. Findings beyond 32 of each kind are dropped.
            if (c->chunksize % 4 != 0) {
                if (nbad < maxfindings) badsizes[nbad++] = c->chunksize;
                continue;
            }
            const char* wp = changedword(c->data, c->chunksize);
            if (wp != nullptr && nfound < maxfindings) found[nfound++] = {c->data, c->classname, c->chunksize, wp};
        }
    }
    for (int i = 0; i < nbad; ++i) report(false, "bad chunksize %d\n", badsizes[i]);
    for (int i = 0; i < nfound; ++i)
        report(true, "corrupt free cell %p class=%s size=%d wp=%p\n", static_cast<const void*>(found[i].data),
               found[i].classname, found[i].size, static_cast<const void*>(found[i].wp));
}

void* protalloc::alloc(int n, const char* classname, bool /*isarray*/) {
    // Skipped while a report is being written, so the log's own allocations do not rescan the cell
    // being reported.
    if (++counter >= checkcount && !reporting) {
        counter = 0;
        checkall();
    }
    int h;
    const int32_t s = sizeclass(n, h);
    // Counts the size class, not n.
    inusebytes += s;
    if (conscell* c = freetab[h]) {
        // Off the list before anything is reported: a report allocates.
        freetab[h] = c->link;
        char* data = c->data;
        const char* oldclass = c->classname;
        const int32_t size = c->chunksize;
        // The cell goes back to the spares; the block itself is what is reused.
        c->link = freecons;
        freecons = c;
        auto* pre = reinterpret_cast<predata*>(data) - 1;
        if (size % 4 != 0) {
            report(false, "bad chunksize %d\n", size);
        } else if (const char* wp = changedword(data, size)) {
            report(true, "corrupt free cell %p class=%s size=%d wp=%p\n", static_cast<void*>(data), oldclass, size,
                   static_cast<const void*>(wp));
        }
        // Every block on list h should have the class just computed.
        if (size != s) report(true, "chunksize mismatch in alloc chunksize=%d n=%d\n", size, n);
        // pfree leaves self null, so anything else means the predata was written while the block
        // was released.
        if (pre->self != nullptr)
            report(true, "self mismatch in alloc ip=%p self=%p class=%s\n", static_cast<void*>(data),
                   static_cast<void*>(pre->self), oldclass);
        // datasize and magic are kept from the block's first allocation.
        pre->self = pre;
        pre->classname = classname;
        return data;
    }
    // predata sits directly before the data returned, which is what pfree and safecheck step back
    // to.
    auto* pre = static_cast<predata*>(malloc(static_cast<size_t>(s) + sizeof(predata)));
    if (pre == nullptr) {
        report(true, "alloc failed %d\n", n);
        return nullptr;
    }
    // Grows only for blocks newly obtained from malloc.
    totalbytes += s;
    pre->datasize = s;
    pre->classname = classname;
    pre->self = pre;
    pre->magic = magic;
    return pre + 1;
}

void protalloc::pfree(void* p) {
    auto* pre = static_cast<predata*>(p) - 1;
    // A foreign or overwritten guard ends the process.
    if (memcmp(&pre->magic, &magic, sizeof magic) != 0) {
        uwrapper::ufprintf_console(stderr, "protmagic error\n");
        debug::printbacktrace(stderr);
        if (DB != nullptr) debug::bt_error("protmagic error");
        _exit(1);
    }
    inusebytes -= pre->datasize;
    // Null here means a second release. The block is not listed again, so its cell is not
    // duplicated.
    if (pre->self != pre) {
        report(true, "self mismatch in free ip=%p self=%p class=%s\n", p, static_cast<void*>(pre->self),
               pre->classname);
        return;
    }
    pre->self = nullptr;
    // Filled so that any later write shows at a check.
    memset(p, fill, static_cast<size_t>(pre->datasize));
    int h;
    // datasize is a power of two of at least 4, so h is the list alloc will look in.
    sizeclass(pre->datasize, h);
    conscell* c = newcell();
    c->chunksize = pre->datasize;
    c->data = static_cast<char*>(p);
    c->classname = pre->classname;
    c->link = freetab[h];
    freetab[h] = c;
}

// Values below 1 become 1, which checks at every allocation.
void protalloc::checkinterval(int i) { checkcount = i > 0 ? i : 1; }

// Only reports a block that is not in use; the caller still gets p back.
void* protalloc::safecheck(const void* p) {
    auto* pre = static_cast<const predata*>(p) - 1;
    if (pre->self != pre)
        report(true, "self mismatch in check ip=%p self=%p class=%s\n", p, static_cast<void*>(pre->self),
               pre->classname);
    return const_cast<void*>(p);
}

double protalloc::inuse() { return inusebytes; }
double protalloc::total() { return totalbytes; }
