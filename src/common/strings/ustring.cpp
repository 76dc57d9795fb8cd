/*
 * Builds and compares the system's shared byte strings: the counted buffer (stringbase), the ways
 * a ustring is made from C strings, files, streams, wide text and converted code sets, and the
 * joins, comparisons, hash and serialised forms. Each buffer comes from stringbase::make, which
 * keeps texts under 96 bytes inside one pooled block with the object and gives longer ones a
 * separate pooled allocation. A new string takes its buffer through allocnew and a replaced one
 * through alloc, so the old buffer is only released, never changed. Comparisons first class both
 * texts with calc_strenc, which caches the class in the buffer's flags; valid UTF-8 is compared
 * per character, everything else byte by byte. Two trace words of debug::xflag can switch off
 * UTF-8 handling or make comparisons of invalid text give up.
 */
#include "common/strings/ustring.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwctype>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "common/log/debug.h"
#include "common/strings/encodings.h"
#include "common/files/fileref.h"
#include "common/files/filerefstream.h"
#include "common/log/output.h"
#include "common/memory/memman.h"
#include "common/strings/uiconv.h"
#include "common/strings/ustring_bytes.h"
#include "common/strings/utfhelp.h"
#include "common/strings/uwstring.h"

const ustring emptystring;

namespace {
// The one-byte text tostr() gives for a null string, and what calc_strenc analyses when a buffer
// has no text.
const char emptytext[1] = {0};

// Letter case of one byte as the C library's tolower gives it in the C
// locale, which the program never changes: ASCII letters only.
inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Trace word 18: strict handling of text that is not valid UTF-8.
constexpr int strictword = 18;
// Set, strict mode makes comparisons of invalid 8-bit text give up; strictquietbit set as well
// suppresses the verification failure that strictfail otherwise raises.
constexpr int strictbit = 0x10000;
constexpr int strictquietbit = 0x8000;
// Trace word 21: no UTF-8 handling at all.
constexpr int noutf8word = 21;
// With this bit set, calc_strenc classes every string as 7-bit, so comparisons run byte-wise and
// length_in_chars counts bytes.
constexpr int noutf8bit = 0x400;

// One more than ustring::maxlength: every count must lie strictly below it.
constexpr int32_t lengthlimit = 2147483647;
}  // namespace

// ---- stringbase -----------------------------------------------------------

void stringbase::allocdata(int n) {
    // One byte more than n for the terminator; callers pass n >= 0. A failed allocation leaves str
    // null and len 0, which tostr() reports through notext().
    size_t size = static_cast<size_t>(n) + 1;
    str = static_cast<char*>(safepoolallocnoerr(size, "stringbasedata", size, true));
    if (str == nullptr) {
        len = 0;
        return;
    }
    len = n;
    str[n] = 0;
}

// A negative n is clamped, giving a buffer that holds only the zero byte.
stringbase::stringbase(int n) : str(nullptr), len(0), flags(0) { allocdata(n < 0 ? 0 : n); }

stringbase::stringbase(const char* s) : str(nullptr), len(0), flags(0) {
    size_t i = strlen(s);
    // A C string that cannot fit an int32 fails the verification and becomes an empty buffer
    // instead of a truncated length.
    bool fits = i < static_cast<size_t>(lengthlimit);
    debug::verify(fits, "i < 2147483647", __FILE__, __LINE__);
    if (!fits) i = 0;
    allocdata(static_cast<int>(i));
    // Copies len rather than i bytes, so a failed allocation (len 0) copies nothing.
    if (str != nullptr) memcpy(str, s, static_cast<size_t>(len));
}

// The room must hold n + 1 bytes; nothing is allocated here, and the subclass destructor clears
// str so ~stringbase never frees it.
stringbase::stringbase(char* room, int n) : str(room), len(n), flags(0) { room[n] = 0; }

stringbase::~stringbase() {
    if (str != nullptr) safepoolfree(str, static_cast<size_t>(len) + 1, "stringbasedata", true);
}

namespace {
// A buffer whose text (up to room - 1 bytes) lies in the object itself.
// Each size is a class of its own, so the sized delete of the pooled set
// gives the whole block back to the class it came from.
template <int room>
class shortstringbase final : public stringbase {
public:
    explicit shortstringbase(int n) : stringbase(text, n) {}
    // Runs before ~stringbase: with str null there, the inline text is not handed to safepoolfree.
    ~shortstringbase() override { str = nullptr; }  // nothing apart to free

