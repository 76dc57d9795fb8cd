/*
 * Represents Windows paths as a list of elements, each tagged with a category, and records where
 * each category starts. Flags mark a leading separator, a trailing separator and whether the path
 * is absolute. parse sorts separator-split pieces into prefix, UNC server and share, drive,
 * volume, GLOBALROOT parts and entries, and image turns them back into text. get_elemcat and
 * get_end derive an element's category from the recorded starts. translate_path maps a path
 * through a process-wide table (or a per-path one, if set) of mount paths to frozen paths, trying
 * the mount path and then each parent until one matches. The static mapping operations fill that
 * table.
 */
#include "common/files/upath_win.h"

#include <cstring>

#include "common/log/debug.h"
#include "common/log/output.h"

// User lines at debug severity; the trace log takes them while Out does not
// exist.
#define WIN_DEBUG(...) (Out != nullptr ? Out->msg(SEV_DEBUG, __VA_ARGS__) : debug::msg(__VA_ARGS__))

namespace {

// The separator used by dumps, traces, to_relative and translate_path.
const ustring& slash() { return upath::std_elemsep(); }

// The translation trace bit.
bool tracing() { return (debug::xflag[30] & 0x4000) != 0; }

// Matches ncats, so any category that passes can index elemcat_start_offsets.
bool validcat(int cat) { return cat >= 0 && cat < 9; }

// Builds a ustring from the first strlen(prefix) bytes of s and compares it with ustring ==; a
// shorter s gives false.
bool startswithnocase(const ustring& s, const char* prefix) {
    const int n = static_cast<int>(strlen(prefix));
    if (s.bytelength() < n) return false;
    return ustring(s.tostr(), n) == ustring(prefix);
}

// Compares the whole string with ustring ==; nothing else is done to the case here.
bool equalnocase(const ustring& s, const char* word) { return s == ustring(word); }

}  // namespace

// ---- PathTranslation --------------------------------------------------------------

void PathTranslation::addEntry(const upath& mtPath, const upath& frozen) { map[mtPath] = frozen; }

// On a miss the output is reset to an empty unix path, so the caller never keeps a stale value.
bool PathTranslation::getTranslatedPath(const upath& mtPath, upath& frozenPath) const {
    const auto it = map.find(mtPath);
    if (it == map.end()) {
        frozenPath = upath(ustring(), upath::kind_unix);
        return false;
    }
    frozenPath = it->second;
    return true;
}

void PathTranslation::clear() { map.clear(); }

void PathTranslation::dump(const ustring& title) const {
    debug::msg("%s", title.tostr());
    for (const auto& kv : map) {
        const ustring k = kv.first.image(slash());
        const ustring v = kv.second.image(slash());
        debug::msg("    '%s' -> '%s'", k.tostr(), v.tostr());
    }
}

// ---- construction -------------------------------------------------------------------

upath_win::upath_win() { clearstate(); }

// With seps "\\/", "C:\dir" splits into "C:" and "dir". Empty text skips parse and leaves the
// cleared state.
upath_win::upath_win(const ustring& text, const ustring& seps) {
    clearstate();
    if (!text.isempty()) parse(text.rawsplit(seps, false), 0);
}

// The defaulted copy brings along the offsets, the flags and the shared per-path table.
upath_base* upath_win::clone() const { return new upath_win(*this); }

int upath_win::kind() const { return upath::kind_win; }

// ---- elements and categories -----------------------------------------------------------

bool upath_win::isempty() const {
    // Elements and category starts should agree; a mismatch is only logged, and the element list
    // decides.
    const bool sizeempty = elements.empty();
    bool classempty = true;
    for (int c = 0; c < ncats; ++c) {
        if (elemcat_start_offsets[c] != -1) classempty = false;
    }
    if (sizeempty != classempty) {
        WIN_DEBUG("upath_win::isempty() size empty (%d) != class empty (%d)!", sizeempty ? 1 : 0,
                  classempty ? 1 : 0);
    }
    // A trailing separator makes the path non-empty even when it has no elements.
    if (check_flag(flag_ends_with_dirsep)) return false;
    return sizeempty;
}

