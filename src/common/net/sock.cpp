/*
 * Provides the socket layer above the implementation objects. `sock` holds per-socket statistics,
 * a munge key and flags, and passes state queries to whatever `getimpl` returns; its `libinit`
 * reads the encryption option, keeps descriptors 0 to 2 occupied and installs the SIGALRM and
 * SIGPIPE handlers. `tcpsock` makes client and server sockets through factories, builds its
 * `tcpsockimpl` when opened and swaps it atomically through `impl_`, which the socket owns.
 * Clients that check versions send a connect word and read an accept word in `chkver`; `accept`
 * runs the matching side through `doaccepthandshake` and `doplenorhandshake`. `sslsock` builds a
 * new `sslsockimpl` on every open from the SSL options stored before it.
 */
#include "common/net/sock.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/netsys.h"
#include "common/net/sockaddr_type.h"
#include "common/net/sslsockimpl.h"
#include "common/storage/message.h"
#include "common/storage/munge.h"
#include "common/threads/threadbase.h"

namespace {

// Does nothing; its effect is that SIGALRM no longer ends the process, and because it is installed
// without SA_RESTART an alarm makes a blocking call fail with EINTR.
void sigalrm_handler(int) {}

// Installs the handler again; a write to a closed peer then fails with EPIPE instead of ending the
// process.
void sigpipe_handler(int) { sock::catchSIGPIPE(); }

// Descriptor 0 stands for "no socket" everywhere in the socket layer, so a
// socket must never get one of the standard numbers: a closed one is taken
// by /dev/null.
void keepstandarddescriptors() {
    // fcntl fails with EBADF only on a closed descriptor; open then takes the lowest free number,
    // which is that one. An open that lands above 2 filled no standard slot and is closed again.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int n = ::open("/dev/null", O_RDWR);
        if (n > 2) ::close(n);
    }
}

}  // namespace

// ---- sock ------------------------------------------------------------------------------------

bool sock::nagle = true;
// Read when a socket is built and when it is destroyed; changing it later does not affect sockets
// that already exist.
bool sock::show_stats = false;

// The munge key is owned by this socket and deleted in the destructor. istcp is true for every
// kind but udp, so an ssl socket counts as tcp.
sock::sock(tsocktype kind)
    : stats(nullptr),
      bufsize(0),
      servbufsize(0),
      priv(SOCKPRIV_NORMAL),
      isautoclose(true),
      socktype(kind),
      istcp(kind != tsocktype::udp),
      key(new munge),
      m_bMungeSampled(false),
      compressionallowed(false),
      maxmessagedatasize(0) {
    // stats stays null unless statistics were on at construction, so the destructor logs only for
    // such sockets.
    if (show_stats) stats = &istats;
    PN_VERIFY(key != nullptr);
}

sock::~sock() {
    // Logs the byte counters once, from the first address of this host (any family) to the peer
    // address.
    if (show_stats && stats != nullptr)
        DB->msg("SOCKSTATS from=%s to=%s sent=%.0f recv=%.0f", netsys::getcurrhostaddrver(0).tostr(),
                ipaddr.image(true).tostr(), stats->bytes_sent.value(), stats->bytes_received.value());
    delete key;
}

bool sock::isclosed() const {
    // A socket with no implementation counts as closed.
    const sockimpl* i = getimpl();
    return i == nullptr || i->isclosed();
}

ustring sock::image() const {
    const sockimpl* i = getimpl();
    if (i != nullptr) return i->image();
    // Before an implementation exists, ssl sockets also read "unopened tcp" because istcp covers
    // them.
    return ustring::sprintf("unopened %s", istcp ? "tcp" : "udp");
}

bool sock::is_ssl() const {
    const sockimpl* i = getimpl();
    return i != nullptr && i->is_ssl();
}

bool sock::ismunge() const {
    const sockimpl* i = getimpl();
    return i != nullptr && i->munging;
}

bool sock::isusecrc() const {
    const sockimpl* i = getimpl();
    return i != nullptr && i->usecrc;
}

void sock::disable_autoclose() {
    // Kept on the sock as well, so open can hand it to an implementation that does not exist yet.
    isautoclose = false;
    if (sockimpl* i = getimpl()) i->isautoclose = false;
}

