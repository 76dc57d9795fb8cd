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

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>

#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"

class encodings;
class fileref;
class filerefstream;
class stringlist;
class uwstring;

// 64-bit numbers of the text conversions (the same types datetime.h names).
typedef long bigint64;
typedef unsigned long ubigint64;

// ---- the shared text buffer ---------------------------------------------
class stringbase : public countptr {
public:
    // A buffer of n bytes plus a zero byte at n; bytes 0 to n-1 are left
    // for the caller. A text allocation that fails leaves len 0.
    explicit stringbase(int n);
    // A copy of the C string s.
    explicit stringbase(const char* s);
    ~stringbase() override;

    // A buffer as stringbase(n) gives; a short one shares its pool block
    // with the object (one allocation instead of two).
    static stringbase* make(int n);

    stringbase(const stringbase&) = delete;
    stringbase& operator=(const stringbase&) = delete;

    char* str;       // len bytes and a zero byte; may hold zero bytes inside
    int32_t len;     // 0 to 2147483646
    uint32_t flags;  // low 4 bits: cached utfhelp::analyze_byte_data, 0 = not yet

protected:
    // Over room the caller owns: n bytes and the zero byte at n.
    stringbase(char* room, int n);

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
    // Takes over the buffer of a string the caller alone holds (a
    // temporary); s is left null.
    ustring(ustring&& s) noexcept : base(static_cast<refcounter<stringbase>&&>(s.base)) {}
    // UTF-8 text converted into code set e (encodings::utf8: a plain copy of
    // len bytes); len < 0: up to the zero byte.
    ustring(encodings e, const char* src, int len);
    // Wide text (up to its 0 character) as UTF-8; only encodings::utf8.
    ustring(encodings e, const wchar_t* src, int len);
    virtual ~ustring() {}

    // ---- assignment and concatenation ----
    // Shares s's buffer.
    ustring& operator=(const ustring& s);
    ustring& operator=(ustring&& s) noexcept {
        if (this != &s) base = static_cast<refcounter<stringbase>&&>(s.base);
        return *this;
    }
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
    const char* tostr() const {
        const stringbase* b = base.getimpl();
        return b != nullptr && b->str != nullptr ? b->str : notext();
    }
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
    // The form write() gives; a bad count leaves the string null. Memory
    // grows with the bytes that arrive, not with the count; a stream that
    // ends early gives the bytes it had.
    void read(std::istream& is);
    // The byte count as a 32-bit integer in machine order, then the bytes.
    void append(filerefstream& fs) const;
    // Size of the buffer-stream form: byte count + 4.
    int streamsize() const { return bytelength() + 4; }

    // ---- searching and editing (ustring_edit.cpp) ----
    // Byte-wise unless said otherwise. Searches give -1 when nothing is
    // found; results are new strings (this one is left alone) except for
    // setStdSep(). A length of 0 given to substr means "to the end".
    enum STRIP_TYPE { STRIP_LEADING = 0, STRIP_TRAILING = 1, STRIP_BOTH = 2 };

    // First byte at or after offset that equals sep; when sep has its high
    // bit set, the first byte that does NOT equal ~sep (find(0, ~' ') finds
    // the first non-blank). -1 when offset lies outside the text.
    int find(int offset, char sep) const;
    // The same rule, searching from offset down to index 0.
    int findback(int offset, char sep) const;
    // Last byte ch at or before index length - 1 - offset.
    int rfind(char ch, int offset = 0) const;
    // First occurrence of other at or after start, searching the text up to
    // its first zero byte; -1 for an empty other.
    int contains(const ustring& other, int start = 0) const;
    bool hasString(const ustring& s) const { return contains(s, 0) != -1; }
    // Whether the byte occurs among all bytelength() bytes.
    bool hasChar(unsigned char c) const;
    // Whether some byte lies in [range_start, range_stop]; c receives every
    // byte examined (the one found, or the last byte of the text).
    bool hasChar(unsigned char range_start, unsigned char range_stop) const;
    bool hasChar(unsigned char range_start, unsigned char range_stop, unsigned char& c) const;
    // A '/' or '\' before the first zero byte.
    bool has_dirseps() const;
    // The text is exactly "/".
    bool is_dirsep() const;
    static bool is_dirsep(const char* s);
    // The text is exactly "." or "..".
    bool is_dot_or_dot_dot() const;
    static bool is_dot_or_dot_dot(const char* s);
    static bool is_dot(const char* s);

