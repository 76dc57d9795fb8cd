// ctest-label: threads

// Storage-server messages on loopback connections. The socket under test
// sends to a raw peer, which can read the frame, change it and send it
// back, so that each frame is checked on the wire and read again.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "support/rawpeer.h"
#include "support/tracecapture.h"

namespace {

// Reads a 32-bit word at any offset through memcpy, in host byte order, since frame offsets need
// not be aligned.
uint32_t wordat(const std::string& s, size_t off) {
    uint32_t w;
    std::memcpy(&w, s.data() + off, 4);
    return w;
}

std::string le(uint32_t w) { return std::string(reinterpret_cast<const char*>(&w), 4); }

// For empty data the string stays empty and getdata is not called.
std::string dataof(const message& m) {
    std::string s(static_cast<size_t>(m.data().size()), '\0');
    if (!s.empty()) m.data().getdata(&s[0]);
    return s;
}

// Serial, sequence and auxfield1 get fixed values so that a round trip can show they survive.
message withdata(const std::string& d) {
    message m(GET_HASH_DATA);
    m.head().serial = 77;
    m.head().sequence = 12345;
    m.body().auxfield1 = 0x1234;
    if (!d.empty()) m.data().initmem(d.data(), d.size());
    return m;
}

class Frames : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0); }

    void SetUp() override {
        // A raw listener, so no connect word is exchanged; the peer talks frames to the accepted
        // socket directly.
        l = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        ASSERT_TRUE(l->open(ustring("127.0.0.1")));
        ASSERT_TRUE(l->listen(4));
        acceptor a(l);
        peer.reset(new rawclient(l->addr().getport()));
        ASSERT_TRUE(peer->connected);
        s = a.get();
        ASSERT_TRUE(s.isdefined());
    }

    // One frame as the peer reads it: the length field and what follows.
    std::string readframe() {
        // The length word counts only the bytes after it; an empty string means the length did not
        // arrive in time.
        const std::string len = peer->read(4, 5000);
        if (len.size() != 4) return std::string();
        return len + peer->read(wordat(len, 0), 5000);
    }
    // The socket's settings: scrambling, CRC, and the peer's choice taken
    // as already learnt (unless `sample`).
    void settings(bool munge, bool crc, bool sample = false) {
        s->setmunge(munge);
        s->setusecrc(crc);
        // m_bMungeSampled marks the peer's scrambling as already known; with sample set it is
        // cleared, and the next received frame decides.
        s->m_bMungeSampled = !sample;
    }
    message echo(const std::string& frame) {
        // The peer sends the given frame, and the socket under test reads it back as a message.
        EXPECT_TRUE(peer->sendall(frame.data(), frame.size()));
        return s->recv(5);
    }

    tcpsockp l;
    tcpsockp s;
    std::unique_ptr<rawclient> peer;
};

// Kind 0 without the receive-error flag is a good receive; the tests below see 2 for a failed
// check, 4 for a frame too short and 5 for an ended or closed connection.
bool received(const message& m) { return m.body().kind == 0 && !m.isflagset(MSGFLAG_RECVERROR); }

}  // namespace

TEST_F(Frames, DataIsPaddedToWholeWordsAndArrivesAsSent) {
    const struct {
        const char* name;
        bool munge, crc;
    } cases[] = {{"plain", false, false}, {"scrambled", true, false}, {"with crc", false, true}};
    for (const auto& c : cases) {
        settings(c.munge, c.crc);
        message m = withdata("abcde");
        ASSERT_TRUE(s->send(m, 5)) << c.name;
        const std::string frame = readframe();
        // The frame is 68 bytes: a length word of 64, a 16-byte head, a 40-byte body and "abcde"
        // padded to 8. The CRC adds no bytes.
        ASSERT_EQ(frame.size(), 68u) << c.name;
        EXPECT_EQ(wordat(frame, 0), 64u) << c.name;
        if (!c.munge) {
            // Unscrambled, bits 18 and 19 of the flags word at offset 24 hold the pad count 3, and
            // the data sits at offset 60 followed by three zero bytes.
            EXPECT_EQ((wordat(frame, 24) >> 18) & 3, 3u) << c.name;
            EXPECT_EQ(frame.substr(60, 8), std::string("abcde\0\0\0", 8)) << c.name;
        } else {
            EXPECT_EQ(frame.find("abcde"), std::string::npos) << c.name;
        }
        const message back = echo(frame);
        ASSERT_TRUE(received(back)) << c.name;
        EXPECT_EQ(dataof(back), "abcde") << c.name;
        EXPECT_EQ(static_cast<int>(back.body().auxfield1), 0x1234) << c.name;
        EXPECT_EQ(back.requestcode(), GET_HASH_DATA) << c.name;
        // The received message carries the connection's peer address.
        EXPECT_EQ(back.info().addr.getport(), s->addr().getport()) << c.name;
    }
}

