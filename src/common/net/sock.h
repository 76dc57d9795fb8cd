// Sockets: the counted socket objects that every network user holds through
// the handle `tcpsockp`. A socket object carries the address, buffer sizes,
// privilege and kind of a connection and hands the system calls to its
// implementation (sockimpl.h: `tcpsockimpl`, or `sslsockimpl` for TLS).
//
// The accept handshake: a listener made by createserver runs, on every
// connection it accepts, a 4-byte exchange before handing the connection
// out. The client sends its connect word (its privilege, the buffer size it
// wants the server to use, whether it takes compressed messages); the
// server answers with its accept word (message version 13, compression and
// the new checksum always, and whether it scrambles storage-server
// messages). Both words are sent as 4 raw bytes in host byte order. A peer
// that sends nothing within `versionwaitsecs` is dropped and the listener
// accepts the next one. Raw listeners and clients (createraw...) skip the
// exchange.
//
// The privilege of an accepted socket is what its peer claimed: nothing is
// granted on its strength. A listener that must only serve this host passes
// a `loopback_bouncer` to accept.
//
// The socket library (libinit) starts once per process before any socket is
// opened: the storage-server code table, then the TLS context when the
// transport asks for TLS, then the SIGALRM and SIGPIPE handlers.
//
// Storage-server messages travel one to a frame (sockmessage.cpp): on TCP a
// 4-byte length L, then the head (16 bytes), the body (40), the extra
// header (38, only with MSGFLAG_EXTRA), the data and 0 to 3 zero pad bytes
// that make the data a whole number of words (their count in bits 18-19 of
// the body's flags); over UDP the same bytes without the length form one
// datagram. The head's check word is a CRC-32 of what follows it (with
// `usecrc` on a connection that does not scramble), or the check word of
// the word scrambler on a scrambling connection. A receiving socket learns
// from the peer's first frame whether the peer scrambles. Scrambling is
// legacy framing, not protection.
//
// Threads: one thread may send while another receives on the same socket
// (the implementation's locks serialise senders and receivers). close() may
// come from another thread while one is blocked in accept or a receive,
// which then returns with a failure. The implementation pointer is only
// replaced atomically, at destruction.
#pragma once

#include <cstddef>

#include "common/log/uexception.h"
#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/net/sockimpl.h"
#include "common/net/socktype.h"
#include "common/strings/ustring.h"

class fileref;
class message;
class munge;
class tcpsock;
class sslsockimpl;

typedef refcounter<tcpsock> tcpsockp;
typedef uint32_t tmessagesize;

class sock : public countptr {
public:
    // ---- types ----
    // A fixed type: the peer's nibble is stored before it is checked.
    enum sockpriv : int {
        SOCKPRIV_NORMAL = 0,
        SOCKPRIV_MAINT = 1,
        SOCKPRIV_MAINTEXPERT = 2,
        SOCKPRIV_FROMTUNNEL = 3,
        SOCKPRIV_FROMSAMCONN = 4,
        SOCKPRIV_FROMSAMRECV = 5,
        SOCKPRIV_LAST = 6,
    };

    class sockstats {
    public:
        safedouble msgs_sent;
        safedouble msgs_received;
        safedouble bytes_sent;
        safedouble bytes_received;

        PN_POOLED_ALLOC(sockstats)
    };

    // ---- construction ----
    explicit sock(tsocktype kind);
    // Frees the word scrambler; with statistics traces the bytes moved.
    ~sock() override;

    // ---- the kind's operations ----
    virtual bool open() = 0;
    virtual void close() = 0;
    // True without implementation.
    virtual bool isclosed() const;
    // The implementation's image, or "unopened tcp" / "unopened udp".
    virtual ustring image() const;
    virtual sockimpl* getimpl() const = 0;

    // ---- state ----
    bool is_ssl() const;
    bool ismunge() const;
    bool isusecrc() const;
    // The peer (accepted), the server (client), the port (listener).
    const IPADDR& addr() const { return ipaddr; }
    tsocktype type() const { return socktype; }
    // What the peer claimed in its connect word; grants nothing.
    sockpriv getpriv() const { return priv; }
    bool iscompressionallowed() const { return compressionallowed; }
    // Clears auto-close here and in the implementation: a receive that sees
    // the end then leaves the socket open.
    void disable_autoclose();

    // ---- settings on the implementation (verified to exist) ----
    void setmunge(bool on);
    void setusecrc(bool on);
    void setsinglesender(bool on);
    void setsinglereceiver(bool on);

