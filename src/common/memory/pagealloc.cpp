/*
 * A page-granular debugging allocator. It makes one large inaccessible reservation and gives every
 * block pages of its own, readable and writable only while allocated. Each block is placed so it
 * ends exactly at a page boundary, optionally followed by a guard page that stays inaccessible.
 * pagestates marks each page as free, part of a block, or a block's last page; pfree and
 * setpageaccess walk these states to find a block's extent. A 4-byte marker just before each block
 * lets pagenum map a block pointer back to its first page. A failed reservation, a failed mprotect
 * or a full table ends the process.
 */
#include "common/memory/pagealloc.h"

#include <errno.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/log/debug.h"
#include "common/os/memstats.h"
#include "common/os/uwrapper.h"

const int pagealloc::noaccess = PROT_NONE;
const int pagealloc::readonly = PROT_READ;
const int pagealloc::readwrite = PROT_READ | PROT_WRITE;

char* pagealloc::pages = nullptr;
int32_t* pagealloc::pagestates = nullptr;
int32_t pagealloc::MAXPAGE = 0;
unsigned pagealloc::pagemagic = 0;
int32_t pagealloc::nextindex = 0;

namespace {
constexpr int32_t minpages = 65536;
constexpr int32_t maxpages = 131072;
constexpr int maxbacktrace = 100;

void protect(void* at, size_t npages, int mode) {
    if (mprotect(at, npages * pagealloc::pagesize, mode) != 0) {
        uwrapper::ufprintf_console(stderr, "mprotect error %d %d\n", mode, errno);
        _exit(1);
    }
}
}  // namespace

void pagealloc::init(unsigned magic) {
    pagemagic = magic;
    memstats ms;
    uint64_t half = ms.memfree / pagesize / 2;
    // Half the free memory in pages, clamped to 65536..131072. For example, 1 GiB free gives
    // 131072; 256 MiB free gives 32768, which is raised to 65536.
    MAXPAGE = half < static_cast<uint64_t>(minpages) ? minpages
              : half > static_cast<uint64_t>(maxpages) ? maxpages
                                                       : static_cast<int32_t>(half);
    uwrapper::ufprintf_console(stderr, "MAXPAGE = %d\n", MAXPAGE);
    // One reservation: pieces taken one after the other stop being
    // contiguous as soon as anything else maps memory in between.
    size_t bytes = (static_cast<size_t>(MAXPAGE) + 1) * pagesize;
    void* area = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        uwrapper::ufprintf_console(stderr, "sbrk failed\n");
        _exit(1);
    }
    char* start = static_cast<char*>(area);
    start += (pagesize - reinterpret_cast<uintptr_t>(start) % pagesize) % pagesize;
    uwrapper::ufprintf_console(stderr, "pagestart=%p pageend=%p\n", static_cast<void*>(start),
                               static_cast<void*>(start + static_cast<size_t>(MAXPAGE) * pagesize));
    pagestates = static_cast<int32_t*>(calloc(static_cast<size_t>(MAXPAGE), sizeof(int32_t)));
    if (pagestates == nullptr) {
        uwrapper::ufprintf_console(stderr, "cannot allocate pagestates\n");
        _exit(1);
    }
    nextindex = 0;
    pages = start;
}

bool pagealloc::paging() { return pages != nullptr; }

int pagealloc::pagenum(void* p) {
    if (pages == nullptr) return -1;
    // Uses the marker's address p - 4, which always lies in the block's first page; p itself may
    // not. For example, a 4096-byte block starts at byte 4096 of its two pages.
    const char* w = static_cast<char*>(p) - 4;
    if (w < pages || w >= pages + static_cast<size_t>(MAXPAGE) * pagesize) return -1;
    return static_cast<int>((w - pages) / pagesize);
}

void* pagealloc::pageaddr(void* p) {
    int i = pagenum(p);
    return i < 0 ? nullptr : pages + static_cast<size_t>(i) * pagesize;
}

int pagealloc::getpagestate(void* p) {
    int i = pagenum(p);
    return i < 0 ? -1 : pagestates[i];
}

