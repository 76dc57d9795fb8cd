/*
 * Runs one job of the Oracle plug-in on the assist's own thread and always ends by posting
 * ctl_assist_exit. body() checks that the work order belongs to this plug-in and parses it, then
 * run_work_order() settles the databases (a restore expands them through the browse engine), takes
 * the database locks and runs the start hook. It then makes one pass per database through
 * run_job(), which calls a scripted job when one is set and the assist's own job otherwise, and
 * closes the channels after each pass. Cancelled and aborted databases are counted on the way, and
 * a backup's final view is made before the end hook. terminate() runs on the supervisor's thread
 * and reaches the job only through the atomic `terminated` flag and the channel slots, which it
 * reads under slots_mut.
 */
#include "rman2/pnoracle_assist.h"

#include <cstdlib>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/sslcertificate.h"
#include "common/threads/threadbase.h"
#include "common/xml/ctlids.h"
#include "pnclient/ctl_table.h"
#include "pnclient/subscript.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_info.h"
#include "rman2/pnoracle_multiprocesslock.h"
#include "rman2/pnoracle_util.h"

namespace {

using kindtype = ctl_message::type::message_type;

// The one function every pause goes through, both the lock waits and the channel pauses. It is
// atomic so that a swap from another thread is seen whole by a running job.
std::atomic<pnoracle_assist::sleepfn> sleeper{&threadbase::threadsleep};
// Default per-pass wait in milliseconds. set_pass_wait_ms keeps it at 1 or more.
std::atomic<unsigned int> pass_wait{1000};

// Trace lines are gated on bit 0x8000 of debug word 14.
bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// The name of a list entry, or an empty one past its end (an ad-hoc pass
// may have no target).
ustring entry(const stringlist& list, size_t i) {
    return i < static_cast<size_t>(list.size()) ? list[i] : ustring("");
}

// The first script of a hook, for messages.
ustring first_script(const stringlist& hook) { return hook.isempty() ? ustring("") : hook[0]; }

// The SBT command that tells a channel's library to give up.
pnmessagep cancel_message() { return pnmessagep(new pnmessage(SBTSOCK_CANCEL, ustring("server"), ustring())); }

}  // namespace

// A null argument puts threadsleep back, so sleeper never holds null and pause() can always call
// through it. The answer is the function that was in place before.
pnoracle_assist::sleepfn pnoracle_assist::setsleepfn(sleepfn f) {
    return sleeper.exchange(f != nullptr ? f : &threadbase::threadsleep);
}

// A request of 0 is stored as 1. The answer is the previous value.
unsigned int pnoracle_assist::set_pass_wait_ms(unsigned int ms) { return pass_wait.exchange(ms < 1 ? 1 : ms); }

unsigned int pnoracle_assist::pass_wait_ms() { return pass_wait.load(); }

// Loads the sleep function on every call, so a swap takes effect from the next pause onward.
void pnoracle_assist::pause(unsigned int ms) { sleeper.load()(ms); }

// For example, "wid 12" becomes "wid_12".
ustring sanify_string(const ustring& str) { return str.replace(' ', '_'); }

void showstat(bool isnull, const char* name) {
    if (!tracing()) return;
    if (isnull)
        debug::msg("pnoracle_assist::pnoracle_assist - %s is NULL", name);
    else
        debug::msg("pnoracle_assist::pnoracle_assist - %s is not NULL", name);
}

// Keeps references to table and flags, so both must outlive the assist. man_sequence starts at 1,
// and the thread is not started here.
pnoracle_assist::pnoracle_assist(ctl_table& table_, const pnoracle_config_flags& flags_, ctl_messagep workorder)
    : threadbase(ustring("pnoracle_assist")),
      table(table_),
      flags(flags_),
      original_workorderp(workorder),
      expanded_targets_count(0),
      cancelled_or_aborted_targets_count(0),
      snapview_targets_count(0),
      snapup_create_time(0),
      terminated(false),
      aborted(false),
      errorcode(0),
      slots_mut(false),
      port_number(0),
      man_sequence(1),
      link_to_last_backup(false) {}

// Joining first keeps body() from touching members that are being destroyed.
pnoracle_assist::~pnoracle_assist() {
    if (tracing()) debug::msg("~pnoracle_assist()");
    // body() works on the members: it must be over before they go.
    wait();
}

