// The accept handshake as a listener runs it on what a peer sends first:
// the bytes arrive on a connected socket pair and the peer's end is then
// shut for writing. Whatever the bytes, the handshake ends without a
// fault; an admitted peer gets exactly the 4-byte answer, claimed a
// privilege below SOCKPRIV_LAST, and its compression bit is taken over; a
// refused one gets no answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/net/sock.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (sock::catchSIGPIPE(), tcpsock::versionwaitsecs = 1, true);
    (void)started;
    if (size > 4096) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (size > 0 && ::send(fds[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    shutdown(fds[1], SHUT_WR);

    tcpsockimpl listener(tipaddr::none, 0, 0);
    tcpsock* conn = new tcpsock(new tcpsockimpl(fds[0], listener), true);
    tcpsockp hold(conn);
    bool admitted = false;
    try {
        admitted = conn->doaccepthandshake(nullptr);
    } catch (tcpsock::timeout&) {
        fuzz::require(size < 4);
    }

    std::string answer;
    char buf[16];
    ssize_t n;
    while ((n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) answer.append(buf, static_cast<size_t>(n));
    if (admitted) {
        fuzz::require(size >= 4);
        uint32_t word;
        std::memcpy(&word, data, 4);
        const uint32_t expect = tcpsock::acceptword;
        fuzz::require(answer == std::string(reinterpret_cast<const char*>(&expect), 4));
        fuzz::require(conn->getpriv() < sock::SOCKPRIV_LAST);
        fuzz::require(conn->iscompressionallowed() == ((word & tcpsock::MSG_CONNECT_COMPRESSION) != 0));
    } else {
        fuzz::require(answer.empty());
    }
    hold.free();
    ::close(fds[1]);
    return 0;
}
