// Code-set selectors: which character set text outside the program is in.
// Strings take one in their constructors from 8-bit and wide text; the
// code-set names of file-system paths and of names live here too.
#pragma once

#include "ustring.h"

class encodings {
public:
    // ---- types ----
    enum entypes {
        ansi = 0,
        utf8 = 1,
        filesystem = -2,
    };
    // The selector (value -1) of the file-system path code set.
    static constexpr entypes fspaths = static_cast<entypes>(-1);

    // ---- construction ----
    encodings(entypes e) : entype(e) {}

    // ---- operations ----
    // Code-set name: "UTF-8", or the path or names code set for -1 and -2.
    ustring value() const;

    bool operator==(const encodings& o) const { return entype == o.entype; }
    bool operator!=(const encodings& o) const { return entype != o.entype; }

    // ---- static state ----
    // Code set of file-system paths and of names. Null until set, which
    // value() reads as "UTF-8" (nothing is allocated before start-up).
    static ustring fspaths_encoding;
    static ustring names_encoding;

private:
    entypes entype;
};
