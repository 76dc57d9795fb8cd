// Call-home: the thread that keeps this process's control link to its
// parent agent. It connects a client link to the agent's address, greets
// with the session key the agent gave on the command line, waits until the
// link ends and, when asked to, calls again after a minute. Its session
// normally shares its queues with the supervisor, so what the supervisor
// posts reaches the agent and what the agent sends reaches the supervisor.
// send and sendrecv post a message to the agent directly, sendrecv waiting
// for the answer.
//
// A call-home that ends on its own (connect or greeting failed, link lost
// with no retry) posts one disconnect_notify to its session's receive
// queue, so that the supervisor learns the agent is gone.
//
// Threads: the call-home thread, callers of send/sendrecv (the session's
// queues lock themselves) and the thread that terminates and destroys it.
// `connp` and `phase` change under `mut`; terminate takes them there.
#pragma once

#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_connection.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_queue.h"
#include "pnclient/ctl_state.h"

class ctl_table;

class ctl_callhome : public threadbase {
public:
    // ---- construction ----
    // Both start the thread at once: the state must be complete. encrypt
    // defaults to "proprietary".
    ctl_callhome(ctl_table& table, ctl_statep statep, const IPADDR& connect_to, const ustring& connection_key,
                 bool retry_connection_after_disconnect);
    ctl_callhome(ctl_table& table, ctl_statep statep, const IPADDR& connect_to, const ustring& encrypt,
                 const ustring& connection_key, bool retry_connection_after_disconnect);
    // terminate(true, false), then joins the thread.
    ~ctl_callhome() override;

    // ---- operations ----
    // Ends the call-home: no further call, a greeting in progress fails at
    // once. With terminate_statep_queues the session's queues and the
    // current link are terminated too (terminate_reply_pending_queues: the
    // queues waiting for answers with them); nothing is sent to the agent.
    void terminate(bool terminate_statep_queues, bool terminate_reply_pending_queues);
    // Onto the session's send queue with reply queue queuep; terminated_ret
    // after terminate, null_ret for a null message.
    ctl_queue::rettype send(ctl_messagep messagep, ctl_queuep queuep);
    // send, then for a message that wants an answer waits for it in steps
    // of sendrecv_step_secs: timeoutsecs rounded up to whole steps, without
    // end when below 1 (until answered, its queue terminated or terminate).
    // dequeued_ret with the answer in responsep, timeout_ret,
    // terminated_ret, or null_ret when nothing was waited for.
    ctl_queue::rettype sendrecv(ctl_messagep messagep, ctl_messagep& responsep, int timeoutsecs);
    void wait() override;

    // ---- long waits (tests shorten them) ----
    static int retry_msecs;        // pause before calling again: 60000
    static int sendrecv_step_secs;  // one wait of sendrecv: 5

protected:
    void body() override;

    ctl_table& table;
    const IPADDR connect_to;
    const ustring encrypt;
    const ustring connection_key;
    const bool retry_connection_after_disconnect;
    ctl_statep statep;
    ctl_connectionp connp;
    uevent exit_requested;  // manual reset

private:
    ctl_callhome(const ctl_callhome&) = delete;
    ctl_callhome& operator=(const ctl_callhome&) = delete;

    enum linkphase { phase_none, phase_greeting, phase_connected };
    bool keepgoing() const;
    // The current link and its phase, under mut.
    void setlink(const ctl_connectionp& c, linkphase p);

    mtex mut;
    linkphase phase;

    PN_POOLED_ALLOC_TAG(ctl_callhome, "ctl_callhome")
};

class ctl_callhomep : public refcounter<ctl_callhome> {
public:
    ctl_callhomep() = default;
    ctl_callhomep(ctl_callhome* p) : refcounter<ctl_callhome>(p) {}
    ctl_callhomep(const ctl_callhomep& o) = default;
    ctl_callhomep& operator=(const ctl_callhomep& o) = default;
    ~ctl_callhomep() override = default;

    PN_POOLED_ALLOC(ctl_callhomep)
};
