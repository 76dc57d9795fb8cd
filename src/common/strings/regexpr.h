// Regular expressions: RegExpr is a compiled pattern together with the
// whole match and the groups of its last successful match. It is used to cut
// elements (such as a signed session ticket) out of XML text.
//
// Matching is PCRE's, through its POSIX-style calls, and every pattern is
// compiled for UTF-8 text with Unicode character properties. The calls are
// wrapped under the qzt_ names below, with records laid out exactly as the
// library's, so that the rest of the system never includes the library's
// header: it declares regex_t and regmatch_t, which clash with the C
// library's <regex.h>, and its flag values differ from the C library's.
//
// Threads: one object is used by one thread at a time (is_match rewrites
// the match list and the count).
#pragma once

#include <cstddef>
#include <vector>

#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

// ---- the library's POSIX-style interface --------------------------------
// Compile and match flags, with the library's values.
enum qzt_regflags : int {
    QZT_REG_ICASE = 0x0001,
    QZT_REG_NEWLINE = 0x0002,
    QZT_REG_NOTBOL = 0x0004,
    QZT_REG_NOTEOL = 0x0008,
    QZT_REG_DOTALL = 0x0010,
    QZT_REG_NOSUB = 0x0020,
    QZT_REG_UTF8 = 0x0040,
    QZT_REG_UCP = 0x0400,
};

// The compiled-expression record: the library's compiled pattern, the
// number of groups and the error offset of a failed compilation.
struct qzt_regex_t {
    void* re_pcre;
    size_t re_nsub;
    size_t re_erroffset;
};

// Bytes [rm_so, rm_eo) of the text; both -1 for a group that took no part.
struct qzt_regmatch_t {
    int rm_so;
    int rm_eo;
};

// Results and arguments exactly as the library gives them.
int qzt_regcomp(qzt_regex_t* preg, const char* pattern, int cflags);
int qzt_regexec(const qzt_regex_t* preg, const char* text, size_t nmatch, qzt_regmatch_t* pmatch, int eflags);
size_t qzt_regerror(int errcode, const qzt_regex_t* preg, char* errbuf, size_t errbuf_size);
void qzt_regfree(qzt_regex_t* preg);

// One offset pair of a match. Laid out exactly as qzt_regmatch_t, so that a
// vector of them is handed to qzt_regexec as it is.
class regmatch {
public:
    regmatch() : rem{-1, -1} {}

    qzt_regmatch_t rem;

    PN_POOLED_ALLOC(regmatch)
};

class RegExpr {
public:
    // ---- construction ----
    // Not valid, empty pattern, flags 0, count 0, empty comment.
    RegExpr();
    // Compiles pattern with flags (QZT_REG_ flags; QZT_REG_UTF8 and
    // QZT_REG_UCP are always added, but not kept in get_flags()).
    RegExpr(const ustring& pattern, int flags);
    // Compiles the other's pattern and flags again and takes its comment;
    // count 0 and no match.
    RegExpr(const RegExpr& other);
    // Compiles the other's pattern and flags again and takes its comment
    // and count; no match.
    RegExpr& operator=(const RegExpr& other);
    ~RegExpr();

    // ---- matching ----
    // Runs the expression over text (eflags: QZT_REG_NOTBOL, QZT_REG_NOTEOL). On a
    // match the count goes up by one and the list holds the whole match and
    // each group (empty for a group that took no part; nothing at all when
    // compiled with QZT_REG_NOSUB). False when not valid, when nothing matches
    // and for text that is not valid UTF-8; the list is then empty.
    bool is_match(const ustring& text, int eflags);
    bool operator()(const ustring& text) { return is_match(text, 0); }

    // ---- results of the last match ----
    // Entries in the list; 0 when not valid.
    size_t size() const;
    // Entry n: 0 the whole match, 1 to the group count the groups.
    // REQUIRES: n < size().
    ustring operator[](size_t n) const;

    // ---- getters ----
    bool is_valid() const { return _isvalid; }
    const ustring& get_pattern() const { return _pattern; }
    int get_flags() const { return _flags; }
    // The library's text for a pattern that did not compile; null otherwise.
    const ustring& get_error() const { return _err_msg; }
    const ustring& get_comment() const { return _comment; }
    void set_comment(const ustring& comment) { _comment = comment; }
    // Successful matches so far.
    int get_count() const { return _count; }
    // "[pattern=[%s] valid=%d flags=%d errmsg="%s" count=%d comment="%s"]".
    ustring image() const;

private:
    // Compiles into _expr, replacing list, validity and error text; returns
    // the validity. The caller has released any earlier compilation.
    bool _compile(const ustring& pattern, int flags);
    void _release();

    bool _isvalid;
    qzt_regex_t _expr;
    ustring _pattern;
    int _flags;
    ustring _err_msg;
    int _count;
    ustring _comment;
    stringlist list;

    PN_POOLED_ALLOC(RegExpr)
};
