// ctest-label: threads

// TLS sockets on the loopback address with certificates made at test time:
// an echo through both handshakes, the peer checks of both ends, time-outs
// of silent peers on either side, and a peer that closes without a
// close-notify.
#include "common/net/sslsockimpl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/net/sock.h"
#include "common/net/sslcertificate.h"
#include "common/net/sslcontext.h"
#include "common/storage/message.h"
#include "support/outcapture.h"
#include "support/rawpeer.h"
#include "support/testpki.h"

namespace {

// Fixture shared by every TLS test: a fresh scratch directory serves as the certificate directory,
// holding an authority and a localhost certificate signed by it, and the library is initialised on
// it before each test and shut down after.
class TlsSockets : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX of this writable array in place, and a failed ASSERT here
        // stops the test before anything else is set up.
        char tmpl[] = "/tmp/sslsock_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // certlock's root points into the scratch directory for the test's duration; TearDown sets
        // it back to /tmp.
        certlock::lockroot = ustring(dir.c_str());
        ca.make("test authority", "", nullptr, -60, 3600, true);
        // The authority's certificate, then this program's certificate and key, are written before
        // sock::libinit is handed the directory.
        ca.writecert(at("chain.pem"));
        mine.make("localhost", "DNS:localhost,IP:127.0.0.1", &ca, -60, 3600, false);
        mine.writecert(at("cert.pem"));
        mine.writekey(at("key.pem"));
        // A zero result and a non-null global context are preconditions of every test below.
        ASSERT_EQ(sock::libinit(ustring("tls"), ustring(dir.c_str()), ustring("medium"), false), 0);
        ASSERT_NE(sslcontext::gctx(), nullptr);
    }
    // Statics that tests change (the handshake and version waits, the PEM path, the lock root) are
    // put back to the values shown, so a short budget set by one test does not carry into the
    // next.
    void TearDown() override {
        sock::libterm();
        message::libinit();
        sslcontext::pempath = ustring();
        certlock::lockroot = ustring("/tmp");
        sslsockimpl::handshakesecs = 30;
        tcpsock::versionwaitsecs = 30;
        // The return of system is ignored; a leftover directory does not fail the test.
        system(("rm -rf " + dir).c_str());
    }
    std::string at(const char* name) const { return dir + "/" + name; }

    // A TLS listener on 127.0.0.1 that presents this program's certificate.
    static tcpsockp listener(bool handshake) {
        // With handshake set the server factory is used, otherwise the raw one; port 0 leaves the
        // port to the system, and client() reads it back through addr().getport().
        tcpsockp l = handshake ? tcpsock::createserverp(tsocktype::ssl, 0, 0)
                               : tcpsock::createrawserverp(tsocktype::ssl, 0, 0);
        l->set_SSL_conn_opts(true, true, false);
        EXPECT_TRUE(l->open(ustring("127.0.0.1")));
        EXPECT_TRUE(l->listen(8));
        return l;
    }
    static tcpsockp client(const tcpsockp& l, bool handshake) {
        const IPADDR server(tipaddr::localhost, l->addr().getport());
        // Both kinds only build the socket; the connection and its TLS handshake happen in open().
        return handshake ? tcpsockp(tcpsock::createclient(tsocktype::ssl, server, 0, 0))
                         : tcpsock::createrawclientp(tsocktype::ssl, server, 0);
    }

    std::string dir;
    testcert ca;
    testcert mine;
    // Captured output is printed alongside failing assertions to show the library's messages.
    outcapture out;
};

}  // namespace

