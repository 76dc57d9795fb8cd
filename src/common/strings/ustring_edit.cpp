// Searching, cutting, splitting, replacing, stripping and path-text members
// of ustring. All work on bytes except safe_substr() and upper()/lower().
// Searches through the C library's zero-terminated functions see the text
// only up to its first zero byte; copies by length keep inner zero bytes.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>

#include "common/log/debug.h"
#include "common/strings/encodings.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/strings/ustring_bytes.h"
#include "common/strings/utfhelp.h"
#include "common/strings/uwstring.h"

namespace {
// Trace word 18, bit 0x10000: strict handling of 8-bit text.
constexpr int strictword = 18;
constexpr int strictbit = 0x10000;

using ustring_bytes::frombytes;

// A built text must fit a buffer; a longer one fails the verification.
bool fitslength(size_t n) {
    bool fits = n <= static_cast<size_t>(ustring::maxlength);
    debug::verify(fits, "len <= 2147483647", __FILE__, __LINE__);
    return fits;
}

// Index of the last byte c before the first zero byte of s, or -1.
int lastindex(const char* s, char c) {
    const char* p = strrchr(s, c);
    return (p == nullptr || c == 0) ? -1 : static_cast<int>(p - s);
}

// Cuts text at the separator byte at index at: elem gets what stands before
// it, rest what follows; with at -1, elem gets the whole text and rest null.
// elem or rest may be text itself, so text is a copy the caller keeps alive.
void cutat(const ustring& text, int at, ustring& elem, ustring& rest) {
    if (at < 0) {
        elem = text;
        rest = ustring();
        return;
    }
    const char* s = text.tostr();
    ustring before = frombytes(s, static_cast<size_t>(at));
    ustring after(s + at + 1);
    elem = before;
    rest = after;
}
}  // namespace

// ---- searching --------------------------------------------------------------

int ustring::find(int offset, char sep) const {
    int n = bytelength();
    if (offset < 0 || offset >= n) return -1;
    const char* s = base->str;
    if (sep < 0) {
        // A negative sep asks for the first byte that differs from ~sep.
        char other = static_cast<char>(~sep);
        for (int i = offset; i < n; ++i)
            if (s[i] != other) return i;
        return -1;
    }
    for (int i = offset; i < n; ++i)
        if (s[i] == sep) return i;
    return -1;
}

int ustring::findback(int offset, char sep) const {
    int n = bytelength();
    if (offset < 0 || offset >= n) return -1;
    const char* s = base->str;
    if (sep < 0) {
        char other = static_cast<char>(~sep);
        for (int i = offset; i >= 0; --i)
            if (s[i] != other) return i;
        return -1;
    }
    for (int i = offset; i >= 0; --i)
        if (s[i] == sep) return i;
    return -1;
}

int ustring::rfind(char ch, int offset) const {
    int n = bytelength();
    if (n == 0 || offset < 0 || offset >= n) return -1;
    const char* s = base->str;
    for (int i = n - 1 - offset; i >= 0; --i)
        if (s[i] == ch) return i;
    return -1;
}

int ustring::contains(const ustring& other, int start) const {
    if (other.isempty() || start < 0 || start >= bytelength()) return -1;
    const char* s = base->str;
    const char* p = strstr(s + start, other.tostr());
    return p == nullptr ? -1 : static_cast<int>(p - s);
}

bool ustring::hasChar(unsigned char c) const {
    return !isempty() && memchr(base->str, c, static_cast<size_t>(base->len)) != nullptr;
}

bool ustring::hasChar(unsigned char range_start, unsigned char range_stop) const {
    unsigned char c = 0;
    return hasChar(range_start, range_stop, c);
}

bool ustring::hasChar(unsigned char range_start, unsigned char range_stop, unsigned char& c) const {
    int n = bytelength();
    for (int i = 0; i < n; ++i) {
        c = static_cast<unsigned char>(base->str[i]);
        if (c >= range_start && c <= range_stop) return true;
    }
    return false;
}

bool ustring::has_dirseps() const { return strpbrk(tostr(), "/\\") != nullptr; }

