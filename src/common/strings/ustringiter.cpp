/*
 * Implements ustring's character iterator. The constructor records the string's encoding class and
 * character count once. Every read or move then goes through valueat, stepforward and stepback,
 * which decode and step by UTF-8 sequence through utfhelp when enc is class_utf8, and by single
 * bytes otherwise. Positions are raw pointers kept between textstart and the first zero byte, so
 * moves stop at either end instead of running past it. Comparisons, distances and two-iterator
 * substrings first check that both iterators share one buffer.
 */
#include "common/strings/ustringiter.h"

#include <climits>
#include <cstring>

#include "common/log/debug.h"
#include "common/app/uapp.h"
#include "common/strings/utfhelp.h"

namespace {
constexpr int class_utf8 = 1;  // valid UTF-8 with 8-bit bytes: per code point
// For text of this class the character count is its byte length. Every class other than class_utf8
// is read and stepped byte by byte.
constexpr int class_invalid = 2;
}  // namespace

// begin and end differ only in is_end: curp starts on the first byte or on the terminating zero
// byte.
ustring::const_iterator ustring::begin() const { return const_iterator(*this, false, false); }

ustring::const_iterator ustring::end() const { return const_iterator(*this, false, true); }

ustring::const_iterator::const_iterator(const ustring& _ustr, bool _reverse, bool is_end)
    : ustr(&_ustr), reverse(_reverse), enc(_ustr.calc_strenc()), charlen(0), curp(nullptr) {
    // A negative count clamps to 0. A zero count leaves curp null, which every operation treats as
    // having no position.
    const int n = enc == class_invalid ? _ustr.bytelength() : _ustr.length_in_chars();
    charlen = n > 0 ? static_cast<size_t>(n) : 0;
    if (charlen == 0) {
        return;
    }
    const char* s = _ustr.tostr();
    // strlen finds the end, so the end position is the first zero byte in the buffer.
    curp = is_end ? s + strlen(s) : s;
}

// ---- helpers ----------------------------------------------------------------

const char* ustring::const_iterator::textstart() const { return ustr->isnull() ? nullptr : ustr->tostr(); }

// Same buffer means the same pointer from base.getimpl(), not just equal text.
bool ustring::const_iterator::samebuffer(const const_iterator& src) const {
    return ustr->base.getimpl() == src.ustr->base.getimpl();
}

bool ustring::const_iterator::comparable(const const_iterator& src) const {
    if (!samebuffer(src)) {
        return false;
    }
    PN_VERIFY(this->charlen == src.charlen);
    return true;
}

// Only UTF-8 lead bytes are decoded. The error flag is dropped, so a broken sequence yields
// whatever get_char_value returns for it.
unsigned int ustring::const_iterator::valueat(const char* p) const {
    if (p == nullptr || *p == 0) {
        return nochar;
    }
    const unsigned char b = static_cast<unsigned char>(*p);
    if (enc != class_utf8 || b < 0x80) {
        return b;
    }
    bool err = false;
    return utfhelp::get_char_value(p, err);
}

const char* ustring::const_iterator::stepforward(const char* p) const {
    if (p == nullptr || *p == 0) {
        return p;
    }
    return enc == class_utf8 ? utfhelp::move_char_ptr(p) : p + 1;
}

// At or before textstart, p comes back unchanged, and that ends the loops in moveback and the
// other callers.
const char* ustring::const_iterator::stepback(const char* p) const {
    const char* start = textstart();
    if (p == nullptr || p <= start) {
        return p;
    }
    return enc == class_utf8 ? utfhelp::move_char_ptr_backward(start, p) : p - 1;
}

void ustring::const_iterator::moveforward(int n) {
    for (int i = 0; i < n && curp != nullptr && *curp != 0; ++i) {
        curp = stepforward(curp);
    }
}

void ustring::const_iterator::moveback(int n) {
    const char* start = textstart();
    for (int i = 0; i < n && curp != nullptr && curp > start; ++i) {
        curp = stepback(curp);
    }
}

// ---- reading -----------------------------------------------------------------

unsigned int ustring::const_iterator::operator*() const { return valueat(curp); }

// Walks o steps from curp on a copy. For 'abc' at 'a', [2] reads 'c' and [3] lands on the zero
// byte and gives nochar. [4] meets that zero byte inside the loop and also gives nochar.
unsigned int ustring::const_iterator::operator[](int o) const {
    if (curp == nullptr) {
        return nochar;
    }
    const char* p = curp;
    if (o > 0) {
        for (int i = 0; i < o; ++i) {
            if (*p == 0) {
                return nochar;
            }
            p = stepforward(p);
        }
    } else if (o < 0) {
        const char* start = textstart();
        for (int i = 0; i > o; --i) {
            if (p <= start) {
                return nochar;
            }
            p = stepback(p);
        }
    }
    return valueat(p);
}

// ---- moving --------------------------------------------------------------------

unsigned int ustring::const_iterator::operator++() {
    if (curp == nullptr || *curp == 0) {
        return nochar;
    }
    curp = stepforward(curp);
    return valueat(curp);
}