    // make picks a size with n < room, so the n bytes and the zero byte at n fit; n = 15 uses
    // shortstringbase<16> with text[15] = 0.
    char text[room];

    PN_POOLED_ALLOC_TAG(shortstringbase, "stringbase")
};
// Whole blocks of 48, 64, 96 and 128 bytes.
static_assert(sizeof(shortstringbase<16>) == 48 && sizeof(shortstringbase<96>) == 128, "blocks fill their classes");
}  // namespace

// n = 20 gives shortstringbase<32> and n = 95 gives shortstringbase<96>; from 96 on, the text is
// allocated apart from the object.
stringbase* stringbase::make(int n) {
    if (n < 0) n = 0;
    if (n < 16) return new shortstringbase<16>(n);
    if (n < 32) return new shortstringbase<32>(n);
    if (n < 64) return new shortstringbase<64>(n);
    if (n < 96) return new shortstringbase<96>(n);
    return new stringbase(n);
}

// ---- construction ---------------------------------------------------------

ustring::ustring(const char* s) {
    if (s == nullptr || *s == 0) return;
    size_t n = strlen(s);
    // The same threshold as make: long texts copy straight from s into a separate buffer.
    if (n >= 96) {
        base = refcounter<stringbase>(new stringbase(s));
        return;
    }
    // Here n < 96, so make gives an inline buffer whose text is never null.
    memcpy(allocnew(static_cast<int>(n)), s, n);
}

ustring::ustring(const char* s, int len) {
    if (s == nullptr || *s == 0) return;
    char* p = allocnew(len);
    if (p == nullptr) return;
    // bytelength() is used rather than len because make clamps a negative len to 0. For s = "ab"
    // and len 5 the buffer holds 'a', 'b', 0, 0, 0 with bytelength 5.
    size_t n = strnlen(s, static_cast<size_t>(bytelength()));
    memcpy(p, s, n);
    if (n < static_cast<size_t>(bytelength())) memset(p + n, 0, static_cast<size_t>(bytelength()) - n);
}

ustring::ustring(char c, int n) {
    if (n < 1) return;
    char* p = allocnew(n);
    if (p != nullptr) memset(p, c, static_cast<size_t>(bytelength()));
}

ustring::ustring(const std::string& s) : ustring(s.c_str()) {}

ustring::ustring(const fileref& f) {
    int n = f.size();
    const char* src = f.start();
    if (n <= 0 || src == nullptr) return;
    char* p = allocnew(n);
    if (p == nullptr) return;
    // The file's bytes stop at their first zero byte; the rest of the buffer is zero-filled so its
    // length still equals f.size().
    size_t m = strnlen(src, static_cast<size_t>(bytelength()));
    memcpy(p, src, m);
    memset(p + m, 0, static_cast<size_t>(bytelength()) - m);
}

ustring::ustring(filerefstream& fs) {
    int32_t n = 0;
    // The 4-byte count in machine order, as append() writes it.
    fs.read(&n, sizeof n);
    if (n == 0) return;
    // A count that the stream cannot hold comes from damaged data: it must
    // not make us allocate, and it leaves the string null.
    int size = fs.getdata().size();
    // Bytes still unread in the stream; 0 when the offset is at or past the end or the size is not
    // positive.
    size_t left = size > 0 && fs.getoffset() < static_cast<size_t>(size) ? static_cast<size_t>(size) - fs.getoffset() : 0;
    // A count of 1000 with 10 bytes left fails here, so damaged data leaves the string null
    // without allocating.
    bool ok = n > 0 && n < lengthlimit && static_cast<size_t>(n) <= left;
    debug::verify(ok, "len >= 0 && len < 2147483647", __FILE__, __LINE__);
    if (!ok) return;
    char* p = allocnew(n);
    if (p == nullptr) return;
    fs.read(p, static_cast<size_t>(bytelength()));
}

