/*
 * Provides page-sized and larger mappings with per-class accounting, and builds mempool's
 * fixed-size element pools on single pages. safemmap serves a 4096-byte request from a
 * process-wide list of pages cut from 4 MiB mappings, and grows that list under the chunk mutex.
 * Any other size is mapped directly, with retries. safeunmap puts single pages back on the list
 * and unmaps everything else. A mempool takes its pages from safemmap and writes a header into
 * each, so an element's address alone leads to its page header, its owner and its index.
 */
#include "common/memory/mempool.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "common/log/debug.h"
#include "common/memory/allocstats.h"
#include "common/memory/memman.h"
#include "common/memory/memmodes.h"

// ---- mapped page pool -----------------------------------------------------
namespace {
constexpr size_t pagesize = 4096;
constexpr size_t pagepoolsize = 4194304;
constexpr int pagepoolattempts = 5;
constexpr int mapattempts = 6;
// Once the shared warning count passes this, low-memory warnings are no longer printed, for the
// pools and the page pool alike.
constexpr int32_t maxwarnings = 19;

safelist smallmmapfreelist;
// Set once growing fails; from then on single pages are mapped and unmapped directly, like any
// other size.
bool disablepagepool = false;

void* defaultmap(size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
memman::mapfn mapalloc = defaultmap;

void* shown(void* p) { return p != nullptr ? p : MAP_FAILED; }

void countarea(allocstats& rec, size_t n, bool alloc) {
    // Mapping totals are kept only while a mode is on; the class record and the all-classes record
    // always move together.
    if (!memmodes::anychecking) return;
    ptrscope g(memmodes::statslock());
    if (alloc) {
        rec.alloc(n);
        allocstats::allstats.alloc(n);
    } else {
        rec.free(n);
        allocstats::allstats.free(n);
    }
}

// A new 4 MiB page pool cut into pages on the list; its size, or 0 when
// none could be mapped (the page pool is then off for good). Under the
// chunk mutex.
size_t growpagepool(const char* classname) {
    // Each failed attempt halves the size: 4 MiB, 2 MiB, 1 MiB, 512 KiB, 256 KiB; after the fifth
    // failure the page pool is switched off. A 4 MiB area yields 1024 pages.
    size_t t = pagepoolsize;
    for (int attempt = 1; attempt <= pagepoolattempts; ++attempt) {
        if (char* area = static_cast<char*>(mapalloc(t))) {
            for (size_t off = 0; off + pagesize <= t; off += pagesize)
                smallmmapfreelist.push(reinterpret_cast<safelist::elem*>(area + off));
            return t;
        }
        // There is no wait after the last attempt, so the failure message shows the last size
        // tried.
        if (attempt == pagepoolattempts) break;
        t /= 2;
        if (memmodes::addwarning() <= maxwarnings) {
            fprintf(stderr, "WARN: memman::safemmap low on memory, wait and retry allocate pagepool trypoolincr=%zd\n",
                    static_cast<ssize_t>(t));
            fflush(stderr);
        }
        memmodes::sleepms(memmodes::retrywait());
    }
    disablepagepool = true;
    fprintf(stderr, "safemmap cannot allocate new pagepool size=%zd classname=%s\n", static_cast<ssize_t>(t),
            classname);
    fflush(stderr);
    return 0;
}

void* pagefrompool(const char* classname) {
    // A lock-free pop comes first; only an empty list takes the chunk mutex. The second pop there
    // means one thread grows the pool while threads waiting on the mutex find its new pages.
    void* p = smallmmapfreelist.pop();
    if (p == nullptr) {
        size_t grown = 0;
        {
            ptrscope g(memmodes::chunkmutex());
            p = smallmmapfreelist.pop();
            if (p == nullptr && !disablepagepool) {
                grown = growpagepool(classname);
                if (grown != 0) p = smallmmapfreelist.pop();
            }
        }
        // The new area is counted after the chunk mutex is released, so the statistics lock is not
        // taken while the chunk mutex is held.
        if (grown != 0) countarea(allocstats::mappoolstats, grown, true);
    }
    // Pages given back by safeunmap keep their old bytes; zeroing keeps safemmap's promise of
    // zeroed memory.
    if (p != nullptr) memset(p, 0, pagesize);
    return p;
}

void counttagged(size_t n, const char* classname, bool alloc) {
    if (!memmodes::stats) return;
    ptrscope g(memmodes::statslock());
    allocstats& cs = allocstats::slot(allocstats::find(classname != nullptr ? classname : "UNKNOWN", true));
    if (alloc) {
        allocstats::astats.alloc(n);
        cs.alloc(n);
    } else {
        allocstats::astats.free(n);
        cs.free(n);
    }
}
}  // namespace

safelist& memmodes::pagelist() { return smallmmapfreelist; }

memman::mapfn memman::setmapalloc(mapfn f) {
    mapfn old = mapalloc;
    mapalloc = f != nullptr ? f : defaultmap;
    return old;
}

void* safemmap(size_t n, const char* classname) {
    void* p = nullptr;
    // Only exact single-page requests use the page pool. A null from it (pool off, or it cannot
    // grow) falls through to a direct mapping.
    if (n == pagesize && !disablepagepool) p = pagefrompool(classname);
    if (p == nullptr) {
        for (int attempt = 1; attempt <= mapattempts && p == nullptr; ++attempt) {
            p = mapalloc(n);
            if (p != nullptr) break;
            // After six failed mappings the error is reported and null is returned, with no
            // counting; each earlier failure waits the retry time.
            if (attempt == mapattempts) {
                lowbterror("safemmap classname=%s mmap(%zu) => %p", classname, n, shown(p));
                return nullptr;
            }
            fprintf(stderr, "safemmap wait and retry classname=%s mmap(%zu) => %p", classname, n, shown(p));
            fflush(stderr);
            memmodes::sleepms(memmodes::retrywait());
        }
        countarea(allocstats::mapstats, n, true);
    }
    // Both paths are tagged per class, but only direct mappings enter the mapping totals here.
    counttagged(n, classname, true);
    return p;
}

void safeunmap(void* p, size_t n, const char* classname) {
    if (p == nullptr) return;
    // Single pages stay mapped on the list for reuse and are not subtracted from the mapping
    // totals. A failed munmap leaves the totals unchanged.
    if (n == pagesize && !disablepagepool) {
        smallmmapfreelist.push(static_cast<safelist::elem*>(p));
    } else {
        int rc = munmap(p, n);
        if (rc != 0)
            lowbterror("safeunmap classname=%s munmap(%p, %zu) => %d", classname, p, n, rc);
        else
            countarea(allocstats::mapstats, n, false);
    }
    counttagged(n, classname, false);
}

// ---- mempool ----------------------------------------------------------------
namespace {
constexpr size_t maxelem = pagesize / 2;

struct pagehead {
    mempoolowner* owner;
    int32_t index;
    int32_t unused;
};
static_assert(sizeof(pagehead) == mempool::pageheader, "elements start at byte 16");

// Clears the low 12 bits, which relies on every page starting on a 4096-byte boundary.
inline char* pageof(const void* p) {
    return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(pagesize - 1));
}
}  // namespace

