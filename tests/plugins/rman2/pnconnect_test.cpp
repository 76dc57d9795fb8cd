// ctest-label: threads

// SBT channel connections over loopback, with a raw socket standing in for
// the SBT library: the handshake answer, the framing both ways, the
// receiver's limits, the last answer before a channel stops, the listener's
// address and the peers it admits, and how waiting channels end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/xml/xmldoc.h"
#include "rman2/pnconnect.h"
#include "support/outcapture.h"
#include "plugins/rman2/sbt_peer.h"
#include "support/rawpeer.h"

namespace {

// The next message the job takes from a channel; null after `tries` empty
// polls of the receive wait each (by default a bound a much slower machine
// still meets: the wait ends with the message).
pnmessagep take(pnconnect& ch, int tries = 120) {
    pnmessagep m;
    for (int i = 0; i < tries; ++i)
        if (ch.dequeue_recv_msg(m) == 0) return m;
    return pnmessagep();
}

pnmessagep answer(int cmd, const char* parm = "") {
    return pnmessagep(new pnmessage(cmd, ustring("server"), ustring(parm)));
}

class Channels : public testing::Test {
protected:
    // As the application starts: libxml2 is set up before threads run.
    static void SetUpTestSuite() {
        xmldoc::libinit();
        ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0);
    }
    void SetUp() override {
        listener = pnconnect::open_listener(0, port);
        ASSERT_FALSE(listener.isnull());
    }
    void TearDown() override {
        tcpsock::versionwaitsecs = 30;
        if (!listener.isnull()) listener->close();
    }
    pnconnectp channel(uid_t runas = static_cast<uid_t>(-1)) {
        pnconnectp ch(new pnconnect(listener, 0, runas));
        ch->start();
        return ch;
    }

    tcpsockp listener;
    int port = 0;
};

TEST_F(Channels, ListenerIsOnLoopbackWithThePortItGot) {
    EXPECT_NE(port, 0);
    EXPECT_EQ(static_cast<int>(listener->addr().getport()), port);
    EXPECT_TRUE(listener->addr().addr.isloopback());
    pnconnectp ch = channel();
    sbtpeer lib(static_cast<unsigned>(port));
    // Answered: the channel is accepting on the listener's port.
    EXPECT_EQ(lib.handshake().size(), 4u);
    EXPECT_EQ(ch->getport(0), port);
    ch->close();
}

TEST_F(Channels, HandshakeThenFramedTextsBothWays) {
    pnconnectp ch = channel();
    sbtpeer lib(static_cast<unsigned>(port));
    EXPECT_EQ(lib.handshake(0), std::string("\x0d\x00\x00\x30", 4));

    for (const char* hello : {"hello lib0", "HELLO lib0"}) {
        ASSERT_TRUE(lib.send(hello));
        pnmessagep m = take(*ch);
        ASSERT_FALSE(m.isnull()) << hello;
        EXPECT_EQ(m->getcmd(), SBTSOCK_HELLO);
        EXPECT_STREQ(m->getid().tostr(), "lib0");
        EXPECT_GE(ch->enqueue_send_msg(answer(SBTSOCK_HELLO)), 1);
        EXPECT_EQ(lib.c.read(16), std::string("\x0c\x00\x00\x00hello server", 16)) << hello;
    }
    ASSERT_TRUE(lib.send("startpntar lib0 P1 with blanks"));
    pnmessagep m = take(*ch);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(m->getcmd(), SBTSOCK_STARTPNTAR);
    EXPECT_STREQ(m->getparm().tostr(), "P1 with blanks");
    ch->enqueue_send_msg(answer(SBTSOCK_STARTPNTAR, "1054-W1#1"));
    EXPECT_EQ(lib.recv(), "startpntar server 1054-W1#1");

    // The longest text a receiver takes.
    const std::string longest = "info lib0 " + std::string(501, 'x');
    ASSERT_EQ(longest.size(), 511u);
    ASSERT_TRUE(lib.send(longest));
    m = take(*ch);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(std::string(m->image().tostr()), longest);

    // goodbye: the answer goes out although the channel is closed at once,
    // then the connection ends.
    ASSERT_TRUE(lib.send("goodbye lib0"));
    m = take(*ch);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(m->getcmd(), SBTSOCK_GOODBYE);
    ch->enqueue_send_msg(answer(SBTSOCK_GOODBYE));
    ch->close();
    EXPECT_EQ(lib.recv(), "goodbye server");
    EXPECT_TRUE(lib.c.closedsilently());
    ch->wait();
    EXPECT_TRUE(take(*ch, 1).isnull());
}

