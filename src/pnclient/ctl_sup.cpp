/*
 * Supervisor manager working over a shared session state. terminate() asks the peer to shut down,
 * forces the receive queue to end and then waits for the thread, and the destructor relies on
 * this. cancel_all_plugins walks the manager table and posts a cancel message onto each matching
 * session's receive side. post_to_sup enqueues on this state's receive side and post_to_parent on
 * its send side. process_cancel ends only the supervisor's own receive queue.
 */
#include "pnclient/ctl_sup.h"

#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/ctl_table.h"

namespace {

bool suptracing() { return (debug::xflag[14] & 0x2000) != 0; }

}  // namespace

ctl_sup::ctl_sup(const client_config_flags& flags_, ctl_table& table_, ctl_statep statep_)
    : ctl_manbase(table_, statep_), flags(flags_) {
    setdesc(ustring("ctl_sup"));
    if (suptracing()) debug::msg("ctl_sup::ctl_sup()");
}

ctl_sup::~ctl_sup() {
    if (suptracing()) debug::msg("ctl_sup::~ctl_sup()");
    // Terminating here means the thread is waited for before the base class and the state handle
    // are released.
    terminate();
}

void ctl_sup::terminate() {
    if (suptracing()) debug::msg("ctl_sup::terminate()");
    // Without a state there is no queue to end, and only the wait is done.
    if (!statep.isnull()) {
        statep->shutdown_connection();
        // A shutdown performed earlier leaves the queues as they are; the
        // loop must still end, or the join below never returns.
        statep->terminate_recv_queue(false);
    }
    wait();
    if (suptracing()) debug::msg("ctl_sup::terminate() done");
}

void ctl_sup::cancel_all_plugins(ustring wid_to_cancel) {
    // The keys are copied once, so managers added during the loop are not cancelled; a key whose
    // state has gone is skipped.
    const ortle::vector<ustring> keys = table.mankeys();
    if (suptracing()) debug::msg("ctl_sup::cancel_all_plugins count:%d", static_cast<int>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
        ctl_statep s = table.lookup_manager_statep(keys[i]);
        if (s.isnull()) continue;
        // An empty wid_to_cancel cancels every session; otherwise only the one whose id image
        // matches.
        const ustring widimage = s->wid().image(true);
        // ustring's == ignores letter case.
        if (!wid_to_cancel.isempty() && !(wid_to_cancel == widimage)) continue;
        ctl_messagep cancel(new ctl_message(ctl_message::type(ctl_message::type::cancel)));
        cancel->set_arg_cancel_by(s->pid(), s->wid(), ustring("pnagent"));
        // With a null reply, an answer the cancel may need goes to that session's own send_queue.
        const ctl_queue::rettype r = s->enq_recv(cancel, ctl_queuep());
        if (r != ctl_queue::enqueued_ret && Out != nullptr)
            Out->msg(SEV_ERR, "<6621>CTL: Unable to cancel plug-in %s:%s (%s)", s->pid().imagex().tostr(),
                     widimage.tostr(), ctl_queue::rettype_image(r));
        // With a target, the loop stops after the first match whether the enqueue succeeded or
        // not.
        if (!wid_to_cancel.isempty()) {
            if (suptracing()) debug::msg("ctl_sup::cancel_all_plugins wid_to_cancel='%s'", wid_to_cancel.tostr());
            break;
        }
    }
    if (suptracing()) debug::msg("ctl_sup::cancel_all_plugins done");
}

ctl_queue::rettype ctl_sup::post_to_sup(ctl_messagep mess, ctl_queuep reply) { return enq_recv(mess, reply); }

ctl_queue::rettype ctl_sup::post_to_parent(ctl_messagep mess, ctl_queuep reply) { return enq_send(mess, reply); }

// -1 because the supervisor has no operating-system process of its own.
int ctl_sup::get_osprocess_exitcode() const { return -1; }

bool ctl_sup::process_cancel(ctl_messagep, ctl_queuep) {
    if (statep.isnull() || statep->default_recv_queue.isnull()) {
        if (suptracing()) debug::msg("ctl_sup::process_cancel() null ctl_sup recv queue!");
        return false;
    }
    // Both arguments are ignored; ending the receive queue, while leaving reply queues alone,
    // stops the supervisor's loop.
    statep->default_recv_queue->terminate(false);
    return true;
}

ctl_queuep ctl_sup::get_send_queue() const {
    if (statep.isnull()) {
        if (suptracing()) debug::msg("ctl_sup::get_send_queue() statep is null!");
        return ctl_queuep();
    }
    return statep->send_queue;
}

ctl_queuep ctl_sup::get_recv_queue() const {
    if (statep.isnull()) {
        if (suptracing()) debug::msg("ctl_sup::get_recv_queue() statep is null!");
        return ctl_queuep();
    }
    return statep->default_recv_queue;
}
