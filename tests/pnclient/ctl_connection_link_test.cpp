// Control links on 127.0.0.1 with their send and receive threads: answers
// routed to the queue that waits for them by message id, waiters woken when
// no answer can come, the idle, silence and departure notifies, refused
// messages, the pause after a run of bad frames, the orderly close, and
// terminate sending everything queued before it.
// ctest-label: threads
#include "pnclient/ctl_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pnclient/ctl_message_header.h"
#include "pnclient/ctl_table.h"
#include "support/outcapture.h"
#include "support/rawpeer.h"
#include "support/slowmachine.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;
using A = ctl_message::attr;

// A link whose socket the test hands in (the greeting would connect it).
class testconn : public ctl_connection {
public:
    using ctl_connection::ctl_connection;
    void setsock(tcpsockp s) { sockp = s; }
    bool shutdown_received() { return received_shutdown_message.is_set(); }
    bool shutdown_sent() { return sent_shutdown_message.is_set(); }
};

// Drains a session's receive queue the way a manager does: a request that
// wants an answer is answered on its reply queue (unless holding), a
// shutdown_connection with one of its own.
class peerman : public threadbase {
public:
    explicit peerman(ctl_statep s, bool hold = false) : threadbase(ustring("peerman")), st(s), holding(hold) {
        start();
    }
    ~peerman() override {
        st->terminate_recv_queue(false);
        wait();
    }
    void body() override {
        for (;;) {
            ctl_messagep m;
            ctl_queuep reply;
            if (st->deq_recv(m, reply, 1) == ctl_queue::terminated_ret) break;
            if (m.isnull()) continue;
            {
                std::lock_guard<std::mutex> hold(mut);
                kinds += str(m->gettype().image()) + " ";
            }
            const bool shutdown = m->gettype() == T(T::shutdown_connection);
            if (reply.isnull() || !m->needs_ack() || (holding && !shutdown)) continue;
            ctl_messagep answer(new ctl_message(m));
            answer->set_response(false);
            reply->enqueue(answer, ctl_queuep());
        }
    }
    std::string seen() {
        std::lock_guard<std::mutex> hold(mut);
        return kinds;
    }

private:
    ctl_statep st;
    bool holding;
    std::mutex mut;
    std::string kinds;
};

ctl_statep make_state(const char* wid) {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring(wid)),
                                    ustring(""), 0, ctl_queuep(), ctl_queuep()));
}

ctl_messagep message(T::message_type kind, bool wants_answer) {
    ctl_messagep m(new ctl_message(T(kind)));
    m->set_response(wants_answer);
    return m;
}

// The next message of q within limit seconds, or null.
ctl_messagep next(const ctl_queuep& q, int limit = patience_secs) {
    ctl_messagep m;
    ctl_queuep r;
    if (q->dequeue(m, r, limit) != ctl_queue::dequeued_ret) return ctl_messagep();
    return m;
}

// Two links joined on 127.0.0.1: a calls out, b was accepted.
class CtlLink : public ::testing::Test {
protected:
    void SetUp() override {
        ctl_connection::recv_pause_msecs = 10;
        listener = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        ASSERT_TRUE(listener->open(ustring("127.0.0.1")));
        ASSERT_TRUE(listener->listen(4));
        acceptor acc(listener);
        const IPADDR to(ustring("127.0.0.1"), listener->addr().getport());
        a = new testconn(table, sa, to, false);
        tcpsockp cs = a->connect(to, false, ustring(""));
        ASSERT_FALSE(cs.isnull());
        a->setsock(cs);
        tcpsockp ss = acc.get();
        ASSERT_FALSE(ss.isnull());
        b = new testconn(table, ss->addr(), ss, false);
    }
    void start() {
        ASSERT_TRUE(a->startup_send(sa, tcpsockp()));
        ASSERT_TRUE(a->startup_recv(tcpsockp()));
        ASSERT_TRUE(b->startup_send(sb, tcpsockp()));
        ASSERT_TRUE(b->startup_recv(tcpsockp()));
    }
    void TearDown() override {
        if (!a.isnull()) a->terminate(true, true);
        if (!b.isnull()) b->terminate(true, true);
        ctl_connection::recv_pause_msecs = 10000;
        ctl_connection::shutdown_wait_msecs = 30000;
        ctl_connection::send_dequeue_secs = 60;
        debug::xflag[14] = xflag14;
    }
    // Copies the links' trace lines, their threads' trace switched on; to
    // be called before start().
    void traced() {
        trace.reset(new tracecapture);
        debug::xflag[14] |= 0x1;
    }

