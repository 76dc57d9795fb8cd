// Base64 text: the test and the decoder take any bytes; what decodes is
// encoded and decoded again to the same bytes.
#include <cstdint>

#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ustring in = fuzz::rawtext(data, size);
    bool is = in.isbase64();
    ustring decoded = in.base64_decode();
    if (!is || decoded.isempty()) return 0;
    ustring again = ustring(decoded).base64_encode();
    fuzz::require(again.isbase64());
    fuzz::require(fuzz::bytes(again.base64_decode()) == fuzz::bytes(decoded));
    return 0;
}
