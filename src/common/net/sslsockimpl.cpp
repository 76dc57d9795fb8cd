/*
 * Runs TLS over the plain TCP socket layer. A client builds its connection from the shared context
 * in open, sets certificates, cipher level, peer record and descriptor under mut, then repeats
 * SSL_connect on a non-blocking socket. A listener hands each accepted descriptor to
 * createacceptedsocket, and the resulting object later runs SSL_accept in doprotocolhandshake.
 * sendfunc and recvfunc wrap SSL_write and SSL_read in retry loops that wait outside mut through
 * waitready and share one timeout budget per call. Every library call is preceded by
 * ERR_clear_error, so SSL_get_error classifies only that call's failure.
 */
#include "common/net/sslsockimpl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/log/debug.h"
#include "common/net/sock.h"
#include "common/net/sockaddr_type.h"
#include "common/net/sslcontext.h"
#include "common/threads/threadvar.h"

int sslsockimpl::handshakesecs = 30;

namespace {

// Wall-clock seconds for the renegotiation timer; a clock stepped backwards only postpones the
// next renegotiation, because check_for_renegotiate returns while now is below last_time plus the
// timeout.
unsigned long nowsecs() { return static_cast<unsigned long>(time(nullptr)); }

// A debug flag bit that sends error reporting to the full queue dump and turns on the session and
// server-certificate traces.
bool sslverbose() { return (debug::xflag[19] & 0x400) != 0; }

}  // namespace

// ---- construction ----------------------------------------------------------------------

sslsockimpl::sslsockimpl(int s_, const sslsockimpl& listener) : tcpsockimpl(s_, listener) {
    // Starts the renegotiation clock, with the timeout taken from renegotiate_timeout_reset (3600
    // unless changed).
    resetCounters();
}

sslsockimpl::sslsockimpl(const IPADDR& server, unsigned long bufsize_) : tcpsockimpl(server, bufsize_) {
    resetCounters();
}

sslsockimpl::sslsockimpl(unsigned port_, unsigned long bufsize_) : tcpsockimpl(port_, bufsize_) {
    resetCounters();
}

sslsockimpl::~sslsockimpl() {
    // close runs the TLS shutdown while ssl still exists; freeing it first would leave close
    // nothing to shut down.
    close();
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
}

// ---- settings -----------------------------------------------------------------------------

void sslsockimpl::set_SSL_conn_opts(bool loadchain, bool loadcert, bool verifycert) {
    // Read only when a connection is built: open passes them to load_certificate, and
    // createacceptedsocket reads the listener's values for each accepted socket, so they must be
    // set before either.
    do_load_chain = loadchain;
    do_load_certificate = loadcert;
    do_verify_certificate = verifycert;
}

void sslsockimpl::set_SSL_enc_opts(const ustring& encrypt, const ustring& encrypt_strength) {
    ssl_encrypt = encrypt;
    ssl_encrypt_strength = encrypt_strength;
}

void sslsockimpl::set_SSL_load_alt_cert(const ustring& alt_cert_dir) {
    // Setting a directory also makes open load certificates when chain and certificate loading are
    // both off; createacceptedsocket passes an empty directory instead.
    do_load_alt_certificate = true;
    ssl_alt_cert_dir = alt_cert_dir;
}

// Must come before open, which attaches peer; doprotocolhandshake clears the hostname for accepted
// connections.
void sslsockimpl::set_SSL_peer_name(const ustring& hostname) { peer.hostname = hostname; }

void sslsockimpl::set_enc_opts(SSL* s_, const ustring& encrypt, const ustring& encrypt_strength) {
    // An empty option leaves the context's setting alone; any non-empty encrypt value other than
    // "tls-sa" passes false to set_verify_peer.
    if (!encrypt.isempty()) sslcontext::set_verify_peer(nullptr, s_, encrypt == ustring("tls-sa"));
    if (!encrypt_strength.isempty()) sslcontext::set_cipher_list(nullptr, s_, encrypt_strength);
}

ustring sslsockimpl::status(bool) const {
    // The verify word reflects the process-wide sslcontext::verify flag; cipher stays empty until
    // a handshake succeeds.
    ustring res(sslcontext::verify ? "SSLVerify" : "SSL");
    if (!cipher.isempty()) res += ustring(" Cipher=") + cipher;
    return res;
}

// ---- helpers ------------------------------------------------------------------------------