TEST_F(Frames, TheExtraHeaderTravelsWhenFlagged) {
    for (bool munge : {false, true}) {
        settings(munge, true);
        message m = withdata("");
        m.setflag(MSGFLAG_EXTRA);
        m.extra().srcthreadid = 4242;
        m.extra().srcnodeip = IPADDR4(ustring("10.1.2.3"), 80);
        ASSERT_TRUE(s->send(m, 5));
        const std::string frame = readframe();
        // With no data the length is 94: head 16, body 40 and a 38-byte extra header, the size the
        // short-frame case below checks.
        EXPECT_EQ(wordat(frame, 0), 94u);
        const message back = echo(frame);
        ASSERT_TRUE(received(back)) << munge;
        EXPECT_EQ(static_cast<int>(back.extra().srcthreadid), 4242);
        EXPECT_EQ(back.extra().srcnodeip, IPADDR4(ustring("10.1.2.3"), 80));
        EXPECT_EQ(back.data().size(), 0);
    }
}

TEST_F(Frames, MalformedFramesAreRefused) {
    settings(false, false);
    tracecapture trace;

    // A pad count equal to the bytes that remain.
    std::string frame = le(59) + std::string(16, '\0') + std::string(40, '\0') + "xyz";
    // Length 59 is head and body plus "xyz"; the pad count 3 equals the 3 bytes that remain, which
    // leaves no data, so the receive fails with kind 2.
    const uint32_t flags = 3u << 18;
    std::memcpy(&frame[4 + 16 + 4], &flags, 4);
    message m = echo(frame);
    EXPECT_EQ(m.body().kind, 2);
    EXPECT_TRUE(m.isflagset(MSGFLAG_RECVERROR));
    EXPECT_EQ(m.responsecode(), MSG_ERR_RECVFAILED);
    EXPECT_TRUE(trace.has("sock::recv, RECVERROR: Short packet 3 <= 3"));

    // Pad bytes without any data.
    frame = le(56) + std::string(16, '\0') + std::string(40, '\0');
    std::memcpy(&frame[4 + 16 + 4], &flags, 4);
    // Length 56 with a pad count of 3 has nothing after the body at all and fails the same way.
    EXPECT_EQ(echo(frame).body().kind, 2);

    // Too short for a head, for a body, for the extra header.
    const struct {
        std::string bytes;
        const char* trace;
    } shorts[] = {
        {std::string(15, '\1'), "sock::recv header too short nbytes=15"},
        {std::string(16 + 39, '\0'), "sock::recv body too short nbytes=39"},
        {std::string(16 + 4, '\0') + le(MSGFLAG_EXTRA) + std::string(32 + 37, '\0'),
         "sock::recv extra too short nbytes=37"},
    };
    for (const auto& c : shorts) {
        trace.clear();
        m = echo(le(static_cast<uint32_t>(c.bytes.size())) + c.bytes);
        EXPECT_EQ(m.body().kind, 4) << c.trace;
        EXPECT_TRUE(m.isflagset(MSGFLAG_RECVERROR)) << c.trace;
        EXPECT_EQ(m.responsecode(), MSG_ERR_RECVFAILED) << c.trace;
        EXPECT_TRUE(trace.has(c.trace)) << trace.text();
    }

    // A compressed flag on data that does not unpack.
    frame = le(64) + std::string(16, '\0') + std::string(40, '\0') + "garbage!";
    // The compressed flag on 8 bytes that do not unpack also fails with kind 2.
    const uint32_t compressed = MSGFLAG_COMPRESSED;
    std::memcpy(&frame[4 + 16 + 4], &compressed, 4);
    EXPECT_EQ(echo(frame).body().kind, 2);
}

