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

protected:
    ctl_table& table;
    ctl_statep statep;  // may be null
    // Seconds of one wait for the next message.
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