void pnoracle_assist::assist_exit() const {
    // Without a work order, the exit message carries a default wid so that the supervisor still
    // hears of the end.
    const widtype wid = original_workorderp.isnull() ? widtype() : original_workorderp->getwid();
    const ctl_messagep mess(new ctl_message(ctl_message::type(ctl_message::type::ctl_assist_exit)));
    mess->ctl_assist_exit_message(wid.image(true));
    table.post_to_sup(mess, ctl_queuep());
}

void pnoracle_assist::terminate() {
    terminated.store(true);
    if (tracing()) debug::msg("pnoracle_assist::terminate() set terminated!");
    // One cancel message is built and queued on every set slot.
    const pnmessagep pn_msg = cancel_message();
    // Every slot, not only the first no_of_channels: the job changes that
    // option while it runs, and a slot once set stays set.
    condscope hold(slots_mut, true);
    for (int i = 0; i < max_channels; ++i) {
        if (!pncon[i].isnull()) {
            const int retval = pncon[i]->enqueue_send_msg(pn_msg);
            if (tracing())
                debug::msg("pnoracle_assist::terminate() - pncon[%d]->enqueue_send_msg(pn_msg) retval: %d", i, retval);
        }
        if (!pncon1[i].isnull()) {
            const int retval = pncon1[i]->enqueue_send_msg(pn_msg);
            if (tracing())
                debug::msg("pnoracle_assist::terminate() - pncon1[%d]->enqueue_send_msg(pn_msg) retval: %d", i,
                           retval);
        }
    }
}

// Answers from the stored work order only and ignores its argument.
ctl_message::type::message_type pnoracle_assist::get_worktype(ctl_messagep) const {
    if (original_workorderp.isnull()) return ctl_message::type::none;
    return original_workorderp->gettype().ty;
}

// Each missing step (no status, no progress element, no "snapctime") returns without changing the
// stored time. The store is atomic because this runs on the supervisor's thread.
void pnoracle_assist::set_snapupcreatetime(ctl_messagep workorder_status) {
    if (workorder_status.isnull()) return;
    xml_messagep progress;
    bool wrapup_sent = false;
    if (!workorder_status->get_res_workorder_status(progress, wrapup_sent) || progress.isnull()) return;
    if (!progress->defined(ustring("snapctime"))) return;
    snapup_create_time.store(progress->getstring(ustring("snapctime")).touint64());
}

void pnoracle_assist::body() {
    if (tracing()) debug::msg("Starting pnoracle_assist::body()");
    if (original_workorderp.isnull()) {
        // Nothing to read: the supervisor still learns that the job is over.
        Out->msg(output::SEV_ERR, "Cannot process null workorder");
        errorcode = errorcode_refused;
        assist_exit();
        return;
    }
    Out->msg(output::SEV_DEBUG, "workorder: %s",
             original_workorderp->simage(ustring("\n"), true, false).tostr());

    // ---- the work order must be ours ----
    const pidtype pid = original_workorderp->getpid();
    const pidtype this_plugin(pidtype::my_os, pidtype::oracle_rman);
    // Only the number part of the plug-in id is compared. Any mismatch refuses the job with code
    // 152.
    if (pid.number() != this_plugin.number()) {
        errorcode = errorcode_refused;
        Out->msg(output::SEV_ERR, "Plugin mismatch");
        assist_exit();
        return;
    }

    // ---- its lists, and its flags into the options ----
    stringlist targets;
    stringlist excludes;
    stringlist includes;
    // The parse fills the three lists and also writes the work order's flags into runflags.
    const workorderp view(new workorder(original_workorderp));
    if (view->parse(pid.number(), targets, excludes, includes, runflags) != 0 || view->has_error()) {
        Out->msg(output::SEV_ERR, "Error found in workorder!");
        errorcode = errorcode_refused;
        assist_exit();
        return;
    }
    run_work_order(view, targets);
    if (tracing()) debug::msg("Exiting pnoracle_assist::body()");
}

