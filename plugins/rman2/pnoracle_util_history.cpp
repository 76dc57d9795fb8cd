// The archiving engine's backup history of a target: the labels of its
// earlier backups and the backup a restore piece is to come from. The
// engine runs on the command line; the account and the session ticket reach
// it through owner-only files that are removed after the run, never through
// its arguments, which every local user can read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"
#include "pnclient/pnspawn.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

// The engine reads its flag files with a line buffer of 2048 bytes: a line
// with its line feed and the closing zero must fit, or its rest would be
// read as another word.
constexpr int flagfile_line_max = 2046;

// How often a flag-file name already taken is passed over for the next.
constexpr int flagfile_name_tries = 100;

std::atomic<unsigned> flagfile_sequence{0};

// Writes `text` into a new owner-only file; -1 with errno when the name is
// taken or the file cannot be written (nothing is left then), else 0.
int create_private(const ustring& path, const ustring& text) {
    const int fd = open(path.tostr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = pnoracle_util::write_all(fd, text);
    const int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(path.tostr());
        errno = saved != 0 ? saved : EIO;
        return -1;
    }
    return 0;
}

// Why a value cannot stand in a flag-file line as it is; null when it can.
const char* unfit_value(const ustring& value) {
    const char* text = value.tostr();
    const size_t len = static_cast<size_t>(value.bytelength());
    if (memchr(text, 0, len) != nullptr) return "holds a zero byte";
    if (memchr(text, '"', len) != nullptr) return "holds a double quote";
    if (memchr(text, '\n', len) != nullptr || memchr(text, '\r', len) != nullptr) return "holds a line break";
    return nullptr;
}

}  // namespace

bool pnoracle_util::write_flagfile(const ustring& dir, const flagpairs& entries, ustring& path, ustring& why) {
    path = ustring();
    ustring text;
    for (const auto& entry : entries) {
        if (entry.second.isempty()) continue;
        const char* unfit = unfit_value(entry.second);
        const ustring line = ustring("--") + entry.first + "=\"" + entry.second + "\"";
        if (unfit == nullptr && line.bytelength() > flagfile_line_max) unfit = "is too long for a flag file";
        if (unfit != nullptr) {
            why = ustring::sprintf("The value of option '%s' %s", entry.first.tostr(), unfit);
            text.makeprivate();
            return false;
        }
        text += line + "\n";
    }
    for (int attempt = 0; attempt < flagfile_name_tries; ++attempt) {
        const ustring name = dir / ustring::sprintf("pnora_flags-%d-%u.tmp", static_cast<int>(getpid()),
                                                    flagfile_sequence.fetch_add(1));
        if (create_private(name, text) == 0) {
            text.makeprivate();
            path = name;
            return true;
        }
        if (errno != EEXIST) {
            why = ustring::sprintf("Could not write flag file \"%s\": %s", name.tostr(), strerror(errno));
            text.makeprivate();
            return false;
        }
    }
    why = ustring::sprintf("Could not find a free flag file name in \"%s\"", dir.tostr());
    text.makeprivate();
    return false;
}

int pnoracle_util::run_engine(const pnoracle_config_flags& flags, const arglist& args, fileref& out, fileref& err) {
    const long secs = flags.subprocesstimeoutsecs > 0 ? flags.subprocesstimeoutsecs : 1;
    const unsigned long limit_ms = static_cast<unsigned long>(secs) * 5000UL;
    const upath exe(flags.bindir / ustring("pntar"), upath::kind_unix);
    const assoc own_environment;
    const int rc = pnspawn::run_and_wait(exe, args, out, err, own_environment, pnspawn::env_use_parent_env, limit_ms);
    if (rc == -2)
        Out->msg(output::SEV_ERR, "pntar did not end within %lu seconds and was stopped", limit_ms / 1000);
    return rc;
}

