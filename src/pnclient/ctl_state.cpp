/*
 * Implements the session state: queue access, the one-time shutdown request, the status answer,
 * the situation bits and phase counter, the progress list and the locked getters and setters. Each
 * queue method checks for a missing queue and returns null_ret instead of touching it, and the two
 * enqueue methods attach a reply queue only to messages that want an answer. shutdown_connection
 * marks sit_shutdown_performed under `mut` only after the request was queued, then terminates both
 * queues outside the lock. The progress list has its own mutex, and each append posts a wake-up to
 * the update thread's wait queue when one is set.
 */
#include "pnclient/ctl_state.h"

#include "common/log/debug.h"
#include "common/log/output.h"

bool ctl_state_trace() { return (debug::xflag[14] & 0x4) != 0; }

namespace {

// A given queue is returned as is, so several states can share it; otherwise a new queue is named
// by the prefix followed by wid.image(true).
ctl_queuep queue_or_new(const ctl_queuep& given, const char* prefix, const widtype& wid) {
    if (!given.isnull()) return given;
    return ctl_queuep(new ctl_queue(ustring(prefix) + wid.image(true), 1, 0));
}

}  // namespace

ctl_state::ctl_state(const cidtype& cid, const pidtype& pid, const widtype& wid, ustring exepath,
                     unsigned long init_situation, ctl_queuep my_send_queue, ctl_queuep my_default_recv_queue)
    : LogALG(nullptr),
      mut(false),
      m_cid(cid),
      m_pid(pid),
      m_wid(wid),
      m_exepath(exepath),
      m_situation(static_cast<uint32_t>(init_situation)),
      m_finishUTC(static_cast<epoch_t>(0)),
      m_exitcode(0),
      m_exitdesc(""),
      m_phase(1),
      send_queue(queue_or_new(my_send_queue, "send-", wid)),
      default_recv_queue(queue_or_new(my_default_recv_queue, "recv-", wid)),
      m_woProgressList_mutex(false),
      m_updateThreadWaitQ(nullptr),
      agent_started_progress_pntar(false) {
    // Only traced: the state is still built, and each queue method then answers null_ret for the
    // missing queue.
    if ((send_queue.isnull() || default_recv_queue.isnull()) && ctl_state_trace())
        debug::msg("ctl_state::ctl_state() At least one queue is null!");
}

ctl_state::~ctl_state() {
    if (ctl_state_trace()) debug::msg("ctl_state::~ctl_state()");
    // LogALG is owned: its log file is disabled before the delete, and the pointer is nulled
    // afterwards.
    if (LogALG != nullptr) {
        LogALG->disable_logfile(true);
        delete LogALG;
        LogALG = nullptr;
    }
}

// ---- queues -------------------------------------------------------------------------------

ctl_queue::rettype ctl_state::enq_send(ctl_messagep msg, ctl_queuep reply) {
    if (send_queue.isnull()) {
        if (ctl_state_trace()) debug::msg("ctl_state::enq_send() null send_queue!");
        return ctl_queue::null_ret;
    }
    ctl_queuep replyq;
    // A null message or one without needs_ack goes on with no reply queue; a reply passed for it
    // is dropped and only traced.
    if (!msg.isnull() && msg->needs_ack())
        replyq = reply;
    else if (!reply.isnull() && ctl_state_trace())
        debug::msg("ctl_state::enq_send() don't need an ack, but was given a response queue!");
    // replyq can still be null for a message that wants an answer, which means nobody waits for
    // it.
    return send_queue->enqueue(msg, replyq);
}

ctl_queue::rettype ctl_state::enq_recv(ctl_messagep msg, ctl_queuep reply) {
    if (default_recv_queue.isnull()) {
        if (ctl_state_trace()) debug::msg("ctl_state::enq_recv() null default_recv_queue!");
        return ctl_queue::null_ret;
    }
    ctl_queuep replyq;
    // With no reply given, the answer goes to send_queue, so the manager's reply to a peer's
    // request travels back to that same peer.
    if (!msg.isnull() && msg->needs_ack())
        replyq = reply.isnull() ? send_queue : reply;
    else if (!reply.isnull() && ctl_state_trace())
        debug::msg("ctl_state::enq_recv() don't need an ack, but was given a response queue!");
    return default_recv_queue->enqueue(msg, replyq);
}

