#include "common/files/upath.h"

#include <unistd.h>

#include <climits>

#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

const ustring& slash() {
    static const ustring s("/");
    return s;
}

}  // namespace

// ---- upath_base defaults --------------------------------------------------

int upath_base::kind() const { return upath::kind_none; }

int upath_base::numelems() const {
    const size_t n = elements.size();
    PN_VERIFY(elements.size() <= 2147483647);
    return n > 2147483647 ? INT_MAX : static_cast<int>(n);
}

bool upath_base::isroot() const {
    return elements.empty() && (check_flag(flag_starts_with_dirsep) || check_flag(flag_ends_with_dirsep));
}

bool upath_base::isempty() const {
    return elements.empty() && !check_flag(flag_starts_with_dirsep) && !check_flag(flag_ends_with_dirsep);
}

bool upath_base::push_back(const ustring& e, int cat) {
    if (e.isempty()) {
        debug::msg("upath_base::push_back() Attempt to push_back empty path element!");
        return false;
    }
    if (cat != upath::elem_entry) {
        debug::msg("upath_base::push_back() Attempt to push_back element with type %d!", cat);
    }
    elements.push_back(e);
    return true;
}

void upath_base::pop_back() {
    if (!elements.empty()) {
        elements.pop_back();
    }
}

bool upath_base::is_absolute() const { return check_flag(flag_starts_with_dirsep); }

upath upath_base::operator/(const upath_base& append) const {
    if (isempty()) {
        return upath(append.image(slash(), false), upath::kind_unix);
    }
    upath result(image(slash(), false), upath::kind_unix);
    const ustring appimage = append.image(slash(), false);
    if (append.isempty() || appimage.equal(ustring("."))) {
        return result;
    }
    if (append.is_absolute()) {
        const ustring sofar = result.image(slash());
        debug::msg("upath_base::operator/() '%s' / '%s' - path to append is not relative", sofar.tostr(),
                   appimage.tostr());
        debug::bt_msg("upath_base operator/ '%s' / '%s' bah", sofar.tostr(), appimage.tostr());
    }
    result.set_end_dirsep(append.check_flag(flag_ends_with_dirsep));
    for (const ustring& e : append.elements) {
        result.push_back(e, upath::elem_entry);
    }
    return result;
}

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

void upath_base::clearstate() {
    elements.clear();
    flags = 0;
}

bool upath_base::get(int index, ustring& element, int& cat) const {
    if (index < 0 || index >= numelems()) {
        return false;
    }
    element = elements[static_cast<size_t>(index)];
    cat = upath::elem_entry;
    return true;
}

upath_base* upath_base::init_helper(const ustring& text, int kind) {
    switch (kind) {
    case upath::kind_unix:
        return new upath_unix(text, slash());
    default:
        debug::msg("upath_base::init_helper() (%d) returning nul impl!", kind);
        return nullptr;
    }
}

upath_base* upath_base::init_helper(const upath_base* src) {
    if (src == nullptr) {
        return nullptr;
    }
    upath_base* res = nullptr;
    switch (src->kind()) {
    case upath::kind_unix:
        res = new upath_unix(static_cast<const upath_unix&>(*src));
        break;
    case upath::kind_mapi:
        res = nullptr;
        break;
    default:
        res = src->clone();
        break;
    }
    if (res == nullptr) {
        debug::msg("upath_base::init_helper() (%d) returning nul m_impl!", src->kind());
    }
    return res;
}

void upath_base::deinit_helper(upath_base*& impl) {
    if (impl != nullptr) {
        upath_base* old = impl;
        impl = nullptr;
        delete old;
    }
}

// ---- upath_unix ----------------------------------------------------------

upath_unix::upath_unix(const ustring& text, const ustring& seps) {
    if (!text.isempty()) {
        parse(text.rawsplit(seps, false), 0);
    }
}

upath_base* upath_unix::clone() const { return new upath_unix(*this); }

int upath_unix::kind() const { return upath::kind_unix; }

bool upath_unix::push_back(const ustring& e, int cat) {
    if (e.isempty()) {
        debug::msg("upath_unix::push_back() Attempt to push_back empty path element!");
        return true;
    }
    if (e.equal(slash())) {
        if (!elements.empty()) {
            const ustring shown = image(slash(), false);
            if (Out != nullptr)
                Out->msg(SEV_WARN, "upath_unix::pushback found dirsep in middle of string '%s'", shown.tostr());
            else
                debug::warn("upath_unix::pushback found dirsep in middle of string '%s'", shown.tostr());
            return false;
        }
        assign_flag(flag_starts_with_dirsep, true);
        return true;
    }
    if (cat != upath::elem_entry) {
        debug::msg("upath_unix::push_back() Attempt to push_back element with type %d!", cat);
    }
    elements.push_back(e);
    return true;
}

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