bool ustring::is_dirsep() const { return equal('/'); }

bool ustring::is_dirsep(const char* s) { return s != nullptr && strcmp(s, "/") == 0; }

bool ustring::is_dot_or_dot_dot() const {
    int n = bytelength();
    return (n == 1 || n == 2) && is_dot_or_dot_dot(base->str) && strlen(base->str) == static_cast<size_t>(n);
}

bool ustring::is_dot_or_dot_dot(const char* s) { return s != nullptr && (strcmp(s, ".") == 0 || strcmp(s, "..") == 0); }

bool ustring::is_dot(const char* s) { return s != nullptr && strcmp(s, ".") == 0; }

// ---- cutting ----------------------------------------------------------------

ustring ustring::substr(size_t offset, size_t size) const {
    size_t n = static_cast<size_t>(bytelength());
    if (offset >= n) return ustring();
    // A size of 0, or one reaching past the end, means "to the end".
    size_t take = (size != 0 && size <= n - offset) ? size : n - offset;
    if (offset == 0 && take == n) return *this;
    return frombytes(base->str + offset, take);
}

ustring ustring::safe_substr(size_t byteoffset, size_t bytesize) const {
    size_t len = static_cast<size_t>(bytelength());
    if (len == 0 || byteoffset >= len) return ustring();
    if (calc_strenc() != strenc_8bit_set_utf8) return substr(byteoffset, bytesize);

    // Character steps end at the first zero byte, as the iterator's do.
    const char* s = base->str;
    const char* end = s + strlen(s);
    const char* p = s;
    size_t off = byteoffset;
    while (off != 0) {
        const char* q = utfhelp::move_char_ptr(p);
        size_t w = static_cast<size_t>(q - p);
        p = q;
        // An offset inside a character moves the start to the next one.
        if (w < 1 || off < w) break;
        off -= w;
    }
    if (p >= end) return ustring();
    size_t avail = static_cast<size_t>(end - p);
    if (bytesize == 0 || bytesize >= avail) return frombytes(p, avail);
    // The most whole characters that fit in bytesize.
    const char* q = p;
    for (;;) {
        const char* next = utfhelp::move_char_ptr(q);
        if (next == q || static_cast<size_t>(next - p) > bytesize) break;
        q = next;
    }
    return frombytes(p, static_cast<size_t>(q - p));
}

// ---- replacing --------------------------------------------------------------

ustring ustring::replace(char old_char, char new_char) const {
    int n = bytelength();
    if (n == 0) return ustring();
    ustring r;
    char* d = r.alloc(n);
    if (d == nullptr) return r;
    const char* s = base->str;
    for (int i = 0; i < n; ++i) d[i] = s[i] == old_char ? new_char : s[i];
    return r;
}

ustring ustring::replace(char old_char, const ustring& new_pattern) const {
    int n = bytelength();
    if (n == 0) return ustring();
    const char* s = base->str;
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (s[i] == old_char)
            out.append(new_pattern.isempty() ? "" : new_pattern.base->str, static_cast<size_t>(new_pattern.bytelength()));
        else
            out.push_back(s[i]);
    }
    if (!fitslength(out.size())) return *this;
    return frombytes(out.data(), out.size());
}

ustring ustring::replace(const ustring& pattern, const ustring& new_pattern) const {
    if (isempty()) return ustring();
    if (pattern.isempty()) return *this;
    const char* pat = pattern.tostr();
    size_t patlen = strlen(pat);
    if (patlen == 0) return *this;
    const char* s = base->str;
    size_t n = static_cast<size_t>(base->len);
    size_t newlen = static_cast<size_t>(new_pattern.bytelength());
    std::string out;
    size_t done = 0;
    for (const char* p = strstr(s, pat); p != nullptr; p = strstr(p + patlen, pat)) {
        size_t at = static_cast<size_t>(p - s);
        out.append(s + done, at - done);
        out.append(new_pattern.tostr(), newlen);
        done = at + patlen;
    }
    if (done == 0) return *this;
    out.append(s + done, n - done);
    if (!fitslength(out.size())) return *this;
    return frombytes(out.data(), out.size());
}

