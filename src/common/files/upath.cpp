/*
 * Builds, reads and combines file paths held by upath handles. Each upath owns one heap object
 * derived from upath_base, chosen by kind (unix, dorn or win), which stores the path as a list of
 * element strings plus flags for a leading separator, a trailing separator and an absolute path.
 * The handle forwards to that object, guards against a missing one, and can show a leading
 * separator as an extra root element at index 0. Copying and joining go through init_helper, which
 * makes a new object of the right kind, and several operations rebuild a path by printing it and
 * parsing the text again. Path lists and maps only print or convert their paths, and HRPCache is
 * one process-wide map from path text to an index, bounded in size and used under one mutex.
 */
#include "common/files/upath.h"

#include <unistd.h>

#include <atomic>
#include <climits>

#include "common/files/upath_win.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/threads/mtex.h"
#include "common/xml/xml_message.h"

// User lines at a severity; the trace log takes them while Out does not exist.
#define PATH_DEBUG(...) (Out != nullptr ? Out->msg(SEV_DEBUG, __VA_ARGS__) : debug::msg(__VA_ARGS__))
#define PATH_WARN(...) (Out != nullptr ? Out->msg(SEV_WARN, __VA_ARGS__) : debug::warn(__VA_ARGS__))

namespace {

// Every element separator in this file is "/".
const ustring& slash() { return upath::std_elemsep(); }

// The upath trace bit.
bool tracing() { return (debug::xflag[30] & 0x4) != 0; }

// Text for the flag dump.
const char* tf(bool v) { return v ? "true" : "false"; }

// Scans the element's bytes for '/'.
bool holdsslash(const ustring& e) {
    const char* s = e.tostr();
    const int n = e.bytelength();
    for (int i = 0; i < n; ++i) {
        if (s[i] == '/') {
            return true;
        }
    }
    return false;
}

// Pieces that would move the path: a separator inside an element (whatever
// the debug switch of valid_element says), or a "." or ".." spelled with
// character references, which a check of the raw text would not see.
bool smuggled(const ustring& raw, const ustring& decoded) {
    if (holdsslash(decoded)) {
        return true;
    }
    // A literal "." or ".." is left alone because decoding did not change it; only one produced by
    // decoding a reference is refused.
    return !decoded.equal(raw) && (decoded.equal(ustring(".")) || decoded.equal(ustring("..")));
}

// Replaces each span from a '&' through the next ';' with what xml_message::convert_fromentity
// makes of it. copied marks how many bytes of s are already in out, so the plain text between
// spans is copied exactly once. A piece with no such span comes back unchanged.
ustring unentify(const ustring& piece) {
    const char* s = piece.tostr();
    const int n = piece.bytelength();
    ustring out;
    int copied = 0;  // bytes of s already in out
    for (int i = 0; i < n; ++i) {
        if (s[i] != '&') {
            continue;
        }
        int j = i;
        while (j < n && s[j] != ';') {
            ++j;
        }
        if (j == n) {
            break;  // no ';' after this '&', so none after any later one
        }
        out += ustring(s + copied, i - copied);
        out += xml_message::convert_fromentity(ustring(s + i, j - i + 1));
        copied = j + 1;
        // The scan resumes after the ';', so the reference text is not searched again.
        i = j;
    }
    // Nothing was replaced, so the original string is returned as it is.
    if (copied == 0) {
        return piece;
    }
    out += ustring(s + copied, n - copied);
    return out;
}

}  // namespace

// ---- process-wide values -----------------------------------------------------

const ustring& upath::std_elemsep() {
    // A function-local static is built on first use, so these values are ready even when used from
    // other static initialisers.
    static const ustring s("/");
    return s;
}

const ustring& upath::root_element() {
    static const ustring s("/");
    return s;
}

bool upath::reparseCacheEnabled = false;
// getMountPath reads this to decide whether to call hasReparsePoint.
bool upath::needToCheckForCrossVolReparsePoints = true;

void upath::setReparseCacheEnabled(bool v) {
    reparseCacheEnabled = v;
    debug::msg("upath::setReparseCacheEnabled(%c)", v ? 'T' : 'F');
}

void upath::SetNeedToCheckForCrossVolReparsePoints(bool v) {
    needToCheckForCrossVolReparsePoints = v;
    debug::msg("upath::SetNeedToCheckForCrossVolReparsePoints(%c)", v ? 'T' : 'F');
}

// ---- upath_base defaults --------------------------------------------------

int upath_base::kind() const { return upath::kind_none; }

// Returns the element count as an int; a larger count is reported and clamped to INT_MAX.
int upath_base::numelems() const {
    const size_t n = elements.size();
    PN_VERIFY(elements.size() <= 2147483647);
    return n > 2147483647 ? INT_MAX : static_cast<int>(n);
}

// A path with no elements is the root when it has a separator at either end, so "/" counts as root
// and not as empty.
bool upath_base::isroot() const {
    return elements.empty() && (check_flag(flag_starts_with_dirsep) || check_flag(flag_ends_with_dirsep));
}

bool upath_base::isempty() const {
    return elements.empty() && !check_flag(flag_starts_with_dirsep) && !check_flag(flag_ends_with_dirsep);
}

