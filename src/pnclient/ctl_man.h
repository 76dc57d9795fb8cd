// Managers: the threads that serve control sessions. ctl_manbase is the
// base of every such thread (the process's supervisor, ctl_sup, and one
// ctl_man per child-process run): it owns a session state whose receive
// queue it drains. A ctl_man is the manager of one child-process run (as a
// rule one archiving-engine run calling back to the control listener): the
// control table registers it under its session key, and a new engine
// connection finds the session's state through it. It relays the child's
// progress, status and wrap-up reports to its owner's queue, passes work
// orders, cancel, pause and resume on to the child, kills a spawned child
// that stays silent after a cancel, and when the child is gone hands the
// session's wrap-up and then its own ctl_man_exit to the supervisor, once.
// It may own the ctl_spawn that starts the child; a run started elsewhere
// (by the SBT library) it only follows through its link.
//
// Threads: a manager is started once and joined by its owner; other threads
// reach it through its state's queues, which synchronise themselves, and
// through the owner's operations of ctl_man, whose members are atomic or
// guarded by `mut`. Only the manager's thread runs the handlers.
// `statep` and `spawnp` are set at construction and not changed afterwards.
#pragma once

#include <atomic>

#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_connection.h"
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
    // go on; queueterminated is set when the queue is finished. A message
    // that no handler served is logged and dropped, unanswered even when it
    // asked for an answer: answering is the handlers' business.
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

protected:
    ctl_table& table;
    ctl_statep statep;  // may be null
    // Seconds of one wait for the next message; 60 unless a derived manager
    // (or a test) sets another before or between waits. Read by the loop's
    // thread before each wait; the owner may set it while the loop runs.
    std::atomic<int> dequeue_loop_waitsecs;

private:
    ctl_manbase(const ctl_manbase&) = delete;
    ctl_manbase& operator=(const ctl_manbase&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_manbase, "ctl_manbase")
};

class ctl_man : public ctl_manbase {
public:
    // ---- long waits (tests shorten them through the setters below) ----
    // Silence after a cancel before the child is killed.
    static constexpr int default_cancel_wait_secs = 120;
    // How long the destructor waits for the spawner to start the child.
    static constexpr unsigned int default_spawn_start_wait_ms = 60000;

    // ---- construction (the thread is not started: the owner calls start()) ----
    // The manager of a session whose child is started by `spawnp` (null
    // when it is started elsewhere). Described "ctl_man-<mykey>". Without a
    // state the manager is terminated at once.
    ctl_man(ustring mykey, ctl_table& table, ctl_statep statep, ctl_spawnp spawnp);
    // The manager makes its own spawner of the state's executable and
    // arguments, unless the session is the console's or the agent's own
    // (plug-in TEZ or SCC) or greets without being started (sit_nah_greet).
    ctl_man(ustring mykey, ctl_table& table, ctl_statep statep, pnspawn::priority priority);
    // With a spawner: waits for the child's start (60 s) and, unless
    // disabled, for its end, then ends the send queue. Then ends the receive
    // queue and joins the manager's thread.
    // REQUIRES: not called on the manager's own thread.
    ~ctl_man() override;

    // ---- the owner's operations (any thread) ----
    // Where progress, status and wrap-up reports are relayed (the
    // supervisor's receive queue); null stops relaying. Gives the previous.
    ctl_queuep set_progresswrapup_queue(ctl_queuep queuep);
    // Onto the send queue, toward the child; a work order posted before the
    // child connects waits there for it. False when terminated or refused.
    bool post_to_plugin(ctl_messagep mess, ctl_queuep retq);
    // Onto the manager's own receive queue. False when terminated or refused.
    bool post_to_manager(ctl_messagep mess, ctl_queuep retq);
    // Sends a cancel to the child (nothing else: no kill is armed by it).
    bool do_cancel(const ustring& request_from);
    // After `seconds` of silence the child gets a cancel; 120 s later it is
    // killed. Always true.
    bool set_subprocess_timeout_secs(unsigned int seconds);
    // Nothing more is posted; an empty message wakes the loop. Whether that
    // message was queued (true without a state).
    bool terminate();
    // Re-registers the manager under newkey (keys ignore case). Whether it
    // was found under the old key (true for the same key).
    bool change_mykey(const ustring& newkey);
    void set_client_id(const ustring& id);
    void set_initiator_agent_ip(const ustring& ip);
    void add_ctl_remote_key(ustring& key);
    // The list itself. REQUIRES: no add_ctl_remote_key meanwhile.
    stringlist& get_ctl_remote_keys() { return ctl_remote_keys; }
    // The destructor then does not wait for the child's end.
    void disable_wait_for_spawn_finish() { wait_for_spawn_finish = false; }

