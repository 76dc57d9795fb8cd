// Control message queues over the blocking waitqueue.
#include "pnclient/ctl_queue.h"

#include <climits>

#include "common/log/debug.h"

bool ctl_queue_trace() { return (debug::xflag[14] & 0x2) != 0; }

namespace {

// Images are padded to one width so that trace lines line up.
const char* const rettype_images[] = {
    "null_ret       ", "error_ret      ", "dequeued_ret   ", "enqueued_ret   ",
    "timeout_ret    ", "terminated_ret ", "too_large_ret ",  "end_of_enum_ret",
};

// Seconds to the waitqueue's milliseconds (0 stays "no limit"), kept in
// range so that a long time-out cannot wrap into a short or negative one.
int wait_milliseconds(int timeoutsecs) {
    const long long ms = static_cast<long long>(timeoutsecs) * 1000LL;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

}  // namespace

ctl_queue::ctl_queue(const ustring& name, int termcount, int maxwait)
    : q(new waitqueue(termcount, maxwait)),
      queue_is_empty_and_terminated(false),
      name(name),
      max_q_msg_size(default_max_qmsg_size) {
    if (ctl_queue_trace()) debug::msg("ctl_queue(%s): new queue", name.tostr());
}

ctl_queue::~ctl_queue() {
    if (ctl_queue_trace()) debug::msg("~ctl_queue(%s): done", name.tostr());
    delete q;
}

const char* ctl_queue::rettype_image(rettype r) {
    const int v = static_cast<int>(r);
    if (v < 0 || v >= static_cast<int>(sizeof rettype_images / sizeof rettype_images[0])) return "none";
    return rettype_images[v];
}

ctl_queue::rettype ctl_queue::enqueue(const ctl_messagep& mess) { return enqueue(mess, ctl_queuep()); }

ctl_queue::rettype ctl_queue::enqueue(const ctl_messagep& mess, const ctl_queuep& conn) {
    const int cursize = mess.isnull() ? 0 : mess->size(0);
    const int maxsize = max_q_msg_size.value();
    rettype ret;
    if (static_cast<long long>(cursize) >= static_cast<long long>(maxsize) - size_margin) {
        // Written whatever the trace switches: a refused message is lost to
        // its sender and worth a line.
        debug::msg("ctl_queue::enqueue(%s) message too large (cursize = %d, maxsize = %d)", name.tostr(), cursize,
                   maxsize);
        ret = too_large_ret;
    } else if (q->is_terminated()) {
        ret = terminated_ret;
    } else {
        ctl_queue_elem* e = new ctl_queue_elem(mess, conn);
        ret = enqueued_ret;
        // Traced before the append: once queued the entry belongs to its
        // consumer, who may already have freed it.
        if (ctl_queue_trace())
            debug::msg("ctl_queue::enqueue(%s) e->con:%p  conn:%p  ret:%d", name.tostr(),
                       static_cast<void*>(e->que.getimpl()), static_cast<void*>(conn.getimpl()), ret);
        q->enqueue(e);
    }
    if (ctl_queue_trace()) debug::msg("ctl_queue::enqueue(%s) ret:%s", name.tostr(), rettype_image(ret));
    return ret;
}

ctl_queue::rettype ctl_queue::dequeue(ctl_messagep& mess, ctl_queuep& conn, int timeoutsecs) {
    if (queue_is_empty_and_terminated) return terminated_ret;

    const int ms = wait_milliseconds(timeoutsecs);
    bool terminated = false;
    component* c = q->dequeue(terminated, ms);
    rettype ret;
    if (c != nullptr) {
        ctl_queue_elem* e = static_cast<ctl_queue_elem*>(c);
        mess = e->msg;
        conn = e->que;
        delete e;
        ret = dequeued_ret;
    } else if (ms != 0) {
        ret = timeout_ret;
    } else {
        if (!terminated && ctl_queue_trace())
            debug::msg("ctl_queue::dequeue(%s), no timeout, but dequeue returned null, terminated=%d", name.tostr(),
                       terminated ? 1 : 0);
        ret = null_ret;
    }

    if (terminated) {
        if (ctl_queue_trace()) {
            debug::msg("ctl_queue::dequeue(%s) progress conn:%p terminated:%d ret:%d", name.tostr(),
                       static_cast<void*>(conn.getimpl()), 1, ret);
            if (ret != null_ret) debug::msg("ctl_queue::dequeue(%s) terminated queue with ret = %d!", name.tostr(), ret);
        }
        queue_is_empty_and_terminated.set(true);
        ret = terminated_ret;
    }

    if (ctl_queue_trace())
        debug::msg("ctl_queue::dequeue(%s) DONE conn:%p terminated:%d ret:%d", name.tostr(),
                   static_cast<void*>(conn.getimpl()), terminated ? 1 : 0, ret);
    return ret;
}

int ctl_queue::length() { return q->length(); }

void ctl_queue::print() { q->print(); }

void ctl_queue::terminate(bool terminate_reply_queues) {
    if (ctl_queue_trace()) debug::msg("ctl_queue::terminate(%s)", name.tostr());
    q->terminate();
    if (terminate_reply_queues) {
        const int len = q->length();
        if (ctl_queue_trace())
            debug::msg("ctl_queue::terminate(%s) terminating reply queues (%d)", name.tostr(), len);
        if (len != 0) drain_terminating_reply_queues();
    }
    if (ctl_queue_trace()) debug::msg("ctl_queue::terminate(%s) done", name.tostr());
}

void ctl_queue::drain_terminating_reply_queues() {
    for (;;) {
        bool terminated = false;
        component* c = q->dequeue(terminated, 1);
        if (c == nullptr) break;
        ctl_queue_elem* e = static_cast<ctl_queue_elem*>(c);
        ctl_queuep reply = e->que;
        delete e;  // the message is dropped undelivered
        if (reply.isdefined()) {
            if (ctl_queue_trace())
                debug::msg("ctl_queue::terminate() terminating reply queue %s", reply->image().tostr());
            reply->terminate(true);
        }
    }
    // The drain may itself have taken the wake-up of the termination, and a
    // consumer already waiting would then never learn of it: mark the queue
    // finished and wake once more.
    queue_is_empty_and_terminated.set(true);
    q->terminate();
}
