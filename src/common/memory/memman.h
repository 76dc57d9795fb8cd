// The memory manager: the object the application owns for the whole run.
// Its initialisation fixes the memory mode and ends the start-up phase of
// the pool allocator (blocks carved until then are never recycled, and the
// chunk and list mutexes are created); its destruction ends the trace log,
// takes those mutexes away again and writes the last allocation report.
// Shut-down: the application's memman is destroyed last.
//
// Memory modes (bits of initialize's flags; one mode per run):
//   CHECK        every heap block gets a checked header and footer, pooled
//                requests go to the heap path, releases are checked and
//                released blocks are kept for the report;
//   STATS        heap blocks get a short header; pool and heap use is
//                counted per class tag (STATSREPEAT: and the trigger-file
//                check reports every time);
//   PAGE, PROT, FIXED  the heap path goes to a debugging allocator
//                (pagealloc, protalloc, fixedalloc); PAGE sends pooled
//                requests to the heap path too.
// In the checked and statistics modes the process writes allocation reports
// to "alloc.out" in its working directory.
//
// Threads: a mode is fixed before other threads start; afterwards every
// heap call and statistics update runs under the recursive statistics lock,
// which exists only while a mode is on.
#pragma once

#include <cstddef>

#include "common/memory/safeint.h"
#include "common/memory/safepool.h"

class memman {
public:
    // ---- types ----
    // Mode bits of initialize's flags.
    enum : int {
        mode_check = 0x02,
        mode_page = 0x04,
        mode_stats = 0x08,
        mode_prot = 0x10,
        mode_fixed = 0x20,
        mode_statsrepeat = 0x40,
    };
    // The markers of the debugging allocators' blocks.
    static constexpr unsigned pagemagic = 0xeeeeeeee;
    static constexpr unsigned protmagic = 0xbbbbbbbb;
    static constexpr unsigned fixedmagic = 0xcccccccc;
    // Where the pool allocator gets its chunks (malloc by default).
    using chunkallocfn = void* (*)(size_t);
    // Where the mapped page pool gets its mappings: a mapping of n bytes or
    // null (mmap by default).
    using mapfn = void* (*)(size_t);

    // ---- construction ----
    // Clears appname; nothing else happens until initialize.
    memman();
    memman(const memman&) = delete;
    memman& operator=(const memman&) = delete;
    // Fixes the mode, keeps a copy of the application name, starts the
    // debugging allocator of the mode and ends the pools' start-up phase.
    // Called once, early in the application's start, after static
    // initialisation and before other threads run.
    void initialize(int flags, const char* appname);

    // ---- statistics ----
    // Peak and current bytes of all tagged blocks; 0 without the checked or
    // statistics mode. The trace log prints both on every line then.
    static size_t currusage();
    static size_t currinuse();
    // A thread's stack of that many bytes (plus a guard page) comes and goes;
    // counted in any mode.
    static void allocstack(int bytes);
    static void freestack(int bytes);
    // Arms the trigger of a class record: the next count allocations that
    // leave more than triggervalue bytes of the class in use print a line
    // with a backtrace. Returns the previous trigger value. REQUIRES:
    // classname lives for the whole run.
    static size_t set_trigger(char* classname, bool ispool, size_t count, size_t triggervalue);

    // ---- reports ----
    // Appends one report to "alloc.out" (the last one of the run marked
    // "LAST"); only in the checked and statistics modes.
    static void allocreport(bool islast);
    // In the STATSREPEAT mode, a report every time; in another mode, one
    // when a file "dumpmemstats" exists in the working directory, which is
    // removed first unless repeat.
    static void checkallocreport(bool repeat);

    // ---- getters ----
    // The usable bytes of a pooled array (from safepoolallocarr).
    static size_t safepoolarrsize(void* p);
    // The mode bits given to initialize (0 before it and in the plain mode).
    static int modeflags();

    // ---- destruction ----
    // Ends the trace log, removes the statistics, chunk and list mutexes,
    // writes the last report and ends the checked, statistics and page
    // modes. Chunks are never freed; the memory goes back when the process
    // ends.
    ~memman();

    // ---- shared state ----
    // While false, the tagged heap path of the checked and statistics modes
    // is bypassed.
    static bool enabled;
    // Private copy of the application name (null before initialize).
    static char* appname;
    // While >= 1, a failing heap request is not reported.
    static safeint suppresserr;

    // ---- test seams ----
    // Replaces the chunk source; returns the previous one. REQUIRES: no
    // other thread allocates meanwhile.
    static chunkallocfn setchunkalloc(chunkallocfn f);
    // Replaces the source of the page pool's mappings (null: mmap); returns
    // the previous one. REQUIRES: no other thread maps meanwhile.
    static mapfn setmapalloc(mapfn f);
    // Sets the wait between attempts to get memory (1000 ms by default);
    // returns the previous value.
    static int setretrywait(int ms);

private:
    // The pool allocator's share of initialisation and destruction.
    static void poolinit();
    static void poolterm();

    static int flags;

    PN_HEAP_ALLOC_TAG(memman, "memman")
};

// Sets the calling thread's memory class, the tag of its untagged heap
// requests, and returns the previous one; in the plain mode nothing happens
// and the result is null. Callers bracket a region:
//   const char* old = setmemclass("tag"); ... setmemclass(old);
const char* setmemclass(const char* memclass);
