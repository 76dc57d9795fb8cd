// The parts of a backup job that decide without running anything: what the
// options ask RMAN to back up, the logs the job creates before RMAN runs,
// what RMAN's end means for the job, and the final view with the work
// order of the engine run that merges the pieces into one visible backup.
//
// The backup job (pnoracle_assist::assist_snapup) and the final view
// (pnoracle_assist::make_snapview) are built from these; they keep no state
// and run on the assist thread.
#pragma once

#include <sys/types.h>

#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_message.h"
#include "pnclient/snapview_xml.h"
#include "rman2/pnoracle_info.h"

class pnoracle_config_flags;

namespace backup_job {

// ---- the job's results ----
// 0 and 1 (a cancel) are the assist's own; every other code is a failure
// whose reason the job leaves in the assist's errstring.
enum result : int {
    result_no_socket = -1,      // the SBT listener or a channel could not be made
    result_ok = 0,
    result_cancelled = 1,
    result_piece_failed = 2,    // a piece's engine run could not be registered
    result_rman_failed = 3,     // RMAN ended with a non-zero status
    result_rman_wait = 4,       // RMAN's end could not be waited for
    result_files = 5,           // run files, callback port, earlier backup, RMAN start
    result_options = 7,         // options that name no backup or contradict
    result_setinfo = 8,         // the database's Oracle facts could not be found
};

// The mode of the RMAN log and of the channel logs: RMAN and the SBT
// library write them as the Oracle user.
const mode_t log_mode = 0640;

// ---- before RMAN ----
// Sets the incremental level (flags.backup_incr: 1 for backup_incr_l0, 2
// for either level 1) and whether the backup links to the earlier one (a
// level 1 or an archive-log-only backup). result_ok, or result_options
// with the refusal logged and in errtext: no database and no archive logs,
// or archive logs deleted without being backed up. The backup object
// itself is rman_cmdfiles::db_str of the options it leaves.
int choose_backup(pnoracle_config_flags& flags, bool& link_to_last_backup, ustring& errtext);
// Creates `path` anew with the four bytes "---\n" at log_mode, given to the
// RMAN OS user, never following a link. False with errno set by the failing
// call (no file is left then).
bool create_log(const pnoracle_config_flags& flags, const ustring& path);
// The log of channel `channel`: the record's pntar_log pattern with its
// placeholder replaced by the number.
ustring channel_log_name(const pnoracle_info& info, int channel);
// The prefix of every piece target of the database: "<version>/<SID>/",
// or "<SID>/" when the version is not known.
ustring piece_prefix(const pnoracle_info& info);

// ---- RMAN's end ----
struct rman_end {
    bool over;        // RMAN has ended, or can no longer be waited for
    int errorcode;    // the job's code from here on
    ustring errtext;  // its reason when it changed
};
// One poll of RMAN (oraconnect::wait's result and status) for a job whose
// code is `errorcode` so far: RMAN still running, ended well (the code
// stays), ended otherwise (result_rman_failed) or not to be waited for
// (result_rman_wait).
rman_end read_rman_end(int wait_result, int wait_status, int errorcode);

// ---- the final view ----
// The view handed to the makeview run before any entry: no account, no
// expiry, no server, no label, no mixed backups.
snapview_xml new_view();
// Takes every entry of `saved` (the wrap-ups' view) into `view` in order,
// as a file entry not internal; a full name that `snapup_list` already
// holds (case ignored) is also appended to `dup_list`. The number of
// entries taken.
int take_saved_entries(const snapview_xml& saved, const stringlist& snapup_list, snapview_xml& view,
                       stringlist& dup_list);
// Appends the earlier backup's pieces: internal file entries under
// `account`, each with its label number, no time. A label that is not a
// decimal number is left out with an error line. The number appended.
int add_linked_pieces(snapview_xml& view, const ustring& account, const stringlist& snapup_list,
                      const stringlist& snapup_label_list);
// The message of the makeview run: a snapup of the job's plug-in id and
// work-order id with sub-order 0, its key fixed (and returned in `key`)
// before the job's work order, with the makeview flags in their order and
// `view` as its target list, is merged into it. Null when the job has no
// work order or the merge gives none.
ctl_messagep makeview_message(const ctl_messagep& job_order, ctl_message::type::message_type kind, bool hidden,
                              bool link_to_last_backup, const snapview_xml& view, ustring& key);

}  // namespace backup_job
