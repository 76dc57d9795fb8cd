// Storage-server messages received on a connection: the bytes arrive on a
// connected socket pair and are read as messages until the connection
// ends. The first input byte chooses the receiving socket's settings (bit
// 0 scrambling, bit 1 CRC, bit 2 the peer's choice already learnt). No
// input may crash. Every message received whole is sent again on a second
// pair with the same settings and must arrive with the same header parts
// and data. No thread is started for what a pair holds at once.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "support/fuzz_sockpair.h"
#include "support/fuzz_text.h"

namespace {

// A socket of this layer on one end of a new pair; `other` gets the other.
tcpsock* onpair(int& other) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    other = fds[1];
    static tcpsockimpl listener(tipaddr::none, 0, 0);
    return new tcpsock(new tcpsockimpl(fds[0], listener), false);
}

void configure(tcpsock* s, uint8_t mode) {
    s->setmunge((mode & 1) != 0);
    s->setusecrc((mode & 2) != 0);
    s->m_bMungeSampled = (mode & 4) != 0;
}

bool samebytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Sends m through a fresh pair and checks what arrives. A message the pair
// holds whole is sent before it is read, without a thread.
void roundtrip(message& m, uint8_t mode) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    static tcpsockimpl listener(tipaddr::none, 0, 0);
    tcpsock* out = new tcpsock(new tcpsockimpl(fds[0], listener), false);
    tcpsock* in = new tcpsock(new tcpsockimpl(fds[1], listener), false);
    // After the socket's own buffer settings.
    const int room = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    configure(out, static_cast<uint8_t>(mode | 4));
    configure(in, static_cast<uint8_t>(mode | 4));
    const MSGBODY body = m.body();
    const fileref data = m.data();
    bool sent = false;
    // The sending side shut lets the receiver see the end after the message
    // (as a peer's end of a connection; a socket shut both ways would leave
    // the receiver a hang-up in place of what is still to read).
    const auto send = [&] {
        sent = out->send(m, 5);
        shutdown(fds[0], SHUT_WR);
    };
    std::thread sender;
    if (data.size() < (64 << 10))
        send();
    else
        sender = std::thread(send);
    message got;
    bool ended = false;
    if (sender.joinable() || sent) {
        // A send that failed leaves the receiver only the end of the stream.
        try {
            got = in->recv(5);
        } catch (const tcpsock::timeout&) {
            ended = true;
        }
    }
    if (sender.joinable()) sender.join();
    if (sent) {
        fuzz::require(!ended);
        fuzz::require(got.body().kind == 0 && !got.isflagset(MSGFLAG_RECVERROR));
        fuzz::require(static_cast<uint32_t>(got.body().command) == static_cast<uint32_t>(body.command));
        fuzz::require(static_cast<int>(got.body().auxfield1) == static_cast<int>(body.auxfield1));
        fuzz::require(got.data() == data);
        if (m.isflagset(MSGFLAG_EXTRA)) fuzz::require(samebytes(&got.extra(), &m.extra(), sizeof(MSGEXTRA)));
    }
    delete in;
    delete out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (sock::catchSIGPIPE(), message::libinit(), true);
    (void)started;
    if (size < 1 || size > 300000) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    int other = -1;
    tcpsock* s = onpair(other);
    if (s == nullptr) return 0;
    configure(s, mode);
    std::thread writer;
    fuzz::feed(other, data, size, writer);
    for (int count = 0; count < 64; ++count) {
        message m = s->recv(0);
        const int kind = m.body().kind;
        if (kind == 5 || kind == 10) break;
        if (kind != 0 || m.isflagset(MSGFLAG_RECVERROR)) continue;
        // What the socket learnt from the first frame holds for the copy.
        const uint8_t learnt = static_cast<uint8_t>((s->ismunge() ? 1 : 0) | (mode & 2));
        roundtrip(m, learnt);
    }
    delete s;
    if (writer.joinable()) writer.join();
    ::close(other);
    return 0;
}