    // size bytes from offset, or all bytes to the end when size is 0 or
    // reaches past it; empty when offset >= length. Keeps inner zero bytes.
    ustring substr(size_t offset, size_t size = 0) const;
    // As substr, but never cuts a UTF-8 character: a start inside one moves
    // to the next character, and the length shrinks to whole characters.
    ustring safe_substr(size_t byteoffset, size_t bytesize = 0) const;
    ustring replace(char old_char, char new_char) const;
    ustring replace(char old_char, const ustring& new_pattern) const;
    // Every occurrence, left to right, without overlaps.
    ustring replace(const ustring& pattern, const ustring& new_pattern) const;
    // Replaces the first occurrence again and again until none is left, the
    // search starting afresh each time: rreplace("//", "/") collapses runs
    // of slashes, "aab" with "ab" by "ba" gives "baa". A new_pattern that
    // contains pattern is applied as replace() does, in one pass; so is one
    // whose occurrences keep re-forming past a generous bound of work
    // ("ab" by "bbaa" in "aab" would grow without end).
    ustring rreplace(const ustring& pattern, const ustring& new_pattern) const;
    // Removes the leading and/or trailing run of c. A text made only of c
    // comes back empty, except with STRIP_TRAILING, where it stays whole.
    ustring strip(STRIP_TYPE t, char c) const;
    // Removes the trailing run of c; a text made only of c stays whole.
    ustring chop(char c) const;
    // Case-mapped copies: per character for valid UTF-8, else ASCII bytes.
    ustring upper() const;
    ustring lower() const;
    // Path join with exactly one '/' at the seam; an empty side gives the
    // other side.
    ustring operator/(const ustring& s) const;
    // From the last '.' (included) when it is not before the last '/'.
    ustring extension() const;
    // The text before the last '.'; whole when that '.' is at index 0.
    ustring stripext() const;
    // The text after the last '/'.
    ustring stripdir() const;
    // The text before the last '/'; empty without one.
    ustring get_dotdot() const;
    // '\' and '/' both written as '/'; optionally runs collapsed to one.
    ustring fix_dirseps(bool CollapseMultiDirSeps) const;
    // '\' made '/', every run of '/' made one.
    ustring stdseparators() const;
    // A path element as a name without separators: "/" -> "root",
    // "." -> "curr", '/' -> "((slash))", '\' -> "((backslash))"; a real
    // element named "root" or "curr" (any case, or so named and wrapped in
    // "((" "))") gets one more wrapping. False when the name needed no change.
    bool filesystem_encode(ustring& newname) const;
    // The inverse of filesystem_encode.
    bool filesystem_decode(ustring& newname) const;
    // In place, in the shared buffer: every '\' and ':' becomes '/'.
    void setStdSep();

    // At the first sep (the last with last = true) of the text up to its
    // first zero byte: elem before it, rest after it; without sep: elem is
    // the text, rest empty. elem or rest may be this string.
    void split(ustring& elem, ustring& rest, bool last, char sep) const;
    // As split at the first sep, but a sep right after a '\' does not
    // count (the '\' stays in elem). REQUIRES: sep 7-bit and not '\'.
    void split_ignore_escapedchar(ustring& elem, ustring& rest, char sep) const;
    // Pieces between separators: leading ones skipped, no empty last piece;
    // smash merges runs of separators; saveroot keeps a leading sep as the
    // first element.
    stringlist split(char sep, bool smash = false, bool saveroot = false) const;
    // As split, but a sep inside "..." or '...' does not split.
    stringlist split_obey_quotes(char sep, bool smash = false, bool saveroot = false) const;
    // Pieces between any bytes of sepchars, every empty piece kept; with
    // keepseps the separators are elements of their own.
    stringlist rawsplit(const ustring& sepchars, bool keepseps = false) const;
    // Always two elements, cut at the first sep (searched from index 1 when
    // the text begins with sep); first = true keeps sep on the first piece,
    // else on the second.
    stringlist cut(char sep, bool first) const;

