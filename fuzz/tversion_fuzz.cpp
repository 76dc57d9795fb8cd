// Version texts: any text gives a version or all zero; a version's image
// reads back as the same version.
#include <cstdint>

#include "common/xml/tversion.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tversion v(fuzz::text(data, size));
    ustring image = v.image();
    if (v == tversion()) return 0;
    tversion back(image);
    fuzz::require(back == v);
    fuzz::require(fuzz::bytes(back.image()) == fuzz::bytes(image));
    (void)v.truncatedimage();
    return 0;
}
