/*
 * Works on raw UTF-8 byte buffers: it classifies and validates them, steps a pointer one sequence
 * forward or back, and decodes and encodes code points. It also counts bytes and UTF-16 units,
 * converts between UTF-8 and UTF-16, and repairs bad sequences in place. Forward walks size each
 * sequence by its lead byte through sequence_length_table, and legal_utf8_sequence judges whether
 * those bytes are legal. Walks stop at a zero byte or at a given length, so a sequence cut short
 * never leads past the end. Failures show up through a bool out-parameter or a -1 return.
 */
#include "common/strings/utfhelp.h"

#include <cstring>

#include "common/log/debug.h"

namespace {
inline unsigned char ub(const char* p) { return static_cast<unsigned char>(*p); }
inline bool iscont(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// clang-format off
const unsigned char utfhelp::sequence_length_table[256] = {
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // 00-1F
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // 20-3F
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // 40-5F
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // 60-7F
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // 80-9F
    1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1, 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,  // A0-BF
    2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2, 2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,  // C0-DF
    3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3, 4,4,4,4,4,4,4,4,5,5,5,5,6,6,6,6,  // E0-FF
};
// clang-format on
const unsigned char utfhelp::first_byte_mask_table[8] = {0x00, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};
// Indexed by sequence length like first_byte_mask_table. form_utf8_bytes masks the top code point
// bits with that table's entry n and ORs in this table's entry n to make the lead byte.
const unsigned char utfhelp::first_byte_stencil_table[8] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0x00};

// ---- classification and validation --------------------------------------

unsigned utfhelp::analyze_byte_data(const char* s, size_t len) {
    // A null pointer counts as text without 8-bit bytes, and a len of size_t(-1) means measure
    // with strlen. Validation runs only once some byte has its high bit set.
    if (s == nullptr) return flag_no_8bit;
    if (len == static_cast<size_t>(-1)) len = strlen(s);
    if (!contains_byte_with_highbit_set(s, len)) return flag_no_8bit;
    return is_valid_utf8(s, len) ? flag_8bit_utf8 : flag_8bit_invalid;
}

// Checks one sequence whose length came from its lead byte. Trailing bytes must be continuation
// bytes, and the second byte's range narrows after leads 0xE0, 0xF0 and 0xF4. Leads 0x80 to 0xC1
// or above 0xF4 fail, as do lengths 5 and 6. C3 A9 passes through the default case; C0 80 fails on
// b0 < 0xC2.
bool utfhelp::legal_utf8_sequence(const char* s, size_t len) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    if (len < 1 || len > 4) return false;
    if (len == 4 && !iscont(p[3])) return false;
    if (len >= 3 && !iscont(p[2])) return false;
    unsigned char b0 = p[0];
    if (len >= 2) {
        unsigned char b1 = p[1];
        if (b1 > 0xBF) return false;
        switch (b0) {
        case 0xE0: if (b1 < 0xA0) return false; break;
        case 0xF0: if (b1 < 0x90) return false; break;
        case 0xF4: if (b1 > 0x8F) return false; break;
        default:
            if (b1 < 0x80 || b0 < 0xC2) return false;
        }
    }
    // The 0xE0/0xF0/0xF4 cases above also need their second byte to be a
    // continuation byte.
    if (len >= 2 && p[1] < 0x80) return false;
    if (b0 >= 0x80 && b0 < 0xC2) return false;
    return b0 <= 0xF4;
}

bool utfhelp::is_valid_utf8(const char* s, size_t len) {
    if (s == nullptr) return true;
    if (len == static_cast<size_t>(-1)) len = strlen(s);
    size_t i = 0;
    while (i < len) {
        size_t n = sequence_length_table[ub(s + i)];
        // A lead byte that promises more bytes than remain makes the whole text invalid.
        if (n > len - i) return false;
        if (!legal_utf8_sequence(s + i, n)) return false;
        i += n;
    }
    return true;
}

bool utfhelp::contains_byte_with_highbit_set(const char* s, size_t len) {
    if (s == nullptr) return false;
    for (size_t i = 0; i < len; ++i)
        if (ub(s + i) & 0x80) return true;
    return false;
}

// ---- stepping ------------------------------------------------------------

const char* utfhelp::move_char_ptr(const char* s) {
    // ASCII steps one byte and a lead byte steps its table length, but a zero byte cuts the step
    // short. For example, E2 followed by the terminator returns the terminator's address. A zero
    // byte at s returns s itself.
    if (s == nullptr || *s == 0) return s;
    unsigned char b = ub(s);
    if (b < 0x80) return s + 1;
    if (b >= 0xC0) {
        // A sequence cut short by the terminator ends at the terminator.
        int n = sequence_length_table[b];
        const char* p = s + 1;
        for (int k = 1; k < n && *p != 0; ++k) ++p;
        return p;
    }
    // A stray continuation byte: skip the run of them.
    const char* p = s + 1;
    while (*p != 0 && iscont(ub(p))) ++p;
    return p;
}

