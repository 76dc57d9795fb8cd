// Socket implementations: the objects that make the system calls for the
// socket objects of sock.h. `sockimpl` holds what every kind shares (the
// descriptor, buffer sizes, the scrambling and CRC switches, closing);
// `tcpsockimpl` is a TCP connection or listener: connect with an optional
// watchdog, bind and listen, accept, a buffered and an unbuffered receive,
// framed and raw sends under a send lock, and the abortive reset. The TLS
// kind (sslsockimpl.h) derives from it and replaces `sendfunc`, `recvfunc`
// and the protocol handshake.
//
// Descriptor 0 means "none" throughout (sock::libinit keeps descriptors 0 to
// 2 open, so a socket never gets number 0).
//
// Frames on the wire: a 4-byte length in host byte order (little-endian on
// x86-64), then that many bytes. A received length is checked against the
// storage-server library's message size limit before anything is read.
//
// Time-outs are whole seconds; 0 (for transfers any value below 1) means no
// limit. Only a receive's wait throws (`tcpsock::timeout`); everything else
// reports failure by its result and a trace line.
//
// Threads: sends are serialised by `sendmut`, receives by `recvmut` (unless
// a single sender or receiver was declared); a send and a receive may run
// at once. `closed` is atomic and close() may come from any thread: a
// thread blocked in accept or a receive then returns with a failure or 0.
// The descriptor is handed over under `closedmutex` and closed once.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "common/containers/univtypes.h"
#include "common/files/fileref.h"
#include "common/memory/ortle.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/time/datetime.h"

class iovector;
class tcpsockimpl;

typedef unsigned short tportid;

class testsocketstatus {
public:
    enum socketstatus {
        error = -2,
        closed = -1,
        timeout = 0,
        success = 1,
    };
};

class sockimpl {
public:
    typedef std::vector<sockimpl*> vect;

    // ---- construction ----
    sockimpl(unsigned port, size_t bufsize);
    virtual ~sockimpl();
    sockimpl(const sockimpl&) = delete;
    sockimpl& operator=(const sockimpl&) = delete;

    // ---- the kind's operations ----
    virtual bool is_ssl() const { return false; }
    virtual bool open(const ustring& netbind) = 0;
    // Takes the descriptor (under closedmutex), stores 0 and closes it.
    virtual void close();
    virtual bool isclosed() const = 0;
    virtual ustring image() const = 0;
    // The transfers a kind lacks fail the verification "false".
    virtual int send(const void* p, int size, int timeoutsecs);
    virtual int sendto(const void* p, int size, const IPADDR& to);
    virtual int sendmsg(iovector& iov, int timeoutsecs);
    virtual int recvfrom(fileref& space, int timeoutsecs, IPADDR& from);
    virtual bool listen(int backlog);
    virtual tcpsockimpl* accept(IPADDR& peer);
    // The protocol handshake after an accept (TLS); none here.
    virtual bool doprotocolhandshake() { return true; }
    virtual ustring status(bool verbose) const;
    // Per-connection TLS choices; plain kinds ignore them.
    virtual void set_SSL_conn_opts(bool loadchain, bool loadcert, bool verifycert);
    virtual void set_SSL_enc_opts(const ustring& encrypt, const ustring& encrypt_strength);
    virtual void set_SSL_load_alt_cert(const ustring& alt_cert_dir);
    // The name dialled, for the TLS peer check; plain kinds ignore it.
    virtual void set_SSL_peer_name(const ustring& hostname);
    // The implementation for a descriptor this listener accepted.
    virtual tcpsockimpl* createacceptedsocket(int s) const;

    // ---- descriptor set-up ----
    // Stores s, sets the buffer sizes and SO_REUSEADDR. False for s 0 or a
    // failing SO_REUSEADDR.
    bool initsock(int s);
    // Receive, then send buffer to `size` (60000 for 0). Always true.
    bool changebufsize(size_t size);
    // One buffer (SO_RCVBUF or SO_SNDBUF as `which`); the largest size_t
    // only reports the system default. Shortfalls are traced, never fatal.
    bool setbufsize(int which, size_t size, const char* name);
    // Binds s to the port (host order) and the local address `netbind`
    // names (any when empty or not resolvable); bind's result.
    int bindSocket(int s, unsigned port, const ustring& netbind);
    // initsock and bind for listening.
    bool initserver(int s, const ustring& netbind);
    // initsock, optional local bind and the connect; with `timeout` not 0 a
    // watchdog (socktimer) ends a connect that takes longer, and `expired`
    // (when given) tells whether it did.
    bool initclient(int s, const IPADDR& server, double timeout, const ustring& netbind, bool* expired = nullptr);
    static void closeonexec(int fd);

