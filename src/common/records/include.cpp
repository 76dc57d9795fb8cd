/*
 * Holds the set of include paths that bounds a tree walk and answers whether a path lies inside
 * it, on it or above it. inspect_args normalises and de-duplicates raw arguments. init turns them
 * into incs, and for grouptype 2 into per-volume groups that savetoincs lays end to end in incs.
 * The matching methods leq, exact, pathmatch and match compare path text byte for byte against the
 * slice of incs chosen by range or volumematch, so init must run before any of them. With no
 * arguments or only "/", matching short-cuts to true or to a comparison with root.
 */
#include "common/records/include.h"

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/records/direlem.h"

namespace {

// All trace messages in this file depend on this one debug flag bit.
bool traced() { return (debug::xflag[30] & 0x400) != 0; }

upath unixpath(const ustring& text) { return upath(text, upath::kind_unix); }

ustring textof(const upath& p) { return p.image("/"); }

// The first n bytes (substr takes a length of 0 as "to the end").
ustring prefix(const ustring& s, int n) {
    // Needed because substr reads a length of 0 as the whole string, while n of 0 must give empty
    // text.
    if (n <= 0) return ustring("");
    return s.substr(0, static_cast<size_t>(n));
}

bool ends_in_slash(const ustring& s) { return s.bytelength() > 0 && s.last() == '/'; }

// E.g. "/a/b//" gives "/a/b", and "/" gives empty text.
ustring cut_trailing_slashes(const ustring& s) {
    int n = s.bytelength();
    while (n > 0 && s.byteindex(n - 1) == '/') --n;
    return prefix(s, n);
}

const char* tf(bool b) { return b ? "T" : "F"; }

}  // namespace

// Reports a missing path and returns false; the message is a warning rather than an error when the
// caller asks for that or a debug flag bit is set.
bool validate_path(const upath& path, bool only_warn_of_missing_file) {
    if (DIRELEM::queryexists(path)) return true;
    if (Out != nullptr) {
        const bool warn = only_warn_of_missing_file || (debug::xflag[18] & 0x100) != 0;
        Out->msg(warn ? SEV_WARN : SEV_ERR, "<7553>Specified source path \"%s\" does not exist; ignored",
                 textof(path).tostr());
    }
    return false;
}

include::include(int grouptype_arg) : grouptype(grouptype_arg) {}

// ---- normalising ------------------------------------------------------------------

bool include::inspect_args(stringlist& args, bool& valid_dedup_arg, bool /*win_opt_backup*/) {
    valid_dedup_arg = false;
    // Empty input is accepted unchanged, and a debug flag bit skips all normalising.
    if (args.size() == 0) return true;
    if ((debug::xflag[21] & 0x800) != 0) return true;
    stringlist out;
    for (int i = 0; i < args.size(); ++i) {
        const ustring arg = args[static_cast<size_t>(i)];
        const ustring cut = cut_trailing_slashes(arg);
        const upath p = unixpath(cut);
        const int n = p.numelems();
        ustring candidate = cut;
        // A path ending in ".." is left as it is here, to be warned about and dropped below.
        if (n > 0 && !p.get(n - 1).equal(ustring(".."))) {
            // Lexical: ".." takes away the element before it, never the
            // first one.
            std::vector<ustring> kept;
            for (int e = 0; e < n; ++e) {
                const ustring elem = p.get(e);
                // E.g. elements a, b, .., c keep a, c; elements a, .., c keep only c.
                if (e > 0 && elem.equal(ustring(".."))) {
                    if (!kept.empty()) kept.pop_back();
                } else {
                    kept.push_back(elem);
                }
            }
            // The leading "/" comes back only when the argument had one.
            ustring text = p.has_begin_dirsep() ? ustring("/") : ustring("");
            for (size_t e = 0; e < kept.size(); ++e) text = e == 0 ? text + kept[e] : text + "/" + kept[e];
            candidate = text;
        }
        ustring result;
        // A bare "." keeps the original argument, trailing slashes included.
        if (candidate.equal(ustring("."))) {
            result = arg;
        } else {
            const upath c = unixpath(candidate);
            const ustring last = c.numelems() > 0 ? c.get(c.numelems() - 1) : ustring("");
            if (last.equal(ustring("."))) {
                // A trailing "." is removed by taking the parent, e.g. "a/b/." gives "a/b".
                result = textof(c.parentdir());
            } else if (last.equal(ustring(".."))) {
                if (Out != nullptr) Out->msg(SEV_WARN, "Path \"%s\" ends in \"..\" -- ignored", arg.tostr());
                continue;
            } else {
                result = candidate;
            }
        }
        if (result.bytelength() == 0) continue;
        bool dup = false;
        // Duplicates are dropped, keeping the first; the check compares against each kept entry.
        for (int j = 0; j < out.size() && !dup; ++j) dup = out[static_cast<size_t>(j)].equal(result);
        if (dup) continue;
        if (traced()) debug::msg("include::inspect_args: pushing arg '%s'", result.tostr());
        out.push_back(result);
    }
    // When every argument is dropped, args stays untouched and false is returned.
    if (out.size() == 0) return false;
    args = out;
    return true;
}

