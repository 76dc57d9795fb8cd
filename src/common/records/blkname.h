// Names of storage-server blocks: 64 bytes holding either a text of at most
// 63 bytes (a path component) or a 63-byte big-endian binary counter in
// bytes 0 to 62, which the server steps through to enumerate names. Byte 63
// is never touched by the counter. A name read off the wire need not end in
// a zero byte, so every reader stops at the 64 bytes.
#pragma once

#include <cstdint>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class blkname {
public:
    static constexpr int size = 64;

    // ---- construction ----
    // All zero.
    blkname() { clr(); }
    // As set(text) and set(n).
    explicit blkname(const char* text);
    explicit blkname(unsigned int n);
    explicit blkname(ubigint64 n);

    void clr();
    // All 64 bytes 0xFF, above every other name.
    void setlimit();

    // ---- text ----
    // The first 63 bytes of s, the rest zero; false for a null s (the name
    // stays empty) or one of 64 bytes or more (kept cut).
    bool set(const char* s);
    // The number in hexadecimal with "0x", right-aligned in 63 characters
    // ("%#63lx": 0 is written "0").
    bool set(ubigint64 n);
    // The text up to its first zero byte or the 64th byte.
    ustring str() const { return nm2str(); }
    ustring tostr() const { return nm2str(); }
    ustring nm2str() const;
    int length() const;

    // ---- numbers ----
    // The text read as a hexadecimal number (leading blanks and "0x"
    // accepted); 0 when it is none.
    ubigint64 getnum() const;
    void nextnum() { set(getnum() + 1); }
    void prevnum() { set(getnum() - 1); }
    // Add / subtract 1 to the counter in bytes 0 to 62; a carry past byte 0
    // is lost.
    void nextbin();
    void prevbin();

    // ---- raw bytes ----
    // Clears, then copies len bytes (at most 64); a null mem or a longer len
    // is refused with a trace error and leaves the name clear.
    bool setbin(const char* mem, unsigned len);

    // ---- tests ----
    bool isEmpty() const;
    bool containsChar(char c) const;
    // No '/' and a legal path component.
    bool isLegal() const;
    bool isLegalPath() const;

    // ---- comparison (all 64 bytes, unsigned) ----
    bool operator==(const blkname& o) const;
    bool operator!=(const blkname& o) const { return !(*this == o); }
    bool operator<=(const blkname& o) const;
    bool operator>=(const blkname& o) const;

    // The printable bytes (0x21 to 0x7D) among the first 8, then " (", each
    // of the first 8 bytes as " %02x", then ")".
    ustring image() const;

    static const blkname undefined;

    char name[size];

    PN_HEAP_ALLOC(blkname)
};

static_assert(sizeof(blkname) == 64, "a block name is 64 bytes");
