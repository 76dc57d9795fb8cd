// ctest-label: threads

// Sockets on the loopback address: the accept handshake against raw
// clients, the client's check of the server's answer, framed and buffered
// receives, raw transfers with their argument checks and time-outs, closing
// a listener under a blocked accept, and the socket library's start.
#include "common/net/sock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/app/runstage.h"
#include "common/app/uapp.h"
#include "common/net/iovector.h"
#include "common/net/sslcontext.h"
#include "common/storage/message.h"
#include "support/rawpeer.h"

namespace {

// Returns the four bytes of w as they lie in memory; the expected wire words in these tests assume
// a little-endian host, where le(0x3000000d) is "\x0d\x00\x00\x30".
std::string le(uint32_t w) { return std::string(reinterpret_cast<const char*>(&w), 4); }

// Linux doubles a buffer size given to setsockopt and reports the doubled value, so halving the
// reading gives back the size that was asked for, e.g. a reading of 131072 gives 65536.
int halfbuffer(const tcpsockp& s, int which) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(s->getimpl()->getsocket(), SOL_SOCKET, which, &v, &len);
    return v / 2;
}

class Sockets : public testing::Test {
protected:
    // Every test in the suite starts with the library set up in the non-TLS mode, so no TLS
    // context exists.
    static void SetUpTestSuite() { ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0); }
    // The wait times are class-wide statics that some tests lower to one second or zero; putting
    // them back keeps later tests from inheriting short waits.
    void TearDown() override {
        tcpsock::versionwaitsecs = 30;
        tcpsock::replywaitsecs = 120;
        tcpsock::bouncepausesecs = 30;
    }
    // A listener on 127.0.0.1 with a port of the system's choice.
    static tcpsockp listener(bool handshake) {
        // Port 0 lets the system pick a free port; the flag chooses between a listener that runs
        // the connect-word exchange and a raw one that does not.
        tcpsockp l = handshake ? tcpsock::createserverp(tsocktype::tcp, 0, 0)
                               : tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        EXPECT_TRUE(l->open(ustring("127.0.0.1")));
        EXPECT_TRUE(l->listen(16));
        // The chosen port is known only after open and listen, so it is read back here for the
        // clients.
        EXPECT_NE(l->addr().getport(), 0u);
        return l;
    }
    // A raw listener and one accepted connection with a raw client.
    void connectpair() {
        // The acceptor is set up before the client connects, and get() yields the accepted side;
        // with a raw listener no connect word is exchanged first.
        l = listener(false);
        acceptor a(l);
        client.reset(new rawclient(l->addr().getport()));
        ASSERT_TRUE(client->connected);
        server = a.get();
        ASSERT_TRUE(server.isdefined());
        // The implementation pointer gives tests direct access to framed sends and receives and to
        // the receive buffer.
        impl = static_cast<tcpsockimpl*>(server->getimpl());
    }

    // Kept as members so the listener, both ends and the client outlive connectpair, which fills
    // them.
    tcpsockp l;
    tcpsockp server;
    tcpsockimpl* impl = nullptr;
    std::unique_ptr<rawclient> client;
};

}  // namespace

// ---- the accept handshake ----

