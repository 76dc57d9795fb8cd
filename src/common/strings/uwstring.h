// Wide strings: counted strings of 32-bit code points, through which
// ustring compares, case-maps and classifies UTF-8 text per character, and
// wstringlist, a list of them.
//
// Copies share one buffer (wstringbase); a buffer never changes once it is
// shared. A uwstring may be copied and released from several threads; a
// wstringlist is used by one thread at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "common/memory/countptr.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class encodings;

// ---- the shared character buffer ------------------------------------------
class wstringbase : public countptr {
public:
    // A buffer of n characters plus the 0 terminator (characters unset).
    explicit wstringbase(size_t n);
    ~wstringbase() override;

    wstringbase(const wstringbase&) = delete;
    wstringbase& operator=(const wstringbase&) = delete;

    wchar_t* str;  // len characters and a 0 terminator
    size_t len;

    PN_POOLED_ALLOC(wstringbase)
};

class uwstring {
public:
    // ---- construction ----
    uwstring() : base(nullptr) {}
    // The characters of a UTF-8 string (bytes as characters when the text
    // is not valid UTF-8); only encodings::utf8 is accepted.
    uwstring(encodings e, const ustring& s);
    // Copy of a 0-terminated wide string; null or empty gives empty.
    uwstring(const wchar_t* s);
    uwstring(const uwstring& o);
    uwstring& operator=(const uwstring& o);
    ~uwstring() { delete_buffer(); }

    // ---- access ----
    bool isnull() const { return base == nullptr; }
    bool isempty() const { return base == nullptr || base->len == 0; }
    size_t length() const { return base == nullptr ? 0 : base->len; }
    // The characters; a static empty wide string when empty.
    const wchar_t* tostr() const;
    const wchar_t* operator*() const { return tostr(); }

    // ---- comparison ----
    // wcscmp / wcscasecmp order; an empty side is the empty wide string.
    int cmp(const uwstring& o) const;
    int icmp(const uwstring& o) const;
    bool operator==(const uwstring& o) const { return cmp(o) == 0; }
    bool operator!=(const uwstring& o) const { return cmp(o) != 0; }
    bool operator<(const uwstring& o) const { return cmp(o) < 0; }

    // ---- case mapping and splitting ----
    uwstring lower() const;
    uwstring upper() const;
    // Splits at the first (or, with last, the last) sep: elem the characters
    // before it, rest those after. Not found: elem is the whole string, rest
    // empty. elem or rest may be this string.
    void split(uwstring& elem, uwstring& rest, bool last, wchar_t sep) const;

    // ---- character tests ----
    // Not empty and every character passes iswdigit / iswxdigit / iswalpha /
    // iswprint.
    bool isdecstring() const;
    bool ishexstring() const;
    bool isalphastring() const;
    bool isprintstring() const;
    // Optional sign, then hexadecimal digits; "0x"/"0X" may lead.
    bool isnumericstring() const;
    // Optional sign, then decimal digits with at most one '.'.
    bool isfloatstring() const;

private:
    // Fresh unshared buffer of n characters (terminator set); returns it.
    wchar_t* alloc(int n);
    // Takes the buffer out atomically, then drops its reference.
    void delete_buffer();
    // A copy of characters [from, to) of s.
    static uwstring range(const wchar_t* s, size_t from, size_t to);

    wstringbase* base;

    PN_POOLED_ALLOC(uwstring)
};

// ---- list of wide strings ---------------------------------------------------
class wstringlistimpl : public std::vector<uwstring, stlpoolalloc<uwstring>> {
public:
    wstringlistimpl() { reserve(1); }

    PN_POOLED_ALLOC(wstringlistimpl)
};

class wstringlist {
public:
    wstringlist() : impl(nullptr) {}
    wstringlist(const wstringlist& o);
    wstringlist& operator=(const wstringlist& o);
    ~wstringlist();

    int size() const { return impl == nullptr ? 0 : static_cast<int>(impl->size()); }
    bool isempty() const { return size() == 0; }
    // Whether some element is equal under icmp.
    bool contains(const uwstring& s) const;
    // REQUIRES: 0 <= i < size(); a list never filled, or an index out of
    // range (a failed verification), gives the thread's spare, emptied.
    uwstring& operator[](int i);
    // An empty list gives the thread's spare, emptied at every hand-out.
    uwstring& front();
    uwstring& back();
    void push_back(const uwstring& s);
    void pop_back();
    void clear();
    // The elements as UTF-8 joined with sep; empty for an empty list.
    ustring image(char sep) const;

private:
    wstringlistimpl* impl;
};
