// The client side of the greeting and the call-home towards a stand-in
// agent on 127.0.0.1: what the greeting carries, the version and size limit
// the answer sets, the move to another port under TLS, the silent and the
// missing agent, and the call-home's send, sendrecv, terminate and retry.
// ctest-label: threads
#include "pnclient/ctl_callhome.h"

#include <gtest/gtest.h>

#include <string>

#include "common/net/sslcertificate.h"
#include "common/net/sslcontext.h"
#include "peers/ctl_peers.h"
#include "pnclient/ctl_table.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/slowmachine.h"
#include "support/testpki.h"
#include "support/tlsenv.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

// Registers the TLS environment with gtest during static initialization, before any test runs;
// gtest owns the object and the pointer is kept only so the call happens.
const testing::Environment* const tlsenv = testing::AddGlobalTestEnvironment(new tlsenvironment);

// Each test, and each row of the version table, gets its own session state, because ending a
// call-home terminates that state's queues and a reused one would hand later tests a closed
// receive queue.
ctl_statep make_state() {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring("W1")),
                                    ustring(""), 0, ctl_queuep(), ctl_queuep()));
}

IPADDR at(int port) { return IPADDR(ustring("127.0.0.1"), static_cast<unsigned>(port)); }

// A link that shows its socket.
class clientconn : public ctl_connection {
public:
    using ctl_connection::ctl_connection;
    // Exposes the protected socket so a test can check where the handshake left the link, such as
    // whether it is TLS and which port it ended on.
    tcpsockp sock() const { return sockp; }
};

// The next message of the session's receive queue within limit seconds.
ctl_messagep nextrecv(const ctl_statep& st, int limit = patience_secs) {
    ctl_messagep m;
    ctl_queuep r;
    // Any result other than dequeued_ret, whether a time-out or terminated queues, gives a null
    // message, so callers test isnull for "nothing arrived within limit".
    if (st->deq_recv(m, r, limit) != ctl_queue::dequeued_ret) return ctl_messagep();
    return m;
}

class Greeting : public ::testing::Test {
protected:
    // The agents here answer at once unless told to keep silent.
    void SetUp() override { ctl_connection::greeting_wait_secs = patience_secs; }
    // The three settings are statics shared by every test, so values lowered by one test are put
    // back here before the next one runs.
    void TearDown() override {
        ctl_connection::greeting_wait_secs = 300;
        ctl_callhome::retry_msecs = 60000;
        ctl_callhome::sendrecv_step_secs = 5;
    }
    // Declared first so it is built before the table and state and destroyed after them, still
    // catching whatever their teardown writes.
    outcapture out;
    ctl_table table;
    ctl_statep st = make_state();
};

TEST_F(Greeting, ClientGreetsInVersionOneAndAdoptsTheAnswer) {
    struct row {
        int msgverres;
        int version;
        int maxsize;
    };
    // Each row is the msgverres the agent answers with, then the version and size limit the client
    // must adopt: 7 is above the newest and drops to 3 with 268435456, 0 becomes 1, and versions
    // below 3 get 10485760.
    const row rows[] = {{3, 3, 268435456}, {2, 2, 10485760}, {7, 3, 268435456}, {0, 1, 10485760}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.msgverres);
        ctlpeer::agent ag;
        ASSERT_TRUE(ag.opened);
        ctlpeer::plan p;
        p.msgverres = r.msgverres;
        ag.set(p);
        ctl_statep s = make_state();
        refcounter<clientconn> c(new clientconn(table, s, at(ag.port()), false));
        ASSERT_TRUE(c->handshake(ctl_messagep(), ustring("1002-W1-KEY"), 0, 0, ustring("")));
        EXPECT_EQ(c->ctl_message_version, r.version);
        EXPECT_EQ(c->max_ctl_message_size, r.maxsize);
        // The agent records greetings on its own thread, so the test waits for one instead of
        // reading the list at once.
        ASSERT_TRUE(ag.waitfor([&] { return !ag.greetings.empty(); }));
        const std::string g = str(ag.greetings[0]->simage(ustring(""), false, false));
        // The offer is the same in every row, msgver 2, msgver2 3 and 268435456, because the
        // client sends it before it sees any answer.
        for (const char* want : {"<greeting", "pid=\"ora\"", "pidnum=\"1002\"", "wid=\"W1\"", "version=\"",
                                 "processid=\"", "key=\"1002-W1-KEY\"", "msgver=\"2\"", "msgver2=\"3\"",
                                 "max_message_size=\"268435456\""})
            EXPECT_NE(g.find(want), std::string::npos) << want << " in " << g;
        EXPECT_EQ(g.find("ack="), std::string::npos) << g;
        // Later frames go in the agreed version and reach the agent.
        ctl_messagep m(new ctl_message(T(T::status_get)));
        m->set_response(true);
        // The request wants an answer, so the agent's reply comes back on this queue; receiving it
        // shows the frame was written in the agreed version and the agent could read it.
        ctl_queuep reply(new ctl_queue(ustring("reply"), 1, 0));
        ASSERT_EQ(s->enq_send(m, reply), ctl_queue::enqueued_ret);
        ctl_messagep answer;
        ctl_queuep unused;
        EXPECT_EQ(reply->dequeue(answer, unused, patience_secs), ctl_queue::dequeued_ret);
        c->terminate(true, true);
    }
}