    // ---- formatting and conversions (ustring_format.cpp) ----
    // printf-style formatting into a new string; null fmt gives null. Output
    // of up to 524287 bytes comes back whole; longer output comes back cut
    // to its first 8191 bytes, with a warning on the trace log. So never
    // build files or protocol messages that may be larger with it.
    static ustring sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // ap itself is not consumed.
    static ustring sprintfva(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
    // Wide format, result in UTF-8.
    static ustring wsprintf(const wchar_t* wfmt, ...);
    static ustring wsprintfva(const wchar_t* wfmt, va_list ap);
    // Upper-case digits of n in base (8, 10 or 16), '0'-padded on the left
    // to minwidth (at most 32) characters; n = 0 gives only the padding.
    static ustring heximage(unsigned long n, int minwidth, int base = 16);

    // Numbers from the text as sscanf reads them (leading blanks skipped,
    // reading stops at the first byte that does not fit); base 8, 10 or 16.
    // 0 when nothing could be read.
    int toint(int base = 10) const;
    unsigned int touint(int base = 10) const;
    bigint64 toint64(int base = 10) const;
    ubigint64 touint64(int base = 10) const;
    double todouble() const;

    // Character-class tests, per character for valid UTF-8; all false for
    // the empty string.
    bool isdecstring() const;
    bool ishexstring() const;
    // Optional sign, then hex digits; "0x"/"0X" allowed as a prefix.
    bool isnumericstring() const;
    // Optional sign, then decimal digits with at most one '.'.
    bool isfloatstring() const;
    bool isalphastring() const;
    bool isprintstring() const;

    // Bytes of 0x80 or above and unprintable bytes as '%' and two
    // upper-case hex digits; the same string when there is none.
    ustring makeprintable() const;
    // A text holding a blank wrapped in double quotes (single quotes when
    // it holds a double quote; unchanged when it holds both). Never cut.
    ustring quote() const;
    // Two lower-case hex digits per byte.
    ustring tohex() const;
    // Base64 (RFC 4648 alphabet, '=' padding). The empty string is Base64.
    bool isbase64();
    ustring base64_encode();
    // The decoded bytes (zero bytes among them kept) up to the padding;
    // empty when the text is not Base64.
    ustring base64_decode();
    uwstring to_uwstring() const;

    // The next line of f that is not empty after trimming: trailing blanks,
    // tabs and line ends removed, leading blanks and tabs skipped; with
    // stripcomments a '#' outside double quotes starts a comment. The empty
    // string at end of file.
    static ustring getline(FILE* f, bool stripcomments);

private:
    // tostr() without a text: the static empty text (a buffer whose text
    // is missing is reported).
    const char* notext() const;
    // alloc() for a string under construction (null, seen by no other
    // thread): no exchange.
    char* allocnew(int n);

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

// ---- formatting and conversions (ustring_format.cpp) ----
// Numbers as text: base 10, 8 or 16 (lower-case hex, no prefix); another
// base fails a verification and gives "0".
ustring tostr(int value, int base = 10);
ustring tostr(unsigned int value, int base = 10);
ustring tostr(long value, int base = 10);
ustring tostr(unsigned long value, int base = 10);
// Fixed-point with precision digits after the point.
ustring tostr(double value, int precision);
// tostr(value, precision) with ',' between groups of three digits.
ustring commas(double value, int precision);
// value scaled to the largest power of 1024 up to maxunit (at most 5: PB)
// with its unit name (" bytes", " KB", ...), shown with about `digits`
// digits.
ustring byteunits(double value, int digits, int maxunit);