unsigned int ustring::const_iterator::operator++(int) {
    if (curp == nullptr || *curp == 0) {
        return nochar;
    }
    const unsigned int v = valueat(curp);
    curp = stepforward(curp);
    return v;
}

unsigned int ustring::const_iterator::operator--() {
    if (curp == nullptr || curp <= textstart()) {
        return nochar;
    }
    curp = stepback(curp);
    return valueat(curp);
}

unsigned int ustring::const_iterator::operator--(int) {
    if (curp == nullptr || curp <= textstart()) {
        return nochar;
    }
    // Byte-wise text reads the byte itself, so the end gives its zero byte.
    const unsigned int v = enc == class_utf8 ? valueat(curp) : static_cast<unsigned char>(*curp);
    curp = stepback(curp);
    return v;
}

ustring::const_iterator& ustring::const_iterator::operator+=(int n) {
    if (n < 0) {
        // Negating INT_MIN would overflow, so it maps to INT_MAX; moveback stops at the first byte
        // anyway.
        moveback(n == INT_MIN ? INT_MAX : -n);
    } else {
        moveforward(n);
    }
    return *this;
}

ustring::const_iterator& ustring::const_iterator::operator-=(int n) {
    if (n < 0) {
        moveforward(n == INT_MIN ? INT_MAX : -n);
    } else {
        moveback(n);
    }
    return *this;
}

ustring::const_iterator ustring::const_iterator::operator+(int n) const {
    const_iterator res(*this);
    res += n;
    return res;
}

ustring::const_iterator ustring::const_iterator::operator-(int n) const {
    const_iterator res(*this);
    res -= n;
    return res;
}

// ---- distance and comparison -------------------------------------------------------

intptr_t ustring::const_iterator::operator-(const const_iterator& src) const {
    if (!samebuffer(src) || curp == nullptr || src.curp == nullptr) {
        return 0;
    }
    PN_VERIFY(this->charlen == src.charlen);
    if (curp == src.curp) {
        return 0;
    }
    // Here one byte is one character, so the byte gap is the answer. UTF-8 instead walks forward
    // from the earlier pointer counting sequences: for 'aé' with é in two bytes, begin to end is 2
    // characters over 3 bytes.
    if (enc != class_utf8) {
        return curp - src.curp;
    }
    const bool thislater = curp > src.curp;
    const char* p = thislater ? src.curp : curp;
    const char* later = thislater ? curp : src.curp;
    // When canRun fails mid-walk, the partial count is returned with its sign, so the result can
    // fall short.
    const RunStage* stage = uapp::staging();
    intptr_t count = 0;
    while (p < later) {
        // Long walks give way when the process is told to end.
        if (!stage->canRun(RSTAGE_RUNNING)) {
            break;
        }
        const char* next = stepforward(p);
        if (next == p) {
            break;  // a zero byte before the later position: stop rather than spin
        }
        p = next;
        ++count;
    }
    return thislater ? count : -count;
}

bool ustring::const_iterator::operator==(const const_iterator& src) const {
    // Each operator is false for different buffers, so a < b and a >= b can both be false.
    return comparable(src) && curp == src.curp;
}

bool ustring::const_iterator::operator!=(const const_iterator& src) const {
    return comparable(src) && curp != src.curp;
}

bool ustring::const_iterator::operator<(const const_iterator& src) const {
    return comparable(src) && curp < src.curp;
}

bool ustring::const_iterator::operator<=(const const_iterator& src) const {
    return comparable(src) && curp <= src.curp;
}

bool ustring::const_iterator::operator>(const const_iterator& src) const {
    return comparable(src) && curp > src.curp;
}

bool ustring::const_iterator::operator>=(const const_iterator& src) const {
    return comparable(src) && curp >= src.curp;
}

// ---- substrings --------------------------------------------------------------------

ustring ustring::const_iterator::substr() const {
    if (curp == nullptr) {
        return ustring();
    }
    return ustring(curp);
}

ustring ustring::const_iterator::substr(const const_iterator& s, const const_iterator& e) {
    if (!s.samebuffer(e)) {
        return ustring();
    }
    PN_VERIFY(s.charlen == e.charlen);
    if (s.curp == nullptr || e.curp == nullptr || s.curp >= e.curp) {
        return ustring();
    }
    return ustring(s.curp, static_cast<int>(e.curp - s.curp));
}

ustring ustring::const_iterator::substr(unsigned ccount) const {
    // Counts above INT_MAX clamp before stepping, and stepping stops at the zero byte: substr(5)
    // from 'a' in 'abc' gives 'abc'.
    const int n = ccount > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(ccount);
    return substr(*this, *this + n);
}

ustring ustring::const_iterator::substr(unsigned offs, unsigned offe) const {
    // Both offsets count characters from the current position: substr(1, 3) on 'abcd' from 'a'
    // gives 'bc'. If offs >= offe the result is empty.
    if (offs >= offe || curp == nullptr) {
        return ustring();
    }
    const int s = offs > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(offs);
    const int e = offe > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(offe);
    return substr(*this + s, *this + e);
}
