/*
 * Runs a control manager per session. ctl_manbase is a thread that takes messages from its state's
 * receive queue, waiting dequeue_loop_waitsecs each time, and dispatches each by kind through a
 * table of member pointers to handlers that by default refuse it. ctl_man relays status to the
 * owner's relay queue, passes cancel, pause and resume toward the child, and forwards other kinds
 * to the supervisor through the ctl_table. It may own a ctl_spawn that starts the child when the
 * thread runs and kills it when a cancel goes unanswered. exit_cleanup() ends the session once;
 * mut guards the keys, client data and relay queue.
 */
#include "pnclient/ctl_man.h"

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/ctl_table.h"

namespace {

// Bits of debug switch 14 turn on the base manager's and the session manager's trace messages
// separately.
bool mantracing() { return (debug::xflag[14] & 0x800) != 0; }
bool childmantracing() { return (debug::xflag[14] & 0x1000) != 0; }

// Warnings go to Out only when an output sink exists; otherwise they are dropped.
void warn(const char* text) {
    if (Out != nullptr) Out->msg(SEV_WARN, "%s", text);
}

}  // namespace

// ---- ctl_manbase ----------------------------------------------------------------------------

ctl_manbase::ctl_manbase(ctl_table& table_, ctl_statep statep_)
    : threadbase(statep_.isnull() ? ustring("ctl_manbase")
                                  : ustring("ctl_manbase-") + statep_->wid().image(true)),
      table(table_),
      statep(statep_),
      dequeue_loop_waitsecs(60) {
    // The thread is named after the workorder id when a state is given; dequeue waits default to
    // 60 seconds.
    if (mantracing()) debug::msg("ctl_manbase::ctl_manbase()");
}

ctl_manbase::~ctl_manbase() {
    if (mantracing()) debug::msg("ctl_manbase::~ctl_manbase()");
    // Drops this manager's reference to the state.
    statep.free();
}

// ---- queues ---------------------------------------------------------------------------------

ctl_queue::rettype ctl_manbase::enq_recv(ctl_messagep mess, ctl_queuep reply) {
    // Without a state every queue call reports null_ret instead of queuing.
    if (statep.isnull()) {
        warn("Null statep while placing message on recv queue!");
        return ctl_queue::null_ret;
    }
    return statep->enq_recv(mess, reply);
}

ctl_queue::rettype ctl_manbase::enq_send(ctl_messagep mess, ctl_queuep reply) {
    if (statep.isnull()) {
        warn("Null statep while placing message on send_queue");
        return ctl_queue::null_ret;
    }
    return statep->enq_send(mess, reply);
}

bool ctl_manbase::post_to_recvq(ctl_messagep mess, ctl_queuep reply) {
    // Only enqueued_ret counts as success; timeout, terminated and null results all give false.
    return enq_recv(mess, reply) == ctl_queue::enqueued_ret;
}

bool ctl_manbase::post_to_sendq(ctl_messagep mess, ctl_queuep reply) {
    return enq_send(mess, reply) == ctl_queue::enqueued_ret;
}

ctl_queue::rettype ctl_manbase::deq_recv(ctl_messagep& mess, ctl_queuep& reply, int timeoutsecs) {
    if (statep.isnull()) {
        warn("null statep while removing message from recv_queue!");
        return ctl_queue::null_ret;
    }
    return statep->deq_recv(mess, reply, timeoutsecs);
}

ctl_queue::rettype ctl_manbase::deq_send(ctl_messagep& mess, ctl_queuep& reply, int timeoutsecs) {
    if (statep.isnull()) {
        warn("Null statep while removing message frmo send_queue!");
        return ctl_queue::null_ret;
    }
    return statep->deq_send(mess, reply, timeoutsecs);
}

bool ctl_manbase::enqueue_response(ctl_messagep answer, ctl_queuep reply_queue) {
    if (mantracing())
        debug::msg("ctl_manbase::enqueue_response queueing response message %d %d", answer.isnull() ? 1 : 0,
                   reply_queue.isnull() ? 1 : 0);
    // A null answer or reply queue is refused before anything is queued.
    if (answer.isnull()) {
        warn("Received null response message while enquing!");
        return false;
    }
    if (reply_queue.isnull()) {
        warn("Received null response queue while enquing!");
        return false;
    }
    // The answer is queued with an empty reply queue, so no answer to it is expected.
    const ctl_queue::rettype r = reply_queue->enqueue(answer, ctl_queuep());
    if (r == ctl_queue::enqueued_ret) return true;
    if (Out != nullptr) Out->msg(SEV_WARN, "Enqueue returned %d! while enquing response", static_cast<int>(r));
    return false;
}

// ---- the message loop -----------------------------------------------------------------------

void ctl_manbase::dequeue_loop() {
    if (mantracing()) debug::msg("ctl_manbase::dequeue_loop()");
    bool queueterminated = false;
    // The loop runs until a dequeue reports stop or the queue was terminated; all work happens in
    // dequeue_single.
    while (dequeue_single(dequeue_loop_waitsecs, queueterminated) && !queueterminated) {
    }
    if (mantracing())
        debug::msg("ctl_manbase::dequeue_loop() exiting queuetermd:%d %s", queueterminated ? 1 : 0,
                   uapp::staging()->getRunStageImage().tostr());
}