    // ---- storage-server messages (sockmessage.cpp) ----
    // One message as one frame; true when all of it went out. Data above
    // the size limit is compressed first when the handshake allowed it
    // (the message then holds its compressed data); data that stays above
    // the limit is refused.
    bool send(message& m, int timeoutsecs);
    // The next message. A failed receipt is a message whose body's `kind`
    // says why: 2 check word or pad count wrong, 4 frame too short or
    // receive failure, 5 closed, 10 interrupted; kinds 2 and 4 also carry
    // MSGFLAG_RECVERROR and the response MSG_ERR_RECVFAILED. A wait
    // longer than timeoutsecs (TCP) throws tcpsock::timeout.
    message recv(int timeoutsecs);
    // One length-prefixed buffer without a message header (TCP only).
    bool send_raw(const fileref& buf, int timeoutsecs);
    // The next such buffer; empty on failure.
    fileref recv_raw(int timeoutsecs);
    // Compresses the data of a message about to be sent when the handshake
    // allowed it, it is not compressed yet and it exceeds the socket's data
    // limit (the message library's when 0); datasize becomes the new size.
    void checkcompression(message& m, fileref& data, int& datasize);

    // ---- waiting on several sockets ----
    typedef std::vector<sock*> vect;
    // The first of the listed sockets (and this one) that has something to
    // read, or whose peer hung up; null after timeoutsecs (<= 0: no limit)
    // or when none of them is open.
    sock* waitreadable(const vect& list, int timeoutsecs);

    // ---- the socket library ----
    // Ensures descriptors 0 to 2 are open (/dev/null), builds the message
    // code table, starts the TLS context when `encrypt` asks for TLS
    // ("tls", "tls-sa", "sslverify", any "ssl..." or "tls..."; a ":cipher"
    // suffix is dropped with a warning) and installs the SIGALRM and SIGPIPE
    // handlers. 0, or the TLS start's failure (167).
    static int libinit(const ustring& encrypt, const ustring& pemdir, const ustring& encrypt_strength,
                       bool userecursivemutex);
    static void libterm();
    // SIGPIPE gets a handler that only installs itself again: writing to a
    // closed connection never ends the process.
    static void catchSIGPIPE();
    // Installs a SIGALRM handler that does nothing, with an empty mask and
    // without SA_RESTART, so that a SIGALRM sent to one thread (the connect
    // watchdog, threadbase::kick) ends that thread's blocking system call
    // with EINTR instead of killing the process.
    static void catchSIGALRM();

    // TCP_NODELAY on new sockets when false ("nagle" option).
    static bool nagle;
    static bool show_stats;

    // ---- fields ----
    sockstats* stats;  // &istats when statistics were on at construction
    sockstats istats;
    IPADDR ipaddr;
    size_t bufsize;      // 0 = the default (60000)
    size_t servbufsize;  // what a client asks the server to use
    sockpriv priv;
    bool isautoclose;
    tsocktype socktype;
    bool istcp;
    munge* key;  // the word scrambler
    bool m_bMungeSampled;
    bool compressionallowed;
    tmessagesize maxmessagedatasize;  // 0 = the message library's limit

private:
    sockimpl* implforsetting() const;

public:
    PN_POOLED_ALLOC(sock)
};

class tcpsock : public sock {
public:
    // ---- the handshake words ----
    enum connectflags : unsigned {
        MSG_CONNECT_PRIV = 0x0000000F,
        MSG_CONNECT_UNUSED = 0x003FFFF0,
        MSG_CONNECT_MULTIPART = 0x00400000,
        MSG_CONNECT_COMPRESSION = 0x00800000,
        MSG_CONNECT_BUFSIZE = 0xFF000000,
    };
    enum acceptflags : unsigned {
        MSG_ACCEPT_VERSION = 0x000000FF,
        MSG_ACCEPT_UNUSED = 0x07FFFF00,
        MSG_ACCEPT_MULTIPART = 0x08000000,
        MSG_ACCEPT_COMPRESSION = 0x10000000,
        MSG_ACCEPT_NEW_CHKSUM = 0x20000000,
        MSG_ACCEPT_NO_ENCRYPT = 0x40000000,
        MSG_ACCEPT_NO_CRC = 0x80000000,
    };
    // The message version both ends speak.
    static constexpr int messageversion = 13;
    // The server's answer to an admitted client on a scrambling connection
    // (bytes 0d 00 00 30); a connection that does not scramble adds
    // MSG_ACCEPT_NO_ENCRYPT (0x7000000d).
    static constexpr unsigned acceptword = messageversion | MSG_ACCEPT_COMPRESSION | MSG_ACCEPT_NEW_CHKSUM;

    // ---- types ----
    // An admission policy for accept.
    class accept_bouncer {
    public:
        virtual ~accept_bouncer() {}
        // Admit a peer from this address?
        virtual bool allow(IPADDR& addr) = 0;
        // Admit a peer that claims this privilege?
        virtual bool allow(sock::sockpriv priv) = 0;
        // Called with the peer's address after its handshake timed out.
        virtual void addblacklist(const tipaddr& addr) = 0;
    };

