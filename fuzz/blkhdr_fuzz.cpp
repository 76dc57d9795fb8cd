// Block headers off the wire: the input's first 708 bytes (zero-padded) are
// read as a header. A legal one writes back byte for byte and its sections
// lie within the block; an illegal one leaves the header all zero. Either
// can be listed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/records/blkhdr.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> in(blkhdr::header_size, 0);
    std::memcpy(in.data(), data, size < in.size() ? size : in.size());

    blkhdr h;
    if (h.cpyfrom(in.data())) {
        std::vector<char> out(blkhdr::header_size);
        fuzz::require(h.cpyto(out.data()) && out == in);
        for (int s = BLK_SECTION_NONE; s <= BLK_SECTION_HDR; ++s) {
            const BLK_SECTION_E which = static_cast<BLK_SECTION_E>(s);
            fuzz::require(uint64_t{h.getOffset(which)} + h.getSize(which) <= blkhdr::fixed_block_size);
        }
    } else {
        static const char zeros[blkhdr::header_size] = {};
        fuzz::require(std::memcmp(&h, zeros, sizeof zeros) == 0);
        // List the raw image too, as a tool showing a bad block would.
        std::memcpy(static_cast<void*>(&h), in.data(), blkhdr::header_size);
    }
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        h.print(sink, 0);
        std::fclose(sink);
    }
    return 0;
}