ustring::ustring(encodings e, const char* src, int len) {
    if (src == nullptr || len == 0) return;
    // len < 0 measures up to the zero byte; a count beyond maxlength leaves the string null after
    // the verification.
    size_t n = len < 0 ? strlen(src) : static_cast<size_t>(len);
    debug::verify(n <= static_cast<size_t>(lengthlimit), "bcount <= 2147483647", __FILE__, __LINE__);
    if (n > static_cast<size_t>(maxlength)) return;
    if (e != encodings(encodings::utf8)) {
        // The UTF-8 text is converted into code set e (at most 4 bytes for
        // each input byte); a conversion that fails leaves the string null.
        // When no converter can be had, the bytes are kept as they are.
        ustring from = encodings(encodings::utf8).value();
        ustring to = e.value();
        uiconv conv(from, to, false);
        if (conv.is_open()) {
            // Four output bytes per input byte; nothrow, so a failed allocation leaves the string
            // null rather than throwing.
            std::unique_ptr<char[]> out(new (std::nothrow) char[4 * n]);
            if (out == nullptr) return;
            size_t produced = 4 * n;
            // convert gives non-zero both for failure ((size_t)-1) and for irreversible
            // conversions, so either leaves the string null, as does empty or oversized output;
            // produced now holds the bytes written.
            if (conv.convert(src, n, out.get(), produced) != 0 || produced == 0 ||
                produced > static_cast<size_t>(maxlength))
                return;
            char* p = allocnew(static_cast<int>(produced));
            if (p == nullptr) return;
            size_t m = strnlen(out.get(), produced);
            memcpy(p, out.get(), m);
            memset(p + m, 0, produced - m);
            return;
        }
        if (Out != nullptr)
            Out->msg(SEV_WARN, "Unable to perform codeset conversion from '%s' to '%s'.", from.tostr(), to.tostr());
        else
            debug::warn("Unable to perform codeset conversion from '%s' to '%s'.", from.tostr(), to.tostr());
    }
    // Reached for UTF-8 itself or when no converter opened: a plain copy up to the first zero
    // byte, zero-filled to n bytes.
    char* p = allocnew(static_cast<int>(n));
    if (p == nullptr) return;
    size_t m = strnlen(src, n);
    memcpy(p, src, m);
    memset(p + m, 0, n - m);
}

ustring::ustring(encodings e, const wchar_t* src, int /*len*/) {
    if (src == nullptr) return;
    if (e != encodings(encodings::utf8)) {
        debug::verify(false, "false", __FILE__, __LINE__);
        return;
    }
    // The UTF-8 size is computed ahead from the wide text; the fit check below stops the loop
    // instead of overrunning if the per-character sizes disagree.
    size_t bytelen = utfhelp::calculate_bytes_for_utf8_string(src);
    if (bytelen == 0 || bytelen > static_cast<size_t>(maxlength)) return;
    char* p = allocnew(static_cast<int>(bytelen));
    if (p == nullptr) return;
    size_t cplen = 0;
    for (const wchar_t* w = src; *w != 0; ++w) {
        uint32_t cp = static_cast<uint32_t>(*w);
        uint64_t packed = utfhelp::form_utf8_bytes(cp);
        // Code points for which form_utf8_bytes gives 0 produce no bytes.
        if (packed == 0) continue;
        int n = utfhelp::calculate_bytes_for_utf8_char(cp);
        bool fits = cplen + static_cast<size_t>(n) <= bytelen;
        debug::verify(fits, "cplen <= bytelen", __FILE__, __LINE__);
        if (!fits) break;
        // The packed form keeps its first byte lowest: byte k sits at bits 8k to 8k+7.
        for (int k = 0; k < n; ++k) p[cplen++] = static_cast<char>((packed >> (8 * k)) & 0xFF);
    }
    // When characters were skipped the text ends early while bytelength stays bytelen.
    p[cplen] = 0;
}

// ---- assignment and concatenation -------------------------------------------

ustring& ustring::operator=(const ustring& s) {
    if (this != &s) base = s.base;
    return *this;
}

ustring& ustring::operator=(const char* s) {
    // A temporary is built first, so s may point into this string's own text: the old buffer is
    // released only by the assignment that follows.
    ustring n(s);
    base = n.base;
    return *this;
}

ustring ustring::concat(const ustring& s, char sep) const {
    // An empty side gives the other string and shares its buffer; no separator is added then.
    if (isempty()) return s;
    if (s.isempty()) return *this;
    // With sep '/': "a" and "b" give "a/b", while "a/" and "b" give "a/b" without a second '/'.
    bool addsep = sep != 0 && last() != sep && s.first() != sep;
    size_t l1 = static_cast<size_t>(bytelength()), l2 = static_cast<size_t>(s.bytelength());
    size_t total = l1 + l2 + (addsep ? 1 : 0);
    ustring r;
    // Past the length limit the result would not fit a buffer: give null.
    bool fits = total <= static_cast<size_t>(maxlength);
    debug::verify(fits, "len <= 2147483646", __FILE__, __LINE__);
    if (!fits) return r;
    // alloc can return null when a long buffer's allocation fails; the result then has a buffer of
    // length 0.
    char* p = r.alloc(static_cast<int>(total));
    if (p == nullptr) return r;
    memcpy(p, base->str, l1);
    if (addsep) p[l1++] = sep;
    memcpy(p + l1, s.base->str, l2);
    return r;
}