// ---- building ---------------------------------------------------------------------

bool include::init(const stringlist& args, bool validateList, const stringlist* pathmap, bool warn_on_missing_target,
                   bool isbackup) {
    if (traced()) {
        const ustring map = pathmap != nullptr ? pathmap->image(' ', static_cast<size_t>(pathmap->size() + 1))
                                               : ustring("<null>");
        debug::msg("include::init start (%d, %p:'%s', %d, %d)", validateList, static_cast<const void*>(pathmap),
                   map.tostr(), warn_on_missing_target, isbackup);
        args.dump("include::init original args list");
    }
    int count = 0;
    ustring first;
    // Only the first two non-blank arguments are counted, which is enough to tell none, one or
    // many apart.
    for (int i = 0; i < args.size() && count < 2; ++i) {
        const ustring& a = args[static_cast<size_t>(i)];
        if (a.strip(ustring::STRIP_BOTH, ' ').bytelength() == 0) continue;
        if (count == 0) first = a;
        ++count;
    }
    valid = true;
    bool to_final = false;
    // None, or only "/", means the whole tree: need_to_check false makes matching short-cut, and
    // to_final skips the "All paths are invalid" check, since incs stays as it is.
    if (count == 0 || (count == 1 && first.equal(ustring("/")))) {
        need_to_check = false;
        to_final = true;
    } else if (count == 1) {
        const upath p = unixpath(first);
        if (!validateList || validate_path(p, only_warn_of_missing_file)) {
            if (traced()) debug::msg("include::init() adding %s", textof(p).tostr());
            add_to_incs(p);
        }
    } else {
        need_to_check = true;
        const upath firstpath = unixpath(first);
        const bool absolute = firstpath.is_absolute();
        // root starts as "/" or "." by the first argument's style, and relative paths get it in
        // front below.
        root = absolute ? ustring("/") : ustring(".");
        for (int i = 0; i < args.size(); ++i) {
            const ustring& a = args[static_cast<size_t>(i)];
            if (a.bytelength() == 0) continue;
            upath p = unixpath(a);
            if (traced()) debug::msg("include::init() evaluating '%s', is_absolute=%d", a.tostr(), p.is_absolute());
            // The first style mismatch stops the loop; paths added before it stay in incs until
            // clearstats runs on failure.
            if (p.is_absolute() != absolute) {
                valid = false;
                errmsg = ustring("Path arguments must all be absolute or all relative (as indicated by first "
                                 "argument), but not both. Argument '") +
                         a + "' does not match style of first argument '" + first + "'.";
                break;
            }
            if (a.equal(ustring(".")) || a.equal(ustring(".."))) {
                valid = false;
                errmsg = "Dot or dot dot relative directory paths are not currently implemented with multiple source "
                         "paths.";
                break;
            }
            if (isbackup) {
                bool dots = false;
                for (int e = 0; e < p.numelems() && !dots; ++e) dots = p.get(e).is_dot_or_dot_dot();
                if (dots) {
                    valid = false;
                    errmsg = "Dot or dot dot cannot be used anywhere in a directory path when multiple source paths "
                             "are specified.";
                    break;
                }
            }
            // Relative paths get root as a first element; outside a backup, a path already
            // starting with root's text is left as it is.
            if (!p.is_absolute() && (isbackup || !p.get(0).equal(root))) p.push_front(root, upath::elem_entry);
            const bool isdir = DIRELEM::querydirectoryexists(p, false);
            // A trailing separator makes prefix matching treat "/a/" as covering "/a/b" but not
            // "/ab".
            if (isdir) p.set_end_dirsep(true);
            // In a validated backup, a missing non-directory is skipped after validate_path
            // reports it.
            if (isbackup && validateList && !isdir && !validate_path(p, only_warn_of_missing_file)) {
                if (traced()) debug::msg("include::init '%s' val %d dir %d", textof(p).tostr(), 1, 0);
            } else if (grouptype == 2 && p.is_absolute()) {
                if (traced()) debug::msg("include::init() adding %s to volume list", textof(p).tostr());
                addvolume(p);
            } else {
                if (traced()) debug::msg("include::init() adding %s to includes list", textof(p).tostr());
                add_to_incs(p);
            }
        }
        if (valid && grouptype == 2 && !volume_list.empty()) savetoincs();
    }
    if (!to_final && errmsg.bytelength() == 0) {
        // An empty set is an error here; a set of one becomes root, e.g. incs {"/home/"} gives
        // root "/home/", trimmed to "/home" below.
        if (incs.size() == 0) {
            valid = false;
            errmsg = "All paths are invalid.";
        } else if (incs.size() == 1) {
            root = incs[0];
        }
    }
    // Trailing slashes come off root, except when root is a single byte such as "/".
    if (root.bytelength() > 1) {
        int n = root.bytelength();
        while (n > 0 && root.byteindex(n - 1) == '/') --n;
        root = prefix(root, n);
    }
    if (traced())
        debug::msg("include::init() final root:'%s', need_to_check=%d, valid=%d errStr=%s incs.size()=%d", root.tostr(),
                   need_to_check, valid, errmsg.tostr(), incs.size());
    if (!valid) clearstats();
    if (traced()) dump();
    return valid;
}

