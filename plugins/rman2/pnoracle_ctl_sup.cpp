/*
 * Implements the Oracle plug-in's supervisor. Every handler runs on the supervisor thread, which
 * body drives through dequeue_loop, and the handlers share the assist handle, the exit code and
 * three flags. A work order creates the one assist, and later status and wrap-up messages feed the
 * progress accumulator and the assist's summary store. Outgoing messages go through the table's
 * send queue. A cancel stops the assist, or closes the receive queue when there is none. The
 * assist's exit message is the last step: it fixes the exit code, posts the closing messages and
 * closes the receive queue, which lets body return.
 */
#include "rman2/pnoracle_ctl_sup.h"

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "common/strings/encodings.h"
#include "pnclient/ctl_listen.h"
#include "pnclient/ctl_table.h"
#include "rman2/oraconnect.h"
#include "rman2/pnoracle_config_flags.h"

namespace {

// Tracing follows one bit of debug::xflag[14], and every debug::msg in this file is guarded by it.
bool tracing() { return (debug::xflag[14] & 0x4000) != 0; }

// The assist's code for an RMAN run of an ad-hoc job that was cancelled.
const int assist_rman_cancelled = 6;
// The message version of the browse answer.
const unsigned browse_answer_version = 3;

}  // namespace

// ---- construction ----

ctl_supp pnoracle_ctl_sup::create_and_start_sup(const pidtype& pid, const widtype& wid,
                                                const pnoracle_config_flags& flags, ctl_table& table) {
    // Empty queue handles: the state makes its own send and receive queues.
    const ctl_statep state(
        new ctl_state(cidtype(ustring()), pid, wid, ustring(""), 0, ctl_queuep(), ctl_queuep()));
    // Both objects are filed in the table before either thread starts, so anything reaching them
    // through the table finds them as soon as the threads run.
    const ctl_supp supp(new pnoracle_ctl_sup(flags, table, state));
    table.set_sup(supp);
    const ctl_listenp listen(new ctl_listen(table, 0, false));
    table.set_listen(listen);
    supp->start();
    listen->start();
    return supp;
}

// flags and the table are kept as references, so both must outlive the supervisor; sup_table is
// the one used for send queues, manager lookups and new assists.
pnoracle_ctl_sup::pnoracle_ctl_sup(const pnoracle_config_flags& flags_, ctl_table& table_, ctl_statep statep_)
    : ctl_sup(flags_, table_, statep_),
      flags(flags_),
      osprocess_exitcode(EXIT_OK),
      already_sent_start_progress_pntar_message(false),
      is_restore(false),
      sup_table(table_) {
    setdesc(ustring("pnoracle_ctl_sup"));
    if (tracing()) debug::msg("pnoracle_ctl_sup::pnoracle_ctl_sup()");
}

pnoracle_ctl_sup::~pnoracle_ctl_sup() {
    if (tracing()) debug::msg("pnoracle_ctl_sup::~pnoracle_ctl_sup()");
    // The thread reads the members: it ends before they go. The assist goes
    // with the members (its destructor joins its thread).
    terminate();
}

void pnoracle_ctl_sup::body() {
    if (tracing()) debug::msg("pnoracle_ctl_sup::body() started");
    dequeue_loop();
    if (tracing()) debug::msg("pnoracle_ctl_sup::body() exiting");
}

// ---- work orders ----

bool pnoracle_ctl_sup::start_job(ctl_messagep mess, const char* handler, const char* starting,
                                 bool send_start_progress) {
    // Nothing in this class clears assistp, so once it is set every later work order is refused
    // here; the check and the assignment both run on the supervisor thread, so two work orders
    // cannot both pass.
    if (!assistp.isnull()) {
        if (tracing()) debug::msg("%s Already working on something!", handler);
        return false;
    }
    assistp = pnoracle_assistp(new pnoracle_assist(sup_table, flags, mess));
    if (tracing()) debug::msg("%s", starting);
    assistp->start();
    // check_start_progress_pntar reads the work order back from assistp, so the assist must
    // already be stored when it is called.
    if (send_start_progress) check_start_progress_pntar(mess);
    return true;
}