ustring ustring::operator+(char c) const {
    if (c == 0) return *this;
    // c is not 0 here, so the one-byte string is never null.
    return concat(ustring(&c, 1), 0);
}

ustring& ustring::operator+=(const ustring& s) {
    // concat gives a new buffer (or s's own), so other sharers of the old buffer see no change.
    ustring r = concat(s, 0);
    base = r.base;
    return *this;
}

ustring& ustring::operator+=(const char* s) { return *this += ustring(s); }

ustring& ustring::operator+=(char c) {
    ustring r = *this + c;
    base = r.base;
    return *this;
}

char* ustring::alloc(int n) {
    stringbase* b = stringbase::make(n);
    base = refcounter<stringbase>(b);
    return b->str;
}

char* ustring::allocnew(int n) {
    stringbase* b = stringbase::make(n);
    // adoptnew takes the buffer without the exchange alloc() does, since nothing else can see this
    // string yet.
    base.adoptnew(b);
    return b->str;
}

void ustring::makeprivate() {
    if (base.isnull()) return;
    stringbase* b = base.getimpl();
    if (b->str != nullptr) {
        // The wipe is in the shared buffer, and '*' is 7-bit, so the cached class is set to match
        // for every sharer; the store is atomic because calc_strenc may read flags at the same
        // time.
        memset(b->str, '*', static_cast<size_t>(b->len));
        // The text is plain 7-bit now for every sharer.
        if (b->len > 0) __atomic_store_n(&b->flags, utfhelp::flag_no_8bit, __ATOMIC_RELAXED);
    }
    // Drops only this string's reference; other sharers keep the wiped buffer.
    base.free();
}

// ---- access -------------------------------------------------------------

const char* ustring::notext() const {
    // A null string gets the empty text quietly; a buffer whose text is missing after a failed
    // allocation is reported first.
    if (base.isnull()) return emptytext;
    debug::verify(false, "base->str != __null", __FILE__, __LINE__);
    return emptytext;
}

int ustring::length_in_chars() const {
    if (base.isnull()) return 0;
    // Only the UTF-8 class counts characters: "é" (two bytes) gives 1. The loop stops at the first
    // zero byte.
    if (calc_strenc() != strenc_8bit_set_utf8) return bytelength();
    int n = 0;
    for (const char* p = base->str; *p != 0; p = utfhelp::move_char_ptr(p)) ++n;
    return n;
}

char ustring::byteindex(int i) const {
    bool inside = i < bytelength();
    debug::verify(inside, "i < bytelength()", __FILE__, __LINE__);
    // A negative i passes the verification but still gives 0.
    if (!inside || i < 0) return 0;
    return base->str[i];
}

bool ustring::is_valid_utf8(bool /*ignore_stringbase_flags*/) const { return calc_strenc() != strenc_unknown; }

void ustring::replaceinvalidutf8(char new_char) {
    if (isempty() || base->str == nullptr) return;
    utfhelp::replace_invalid_utf8_byte(base->str, static_cast<size_t>(base->len), new_char);
}

// ---- encoding class ---------------------------------------------------------

ustring::strenc ustring::calc_strenc() const {
    // A null string is 7-bit; with the no-UTF-8 bit set every string is, and nothing is cached.
    if ((debug::xflag[noutf8word] & noutf8bit) != 0 || base.isnull()) return strenc_no_8bit_set;
    stringbase* b = base.getimpl();
    // Written without a lock: every writer stores the same value.
    unsigned f = __atomic_load_n(&b->flags, __ATOMIC_RELAXED) & utfhelp::flags_check_performed_mask;
    // 0 in the low bits means the buffer was not analysed yet.
    if (f == 0) {
        f = utfhelp::analyze_byte_data(b->str != nullptr ? b->str : emptytext, static_cast<size_t>(b->len)) &
            utfhelp::flags_check_performed_mask;
        // The analysis must set some bit of the mask, or 0 would keep meaning "not yet" and the
        // text would be analysed again on every call.
        debug::verify((f & utfhelp::flags_check_performed_mask) != 0,
                      "(flags & utfhelp::flags_check_performed_mask) != 0", __FILE__, __LINE__);
        __atomic_store_n(&b->flags, f, __ATOMIC_RELAXED);
    }
    if (f & utfhelp::flag_8bit_utf8) return strenc_8bit_set_utf8;
    if (f & utfhelp::flag_8bit_invalid) return strenc_unknown;
    return strenc_no_8bit_set;
}