bool upath_win::push_back(const ustring& e, upath::elemcat cat) {
    if (!validcat(cat)) {
        WIN_DEBUG("upath_win::push_back() element type %d!", static_cast<int>(cat));
        return false;
    }
    // A start is set only when its category first appears, so a start is the element count at that
    // moment.
    if (elemcat_start_offsets[cat] == -1) elemcat_start_offsets[cat] = numelems();
    elements.push_back(e);
    if (cat == upath::elem_wack_wack_prefix || cat == upath::elem_unc_server || cat == upath::elem_drive) {
        assign_flag(flag_absolute_path, true);
    }
    return true;
}

void upath_win::pop_back() {
    // After the base removes the element, any category whose start is now at or beyond the count
    // is cleared. For [C:, dir] with the drive at 0 and entries at 1, popping gives a count of 1
    // and clears the entry start.
    upath_base::pop_back();
    const int n = numelems();
    for (int c = 0; c < ncats; ++c) {
        if (elemcat_start_offsets[c] >= n) elemcat_start_offsets[c] = -1;
    }
}

bool upath_win::is_absolute() const { return check_flag(flag_absolute_path); }

upath upath_win::to_absolute() const { return upath(*this); }

upath upath_win::to_relative() const { return upath(image(slash(), false), upath::kind_unix); }

// For C:/a/b, slice(1, 5, true) gives a and b as entries; end is clamped to the last element and
// the absolute flag is dropped. The separator flags are copied as they are.
upath upath_win::slice(int start, int end, bool make_entry) const {
    upath_win* res = new upath_win();
    const int from = start < 0 ? 0 : start;
    const int last = numelems() - 1;
    for (int i = from; i <= end && i <= last; ++i) {
        res->push_back(elements[static_cast<size_t>(i)], make_entry ? upath::elem_entry : get_elemcat(i));
    }
    res->flags = flags;
    if (make_entry && from != 0) res->assign_flag(flag_absolute_path, false);
    upath out(*res);
    delete res;
    return out;
}

// Scans category numbers upward, skipping unset starts. It keeps the last one that starts at or
// before i and stops at the first that starts after i, so the result depends on the starts rising
// with the category number.
upath::elemcat upath_win::get_elemcat(int i) const {
    if (i < 0 || i >= numelems()) return upath::elem_none;
    upath::elemcat res = upath::elem_none;
    for (int c = 1; c < ncats; ++c) {
        const int s = elemcat_start_offsets[c];
        if (s > i) break;
        if (s >= 0) res = static_cast<upath::elemcat>(c);
    }
    return res;
}

bool upath_win::get(int index, ustring& element, upath::elemcat& cat) const {
    if (index < 0 || index >= numelems()) return false;
    element = elements[static_cast<size_t>(index)];
    cat = get_elemcat(index);
    return true;
}

int upath_win::get_start(upath::elemcat cat) const { return validcat(cat) ? elemcat_start_offsets[cat] : -1; }

// Extends from the start while the next element has the same category. For ?, GLOBALROOT, Device,
// Disk1, dir, the GLOBALROOT run starts at 1 and ends at 3.
int upath_win::get_end(upath::elemcat cat) const {
    if (!validcat(cat)) return -1;
    const int s = elemcat_start_offsets[cat];
    const int n = numelems();
    if (s < 0 || s >= n) return -1;
    int e = s;
    while (e + 1 < n && get_elemcat(e + 1) == cat) ++e;
    return e;
}

bool upath_win::is_UNC() const { return elemcat_start_offsets[upath::elem_unc_server] >= 0; }

// A volume is preferred when both a volume and a drive were recorded.
int upath_win::volume_or_drive_designator(ustring& designator) const {
    designator = ustring();
    int i = elemcat_start_offsets[upath::elem_volume];
    if (i < 0) i = elemcat_start_offsets[upath::elem_drive];
    if (i < 0) return -1;
    designator = elements[static_cast<size_t>(i)];
    return i;
}

