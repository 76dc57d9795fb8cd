// ctest-label: threads

// Datagram sockets, waits on several sockets and port ranges, on 127.0.0.1
// with ports of the system's choice.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "support/rawpeer.h"
#include "support/tracecapture.h"

namespace {

class SockWaits : public testing::Test {
protected:
    // Runs once before any test in the suite. A nonzero return fails the setup, and every test
    // below relies on the library being initialised.
    static void SetUpTestSuite() { ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0); }

    // Port 0 lets the system pick the port; callers read it back through addr(). With handshake
    // false a raw server is made, so the plain rawclient can connect to it.
    static tcpsockp listener(bool handshake) {
        tcpsockp l = handshake ? tcpsock::createserverp(tsocktype::tcp, 0, 0)
                               : tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        // EXPECT rather than ASSERT because the helper returns a value; the socket is returned
        // even when open or listen failed.
        EXPECT_TRUE(l->open(ustring("127.0.0.1")));
        EXPECT_TRUE(l->listen(8));
        return l;
    }
    // An accepted connection and its raw peer.
    struct conn {
        tcpsockp l, s;
        std::unique_ptr<rawclient> peer;
    };
    // Uses a raw listener so that rawclient can connect without the library's handshake.
    static conn connection() {
        conn c;
        c.l = listener(false);
        // The acceptor is created before the client connects, and a.get() then yields the server
        // side of that connection.
        acceptor a(c.l);
        c.peer.reset(new rawclient(c.l->addr().getport()));
        c.s = a.get();
        EXPECT_TRUE(c.s.isdefined());
        return c;
    }
    // Whether nothing at all listens on the port.
    static bool refused(unsigned port) {
        rawclient probe(port);
        return !probe.connected;
    }
    // A listener whose port has a neighbour (+1 or -1) that nobody listens on.
    static tcpsockp listenerbeside(int side) {
        // Tries up to 20 fresh listeners and keeps the first whose port p has a refusing neighbour
        // p+side. Requiring 1 < p < 65535 keeps p+side within 1..65535; for example, p = 65535
        // with side +1 would give 65536.
        for (int attempt = 0; attempt < 20; ++attempt) {
            tcpsockp l = listener(true);
            const unsigned p = l->addr().getport();
            if (p > 1 && p < 65535 && refused(p + side)) return l;
        }
        // After 20 misses the test is marked failed and an undefined pointer is returned, so
        // callers check isdefined() first.
        ADD_FAILURE() << "no free neighbouring port";
        return tcpsockp();
    }
};

