/*
 * Implements the descriptor layer beneath the socket objects. sockimpl owns the descriptor `s`,
 * where 0 means none, and sets its buffer sizes and SO_REUSEADDR; it also binds and connects. Its
 * transfer operations fail a verification, and each kind overrides them. tcpsockimpl adds the
 * stream kind: open, close and reset, listen and accept, sends with a 4-byte length prefix, and
 * receives through one read-ahead buffer from which callers get slices. sendmut and recvmut
 * serialise senders and receivers unless single-sender or single-receiver mode is set. An optional
 * monitor list lets a periodic check trace transfers that stay blocked.
 */
#include "common/net/sockimpl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/net/iovector.h"
#include "common/net/netsys.h"
#include "common/net/sock.h"
#include "common/net/sockaddr_type.h"
#include "common/net/socktimer.h"
#include "common/net/sslcontext.h"
#include "common/storage/message.h"
#include "common/threads/threadvar.h"
#include "common/time/datetime.h"

namespace {

// Used when bufsize is 0. setbufsize also stays quiet when exactly this size is requested.
const size_t defaultbufsize = 60000;

// The activity flags are written by the transferring thread and read by
// the monitor's thread.
void setflag(bool& f, bool v) { __atomic_store_n(&f, v, __ATOMIC_RELAXED); }
bool getflag(const bool& f) { return __atomic_load_n(&f, __ATOMIC_RELAXED); }

}  // namespace

// ---- sockimpl ------------------------------------------------------------------------------

sockimpl::sockimpl(unsigned port_, size_t bufsize_)
    : isautoclose(true),
      s(0),
      port(static_cast<tportid>(port_)),
      bufsize(bufsize_),
      munging(true),
      usecrc(false),
      singlereceiver(false),
      singlesender(false),
      closedmutex(false) {}

// The qualified call closes only the descriptor. Inside a destructor, dispatch would reach the
// base version anyway.
sockimpl::~sockimpl() { sockimpl::close(); }

void sockimpl::close() {
    int fd;
    {
        // The exchange under closedmutex hands the descriptor to exactly one caller. Later or
        // concurrent calls see 0 and close nothing, so a descriptor number that was reused is
        // never closed twice.
        condscope l(closedmutex, true);
        fd = __atomic_exchange_n(&s, 0, __ATOMIC_ACQ_REL);
    }
    if (fd != 0 && ::close(fd) != 0) DB->msg("sockimpl::close  close(socket) error %d", errno);
}

// The base versions of the transfer operations, listen and accept fail a verification and return a
// failure value. The kinds that support them override them.
int sockimpl::send(const void*, int, int) {
    PN_VERIFY(false);
    return -1;
}

int sockimpl::sendto(const void*, int, const IPADDR&) {
    PN_VERIFY(false);
    return -1;
}

int sockimpl::sendmsg(iovector&, int) {
    PN_VERIFY(false);
    return -1;
}

int sockimpl::recvfrom(fileref&, int, IPADDR&) {
    PN_VERIFY(false);
    return -1;
}

bool sockimpl::listen(int) {
    PN_VERIFY(false);
    return false;
}

tcpsockimpl* sockimpl::accept(IPADDR&) {
    PN_VERIFY(false);
    return nullptr;
}

// The TLS setters do nothing here; only the TLS implementation uses them.
ustring sockimpl::status(bool) const { return ustring(); }
void sockimpl::set_SSL_conn_opts(bool, bool, bool) {}
void sockimpl::set_SSL_enc_opts(const ustring&, const ustring&) {}
void sockimpl::set_SSL_load_alt_cert(const ustring&) {}
void sockimpl::set_SSL_peer_name(const ustring&) {}
// Returning null here makes tcpsockimpl::accept hand out null for a kind that does not override
// this.
tcpsockimpl* sockimpl::createacceptedsocket(int) const { return nullptr; }

// The descriptor is stored before any check, so a caller that sees a failure finds it in
// getsocket() and can close it through sockimpl::close, as open does. A bufsize of 0 is replaced
// by 60000, and that value stays in bufsize.
bool sockimpl::initsock(int s_) {
    __atomic_store_n(&s, s_, __ATOMIC_RELEASE);
    if (s_ == 0) {
        DB->error("sockimpl::initsock null socket");
        return false;
    }
    if (bufsize == 0) bufsize = defaultbufsize;
    changebufsize(bufsize);
    const int on = 1;
    const int res = setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (res != 0) {
        DB->error("sockimpl::initsocket, setsockopt got error res=%d, %s", res, strerror(errno));
        return false;
    }
    return true;
}

