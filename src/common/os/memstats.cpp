#include "common/os/memstats.h"

#include "common/os/procinfo.h"

memstats::memstats() {
    procinfo::meminfo mi;
    memtotal = mi.memtotal;
    memfree = mi.memfree;
    // A torn or made-up file may show more free than total: none used.
    memused = mi.memtotal > mi.memfree ? mi.memtotal - mi.memfree : 0;
    membuffers = mi.buffers;
}
