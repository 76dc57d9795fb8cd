// Strings: the byte string of the whole system (names, paths, option
// values, message texts, XML attributes, map keys), normally UTF-8.
//
// The text lives in one counted buffer (stringbase) that every copy shares:
// copying raises a count, and operations that change text build a new
// buffer, so other sharers never see a change. The exceptions, which write
// into the shared buffer in place, are makeprivate(), replaceinvalidutf8()
// and setStdSep(). A null string (no buffer) and an empty one behave alike
// everywhere except in isnull(). At most 2147483646 bytes.
//
// Each buffer caches its encoding class (plain 7-bit, valid UTF-8 with
// 8-bit bytes, or neither). operator== and operator< ignore letter case and
// are virtual so that a subclass may give other rules; equal() and
// lessthan() are case-sensitive. Texts of different classes are never equal.
// operator~ is a byte-exact hash (no case folding).
//
// Threads: buffers are shared freely. One ustring object is not locked:
// reading its text (tostr(), comparisons, iteration) must not overlap a
// replacement of that same object's buffer.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "countptr.h"
#include "refcounter.h"
#include "safepool.h"

class encodings;
class fileref;
class filerefstream;
class uwstring;

// ---- the shared text buffer ---------------------------------------------
class stringbase : public countptr {
public:
    // A buffer of n bytes plus a zero byte at n; bytes 0 to n-1 are left
    // for the caller. A text allocation that fails leaves len 0.
    explicit stringbase(int n);
    // A copy of the C string s.
    explicit stringbase(const char* s);
    ~stringbase() override;

    stringbase(const stringbase&) = delete;
    stringbase& operator=(const stringbase&) = delete;

    char* str;       // len bytes and a zero byte; may hold zero bytes inside
    int32_t len;     // 0 to 2147483646
    uint32_t flags;  // low 4 bits: cached utfhelp::analyze_byte_data, 0 = not yet

private:
    void allocdata(int n);

    PN_POOLED_ALLOC(stringbase)
};

class ustring {
public:
    // ---- types ----
    // Character iterator (ustringiter.h).
    class const_iterator;
    friend class const_iterator;

    // Longest text a buffer may hold.
    static constexpr int maxlength = 2147483646;

    // ---- construction ----
    ustring() {}
    // Null when s is null or empty.
    ustring(const char* s);
    // Exactly len bytes of s, zero bytes after an early end of s; len 0
    // gives an empty buffer that is not null. Null when s is null or empty.
    ustring(const char* s, int len);
    // n copies of c; null when n < 1.
    ustring(char c, int n);
    ustring(const std::string& s);
    // The buffer's bytes up to its first zero byte, zero bytes after it;
    // null for an empty handle.
    ustring(const fileref& f);
    // Reads the buffer-stream form (see append).
    explicit ustring(filerefstream& fs);
    // Shares the buffer.
    ustring(const ustring& s) : base(s.base) {}
    // Text in code set e converted to UTF-8; len < 0: up to the zero byte.
    ustring(encodings e, const char* src, int len);
    // Wide text (up to its 0 character) as UTF-8; only encodings::utf8.
    ustring(encodings e, const wchar_t* src, int len);
    virtual ~ustring() {}

    // ---- assignment and concatenation ----
    // Shares s's buffer.
    ustring& operator=(const ustring& s);
    // s may point into this string's own text.
    ustring& operator=(const char* s);
    // This text, then sep (when not 0 and neither this text's last byte nor
    // s's first byte is sep), then s.
    ustring concat(const ustring& s, char sep) const;
    ustring operator+(const ustring& s) const { return concat(s, 0); }
    ustring operator+(const char* s) const { return concat(ustring(s), 0); }
    // c == 0 leaves the text unchanged.
    ustring operator+(char c) const;
    ustring& operator+=(const ustring& s);
    ustring& operator+=(const char* s);
    ustring& operator+=(char c);
    // Gives this string a new unshared buffer of n bytes (content unset,
    // zero byte at n) and returns its text for the caller to fill.
    char* alloc(int n);
    // Overwrites every byte of the buffer with '*' in place (every sharer
    // sees it), then makes this string null. For wiping secrets.
    void makeprivate();

    // ---- access ----
    bool isnull() const { return base.isnull(); }
    bool isempty() const { return base.isnull() || base->len == 0; }
    int bytelength() const { return base.isnull() ? 0 : base->len; }
    // Characters up to the first zero byte for valid UTF-8 with 8-bit
    // bytes; otherwise the byte count.
    int length_in_chars() const;
    // The zero-terminated text; a static empty text when null.
    const char* tostr() const;
    const char* operator*() const { return tostr(); }
    std::string tostdstr() const { return std::string(tostr()); }
    ustring to_ustring() const { return *this; }
    // First or last byte; 0 when empty.
    char first() const { return isempty() ? 0 : base->str[0]; }
    char last() const { return isempty() ? 0 : base->str[base->len - 1]; }
    // Byte i; REQUIRES: 0 <= i < bytelength().
    char byteindex(int i) const;
    // Whether the text is exactly the one byte c.
    bool equal(char c) const { return bytelength() == 1 && base->str[0] == c; }
    // False only for 8-bit text that is not valid UTF-8.
    bool is_valid_utf8(bool ignore_stringbase_flags = false) const;
    // In place, in the shared buffer: every byte of each ill-formed UTF-8
    // sequence becomes new_char. The cached class is kept.
    void replaceinvalidutf8(char new_char);
    // Character iterators at the first byte and at the first zero byte.
    const_iterator begin() const;
    const_iterator end() const;

    // ---- comparison ----
    // Case-insensitive (per character for UTF-8 text); never equal across
    // encoding classes.
    virtual bool operator==(const ustring& src) const;
    bool operator!=(const ustring& src) const { return !(*this == src); }
    virtual bool operator<(const ustring& src) const;
    // Case-sensitive counterparts.
    bool equal(const ustring& src) const;
    bool lessthan(const ustring& src) const;

    // ---- hashing ----
    // Byte-exact hash of at most 24 bytes; 0 for null and empty. It fixes
    // the order of keyed maps on the wire: never change the formula.
    int operator~() const;

    // ---- serialised forms ----
    // The byte count in decimal, a line feed (flushed), then the bytes.
    void write(std::ostream& os) const;
    // The form write() gives; a bad count leaves the string null.
    void read(std::istream& is);
    // The byte count as a 32-bit integer in machine order, then the bytes.
    void append(filerefstream& fs) const;
    // Size of the buffer-stream form: byte count + 4.
    int streamsize() const { return bytelength() + 4; }

private:
    // ---- encoding class ----
    enum strenc {
        strenc_no_8bit_set = 0,
        strenc_8bit_set_utf8 = 1,
        strenc_unknown = 2,
    };
    // Computes the class once per buffer and caches it there.
    strenc calc_strenc() const;
    // Strict mode (trace word 18): operations on invalid 8-bit text give
    // up; true when that applies (after a verification failure unless
    // suppressed).
    static bool strictfail();

    friend class uwstring;

    refcounter<stringbase> base;

    PN_POOLED_ALLOC(ustring)
};

// A null string built at start-up.
extern const ustring emptystring;
