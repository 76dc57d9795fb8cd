#include "common/os/memstats.h"

#include "common/os/procinfo.h"

memstats::memstats() {
    procinfo::meminfo mi;
    memtotal = mi.memtotal;
    memfree = mi.memfree;
    memused = mi.memtotal - mi.memfree;
    membuffers = mi.buffers;
}
