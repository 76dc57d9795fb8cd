// Managers: the threads that serve control sessions. ctl_manbase is the
// base of every such thread (the process's supervisor, ctl_sup, and one
// ctl_man per child-process run): it owns a session state whose receive
// queue it drains. A ctl_man is the manager of one child-process run; the
// control table registers it under its session key, and a new engine
// connection finds the session's state through it.
//
// Threads: a manager is started once and joined by its owner; other threads
// reach it through its state's queues, which synchronise themselves.
// `statep` is set at construction and not changed afterwards.
#pragma once

#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_queue.h"
#include "pnclient/ctl_spawn.h"
#include "pnclient/ctl_state.h"

class ctl_table;

class ctl_manbase : public threadbase {
public:
    // ---- construction ----
    // Not started. Described "ctl_manbase-<work-order id>", or "ctl_manbase"
    // without a state.
    ctl_manbase(ctl_table& table, ctl_statep statep);
    ~ctl_manbase() override;

    // ---- getters ----
    ctl_statep get_statep() const { return statep; }

    // ---- queues ----
    // The state's enq_recv (a message that needs an answer and has no reply
    // queue gets the state's send queue); null_ret with a warning without
    // a state.
    ctl_queue::rettype enq_recv(ctl_messagep mess, ctl_queuep reply);
    // The state's enq_send (toward the peer); null_ret with a warning
    // without a state.
    ctl_queue::rettype enq_send(ctl_messagep mess, ctl_queuep reply);
    // enq_recv and enq_send; true when the message was queued.
    bool post_to_recvq(ctl_messagep mess, ctl_queuep reply);
    bool post_to_sendq(ctl_messagep mess, ctl_queuep reply);
    // The state's dequeues; null_ret with a warning without a state.
    ctl_queue::rettype deq_recv(ctl_messagep& mess, ctl_queuep& reply, int timeoutsecs);
    ctl_queue::rettype deq_send(ctl_messagep& mess, ctl_queuep& reply, int timeoutsecs);
    // Puts `answer` on the requester's reply queue (the answer carries no
    // reply queue of its own); false, with a warning, when either is null
    // or the queue refuses it.
    bool enqueue_response(ctl_messagep answer, ctl_queuep reply_queue);

    // ---- the message loop ----
    // Takes messages off the state's receive queue and dispatches them
    // until the queue is terminated and drained, the state or its queue is
    // missing, or dequeue_loop_timedout() says stop. A handler's result
    // never ends it.
    virtual void dequeue_loop();
    // One wait of dequeue_loop_waitsecs (the argument is not used: the
    // field is read at each wait) and the dispatch of what came. Whether to
    // go on; queueterminated is set when the queue is finished. A request
    // that wants an answer and was not served gets an error answer on its
    // reply queue, so that its sender does not wait in vain.
    bool dequeue_single(int timeoutsecs, bool& queueterminated);
    // Hands the message to the handler of its kind; a progress_request is
    // stored on the state instead. Whether it was handled.
    virtual bool process_message(ctl_messagep mess, ctl_queuep reply);

    // ---- handlers, one per kind ----
    // Each takes the message and its reply queue and says whether it
    // handled the message; a concrete manager overrides the kinds it
    // serves and answers on `reply` itself. The base handles only
    // shutdown_connection (silently); the rest return false.
    virtual bool process_browse_contents(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_list_snapup_contents(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_sessionprogress(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_status_wrapup_summary(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_status_get(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_cancel(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_pause(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_resume(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_snapup(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_restore(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_validate(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_perform_command_loop(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_query_cache(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_agent_status(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_tez_status(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_hfs_status(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_activation(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_adhoc_request(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_plugin_list(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_workorder_list(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_workorder_status(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_settings_get(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_settings_change(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_connect_notify(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_recv_timeout_notify(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_send_timeout_notify(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_disconnect_notify(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_subprocess_exit_notify(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_shutdown_connection(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_ctl_man_exit(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_ctl_assist_exit(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_ctl_remote_exit(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_start_progress_pntar(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_stop_progress_pntar(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_workorder_progress(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_remote_forward(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_update_fc_status(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_max_changed_date(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_federate_clients(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_cid_query(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_secondary_session_ticket(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_ctl_event(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_ctl_request(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_qsp_start_backup_session(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_qsp_end_session(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_qsp_start_recover_session(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_qsp_abort_session(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_qsp_update_session_progress(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_qsp_set_log_options(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_qsp_log_message(ctl_messagep mess, ctl_queuep reply);
    virtual bool process_default(ctl_messagep mess, ctl_queuep reply);
    // Called when a wait brought nothing; false ends the loop. The base
    // keeps waiting.
    virtual bool dequeue_loop_timedout();

    // The answer to a request that nothing served: the request's kind and
    // mid, ack "false", errno 1, errdesc "Unsupported request: <kind>".
    static ctl_messagep unsupported_answer(const ctl_messagep& request);

protected:
    ctl_table& table;
    ctl_statep statep;  // may be null
    // Seconds of one wait for the next message; 60 unless a derived manager
    // (or a test) sets another before or between waits. Read by the loop's
    // thread only.
    int dequeue_loop_waitsecs;

private:
    ctl_manbase(const ctl_manbase&) = delete;
    ctl_manbase& operator=(const ctl_manbase&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_manbase, "ctl_manbase")
};

class ctl_man : public ctl_manbase {
public:
    // ---- construction ----
    // The manager of a session whose child is started by `spawnp` (null
    // when it is started elsewhere); not started. Described
    // "ctl_man-<mykey>". Without a state the manager is terminated at once.
    ctl_man(ustring mykey, ctl_table& table, ctl_statep statep, ctl_spawnp spawnp);
    ~ctl_man() override = default;

    // ---- operations ----
    // Onto the session's send queue, so to the child (a message parked
    // there waits until the child has connected); false once terminated or
    // when the queue refused it.
    bool post_to_plugin(ctl_messagep mess, ctl_queuep retq);
    // Tells the child to cancel: a cancel by request_from for the session's
    // plug-in and work order, through post_to_plugin.
    bool do_cancel(const ustring& request_from);

    // ---- getters ----
    ustring get_mykey() const { return mykey; }

protected:
    ctl_spawnp spawnp;  // null when the child is started elsewhere
    ustring mykey;      // the key in the table's manager registry
    bool terminated;    // nothing more is posted to the child or the manager

private:
    ctl_man(const ctl_man&) = delete;
    ctl_man& operator=(const ctl_man&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_man, "ctl_man")
};

class ctl_manp : public refcounter<ctl_man> {
public:
    ctl_manp() = default;
    ctl_manp(ctl_man* p) : refcounter<ctl_man>(p) {}
    ctl_manp(const ctl_manp& o) = default;
    ctl_manp& operator=(const ctl_manp& o) = default;
    ~ctl_manp() override = default;

    PN_POOLED_ALLOC(ctl_manp)
};