// For example, elemsize 40 gives nbytes 40 and perpage (4096 - 16) / 40 = 102. An elemsize smaller
// than the list link is raised to the link's size.
mempool::mempool(const char* cname, mempoolowner* own, size_t esize)
    : classname(cname), owner(own), elemsize(esize),
      // A free element holds the list's link.
      nbytes(esize < sizeof(safelist::elem) ? sizeof(safelist::elem) : esize),
      perpage((pagesize - pageheader) / nbytes), mut(false) {
    debug::verify(nbytes < maxelem, "nbytes < pagesize / 2", __FILE__, __LINE__);
    freelist.allocmut();
}

mempool::~mempool() { freelist.freemut(); }

void* mempool::alloc(size_t chksize) {
    debug::verify(chksize == 0 || chksize <= elemsize, "chksize == 0 || chksize <= elemsize", __FILE__, __LINE__);
    // The constructor's verification already spoke; such elements would
    // not leave room for a second one on the page.
    if (nbytes >= maxelem) return nullptr;
    // Counted before an element is found, so outcount never lags a handed-out element; the count
    // is undone if no page can be mapped.
    ++count;
    if (safelist::elem* e = freelist.pop()) return e;
    // Same double-checked pattern as the page pool. Only the thread holding the pool's mutex maps
    // a page, and the second pop catches elements freed or added meanwhile.
    condscope lock(mut, true);
    if (safelist::elem* e = freelist.pop()) return e;
    char* t = static_cast<char*>(safemmap(pagesize, classname));
    debug::verify(t != nullptr, "t != __null", __FILE__, __LINE__);
    if (t == nullptr) {
        --count;
        return nullptr;
    }
    auto* head = reinterpret_cast<pagehead*>(t);
    head->owner = owner;
    // A page's number is its position in pages; getptr relies on this to turn an index back into
    // an address.
    head->index = static_cast<int32_t>(pages.size());
    pages.push_back(scalar<char*>(t));
    char* first = t + pageheader;
    // Slots 1 to perpage - 1 go on the free list, and slot 0 goes to the caller.
    for (size_t i = 1; i < perpage; ++i) freelist.push(reinterpret_cast<safelist::elem*>(first + i * nbytes));
    return first;
}