// ---- upath handle ----------------------------------------------------------

upath::upath() : parse_flags(0), include_root_in_elems(false), m_impl(new upath_unix()) {}

upath::upath(const ustring& text, kindtype kind, bool root_in_elems)
    : parse_flags(0), include_root_in_elems(root_in_elems), m_impl(upath_base::init_helper(text, kind)) {
    PN_VERIFY(m_impl != 0);
}

upath::upath(const upath& src)
    : parse_flags(0), include_root_in_elems(src.include_root_in_elems),
      m_impl(upath_base::init_helper(src.m_impl)) {}

upath::upath(const upath_base& impl)
    : parse_flags(0), include_root_in_elems(false), m_impl(upath_base::init_helper(&impl)) {}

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

ustring upath::image(const ustring& sep, bool add_disable_parsing_prefix) const {
    PN_VERIFY(m_impl != 0);
    return m_impl != nullptr ? m_impl->image(sep, add_disable_parsing_prefix) : ustring();
}

int upath::kind() const { return m_impl != nullptr ? m_impl->kind() : kind_none; }

bool upath::isempty() const { return m_impl == nullptr || m_impl->isempty(); }

bool upath::isroot() const { return m_impl != nullptr && m_impl->isroot(); }

bool upath::is_absolute() const { return m_impl != nullptr && m_impl->is_absolute(); }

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

bool upath::shift_indices_up_one() const {
    return include_root_in_elems && has_begin_dirsep() && kind() != kind_win;
}

int upath::numelems() const {
    if (m_impl == nullptr) {
        return 0;
    }
    return m_impl->numelems() + (shift_indices_up_one() ? 1 : 0);
}

ustring upath::get(int index) const {
    PN_VERIFY(index >= 0);
    if (m_impl == nullptr || index < 0) {
        return ustring();
    }
    if (shift_indices_up_one()) {
        if (index == 0) {
            return slash();
        }
        --index;
    }
    ustring e;
    int cat = elem_none;
    return m_impl->get(index, e, cat) ? e : ustring();
}

ustring upath::stripdir() const {
    if (m_impl == nullptr) {
        return ustring();
    }
    const int n = m_impl->numelems();
    if (n == 0) {
        return shift_indices_up_one() ? slash() : ustring();
    }
    ustring e;
    int cat = elem_none;
    m_impl->get(n - 1, e, cat);
    if (cat != elem_entry) {
        debug::msg("upath::stripdir() returning non-entry element '%s'", e.tostr());
    }
    return e;
}

bool upath::valid_element(const ustring& e) {
    const char* s = e.tostr();
    const int n = e.bytelength();
    for (int i = 0; i < n; ++i) {
        if (s[i] == '/') {
            return false;
        }
    }
    return true;
}

bool upath::push_back(const ustring& rhs, elemcat cat) {
    if (m_impl == nullptr) {
        PN_VERIFY(m_impl != 0);
        return false;
    }
    const bool valid = valid_element(rhs);
    if (!valid && rhs.equal(slash())) {
        if (m_impl->numelems() > 0) {
            if (Out != nullptr)
                Out->msg(SEV_WARN, "Attempt to added root element to non-empty path");
            else
                debug::warn("Attempt to added root element to non-empty path");
        } else {
            set_begin_dirsep(true);
        }
        return true;
    }
    PN_VERIFY(valid_element(rhs));
    if (rhs.isempty()) {
        debug::msg("upath::push_back() Attempt to push_back empty path element!");
        return false;
    }
    return m_impl->push_back(rhs, cat);
}

void upath::pop_back(bool addDirSep) {
    if (m_impl == nullptr) {
        PN_VERIFY(m_impl != 0);
        return;
    }
    m_impl->pop_back();
    if (addDirSep) {
        set_end_dirsep(true);
    }
}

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

upath upath::operator/(const ustring& elem) const {
    upath res(*this);
    res.push_back(elem, elem_entry);
    return res;
}

upath upath::to_absolute() const {
    if (m_impl == nullptr) {
        PN_VERIFY(m_impl != 0);
        return upath();
    }
    if (is_absolute()) {
        return *this;
    }
    return m_impl->to_absolute();
}
