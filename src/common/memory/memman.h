// The memory manager: the object the application owns for the whole run.
// Its initialisation fixes the memory mode and ends the start-up phase of
// the pool allocator (blocks carved until then are never recycled, and the
// chunk and list mutexes are created); its destruction ends the trace log
// and takes those mutexes away again. Shut-down: the application's memman
// is destroyed last.
//
// Only the plain mode exists so far; the mode word is kept for the others.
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
    // Where the pool allocator gets its chunks (malloc by default).
    using chunkallocfn = void* (*)(size_t);

    // ---- construction ----
    // Clears appname; nothing else happens until initialize.
    memman();
    memman(const memman&) = delete;
    memman& operator=(const memman&) = delete;
    // Fixes the mode word, keeps a copy of the application name, and ends
    // the pools' start-up phase. Called once, early in the application's
    // start, after static initialisation.
    void initialize(int flags, const char* appname);

    // ---- statistics ----
    // Arms the trigger of a class record: the next count allocations that
    // leave more than triggervalue bytes of the class in use print a line
    // with a backtrace. Returns the previous trigger value. REQUIRES:
    // classname lives for the whole run.
    static size_t set_trigger(char* classname, bool ispool, size_t count, size_t triggervalue);

    // ---- getters ----
    // The usable bytes of a pooled array (from safepoolallocarr).
    static size_t safepoolarrsize(void* p);
    // The mode word given to initialize (0 before it and in the plain mode).
    static int modeflags();

    // ---- destruction ----
    // Ends the trace log and removes the chunk and list mutexes. Chunks are
    // never freed; the memory goes back when the process ends.
    ~memman();

    // ---- shared state ----
    // While false, the tagged heap path of the diagnostic modes is bypassed.
    static bool enabled;
    // Private copy of the application name (null before initialize).
    static char* appname;
    // While >= 1, a failing heap request is not reported.
    static safeint suppresserr;

    // ---- test seams ----
    // Replaces the chunk source; returns the previous one. REQUIRES: no
    // other thread allocates meanwhile.
    static chunkallocfn setchunkalloc(chunkallocfn f);
    // Sets the wait between chunk attempts (1000 ms by default); returns
    // the previous value.
    static int setretrywait(int ms);

private:
    // The pool allocator's share of initialisation and destruction.
    static void poolinit();
    static void poolterm();

    static int flags;

    PN_HEAP_ALLOC_TAG(memman, "memman")
};