    // Admits peers on this host only: 127.0.0.0/8 (plain or IPv4-mapped)
    // and ::1. Privileges are not looked at.
    class loopback_bouncer : public accept_bouncer {
    public:
        bool allow(IPADDR& addr) override;
        bool allow(sock::sockpriv priv) override;
        void addblacklist(const tipaddr& addr) override;
    };

    // A receive or handshake that waited too long (or whose wait failed).
    class timeout : public named_exception {
    public:
        timeout() : named_exception(ustring("tcp timeout")) {}
        ~timeout() override {}

        PN_POOLED_ALLOC_TAG(timeout, "timeout")
    };

    // ---- construction ----
    // A client of `server`.
    tcpsock(tsocktype kind, const IPADDR& server, bool do_chkver, size_t bufsize, size_t servbufsize);
    // A listener on `port` (0: the system picks one; addr() tells it after
    // open).
    tcpsock(tsocktype kind, unsigned port, bool do_chkver, size_t bufsize);
    // An accepted connection (kind ssl when the implementation is TLS); the
    // socket owns the implementation.
    tcpsock(tcpsockimpl* impl, bool do_chkver);
    // Swaps the implementation out, closes and deletes it.
    ~tcpsock() override;

    // ---- factories (null for kinds other than tcp and ssl) ----
    // Listeners that run the accept handshake.
    static tcpsock* createserver(tsocktype kind, unsigned port, size_t bufsize);
    static tcpsockp createserverp(tsocktype kind, unsigned port, size_t bufsize);
    // Listeners without it.
    static tcpsock* createrawserver(tsocktype kind, unsigned port, size_t bufsize);
    static tcpsockp createrawserverp(tsocktype kind, unsigned port, size_t bufsize);
    // Clients that run the handshake's client side in open (a TLS client
    // asks for no server buffer size). Null once the run stage has left
    // running.
    static tcpsock* createclient(tsocktype kind, const IPADDR& server, size_t bufsize, size_t servbufsize);
    static tcpsockp createclientp(tsocktype kind, const IPADDR& server, size_t bufsize, size_t servbufsize,
                                  double conntimeout, const ustring& encrypt, const ustring& encrypt_strength);
    // Clients without it.
    static tcpsock* createrawclient(tsocktype kind, const IPADDR& server, size_t bufsize);
    static tcpsockp createrawclientp(tsocktype kind, const IPADDR& server, size_t bufsize);

    // ---- opening ----
    bool open() override { return open(ustring()); }
    // Creates the implementation, opens it (connect, or bind for a
    // listener; `netbind` names a local address, empty for any), learns the
    // local address when the port was 0 or netbind was given, then (client
    // with the handshake) chkver(13).
    virtual bool open(const ustring& netbind);
    // As open, but a listener's display address is the wildcard address
    // rather than this host's first address (no resolver call).
    virtual bool open2(ustring netbind);
    virtual bool listen(int backlog);

    // ---- accepting (listeners) ----
    // The next connection that passes the bouncer (when given) and the
    // handshakes, owned by the caller; null when the listener was closed or
    // accepting failed. Connections that fail or time out in the handshake
    // are dropped and the next one is accepted; so are addresses the
    // bouncer refuses. With deferhandshake the connection is returned
    // before any handshake (the caller runs doaccepthandshake).
    virtual tcpsock* accept(IPADDR& addr, accept_bouncer* bouncer, bool deferhandshake);
    virtual tcpsockp acceptp(IPADDR& addr, accept_bouncer* bouncer, bool deferhandshake);
    // The protocol handshake (TLS), then the version handshake.
    bool doaccepthandshake(accept_bouncer* bouncer);
    bool doprotocolhandshake();

    // ---- the version handshake ----
    // Client side: sends the connect word, waits up to replywaitsecs for
    // the answer and checks its version. A refusal (version 0) pauses
    // bouncepausesecs before reporting failure.
    bool chkver(int testversion);
    bool sendversion(int word);
    // The peer's 4-byte word (buffered receive, waiting up to
    // versionwaitsecs: longer throws tcpsock::timeout); -1 on failure; 0
    // without the handshake.
    int recvversion();

    // ---- raw transfer (no framing) ----
    // len when all went out; -1 for bad arguments or a socket that stayed
    // unwritable for timeoutsecs (0: no limit); 0 or negative when the
    // connection failed.
    int sendbytes(const void* data, int len, int timeoutsecs);
    // Exactly len bytes into data, nothing beyond: len, 0 when the
    // connection ended, negative on failure, -1 for bad arguments. A wait
    // for the next bytes longer than timeoutsecs (>= 1) throws
    // tcpsock::timeout.
    int recvbytes(void* data, int len, int timeoutsecs);
    // As recvbytes, the bytes as a slice of the receive buffer.
    int recvfileref(fileref& data, int len, int timeoutsecs);
    // 0 seconds waits without limit.
    bool waitreadable(unsigned secs);
    using sock::waitreadable;
    bool waitwriteable(unsigned secs);

