// Formatting and conversions of ustring: printf-style formatting into a new
// string, numbers to text and back, thousands separators and byte units for
// user messages, character-class tests, display and quoting forms, hex and
// Base64 images, and configuration-style line reading.
//
// ustring::sprintf formats into 8 KiB and retries once at the exact size up
// to 512 KiB. Longer output is cut to its first 8191 bytes with a warning on
// the trace log, so files or protocol messages that may grow past that must
// not be built with it.
#include <cctype>
#include <cstring>
#include <cwchar>
#include <string>

#include "common/log/debug.h"
#include "common/strings/encodings.h"
#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "common/strings/ustring_bytes.h"
#include "common/strings/uwstring.h"

namespace {
// First buffer size, in bytes, for both sprintfva and wsprintfva; the wide version fits size /
// sizeof(wchar_t) characters into it.
constexpr size_t startsize = 8192;
// A needed size above this ends the retries, and the text already in the buffer is returned cut.
constexpr size_t maxsize = 524288;
// Doubling from 8192 passes maxsize on the seventh step (8192 doubled six times is 524288), so the
// doubling path returns before all attempts are used.
constexpr int maxattempts = 8;
const char limitwarning[] = "Maximum buffer size exceeded in ustring::sprintfva()";

// Upper-case digits, shared by heximage (bases up to 16) and the %XX escapes of makeprintable.
const char hexdigit[] = "0123456789ABCDEF";
// The standard Base64 alphabet; a character's position is its 6-bit value.
const char base64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Widest padding heximage gives.
constexpr int heximagewidth = 32;
// fgets reads at most 2047 bytes, so a longer line comes back over several getline calls.
constexpr int linebuffer = 2048;
// Indexed by the power of 1024 that byteunits chose: 0 is bytes, 5 is PB.
const char* const unitnames[] = {" bytes", " KB", " MB", " GB", " TB", " PB"};

// Trace word 10, bit 0x4000: no thousands separators.
constexpr int commasword = 10;
constexpr int commasoffbit = 0x4000;

using ustring_bytes::frombytes;
}  // namespace

// ---- formatting -------------------------------------------------------------

ustring ustring::sprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ustring r = sprintfva(fmt, ap);
    va_end(ap);
    return r;
}

