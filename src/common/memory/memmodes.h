// The memory modes' shared state: what the allocator's own files (the pool
// allocator, the memory manager, the debugging allocators and the mapped
// page pool) read and write between them. Nothing outside memory/ includes
// this header; other code asks memman.
//
// The flags are written once, by memman::initialize before any other thread
// runs, and cleared by memman's destructor at the end; every heap call and
// statistics update runs under MM while it exists.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/memory/safeint.h"

class mtex;
class safelist;

namespace memmodes {

// ---- mode flags (false at start) ----
extern bool anychecking;  // any mode is on
extern bool chkalloc;     // checked mode
extern bool stats;        // statistics mode
extern bool paging;       // page mode
extern bool prot;         // protected mode
extern bool fixed;        // fixed mode
extern bool statsrepeat;  // the trigger-file check reports every time
// Pool requests leave the thread caches and the fast path for good once a
// checked, page or statistics mode has been on; with poolheap they go to
// the heap path, also after the mode is cleared at the end, so that a block
// the heap path served never enters a pool list.
extern bool pooldiverted;
extern bool poolheap;

// Header and footer of a tagged heap block: 64 and 8 in the checked mode, 8
// and 0 in the statistics mode.
extern int32_t sizeof_header;
extern int32_t sizeof_footer;

// The statistics lock (recursive); null without a mode and after the end.
mtex* statslock();

// Bytes lost to rounding pooled requests up to their class size
// (statistics mode only).
extern safeint safepooloverhead;

// ---- the pool allocator's share ----
// The chunk mutex; null before initialisation and after the end.
mtex* chunkmutex();
// Counts one low-memory warning (shared by the pools and the page pool) and
// returns the new count.
int32_t addwarning();
// The wait between attempts to get memory (memman::setretrywait).
int retrywait();
void sleepms(int ms);
// Bytes carved from chunks so far.
int32_t totalpoolsize();

// ---- the mapped page pool's share ----
safelist& pagelist();

}  // namespace memmodes
