// ctest-label: threads

// Sending an agent message to the console server of the agent information,
// against the console-server stand-in on 127.0.0.1 (plain TCP and TLS) and
// closed loopback ports: the port and socket kind chosen, retries and their
// pauses, the retry counters, the local address put into the message, and
// the TLS server's chain and name checked against what was dialled.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "agent/agent_info.h"
#include "common/net/sock.h"
#include "common/net/sslcertificate.h"
#include "common/net/sslcontext.h"
#include "common/storage/message.h"
#include "peers/console_peer.h"
#include "pnclient/agent_message.h"
#include "support/outcapture.h"
#include "support/rawpeer.h"
#include "support/scratchdir.h"
#include "support/slowmachine.h"
#include "support/testpki.h"
#include "support/tracecapture.h"

namespace {

// The socket library started with TLS over a directory of this test's own:
// the trust anchor is `ca`; the certificate the stand-in server presents
// can be replaced between tests (each accepted connection reads it anew).
class ConsoleTls : public testing::Environment {
public:
    void SetUp() override {
        ca.make("test authority", "", nullptr, -60, 3600, true);
        // chain.pem in the scratch directory holds only this authority, so servers signed by
        // another authority fail verification.
        ca.writecert(dir.path("chain.pem"));
        present(good());
        // The certificate lock directory points into the scratch directory while the tests run;
        // TearDown points it back to /tmp.
        certlock::lockroot = ustring(dir.dir.c_str());
        // libinit returns 0 on success, and no test can run TLS without it.
        ASSERT_EQ(sock::libinit(ustring("tls"), ustring(dir.dir.c_str()), ustring("medium"), false), 0);
    }
    void TearDown() override {
        // Stops the socket library and restores the global paths, so later suites see the
        // defaults.
        sock::libterm();
        sslcontext::pempath = ustring();
        certlock::lockroot = ustring("/tmp");
        message::libinit();
    }

    // The server's certificate from now on.
    void present(const testcert& c) {
        c.writecert(dir.path("cert.pem"));
        c.writekey(dir.path("key.pem"));
    }
    const testcert& good() {
        if (goodcert.cert == nullptr) goodcert.make("localhost", "DNS:localhost,IP:127.0.0.1", &ca, -60, 3600, false);
        return goodcert;
    }

    scratchdir dir;
    testcert ca;
    testcert goodcert;
};

// gtest owns the registered environment; the pointer is kept so that tests can reach the authority
// and replace the presented certificate.
ConsoleTls* const tls = static_cast<ConsoleTls*>(testing::AddGlobalTestEnvironment(new ConsoleTls));

std::string str(const ustring& u) { return std::string(u.tostr()); }

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search starts one character past the last match, so every occurrence counts once.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A loopback port on which nothing listens.
unsigned closedport() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free loopback port, and getsockname reads the chosen port
    // back.
    sockaddr_in a = loopbackaddr(0);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Closing the socket without listen() leaves the port with no listener, so connects to it are
    // refused.
    close(fd);
    return ntohs(a.sin_port);
}

// "localhost" is dialled as 127.0.0.1 (the stand-in listens there only).
IPADDR loopbackresolver(const ustring& name, unsigned port) {
    if (name == ustring("localhost")) return IPADDR(tipaddr::localhost, port);
    if (name == ustring("127.0.0.1")) return IPADDR(tipaddr::localhost, port);
    return IPADDR();
}

// The agent's record of a console server on 127.0.0.1.
struct agentfix {
    explicit agentfix(int port, bool ssl = false, const char* name = "127.0.0.1") {
        // The constructor's own server values are empty; these calls set the primary server that
        // the send dials.
        info.set_primary_name(ustring(name));
        info.set_primary_port(port);
        info.set_use_ssl(ssl);
    }
    waitqueue wq{1, 0};
    // Built with an empty server, port 0 and empty encryption; the constructor body above fills in
    // the server to reach.
    agent_info info{ustring(""), 0, ustring(""), 5000, cidtype(ustring("C7")), wq, ustring("db1"), ustring("KVN9"),
                    ustring(""), ustring(""), false};
};

agent_message* clientmessage() {
    auto* m = new agent_message(ustring("client"));
    m->enter("type", "register");
    m->enter("ack", "yes");
    // The ack time-out is set from patience_secs, so the exchange can last longer on a slow
    // machine.
    m->enter("acktimeoutsecs", patience_secs);
    return m;
}

