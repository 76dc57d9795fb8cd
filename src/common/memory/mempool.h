// Element pool on mapped pages: fixed-size elements from 4096-byte pages
// that the pool maps for itself, each element also known by a small integer
// index. Every page starts with a header naming the pool's owner and the
// page's number, so an element can be returned to its pool, or its owner
// found, from its address alone. The red-black tree keeps its nodes in such
// a pool and links them by index.
//
// Page layout: bytes 0-7 the owner, 8-11 the page's index, 12-15 unused,
// then perpage elements from byte 16. Element index: 1 + page index *
// perpage + slot; 0 stands for no element.
//
// The pages come from safemmap, which keeps a process-wide list of single
// pages cut from 4 MiB mappings, and go back through safeunmap.
//
// Threads: alloc and free may run on any threads at once (the element list
// is lock-free; only adding a page takes the pool's mutex). getptr reads the
// page list unlocked: callers that translate indexes while other threads
// allocate must serialise that themselves.
#pragma once

#include <cstddef>

#include "common/memory/ortle.h"
#include "common/memory/safeint.h"
#include "common/memory/safelist.h"
#include "common/memory/safepool.h"
#include "common/memory/scalar.h"
#include "common/threads/mtex.h"

class mempoolowner;

class mempool {
public:
    static constexpr size_t pagesize = 4096;
    static constexpr size_t pageheader = 16;

    // ---- construction ----
    // An empty pool of elements of elemsize bytes (below 2048; verified).
    // classname tags the pages; owner is written into every page.
    mempool(const char* classname, mempoolowner* owner, size_t elemsize);
    // Releases the page list and the mutexes; pages not given back by
    // clear() stay mapped.
    ~mempool();
    mempool(const mempool&) = delete;
    mempool& operator=(const mempool&) = delete;

    // ---- operations ----
    // An element (its bytes are what they were); chksize 0 or at most the
    // element size (verified). Null, after a verification line, when no page
    // can be mapped or the elements are too large for the pool.
    void* alloc(size_t chksize);
    // Returns an element of this pool; null is ignored.
    void free(void* p);
    // Returns an element to the pool of its page's owner; null is ignored.
    static void freepool(void* p);
    // Gives every page back. REQUIRES: no element is out (verified; with one
    // out nothing is given back).
    void clear();

    // ---- getters ----
    // The owner written in p's page (p verified not null).
    static mempoolowner* getowner(const void* p);
    // The element's index; 0 for null.
    size_t getinx(const void* p) const;
    // The element of an index; null for 0 and beyond the pages.
    void* getptr(size_t index) const;
    size_t getelemsize() const { return elemsize; }
    // Elements per page.
    size_t getperpage() const { return perpage; }
    // Elements out now.
    int outcount() const { return count.value(); }

private:
    const char* classname;
    mempoolowner* owner;
    size_t elemsize;
    size_t nbytes;
    safeint count;
    size_t perpage;
    mtex mut;
    safelist freelist;
    ortle::vector<scalar<char*>> pages;

    PN_POOLED_ALLOC(mempool)
};

// The object that owns a pool: the record that contains it.
class mempoolowner {
public:
    mempoolowner(const char* classname, size_t elemsize) : pool(classname, this, elemsize) {}

    mempool pool;
};

// ---- mapped memory with statistics ----------------------------------------
// n bytes of zeroed, readable and writable memory; single pages come from
// the process's page pool. Null when nothing can be mapped.
void* safemmap(size_t n, const char* classname);
// Gives a mapping back; single pages return to the page pool and stay
// mapped.
void safeunmap(void* p, size_t n, const char* classname);
