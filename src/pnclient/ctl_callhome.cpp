/*
 * Keeps one control connection to the agent on its own thread. body creates a link, greets with
 * the connection key and waits while the link runs; with retry on, it tries again after
 * retry_msecs. If it ends without being asked to, it posts a disconnect notify to the state's
 * receive queue. terminate sets exit_requested, cancels a greeting in progress and ends the
 * state's queues and a connected link. connp and phase are shared between threads under mut. send
 * and sendrecv put messages on the state's send queue, and sendrecv polls a temporary reply queue.
 */
#include "pnclient/ctl_callhome.h"

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/time/datetime.h"

namespace {

// Gates every trace line in this file on one debug bit.
bool tracing() { return (debug::xflag[14] & 0x200) != 0; }

}  // namespace

// Wait between connection attempts when retrying: 60000 ms is one minute.
int ctl_callhome::retry_msecs = 60000;
// The slice each sendrecv dequeue waits, and the only budget when no timeout is given.
int ctl_callhome::sendrecv_step_secs = 5;

// Delegates with "proprietary" as the encryption.
ctl_callhome::ctl_callhome(ctl_table& table_, ctl_statep statep_, const IPADDR& connect_to_,
                           const ustring& connection_key_, bool retry)
    : ctl_callhome(table_, statep_, connect_to_, ustring("proprietary"), connection_key_, retry) {}

ctl_callhome::ctl_callhome(ctl_table& table_, ctl_statep statep_, const IPADDR& connect_to_, const ustring& encrypt_,
                           const ustring& connection_key_, bool retry)
    : threadbase(ustring("ctl_callhome")),
      table(table_),
      connect_to(connect_to_),
      encrypt(encrypt_),
      connection_key(connection_key_),
      retry_connection_after_disconnect(retry),
      statep(statep_),
      exit_requested(true, false),
      mut(false),
      phase(phase_none) {
    // Starts the thread last, once every member it reads is initialised.
    start();
}

// Ends the queues and any connected link, then joins the thread.
ctl_callhome::~ctl_callhome() {
    if (tracing()) debug::msg("ctl_callhome::~ctl_callhome() Entered");
    terminate(true, false);
    wait();
    if (tracing()) debug::msg("ctl_callhome::~ctl_callhome() Exiting");
}

void ctl_callhome::wait() { threadbase::wait(); }

// Requires both that the application may still run and that no terminate came.
bool ctl_callhome::keepgoing() const {
    return uapp::staging()->canRun(RSTAGE_RUNNING) && !exit_requested.is_set();
}

void ctl_callhome::setlink(const ctl_connectionp& c, linkphase p) {
    ctl_connectionp old;
    {
        // Swaps the link and phase under the lock.
        condscope hold(&mut, true);
        old = connp;
        connp = c;
        phase = p;
    }
    // A link let go here is released outside the lock.
    old.free();
}

void ctl_callhome::body() {
    if (tracing()) debug::msg("ctl_callhome::body() Entered");
    // With no state there are no queues, so it returns without connecting or posting a notify.
    if (statep.isnull()) {
        if (tracing()) debug::msg("ctl_callhome()::body() null ctl_statep!");
        if (tracing()) debug::msg("ctl_callhome::body() Finished");
        return;
    }
    // Reported in the notify: the address image until a handshake succeeds, then the connection's
    // key.
    ustring lastkey = connect_to.image(true);
    while (keepgoing()) {
        ctl_connectionp c(new ctl_connection(table, statep, connect_to, false));
        // The link is published before the handshake, so terminate can cancel the greeting.
        setlink(c, phase_greeting);
        // terminate may have come between the check and the new link.
        if (exit_requested.is_set()) c->cancel_greeting();
        if (tracing()) debug::msg("ctl_callhome::body() Continue handshake");
        const bool greeted = c->handshake(fileref(), connection_key, 0, 0);
        if (greeted) {
            lastkey = c->key();
            {
                condscope hold(&mut, true);
                // From here on terminate ends the link itself.
                phase = phase_connected;
            }
            // terminate may have looked at the link while it was greeting.
            if (exit_requested.is_set()) c->terminate(false, false);
            if (tracing()) debug::msg("ctl_callhome::body() Waiting for threads to finish");
            c->wait();
            if (tracing()) debug::msg("ctl_callhome::body() Threads finished");
        } else {
            if (tracing()) debug::msg("ctl_callhome::body() Unable to handshake!");
            if (tracing()) debug::msg("ctl_callhome::body() terminating connection");
        }
        // The link is ended whether or not the greeting succeeded.
        c->terminate(true, false);
        if (tracing()) debug::msg("ctl_callhome::body() connection terminated");
        // Without retry, only one attempt is made.
        if (!retry_connection_after_disconnect || !keepgoing()) break;
        // terminate sets the event: no minute-long wait on the way out.
        exit_requested.wait_for_set(static_cast<unsigned long>(retry_msecs));
    }
    if (!exit_requested.is_set()) {
        // Ended on its own: the supervisor must learn that the agent is gone.
        ctl_messagep n(new ctl_message(ctl_message::type(ctl_message::type::disconnect_notify)));
        n->set_arg_ctl_disconnect_notify_message(datetime(), lastkey);
        // Posted with no reply queue; a failure is only traced.
        const ctl_queue::rettype e = statep->enq_recv(n, ctl_queuep());
        if (e != ctl_queue::enqueued_ret && tracing())
            debug::msg("ctl_callhome::body() disconnect notify enqueue ret %d", static_cast<int>(e));
    }
    if (tracing()) debug::msg("ctl_callhome::body() Finished");
}