TEST_F(TlsSockets, EchoThroughBothHandshakes) {
    tcpsockp l = listener(true);
    acceptor a(l);
    tcpsockp cl = client(l, true);
    ASSERT_TRUE(cl->open()) << out.text();
    tcpsockp s = a.get();
    ASSERT_TRUE(s.isdefined());
    EXPECT_TRUE(s->is_ssl());
    EXPECT_TRUE(cl->is_ssl());
    EXPECT_EQ(s->type(), tsocktype::ssl);
    EXPECT_TRUE(s->ishandshakecompleted());
    EXPECT_TRUE(cl->iscompressionallowed());

    // Larger than one TLS record, so reads come in several pieces.
    std::string msg(40000, 'x');
    // A period of 23 letters makes a 40000-byte block whose pieces differ by position, so a piece
    // delivered out of place would not compare equal.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 23);
    // Sending runs on its own thread because 40000 bytes may be more than the socket buffers hold
    // before the reader drains them, and one thread doing both could block.
    std::thread sender([&] { EXPECT_EQ(cl->sendbytes(msg.data(), static_cast<int>(msg.size()), 10), 40000); });
    std::string got(msg.size(), '\0');
    // The full count is expected from one call, so recvbytes has to gather the several records
    // itself.
    EXPECT_EQ(s->recvbytes(&got[0], static_cast<int>(got.size()), 10), 40000);
    sender.join();
    EXPECT_EQ(got, msg);
    // A short reply the other way shows the server end can still write after the large read.
    EXPECT_EQ(s->sendbytes(got.data(), 5, 10), 5);
    char back[5];
    EXPECT_EQ(cl->recvbytes(back, 5, 10), 5);
    EXPECT_EQ(std::string(back, 5), msg.substr(0, 5));

    const std::string status = s->status(false).tostr();
    // The status text is expected to name an ECDHE cipher after the SSLVerify label.
    EXPECT_NE(status.find("SSLVerify Cipher=ECDHE-"), std::string::npos) << status;
}

TEST_F(TlsSockets, AClientChecksTheNameItDialled) {
    const struct {
        const char* dialled;
        bool connects;
    } cases[] = {{"", true}, {"localhost", true}, {"elsewhere.example", false}};
    for (const auto& c : cases) {
        // A fresh listener and acceptor per case, with raw sockets so the peer name is set before
        // open() runs the handshake.
        tcpsockp l = listener(false);
        acceptor a(l);
        tcpsockp cl = client(l, false);
        cl->set_SSL_peer_name(ustring(c.dialled));
        EXPECT_EQ(cl->open(), c.connects) << c.dialled << "\n" << out.text();
        if (!c.connects) {
            EXPECT_TRUE(cl->isclosed());
        }
        // Closing the client and stopping the acceptor ends each case before the next builds its
        // own.
        cl->close();
        a.stop();
    }
}

TEST_F(TlsSockets, APresentedClientCertificateIsVerified) {
    // A certificate of another authority in a directory of its own.
    testcert otherca, foreign;
    // The second authority is not in chain.pem, so a certificate it signed has no path to a
    // trusted root here.
    otherca.make("other authority", "", nullptr, -60, 3600, true);
    foreign.make("localhost", "DNS:localhost", &otherca, -60, 3600, false);
    // The relative name "foreign" is what set_SSL_load_alt_cert is given below.
    mkdir(at("foreign").c_str(), 0700);
    foreign.writecert(at("foreign/cert.pem"));
    foreign.writekey(at("foreign/key.pem"));

    tcpsockp l = listener(false);
    acceptor a(l);
    tcpsockp stranger = client(l, false);
    stranger->set_SSL_load_alt_cert(ustring("foreign"));
    EXPECT_FALSE(stranger->open());
    // The listener goes on; a client with this program's certificate is let in.
    tcpsockp friendly = client(l, false);
    friendly->set_SSL_conn_opts(false, true, false);
    ASSERT_TRUE(friendly->open()) << out.text();
    tcpsockp s = a.get();
    ASSERT_TRUE(s.isdefined());
    // A two-byte exchange checks that the accepted socket is the friendly client's connection and
    // that it carries data.
    EXPECT_EQ(friendly->sendbytes("ok", 2, 10), 2);
    char buf[2];
    EXPECT_EQ(s->recvbytes(buf, 2, 10), 2);
}