bool include::init(const stringlist& args, bool validateList, const ustring& target, bool lastone) {
    // A lone "/" is pushed by hand, because init treats it as the whole tree and adds nothing
    // itself.
    incs.clear();
    if (target.bytelength() > 0) {
        stringlist joined;
        for (int i = 0; i < args.size(); ++i) {
            const ustring& a = args[static_cast<size_t>(i)];
            if (a.bytelength() == 0) continue;
            upath p = unixpath(a);
            // The directory probe differs with lastone, but the argument built below always joins
            // the whole path.
            const ustring probe = lastone ? target / p.stripdir() : target / textof(p);
            if (DIRELEM::querydirectoryexists(unixpath(probe), false)) p.set_end_dirsep(true);
            const ustring arg = target / textof(p);
            if (arg.bytelength() > 0) joined.push_back(arg);
        }
        // Passed as a backup with no path map, so init rejects dot elements and may validate each
        // path.
        return init(joined, validateList, nullptr, false, true);
    }
    if (args.size() == 1 && args[0].equal(ustring("/"))) incs.push_back(args[0]);
    return init(args, validateList, nullptr, false, true);
}

void include::add_to_incs(const upath& path) {
    incs.push_back(textof(path));
    doSpecialPathCount(path);
}

// Exactly one counter grows per path: the first kind that matches, in this order.
void include::doSpecialPathCount(const upath& path) {
    if (path.isUncPath())
        ++numUncPaths;
    else if (path.isGlobalRootPath())
        ++numGlobalRoots;
    else if (path.isVolumeGuid())
        ++numVolGuids;
    else
        ++numFilesys;
}