bool pnoracle_ctl_sup::process_snapup(ctl_messagep mess, ctl_queuep) {
    return start_job(mess, "pnoracle_ctl_sup::process_snapup()",
                     "pnoracle_ctl_sup::process_snapup() Starting pnoracle_snapup_assist", true);
}

bool pnoracle_ctl_sup::process_restore(ctl_messagep mess, ctl_queuep) {
    const bool started = start_job(mess, "pnoracle_ctl_sup::process_restore()",
                                   "pnoracle_ctl_sup::process_restore() Starting pnoracle_restore_assist", true);
    // Set only when this order started the job, so a restore refused while a snapup runs does not
    // stop cancel_job from cancelling the snapup's engine runs.
    if (started) is_restore = true;
    return started;
}

bool pnoracle_ctl_sup::process_validate(ctl_messagep mess, ctl_queuep) {
    return start_job(mess, "pnoracle_ctl_sup::process_restore(validate)()",
                     "pnoracle_ctl_sup::process_restore() Starting pnoracle_restore_assist(validate)", false);
}

void pnoracle_ctl_sup::check_start_progress_pntar(ctl_messagep) {
    // Sends at most once per process. The flag is set only when the send queue accepted the
    // message, so a failed post is tried again on the next workorder_status, which calls this
    // before sending progress.
    if (assistp.isnull() || already_sent_start_progress_pntar_message) return;
    const ctl_messagep workorder = assistp->get_original_workorderp();
    if (workorder.isnull()) return;
    const ctl_messagep start(new ctl_message(ctl_message::type(ctl_message::type::start_progress_pntar)));
    // A copy: the send thread writes out the child while the assist thread
    // reads the work order.
    start->set_arg_start_progress_pntar(workorder->clone(true));
    const ctl_queue::rettype r = sup_table.post_to_sendq(start, ctl_queuep());
    if (tracing())
        debug::msg("pnoracle_ctl_sup::check_start_progress_pntar() posted start_progress_pntar %s",
                   ctl_queue::rettype_image(r));
    already_sent_start_progress_pntar_message = r == ctl_queue::enqueued_ret;
}

// ---- progress and wrap-ups ----

bool pnoracle_ctl_sup::process_workorder_status(ctl_messagep mess, ctl_queuep) {
    // Progress is stored even before any job exists; the accumulator is then given an empty work
    // order.
    if (mess.isnull()) return false;
    if (!assistp.isnull()) {
        // Calling this here first retries a start notice whose earlier post failed, so it goes out
        // ahead of the job's progress.
        check_start_progress_pntar(mess);
        assistp->set_snapupcreatetime(mess);
    }
    if (tracing()) debug::msg("pnoracle_ctl_sup::process_workorder_status storing progress info");
    progress.store_progressinfo(mess);
    const ctl_messagep workorder = assistp.isnull() ? ctl_messagep() : assistp->get_original_workorderp();
    const ctl_messagep combined = progress.workorder_status_progress_ctl(workorder);
    // A null combined message means the accumulator has nothing to report; nothing is sent, and
    // the message still counts as handled.
    if (combined.isnull()) {
        if (tracing()) debug::msg("pnoracle_ctl_sup::process_workorder_status null progress message");
        return true;
    }
    const ctl_queue::rettype r = sup_table.post_to_sendq(combined, ctl_queuep());
    if (tracing()) {
        debug::msg("pnoracle_ctl_sup::process_workorder_status() posted progress %s", ctl_queue::rettype_image(r));
        debug::msg("pnoracle_ctl_sup::process_workorder_status new progress '%s'",
                   combined->simage(ustring("\n"), false, false).tostr());
    }
    return true;
}