SSL* sslsockimpl::newconnection() {
    SSL_CTX* c = sslcontext::gctx();
    // Null when no shared context exists, which open and createacceptedsocket report as failure.
    if (c == nullptr) return nullptr;
    SSL* s_ = SSL_new(c);
    // The context sends no close-notify and peers may not either: a peer
    // that closes reads as the end, not as an error. Frames carry their
    // lengths, so a cut frame is still caught.
    if (s_ != nullptr) SSL_set_options(s_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return s_;
}

void sslsockimpl::progress(int step) {
    // Stores the step open has reached (1 to 6) in the current thread's debug slot; the last value
    // shows how far a stalled open got.
    threaddata* td = threadvar::current();
    if (td != nullptr) td->dbval[17] = step;
}

void sslsockimpl::reporterror(const char* where) {
    // Verbose mode hands the queue to dumpErrors; otherwise only the earliest error code is logged
    // and the rest of the queue is discarded.
    if (sslverbose()) {
        dumpErrors();
    } else {
        DB->msg("%s  SSL_get_err: %d ", where, static_cast<int>(ERR_peek_error()));
        ERR_clear_error();
    }
}

bool sslsockimpl::setnbio(bool on) {
    int v = on ? 1 : 0;
    // Only the descriptor's mode changes; open and createacceptedsocket only ever turn it on, so
    // every TLS loop here relies on WANT_READ and WANT_WRITE retries.
    if (ioctl(getsocket(), FIONBIO, &v) != 0) {
        DB->error("sslsockimpl::setnb  Fatal error. Can not set to nonblocking I/O");
        return false;
    }
    return true;
}

void sslsockimpl::showerr(int ret, int sslerr, const char* where) {
    static const char* const texts[] = {"No Error",           "SSL Protocol Error",    "Want Read (try again)",
                                        "Want Write (try again)", "Want x509 lookup",  "I/O Syscall error",
                                        "Zero return (connection closed)", "Want Connect"};
    // The table follows the SSL_ERROR_* codes 0 to 7 in order; any other value, for example 8 or
    // -1, prints "Unknown Error".
    const char* text = sslerr >= 0 && sslerr < 8 ? texts[sslerr] : "Unknown Error";
    DB->msg("sslsockimpl::showerr(ret=%d, sslerr=%d) - %s (%s)", ret, sslerr, text, where);
    // Only protocol errors have their queue entries printed; for every other kind the queue is
    // just cleared.
    if (sslerr == SSL_ERROR_SSL) {
        unsigned long e;
        while ((e = ERR_get_error()) != 0) {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            DB->msg("    SSL_ERROR_SSL: %s", buf);
        }
    }
    ERR_clear_error();
}

void sslsockimpl::dumpErrors() {
    // Returns without touching the queue when the suppression bit is set or no log exists.
    if ((debug::xflag[6] & 0x20) != 0 || DB == nullptr) return;
    if (sslverbose()) DB->msg("Printing ssl error stack");
    if (ERR_peek_error() == 0) return;
    DB->msg("sslsockimpl::dumpErrors:");
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        DB->msg("   %s", buf);
    }
}

void sslsockimpl::dumpSession() {
    if (!sslverbose()) return;
    // A missing connection or session, or a failed print, logs a single failure line.
    SSL_SESSION* sess = ssl != nullptr ? SSL_get_session(ssl) : nullptr;
    if (sess == nullptr || SSL_SESSION_print_fp(stderr, sess) != 1) DB->msg("sslsockimpl::dumpSession  failure");
}

void sslsockimpl::save_server_cert(SSL* s_) {
    // get1 takes a reference on the certificate, which X509_free releases after writing.
    X509* cert = s_ != nullptr ? SSL_get1_peer_certificate(s_) : nullptr;
    if (cert != nullptr) {
        const ustring path = sslcontext::getpempath() / ustring("servercert.pem");
        sslcertificate::write_certificate(cert, path, "w");
        X509_free(cert);
        DB->msg("sslsockimpl::save_server_cert saving cert='%s'", path.tostr());
    } else {
        DB->msg("sslsockimpl::save_server_cert server cert is null");
    }
    DB->msg("sslsockimpl::save_server_cert cipher='%s'", cipher.tostr());
}

void sslsockimpl::resetCounters() {
    // renegotiate_timeout takes whatever renegotiate_timeout_reset holds at this call, so clearing
    // the reset value first (as doprotocolhandshake does) switches renegotiation off.
    sslpending = false;
    last_time = nowsecs();
    renegotiate_timeout = renegotiate_timeout_reset;
}