// ---- volume groups ----------------------------------------------------------------

namespace {

// The volume of an absolute path: its first element, as an absolute path.
upath volume_of(const upath& p) {
    // E.g. "/vol/a/b" gives "/vol", and a path with no elements gives an empty one.
    if (p.numelems() == 0) return upath();
    return unixpath(ustring("/") + p.get(0));
}

}  // namespace

void include::addvolume(const upath& buTarget) {
    if (!buTarget.is_absolute()) return;
    const upath vol = volume_of(buTarget);
    if (traced())
        debug::msg("include::addvolume: target='%s', mtPath='%s'", textof(buTarget).tostr(), textof(vol).tostr());
    doSpecialPathCount(buTarget);
    for (volgrp& g : volume_list) {
        // Groups match by the platform's comparison; a new volume is appended, so groups keep
        // first-seen order.
        if (g.vol_name.compare(vol, upath::compare_platform_defined)) {
            g.volpaths.push_back(textof(buTarget));
            return;
        }
    }
    volgrp g;
    g.vol_name = vol;
    g.volpaths.push_back(textof(buTarget));
    volume_list.push_back(g);
}

void include::savetoincs() {
    incs.clear();
    for (volgrp& g : volume_list) {
        // Each group records where its paths start in incs and how many there are; groups of 2 and
        // 3 paths get offsets 0 and 2.
        g.incs_offset = incs.size();
        g.num_paths = g.volpaths.size();
        incs += g.volpaths;
        // volpaths are emptied after copying unless tracing is on, in which case dump can still
        // print them.
        if (!traced()) g.volpaths.clear();
    }
}

bool include::volumematch(const upath& buTarget, int& incs_offset, int& group_size, bool& isparent,
                          ustring& mtPathStr) {
    const upath mtPath = volume_of(buTarget);
    mtPathStr = textof(mtPath);
    if (traced()) debug::msg("include::volumematch(%s), mtPath=%s", textof(buTarget).tostr(), mtPathStr.tostr());
    // With no volume element, isparent true tells callers to keep the whole incs as the slice.
    if (mtPath.isempty() || mtPath.numelems() == 0) {
        isparent = true;
        return false;
    }
    isparent = false;
    bool result = false;
    for (const volgrp& g : volume_list) {
        if (traced())
            debug::msg("include::volumematch comparing volume group '%s' to '%s'", textof(g.vol_name).tostr(),
                       mtPathStr.tostr());
        // An equal volume sets the slice but the loop goes on, so a later group lying at or below
        // buTarget can replace it and set isparent.
        if (g.vol_name == mtPath) {
            incs_offset = g.incs_offset;
            group_size = g.num_paths;
            result = true;
            if (traced())
                debug::msg("include::volumematch mtPath matches a volume group: itgp->vol_name=%s, incs_offset=%d "
                           "group_size=%d",
                           textof(g.vol_name).tostr(), incs_offset, group_size);
        }
        // buTarget at or above a group's volume, e.g. "/" above "/vol": the slice becomes that
        // group, isparent is set and the search ends, whether or not a volume matched.
        if (g.vol_name.isDescendentOf(buTarget) || g.vol_name == buTarget) {
            incs_offset = g.incs_offset;
            group_size = g.num_paths;
            isparent = true;
            if (traced())
                debug::msg("include::volumematch(): Parent path = %s, vol_grp_name = %s.", textof(buTarget).tostr(),
                           textof(g.vol_name).tostr());
            break;
        }
    }
    if (traced()) debug::msg("include::volumematch(%s) returning %s", textof(buTarget).tostr(), tf(result));
    return result;
}