TEST_F(Sockets, ConnectWordsAreAnsweredOrRefused) {
    // Each connect word is a 32-bit value: the low bits carry the privilege (0 and 5 accepted, 6
    // and 15 refused), 0x00800000 allows compression, the bits from bit 24 count buffer units (4
    // units give 65536, so 16384 each), 0x00400000 is multipart, and a word with the top bit set
    // is refused.
    const struct {
        const char* name;
        uint32_t word;
        bool answered;
        int priv;
        bool compression;
        int buffers;  // 0: unchanged
    } cases[] = {
        {"plain word", 0x00000000, true, 0, false, 0},
        {"privilege 5", 0x00000005, true, 5, false, 0},
        {"4 buffer units and compression", 0x04800000, true, 0, true, 65536},
        {"multipart is only traced", 0x00400000, true, 0, false, 0},
        {"privilege 6", 0x00000006, false, 0, false, 0},
        {"privilege 15", 0x0000000f, false, 0, false, 0},
        {"top bit makes a negative word", 0x80000000, false, 0, false, 0},
    };
    // One handshake listener serves every case in turn, which also shows that a refused client
    // leaves it working.
    tcpsockp l = listener(true);
    for (const auto& c : cases) {
        acceptor a(l);
        rawclient cl(l->addr().getport());
        ASSERT_TRUE(cl.connected);
        // The client sends its connect word raw, as a client of this layer would.
        ASSERT_TRUE(cl.sendword(c.word));
        if (!c.answered) {
            // A refused word gets no answer: the server closes the connection without sending
            // anything.
            EXPECT_TRUE(cl.closedsilently()) << c.name;
            // The listener goes on: the next client is served.
            rawclient next(l->addr().getport());
            ASSERT_TRUE(next.sendword(0));
            EXPECT_EQ(next.read(4), le(0x3000000d)) << c.name;
            // The accepted socket is the next client's, whose word 0 gives normal privilege.
            tcpsockp s = a.get();
            ASSERT_TRUE(s.isdefined()) << c.name;
            EXPECT_EQ(s->getpriv(), sock::SOCKPRIV_NORMAL);
            continue;
        }
        // An accepted word is answered with 0x3000000d in little-endian order, the reply that the
        // client reads as "the server scrambles".
        EXPECT_EQ(cl.read(4), std::string("\x0d\x00\x00\x30", 4)) << c.name;
        tcpsockp s = a.get();
        ASSERT_TRUE(s.isdefined()) << c.name;
        EXPECT_EQ(s->getpriv(), c.priv) << c.name;
        EXPECT_EQ(s->iscompressionallowed(), c.compression) << c.name;
        EXPECT_TRUE(s->ishandshakecompleted());
        EXPECT_TRUE(s->ismunge());
        EXPECT_FALSE(s->is_ssl());
        // The peer address is the client's loopback address and matches what the acceptor
        // recorded.
        EXPECT_TRUE(s->addr().addr.isloopback()) << s->addr().image(true).tostr();
        EXPECT_EQ(a.peer, s->addr());
        // Without buffer units in the word, the server keeps 60000 per direction; 4 units set
        // 65536.
        EXPECT_EQ(halfbuffer(s, SO_RCVBUF), c.buffers != 0 ? c.buffers : 60000) << c.name;
        EXPECT_EQ(halfbuffer(s, SO_SNDBUF), c.buffers != 0 ? c.buffers : 60000) << c.name;
    }
}

TEST_F(Sockets, ANonScramblingListenerSaysSo) {
    tcpsockp l = listener(true);
    // Turning scrambling off before the accept changes the answer to 0x7000000d, and the accepted
    // socket does not scramble.
    l->setmunge(false);
    acceptor a(l);
    rawclient cl(l->addr().getport());
    ASSERT_TRUE(cl.sendword(0));
    EXPECT_EQ(cl.read(4), le(0x7000000d));
    tcpsockp s = a.get();
    ASSERT_TRUE(s.isdefined());
    EXPECT_FALSE(s->ismunge());
}

TEST_F(Sockets, ASilentClientIsDroppedWhenItsTimeIsUp) {
    // With a one-second wait, a client that never sends its word is closed unanswered, and the
    // listener goes on to serve the next client.
    tcpsock::versionwaitsecs = 1;
    tcpsockp l = listener(true);
    acceptor a(l);
    rawclient silent(l->addr().getport());
    ASSERT_TRUE(silent.connected);
    EXPECT_TRUE(silent.closedsilently());
    rawclient next(l->addr().getport());
    ASSERT_TRUE(next.sendword(0));
    EXPECT_EQ(next.read(4), le(0x3000000d));
    EXPECT_TRUE(a.get().isdefined());
}