// With strbegin, s must lie between strbegin and its terminator; when the text is empty, any s at
// or after strbegin passes. Outside that range, s is reported and returned unchanged. Otherwise it
// backs over continuation bytes to the lead byte, never before strbegin. Without strbegin it keeps
// going back until a byte that isn't a continuation byte.
const char* utfhelp::move_char_ptr_backward(const char* strbegin, const char* s) {
    if (s == nullptr) return nullptr;
    if (strbegin != nullptr) {
        size_t bytelen = strlen(strbegin);
        bool inside = s >= strbegin && (bytelen == 0 || s <= strbegin + bytelen);
        debug::verify(inside, "s >= strbegin && (bytelen == 0 || s <= (strbegin + bytelen))", __FILE__, __LINE__);
        if (!inside) return s;
        if (s == strbegin) return s;
        do --s;
        while (s > strbegin && iscont(ub(s)));
        return s;
    }
    do --s;
    while (iscont(ub(s)));
    return s;
}

// ---- decoding and encoding -----------------------------------------------

unsigned utfhelp::get_char_value(const char* s, bool& conversionError) {
    // Zero, 0xFE and 0xFF lead bytes give no_char without an error. A missing continuation byte,
    // including a zero terminator, sets conversionError, so it never reads past the end. Otherwise
    // the bits are joined as found: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    conversionError = false;
    if (s == nullptr) return no_char;
    unsigned char b0 = ub(s);
    if (b0 == 0 || b0 == 0xFE || b0 == 0xFF) return no_char;
    int n = sequence_length_table[b0];
    unsigned value = b0 & first_byte_mask_table[n];
    for (int k = 1; k < n; ++k) {
        unsigned char b = ub(s + k);
        if (!iscont(b)) {
            conversionError = true;
            return no_char;
        }
        value = (value << 6) | (b & 0x3F);
    }
    return value;
}