TEST_F(Frames, TheCrcCoversTheDataUnlessToldNotTo) {
    settings(false, true);
    // Offsets in the 68-byte frame: 20 is the first body byte, 61 a data byte and 67 the last pad
    // byte. With MSGFLAG_NODATACRC the CRC skips the data, so only the body change is caught;
    // without it, data and pad bytes are covered as well.
    const struct {
        const char* name;
        bool nodatacrc;
        size_t changed;  // offset in the frame
        bool passes;
    } cases[] = {
        {"data byte, no data crc", true, 61, true},
        {"body byte, no data crc", true, 20, false},
        {"data byte", false, 61, false},
        {"pad byte", false, 67, false},
    };
    for (const auto& c : cases) {
        message m = withdata("abcde");
        if (c.nodatacrc) m.setflag(MSGFLAG_NODATACRC);
        ASSERT_TRUE(s->send(m, 5)) << c.name;
        std::string frame = readframe();
        ASSERT_EQ(frame.size(), 68u);
        // XOR with 0x40 changes exactly one bit of one byte.
        frame[c.changed] = static_cast<char>(frame[c.changed] ^ 0x40);
        tracecapture trace;
        const message back = echo(frame);
        EXPECT_EQ(received(back), c.passes) << c.name;
        if (!c.passes) {
            EXPECT_EQ(back.body().kind, 2) << c.name;
            // A failed CRC check gives kind 2 and a sequence of 3.456 in place of the 12345 sent.
            EXPECT_EQ(static_cast<double>(back.head().sequence), 3.456) << c.name;
            EXPECT_TRUE(trace.has("sock::recv RECV_CRC_ERROR")) << c.name;
        }
    }
}

TEST_F(Frames, TheFirstFrameTellsWhetherThePeerScrambles) {
    for (bool peerscrambles : {true, false}) {
        // The socket sends with one choice, then is set to the other with sampling on, so the
        // echoed frame must teach it the peer's choice.
        settings(peerscrambles, false);
        message m = withdata("some data");
        ASSERT_TRUE(s->send(m, 5));
        const std::string frame = readframe();
        // The receiver starts with the other choice and learns the peer's.
        settings(!peerscrambles, false, true);
        const message back = echo(frame);
        EXPECT_TRUE(received(back)) << peerscrambles;
        EXPECT_EQ(dataof(back), "some data") << peerscrambles;
        EXPECT_EQ(s->ismunge(), peerscrambles);
        EXPECT_TRUE(s->m_bMungeSampled);
    }
    // Once learnt, a scrambled frame on a plain connection fails its check
    // instead of switching the connection.
    settings(true, false);
    // With the choice learnt and CRC on, a scrambled frame read on a plain connection fails with
    // kind 2, and the connection stays plain.
    message m = withdata("some data");
    ASSERT_TRUE(s->send(m, 5));
    const std::string frame = readframe();
    s->setmunge(false);
    s->setusecrc(true);
    EXPECT_EQ(echo(frame).body().kind, 2);
    EXPECT_FALSE(s->ismunge());
}

TEST_F(Frames, LargeDataIsCompressedOnlyWhenAllowed) {
    settings(false, true);
    const std::string big(100000, 'z');
    message m = withdata(big);
    tracecapture trace;
    s->compressionallowed = false;
    // 100000 bytes are too large to send uncompressed, so send fails with a trace.
    EXPECT_FALSE(s->send(m, 5));
    EXPECT_TRUE(trace.has("sock::send message data too large datasize=100000 "));

    // With compression allowed, send compresses, sets MSGFLAG_COMPRESSED on the caller's message,
    // and the frame shrinks below 2000 bytes; the receiver unpacks the data and clears the flag.
    s->compressionallowed = true;
    m = withdata(big);
    ASSERT_TRUE(s->send(m, 5));
    EXPECT_TRUE(m.isflagset(MSGFLAG_COMPRESSED));
    const std::string frame = readframe();
    EXPECT_LT(frame.size(), 2000u);
    const message back = echo(frame);
    ASSERT_TRUE(received(back));
    EXPECT_FALSE(back.isflagset(MSGFLAG_COMPRESSED));
    EXPECT_EQ(dataof(back), big);

    // Data within the limit is sent as it is.
    m = withdata(std::string(1000, 'z'));
    ASSERT_TRUE(s->send(m, 5));
    EXPECT_FALSE(m.isflagset(MSGFLAG_COMPRESSED));
    // 1000 bytes go uncompressed and need no padding, being whole words: 4 + 56 + 1000.
    EXPECT_EQ(readframe().size(), 4u + 56 + 1000);
}