ustring ustring::rreplace(const ustring& pattern, const ustring& new_pattern) const {
    if (isempty()) return ustring();
    if (pattern.isempty() || pattern.equal(new_pattern)) return *this;
    const char* pat = pattern.tostr();
    const size_t patlen = strlen(pat);
    if (patlen == 0) return *this;
    // A new text that holds the pattern would be found again forever: each
    // occurrence of the original text is replaced once instead.
    if (strstr(new_pattern.tostr(), pat) != nullptr) return replace(pattern, new_pattern);

    const char* rep = new_pattern.tostr();
    const size_t replen = static_cast<size_t>(new_pattern.bytelength());
    const size_t n = static_cast<size_t>(base->len);
    // Replacing the first occurrence and searching again from the start is
    // done in one walk: `done` is the text before the walk's position and
    // holds no occurrence, so the next first occurrence is the first one
    // that ends at a byte taken from `todo` (the rest, last byte first); a
    // replacement puts its new text back in front of the rest.
    std::string done;
    done.reserve(n);
    std::string todo(base->str, n);
    std::reverse(todo.begin(), todo.end());
    // Some patterns re-form across the seam and grow without end ("ab" by
    // "bbaa" in "aab"). The bytes put back are bounded well above what any
    // text whose occurrences do not re-form needs; past that the text is
    // replaced as replace() does, which gives the same result whenever no
    // occurrence re-forms.
    const size_t scale = n + patlen + replen;
    const size_t budget = scale >= 4096 ? size_t{1} << 26 : std::max(size_t{1} << 20, 4 * scale * scale);
    size_t putback = 0;
    while (!todo.empty()) {
        const char c = todo.back();
        todo.pop_back();
        done.push_back(c);
        if (c == '\0') {
            // The search ends at the first zero byte; what follows is kept.
            done.append(todo.rbegin(), todo.rend());
            break;
        }
        if (c != pat[patlen - 1] || done.size() < patlen ||
            memcmp(done.data() + done.size() - patlen, pat, patlen) != 0)
            continue;
        done.resize(done.size() - patlen);
        putback += replen;
        if (putback > budget) return replace(pattern, new_pattern);
        todo.append(std::reverse_iterator<const char*>(rep + replen), std::reverse_iterator<const char*>(rep));
    }
    if (!fitslength(done.size())) return *this;
    return frombytes(done.data(), done.size());
}

// ---- stripping and case -------------------------------------------------------

ustring ustring::strip(STRIP_TYPE t, char c) const {
    int n = bytelength();
    if (n == 0) return ustring();
    const char* s = base->str;
    int lead = 0;
    if (t == STRIP_LEADING || t == STRIP_BOTH)
        while (lead < n && s[lead] == c) ++lead;
    int last = n - 1;
    if ((t == STRIP_TRAILING || t == STRIP_BOTH) && s[n - 1] == c)
        while (last >= 0 && s[last] == c) --last;
    int keep = last - lead + 1;
    if (keep < 0) return ustring();
    // keep 0 reaches substr as "to the end": a text of c bytes only stays
    // whole under STRIP_TRAILING.
    return substr(static_cast<size_t>(lead), static_cast<size_t>(keep));
}

ustring ustring::chop(char c) const {
    int n = bytelength();
    if (n == 0 || base->str[n - 1] != c) return *this;
    int k = n;
    while (k > 0 && base->str[k - 1] == c) --k;
    return substr(0, static_cast<size_t>(k));
}

namespace {
// Byte-wise case mapping of the C locale; bytes of 0x80 or above stay.
ustring mapbytes(const ustring& src, int (*map)(int)) {
    ustring r;
    int n = src.bytelength();
    char* d = r.alloc(n);
    if (d == nullptr) return r;
    const char* s = src.tostr();
    for (int i = 0; i < n; ++i) d[i] = static_cast<char>(map(static_cast<unsigned char>(s[i])));
    return r;
}
}  // namespace