void upath_win::clearstate() {
    upath_base::clearstate();
    for (int c = 0; c < ncats; ++c) elemcat_start_offsets[c] = -1;
    allow_translate_path = true;
}

// ---- parsing -------------------------------------------------------------------------

void upath_win::parse(const stringlist& pieces, unsigned long) {
    // Clearing first means a re-parse keeps nothing from an earlier path.
    clearstate();
    const int n = pieces.size();
    auto piece = [&](int i) -> const ustring& { return pieces[static_cast<size_t>(i)]; };

    // Two leading separators: a prefix or a UNC server follows.
    int p = 0;
    // Two empty leading pieces mean the text began with two separators. For "\\srv\share\x", the
    // pieces "", "", "srv" make srv the UNC server, and parsing continues at piece 3.
    if (n >= 3 && piece(0).isempty() && piece(1).isempty()) {
        assign_flag(flag_absolute_path, true);
        const ustring& third = piece(2);
        const bool prefix = third.equal(ustring("?")) || third.equal(ustring("."));
        push_back(third, prefix ? upath::elem_wack_wack_prefix : upath::elem_unc_server);
        p = 3;
    }

    // Behind //?: UNC, GLOBALROOT or a volume.
    const int wwp = elemcat_start_offsets[upath::elem_wack_wack_prefix];
    // Only the "?" prefix looks at the next piece.
    if (wwp >= 0 && elements[static_cast<size_t>(wwp)].equal(ustring("?")) && p < n) {
        const ustring& cur = piece(p);
        if (equalnocase(cur, "UNC")) {
            // With at least two pieces after UNC, clearstate drops the "?" element, so
            // //?/UNC/srv/share stores only srv and share. With fewer, only "UNC" is skipped.
            if (p + 2 < n) {
                clearstate();
                assign_flag(flag_absolute_path, true);
                push_back(piece(p + 1), upath::elem_unc_server);
                p += 2;
            } else {
                ++p;
            }
        } else if (equalnocase(cur, "GLOBALROOT")) {
            assign_flag(flag_absolute_path, true);
            // Pushes GLOBALROOT and at most the two pieces after it. For
            // //?/GLOBALROOT/Device/Disk1/dir, p goes from 3 to 6, and dir becomes an entry.
            const int stop = p + 3 < n ? p + 3 : n;
            for (; p < stop; ++p) push_back(piece(p), upath::elem_globalroot_part);
        } else if (startswithnocase(cur, "Volume{")) {
            push_back(cur, upath::elem_volume);
            ++p;
        }
    }

    // A UNC share or a drive.
    int q = p;
    // A non-empty piece that is neither a share nor a two-byte drive such as "C:" is left for the
    // entry loop (q = p).
    if (p < n) {
        const ustring& cur = piece(p);
        q = p + 1;
        if (!cur.isempty()) {
            if (is_UNC()) {
                push_back(cur, upath::elem_unc_share);
            } else if (cur.bytelength() == 2 && cur.tostr()[1] == ':') {
                assign_flag(flag_absolute_path, true);
                push_back(cur, upath::elem_drive);
            } else {
                q = p;
            }
        } else if (p < n - 1) {
            // An empty piece that is not last, as in "/dir", stays for the entry loop, which marks
            // the leading separator.
            q = p;
        } else {
            // A lone trailing empty piece, as in "//srv/", only marks the trailing separator.
            assign_flag(flag_ends_with_dirsep, true);
        }
    }

    // The entries.
    for (int i = q; i < n; ++i) {
        const ustring& cur = piece(i);
        // Empty pieces in the middle, from doubled separators, are skipped.
        if (!cur.isempty()) {
            push_back(cur, upath::elem_entry);
            continue;
        }
        if (i == n - 1) assign_flag(flag_ends_with_dirsep, true);
        // An empty first piece means a leading separator. "C:\" sets both separator flags, because
        // its one empty piece is both first and last.
        if (i == q) {
            assign_flag(flag_starts_with_dirsep, true);
            assign_flag(flag_absolute_path, true);
        }
    }
}

// ---- text ----------------------------------------------------------------------------

