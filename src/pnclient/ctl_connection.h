// A control link between this process and a peer over local TCP or TLS:
// the outgoing link to the parent agent (client side) or a link accepted
// from a child process such as an archiving-engine run (server side). Each
// link is bound to one session state: its send thread takes messages from
// the state's send queue and writes them as frames, its receive thread reads
// frames and hands each message to the queue that waits for that answer
// (recorded by message id when the request was sent) or to the state's
// receive queue. A link times both directions, reports the peer's silence
// and departure as notify messages when asked to, takes part in the orderly
// shutdown_connection exchange and connects with retries.
//
// Frame I/O: writing one control message as a frame (length word, header,
// body; see ctl_message_header.h) and reading one back, with the size limit
// of the link's frame version, and the check made before every step that
// the socket and the program's run stage still allow traffic. A frame
// larger than the limit is never written, and one announced larger is
// refused and its bytes read past in small pieces, nothing allocated, so
// the stream stays in step for the next frame.
//
// Threads: three kinds meet on a link: the thread that starts it and later
// calls wait/terminate/the destructor, the send thread and the receive
// thread. `reply_pending` has its own mutex (entered by the send thread,
// emptied by the receive thread and terminate). The notify settings, the
// shutdown events and `conn_terminating` are safe to use from any thread;
// `last_send_time` and `last_recv_time` belong to their threads. `statep`
// and `sockp` are set before the threads start; the socket's send and
// receive paths lock themselves, and closing it ends a blocked read. The
// static frame operations keep no state.
#pragma once

#include "common/containers/tassoc.h"
#include "common/containers/univtypes.h"
#include "common/files/fileref.h"
#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/net/sock.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "common/time/datetime.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_queue.h"
#include "pnclient/ctl_state.h"

class ctl_table;

class ctl_connection : public countptr {
public:
    // ---- types ----
    // MID image of a sent request (folded to lower case) -> the queue that
    // waits for its answer.
    typedef tassoc<ustring, ctl_queuep> ctl_midimage_to_queue;

    // ---- size limits of the length word (header plus body) ----
    static constexpr int max_message_size_v2 = 10485760;
    static constexpr int max_message_size_v3 = 268435456;
    // Bodies above this size are parsed partially first by the agent.
    static constexpr int large_message_size = 5242880;

    // ---- construction ----
    // Client side: bound to statep, not connected yet.
    ctl_connection(ctl_table& table, ctl_statep statep, const IPADDR& connect_to, bool auto_terminate_queues);
    // Server side: on a socket accepted from ip; the greeting binds the
    // state.
    ctl_connection(ctl_table& table, const IPADDR& ip, tcpsockp sockp, bool auto_terminate_queues);
    // With auto_terminate_queues the state's queues are terminated; then
    // terminate(true, false) and the threads are released.
    ~ctl_connection() override;

    // ---- operations ----
    // The socket's address with port (for an accepted socket the peer's):
    // the link's key in the control table. Empty, with a warning, without a
    // socket.
    virtual ustring key() const;
    // The notify settings; a running thread reads them at its next step.
    // peer_disconnect: a closed socket is reported as disconnect_notify;
    // recv_timeoutsecs: the receive time-out (0: none); send_timeoutsecs:
    // the send thread's dequeue time-out and the period of
    // send_timeout_notify (0: 60 s and no notify).
    virtual void enable_notify(bool peer_disconnect, int recv_timeoutsecs, int send_timeoutsecs);
    virtual ctl_statep get_statep() const { return statep; }
    virtual void reportdone() {}
    // Joins the send thread; then, unless the socket is closed already,
    // gives the peer's answer to a shutdown_connection sent up to 30 s and
    // closes the socket; then joins the receive thread.
    // REQUIRES: a socket.
    virtual void wait();
    // Stops the link: what was queued for sending before the call goes out
    // first (the send thread ends once it is through, without waiting out
    // a dequeue time-out; a peer that stops reading holds this up for
    // drain_wait_msecs at most); with terminate_reply_pending_queues every
    // queue waiting for an answer is then terminated (its waiter gets
    // terminated_ret); with wait_for_threads_to_finish wait(); the socket is
    // closed.
    // REQUIRES: not called on the link's own threads.
    virtual void terminate(bool wait_for_threads_to_finish, bool terminate_reply_pending_queues);

    // Frame version agreed by the greeting: below 1 ignored, above 3 taken
    // as 3.
    void set_protocol_version(int message_version);
    // Largest frame for this link and its state's send queue: 10485760
    // below version 3; at version 3 maxsize, or 268435456 for maxsize < 1.
    void set_mess_maxsize(int maxsize);