void pnoracle_assist::run_work_order(const workorderp& view, const stringlist& targets) {
    const cidtype cid = original_workorderp->getcid();
    const pidtype pid = original_workorderp->getpid();
    const widtype wid = original_workorderp->getwid();

    // The tool's own flag file wins over the work order's flags.
    runflags.read_tool_config_only(uapp::tool_pnoracle);

    if (flags.debuginfo) {
        Out->msg(output::SEV_INFO, "cid:%s", flags.clientid.tostr());
        Out->msg(output::SEV_INFO, "controlport=%d", flags.controlport);
        // The session ticket is masked in the log and shown only as present or absent.
        Out->msg(output::SEV_INFO, "sessionticket=%s", flags.sessionticket.isempty() ? "" : "*****");
        Out->msg(output::SEV_INFO, "cid=%s", cid.image().tostr());
        Out->msg(output::SEV_INFO, "targets=%s", targets.isempty() ? "" : targets.image(' ', targets.size()).tostr());
        Out->msg(output::SEV_INFO, "maxstreams=%d", flags.maxstreams);
        Out->msg(output::SEV_INFO, "no_of_channels=%d", flags.no_of_channels);
        Out->msg(output::SEV_INFO, "ctlusessl=%d", flags.ctlusessl ? 1 : 0);
    }
    for (int i = 0; i < targets.size(); ++i)
        Out->msg(output::SEV_INFO, "target[%d]=%s", i, targets[static_cast<size_t>(i)].tostr());

    sessionid_string = view->get_sessionticket_attr(ctl_message::attr::id);
    // The kind comes from the stored work order; the argument plays no part.
    const kindtype kind = get_worktype(ctl_messagep());
    int session_sequence = 1;
    // A task id marks the job as ad-hoc: one pass on flags.prefix instead of one per database.
    const bool adhoc = !flags.taskid.isempty();

    // Each part passes through adhoc_name_part, so the name stays one file in vardir. For example,
    // vardir "/v", wid "w1", task "t/2" and operation "snapup" give
    // "/v/w1-taskid-t_2-snapup-Oracle.log".
    if (adhoc)
        runflags.adhoclogfile = flags.vardir + "/" + adhoc_name_part(wid.image(true)) + "-taskid-" +
                                adhoc_name_part(flags.taskid) + "-" + adhoc_name_part(flags.operation_type) +
                                "-Oracle.log";

    // ---- the databases: what the passes work on, and what gets locked ----
    stringlist real_targets;
    stringlist lock_names;
    stringlist view_list;
    // A restore's real targets are control-file pieces found by browsing the backup. view_list
    // keeps every visible file the browse listed.
    if (kind == ctl_message::type::restore) {
        view_list = run_expand_restore_targets(targets, real_targets);
        // Point-in-time recovery is allowed for one database only. A refusal counts every expanded
        // target as cancelled.
        if (flags.pit_mode != 0 && real_targets.size() > 1) {
            errorcode = errorcode_refused;
            Out->msg(output::SEV_ERR,
                     "Point-in-time recovery method is not supported for multiple target restores.");
            expanded_targets_count = static_cast<uint64_t>(real_targets.size());
            cancelled_or_aborted_targets_count = expanded_targets_count;
            assist_exit();
            return;
        }
        // A restore locks by database name, taken from each piece path's target_server, not by the
        // piece path itself.
        for (int i = 0; i < real_targets.size(); ++i) {
            pnoracle_info scratch;
            ustring path = real_targets[static_cast<size_t>(i)];
            pnoracle_util::parse_sid(path, scratch);
            lock_names.push_back(scratch.target_server);
        }
        if (tracing())
            for (int i = 0; i < view_list.size(); ++i)
                debug::msg("%d: %s", i, view_list[static_cast<size_t>(i)].tostr());
    } else {
        // Every other kind works on, and locks, the work order's targets as they are.
        real_targets = targets;
        lock_names = targets;
    }

    // A database name becomes a lock file's name, and the channels index
    // fixed arrays: neither may leave its bounds.
    const int channels = flags.no_of_channels == 0 ? flags.maxstreams : flags.no_of_channels;
    bool valid = channels <= max_channels;
    for (int i = 0; valid && i < lock_names.size(); ++i)
        valid = pnoracle_multiprocesslock::valid_name(lock_names[static_cast<size_t>(i)]);
    if (!valid) {
        Out->msg(output::SEV_ERR, "Error found in workorder!");
        errorcode = errorcode_refused;
        assist_exit();
        return;
    }
    expanded_targets_count = static_cast<uint64_t>(real_targets.size());

    // ---- the database locks, held to the end of the job ----
    const ustring lockdir = flags.vardir;
    pnoracle_multiprocesslock locks(lock_names, lockdir);
    // Each refused attempt ends the job at once unless it is a backup. A backup waits after
    // attempts 0 through 9 and gives up when attempt 10 is refused, 24 minutes of waiting in all
    // by default (2+3+0+1+6, twice).
    for (int k = 0; !locks.checkandobtainlock(flags.lockfiles); ++k) {
        // Only a backup waits for another job to finish with a database.
        if (k >= max_lock_waits || kind != ctl_message::type::snapup) {
            Out->msg(output::SEV_ERR, "You cannot run multiple backup or restore operations on the same database.");
            cancelled_or_aborted_targets_count = expanded_targets_count;
            errorcode = errorcode_refused;
            assist_exit();
            return;
        }
        // 2, 3, 0, 1, 6 minutes, twice.
        sleeper.load()(static_cast<unsigned>(((k % 5) ^ 2) * 60 * 1000));
    }

    // Left at 0 by the work order, the channel count falls back to maxstreams.
    if (runflags.no_of_channels == 0) runflags.no_of_channels = flags.maxstreams;
    // Too many channels only draws a warning; the job still runs.
    if (flags.no_of_channels > flags.max_recommended_streams)
        Out->msg(output::SEV_WARN,
                 "<0000> You requested %d concurrent channels. The recommended maximum number of concurrent "
                 "channels is %d.",
                 flags.no_of_channels, flags.max_recommended_streams);

    if (!flags.run_at_start.isempty()) {
        debug::msg("runflags.run_at_start with Filename = %s", first_script(flags.run_at_start).tostr());
        // With this clause, a failing start script answers exit_this_process, and the job then
        // ends with every database counted cancelled.
        if (flags.run_at_start_pn_exit) runflags.run_at_start_clauses.push_back(ustring("exit-on-error"));
        if (run_at_start_script(original_workorderp) == subscript::exit_this_process) {
            end_by_script();
            return;
        }
    }

    // One pass per real target, or exactly one for an ad-hoc request.
    size_t passes = static_cast<size_t>(real_targets.size());
    if (adhoc) {
        passes = 1;
        expanded_targets_count = 1;
        // The ad-hoc job uses TLS on the control port only when certificates are present.
        runflags.ctlusessl = sslcertificate().has_certificates(true);
    }

    // ---- one pass per database ----
    const pidtype hidden(pidtype::my_os, pidtype::oracle_rman_hidden);
    for (size_t i = 0; i < passes; ++i) {
        pnoracle_info info(flags.bindir, flags.vardir, flags.sysdir, flags.ctlusessl);
        info.widpidcid(wid, adhoc ? pid : hidden, cid);
        // Blanks in the id string would break the file and key names built from it.
        info.widpid = sanify_string(info.widpid);
        // Session numbers go on from the previous pass; the copy back at the end of the pass
        // carries them forward.
        info.sessionid = session_sequence;
        // Past the end of the list, entry() gives an empty name rather than reading out of range.
        const ustring target = adhoc ? flags.prefix : entry(real_targets, i);
        const ustring lock_name = entry(lock_names, i);
        const ctl_messagep target_order = run_create_new_workorder(target);
        info.set_workorderp(target_order);
        info.set_target(target);
        info.snapview_list = view_list;

        if (!flags.run_before_database.isempty()) {
            const ustring script = first_script(flags.run_before_database);
            // The before-database hook applies only to backups and restores. For any other kind it
            // logs an error and the job still runs.
            if (kind == ctl_message::type::snapup || kind == ctl_message::type::restore) {
                debug::msg("Calling run-before-database with Filename = %s , target = %s ", script.tostr(),
                           lock_name.tostr());
                const int action = run_before_database_script(target_order, lock_name);
                if (action == subscript::exit_this_process) {
                    end_by_script();
                    return;
                }
                if (action == subscript::skip_next_target) {
                    Out->msg(output::SEV_ERR, "run-before-database script %s requested target '%s' be skipped",
                             script.tostr(), lock_name.tostr());
                    // A skipped database counts as cancelled, skips the after hook, and leaves the
                    // session number unchanged.
                    ++cancelled_or_aborted_targets_count;
                    continue;
                }
            } else {
                Out->msg(output::SEV_ERR, "Message is not of a valid workorder message type for target '%s'.",
                         info.target_server.tostr());
            }
        }

        const int result = run_job(kind, adhoc, info);
        // job_absent comes from a kind with no job, such as validate. The whole work order then
        // ends with code 157.
        if (result == job_absent) {
            // validate, or a kind whose job this program lacks: refused, and
            // every database with it.
            Out->msg(output::SEV_ERR, "pnoracle_assist:body - invalid request");
            errorcode = errorcode_no_job;
            cancelled_or_aborted_targets_count = expanded_targets_count;
            assist_exit();
            return;
        }
        // Channels are closed after every pass, before the result is judged. This holds even for
        // failed passes.
        close_channels(kind, adhoc, result);

        bool stop = false;
        if (result != 0) {
            // Result 1 is a cancellation. Any other failure reports the job's errstring.
            const ustring reason = result == 1 ? ustring("Terminated by Administrator") : errstring;
            const char* operation = kind == ctl_message::type::snapup ? "Snapup"
                                    : flags.recover_corrupted_blocks ? "Block corruption check"
                                                                     : "Restore";
            Out->msg(output::SEV_ERR, "%s of %s aborted due to %s", operation, target.tostr(), reason.tostr());
            ++cancelled_or_aborted_targets_count;
            // A pass that fails after a cancel is left to the terminated branch below, so the
            // exit-on-errors message is not logged for it.
            if (!terminated.load() && flags.exit_on_errors) {
                Out->msg(output::SEV_INFO, "Exiting due to error in %s of %s (--exit-on-errors option used)",
                         operation, entry(real_targets, i).tostr());
                stop = true;
            }
        }
        if (!stop && terminated.load()) {
            Out->msg(output::SEV_INFO, "Terminating all operations");
            stop = true;
        }
        if (stop) {
            // The databases never started did not get backed up either.
            cancelled_or_aborted_targets_count += static_cast<uint64_t>(passes - i - 1);
            break;
        }

        if (!flags.run_after_database.isempty()) {
            debug::msg("Calling run-after-database with Filename = %s for target = %s",
                       first_script(flags.run_after_database).tostr(), info.target_server.tostr());
            if (run_after_database_script(target_order, info.target_server) == subscript::exit_this_process) {
                end_by_script();
                return;
            }
        }
        // The job may have advanced info.sessionid; the next pass starts from there.
        session_sequence = info.sessionid;
    }

    // ---- wrap-up ----
    if (!adhoc) {
        // Also reached by a restore whose browse found no pieces. It is logged only, with no
        // result code set.
        if (expanded_targets_count == 0) {
            Out->msg(output::SEV_ERR, "No valid targets found. Aborting the operation");
        } else {
            int view_result = 0;
            if (kind == ctl_message::type::snapup) {
                // A backup of one database that was cancelled or aborted gets a hidden view.
                const bool hidden_view = expanded_targets_count == 1 && cancelled_or_aborted_targets_count != 0;
                snapview_targets_count = static_cast<uint64_t>(run_make_snapview(hidden_view, view_result));
            }
            // dup_list is filled by the snapview step; the scripted seam receives it by reference.
            if (!dup_list.isempty()) {
                Out->msg(output::SEV_ERR,
                         "Duplicate entires found in backup.. Please do a full backup before doing an incremental "
                         "backup.");
                errorcode = errorcode_refused;
            }
            // A failed view still leaves the data backed up, but the job's result becomes 152.
            if (view_result == errorcode_refused) {
                Out->msg(output::SEV_ERR,
                         "Failed to create the snapview. However, the database data has been successfully backed up "
                         "and is marked as a hidden backup. Restore is available through CLI only. See the plug-in "
                         "documentation for information about restoring hidden backups.");
                errorcode = errorcode_refused;
            }
        }
    }

    // Also runs after a loop that stopped early on an error or a cancel.
    if (!flags.run_at_end.isempty()) {
        debug::msg("runflags.run_at_end with Filename = %s", first_script(flags.run_at_end).tostr());
        if (flags.run_at_end_pn_exit) runflags.run_at_end_clauses.push_back(ustring("exit-on-error"));
        if (run_at_end_script(original_workorderp) == subscript::exit_this_process) {
            end_by_script();
            return;
        }
    }
    // The single normal end: the exit is posted only after every counter and code is written.
    assist_exit();
}