// Always true: setbufsize only traces its failures.
bool sockimpl::changebufsize(size_t size) {
    setbufsize(SO_RCVBUF, size, "recv");
    setbufsize(SO_SNDBUF, size, "send");
    return true;
}

// SIZE_MAX only reports the system default. A request above INT_MAX is clamped. Example: for a
// request of 1000000, if the system reports 425984, actual becomes 212992, which is below the
// request, so the sysctl hints are traced. For a request of 60000 reported as 120000, nothing is
// traced.
bool sockimpl::setbufsize(int which, size_t size, const char* name) {
    const int fd = getsocket();
    int actual = 0;
    socklen_t len = sizeof actual;
    if (size == SIZE_MAX) {
        getsockopt(fd, SOL_SOCKET, which, &actual, &len);
        DB->msg("System default %s socket buffer size is %u", name, static_cast<unsigned>(actual / 2));
        return true;
    }
    int request = static_cast<int>(size);
    if (size > static_cast<size_t>(INT_MAX)) {
        request = INT_MAX;
        DB->msg("Socket buffer size %s requested, will set to %d", ustring::sprintf("%zu", size).tostr(), request);
    }
    if (setsockopt(fd, SOL_SOCKET, which, &request, sizeof request) != 0)
        DB->msg("setsockopt %s = %d errno=%d %s", name, request, errno, strerror(errno));
    // The system reports twice what it grants (its bookkeeping share).
    getsockopt(fd, SOL_SOCKET, which, &actual, &len);
    actual /= 2;
    if (request != static_cast<int>(defaultbufsize))
        DB->msg("Socket buffer size (%s) requested %u, was set to %u", name, static_cast<unsigned>(request),
                static_cast<unsigned>(actual));
    if (actual < request) {
        DB->msg("%s socket buffer too small, request=%d actual=%d", name, request, actual);
        DB->msg("add to rc.d: /sbin/sysctl -w net.core.rmem_max=8388608");
        DB->msg("add to rc.d: /sbin/sysctl -w net.core.wmem_max=8388608");
    }
    return true;
}

// Starts from the family's wildcard address and the port in network order. When netbind resolves
// and its first address fits the family, that address replaces the wildcard; otherwise the
// wildcard stays and the resolve failure is not reported. The passive hint is set only for a
// nonzero port. Returns bind's own result.
int sockimpl::bindSocket(int s_, unsigned port_, const ustring& netbind) {
    sockaddr_type sa;
    sa.setaddressany();
    sa.setport(htons(static_cast<uint16_t>(port_)));
    if (!netbind.isempty()) {
        netsys::addrinfohints hints;
        if (port_ != 0) hints.setpassive();
        netsys::addrinfo found;
        if (netsys::getaddrinfo(netbind, hints, found) && !found.addresses.empty()) {
            bool ok = false;
            const sockaddr_type named(IPADDR(found.addresses[0].addr, port_), ok);
            if (ok) sa = named;
        }
    }
    return ::bind(s_, sa.sa(), sa.size());
}

bool sockimpl::initserver(int s_, const ustring& netbind) {
    if (!initsock(s_)) return false;
    const int res = bindSocket(s_, port, netbind);
    if (res != 0) {
        DB->msg("sockimpl::initserver() bind returns %d '%s'", res, strerror(errno));
        return false;
    }
    return true;
}

// With a nonzero timeout, a socktimer watchdog bounds the connect, and `expired` tells the caller
// whether it fired. With timeout 0, connect is retried every 15 ms for as long as it fails with
// EAGAIN. Any other error ends the attempt, and errno is restored after the trace so that the
// caller sees the connect's error.
bool sockimpl::initclient(int s_, const IPADDR& server, double timeout, const ustring& netbind, bool* expired) {
    if (expired != nullptr) *expired = false;
    if (!initsock(s_)) return false;
    // A client may choose its local address; failing that, the system does.
    bindSocket(s_, 0, netbind);
    DB->msg("sockimpl::initclient connect timeout = %g ipaddr:%s netbind:%s, modified_netbind:%s", timeout,
            server.image(true).tostr(), netbind.tostr(), netbind.isempty() ? "(any)" : netbind.tostr());
    bool ok = false;
    const sockaddr_type target(server, ok);
    // The family cannot hold the server address, such as an IPv6 server on an IPv4-only host.
    // EAFNOSUPPORT appears only in the trace; errno is not set.
    if (!ok) {
        DB->msg("sockimpl::init connect returns %d errno=%d %s\n", -1, EAFNOSUPPORT, strerror(EAFNOSUPPORT));
        return false;
    }
    if (timeout != 0) {
        socktimer timer(s_, timeout);
        timer.start();
        const int res = ::connect(s_, target.sa(), target.size());
        DB->msg("back from connect");
        const bool fired = timer.complete();
        DB->msg("res = %d, expired = %d", res, fired);
        if (expired != nullptr) *expired = fired;
        // A watchdog that fired just after the connect has shut the socket
        // down: it is of no use any more.
        return res == 0 && !fired;
    }
    for (;;) {
        if (::connect(s_, target.sa(), target.size()) == 0) return true;
        if (errno != EAGAIN) break;
        DB->msg("Waiting 15ms on connect");
        timeval tv = {0, 15000};
        select(0, nullptr, nullptr, nullptr, &tv);
    }
    const int e = errno;
    DB->msg("sockimpl::init connect returns %d errno=%d %s\n", -1, e, strerror(e));
    errno = e;
    return false;
}