TEST_F(Sockets, TheLoopbackBouncerAdmitsOnlyThisHost) {
    tcpsock::loopback_bouncer b;
    const struct {
        const char* text;
        bool admitted;
    } cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true}, {"::ffff:127.0.0.9", true},
        {"10.0.0.1", false}, {"::2", false},      {"::ffff:10.0.0.1", false}, {"128.0.0.1", false},
    };
    for (const auto& c : cases) {
        in6_addr a6;
        in_addr a4;
        tipaddr t;
        // The text is tried as IPv4 first, and otherwise must parse as IPv6; the IPv6 parse then
        // sets the address. IPv4 texts fail the IPv6 parse, so they stay IPv4.
        if (inet_pton(AF_INET, c.text, &a4) == 1)
            t = tipaddr(a4);
        else
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &a6), 1) << c.text;
        if (inet_pton(AF_INET6, c.text, &a6) == 1) t = tipaddr(a6);
        IPADDR a(t, 1000);
        EXPECT_EQ(b.allow(a), c.admitted) << c.text;
    }
    // The privilege form of allow admits maintenance privilege.
    EXPECT_TRUE(b.allow(sock::SOCKPRIV_MAINT));

    // On a listener: a loopback client passes the bouncer.
    tcpsockp l = listener(true);
    // The acceptor is given the bouncer; the loopback client is still answered and accepted.
    acceptor acc(l, &b);
    rawclient cl(l->addr().getport());
    ASSERT_TRUE(cl.sendword(0));
    EXPECT_EQ(cl.read(4), le(0x3000000d));
    EXPECT_TRUE(acc.get().isdefined());
}

// ---- the client's check of the answer ----

TEST_F(Sockets, TheClientChecksTheServersAnswer) {
    // Set to zero for these cases, one of which is a refusal by the bouncer.
    tcpsock::bouncepausesecs = 0;
    // Reading the reply words: the low byte 0x0d is version 13, so 0x3000000c fails as version 12;
    // adding 0x40000000 tells the client the server does not scramble; without 0x30000000 the new
    // checksum is missing and compression stays off; an all-zero reply is a refusal. A servbufsize
    // of 60000 asks for 4 buffer units (4 x 16384 = 65536 >= 60000), giving 0x04800000 with the
    // compression bit.
    const struct {
        const char* name;
        uint32_t reply;
        size_t servbufsize;
        uint32_t word;  // the connect word the server must see
        bool ok;
        bool munging;
        bool compression;
        const char* trace;
    } cases[] = {
        {"not scrambling", 0x7000000d, 0, 0x00800000, true, false, true, ""},
        {"scrambling", 0x3000000d, 60000, 0x04800000, true, true, true, ""},
        {"no new checksum", 0x0000000d, 0, 0x00800000, true, true, false, "MSG_ACCEPT_NEW_CHKSUM was not set"},
        {"another version", 0x3000000c, 0, 0x00800000, false, true, true, "message version mismatch, srv=12, cli=13"},
        {"refused", 0x00000000, 0, 0x00800000, false, true, false, "connection refused from bouncer"},
    };
    for (const auto& c : cases) {
        // Each case gets its own hand-written server on a plain listening socket, with a
        // system-chosen port read back by getsockname.
        const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopbackaddr(0);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(::listen(lfd, 1), 0);
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        // All ones means no connect word arrived.
        uint32_t seen = 0xffffffff;
        // The thread reads exactly the 4-byte connect word, answers with the case's reply, then
        // waits for the client to close so the client never sees an early end; each poll is
        // bounded at 20 seconds so a failing case cannot hang.
        std::thread fake([&] {
            pollfd p = {lfd, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) return;
            const int fd = ::accept(lfd, nullptr, nullptr);
            p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20000) == 1 && ::recv(fd, &seen, 4, MSG_WAITALL) == 4)
                ::send(fd, &c.reply, 4, MSG_NOSIGNAL);
            p = {fd, POLLIN, 0};
            poll(&p, 1, 20000);  // until the client is done
            ::close(fd);
        });
        tcpsockp cl(tcpsock::createclient(tsocktype::tcp, IPADDR(tipaddr::localhost, ntohs(a.sin_port)), 0,
                                          c.servbufsize));
        ASSERT_TRUE(cl.isdefined());
        // Stderr is captured around open because the reasons for each outcome show only in the
        // trace.
        testing::internal::CaptureStderr();
        const bool ok = cl->open();
        const std::string trace = testing::internal::GetCapturedStderr();
        // Closing the client before the join ends the server thread's last poll.
        cl->close();
        fake.join();
        ::close(lfd);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(seen, c.word) << c.name;
        EXPECT_EQ(cl->ismunge(), c.munging) << c.name;
        EXPECT_EQ(cl->iscompressionallowed(), c.compression) << c.name;
        if (*c.trace != 0) {
            EXPECT_NE(trace.find(c.trace), std::string::npos) << c.name << "\n" << trace;
        }
    }
}