    // ---- closing and state ----
    void close() override;
    // Abortive close: the peer gets a reset.
    virtual void reset();
    sockimpl* getimpl() const override;
    IPADDR serveraddr() const;
    // The local address (getsockname); none without implementation.
    IPADDR clientaddr() const;
    bool isclientside() const { return isclient; }
    bool ishandshakecompleted() const { return handshakecompleted; }
    void sethandshakecompleted(bool b) { handshakecompleted = b; }
    void setconntimeout(double seconds) { conntimeout = seconds; }
    // TLS choices for the next open of an sslsock.
    void set_SSL_conn_opts(bool load_chain, bool load_certificate, bool verify_certificate);
    void set_SSL_enc_opts(const ustring& encrypt, const ustring& encrypt_strength);
    void set_SSL_load_alt_cert(const ustring& dir);
    // The host name a TLS client dialled (its certificate must name it);
    // leave empty when an address was dialled.
    void set_SSL_peer_name(const ustring& hostname);
    // "Not open", or "%s, Priv=%d, %s": server address, privilege, the
    // implementation's status.
    ustring status(bool verbose) const;

    // ---- port ranges ----
    // The first port from firstport on (numports of them) on which nothing
    // at addr accepts a connection: a refused connect. A port whose probe
    // fails otherwise is reported and skipped. -1 when none is.
    static int getserverportfromrange(ustring addr, int firstport, int numports);
    // A client connected (with the handshake) to the first server that
    // answers on port to port + numports - 1, starting at a random one of
    // them; null when none does.
    static tcpsock* createclientfromrange(tsocktype kind, const ustring& addr, unsigned port, int numports);
    static tcpsockp createclientfromrangep(tsocktype kind, const ustring& addr, unsigned port, int numports);

    // ---- long waits (tests shorten them) ----
    static int versionwaitsecs;  // a connect word after accept: 30
    static int replywaitsecs;    // the accept word after connect: 120
    static int bouncepausesecs;  // after a refusal: 30

    // ---- fields ----
    bool do_load_chain;
    bool do_load_certificate;
    bool do_verify_certificate;
    bool do_load_alt_certificate;
    ustring ssl_encrypt;
    ustring ssl_encrypt_strength;
    ustring ssl_alt_cert_dir;
    ustring ssl_peer_name;
    bool isclient;
    double conntimeout;
    bool do_chkver;
    bool handshakecompleted;

protected:
    // Installs a new implementation in place of the current one (deleted).
    void installimpl(tcpsockimpl* n);
    tcpsockimpl* impl() const { return __atomic_load_n(&impl_, __ATOMIC_ACQUIRE); }
    // The local address into ipaddr; false when getsockname fails.
    bool storelocaladdress();

private:
    void createimpl(bool resolve);
    bool doplenorhandshake(accept_bouncer* bouncer);
    bool checksendrecv(const char* funcname, bool nodata, const void* data, int len, int timeoutsecs) const;

    tcpsockimpl* impl_;  // owned; swapped atomically

    PN_POOLED_ALLOC_TAG(tcpsock, "tcpsock")
};

// A datagram socket. Its messages are always scrambled: the gather path of
// a send is for TCP only.
class udpsock : public sock {
public:
    udpsock(unsigned port, size_t bufsize, bool broadcast_);
    // Closes and deletes the implementation.
    ~udpsock() override;

    // The implementation's port (the one bound); 0 before opening.
    virtual unsigned port() const;
    // Creates the implementation and binds it (netbind: a local address,
    // empty for any).
    virtual bool open(const ustring& netbind);
    bool open() override { return open(ustring()); }
    void close() override;
    sockimpl* getimpl() const override { return impl; }

    bool broadcast;
    udpsockimpl* impl;  // owned

    PN_POOLED_ALLOC_TAG(udpsock, "udpsock")
};

// Debug lines of one message: "send" or "recv" as `which`, the peer
// without port. Every message with bit 0x1 of debug word 1; with bit 0x2
// those whose hash is zero (but HASH_IS_PRESENT).
void tracemessage(const message& m, const char* which, IPADDR& peer);

class sslsock : public tcpsock {
public:
    sslsock(const IPADDR& server, size_t bufsize, bool do_chkver);
    sslsock(unsigned port, size_t bufsize, bool do_chkver);
    explicit sslsock(sslsockimpl* impl);

    // Builds a new TLS implementation with this socket's TLS choices and
    // opens it: a client connects and completes the TLS handshake within
    // sslsockimpl::handshakesecs (longer throws tcpsock::timeout).
    bool open(const ustring& netbind) override;
    using tcpsock::open;

    PN_POOLED_ALLOC_TAG(sslsock, "sslsock")
};