TEST_F(Frames, RawBuffersRoundTrip) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>(i * 7);
    fileref buf;
    buf.initmem(hundred.data(), hundred.size());
    // A raw send frames the bytes with only the length word, with no head or body.
    ASSERT_TRUE(s->send_raw(buf, 5));
    const std::string frame = readframe();
    ASSERT_EQ(frame, le(100) + hundred);
    ASSERT_TRUE(peer->sendall(frame.data(), frame.size()));
    const fileref back = s->recv_raw(5);
    ASSERT_EQ(back.size(), 100);
    std::string got(100, '\0');
    back.getdata(&got[0]);
    EXPECT_EQ(got, hundred);

    // Larger than a frame may be.
    fileref huge;
    huge.initmem(70000);
    // 70000 bytes exceed what a frame may hold, so the raw send fails.
    EXPECT_FALSE(s->send_raw(huge, 5));
}

TEST_F(Frames, AnEndedOrClosedConnectionReadsAsKindFive) {
    // A shut peer and a closed socket both yield kind 5, and sending on the closed socket fails.
    peer->shut();
    EXPECT_EQ(s->recv(5).body().kind, 5);
    s->close();
    EXPECT_EQ(s->recv(5).body().kind, 5);
    message m = withdata("x");
    EXPECT_FALSE(s->send(m, 5));
}

TEST_F(Frames, TheTraceFollowsItsDebugWord) {
    settings(false, false);
    tracecapture trace;
    {
        // With debug word 1 set to 0x1 inside this scope, every send and receive is traced.
        xflagscope all(1, 0x1);
        message m = withdata("abc");
        ASSERT_TRUE(s->send(m, 5));
        echo(readframe());
    }
    EXPECT_TRUE(trace.has("TRACE: -> send (")) << trace.text();
    EXPECT_TRUE(trace.has("TRACE: <- recv (")) << trace.text();
    trace.clear();
    {
        // Only messages with a zero hash, and never HASH_IS_PRESENT.
        xflagscope zero(1, 0x2);
        // HASH_IS_PRESENT stays untraced, while the GET_HASH_DATA message, whose hash is still
        // zero, is traced.
        message m(HASH_IS_PRESENT);
        ASSERT_TRUE(s->send(m, 5));
        readframe();
        EXPECT_FALSE(trace.has("TRACE:"));
        message other(GET_HASH_DATA);
        ASSERT_TRUE(s->send(other, 5));
        readframe();
        EXPECT_TRUE(trace.has("TRACE: -> send"));
    }
}

TEST_F(Frames, AFollowedHashIsTracedWhateverTheDebugWord) {
    settings(false, false);
    tracecapture trace;
    message m = withdata("abc");
    m.body().hash = hashcode("trace me", 8);
    // A hash on the trace list is logged with its hash image even when no debug bit is set, and
    // without the TRACE: prefix; untrace takes it off the list so that later tests are unaffected.
    debug::trace(m.body().hash);
    ASSERT_TRUE(s->send(m, 5));
    const message back = echo(readframe());
    debug::untrace(m.body().hash);
    EXPECT_FALSE(trace.has("TRACE:")) << trace.text();
    EXPECT_TRUE(trace.has("send request ")) << trace.text();
    EXPECT_TRUE(trace.has("recv request ")) << trace.text();
    EXPECT_TRUE(trace.has("tracehash=" + std::string(m.body().hash.image().tostr()))) << trace.text();
}