bool pnoracle_ctl_sup::process_status_wrapup_summary(ctl_messagep mess, ctl_queuep) {
    if (assistp.isnull()) {
        if (tracing())
            debug::msg("pnoracle_ctl_sup::process_status_wrapup_summary() no assistant yet received summary!");
        return false;
    }
    if (mess.isnull()) return false;
    const bool aborted = assistp->is_aborted();
    if (!aborted) {
        int errorcode = 0;
        // Summaries are keyed by the engine's wid, so a second wrap-up for the same wid is
        // dropped; the early return also skips marking the session again.
        if (!assistp->summary.get_summary(mess->getwid(), errorcode).isnull()) {
            // An engine's manager sends its wrap-up again when it exits.
            if (tracing()) debug::msg("Summary already exists, ignoring ...");
            return true;
        }
        assistp->summary.store_status_wrapup_summary(mess);
    } else if (tracing()) {
        // After an abort the wrap-up is not stored, but the engine's session is still marked below
        // as having sent it.
        debug::msg("pnoracle_ctl_sup::process_status_wrapup_summary() ignoring summary %d", aborted ? 1 : 0);
    }
    if (tracing())
        debug::msg("pnoracle_ctl_sup::process_status_wrapup_summary() stored %d summaries",
                   assistp->summary.status_wrapup_summary_count());
    // The manager state is found by the message's key; a missing one is only reported.
    const ctl_statep engine = sup_table.lookup_manager_statep(mess->getkey());
    if (engine.isnull()) {
        if (tracing()) Out->msg(output::SEV_INFO, "Statep was null!!!");
    } else {
        engine->set_wrapup_sent(true);
    }
    return true;
}

bool pnoracle_ctl_sup::process_ctl_man_exit(ctl_messagep, ctl_queuep) {
    if (tracing()) debug::msg("pnoracle_ctl_sup::process_ctl_man_exit()");
    // A manager's exit changes nothing here; the answer is true only once a job exists.
    return !assistp.isnull();
}

// ---- cancel and the agent's link ----

void pnoracle_ctl_sup::cancel_job(const ustring& requester) {
    // Callers must have checked assistp, because it is dereferenced without a test.
    assistp->terminate();
    // A restore's engines are stopped by the assist through its channels.
    if (is_restore) return;
    if (tracing()) debug::msg("Cancelling ctl mans");
    // The keys are copied first and each manager is looked up again, so one removed in between is
    // skipped by the null check.
    const ortle::vector<ustring> keys = sup_table.mankeys();
    for (size_t i = 0; i < keys.size(); ++i) {
        const ctl_manp man = sup_table.lookup_manager(keys[i]);
        if (!man.isnull()) man->do_cancel(requester);
    }
}

void pnoracle_ctl_sup::close_recv_queue(const char* missing) {
    const ctl_queuep q = get_recv_queue();
    if (q.isnull()) {
        if (tracing()) debug::msg("%s", missing);
        return;
    }
    q->terminate(false);
}

bool pnoracle_ctl_sup::process_cancel(ctl_messagep mess, ctl_queuep) {
    if (tracing()) debug::msg("pnoracle_ctl_sup::process_cancel");
    if (job_finished) {
        // Handed out after the closing messages: the agent has the job's
        // exit code already, and the process keeps it.
        return true;
    }
    if (!assistp.isnull()) {
        Out->msg(output::SEV_INFO, "Cancel request received");
        // The requester text is the sender's plug-in id image, or empty when the message is null.
        cancel_job(mess.isnull() ? ustring() : mess->getpid().imagex());
    } else {
        Out->msg(output::SEV_INFO, "Cancel request received - no assistant");
        close_recv_queue("pnoracle_ctl_sup::process_cancel() null ctl_sup recv queue!");
    }
    // Set in both branches; exitcode_rule keeps EXIT_CANCELED over any later counts, so a
    // cancelled job still ends with it.
    osprocess_exitcode = EXIT_CANCELED;
    return true;
}

