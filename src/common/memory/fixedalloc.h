// Fixed allocator of the fixed memory mode: every heap block is carved from
// one space of 128 MiB taken at start, and a released block waits in a list
// per power of two for the next request of that class, so a block comes back
// at the same address and the heap's layout repeats from run to run.
//
// Each block has a 16-byte header whose last four bytes are the marker
// while it is in use, by which safefree routes a release back here.
//
// No lock of its own: it runs only under the memory manager's statistics
// lock.
#pragma once

#include <cstdint>
#include <cstdio>

class fixedalloc {
public:
    // ---- operations ----
    // Takes the space; "fixedalloc cannot create space" and exit(1) when it
    // cannot be had.
    static void init(unsigned magic);
    static void* alloc(int n, const char* classname);
    static void ffree(void* p);
    // "fixedalloc calls=%d bytes=%d total=%d": blocks and bytes in use,
    // bytes carved.
    static void stats(FILE* f);

private:
    struct conscell;

    static char* fixedspace;
    static char* fixedptr;
    static char* fixedend;
    static conscell* freetab[32];
    static unsigned magic;
    static int32_t allocbytes;
    static int32_t alloccalls;
};
