// Quick hash: folds runs of 32 bytes into a 32-bit value through the
// scrambling table (munge.h). Each fold goes on from the current value; only
// construction starts again from 0.
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstdint>

#include "common/files/fileref.h"

class quickhash {
public:
    quickhash() : value(0) {}

    // Folds the 32 bytes at p: per byte, value becomes value shifted right by
    // one bit XOR the table word that the byte (0 to 255) selects.
    void compute(const char* p);
    // The same over bytes offset to offset + 31 of f. A range that does not
    // lie wholly inside f is refused with an error line, value unchanged.
    void compute(const fileref& f, int offset);

    uint32_t value;
};