    // ---- getters ----
    ustring get_mykey() const;
    // The child's process id; -1 without a spawner.
    int get_procid();
    // The spawner's child will run as `user`; false without a spawner.
    bool same_user_as(const ustring& user);
    // Nothing to report here: 0.
    int do_status_results() { return 0; }
    bool was_kill_sent() const { return kill_sent; }

    // ---- end of session ----
    // Once per manager: ends the receive queue, drops the connection from
    // the table, hands the session's wrap-up (if any) to the supervisor and
    // then announces ctl_man_exit. A later call only traces. Always true.
    bool exit_cleanup();
    // Forwarding to an initiating agent is not done here: false.
    virtual bool forward_to_initiator_agent(ctl_messagep messp, bool needs_ack);

    // ---- thread and handlers ----
    // Starts the spawner, then runs the message loop.
    void body() override;
    // Stamps the manager's key into the message, then dispatches it.
    bool process_message(ctl_messagep mess, ctl_queuep reply) override;
    bool process_browse_contents(ctl_messagep mess, ctl_queuep reply) override;
    bool process_sessionprogress(ctl_messagep mess, ctl_queuep reply) override;
    bool process_status_wrapup_summary(ctl_messagep mess, ctl_queuep reply) override;
    bool process_cancel(ctl_messagep mess, ctl_queuep reply) override;
    bool process_pause(ctl_messagep mess, ctl_queuep reply) override;
    bool process_resume(ctl_messagep mess, ctl_queuep reply) override;
    bool process_snapup(ctl_messagep mess, ctl_queuep reply) override;
    bool process_workorder_status(ctl_messagep mess, ctl_queuep reply) override;
    bool process_connect_notify(ctl_messagep mess, ctl_queuep reply) override;
    bool process_disconnect_notify(ctl_messagep mess, ctl_queuep reply) override;
    bool process_subprocess_exit_notify(ctl_messagep mess, ctl_queuep reply) override;
    bool process_shutdown_connection(ctl_messagep mess, ctl_queuep reply) override;
    bool process_start_progress_pntar(ctl_messagep mess, ctl_queuep reply) override;
    bool process_stop_progress_pntar(ctl_messagep mess, ctl_queuep reply) override;
    bool process_remote_forward(ctl_messagep mess, ctl_queuep reply) override;
    // After a cancel: kills a spawned child, or closes the link of a child
    // started elsewhere and ends the session. After a sub-process time-out:
    // sends the cancel.
    bool dequeue_loop_timedout() override;

    // ---- test seams; each gives the previous value ----
    static int set_cancel_wait_secs(int secs);
    static unsigned int set_spawn_start_wait_ms(unsigned int ms);

protected:
    // The relay queue, or null.
    ctl_queuep relayqueue() const;
    ustring connkey() const;
    // Onto the supervisor's receive queue; whether it was queued.
    bool post_to_sup(ctl_messagep mess, ctl_queuep reply);
    // A start or stop of progress to the supervisor, traced under handler's
    // name; warning when it could not be queued.
    bool post_progress_request(ctl_messagep mess, const char* handler, const char* warning);
    // sit_cancelled, and the kill wait armed.
    void arm_cancel_wait();

    ctl_spawnp spawnp;  // null when the child is started elsewhere; fixed at construction

    // Guards the handles and texts below that other threads change or read.
    mtex mut;
    ctl_queuep progresswrapup_queue;  // null: not relayed
    ustring connection_key;           // the child's link in the table; empty until connect_notify
    ustring mykey;                    // the key in the table's manager registry
    ustring initiator_agent_ip;
    ustring client_id;
    stringlist ctl_remote_keys;

    std::atomic<bool> terminated;  // nothing more is posted to the child or the manager
    std::atomic<bool> send_cancel_on_dequeue_timeout;
    std::atomic<bool> kill_sent;
    std::atomic<bool> wait_for_spawn_finish;
    std::atomic<bool> cleanup_done;  // exit_cleanup has run
    ctl_connectionp myconn;          // the manager's thread only

    static std::atomic<int> cancel_wait_secs;
    static std::atomic<unsigned int> spawn_start_wait_ms;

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