// Empty elements are refused; an element of another category is reported but still stored as a
// plain element.
bool upath_base::push_back(const ustring& e, upath::elemcat cat) {
    if (e.isempty()) {
        PATH_DEBUG("upath_base::push_back() Attempt to push_back empty path element!");
        return false;
    }
    if (cat != upath::elem_entry) {
        PATH_DEBUG("upath_base::push_back() Attempt to push_back element with type %d!", cat);
    }
    elements.push_back(e);
    return true;
}

void upath_base::pop_back() {
    if (!elements.empty()) {
        elements.pop_back();
    }
}

// Removing the first element also clears the leading-separator and absolute flags, so "/a/b"
// becomes "b".
void upath_base::pop_front() {
    if (elements.empty()) {
        return;
    }
    elements.erase(elements.begin());
    assign_flag(flag_starts_with_dirsep, false);
    assign_flag(flag_absolute_path, false);
}

bool upath_base::is_absolute() const { return check_flag(flag_starts_with_dirsep); }

// Copies elements start to end into a new object of the same kind, with start clamped to 0 and end
// to the last index, then copies every flag of this path. Example: elements a, b, c with slice(0,
// 1) give a, b. An end below start gives no elements but keeps the flags, so "/a" sliced to
// nothing prints as "/". A kind that init_helper cannot build gives a default empty path.
upath upath_base::slice(int start, int end, bool) const {
    upath_base* res = init_helper(ustring(), kind());
    if (res == nullptr) {
        return upath();
    }
    const int last = numelems() - 1;
    for (int i = start < 0 ? 0 : start; i <= end && i <= last; ++i) {
        res->push_back(elements[static_cast<size_t>(i)], upath::elem_entry);
    }
    res->flags = flags;
    return upath(res, false);
}

// The result is always a unix path rebuilt from this path's printed text, whatever the kinds are.
// An empty this gives the append path reparsed, and an empty append, or one that prints as ".",
// gives this path alone.
upath upath_base::operator/(const upath_base& append) const {
    if (isempty()) {
        return upath(append.image(slash(), false), upath::kind_unix);
    }
    upath result(image(slash(), false), upath::kind_unix);
    const ustring appimage = append.image(slash(), false);
    if (append.isempty() || appimage.equal(ustring("."))) {
        return result;
    }
    // An absolute append is reported with a backtrace but still joined: its elements go after this
    // path's, and its leading separator is dropped.
    if (append.is_absolute()) {
        const ustring sofar = result.image(slash());
        debug::msg("upath_base::operator/() '%s' / '%s' - path to append is not relative", sofar.tostr(),
                   appimage.tostr());
        debug::bt_msg("upath_base operator/ '%s' / '%s' bah", sofar.tostr(), appimage.tostr());
    }
    // The result ends with a separator exactly when the append path does. Elements go through
    // upath::push_back, which refuses any that hold '/'.
    result.set_end_dirsep(append.check_flag(flag_ends_with_dirsep));
    for (const ustring& e : append.elements) {
        result.push_back(e, upath::elem_entry);
    }
    return result;
}

upath upath_base::operator+(const upath_base& append) const { return *this / append; }

// Equality needs the same element count and, element by element, the same get() outcome, category
// and text. Separator flags are not compared, so "/a" and "a" are equal, and two paths without
// elements are always equal.
bool upath_base::compare(const upath_base& other, upath::comparetype type) const {
    const int n = numelems();
    if (n != other.numelems()) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    bool nocase = false;
    if (type == upath::compare_case_insensitive) {
        nocase = true;
    } else if (type == upath::compare_object_defined) {
        if (kind() != other.kind()) {
            PATH_DEBUG("upath_base::compare() Different object kinds being compared! %d and %d.", kind(),
                       other.kind());
        } else {
            // Under compare_object_defined, only win and mapi objects of the same kind take the
            // nocase branch; mismatched kinds are reported and compared with equal().
            nocase = kind() == upath::kind_win || kind() == upath::kind_mapi;
        }
    }
    for (int i = 0; i < n; ++i) {
        ustring a;
        ustring b;
        upath::elemcat ca = upath::elem_none;
        upath::elemcat cb = upath::elem_none;
        const bool fa = get(i, a, ca);
        const bool fb = other.get(i, b, cb);
        if (fa != fb) {
            return false;
        }
        if (!fa) {
            continue;
        }
        if (ca != cb) {
            return false;
        }
        // The nocase branch uses ustring's != operator, the other branch equal().
        if (nocase ? a != b : !a.equal(b)) {
            return false;
        }
    }
    return true;
}

// The second argument is ignored. Example: elements a and b with both separator flags set print as
// "/a/b/"; no elements with either flag print as sep alone.
ustring upath_base::image(const ustring& sep, bool) const {
    const bool lead = check_flag(flag_starts_with_dirsep);
    const bool trail = check_flag(flag_ends_with_dirsep);
    if (elements.empty()) {
        return (lead || trail) ? sep : ustring();
    }
    ustring res = lead ? sep : ustring();
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            res += sep;
        }
        res += elements[i];
    }
    if (trail) {
        res += sep;
    }
    return res;
}

