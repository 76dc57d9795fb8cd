/*
 * Folds 32-byte runs into the running value one byte at a time. The file form checks the range
 * before it reads anything.
 */
#include "common/storage/quickhash.h"

#include "common/log/debug.h"
#include "common/storage/munge.h"

namespace {

constexpr int foldbytes = 32;

inline uint32_t fold(uint32_t value, char byte) { return (value >> 1) ^ scramble[static_cast<unsigned char>(byte)]; }

}  // namespace

void quickhash::compute(const char* p) {
    for (int i = 0; i < foldbytes; ++i) value = fold(value, p[i]);
}

void quickhash::compute(const fileref& f, int offset) {
    // A file shorter than 32 bytes fails for every offset: size 20 gives a limit of -12.
    if (offset < 0 || offset > f.size() - foldbytes) {
        debug::error("quickhash::compute offset=%d outside buffer size=%d", offset, f.size());
        return;
    }
    for (int i = 0; i < foldbytes; ++i) value = fold(value, f[offset + i]);
}
