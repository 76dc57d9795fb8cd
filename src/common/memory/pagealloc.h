// Page allocator of the page memory mode: every heap block ends exactly at
// the end of its own run of pages, so a write past its end reaches the next
// page, which is inaccessible (a guard page for arrays, else a page that is
// free or belongs to a block whose first page is inaccessible up to its
// data), and a released block's pages become inaccessible, so a use after
// release faults at once.
//
// The area is one reservation of inaccessible pages sized from the host's
// free memory; pages are made accessible as blocks take them. Each block
// carries the marker in the four bytes before the caller's pointer, by
// which safefree routes its release back here.
//
// No lock of its own: it runs only under the memory manager's statistics
// lock. Fatal conditions end the process with status 1.
#pragma once

#include <cstdint>

class pagealloc {
public:
    // ---- types ----
    enum STATES : int32_t {
        PAGE_FREE = 0,
        PAGE_MULTI = 1,  // a page of an allocation that is not its last
        PAGE_ALLOC = 2,  // the last page of an allocation
    };
    // Access values (those of mprotect).
    static const int noaccess;
    static const int readonly;
    static const int readwrite;
    static constexpr int pagesize = 4096;

    // ---- operations ----
    // Reserves the area and marks every page free and inaccessible.
    static void init(unsigned magic);
    // A block of n bytes ending at the end of its last data page; with
    // guardpage one more inaccessible page follows.
    static void* alloc(int n, bool guardpage);
    // Writes the byte 37 at p, then frees the block's pages and makes them
    // inaccessible.
    static void pfree(void* p);
    // Sets the access of p's allocation, at least minpages pages.
    static void setpageaccess(void* p, int mode, int minpages);

    // ---- getters ----
    // Whether the area exists.
    static bool paging();
    // Page index of the page holding the word before p; -1 without an area.
    static int pagenum(void* p);
    // That page's address.
    static void* pageaddr(void* p);
    // Its state; -1 when outside the area.
    static int getpagestate(void* p);

private:
    static char* pages;
    static int32_t* pagestates;
    static int32_t MAXPAGE;
    static unsigned pagemagic;
    static int32_t nextindex;
};
