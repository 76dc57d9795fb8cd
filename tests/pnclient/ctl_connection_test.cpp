// Control frame I/O on loopback: frames written by lowsend as they appear
// on the wire, frames of every bad shape read by lowrecv and
// lowrecv_checksize, the size limit in both directions (the stream staying
// in step after a refused frame) and the receive time-out.
// ctest-label: threads
#include "pnclient/ctl_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pnclient/ctl_message_header.h"
#include "pnclient/ctl_table.h"
#include "support/outcapture.h"
#include "support/rawpeer.h"

namespace {

using H = ctl_message_header;

// Copies n's four bytes in host order as the length word, matching the memcpy readers below; on a
// little-endian host 64 gives the bytes 40 00 00 00.
std::string le32(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

// Header and body of a frame.
std::string frame(const std::string& text, H::version v) {
    // EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's fatal assertions can only appear
    // in functions that return void.
    fileref t;
    t.initmem(text.data(), text.size());
    fileref h, b;
    EXPECT_TRUE(H::genheader(t, h, b, v));
    ustring hs, bs;
    h.getdata(hs);
    b.getdata(bs);
    // Built from bytelength and not as C strings, so zero bytes in the header survive.
    return std::string(hs.tostr(), hs.bytelength()) + std::string(bs.tostr(), bs.bytelength());
}

// The word counts header plus body but not itself: a 64-byte frame goes out as its length word and
// then those 64 bytes.
std::string withlen(const std::string& f) { return le32(static_cast<uint32_t>(f.size())) + f; }

class CtlFrameIO : public ::testing::Test {
protected:
    // Listens on an ephemeral port, lets the raw peer connect, and keeps the accepted side as
    // sockp, which is the socket every test reads from and writes to.
    void SetUp() override {
        l = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        ASSERT_TRUE(l->open(ustring("127.0.0.1")));
        ASSERT_TRUE(l->listen(4));
        acceptor a(l);
        peer.reset(new rawclient(l->addr().getport()));
        ASSERT_TRUE(peer->connected);
        sockp = a.get();
        ASSERT_FALSE(sockp.isnull());
    }
    void TearDown() override {
        peer.reset();
        if (!sockp.isnull()) sockp->close();
    }
    void send(const std::string& s) { ASSERT_TRUE(peer->sendall(s.data(), s.size())); }

    tcpsockp l;
    tcpsockp sockp;
    std::unique_ptr<rawclient> peer;
    ctl_table table;
    // A link with no state and an empty address, used only for its frame-level calls on sockp.
    ctl_connection conn{table, ctl_statep(), IPADDR(), false};
};

TEST_F(CtlFrameIO, SentFramesReadBackInEveryVersion) {
    for (int v : {1, 2, 3}) {
        ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::status_get)));
        m->enter(ctl_message::attr::desc, ustring("a<b&c"));
        // lowsend writes the length word and then the frame; the bytes read back must equal what
        // genheader builds for the same image and version.
        ASSERT_TRUE(conn.lowsend(sockp, m, v, true, 5));
        const std::string img(m->fimage(ustring(""), false).start(), m->fimage(ustring(""), false).size());
        const std::string lenword = peer->read(4);
        uint32_t len = 0;
        memcpy(&len, lenword.data(), 4);
        const std::string rest = peer->read(len);
        EXPECT_EQ(rest, frame(img, static_cast<H::version>(v))) << v;
        // And back through our reader.
        send(lenword + rest);
        ctl_messagep back = conn.lowrecv_checksize(sockp, 5);
        ASSERT_FALSE(back.isnull());
        EXPECT_TRUE(back->valid());
        EXPECT_EQ(std::string(back->getstring(ctl_message::attr::desc).tostr()), "a<b&c");
        EXPECT_EQ(back->getmid().image(), m->getmid().image());
    }
}

TEST_F(CtlFrameIO, BadLengthWords) {
    // 0: refused before anything else is read.
    send(le32(0) + withlen(frame("<ok />", H::version_1)));
    // A zero length is refused without consuming what follows, so the next frame still parses.
    EXPECT_TRUE(conn.lowrecv_checksize(sockp, 5).isnull());
    ctl_messagep next = conn.lowrecv_checksize(sockp, 5);
    ASSERT_FALSE(next.isnull());
    EXPECT_EQ(std::string(next->mess->getcommand().tostr()), "ok");
    // 3: three bytes read, the header refused, the next frame read.
    send(le32(3) + std::string("\xA5\x01\x00", 3) + withlen(frame("<ok2 />", H::version_1)));
    // The three bytes are consumed along with their refused header, which keeps the stream aligned
    // for the next frame.
    EXPECT_TRUE(conn.lowrecv_checksize(sockp, 5).isnull());
    next = conn.lowrecv_checksize(sockp, 5);
    ASSERT_FALSE(next.isnull());
    EXPECT_EQ(std::string(next->mess->getcommand().tostr()), "ok2");
}