    // ---- waiting ----
    // One poll for reading or writing, repeated on EINTR and EAGAIN.
    testsocketstatus::socketstatus testsocket(unsigned secs, bool isread);
    // secs 0 waits without limit (in 60-second polls); true when ready.
    bool waitforsocket(unsigned secs, bool isread);
    // The first of the implementations that can be read (or whose peer
    // hung up); timeoutsecs <= 0 waits without limit. Null after the time,
    // when the wait fails, or when no entry has a descriptor the system
    // knows.
    static sockimpl* waitreadable(vect& list, int timeoutsecs);
    // One wait of at most timeoutsecs for reading (isread) or writing.
    // Entries whose descriptor is invalid are left out of the wait; null
    // after the time or when nothing is left to wait on. `failed` (when
    // given) tells a failed wait from a time-out.
    static sockimpl* testsockets(vect& list, unsigned timeoutsecs, bool isread, bool* failed = nullptr);

    // ---- getters ----
    int getsocket() const { return __atomic_load_n(&s, __ATOMIC_ACQUIRE); }
    tportid getport() const { return port; }
    size_t getbufsize() const { return bufsize; }

    // ---- the socket library ----
    // Without usessl 0; else the TLS context's start (sslcontext::libinit)
    // with the PEM directory ("." when empty): 0 or 167.
    static int libinit(bool usessl, bool verify, const ustring& encrypt_strength, const ustring& pemdir,
                       bool userecursivemutex);
    static void libterm();

    // ---- fields ----
    bool isautoclose;      // a receive that sees the end closes the socket
    int s;                 // the descriptor; 0 = none
    tportid port;
    size_t bufsize;        // 0 = 60000
    bool munging;          // storage-server messages scrambled
    bool usecrc;           // storage-server messages carry a CRC-32
    bool singlereceiver;   // one receiving thread: receives unlocked
    bool singlesender;     // one sending thread: sends unlocked
    mtex closedmutex;

    PN_POOLED_ALLOC(sockimpl)
};

// The poll entries of a wait on several implementations, all asking for the
// same events.
class pfdvect {
public:
    pfdvect(const sockimpl::vect& list, short events_);
    ~pfdvect();
    pfdvect(const pfdvect&) = delete;
    pfdvect& operator=(const pfdvect&) = delete;

    // One poll of all entries; the system's result (errval holds errno).
    int dopoll(int ms);
    // After an event: the descriptor of the first entry that is ready (has
    // the asked events, or hang-up or an error, which the next transfer
    // reports), or -1. Entries with an invalid descriptor are traced and
    // counted in `invalid`.
    int poll();

    struct pollfd* pfdlist;
    int pfdcount;
    short events;
    int errval;
    int invalid;  // entries the last poll() found invalid

    PN_POOLED_ALLOC(pfdvect)
};

// A datagram socket's implementation.
class udpsockimpl : public sockimpl {
public:
    udpsockimpl(unsigned port, size_t bufsize, bool broadcast_);
    ~udpsockimpl() override;

    // A datagram socket of the process family, bound to the port (and the
    // local address netbind names); the port the system chose is kept when
    // it was 0.
    bool open(const ustring& netbind) override;
    bool isclosed() const override { return getsocket() == 0; }
    // "udp port=%d fd=%u bufsize=%d isclosed=%d".
    ustring image() const override;
    ustring status(bool verbose) const override;
    // The bytes sent, or -1.
    int sendto(const void* p, int size, const IPADDR& to) override;
    // One datagram into `space` (exactly its bytes), its sender into
    // `from`: the byte count; 0 on time-out or close (space empty); a
    // failure's negative count.
    int recvfrom(fileref& space, int timeoutsecs, IPADDR& from) override;

    bool broadcast;
    int sendbufdata;
    int recvbufdata;

    PN_POOLED_ALLOC_TAG(udpsockimpl, "udpsockimpl")
};

class tcpsockimpl : public sockimpl {
public:
    // ---- construction ----
    // A client of `server`.
    tcpsockimpl(const IPADDR& server, size_t bufsize);
    // A listener on `port` whose display address is this host's first
    // address (asks the resolver).
    tcpsockimpl(unsigned port, size_t bufsize);
    // A listener whose display address is `addr`.
    tcpsockimpl(const tipaddr& addr, unsigned port, size_t bufsize);
    // A connection the listener accepted on descriptor s: open, prepared at
    // once, with the listener's auto-close, port and buffer size.
    tcpsockimpl(int s, const tcpsockimpl& listener);
    // Closes the descriptor if still held.
    ~tcpsockimpl() override;

