// Seal states: whether a backup is complete or still being written, as the
// storage server records it in one byte.
//
// A value never fails to construct: a number out of range gives COMPLETE
// and an error text, read with get_errors().
// Threads: a plain value.
#pragma once

#include <cstdint>

#include "common/strings/ustring.h"

class tsealstate {
public:
    // ---- types ----
    enum sealstate : uint8_t {
        COMPLETE = 0,
        INPROGRESS = 1,
    };
    static constexpr int max_sealstates = 2;

    // ---- construction ----
    tsealstate() : value(COMPLETE) {}
    // Above INPROGRESS: COMPLETE and the error text "Invalid seal state: <number>".
    explicit tsealstate(unsigned char raw);

    // ---- names ----
    // The name of a state; empty for any other value.
    static ustring image(sealstate state);
    ustring image() const { return image(value); }
    // "COMPLETE, INPROGRESS".
    static ustring alltype();
    // The state whose name equals `text` ignoring case; false, and `out`
    // COMPLETE, when neither does.
    static bool str2type(const ustring& text, sealstate& out);

    // ---- getters ----
    unsigned char rawvalue() const { return value; }
    ustring get_errors() const { return errstr; }

private:
    ustring errstr;
    sealstate value;
};