// The implementation a setter changes; a socket without one fails the
// verification and the setting is dropped.
sockimpl* sock::implforsetting() const {
    sockimpl* i = getimpl();
    debug::verify(i != nullptr, "getimpl() != __null", __FILE__, __LINE__);
    return i;
}

void sock::setmunge(bool on) {
    // Unlike isautoclose, these settings are stored only on the implementation, so one made before
    // open is dropped.
    if (sockimpl* i = implforsetting()) i->munging = on;
}

void sock::setusecrc(bool on) {
    if (sockimpl* i = implforsetting()) i->usecrc = on;
}

void sock::setsinglesender(bool on) {
    if (sockimpl* i = implforsetting()) i->singlesender = on;
}

void sock::setsinglereceiver(bool on) {
    if (sockimpl* i = implforsetting()) i->singlereceiver = on;
}

int sock::libinit(const ustring& encrypt, const ustring& pemdir, const ustring& encrypt_strength,
                  bool userecursivemutex) {
    // Done first, so that no socket created later can take descriptor 0, 1 or 2.
    keepstandarddescriptors();
    message::libinit();
    ustring kind = encrypt;
    // Negative when there is no colon. For "tls:HIGH", kind becomes "tls" and "HIGH" is discarded
    // with a warning; for ":HIGH", kind is empty.
    const int colon = encrypt.find(0, ':');
    if (colon >= 0) {
        const ustring dropped = encrypt.substr(static_cast<size_t>(colon) + 1);
        kind = colon > 0 ? encrypt.substr(0, static_cast<size_t>(colon)) : ustring();
        if (!dropped.isempty())
            DB->msg("Warning: Discarding old-style cipher option (%s), using '%s' instead", dropped.tostr(),
                    encrypt_strength.tostr());
    }
    bool verify = false;
    const ustring lower = kind.lower();
    // Matched on a lower-case copy, so "TLS" or "SSLVerify" also match; "tls-sa" and "sslverify"
    // mean ssl with verification, "tls" means ssl without it.
    if (lower == ustring("tls-sa") || lower == ustring("sslverify")) {
        kind = ustring("ssl");
        verify = true;
    } else if (lower == ustring("tls")) {
        kind = ustring("ssl");
    }
    const tsocktype type(kind);
    DB->msg("sock::libinit(enc=\"%s\", encrypt_strength=\"%s\", verify=%d) socktype=\"%s\"", encrypt.tostr(),
            encrypt_strength.tostr(), verify, type.image().tostr());
    // Only whether the kind is ssl reaches the implementation layer; its return code becomes
    // libinit's result.
    const int rc = sockimpl::libinit(type == tsocktype::ssl, verify, encrypt_strength, pemdir, userecursivemutex);
    // The handlers are installed whatever the implementation layer returned.
    catchSIGALRM();
    catchSIGPIPE();
    return rc;
}

void sock::libterm() {
    sockimpl::libterm();
    message::libterm();
}

void sock::catchSIGALRM() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigalrm_handler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART, so an alarm can cut a blocking call short.
    sa.sa_flags = 0;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) DB->error("sock::catchSIGALRM, sigaction failed!");
}

void sock::catchSIGPIPE() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigpipe_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets a call interrupted by SIGPIPE resume. A failure of sigaction is not reported
    // here, unlike for SIGALRM.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

// ---- tcpsock: construction ---------------------------------------------------------------

int tcpsock::versionwaitsecs = 30;
// chkver waits this long for the reply to become readable; recvversion then waits up to
// versionwaitsecs for its four bytes.
int tcpsock::replywaitsecs = 120;
// How long chkver sleeps after the server answered with version 0.
int tcpsock::bouncepausesecs = 30;

// Client: servbufsize is the buffer size chkver asks the server to use. The implementation is
// created later, by open.
tcpsock::tcpsock(tsocktype kind, const IPADDR& server, bool chkver_, size_t bufsize_, size_t servbufsize_)
    : sock(kind),
      do_load_chain(false),
      do_load_certificate(false),
      do_verify_certificate(false),
      do_load_alt_certificate(false),
      isclient(true),
      conntimeout(0),
      do_chkver(chkver_),
      handshakecompleted(false),
      impl_(nullptr) {
    ipaddr = server;
    bufsize = bufsize_;
    servbufsize = servbufsize_;
}

