// The deciding parts of a backup job and of its final view.
#include "rman2/pnoracle_assist_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace backup_job {

namespace {

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// Must match the text in info.pntar_log exactly; channel_log_name swaps it for the channel number.
const char channel_placeholder[] = "CHANNELNUMNER_PLACEHOLDER";
// Every log created by create_log starts with these four bytes.
const char log_start[] = "---\n";

// Logs the refusal, leaves it in errtext and returns result_options, so callers can write "return
// refuse(...)".
int refuse(ustring& errtext, const char* text) {
    Out->msg(output::SEV_ERR, "%s", text);
    errtext = ustring(text);
    return result_options;
}

// The flags of the makeview run, in the order the engine gets them; the
// condition says when a row is added.
enum class when { always, hidden, linked };
struct makeview_flag {
    const char* name;
    const char* value;
    when added;
};
// makeview_message adds these rows in table order. With hidden false and linked true, it adds nine
// flags, and backup-type comes last.
const makeview_flag makeview_flags[] = {
    {"makeview", "true", when::always},
    {"freezetimeout", "0", when::always},
    {"freezemethod", "none", when::always},
    {"makeview_nosubsysteminfos", "true", when::always},
    {"makeview_pluginmerge", "true", when::always},
    {"xmlunentitifykvnpaths", "true", when::always},
    {"incpartials", "true", when::always},
    {"hiddensnapup", "true", when::hidden},
    {"nocache", "true", when::always},
    {"backup-type", "incremental_full", when::linked},
};

// A label number of the engine's listing: decimal digits only, and small
// enough for an int; -1 otherwise.
int label_number(const ustring& text) {
    const char* s = text.tostr();
    if (text.isempty()) return -1;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || value < 0 || value > 0x7fffffffL) return -1;
    // strtol skips leading spaces and accepts a sign, so this loop is what rejects " 12" or "+12".
    // For example, "42" gives 42, "4a" stops strtol at 'a', and "2147483648" is over the int
    // limit, so both of those give -1.
    for (const char* p = s; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return -1;
    return static_cast<int>(value);
}

}  // namespace

// ---- before RMAN ----

int choose_backup(pnoracle_config_flags& flags, bool& link_to_last_backup, ustring& errtext) {
    // Starts from false on each call. flags.backup_incr is left as it was when no incremental
    // option is set.
    link_to_last_backup = false;
    // backup_incr_l0 is tested first, so it wins over a level 1 option set alongside it.
    if (flags.backup_incr_l0) {
        flags.backup_incr = 1;
    } else if (flags.backup_incr_l1 || flags.backup_incr_cum_l1) {
        flags.backup_incr = 2;
        link_to_last_backup = true;
    }
    // With archive logs in the backup, the delete options are allowed and no database check
    // follows. Archive logs alone give link_to_last_backup true.
    if (flags.backup_archive_log) {
        // Archive logs alone continue the earlier backup like a level 1.
        if (!flags.backup_database) link_to_last_backup = true;
        return result_ok;
    }
    if (!flags.backup_database) return refuse(errtext, "You must select atleast database or archivelogs for backup.");
    // This check is reached only when archive logs are not backed up, so deleting them would lose
    // them.
    if (flags.delete_archive_log || flags.delete_all_archive_logs)
        return refuse(errtext, "You cannot delete the archivelogs unless you back them up.");
    return result_ok;
}

bool create_log(const pnoracle_config_flags& flags, const ustring& path) {
    return pnoracle_util::create_job_log(flags.storageapp_username, path, ustring(log_start), log_mode);
}

ustring channel_log_name(const pnoracle_info& info, int channel) {
    return info.pntar_log.replace(ustring(channel_placeholder), ustring::sprintf("%d", channel));
}

ustring piece_prefix(const pnoracle_info& info) {
    const ustring version = info.oracle_version.isempty() ? ustring() : info.oracle_version + "/";
    return version + info.target_server + "/";
}

// ---- RMAN's end ----

