// The host's memory in four figures, condensed from /proc/meminfo: what the
// page memory mode sizes its area from.
#pragma once

#include <cstdint>

class memstats {
public:
    // Reads meminfo under procinfo::root; every figure is 0 when it cannot
    // be read.
    memstats();

    // Bytes.
    uint64_t memtotal = 0;
    uint64_t memused = 0;  // total minus free (0 when free exceeds total)
    uint64_t memfree = 0;
    uint64_t membuffers = 0;
};