void upath_base::dump(const ustring& title) const {
    if (!title.isempty()) {
        debug::msg("--- Dumping %s upath", title.tostr());
    }
    debug::msg("  upath elements:");
    for (size_t i = 0; i < elements.size(); ++i) {
        debug::msg("    %ld: '%s'", static_cast<long>(i), elements[i].tostr());
    }
    debug::msg("  upath attrs:");
    debug::msg("    isAbs=%s, startsWithDirSep=%s, endsWithDirsep=%s", tf(check_flag(flag_absolute_path)),
               tf(check_flag(flag_starts_with_dirsep)), tf(check_flag(flag_ends_with_dirsep)));
    const ustring shown = image(slash(), false);
    debug::msg("  upath.image() = '%s'", shown.tostr());
}

void upath_base::clearstate() {
    elements.clear();
    flags = 0;
}

// The base class reports every element as elem_entry. An index out of range gives false and leaves
// the outputs untouched.
bool upath_base::get(int index, ustring& element, upath::elemcat& cat) const {
    if (index < 0 || index >= numelems()) {
        return false;
    }
    element = elements[static_cast<size_t>(index)];
    cat = upath::elem_entry;
    return true;
}

// Plain elements start at 0 and end at the last index; an empty path or any other category gives
// -1. A root-only path is not empty, so get_end also gives numelems() - 1 = -1 for it.
int upath_base::get_start(upath::elemcat cat) const {
    return (isempty() || cat != upath::elem_entry) ? -1 : 0;
}

int upath_base::get_end(upath::elemcat cat) const {
    return (isempty() || cat != upath::elem_entry) ? -1 : numelems() - 1;
}

// Orders by element count first and then by printed text, so "a/b" sorts after "z".
bool upath_base::operator<(const upath& rhs) const {
    const int mine = numelems();
    const int theirs = rhs.numelems();
    if (mine != theirs) {
        return mine < theirs;
    }
    return image(slash(), false).lessthan(rhs.image(slash()));
}

// win objects split on both backslash and '/'. kind_mapi and unknown kinds give nullptr, which the
// upath handle checks for.
upath_base* upath_base::init_helper(const ustring& text, int kind) {
    switch (kind) {
    case upath::kind_unix:
        return new upath_unix(text, slash());
    case upath::kind_dorn:
        return new upath_dorn(text, slash());
    case upath::kind_win:
        return new upath_win(text, ustring("\\/"));
    default:
        PATH_DEBUG("upath_base::init_helper() (%d) returning nul impl!", kind);
        return nullptr;
    }
}

// Copies by concrete kind. A mapi object is not copied and yields nullptr, and any other unknown
// kind copies itself through clone().
upath_base* upath_base::init_helper(const upath_base* src) {
    if (src == nullptr) {
        return nullptr;
    }
    upath_base* res = nullptr;
    switch (src->kind()) {
    case upath::kind_unix:
        res = new upath_unix(static_cast<const upath_unix&>(*src));
        break;
    case upath::kind_dorn:
        res = new upath_dorn(static_cast<const upath_dorn&>(*src));
        break;
    case upath::kind_win:
        res = new upath_win(static_cast<const upath_win&>(*src));
        break;
    case upath::kind_mapi:
        res = nullptr;
        break;
    default:
        res = src->clone();
        break;
    }
    if (res == nullptr) {
        PATH_DEBUG("upath_base::init_helper() (%d) returning nul m_impl!", src->kind());
    }
    return res;
}

// The pointer is cleared before the delete, so the handle never holds a freed object.
void upath_base::deinit_helper(upath_base*& impl) {
    if (impl != nullptr) {
        upath_base* old = impl;
        impl = nullptr;
        delete old;
    }
}

// Decodes each element and stops at the first one smuggled() rejects, naming it in bad; out then
// holds only the elements before it.
bool upath_base::preprocess_elements(const stringlist& in, stringlist& out, ustring& bad) {
    out.clear();
    const int n = in.size();
    for (int i = 0; i < n; ++i) {
        const ustring& raw = in[static_cast<size_t>(i)];
        const ustring decoded = unentify(raw);
        if (smuggled(raw, decoded)) {
            bad = raw;
            return false;
        }
        out.push_back(decoded);
    }
    return true;
}

// ---- upath_unix ----------------------------------------------------------

upath_unix::upath_unix(const ustring& text, const ustring& seps) {
    // An empty text leaves a path with no elements and no flags.
    if (!text.isempty()) {
        parse(text.rawsplit(seps, false), 0);
    }
}

upath_base* upath_unix::clone() const { return new upath_unix(*this); }

int upath_unix::kind() const { return upath::kind_unix; }

// Unlike the base class, an empty element is skipped and reported as success, and "/" is taken as
// the leading separator, accepted only before any element.
bool upath_unix::push_back(const ustring& e, upath::elemcat cat) {
    if (e.isempty()) {
        PATH_DEBUG("upath_unix::push_back() Attempt to push_back empty path element!");
        return true;
    }
    if (e.equal(slash())) {
        if (!elements.empty()) {
            const ustring shown = image(slash(), false);
            PATH_WARN("upath_unix::pushback found dirsep in middle of string '%s'", shown.tostr());
            return false;
        }
        // This sets the leading separator but not the absolute flag that parse() sets for an empty
        // first piece.
        assign_flag(flag_starts_with_dirsep, true);
        return true;
    }
    if (cat != upath::elem_entry) {
        PATH_DEBUG("upath_unix::push_back() Attempt to push_back element with type %d!", cat);
    }
    elements.push_back(e);
    return true;
}

