// Storage-server messages on sockets: one message to a frame, with optional
// compression of the data, a check word (CRC-32, or the word scrambler's)
// and pad bytes; raw length-prefixed buffers; the message trace.
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/net/iovector.h"
#include "common/net/sock.h"
#include "common/storage/message.h"
#include "common/storage/munge.h"

namespace {

// Up to three zero bytes pad the data to a multiple of four; the CRC runs over these same bytes.
const char zeropad[4] = {0, 0, 0, 0};

// The scrambler's key of a frame: the serial XOR the low 32 bits of the
// sequence's 8-byte image.
int scramblekey(const MSGHEAD& h) {
    // memcpy takes the bit image of sequence without a type-punning cast; the XOR uses only its
    // low 32 bits.
    uint64_t bits;
    std::memcpy(&bits, &h.sequence, sizeof bits);
    return static_cast<int>(static_cast<uint32_t>(h.serial) ^ static_cast<uint32_t>(bits));
}

uint32_t crcof(uint32_t crc, const void* p, size_t n) {
    // zlib's crc32 continues from crc, so calls chain over several pieces; starting from 0 begins
    // a fresh checksum.
    return static_cast<uint32_t>(::crc32(crc, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// Whether frames of this implementation are scrambled; TLS frames never are.
bool scrambles(const sockimpl* i) { return i->munging && !i->is_ssl(); }

// A frame that could not be read.
message& errorform(message& m) {
    // Drops any partial data and marks the message as a failed receive, so callers get an error
    // form instead of a frame.
    m.data().free();
    m.setflag(MSGFLAG_RECVERROR);
    m.setresponse(MSG_ERR_RECVFAILED);
    m.body().kind = 4;
    m.body().offset = 0;
    return m;
}

// A frame whose check word or pad count is wrong.
message& checkfailure(message& m) {
    // Differs from errorform only in kind and in setting sequence rather than offset.
    m.data().free();
    m.setflag(MSGFLAG_RECVERROR);
    m.setresponse(MSG_ERR_RECVFAILED);
    m.body().kind = 2;
    m.head().sequence = 3.456;
    return m;
}

}  // namespace

// ---- sending ----

void sock::checkcompression(message& m, fileref& data, int& datasize) {
    // Compression is skipped when it is turned off on this socket or the data is already
    // compressed.
    if (!compressionallowed || m.isflagset(MSGFLAG_COMPRESSED)) return;
    // A per-socket limit of 0 falls back to the message class's limit, and only data larger than
    // the limit is compressed.
    const tmessagesize limit = maxmessagedatasize != 0 ? maxmessagedatasize : message::maxmessagedatasize();
    if (datasize <= 0 || static_cast<tmessagesize>(datasize) <= limit) return;
    // The ratio of limit to datasize in percent, passed to compress: limit 1,000,000 and datasize
    // 4,000,000 give 25. The 64-bit product keeps limit*100 from overflowing.
    const int maxpercent = static_cast<int>(static_cast<uint64_t>(limit) * 100 / static_cast<uint64_t>(datasize));
    bool met = false;
    if (data.compress(maxpercent, fileref::compmax, fileref::compmode_zlib, fileref::encmode_none, met,
                      fileref::empty)) {
        m.setflag(MSGFLAG_COMPRESSED);
        // datasize now holds the compressed size, which send then uses for the padding and the
        // frame length.
        datasize = data.size();
        return;
    }
    // On failure the data stays uncompressed, and send's own size check decides whether it can go.
    DB->bt_error("sock::checkcompression failed datasize=%d %s", datasize, m.ximage().tostr());
}

bool sock::send(message& m, int timeoutsecs) {
    if (isclosed()) return false;
    sockimpl* i = getimpl();
    debug::verify(i != nullptr, "impl != __null", __FILE__, __LINE__);
    if (i == nullptr) return false;
    // Only plain TCP sends the data pieces in place; scrambled, TLS and UDP frames go through one
    // copied buffer.
    bool gather = !i->munging && !i->is_ssl();
    if (gather) {
        // Unscrambled, non-TLS sockets are expected to be TCP; if one is not, the copy path is
        // taken.
        debug::verify(istcp, "istcp", __FILE__, __LINE__);
        gather = istcp;
    }

    fileref& data = m.data();
    int n = data.size();
    checkcompression(m, data, n);
    // p pads the data to a multiple of four: n = 10 gives p = 2, and n = 12 gives 0.
    const int p = (4 - n % 4) % 4;
    if (!message::checkmaxmessagedatasize(static_cast<tmessagesize>(n + p))) {
        DB->bt_error("sock::send message data too large datasize=%d %s", n, m.ximage().tostr());
        return false;
    }
    const bool extra = m.isflagset(MSGFLAG_EXTRA);
    const int headlen = static_cast<int>(extra ? message::extraheadsize : message::headsize);
    // framelen counts head, body, optional extra, data and pad, but not the 4-byte length word
    // that precedes the frame.
    const int framelen = headlen + n + p;
    const tmessagesize datalimit = message::maxmessagedatasize();

    int sent;
    if (gather) {
        MSGBODY& body = m.body();
        // The pad count lives in the body, so it is stored before the CRC is taken over the body.
        body.clrdatapad();
        if (n > 0) body.setdatapad(static_cast<unsigned>(p));
        if (!data.contigchildren()) {
            debug::verify(false, "data.contigchildren()", __FILE__, __LINE__);
            return false;
        }
        iovector pieces;
        data.push(pieces);
        if (i->usecrc) {
            // The CRC covers the body, the extra, and then the data and pad unless
            // MSGFLAG_NODATACRC is set; the head, which holds the CRC, is not covered.
            uint32_t crc = crcof(0, &body, sizeof body);
            if (extra) crc = crcof(crc, &m.extra(), sizeof(MSGEXTRA));
            if (!m.isflagset(MSGFLAG_NODATACRC)) {
                for (size_t k = 0; k < pieces.size(); ++k) crc = crcof(crc, pieces[k].iov_base, pieces[k].iov_len);
                crc = crcof(crc, zeropad, static_cast<size_t>(p));
            }
            m.head().crc = crc;
        }
        const uint32_t len = static_cast<uint32_t>(framelen);
        iovector iov;
        iov.push(&len, 4);
        iov.push(&m.head(), sizeof(MSGHEAD));
        iov.push(&body, sizeof(MSGBODY));
        if (extra) iov.push(&m.extra(), sizeof(MSGEXTRA));
        for (size_t k = 0; k < pieces.size(); ++k)
            iov.push(pieces[k].iov_base, static_cast<int>(pieces[k].iov_len));
        if (p > 0) iov.push(zeropad, p);
        // The gathered length must equal framelen, and the whole frame must also fit the message
        // size limit.
        if (iov.length() - 4 != framelen || !message::checkmaxmessagesize(static_cast<tmessagesize>(framelen))) {
            DB->error("sock::send message too large in send iov msgsize=%d datasize=%d maxsize=%d %s",
                      iov.length() - 4, n, static_cast<int>(datalimit + message::extraheadsize),
                      m.ximage().tostr());
            return false;
        }
        tracemessage(m, "send", ipaddr);
        sent = i->sendmsg(iov, timeoutsecs);
        // Subtracting the length word's 4 bytes makes sent comparable to framelen.
        if (sent > 0) sent -= 4;
    } else {
        fileref buf;
        buf.initmem(static_cast<size_t>(n) + 102);
        char* out = buf.start();
        // A copy of the body takes the pad count, so the message's own body stays unchanged.
        MSGBODY body = m.body();
        body.setdatapad(static_cast<unsigned>(p));
        std::memcpy(out + 4, &m.head(), sizeof(MSGHEAD));
        std::memcpy(out + 20, &body, sizeof(MSGBODY));
        if (extra) std::memcpy(out + 60, &m.extra(), sizeof(MSGEXTRA));
        if (n > 0) data.getdata(out + 4 + headlen);
        std::memset(out + 4 + headlen + n, 0, static_cast<size_t>(p));
        uint32_t check = 0;
        bool setcheck = false;
        if (scrambles(i)) {
            // Scrambling runs in place over everything after the head, framelen - 16 bytes from
            // out+20, and its return value becomes the check word.
            check = static_cast<uint32_t>(munge::encrypt(scramblekey(m.head()), out + 20, framelen - 16));
            setcheck = true;
        } else if (i->usecrc) {
            // As on the gather path, so that both ends agree on TLS too.
            const int covered = m.isflagset(MSGFLAG_NODATACRC) ? headlen - 16 : framelen - 16;
            check = crcof(0, out + 20, static_cast<size_t>(covered));
            setcheck = true;
        }
        // The check word is stored in the first four bytes of the copied head, where the receiver
        // reads head.crc.
        if (setcheck) std::memcpy(out + 4, &check, 4);
        if (framelen >= buf.size() - 3) {
            DB->error("sock::send message exceeds buffer msgsize=%d datasize=%d bufsize=%d %s", framelen, n,
                      buf.size(), m.ximage().tostr());
            return false;
        }
        if (!message::checkmaxmessagesize(static_cast<tmessagesize>(framelen))) {
            DB->error("sock::send message too large in send msgsize=%d datasize=%d maxsize=%d %s", framelen, n,
                      static_cast<int>(datalimit + message::extraheadsize), m.ximage().tostr());
            return false;
        }
        // TCP sends to the connected peer; UDP sends to the address stored in the message.
        if (istcp) {
            tracemessage(m, "send", ipaddr);
            sent = i->send(out + 4, framelen, timeoutsecs);
        } else {
            tracemessage(m, "send", m.info().addr);
            sent = i->sendto(out + 4, framelen, m.info().addr);
        }
    }
    // A failed send is not counted in stats; a short send is counted but returns false.
    if (sent < 0) return false;
    if (stats != nullptr) {
        stats->msgs_sent += 1;
        stats->bytes_sent += sent;
    }
    return sent == framelen;
}

// ---- receiving ----

message sock::recv(int timeoutsecs) {
    message m;
    m.checkbase();
    sockimpl* i = getimpl();
    if (i == nullptr || isclosed()) {
        // A missing or closed socket returns kind 5, the same kind a zero-byte read gets below.
        m.body().kind = 5;
        return m;
    }
    fileref space;
    IPADDR from;
    int res;
    int e;
    for (;;) {
        // errno is cleared first, so a stale value is not mistaken for this call's error.
        errno = 0;
        res = i->recvfrom(space, timeoutsecs, from);
        e = errno;
        // Only UDP retries on ECONNREFUSED; any data, any TCP result or any other error leaves the
        // loop.
        if (res > 0 || istcp || e != ECONNREFUSED) break;
        // An earlier datagram of ours found no listener.
        DB->msg("sock::recv RECV_PORT_UNREACHABLE");
    }
    // A stream's receive names no sender: it is the connection's peer.
    if (istcp && !from.isResolved()) from = ipaddr;
    m.info().addr = from;
    if (res <= 0) {
        MSGBODY& b = m.body();
        // A zero-byte read or a closed socket gives kind 5, an interrupt gives kind 10, and
        // anything else gives kind 4; offset carries the errno.
        if (res == 0 || isclosed()) {
            b.kind = 5;
        } else if (e == EINTR) {
            DB->msg("sock::recv RECV_INTERRUPT recvbytes=%d errno=%d %s", res, e, strerror(e));
            b.kind = 10;
        } else {
            DB->msg("sock::recv RECV_UNKNOWN recvbytes=%d errno=%d %s", res, e, strerror(e));
            b.kind = 4;
        }
        b.offset = e;
        return m;
    }
    if (stats != nullptr) {
        stats->msgs_received += 1;
        stats->bytes_received += res;
    }
    const unsigned total = static_cast<unsigned>(res);
    // The frame must hold at least a head and lie in one contiguous buffer, because the fields are
    // copied from its start.
    if (total < sizeof(MSGHEAD) || !space.contiguous() || space.size() < res) {
        DB->msg("sock::recv header too short nbytes=%u", total);
        return errorform(m);
    }
    char* const start = space.start();
    std::memcpy(&m.head(), start, sizeof(MSGHEAD));
    char* const after = start + sizeof(MSGHEAD);
    const unsigned rest = total - static_cast<unsigned>(sizeof(MSGHEAD));
    // The key comes from the head as received, which the sender never scrambles.
    const int key = scramblekey(m.head());
    // Sampling works on a copy so the frame is decrypted in place only once, below. If the
    // descrambled check matches head.crc, the socket treats all later frames as scrambled.
    if (!m_bMungeSampled) {
        // The peer's first frame tells whether it scrambles.
        std::vector<char> copy(after, after + rest);
        const uint32_t sampled = static_cast<uint32_t>(munge::decrypt(key, copy.data(), static_cast<int>(rest)));
        i->munging = sampled == static_cast<uint32_t>(m.head().crc);
        m_bMungeSampled = true;
    }
    bool checked = false;
    uint32_t check = 0;
    // Descrambling in place restores body, extra and data to plain bytes and yields the check
    // word.
    if (scrambles(i)) {
        check = static_cast<uint32_t>(munge::decrypt(key, after, static_cast<int>(rest)));
        checked = true;
    }
    // Once the body is known to fit, rest - used below cannot underflow.
    if (rest < sizeof(MSGBODY)) {
        DB->msg("sock::recv body too short nbytes=%u", rest);
        return errorform(m);
    }
    std::memcpy(&m.body(), after, sizeof(MSGBODY));
    unsigned used = sizeof(MSGBODY);
    if (m.isflagset(MSGFLAG_EXTRA)) {
        if (rest - used < sizeof(MSGEXTRA)) {
            DB->msg("sock::recv extra too short nbytes=%u", rest - used);
            return errorform(m);
        }
        std::memcpy(&m.extra(), after + used, sizeof(MSGEXTRA));
        used += sizeof(MSGEXTRA);
    }
    // r is data plus pad: r = 12 with pad 2 leaves 10 data bytes.
    const unsigned r = rest - used;
    const unsigned pad = m.body().getdatapad();
    // Pad bytes without data are as wrong as more pad than data.
    if ((r > 0 && pad >= r) || (r == 0 && pad > 0)) {
        DB->msg("sock::recv, RECVERROR: Short packet %u <= %u", r, pad);
        return checkfailure(m);
    }
    // The data is a slice of the received buffer that starts after head, body and extra and leaves
    // out the pad.
    if (r > 0) m.data().initslice(space, static_cast<int>(sizeof(MSGHEAD) + used), static_cast<int>(r - pad));
    if (!checked && i->usecrc) {
        // This matches the sender: with MSGFLAG_NODATACRC only body and extra are covered;
        // otherwise everything after the head is, pad included.
        const unsigned covered = m.isflagset(MSGFLAG_NODATACRC) ? used : rest;
        check = crcof(0, after, covered);
        checked = true;
    }
    // The check runs only when scrambling or usecrc applies; otherwise any frame passes.
    if (checked && check != static_cast<uint32_t>(m.head().crc)) {
        DB->warn("sock::recv RECV_CRC_ERROR %x != %x %s", check, static_cast<unsigned>(m.head().crc),
                 m.ximage().tostr());
        return checkfailure(m);
    }
    if (m.isflagset(MSGFLAG_COMPRESSED)) {
        if (m.data().size() > 0 && !m.data().uncompress(fileref::empty)) {
            // Data that does not unpack must not pass as the peer's.
            DB->msg("sock::recv uncompress failed %s", m.ximage().tostr());
            return checkfailure(m);
        }
        // The flag is cleared so callers see plain data; it is cleared for empty data too.
        m.clearflag(MSGFLAG_COMPRESSED);
    }
    PN_VERIFY(!m.isnull());
    tracemessage(m, "recv", m.info().addr);
    return m;
}

// ---- raw buffers ----

bool sock::send_raw(const fileref& buf, int timeoutsecs) {
    // Raw buffers are sent only over TCP; other sockets fail the verify and return false.
    if (!istcp) {
        debug::verify(false, "false", __FILE__, __LINE__);
        return false;
    }
    sockimpl* i = getimpl();
    debug::verify(i != nullptr, "getimpl() != __null", __FILE__, __LINE__);
    if (i == nullptr) return false;
    const int n = buf.size();
    if (!message::checkmaxmessagesize(static_cast<tmessagesize>(n))) {
        DB->msg("sock::send_raw() fileref too large!");
        return false;
    }
    // The framed send writes the length into the 4 bytes before the data.
    fileref block;
    block.initmemnoerr(n + 4);
    // A null or non-contiguous block is refused before anything is copied.
    if (block.start() == nullptr || !block.contiguous()) {
        DB->msg("sock::send_raw() fileref not contiguous!");
        debug::verify(false, "false", __FILE__, __LINE__);
        return false;
    }
    if (n > 0) buf.getdata(block.start() + 4);
    // Success means every byte of buf went out.
    return i->send(block.start() + 4, n, timeoutsecs) == n;
}

fileref sock::recv_raw(int timeoutsecs) {
    fileref f;
    sockimpl* i = getimpl();
    if (i == nullptr) return f;
    IPADDR from;
    // A failed or empty receive returns a freed fileref; the sender address is dropped.
    if (i->recvfrom(f, timeoutsecs, from) <= 0) f.free();
    return f;
}

// ---- the trace ----

void tracemessage(const message& m, const char* which, IPADDR& peer) {
    // Bit 0 of debug::xflag[1] traces every message; bit 1 traces messages with a zero hash unless
    // the request is HASH_IS_PRESENT.
    const unsigned word = static_cast<unsigned>(debug::xflag[1]);
    const MSGBODY& b = m.body();
    const bool all = (word & 0x1) != 0;
    const bool zerohash = (word & 0x2) != 0 && b.hash == hashcode::zero && m.requestcode() != HASH_IS_PRESENT;
    if (all || zerohash) {
        const char* arrow = "--";
        // The arrow shows direction: -> for send, <- for recv, and -- for any other label.
        if (which != nullptr && std::strcmp(which, "send") == 0) arrow = "->";
        if (which != nullptr && std::strcmp(which, "recv") == 0) arrow = "<-";
        DB->msg("TRACE: %-2s %-4s (%s) %s %s", arrow, which != nullptr ? which : "", b.hash.partialimage().tostr(),
                peer.image(false).tostr(), m.ximage().tostr());
    }
    // Hashes selected for tracing get an extra line, except on TRACEHASH requests themselves.
    if (debug::traced(b.hash) && m.requestcode() != TRACEHASH)
        DB->msg("%s %s message %s tracehash=%s", which != nullptr ? which : "",
                m.isflagset(MSGFLAG_REPLY) ? "response" : "request", m.ximage().tostr(), b.hash.image().tostr());
}