TEST_F(CtlFrameIO, SizeLimitOnReceiveKeepsTheStreamInStep) {
    conn.max_ctl_message_size = 64;
    // Exactly the limit: read and parsed.
    const std::string head = "<big a=\"";
    const std::string tail = "\" />";
    // The text is 8 + 46 + 4 = 58 bytes and the version 1 frame adds 6, which gives exactly the
    // 64-byte limit; the limit applies to the frame, not to the length word.
    const std::string text = head + std::string(64 - 6 - head.size() - tail.size(), 'x') + tail;
    const std::string atlimit = frame(text, H::version_1);
    ASSERT_EQ(atlimit.size(), 64u);
    send(withlen(atlimit));
    ctl_messagep m = conn.lowrecv_checksize(sockp, 5);
    ASSERT_FALSE(m.isnull());
    EXPECT_TRUE(m->valid());
    // One more: refused, its bytes read past; the next frame still read.
    const std::string over = frame(head + std::string(64 - 5 - head.size() - tail.size(), 'x') + tail, H::version_1);
    ASSERT_EQ(over.size(), 65u);
    send(withlen(over) + withlen(frame("<after />", H::version_1)));
    EXPECT_TRUE(conn.lowrecv_checksize(sockp, 5).isnull());
    m = conn.lowrecv_checksize(sockp, 5);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(std::string(m->mess->getcommand().tostr()), "after");
}

TEST_F(CtlFrameIO, BodiesThatAreNotMessages) {
    outcapture out;
    send(withlen(frame("hello", H::version_1)));
    EXPECT_TRUE(conn.lowrecv_checksize(sockp, 5).isnull());
    EXPECT_TRUE(out.has("INTERNAL: Invalid CTL message. Missing '<'")) << out.text();

    out.clear();
    // A truncated element still gives a message object, but an invalid one; the attribute value
    // must not appear in the log.
    send(withlen(frame("<broken a=\"1\" ticket=\"tk-secret\"", H::version_3)));
    ctl_messagep m = conn.lowrecv_checksize(sockp, 5);
    ASSERT_FALSE(m.isnull());
    EXPECT_FALSE(m->valid());
    EXPECT_TRUE(out.has("6669"));
    EXPECT_FALSE(out.has("tk-secret"));

    // A frame with a bad CRC is dropped quietly and the next one read.
    std::string bad = frame("<x />", H::version_1);
    // Flipping one bit makes the frame fail its check; it is consumed, so the version 2 frame
    // after it is read normally.
    bad[3] = static_cast<char>(bad[3] ^ 1);
    send(withlen(bad) + withlen(frame("<y />", H::version_2)));
    EXPECT_TRUE(conn.lowrecv_checksize(sockp, 5).isnull());
    m = conn.lowrecv_checksize(sockp, 5);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(std::string(m->mess->getcommand().tostr()), "y");
}

TEST_F(CtlFrameIO, OversizeSendWritesNothing) {
    conn.max_ctl_message_size = 32;
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::status_get)));
    m->enter(ctl_message::attr::desc, ustring(std::string(100, 'z').c_str()));
    EXPECT_FALSE(conn.lowsend(sockp, m, 1, true, 5));
    // Nothing arrived before a small frame sent afterwards.
    conn.max_ctl_message_size = ctl_connection::max_message_size_v2;
    ctl_messagep small(new ctl_message(ctl_message::type(ctl_message::type::cancel), ustring("1/1/1")));
    ASSERT_TRUE(conn.lowsend(sockp, small, 1, true, 5));
    const std::string got = peer->read(4);
    uint32_t len = 0;
    memcpy(&len, got.data(), 4);
    EXPECT_NE(peer->read(len).find("<cancel"), std::string::npos);
}

TEST_F(CtlFrameIO, ClosedOrMissingSocketSendsNothing) {
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::cancel)));
    // lowsend returns true on a null or closed socket without writing anything, and the peer sees
    // only the close.
    EXPECT_TRUE(conn.lowsend(tcpsockp(), m, 1, true, 5));
    EXPECT_TRUE(ctl_connection::lowrecv(tcpsockp(), 5, 0).isnull());
    sockp->close();
    EXPECT_TRUE(conn.lowsend(sockp, m, 1, true, 5));
    EXPECT_TRUE(peer->closedsilently(5000));
}

TEST_F(CtlFrameIO, ReceiveTimesOut) {
    // When nothing arrives within the limit, the reader throws tcpsock::timeout instead of
    // returning null.
    EXPECT_THROW(conn.lowrecv_checksize(sockp, 1), tcpsock::timeout);
}

TEST(CtlFrameData, EmptyAndShortFrames) {
    fileref none;
    EXPECT_TRUE(ctl_connection::lowdata(none).isnull());
    fileref f;
    f.initmem("\xA5\x01\x00", 3);
    // A body too short to decode gives null, and the input fileref is left null as well.
    EXPECT_TRUE(ctl_connection::lowdata(f).isnull());
    EXPECT_TRUE(f.isnull());
}

}  // namespace