// Server: the address carries only the listening port; servbufsize stays 0.
tcpsock::tcpsock(tsocktype kind, unsigned port, bool chkver_, size_t bufsize_)
    : sock(kind),
      do_load_chain(false),
      do_load_certificate(false),
      do_verify_certificate(false),
      do_load_alt_certificate(false),
      isclient(false),
      conntimeout(0),
      do_chkver(chkver_),
      handshakecompleted(false),
      impl_(nullptr) {
    ipaddr = IPADDR(tipaddr::none, port);
    bufsize = bufsize_;
}

// Takes ownership of an accepted implementation, which the destructor closes and deletes; the kind
// follows from it, and a null one gives tcp.
tcpsock::tcpsock(tcpsockimpl* impl, bool chkver_)
    : sock(impl != nullptr && impl->is_ssl() ? tsocktype::ssl : tsocktype::tcp),
      do_load_chain(false),
      do_load_certificate(false),
      do_verify_certificate(false),
      do_load_alt_certificate(false),
      isclient(false),
      conntimeout(0),
      do_chkver(chkver_),
      handshakecompleted(false),
      impl_(impl) {
    if (impl != nullptr) bufsize = impl->bufsize;
}

tcpsock::~tcpsock() {
    // A failed compare-exchange reloads old with the current pointer and retries, so the pointer
    // closed and deleted is the one actually taken out, never one still installed.
    tcpsockimpl* old = impl();
    while (!__atomic_compare_exchange_n(&impl_, &old, static_cast<tcpsockimpl*>(nullptr), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
    if (old != nullptr) {
        old->close();
        delete old;
    }
}

// ---- tcpsock: factories ----

namespace {

// Client factories return null unless the application stage can run RSTAGE_RUNNING.
bool mayconnect() { return uapp::staging()->canRun(RSTAGE_RUNNING); }

}  // namespace

// The raw variants build the same sockets with version checking off, so no handshake words are
// exchanged. Kinds other than tcp and ssl give null; the caller owns the result.
tcpsock* tcpsock::createserver(tsocktype kind, unsigned port, size_t bufsize) {
    if (kind == tsocktype::tcp) return new tcpsock(kind, port, true, bufsize);
    if (kind == tsocktype::ssl) return new sslsock(port, bufsize, true);
    return nullptr;
}

tcpsockp tcpsock::createserverp(tsocktype kind, unsigned port, size_t bufsize) {
    return tcpsockp(createserver(kind, port, bufsize));
}

tcpsock* tcpsock::createrawserver(tsocktype kind, unsigned port, size_t bufsize) {
    if (kind == tsocktype::tcp) return new tcpsock(kind, port, false, bufsize);
    if (kind == tsocktype::ssl) return new sslsock(port, bufsize, false);
    return nullptr;
}

tcpsockp tcpsock::createrawserverp(tsocktype kind, unsigned port, size_t bufsize) {
    return tcpsockp(createrawserver(kind, port, bufsize));
}

// Only tcp clients pass servbufsize on; ssl clients get 0.
tcpsock* tcpsock::createclient(tsocktype kind, const IPADDR& server, size_t bufsize, size_t servbufsize) {
    DB->msg("tcpsock::createclient ipaddr:%s", server.image(true).tostr());
    if (!mayconnect()) return nullptr;
    if (kind == tsocktype::tcp) return new tcpsock(kind, server, true, bufsize, servbufsize);
    if (kind == tsocktype::ssl) return new sslsock(server, bufsize, true);
    return nullptr;
}

tcpsockp tcpsock::createclientp(tsocktype kind, const IPADDR& server, size_t bufsize, size_t servbufsize,
                                double conntimeout, const ustring& encrypt, const ustring& encrypt_strength) {
    tcpsock* t = createclient(kind, server, bufsize, servbufsize);
    if (t == nullptr) return tcpsockp();
    // Set before open, because createimpl copies conntimeout into the implementation it creates.
    t->conntimeout = conntimeout;
    if (kind == tsocktype::ssl) {
        t->ssl_encrypt = encrypt;
        t->ssl_encrypt_strength = encrypt_strength;
        t->do_load_alt_certificate = true;
        // sslsock::open later loads the alternative certificate from a directory named after the
        // server's address image.
        t->ssl_alt_cert_dir = server.image(false);
    }
    return tcpsockp(t);
}

tcpsock* tcpsock::createrawclient(tsocktype kind, const IPADDR& server, size_t bufsize) {
    DB->msg("tcpsock::createrawclient ipaddr:%s", server.image(true).tostr());
    if (!mayconnect()) return nullptr;
    if (kind == tsocktype::tcp) return new tcpsock(kind, server, false, bufsize, 0);
    if (kind == tsocktype::ssl) return new sslsock(server, bufsize, false);
    return nullptr;
}

tcpsockp tcpsock::createrawclientp(tsocktype kind, const IPADDR& server, size_t bufsize) {
    return tcpsockp(createrawclient(kind, server, bufsize));
}

// ---- tcpsock: port ranges ----

int tcpsock::getserverportfromrange(ustring addr, int firstport, int numports) {
    // Returns the first port in the range to which a connect is refused, or -1. With firstport
    // 5000 and numports 3 it probes 5000, 5001 and 5002 and stops at the first refusal.
    if (numports < 1) return -1;
    int found = -1;
    for (int port = firstport; port < firstport + numports && found < 0; ++port) {
        // A port beyond the range of ports would be probed as port 0 and
        // taken as free.
        if (port < 1 || port > 65535) break;
        const IPADDR target(addr, static_cast<unsigned>(port));
        bool ok = false;
        const sockaddr_type sa(target, ok);
        // The address is resolved again for each port; a failure skips only that port.
        if (!target.isResolved() || !ok) {
            DB->error("tcpsock::getserverportfromrange() can't resolve address '%s' %d", addr.tostr(), port);
            continue;
        }
        // A failure to allocate a socket ends the whole search with -1.
        const int fd = ::socket(sockaddr_type::sockaddr_family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const ustring why(strerror(errno));
            if (Out != nullptr)
                Out->msg(SEV_ERR, "tcpsock::getserverportfromrange(), failed to allocate socket, '%s'", why.tostr());
            else
                DB->error("tcpsock::getserverportfromrange(), failed to allocate socket, '%s'", why.tostr());
            break;
        }
        const int res = ::connect(fd, sa.sa(), sa.size());
        // errno is saved before close, which can change it.
        const int e = errno;
        ::close(fd);
        if (res == 0) continue;  // someone listens there
        // Only a refusal shows that nobody listens; any other failure
        // (unreachable, no route, interrupted) tells nothing about the port.
        if (e != ECONNREFUSED) {
            if (Out != nullptr)
                Out->msg(SEV_ERR, "tcpsock::getserverportfromrange() connect returns '%s'", strerror(e));
            else
                DB->error("tcpsock::getserverportfromrange() connect returns '%s'", strerror(e));
            continue;
        }
        DB->msg("tcpsock::getserverportfromrange() found unused port %d", port);
        found = port;
    }
    return found;
}

tcpsock* tcpsock::createclientfromrange(tsocktype kind, const ustring& addr, unsigned port, int numports) {
    if (numports <= 0) return nullptr;
    // Starts at a random offset and wraps: port 7000, numports 4 and offset 2 try 7002, 7003, 7000
    // and 7001. The first socket that opens, including its version check, is returned and owned by
    // the caller.
    int offset = rand() % numports;
    for (int tries = 0; tries < numports; ++tries) {
        const unsigned p = port + static_cast<unsigned>(offset);
        DB->msg("trying port %d", static_cast<int>(p));
        tcpsock* t = createclient(kind, IPADDR(addr, p), 0, 0);
        if (t == nullptr) continue;
        if (t->open()) {
            DB->msg("connected to %s", t->addr().image(true).tostr());
            return t;
        }
        delete t;
        offset = (offset + 1) % numports;
    }
    return nullptr;
}

tcpsockp tcpsock::createclientfromrangep(tsocktype kind, const ustring& addr, unsigned port, int numports) {
    return tcpsockp(createclientfromrange(kind, addr, port, numports));
}

// ---- tcpsock: opening ----

sockimpl* tcpsock::getimpl() const { return impl(); }

void tcpsock::installimpl(tcpsockimpl* n) {
    // The socket takes ownership of n; a different previous implementation is closed and deleted,
    // so a reader holding the old pointer must not outlive this swap.
    tcpsockimpl* old = __atomic_exchange_n(&impl_, n, __ATOMIC_ACQ_REL);
    if (old != nullptr && old != n) {
        old->close();
        delete old;
    }
}

void tcpsock::createimpl(bool resolve) {
    // An existing implementation is kept, so a second open reuses it.
    if (impl() != nullptr) return;
    tcpsockimpl* n;
    if (isclient) {
        n = new tcpsockimpl(ipaddr, bufsize);
        n->setconntimeout(conntimeout);
    } else if (resolve) {
        // With resolve, a server is given only its port; without it, it binds explicitly to the
        // any-address.
        n = new tcpsockimpl(ipaddr.getport(), bufsize);
    } else {
        sockaddr_type any;
        any.setaddressany();
        n = new tcpsockimpl(any.as_tipaddr(), ipaddr.getport(), bufsize);
    }
    installimpl(n);
}

bool tcpsock::storelocaladdress() {
    sockaddr_type sa;
    socklen_t len = sizeof(sockaddr_storage);
    const sockimpl* i = getimpl();
    if (i == nullptr || getsockname(i->getsocket(), sa.sa(), &len) != 0) return false;
    // Replaces the stored address with the local one, so a server opened on port 0 learns the port
    // the system chose.
    ipaddr = IPADDR(sa.sa(), len);
    return true;
}

bool tcpsock::open(const ustring& netbind) {
    // Must come before impl(), which is read right after without a null check.
    createimpl(true);
    tcpsockimpl* i = impl();
    if (!isautoclose) i->isautoclose = false;
    if (!i->open(netbind)) return false;
    // Here a failure to record the local address is only logged; sslsock::open fails instead.
    if ((ipaddr.getport() == 0 || !netbind.isempty()) && !storelocaladdress())
        DB->msg("tcpsock::open() getlocalipaddr failed");
    // chkver itself passes servers through, so only clients exchange version words here.
    return do_chkver ? chkver(messageversion) : true;
}

bool tcpsock::open2(ustring netbind) {
    // Creates the any-address implementation first, which makes open's createimpl(true) do
    // nothing.
    createimpl(false);
    return open(netbind);
}

bool tcpsock::listen(int backlog) {
    // False before open.
    tcpsockimpl* i = impl();
    return i != nullptr && i->listen(backlog);
}

// ---- sslsock ----

sslsock::sslsock(const IPADDR& server, size_t bufsize_, bool chkver_)
    : tcpsock(tsocktype::ssl, server, chkver_, bufsize_, 0) {}

sslsock::sslsock(unsigned port, size_t bufsize_, bool chkver_) : tcpsock(tsocktype::ssl, port, chkver_, bufsize_) {}

sslsock::sslsock(sslsockimpl* impl) : tcpsock(impl, true) {}

bool sslsock::open(const ustring& netbind) {
    // A new implementation on every open; installing it closes and deletes an earlier one, unlike
    // tcpsock::open, which reuses it.
    sslsockimpl* n =
        isclient ? new sslsockimpl(ipaddr, bufsize) : new sslsockimpl(ipaddr.getport(), bufsize);
    debug::verify(type() == tsocktype::ssl, "type() == tsocktype::ssl", __FILE__, __LINE__);
    installimpl(n);
    // The stored options are applied after installing and before open, so they must be set on the
    // sslsock before open is called.
    n->set_SSL_conn_opts(do_load_chain, do_load_certificate, do_verify_certificate);
    n->set_SSL_enc_opts(ssl_encrypt, ssl_encrypt_strength);
    if (do_load_alt_certificate) n->set_SSL_load_alt_cert(ssl_alt_cert_dir);
    n->set_SSL_peer_name(ssl_peer_name);
    if (!isautoclose) n->isautoclose = false;
    if (!n->open(netbind)) return false;
    if ((ipaddr.getport() == 0 || !netbind.isempty()) && !storelocaladdress()) return false;
    // Called even when do_chkver is false; chkver then returns true.
    return chkver(messageversion);
}

// ---- tcpsock: accepting ----

bool tcpsock::loopback_bouncer::allow(IPADDR& addr) { return addr.addr.isloopback(); }

// The loopback bouncer accepts any privilege and keeps no blacklist.
bool tcpsock::loopback_bouncer::allow(sock::sockpriv) { return true; }

void tcpsock::loopback_bouncer::addblacklist(const tipaddr&) {}

// Returns null when there is no listener or the listener's accept fails. Refused peers and failed
// handshakes are dropped and the loop takes the next connection; with deferhandshake the caller
// must run doaccepthandshake.
tcpsock* tcpsock::accept(IPADDR& addr, accept_bouncer* bouncer, bool deferhandshake) {
    for (;;) {
        tcpsockimpl* listener = impl();
        if (listener == nullptr) return nullptr;
        tcpsockimpl* conn = listener->accept(addr);
        if (conn == nullptr) return nullptr;
        if (bouncer != nullptr && !bouncer->allow(addr)) {
            // Refused peers are dropped and the listener goes on: a
            // stranger must not be able to end the listening.
            DB->msg("tcpsock:accept bounced addr=%s", addr.image(true).tostr());
            delete conn;
            continue;
        }
        // The new socket inherits the listener's version-check flag and its munging setting.
        tcpsock* c = new tcpsock(conn, do_chkver);
        c->setmunge(listener->munging);
        c->ipaddr = addr;
        if (deferhandshake) return c;
        try {
            if (c->doaccepthandshake(bouncer)) return c;
            delete c;
        } catch (tcpsock::timeout&) {
            DB->msg("tcpsock::accept tcpsock::timeout exception caught");
            // A peer that timed out in the handshake is added to the bouncer's blacklist.
            if (bouncer != nullptr) bouncer->addblacklist(addr.addr);
            delete c;
        } catch (abi::__forced_unwind&) {
            // Thread cancellation unwinds by this exception and must be rethrown, or cancellation
            // would be swallowed.
            delete c;
            throw;
        } catch (...) {
            DB->msg("tcpsock::accept unknown exception caught");
            delete c;
        }
    }
}

tcpsockp tcpsock::acceptp(IPADDR& addr, accept_bouncer* bouncer, bool deferhandshake) {
    return tcpsockp(accept(addr, bouncer, deferhandshake));
}

bool tcpsock::doprotocolhandshake() {
    sockimpl* i = getimpl();
    return i != nullptr && i->doprotocolhandshake();
}

bool tcpsock::doaccepthandshake(accept_bouncer* bouncer) {
    // The protocol handshake runs first; handshakecompleted is set before the version words are
    // exchanged.
    if (!doprotocolhandshake()) return false;
    handshakecompleted = true;
    return doplenorhandshake(bouncer);
}

bool tcpsock::doplenorhandshake(accept_bouncer* bouncer) {
    // Without version checking this reads 0, which gives privilege 0, no buffer change and no
    // compression.
    const int word = recvversion();
    if (word < 0) {
        DB->msg("tcpsock:accept bad version addr=%s ver=%d", clientaddr().image(true).tostr(), word);
        return false;
    }
    const unsigned w = static_cast<unsigned>(word);
    priv = static_cast<sockpriv>(w & MSG_CONNECT_PRIV);
    if (priv >= SOCKPRIV_LAST) {
        DB->msg("tcpsock:accept bad privilege addr=%s priv=%d", clientaddr().image(true).tostr(), priv);
        return false;
    }
    if (bouncer != nullptr && !bouncer->allow(priv)) {
        DB->msg("tcpsock:accept bounced addr=%s priv=%d", clientaddr().image(true).tostr(), priv);
        // A reply of 0 reads as version 0 in the client's chkver, which then pauses and gives up.
        sendversion(0);
        return false;
    }
    tcpsockimpl* i = impl();
    // The buffer field counts units of 16384 bytes: 4 units set a 65536-byte buffer, 0 keeps the
    // current size.
    const unsigned units = (w & MSG_CONNECT_BUFSIZE) >> 24;
    if (units != 0) i->changebufsize(static_cast<size_t>(units) * 16384);
    compressionallowed = (w & MSG_CONNECT_COMPRESSION) != 0;
    // Tells the client to turn encryption off when the listener is not munging.
    const unsigned reply = i->munging ? acceptword : acceptword | MSG_ACCEPT_NO_ENCRYPT;
    if (!sendversion(static_cast<int>(reply))) {
        DB->msg("tcpsock::accept sendversion error");
        return false;
    }
    if (w & MSG_CONNECT_MULTIPART) DB->msg("tcpsock::accept message multipart set");
    return true;
}

// ---- tcpsock: the version handshake ----

bool tcpsock::sendversion(int word) {
    // Without version checking nothing is sent and success is reported. The word goes out as 4
    // bytes in host byte order.
    if (!do_chkver) return true;
    tcpsockimpl* i = impl();
    const int n = i != nullptr ? i->rawsend(&word, 4, 0) : -1;
    if (n == 4) return true;
    const int e = errno;
    DB->msg("tcpsock::sendversion  invalid msg format %d %d %s", n, e, strerror(e));
    return false;
}

int tcpsock::recvversion() {
    // Without version checking returns 0. A negative word from the peer cannot be told apart from
    // the failure result -1.
    if (!do_chkver) return 0;
    tcpsockimpl* i = impl();
    fileref f;
    IPADDR from;
    const int n = i != nullptr ? i->rawrecv(f, 4, versionwaitsecs, from) : 0;
    if (n == 4) {
        int32_t word;
        std::memcpy(&word, f.start(), 4);
        return word;
    }
    if (n == 0 || i == nullptr || i->isclosed())
        DB->msg("tcpsock::recvversion socket is closed");
    else
        DB->msg("tcpsock::recvversion invalid msg format");
    return -1;
}

bool tcpsock::chkver(int testversion) {
    // Only clients that check versions take part. Servers answer through doplenorhandshake.
    if (!do_chkver || !isclient) return true;
    unsigned word = static_cast<unsigned>(priv);
    // Server buffer size rounded to the nearest 16384 bytes, in the field from bit 24: 40000
    // becomes (48192 >> 14) = 2 units. Compression is always offered.
    if (servbufsize != 0) word |= static_cast<unsigned>(((servbufsize + 8192) >> 14) << 24);
    word |= MSG_CONNECT_COMPRESSION;
    if (!sendversion(static_cast<int>(word))) return false;
    if (!waitreadable(static_cast<unsigned>(replywaitsecs))) {
        DB->warn("tcpsock::chkver timed-out reading message version number (waited %d secs) pid=%d", replywaitsecs,
                 static_cast<int>(getpid()));
        close();
        return false;
    }
    const int reply = recvversion();
    if (reply < 0) return false;
    const unsigned r = static_cast<unsigned>(reply);
    // Encryption stays on unless the server's reply says otherwise.
    setmunge((r & MSG_ACCEPT_NO_ENCRYPT) == 0);
    if ((r & MSG_ACCEPT_NEW_CHKSUM) == 0 && r != 0) DB->warn("tcpsock::chkver MSG_ACCEPT_NEW_CHKSUM was not set");
    if (r & MSG_ACCEPT_MULTIPART) DB->msg("tcpsock::chkver message multipart set");
    compressionallowed = (r & MSG_ACCEPT_COMPRESSION) != 0;
    // Version 0 is the bounce reply; the client sleeps bouncepausesecs before returning false, so
    // the caller's retry comes after the pause.
    const int version = static_cast<int>(r & MSG_ACCEPT_VERSION);
    if (version == testversion) return true;
    if (version != 0) {
        DB->msg("tcpsock::chkver message version mismatch, srv=%d, cli=%d", version, testversion);
        if (Out != nullptr) Out->msg(SEV_ERR, "Message version mismatch, srv=%d, cli=%d", version, testversion);
        return false;
    }
    DB->msg("tcpsock::chver message connection refused from bouncer");
    if (Out != nullptr)
        Out->msg(SEV_INFO, 2, "Connection bounced by server, pausing %d seconds before retrying", bouncepausesecs);
    threadbase::threadsleep(static_cast<unsigned>(bouncepausesecs) * 1000);
    return false;
}

// ---- tcpsock: raw transfer ----

bool tcpsock::checksendrecv(const char* funcname, bool nodata, const void* data, int len, int timeoutsecs) const {
    // The first fault in this order is logged; a length of 0 counts as a fault, and recvfileref
    // passes nodata so that data may be null.
    const char* fault = nullptr;
    if (!nodata && data == nullptr)
        fault = "%s: Nul data pointer";
    else if (len < 0)
        fault = "%s: Negative len";
    else if (len == 0)
        fault = "%s: No data";
    else if (timeoutsecs < 0)
        fault = "%s: Negative timeoutsecs";
    else if (getimpl() == nullptr)
        fault = "%s: No impl";
    else if (getimpl()->isclosed())
        fault = "%s: Closed";
    if (fault == nullptr) return true;
    DB->msg(fault, funcname);
    return false;
}

int tcpsock::sendbytes(const void* data, int len, int timeoutsecs) {
    if (!checksendrecv("tcpsock::sendbytes()", false, data, len, timeoutsecs)) return -1;
    // impl() is not null here, since checksendrecv checked getimpl(), which returns it.
    return impl()->rawsend(data, len, timeoutsecs);
}

int tcpsock::recvbytes(void* data, int len, int timeoutsecs) {
    if (!checksendrecv("tcpsock::recvbytes()", false, data, len, timeoutsecs)) return -1;
    IPADDR from;
    return impl()->rawrecv(data, len, timeoutsecs, from);
}

int tcpsock::recvfileref(fileref& data, int len, int timeoutsecs) {
    if (!checksendrecv("tcpsock::recvfileref()", true, nullptr, len, timeoutsecs)) return -1;
    IPADDR from;
    return impl()->rawrecv(data, len, timeoutsecs, from);
}

bool tcpsock::waitreadable(unsigned secs) {
    sockimpl* i = getimpl();
    // true asks waitforsocket for readability, false for writability.
    return i != nullptr && i->waitforsocket(secs, true);
}

bool tcpsock::waitwriteable(unsigned secs) {
    sockimpl* i = getimpl();
    return i != nullptr && i->waitforsocket(secs, false);
}

// ---- tcpsock: closing and state ----

void tcpsock::close() {
    // The implementation is kept, so a later open reuses it through createimpl.
    if (sockimpl* i = getimpl()) i->close();
}

void tcpsock::reset() {
    if (tcpsockimpl* i = impl()) i->reset();
}

IPADDR tcpsock::serveraddr() const {
    const tcpsockimpl* i = impl();
    return i != nullptr ? i->serveripaddr : IPADDR::none;
}

IPADDR tcpsock::clientaddr() const {
    const sockimpl* i = getimpl();
    // Reports the local end of the connection as getsockname gives it; none before open or on
    // failure.
    if (i == nullptr) return IPADDR::none;
    sockaddr_type sa;
    socklen_t len = sizeof(sockaddr_storage);
    if (getsockname(i->getsocket(), sa.sa(), &len) != 0) return IPADDR::none;
    return IPADDR(sa.sa(), len);
}

void tcpsock::set_SSL_conn_opts(bool load_chain, bool load_certificate, bool verify_certificate) {
    // Only stored; sslsock::open hands these to its new implementation.
    do_load_chain = load_chain;
    do_load_certificate = load_certificate;
    do_verify_certificate = verify_certificate;
}

void tcpsock::set_SSL_enc_opts(const ustring& encrypt, const ustring& encrypt_strength) {
    ssl_encrypt = encrypt;
    ssl_encrypt_strength = encrypt_strength;
}

void tcpsock::set_SSL_load_alt_cert(const ustring& dir) {
    do_load_alt_certificate = true;
    ssl_alt_cert_dir = dir;
}

void tcpsock::set_SSL_peer_name(const ustring& hostname) { ssl_peer_name = hostname; }

ustring tcpsock::status(bool verbose) const {
    const tcpsockimpl* i = impl();
    if (i == nullptr) return ustring("Not open");
    // Privilege as agreed in the handshake, after the server address and the implementation's own
    // status.
    return ustring::sprintf("%s, Priv=%d, %s", i->serveripaddr.image(true).tostr(), priv,
                            i->status(verbose).tostr());
}