// These overloads pass throwaway locals for the outputs they do not return.
bool include::volumematch(const upath& buTarget) {
    int o = 0, s = 0;
    bool p = false;
    ustring m;
    return volumematch(buTarget, o, s, p, m);
}

bool include::volumematch(const upath& buTarget, ustring& mtPathStr) {
    int o = 0, s = 0;
    bool p = false;
    return volumematch(buTarget, o, s, p, mtPathStr);
}

bool include::volumematch(const upath& buTarget, int& incs_offset, int& group_size, bool& isparent) {
    ustring m;
    return volumematch(buTarget, incs_offset, group_size, isparent, m);
}

// ---- matching ---------------------------------------------------------------------

bool include::pathequal(const ustring& a, const ustring& b) { return a.equal(b); }

// Equal text, or an include ending in "/" that is a byte prefix of the file: "/a/" matches "/a/x",
// but "/a" matches only "/a".
bool include::filematch(const ustring& file, const ustring& inc) {
    if (pathequal(file, inc)) return true;
    return ends_in_slash(inc) && file.bytelength() >= inc.bytelength() &&
           pathequal(prefix(file, inc.bytelength()), inc);
}

// True when dir lies inside a directory include, and also when dir is a prefix of an include, so
// ancestors match too: dir "/a/" matches include "/a/b/c".
bool include::dirmatch(const ustring& dir, const ustring& inc) {
    if (inc.bytelength() < dir.bytelength())
        return ends_in_slash(inc) && pathequal(prefix(dir, inc.bytelength()), inc);
    return pathequal(dir, prefix(inc, dir.bytelength()));
}

// Without volume groups, or for a relative path, the whole incs is the slice; otherwise
// volumematch narrows it, and false means the path lies on no grouped volume and under none.
bool include::range(const upath& path, int& from, int& count) {
    from = 0;
    count = incs.size();
    if (volume_list.empty() || !path.is_absolute()) return true;
    bool isparent = false;
    ustring mt;
    const bool matched = volumematch(path, from, count, isparent, mt);
    return matched || isparent;
}

// Any of these makes every path pass: an invalid or unchecked set, a single include, or an empty
// path.
bool include::shortcut(const upath& path) const { return !valid || !need_to_check || incs.size() == 1 || path.isempty(); }

bool include::exact(const upath& path, bool isdir) {
    upath copy(path);
    if (isdir) copy.set_end_dirsep(true);
    int from = 0, count = 0;
    if (!range(copy, from, count)) {
        debug::msg("include::exact grouping && isabsolute && no volume match && not isparent");
        return false;
    }
    const ustring text = textof(copy);
    for (int i = from; i < from + count && i < incs.size(); ++i) {
        const ustring& entry = incs[static_cast<size_t>(i)];
        // Text equality with the separator-suffixed copy, or upath equality of the path as given,
        // counts as a match.
        if (text == entry || path == unixpath(entry)) return true;
    }
    return false;
}

