// The content of an earlier backup, as the archiving engine lists it: the
// pieces an incremental backup links to.
#include <unistd.h>

#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/arglist.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

// Trace messages below are written only when bit 0x8000 of debug::xflag[14] is set.
bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

}  // namespace

// Runs the engine's internal XML listing of one earlier backup into snap_list; false when the flag
// file cannot be written or the engine exits non-zero, with a warning logged either way.
bool get_snapup_list(const pnoracle_config_flags& flags, const ctl_messagep& workorder, const ustring& label,
                     xml_messagep& snap_list, bool use_labelnum) {
    arglist args;
    args.exename(ustring("pntar"));
    args.flag(ustring("hfsaddr"), flags.hfsaddr, false, false);
    args.flag(ustring("hfsport"), flags.hfsport);

    ustring ticket = workorder.isnull() ? ustring() : workorder->get_ticket();
    // The credentials and the work order's ticket go to the engine in a flag file, not in its
    // argument list; a null work order gives an empty ticket.
    pnoracle_util::flagpairs secrets = {{ustring("id"), flags.id},
                                        {ustring("ap"), flags.ap},
                                        {ustring("path"), flags.path},
                                        {ustring("sessionticket"), ustring("@") + ticket.base64_encode()},
                                        {ustring("worktickethash"), flags.worktickethash}};
    ustring flagfile, why;
    const bool written = pnoracle_util::write_flagfile(flags.vardir, secrets, flagfile, why);
    // Index 3 is the sessionticket pair, marked private once written.
    secrets[3].second.makeprivate();
    if (!written) {
        Out->msg(output::SEV_WARN, "Error browsing browse_snapup\n%s\n\n", why.tostr());
        return false;
    }
    args.flag(ustring("flagfile"), flagfile, false, false);
    args.flag(ustring("format"), ustring("xml"), false, false);
    args.flag(ustring("verbose"), 0);
    // use_labelnum picks whether `label` is passed as the labelnum flag or the label flag.
    args.flag(ustring(use_labelnum ? "labelnum" : "label"), label, false, false);
    args.flag(ustring("list"));
    args.flag(ustring("internal"));

    if (tracing()) {
        const upath exe(flags.bindir / ustring("pntar"), upath::kind_unix);
        debug::msg("pnOracle_assist::browse_snapup calling run_and_wait with %s:%s",
                   exe.image(ustring("/")).tostr(), args.image(' ', true).tostr());
        debug::msg("Spawning list pntar");
    }
    fileref out, err;
    const int rc = pnoracle_util::run_engine(flags, args, out, err);
    // The flag file is removed whether the run succeeded or not.
    unlink(flagfile.tostr());
    if (rc != 0) {
        ustring errout;
        err.getdata(errout);
        Out->msg(output::SEV_WARN, "Error browsing browse_snapup\n%s\n\n", errout.tostr());
        return false;
    }
    // A null snap_list gets a new message; a given one is parsed into.
    if (snap_list.isnull()) snap_list = xml_messagep(new xml_message());
    // A listing cut short yields what it held; the caller finds no pieces
    // in the rest.
    snap_list->parse(out, true);
    return true;
}

// Walks three levels, top entry, database entry, piece, keeping only databases named `target`;
// each piece is appended as top/database/piece, with labelnum at the same index in
// snapup_label_list. For top "ORCL", database `target` and pieces "a" and "b", it appends
// "ORCL/a"-style paths "ORCL/target/a" and "ORCL/target/b" plus two labelnums. The lists are
// appended to, never cleared.
bool collect_snapup_pieces(const xml_messagep& listing, const ustring& target, const ustring& labelnum,
                           stringlist& snapup_list, stringlist& snapup_label_list) {
    if (listing.isnull()) return false;
    bool found = false;
    const ustring name("name");
    for (size_t i = 0; i < listing->children.size(); ++i) {
        const xml_messagep& top = listing->children[i];
        const ustring n1 = top->getstring(name);
        for (size_t j = 0; j < top->children.size(); ++j) {
            const xml_messagep& database = top->children[j];
            const ustring n2 = database->getstring(name);
            if (n2 != target) continue;
            const ustring dir = n1 / n2;
            // True only when a matching database lists at least one piece.
            if (database->children.size() > 0) found = true;
            for (size_t k = 0; k < database->children.size(); ++k) {
                const ustring piece = dir / database->children[k]->getstring(name);
                if (tracing()) debug::msg("snapup_check_content::Full Bkup piece name is %s", piece.tostr());
                snapup_list.push_back(piece);
                snapup_label_list.push_back(labelnum);
            }
        }
    }
    return found;
}

// errdesc is set only when the listing fails; false with errdesc untouched means no pieces were
// found for `target`.
bool snapup_check_content(const pnoracle_config_flags& flags, const ctl_messagep& workorder, const ustring& target,
                          const ustring& full_labelnum, stringlist& snapup_list, stringlist& snapup_label_list,
                          ustring& errdesc) {
    xml_messagep listing(new xml_message());
    if (!get_snapup_list(flags, workorder, full_labelnum, listing, true)) {
        errdesc = ustring("Unable to browse snapup");
        return false;
    }
    return collect_snapup_pieces(listing, target, full_labelnum, snapup_list, snapup_label_list);
}
