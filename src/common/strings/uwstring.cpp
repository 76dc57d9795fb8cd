/*
 * Implements the wide strings declared in uwstring.h and the list of them. A uwstring holds at
 * most one reference to a wstringbase, and every change builds a new buffer through alloc. alloc
 * first drops the old reference, so a buffer that another copy shares is never written. Conversion
 * from UTF-8 counts the characters in one pass and decodes them in a second. The list creates its
 * vector on the first push_back and hands out a per-thread spare string where it has no element.
 */
#include "common/strings/uwstring.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "common/log/debug.h"
#include "common/strings/encodings.h"
#include "common/strings/utfhelp.h"

namespace {
// What tostr gives for a string with no buffer, so that callers and the wcs functions still get a
// 0-terminated text.
const wchar_t emptywide[1] = {0};
}  // namespace

// ---- wstringbase -------------------------------------------------------------

wstringbase::wstringbase(size_t n) : str(nullptr), len(n) {
    // One extra character holds the terminator: n == 3 asks for 16 bytes with a 4-byte wchar_t.
    size_t size = (n + 1) * sizeof(wchar_t);
    str = static_cast<wchar_t*>(safepoolalloc(size, "wstringbasedata", size, true));
    str[n] = 0;
}

// Frees (len + 1) characters, the size the constructor asked for; len must not change while the
// buffer lives.
wstringbase::~wstringbase() { safepoolfree(str, len * sizeof(wchar_t) + sizeof(wchar_t), "wstringbasedata", true); }

// ---- construction -----------------------------------------------------------

uwstring::uwstring(encodings e, const ustring& s) : base(nullptr) {
    // A null source leaves this string null.
    if (s.isnull()) return;
    // Any other encoding fails the verification and leaves the string null.
    if (e != encodings(encodings::utf8)) {
        debug::verify(false, "false", __FILE__, __LINE__);
        return;
    }
    // Valid UTF-8 with 8-bit bytes is decoded per character; any other text
    // gives one character per byte. Either way up to the first zero byte.
    bool utf8 = s.calc_strenc() == ustring::strenc_8bit_set_utf8;
    const char* text = s.tostr();
    size_t count = 0;
    if (utf8) {
        // The first pass counts characters so that one buffer of the right size can be allocated:
        // the bytes C3 A9 41 count 2.
        for (const char* p = text; *p != 0; p = utfhelp::move_char_ptr(p)) ++count;
    } else {
        count = strlen(text);
    }
    // No characters leaves the string null rather than holding an empty buffer.
    if (count == 0) return;
    wchar_t* w = alloc(static_cast<int>(count));
    size_t i = 0;
    // The i < count bound keeps the second pass within the buffer that the count sized.
    for (const char* p = text; *p != 0 && i < count; ++i) {
        unsigned char b = static_cast<unsigned char>(*p);
        // An ASCII byte is copied as it is; a lead byte of valid UTF-8 is decoded and its whole
        // sequence skipped, so C3 A9 41 gives U+00E9, U+0041.
        if (utf8 && b >= 0x80) {
            bool err = false;
            w[i] = static_cast<wchar_t>(utfhelp::get_char_value(p, err));
            p = utfhelp::move_char_ptr(p);
        } else {
            w[i] = static_cast<wchar_t>(b);
            ++p;
        }
    }
    w[i] = 0;
}

uwstring::uwstring(const wchar_t* s) : base(nullptr) {
    if (s == nullptr || *s == 0) return;
    size_t n = wcslen(s);
    wchar_t* w = alloc(static_cast<int>(n));
    // Copies the n characters only; alloc has already set the terminator.
    wmemcpy(w, s, n);
}

uwstring::uwstring(const uwstring& o) : base(o.base) {
    // Shares the buffer; the added reference keeps it alive until both strings have dropped
    // theirs.
    if (base != nullptr) base->addref();
}

uwstring& uwstring::operator=(const uwstring& o) {
    // For the same object or the same buffer nothing changes and the reference count is left
    // alone.
    if (this == &o || base == o.base) return *this;
    wstringbase* n = o.base;
    // The new reference is taken before the old one is dropped.
    if (n != nullptr) n->addref();
    delete_buffer();
    base = n;
    return *this;
}

