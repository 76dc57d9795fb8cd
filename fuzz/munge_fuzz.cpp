// Word scrambling of storage-server messages read off the wire: any bytes
// unscramble without a fault, and scrambling then unscrambling restores
// them with the same check word. Input: a 4-byte index, then the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/storage/munge.h"
#include "common/storage/quickhash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    int index;
    std::memcpy(&index, data, 4);
    const std::string plain(reinterpret_cast<const char*>(data) + 4, size - 4);
    const int n = static_cast<int>(plain.size());

    std::string buf = plain;
    const int sent = munge::encrypt(index, &buf[0], n);
    const int received = munge::decrypt(index, &buf[0], n);
    if (buf != plain || sent != received) std::abort();

    // As a receiver does with what a peer sent.
    munge::decrypt(index, &buf[0], n);

    if (plain.size() >= 32) {
        quickhash h;
        h.compute(plain.data());
        fileref f;
        f.initmem(plain.data(), plain.size());
        quickhash hf;
        hf.compute(f, 0);
        if (h.value != hf.value) std::abort();
        hf.compute(f, n - 31);  // one byte past the end: refused
    }
    return 0;
}