// A relative path is joined onto the process's working directory. If getcwd fails, which includes
// a directory name of 4096 bytes or more, the path is returned unchanged.
upath upath_unix::to_absolute() const {
    if (is_absolute()) {
        return upath(*this);
    }
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr || buf[0] == 0) {
        return upath(*this);
    }
    return upath(ustring(buf), upath::kind_unix) / upath(image(slash(), false), upath::kind_unix);
}

upath upath_unix::to_relative() const {
    if (!is_absolute()) {
        return upath(*this);
    }
    const ustring text = image(slash(), false);
    // Drops the first byte of the printed text, the leading "/", and reparses what is left: "/a/b"
    // gives "a/b".
    return upath(ustring(text.tostr() + 1, text.bytelength() - 1), upath::kind_unix);
}

// Empty pieces mark separators. An empty first piece makes the path absolute with a leading
// separator, an empty last piece gives a trailing separator, and empty pieces between are dropped.
// So the pieces "", "a", "", "b", "" give elements a and b with both flags.
void upath_unix::parse(const stringlist& pieces, unsigned long) {
    const int n = pieces.size();
    for (int i = 0; i < n; ++i) {
        const ustring& piece = pieces[static_cast<size_t>(i)];
        if (!piece.isempty()) {
            push_back(piece, upath::elem_entry);
        } else if (i == 0) {
            assign_flag(flag_starts_with_dirsep, true);
            assign_flag(flag_absolute_path, true);
        } else if (i == n - 1) {
            assign_flag(flag_ends_with_dirsep, true);
        }
    }
}

// ---- upath_dorn ----------------------------------------------------------

upath_dorn::upath_dorn(const ustring& text, const ustring& seps) {
    if (!text.isempty()) {
        parse(text.rawsplit(seps, false), 0);
    }
}

upath_base* upath_dorn::clone() const { return new upath_dorn(*this); }

int upath_dorn::kind() const { return upath::kind_dorn; }

// Always prints with "/", whatever separator the caller passes.
ustring upath_dorn::image(const ustring&, bool add_disable_parsing_prefix) const {
    return upath_base::image(slash(), add_disable_parsing_prefix);
}

// ---- upath handle: construction --------------------------------------------

upath::upath() : parse_flags(0), include_root_in_elems(false), m_impl(new upath_unix()) {}

// init_helper gives nullptr for kinds it cannot build; PN_VERIFY reports that, and the handle's
// methods then treat the path as empty.
upath::upath(const ustring& text, kindtype kind, bool root_in_elems)
    : parse_flags(0), include_root_in_elems(root_in_elems), m_impl(upath_base::init_helper(text, kind)) {
    PN_VERIFY(m_impl != 0);
}

// A copy starts with parse_flags 0 and a deep copy of the object, which is nullptr for a mapi
// source.
upath::upath(const upath& src)
    : parse_flags(0), include_root_in_elems(src.include_root_in_elems),
      m_impl(upath_base::init_helper(src.m_impl)) {}

upath::upath(const upath_base& impl)
    : parse_flags(0), include_root_in_elems(false), m_impl(upath_base::init_helper(&impl)) {}

// Takes ownership of impl; the destructor deletes it.
upath::upath(upath_base* impl, bool root_in_elems)
    : parse_flags(0), include_root_in_elems(root_in_elems), m_impl(impl) {}

// Self-assignment is skipped because the old object is deleted before the source's object is
// copied. The source's parse_flags are not copied.
upath& upath::operator=(const upath& src) {
    if (&src == this) {
        return *this;
    }
    PN_VERIFY(src.m_impl != 0);
    upath_base::deinit_helper(m_impl);
    include_root_in_elems = src.include_root_in_elems;
    m_impl = upath_base::init_helper(src.m_impl);
    return *this;
}

upath::~upath() { upath_base::deinit_helper(m_impl); }

// ---- upath handle: text ------------------------------------------------------

ustring upath::image(const ustring& sep, bool add_disable_parsing_prefix) const {
    PN_VERIFY(m_impl != 0);
    return m_impl != nullptr ? m_impl->image(sep, add_disable_parsing_prefix) : ustring();
}

// Both ignore their arguments and print with "/".
ustring upath::imaget(const ustring&, bool, bool) const { return image(slash(), false); }

ustring upath::imagexml() const { return image(slash(), false); }

// The byte length of the '/' form.
int upath::lengthOfEquivStr() const { return imagexml().bytelength(); }

void upath::dump(const ustring& title) const {
    if (!title.isempty()) {
        debug::msg("-- dumping %s upath --", title.tostr());
    }
    PN_VERIFY(m_impl != 0);
    if (m_impl != nullptr) {
        m_impl->dump(ustring());
    }
}

// ---- upath handle: comparison --------------------------------------------------