// Writes 1 to 4 bytes and no terminator, so result needs room for 4. Every v from 0x10000 up takes
// the 4-byte form, keeping only bits 0 to 20.
void utfhelp::get_char(unsigned v, int& len, char* result) {
    unsigned char* r = reinterpret_cast<unsigned char*>(result);
    if (v < 0x80) {
        r[0] = static_cast<unsigned char>(v);
        len = 1;
    } else if (v < 0x800) {
        r[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
        r[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        len = 2;
    } else if (v < 0x10000) {
        r[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
        r[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        r[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        len = 3;
    } else {
        r[0] = static_cast<unsigned char>(0xF0 | ((v >> 18) & 0x07));
        r[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
        r[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        r[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
        len = 4;
    }
}

int utfhelp::calculate_bytes_for_utf8_char(uint32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    if (cp < 0x200000) return 4;
    if (cp < 0x4000000) return 5;
    return 6;
}

size_t utfhelp::calculate_bytes_for_utf8_string(const wchar_t* s) {
    size_t n = 0;
    if (s == nullptr) return 0;
    for (; *s != 0; ++s) n += calculate_bytes_for_utf8_char(static_cast<uint32_t>(*s));
    return n;
}

namespace {
inline bool ishigh(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool islow(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

size_t utfhelp::calculate_bytes_for_utf8_string(const uint16_t* s) {
    size_t n = 0;
    if (s == nullptr) return 0;
    while (*s != 0) {
        // A high surrogate followed by a low one counts 4 bytes, and an unpaired surrogate counts
        // as a 3-byte unit. s[1] is read only after s[0] proved nonzero, so at worst it is the
        // terminator.
        if (ishigh(s[0]) && islow(s[1])) {
            n += 4;
            s += 2;
            continue;
        }
        n += *s < 0x80 ? 1 : *s < 0x800 ? 2 : 3;
        ++s;
    }
    return n;
}

namespace {
// Length of the sequence at p without stepping over the terminator, so that
// a sequence cut short by the end of the text never leads past it.
inline int boundedlen(const char* p, int n) {
    // For example, with lead F0 followed by 'a' and a zero byte, n is 4 but k stops at 2.
    int k = 1;
    while (k < n && p[k] != 0) ++k;
    return k;
}
constexpr unsigned maxcodepoint = 0x10FFFF;
}  // namespace

// Decoding errors set conversionError but counting goes on. Each step uses boundedlen, so a
// cut-short sequence ends at the terminator.
long utfhelp::calculate_words_for_utf16_string(const char* s, bool& conversionError) {
    conversionError = false;
    long words = 0;
    if (s == nullptr) return 0;
    while (*s != 0) {
        int n = sequence_length_table[ub(s)];
        bool err = false;
        unsigned cp = get_char_value(s, err);
        if (err) conversionError = true;
        debug::verify(cp <= maxcodepoint, "ordinal < (0x100000 + 0x10000)", __FILE__, __LINE__);
        words += cp > 0xFFFF ? 2 : 1;
        s += boundedlen(s, n);
    }
    return words;
}

// Packs the bytes least significant first, with the lead byte lowest: 0xE9 encodes as C3 A9 and
// returns 0xA9C3. ASCII returns cp itself.
uint64_t utfhelp::form_utf8_bytes(uint32_t cp) {
    if (cp < 0x80) return cp;
    int n = calculate_bytes_for_utf8_char(cp);
    uint64_t r = ((cp >> (6 * (n - 1))) & first_byte_mask_table[n]) | first_byte_stencil_table[n];
    int i = 1;
    for (int k = n - 2; k >= 0; --k, ++i) r |= static_cast<uint64_t>(0x80 | ((cp >> (6 * k)) & 0x3F)) << (8 * i);
    return r;
}

// ---- UTF-16 conversion ---------------------------------------------------

long utfhelp::utf8_to_utf16(const char* utf8p, long bytelen, uint16_t* utf16p, long wordlen,
                            bool& conversionError) {
    // A bytelen of -1 means zero-terminated input. Otherwise exactly bytelen bytes are read, and
    // embedded zero bytes become zero units. Units past wordlen are counted but not written, so a
    // return above wordlen gives the size needed. Any bad or cut-short sequence makes the call
    // return -1 with conversionError set.
    conversionError = false;
    if (utf8p == nullptr || utf16p == nullptr || bytelen < -1 || wordlen <= 0) return -1;
    if (bytelen == 0) return 0;
    bool counted = bytelen != -1;
    bool bad = false;
    long units = 0;
    const char* p = utf8p;
    auto put = [&](uint16_t u) {
        if (units < wordlen) utf16p[units] = u;
        ++units;
    };
    for (;;) {
        if (counted && bytelen <= 0) break;
        if (!counted && *p == 0) break;
        long n = sequence_length_table[ub(p)];
        unsigned cp;
        if (counted) {
            bool fits = n <= bytelen;
            debug::verify(fits, "(long)bytesinchar <= bytelen", __FILE__, __LINE__);
            if (!fits) {
                // A sequence cut short by the end of the input: never read past it.
                bad = true;
                break;
            }
            bytelen -= n;
            if (*p == 0) {
                put(0);
                p += 1;
                continue;
            }
        } else {
            // Capping n at the terminator makes get_char_value meet the zero byte and report an
            // error instead of reading past it.
            n = boundedlen(p, static_cast<int>(n));
        }
        bool err = false;
        cp = get_char_value(p, err);
        p += n;
        if (err) {
            bad = true;
            continue;
        }
        // Beyond UTF-16: reported, then counted as a pair like the counting
        // of calculate_words_for_utf16_string.
        debug::verify(cp <= maxcodepoint, "ordinal < (0x100000 + 0x10000)", __FILE__, __LINE__);
        // Example: 0x1F600 minus 0x10000 is 0xF600, which gives 0xD83D from its top ten bits and
        // 0xDE00 from its low ten.
        if (cp > 0xFFFF) {
            put(static_cast<uint16_t>(0xD800 | (((cp - 0x10000) >> 10) & 0x3FF)));
            put(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            put(static_cast<uint16_t>(cp));
        }
    }
    if (bad) {
        conversionError = true;
        return -1;
    }
    return units;
}

// A wordlen of -1 means zero-terminated input. No terminator is written, and bytes beyond bytelen
// are counted but dropped, so a return above bytelen gives the size needed. An unpaired surrogate
// is encoded on its own as three bytes.
long utfhelp::utf16_to_utf8(const uint16_t* utf16p, long wordlen, char* utf8p, long bytelen) {
    if (utf16p == nullptr || utf8p == nullptr || wordlen < -1 || bytelen < 1) return -1;
    bool counted = wordlen != -1;
    long bytes = 0;
    long i = 0;
    for (;;) {
        if (counted ? i >= wordlen : utf16p[i] == 0) break;
        uint32_t cp = utf16p[i];
        bool pairroom = counted ? wordlen - i >= 2 : utf16p[i + 1] != 0;
        if (ishigh(utf16p[i]) && pairroom && islow(utf16p[i + 1])) {
            cp = 0x10000 + (((utf16p[i] & 0x3FFu) << 10) | (utf16p[i + 1] & 0x3FFu));
            i += 2;
        } else {
            i += 1;
        }
        uint64_t packed = form_utf8_bytes(cp);
        int n = calculate_bytes_for_utf8_char(cp);
        for (int k = 0; k < n; ++k, ++bytes)
            if (bytes < bytelen) utf8p[bytes] = static_cast<char>((packed >> (8 * k)) & 0xFF);
    }
    return bytes;
}

// ---- repair ----------------------------------------------------------------

void utfhelp::replace_invalid_utf8_byte(char* s, size_t len, char replacement) {
    // Each illegal sequence has all n of its bytes set to replacement, with n taken from its lead
    // byte, so C0 80 becomes two replacement bytes. A sequence that runs past len ends the repair
    // and leaves that tail untouched.
    if (s == nullptr) return;
    size_t i = 0;
    while (i < len) {
        size_t n = sequence_length_table[ub(s + i)];
        if (n > len - i) return;
        if (!legal_utf8_sequence(s + i, n)) memset(s + i, replacement, n);
        i += n;
    }
}
