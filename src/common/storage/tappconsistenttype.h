// App-consistency types: whether a backup is consistent for the
// application, the file system or only as after a crash, as the storage
// server records it in one byte.
//
// A value never fails to construct: a number out of range gives
// not_available and an error text, read with get_errors().
// Threads: a plain value.
#pragma once

#include <cstdint>

#include "common/strings/ustring.h"

class tappconsistenttype {
public:
    // ---- types ----
    enum atypes : uint8_t {
        not_available = 0,
        unknown = 1,
        app = 2,
        file = 3,
        crash = 4,
    };
    static constexpr int max_appconsistenttypes = 5;

    // ---- construction ----
    tappconsistenttype() : value(not_available) {}
    // Above crash: not_available and the error text
    // "Invalid app-consistent type(s): <number>".
    explicit tappconsistenttype(unsigned char raw);

    // ---- names ----
    // The name of a value; "not_available" for 5 and above.
    static ustring image(atypes type);
    ustring image() const { return image(value); }
    // The names users may choose, "unknown, app, file, crash"
    // (not_available is not offered).
    static ustring alltype();
    // The value whose name equals `text` ignoring case, not_available
    // included; false, and `out` not_available, when none does.
    static bool str2type(const ustring& text, atypes& out);

    // ---- getters ----
    unsigned char rawvalue() const { return value; }
    ustring get_errors() const { return errstr; }

private:
    ustring errstr;
    atypes value;
};