    // Before the links and after them: their threads write to it.
    outcapture out;
    std::unique_ptr<tracecapture> trace;
    const int xflag14 = debug::xflag[14];
    ctl_table table;
    ctl_statep sa = make_state("WA"), sb = make_state("WB");
    tcpsockp listener;
    refcounter<testconn> a, b;
};

TEST_F(CtlLink, AnswersGoToTheirWaitingQueueOnce) {
    start();
    peerman man(sb);
    ctl_queuep waiting(new ctl_queue(ustring("waiting"), 1, 0));
    ctl_messagep ask = message(T::status_get, true);
    const std::string mid = str(ask->getmid().image());
    ASSERT_EQ(sa->enq_send(ask, waiting), ctl_queue::enqueued_ret);
    ctl_messagep answer = next(waiting);
    ASSERT_FALSE(answer.isnull());
    EXPECT_EQ(str(answer->getmid().image()), mid);
    EXPECT_EQ(answer->gettype(), T(T::status_get));
    EXPECT_FALSE(answer->needs_ack());

    // The entry is gone: a later message with that id is the session's.
    ctl_messagep again(new ctl_message(T(T::sessionprogress), make(mid)));
    ASSERT_EQ(sb->send_queue->enqueue(again, ctl_queuep()), ctl_queue::enqueued_ret);
    ctl_messagep got = next(sa->default_recv_queue);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(got->gettype(), T(T::sessionprogress));
    EXPECT_EQ(waiting->length(), 0);

    // Without ack the reply queue is not recorded: the peer's message with
    // that id goes to the session.
    ctl_messagep tell = message(T::status_get, false);
    ASSERT_EQ(sa->send_queue->enqueue(tell, waiting), ctl_queue::enqueued_ret);
    ctl_messagep echo(new ctl_message(T(T::workorder_status), tell->getmid().image()));
    ASSERT_EQ(sb->send_queue->enqueue(echo, ctl_queuep()), ctl_queue::enqueued_ret);
    got = next(sa->default_recv_queue);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(got->gettype(), T(T::workorder_status));
    EXPECT_EQ(waiting->length(), 0);
}

TEST_F(CtlLink, WaitersAreWokenWhenNoAnswerCanCome) {
    a->max_ctl_message_size = 2000;
    start();
    peerman man(sb, true);
    // Too large to be written: the waiter learns it at once.
    ctl_queuep big_waiting(new ctl_queue(ustring("big"), 1, 0));
    ctl_messagep big = message(T::status_get, true);
    big->enter(A::desc, ustring(std::string(5000, 'x').c_str()));
    ASSERT_EQ(sa->enq_send(big, big_waiting), ctl_queue::enqueued_ret);
    ctl_messagep m;
    ctl_queuep r;
    EXPECT_EQ(big_waiting->dequeue(m, r, patience_secs), ctl_queue::terminated_ret);

    // A message without an id is not sent.
    ctl_messagep noid = message(T::status_get, false);
    noid->enter(A::mid, ustring(""));
    ASSERT_EQ(sa->enq_send(noid, ctl_queuep()), ctl_queue::enqueued_ret);
    // Sent after it, so once this is through the first has been handled.
    ASSERT_EQ(sa->enq_send(message(T::pause, false), ctl_queuep()), ctl_queue::enqueued_ret);
    eventually([&] { return man.seen().find("pause") != std::string::npos; });
    EXPECT_EQ(man.seen(), "pause ");
    EXPECT_TRUE(out.has("<6660>") || out.has("6660"));
    EXPECT_TRUE(out.has("CTL send has empty MID"));

    // Two requests held by the peer: terminate wakes both waiters.
    ctl_queuep w1(new ctl_queue(ustring("w1"), 1, 0)), w2(new ctl_queue(ustring("w2"), 1, 0));
    ASSERT_EQ(sa->enq_send(message(T::status_get, true), w1), ctl_queue::enqueued_ret);
    ASSERT_EQ(sa->enq_send(message(T::workorder_status, true), w2), ctl_queue::enqueued_ret);
    eventually([&] { return man.seen().find("workorder_status") != std::string::npos; });
    a->terminate(false, true);
    EXPECT_EQ(w1->dequeue(m, r, patience_secs), ctl_queue::terminated_ret);
    EXPECT_EQ(w2->dequeue(m, r, patience_secs), ctl_queue::terminated_ret);
}

