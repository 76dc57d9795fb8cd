// Multi-data headers off the wire: the input's first 23 bytes (zero-padded)
// give the hash, the chunk type's low four bits and the size as they lie.
#include <cstdint>
#include <cstring>

#include "common/storage/multdataheader.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char raw[MSG_MULTDATA_HEADER::bytes] = {};
    if (size > 0)
        std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    const MSG_MULTDATA_HEADER h(raw);
    fuzz::require(std::memcmp(h.hash.data, raw, 20) == 0);
    fuzz::require(h.kind.ckind() == (static_cast<unsigned char>(raw[20]) & 0x0F));
    fuzz::require(uint16_t{h.size} == (static_cast<uint8_t>(raw[21]) | static_cast<uint8_t>(raw[22]) << 8));
    fuzz::require(h.kind.image().bytelength() > 0);
    chunktype k = h.kind;
    if (k.is_atomic() || k.is_anycomposit()) {
        k.set_dir();
        fuzz::require(k.is_dir());
    }
    return 0;
}
