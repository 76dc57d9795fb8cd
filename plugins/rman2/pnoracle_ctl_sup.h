// The Oracle plug-in's supervisor: the thread that takes every control
// message addressed to the plug-in (from the agent through the call-home
// link, and from the control managers of the engine runs) off one receive
// queue. It turns the first snapup, restore or validate work order into the
// one job of the process (an assist thread), tells the agent when the job's
// progress starts, merges the engines' progress into one status for the
// agent's work order, keeps the engines' wrap-ups, answers the agent's
// browse requests and passes a cancel on. When the assist reports its end it
// decides the process exit code, sends the final summary and the end of
// progress, and closes its own receive queue, which ends the thread and so
// the process.
//
// What a job sends to the agent, in order: start_progress_pntar (once, with
// the work order; not for validate), any number of combined
// workorder_status, the final status_wrapup_summary, stop_progress_pntar.
// A cancel or a lost agent link without a job sends nothing.
//
// Threads: every handler runs on the supervisor thread, one message at a
// time; the fields are touched only there (the main thread reads the exit
// code after joining the thread). The assist thread runs beside it: the
// supervisor cancels it, gives it the backup's creation time, stores
// wrap-ups in its accumulator and reads its counters only after the assist
// has posted ctl_assist_exit.
#pragma once

#include <cstdint>

#include "common/memory/safepool.h"
#include "common/xml/ctlids.h"
#include "pnclient/ctl_sup.h"
#include "pnclient/plugin_progress_accum.h"
#include "rman2/pnoracle_assist.h"

class ctl_table;
class pnoracle_config_flags;

class pnoracle_ctl_sup : public ctl_sup {
public:
    // ---- construction ----
    // A supervisor with its own session (own send and receive queues) for
    // pid and wid, registered in table with a control listener for local
    // peers on a port the system chooses; both threads running. Never
    // empty.
    static ctl_supp create_and_start_sup(const pidtype& pid, const widtype& wid, const pnoracle_config_flags& flags,
                                         ctl_table& table);
    // Not started; exit code 0, no job.
    pnoracle_ctl_sup(const pnoracle_config_flags& flags, ctl_table& table, ctl_statep statep);
    // Ends the thread (ctl_sup::terminate), then releases the assist.
    ~pnoracle_ctl_sup() override;

    // ---- the thread ----
    // The dispatch loop until the receive queue is terminated and drained.
    void body() override;

    // ---- handlers ----
    // The top level of the browse tree: the local databases. A path or a
    // foreign plug-in kind gets an answer without items (maxelems -1).
    bool process_browse_contents(ctl_messagep mess, ctl_queuep reply) override;
    // Keeps the first wrap-up of each engine run for the final summary
    // (none once the job is aborted) and marks its session wrap-up sent.
    // False before any job.
    bool process_status_wrapup_summary(ctl_messagep mess, ctl_queuep reply) override;
    // With a job: cancels it (and, unless it is a restore, every engine
    // run). Without: ends the supervisor. Exit code 163 either way; a
    // cancel that comes after the job's end changes nothing.
    bool process_cancel(ctl_messagep mess, ctl_queuep reply) override;
    // The first work order starts the job; every later one is refused
    // (false). A validate sends no start_progress_pntar.
    bool process_snapup(ctl_messagep mess, ctl_queuep reply) override;
    bool process_restore(ctl_messagep mess, ctl_queuep reply) override;
    bool process_validate(ctl_messagep mess, ctl_queuep reply) override;
    // Stores one engine run's progress and sends the agent the progress of
    // the whole job.
    bool process_workorder_status(ctl_messagep mess, ctl_queuep reply) override;
    bool process_ctl_man_exit(ctl_messagep mess, ctl_queuep reply) override;
    // The link to the agent is gone: before a job the supervisor ends with
    // 158 (nobody is left to send a work order), except in a command-line
    // run (taskid set), whose work order comes from the command line;
    // during a job it takes the cancel path. A notify naming a link in the
    // control table comes from a peer the listener accepted (SCC,
    // dto_import): its link is removed and nothing else changes.
    bool process_disconnect_notify(ctl_messagep mess, ctl_queuep reply) override;
    // The job is over: the exit code, the final summary and the end of
    // progress for the agent, the wait of afterfinalwrapupdelaysecs (ended
    // early by a process cancel), then the receive queue is closed.
    bool process_ctl_assist_exit(ctl_messagep mess, ctl_queuep reply) override;

    // Sends start_progress_pntar with the job's work order once the send
    // queue has taken one; nothing without a job. The argument is unused.
    void check_start_progress_pntar(ctl_messagep unused);

    // ---- results ----
    int get_osprocess_exitcode() const override { return osprocess_exitcode; }
    // The job's assist; empty before the first work order.
    pnoracle_assistp get_assist() const { return assistp; }

    // The exit code of a finished job. current: the code so far (163 after
    // a cancel, which keeps it); kind: the job's work-order kind; n, c, v:
    // the job's targets, those cancelled, aborted or failed, and those in
    // the final view; e: the assist's error code (6 an ad-hoc RMAN run that
    // was cancelled, 170 finished with errors; other codes do not count);
    // adhoc: a taskid is set.
    static int exitcode_rule(int current, ctl_message::type::message_type kind, uint64_t n, uint64_t c, uint64_t v,
                             int e, bool adhoc);

private:
    pnoracle_ctl_sup(const pnoracle_ctl_sup&) = delete;
    pnoracle_ctl_sup& operator=(const pnoracle_ctl_sup&) = delete;

    // The work-order handlers: one job per process.
    bool start_job(ctl_messagep mess, const char* handler, const char* starting, bool send_start_progress);
    // Stops the job: the assist and, unless it is a restore, every engine
    // run (requester text for their cancels).
    void cancel_job(const ustring& requester);
    // Ends the dispatch loop once what is queued has been handed out.
    void close_recv_queue(const char* where);

    const pnoracle_config_flags& flags;
    int osprocess_exitcode;
    bool already_sent_start_progress_pntar_message;
    pnoracle_assistp assistp;
    plugin_progress_accum progress;
    bool is_restore;
    ctl_table& sup_table;
    // The assist's end has been handled: a cancel or a lost agent link
    // still queued behind it changes nothing.
    bool job_finished = false;

    PN_POOLED_ALLOC_TAG(pnoracle_ctl_sup, "pnoracle_ctl_sup")
};