void sslsockimpl::check_for_renegotiate() {
    // Example: with timeout 3600 and last_time 1000, a call at 4599 returns, and one at 4600
    // requests renegotiation and moves last_time to 4600. The zero test happens before mut is
    // taken.
    if (renegotiate_timeout == 0) return;
    condscope l(mut, true);
    const unsigned long now = nowsecs();
    if (ssl == nullptr || isclosed() || now < last_time + renegotiate_timeout) return;
    ++num_renegotiates;
    last_time = now;
    SSL_renegotiate(ssl);
    DB->msg("sslsockimpl::check_for_renegotiate requesting renegotiation");
}

// ---- opening --------------------------------------------------------------------------------

bool sslsockimpl::open(const ustring& netbind) {
    // Client path: socket, initclient (the TCP connect, bounded by handshakesecs), SSL_new,
    // per-connection options, SSL_set_fd, then the handshake loop; a listener stops after
    // initserver.
    progress(1);
    const int fd = ::socket(sockaddr_type::sockaddr_family(), SOCK_STREAM, 0);
    if (fd < 0) {
        closed = true;
        return false;
    }
    // Marked close-on-exec before any other use, so a child process does not inherit it.
    closeonexec(fd);
    closed = false;
    sslcontext::check_global_context_struct("sslsockimpl::open");
    progress(2);
    if (!isclient) {
        const bool ok = initserver(fd, netbind);
        // initserver may or may not have adopted fd: if it did, close() releases it together with
        // the object's state; otherwise the raw descriptor is closed here so it is not leaked.
        if (!ok) {
            if (getsocket() == fd)
                close();
            else
                ::close(fd);
        }
        return ok;
    }

    bool expired = false;
    // initclient sets expired only when the connect ran out of time; only that case throws, and
    // other connect failures return false.
    if (!initclient(fd, serveripaddr, handshakesecs, netbind, &expired)) {
        if (getsocket() != fd) ::close(fd);
        DB->msg("sslsockimpl::open  failure");
        close();
        if (expired) {
            DB->msg("sslsockimpl::open timed out on connect");
            throw tcpsock::timeout();
        }
        return false;
    }
    progress(3);
    DB->msg("sslsockimpl::open  initclient success");
    // Left-over entries would otherwise be blamed on SSL_new by reporterror.
    ERR_clear_error();
    ssl = newconnection();
    if (ssl == nullptr) {
        reporterror("sslsockimpl::open");
        DB->error("sslsockimpl::open  SSL_new failure");
        DB->msg("sslsockimpl::open  failure");
        close();
        return false;
    }
    progress(4);
    int setrslt = 0;
    {
        condscope l(mut, true);
        if (do_load_chain || do_load_certificate || do_load_alt_certificate)
            sslcert.load_certificate(ssl, do_load_chain, do_load_certificate, do_verify_certificate,
                                     ssl_alt_cert_dir);
        set_enc_opts(ssl, ssl_encrypt, ssl_encrypt_strength);
        // The address comes from the dialled server and the hostname from set_SSL_peer_name; both
        // are in place before the first SSL_connect, so the certificate check sees them.
        peer.address = serveripaddr;
        sslcertificate::attach_peer(ssl, &peer);
        setrslt = SSL_set_fd(ssl, fd);
    }
    progress(5);
    // The handshake runs on a non-blocking socket so that a server that
    // never answers cannot hold this thread: each slice waits one second,
    // and handshakesecs slices without progress end it.
    int conrslt = 0;
    // setrslt is 1 on success; any other value skips the loop and reaches the failure report with
    // conrslt 0.
    bool ok = setrslt == 1 && setnbio(true);
    // Each one-second wait that times out costs one unit, and a successful wait does not refill
    // the budget: with 30, the thirtieth timeout ends the handshake.
    int budget = handshakesecs;
    while (ok) {
        int err;
        {
            condscope l(mut, true);
            ERR_clear_error();
            conrslt = SSL_connect(ssl);
            // SSL_get_error is read while still under mut, before another thread's call can change
            // the connection's state.
            err = conrslt == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, conrslt);
        }
        if (conrslt == 1) break;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            ok = false;
            break;
        }
        // Waits in the direction the library asked for: readable on WANT_READ, otherwise writable.
        const testsocketstatus::socketstatus st = testsocket(1, err == SSL_ERROR_WANT_READ);
        if (st == testsocketstatus::timeout) {
            if (--budget <= 0) {
                DB->msg("sslsockimpl::open timed out on SSL_connect");
                ERR_clear_error();
                close();
                // The object is closed before the throw, so the caller receives a closed socket
                // along with tcpsock::timeout.
                throw tcpsock::timeout();
            }
        } else if (st != testsocketstatus::success) {
            ok = false;
        }
    }
    progress(6);
    if (ok) {
        // cipher is recorded only on success, and status() shows it from then on.
        cipher = ustring(SSL_get_cipher_name(ssl));
        DB->msg("sslsockimpl::open  initclient success, cipher: %s", cipher.tostr());
        if (sslverbose()) save_server_cert(ssl);
        return true;
    }
    DB->msg("sslsockimpl::open  connect failure  (setrslt %d)  (conrslt %d)", setrslt, conrslt);
    reporterror("sslsockimpl::open");
    // In verbose mode the server's certificate is saved on failure too, when one was received.
    if (sslverbose()) save_server_cert(ssl);
    DB->msg("sslsockimpl::open  failure");
    close();
    return false;
}

