// Protected allocator of the protected memory mode: released blocks are
// kept, filled with the byte 0xDB, in lists per power of two and checked for
// writes when they are handed out again and, every check interval, all
// together. A block is never given back to the C library, so a use after
// release lands in a kept block and shows at the next check.
//
// Each block is preceded by its predata, whose last four bytes are the
// marker by which safefree routes a release back here. Findings go to
// standard error with a backtrace and, once the trace log exists, to it as
// errors; a release whose guard does not match ends the process.
//
// No lock of its own: it runs only under the memory manager's statistics
// lock.
#pragma once

#include <cstdint>

#include "common/files/hashcode.h"

class protalloc {
public:
    // ---- types ----
    // The guard before every block: a hash code and the marker.
    struct protmagic {
        hashcode magichash;  // the hash code of "goodbye"
        int32_t magicint;    // the marker
    };
    // Just before the caller's data.
    struct predata {
        int32_t datasize;       // the block's size class
        const char* classname;  // the tag
        predata* self;          // this predata while in use, null while released
        protmagic magic;        // a copy of the guard
    };
    static_assert(sizeof(protmagic) == 24 && sizeof(predata) == 48, "the guard ends just before the data");

    // ---- operations ----
    static void init(unsigned magic);
    // A block of the size class of n (at least 4 bytes, else the next power
    // of two).
    static void* alloc(int n, const char* classname, bool isarray);
    static void pfree(void* p);
    // Every i allocations, all released blocks are checked (10000 at start).
    static void checkinterval(int i);
    // Reports p's block when it is not in use; returns p.
    static void* safecheck(const void* p);

    // ---- getters ----
    // Bytes of the blocks in use, and of all blocks obtained.
    static double inuse();
    static double total();

private:
    struct conscell;
    static conscell* newcell();
    static void checkall();

    static protmagic magic;
    static conscell** freetab;
    static conscell* freecons;
    static double inusebytes;
    static double totalbytes;
    static int32_t checkcount;
    static int32_t counter;
};