TEST_F(Sockets, AClientWithoutAnAnswerGivesUp) {
    tcpsock::replywaitsecs = 1;
    // The raw listener's queue completes the TCP connect, but nothing reads the word, so with
    // replywaitsecs at 1 the open fails after about a second and leaves the socket closed.
    tcpsockp l = listener(false);  // accepts nothing: the connect word is never answered
    tcpsockp cl(tcpsock::createclient(tsocktype::tcp, IPADDR(tipaddr::localhost, l->addr().getport()), 0, 0));
    EXPECT_FALSE(cl->open());
    EXPECT_TRUE(cl->isclosed());
}

TEST_F(Sockets, AClientAndAServerOfThisLayerAgree) {
    tcpsockp l = listener(true);
    acceptor a(l);
    // A servbufsize of 60000 makes the client ask for buffer units, and the server's receive
    // buffer becomes 65536, the next multiple of 16384.
    tcpsockp cl(tcpsock::createclient(tsocktype::tcp, IPADDR(tipaddr::localhost, l->addr().getport()), 0, 60000));
    ASSERT_TRUE(cl->open());
    tcpsockp s = a.get();
    ASSERT_TRUE(s.isdefined());
    EXPECT_TRUE(cl->iscompressionallowed());
    EXPECT_TRUE(s->iscompressionallowed());
    EXPECT_EQ(halfbuffer(s, SO_RCVBUF), 65536);
    EXPECT_EQ(cl->sendbytes("hello", 5, 5), 5);
    char buf[5];
    EXPECT_EQ(s->recvbytes(buf, 5, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The status line is the server address image, then the privilege, then the transport.
    EXPECT_EQ(s->status(false), s->serveraddr().image(true) + ", Priv=0, TCP");
}

// ---- framing and buffered receives ----

TEST_F(Sockets, AFramedSendPutsTheLengthInFront) {
    connectpair();
    // The array keeps 4 bytes ahead of the payload, and send is given frame + 4; the peer reads
    // the length 10 as a little-endian word before the 10 bytes, 14 in all.
    char frame[4 + 10];
    std::memcpy(frame + 4, "0123456789", 10);
    EXPECT_EQ(impl->send(frame + 4, 10, 5), 10);
    EXPECT_EQ(client->read(14), std::string("\x0a\x00\x00\x00", 4) + "0123456789");
}

TEST_F(Sockets, AGatherSendSendsEveryPiece) {
    connectpair();
    fileref data;
    data.initcat(3);
    fileref a, b;
    a.initmem("head-");
    b.initmem(std::string(70000, 'd').c_str());
    data.append(a);
    data.append(b);
    iovector v;
    // The two pieces, 5 bytes and 70000 bytes, go into one gather vector.
    data.push(v);
    std::string got;
    // The client reads on another thread while sendmsg runs, so the sender is not left waiting for
    // buffer space.
    std::thread reader([&] { got = client->read(70005); });
    EXPECT_EQ(impl->sendmsg(v, 5), 70005);
    reader.join();
    EXPECT_EQ(got, "head-" + std::string(70000, 'd'));
}

TEST_F(Sockets, FramedReceivesCheckTheLength) {
    // Lengths above 65506 or below 0 are refused: the server closes and the client sees the end
    // with no data. 65506 itself is accepted. A payload follows the length word only for accepted
    // lengths.
    const struct {
        const char* name;
        int32_t length;
        int result;
    } cases[] = {
        {"negative", -5, -1},
        {"one above the limit", 65507, -1},
        {"the limit", 65506, 65506},
        {"small", 3, 3},
    };
    for (const auto& c : cases) {
        // connectpair replaces the listener and both ends, so every case starts on a fresh
        // connection.
        connectpair();
        const std::string payload(c.length > 0 && c.result > 0 ? static_cast<size_t>(c.length) : 0, 'p');
        std::thread writer([&] { client->sendall((le(static_cast<uint32_t>(c.length)) + payload).data(), 4 + payload.size()); });
        fileref got;
        IPADDR from;
        EXPECT_EQ(impl->recvfrom(got, 5, from), c.result) << c.name;
        writer.join();
        if (c.result < 0) {
            EXPECT_TRUE(server->isclosed()) << c.name;
            EXPECT_TRUE(client->closedsilently()) << c.name;
        } else {
            ustring text;
            got.getdata(text);
            EXPECT_EQ(std::string(text.tostr(), static_cast<size_t>(text.bytelength())), payload) << c.name;
        }
    }
}

TEST_F(Sockets, BufferedReceivesReadAheadAndKeepTheirSlices) {
    connectpair();
    std::string bytes;
    for (int i = 0; i < 44; ++i) bytes += static_cast<char>('A' + i % 26);
    ASSERT_TRUE(client->sendall(bytes.data(), bytes.size()));
    fileref first, second;
    IPADDR from;
    // The first 4-byte receive reads ahead all 44 queued bytes, so 40 stay buffered for the next
    // call.
    ASSERT_EQ(impl->rawrecv(first, 4, 5, from), 4);
    // The other 40 bytes came with the first receive and wait in the buffer.
    EXPECT_EQ(impl->buflen, 40);
    ASSERT_EQ(impl->rawrecv(second, 40, 5, from), 40);
    EXPECT_EQ(impl->buflen, 0);
    ustring a, b;
    first.getdata(a);
    second.getdata(b);
    EXPECT_EQ(std::string(a.tostr(), 4), bytes.substr(0, 4));
    EXPECT_EQ(std::string(b.tostr(), 40), bytes.substr(4));
    // More bytes go after the delivered ones: the slices stay as they were.
    ASSERT_TRUE(client->sendall("zzzz", 4));
    fileref third;
    ASSERT_EQ(impl->rawrecv(third, 4, 5, from), 4);
    first.getdata(a);
    EXPECT_EQ(std::string(a.tostr(), 4), bytes.substr(0, 4));
    // A length above the buffer is refused.
    EXPECT_EQ(impl->rawrecv(third, static_cast<int>(impl->maxbufsize()) + 1, 5, from), -1);
    // With a maximum of 65536, the request for 65537 bytes above returned -1.
    EXPECT_EQ(impl->maxbufsize(), 65536u);
}

TEST_F(Sockets, BytesThatCameWithTheConnectWordWaitForBufferedReceives) {
    tcpsockp l = listener(true);
    acceptor a(l);
    rawclient cl(l->addr().getport());
    // The connect word and "next" go out in one write, so the server may read them together; the 4
    // surplus bytes must then go to the next buffered receive.
    ASSERT_TRUE(cl.sendall((le(0) + "next").data(), 8));
    EXPECT_EQ(cl.read(4), le(0x3000000d));
    tcpsockp s = a.get();
    ASSERT_TRUE(s.isdefined());
    fileref f;
    ASSERT_EQ(s->recvfileref(f, 4, 5), 4);
    ustring t;
    f.getdata(t);
    EXPECT_EQ(t, ustring("next"));
}

// ---- raw transfer ----

TEST_F(Sockets, RawTransfersCheckTheirArguments) {
    connectpair();
    char buf[8] = {};
    testing::internal::CaptureStderr();
    // Each bad argument gives -1 and a trace naming the check: zero length, null pointer, negative
    // length, negative timeout, a socket never opened and a closed socket.
    EXPECT_EQ(server->sendbytes(buf, 0, 5), -1);
    EXPECT_EQ(server->sendbytes(nullptr, 4, 5), -1);
    EXPECT_EQ(server->recvbytes(buf, -1, 5), -1);
    EXPECT_EQ(server->recvbytes(buf, 4, -1), -1);
    // Nothing opens this client, so it has no implementation behind it.
    tcpsockp unopened(tcpsock::createrawclient(tsocktype::tcp, IPADDR(tipaddr::localhost, 1), 0));
    EXPECT_EQ(unopened->recvbytes(buf, 4, 5), -1);
    server->close();
    EXPECT_EQ(server->sendbytes(buf, 4, 5), -1);
    const std::string trace = testing::internal::GetCapturedStderr();
    for (const char* t : {"tcpsock::sendbytes(): No data", "tcpsock::sendbytes(): Nul data pointer",
                          "tcpsock::recvbytes(): Negative len", "tcpsock::recvbytes(): Negative timeoutsecs",
                          "tcpsock::recvbytes(): No impl", "tcpsock::sendbytes(): Closed"})
        EXPECT_NE(trace.find(t), std::string::npos) << t << "\n" << trace;
    EXPECT_EQ(unopened->status(false), ustring("Not open"));
    EXPECT_EQ(unopened->image(), ustring("unopened tcp"));
    EXPECT_TRUE(unopened->isclosed());
}

TEST_F(Sockets, AReceiveThatWaitsTooLongThrows) {
    connectpair();
    char buf[4];
    // Nothing is sent, so a one-second wait for 4 bytes ends in tcpsock::timeout rather than in a
    // return value.
    EXPECT_THROW(server->recvbytes(buf, 4, 1), tcpsock::timeout);
    try {
        server->recvbytes(buf, 4, 1);
    } catch (tcpsock::timeout& t) {
        // The second call catches the exception to check its name and the start of its image.
        EXPECT_EQ(t.getname(), ustring("tcp timeout"));
        EXPECT_EQ(t.image().substr(0, 22), ustring("tcp timeout exception\n"));
    }
    // The socket is still usable.
    ASSERT_TRUE(client->sendall("abcd", 4));
    EXPECT_EQ(server->recvbytes(buf, 4, 1), 4);
}

TEST_F(Sockets, TheEndOfTheConnectionReadsAsZero) {
    connectpair();
    ASSERT_TRUE(client->sendall("ab", 2));
    client->shut();
    char buf[4];
    // Only 2 of the 4 bytes arrive before the end; the call returns 0 rather than 2.
    EXPECT_EQ(server->recvbytes(buf, 4, 5), 0);
    EXPECT_TRUE(server->isclosed());  // auto-close
}

TEST_F(Sockets, AResetReachesThePeer) {
    connectpair();
    // reset closes the socket at once; the client's side becomes readable and recv returns 0 or a
    // failure.
    server->reset();
    EXPECT_TRUE(server->isclosed());
    char c;
    pollfd p = {client->fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    errno = 0;
    EXPECT_LE(::recv(client->fd, &c, 1, 0), 0);
}

TEST_F(Sockets, ClosingAListenerEndsABlockedAccept) {
    tcpsockp l = listener(true);
    acceptor a(l);
    // Yielding gives the acceptor a chance to block in accept before the listener closes; get()
    // then returns an undefined socket.
    std::this_thread::yield();
    l->close();
    EXPECT_FALSE(a.get().isdefined());
    EXPECT_TRUE(l->isclosed());
    // Opening twice is refused.
    tcpsockp m = listener(false);
    testing::internal::CaptureStderr();
    // The implementation is already open, so a second open fails and traces why.
    EXPECT_FALSE(static_cast<tcpsockimpl*>(m->getimpl())->open(ustring()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tcpsockimpl::open socket already open"),
              std::string::npos);
}

TEST_F(Sockets, ATimedConnectGivesUpOnAPeerThatNeverAnswers) {
    // A listener whose queue is full drops further connects unanswered.
    tcpsockp l = listener(false);
    // Listening again with backlog 0 shrinks the queue, so a few connects fill it.
    ASSERT_TRUE(l->listen(0));
    std::vector<int> fillers;
    bool hanging = false;
    // Non-blocking connects are started until one stays pending for 300 ms, which means the
    // listener drops it; at most 16 are tried.
    for (int i = 0; i < 16 && !hanging; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        const sockaddr_in a = loopbackaddr(l->addr().getport());
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
            pollfd p = {fd, POLLOUT, 0};
            hanging = poll(&p, 1, 300) == 0;
        }
    }
    // The closer closes every filler on any exit, including the early return of a failed ASSERT.
    struct closer {
        std::vector<int>& fds;
        ~closer() {
            for (int fd : fds) ::close(fd);
        }
    } closeall{fillers};
    ASSERT_TRUE(hanging);
    tcpsockp cl(tcpsock::createrawclient(tsocktype::tcp, IPADDR(tipaddr::localhost, l->addr().getport()), 0));
    // A half-second connect timeout makes open give up on the dropped connect, and the trace
    // reports the expiry.
    cl->setconntimeout(0.5);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cl->open());
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("expired = 1"), std::string::npos) << trace;
    EXPECT_TRUE(cl->isclosed());
}

// ---- factories and the library ----

TEST_F(Sockets, FactoriesMakeTheirKinds) {
    const IPADDR server(tipaddr::localhost, 9);
    // A UDP server and a default-constructed socket type both give null.
    EXPECT_EQ(tcpsock::createserver(tsocktype::udp, 0, 0), nullptr);
    EXPECT_EQ(tcpsock::createrawclient(tsocktype(), server, 0), nullptr);
    tcpsockp t(tcpsock::createclient(tsocktype::tcp, server, 0, 60000));
    tcpsockp s(tcpsock::createclient(tsocktype::ssl, server, 0, 60000));
    EXPECT_EQ(t->type(), tsocktype::tcp);
    EXPECT_EQ(s->type(), tsocktype::ssl);
    EXPECT_EQ(t->servbufsize, 60000u);
    // The TLS client ignores the requested buffer size and keeps 0, while the TCP client keeps
    // 60000.
    EXPECT_EQ(s->servbufsize, 0u);
    EXPECT_TRUE(t->do_chkver && t->isclientside());
    // With the extra arguments, the client gets the 2.5-second connect timeout and loads an
    // alternate certificate from a directory named by the server's address text; the last argument
    // becomes the encryption strength.
    tcpsockp p = tcpsock::createclientp(tsocktype::ssl, server, 0, 0, 2.5, ustring("tls"), ustring("high"));
    EXPECT_EQ(p->conntimeout, 2.5);
    EXPECT_TRUE(p->do_load_alt_certificate);
    EXPECT_EQ(p->ssl_alt_cert_dir, ustring("127.0.0.1"));
    EXPECT_EQ(p->ssl_encrypt_strength, ustring("high"));
    tcpsockp r(tcpsock::createrawserver(tsocktype::tcp, 0, 0));
    // A raw server neither checks versions nor counts as client side.
    EXPECT_FALSE(r->do_chkver);
    EXPECT_FALSE(r->isclientside());

    // Once the run stage is wrap-up, both client factories return null.
    RunStage::m_runStage = RSTAGE_WRAPUP;
    EXPECT_EQ(tcpsock::createrawclient(tsocktype::tcp, server, 0), nullptr);
    EXPECT_EQ(tcpsock::createclient(tsocktype::tcp, server, 0, 0), nullptr);
    uapp::staging()->reset();
}

TEST_F(Sockets, WithoutATlsContextTlsSocketsFail) {
    // The suite started the library without TLS, so no context exists; the TLS client fails at
    // SSL_new and is left closed.
    ASSERT_EQ(sslcontext::gctx(), nullptr);
    tcpsockp l(tcpsock::createrawserver(tsocktype::tcp, 0, 0));
    ASSERT_TRUE(l->open(ustring("127.0.0.1")));
    ASSERT_TRUE(l->listen(4));
    tcpsockp cl(tcpsock::createrawclient(tsocktype::ssl, IPADDR(tipaddr::localhost, l->addr().getport()), 0));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(cl->open());
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("sslsockimpl::open  SSL_new failure"), std::string::npos) << trace;
    EXPECT_TRUE(cl->isclosed());
}