bool pnoracle_util::read_history(const fileref& answer, const ustring& target, bool full_only, stringlist& labels,
                                 ustring& errtext) {
    const ustring not_found = ustring::sprintf("Last snapup for target %s not found.", target.tostr());
    if (answer.isnull() || answer.size() == 0) {
        errtext = not_found;
        return false;
    }
    const xml_messagep doc(new xml_message(answer, true, true, true, true));
    if (!doc->valid() || doc->getcommand().isempty()) {
        errtext = ustring("Error parsing XML output from pntar");
        return false;
    }
    if (doc->children.size() == 0) {
        errtext = not_found;
        return false;
    }
    // The newest backup decides whether the history is ours at all.
    const pidtype maker(doc->children[0]->getint(ustring("plugin")));
    if (maker.kind() != pidtype::oracle_rman) {
        errtext = ustring::sprintf("Last backup of target %s was not performed by the Oracle plug-in.", target.tostr());
        return false;
    }
    for (size_t i = 0; i < doc->children.size(); ++i) {
        const xml_messagep& backup = doc->children[i];
        const ustring label = backup->getstring(ustring("labelnum"));
        if (full_only && backup->getstring(ustring("backuptype")) != ustring("full")) {
            debug::msg("Skipping incremental backup label %s", label.tostr());
            continue;
        }
        labels.push_back(label);
        debug::msg("Labels are %s", label.tostr());
    }
    return true;
}

bool pnoracle_util::get_last_snapup(const ctl_messagep& workorder, const ustring& target, stringlist& labels,
                                    const ustring& version, ustring& errtext, const pnoracle_config_flags& flags,
                                    bool bFullBkOnly) {
    const ustring history_target = version / target;
    arglist args;
    args.exename(ustring("pntar"));
    args.flag(ustring("hfsaddr"), flags.hfsaddr, false, false);
    args.flag(ustring("hfsport"), flags.hfsport);

    // The ticket file, like the flag file, is a new file of ours: one left
    // by an earlier query goes first, and a link in its place is never
    // followed.
    const ustring ticketfile = flags.vardir / (ustring("pnora_sess_tic") + name_part(target) + ".tic");
    unlink(ticketfile.tostr());
    ustring ticket_text = (workorder.isnull() ? ustring() : workorder->get_ticket()) + "\n" + flags.worktickethash;
    const bool ticket_written = create_private(ticketfile, ticket_text) == 0;
    ticket_text.makeprivate();
    if (!ticket_written)
        debug::msg("pnoracle_util::get_last_snapup could not write \"%s\" (errno=%d)", ticketfile.tostr(), errno);
    const auto remove_ticket = [&]() {
        if (ticket_written) unlink(ticketfile.tostr());
    };

    const flagpairs secrets = {{ustring("id"), flags.id},
                               {ustring("ap"), flags.ap},
                               {ustring("path"), flags.path},
                               {ustring("sessionticket"), ticketfile}};
    ustring flagfile, why;
    if (!write_flagfile(flags.vardir, secrets, flagfile, why)) {
        remove_ticket();
        errtext = ustring::sprintf("Error browsing get_last_snapup\n%s\n\n", why.tostr());
        return false;
    }
    args.flag(ustring("flagfile"), flagfile, false, false);
    args.flag(ustring("pluginid-list"), pidtype(pidtype::my_os, pidtype::oracle_rman).number());
    args.flag(ustring("format"), ustring("xml"), false, false);
    args.flag(ustring("quiet"));
    args.flag(ustring("history"));
    args.param(xml_message::toathexat(history_target, '@'), false, -1);

    fileref out, err;
    const int rc = run_engine(flags, args, out, err);
    unlink(flagfile.tostr());
    remove_ticket();
    if (rc != 0) {
        ustring errout;
        err.getdata(errout);
        errtext = ustring::sprintf("Error browsing get_last_snapup\n%s\n\n", errout.tostr());
        return false;
    }
    return read_history(out, target, bFullBkOnly, labels, errtext);
}

bool pnoracle_util::find_backup_piece(pnoracle_info info, ustring& labelnum, const ctl_messagep& workorder,
                                      const ustring& target, const ustring& version, ustring& errtext,
                                      const pnoracle_config_flags& flags) {
    const ustring history_target = version / target;
    // A piece of the backup being restored needs no label of its own.
    if (info.snapview_list.contains(history_target)) return true;
    if (flags.nohistory) return false;
    stringlist labels;
    if (!get_last_snapup(workorder, target, labels, version, errtext, flags, false)) return false;
    if (labels.size() == 0) {
        errtext = ustring::sprintf("Last snapup for target %s not found.", target.tostr());
        return false;
    }
    labelnum = labels[0];
    return true;
}