// Failures are only traced, and the descriptor is still used.
void sockimpl::closeonexec(int fd) {
    const int bits = fcntl(fd, F_GETFD);
    if (bits == -1) {
        DB->error("tcpsockimpl::closeonexec failed to get bits for socket %d, %s", fd, strerror(errno));
        return;
    }
    if (fcntl(fd, F_SETFD, bits | FD_CLOEXEC) == -1)
        DB->error("tcpsockimpl::closeonexec failed to set close-on-exec bit for socket %d, %s", fd, strerror(errno));
}

// Seconds become milliseconds, clamped to INT_MAX: 3000000 s exceeds 2147483 and so waits INT_MAX
// ms. EINTR and EAGAIN restart the poll with the full wait again. Closure is checked on every
// pass. Success needs revents to equal exactly the requested event, so POLLIN together with
// POLLERR counts as an error. Hangup or an invalid descriptor reads as closed.
testsocketstatus::socketstatus sockimpl::testsocket(unsigned secs, bool isread) {
    const int ms = secs > static_cast<unsigned>(INT_MAX / 1000) ? INT_MAX : static_cast<int>(secs * 1000);
    for (;;) {
        if (isclosed()) return testsocketstatus::closed;
        pollfd p;
        p.fd = getsocket();
        p.events = isread ? POLLIN : POLLOUT;
        p.revents = 0;
        const int res = poll(&p, 1, ms);
        if (res < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            DB->msg("sockimpl::testsocket error revents=%d errno=%d", p.revents, errno);
            return testsocketstatus::error;
        }
        if (res == 0) return testsocketstatus::timeout;
        if (p.revents & (POLLHUP | POLLNVAL)) return testsocketstatus::closed;
        if (p.revents == p.events) return testsocketstatus::success;
        DB->msg("sockimpl::testsocket error revents=%d", p.revents);
        return testsocketstatus::error;
    }
}

// With secs nonzero there is one wait, and only a negative status is traced. With secs 0 the
// socket is polled in 60-second slices until something other than a timeout happens. Either way
// the result is true only for a positive status.
bool sockimpl::waitforsocket(unsigned secs, bool isread) {
    if (secs != 0) {
        const testsocketstatus::socketstatus st = testsocket(secs, isread);
        if (st < 0)
            DB->msg("sockimpl::waitforsocket failed ret=%d timeout=%d isread=%d %s", st, secs, isread,
                    image().tostr());
        return st > 0;
    }
    testsocketstatus::socketstatus st;
    do {
        st = testsocket(60, isread);
    } while (st == testsocketstatus::timeout);
    return st > 0;
}

// Without TLS nothing is initialised and the result is 0. An empty pemdir becomes ".".
int sockimpl::libinit(bool usessl, bool verify, const ustring& encrypt_strength, const ustring& pemdir,
                      bool userecursivemutex) {
    DB->msg("sockimpl::libinit(usessl=%d, verify=%d, encrypt_strength=\"%s\", pemdir=\"%s\")", usessl, verify,
            encrypt_strength.tostr(), pemdir.tostr());
    if (!usessl) return 0;
    return sslcontext::libinit(verify, encrypt_strength.tostr(), pemdir.isempty() ? "." : pemdir.tostr(),
                               userecursivemutex);
}

// The TLS context is torn down only when one was started.
void sockimpl::libterm() {
    if (sslcontext::gctx() != nullptr) sslcontext::libterm();
}

// ---- tcpsockimpl ------------------------------------------------------------------------

bool tcpsockimpl::monitor = false;
// Guarded by monitormut; it holds only sockets constructed while `monitor` was on. maxsockets is
// the largest size checkmonitors has seen.
std::vector<tcpsockimpl*> tcpsockimpl::monitorlist;
mtex tcpsockimpl::monitormut(false);
unsigned tcpsockimpl::maxsockets = 0;

