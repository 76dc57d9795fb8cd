/*
 * Maps the seal-state byte to and from its two names through one table indexed by value.
 * Out-of-range bytes become COMPLETE with an error text.
 */
#include "common/storage/tsealstate.h"

namespace {

// Indexed by value.
const char* const sealstates[tsealstate::max_sealstates] = {"COMPLETE", "INPROGRESS"};

}  // namespace

tsealstate::tsealstate(unsigned char raw) : value(static_cast<sealstate>(raw)) {
    // Any byte from 2 upward is rejected and replaced with COMPLETE.
    if (raw > INPROGRESS) {
        errstr = ustring::sprintf("Invalid seal state: %u", static_cast<unsigned>(raw));
        value = COMPLETE;
    }
}

ustring tsealstate::image(sealstate state) {
    // Unlike the other value types, this returns empty text for an unknown state instead of a
    // name.
    if (state >= max_sealstates)
        return ustring();
    return ustring(sealstates[state]);
}

ustring tsealstate::alltype() { return ustring(sealstates[COMPLETE]) + ", " + sealstates[INPROGRESS]; }

bool tsealstate::str2type(const ustring& text, sealstate& out) {
    // out is reset first, so a failed lookup always leaves COMPLETE.
    out = COMPLETE;
    for (int v = 0; v < max_sealstates; ++v) {
        if (text == ustring(sealstates[v])) {
            out = static_cast<sealstate>(v);
            return true;
        }
    }
    return false;
}