    // A connected socket to addr (TLS with use_ssl, bound locally to
    // socket_bindaddr when not empty), trying max_ctl_connect_attempts
    // times ctl_reconnect_interval seconds apart while the run stage is
    // running; null when none connected.
    tcpsockp connect(const IPADDR& addr, bool use_ssl, const ustring& socket_bindaddr);
    // Start one thread each and wait for it to run; false when it did not.
    // The receive thread needs a bound state; startup_send binds lstatep.
    bool startup_recv(tcpsockp sockp);
    bool startup_send(ctl_statep lstatep, tcpsockp sockp);

    // ---- greeting ----
    // Opens the link once: the client connects, greets with key (null
    // greeting_message: one is built; message_version 0: the current
    // version) and starts its threads; the server reads the greeting when
    // none is given, answers it (naming ctlport when not 0), binds the
    // session and starts its threads. False when a thread exists already or
    // the exchange failed; the link then has no threads.
    bool handshake(ctl_messagep greeting_message, const ustring& key, int message_version, int ctlport,
                   const ustring& socket_bindaddr);
    // The same with the greeting as a received frame (empty: none).
    virtual bool handshake(fileref greeting, const ustring& key, int message_version, int ctlport);
    // Client side: connects sendsock (the link's socket), greets, adopts the
    // answer's version, follows a redirect to another port of this host
    // under TLS, and starts the receive thread.
    bool startup_client(tcpsockp& sendsock, const ustring& key, ctl_messagep greeting_to_send, int message_version,
                        bool use_ssl, const ustring& socket_bindaddr);
    // Server side: finds the session named by the greeting, answers in the
    // agreed version, binds the session, starts the send thread and queues
    // connect_notify for the session's manager (false also when the session
    // has ended before that could be queued). An SCC or dto_import peer,
    // which must name a registered session too, gets a new session of its
    // own instead, whose receive queue is the supervisor's (refused without
    // a supervisor); its departure is reported as disconnect_notify.
    bool startup_server(tcpsockp requestorsock, ctl_messagep previously_read_greeting, int ctlport);
    // One greeting read from a new peer (greeting_wait_secs per read); null
    // on failure, time-out or a frame above max_greeting_size.
    static ctl_messagep get_greeting_message(const tcpsockp& sockp);
    // Whether the client connects with TLS: the supervisor's ctlusessl.
    bool get_ssl_flag() const;
    void disable_usessl() { disable_usessl_called = true; }
    // Ends a client greeting in progress from another thread: the socket
    // under it is shut down (a blocked read returns) and a connect that has
    // not yet begun to greet gives up.
    void cancel_greeting();

    // A greeting or its answer larger than this (length word) is no
    // greeting: the exchange fails and the socket is closed.
    static constexpr unsigned int max_greeting_size = 65536;

    // Connection attempts of connect (below 1: without limit) and the
    // seconds between them; shared by all links.
    static void set_max_ctl_connect_attempts(int n) { max_ctl_connect_attempts = n; }
    static void set_ctl_reconnect_interval(int secs) { ctl_reconnect_interval = secs; }

    // ---- long waits (tests shorten them) ----
    static int send_dequeue_secs;     // send thread's dequeue without send_timeoutsecs: 60
    static int shutdown_wait_msecs;   // wait() for the peer's shutdown_connection: 30000
    static int recv_pause_msecs;      // pause per receive failure from the 11th in a row: 10000
    static int thread_start_msecs;    // startup_* for the thread to run: 300000
    static int reconnect_unit_msecs;  // one unit of ctl_reconnect_interval: 1000
    static int greeting_wait_secs;    // each read of a greeting or its answer: 300
    static int drain_wait_msecs;      // terminate for what is queued to leave: 30000

    // ---- frame I/O ----
    // Whether I/O may go on: the run stage still allows wrap-up work and
    // the socket is there and open.
    static bool proceedokay(const tcpsockp& sockp, const ustring& funcname);
    // Writes one frame in the given version (each send waits at most
    // timeoutsecs; 0 blocks). True when sent, or not sent because the socket
    // or run stage stopped it before the first byte; false on a failed
    // send, for a frame above max_ctl_message_size (nothing sent) and when
    // the body cannot be enciphered.
    bool lowsend(const tcpsockp& sockp, const ctl_messagep& mess, int ctl_message_version, bool outerrmsg,
                 int timeoutsecs) const;
    // Reads the length word; false for 0, a short read or a stopped socket.
    static bool getmsglen(const tcpsockp& sockp, univuns& msglen, int timeoutsecs);
    // Reads one frame (messlen: its length word, already read; 0: read it
    // here, refusing one above max_message_size_v3) and parses it; null on
    // failure. tcpsock::timeout passes to the caller.
    static ctl_messagep lowrecv(const tcpsockp& sockp, int timeoutsecs, unsigned int messlen);
    // As lowrecv, refusing (and reading past) a frame above
    // max_ctl_message_size.
    ctl_messagep lowrecv_checksize(const tcpsockp& sockp, int timeoutsecs) const;
    // Checks, deciphers and parses one received frame (without its length
    // word); data is empty afterwards. Null for a frame that fails its
    // header check or whose body is not XML; a body that begins with '<'
    // but does not parse gives a message that is not valid().
    static ctl_messagep lowdata(fileref& data);