TEST(SocketLibrary, StartsTlsOnlyWhenAskedAndKeepsTheStandardDescriptors) {
    // A closed standard descriptor is taken by /dev/null.
    const int saved = dup(0);
    ::close(0);
    EXPECT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(sslcontext::gctx(), nullptr);

    // mkdtemp gives an empty directory, so it holds no certificate chain.
    char tmpl[] = "/tmp/sock_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Verification without a chain cannot start.
    EXPECT_EQ(sock::libinit(ustring("tls-sa"), ustring(tmpl), ustring("medium"), false), 167);
    EXPECT_EQ(sslcontext::gctx(), nullptr);
    // An old cipher suffix is dropped; TLS starts without verification.
    testing::internal::CaptureStderr();
    EXPECT_EQ(sock::libinit(ustring("tls:RC4-MD5"), ustring(tmpl), ustring("medium"), false), 0);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("Discarding old-style cipher option (RC4-MD5), using 'medium' instead"), std::string::npos)
        << trace;
    // This time a context exists, but verification is off.
    EXPECT_NE(sslcontext::gctx(), nullptr);
    EXPECT_FALSE(sslcontext::verify);
    // libterm drops the TLS context again.
    sock::libterm();
    EXPECT_EQ(sslcontext::gctx(), nullptr);
    rmdir(tmpl);
    message::libinit();
}