bool ustring::strictfail() {
    if ((debug::xflag[strictword] & strictbit) == 0) return false;
    if ((debug::xflag[strictword] & strictquietbit) == 0)
        debug::verify(false, "(xflag[18] & 32768) != 0", __FILE__, __LINE__);
    return true;
}

// ---- comparison -------------------------------------------------------------

namespace {
// Byte-wise equality and ordering of two texts, folded or exact. An empty
// side is handled by the callers.
bool bytesequal(const char* a, int la, const char* b, int lb, bool folded) {
    // fold maps one byte to one byte, so texts of different lengths are never equal, folded or
    // not.
    if (la != lb) return false;
    if (!folded) return memcmp(a, b, static_cast<size_t>(la)) == 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (int i = 0; i < la; ++i)
        if (fold(p[i]) != fold(q[i])) return false;
    return true;
}

// Order of two valid UTF-8 texts up to their first zero bytes, character by
// character: the sign that wcscmp (or, folded, wcscasecmp) gives for their
// wide forms, without building them.
int widecompare(const char* a, const char* b, bool folded) {
    for (;;) {
        bool err = false;
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        // ASCII bytes are taken as they stand; other bytes are decoded by utfhelp, and its error
        // flag is not consulted.
        wint_t c1 = x < 0x80 ? x : utfhelp::get_char_value(a, err);
        wint_t c2 = y < 0x80 ? y : utfhelp::get_char_value(b, err);
        if (folded) {
            c1 = towlower(c1);
            c2 = towlower(c2);
        }
        // Compared as wchar_t, giving the sign wcscmp would.
        if (c1 != c2) return static_cast<wchar_t>(c1) < static_cast<wchar_t>(c2) ? -1 : 1;
        if (c1 == 0) return 0;
        a = x < 0x80 ? a + 1 : utfhelp::move_char_ptr(a);
        b = y < 0x80 ? b + 1 : utfhelp::move_char_ptr(b);
    }
}

bool bytesless(const char* a, int la, const char* b, int lb, bool folded) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    int n = la < lb ? la : lb;
    for (int i = 0; i < n; ++i) {
        unsigned char x = folded ? fold(p[i]) : p[i];
        unsigned char y = folded ? fold(q[i]) : q[i];
        if (x != y) return x < y;
    }
    // Equal up to the shorter length: the shorter text is less, so "ab" < "abc".
    return la < lb;
}
}  // namespace

bool ustring::operator==(const ustring& src) const {
    strenc a = calc_strenc();
    if (a != src.calc_strenc()) return false;
    // UTF-8 texts compare only up to their first zero byte; the byte-wise path below compares all
    // len bytes.
    if (a == strenc_8bit_set_utf8)
        return widecompare(tostr(), src.tostr(), true) == 0;
    // In strict mode invalid 8-bit text is never equal, not even to itself.
    if (a == strenc_unknown && strictfail()) return false;
    if (isempty()) return src.isempty();
    if (src.isempty()) return false;
    // The same buffer needs no byte comparison.
    if (base == src.base) return true;
    return bytesequal(base->str, base->len, src.base->str, src.base->len, true);
}

bool ustring::equal(const ustring& src) const {
    strenc a = calc_strenc();
    if (a != src.calc_strenc()) return false;
    if (a == strenc_8bit_set_utf8)
        return widecompare(tostr(), src.tostr(), false) == 0;
    if (a == strenc_unknown && strictfail()) return false;
    if (isempty()) return src.isempty();
    if (src.isempty()) return false;
    if (base == src.base) return true;
    return bytesequal(base->str, base->len, src.base->str, src.base->len, false);
}

bool ustring::operator<(const ustring& src) const {
    strenc a = calc_strenc();
    strenc b = src.calc_strenc();
    if (a != b) {
        // Texts of different classes are ordered byte-wise (folded), unless strict mode makes the
        // answer false.
        if (strictfail()) return false;
    } else if (a == strenc_8bit_set_utf8) {
        return widecompare(tostr(), src.tostr(), true) < 0;
    } else if (a == strenc_unknown && strictfail()) {
        return false;
    }
    // Null and empty sort before any non-empty text and are not less than each other.
    if (isempty()) return !src.isempty();
    if (src.isempty()) return false;
    if (base == src.base) return false;
    return bytesless(base->str, base->len, src.base->str, src.base->len, true);
}

