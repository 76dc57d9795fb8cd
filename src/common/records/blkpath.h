// Storage-server block paths: "/"-separated component texts kept in normal
// form (empty, or "/" followed by components, no trailing "/"). The session
// tickets confine a session to one.
#pragma once

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class blkpath {
public:
    // ---- construction ----
    blkpath() {}
    // An empty path, then append(text).
    explicit blkpath(const ustring& text) { append(text.tostr()); }
    explicit blkpath(const char* text) { append(text); }
    // For a non-null text: clr() then append(text).
    void set(const char* text);
    void clr() { str = ustring(); }

    // ---- building ----
    // '\' and ':' become '/', a '/' joins the text on when it has none of
    // its own, trailing '/' are dropped and a lone "/" becomes empty.
    void append(const char* text);

    // ---- access ----
    const ustring& tostr() const { return str; }
    int length() const { return str.bytelength(); }
    // Number of '/' in the text.
    int level() const;
    // Only '-', '.', '/', digits, letters, '_' and bytes from 0x80 on, and
    // valid UTF-8.
    bool isLegal() const;

    ustring str;

    PN_POOLED_ALLOC(blkpath)
};