void ctl_callhome::terminate(bool terminate_statep_queues, bool terminate_reply_pending_queues) {
    if (tracing()) debug::msg("ctl_callhome::terminate() Entered");
    // Set first so that body's loop and later send calls stop before the link is touched.
    exit_requested.set();
    ctl_connectionp c;
    linkphase p;
    {
        condscope hold(&mut, true);
        c = connp;
        p = phase;
    }
    // Cancelling is called whether the link is greeting or connected.
    if (!c.isnull()) c->cancel_greeting();
    if (terminate_statep_queues) {
        if (!statep.isnull()) {
            statep->terminate_send_queue(terminate_reply_pending_queues);
            statep->terminate_recv_queue(terminate_reply_pending_queues);
        }
        // While greeting the link belongs to the call-home thread, which
        // ends it once the cancelled greeting returns.
        if (!c.isnull() && p == phase_connected) c->terminate(true, terminate_reply_pending_queues);
    }
    if (tracing()) debug::msg("ctl_callhome::terminate() Exiting");
}

// Refuses after terminate and refuses null messages; otherwise the message is queued on the
// state's send queue.
ctl_queue::rettype ctl_callhome::send(ctl_messagep messagep, ctl_queuep queuep) {
    if (exit_requested.is_set()) return ctl_queue::terminated_ret;
    if (messagep.isnull()) {
        if (tracing()) debug::msg("ctl_callhome::send() attempt to send null message!");
        return ctl_queue::null_ret;
    }
    if (!messagep->needs_ack() && !queuep.isnull() && tracing())
        debug::msg("ctl_callhome::send() message requires no ack, yet response queue is non-null!");
    return statep->enq_send(messagep, queuep);
}

// A reply queue is made only for messages that need an ack; without one the loop does not run and
// null_ret comes back even though the message was sent. Example: timeoutsecs 12 with 5-second
// steps dequeues at most three times (12, 7, 2). A timeout under 1 never reduces secs_left and
// waits until a non-timeout result or exit.
ctl_queue::rettype ctl_callhome::sendrecv(ctl_messagep messagep, ctl_messagep& responsep, int timeoutsecs) {
    if (exit_requested.is_set()) return ctl_queue::terminated_ret;
    if (messagep.isnull()) {
        if (tracing()) debug::msg("ctl_callhome::sendrecv() attempt to send null message!");
        return ctl_queue::null_ret;
    }
    ctl_queuep reply;
    if (messagep->needs_ack()) reply = new ctl_queue(ustring("callhome-tmp"), 1, 0);
    if (send(messagep, reply) != ctl_queue::enqueued_ret) {
        if (tracing()) debug::msg("ctl_callhome::sendrecv() attempt to send message failed!");
        // Any failed enqueue is reported as null_ret, whatever code send returned.
        return ctl_queue::null_ret;
    }
    const bool endless = timeoutsecs < 1;
    int secs_left = endless ? sendrecv_step_secs : timeoutsecs;
    ctl_queue::rettype result = ctl_queue::null_ret;
    while (secs_left > 0) {
        if (exit_requested.is_set() || reply.isnull()) break;
        if (tracing()) debug::msg("ctl_callhome::sendrecv() waiting for response on queue %s", reply->image().tostr());
        ctl_queuep unused;
        result = reply->dequeue(responsep, unused, sendrecv_step_secs);
        if (tracing())
            debug::msg("ctl_callhome::sendrecv() received response %s on queue %s",
                       responsep.isnull() ? "(none)" : responsep->gettype().image().tostr(), reply->image().tostr());
        if (!endless) secs_left -= sendrecv_step_secs;
        if (result != ctl_queue::timeout_ret) break;
    }
    return result;
}
