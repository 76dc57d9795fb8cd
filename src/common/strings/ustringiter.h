// Character iterator over one ustring: steps by Unicode code point when the
// text is valid UTF-8 with 8-bit bytes, byte by byte otherwise. It reads,
// moves both ways, measures distances in characters and cuts substrings
// between positions; it never changes the string.
//
// An iterator holds a raw position inside its string's buffer and takes no
// count: it is valid only while that string object keeps that buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/strings/ustring.h"

class ustring::const_iterator {
public:
    // The value that stands for "no character" (past either end, or no
    // position).
    static constexpr unsigned int nochar = 0xFFEF;

    const_iterator(const const_iterator&) = default;
    const_iterator& operator=(const const_iterator&) = default;

    // ---- reading ----
    // The character at the position; nochar at the end or without position.
    unsigned int operator*() const;
    // The character `o` characters after (o > 0) or before (o < 0) the
    // position, without moving; nochar past either end.
    unsigned int operator[](int o) const;

    // ---- moving ----
    // Moves one character and returns the character there (nochar at the
    // end). At the end or without position: nochar, no move.
    unsigned int operator++();
    // Returns the current character, then moves one character.
    unsigned int operator++(int);
    // Moves back one character and returns the character there. At the
    // first byte or without position: nochar, no move.
    unsigned int operator--();
    // Returns the current character (at the end: the zero byte's value 0 for
    // byte-wise text, nochar for UTF-8), then moves back.
    unsigned int operator--(int);
    // A new iterator n characters forward (back for n < 0); steps stop at
    // the end and at the first byte.
    const_iterator operator+(int n) const;
    const_iterator operator-(int n) const;
    const_iterator& operator+=(int n);
    const_iterator& operator-=(int n);

    // ---- distance and comparison ----
    // Characters from `src` to this iterator (negative when this one is
    // before it); 0 for different buffers or a missing position. A UTF-8
    // walk stops early once the process may no longer run.
    intptr_t operator-(const const_iterator& src) const;
    // All false for iterators over different buffers (!= too).
    bool operator==(const const_iterator& src) const;
    bool operator!=(const const_iterator& src) const;
    bool operator<(const const_iterator& src) const;
    bool operator<=(const const_iterator& src) const;
    bool operator>(const const_iterator& src) const;
    bool operator>=(const const_iterator& src) const;

    // ---- substrings ----
    // From the position to the first zero byte.
    ustring substr() const;
    // The bytes from s up to e; empty unless both iterate the same buffer,
    // both have a position and s is before e.
    static ustring substr(const const_iterator& s, const const_iterator& e);
    // The next `ccount` characters (fewer at the end).
    ustring substr(unsigned ccount) const;
    // Characters `offs` up to, not including, `offe` from the position.
    ustring substr(unsigned offs, unsigned offe) const;

private:
    friend class ustring;
    const_iterator(const ustring& _ustr, bool _reverse, bool is_end);

    const char* textstart() const;
    bool samebuffer(const const_iterator& src) const;
    // Whether two iterators may be compared; a mismatch fails a verification.
    bool comparable(const const_iterator& src) const;
    unsigned int valueat(const char* p) const;
    const char* stepforward(const char* p) const;
    const char* stepback(const char* p) const;
    void moveforward(int n);
    void moveback(int n);

    const ustring* ustr;  // the string iterated
    bool reverse;         // kept and copied; nothing reads it
    int enc;              // the string's encoding class when made
    size_t charlen;       // characters when made
    const char* curp;     // position; null for a null or empty string
};