TEST_F(CtlLink, IdleAndSilenceNotifies) {
    a->enable_notify(false, 0, 1);
    b->enable_notify(false, 1, 0);
    start();
    // An idle sender: one notify per second, each with the time since the
    // last message was taken.
    for (int i = 0; i < 2; ++i) {
        ctl_messagep n = next(sa->default_recv_queue);
        ASSERT_FALSE(n.isnull()) << i;
        EXPECT_EQ(n->gettype(), T(T::send_timeout_notify));
        EXPECT_TRUE(n->defined(A::timestamp));
        EXPECT_TRUE(n->defined(A::cumlative_duration));
    }
    // A silent peer: the warning and the notify.
    ctl_messagep n = next(sb->default_recv_queue);
    ASSERT_FALSE(n.isnull());
    EXPECT_EQ(n->gettype(), T(T::recv_timeout_notify));
    EXPECT_TRUE(out.has("TCP receive timeout in CTL (seconds 1)"));
    EXPECT_TRUE(out.has("6665"));
}

TEST_F(CtlLink, PeerDepartureIsToldOnlyWhenAsked) {
    for (bool enabled : {false, true}) {
        if (enabled) {
            TearDown();
            SetUp();
            sb = make_state("WB2");
        }
        b->enable_notify(enabled, 0, 0);
        start();
        a->terminate(false, false);  // closes a's socket under b
        b->terminate(true, false);   // returns once both of b's threads ended
        ctl_messagep n = next(sb->default_recv_queue, 0 + 1);
        if (enabled) {
            ASSERT_FALSE(n.isnull());
            EXPECT_EQ(n->gettype(), T(T::disconnect_notify));
            EXPECT_FALSE(n->get_conn_key().isempty());
        } else {
            EXPECT_TRUE(n.isnull());
        }
    }
}

TEST_F(CtlLink, OrderlyClose) {
    ctl_connection::shutdown_wait_msecs = patience_ms;
    traced();
    start();
    peerman man(sb);
    sa->shutdown_connection();  // queues shutdown_connection, ends a's queues
    a->wait();
    // The peer's manager answered: nothing waited out a time-out.
    EXPECT_FALSE(trace->has("didn't receive shutdown message")) << trace->text();
    EXPECT_TRUE(a->shutdown_sent());
    EXPECT_TRUE(a->shutdown_received());
    b->wait();
    EXPECT_TRUE(b->shutdown_received());
    EXPECT_TRUE(b->shutdown_sent());
    EXPECT_NE(man.seen().find("shutdown_connection"), std::string::npos);
}

TEST_F(CtlLink, TerminateWaitsForNoDequeueTimeOut) {
    ctl_connection::send_dequeue_secs = patience_secs;
    traced();
    start();
    peerman man(sb);
    ASSERT_EQ(sa->enq_send(message(T::pause, false), ctl_queuep()), ctl_queue::enqueued_ret);
    a->terminate(true, false);
    // The send thread was woken; its dequeue never ran out.
    EXPECT_TRUE(trace->has("ctl_connection::body after dequeue dequeued_ret")) << trace->text();
    EXPECT_FALSE(trace->has("ctl_connection::body after dequeue timeout_ret")) << trace->text();
    EXPECT_EQ(sa->send_queue->length(), 0);
}

