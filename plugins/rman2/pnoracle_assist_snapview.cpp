// The final view of a backup job: once every database is done, one run of
// the archiving engine merges the pieces the job saved (and, for a backup
// that links to an earlier one, that backup's pieces) into one visible
// backup.
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_table.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_assist_backup.h"
#include "rman2/pnoracle_config_flags.h"

namespace {

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

}  // namespace

int pnoracle_assist::wait_sup_recvq() const {
    const ctl_queuep sup_recvq = table.get_sup_recvq();
    // Without a supervisor nobody stores wrap-ups: there is nothing to wait
    // for.
    if (sup_recvq.isnull()) return 0;
    int waittime_left = flags.wrapupprocesstimeoutsecs;
    if (tracing()) debug::msg("pnoracle_assist::wait_sup_recvq(), waittime_left: %d", waittime_left);
    while (sup_recvq->length() > 0 && waittime_left > 0) {
        threadbase::threadsleep(1000);
        --waittime_left;
        if (tracing()) debug::msg("pnoracle_assist::wait_sup_recvq(), waittime_left: %d", waittime_left);
    }
    return sup_recvq->length();
}

size_t pnoracle_assist::make_snapview(bool hidden, int& retcode) {
    snapview_xml snapview_new = backup_job::new_view();
    if (terminated.load()) return 0;

    // The supervisor stores the wrap-ups from its queue: the view is read
    // once it has worked the queue off.
    const int retnum = wait_sup_recvq();
    if (tracing()) debug::msg("pnoracle_assist::make_snapview - wait_sup_recvq %d hidden %d", retnum, hidden ? 1 : 0);
    if (retnum > 0) {
        // Wrap-ups still queued may be missing from the view: the job says
        // so in its result, and the view is made of what is known.
        Out->msg(output::SEV_ERR, "Failed to consolidate backup on Plenor server");
        retcode = errorcode_refused;
    }

    const snapview_xml snapview_obj =
        summary.create_snapview(original_workorderp, plugin_summary_accum::ecf_only_exit_ok, false);
    if (tracing()) {
        debug::msg("pnoracle_assist::make_snapview - summary view valid %d entries %d", snapview_obj.valid() ? 1 : 0,
                   snapview_obj.entry_count());
        debug::msg("pnoracle_assist::make_snapview - summary view %s",
                   snapview_obj.simage(ustring("\n"), true).tostr());
    }
    if (!snapview_obj.valid() || snapview_obj.entry_count() <= 0) return 0;

    backup_job::take_saved_entries(snapview_obj, snapup_list, snapview_new, dup_list);
    if (!dup_list.isempty()) return 0;
    if (link_to_last_backup) {
        ustring account;
        bool isfile = true, internal = false;
        int labelnum = -1;
        ustring hextime, fullname;
        snapview_obj.get_entry(snapview_obj.entry_count() - 1, isfile, account, labelnum, hextime, fullname,
                               internal);
        backup_job::add_linked_pieces(snapview_new, account, snapup_list, snapup_label_list);
    }
    const size_t entries = static_cast<size_t>(snapview_new.entry_count());

    ustring key;
    const ctl_messagep message = backup_job::makeview_message(original_workorderp, get_worktype(ctl_messagep()),
                                                              hidden, link_to_last_backup, snapview_new, key);
    if (message.isnull()) {
        // Without the run there is no visible backup: the view counts none.
        Out->msg(output::SEV_ERR, "Unable to successfully process snapview workorder because of %s",
                 "the work order could not be built");
        retcode = errorcode_refused;
        return 0;
    }
    if (tracing()) {
        debug::msg("pnoracle_assist::make_snapview - new workorder key %s", key.tostr());
        debug::msg("pnoracle_assist::make_snapview - new workorder %s",
                   message->simage(ustring("\n"), true, false).tostr());
    }

    Out->msg(output::SEV_INFO, "Creating manager for snapview");
    ustring errdesc("No error");
    ctl_manp manager;
    const bool hired = hire_new_manager(message, manager, errdesc, true);
    bool made = true;
    if (!hired || manager.isnull()) {
        if (manager.isnull() && tracing()) debug::msg("pnoracle_assist::make_snapview - no manager for snapview");
        Out->msg(output::SEV_ERR, "Unable to successfully process snapview workorder because of %s", errdesc.tostr());
        retcode = errorcode_refused;
        made = false;
    }
    // The run is over (or given up); it is not waited for again.
    if (!manager.isnull()) retire_manager(sanify_string(key), manager, false, false);
    return made ? entries : 0;
}
