// The TLS implementation of a TCP socket. A client connects and completes
// the TLS handshake in open; a listener only listens, and each connection
// it accepts becomes a new object whose server handshake runs in
// doprotocolhandshake. Every connection comes from the one process-wide
// context (sslcontext.h); the certificate, chain and verification of a
// single connection are set through set_SSL_conn_opts, set_SSL_enc_opts and
// set_SSL_load_alt_cert before open.
//
// The peer is checked against what was dialled: a client attaches its
// server's address and, when a name was dialled (set_SSL_peer_name), that
// name; an accepted connection attaches its client's address. The record
// lives in this object, so it outlives every handshake of the connection.
//
// Both handshakes wait for the peer in 1-second slices and give up after
// `handshakesecs` slices without progress, throwing tcpsock::timeout; the
// client's connect has the same budget. A peer that closes without a
// close-notify reads as the end of the connection (frames carry their
// lengths, so a cut frame is still seen as one).
//
// Threads: one thread may send while another receives. Every call on the
// TLS connection is made under `mut`; the readiness waits are made outside
// it, so a reader waiting for data does not hold up a writer.
#pragma once

#include <openssl/ssl.h>

#include "common/memory/safepool.h"
#include "common/net/sockimpl.h"
#include "common/net/sslcertificate.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"

class sslsockimpl : public tcpsockimpl {
public:
    // ---- construction ----
    // An accepted descriptor of `listener` (no TLS connection yet).
    sslsockimpl(int s, const sslsockimpl& listener);
    // A client of `server`.
    sslsockimpl(const IPADDR& server, unsigned long bufsize);
    // A listener on `port`.
    sslsockimpl(unsigned port, unsigned long bufsize);
    // Closes, then frees the TLS connection.
    ~sslsockimpl() override;

    // ---- the kind's operations ----
    bool is_ssl() const override { return true; }
    // Client: socket, connect, TLS handshake; false on failure (closed).
    // Throws tcpsock::timeout when the connect or the handshake runs out of
    // its budget. Listener: socket and bind.
    bool open(const ustring& netbind) override;
    // An orderly TLS shutdown (up to 10 attempts), then the plain close.
    void close() override;
    // The server handshake of an accepted connection. False when it fails
    // or the peer goes; throws tcpsock::timeout when the budget runs out.
    bool doprotocolhandshake() override;
    // "SSL" or "SSLVerify", then " Cipher=" and the cipher when known.
    ustring status(bool verbose) const override;
    void set_SSL_conn_opts(bool loadchain, bool loadcert, bool verifycert) override;
    void set_SSL_enc_opts(const ustring& encrypt, const ustring& encrypt_strength) override;
    void set_SSL_load_alt_cert(const ustring& alt_cert_dir) override;
    void set_SSL_peer_name(const ustring& hostname) override;
    // A new object for the accepted descriptor with its TLS connection, or
    // null (the descriptor is then closed).
    tcpsockimpl* createacceptedsocket(int s) const override;
    // One TLS write of len bytes; 0 when closed; throws tcpsock::timeout
    // after timeoutsecs (>= 1) one-second waits without writability.
    int sendfunc(const void* buf, unsigned len, int timeoutsecs) override;
    // One TLS read; 0 when the peer closed; throws as sendfunc.
    int recvfunc(void* buf, unsigned len, int timeoutsecs, IPADDR& from) override;

    // ---- helpers ----
    // Per-connection verification ("tls-sa" verifies) and cipher level.
    static void set_enc_opts(SSL* ssl, const ustring& encrypt, const ustring& encrypt_strength);
    bool setnbio(bool on);
    // Traces the library's classification of a failure, and its queue.
    void showerr(int ret, int sslerr, const char* where);
    void dumpErrors();
    void dumpSession();
    void save_server_cert(SSL* ssl);
    void resetCounters();
    void check_for_renegotiate();

    // How many 1-second waits without progress a handshake (and a client's
    // connect, in seconds) may take: 30; tests shorten it.
    static int handshakesecs;

    // ---- fields ----
    mtex mut{false};
    SSL* ssl = nullptr;  // owned
    bool sslpending = false;
    int num_renegotiates = 0;
    ustring cipher;
    unsigned long renegotiate_timeout = 0;
    unsigned long renegotiate_timeout_reset = 3600;
    unsigned long last_time = 0;
    sslcertificate sslcert;
    bool do_load_chain = false;
    bool do_load_certificate = false;
    bool do_load_alt_certificate = false;
    bool do_verify_certificate = false;
    ustring ssl_encrypt;
    ustring ssl_encrypt_strength;
    ustring ssl_alt_cert_dir;
    // What the certificate check compares the peer with.
    sslpeer peer;

private:
    // A new TLS connection from the shared context, or null.
    static SSL* newconnection();
    void reporterror(const char* where);
    void progress(int step);
    // Waits in 1 s steps until the socket is ready for a read or a write:
    // 1 when it is, 0 when it is closed, -1 on an error (closing it when it
    // closes itself). A positive timeoutsecs bounds the wait through budget,
    // which one transfer's waits share, and throws tcpsock::timeout.
    int waitready(bool forread, int timeoutsecs, int& budget, const char* who);

    PN_POOLED_ALLOC_TAG(sslsockimpl, "sslsockimpl")
};