void mempool::free(void* p) {
    if (p == nullptr) return;
    --count;
    // Nothing checks that p came from this pool; freepool finds the right pool from the page
    // header instead.
    freelist.push(static_cast<safelist::elem*>(p));
}

void mempool::freepool(void* p) {
    if (p == nullptr) return;
    getowner(p)->pool.free(p);
}

mempoolowner* mempool::getowner(const void* p) {
    debug::verify(p != nullptr, "p != __null", __FILE__, __LINE__);
    if (p == nullptr) return nullptr;
    return reinterpret_cast<pagehead*>(pageof(p))->owner;
}

size_t mempool::getinx(const void* p) const {
    if (p == nullptr) return 0;
    const char* page = pageof(p);
    const auto* head = reinterpret_cast<const pagehead*>(page);
    // Example with perpage 102 and nbytes 40: an element at byte 96 of page 2 is slot (96 - 16) /
    // 40 = 2, so its index is 1 + 2 * 102 + 2 = 207.
    size_t slot = (static_cast<size_t>(static_cast<const char*>(p) - page) - pageheader) / nbytes;
    return 1 + static_cast<size_t>(head->index) * perpage + slot;
}

void* mempool::getptr(size_t index) const {
    if (index == 0 || perpage == 0) return nullptr;
    // Inverse of getinx: index 207 gives page 206 / 102 = 2 and slot 206 % 102 = 2, that is byte
    // 16 + 2 * 40 = 96.
    size_t page = (index - 1) / perpage;
    size_t slot = (index - 1) % perpage;
    if (page >= pages.size()) return nullptr;
    return pages[page].value + pageheader + slot * nbytes;
}

void mempool::clear() {
    debug::verify(+count == 0, "+count == 0", __FILE__, __LINE__);
    // Giving back pages that still hold an element would hand that element
    // to the next user of the page.
    if (+count != 0) return;
    condscope lock(mut, true);
    // The free list is emptied and its mutex remade, so no link points into the pages given back;
    // single pages return to the process page pool through safeunmap.
    freelist.freemut();
    freelist.init();
    for (const scalar<char*>& page : pages) safeunmap(page.value, pagesize, classname);
    pages.clear();
    freelist.allocmut();
}