ustring upath_win::image(const ustring& sep, bool add_disable_parsing_prefix) const {
    if (elements.empty()) {
        // A path with no elements prints as a single separator if either separator flag is set.
        return (check_flag(flag_starts_with_dirsep) || check_flag(flag_ends_with_dirsep)) ? sep : ustring();
    }
    const auto at = [&](int i) -> const ustring& { return elements[static_cast<size_t>(i)]; };
    const int n = numelems();

    ustring before;
    // The prefix, server, share, volume, drive and GLOBALROOT text is written only for absolute
    // paths.
    if (is_absolute()) {
        bool prefixed = false;
        const int wwp = elemcat_start_offsets[upath::elem_wack_wack_prefix];
        const int server = elemcat_start_offsets[upath::elem_unc_server];
        // A server named "?" or "." is only read as one behind //?/UNC:
        // without it the text would read back as a prefix.
        const bool prefix_server =
            server >= 0 && (at(server).equal(ustring("?")) || at(server).equal(ustring(".")));
        if (wwp >= 0) {
            before += sep;
            before += sep;
            before += at(wwp);
            prefixed = true;
        } else if (add_disable_parsing_prefix || prefix_server) {
            before += sep;
            before += sep;
            before += "?";
            prefixed = true;
        }
        const int share = elemcat_start_offsets[upath::elem_unc_share];
        const int volume = elemcat_start_offsets[upath::elem_volume];
        const int drive = elemcat_start_offsets[upath::elem_drive];
        const int root = elemcat_start_offsets[upath::elem_globalroot_part];
        if (server >= 0) {
            before += sep;
            if (prefixed) before += "UNC";
            before += sep;
            before += at(server);
            if (share >= 0) {
                before += sep;
                before += at(share);
            }
        } else if (volume >= 0) {
            before += sep;
            before += at(volume);
        } else if (drive >= 0) {
            // The separator goes before the drive only after a prefix: "C:" or "//?/C:".
            if (!before.isempty()) before += sep;
            before += at(drive);
        } else if (root >= 0) {
            // Device paths always print with "/".
            const int last = get_end(upath::elem_globalroot_part);
            for (int i = root; i <= last; ++i) {
                before += "/";
                before += at(i);
            }
        }
    }

    ustring dirs;
    const int first = elemcat_start_offsets[upath::elem_entry];
    if (first >= 0 && first < n) {
        // The entries get a leading separator after any prefix text or when the path is absolute
        // or starts with one: "C:" and "dir" give "C:/dir".
        if (!before.isempty() || check_flag(flag_starts_with_dirsep) || is_absolute()) dirs += sep;
        for (int i = first; i < n; ++i) {
            if (i > first) dirs += sep;
            dirs += at(i);
        }
    }
    const int len = dirs.bytelength();
    // Checks for a '/' byte, not for sep. For C:/, dirs is empty, so the sep is appended and the
    // result is "C:/".
    if (check_flag(flag_ends_with_dirsep) && (len == 0 || dirs.tostr()[len - 1] != '/')) dirs += sep;
    return before + dirs;
}

// The title is ignored, and the base is dumped with an empty one; absent categories show as -1.
void upath_win::dump(const ustring&) const {
    upath_base::dump(ustring());
    const int32_t* s = elemcat_start_offsets;
    debug::msg("  upath starts:");
    debug::msg("  none=%d, wwp=%d, uncServer=%d, uncShare=%d, drive=%d, volume=%d, entries=%d, globalroot=%d",
               s[upath::elem_none], s[upath::elem_wack_wack_prefix], s[upath::elem_unc_server],
               s[upath::elem_unc_share], s[upath::elem_drive], s[upath::elem_volume], s[upath::elem_entry],
               s[upath::elem_globalroot_part]);
}

// ---- translation -----------------------------------------------------------------------