// A datagram from a raw socket bound to 127.0.0.1.
int rawudp(unsigned& port) {
    // Binds an unconnected datagram socket to loopback port 0. getsockname then reports the chosen
    // port in network order, which ntohs turns into the host value stored in port.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackaddr(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// ---- UDP ----

TEST_F(SockWaits, UdpReceives) {
    // The socket is made with port 0, so port() stays 0 until open binds it and the system assigns
    // one.
    udpsock u(0, 0, false);
    EXPECT_EQ(u.port(), 0u);
    ASSERT_TRUE(u.open(ustring("127.0.0.1")));
    ASSERT_NE(u.port(), 0u);
    EXPECT_EQ(u.type(), tsocktype::udp);

    // The buffer starts with content so the test can show that a receive with nothing pending
    // leaves it empty.
    fileref space;
    space.initmem("left over");
    IPADDR from;
    // No datagram is queued, so recvfrom returns 0 when its wait ends.
    EXPECT_EQ(u.getimpl()->recvfrom(space, 1, from), 0);
    EXPECT_EQ(space.size(), 0);

    unsigned rawport = 0;
    const int fd = rawudp(rawport);
    const sockaddr_in to = loopbackaddr(u.port());
    const std::string hello = "a datagram\0with a zero";
    ASSERT_EQ(sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(hello.size()));
    // The return value is the datagram's full byte count, copied into space. from receives the
    // sender, which must be the raw socket's loopback port.
    ASSERT_EQ(u.getimpl()->recvfrom(space, 5, from), static_cast<int>(hello.size()));
    std::string got(static_cast<size_t>(space.size()), '\0');
    space.getdata(&got[0]);
    EXPECT_EQ(got, hello);
    EXPECT_EQ(from, IPADDR(tipaddr::localhost, rawport));
    ::close(fd);

    // After close, a receive must still hand back a message, and the test checks the kind that
    // message carries.
    u.close();
    EXPECT_TRUE(u.isclosed());
    EXPECT_EQ(u.recv(1).body().kind, 5);
}

// In each round a sends one message addressed to b's port. b must get exactly one message holding
// the 8-byte data, with a's port as its origin.
TEST_F(SockWaits, UdpMessagesTravelOneToADatagram) {
    udpsock a(0, 0, false);
    udpsock b(0, 0, false);
    ASSERT_TRUE(a.open(ustring("127.0.0.1")));
    ASSERT_TRUE(b.open(ustring("127.0.0.1")));
    // The receiver learns from the first datagram whether its peer
    // scrambles; a datagram socket always sends scrambled.
    for (bool scramble : {true, false}) {
        // Sets b's own scrambling to the round's value; the message must arrive intact either way.
        b.setmunge(scramble);
        message m(GET_HASH_DATA);
        m.head().serial = 5;
        m.data().initmem("datagram");
        m.info().addr = IPADDR(tipaddr::localhost, b.port());
        ASSERT_TRUE(a.send(m, 5)) << scramble;
        const message got = b.recv(5);
        ASSERT_EQ(got.body().kind, 0) << scramble;
        EXPECT_EQ(got.data().size(), 8);
        EXPECT_EQ(got.info().addr, IPADDR(tipaddr::localhost, a.port()));
        // Clearing the flag makes b sample again on the next datagram, so the second round is not
        // decided by what the first round learned.
        b.m_bMungeSampled = false;
    }
}

// ---- waits on several sockets ----

TEST_F(SockWaits, TheSocketWithDataIsReturned) {
    conn one = connection();
    conn two = connection();
    // Both accepted server sockets are listed, while the wait is called through one of them.
    const sock::vect list = {static_cast<sock*>(one.s.operator->()), static_cast<sock*>(two.s.operator->())};
    // Neither peer has sent anything, so the short wait ends with nullptr.
    EXPECT_EQ(one.s->waitreadable(list, 1), nullptr);

    ASSERT_TRUE(two.peer->sendall("x", 1));
    // Only two.s has data, and it is returned even though the wait runs on one.s.
    EXPECT_EQ(one.s->waitreadable(list, 5), static_cast<sock*>(two.s.operator->()));
    // This socket joins the wait when it is not listed.
    const sock::vect others = {static_cast<sock*>(two.s.operator->())};
    char c;
    // Reading the pending byte first makes two.s unreadable again, so only one.s can end the next
    // wait.
    ASSERT_EQ(two.s->recvbytes(&c, 1, 5), 1);
    ASSERT_TRUE(one.peer->sendall("y", 1));
    EXPECT_EQ(one.s->waitreadable(others, 5), static_cast<sock*>(one.s.operator->()));
}

TEST_F(SockWaits, AHangUpEndsTheWait) {
    conn one = connection();
    conn two = connection();
    // Shutting the peer down gives one.s end-of-file, which counts as readable.
    one.peer->shut();
    const sock::vect list = {static_cast<sock*>(one.s.operator->()), static_cast<sock*>(two.s.operator->())};
    // Limit 0 waits without end. Running the wait on another thread turns a wait that never
    // returns into a failed 20-second check rather than a stuck test.
    auto waited = std::async(std::launch::async, [&] { return two.s->waitreadable(list, 0); });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waited.get(), static_cast<sock*>(one.s.operator->()));
}

TEST_F(SockWaits, InvalidAndClosedEntriesAreLeftOut) {
    conn one = connection();
    conn two = connection();
    tracecapture trace;
    // A descriptor closed behind the implementation's back.
    tcpsockimpl* bad = static_cast<tcpsockimpl*>(one.s->getimpl());
    const int fd = bad->getsocket();
    ::close(fd);
    sockimpl::vect impls = {bad, two.s->getimpl()};
    ASSERT_TRUE(two.peer->sendall("z", 1));
    // The invalid entry is skipped and the readable one is returned.
    EXPECT_EQ(sockimpl::waitreadable(impls, 5), two.s->getimpl());

    // With nothing valid left, even a wait without limit ends at once.
    sockimpl::vect onlybad = {bad};
    auto waited = std::async(std::launch::async, [&] { return sockimpl::waitreadable(onlybad, 0); });
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waited.get(), nullptr);
    // The trace shows that poll flagged the invalid descriptor.
    EXPECT_TRUE(trace.has("pfdvect::poll POLLNVAL"));
    __atomic_store_n(&bad->s, 0, __ATOMIC_RELEASE);  // already closed

    // Closed sockets take no part; a list of closed sockets waits for nothing.
    two.s->close();
    // The list is built before one.s closes. The wait then runs on a closed socket whose listed
    // entries are all closed.
    const sock::vect closed = {static_cast<sock*>(one.s.operator->()), static_cast<sock*>(two.s.operator->())};
    one.s->close();
    auto none = std::async(std::launch::async, [&] { return one.s->waitreadable(closed, 0); });
    ASSERT_EQ(none.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(none.get(), nullptr);
}

