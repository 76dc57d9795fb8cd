/*
 * Wraps the PCRE library's POSIX-style calls under the qzt_ names and builds RegExpr on them. The
 * qzt_ records are handed to the library by pointer cast, which the static_asserts below allow by
 * checking that every flag value, size and field offset matches the library's. A RegExpr owns one
 * compiled record: _compile fills it, _release frees it only while it is valid, and copying
 * compiles again rather than sharing it. is_match gives the library a pooled array of regmatch
 * slots and turns the filled offsets into the strings of the match list.
 */
#include "common/strings/regexpr.h"

// Only this file sees the library's own header (see regexpr.h).
#include <pcreposix.h>

#include <cstddef>
#include <type_traits>

namespace {

// Added to every compilation: UTF-8 text with Unicode character properties.
constexpr int always_flags = QZT_REG_UTF8 | QZT_REG_UCP;
// Room for the library's error text; the library cuts a longer message to fit.
constexpr size_t errbuf_size = 1024;

// The records handed through are the library's own in all but name.
static_assert(QZT_REG_ICASE == REG_ICASE && QZT_REG_NEWLINE == REG_NEWLINE && QZT_REG_NOTBOL == REG_NOTBOL &&
                  QZT_REG_NOTEOL == REG_NOTEOL && QZT_REG_DOTALL == REG_DOTALL && QZT_REG_NOSUB == REG_NOSUB &&
                  QZT_REG_UTF8 == REG_UTF8 && QZT_REG_UCP == REG_UCP,
              "flag values differ from the library's");
static_assert(sizeof(qzt_regex_t) == sizeof(regex_t) && offsetof(qzt_regex_t, re_pcre) == offsetof(regex_t, re_pcre) &&
                  offsetof(qzt_regex_t, re_nsub) == offsetof(regex_t, re_nsub) &&
                  offsetof(qzt_regex_t, re_erroffset) == offsetof(regex_t, re_erroffset),
              "qzt_regex_t must be laid out as regex_t");
static_assert(sizeof(qzt_regmatch_t) == sizeof(regmatch_t) && offsetof(qzt_regmatch_t, rm_so) == offsetof(regmatch_t, rm_so) &&
                  offsetof(qzt_regmatch_t, rm_eo) == offsetof(regmatch_t, rm_eo) &&
                  std::is_same<decltype(regmatch_t::rm_so), int>::value,
              "qzt_regmatch_t must be laid out as regmatch_t");
static_assert(sizeof(regmatch) == sizeof(qzt_regmatch_t) && std::is_standard_layout<regmatch>::value,
              "regmatch must be laid out as qzt_regmatch_t");

// These casts are sound only because of the layout checks above.
regex_t* lib(qzt_regex_t* p) { return reinterpret_cast<regex_t*>(p); }
const regex_t* lib(const qzt_regex_t* p) { return reinterpret_cast<const regex_t*>(p); }

}  // namespace

// cflags pass through unchanged because every QZT_REG_ value equals the library's.
int qzt_regcomp(qzt_regex_t* preg, const char* pattern, int cflags) {
    return pcreposix_regcomp(lib(preg), pattern, cflags);
}

int qzt_regexec(const qzt_regex_t* preg, const char* text, size_t nmatch, qzt_regmatch_t* pmatch, int eflags) {
    return pcreposix_regexec(lib(preg), text, nmatch, reinterpret_cast<regmatch_t*>(pmatch), eflags);
}

size_t qzt_regerror(int errcode, const qzt_regex_t* preg, char* errbuf, size_t errbuf_size) {
    return pcreposix_regerror(errcode, lib(preg), errbuf, errbuf_size);
}

void qzt_regfree(qzt_regex_t* preg) { pcreposix_regfree(lib(preg)); }

// _expr starts zeroed, so _release on an object that never compiled frees nothing.
RegExpr::RegExpr() : _isvalid(false), _expr{}, _flags(0), _count(0), _comment("") {}