TEST_F(Greeting, ANamedPortMovesTheLinkThereUnderTls) {
    ctlpeer::agent second(tsocktype::ssl);
    ASSERT_TRUE(second.opened);
    ctlpeer::agent first;
    ASSERT_TRUE(first.opened);
    ctlpeer::plan p;
    p.ctlport = second.port();
    first.set(p);
    // The port already connected is no redirect.
    second.set(p);
    refcounter<clientconn> c(new clientconn(table, st, at(first.port()), false));
    ASSERT_TRUE(c->handshake(ctl_messagep(), ustring("K"), 0, 0, ustring("")));
    EXPECT_TRUE(c->sock()->is_ssl());
    EXPECT_EQ(static_cast<int>(c->sock()->addr().getport()), second.port());
    ASSERT_TRUE(second.waitfor([&] { return second.greetings.size() == 1; }));
    // The first agent saw exactly one greeting, so after the move the client greets only the agent
    // on the named port.
    EXPECT_EQ(first.greetings.size(), 1u);
    c->terminate(true, true);
}

TEST_F(Greeting, SilentOrMissingAgentEndsTheCallHomeWithDisconnectNotify) {
    // A one-second wait lets the silent agent run out quickly and puts "seconds 1" into the logged
    // message.
    ctl_connection::greeting_wait_secs = 1;
    {
        ctlpeer::agent ag;
        ctlpeer::plan p;
        p.silent = true;
        ag.set(p);
        ctl_callhome home(table, st, at(ag.port()), ustring("K"), false);
        ctl_messagep n = nextrecv(st);
        ASSERT_FALSE(n.isnull());
        EXPECT_EQ(n->gettype(), T(T::disconnect_notify));
        EXPECT_TRUE(out.has("<6659>TCP timeout on greeting CTL ACK receive (seconds 1)")) << out.text();
        home.wait();
        ag.stop();
    }
    int closedport = 0;
    {
        ctlpeer::agent gone;
        // The agent is destroyed at the end of this block, so its port no longer has a listener
        // when it is dialled below.
        closedport = gone.port();
    }
    // The call-home's end terminated the first session's queues.
    ctl_statep s2 = make_state();
    // A new state is needed because the first call-home's end terminated st's queues.
    ctl_callhome home(table, s2, at(closedport), ustring("K"), false);
    ctl_messagep n = nextrecv(s2);
    ASSERT_FALSE(n.isnull());
    EXPECT_EQ(n->gettype(), T(T::disconnect_notify));
    EXPECT_TRUE(out.has("Unable to connect to 127.0.0.1:" + std::to_string(closedport))) << out.text();
    // One notify only.
    home.wait();
    // After wait, a further one-second read finds nothing, which shows the failed call-home sent
    // exactly one disconnect notify.
    EXPECT_TRUE(nextrecv(s2, 1).isnull());
}

