/*
 * Maps the app-consistency byte to and from its names through one table indexed by value. The
 * constructor, image, alltype and str2type all bound their lookups by that table's five rows.
 */
#include "common/storage/tappconsistenttype.h"

namespace {

// Indexed by value.
const char* const appconsistenttypes[tappconsistenttype::max_appconsistenttypes] = {
    "not_available", "unknown", "app", "file", "crash",
};

}  // namespace

tappconsistenttype::tappconsistenttype(unsigned char raw) : value(static_cast<atypes>(raw)) {
    // The byte is checked after value is set and overrides it. For example, 7 sets the error text
    // and falls back to not_available.
    if (raw > crash) {
        errstr = ustring::sprintf("Invalid app-consistent type(s): %u", static_cast<unsigned>(raw));
        value = not_available;
    }
}

ustring tappconsistenttype::image(atypes type) {
    if (type >= max_appconsistenttypes)
        return ustring(appconsistenttypes[not_available]);
    return ustring(appconsistenttypes[type]);
}

ustring tappconsistenttype::alltype() {
    ustring all;
    // The loop starts at unknown, so not_available is left out. A separator goes before every name
    // except the first.
    for (int v = unknown; v < max_appconsistenttypes; ++v) {
        if (v != unknown)
            all += ", ";
        all += appconsistenttypes[v];
    }
    return all;
}

bool tappconsistenttype::str2type(const ustring& text, atypes& out) {
    out = not_available;
    // The loop starts at 0, so "not_available" still parses even though alltype does not offer it.
    for (int v = 0; v < max_appconsistenttypes; ++v) {
        if (text == ustring(appconsistenttypes[v])) {
            out = static_cast<atypes>(v);
            return true;
        }
    }
    return false;
}