rman_end read_rman_end(int wait_result, int wait_status, int errorcode) {
    // wait_result 0 means RMAN ended well and keeps the code. A positive result means it ended
    // badly. A negative result with status -2 means it is still running (over is false). Any other
    // status ends waiting: -1, for example, reads "-1(0xffffffff)".
    if (wait_result == 0) return rman_end{true, errorcode, ustring()};
    if (wait_result > 0)
        return rman_end{true, result_rman_failed, ustring("rman terminated abnormally - check the logs")};
    if (wait_status == -2) return rman_end{false, errorcode, ustring()};
    return rman_end{true, result_rman_wait,
                    ustring::sprintf("rman wait exit with errorcode %d(0x%x)", wait_status,
                                     static_cast<unsigned>(wait_status))};
}

// ---- the final view ----

snapview_xml new_view() { return snapview_xml(ustring(), -1, ustring(), ustring(), false); }

int take_saved_entries(const snapview_xml& saved, const stringlist& snapup_list, snapview_xml& view,
                       stringlist& dup_list) {
    int taken = 0;
    const int count = saved.entry_count();
    for (int i = 0; i < count; ++i) {
        bool isfile = true;
        bool internal = false;
        int labelnum = -1;
        ustring acnt, hextime, fullname, saveas;
        // An entry that cannot be read is neither taken nor counted, and it is not checked against
        // snapup_list.
        if (!saved.get_entry(i, isfile, acnt, labelnum, hextime, fullname, internal, saveas)) {
            Out->msg(output::SEV_ERR, "Backup view entry %d cannot be read; it is left out", i);
            continue;
        }
        // A piece the linked backup holds already would stand twice in the
        // new one.
        if (snapup_list.contains(fullname)) dup_list.push_back(fullname);
        if (tracing())
            debug::msg("pnoracle_assist::make_snapview - entry acnt %s labelnum %d hextime %s fullname %s",
                       acnt.tostr(), labelnum, hextime.tostr(), fullname.tostr());
        // Only acnt, labelnum, hextime and fullname carry over. The entry is always added as a
        // file entry, not internal, with no save-as name, whatever get_entry returned.
        if (view.add_entry(true, acnt, labelnum, hextime, fullname, false, ustring()))
            ++taken;
        else
            Out->msg(output::SEV_ERR, "Backup view entry %s cannot be taken over", fullname.tostr());
    }
    return taken;
}

int add_linked_pieces(snapview_xml& view, const ustring& account, const stringlist& snapup_list,
                      const stringlist& snapup_label_list) {
    int added = 0;
    for (int i = 0; i < snapup_list.size(); ++i) {
        // A label list shorter than the piece list gives an empty label, which label_number turns
        // into -1, so that piece is skipped.
        const ustring label = i < snapup_label_list.size() ? snapup_label_list[static_cast<size_t>(i)] : ustring();
        const ustring& piece = snapup_list[static_cast<size_t>(i)];
        const int labelnum = label_number(label);
        if (labelnum < 0) {
            Out->msg(output::SEV_ERR, "The earlier backup's piece %s has no usable label number; it is left out",
                     piece.tostr());
            continue;
        }
        // A piece that add_entry refuses is dropped without a log line and is not counted.
        if (view.add_entry(true, account, labelnum, ustring(), piece, true, ustring())) ++added;
    }
    return added;
}

ctl_messagep makeview_message(const ctl_messagep& job_order, ctl_message::type::message_type kind, bool hidden,
                              bool link_to_last_backup, const snapview_xml& view, ustring& key) {
    // Cleared first, so a null return for a missing work order leaves key empty.
    key = ustring();
    if (job_order.isnull()) return ctl_messagep();
    // Flags and view go on a clone, so the job's own work order is unchanged.
    const workorderp order(new workorder(job_order->clone(true)));
    for (const makeview_flag& f : makeview_flags) {
        if (f.added == when::hidden && !hidden) continue;
        if (f.added == when::linked && !link_to_last_backup) continue;
        order->addflag(ustring(f.name), ustring(f.value), 0, ustring());
    }
    order->set_snapview(view);

    const ctl_messagep message(new ctl_message(ctl_message::type(kind)));
    message->ctl_snapup_message(job_order->getpid(), job_order->getwid().subwid(0));
    // The key is made before the merge: the merge writes the job's missing
    // attributes, and the job's own key must not become the makeview run's.
    key = message->getkey();
    // Can be null when the merge yields nothing. key stays set even then.
    return order->create_workorder(message, false, workorder::mergetype::USE_MINE);
}

}  // namespace backup_job
