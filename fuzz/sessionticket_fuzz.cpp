// Plain session tickets: a text read as a complete ticket is written and
// read back to the same ticket (compared by its written form, which holds
// every fact).
#include <cstdint>

#include <libxml/xmlerror.h>

#include "common/xml/sessionticket.h"
#include "support/fuzz_text.h"

namespace {
void quiet(void*, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    sessionticket first(fuzz::rawtext(data, size));
    if (first.sessionid() == 0) return 0;
    ustring written = first.xml();
    sessionticket second(written);
    fuzz::require(second.sessionid() == first.sessionid());
    fuzz::require(fuzz::bytes(second.xml()) == fuzz::bytes(written));
    return 0;
}
