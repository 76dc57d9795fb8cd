// Supervisor base: the manager thread that serves the process's own control
// session, whose send queue leads to the agent. Besides the manager base it
// keeps the process's client options (connections read them through the
// control table), tells the peer and joins its thread on terminate, posts
// to its own receive queue and cancels every child manager registered in
// the control table. A concrete supervisor supplies body() and handlers.
//
// Threads: the supervisor thread runs the loop; terminate(),
// cancel_all_plugins, post_to_sup and the queue getters are called from
// other threads (never terminate() from the supervisor's own) and act only
// through queues and the table.
#pragma once

#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_man.h"

class client_config_flags;

class ctl_sup : public ctl_manbase {
public:
    // ---- construction ----
    // Not started; described "ctl_sup".
    ctl_sup(const client_config_flags& flags, ctl_table& table, ctl_statep statep);
    // terminate(), then the manager base's destruction. A concrete
    // supervisor terminates in its own destructor, before its members go.
    ~ctl_sup() override;

    // ---- operations ----
    // Queues one shutdown_connection for the peer (once per state), ends
    // the state's queues and joins the thread, which hands out what its
    // receive queue still holds first. The receive queue is ended even when
    // the shutdown was performed earlier, so the join always returns.
    // REQUIRES: not called on the supervisor's own thread.
    virtual void terminate();
    // Queues a cancel (requester "pnagent") on the receive queue of every
    // registered manager that has a state; with a work-order id (any letter
    // case) only on the first manager whose state carries it.
    void cancel_all_plugins(ustring wid_to_cancel);
    // Onto the supervisor's own receive queue, under the state's receive
    // rule.
    ctl_queue::rettype post_to_sup(ctl_messagep mess, ctl_queuep reply);
    // Onto the supervisor's send queue, toward the agent.
    ctl_queue::rettype post_to_parent(ctl_messagep mess, ctl_queuep reply);
    // The process exit code this supervisor proposes; -1: none of its own.
    virtual int get_osprocess_exitcode() const;

    // ---- handlers ----
    // Ends the supervisor's own loop once the messages queued before the
    // cancel are handed out; false without a receive queue.
    bool process_cancel(ctl_messagep mess, ctl_queuep reply) override;

    // ---- getters ----
    // The state's queues; null without a state.
    ctl_queuep get_send_queue() const;
    ctl_queuep get_recv_queue() const;
    const client_config_flags& get_flags() const { return flags; }

private:
    ctl_sup(const ctl_sup&) = delete;
    ctl_sup& operator=(const ctl_sup&) = delete;

    const client_config_flags& flags;

    PN_POOLED_ALLOC_TAG(ctl_sup, "ctl_sup")
};

class ctl_supp : public refcounter<ctl_sup> {
public:
    ctl_supp() = default;
    ctl_supp(ctl_sup* p) : refcounter<ctl_sup>(p) {}
    ctl_supp(const ctl_supp& o) = default;
    ctl_supp& operator=(const ctl_supp& o) = default;
    ~ctl_supp() override = default;

    PN_POOLED_ALLOC(ctl_supp)
};