// A client: the port comes from the server address, and the socket stays closed until open
// connects.
tcpsockimpl::tcpsockimpl(const IPADDR& server, size_t bufsize_)
    : sockimpl(server.getport(), bufsize_),
      closed(true),
      isclient(true),
      isconnection(true),
      serveripaddr(server),
      sendmut(false),
      recvmut(false),
      conntimeout(0) {
    startmonitor();
}

// A listener on the wildcard address.
tcpsockimpl::tcpsockimpl(unsigned port_, size_t bufsize_)
    : sockimpl(port_, bufsize_),
      closed(true),
      isclient(false),
      isconnection(false),
      serveripaddr(port_),
      sendmut(false),
      recvmut(false),
      conntimeout(0) {
    startmonitor();
}

// A listener whose displayed address is `addr`.
tcpsockimpl::tcpsockimpl(const tipaddr& addr, unsigned port_, size_t bufsize_)
    : sockimpl(port_, bufsize_),
      closed(true),
      isclient(false),
      isconnection(false),
      serveripaddr(addr, port_),
      sendmut(false),
      recvmut(false),
      conntimeout(0) {
    startmonitor();
}

// An accepted connection: it starts open and takes port, buffer size, displayed address and
// auto-close from the listener. initsock applies the buffer sizes and SO_REUSEADDR to the new
// descriptor; its result is not checked.
tcpsockimpl::tcpsockimpl(int s_, const tcpsockimpl& listener)
    : sockimpl(listener.port, listener.bufsize),
      closed(false),
      isclient(false),
      isconnection(true),
      serveripaddr(listener.serveripaddr),
      sendmut(false),
      recvmut(false),
      conntimeout(0) {
    isautoclose = listener.isautoclose;
    startmonitor();
    initsock(s_);
}

tcpsockimpl::~tcpsockimpl() {
    close();
    // Covers a descriptor still held while the closed flag was already set, in which case close()
    // returns early.
    if (getsocket() != 0) sockimpl::close();
    // Taking recvmut waits for a receiver still inside the buffered receive, before the monitor
    // entry and the buffer go.
    condscope l(recvmut, !singlereceiver);
    stopmonitor();
    buffer.free();
}

void tcpsockimpl::startmonitor() {
    sendbufdata = recvbufdata = 0;
    sendactive = sendmsgactive = recvfromactive = false;
    sendmonitortime = recvmonitortime = 0;
    bufoff = buflen = 0;
    // When debug flag 7 is nonzero, a fault countdown is armed. Example: with flag 7 at 50 and
    // flag 8 at 0, the countdown is 100 to 149 calls of fakefail.
    fakeerror = debug::xflag[7] != 0 ? debug::xflag[8] + rand() % debug::xflag[7] + 100 : 0;
    if (!monitor) return;
    condscope l(monitormut, true);
    monitorlist.push_back(this);
}