ustring ustring::upper() const {
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return ustring(encodings(encodings::utf8), uwstring(encodings(encodings::utf8), *this).upper().tostr(), -1);
    if (e == strenc_unknown && strictfail()) return *this;
    return mapbytes(*this, toupper);
}

ustring ustring::lower() const {
    strenc e = calc_strenc();
    if (e == strenc_8bit_set_utf8) return ustring(encodings(encodings::utf8), uwstring(encodings(encodings::utf8), *this).lower().tostr(), -1);
    if (e == strenc_unknown && strictfail()) return *this;
    return mapbytes(*this, tolower);
}

// ---- path text ------------------------------------------------------------------

ustring ustring::operator/(const ustring& s) const {
    if (last() == '/' && s.first() == '/') return *this + s.substr(1);
    if (is_dirsep()) return *this + s;
    return concat(s, '/');
}

ustring ustring::extension() const {
    const char* s = tostr();
    int dot = lastindex(s, '.');
    if (dot < 0 || dot < lastindex(s, '/')) return ustring();
    return substr(static_cast<size_t>(dot));
}

ustring ustring::stripext() const {
    int dot = lastindex(tostr(), '.');
    if (dot <= 0) return *this;
    return substr(0, static_cast<size_t>(dot));
}

ustring ustring::stripdir() const {
    if (bytelength() <= 1) return *this;
    int slash = lastindex(tostr(), '/');
    if (slash < 0) return *this;
    return substr(static_cast<size_t>(slash) + 1);
}

ustring ustring::get_dotdot() const {
    int slash = lastindex(tostr(), '/');
    if (slash <= 0) return ustring();
    return substr(0, static_cast<size_t>(slash));
}

ustring ustring::fix_dirseps(bool CollapseMultiDirSeps) const {
    const char* s = tostr();
    std::string out;
    for (; *s != 0; ++s) {
        bool sep = *s == '/' || *s == '\\';
        if (!sep) {
            out.push_back(*s);
        } else if (!CollapseMultiDirSeps || out.empty() || out.back() != '/') {
            out.push_back('/');
        }
    }
    return frombytes(out.data(), out.size());
}

ustring ustring::stdseparators() const { return replace('\\', '/').rreplace("//", "/"); }

namespace {

// A name that a decoder would take for "/" or ".": "root" or "curr" in any
// case, or such a name wrapped in "((" and "))" any number of times.
bool specialname(const ustring& s) {
    if (s == ustring("root") || s == ustring("curr")) return true;
    const int n = s.bytelength();
    const char* t = s.tostr();
    return n > 4 && strncmp(t, "((", 2) == 0 && strcmp(t + n - 2, "))") == 0 && specialname(ustring(t + 2, n - 4));
}

}  // namespace

bool ustring::filesystem_encode(ustring& newname) const {
    if (*this == ustring("/")) {
        newname = "root";
        return true;
    }
    if (*this == ustring(".")) {
        newname = "curr";
        return true;
    }
    // A real element with such a name is wrapped once more, so that it does
    // not come back as "/" or "."; every other name is written as before.
    if (specialname(*this)) {
        newname = ustring("((") + *this + ustring("))");
        return true;
    }
    if (!has_dirseps()) {
        newname = *this;
        return false;
    }
    newname = replace("/", "((slash))").replace("\\", "((backslash))");
    return true;
}

bool ustring::filesystem_decode(ustring& newname) const {
    if (*this == ustring("root")) {
        newname = "/";
        return true;
    }
    if (*this == ustring("curr")) {
        newname = ".";
        return true;
    }
    const int n = bytelength();
    if (n > 4 && specialname(*this)) {
        newname = ustring(tostr() + 2, n - 4);
        return true;
    }
    if (!hasString("((")) {
        newname = *this;
        return false;
    }
    newname = replace("((slash))", "/").replace("((backslash))", "\\");
    return true;
}

void ustring::setStdSep() {
    if (isempty() || base->str == nullptr) return;
    // One 7-bit byte for another: the cached encoding class stays right.
    char* s = base->str;
    for (int i = 0; i < base->len; ++i)
        if (s[i] == '\\' || s[i] == ':') s[i] = '/';
}