TEST_F(CtlLink, EverythingQueuedLeavesBeforeTerminateReturns) {
    // Either form of terminate, called right after a burst: the peer gets
    // every message, in order, and nothing is left behind.
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "terminate(true, false)" : "terminate(false, false)");
        if (!waiting) {
            TearDown();
            SetUp();
            sa = make_state("WA2");
            sb = make_state("WB2");
        }
        start();
        const int n = 400;
        for (int i = 0; i < n; ++i) {
            ctl_messagep m = message(T::pause, false);
            m->enter(A::desc, ustring(std::to_string(i).c_str()));
            ASSERT_EQ(sa->enq_send(m, ctl_queuep()), ctl_queue::enqueued_ret);
        }
        a->terminate(waiting, false);
        EXPECT_EQ(sa->send_queue->length(), 0);
        int got = 0;
        for (ctl_messagep m = next(sb->default_recv_queue); !m.isnull() && got < n; m = next(sb->default_recv_queue)) {
            EXPECT_EQ(str(m->getstring(A::desc)), std::to_string(got));
            if (++got == n) break;
        }
        EXPECT_EQ(got, n);
    }
}

TEST_F(CtlLink, TerminateEndsASendThePeerNeverReads) {
    // b reads nothing: a's send thread blocks once the socket buffers are
    // full, and terminate gives up on the rest after the drain wait.
    ctl_connection::drain_wait_msecs = 100;
    ASSERT_TRUE(a->startup_send(sa, tcpsockp()));
    const std::string big(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
        ctl_messagep m = message(T::pause, false);
        m->enter(A::desc, ustring(big.c_str()));
        ASSERT_EQ(sa->enq_send(m, ctl_queuep()), ctl_queue::enqueued_ret);
    }
    a->terminate(true, false);
    ctl_connection::drain_wait_msecs = 30000;
    EXPECT_GT(sa->send_queue->length(), 0);
}

// A peer that writes raw bytes to an accepted link.
class CtlLinkRaw : public ::testing::Test {
protected:
    void SetUp() override {
        ctl_connection::recv_pause_msecs = 10;
        listener = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        ASSERT_TRUE(listener->open(ustring("127.0.0.1")));
        ASSERT_TRUE(listener->listen(4));
        acceptor acc(listener);
        peer.reset(new rawclient(listener->addr().getport()));
        ASSERT_TRUE(peer->connected);
        tcpsockp ss = acc.get();
        ASSERT_FALSE(ss.isnull());
        b = new testconn(table, ss->addr(), ss, false);
        ASSERT_TRUE(b->startup_send(sb, tcpsockp()));
        ASSERT_TRUE(b->startup_recv(tcpsockp()));
    }
    void TearDown() override {
        peer.reset();
        b->terminate(true, true);
        ctl_connection::recv_pause_msecs = 10000;
    }
    void sendframe(const ctl_messagep& m) {
        fileref h, body;
        ASSERT_TRUE(ctl_message_header::genheader(m->fimage(ustring(""), false), h, body, ctl_message_header::version_1));
        ustring hs, bs;
        h.getdata(hs);
        body.getdata(bs);
        const std::string f = str(hs) + str(bs);
        ASSERT_TRUE(peer->sendword(static_cast<uint32_t>(f.size())));
        ASSERT_TRUE(peer->sendall(f.data(), f.size()));
    }
    void badframes(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(peer->sendword(3));
            ASSERT_TRUE(peer->sendall("\xA5\x01\x00", 3));
        }
    }

    outcapture out;
    ctl_table table;
    ctl_statep sb = make_state("WB");
    tcpsockp listener;
    std::unique_ptr<rawclient> peer;
    refcounter<testconn> b;
};