TEST_F(TlsSockets, ASilentClientIsDroppedAfterItsBudget) {
    // Long enough for the next client's handshake on a loaded machine.
    sslsockimpl::handshakesecs = 3;
    tcpsockp l = listener(true);
    acceptor a(l);
    // The raw client completes a TCP connect and sends nothing; closedsilently is expected to see
    // the server drop it once the handshake budget runs out.
    rawclient silent(l->addr().getport());
    ASSERT_TRUE(silent.connected);
    EXPECT_TRUE(silent.closedsilently());
    // A normal client connecting afterwards shows the listener kept accepting after dropping the
    // silent one.
    tcpsockp cl = client(l, true);
    EXPECT_TRUE(cl->open());
    EXPECT_TRUE(a.get().isdefined());
}

TEST_F(TlsSockets, AClientFacingAServerThatNeverAnswersTimesOut) {
    sslsockimpl::handshakesecs = 1;
    // A plain listener: the connect succeeds, the TLS handshake is never answered.
    tcpsockp l(tcpsock::createrawserver(tsocktype::tcp, 0, 0));
    ASSERT_TRUE(l->open(ustring("127.0.0.1")));
    ASSERT_TRUE(l->listen(4));
    tcpsockp cl = client(l, false);
    // With a one-second handshake budget, open() is expected to throw tcpsock::timeout and leave
    // the socket closed.
    EXPECT_THROW(cl->open(), tcpsock::timeout);
    EXPECT_TRUE(cl->isclosed());
}

TEST_F(TlsSockets, APeerClosingWithoutCloseNotifyReadsAsTheEnd) {
    tcpsockp l = listener(false);
    acceptor a(l);
    // A client of the library itself: it sends data, then closes the
    // descriptor without a close-notify.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopbackaddr(l->addr().getport());
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The client uses the same global context, so it trusts the same authority as the listener.
    SSL* ssl = SSL_new(sslcontext::gctx());
    // peer is on the stack and stays in scope until after SSL_free releases the object it is
    // attached to.
    sslpeer peer;
    peer.address = IPADDR(tipaddr::localhost, l->addr().getport());
    sslcertificate::attach_peer(ssl, &peer);
    SSL_set_fd(ssl, fd);
    // SSL_connect returns 1 only when the handshake has completed.
    ASSERT_EQ(SSL_connect(ssl), 1);
    ASSERT_EQ(SSL_write(ssl, "abc", 3), 3);
    tcpsockp s = a.get();
    ASSERT_TRUE(s.isdefined());
    // SSL_shutdown is never called, so freeing the object and closing the descriptor ends the
    // connection with no close-notify sent.
    SSL_free(ssl);
    ::close(fd);
    char buf[8];
    // The three bytes already written are still delivered; only the next read sees the end, as 0
    // bytes with the socket then closed.
    EXPECT_EQ(s->recvbytes(buf, 3, 10), 3);
    EXPECT_EQ(s->recvbytes(buf, 1, 10), 0);
    EXPECT_TRUE(s->isclosed());
    // Clearing the thread's OpenSSL error queue keeps errors from the unclean end out of later
    // tests.
    ERR_clear_error();
}

TEST_F(TlsSockets, AReceiveWithoutDataThrowsAfterItsWaits) {
    tcpsockp l = listener(false);
    acceptor a(l);
    tcpsockp cl = client(l, false);
    ASSERT_TRUE(cl->open());
    tcpsockp s = a.get();
    ASSERT_TRUE(s.isdefined());
    char buf[1];
    // With nothing sent, a one-unit wait is expected to end in tcpsock::timeout rather than a zero
    // return.
    EXPECT_THROW(s->recvbytes(buf, 1, 1), tcpsock::timeout);
    // Closing the peer (no close-notify: the context is quiet) ends it.
    cl->close();
    EXPECT_EQ(s->recvbytes(buf, 1, 10), 0);
}