TEST_F(Greeting, SendrecvWaitsForTheAnswerAndSendsStopAfterTerminate) {
    ctlpeer::agent ag;
    ctl_callhome home(table, st, at(ag.port()), ustring("K"), false);
    ASSERT_TRUE(ag.waitfor([&] { return !ag.greetings.empty(); }));
    ctl_messagep ask(new ctl_message(T(T::status_get)));
    ask->set_response(true);
    ctl_messagep answer;
    // The answer matches the request by message id.
    ASSERT_EQ(home.sendrecv(ask, answer, 0), ctl_queue::dequeued_ret);
    ASSERT_FALSE(answer.isnull());
    EXPECT_EQ(answer->getmid().image(), ask->getmid().image());
    // Without ack: nothing to wait for.
    ctl_messagep tell(new ctl_message(T(T::status_get)));
    tell->set_response(false);
    ctl_messagep none;
    // A request that wants no answer returns null_ret at once and leaves none untouched, yet it
    // still reaches the agent, which is why two kinds are awaited next.
    EXPECT_EQ(home.sendrecv(tell, none, 0), ctl_queue::null_ret);
    ASSERT_TRUE(ag.waitfor([&] { return ag.kinds.size() == 2; }));
    home.terminate(true, false);
    // Once terminated, both send and sendrecv return terminated_ret and do not queue anything.
    EXPECT_EQ(home.send(tell, ctl_queuep()), ctl_queue::terminated_ret);
    EXPECT_EQ(home.sendrecv(ask, answer, 0), ctl_queue::terminated_ret);
    home.wait();
    // Terminated by us: no notify, and no shutdown_connection went out.
    EXPECT_TRUE(nextrecv(st, 1).isnull());
    ag.stop();
    for (const std::string& k : ag.kinds) EXPECT_NE(k, "shutdown_connection");
}

TEST_F(Greeting, SendrecvWithoutEndStopsOnTerminate) {
    // The agent never answers, so sendrecv blocks until terminate; a one-second step keeps that
    // wait short.
    ctl_callhome::sendrecv_step_secs = 1;
    ctlpeer::agent ag;
    ctlpeer::plan p;
    p.answer_requests = false;
    ag.set(p);
    ctl_callhome home(table, st, at(ag.port()), ustring("K"), false);
    ctl_messagep ask(new ctl_message(T(T::status_get)));
    ask->set_response(true);
    ctl_messagep answer;
    ctl_queue::rettype r = ctl_queue::null_ret;
    // r is written on the waiter thread and read only after join, so both threads never touch it
    // at the same time.
    std::thread waiter([&] { r = home.sendrecv(ask, answer, 0); });
    ASSERT_TRUE(ag.waitfor([&] { return !ag.kinds.empty(); }));
    home.terminate(true, true);
    waiter.join();
    // Depending on where terminate lands in the wait, the blocked sendrecv ends with either
    // terminated or timeout.
    EXPECT_TRUE(r == ctl_queue::terminated_ret || r == ctl_queue::timeout_ret) << r;
    EXPECT_TRUE(answer.isnull());
}

TEST_F(Greeting, TerminateDuringTheGreetingEndsItAtOnce) {
    // With a 300-second greeting wait, only terminate can end the silent greeting within the 60
    // seconds checked below.
    ctl_connection::greeting_wait_secs = 300;
    ctlpeer::agent ag;
    ctlpeer::plan p;
    p.silent = true;
    ag.set(p);
    const auto t0 = std::chrono::steady_clock::now();
    {
        ctl_callhome home(table, st, at(ag.port()), ustring("K"), false);
        ASSERT_TRUE(ag.waitfor([&] { return !ag.greetings.empty(); }));
        home.terminate(true, false);
        home.wait();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    // No greeting time-out was logged and no notify arrived, so the greeting ended through
    // terminate alone.
    EXPECT_FALSE(out.has("<6659>"));
    EXPECT_TRUE(nextrecv(st, 1).isnull());
}

TEST_F(Greeting, WithRetryAClosedAgentIsCalledAgain) {
    // The agent closes after each greeting; with the last argument true and a 50 ms retry, the
    // call-home dials again, and a second greeting shows that it did.
    ctl_callhome::retry_msecs = 50;
    ctlpeer::agent ag;
    ctlpeer::plan p;
    p.close_after = true;
    ag.set(p);
    ctl_callhome home(table, st, at(ag.port()), ustring("K"), true);
    ASSERT_TRUE(ag.waitfor([&] { return ag.greetings.size() >= 2; }));
    home.terminate(true, false);
    home.wait();
}

}  // namespace