bool pnoracle_ctl_sup::process_disconnect_notify(ctl_messagep mess, ctl_queuep) {
    if (tracing()) debug::msg("pnoracle_ctl_sup::process_disconnect_notify");
    // A peer with a session of its own on this supervisor (its link is one
    // the listener filed) hung up: that is not the agent, and its link is
    // let go here.
    const ustring connkey = mess.isnull() ? ustring() : mess->get_conn_key();
    // Checked first, so a peer's hang-up is never taken for the agent's, whether before, during or
    // after a job.
    if (!connkey.isempty() && !sup_table.remove_connection(connkey).isnull()) {
        if (tracing()) debug::msg("pnoracle_ctl_sup::process_disconnect_notify link '%s' ended", connkey.tostr());
        return true;
    }
    if (job_finished) {
        // The agent may hang up once it has the final summary.
        return true;
    }
    if (assistp.isnull() && !flags.taskid.isempty()) {
        // A command-line run brings its own work order: an agent that cannot
        // be reached does not stop it.
        Out->msg(output::SEV_INFO, "Connection to the agent lost - no assistant");
        return true;
    }
    if (assistp.isnull()) {
        // Nobody is left to send a work order.
        Out->msg(output::SEV_INFO, "Connection to the agent lost - no assistant");
        osprocess_exitcode = EXIT_CONNECT;
        close_recv_queue("pnoracle_ctl_sup::process_disconnect_notify() null ctl_sup recv queue!");
        return true;
    }
    Out->msg(output::SEV_INFO, "Connection to the agent lost");
    // The requester text "pnagent" is passed to every engine cancel caused by the lost link.
    cancel_job(ustring("pnagent"));
    osprocess_exitcode = EXIT_CANCELED;
    return true;
}

// ---- the end of the job ----

int pnoracle_ctl_sup::exitcode_rule(int current, ctl_message::type::message_type kind, uint64_t n, uint64_t c,
                                    uint64_t v, int e, bool adhoc) {
    // Checks run in this order and the first match wins. Example with current 0, e 0, a scheduled
    // snapup, v 2 and n 3: c 1 gives EXIT_OK_WITH_ERRORS, c 3 gives 1, and c 0 gives current, 0. A
    // scheduled snapup with v 0 gives EXIT_MISC before the counts are looked at.
    if (current == EXIT_CANCELED) return current;
    if (e == assist_rman_cancelled) return EXIT_CANCELED;
    // An e of EXIT_OK_WITH_ERRORS only survives when no target failed; once c is above zero, the
    // counts decide.
    const int code = e == EXIT_OK_WITH_ERRORS ? static_cast<int>(EXIT_OK_WITH_ERRORS) : current;
    if (kind == ctl_message::type::snapup && v == 0 && !adhoc) return EXIT_MISC;
    if (n == 0) return EXIT_MISC;
    if (c == 0) return code;
    // A single target that failed ends with EXIT_MISC rather than the all-failed 1.
    if (n == 1) return EXIT_MISC;
    return c == n ? 1 : static_cast<int>(EXIT_OK_WITH_ERRORS);
}