// The wait used is dequeue_loop_waitsecs as it stands at each call, so a change by
// set_subprocess_timeout_secs or arm_cancel_wait applies from the next wait.
bool ctl_manbase::dequeue_single(int, bool& queueterminated) {
    if (statep.isnull()) {
        if (mantracing()) debug::msg("ctl_manbase::dequeue_single: statep is NULL");
        return false;
    }
    ctl_messagep mess;
    ctl_queuep reply;
    const ctl_queue::rettype r = statep->deq_recv(mess, reply, dequeue_loop_waitsecs);
    switch (r) {
        // A time-out lets dequeue_loop_timedout() decide: true keeps looping, false ends the loop.
        case ctl_queue::timeout_ret:
            if (mantracing()) debug::msg("ctl_manbase::dequeue_single dequeue timeout - re-dequeue");
            return dequeue_loop_timedout();
        case ctl_queue::terminated_ret:
            // A terminated queue ends the loop; dequeue_loop sees the flag as well.
            queueterminated = true;
            if (mantracing())
                debug::msg("ctl_manbase::dequeue_single() exiting loop queueterm:%d mess.isnull():%d", 1,
                           mess.isnull() ? 1 : 0);
            return false;
        case ctl_queue::null_ret:
            warn("recv_queuep is null");
            return false;
        default:
            break;
    }
    // A null message on a live queue is logged, and the loop keeps running.
    if (mess.isnull()) {
        if (Out != nullptr) Out->msg(SEV_ERR, "<6676>Null CTL message received on non-terminated queue");
        return true;
    }
    // Mismatches between needs_ack and the reply queue are only reported; the message is processed
    // either way.
    const bool wants_answer = mess->needs_ack();
    if (wants_answer && reply.isnull())
        warn("message needs ack, but received null response queue!");
    else if (!wants_answer && !reply.isnull() && mantracing())
        debug::msg("ctl_manbase::dequeue_single response queue non-null, message doesn't need ack!");
    // A failed handler is logged and the loop still goes on; only queue results stop it.
    if (!process_message(mess, reply)) {
        if (Out != nullptr)
            Out->msg(SEV_ERR, "<6677>Error processing CTL message \"%s\"",
                     mess->simage(ustring("\n"), false, false).tostr());
    }
    return true;
}

namespace {

using handler = bool (ctl_manbase::*)(ctl_messagep, ctl_queuep);

// The handler of each kind, by kind value.
const handler dispatch[ctl_message::type::end_of_mtype_enum + 1] = {
    &ctl_manbase::process_default,  // 0
    &ctl_manbase::process_default,  // 1
    &ctl_manbase::process_default,  // 2
    &ctl_manbase::process_browse_contents,  // 3
    &ctl_manbase::process_list_snapup_contents,  // 4
    &ctl_manbase::process_sessionprogress,  // 5
    &ctl_manbase::process_status_wrapup_summary,  // 6
    &ctl_manbase::process_status_get,  // 7
    &ctl_manbase::process_cancel,  // 8
    &ctl_manbase::process_pause,  // 9
    &ctl_manbase::process_resume,  // 10
    &ctl_manbase::process_snapup,  // 11
    &ctl_manbase::process_restore,  // 12
    &ctl_manbase::process_validate,  // 13
    &ctl_manbase::process_perform_command_loop,  // 14
    &ctl_manbase::process_default,  // 15
    &ctl_manbase::process_agent_status,  // 16
    &ctl_manbase::process_tez_status,  // 17
    &ctl_manbase::process_hfs_status,  // 18
    &ctl_manbase::process_activation,  // 19
    &ctl_manbase::process_adhoc_request,  // 20
    &ctl_manbase::process_plugin_list,  // 21
    &ctl_manbase::process_default,  // 22
    &ctl_manbase::process_default,  // 23
    &ctl_manbase::process_workorder_list,  // 24
    &ctl_manbase::process_workorder_status,  // 25
    &ctl_manbase::process_connect_notify,  // 26
    &ctl_manbase::process_recv_timeout_notify,  // 27
    &ctl_manbase::process_send_timeout_notify,  // 28
    &ctl_manbase::process_disconnect_notify,  // 29
    &ctl_manbase::process_subprocess_exit_notify,  // 30
    &ctl_manbase::process_shutdown_connection,  // 31
    &ctl_manbase::process_ctl_man_exit,  // 32
    &ctl_manbase::process_ctl_assist_exit,  // 33
    &ctl_manbase::process_start_progress_pntar,  // 34
    &ctl_manbase::process_stop_progress_pntar,  // 35
    &ctl_manbase::process_default,  // 36
    &ctl_manbase::process_query_cache,  // 37
    nullptr,  // 38: stored on the state, see process_message
    &ctl_manbase::process_workorder_progress,  // 39
    &ctl_manbase::process_default,  // 40
    &ctl_manbase::process_default,  // 41
    &ctl_manbase::process_default,  // 42
    &ctl_manbase::process_default,  // 43
    &ctl_manbase::process_remote_forward,  // 44
    &ctl_manbase::process_update_fc_status,  // 45
    &ctl_manbase::process_ctl_remote_exit,  // 46
    &ctl_manbase::process_settings_get,  // 47
    &ctl_manbase::process_settings_change,  // 48
    &ctl_manbase::process_default,  // 49
    &ctl_manbase::process_default,  // 50
    &ctl_manbase::process_max_changed_date,  // 51
    &ctl_manbase::process_federate_clients,  // 52
    &ctl_manbase::process_cid_query,  // 53
    &ctl_manbase::process_secondary_session_ticket,  // 54
    &ctl_manbase::process_ctl_event,  // 55
    &ctl_manbase::process_ctl_request,  // 56
    &ctl_manbase::process_qsp_start_backup_session,  // 57
    &ctl_manbase::process_qsp_start_recover_session,  // 58
    &ctl_manbase::process_qsp_end_session,  // 59
    &ctl_manbase::process_qsp_abort_session,  // 60
    &ctl_manbase::process_qsp_update_session_progress,  // 61
    &ctl_manbase::process_qsp_set_log_options,  // 62
    &ctl_manbase::process_qsp_log_message,  // 63
    &ctl_manbase::process_default,  // 64
};

}  // namespace