wchar_t* uwstring::alloc(int n) {
    // Drops the current buffer first, so a pointer obtained earlier from tostr on this string may
    // no longer be valid.
    delete_buffer();
    // A negative n gives a buffer of no characters.
    wstringbase* b = new wstringbase(n < 0 ? 0 : static_cast<size_t>(n));
    // addref gives this string its reference, which delete_buffer later drops.
    b->addref();
    base = b;
    return b->str;
}

void uwstring::delete_buffer() {
    // The exchange leaves base null before the reference is dropped, so the string reads as null
    // from then on and this pointer is released once.
    wstringbase* old = __atomic_exchange_n(&base, static_cast<wstringbase*>(nullptr), __ATOMIC_ACQ_REL);
    if (old != nullptr) old->delref();
}

// ---- access and comparison ------------------------------------------------------

const wchar_t* uwstring::tostr() const { return base == nullptr ? emptywide : base->str; }

// tostr gives the empty wide string for a null side, so a null string and an empty one compare
// equal.
int uwstring::cmp(const uwstring& o) const { return wcscmp(tostr(), o.tostr()); }

int uwstring::icmp(const uwstring& o) const { return wcscasecmp(tostr(), o.tostr()); }

// ---- case mapping and splitting -----------------------------------------------------

uwstring uwstring::lower() const {
    uwstring r;
    if (isempty()) return r;
    wchar_t* w = r.alloc(static_cast<int>(base->len));
    // Maps one character at a time, so the result has the same length; towlower follows the
    // current C locale.
    for (size_t i = 0; i < base->len; ++i) w[i] = static_cast<wchar_t>(towlower(static_cast<wint_t>(base->str[i])));
    return r;
}

uwstring uwstring::upper() const {
    uwstring r;
    if (isempty()) return r;
    wchar_t* w = r.alloc(static_cast<int>(base->len));
    for (size_t i = 0; i < base->len; ++i) w[i] = static_cast<wchar_t>(towupper(static_cast<wint_t>(base->str[i])));
    return r;
}

uwstring uwstring::range(const wchar_t* s, size_t from, size_t to) {
    uwstring r;
    // An empty or reversed range gives a null string.
    if (to <= from) return r;
    // range(L"abcde", 1, 3) copies "bc"; the terminator comes from alloc.
    wchar_t* w = r.alloc(static_cast<int>(to - from));
    wmemcpy(w, s + from, to - from);
    return r;
}

void uwstring::split(uwstring& elem, uwstring& rest, bool last, wchar_t sep) const {
    // A private copy keeps the text alive when elem or rest is this string.
    uwstring self(*this);
    const wchar_t* s = self.tostr();
    size_t n = self.length();
    size_t pos = n;
    if (last) {
        // Visits n-1 down to 0; testing before the decrement keeps the size_t from wrapping below
        // zero.
        for (size_t i = n; i-- > 0;)
            if (s[i] == sep) {
                pos = i;
                break;
            }
    } else {
        for (size_t i = 0; i < n; ++i)
            if (s[i] == sep) {
                pos = i;
                break;
            }
    }
    // pos == n means that no separator was found.
    if (pos == n) {
        elem = self;
        rest = uwstring();
        return;
    }
    debug::verify(pos <= 2147483647u, "elemlen <= 2147483647", __FILE__, __LINE__);
    // With "a.b.c" and '.', the first separator gives elem "a" and rest "b.c"; the last gives
    // "a.b" and "c". A separator at the end gives a null rest.
    rest = range(s, pos + 1, n);
    elem = range(s, 0, pos);
}

// ---- character tests --------------------------------------------------------------

namespace {
template <class Test>
bool every(const uwstring& w, Test t) {
    // An empty or null string passes no test.
    if (w.isempty()) return false;
    for (const wchar_t* p = w.tostr(); *p != 0; ++p)
        if (!t(static_cast<wint_t>(*p))) return false;
    return true;
}
}  // namespace

bool uwstring::isdecstring() const { return every(*this, [](wint_t c) { return iswdigit(c) != 0; }); }
bool uwstring::ishexstring() const { return every(*this, [](wint_t c) { return iswxdigit(c) != 0; }); }
bool uwstring::isalphastring() const { return every(*this, [](wint_t c) { return iswalpha(c) != 0; }); }
bool uwstring::isprintstring() const { return every(*this, [](wint_t c) { return iswprint(c) != 0; }); }