void* pagealloc::alloc(int n, bool guardpage) {
    if (n < 0) n = 0;
    // The 4 extra bytes hold the marker. For example, n 100 gives one page (two with the guard
    // page), while n 4096 needs 4100 bytes and so two pages.
    const int tpages = n == 0 ? 1 : static_cast<int>((static_cast<int64_t>(n) + 4 + pagesize - 1) / pagesize);
    const int npages = tpages + (guardpage ? 1 : 0);
    // First fit from where the last search ended, then from the start.
    auto fits = [](int at, int count) {
        if (at + count > MAXPAGE) return false;
        for (int k = 0; k < count; ++k)
            if (pagestates[at + k] != PAGE_FREE) return false;
        return true;
    };
    int found = -1;
    const int from = nextindex;
    // The search resumes just after the last block handed out, then wraps to the start.
    for (int i = from; i < MAXPAGE && found < 0; ++i)
        if (fits(i, npages)) found = i;
    for (int i = 0; i < from && found < 0; ++i)
        if (fits(i, npages)) found = i;
    if (found < 0) {
        int used = 0;
        for (int i = 0; i < MAXPAGE; ++i) used += pagestates[i] != PAGE_FREE ? 1 : 0;
        uwrapper::ufprintf_console(stderr, "No more pages %d\n", npages);
        uwrapper::ufprintf_console(stderr, "%d/%d pages allocated\n", used, MAXPAGE);
        void* addrs[maxbacktrace];
        int nb = backtrace(addrs, maxbacktrace);
        for (int i = 0; i < nb; ++i)
            uwrapper::ufprintf_console(stderr, "[%d] | %p\n", static_cast<int>(getpid()), addrs[i]);
        _exit(1);
    }
    nextindex = found + npages;
    char* first = pages + static_cast<size_t>(found) * pagesize;
    // Only the block's own pages are opened; a guard page keeps PROT_NONE, so a write past the
    // block's end faults.
    protect(first, static_cast<size_t>(tpages), readwrite);
    // Every page of the block except the last, guard page included, is marked as part of a block.
    // The last page marks where pfree and setpageaccess stop.
    for (int k = 0; k < npages - 1; ++k) pagestates[found + k] = PAGE_MULTI;
    pagestates[found + npages - 1] = PAGE_ALLOC;
    char* end = first + static_cast<size_t>(tpages) * pagesize;
    // Ends the block on the page boundary; a zero-byte request still gets one byte. For example, n
    // 100 places p 100 bytes before the end and the marker 104 bytes before it.
    char* p = end - n - (n == 0 ? 1 : 0);
    memcpy(p - 4, &pagemagic, 4);
    return p;
}

void pagealloc::pfree(void* p) {
    *static_cast<unsigned char*>(p) = 37;
    int i = pagenum(p);
    if (i < 0) {
        uwrapper::ufprintf_console(stderr, "pagealloc: invalid page pointer %p\n", p);
        debug::printbacktrace(stderr);
        return;
    }
    const int first = i;
    // Clears states up to and including the page that ends the block (the guard page when there is
    // one), then closes them all.
    for (; i < MAXPAGE; ++i) {
        const int32_t st = pagestates[i];
        pagestates[i] = PAGE_FREE;
        if (st == PAGE_ALLOC) break;
    }
    const int last = i < MAXPAGE ? i : MAXPAGE - 1;
    protect(pages + static_cast<size_t>(first) * pagesize, static_cast<size_t>(last - first + 1), noaccess);
}

void pagealloc::setpageaccess(void* p, int mode, int minpages) {
    int i = pagenum(p);
    if (i < 0) {
        uwrapper::ufprintf_console(stderr, "setreadonly: invalid page pointer %p\n", p);
        return;
    }
    int count = 0;
    // Counts the block's pages up to and including the one marked as its end. minpages can widen
    // the range, which is then clipped to the reservation.
    while (i + count < MAXPAGE) {
        const int32_t st = pagestates[i + count];
        ++count;
        if (st != PAGE_MULTI) break;
    }
    if (count < minpages) count = minpages;
    if (i + count > MAXPAGE) count = MAXPAGE - i;
    protect(pages + static_cast<size_t>(i) * pagesize, static_cast<size_t>(count), mode);
}
