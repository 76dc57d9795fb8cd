// The control listener on 127.0.0.1 with stand-in engine runs: the port the
// system chose, an engine bound to its manager's session (answer, parked
// work order, connect_notify), SCC and dto_import peers in sessions of their
// own served by the supervisor, the greetings it refuses, a silent peer that
// holds up no other, loopback-only admission and terminate at any time.
// ctest-label: threads
#include "pnclient/ctl_listen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <functional>
#include <string>

#include "common/app/client_config_flags.h"
#include "peers/ctl_peers.h"
#include "pnclient/ctl_sup.h"
#include "pnclient/ctl_table.h"
#include "support/outcapture.h"
#include "support/slowmachine.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

class idleman : public ctl_man {
public:
    idleman(const ustring& key, ctl_table& t, ctl_statep s) : ctl_man(key, t, s, ctl_spawnp()) {}
    void body() override {}
};

ctl_statep make_state(const char* wid) {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("pntar"), 1011), widtype(ustring(wid)),
                                    ustring(""), 0, ctl_queuep(), ctl_queuep()));
}

// A supervisor that is never started: the test reads its receive queue.
class idlesup : public ctl_sup {
public:
    idlesup(ctl_table& t, ctl_statep s) : ctl_sup(flags(), t, s) {}
    void body() override {}
    static const client_config_flags& flags() {
        static const client_config_flags f;
        return f;
    }
};

// A listener that shows its admission rule.
class openlisten : public ctl_listen {
public:
    using ctl_listen::ctl_listen;
    using ctl_listen::admit;
};

class Listen : public ::testing::Test {
protected:
    void SetUp() override {
        // Made before the listener's thread runs: it sets the trace switches
        // that thread reads.
        idlesup::flags();
        ctl_connection::greeting_wait_secs = 300;
        l = new openlisten(table, 0, false);
        table.set_listen(ctl_listenp(l));
        l->start();
        port = table.get_listenport(10000);
        ASSERT_GT(port, 0);
    }
    void TearDown() override { l->terminate(true); }
    ctl_statep manager(const char* key) {
        ctl_statep s = make_state(key);
        table.enter_manager(ustring(key), ctl_manp(new idleman(ustring(key), table, s)));
        return s;
    }

    outcapture out;
    ctl_table table;
    openlisten* l = nullptr;  // owned by the table
    int port = 0;
};

ctl_messagep nextrecv(const ctl_statep& st, int limit = patience_secs) {
    ctl_messagep m;
    ctl_queuep r;
    if (st->deq_recv(m, r, limit) != ctl_queue::dequeued_ret) return ctl_messagep();
    return m;
}

TEST_F(Listen, PortZeroIsChosenAndLogged) {
    EXPECT_TRUE(out.has("Dynamically allocated CTL listen port (" + std::to_string(port) + ")")) << out.text();
    EXPECT_TRUE(l->isopen());
}

TEST_F(Listen, EngineIsBoundToItsManagersSession) {
    ctl_statep s = manager("1011-W1-C1");
    ctl_messagep wo(new ctl_message(T(T::snapup)));
    wo->set_response(false);
    ASSERT_EQ(s->enq_send(wo, ctl_queuep()), ctl_queue::enqueued_ret);
    ctlpeer::engine e;
    ASSERT_TRUE(e.connect(port));
    ASSERT_TRUE(e.greet(ustring("1011-W1-C1")));
    ctl_messagep answer = e.recv();
    ASSERT_FALSE(answer.isnull());
    EXPECT_EQ(answer->gettype(), T(T::greeting));
    int v = 0, ctlport = -1;
    answer->get_res_arg_greeting(v, ctlport);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(ctlport, 0);
    EXPECT_TRUE(answer->needs_ack());
    ctl_messagep parked = e.recv();
    ASSERT_FALSE(parked.isnull());
    EXPECT_EQ(parked->gettype(), T(T::snapup));
    ctl_messagep n = nextrecv(s);
    ASSERT_FALSE(n.isnull());
    EXPECT_EQ(n->gettype(), T(T::connect_notify));
    // The engine's reports reach the session.
    ctl_messagep report(new ctl_message(T(T::workorder_status)));
    report->set_response(false);
    ASSERT_TRUE(ctlpeer::sendframe(e.s, report, 3));
    ctl_messagep got = nextrecv(s);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(got->gettype(), T(T::workorder_status));
    EXPECT_TRUE(s->linked());
}

