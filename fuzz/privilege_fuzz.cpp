// Privilege texts: whatever a text reads as, its image reads back as the
// same set.
#include <cstdint>

#include "common/records/privilege.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const privilege p(fuzz::text(data, size));
    fuzz::require(privilege(p.image()) == p);
    return 0;
}
