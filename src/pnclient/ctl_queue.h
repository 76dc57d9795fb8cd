// Control message queues: the only way control messages pass between the
// threads of the control channel. A ctl_queue is a named, counted
// first-in-first-out queue of messages; each queued message may carry the
// queue on which its sender waits for the answer (its reply queue). A
// session state owns a send queue and a receive queue; a link's send thread
// drains the one, its receive thread fills the other or a waiting reply
// queue; manager threads and the command-line modes wait on queues of their
// own.
//
// Every operation reports its outcome as a rettype; nothing throws.
//
// Life: open (accepts and hands out) -> terminated (refuses new messages,
// still hands out what it holds) -> finished (the first dequeue that finds
// it terminated and empty marks it so; from then on every dequeue gives
// terminated_ret at once). A terminated queue is never reopened. A
// terminate may also discard what is left and terminate the reply queues of
// the discarded messages, so that their senders stop waiting.
//
// Threads: any number of producers and consumers. The underlying waitqueue
// serialises the list under its own mutex and counts entries and wake-ups on
// a semaphore; the finished flag and the size limit are atomic. One
// termination wakes termcount waiting consumers (every queue here has one
// consumer and termcount 1).
#pragma once

#include <cstdint>

#include "common/containers/waitqueue.h"
#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_message.h"

class ctl_queuep;

class ctl_queue : public countptr {
public:
    // ---- types ----
    // The result of every queue operation, and of the operations built on
    // queues.
    enum rettype : int32_t {
        null_ret = 0,         // no result: an unlimited wait came back empty on an open queue; no queue
        error_ret = 1,        // never produced by the queue itself
        dequeued_ret = 2,     // a message was taken
        enqueued_ret = 3,     // the message was queued
        timeout_ret = 4,      // nothing arrived within the time-out
        terminated_ret = 5,   // enqueue refused, or dequeue finds the queue finished
        too_large_ret = 6,    // enqueue refused because of the message's size
        end_of_enum_ret = 7,  // end marker
    };

    // Messages of at least this many bytes less than the limit are refused.
    static const int32_t size_margin = 1024;
    // The limit of a new queue: 256 MiB.
    static const int32_t default_max_qmsg_size = 268435456;

    // ---- construction ----
    // termcount: how many waiting consumers one termination wakes; maxwait:
    // the capacity in messages, 0 for none (with a capacity, enqueue waits
    // without limit for room).
    ctl_queue(const ustring& name, int termcount, int maxwait);

    // ---- producers ----
    // Queues mess (may be null, counted as size 0) with the reply queue conn
    // (null when the sender expects no answer). enqueued_ret; too_large_ret
    // when mess->size(0) >= limit - 1024; terminated_ret once terminated.
    virtual rettype enqueue(const ctl_messagep& mess, const ctl_queuep& conn);
    // As above, without reply queue.
    virtual rettype enqueue(const ctl_messagep& mess);

    // ---- consumers ----
    // Takes the oldest message, waiting at most timeoutsecs seconds (0: no
    // limit). On dequeued_ret mess and conn hold the entry's message and
    // reply queue (conn null when it had none); on every other result
    // (timeout_ret, terminated_ret, null_ret) both are left as they were.
    virtual rettype dequeue(ctl_messagep& mess, ctl_queuep& conn, int timeoutsecs);

    // ---- getters ----
    // Number of queued messages.
    virtual int length();
    // The queue's name.
    ustring image() const { return name; }
    // Fixed-width text of r ("too_large_ret "), "none" for unknown values.
    static const char* rettype_image(rettype r);

    // ---- settings ----
    // Replaces the size limit (a link lowers its send queue to the agreed
    // maximum message size).
    void set_max_qmsg_size(int maxsize) { max_q_msg_size = maxsize; }
    int get_max_qmsg_size() const { return max_q_msg_size.value(); }

    // ---- diagnostics ----
    // Writes the underlying queue's element list to the trace log.
    virtual void print();

    // ---- termination ----
    // Refuses new messages from now on and wakes termcount waiting
    // consumers; what is queued is still handed out in order. With
    // terminate_reply_queues the messages left are discarded instead, the
    // reply queue of each is terminated the same way (so a waiting sender
    // gets terminated_ret), the queue is marked finished and one more
    // consumer is woken to learn it. Terminating again only wakes once more.
    virtual void terminate(bool terminate_reply_queues);

    // ---- destruction ----
    // Entries still queued are destroyed, releasing their messages and reply
    // queues. Only the last handle destroys a queue.
    ~ctl_queue() override;

private:
    ctl_queue(const ctl_queue&) = delete;
    ctl_queue& operator=(const ctl_queue&) = delete;

    // Discards the entries left after a termination, terminating their
    // reply queues; returns after a wait of 1 ms brought nothing.
    void drain_terminating_reply_queues();

    waitqueue* q;                           // owned; holds ctl_queue_elem entries
    safebool queue_is_empty_and_terminated;  // finished: dequeue answers at once
    const ustring name;
    safeint max_q_msg_size;

    PN_POOLED_ALLOC_TAG(ctl_queue, "ctl_queue")
};

class ctl_queuep : public refcounter<ctl_queue> {
public:
    ctl_queuep() = default;
    ctl_queuep(ctl_queue* p) : refcounter<ctl_queue>(p) {}
    ctl_queuep(const ctl_queuep& o) = default;
    ctl_queuep& operator=(const ctl_queuep& o) = default;
    ~ctl_queuep() override = default;

    PN_POOLED_ALLOC(ctl_queuep)
};

// One queued entry: the message and its reply queue, both counted while the
// entry lives. Owned by the queue while linked, then by whoever took it.
class ctl_queue_elem : public component {
public:
    ctl_queue_elem(const ctl_messagep& m, const ctl_queuep& q) : msg(m), que(q) {}
    ~ctl_queue_elem() override = default;

    ctl_messagep msg;  // may be null
    ctl_queuep que;    // null when the sender expects no answer

private:
    ctl_queue_elem(const ctl_queue_elem&) = delete;
    ctl_queue_elem& operator=(const ctl_queue_elem&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_queue_elem, "ctl_queue_elem")
};

// Trace switch of queues: bit 0x2 of debug word 14.
bool ctl_queue_trace();