bool upath::compare(const upath& src, comparetype type) const {
    // When an object is missing on either side, two missing objects compare equal and one missing
    // object compares unequal.
    PN_VERIFY(src.m_impl != 0);
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr || src.m_impl == nullptr) {
        return m_impl == src.m_impl;
    }
    return m_impl->compare(*src.m_impl, type);
}

bool upath::operator<(const upath& src) const {
    PN_VERIFY(m_impl != 0);
    // A handle without an object sorts before any handle that has one.
    if (m_impl == nullptr) {
        return src.m_impl != nullptr;
    }
    return *m_impl < src;
}

// ---- upath handle: element access ----------------------------------------------

bool upath::shift_indices_up_one() const {
    // With include_root_in_elems set, a non-win path with a leading separator shows "/" as element
    // 0 in category elem_root, and every real element moves one index higher. Example: "/a/b" then
    // has three elements, "/", "a" and "b".
    return include_root_in_elems && has_begin_dirsep() && kind() != kind_win;
}

int upath::numelems() const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return 0;
    }
    return m_impl->numelems() + (shift_indices_up_one() ? 1 : 0);
}

ustring upath::get(int index) const {
    ustring e;
    elemcat cat = elem_none;
    return get(index, e, cat) ? e : ustring();
}

bool upath::get(int index, ustring& element, elemcat& cat) const {
    PN_VERIFY(index >= 0);
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr || index < 0) {
        return false;
    }
    if (shift_indices_up_one()) {
        if (index == 0) {
            element = root_element();
            cat = elem_root;
            return true;
        }
        // Index 1 of the shifted view is element 0 of the object.
        --index;
    }
    return m_impl->get(index, element, cat);
}

int upath::get_start(elemcat cat) const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return -1;
    }
    return m_impl->get_start(cat) + (shift_indices_up_one() ? 1 : 0);
}

// Returns the object's last element, unaffected by the shift. A path without elements gives "/"
// when shifted and an empty string otherwise.
ustring upath::stripdir() const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return ustring();
    }
    const int n = m_impl->numelems();
    if (n == 0) {
        return shift_indices_up_one() ? root_element() : ustring();
    }
    ustring e;
    elemcat cat = elem_none;
    m_impl->get(n - 1, e, cat);
    if (cat != elem_entry) {
        debug::msg("upath::stripdir() returning non-entry element '%s'", e.tostr());
    }
    return e;
}

// A handle without an object is of kind_none, empty, not root and not absolute.
int upath::kind() const { return m_impl != nullptr ? m_impl->kind() : kind_none; }

bool upath::isempty() const { return m_impl == nullptr || m_impl->isempty(); }

bool upath::isroot() const { return m_impl != nullptr && m_impl->isroot(); }

bool upath::is_absolute() const { return m_impl != nullptr && m_impl->is_absolute(); }

void upath::pop_front() {
    PN_VERIFY(m_impl != 0);
    if (m_impl != nullptr) {
        m_impl->pop_front();
    }
}

bool upath::has_begin_dirsep() const {
    return m_impl != nullptr && m_impl->check_flag(upath_base::flag_starts_with_dirsep);
}

bool upath::has_end_dirsep() const {
    return m_impl != nullptr && m_impl->check_flag(upath_base::flag_ends_with_dirsep);
}

void upath::set_begin_dirsep(bool v) {
    if (m_impl != nullptr) {
        m_impl->assign_flag(upath_base::flag_starts_with_dirsep, v);
    }
}

void upath::set_end_dirsep(bool v) {
    if (m_impl != nullptr) {
        m_impl->assign_flag(upath_base::flag_ends_with_dirsep, v);
    }
}

// ---- upath handle: category tests ----------------------------------------------

namespace {

// Gives the category at index, or elem_none when the index is out of range.
upath::elemcat catof(const upath& p, int index) {
    ustring e;
    upath::elemcat cat = upath::elem_none;
    return p.get(index, e, cat) ? cat : upath::elem_none;
}

}  // namespace

// The base get() reports only elem_entry and the shifted root only elem_root, so these tests can
// succeed only for an object whose get() reports other categories.
bool upath::isUncPath() const { return catof(*this, 0) == elem_unc_server; }

bool upath::hasWackWackPrefix() const { return catof(*this, 0) == elem_wack_wack_prefix; }

bool upath::isVolumeGuid() const { return hasWackWackPrefix() && catof(*this, 1) == elem_volume; }

bool upath::isGlobalRootPath() const { return hasWackWackPrefix() && catof(*this, 1) == elem_globalroot_part; }

bool upath::isWinDrive() const {
    return catof(*this, 0) == elem_drive || (hasWackWackPrefix() && catof(*this, 1) == elem_drive);
}

bool upath::isResolvablePath() const {
    const int n = numelems();
    // A UNC path needs more than one element, a global-root path more than four and a volume path
    // more than one; shorter ones count as not resolvable.
    const bool res = !((isUncPath() && n <= 1) || (isGlobalRootPath() && n <= 4) || (isVolumeGuid() && n <= 1));
    if (tracing()) {
        const ustring shown = image(slash());
        debug::msg("upath::isResolvablePath() '%s' %s resolvable path", shown.tostr(), res ? "IS A" : "IS NOT A");
    }
    return res;
}