// The new object gets a non-blocking descriptor and its own TLS connection bound to it, but no
// handshake yet. Certificate options come from the listener (this). Every failure path deletes the
// object, and its destructor runs close().
tcpsockimpl* sslsockimpl::createacceptedsocket(int s_) const {
    DB->msg("sslsockimpl::createacceptedsocket");
    sslcontext::check_global_context_struct("sslsockimpl::accept");
    sslsockimpl* c = new sslsockimpl(s_, *this);
    if (!c->setnbio(true)) {
        delete c;
        return nullptr;
    }
    ERR_clear_error();
    c->ssl = newconnection();
    if (c->ssl == nullptr) {
        DB->msg("sslsockimpl::createacceptedsocket SSL_new failed");
        ERR_clear_error();
        delete c;
        return nullptr;
    }
    if (SSL_set_fd(c->ssl, s_) != 1) {
        DB->msg("sslsockimpl::createacceptedsocket SSL_set_fd failed: SSL_get_err: %d",
                static_cast<int>(ERR_peek_error()));
        ERR_clear_error();
        delete c;
        return nullptr;
    }
    if (do_load_chain || do_load_certificate)
        c->sslcert.load_certificate(c->ssl, do_load_chain, do_load_certificate, do_verify_certificate, ustring());
    return c;
}