// Each bad length on a pair of channels of its own: run apart, as each
// waits out the silence of the channel it ended.
class BadLength : public Channels, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BadLength, BadLengthsEndOnlyThatChannelsReceiver) {
    const int32_t bad = GetParam();
    pnconnectp a = channel();
    pnconnectp b = channel();
    sbtpeer la(static_cast<unsigned>(port));
    la.handshake();
    sbtpeer lb(static_cast<unsigned>(port));
    lb.handshake();

    ASSERT_TRUE(la.send("info la before"));
    ASSERT_TRUE(la.sendraw(le(bad) + "info la after"));
    ASSERT_TRUE(lb.send("info lb x"));
    // Which channel took which library is the accept's choice.
    pnmessagep ma = take(*a);
    pnmessagep mb = take(*b);
    ASSERT_FALSE(ma.isnull());
    ASSERT_FALSE(mb.isnull());
    pnconnect& chla = std::string(ma->getid().tostr()) == "la" ? *a : *b;
    pnconnect& chlb = &chla == a.operator->() ? *b : *a;
    EXPECT_TRUE(take(chla, 2).isnull()) << bad;
    // The other channel goes on both ways.
    ASSERT_TRUE(lb.send("info lb y"));
    pnmessagep again = take(chlb);
    ASSERT_FALSE(again.isnull()) << bad;
    EXPECT_STREQ(again->getparm().tostr(), "y");
    chlb.enqueue_send_msg(answer(SBTSOCK_HELLO));
    EXPECT_EQ(lb.recv(), "hello server");
    a->close();
    b->close();
    a->wait();
    b->wait();
}

INSTANTIATE_TEST_SUITE_P(Channels, BadLength, ::testing::Values(0, -1, 512, 0x7fffffff),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                             return p.param < 0 ? "minus_" + std::to_string(-static_cast<int64_t>(p.param))
                                                : std::to_string(p.param);
                         });

TEST_F(Channels, PeersThatFailTheHandshakeDoNotTakeTheChannel) {
    tcpsock::versionwaitsecs = 1;
    pnconnectp ch = channel();
    {
        // Privilege 6 is refused.
        sbtpeer priv(static_cast<unsigned>(port));
        priv.c.sendword(6);
        EXPECT_TRUE(priv.c.closedsilently());
    }
    {
        // A silent peer is dropped after the wait.
        sbtpeer silent(static_cast<unsigned>(port));
        EXPECT_TRUE(silent.c.closedsilently());
    }
    {
        sbtpeer gone(static_cast<unsigned>(port));
        gone.c.sendall("\x01", 1);
    }
    sbtpeer lib(static_cast<unsigned>(port));
    EXPECT_EQ(lib.handshake(0).size(), 4u);
    ASSERT_TRUE(lib.send("hello lib0"));
    pnmessagep m = take(*ch);
    ASSERT_FALSE(m.isnull());
    EXPECT_STREQ(m->getid().tostr(), "lib0");
    ch->close();
}

TEST_F(Channels, ClosingTheListenerEndsFourWaitingChannels) {
    pnconnectp chs[4];
    for (pnconnectp& c : chs) c = channel();
    // Let them reach accept; a late one finds the listener closed.
    threadbase::threadsleep(100);
    listener->close();
    const auto start = std::chrono::steady_clock::now();
    for (pnconnectp& c : chs) c->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Channels, CloseEndsAWaitingChannelAndOneOnASilentPeer) {
    pnconnectp waiting = channel();
    // The port is set just before accept: a kick then finds it waiting.
    while (waiting->getport(0) == 0) threadbase::threadsleep(10);
    threadbase::threadsleep(100);
    waiting->close();
    waiting->wait();

    pnconnectp ch = channel();
    sbtpeer lib(static_cast<unsigned>(port));
    ASSERT_EQ(lib.handshake().size(), 4u);
    ASSERT_TRUE(lib.send("hello lib0"));
    ASSERT_FALSE(take(*ch).isnull());
    // The library stays connected and silent: the channel still stops.
    ch->close();
    ch->wait();
    EXPECT_TRUE(lib.c.closedsilently());
    // Cancelled channels: what the job queued before the close goes out.
    pnconnectp c2 = channel();
    sbtpeer lib2(static_cast<unsigned>(port));
    ASSERT_EQ(lib2.handshake().size(), 4u);
    ASSERT_TRUE(lib2.send("hello lib2"));
    ASSERT_FALSE(take(*c2).isnull());
    c2->enqueue_send_msg(answer(SBTSOCK_CANCEL));
    c2->close();
    EXPECT_EQ(lib2.recv(), "cancel server");
    c2->wait();
}