// Always true; only the trace line depends on the debug bit.
bool upath::isCreatableForRestore() const {
    if (tracing()) {
        const ustring shown = image(slash());
        debug::msg("upath::isCreatableForRestore() '%s' %s creatable for restore", shown.tostr(), "IS");
    }
    return true;
}

// ---- upath handle: building ------------------------------------------------------

bool upath::valid_element(const ustring& e) {
    // The debug switch lets any element pass, including ones that hold '/'.
    if ((debug::xflag[10] & 0x400000) != 0) {
        return true;
    }
    return !holdsslash(e);
}

bool upath::push_back(const ustring& rhs, elemcat cat) {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return false;
    }
    const bool valid = valid_element(rhs);
    // An element that is exactly "/" is the root. On a path with no elements it sets the leading
    // separator; otherwise it draws a warning. Both cases report success.
    if (!valid && rhs.equal(root_element())) {
        if (m_impl->numelems() > 0) {
            PATH_WARN("Attempt to added root element to non-empty path");
        } else {
            set_begin_dirsep(true);
        }
        return true;
    }
    if (!valid) {
        // A separator inside an element would name another file.
        PN_VERIFY(valid_element(rhs));
        return false;
    }
    // Empty elements are refused here, before the object's own rule for them applies.
    if (rhs.isempty()) {
        debug::msg("upath::push_back() Attempt to push_back empty path element!");
        return false;
    }
    return m_impl->push_back(rhs, cat);
}

// With addDirSep the shortened path ends with a separator: "a/b" becomes "a/".
void upath::pop_back(bool addDirSep) {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return;
    }
    m_impl->pop_back();
    if (addDirSep) {
        set_end_dirsep(true);
    }
}

// lhs is joined in front of the printed path, and the result is reparsed from its '/' pieces,
// keeping this path's trailing separator. An absolute path is left unchanged, and the category is
// ignored.
void upath::push_front(const ustring& lhs, elemcat) {
    if (is_absolute()) {
        debug::msg("upath::push_front() Attempt to a push a path segment in front of an absolute path!");
        return;
    }
    const bool trailing = has_end_dirsep();
    const ustring joined = lhs / image(slash());
    parse(joined.split('/'), parse__nul);
    set_end_dirsep(trailing);
}

// Only elements are appended, each through push_back, so rhs's flags are lost. When rhs is
// shifted, its "/" element 0 reaches push_back and is handled as the root.
upath& upath::operator+=(const upath& rhs) {
    const int n = rhs.numelems();
    for (int i = 0; i < n; ++i) {
        push_back(rhs.get(i), elem_entry);
    }
    return *this;
}

// A missing object on either side gives the other path, and an empty side gives the other path
// unchanged, keeping its kind. Otherwise the base join gives a unix path.
upath upath::operator/(const upath& append) const {
    PN_VERIFY(append.m_impl != 0);
    if (m_impl == nullptr || append.m_impl == nullptr) {
        return m_impl == nullptr ? append : *this;
    }
    if (isempty()) {
        return append;
    }
    if (append.isempty()) {
        return *this;
    }
    return *m_impl / *append.m_impl;
}

upath upath::operator+(const upath& append) const {
    PN_VERIFY(append.m_impl != 0);
    if (m_impl == nullptr || append.m_impl == nullptr) {
        return m_impl == nullptr ? append : *this;
    }
    if (isempty()) {
        return append;
    }
    if (append.isempty()) {
        return *this;
    }
    return *m_impl + *append.m_impl;
}

// The copy is returned unchanged when push_back refuses the element.
upath upath::operator/(const ustring& elem) const {
    upath res(*this);
    res.push_back(elem, elem_entry);
    return res;
}

bool upath::parse(const stringlist& elements, unsigned long flags) {
    // Showing the root as an element is a setting of the handle, not a parse option.
    PN_VERIFY((flags & parse__include_root_in_elems) == 0);
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return false;
    }
    // State is cleared first, so a refused path is left empty with no flags.
    m_impl->clearstate();
    // Without the entity flag the pieces go to the object as they are.
    if ((flags & parse__xml_unentify_elements) == 0) {
        m_impl->parse(elements, flags);
        return true;
    }
    stringlist decoded;
    ustring bad;
    if (!upath_base::preprocess_elements(elements, decoded, bad)) {
        debug::error("upath::parse() refusing path: element '%s' decodes to a separator or a dot element",
                     bad.tostr());
        return false;
    }
    m_impl->parse(decoded, flags);
    return true;
}

// ---- upath handle: derived paths ---------------------------------------------------

upath upath::parentdir() const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return upath();
    }
    const int n = m_impl->numelems();
    if (n >= 1) {
        ustring e;
        elemcat cat = elem_none;
        if (m_impl->get(n - 1, e, cat) && cat != elem_entry) {
            debug::msg("upath::parentdir() discarding non-entry element '%s'", e.tostr());
        }
    }
    // Slicing to n - 2 drops the last element. With one element or none the slice is empty but
    // keeps the leading separator, so "/a" gives "/". The trailing separator is then cleared:
    // "/a/b/" gives "/a".
    upath ret = m_impl->slice(0, n - 2, false);
    PN_VERIFY(ret.m_impl);
    ret.set_end_dirsep(false);
    ret.include_root_in_elems = include_root_in_elems;
    return ret;
}

