// Storage-server block paths: "/"-separated component texts kept in normal
// form (empty, or "/" followed by components, no trailing "/"). The session
// tickets confine a session to one.
#pragma once

#include "common/files/hashcode.h"
#include "common/memory/safepool.h"
#include "common/records/blkname.h"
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
    // The name's text as one more component.
    void append(const blkname& name) { append(name.nm2str().tostr()); }

    // ---- access ----
    const ustring& tostr() const { return str; }
    int length() const { return str.bytelength(); }
    // Number of '/' in the text.
    int level() const;
    // SHA-1 of the text's bytes.
    hashcode hash() const;

    // ---- components ----
    // Components become block names, cut to 63 bytes.
    // The last component; empty for a path without '/'.
    blkname self() const;
    // The component after the level-th '/' (1 is the first); empty for a
    // level below 1 or beyond the path.
    blkname child(int level) const;
    // The path up to its last '/'; empty when that is the leading one.
    blkpath parent() const;
    // The first n components; empty for n = 0 or n beyond level().
    blkpath subpath(unsigned n) const;
    // Only '-', '.', '/', digits, letters, '_' and bytes from 0x80 on, and
    // valid UTF-8.
    bool isLegal() const;

    ustring str;

    PN_POOLED_ALLOC(blkpath)
};