bool sslsockimpl::doprotocolhandshake() {
    if (ssl == nullptr) return false;
    {
        condscope l(mut, true);
        // The peer record is rebuilt from the accepted client's address, with port 0 and no
        // hostname, replacing whatever the object held before SSL_accept can consult it.
        peer.address = IPADDR(clientipaddr, 0);
        peer.hostname = ustring();
        sslcertificate::attach_peer(ssl, &peer);
        SSL_set_accept_state(ssl);
    }
    // Every attempt, including the first and any that follow WANT_WRITE, is preceded by a wait for
    // readability; the budget counts timed-out waits as in open.
    int budget = handshakesecs;
    for (;;) {
        // errno starts at 0 each round, so the value logged on failure comes from this round's
        // calls.
        errno = 0;
        const testsocketstatus::socketstatus st = testsocket(1, true);
        if (st == testsocketstatus::timeout) {
            if (--budget <= 0) {
                DB->msg("sslsockimpl::doprotocolhandshake timed out on SSL_accept");
                throw tcpsock::timeout();
            }
            continue;
        }
        if (st != testsocketstatus::success) return false;
        int ret, err, e;
        {
            condscope l(mut, true);
            ERR_clear_error();
            ret = SSL_accept(ssl);
            e = errno;
            err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
            if (ret == 1) {
                cipher = ustring(SSL_get_cipher_name(ssl));
                // An accepted connection never renegotiates.
                renegotiate_timeout_reset = 0;
                resetCounters();
                return true;
            }
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        DB->msg("sslsockimpl::doprotocolhandshake SSL_accept ERROR! sslret=%d sslerr=%d errno=%d(%s)", ret, err, e,
                strerror(e));
        showerr(ret, err, "doprotocolhandshake");
        return false;
    }
}

// ---- transfers ------------------------------------------------------------------------------

int sslsockimpl::waitready(bool forread, int timeoutsecs, int& budget, const char* who) {
    for (;;) {
        // With timeoutsecs zero or below, the loop waits without limit and ends only on readiness,
        // close or error. Example: timeoutsecs 5 throws on the fifth timed-out wait of one
        // transfer.
        if (isclosed() || ssl == nullptr) return 0;
        const testsocketstatus::socketstatus st = testsocket(1, forread);
        if (st == testsocketstatus::timeout) {
            if (timeoutsecs > 0 && --budget <= 0) throw tcpsock::timeout();
            continue;
        }
        if (st == testsocketstatus::closed) return 0;
        if (st == testsocketstatus::error) {
            const int e = errno;
            DB->msg("sslsockimpl::%s ERROR in testsocket() ret=%d errno=%d", who, st, e);
            if (isautoclose) close();
            // close() may change errno, so the wait's error is restored for the caller.
            errno = e;
            return -1;
        }
        return 1;
    }
}

int sslsockimpl::sendfunc(const void* buf, unsigned len, int timeoutsecs) {
    int budget = timeoutsecs;
    for (;;) {
        // The wait is repeated before each SSL_write attempt with the same budget, so a write held
        // up by WANT_READ or WANT_WRITE still times out.
        const int ready = waitready(false, timeoutsecs, budget, "sendfunc");
        if (ready <= 0) return ready;
        int ret, err, e;
        {
            condscope l(mut, true);
            ERR_clear_error();
            ret = SSL_write(ssl, buf, static_cast<int>(len));
            e = errno;
            err = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
        }
        if (ret > 0) return ret;
        if (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        DB->msg("sslsockimpl::sendfunc SSL_write ERROR! ret=%d sslerr=%d errno=%d", ret, err, e);
        showerr(ret, err, "sendfunc");
        if (isautoclose) close();
        errno = e;
        // A result of 0 becomes -1, so a failure is always negative and 0 keeps meaning a closed
        // socket.
        return ret < 0 ? ret : -1;
    }
}

int sslsockimpl::recvfunc(void* buf, unsigned len, int timeoutsecs, IPADDR&) {
    int budget = timeoutsecs;
    for (;;) {
        // sslpending means the last read left decrypted bytes inside the library; the socket can
        // then be idle even though data is ready. from is never written.
        if (isclosed() || ssl == nullptr) return 0;
        if (!sslpending) {
            // Bytes the library already holds need no wait on the socket.
            const int ready = waitready(true, timeoutsecs, budget, "recvfunc");
            if (ready <= 0) return ready;
        }
        int ret, err, e;
        {
            condscope l(mut, true);
            ERR_clear_error();
            ret = SSL_read(ssl, buf, static_cast<int>(len));
            e = errno;
            err = ret > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, ret);
            // Set under mut right after the read, so the next call knows whether to skip the
            // socket wait.
            sslpending = ret > 0 && SSL_pending(ssl) > 0;
        }
        if (ret > 0) return ret;
        // ZERO_RETURN is the peer's close-notify; because newconnection sets
        // SSL_OP_IGNORE_UNEXPECTED_EOF, a bare TCP close arrives the same way.
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
        DB->msg("sslsockimpl::recvfunc SSL_read ERROR! ret=%d sslerr=%d errno=%d", ret, err, e);
        showerr(ret, err, "recvfunc");
        if (isautoclose) close();
        errno = e;
        return ret < 0 ? ret : -1;
    }
}

// ---- closing ----------------------------------------------------------------------------------

void sslsockimpl::close() {
    {
        condscope l(mut, true);
        // Skipped when there is no connection, the socket is already closed, or a debug flag bit
        // turns the TLS shutdown off.
        if (ssl != nullptr && !isclosed() && (debug::xflag[13] & 0x80) == 0) {
            sslcontext::check_global_context_struct("sslsockimpl::close");
            int rslt = 0;
            int retry = 0;
            // SSL_shutdown returns 0 after sending close-notify while the peer's has not arrived;
            // each retry waits up to one second for readability. 1 means both sides are done, and
            // a negative result stops the attempts at once.
            for (; retry < 10; ++retry) {
                ERR_clear_error();
                rslt = SSL_shutdown(ssl);
                if (rslt != 0) break;
                DB->msg("sslsockimpl::close  waiting for peer shutdown (retry=%d)", retry);
                testsocket(1, true);
            }
            // Anything but 1 is only logged; the TCP close follows in every case.
            if (rslt != 1)
                DB->msg("sslsockimpl::close  SSL shutdown error rslt=%d, retry=%d, SSL_get_err=%d", rslt, retry,
                        SSL_get_error(ssl, rslt));
            ERR_clear_error();
        }
    }
    // The plain close runs after mut is released.
    tcpsockimpl::close();
}