bool ctl_manbase::process_message(ctl_messagep mess, ctl_queuep reply) {
    if (mantracing()) debug::msg("ctl_manbase::process_message()");
    bool result = false;
    if (mess.isnull()) {
        warn("Null message encountered while processing!");
    } else {
        if (mantracing())
            debug::msg("ctl_manbase::process_message() Processing message \"%s\"",
                       mess->simage(ustring("\n"), false, false).tostr());
        if (!mess->valid()) {
            warn("invalid message!");
        } else {
            const ctl_message::type kind = mess->gettype();
            // Progress requests are stored on the state instead of going through the table, and
            // count as handled even without a state.
            if (kind.ty == ctl_message::type::progress_request) {
                if (statep.isnull()) {
                    if (mantracing()) debug::msg("ctl_manbase::process_message() null statep!");
                } else {
                    statep->setWoProgress(mess);
                }
                result = true;
            } else {
                const int k = kind.value();
                // A kind outside 0..end_of_mtype_enum, or a null table entry, goes to
                // process_default, which refuses it; the table is indexed by kind value, so its
                // entries must stay in the order of the kinds.
                const handler h = (k >= 0 && k <= ctl_message::type::end_of_mtype_enum && dispatch[k] != nullptr)
                                      ? dispatch[k]
                                      : &ctl_manbase::process_default;
                // A call through a member pointer keeps virtual dispatch, so for a virtual handler
                // the subclass's override runs.
                result = (this->*h)(mess, reply);
            }
            // Every refusal, including a base handler's false, is logged here with the kind's
            // number and name.
            if (!result && Out != nullptr)
                Out->msg(SEV_WARN, "failed to process message type %d %s", kind.value(), kind.image().tostr());
        }
    }
    debug::msg("ctl_manbase::process_message() done");
    return result;
}

// The base simply waits again after a time-out.
bool ctl_manbase::dequeue_loop_timedout() { return true; }

// ---- the base handlers ----------------------------------------------------------------------

bool ctl_manbase::process_browse_contents(ctl_messagep, ctl_queuep) { return false; }

