// Windows path texts: any text parses, and what a path prints parses back
// to a path that prints the same after at most one more round (a text like
// //?/UNC/UNC or //srv//x prints in a form that reads differently once, and
// then settles), with the parsing-off prefix as without. Categories and
// the derived forms must answer for anything that parses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/files/upath_win.h"
#include "common/strings/ustring.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

upath win(const ustring& text) { return upath(text, upath::kind_win); }

bool sameelements(const upath& a, const upath& b) {
    if (a.numelems() != b.numelems()) return false;
    for (int i = 0; i < a.numelems(); ++i) {
        ustring ea, eb;
        upath::elemcat ca = upath::elem_none, cb = upath::elem_none;
        check(a.get(i, ea, ca) && b.get(i, eb, cb));
        if (!ea.equal(eb) || ca != cb) return false;
    }
    return true;
}

void settles(const upath& p, bool prefix) {
    const ustring sep("/");
    const upath once = win(p.image(sep, prefix));
    const upath twice = win(once.image(sep, prefix));
    const upath thrice = win(twice.image(sep, prefix));
    check(thrice.image(sep, prefix).equal(twice.image(sep, prefix)));
    check(sameelements(thrice, twice));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Path texts are NUL-terminated: an inner NUL ends the input.
    const std::string in(reinterpret_cast<const char*>(data), size);
    const upath p = win(ustring(in.c_str()));
    check(p.kind() == upath::kind_win);
    settles(p, false);
    settles(p, true);
    p.image(ustring("\\"), true);

    const upath_win& w = *static_cast<const upath_win*>(p.basep());
    const int n = p.numelems();
    for (int c = 0; c <= 9; ++c) {
        const upath::elemcat cat = static_cast<upath::elemcat>(c);
        const int s = p.get_start(cat);
        const int e = w.get_end(cat);
        check(s < n && e < n && (e < 0 || (s >= 0 && s <= e)));
    }
    for (int i = -1; i <= n; ++i) {
        const upath::elemcat cat = w.get_elemcat(i);
        check((i >= 0 && i < n) == (cat != upath::elem_none));
    }
    ustring designator;
    const int d = w.volume_or_drive_designator(designator);
    check(d < n && (d >= 0 || designator.isempty()));
    p.slice(1, n, true);
    p.slice(0, n - 2, false);
    p.to_relative();
    p.isResolvablePath();
    upath copy(p);
    if (n > 0) copy.pop_back(false);

    // Paths whose mount part is known translate through the table.
    if (n > 0 && p.get_start(upath::elem_entry) != 0) {
        static const bool mapped = [] {
            upath_win::add_volume_mapping(upath(ustring("C:/"), upath::kind_win),
                                          upath(ustring("/snap/C"), upath::kind_unix));
            return true;
        }();
        (void)mapped;
        bool translated = false;
        w.translate_path(translated);
    }
    return 0;
}