// The server's side of one exchange: a greeting on TLS, the agent's body,
// the final answer.
console::script answering(bool ssl) {
    return [ssl](console::conn& cn) {
        if (ssl) cn.sendbody("<client greeting=\"1\"/>");
        std::string body;
        if (!cn.readbody(body)) return;
        // The send returns this answer, and the tests read done from it.
        cn.sendbody("<client done=\"1\"/>");
    };
}

class ConsoleSend : public testing::Test {
protected:
    // Every send in this fixture resolves through loopbackresolver; TearDown removes it again.
    void SetUp() override { agent_message::set_resolver_seam(loopbackresolver); }
    void TearDown() override {
        agent_message::set_resolver_seam(nullptr);
        // Tests that present another certificate leave it in place, so the default is restored
        // here.
        tls->present(tls->good());
    }
};

}  // namespace

TEST_F(ConsoleSend, PortAndKindFromTheAgentsSettings) {
    const struct {
        const char* name;
        bool agent_ssl;
        bool csr;
        bool forcetcp;
        bool peer_ssl;
        int offset;  // tezport = peer port - offset
        bool warns;
    } cases[] = {
        {"tls", true, false, false, true, 2000, false},
        {"tls, csr port", true, true, false, true, 2002, false},
        {"tls, forced tcp", true, false, true, false, 0, true},
        {"tls, csr port and forced tcp", true, true, true, false, 0, true},
        {"tcp", false, false, false, false, 0, false},
        {"tcp, csr port", false, true, false, false, 0, false},
        {"tcp, forced tcp", false, false, true, false, 0, false},
    };
    for (const auto& t : cases) {
        console::peer p(t.peer_ssl ? tsocktype::ssl : tsocktype::tcp);
        ASSERT_TRUE(p.opened) << t.name;
        p.serve(answering(t.peer_ssl));
        const int port = static_cast<int>(p.l->addr().getport());
        agentfix f(port - t.offset, t.agent_ssl);
        outcapture out;
        tracecapture trace;
        agent_messagep m(clientmessage());
        // The arguments are retry seconds 1, no retries, no address replacement, the csr port and
        // forced TCP.
        agent_messagep answer = m->send(f.info, 1, 0, false, t.csr, t.forcetcp);
        ASSERT_TRUE(p.join()) << t.name;
        ASSERT_TRUE(answer.isdefined()) << t.name;
        EXPECT_EQ(answer->status, CR_SUCCESS) << t.name;
        EXPECT_EQ(str(answer->getstring(ustring("done"))), "1") << t.name;
        ASSERT_EQ(p.bodies.size(), 1u) << t.name;
        EXPECT_NE(p.bodies[0].find("type=\"register\""), std::string::npos) << t.name;
        const std::string kind = t.peer_ssl ? "tls" : "proprietary";
        EXPECT_TRUE(trace.has("agent_message::connect: connecting to 127.0.0.1:" + std::to_string(port) +
                              " encrypt='" + kind + "'"))
            << t.name;
        EXPECT_TRUE(trace.has("agent_message::hangup closed connection")) << t.name;
        // Only a TLS agent forced onto TCP warns that the link is not encrypted.
        EXPECT_EQ(out.has("not encrypted"), t.warns) << t.name;
        // A successful send sets the count since the last connect to 0, leaves the count since
        // start at 0 and records a connect time.
        EXPECT_EQ(f.info.getRetriesSinceLastConnect(), 0) << t.name;
        EXPECT_EQ(f.info.getRetriesSinceStart(), 0) << t.name;
        EXPECT_NE(f.info.getLastConnectTime().tobtime(), ~static_cast<ubigint64>(0)) << t.name;
    }
}