// ---- splitting into two strings ---------------------------------------------------

void ustring::split(ustring& elem, ustring& rest, bool last, char sep) const {
    if ((debug::xflag[strictword] & strictbit) != 0)
        debug::verify(static_cast<unsigned char>(sep) < 128, "((unsigned)sep) < 128", __FILE__, __LINE__);
    // elem or rest may be this string: keep the text alive through the copy.
    ustring text = *this;
    const char* s = text.tostr();
    int at = -1;
    if (sep != 0) {
        const char* p = last ? strrchr(s, sep) : strchr(s, sep);
        if (p != nullptr) at = static_cast<int>(p - s);
    }
    cutat(text, at, elem, rest);
}

void ustring::split_ignore_escapedchar(ustring& elem, ustring& rest, char sep) const {
    debug::verify(static_cast<unsigned char>(sep) < 128 && sep != '\\', "((unsigned)sep < 128) && (sep != '\\\\')",
                  __FILE__, __LINE__);
    ustring text = *this;
    const char* s = text.tostr();
    int at = -1;
    if (sep != 0) {
        for (int i = 0; s[i] != 0; ++i) {
            if (s[i] == sep && (i == 0 || s[i - 1] != '\\')) {
                at = i;
                break;
            }
        }
    }
    cutat(text, at, elem, rest);
}

// ---- splitting into lists -------------------------------------------------------------

namespace {
stringlist splitlist(const ustring& src, char sep, bool smash, bool saveroot, bool obeyquotes) {
    stringlist out;
    if (src.isnull()) return out;
    out.reserve(1);
    const char* s = src.tostr();
    size_t n = strlen(s);
    size_t i = 0;
    if (saveroot && n > 0 && s[0] == sep) out.push_back(ustring(&sep, 1));
    while (i < n && s[i] == sep) ++i;
    while (i < n) {
        size_t start = i;
        bool dq = false, sq = false;
        for (; i < n; ++i) {
            char c = s[i];
            if (c == sep && !dq && !sq) break;
            if (!obeyquotes) continue;
            if (c == '"' && !sq)
                dq = !dq;
            else if (c == '\'' && !dq)
                sq = !sq;
        }
        out.push_back(frombytes(s + start, i - start));
        if (i >= n) break;
        ++i;
        if (smash)
            while (i < n && s[i] == sep) ++i;
    }
    return out;
}
}  // namespace

stringlist ustring::split(char sep, bool smash, bool saveroot) const { return splitlist(*this, sep, smash, saveroot, false); }

stringlist ustring::split_obey_quotes(char sep, bool smash, bool saveroot) const {
    return splitlist(*this, sep, smash, saveroot, true);
}

stringlist ustring::rawsplit(const ustring& sepchars, bool keepseps) const {
    stringlist out;
    if (isempty()) return out;
    out.reserve(1);
    const char* s = base->str;
    int n = base->len;
    int from = 0;
    for (int i = 0; i < n; ++i) {
        if (sepchars.hasChar(static_cast<unsigned char>(s[i]))) {
            out.push_back(frombytes(s + from, static_cast<size_t>(i - from)));
            if (keepseps) out.push_back(frombytes(s + i, 1));
            if (i == n - 1) out.push_back(ustring());
            from = i + 1;
        } else if (i == n - 1) {
            out.push_back(frombytes(s + from, static_cast<size_t>(n - from)));
        }
    }
    return out;
}

stringlist ustring::cut(char sep, bool first) const {
    stringlist out;
    out.reserve(2);
    if (isnull()) {
        out.push_back(ustring());
        out.push_back(ustring());
        return out;
    }
    const char* s = tostr();
    const char* p = nullptr;
    if (sep != 0) p = strchr(s + (s[0] == sep ? 1 : 0), sep);
    if (p == nullptr) {
        out.push_back(*this);
        out.push_back(ustring());
        return out;
    }
    size_t at = static_cast<size_t>(p - s);
    size_t elemlen = first ? at + 1 : at;
    out.push_back(frombytes(s, elemlen));
    out.push_back(substr(elemlen));
    return out;
}