// ---- port ranges ----

TEST_F(SockWaits, AFreePortIsOneThatRefuses) {
    // p has a listener and p+1 refuses.
    tcpsockp l = listenerbeside(+1);
    ASSERT_TRUE(l.isdefined());
    const int p = static_cast<int>(l->addr().getport());
    // In range p..p+1, p accepts, so the first refusing port, p+1, is returned.
    EXPECT_EQ(tcpsock::getserverportfromrange(ustring("127.0.0.1"), p, 2), p + 1);
    // A one-port range probes only p, which accepts, so no port is free.
    EXPECT_EQ(tcpsock::getserverportfromrange(ustring("127.0.0.1"), p, 1), -1);
    // An empty range probes nothing.
    EXPECT_EQ(tcpsock::getserverportfromrange(ustring("127.0.0.1"), p, 0), -1);
    // The search stops at the last port rather than probe beyond it.
    EXPECT_LE(tcpsock::getserverportfromrange(ustring("127.0.0.1"), 65535, 3), 65535);
}

TEST_F(SockWaits, AProbeThatFailsOtherwiseIsNoFreePort) {
    // A stream cannot connect to the broadcast address: the failure is not
    // a refusal.
    tracecapture trace;
    // The connect fails with an error other than a refusal, so the port does not count as free,
    // and the trace records the connect's return.
    EXPECT_EQ(tcpsock::getserverportfromrange(ustring("255.255.255.255"), 5000, 2), -1);
    EXPECT_TRUE(trace.has("tcpsock::getserverportfromrange() connect returns")) << trace.text();
}

TEST_F(SockWaits, ClientsFromARange) {
    // p has a listener and p-1 refuses.
    tcpsockp l = listenerbeside(-1);
    ASSERT_TRUE(l.isdefined());
    const unsigned p = l->addr().getport();
    tracecapture trace;
    {
        // The acceptor takes the client's connection; the scope ends it before the trace is read.
        acceptor a(l);
        // A one-port range starting at p tries only p, which accepts.
        tcpsockp c = tcpsock::createclientfromrangep(tsocktype::tcp, ustring("127.0.0.1"), p, 1);
        ASSERT_TRUE(c.isdefined());
        EXPECT_EQ(c->addr().getport(), p);
        EXPECT_TRUE(a.get().isdefined());
    }
    const std::string tried = "trying port " + std::to_string(p) + "\n";
    // The first "trying port" line must be the one for p, and the next check finds none after it,
    // so exactly one port was tried.
    EXPECT_EQ(trace.text().find("trying port"), trace.text().find(tried));
    EXPECT_EQ(trace.text().find("trying port", trace.text().find(tried) + 1), std::string::npos);

    // Only port - 1 with numports 1: nothing there.
    trace.clear();
    // p-1 refuses, and with one port the search never reaches p.
    EXPECT_FALSE(tcpsock::createclientfromrangep(tsocktype::tcp, ustring("127.0.0.1"), p - 1, 1).isdefined());
    EXPECT_TRUE(trace.has("trying port " + std::to_string(p - 1)));
    EXPECT_FALSE(trace.has("trying port " + std::to_string(p) + "\n"));
    // A range of zero ports tries nothing.
    EXPECT_FALSE(tcpsock::createclientfromrangep(tsocktype::tcp, ustring("127.0.0.1"), p, 0).isdefined());
}

TEST_F(SockWaits, AClientFindsTheServerFurtherOnInTheRange) {
    tcpsockp l = listenerbeside(-1);
    ASSERT_TRUE(l.isdefined());
    const unsigned p = l->addr().getport();
    acceptor a(l);
    // Range p-1..p: p-1 refuses, so the search moves on to p, where the listener accepts.
    tcpsockp c = tcpsock::createclientfromrangep(tsocktype::tcp, ustring("127.0.0.1"), p - 1, 2);
    ASSERT_TRUE(c.isdefined());
    EXPECT_EQ(c->addr().getport(), p);
}