bool pnoracle_ctl_sup::process_ctl_assist_exit(ctl_messagep, ctl_queuep) {
    if (tracing()) debug::msg("pnoracle_ctl_sup::process_ctl_assist_exit() received");
    // Without a job there is nothing to close, and the message counts as refused.
    if (assistp.isnull()) return false;
    const uint64_t n = assistp->subworkorder_count();
    const uint64_t c = assistp->get_cancelled_or_aborted_targets_count();
    const uint64_t v = assistp->get_snapview_targets_count();
    const int e = assistp->get_errorcode();
    const ctl_messagep workorder = assistp->get_original_workorderp();
    // Checked before job_finished is set, so without a work order a later cancel or lost link
    // still takes effect.
    if (workorder.isnull()) {
        Out->msg(output::SEV_ERR, "Original workorder missing.");
        return false;
    }
    job_finished = true;
    // The final summary is filed under sub-order 0 of the work order's wid.
    const widtype snapview_wid = workorder->getwid().subwid(0);
    osprocess_exitcode =
        exitcode_rule(osprocess_exitcode, workorder->gettype().ty, n, c, v, e, !flags.taskid.isempty());
    Out->msg(output::SEV_DEBUG, "wrapup: n_insnapview %lu exitcode %lu", static_cast<unsigned long>(v),
             static_cast<unsigned long>(osprocess_exitcode));

    const ctl_messagep final_summary = assistp->summary.add_summaries(
        workorder, snapview_wid, assistp->get_sessionid_string(), true, osprocess_exitcode, xml_messagep(), false);
    Out->msg(output::SEV_INFO, "Final summary generated subwork %d, cancelled/aborted %d, snapview %d, exitcode %d",
             static_cast<int>(n), static_cast<int>(c), static_cast<int>(v), osprocess_exitcode);
    // The final summary is posted before stop_progress_pntar on the same send queue, which keeps
    // the order the header lists.
    ctl_queue::rettype r = sup_table.post_to_sendq(final_summary, ctl_queuep());
    if (tracing())
        debug::msg("pnoracle_ctl_sup::process_status_wrapup_summary() posted final summary %s",
                   ctl_queue::rettype_image(r));

    const ctl_messagep stop(new ctl_message(ctl_message::type(ctl_message::type::stop_progress_pntar)));
    stop->set_arg_stop_progress_pntar(workorder->getpid(), workorder->getwid());
    r = sup_table.post_to_sendq(stop, ctl_queuep());
    if (tracing())
        debug::msg("pnoracle_ctl_sup::process_workorder_status() posted stop_progress_pntar %s",
                   ctl_queue::rettype_image(r));

    // Gives the agent time to take the closing messages; a process cancel
    // ends the wait.
    if (flags.afterfinalwrapupdelaysecs > 0)
        uapp::sleep(static_cast<unsigned>(flags.afterfinalwrapupdelaysecs) * 1000u);
    close_recv_queue("pnoracle_ctl_sup::process_assist_exit() null ctl_sup recv queue!");
    return true;
}

// ---- browsing ----

bool pnoracle_ctl_sup::process_browse_contents(ctl_messagep mess, ctl_queuep reply) {
    if (mess.isnull()) return false;
    Out->msg(output::SEV_DEBUG, "Pnoracle:process_browse_contents");
    pidtype pid;
    ustring path;
    mess->get_arg_browse_contents(pid, path);
    // count stays -1 unless the database list is read.
    long count = -1;
    xml_messagev list;
    if (!path.isempty()) {
        // Only the top level, the list of databases, can be browsed.
        Out->msg(output::SEV_ERR, "Attempt to browse into Oracle database '%s'", path.tostr());
    } else if (pid.kind() == pidtype::oracle_rman) {
        // oraconnect is a temporary built for this one call.
        count = oraconnect().get_browselist(list);
    } else {
        Out->msg(output::SEV_ERR, "Plugin mismatch %d versus %d", pid.kind(), static_cast<int>(pidtype::oracle_rman));
    }
    // The request message itself becomes the answer: it is filled in place and queued to the reply
    // queue it came with.
    mess->set_res_browse_contents(pid, path, static_cast<int>(count), true, 0, list, ustring(), browse_answer_version,
                                  encodings::env_locale_cs(), false, ustring(), ustring(), true);
    if (tracing())
        debug::msg("pnoracle_ctl_sup::process_browse_contents returning: %s",
                   mess->simage(ustring("\n"), false, false).tostr());
    const bool queued = enqueue_response(mess, reply);
    if (tracing()) debug::msg("pnoracle_ctl_sup::process_browse_contents enqueue returned %d", queued ? 1 : 0);
    return queued;
}