// Counts every expanded target as cancelled before posting the exit. The end hook is not run.
void pnoracle_assist::end_by_script() {
    cancelled_or_aborted_targets_count = expanded_targets_count;
    assist_exit();
}

// Closes the listener, pauses, then closes each channel slot up to min(no_of_channels, 255) and
// pauses after each one. For example, 2 channels take 3 pauses, 3000 ms at the default wait. The
// slots keep their handles after closing.
void pnoracle_assist::close_channels(kindtype kind, bool adhoc, int result) {
    close_socket();
    pause(pass_wait_ms());
    const int channels = flags.no_of_channels < max_channels ? flags.no_of_channels : max_channels;
    for (int i = 0; i < channels; ++i) {
        // The second array is walked only for a restore; for other kinds its row is left null and
        // skipped.
        pnconnectp* rows[2] = {&pncon[i], kind == ctl_message::type::restore ? &pncon1[i] : nullptr};
        const char* names[2] = {"pncon", "pncon1"};
        for (int row = 0; row < 2; ++row) {
            if (rows[row] == nullptr || rows[row]->isnull()) continue;
            pnconnectp& con = *rows[row];
            // The cancel is sent only for a failed ad-hoc pass. Other jobs just close the channel.
            if (adhoc && result != 0) {
                // The user's RMAN session learns that the request failed.
                const int retval = con->enqueue_send_msg(cancel_message());
                if (tracing())
                    debug::msg("pnoracle_assist::body - %s[%d]->enqueue_send_msg(pn_msg) retval: %d", names[row], i,
                               retval);
            }
            // Waiting after close means the connection has finished before the next channel or
            // pass starts.
            con->close();
            con->wait();
        }
        pause(pass_wait_ms());
    }
    debug::msg("pnoracle_assist::body - done close socket channels=%d", flags.no_of_channels);
}