RegExpr::RegExpr(const ustring& pattern, int flags)
    : _isvalid(false), _expr{}, _pattern(pattern), _flags(flags), _count(0), _comment("") {
    _compile(pattern, flags);
}

// Compiling again gives each object its own compiled pattern; copying re_pcre would make both
// destructors free the same one.
RegExpr::RegExpr(const RegExpr& other)
    : _isvalid(false), _expr{}, _pattern(other._pattern), _flags(other._flags), _count(0),
      _comment(other._comment) {
    _compile(_pattern, _flags);
}

RegExpr& RegExpr::operator=(const RegExpr& other) {
    // Self-assignment would only free and recompile the same pattern, so it returns early.
    if (this == &other) {
        return *this;
    }
    _release();
    _pattern = other._pattern;
    _flags = other._flags;
    _comment = other._comment;
    _count = other._count;
    _compile(_pattern, _flags);
    return *this;
}

RegExpr::~RegExpr() { _release(); }

void RegExpr::_release() {
    if (_isvalid) {
        qzt_regfree(&_expr);
        _isvalid = false;
    }
    // Zeroing the record leaves nothing of the freed pattern for a later _compile to see.
    _expr = qzt_regex_t{};
}

bool RegExpr::_compile(const ustring& pattern, int flags) {
    // Any exception thrown inside leaves the object invalid with a fixed message instead of
    // escaping into the constructor.
    try {
        list.clear();
        _err_msg = ustring();
        // _flags keeps only the caller's flags; always_flags is added here at each compile.
        const int rc = qzt_regcomp(&_expr, pattern.tostr(), flags | always_flags);
        if (rc == 0) {
            _isvalid = true;
        } else {
            char buf[errbuf_size];
            // Keeps the message empty if the library writes nothing.
            buf[0] = '\0';
            qzt_regerror(rc, &_expr, buf, sizeof(buf));
            _err_msg = ustring(buf);
            _isvalid = false;
        }
    } catch (...) {
        _isvalid = false;
        _err_msg = ustring("unknown exception caught");
    }
    return _isvalid;
}

bool RegExpr::is_match(const ustring& text, int eflags) {
    if (!_isvalid) {
        return false;
    }
    list.clear();
    // One slot for the whole match plus one per group, e.g. "(a)(b)?" has re_nsub 2 and so 3
    // slots; with QZT_REG_NOSUB there are none and the library gets a null array.
    const size_t nslots = (_flags & QZT_REG_NOSUB) != 0 ? 0 : _expr.re_nsub + 1;
    std::vector<regmatch, stlpoolalloc<regmatch>> slots(nslots);
    // The vector is contiguous and regmatch is laid out as qzt_regmatch_t, so its first slot
    // starts the array the library writes.
    qzt_regmatch_t* pmatch = nslots == 0 ? nullptr : &slots[0].rem;
    if (qzt_regexec(&_expr, text.tostr(), nslots, pmatch, eflags) != 0) {
        return false;
    }
    // Only successful matches are counted.
    ++_count;
    const char* s = text.tostr();
    for (const regmatch& m : slots) {
        // "(a)(b)?" matched against "a" fills {0,1}, {0,1}, {-1,-1}, so the list becomes "a", "a",
        // "".
        if (m.rem.rm_so < 0 || m.rem.rm_eo < m.rem.rm_so) {
            list.push_back(ustring(""));
        } else {
            list.push_back(ustring(s + m.rem.rm_so, m.rem.rm_eo - m.rem.rm_so));
        }
    }
    return true;
}

size_t RegExpr::size() const { return _isvalid ? static_cast<size_t>(list.size()) : 0; }

// No bounds check here: an index past the end reaches stringlist's operator[], which traces and
// hands out an empty string.
ustring RegExpr::operator[](size_t n) const { return list[n]; }

ustring RegExpr::image() const {
    return ustring::sprintf("[pattern=[%s] valid=%d flags=%d errmsg=\"%s\" count=%d comment=\"%s\"]",
                            _pattern.tostr(), _isvalid ? 1 : 0, _flags, _err_msg.tostr(), _count,
                            _comment.tostr());
}