upath upath::slice(int start, int end, bool make_entry) const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return upath();
    }
    // Indices are in the shifted view. 0 to 0 gives the root path alone, and positive bounds move
    // down by one to object indices. Example: on "/a/b", slice(1, 2) takes object elements 0 to 1,
    // a and b.
    if (shift_indices_up_one()) {
        if (start == 0 && end == 0) {
            return upath(root_element(), static_cast<kindtype>(kind()), include_root_in_elems);
        }
        if (start > 0) {
            --start;
        }
        if (end > 0) {
            --end;
        }
    }
    upath ret = m_impl->slice(start, end, make_entry);
    ret.include_root_in_elems = include_root_in_elems;
    return ret;
}

// Takes the part before (path_prefix) or after the elements of category cat, and include_cat
// decides whether those elements come along. A category the object does not have gives an empty
// unix path. For elem_entry on a base object, a prefix without the category is no elements plus
// the copied flags, so "/a/b" gives "/".
upath upath::slice(elemcat cat, bool path_prefix, bool include_cat, bool make_entry) const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return upath();
    }
    const int s = m_impl->get_start(cat);
    const int e = m_impl->get_end(cat);
    if (s < 0 || e < 0) {
        return upath(ustring(), kind_unix);
    }
    int from = 0;
    int to = 0;
    if (path_prefix) {
        to = include_cat ? e : s - 1;
    } else {
        from = include_cat ? s : e + 1;
        to = m_impl->numelems() - 1;
    }
    upath ret = m_impl->slice(from, to, make_entry);
    // The result is never shifted.
    ret.include_root_in_elems = false;
    return ret;
}

upath upath::to_relative() const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return upath();
    }
    return is_absolute() ? m_impl->to_relative() : *this;
}

upath upath::to_absolute() const {
    PN_VERIFY(m_impl != 0);
    if (m_impl == nullptr) {
        return upath();
    }
    return is_absolute() ? *this : m_impl->to_absolute();
}

// Resolves "." and ".." into a new unix path that keeps the leading separator but not the trailing
// one; "." is kept only as the first element. A ".." before any ordinary element is kept and sets
// climbs. A later ".." removes the last element, and climbs is set when the result is relative and
// has no element left or a "." last. Example: "a/../.." gives an empty path with climbs set, and
// "/a/../.." gives "/" without it.
upath upath::canonical(bool& climbs) const {
    climbs = false;
    const int n = numelems();
    if (n == 0) {
        return *this;
    }
    upath res(ustring(), kind_unix);
    if (has_begin_dirsep()) {
        res.set_begin_dirsep(true);
    }
    const ustring dot(".");
    const ustring dotdot("..");
    bool added = false;  // an ordinary element was appended; never cleared
    for (int i = 0; i < n; ++i) {
        ustring e;
        elemcat cat = elem_none;
        get(i, e, cat);
        if (e.equal(dot)) {
            if (i == 0) {
                res.push_back(e, cat);
            }
        } else if (e.equal(dotdot)) {
            if (added) {
                // Above the start of a relative path ".." leaves it; above
                // the root it stays at the root.
                const int have = res.m_impl->numelems();
                if (!res.is_absolute() && (have == 0 || res.get(have - 1).equal(dot))) {
                    climbs = true;
                }
                res.pop_back(false);
            } else {
                climbs = true;
                res.push_back(e, cat);
            }
        } else {
            res.push_back(e, cat);
            added = true;
        }
    }
    return res;
}

upath upath::to_canonical() const {
    bool climbs = false;
    return canonical(climbs);
}

// Both paths are made canonical first, and if either one climbs, the answer is false. The path
// must be strictly longer than the reference and its leading elements must equal it, so a path is
// not its own descendant. Example: for "/a/b/c" against "/a/b", the slice "/a/b" is compared with
// the reference.
bool upath::isDescendentOf(const upath& refPath) const {
    bool climbs = false;
    bool refclimbs = false;
    const upath mine = canonical(climbs);
    const upath ref = refPath.canonical(refclimbs);
    if (climbs || refclimbs) {
        return false;
    }
    const int m = ref.numelems();
    if (m >= mine.numelems()) {
        return false;
    }
    return mine.slice(0, m - 1, false) == ref;
}

// Works on the absolute form. A path with plain elements gives the part before the first of them,
// flags included, so a base unix path such as "/home/x" gives "/". The result always ends with a
// separator.
upath upath::getMountPath() const {
    upath res(ustring(), kind_unix);
    const upath working = is_absolute() ? *this : to_absolute();
    if (needToCheckForCrossVolReparsePoints) {
        int rpIndex = 0;
        working.hasReparsePoint(rpIndex);
    }
    if (working.get_start(elem_entry) < 0) {
        res = working;
    } else {
        res = working.slice(elem_entry, true, false, false);
    }
    res.set_end_dirsep(true);
    if (tracing()) {
        const ustring mine = image(slash());
        const ustring shown = res.image(slash());
        debug::msg("upath::getMountPath(%s) returning '%s'", mine.tostr(), shown.tostr());
    }
    return res;
}