ctl_queue::rettype ctl_state::deq_send(ctl_messagep& msg, ctl_queuep& reply, int timeout) {
    if (send_queue.isnull()) {
        if (ctl_state_trace()) debug::msg("ctl_state::deq_send() null send_queue!");
        return ctl_queue::null_ret;
    }
    return send_queue->dequeue(msg, reply, timeout);
}

ctl_queue::rettype ctl_state::deq_recv(ctl_messagep& msg, ctl_queuep& reply, int timeout) {
    if (default_recv_queue.isnull()) {
        if (ctl_state_trace()) debug::msg("ctl_state::deq_recv() null default_recv_queue!");
        return ctl_queue::null_ret;
    }
    return default_recv_queue->dequeue(msg, reply, timeout);
}

bool ctl_state::terminate_send_queue(bool terminate_reply_queues) {
    // Reply queues are terminated only when asked; the result is true whether or not a queue
    // existed.
    if (!send_queue.isnull()) send_queue->terminate(terminate_reply_queues);
    return true;
}

bool ctl_state::terminate_recv_queue(bool terminate_reply_queues) {
    if (!default_recv_queue.isnull()) default_recv_queue->terminate(terminate_reply_queues);
    return true;
}

void ctl_state::shutdown_connection() {
    const bool trace = ctl_state_trace();
    if (trace) debug::msg("ctl_state::shutdown_connection()");
    {
        // Checked and marked under the lock, so that two threads ending the
        // session together send the peer one request.
        condscope lock(mut, true);
        // An earlier queued request returns here before the queues are terminated, so a repeat
        // call leaves both queues as they are.
        if ((m_situation.value() & sit_shutdown_performed) != 0) {
            if (trace) debug::msg("ctl_state::shutdown_connection() Shutdown request already enqueued");
            return;
        }
        ctl_messagep request(new ctl_message(ctl_message::type(ctl_message::type::shutdown_connection)));
        if (request.isnull() || request->mess.isnull()) {
            if (trace) debug::msg("ctl_state::shutdown_connection() Unable to allocate shutdown message");
        } else {
            request->ctl_shutdown_connection_message();
            const ctl_queue::rettype r = enq_send(request, ctl_queuep());
            // Only enqueued_ret sets the bit, so a refused or failed enqueue leaves it clear and a
            // later call tries again.
            if (r == ctl_queue::enqueued_ret) m_situation = m_situation.value() | sit_shutdown_performed;
            // The trailing number is 1 when the bit is still clear, that is, when the request did
            // not get queued.
            if (trace)
                debug::msg("ctl_state::shutdown_connection() after shutdown enqueue %s, %d", ctl_queue::rettype_image(r),
                           (m_situation.value() & sit_shutdown_performed) == 0 ? 1 : 0);
        }
    }
    // Runs even when the message could not be built, and with false so that reply queues belonging
    // to others stay open.
    if (!terminate_send_queue(false) && trace)
        debug::msg("ctl_state::shutdown_connection() Unable to terminate send queue");
    if (!terminate_recv_queue(false) && trace)
        debug::msg("ctl_state::shutdown_connection() Unable to terminate recv queue");
}

void ctl_state::set_max_enqueue_msgsize(int maxsize) {
    if (send_queue.isnull()) {
        // The error is reported only when the global output exists; the size limit is then left
        // unset.
        if (Out != nullptr) Out->msg(SEV_ERR, "Internal error: cannot set max CTL message size");
        return;
    }
    send_queue->set_max_qmsg_size(maxsize);
}

// ---- status -----------------------------------------------------------------------------

ctl_messagep ctl_state::get_workorder_status() const {
    // Each getter takes `mut` on its own, so start, status, finish and exit facts can come from
    // slightly different moments; now minus start gives the running time.
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::workorder_status)));
    const datetime now;
    const datetime start = startUTC();
    m->set_res_workorder_status(m_cid, m_pid, m_wid, start, now - start, wo_status(), finished(), finishUTC(),
                                exitcode(), exitdesc(), workvalue());
    return m;
}

ustring ctl_state::workvalue() const {
    // Restore is tested first, so a state with both sit_backup and sit_restore reports "restore".
    if (is_restore()) return ctl_message::type(ctl_message::type::restore).image();
    if (is_backup()) return ctl_message::type(ctl_message::type::snapup).image();
    return ustring("none");
}

// ---- situation and phases ---------------------------------------------------------------------