// Runs whether or not monitoring is on, and removes the first entry for this socket.
void tcpsockimpl::stopmonitor() {
    condscope l(monitormut, true);
    for (size_t i = 0; i < monitorlist.size(); ++i) {
        if (monitorlist[i] == this) {
            monitorlist.erase(monitorlist.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
}

// Each call counts down until 1; from then on every call fails with EIO. Example: starting at 3,
// the first call leaves 2 and passes, the second leaves 1 and fails, and the third fails again.
bool tcpsockimpl::fakefail(const char* announcement) {
    if (fakeerror == 0) return false;
    if (fakeerror > 1) --fakeerror;
    if (fakeerror != 1) return false;
    DB->msg("%s", announcement);
    errno = EIO;
    return true;
}

// ---- opening and closing ----

bool tcpsockimpl::open(const ustring& netbind) {
    // Reopening an open socket is refused; a closed one may be opened again.
    if (!isclosed()) {
        DB->error("tcpsockimpl::open socket already open");
        return false;
    }
    const int fd = ::socket(sockaddr_type::sockaddr_family(), SOCK_STREAM, 0);
    if (fd < 0) {
        DB->error("tcpsockimpl::open failed to allocate socket, %s", strerror(errno));
        return false;
    }
    closeonexec(fd);
    // When setting TCP_NODELAY fails, the failure is traced and the socket is used with Nagle on.
    if (!sock::nagle) {
        const int on = 1;
        const int res = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (res != 0) DB->error("tcpsockimpl::open failed to turn off nagle'ing, ret=%d, %s", res, strerror(errno));
    }
    bool ok;
    if (isclient) {
        ok = initclient(fd, serveripaddr, conntimeout, netbind);
    } else {
        // A listener never has a connect timeout.
        PN_VERIFY(conntimeout == 0);
        ok = initserver(fd, netbind);
    }
    if (ok) {
        closed = false;
    } else if (getsocket() == fd) {
        sockimpl::close();
    } else {
        ::close(fd);
    }
    return ok;
}

void tcpsockimpl::shutdownconnection() {
    const int fd = getsocket();
    if (fd == 0) return;
    const int res = ::shutdown(fd, SHUT_RDWR);
    // ENOTCONN is expected on a listener or an unconnected socket, and any failure is traced only
    // for connections.
    if (res != 0 && isconnection && errno != ENOTCONN)
        DB->msg("tcpsockimpl::shutdown error %d errno %d %s", res, errno, strerror(errno));
}

void tcpsockimpl::close() {
    // set returns the previous value, so only the first of several closing threads goes on.
    if (closed.set(true) != 0) return;
    if (getsocket() == 0) return;
    // On a listener the shutdown is what wakes a thread blocked in accept:
    // closing the descriptor alone leaves it waiting.
    shutdownconnection();
    sockimpl::close();
}

void tcpsockimpl::reset() {
    DB->msg("tcpsockimpl::reset++ s=%d", getsocket());
    // Only the thread that sets the closed flag resets. SO_LINGER with a zero time makes the close
    // send a reset instead of a normal end.
    if (closed.set(true) == 0 && getsocket() != 0) {
        shutdownconnection();
        const linger l = {1, 0};
        const int res = setsockopt(getsocket(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        if (res != 0) DB->warn("tcpsockimpl::reset SO_LINGER ret=%d errobj=%s", res, strerror(errno));
        sockimpl::close();
    }
    DB->msg("tcpsockimpl::reset--");
}

bool tcpsockimpl::listen(int backlog) {
    if (::listen(getsocket(), backlog) == 0) return true;
    DB->error("tcpsockimpl::listen error = %s", strerror(errno));
    return false;
}

tcpsockimpl* tcpsockimpl::accept(IPADDR& peer) {
    threaddata* td = threadvar::current();
    for (;;) {
        // The signal cleared here means that a signal read after a failure belongs to this
        // attempt.
        if (td != nullptr) td->lastsignal = 0;
        sockaddr_type sa;
        socklen_t len = sizeof(sockaddr_storage);
        // A listener closed by another thread reports EBADF without calling accept.
        const int fd = isclosed() ? -1 : ::accept(getsocket(), sa.sa(), &len);
        const int err = isclosed() ? EBADF : errno;
        if (fd > 0) {
            peer = IPADDR(sa.sa(), sa.size());
            closeonexec(fd);
            // Several threads may accept on one listener (a job's SBT
            // channels do): the peer goes to the accepted socket alone.
            tcpsockimpl* accepted = createacceptedsocket(fd);
            if (accepted != nullptr) accepted->clientipaddr = peer.addr;
            return accepted;
        }
        if (fd == 0) {
            // Descriptor 0 means none here: such a connection cannot be kept.
            ::close(0);
            DB->msg("tcpsockimpl::genAccept ::accept returned -1 signal=%d error=%s", 0, "descriptor 0");
            return nullptr;
        }
        // A closed listener yields null. An EBADF on a listener not marked closed also closes it,
        // so later calls fail at once. That is traced as an error only while the run stage still
        // allows running.
        if (err == EBADF || isclosed()) {
            if (isclosed()) {
                DB->msg("tcpsockimpl::genAccept ::accept returned EBADF, someone closed us while we were blocked in call");
            } else {
                if (uapp::staging()->canRun(RSTAGE_RUNNING))
                    DB->error("tcpsockimpl::genAccept ::accept returned EBADF, but we are not in closed state!");
                else
                    DB->msg("tcpsockimpl::genAccept ::accept returned EBADF, but we are not in closed state!");
                close();
            }
            return nullptr;
        }
        if (err == EPERM) {
            DB->error("Firewall rules forbid permission");
            return nullptr;
        }
        const int sig = td != nullptr ? td->lastsignal : 0;
        // Only an interruption by SIGQUIT is retried. Any other signal, such as a kick by SIGALRM,
        // makes accept return null.
        if (err == EINTR && sig == SIGQUIT) {
            DB->msg("tcpsockimpl::genAccept ignoring interruption due to SIGQUIT signal");
            continue;
        }
        DB->msg("tcpsockimpl::genAccept ::accept returned -1 signal=%d error=%s", sig, strerror(err));
        return nullptr;
    }
}

tcpsockimpl* tcpsockimpl::createacceptedsocket(int s_) const { return new tcpsockimpl(s_, *this); }

// ---- sending ----

int tcpsockimpl::sendfunc(const void* buf, unsigned len, int timeoutsecs) {
    if (isclosed()) return 0;
    int flags = MSG_NOSIGNAL;
    // With a timeout of at least 1 s, the send waits for writability and then does not block, so
    // it cannot wait past that limit. Without one, the send blocks. MSG_NOSIGNAL keeps a dead peer
    // from raising SIGPIPE.
    if (timeoutsecs >= 1) {
        if (!waitforsocket(static_cast<unsigned>(timeoutsecs), false)) {
            if (!isclosed()) DB->warn("tcpsockimpl::sendfunc waitwriteable timed out");
            return -1;
        }
        flags |= MSG_DONTWAIT;
    }
    if (fakefail("*** TCPSEND inserting error (type=2)\n")) return -1;
    setflag(sendactive, true);
    const ssize_t res = ::send(getsocket(), buf, len, flags);
    const int e = errno;
    setflag(sendactive, false);
    // Clearing the stamp makes the monitor measure the next stall from its start.
    sendmonitortime = 0;
    errno = e;
    // May be a partial count; errno is restored after the flag stores.
    return static_cast<int>(res);
}

int tcpsockimpl::rawsend(const void* buf, int len, int timeoutsecs) {
    // Each chunk gets the full timeout wait of its own. A result of 0 or less ends the loop, and
    // the count of bytes already sent is lost.
    condscope l(sendmut, !singlesender);
    const char* p = static_cast<const char*>(buf);
    int done = 0;
    while (done < len) {
        const int res = sendfunc(p + done, static_cast<unsigned>(len - done), timeoutsecs);
        if (res <= 0) return res;
        done += res;
    }
    return len;
}

int tcpsockimpl::send(const void* p, int size, int timeoutsecs) {
    if (isclosed()) {
        DB->msg("tcpsockimpl::send sending 0 bytes, socket CLOSED");
        return 0;
    }
    if (fakefail("*** TCPSEND inserting error (type=3)\n")) return -1;
    // Precondition: the caller's buffer has 4 writable bytes before p. The length goes there as an
    // int32 in host order, so length and data leave in one frame. Example: size 100 goes out as
    // 104 bytes, and a result of 104 becomes 100.
    char* frame = const_cast<char*>(static_cast<const char*>(p)) - 4;
    const int32_t n = size;
    std::memcpy(frame, &n, 4);
    int res = rawsend(frame, size + 4, timeoutsecs);
    if (res > 0) res -= 4;
    if (res != size) DB->msg("tcpsockimpl::send mismatch %d %d %s\n", res, size, image().tostr());
    return res;
}

int tcpsockimpl::sendmsg(iovector& iov, int timeoutsecs) {
    condscope l(sendmut, !singlesender);
    if (isclosed()) return 0;
    // Writability is waited for once, before the first write only.
    if (timeoutsecs >= 1 && !waitforsocket(static_cast<unsigned>(timeoutsecs), false)) {
        DB->warn("tcpsockimpl::sendmsg waitwriteable timed out");
        return -1;
    }
    int total = 0;
    while (iov.length() > 0) {
        msghdr mh;
        std::memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov.iov();
        mh.msg_iovlen = iov.size();
        setflag(sendmsgactive, true);
        const ssize_t res = ::sendmsg(getsocket(), &mh, MSG_NOSIGNAL);
        const int e = errno;
        setflag(sendmsgactive, false);
        sendmonitortime = 0;
        if (res < 0) {
            errno = e;
            return static_cast<int>(res);
        }
        if (res == 0) break;
        total += static_cast<int>(res);
        // A short write shortens the vector by the bytes sent and tries again; a result of 0 stops
        // with the total so far.
        if (res >= iov.length()) break;
        DB->msg("tcpsockimpl::sendmsg shorten++ n=%d errno=%d %s", static_cast<int>(res), e, iov.image(false).tostr());
        iov.shorten(static_cast<int>(res));
        DB->msg("tcpsockimpl::sendmsg shorten-- n=%d errno=%d %s", static_cast<int>(res), e, iov.image(false).tostr());
    }
    return total;
}

// ---- receiving ----

int tcpsockimpl::recvfunc(void* buf, unsigned len, int timeoutsecs, IPADDR& from) {
    if (isclosed()) return 0;
    // Any status other than success throws, including closed and error.
    if (timeoutsecs >= 1 && testsocket(static_cast<unsigned>(timeoutsecs), true) != testsocketstatus::success)
        throw tcpsock::timeout();
    // Touch the pages first, so that a bad buffer faults here and not
    // inside the system call.
    char* c = static_cast<char*>(buf);
    for (unsigned i = 0; i < len; i += 4096) c[i] = 0;
    // The last byte is touched too, as a buffer shorter than a page may not start on a page
    // boundary.
    if (len > 0) c[len - 1] = 0;
    if (fakefail("*** tcpsockimpl::recvfunc inserting error (type=1)\n")) return -1;
    sockaddr_type sa;
    socklen_t alen = sizeof(sockaddr_storage);
    setflag(recvfromactive, true);
    const ssize_t res = ::recvfrom(getsocket(), buf, len, 0, sa.sa(), &alen);
    const int e = errno;
    setflag(recvfromactive, false);
    recvmonitortime = 0;
    // `from` is updated only when the call returns an address that fits the storage.
    if (alen > sizeof(sockaddr_storage))
        DB->error("tcpsockimpl::recvfunc bad address addrsize=%d addrbase=%d", static_cast<int>(alen),
                  static_cast<int>(sizeof(sockaddr_storage)));
    else if (res >= 0 && alen > 0)
        from.set(sa.sa(), alen);
    errno = e;
    return static_cast<int>(res);
}

// Reads may run past len, up to `room`, which gives read-ahead, so `held` can exceed len and is
// returned whole. On end of stream, EPIPE or ETIMEDOUT the result is 0, the bytes held are kept,
// and an auto-closing socket closes. Any other error discards what was held. An error with errno
// 0, or on a closed socket, also reports 0.
int tcpsockimpl::rawrecv(char* cbuf, int len, int timeoutsecs, IPADDR& from, int& held, int& off, int room) {
    while (held < len) {
        errno = 0;
        const int res =
            recvfunc(cbuf + off + held, static_cast<unsigned>(room - off - held), timeoutsecs, from);
        const int e = errno;
        if (res == 0 || (res < 0 && (e == EPIPE || e == ETIMEDOUT))) {
            if (isautoclose) close();
            return 0;
        }
        if (res < 0) {
            off = held = 0;
            if (e == 0 || isclosed()) return 0;
            DB->msg("tcpsockimpl::rawrecv %p recvfrom=%d errno=%s", static_cast<void*>(this), res, strerror(e));
            errno = e;
            return res;
        }
        held += res;
    }
    return held;
}

int tcpsockimpl::rawrecv(void* buf, int len, int timeoutsecs, IPADDR& from) {
    int held = 0;
    int off = 0;
    // With room equal to len, nothing is read beyond the caller's buffer.
    return rawrecv(static_cast<char*>(buf), len, timeoutsecs, from, held, off, len);
}

// Room for the largest message data plus 124 bytes.
unsigned tcpsockimpl::maxbufsize() const { return message::maxmessagedatasize() + 124; }

void tcpsockimpl::shorten() {
    fileref fresh;
    fresh.initmem(maxbufsize());
    // Only the unread read-ahead moves to the start of the new buffer. The old buffer stays alive
    // through the slices already handed out.
    if (buflen > 0) std::memcpy(fresh.start(), buffer.start() + bufoff, static_cast<size_t>(buflen));
    buffer = fresh;
    bufoff = 0;
}

int tcpsockimpl::rawrecv(fileref& data, int len, int timeoutsecs, IPADDR& from) {
    condscope l(recvmut, !singlereceiver);
    const unsigned max = maxbufsize();
    // A length above the largest message is refused, and a length of 0 gives empty data without
    // reading.
    if (len < 0 || static_cast<unsigned>(len) > max) {
        DB->error("tcpsockimpl::rawrecv bad message length max=%d len=%d", static_cast<int>(max), len);
        return -1;
    }
    if (len == 0) {
        data.free();
        return 0;
    }
    if (buffer.isnull() || buffer.size() == 0) {
        buffer.initmem(max);
        bufoff = buflen = 0;
    }
    // Delivered slices still share the bytes before bufoff: new bytes go
    // after them, or into a new buffer.
    if (bufoff + len > buffer.size()) shorten();
    const int res = rawrecv(buffer.start(), len, timeoutsecs, from, buflen, bufoff, buffer.size());
    // The read-ahead survives an end of stream; after a failure the buffer is dropped, and the
    // next call makes a new one.
    if (res == 0) return 0;
    if (res < 0) {
        buffer.free();
        return res;
    }
    if (bufoff + len > buffer.size()) {
        DB->error("tcpsockimpl::rawrecv bufoff + len > buffer.size()");
        return -1;
    }
    data.initslice(buffer, bufoff, len);
    bufoff += len;
    buflen -= len;
    return len;
}

// Reads the int32 in host order that send writes; `len` is left alone unless all 4 bytes arrived.
int tcpsockimpl::rawrecvlen(univint& len, int timeoutsecs, IPADDR& from) {
    fileref f;
    const int res = rawrecv(f, 4, timeoutsecs, from);
    if (res == 4) {
        int32_t v;
        std::memcpy(&v, f.start(), 4);
        len = v;
    }
    return res;
}

int tcpsockimpl::recvfrom(fileref& space, int timeoutsecs, IPADDR& from) {
    univint len;
    int res = rawrecvlen(len, timeoutsecs, from);
    if (res <= 0) return res;
    if (res != 4) {
        DB->warn("tcpsockimpl::recvfrom wrong size nbytes=%d addr=%s", res, serveripaddr.image(true).tostr());
        if (isautoclose) close();
        return -1;
    }
    const int n = len;
    // A negative length, or one above the message limit, is reported as -1; an auto-closing socket
    // closes, and errno is kept across the trace.
    if (n < 0 || !message::checkmaxmessagesize(static_cast<tmessagesize>(n))) {
        const int e = errno;
        DB->warn("tcpsockimpl::recvfrom bad length len=%d maxmessagesize=%u addr=%s", n,
                 message::maxmessagedatasize() + message::extraheadsize, serveripaddr.image(true).tostr());
        if (isautoclose) close();
        errno = e;
        return -1;
    }
    // The body arrives as a slice of the receive buffer. A zero-length frame returns 0, as the end
    // of the connection does.
    res = rawrecv(space, n, timeoutsecs, from);
    if (res == 0 && n > 0) DB->msg("tcpsockimpl::recvfrom wrong length len=%d nbytes=%d addr=%s", n, res,
                                   serveripaddr.image(true).tostr());
    return res;
}

// ---- texts ----

ustring tcpsockimpl::image() const {
    return ustring::sprintf("tcp servaddr=%s fd=%u bufsize=%d isclosed=%d", serveripaddr.image(true).tostr(),
                            static_cast<unsigned>(getsocket()), static_cast<int>(bufsize), isclosed());
}

ustring tcpsockimpl::status(bool) const { return ustring("TCP"); }

// ---- the activity monitor ----

void tcpsockimpl::setmonitor(bool enable) {
    DB->msg("tcpsockimpl::setmonitor monitor=%d enable=%d", monitor, enable);
    condscope l(monitormut, true);
    monitor = enable;
    if (!enable) monitorlist.clear();
}

// Meant to be called periodically. The first check that finds a transfer blocked stamps the time;
// a later check more than waitlimit seconds on traces the bytes queued (TIOCOUTQ for sends,
// FIONREAD for receives). A receive with nothing pending restarts its clock, so an idle peer is
// not traced. Example: with waitlimit 60, a stamp at 100 and a check at 170, the send is traced.
void tcpsockimpl::checkmonitors(unsigned waitlimit) {
    if (!monitor) return;
    condscope l(monitormut, true);
    const epoch_t now = posixtime::now();
    for (tcpsockimpl* t : monitorlist) {
        if (getflag(t->sendactive) || getflag(t->sendmsgactive)) {
            if (t->sendmonitortime == 0) {
                t->sendmonitortime = now;
            } else if (now - t->sendmonitortime > waitlimit) {
                int pending = 0;
                const int res = ioctl(t->getsocket(), TIOCOUTQ, &pending);
                if (res != 0)
                    DB->msg("tcpsockimpl::checkmonitors send ioctl error resp%d socket=[%s]", res, t->image().tostr());
                else
                    DB->msg("tcpsockimpl::checkmonitors send waiting sendmsg=%d elapsed=%u pendingdata=%d tp=%p "
                            "socket=[%s]",
                            getflag(t->sendmsgactive), now - t->sendmonitortime, pending, static_cast<void*>(t),
                            t->image().tostr());
            }
        }
        if (getflag(t->recvfromactive)) {
            if (t->recvmonitortime == 0) {
                t->recvmonitortime = now;
            } else if (now - t->recvmonitortime > waitlimit) {
                int pending = 0;
                const int res = ioctl(t->getsocket(), FIONREAD, &pending);
                if (res != 0)
                    DB->msg("tcpsockimpl::checkmonitors recv ioctl error resp=%d socket=[%s]", res,
                            t->image().tostr());
                else if (pending < 1)
                    t->recvmonitortime = now;
                else
                    DB->msg("tcpsockimpl::checkmonitors recv waiting elapsed=%u pendingdata=%d tp=%p socket=[%s]",
                            now - t->recvmonitortime, pending, static_cast<void*>(t), t->image().tostr());
            }
        }
    }
    if (monitorlist.size() > maxsockets) {
        maxsockets = static_cast<unsigned>(monitorlist.size());
        DB->msg("tcpsockimpl::checkmonitors maxsockets=%u", maxsockets);
    }
}