bool upath::hasReparsePoint(int&) const {
    // The atomic exchange makes the cache-size line appear once per process, even when several
    // threads are tracing.
    static std::atomic<bool> announced(false);
    const bool trace = tracing();
    if (trace && !announced.exchange(true)) {
        debug::msg("upath::hasReparsePoint using cache size of %d", 1000);
    }
    // A last element "*" is dropped, and its parent directory is examined instead.
    const upath dir = stripdir().equal(ustring("*")) ? parentdir() : *this;
    const ustring shown = dir.image(slash());
    if (trace) {
        debug::msg("upath::hasReparsePoint called for %s", shown.tostr());
    }
    if (!is_absolute()) {
        debug::msg("upath::hasReparsePoint() called on a relative path '%s'. You may not get the expected result.",
                   shown.tostr());
    }
    return false;
}

// ---- path lists and maps ---------------------------------------------------------

ustring upathlist::image() const {
    // Each path is quoted and followed by a space: "'a' '/b' ".
    ustring res;
    for (const upath& p : *this) {
        res += "'";
        res += p.image(upath::std_elemsep());
        res += "' ";
    }
    return res;
}

void upathlist::dump(const ustring& title) const {
    debug::msg("%s", title.tostr());
    for (const upath& p : *this) {
        const ustring shown = p.image(upath::std_elemsep());
        debug::msg("   %s", shown.tostr());
    }
}

// Converts the paths to their printed texts in list order.
upathlist::operator ortle::vector<ustring>() const {
    ortle::vector<ustring> res;
    res.reserve(size());
    for (const upath& p : *this) {
        res.push_back(p.image(upath::std_elemsep()));
    }
    return res;
}

// Parses each string as a unix path and returns how many were appended.
int upathlist::append(const stringlist& list) {
    const int n = list.size();
    for (int i = 0; i < n; ++i) {
        push_back(upath(list[static_cast<size_t>(i)], upath::kind_unix));
    }
    return n;
}

void upath2upathmap::dump(const ustring& title) const {
    debug::msg("%s", title.tostr());
    for (const auto& kv : *this) {
        const ustring k = kv.first.image(upath::std_elemsep());
        const ustring v = kv.second.image(upath::std_elemsep());
        debug::msg("   '%s' -> '%s'", k.tostr(), v.tostr());
    }
}

void upath2upathlistmap::dump(const ustring& title) const {
    debug::msg("%s", title.tostr());
    for (const auto& kv : *this) {
        const ustring k = kv.first.image(upath::std_elemsep());
        debug::msg("   '%s'", k.tostr());
        for (const upath& p : kv.second) {
            const ustring v = p.image(upath::std_elemsep());
            debug::msg("        %s", v.tostr());
        }
    }
}

// ---- reparse-point cache ---------------------------------------------------------

namespace {

// The most entries enter() adds to; the cache grows to one more.
const size_t hrp_limit = 1000;

}  // namespace

// One cache for the whole process, built on first use.
HRPCache& HRPCache::instance() {
    static HRPCache cache;
    return cache;
}

mtex& HRPCache::HRPmutex() {
    // Built on first use, like the cache.
    static mtex m(false);
    return m;
}

// Only paths whose element count is a multiple of 4 can be cached, so others miss at once without
// taking the lock. The key is the path's text as given, trailing separator included, and rpIndex
// is written only on a hit.
bool HRPCache::contains(const upath& path, int& rpIndex) const {
    if (path.numelems() % 4 != 0) {
        return false;
    }
    const ustring key = path.image(upath::std_elemsep());
    condscope lock(HRPmutex(), true);
    const auto it = data.find(key);
    if (it == data.end()) {
        return false;
    }
    rpIndex = it->second;
    return true;
}

bool HRPCache::enter(const upath& path, Type type, int rpIndex) {
    // A file is entered under its parent directory. The trailing separator is cleared, so "/a/b/"
    // and "/a/b" make the same key.
    upath dir = type == file ? path.parentdir() : path;
    if (dir.numelems() % 4 != 0) {
        return false;
    }
    dir.set_end_dirsep(false);
    const ustring key = dir.image(upath::std_elemsep());
    condscope lock(HRPmutex(), true);
    // Once the map holds more than 1000 entries every call is refused, including an update of an
    // existing key.
    if (data.size() > hrp_limit) {
        return false;
    }
    // An existing key takes the new index.
    data[key] = rpIndex;
    return true;
}

// Prints at most maxCount entries in iteration order, then "...more..." if any remain; with
// maxCount 0 only the size line and that marker appear.
void HRPCache::dump(const ustring& title, unsigned int maxCount) const {
    condscope lock(HRPmutex(), true);
    const ustring count = tostr(static_cast<unsigned long>(data.size()));
    debug::msg("%s, size=%s", title.tostr(), count.tostr());
    unsigned int written = 0;
    for (const auto& kv : data) {
        if (written == maxCount) {
            debug::msg("  ...more...");
            break;
        }
        debug::msg("  %s -> %i", kv.first.tostr(), kv.second);
        ++written;
    }
}