TEST_F(ConsoleSend, RetriesToAClosedPort) {
    const struct {
        const char* name;
        int retrycount;
        int retrysecs;
        // Each posted wake-up ends one 60 s pause at once, so the retries run without real waits.
        int wakeups;  // posted before the send: each ends one pause at once
        bool terminated;
        // attempts is retrycount + 1, except when termination stops the first pause and the send
        // gives up after one attempt.
        size_t attempts;
    } cases[] = {
        {"three retries", 3, 60, 3, false, 4},
        {"no retry", 0, 60, 0, false, 1},
        {"no pause", 2, 0, 0, false, 3},
        {"wake-up queue terminated", 3, 60, 0, true, 1},
    };
    for (const auto& t : cases) {
        agentfix f(static_cast<int>(closedport()));
        for (int i = 0; i < t.wakeups; ++i) f.info.wakeup();
        if (t.terminated) f.info.terminate_wakeup_waits();
        outcapture out;
        agent_messagep m(clientmessage());
        EXPECT_TRUE(m->send(f.info, t.retrysecs, t.retrycount, false, false, false).isnull()) << t.name;
        const std::string shown = out.text();
        EXPECT_EQ(count(shown, "<5365>: Cannot connect to 127.0.0.1:"), t.attempts) << t.name;
        // Every attempt but the last is followed by a pause; a terminated queue still logs the one
        // pause it aborts.
        const size_t pauses = t.terminated ? 1 : t.attempts - 1;
        EXPECT_EQ(count(shown, "<5059>: unable to connect, sleep(" + std::to_string(t.retrysecs) + ") then retrying"),
                  pauses)
            << t.name;
        // Each refused attempt adds one to both counters: 4 for three retries.
        EXPECT_EQ(f.info.getRetriesSinceStart(), static_cast<int>(t.attempts)) << t.name;
        EXPECT_EQ(f.info.getRetriesSinceLastConnect(), static_cast<int>(t.attempts)) << t.name;
    }
}

TEST_F(ConsoleSend, CountersAcrossFailureAndSuccess) {
    console::peer p(tsocktype::tcp);
    ASSERT_TRUE(p.opened);
    const int open = static_cast<int>(p.l->addr().getport());
    agentfix f(static_cast<int>(closedport()));
    ASSERT_EQ(f.info.getRetriesSinceLastConnect(), -1);
    agent_messagep m(clientmessage());
    // The first failure moves the count since the last connect from -1 to 1 and sets no connect
    // time.
    EXPECT_TRUE(m->send(f.info, 1, 0, false, false, false).isnull());
    EXPECT_EQ(f.info.getRetriesSinceLastConnect(), 1);
    EXPECT_EQ(f.info.getLastConnectTime().tobtime(), ~static_cast<ubigint64>(0));

    p.serve(answering(false));
    f.info.set_primary_port(open);
    agent_messagep again(clientmessage());
    EXPECT_TRUE(again->send(f.info, 1, 0, false, false, false).isdefined());
    ASSERT_TRUE(p.join());
    // Success brings the count since the last connect to 0, while the count since start keeps the
    // 1 from the failure.
    EXPECT_EQ(f.info.getRetriesSinceLastConnect(), 0);
    EXPECT_EQ(f.info.getRetriesSinceStart(), 1);
    EXPECT_NE(f.info.getLastConnectTime().tobtime(), ~static_cast<ubigint64>(0));
}

TEST_F(ConsoleSend, NoServerNameOrNoAddress) {
    {
        agentfix f(7000, false, "");
        tracecapture trace;
        agent_messagep m(clientmessage());
        // An empty server name stops the send before any attempt, despite three retries, so
        // neither counter moves.
        EXPECT_TRUE(m->send(f.info, 1, 3, false, false, false).isnull());
        EXPECT_TRUE(trace.has("agent_message::send info.tezname is empty"));
        EXPECT_EQ(f.info.getRetriesSinceStart(), 0);
        EXPECT_EQ(f.info.getRetriesSinceLastConnect(), -1);
    }
    {
        agentfix f(7000, false, "tez.invalid");
        outcapture out;
        agent_messagep m(clientmessage());
        // A name that does not resolve counts as one failed attempt with no retries and no connect
        // message 5365.
        EXPECT_TRUE(m->send(f.info, 1, 3, false, false, false).isnull());
        EXPECT_TRUE(out.has("<5336>: Unable to resolve tez server name \"tez.invalid\""));
        EXPECT_FALSE(out.has("<5365>"));
        EXPECT_EQ(f.info.getRetriesSinceStart(), 1);
        EXPECT_EQ(f.info.getRetriesSinceLastConnect(), 1);
    }
}