// The receive wait is a second unless a test or benchmark shortens it; a
// shortened wait still delivers what comes.
TEST_F(Channels, ReceiveWaitCanBeShortenedAndPutBack) {
    const int previous = pnconnect::set_recv_wait_ms(20);
    EXPECT_EQ(previous, 1000);
    pnconnectp ch = channel();
    sbtpeer lib(static_cast<unsigned>(port));
    ASSERT_EQ(lib.handshake().size(), 4u);
    pnmessagep m;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->dequeue_recv_msg(m), 1);
    // Five polls at the default would take five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_TRUE(lib.send("hello lib0"));
    m = take(*ch, 6000);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(m->getcmd(), SBTSOCK_HELLO);
    // 0 would mean no limit to the queue: it is taken as 1 ms.
    EXPECT_EQ(pnconnect::set_recv_wait_ms(0), 20);
    EXPECT_EQ(pnconnect::set_recv_wait_ms(previous), 1);
    ch->close();
    ch->wait();
}

TEST_F(Channels, LibraryClosingEndsTheReceiverAndQueuedMessagesStay) {
    pnconnectp ch = channel();
    {
        sbtpeer lib(static_cast<unsigned>(port));
        ASSERT_EQ(lib.handshake().size(), 4u);
        ASSERT_TRUE(lib.send("info lib0 one"));
        ASSERT_TRUE(lib.send("error lib0 two"));
    }
    pnmessagep m = take(*ch);
    ASSERT_FALSE(m.isnull());
    EXPECT_STREQ(m->getparm().tostr(), "one");
    m = take(*ch);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(m->getcmd(), SBTSOCK_ERROR);
    EXPECT_TRUE(take(*ch, 1).isnull());
    // Sending to the gone library fails and ends the send loop by itself.
    for (int i = 0; i < 3; ++i) ch->enqueue_send_msg(answer(SBTSOCK_HELLO));
    ch->wait();
}

// A child process under uid connects, offers a connect word and tells
// whether it got the answer (exit 0) or was dropped (exit 1).
pid_t connectas(uid_t uid, unsigned port, int gofd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    char go;
    if (read(gofd, &go, 1) != 1) _exit(3);
    if (setuid(uid) != 0) _exit(4);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopbackaddr(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(5);
    const uint32_t word = 0;
    if (write(fd, &word, 4) != 4) _exit(6);
    pollfd p = {fd, POLLIN, 0};
    char buf[4];
    if (poll(&p, 1, 20000) != 1) _exit(7);
    const ssize_t n = recv(fd, buf, 4, MSG_WAITALL);
    _exit(n == 4 ? 0 : n == 0 ? 1 : 8);
}

TEST_F(Channels, AdmitsRootAndTheRunAsUserOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect under other uids";
    const uid_t runas = 4242;
    struct Case {
        uid_t uid;
        int code;
    } cases[] = {{65534, 1}, {runas, 0}, {0, 0}};
    for (const Case& c : cases) {
        // The child is forked before any channel thread runs.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = connectas(c.uid, static_cast<unsigned>(port), go[0]);
        close(go[0]);
        pnconnectp ch = channel(runas);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.uid;
        listener->close();
        ch->close();
        ch->wait();
        listener = pnconnect::open_listener(0, port);
        ASSERT_FALSE(listener.isnull());
    }
}

TEST(SbtListener, PortInUseIsReported) {
    xmldoc::libinit();
    ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0);
    outcapture out;
    int port = 0;
    tcpsockp first = pnconnect::open_listener(0, port);
    ASSERT_FALSE(first.isnull());
    int again = 0;
    EXPECT_TRUE(pnconnect::open_listener(port, again).isnull());
    EXPECT_TRUE(out.has("Could not create socket"));
    // A channel on no listener ends at once.
    pnconnectp ch(new pnconnect(tcpsockp(), 0, 0));
    ch->start();
    ch->wait();
    EXPECT_FALSE(ch->init_socket());
}

}  // namespace
