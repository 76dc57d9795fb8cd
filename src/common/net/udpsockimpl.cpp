/*
 * A datagram socket on the shared sockimpl base. open creates the socket, optionally enables
 * broadcast, marks it close-on-exec, binds it through initserver, and records the port the system
 * picked when none was requested. sendto and recvfrom each wait on the socket first, then make one
 * system call, log failures, and return the result with errno preserved. recvfrom reads into a
 * scratch buffer sized for the largest expected datagram and copies only the received bytes to the
 * caller.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/net/sockaddr_type.h"
#include "common/net/sockimpl.h"

namespace {

// The largest datagram of a storage-server message (its data limit and
// every header).
const int maxdatagram = 65506;

}  // namespace

udpsockimpl::udpsockimpl(unsigned port_, size_t bufsize_, bool broadcast_)
    : sockimpl(port_, bufsize_), broadcast(broadcast_), sendbufdata(0), recvbufdata(0) {}

udpsockimpl::~udpsockimpl() { sockimpl::close(); }

bool udpsockimpl::open(const ustring& netbind) {
    DB->msg("udpsockimpl::open UDP socket requested");
    const int fd = ::socket(sockaddr_type::sockaddr_family(), SOCK_DGRAM, 0);
    if (fd < 0) {
        DB->error("udpsockimpl::open failed to allocate socket, %s", strerror(errno));
        return false;
    }
    if (broadcast) {
        DB->msg("udpsockimpl::open broadcast option requested s=%d", fd);
        const int on = 1;
        // A failure here only produces a warning; opening continues.
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
            DB->warn("udpsockimpl::open failed to set broadcast s=%d %s", fd, strerror(errno));
    }
    // The descriptor flags are read and extended rather than replaced; a failure only produces a
    // warning.
    const int bits = fcntl(fd, F_GETFD);
    if (bits == -1)
        DB->warn("udpsockimpl::open failed to get old flags s=%d %s", fd, strerror(errno));
    else if (fcntl(fd, F_SETFD, bits | FD_CLOEXEC) == -1)
        DB->warn("udpsockimpl::open failed to set close-on-exec s=%d %s", fd, strerror(errno));
    // As in the TCP open: close() when initserver adopted fd, otherwise the raw descriptor is
    // closed.
    if (!initserver(fd, netbind)) {
        if (getsocket() == fd)
            sockimpl::close();
        else
            ::close(fd);
        return false;
    }
    if (port == 0) {
        // Bound to a port of the system's choice: keep it, so that peers
        // can be told.
        sockaddr_type sa;
        // len starts at the full storage size, so getsockname can return an address of any family.
        socklen_t len = sizeof(sockaddr_storage);
        if (getsockname(fd, sa.sa(), &len) == 0) port = static_cast<tportid>(IPADDR(sa.sa(), len).getport());
    }
    return true;
}

ustring udpsockimpl::image() const {
    return ustring::sprintf("udp port=%d fd=%u bufsize=%d isclosed=%d", static_cast<int>(port),
                            static_cast<unsigned>(getsocket()), static_cast<int>(bufsize), isclosed());
}

ustring udpsockimpl::status(bool) const { return ustring("UDP"); }

int udpsockimpl::sendto(const void* p, int size, const IPADDR& to) {
    if (to.getport() == 0) DB->error("port is zero in sendto %s", to.image(true).tostr());
    // A zero port is only logged; -1 is returned when the wait fails, before any address
    // conversion.
    if (!waitforsocket(0, false)) return -1;
    bool ok = false;
    const sockaddr_type target(to, ok);
    if (!ok) {
        errno = EAFNOSUPPORT;
        DB->error("udpsockimpl::sendto, ::sendto returned -1, size=%d %s, errno = %d, %s", size,
                  to.image(true).tostr(), errno, strerror(errno));
        return -1;
    }
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
    const ssize_t res = ::sendto(getsocket(), p, static_cast<size_t>(size), MSG_NOSIGNAL, target.sa(), target.size());
    // Captured right after the call because logging may change errno; it is restored before
    // returning. A short send is logged, but its count is still returned.
    const int e = errno;
    if (res < 0)
        DB->error("udpsockimpl::sendto, ::sendto returned -1, size=%d %s, errno = %d, %s", size,
                  to.image(true).tostr(), e, strerror(e));
    else if (res != size)
        DB->error("udpsockimpl::sendto, ::sendto mismatch %s (req: %d  sent: %d)", to.image(true).tostr(), size,
                  static_cast<int>(res));
    errno = e;
    return static_cast<int>(res);
}

int udpsockimpl::recvfrom(fileref& space, int timeoutsecs, IPADDR& from) {
    // The caller's space is freed first, so it is empty on every return except a received
    // datagram.
    space.free();
    // A non-positive timeout is passed as 0; a failed wait returns 0, the same as no data.
    if (!waitforsocket(timeoutsecs > 0 ? static_cast<unsigned>(timeoutsecs) : 0, true)) return 0;
    fileref buf;
    // Allocated per call; the kernel cuts a longer datagram to this size.
    buf.initmem(maxdatagram);
    sockaddr_type sa;
    socklen_t len = sizeof(sockaddr_storage);
    const ssize_t res = ::recvfrom(getsocket(), buf.start(), maxdatagram, 0, sa.sa(), &len);
    const int e = errno;
    if (res > 0) {
        from = IPADDR(sa.sa(), len);
        space.initmem(buf.start(), static_cast<size_t>(res));
        return static_cast<int>(res);
    }
    // A zero-length datagram returns 0 and leaves from unchanged, which looks the same as a
    // timeout to the caller.
    if (res == 0) return 0;
    // A failure on a socket that was closed in the meantime is reported as 0, not as an error.
    if (isclosed()) {
        DB->msg("udpsockimpl::recvfrom, someone closed us during a recv (errno=%d, errstr=%s)!", e, strerror(e));
        errno = e;
        return 0;
    }
    // ECONNREFUSED is logged as an ordinary message; every other errno is logged as an error.
    if (e == ECONNREFUSED)
        DB->msg("udpsockimpl::recvfrom, size=%d %s, returned %d, errno=%d %s", maxdatagram, image().tostr(),
                static_cast<int>(res), e, strerror(e));
    else
        DB->error("udpsockimpl::recvfrom, size=%d %s, returned %d, errno=%d %s", maxdatagram, image().tostr(),
                  static_cast<int>(res), e, strerror(e));
    errno = e;
    return static_cast<int>(res);
}