// ---- the job operations, through the scripted seam when it has them ----

int pnoracle_assist::run_job(kindtype kind, bool adhoc, pnoracle_info& info) {
    // A scripted function that is set replaces the assist's own job for that case. Kinds other
    // than snapup and restore match no branch and return job_absent.
    const scripted_jobs::jobfn* fn = nullptr;
    int result = job_absent;
    if (kind == ctl_message::type::snapup && adhoc) {
        debug::msg("pnoracle_assist::body -  message type adhoc_request snapup");
        fn = scripted != nullptr && scripted->adhoc_request ? &scripted->adhoc_request : nullptr;
        if (fn == nullptr) result = assist_adhoc_request(info);
    } else if (kind == ctl_message::type::snapup) {
        debug::msg("pnoracle_assist::body -  message type snapup");
        fn = scripted != nullptr && scripted->snapup ? &scripted->snapup : nullptr;
        if (fn == nullptr) result = assist_snapup(info);
    } else if (kind == ctl_message::type::restore && adhoc) {
        debug::msg("pnoracle_assist::body -  message type adhoc_request restore");
        fn = scripted != nullptr && scripted->adhoc_request ? &scripted->adhoc_request : nullptr;
        if (fn == nullptr) result = assist_adhoc_request(info);
    } else if (kind == ctl_message::type::restore) {
        if (tracing()) debug::msg("pnoracle_assist::body - message type restore");
        Out->msg(output::SEV_INFO, "Processing %s", info.target_server.tostr());
        fn = scripted != nullptr && scripted->restore ? &scripted->restore : nullptr;
        if (fn == nullptr) result = assist_restore(info);
    }
    // A scripted job may write errstring and errorcode directly, just as the own jobs do.
    if (fn != nullptr) result = (*fn)(info, errstring, errorcode);
    return result;
}

// Uses the scripted expansion when it is set, and the browse-engine lookup on the stored work
// order otherwise.
stringlist pnoracle_assist::run_expand_restore_targets(const stringlist& targets, stringlist& expanded) {
    if (scripted != nullptr && scripted->expand_restore_targets)
        return scripted->expand_restore_targets(targets, expanded);
    return expand_restore_targets(original_workorderp, targets, expanded);
}

// Uses the scripted work-order builder when it is set, and the single-target create_new_workorder
// otherwise.
ctl_messagep pnoracle_assist::run_create_new_workorder(const ustring& target) {
    if (scripted != nullptr && scripted->create_new_workorder) return scripted->create_new_workorder(target);
    return create_new_workorder(target);
}

// The scripted view receives dup_list so that it can report duplicates the way the own
// make_snapview does.
size_t pnoracle_assist::run_make_snapview(bool hidden, int& retcode) {
    if (scripted != nullptr && scripted->make_snapview) return scripted->make_snapview(hidden, retcode, dup_list);
    return make_snapview(hidden, retcode);
}