bool uwstring::isnumericstring() const {
    if (isempty()) return false;
    const wchar_t* p = tostr();
    // One leading sign is skipped; a sign on its own is rejected just below.
    if (*p == L'+' || *p == L'-') ++p;
    if (*p == 0) return false;
    for (size_t i = 0; p[i] != 0; ++i) {
        // Only the character right after a leading '0' may be 'x' or 'X': "-0x1F" passes and "1x"
        // does not.
        if (i == 1 && p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) continue;
        if (!iswxdigit(static_cast<wint_t>(p[i]))) return false;
    }
    return true;
}

bool uwstring::isfloatstring() const {
    if (isempty()) return false;
    const wchar_t* p = tostr();
    if (*p == L'+' || *p == L'-') ++p;
    if (*p == 0) return false;
    // Tracks the one '.' that is allowed: "-1.5" passes and "1.2.3" fails at the second dot.
    bool dot = false;
    for (; *p != 0; ++p) {
        if (*p == L'.') {
            if (dot) return false;
            dot = true;
            continue;
        }
        if (!iswdigit(static_cast<wint_t>(*p))) return false;
    }
    return true;
}

// ---- wstringlist ------------------------------------------------------------------

wstringlist::wstringlist(const wstringlist& o) : impl(nullptr) {
    // Copies the vector; its elements share their buffers with those of the source.
    if (o.impl != nullptr) impl = new wstringlistimpl(*o.impl);
}

wstringlist& wstringlist::operator=(const wstringlist& o) {
    if (this == &o) return *this;
    // The copy is built before the old list is deleted.
    wstringlistimpl* n = o.impl != nullptr ? new wstringlistimpl(*o.impl) : nullptr;
    wstringlistimpl* old = impl;
    impl = n;
    delete old;
    return *this;
}

wstringlist::~wstringlist() {
    wstringlistimpl* old = __atomic_exchange_n(&impl, static_cast<wstringlistimpl*>(nullptr), __ATOMIC_ACQ_REL);
    delete old;
}

bool wstringlist::contains(const uwstring& s) const {
    if (impl == nullptr) return false;
    // Compares with icmp, so differences of case do not count.
    for (const uwstring& e : *impl)
        if (e.icmp(s) == 0) return true;
    return false;
}

namespace {

// Handed out where there is no element. Emptied at every hand-out so that a
// caller who assigns through it leaves nothing for the next caller; per
// thread so that no two threads write the same string.
uwstring& spareelement() {
    thread_local uwstring spare;
    spare = uwstring();
    return spare;
}

}  // namespace

uwstring& wstringlist::operator[](int i) {
    if (impl == nullptr) return spareelement();
    // An index out of range fails the verification and gets the spare instead of touching the
    // vector.
    if (i < 0 || static_cast<size_t>(i) >= impl->size()) {
        PN_VERIFY(i >= 0 && static_cast<size_t>(i) < impl->size());
        return spareelement();
    }
    return (*impl)[static_cast<size_t>(i)];
}

uwstring& wstringlist::front() {
    if (impl == nullptr || impl->empty()) return spareelement();
    return impl->front();
}

uwstring& wstringlist::back() {
    if (impl == nullptr || impl->empty()) return spareelement();
    return impl->back();
}

void wstringlist::push_back(const uwstring& s) {
    // The vector is created on the first push_back.
    if (impl == nullptr) impl = new wstringlistimpl();
    impl->push_back(s);
}

void wstringlist::pop_back() {
    // Popping an empty list does nothing.
    if (impl != nullptr && !impl->empty()) impl->pop_back();
}

void wstringlist::clear() {
    if (impl != nullptr) impl->clear();
}

ustring wstringlist::image(char sep) const {
    ustring r;
    if (impl == nullptr) return r;
    bool firstone = true;
    for (const uwstring& e : *impl) {
        // A sep of 0 joins with no separator; {"a","b"} with ',' gives "a,b".
        if (!firstone && sep != 0) r += sep;
        r += ustring(encodings::utf8, e.tostr(), -1);
        firstone = false;
    }
    return r;
}