upath upath_win::translate_path(bool& translated) const {
    translated = false;
    const bool trace = tracing();
    const PathTranslation* table = &pathTranslation();
    // A per-path table, when set, takes the place of the process-wide one.
    if (pathTranslationInternal) {
        if (trace) debug::msg("upath_win::translate_path using internal translation table ");
        table = pathTranslationInternal.get();
    }
    // With an empty table the result is a copy, and translated stays false.
    if (table->empty()) return upath(*this);

    const ustring mine = image(slash(), false);
    if (trace) debug::msg("upath_win::translate_path translating '%s'", mine.tostr());
    const upath full = upath(*this).to_absolute();
    upath mount = full.getMountPath();
    PN_VERIFY(mount.numelems() > 0);
    for (;;) {
        const ustring m = mount.image(slash());
        if (trace) debug::msg("   upath_win::translate_path looking for translation for '%s'", m.tostr());
        upath frozen;
        if (table->getTranslatedPath(mount, frozen)) {
            const int from = mount.numelems();
            // The elements beyond the mount are appended as a relative entry slice. If the mount
            // has one element and C:/ maps to /snap/c, then C:/a/b becomes /snap/c/a/b.
            if (full.numelems() > from) frozen += full.slice(from, full.numelems() - 1, true);
            // The result keeps this path's trailing separator, not the frozen path's.
            frozen.set_end_dirsep(check_flag(flag_ends_with_dirsep));
            if (trace) {
                const ustring shown = frozen.image(slash());
                debug::msg("   upath_win::translate_path translated %s -> %s", mine.tostr(), shown.tostr());
            }
            translated = true;
            return frozen;
        }
        if (trace) debug::msg("   upath_win::translate_path WARN mtpath lookup failed (%s)", m.tostr());
        // Moves up one level per miss and stops once the mount has fewer than two elements.
        if (mount.numelems() < 2) break;
        mount = mount.parentdir();
        // Set to match the trailing separator that set_volume_mappings gives its mount keys.
        mount.set_end_dirsep(true);
    }
    if (trace) debug::msg("upath_win::translate_path no translation for Path '%s'", mine.tostr());
    return upath(*this);
}

PathTranslation& upath_win::pathTranslation() {
    // Built on first call and shared by every upath_win.
    static PathTranslation table;
    return table;
}

bool upath_win::needToCheckForReparsePoints = true;

void upath_win::SetNeedToCheckForReparsePoints(bool v) {
    needToCheckForReparsePoints = v;
    debug::msg("upath_win::SetNeedToCheckForReparsePoints(%c)", v ? 'T' : 'F');
}

void upath_win::add_volume_mapping(const upath& mtPath, const upath& frozenVol) {
    // An empty mount or frozen path is ignored; an existing mount has its frozen path replaced.
    if (mtPath.numelems() == 0 || frozenVol.numelems() == 0) return;
    pathTranslation().addEntry(mtPath, frozenVol);
    if (tracing()) {
        const ustring m = mtPath.image(slash());
        const ustring f = frozenVol.image(slash());
        debug::msg("upath_win::add_volume_mapping '%s' -> '%s'", m.tostr(), f.tostr());
    }
}

void upath_win::set_path_mappings(const upath2upathmap& map) {
    for (const auto& kv : map) add_volume_mapping(kv.first, kv.second);
}

void upath_win::set_volume_mappings(const stringlist& pathmap) {
    pathmap.dump(ustring("upath_win::set_volume_mappings pathmap"));
    const int n = pathmap.size();
    for (int i = 0; i < n; ++i) {
        // Only strings with exactly two fields count, so a string with no '=' or with two of them
        // is skipped.
        const stringlist fields = pathmap[static_cast<size_t>(i)].split('=');
        if (fields.size() != 2) continue;
        upath mount(fields[0], upath::kind_unix);
        // Mount keys always carry a trailing separator, the same form translate_path looks up.
        mount.set_end_dirsep(true);
        add_volume_mapping(mount, upath(fields[1], upath::kind_unix));
    }
    dump_volume_mappings(ustring("upath_win volume mappings after pathmap applied"));
}

void upath_win::clear_volume_mappings() { pathTranslation().clear(); }

void upath_win::dump_volume_mappings(const ustring& title) { pathTranslation().dump(title); }