TEST_F(Listen, RefusedGreetingsCloseTheSocketAndLeaveNoEntry) {
    ctl_statep bound = manager("1011-W2-C1");
    ctlpeer::engine first;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(first.greet(ustring("1011-W2-C1")));
    ASSERT_FALSE(first.recv().isnull());
    ASSERT_FALSE(nextrecv(bound).isnull());
    manager("1011-W3-C1");
    struct row {
        const char* name;
        std::function<bool(ctlpeer::engine&)> speak;
    };
    const row rows[] = {
        {"unknown key", [](ctlpeer::engine& e) { return e.greet(ustring("no-such-key")); }},
        {"another kind first",
         [](ctlpeer::engine& e) {
             ctl_messagep m(new ctl_message(T(T::workorder_status)));
             return ctlpeer::sendframe(e.s, m, 1);
         }},
        {"SCC with a key nobody registered",
         [](ctlpeer::engine& e) { return e.greet(ustring("no-such-key"), pidtype::SCC); }},
        {"SCC without a supervisor to serve it",
         [](ctlpeer::engine& e) { return e.greet(ustring("1011-W3-C1"), pidtype::SCC); }},
        {"dto_import without a supervisor to serve it",
         [](ctlpeer::engine& e) { return e.greet(ustring("1011-W3-C1"), pidtype(ustring("dto"), 34)); }},
        {"second greeting for a bound key", [](ctlpeer::engine& e) { return e.greet(ustring("1011-W2-C1")); }},
        {"greeting above 64 KiB",
         [](ctlpeer::engine& e) {
             ctl_messagep g(new ctl_message(T(T::greeting)));
             g->set_req_arg_greeting(pidtype(ustring("pntar"), 1011), widtype(ustring("W")), ustring(std::string(70000, 'v').c_str()),
                                     1, ustring("1011-W3-C1"), 3, 268435456);
             return ctlpeer::sendframe(e.s, g, 1);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ctlpeer::engine e;
        ASSERT_TRUE(e.connect(port));
        ASSERT_TRUE(r.speak(e));
        EXPECT_TRUE(e.recv(10).isnull());
    }
    // The bound engine keeps its link; the refused ones left no entry.
    EXPECT_EQ(table.mankeys().size(), 2u);
    ctl_messagep wo(new ctl_message(T(T::snapup)));
    wo->set_response(false);
    ASSERT_EQ(bound->enq_send(wo, ctl_queuep()), ctl_queue::enqueued_ret);
    ctl_messagep m = first.recv();
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(m->gettype(), T(T::snapup));
}

TEST_F(Listen, SccAndDtoImportPeersGetASessionOfTheirOwn) {
    const ctl_statep sup = make_state("SUP");
    table.set_sup(ctl_supp(new idlesup(table, sup)));
    // Like every peer, they name a registered session; they are not bound
    // to it.
    const ctl_statep registered = manager("1011-W5-C1");
    const struct {
        const char* name;
        pidtype pid;
        const char* wid;
    } rows[] = {
        {"SCC", pidtype::SCC, "101-scc-4242"},
        {"dto_import", pidtype(ustring("dto"), 34), "34-dto-4242"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ctlpeer::engine e;
        ASSERT_TRUE(e.connect(port));
        ASSERT_TRUE(e.greet(ustring("1011-W5-C1"), r.pid));
        ctl_messagep answer = e.recv();
        ASSERT_FALSE(answer.isnull());
        EXPECT_EQ(answer->gettype(), T(T::greeting));

        // The session: the peer's plug-in id, a work-order id of its own,
        // the supervisor's receive queue and a send queue of its own.
        ctl_messagep n = nextrecv(sup);
        ASSERT_FALSE(n.isnull());
        EXPECT_EQ(n->gettype(), T(T::connect_notify));
        const ustring connkey = n->get_conn_key();
        const ctl_connectionp conn = table.lookup_connection(connkey);
        ASSERT_FALSE(conn.isnull());
        const ctl_statep own = conn->get_statep();
        ASSERT_FALSE(own.isnull());
        EXPECT_EQ(str(own->wid().image(true)), r.wid);
        EXPECT_EQ(own->pid().number(), r.pid.number());
        EXPECT_TRUE(own->cid().isempty());
        EXPECT_EQ(own->default_recv_queue, sup->default_recv_queue);
        EXPECT_FALSE(own->send_queue == sup->send_queue);
        EXPECT_FALSE(own->send_queue == registered->send_queue);

        // A request reaches the supervisor with the session's send queue as
        // reply queue, so that the answer goes back to this peer.
        ctl_messagep ask(new ctl_message(T(T::status_get)));
        ask->set_response(true);
        ASSERT_TRUE(ctlpeer::sendframe(e.s, ask, 3));
        ctl_messagep got;
        ctl_queuep reply;
        ASSERT_EQ(sup->deq_recv(got, reply, 10), ctl_queue::dequeued_ret);
        ASSERT_FALSE(got.isnull());
        EXPECT_EQ(got->gettype(), T(T::status_get));
        EXPECT_EQ(reply, own->send_queue);
        ctl_messagep back(new ctl_message(got));
        back->set_response(false);
        ASSERT_EQ(reply->enqueue(back, ctl_queuep()), ctl_queue::enqueued_ret);
        ctl_messagep echoed = e.recv();
        ASSERT_FALSE(echoed.isnull());
        EXPECT_EQ(str(echoed->getmid().image()), str(ask->getmid().image()));

        // Its departure is told to the supervisor.
        e.close();
        ctl_messagep gone = nextrecv(sup);
        ASSERT_FALSE(gone.isnull());
        EXPECT_EQ(gone->gettype(), T(T::disconnect_notify));
        EXPECT_EQ(str(gone->get_conn_key()), str(connkey));
    }
    // The registered session was neither claimed nor fed.
    EXPECT_FALSE(registered->linked());
    EXPECT_EQ(registered->default_recv_queue->length(), 0);
}

TEST_F(Listen, ASilentPeerHoldsUpNoOther) {
    ctl_statep s = manager("1011-W4-C1");
    ctlpeer::engine silent;
    ASSERT_TRUE(silent.connect(port));
    ctlpeer::engine e;
    ASSERT_TRUE(e.connect(port));
    ASSERT_TRUE(e.greet(ustring("1011-W4-C1")));
    ctl_messagep answer = e.recv(20);
    ASSERT_FALSE(answer.isnull());
    EXPECT_EQ(answer->gettype(), T(T::greeting));
    // terminate ends the silent peer's 300 s wait.
}

TEST_F(Listen, OnlyThisHostIsAdmitted) {
    EXPECT_TRUE(l->admit(IPADDR(ustring("127.0.0.1"), 5000)));
    EXPECT_FALSE(l->admit(IPADDR(ustring("192.0.2.7"), 5000)));
    EXPECT_TRUE(out.has("Attempted CTL listen connection from non-localhost IP address - 192.0.2.7:5000")) << out.text();
    tcpsock::loopback_bouncer bouncer;
    IPADDR far(ustring("192.0.2.7"), 5000);
    EXPECT_FALSE(bouncer.allow(far));
    openlisten testing(table, 0, true);
    EXPECT_TRUE(testing.admit(far));
}

TEST(ListenTerminate, ActsBeforeStartAndDuringTheRetryWait) {
    outcapture out;
    ctl_table table;
    {
        ctl_listen never(table, 0, false);
        never.terminate(true);
    }
    // A port that is taken: the listener waits to try again, and terminate
    // ends the wait.
    tcpsockp taken = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
    ASSERT_TRUE(taken->open(ustring("127.0.0.1")));
    ASSERT_TRUE(taken->listen(1));
    ctl_listen::start_msecs = 100;
    refcounter<ctl_listen> l(new ctl_listen(table, static_cast<int>(taken->addr().getport()), false));
    l->start();
    ctl_listen::start_msecs = 300000;
    // A busy machine may start the thread's first attempt only after
    // start() has stopped waiting for it.
    for (int i = 0; i < 2000 && !out.has("Cannot create CTL listen port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(out.has("Cannot create CTL listen port")) << out.text();
    const auto t0 = std::chrono::steady_clock::now();
    l->terminate(true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    taken->close();
}

}  // namespace
