// Control session state: one control session with a peer (the agent or one
// archiving-engine run). It holds the peer's ids, the two queues through
// which the session's connection and its manager meet (the connection's
// send thread drains send_queue onto the wire, its receive thread fills
// default_recv_queue, the manager takes from default_recv_queue and answers
// through send_queue), the session's situation bits, its start, finish and
// exit facts, the latest status message and a list of progress messages.
//
// Threads: shared through ctl_statep by the connection's two threads, the
// manager, the spawner and the supervisor. The queues synchronise
// themselves. `mut` guards the situation word's changes and the fields
// with setters (getters take it too: a handle or text read while another
// thread replaces it could be freed under the reader). The progress list
// has a mutex of its own. The phase counter is atomic and moved without
// lock.
#pragma once

#include <cstdint>

#include "common/containers/waitqueue.h"
#include "common/memory/countptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/time/datetime.h"
#include "common/xml/ctlids.h"
#include "pnclient/arglist.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_queue.h"

class output;

class ctl_state : public countptr {
public:
    // ---- types ----
    // Bits of the situation word.
    enum situations : uint32_t {
        sit_none = 0,
        sit_finished = 1,             // status reports finish time, exit code and description
        sit_cancelled = 2,            // the manager cancelled the run
        sit_wrapup_sent = 4,          // a wrap-up summary went on
        sit_isprogress = 8,
        sit_dontwackwack = 16,        // the spawner picks its spawn flags by it
        sit_shutdown_performed = 32,  // the shutdown request is queued
        sit_interlock_wait = 64,      // phases count down
        sit_backup = 128,
        sit_restore = 256,            // wins over sit_backup
        sit_slave_plugin = 512,
        sit_nah_greet = 1024,
        sit_update_pre_restart = 2048,
    };

    // ---- construction ----
    // A null queue is replaced by a new one named "send-" or "recv-" and
    // the work-order id with its sub-order; given queues are shared (the
    // call-home session uses the supervisor's). Starts now (whole seconds),
    // finish at the Unix epoch, exit code 0, phase 1.
    ctl_state(const cidtype& cid, const pidtype& pid, const widtype& wid, ustring exepath,
              unsigned long init_situation, ctl_queuep my_send_queue, ctl_queuep my_default_recv_queue);
    // Turns the session's log file off and deletes it; releases the rest.
    ~ctl_state() override;

    // ---- queues ----
    // Onto send_queue. A message that wants an answer carries `reply` (null:
    // nobody waits for the answer); any other carries none.
    ctl_queue::rettype enq_send(ctl_messagep msg, ctl_queuep reply);
    // Onto default_recv_queue. A message that wants an answer carries
    // `reply`, or send_queue when that is null, so that the manager's
    // answer goes back to this peer; any other carries none.
    ctl_queue::rettype enq_recv(ctl_messagep msg, ctl_queuep reply);
    // The queue's dequeue; null_ret without queue.
    ctl_queue::rettype deq_send(ctl_messagep& msg, ctl_queuep& reply, int timeout);
    ctl_queue::rettype deq_recv(ctl_messagep& msg, ctl_queuep& reply, int timeout);
    // The queue's terminate when there is one. Always true.
    bool terminate_send_queue(bool terminate_reply_queues);
    bool terminate_recv_queue(bool terminate_reply_queues);
    // Queues one shutdown_connection request for the peer (once: a call
    // after a queued request does nothing, a call after a refused one tries
    // again), then terminates both queues, leaving reply queues alone.
    void shutdown_connection();
    // The size limit of send_queue; logged as an error without one.
    void set_max_enqueue_msgsize(int maxsize);

    // ---- status ----
    // A workorder_status answer for this session: ids, start, running
    // time, the status message as child, the work value, and finish time,
    // exit code and description once finished.
    ctl_messagep get_workorder_status() const;
    // "restore", "snapup" or "none" by the situation bits.
    ustring workvalue() const;