TEST_F(ConsoleSend, LocalAddressReplacesTheBuildersOne) {
    console::peer p(tsocktype::tcp);
    ASSERT_TRUE(p.opened);
    p.serve(answering(false));
    agentfix f(static_cast<int>(p.l->addr().getport()));
    tracecapture trace;
    agent_messagep m(clientmessage());
    m->enter("ipaddr", "10.9.9.9");
    // With address replacement on, the send puts the socket's local address into the message in
    // place of the one the builder entered.
    EXPECT_TRUE(m->send(f.info, 1, 0, true, false, false).isdefined());
    ASSERT_TRUE(p.join());
    ASSERT_EQ(p.bodies.size(), 1u);
    EXPECT_NE(p.bodies[0].find("ipaddr=\"127.0.0.1\""), std::string::npos) << p.bodies[0];
    // The replaced address is also kept as the observed client address.
    EXPECT_EQ(str(m->get_observed_clientaddr().image(false)), "127.0.0.1");
    EXPECT_TRUE(trace.has("agent_message::send replacing orig IP addr '10.9.9.9' with new IP addr '127.0.0.1'"));
}

TEST_F(ConsoleSend, TlsServerMustProveTheDialledName) {
    testcert othername;
    othername.make("tez.example", "DNS:tez.example,IP:127.0.0.1", &tls->ca, -60, 3600, false);
    testcert otherca;
    otherca.make("other authority", "", nullptr, -60, 3600, true);
    testcert foreign;
    // The right names, but signed by an authority that chain.pem does not hold.
    foreign.make("localhost", "DNS:localhost,IP:127.0.0.1", &otherca, -60, 3600, false);
    const struct {
        const char* name;
        const testcert* presented;
        bool accepted;
    } cases[] = {
        {"its own name, our authority", &tls->good(), true},
        {"another name", &othername, false},
        {"another authority", &foreign, false},
    };
    for (const auto& t : cases) {
        tls->present(*t.presented);
        console::peer p(tsocktype::ssl);
        ASSERT_TRUE(p.opened) << t.name;
        p.serve(answering(true));
        agentfix f(static_cast<int>(p.l->addr().getport()) - 2000, true, "localhost");
        outcapture out;
        agent_messagep m(clientmessage());
        agent_messagep answer = m->send(f.info, 1, 0, false, false, false);
        EXPECT_EQ(answer.isdefined(), t.accepted) << t.name;
        if (t.accepted) {
            EXPECT_TRUE(p.join()) << t.name;
        } else {
            EXPECT_TRUE(out.has("<5365>: Cannot connect to 127.0.0.1:")) << t.name;
            // A rejected server counts as one failed attempt, the same as a refused connection.
            EXPECT_EQ(f.info.getRetriesSinceLastConnect(), 1) << t.name;
            p.join(0);
        }
    }
}

TEST_F(ConsoleSend, ConnectWithoutAgentInformationGivesNothing) {
    console::peer p(tsocktype::ssl);
    ASSERT_TRUE(p.opened);
    outcapture out;
    tracecapture trace;
    agent_message m(ustring("client"));
    const IPADDR server(tipaddr::localhost, p.l->addr().getport());
    // Without agent information, a TLS connect returns nothing and traces that it cannot reach the
    // certificates.
    EXPECT_TRUE(m.connect(server, ustring("tls"), nullptr).isnull());
    EXPECT_TRUE(trace.has("agent_message::connect: infop is null - can't access ssl certs"));
    // A proprietary connect without agent information returns nothing as well.
    EXPECT_TRUE(m.connect(server, ustring("proprietary"), nullptr).isnull());
}

TEST(ConsoleHangup, ClosesOnceAndToleratesNothing) {
    tracecapture trace;
    // An empty socket pointer is accepted without any failure.
    agent_message::hangup(tcpsockp());
    console::peer p(tsocktype::tcp);
    ASSERT_TRUE(p.opened);
    tcpsockp c = p.connect();
    ASSERT_TRUE(c.isdefined());
    agent_message::hangup(c);
    EXPECT_TRUE(c->isclosed());
    // A second hangup on the closed socket does not trace a second close, so the trace holds only
    // one.
    agent_message::hangup(c);
    EXPECT_EQ(count(trace.text(), "agent_message::hangup closing socket"), 1u);
}