// The base handlers report false, which process_message logs as a failure, unless a subclass
// overrides them.
bool ctl_manbase::process_list_snapup_contents(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_sessionprogress(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_status_wrapup_summary(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_status_get(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_cancel(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_pause(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_resume(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_snapup(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_snapup");
    return false;
}

bool ctl_manbase::process_restore(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_validate(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_perform_command_loop(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_query_cache(ctl_messagep, ctl_queuep) {
    debug::msg("ctl_manbase::process_query_cache processing workorder");
    return false;
}

bool ctl_manbase::process_agent_status(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_tez_status(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_hfs_status(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_activation(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_adhoc_request(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_plugin_list(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_workorder_list(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_workorder_status(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_workorder_status");
    return false;
}

bool ctl_manbase::process_settings_get(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_settings_get");
    return false;
}

bool ctl_manbase::process_settings_change(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_settings_change");
    return false;
}

bool ctl_manbase::process_connect_notify(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_connect_notify");
    return false;
}

bool ctl_manbase::process_recv_timeout_notify(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_send_timeout_notify(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_disconnect_notify(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_subprocess_exit_notify(ctl_messagep, ctl_queuep) { return false; }

// The connection acts on the shutdown itself; the manager only accepts it.
bool ctl_manbase::process_shutdown_connection(ctl_messagep, ctl_queuep) { return true; }

bool ctl_manbase::process_ctl_man_exit(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_ctl_assist_exit(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_ctl_remote_exit(ctl_messagep, ctl_queuep) { return false; }

bool ctl_manbase::process_start_progress_pntar(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_start_progress_pntar");
    return false;
}

bool ctl_manbase::process_stop_progress_pntar(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_stop_progress_pntar");
    return false;
}

bool ctl_manbase::process_workorder_progress(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_workorder_progress");
    return false;
}

bool ctl_manbase::process_remote_forward(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_remote_forward");
    return false;
}

bool ctl_manbase::process_update_fc_status(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_update_fc_status");
    return false;
}

bool ctl_manbase::process_max_changed_date(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_max_changed_date");
    return false;
}

bool ctl_manbase::process_federate_clients(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_federate_clients");
    return false;
}

bool ctl_manbase::process_cid_query(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_cid_query");
    return false;
}

bool ctl_manbase::process_secondary_session_ticket(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_secondary_session_ticket");
    return false;
}

bool ctl_manbase::process_ctl_event(ctl_messagep mess, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_ctl_event: %s", ctl_message::ctl_event(mess).image().tostr());
    return false;
}

bool ctl_manbase::process_ctl_request(ctl_messagep mess, ctl_queuep) {
    if (mantracing())
        debug::msg("ctl_manbase::process_ctl_request: %s", ctl_message::ctl_request(mess).image().tostr());
    return false;
}

bool ctl_manbase::process_qsp_start_backup_session(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_qsp_start_backup_session");
    return false;
}

bool ctl_manbase::process_qsp_end_session(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_qsp_end_session");
    return false;
}

bool ctl_manbase::process_qsp_start_recover_session(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_qsp_start_recover_session");
    return false;
}

bool ctl_manbase::process_qsp_abort_session(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_qsp_abort_session");
    return false;
}

bool ctl_manbase::process_qsp_update_session_progress(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_qsp_update_session_progress");
    return false;
}

bool ctl_manbase::process_qsp_set_log_options(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_qsp_set_log_options");
    return false;
}

bool ctl_manbase::process_qsp_log_message(ctl_messagep, ctl_queuep) {
    if (mantracing()) debug::msg("ctl_manbase::process_qsp_log_message");
    return false;
}

// The fallback for kinds without a handler of their own; it refuses them.
bool ctl_manbase::process_default(ctl_messagep, ctl_queuep) { return false; }

// ---- ctl_man --------------------------------------------------------------------------------

std::atomic<int> ctl_man::cancel_wait_secs(ctl_man::default_cancel_wait_secs);
// Both waits are atomics, so they can be changed while manager threads read them.
std::atomic<unsigned int> ctl_man::spawn_start_wait_ms(ctl_man::default_spawn_start_wait_ms);

// exchange returns the previous value, so a caller can restore it afterwards.
int ctl_man::set_cancel_wait_secs(int secs) { return cancel_wait_secs.exchange(secs); }

unsigned int ctl_man::set_spawn_start_wait_ms(unsigned int ms) { return spawn_start_wait_ms.exchange(ms); }

ctl_man::ctl_man(ustring mykey_, ctl_table& table_, ctl_statep statep_, ctl_spawnp spawnp_)
    : ctl_manbase(table_, statep_),
      spawnp(spawnp_),
      mut(false),
      mykey(mykey_),
      terminated(false),
      send_cancel_on_dequeue_timeout(false),
      kill_sent(false),
      wait_for_spawn_finish(true),
      cleanup_done(false) {
    // setdesc renames the thread with the session key.
    setdesc(ustring("ctl_man-") + mykey);
    // Without a state the manager is marked terminated, so post_to_plugin and post_to_manager
    // refuse every message.
    if (statep.isnull()) {
        debug::error("ctl_man::ctl_man()2 null statep, terminating thread");
        terminated = true;
        return;
    }
    if (childmantracing())
        debug::msg("ctl_man::ctl_man()2 started up '%s' (%d)", mykey.tostr(), spawnp.isnull() ? 1 : 0);
}

ctl_man::ctl_man(ustring mykey_, ctl_table& table_, ctl_statep statep_, pnspawn::priority priority)
    : ctl_manbase(table_, statep_),
      mut(false),
      mykey(mykey_),
      terminated(false),
      send_cancel_on_dequeue_timeout(false),
      kill_sent(false),
      wait_for_spawn_finish(true),
      cleanup_done(false) {
    setdesc(ustring("ctl_man-") + mykey);
    if (statep.isnull()) {
        debug::error("ctl_man::ctl_man() null statep, terminating thread");
        terminated = true;
        return;
    }
    // The console's and the agent's own sessions, and peers that greet
    // without being started here, have no child to start.
    const int pidnum = statep->pid().number();
    // A session without a spawn gets -1 from get_procid(), and a lost link ends it in
    // process_disconnect_notify.
    const bool startschild = pidnum != pidtype::TEZ.number() && pidnum != pidtype::SCC.number() &&
                             (statep->get_situation() & ctl_state::sit_nah_greet) == 0;
    if (startschild) {
        spawnp = ctl_spawnp(new ctl_spawn(statep, priority));
        if (spawnp.isnull()) {
            debug::error("ctl_man::ctl_man() unable to alloc ctl_spawn, terminating thread");
            terminated = true;
        }
    }
    if (childmantracing())
        debug::msg("ctl_man::ctl_man started up '%s' (%d)", mykey.tostr(), spawnp.isnull() ? 1 : 0);
}

ctl_man::~ctl_man() {
    if (childmantracing()) debug::msg("ctl_man::~ctl_man");
    if (!spawnp.isnull()) {
        if (childmantracing()) debug::msg("ctl_man::~ctl_man() waiting for spawnp to start (with timeout)");
        // Waits at most spawn_start_wait_ms for the child to start; if it never starts, neither
        // its finish nor the send queue is dealt with here.
        if (spawnp->wait_for_spawn(spawn_start_wait_ms.load())) {
            if (childmantracing()) debug::msg("ctl_man::~ctl_man() waiting for spawnp to exit");
            if (wait_for_spawn_finish) {
                int retcode = -1;
                // With wait_for_spawn_finish, true unless changed, the destructor blocks until the
                // child exits, with no time-out.
                const bool done = spawnp->wait_for_finish(retcode, uevent::infinite_timeout);
                if (childmantracing())
                    debug::msg("ctl_man::~ctl_man() spawnp finished %d, retcode %d", done ? 1 : 0, retcode);
            }
            // The send queue is terminated once the child has started and, when required,
            // finished.
            if (!statep.isnull()) statep->terminate_send_queue(false);
        } else if (childmantracing()) {
            debug::msg("ctl_man::~ctl_man() waiting for spawnp to start timedout!");
        }
    }
    if (!statep.isnull()) {
        // The receive queue is terminated before wait(): the loop ends only when a dequeue reports
        // stop, and wait() joins the thread.
        statep->terminate_recv_queue(false);
        wait();
    }
}

// ---- the owner's operations -----------------------------------------------------------------

ctl_queuep ctl_man::set_progresswrapup_queue(ctl_queuep queuep) {
    // Returns the queue it replaces, so the caller can put it back.
    condscope lock(mut, true);
    ctl_queuep previous = progresswrapup_queue;
    progresswrapup_queue = queuep;
    return previous;
}

// Read under mut because set_progresswrapup_queue may replace it from another thread.
ctl_queuep ctl_man::relayqueue() const {
    condscope lock(mut, true);
    return progresswrapup_queue;
}

// Set by process_connect_notify; empty until a link has come up.
ustring ctl_man::connkey() const {
    condscope lock(mut, true);
    return connection_key;
}

ustring ctl_man::get_mykey() const {
    condscope lock(mut, true);
    return mykey;
}

bool ctl_man::post_to_plugin(ctl_messagep mess, ctl_queuep retq) {
    // post_to_plugin queues toward the child on the send queue; post_to_manager queues on this
    // manager's own receive queue; both refuse once terminate() ran or when there is no state.
    if (terminated) return false;
    return post_to_sendq(mess, retq);
}

bool ctl_man::post_to_manager(ctl_messagep mess, ctl_queuep retq) {
    if (terminated) return false;
    return post_to_recvq(mess, retq);
}

bool ctl_man::do_cancel(const ustring& request_from) {
    // The cancel names who asked, from the state's pid and wid plus request_from, and expects no
    // reply.
    ctl_messagep cancel(new ctl_message(ctl_message::type(ctl_message::type::cancel)));
    if (!statep.isnull()) cancel->set_arg_cancel_by(statep->pid(), statep->wid(), request_from);
    return post_to_plugin(cancel, ctl_queuep());
}

bool ctl_man::set_subprocess_timeout_secs(unsigned int seconds) {
    if (childmantracing())
        debug::msg("ctl_man::set_subprocess_timeout_secs(%u) called on %s", seconds, get_mykey().tostr());
    // For example, 600 makes every dequeue wait 600 s, and a wait that ends with no message then
    // sends a cancel in dequeue_loop_timedout. Always reports true.
    dequeue_loop_waitsecs = static_cast<int>(seconds);
    send_cancel_on_dequeue_timeout = true;
    return true;
}

bool ctl_man::terminate() {
    if (childmantracing()) debug::msg("ctl_man::terminate");
    terminated = true;
    if (statep.isnull()) return true;
    // Queues an empty message with no reply queue; the result is true only when the receive queue
    // reports enqueued_ret.
    const ctl_queue::rettype r = statep->enq_recv(ctl_messagep(), ctl_queuep());
    if (childmantracing())
        debug::msg("ctl_man::terminated, enqueue of empty message for send thread ret %d", static_cast<int>(r));
    return r == ctl_queue::enqueued_ret;
}

bool ctl_man::change_mykey(const ustring& newkey) {
    const ustring oldkey = get_mykey();
    // With the same key nothing moves in the table.
    if (oldkey == newkey) {
        if (childmantracing()) debug::msg("ctl_man::change_mykey given same key, no change necessary");
        return true;
    }
    if (childmantracing())
        debug::msg("ctl_man::change_mykey replacing lookup key '%s' with key '%s'", oldkey.tostr(), newkey.tostr());
    // The manager moves in the table from the old key to the new one; mykey changes even when the
    // old key isn't found, and the result tells whether it was.
    ctl_manp self = table.remove_manager(oldkey);
    const bool found = !self.isnull();
    if (found) {
        table.enter_manager(newkey, self);
    } else {
        debug::msg("ctl_man::change_mykey cannot find ctl_man for key '%s'", oldkey.tostr());
    }
    {
        condscope lock(mut, true);
        mykey = newkey;
    }
    return found;
}

void ctl_man::set_client_id(const ustring& id) {
    // Read by process_remote_forward under the same lock.
    condscope lock(mut, true);
    client_id = id;
}

void ctl_man::set_initiator_agent_ip(const ustring& ip) {
    // Read by forward_to_initiator_agent under the same lock.
    condscope lock(mut, true);
    initiator_agent_ip = ip;
}

void ctl_man::add_ctl_remote_key(ustring& key) {
    condscope lock(mut, true);
    ctl_remote_keys.push_back(key);
}

// -1 when no child was spawned here.
int ctl_man::get_procid() { return spawnp.isnull() ? -1 : spawnp->get_procid(); }

// False without a spawn.
bool ctl_man::same_user_as(const ustring& user) { return !spawnp.isnull() && spawnp->same_user_as(user); }

bool ctl_man::post_to_sup(ctl_messagep mess, ctl_queuep reply) {
    // Success only when the table's supervisor queue took the message.
    return table.post_to_sup(mess, reply) == ctl_queue::enqueued_ret;
}

void ctl_man::arm_cancel_wait() {
    // Marks the state canceled and sets the next dequeue wait to cancel_wait_secs; a further
    // time-out then kills the child in dequeue_loop_timedout.
    if (!statep.isnull()) statep->set_canceled(true);
    dequeue_loop_waitsecs = cancel_wait_secs.load();
}

// ---- thread ---------------------------------------------------------------------------------

void ctl_man::body() {
    // The child is started on this thread, just before the loop begins taking messages, not in the
    // constructor.
    if (!spawnp.isnull()) spawnp->start();
    dequeue_loop();
    if (childmantracing())
        debug::msg("ctl_man::body exiting %d terminated:%d %s", spawnp.isnull() ? 1 : 0, terminated ? 1 : 0,
                   uapp::staging()->getRunStageImage().tostr());
}

bool ctl_man::process_message(ctl_messagep mess, ctl_queuep reply) {
    // Valid messages are stamped with this manager's key before dispatch.
    if (!mess.isnull() && mess->valid()) mess->enter_last_ctl_man_key(get_mykey());
    return ctl_manbase::process_message(mess, reply);
}

// ---- handlers -------------------------------------------------------------------------------

bool ctl_man::process_workorder_status(ctl_messagep mess, ctl_queuep) {
    if (childmantracing()) debug::msg("ctl_man::process_workorder_status");
    if (mess.isnull() || statep.isnull()) return false;
    debug::verify(mess->gettype() == ctl_message::type::workorder_status,
                  "messp->gettype() == ctl_message::type::workorder_status", __FILE__, __LINE__);
    // A slave plugin's status goes to the initiator agent instead of the relay queue.
    if (statep->slave_plugin()) return forward_to_initiator_agent(mess, false);
    if (statep->isprogress_pntar()) {
        // With progress pntar the status is also sent on toward the child; that enqueue's result
        // is not checked.
        enq_send(mess, ctl_queuep());
    } else if (childmantracing()) {
        debug::msg("ctl_man::process_workorder_status !isprogress_pntar");
    }
    const ctl_queuep relay = relayqueue();
    if (relay.isnull()) {
        if (childmantracing()) debug::msg("ctl_man::process_workorder_status no progresswrapup queue");
        return false;
    }
    // The result is the relay's: false when no relay queue is set or it refuses the message.
    return relay->enqueue(mess, ctl_queuep()) == ctl_queue::enqueued_ret;
}

bool ctl_man::process_sessionprogress(ctl_messagep mess, ctl_queuep) {
    if (childmantracing()) debug::msg("ctl_man::process_sessionprogress");
    if (mess.isnull() || statep.isnull()) return false;
    debug::verify(mess->gettype() == ctl_message::type::sessionprogress,
                  "messp->gettype() == ctl_message::type::sessionprogress", __FILE__, __LINE__);
    // The progress is folded into the stored status; the relay gets the whole workorder status,
    // not this message.
    statep->set_wo_status(mess);
    // The agent follows the session's status, of which the progress is a part.
    const ctl_queuep relay = relayqueue();
    if (!relay.isnull()) relay->enqueue(statep->get_workorder_status(), ctl_queuep());
    if (statep->isprogress_pntar()) enq_send(mess, ctl_queuep());
    // Reports true once stored, whether or not the relay or the send queue took anything.
    return true;
}

bool ctl_man::process_status_wrapup_summary(ctl_messagep mess, ctl_queuep) {
    debug::msg("ctl_man::process_status_wrapup_summary\n%s\n",
               mess.isnull() ? "" : mess->simage(ustring("\n"), false, false).tostr());
    if (mess.isnull() || statep.isnull()) return false;
    debug::verify(mess->gettype() == ctl_message::type::status_wrapup_summary,
                  "messp->gettype() == ctl_message::type::status_wrapup_summary", __FILE__, __LINE__);
    // Stored on the state, where exit_cleanup looks for a wrap-up summary to send when the session
    // ends.
    statep->set_wo_status(mess);
    const ctl_queuep relay = relayqueue();
    if (!relay.isnull()) relay->enqueue(mess, ctl_queuep());
    return true;
}

// Starts and stops of progress go to the supervisor unchanged.
bool ctl_man::post_progress_request(ctl_messagep mess, const char* handler, const char* warning) {
    if (childmantracing()) debug::msg("ctl_man::%s", handler);
    // Posted with no reply queue; the handler and warning texts only name the kind in trace and
    // warning output.
    if (!post_to_sup(mess, ctl_queuep())) {
        warn(warning);
        return false;
    }
    if (childmantracing()) debug::msg("ctl_man::%s posted to sup ok", handler);
    return true;
}

// Refused when the supervisor queue doesn't take the message.
bool ctl_man::process_start_progress_pntar(ctl_messagep mess, ctl_queuep) {
    return post_progress_request(mess, "process_start_progress_pntar",
                                 "unable to post to sup while starting progress pntar");
}

bool ctl_man::process_stop_progress_pntar(ctl_messagep mess, ctl_queuep) {
    return post_progress_request(mess, "process_stop_progress_pntar",
                                 "Unable to post to sup while stopping progress pntar");
}

bool ctl_man::process_remote_forward(ctl_messagep mess, ctl_queuep reply) {
    if (childmantracing())
        debug::msg("ctl_man::process_remote_forward: %s",
                   mess.isnull() ? "" : mess->simage(ustring("\n"), false, false).tostr());
    if (mess.isnull() || statep.isnull()) return false;
    ustring key, client;
    {
        condscope lock(mut, true);
        // Key and client id are read together under mut so they match.
        key = mykey;
        client = client_id;
    }
    // The message is stamped with this manager's key before it reaches the supervisor.
    mess->setkey(key);
    // The client id is added only for a slave plugin with a known id; otherwise the message goes
    // without it.
    if (client.isempty()) {
        if (childmantracing())
            debug::msg("ctl_man::process_remote_forward failed adding client_id to remote_forward message for primary "
                       "agent");
    } else if (statep->slave_plugin()) {
        if (childmantracing())
            debug::msg("ctl_man:process_remote_forward adding client_id '%s' to remote_forward message for primary "
                       "agent",
                       client.tostr());
        mess->set_client_id(client);
    }
    // The caller's reply queue goes to the supervisor with the message.
    const bool posted = post_to_sup(mess, reply);
    if (!posted) {
        warn("Unable to post remote forward message to sup");
    } else if (childmantracing()) {
        debug::msg("ctl_man::process_remote_forward posted to sup ok");
    }
    if (childmantracing()) debug::msg("ctl_man::process_remote_forward done");
    return posted;
}

bool ctl_man::process_connect_notify(ctl_messagep mess, ctl_queuep) {
    const ustring key = mess.isnull() ? ustring("") : mess->get_conn_key();
    // cleanup_done is checked before the key is stored, so a link that comes up after
    // exit_cleanup() is removed from the table and never becomes myconn.
    if (cleanup_done.load()) {
        // The session ended (its run was retired) while the link came up:
        // the link is dropped rather than kept for nobody, so that its peer
        // learns of the end.
        if (childmantracing()) debug::msg("ctl_man::process_connect_notify() key:%s after the end", key.tostr());
        table.remove_connection(key);
        return false;
    }
    {
        condscope lock(mut, true);
        // Stored before the lookup, so exit_cleanup removes this key from the table even when the
        // lookup fails.
        connection_key = key;
    }
    if (childmantracing()) debug::msg("ctl_man::process_connect_notify() key:%s", key.tostr());
    // When the table has no connection under the key the result is false, which process_message
    // logs, and myconn keeps its earlier value.
    ctl_connectionp conn = table.lookup_connection(key);
    const bool found = !conn.isnull();
    if (found) {
        myconn = conn;
        if (childmantracing()) debug::msg("ctl_man::process_connect_notify() ctl_connection object '%s' found", key.tostr());
    } else if (Out != nullptr) {
        Out->msg(SEV_WARN, "ctl_connection object '%s' not found", key.tostr());
    }
    if (childmantracing()) debug::msg("ctl_man::process_connect_notify() returns %d", found ? 1 : 0);
    return found;
}

bool ctl_man::process_disconnect_notify(ctl_messagep, ctl_queuep) {
    if (childmantracing()) debug::msg("ctl_man::process_disconnect_notify key:'%s'", get_mykey().tostr());
    // A spawned child's end is reported by its spawner, which ends the session.
    if (spawnp.isnull()) exit_cleanup();
    // Reports true either way.
    return true;
}

bool ctl_man::process_subprocess_exit_notify(ctl_messagep, ctl_queuep) {
    if (childmantracing()) debug::msg("ctl_man::process_subprocess_exit_notify");
    exit_cleanup();
    return true;
}

bool ctl_man::process_shutdown_connection(ctl_messagep mess, ctl_queuep) {
    if (childmantracing()) debug::msg("ctl_man::process_shutdown_connection");
    // Only a message that needs an ack is answered, and the answer is queued before the send queue
    // is terminated.
    if (!mess.isnull() && mess->needs_ack()) {
        mess->set_res_ctl_shutdown_connection_message();
        const ctl_queue::rettype r = enq_send(mess, ctl_queuep());
        if (childmantracing()) debug::msg("ctl_man::process_shutdown_connection enqueue_ret %d", static_cast<int>(r));
    }
    if (childmantracing()) debug::msg("ctl_man::process_shutdown_connection terminating send queue");
    if (!statep.isnull()) statep->terminate_send_queue(false);
    return true;
}

bool ctl_man::process_cancel(ctl_messagep mess, ctl_queuep reply) {
    if (childmantracing()) debug::msg("ctl_man::process_cancel");
    // The cancel wait is armed before the cancel is passed on, so a child that stays silent for
    // cancel_wait_secs is killed on the next time-out.
    arm_cancel_wait();
    return post_to_sendq(mess, reply);
}

bool ctl_man::process_pause(ctl_messagep mess, ctl_queuep reply) {
    if (childmantracing()) debug::msg("ctl_man::process_pause");
    // Passed to the child's send queue unchanged, with the caller's reply queue.
    return post_to_sendq(mess, reply);
}

bool ctl_man::process_resume(ctl_messagep mess, ctl_queuep reply) {
    if (childmantracing()) debug::msg("ctl_man::process_resume");
    return post_to_sendq(mess, reply);
}

bool ctl_man::process_browse_contents(ctl_messagep mess, ctl_queuep reply) {
    if (childmantracing()) debug::msg("ctl_man::process_browse_contents");
    // Goes toward the child with the caller's reply queue; refused after terminate().
    return post_to_plugin(mess, reply);
}

bool ctl_man::process_snapup(ctl_messagep, ctl_queuep) {
    if (childmantracing()) debug::msg("ctl_man::process_snapup start");
    // Refused here, as in the base class.
    return false;
}

// ---- time-outs and the end of the session ---------------------------------------------------

bool ctl_man::dequeue_loop_timedout() {
    // Without a state the loop stops.
    if (statep.isnull()) return false;
    // Second stage: a cancel was already sent, by the owner or by an earlier time-out, and the
    // wait passed with no message.
    if (statep->canceled()) {
        const ustring plugin = statep->pid().imagex();
        const ustring workorder = statep->wid().image(true);
        if (spawnp.isnull()) {
            debug::error("ctl_man::dequeue_loop_timeout INTERNAL missing ctl_spawn for Plugin %s workorder %s",
                         plugin.tostr(), workorder.tostr());
            // Nothing here can kill a child started elsewhere: closing its
            // link is what it notices, and the session must still end
            // toward the supervisor.
            if (!myconn.isnull()) myconn->terminate(false, true);
            exit_cleanup();
            // False ends the loop; the session's end has already been reported.
            return false;
        }
        if (Out != nullptr)
            Out->msg(SEV_ERR, "<6678>CTL: Unable to cancel timed-out Plugin:%s Workorder:%s, killing process",
                     plugin.tostr(), workorder.tostr());
        spawnp->killit();
        kill_sent = true;
        // True keeps the loop taking messages, such as the subprocess exit notice that then runs
        // exit_cleanup.
        return true;
    }
    // First stage: with a subprocess time-out set, a silent child is sent a cancel; false from
    // do_cancel, for example after terminate(), ends the loop.
    if (send_cancel_on_dequeue_timeout) {
        arm_cancel_wait();
        if (childmantracing()) debug::msg("ctl_man::dequeue_loop_timedout sending cancel to %s", get_mykey().tostr());
        return do_cancel(ustring(""));
    }
    // Without a cancel or time-out the loop simply waits again.
    return true;
}

bool ctl_man::exit_cleanup() {
    const ustring key = get_mykey();
    const ustring conn = connkey();
    // exchange sets the flag and returns its old value, so exactly one caller goes past this
    // point.
    if (cleanup_done.exchange(true)) {
        // A lost link and the child's exit both end the session: the
        // supervisor hears of its end once.
        if (childmantracing()) debug::msg("ctl_man::exit_cleanup '%s:%s' done already", key.tostr(), conn.tostr());
        return true;
    }
    if (childmantracing()) debug::msg("ctl_man::exit_cleanup '%s:%s'", key.tostr(), conn.tostr());
    // The receive queue is terminated first, so this manager's loop stops taking messages.
    if (!statep.isnull()) statep->terminate_recv_queue(false);
    // Removed under the key process_connect_notify stored; before any connect that key is empty.
    table.remove_connection(conn);
    const ctl_messagep status = statep.isnull() ? ctl_messagep() : statep->wo_status();
    // Only a stored wrap-up summary is sent; any other stored status is not passed on.
    if (!status.isnull() && status->gettype() == ctl_message::type::status_wrapup_summary) {
        if (statep->slave_plugin()) {
            if (Out != nullptr) Out->msg(SEV_INFO, "<9919>Sending wrapup message to initiator agent");
            // The result of forwarding is recorded on the state.
            statep->set_wrapup_sent(forward_to_initiator_agent(status, true));
        } else {
            post_to_sup(status, ctl_queuep());
        }
    } else if (childmantracing()) {
        debug::msg("ctl_man::exit_cleanup no wrapup");
    }
    // The supervisor is told last that this manager, named by its key, has exited.
    ctl_messagep exitmsg(new ctl_message(ctl_message::type(ctl_message::type::ctl_man_exit)));
    exitmsg->ctl_ctl_man_exit_message(key);
    post_to_sup(exitmsg, ctl_queuep());
    if (childmantracing()) debug::msg("ctl_man::exit_cleanup done");
    // True on the first call and on repeats alike.
    return true;
}

bool ctl_man::forward_to_initiator_agent(ctl_messagep, bool) {
    // Reads the initiator address under mut for the trace and reports false, which
    // process_workorder_status returns and exit_cleanup records with set_wrapup_sent.
    ustring ip;
    {
        condscope lock(mut, true);
        ip = initiator_agent_ip;
    }
    if (childmantracing()) debug::msg("ctl_man::forward_to_initiator_agent remote_agent_ip:'%s'", ip.tostr());
    return false;
}