    // ---- situation ----
    // Under mut: sets or clears the given bits.
    void report_situation(situations bit, bool set);
    uint32_t get_situation() const { return m_situation.value(); }
    bool finished() const { return has(sit_finished); }
    bool canceled() const { return has(sit_cancelled); }
    bool wrapup_sent() const { return has(sit_wrapup_sent); }
    bool isprogress_pntar() const { return has(sit_isprogress); }
    bool dontwackwack() const { return has(sit_dontwackwack); }
    bool slave_plugin() const { return has(sit_slave_plugin); }
    bool is_backup() const { return has(sit_backup); }
    bool is_restore() const { return has(sit_restore); }
    bool is_update_pre_restart() const { return has(sit_update_pre_restart); }
    void set_finished(bool v) { report_situation(sit_finished, v); }
    void set_canceled(bool v) { report_situation(sit_cancelled, v); }
    void set_wrapup_sent(bool v) { report_situation(sit_wrapup_sent, v); }
    void set_update_pre_restart(bool v) { report_situation(sit_update_pre_restart, v); }

    // ---- link ----
    // One open link per session: true when this caller took the claim,
    // false when a link holds it already. The link gives it back when it
    // ends.
    bool claim_link() { return !m_linked.set(true); }
    void release_link() { m_linked = false; }
    bool linked() const { return m_linked.value(); }

    // ---- phases ----
    // The current phase; with advance it then moves one on: up (1, 2, 3...)
    // normally, down (-2, -3, -4...) while waiting on an interlock.
    int get_phase(bool advance_current_phase);
    // Sets or clears the interlock wait and restarts the count at -2 or 1.
    void set_interlock_wait(bool waiting);

    // ---- progress list ----
    // Appends msg and wakes the update thread, when one is set.
    void setWoProgress(ctl_messagep msg);
    // The oldest message, removed; null when the list is empty.
    ctl_messagep getWoProgress();
    // Not owned; null for none.
    void setUpdateThreadWaitQ(waitqueue* q);

    // ---- ids and facts ----
    cidtype cid() const { return m_cid; }
    pidtype pid() const { return m_pid; }
    widtype wid() const { return m_wid; }
    ustring exepath() const { return m_exepath; }
    widtype tezwid() const;
    void set_tezwid(widtype w);
    ctl_messagep wo_status() const;
    void set_wo_status(ctl_messagep status);
    datetime startUTC() const;
    void set_startUTC(datetime t);
    datetime finishUTC() const;
    void set_finishUTC(datetime t);
    int exitcode() const;
    void set_exitcode(int code);
    ustring exitdesc() const;
    void set_exitdesc(ustring desc);
    ctl_messagep get_workorder() const;
    void set_workorder(ctl_messagep wo);
    bool did_agent_start_progress_pntar() const;
    void set_agent_started_progress_pntar(bool v);

    // ---- members ----
    // Command line of the session's child; the spawner reads and extends it.
    arglist args;
    // Optional message output of the session, owned.
    output* LogALG;

private:
    ctl_state(const ctl_state&) = delete;
    ctl_state& operator=(const ctl_state&) = delete;

    bool has(situations bit) const { return (m_situation.value() & bit) != 0; }

    mtex mut;  // not recursive
    const cidtype m_cid;
    const pidtype m_pid;
    const widtype m_wid;
    widtype m_tezwid;  // the console's id of this session's work order
    const ustring m_exepath;
    ctl_messagep m_status;  // latest status message
    safeuint m_situation;
    datetime m_startUTC;
    datetime m_finishUTC;
    int m_exitcode;
    ustring m_exitdesc;
    safeint m_phase;
    safebool m_linked;

public:
    ctl_queuep send_queue;          // to the peer
    ctl_queuep default_recv_queue;  // from the peer

private:
    ortle::vector<ctl_messagep> m_woProgressList;  // oldest first
    mtex m_woProgressList_mutex;                   // guards the list and the wait queue pointer
    waitqueue* m_updateThreadWaitQ;                // not owned
    ctl_messagep m_workorder;
    bool agent_started_progress_pntar;

    PN_POOLED_ALLOC_TAG(ctl_state, "ctl_state")
};

class ctl_statep : public refcounter<ctl_state> {
public:
    ctl_statep() = default;
    ctl_statep(ctl_state* p) : refcounter<ctl_state>(p) {}
    ctl_statep(const ctl_statep& o) = default;
    ctl_statep& operator=(const ctl_statep& o) = default;
    ~ctl_statep() override = default;

    PN_POOLED_ALLOC(ctl_statep)
};

// Trace switch of session states: bit 0x4 of debug word 14.
bool ctl_state_trace();