void ctl_state::report_situation(situations bit, bool set) {
    // The read-modify-write is done under the lock so that two threads changing different bits do
    // not lose one; for example, clearing sit_finished from 0x21 leaves 0x20.
    condscope lock(mut, true);
    const uint32_t now = m_situation.value();
    m_situation = set ? (now | bit) : (now & ~static_cast<uint32_t>(bit));
}

int ctl_state::get_phase(bool advance_current_phase) {
    // The value is returned as it was before the move: from 1 with advance the call returns 1 and
    // leaves 2, and during an interlock wait, from -2 it returns -2 and leaves -3.
    const int current = m_phase.value();
    if (advance_current_phase) {
        if (has(sit_interlock_wait))
            --m_phase;
        else
            ++m_phase;
    }
    return current;
}

void ctl_state::set_interlock_wait(bool waiting) {
    report_situation(sit_interlock_wait, waiting);
    // Entering the wait restarts the count at -2; leaving it restarts it at 1.
    m_phase = waiting ? -2 : 1;
}

// ---- progress list ----------------------------------------------------------------------------

void ctl_state::setWoProgress(ctl_messagep msg) {
    condscope lock(m_woProgressList_mutex, true);
    // Appended under the list mutex; the wake-up is posted under the same lock, so it never
    // reaches a wait queue that setUpdateThreadWaitQ is swapping out.
    m_woProgressList.push_back(msg);
    // An empty element is the update thread's wake-up call; it owns it
    // once taken.
    if (m_updateThreadWaitQ != nullptr) m_updateThreadWaitQ->enqueue(new container());
}

ctl_messagep ctl_state::getWoProgress() {
    condscope lock(m_woProgressList_mutex, true);
    // An empty list yields a null handle, which callers must check for.
    if (m_woProgressList.empty()) return ctl_messagep();
    ctl_messagep oldest = m_woProgressList.front();
    // Removal from the front keeps the list oldest first.
    m_woProgressList.erase(m_woProgressList.begin());
    return oldest;
}

void ctl_state::setUpdateThreadWaitQ(waitqueue* q) {
    condscope lock(m_woProgressList_mutex, true);
    // Taken under the list mutex, so a concurrent setWoProgress sees either the old queue or the
    // new one, never a half-set pointer.
    m_updateThreadWaitQ = q;
}

// ---- ids and facts ------------------------------------------------------------------------------

widtype ctl_state::tezwid() const {
    // Returns a copy made under the lock, so the caller never holds a reference into a field
    // another thread may replace.
    condscope lock(mut, true);
    return m_tezwid;
}

void ctl_state::set_tezwid(widtype w) {
    condscope lock(mut, true);
    m_tezwid = w;
}

ctl_messagep ctl_state::wo_status() const {
    condscope lock(mut, true);
    return m_status;
}

void ctl_state::set_wo_status(ctl_messagep status) {
    condscope lock(mut, true);
    m_status = status;
}

datetime ctl_state::startUTC() const {
    condscope lock(mut, true);
    return m_startUTC;
}

void ctl_state::set_startUTC(datetime t) {
    condscope lock(mut, true);
    m_startUTC = t;
}

datetime ctl_state::finishUTC() const {
    condscope lock(mut, true);
    return m_finishUTC;
}

void ctl_state::set_finishUTC(datetime t) {
    condscope lock(mut, true);
    m_finishUTC = t;
}

int ctl_state::exitcode() const {
    condscope lock(mut, true);
    return m_exitcode;
}

void ctl_state::set_exitcode(int code) {
    condscope lock(mut, true);
    m_exitcode = code;
}

ustring ctl_state::exitdesc() const {
    condscope lock(mut, true);
    return m_exitdesc;
}

void ctl_state::set_exitdesc(ustring desc) {
    condscope lock(mut, true);
    m_exitdesc = desc;
}

ctl_messagep ctl_state::get_workorder() const {
    condscope lock(mut, true);
    return m_workorder;
}

void ctl_state::set_workorder(ctl_messagep wo) {
    condscope lock(mut, true);
    m_workorder = wo;
}

bool ctl_state::did_agent_start_progress_pntar() const {
    condscope lock(mut, true);
    return agent_started_progress_pntar;
}

void ctl_state::set_agent_started_progress_pntar(bool v) {
    condscope lock(mut, true);
    agent_started_progress_pntar = v;
}