TEST_F(CtlLinkRaw, EmptyIdIsNotDelivered) {
    ctl_messagep noid = message(T::status_get, false);
    noid->enter(A::mid, ustring(""));
    sendframe(noid);
    sendframe(message(T::pause, false));
    ctl_messagep got = next(sb->default_recv_queue);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(got->gettype(), T(T::pause));
    EXPECT_TRUE(out.has("CTL received empty MID"));
    EXPECT_TRUE(out.has("6664"));
}

TEST_F(CtlLinkRaw, PauseFromTheEleventhBadFrameInARow) {
    badframes(10);
    sendframe(message(T::pause, false));  // resets the count
    ASSERT_FALSE(next(sb->default_recv_queue).isnull());
    EXPECT_FALSE(out.has("7405"));
    badframes(11);
    sendframe(message(T::resume, false));
    ASSERT_FALSE(next(sb->default_recv_queue).isnull());
    EXPECT_TRUE(out.has("Delaying receive CTL message for 10 ms"));
    EXPECT_TRUE(out.has("7406"));
}

TEST(CtlLinkSettings, VersionAndSizeAgreed) {
    outcapture out;
    ctl_table table;
    ctl_statep s = make_state("W");
    ctl_connection c(table, s, IPADDR(), false);
    struct row {
        int version;
        int maxsize;
        int wantversion;
        int wantsize;
    } rows[] = {
        {0, 5000, 1, 10485760},         // below 1 ignored; below 3 the fixed limit
        {2, 5000, 2, 10485760},
        {3, 0, 3, 268435456},           // version 3 default
        {3, 5000, 3, 5000},             // version 3 as offered
        {7, 70000, 3, 70000},           // above the newest: the newest
    };
    for (const row& r : rows) {
        c.set_protocol_version(r.version);
        c.set_mess_maxsize(r.maxsize);
        EXPECT_EQ(c.ctl_message_version, r.wantversion) << r.version;
        EXPECT_EQ(c.max_ctl_message_size, r.wantsize) << r.version;
        EXPECT_EQ(s->send_queue->get_max_qmsg_size(), r.wantsize) << r.version;
    }
    EXPECT_TRUE(out.has("Setting ctl message version to 3 (from 2)"));
    // Without a state nothing changes.
    ctl_connection bare(table, ctl_statep(), IPADDR(), false);
    bare.set_mess_maxsize(5000);
    EXPECT_EQ(bare.max_ctl_message_size, 10485760);
    EXPECT_TRUE(out.has("Internal CTL error: unable to set max message size"));
}

TEST(CtlLinkSettings, ConnectRetriesThenGivesUp) {
    // A port nobody listens on: a listener opened and closed again.
    tcpsockp l = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
    ASSERT_TRUE(l->open(ustring("127.0.0.1")));
    const IPADDR to(ustring("127.0.0.1"), l->addr().getport());
    l->close();
    ctl_table table;
    ctl_connection c(table, make_state("W"), to, false);
    ctl_connection::set_max_ctl_connect_attempts(3);
    ctl_connection::reconnect_unit_msecs = 1;
    outcapture out;
    Out->setVerbosity(SEV_DEBUG);
    EXPECT_TRUE(c.connect(to, false, ustring("")).isnull());
    EXPECT_TRUE(out.has("ctl_connection::connect attempt 3"));
    EXPECT_FALSE(out.has("ctl_connection::connect attempt 4"));
    // A listener appears: the first attempt connects.
    l = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
    ASSERT_TRUE(l->open(ustring("127.0.0.1")));
    ASSERT_TRUE(l->listen(4));
    acceptor acc(l);
    const IPADDR there(ustring("127.0.0.1"), l->addr().getport());
    tcpsockp s = c.connect(there, false, ustring(""));
    ASSERT_FALSE(s.isnull());
    EXPECT_FALSE(acc.get().isnull());
    s->close();
    ctl_connection::set_max_ctl_connect_attempts(1);
    ctl_connection::reconnect_unit_msecs = 1000;
}

}  // namespace
