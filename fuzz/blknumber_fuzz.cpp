// Block number texts: any text gives a legal number or the cleared one,
// and a legal number's text reads back as the same bytes.
#include <cstdint>
#include <cstring>

#include "common/records/blknumber.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const blknumber b = blknumber::str2no(fuzz::text(data, size));
    if (b.isLegal()) {
        const blknumber back = blknumber::str2no(b.no2str());
        fuzz::require(std::memcmp(&back, &b, sizeof b) == 0);
    } else {
        const blknumber none;
        fuzz::require(std::memcmp(&b, &none, sizeof b) == 0);
    }
    (void)b.image();
    return 0;
}