ustring ustring::sprintfva(const char* fmt, va_list ap) {
    ustring result;
    if (fmt == nullptr) return result;
    size_t size = startsize;
    for (int attempt = 0; attempt < maxattempts; ++attempt) {
        fileref buf;
        buf.initmem(size);
        char* p = buf.start();
        if (p == nullptr) return result;
        // Empty text if vsnprintf fails before writing anything.
        p[0] = 0;
        va_list cp;
        // Each attempt consumes its argument list, so a fresh copy lets a retry read the same
        // arguments again.
        va_copy(cp, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = vsnprintf(p, size, fmt, cp);
#pragma GCC diagnostic pop
        va_end(cp);
        // A failed vsnprintf leaves the buffer's end undefined.
        p[size - 1] = 0;
        // n counts the output without its terminator, so it fit only when n < size; ustring(p)
        // also stops at the first zero byte the format wrote.
        if (n >= 0 && static_cast<size_t>(n) < size) return ustring(p);
        // Example: n = 9000 with size 8192 gives 9001 for the next attempt; a negative n gives no
        // size, so the buffer doubles.
        size = n < 0 ? size * 2 : static_cast<size_t>(n) + 1;
        // Example: n = 600000 asks for 600001 bytes, more than 524288, so the first 8191 bytes are
        // returned after the warning.
        if (size > maxsize) {
            debug::warn(limitwarning);
            return ustring(p);
        }
    }
    return result;
}

ustring ustring::wsprintf(const wchar_t* wfmt, ...) {
    va_list ap;
    va_start(ap, wfmt);
    ustring r = wsprintfva(wfmt, ap);
    va_end(ap);
    return r;
}

ustring ustring::wsprintfva(const wchar_t* wfmt, va_list ap) {
    ustring result;
    if (wfmt == nullptr) return result;
    size_t size = startsize;
    for (int attempt = 0; attempt < maxattempts; ++attempt) {
        fileref buf;
        buf.initmem(size);
        wchar_t* p = reinterpret_cast<wchar_t*>(buf.start());
        if (p == nullptr) return result;
        // vswprintf counts in wide characters, not bytes.
        size_t room = size / sizeof(wchar_t);
        p[0] = 0;
        va_list cp;
        va_copy(cp, ap);
        int n = vswprintf(p, room, wfmt, cp);
        va_end(cp);
        p[room - 1] = 0;
        // The wide text is converted to UTF-8 for the result.
        if (n >= 0 && static_cast<size_t>(n) < room) return ustring(encodings(encodings::utf8), p, -1);
        // vswprintf tells only that the text did not fit.
        size = n < 0 ? size * 2 : (static_cast<size_t>(n) + 1) * sizeof(wchar_t);
        if (size > maxsize) {
            // The wide version reports the limit through debug::error rather than a warning.
            debug::error(limitwarning);
            return ustring(encodings(encodings::utf8), p, -1);
        }
    }
    return result;
}

// Digits go from the least significant end toward the front of area. Example: n 255, minwidth 4,
// base 16 gives "FF", then padding gives "00FF". n 0 with minwidth 0 writes nothing, and frombytes
// returns a null string.
ustring ustring::heximage(unsigned long n, int minwidth, int base) {
    if (base < 2 || base > 16) {
        debug::verify(false, "false", __FILE__, __LINE__);
        return ustring();
    }
    // Enough room for every digit of n in base 2; the padding stops at the
    // documented width.
    char area[sizeof(unsigned long) * 8 + heximagewidth];
    int end = static_cast<int>(sizeof area);
    int at = end;
    for (unsigned long v = n; v != 0; v /= static_cast<unsigned long>(base)) area[--at] = hexdigit[v % static_cast<unsigned long>(base)];
    // Padding never goes past heximagewidth, which bounds the zeros that area has to hold.
    int width = minwidth < heximagewidth ? minwidth : heximagewidth;
    while (end - at < width) area[--at] = '0';
    return frombytes(area + at, static_cast<size_t>(end - at));
}

namespace {
// The printf format of a number for base 10, 8 or 16; null for another base.
const char* numberformat(int base, const char* dec, const char* oct, const char* hex) {
    switch (base) {
        case 10:
            return dec;
        case 8:
            return oct;
        case 16:
            return hex;
        default:
            debug::verify(false, "false", __FILE__, __LINE__);
            return nullptr;
    }
}

template <typename T>
ustring numbertext(T value, const char* fmt) {
    // An unsupported base yields the text "0", not an empty string.
    if (fmt == nullptr) return ustring("0");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return ustring::sprintf(fmt, value);
#pragma GCC diagnostic pop
}

template <typename T>
T readnumber(const ustring& s, const char* fmt) {
    // 0 is returned for an unsupported base, empty text or no match, so a real zero cannot be told
    // apart from a failure.
    T v = 0;
    if (fmt == nullptr || s.isempty()) return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // sscanf skips leading white space and reads only a prefix: "12abc" gives 12, and %x also
    // accepts a leading "0x".
    if (sscanf(s.tostr(), fmt, &v) != 1) return 0;
#pragma GCC diagnostic pop
    return v;
}
}  // namespace

ustring tostr(int value, int base) { return numbertext(value, numberformat(base, "%d", "%o", "%x")); }

ustring tostr(unsigned int value, int base) { return numbertext(value, numberformat(base, "%u", "%o", "%x")); }

ustring tostr(long value, int base) { return numbertext(value, numberformat(base, "%ld", "%lo", "%lx")); }

ustring tostr(unsigned long value, int base) { return numbertext(value, numberformat(base, "%lu", "%lo", "%lx")); }

// Fixed notation with precision digits after the point, never an exponent.
ustring tostr(double value, int precision) { return ustring::sprintf("%.*f", precision, value); }

// Example: 1234567.5 with precision 1 gives "1234567.5"; pos is 7 and extra is 2, and the walk
// from the right puts a comma after every third integer digit, giving "1,234,567.5".
ustring commas(double value, int precision) {
    ustring text = tostr(value, precision);
    // The trace flag turns grouping off and returns the plain number text.
    if ((debug::xflag[commasword] & commasoffbit) != 0) return text;
    const char* t = text.tostr();
    int len = text.bytelength();
    const char* dot = strrchr(t, '.');
    int pos = dot != nullptr ? static_cast<int>(dot - t) : len;
    // A leading '-' is not a digit, so it is left out of the group count.
    int neg = value < 0 ? 1 : 0;
    // One comma per full group of three after the first digit: "-1234" has pos 5 and extra 1,
    // giving "-1,234"; "-123" has extra 0.
    int extra = (pos - neg - 1) / 3;
    if (extra < 0) extra = 0;

    ustring result;
    char* d = result.alloc(len + extra);
    if (d == nullptr) return text;
    int i = len + extra - 1;
    int j = len - 1;
    for (; j >= 0; --j) {
        char c = t[j];
        // Infinities and not-a-numbers are not digit texts: keep them as is.
        if (c != '-' && c != '.' && (c < '0' || c > '9')) return text;
        // Guards against writing before the start of the buffer if the count comes out too small.
        if (i < 0) break;
        d[i--] = c;
        if (j > 0 && j < pos && (pos - j) % 3 == 0 && t[j - 1] != '-') {
            if (i < 0) break;
            d[i--] = ',';
        }
    }
    // Both walks end together for every number text; a miscount keeps the
    // plain text rather than a damaged one.
    bool done = j == -1 && i == -1;
    debug::verify(i == -1, "i==-1", __FILE__, __LINE__);
    debug::verify(j == -1, "j==-1", __FILE__, __LINE__);
    return done ? result : text;
}

// Picks the largest power of 1024 not above the value, stopping at maxunit (capped at 5, PB).
// digits is the total of significant digits. Example: 1536000 with digits 3 picks MB (p 2), value
// 1.4648, d 2, so "1.46 MB". 500 bytes gives p 0 and so no decimals: "500 bytes".
ustring byteunits(double value, int digits, int maxunit) {
    int m = maxunit < 5 ? maxunit : 5;
    double unit = 1;
    int p = 0;
    if (value >= 1024 && m > 0) {
        unit = 1024;
        p = 1;
        while (value >= unit * 1024 && p < m) {
            unit *= 1024;
            ++p;
        }
    }
    value /= unit;
    int d = digits - 1;
    // Each integer digit after the first uses up one of the requested digits.
    if (value >= 1000) --d;
    if (value >= 100) --d;
    if (value >= 10) --d;
    // Never below zero, and at most 3 decimals per unit step, so plain byte counts are always
    // whole numbers.
    int decimals = d < 0 ? 0 : (d < 3 * p ? d : 3 * p);
    return commas(value, decimals) + unitnames[p];
}

// ---- text to numbers ------------------------------------------------------------

int ustring::toint(int base) const { return readnumber<int>(*this, numberformat(base, "%d", "%o", "%x")); }

unsigned int ustring::touint(int base) const {
    return readnumber<unsigned int>(*this, numberformat(base, "%u", "%o", "%x"));
}

bigint64 ustring::toint64(int base) const { return readnumber<long>(*this, numberformat(base, "%ld", "%lo", "%lx")); }

ubigint64 ustring::touint64(int base) const {
    return readnumber<unsigned long>(*this, numberformat(base, "%lu", "%lo", "%lx"));
}

// strtod reads the longest number prefix; text with no number gives 0.
double ustring::todouble() const { return isempty() ? 0 : strtod(tostr(), nullptr); }

// ---- character tests ----------------------------------------------------------------

namespace {
// Bytes go through unsigned char because the ctype tests accept only such values or EOF; a zero
// byte inside the text fails every test used here.
bool allbytes(const char* s, int n, int (*test)(int)) {
    for (int i = 0; i < n; ++i)
        if (!test(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Length of a leading '+' or '-'.
int signlength(const char* s) { return (s[0] == '+' || s[0] == '-') ? 1 : 0; }
}  // namespace

namespace {
// Hex digits count too, so "ff" and "+0x1A" pass; a sign with nothing after it fails.
bool numericbytes(const char* s, int n) {
    int k = signlength(s);
    if (k == n) return false;
    for (int i = k; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (isxdigit(c)) continue;
        // "0x" / "0X" may lead the digits.
        if (i == k + 1 && (c == 'x' || c == 'X') && s[k] == '0') continue;
        return false;
    }
    return true;
}

// Decimal digits with at most one point and no exponent: "-12.5" passes, "1e5" and "1.2.3" fail.
bool floatbytes(const char* s, int n) {
    int k = signlength(s);
    if (k == n) return false;
    bool point = false;
    for (int i = k; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (isdigit(c)) continue;
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        return false;
    }
    return true;
}
}  // namespace

// Each test works per character for valid UTF-8 with 8-bit bytes, gives
// false in strict mode for other 8-bit text, and otherwise tests the bytes.
bool ustring::isdecstring() const {
    if (isempty()) return false;
    // The encoding class picks the path: per character for UTF-8, false in strict mode for unknown
    // 8-bit text, otherwise a byte test.
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return to_uwstring().isdecstring();
    if (e == strenc_unknown && strictfail()) return false;
    return allbytes(base->str, base->len, isdigit);
}

bool ustring::ishexstring() const {
    if (isempty()) return false;
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return to_uwstring().ishexstring();
    if (e == strenc_unknown && strictfail()) return false;
    return allbytes(base->str, base->len, isxdigit);
}

bool ustring::isalphastring() const {
    if (isempty()) return false;
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return to_uwstring().isalphastring();
    if (e == strenc_unknown && strictfail()) return false;
    return allbytes(base->str, base->len, isalpha);
}

bool ustring::isprintstring() const {
    if (isempty()) return false;
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return to_uwstring().isprintstring();
    if (e == strenc_unknown && strictfail()) return false;
    return allbytes(base->str, base->len, isprint);
}

bool ustring::isnumericstring() const {
    if (isempty()) return false;
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return to_uwstring().isnumericstring();
    if (e == strenc_unknown && strictfail()) return false;
    return numericbytes(base->str, base->len);
}

bool ustring::isfloatstring() const {
    if (isempty()) return false;
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return to_uwstring().isfloatstring();
    if (e == strenc_unknown && strictfail()) return false;
    return floatbytes(base->str, base->len);
}

// ---- display and byte images ---------------------------------------------------------

ustring ustring::makeprintable() const {
    // Every byte of 0x80 or above, and every non-printable one, becomes %XX in upper-case hex: a
    // tab becomes "%09" and an inner zero byte "%00". A '%' already in the text stays as it is.
    int n = bytelength();
    std::string out;
    bool changed = false;
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(base->str[i]);
        if (c >= 0x80 || !isprint(c)) {
            out.push_back('%');
            out.push_back(hexdigit[c >> 4]);
            out.push_back(hexdigit[c & 0x0F]);
            changed = true;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    // An unchanged text is returned as itself, with no copy built.
    if (!changed) return *this;
    return frombytes(out.data(), out.size());
}

// Only text holding a space is quoted, and only with a quote kind it does not already hold;
// holding both kinds leaves it unchanged. The scan and the copy stop at the first zero byte.
ustring ustring::quote() const {
    const char* s = tostr();
    if (strchr(s, ' ') == nullptr) return *this;
    bool dq = strchr(s, '"') != nullptr;
    bool sq = strchr(s, '\'') != nullptr;
    if (dq && sq) return *this;
    char q = dq ? '\'' : '"';
    // Built by hand, not with sprintf, so that a long text is never cut.
    std::string out(1, q);
    out.append(s).push_back(q);
    return frombytes(out.data(), out.size());
}

// Two lower-case hex digits per byte, inner zero bytes included: "A\n" becomes "410a".
ustring ustring::tohex() const {
    static const char lowerhex[] = "0123456789abcdef";
    int n = bytelength();
    if (n == 0) return ustring();
    ustring r;
    char* d = r.alloc(2 * n);
    if (d == nullptr) return r;
    for (int i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(base->str[i]);
        d[2 * i] = lowerhex[c >> 4];
        d[2 * i + 1] = lowerhex[c & 0x0F];
    }
    return r;
}

// A null string counts as valid. The length must be a multiple of 4, and after the first '=' only
// '=' may follow; the character scan stops at the first zero byte.
bool ustring::isbase64() {
    if (isnull()) return true;
    if (base->len % 4 != 0) return false;
    bool padding = false;
    for (const char* p = base->str; *p != 0; ++p) {
        if (*p == '=') {
            padding = true;
        } else if (padding || strchr(base64_table, *p) == nullptr) {
            return false;
        }
    }
    return true;
}

ustring ustring::base64_encode() {
    int n = bytelength();
    if (n == 0) return ustring();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(base->str);
    // Every started group of three bytes takes four characters: 5 bytes give 8.
    size_t outlen = (static_cast<size_t>(n) + 2) / 3 * 4;
    if (outlen > static_cast<size_t>(maxlength)) {
        debug::verify(false, "len <= 2147483647", __FILE__, __LINE__);
        return ustring();
    }
    ustring r;
    char* d = r.alloc(static_cast<int>(outlen));
    if (d == nullptr) return r;
    for (int i = 0; i < n; i += 3) {
        unsigned v = static_cast<unsigned>(s[i]) << 16;
        if (i + 1 < n) v |= static_cast<unsigned>(s[i + 1]) << 8;
        if (i + 2 < n) v |= s[i + 2];
        *d++ = base64_table[(v >> 18) & 0x3F];
        *d++ = base64_table[(v >> 12) & 0x3F];
        *d++ = i + 1 < n ? base64_table[(v >> 6) & 0x3F] : '=';
        *d++ = i + 2 < n ? base64_table[v & 0x3F] : '=';
    }
    return r;
}

ustring ustring::base64_decode() {
    if (isempty() || !isbase64()) return ustring();
    // '=' is not in the table, so it maps to 0 and adds only zero bits.
    unsigned char rev[256] = {};
    for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(base64_table[i])] = static_cast<unsigned char>(i);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(base->str);
    size_t n = static_cast<size_t>(base->len);
    std::string out;
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) v = (v << 6) | rev[s[i + k]];
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    // Only the whole bytes before the first '=' were encoded; every one of
    // them, zero bytes included, is kept.
    const void* eq = memchr(s, '=', n);
    size_t coded = eq != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(eq) - s) : n;
    // Each character before the first '=' carries 6 bits, and only whole bytes are kept: "QUI="
    // has 3 such characters, 18 bits, so 2 bytes, "AB".
    return frombytes(out.data(), coded * 6 / 8);
}

uwstring ustring::to_uwstring() const { return uwstring(encodings(encodings::utf8), *this); }

// ---- reading lines ------------------------------------------------------------------

ustring ustring::getline(FILE* f, bool stripcomments) {
    if (f == nullptr) return ustring();
    char buf[linebuffer];
    for (;;) {
        if (fgets(buf, sizeof buf, f) == nullptr) return ustring();
        int len = static_cast<int>(strlen(buf));
        if (stripcomments) {
            // From the right: a '#' outside quotes starts the comment. When
            // the quotes do not pair up, the leftmost '#' seen inside them
            // counts as well.
            bool closed = true;
            int cut = len;
            int inquotes = -1;
            for (int i = len - 1; i >= 0; --i) {
                if (buf[i] == '"') {
                    closed = !closed;
                } else if (buf[i] == '#') {
                    if (closed)
                        cut = i;
                    else
                        inquotes = i;
                }
            }
            // Example: in `a#"b` the walk from the right meets an unpaired '"' first, so the '#'
            // counts as inside quotes; since the quotes never pair up, the cut still falls there,
            // giving "a".
            if (!closed && inquotes >= 0 && inquotes < cut) cut = inquotes;
            len = cut;
        }
        // Trailing spaces, tabs and line ends are dropped, including any left in front of a cut
        // comment.
        while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\t' || buf[len - 1] == '\r' || buf[len - 1] == '\n'))
            --len;
        int start = 0;
        while (start < len && (buf[start] == ' ' || buf[start] == '\t')) ++start;
        // A line that stripping leaves empty is not returned; the loop reads the next one.
        if (start < len) return frombytes(buf + start, static_cast<size_t>(len - start));
    }
}
