// Storage-server messages in UDP datagrams: the input after its first byte
// arrives as one datagram on a socket bound to 127.0.0.1 and is read as a
// message. The first byte chooses the receiver's settings (bit 0
// scrambling, bit 1 CRC, bit 2 the peer's choice already learnt). No input
// may crash; a message received whole is sent once more to the same socket
// and must arrive with the same header parts and data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (message::libinit(), true);
    (void)started;
    if (size < 2 || size > 65507) return 0;
    const uint8_t mode = data[0];
    udpsock u(0, 0, false);
    if (!u.open(ustring("127.0.0.1"))) return 0;
    u.setmunge((mode & 1) != 0);
    u.setusecrc((mode & 2) != 0);
    u.m_bMungeSampled = (mode & 4) != 0;

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(u.port()));
    const ssize_t sent = sendto(fd, data + 1, size - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    if (sent != static_cast<ssize_t>(size - 1)) return 0;

    message m = u.recv(5);
    if (m.body().kind != 0 || m.isflagset(MSGFLAG_RECVERROR)) return 0;
    m.info().addr = IPADDR(tipaddr::localhost, u.port());
    const fileref payload = m.data();
    const int command = static_cast<int>(static_cast<uint16_t>(m.body().command));
    if (!u.send(m, 5)) return 0;
    const message back = u.recv(5);
    fuzz::require(back.body().kind == 0 && !back.isflagset(MSGFLAG_RECVERROR));
    fuzz::require(static_cast<int>(static_cast<uint16_t>(back.body().command)) == command);
    fuzz::require(back.data() == payload);
    return 0;
}