    // ---- opening and closing ----
    // Socket, options, then connect (client) or bind (listener). An open
    // socket refuses ("tcpsockimpl::open socket already open").
    bool open(const ustring& netbind) override;
    // Shuts a connection down, then closes; only the first call acts. A
    // listener is shut down too, which wakes a thread blocked in accept.
    void close() override;
    // Abortive close: the peer gets a reset.
    virtual void reset();
    bool isclosed() const override { return closed.value() != 0; }
    bool listen(int backlog) override;
    // The next connection's implementation, or null (closed listener,
    // failure). `peer` gets its address.
    tcpsockimpl* accept(IPADDR& peer) override;
    tcpsockimpl* createacceptedsocket(int s) const override;

    // ---- sending ----
    // Framed: writes `size` into the 4 bytes before p (the caller leaves
    // them writable) and sends size + 4 bytes; the payload count sent.
    int send(const void* p, int size, int timeoutsecs) override;
    // All bytes, unframed: len, 0 (closed) or a negative failure.
    int rawsend(const void* buf, int len, int timeoutsecs);
    // The whole gather list; the total sent or a negative failure.
    int sendmsg(iovector& iov, int timeoutsecs) override;
    // One send; with timeoutsecs >= 1 waits for writability first (-1 when
    // it does not come).
    virtual int sendfunc(const void* buf, unsigned len, int timeoutsecs);

    // ---- receiving ----
    // Framed: the length, checked against the message size limit, then a
    // buffered receive of that many bytes into `space`. The payload length,
    // 0 (closed) or -1 (bad length: the socket is closed when auto-close).
    int recvfrom(fileref& space, int timeoutsecs, IPADDR& from) override;
    // Exactly len bytes into buf, nothing beyond (unbuffered).
    int rawrecv(void* buf, int len, int timeoutsecs, IPADDR& from);
    // len bytes as a slice of the receive buffer, reading ahead as much as
    // arrives (buffered); delivered slices are never overwritten.
    int rawrecv(fileref& data, int len, int timeoutsecs, IPADDR& from);
    // A buffered 4-byte length; 4 when one was read.
    int rawrecvlen(univint& len, int timeoutsecs, IPADDR& from);
    // One receive; with timeoutsecs >= 1 a wait for data that does not end
    // with data throws tcpsock::timeout.
    virtual int recvfunc(void* buf, unsigned len, int timeoutsecs, IPADDR& from);
    // The largest buffered receive: the message data limit + 124 (65536).
    unsigned maxbufsize() const;

    // ---- settings and texts ----
    void setconntimeout(double seconds) { conntimeout = seconds; }
    ustring image() const override;
    ustring status(bool verbose) const override;

    // ---- the activity monitor (a diagnosis aid) ----
    static void setmonitor(bool enable);
    // Traces sends and receives waiting longer than waitlimit seconds.
    static void checkmonitors(unsigned waitlimit);

    // ---- fields ----
    safebool closed;
    bool isclient;
    bool isconnection;      // connected stream: shut down before closing
    IPADDR serveripaddr;    // client: the server; listener: display address; accepted: the listener's
    tipaddr clientipaddr;   // accepted: the peer (set by accept)
    mtex sendmut;
    mtex recvmut;
    double conntimeout;     // seconds; 0 = no watchdog
    int sendbufdata;
    int recvbufdata;
    bool sendactive;
    bool sendmsgactive;
    bool recvfromactive;
    epoch_t sendmonitortime;
    epoch_t recvmonitortime;
    fileref buffer;         // the buffered receive's bytes
    int bufoff;             // first undelivered byte
    int buflen;             // undelivered bytes
    int fakeerror;          // debug fault countdown; 0 = off

    static bool monitor;
    static std::vector<tcpsockimpl*> monitorlist;
    static mtex monitormut;
    static unsigned maxsockets;

protected:
    // The receive loop shared by both receives: reads into cbuf from
    // bufoff + buflen up to bufsize until buflen >= len.
    int rawrecv(char* cbuf, int len, int timeoutsecs, IPADDR& from, int& buflen, int& bufoff, int bufsize);
    // Moves the undelivered bytes to the start of a new buffer.
    void shorten();
    // The debug fault countdown: true when this transfer is to fail.
    bool fakefail(const char* announcement);
    void shutdownconnection();

private:
    void startmonitor();
    void stopmonitor();

    PN_POOLED_ALLOC(tcpsockimpl)
};