// operator< without case folding.
bool ustring::lessthan(const ustring& src) const {
    strenc a = calc_strenc();
    strenc b = src.calc_strenc();
    if (a != b) {
        if (strictfail()) return false;
    } else if (a == strenc_8bit_set_utf8) {
        return widecompare(tostr(), src.tostr(), false) < 0;
    } else if (a == strenc_unknown && strictfail()) {
        return false;
    }
    if (isempty()) return !src.isempty();
    if (src.isempty()) return false;
    if (base == src.base) return false;
    return bytesless(base->str, base->len, src.base->str, src.base->len, false);
}

// ---- hashing ------------------------------------------------------------------

int ustring::operator~() const {
    int len = bytelength();
    if (len == 0 || base->str == nullptr) return 0;
    const signed char* q = reinterpret_cast<const signed char*>(base->str);
    uint32_t L = static_cast<uint32_t>(len);
    // Bytes are read as signed, so a byte of 0x80 or above adds a negative value wrapped modulo
    // 2^32.
    auto v = [q](int i) { return static_cast<uint32_t>(static_cast<int32_t>(q[i])); };
    uint32_t h;
    if (len <= 5) {
        // For "ab": 111*2 + 13*97 + 98 = 1581.
        h = 111u * L + 13u * v(0) + v(len - 1);
    } else if (len <= 16) {
        h = 111u * L + v(0) + 2u * v(1) + 4u * v(2) + 8u * v(3) + 16u * v(4) + 32u * v(5) + 64u * v(len - 5) +
            128u * v(len - 1);
    } else {
        // Bytes 0-11 and L back to L-11 (L is the terminating zero byte).
        h = L;
        // Each round doubles h, so the first pair counts most, all modulo 2^32; at i = 0 the read
        // is the terminating zero byte.
        for (int i = 0; i < 12; ++i) h = 2u * h + 13u * v(i) + v(len - i);
    }
    return static_cast<int>(h);
}

// ---- serialised forms -----------------------------------------------------------

void ustring::write(std::ostream& os) const {
    // Flushed, so the count line is out before the bytes follow.
    os << bytelength() << '\n';
    os.flush();
    if (bytelength() > 0) os.write(base->str, bytelength());
}

void ustring::read(std::istream& is) {
    long long len = -1;
    is >> len;
    // Read as long long, so a count beyond an int is caught by the range test instead of
    // overflowing.
    bool ok = !is.fail() && len >= 0 && len < lengthlimit;
    debug::verify(ok, "len >= 0 && len < 2147483647", __FILE__, __LINE__);
    if (!ok) {
        // A bad count never allocates: the string becomes null.
        base.free();
        return;
    }
    // Skips the line feed that write() puts after the count.
    is.get();
    // What the read allocates is counted under its own class in the
    // statistics modes.
    struct memclassscope {
        // The destructor puts the previous class back on every way out of read().
        const char* old = setmemclass("ustringread");
        ~memclassscope() { setmemclass(old); }
    } tagged;
    // The count comes from outside: the buffer grows only as bytes arrive,
    // by at most what it already holds (64 KiB at first), so a count that
    // lies costs about what was sent. A stream that ends early gives the
    // bytes it had.
    const size_t want = static_cast<size_t>(len);
    std::string got;
    while (got.size() < want) {
        size_t at = got.size();
        // For a count of 200000 the steps are 65536, 65536, then 68928: each step at most doubles
        // what is held.
        size_t step = std::min(want - at, std::max<size_t>(65536, at));
        got.resize(at + step);
        is.read(&got[at], static_cast<std::streamsize>(step));
        size_t n = static_cast<size_t>(is.gcount());
        got.resize(at + n);
        // A short read means the stream ended; the bytes so far are kept.
        if (n < step) break;
    }
    *this = ustring_bytes::frombytes(got.data(), got.size());
}

void ustring::append(filerefstream& fs) const {
    // A null string writes count 0, which the filerefstream constructor reads back as a null
    // string.
    int32_t n = bytelength();
    fs.append(&n, sizeof n);
    if (n != 0) fs.append(base->str, static_cast<size_t>(n));
}