    // ---- members ----
    // Frame version in use: 1 until the greeting agrees on another.
    int ctl_message_version = 1;
    // Largest frame (length word value) sent or accepted.
    int max_ctl_message_size = max_message_size_v2;

protected:
    class ctl_connection_send;
    class ctl_connection_recv;

    ctl_table& table;
    const bool is_server;
    ctl_statep statep;    // set before the threads start
    IPADDR connect_to;    // client: where to connect; server: the peer
    tcpsockp sockp;       // null until connected
    ctl_midimage_to_queue reply_pending{32, true};
    datetime last_send_time{static_cast<epoch_t>(0)};  // send thread
    safeint send_timeoutsecs{0};
    ctl_connection_send* sendt = nullptr;  // owned
    datetime last_recv_time{static_cast<epoch_t>(0)};  // receive thread
    safeint recv_timeoutsecs{0};
    ctl_connection_recv* recvt = nullptr;  // owned
    const bool auto_terminate_queues;
    safebool conn_terminating{false};
    safebool peer_disconnect_notify_enabled{false};
    // Manual reset: set once a shutdown_connection was sent or received.
    uevent sent_shutdown_message{true, false};
    uevent received_shutdown_message{true, false};
    bool disable_usessl_called = false;
    // Each thread is inside its loop.
    safebool send_running;
    safebool recv_running;
    // Shut down or ended by the peer; the descriptor waits for wait().
    safebool link_down;
    // A client greeting in progress: its socket, and whether it was
    // cancelled; under greetmut (cancel_greeting runs on another thread).
    mtex greetmut{false};
    tcpsockp greetsock;
    bool greeting_cancelled = false;
    // The session's link claim taken by startup_server, given back when the
    // link ends.
    safebool holds_link;
    // terminate's mark in the send queue: an empty message with this queue
    // as its reply queue, behind everything queued before it. Only this
    // link's send thread knows it; another link of the session (a later
    // call-home) takes it for an ordinary wake-up.
    const ctl_queuep endmark{new ctl_queue(ustring("endmark"), 1, 0)};

    static int max_ctl_connect_attempts;
    static int ctl_reconnect_interval;

    // Hands a received message to its waiting reply queue or to the state.
    void deliver(const ctl_messagep& m, const ustring& midimage);
    // Closes the socket, or, while one of the link's threads (other than
    // the calling receive thread) may be inside a socket call, shuts the
    // connection down so that the call returns and marks the link down.
    // The socket never closes itself under the link's threads (its
    // automatic close on the end of the stream is switched off when the
    // first thread starts): only these calls close it.
    void closesocket(bool from_recv_thread);
    void keepsocketopen();
    // The socket is closed, or the link is down (shut down, or the peer
    // ended the stream).
    bool linkclosed() const;
    // After a failed read: whether the peer ended the stream (marks the
    // link down).
    bool peerended();
    // Takes the entry of midimage out of reply_pending and terminates its
    // queue, so that its waiter stops waiting.
    void drop_reply_pending(const ustring& midimage);
    static ustring foldkey(const ustring& k) { return k.lower(); }

private:
    ctl_connection(const ctl_connection&) = delete;
    ctl_connection& operator=(const ctl_connection&) = delete;

    // Reads and drops n bytes in small pieces; false when the stream ended.
    static bool skipbytes(const tcpsockp& sockp, unsigned int n, int timeoutsecs);
    // The receive failure report (6670, or the closed-socket line).
    static void reportrecvfailure(const tcpsockp& sockp);
    // A greeting frame, refusing one above max_greeting_size;
    // tcpsock::timeout passes to the caller.
    static ctl_messagep recv_greeting(const tcpsockp& sockp, int timeoutsecs);
    // Makes s the greeting socket; false when the greeting was cancelled.
    bool begin_greeting(const tcpsockp& s);
    void end_greeting();
    void release_link();
    // set_mess_maxsize for the session st.
    void apply_maxsize(const ctl_statep& st, int maxsize);

    PN_POOLED_ALLOC_TAG(ctl_connection, "ctl_connection")
};

class ctl_connectionp : public refcounter<ctl_connection> {
public:
    ctl_connectionp() = default;
    ctl_connectionp(ctl_connection* p) : refcounter<ctl_connection>(p) {}
    ctl_connectionp(const ctl_connectionp& o) = default;
    ctl_connectionp& operator=(const ctl_connectionp& o) = default;
    ~ctl_connectionp() override = default;

    PN_POOLED_ALLOC(ctl_connectionp)
};
