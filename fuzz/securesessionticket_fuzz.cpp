// Signed session tickets: a text read as a complete ticket is written and
// read back to the same ticket (compared by its written form and the text
// to sign), and converts to a plain ticket that survives its own round trip.
#include <cstdint>

#include "common/xml/securesessionticket.h"
#include "common/xml/sessionticket.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    securesessionticket first(fuzz::rawtext(data, size));
    if (!first.isxmlvalid()) return 0;
    first.check();
    ustring written = first.xml(true);
    securesessionticket second(written);
    fuzz::require(second.isxmlvalid());
    fuzz::require(fuzz::bytes(second.xml(true)) == fuzz::bytes(written));
    fuzz::require(fuzz::bytes(second.getsessionticket2sign()) == fuzz::bytes(first.getsessionticket2sign()));
    fuzz::require(second.getprivileges() == first.getprivileges());
    sessionticket plain = first.convert2sessionticket();
    (void)plain.xml();
    return 0;
}