bool include::leq(const upath& path) {
    if (traced())
        debug::msg("include::leq(%s) valid=%s, need_to_check=%s, incs.size=%d", textof(path).tostr(), tf(valid),
                   tf(need_to_check), incs.size());
    // On the short-cut only root is compared: with root "/home", "/home" gives true and "/" gives
    // false.
    if (!valid || !need_to_check || incs.size() == 1 || path.isempty()) return path == unixpath(root);
    upath p(path);
    p.set_end_dirsep(true);
    int from = 0, count = incs.size();
    bool isparent = false;
    if (!volume_list.empty() && p.is_absolute()) {
        ustring mt;
        if (!volumematch(p, from, count, isparent, mt) && !isparent) {
            if (traced()) debug::msg("include::leq(%s) returning false due to !volumematch() && !isparent", textof(p).tostr());
            return false;
        }
    }
    if (traced()) debug::msg("include::leq incs_offset=%d, group_size=%d, isparent=%s", from, count, tf(isparent));
    const ustring x = textof(p);
    for (int i = from; i < from + count && i < incs.size(); ++i) {
        const ustring& entry = incs[static_cast<size_t>(i)];
        if (traced()) debug::msg("include::match '%s' vs '%s'", x.tostr(), entry.tostr());
        if (entry.bytelength() < x.bytelength()) continue;
        // True when the path, with its trailing separator, is a byte prefix of an include, meaning
        // it is that include or an ancestor: "/a/" against "/a/b/" is true, while "/a/b/c/" is
        // skipped as longer.
        if (prefix(entry, x.bytelength()) == x) {
            if (traced()) debug::msg("include::leq(%s) returning TRUE", x.tostr());
            return true;
        }
    }
    if (traced()) debug::msg("include::leq(%s) returning FALSE", x.tostr());
    return false;
}

bool include::pathmatch(const upath& path, bool isdir, int& deltsteps, bool frcmatch) {
    // -99999 is left in place when the short-cut or a failed search answers.
    deltsteps = -99999;
    if (!frcmatch && shortcut(path)) return true;
    upath p(path);
    if (isdir) p.set_end_dirsep(true);
    int from = 0, count = 0;
    if (!range(p, from, count)) return false;
    const ustring text = textof(p);
    for (int i = from; i < from + count && i < incs.size(); ++i) {
        const ustring& entry = incs[static_cast<size_t>(i)];
        if (isdir ? dirmatch(text, entry) : filematch(text, entry)) {
            // Element count of the path minus that of the include: positive when the path lies
            // below it, negative when it lies above it.
            deltsteps = p.numelems() - unixpath(entry).numelems();
            return true;
        }
    }
    return false;
}

bool include::match(const upath& path, bool isdir, int& deltlen, bool frcmatch) {
    deltlen = -99999;
    if (!frcmatch && shortcut(path)) return true;
    upath p(path);
    if (isdir) p.set_end_dirsep(true);
    int from = 0, count = 0;
    if (!range(p, from, count)) return false;
    const ustring text = textof(p);
    bool matched = false;
    for (int i = from; i < from + count && i < incs.size(); ++i) {
        const ustring& entry = incs[static_cast<size_t>(i)];
        if (isdir ? !dirmatch(text, entry) : !filematch(text, entry)) continue;
        matched = true;
        deltlen = text.bytelength() - entry.bytelength();
        // The scan goes on for a closer include: a directory stops at the first include at or
        // below it, a file at an exact one; otherwise deltlen is the last match's.
        if (isdir ? deltlen <= 0 : deltlen == 0) break;
    }
    return matched;
}

// ---- dump -------------------------------------------------------------------------

void include::dump() {
    // Writes the whole state to the debug log; volpaths are only still filled when tracing was on
    // during savetoincs.
    debug::msg("---- Dumping includes class ---");
    debug::msg("include::print_members valid:%d need_to_check:%d length:%d root:'%s'", valid, need_to_check,
               incs.size(), root.tostr());
    incs.dump("include list");
    debug::msg("errMsg='%s'", errmsg.tostr());
    debug::msg("numUncs=%d, numGlobalRoots=%d, numFileSys=%d", static_cast<int>(numUncPaths),
               static_cast<int>(numGlobalRoots), static_cast<int>(numFilesys));
    debug::msg("---- Dumping volume_list ---");
    int i = 0;
    for (const volgrp& g : volume_list) {
        debug::msg("%d: volName='%s'", i++, textof(g.vol_name).tostr());
        debug::msg("    incs_offset=%d", g.incs_offset);
        debug::msg("    num_paths=%d", g.num_paths);
        debug::msg("    volpaths:");
        g.volpaths.dump("paths on this volume");
    }
    debug::msg("---- [end]Dumping includes class ---");
}
