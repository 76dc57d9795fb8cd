// SBT channel connections. Every RMAN sbt channel loads the product's SBT
// library, whose instance opens one TCP connection to the job's listening
// socket and talks a small text protocol over it. Per channel a pnconnect
// thread accepts one library connection and sends, a librecv thread
// receives, and two pnqueues carry the messages between them and the job's
// thread.
//
// Wire: after the accept handshake (the library's 4-byte connect word, our
// answer tcpsock::acceptword) any number of messages in both directions,
// each a 32-bit signed length N in host byte order and N bytes of text:
// the command name, a blank, the sender's id and, when there is one, a
// blank and the parameter (which may hold blanks). A received N must lie in
// 1..511. Every message of ours carries the id "server".
//
// Who may connect: the listener binds 127.0.0.1, and sbt_bouncer admits
// only peers of this host whose socket belongs to root or to the run-as
// user (the Oracle user RMAN runs as).
//
// Threads: per connection the job's thread produces into lib_send and
// consumes lib_recv; the pnconnect thread alone writes the socket and the
// librecv thread alone reads it. The queues do all locking; messages travel
// as counted handles. The stop flags are atomic.
//
// Shutdown: close() stops the send loop (after what is already queued has
// gone out, so a last answer such as "goodbye server" reaches the library);
// the socket is then shut down, which ends the receiver even on a silent
// peer, and the receiver is joined. The destructor closes the socket and
// drains the queues.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "common/containers/waitqueue.h"
#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/net/sock.h"
#include "common/strings/ustring.h"
#include "common/threads/threadbase.h"

// ---- the command table ----
// A command's code is its index; code 0 also stands for every text whose
// first word is none of the names.
enum sbt_cmd : int {
    SBTSOCK_INVALID = 0,
    SBTSOCK_INIT = 1,
    SBTSOCK_HELLO = 2,
    SBTSOCK_STARTPNTAR = 3,
    SBTSOCK_ENDPNTAR = 4,
    SBTSOCK_GOODBYE = 5,
    SBTSOCK_BACKUPFILE = 6,
    SBTSOCK_STATUS = 7,
    SBTSOCK_INFO = 8,
    SBTSOCK_DEBUG = 9,
    SBTSOCK_ERROR = 10,
    SBTSOCK_CANCEL = 11,
};
const int sbt_cmd_count = 12;
extern const char* const sbt_cmds[sbt_cmd_count];

// ---- one protocol message ----
class pnmessage : public countptr {
public:
    // ---- construction ----
    // Code 0, text "invalid".
    pnmessage();
    // An outgoing message: "name id param", or "name id" when param is
    // empty. A code outside the table is sent as "invalid".
    pnmessage(int cmd, const ustring& id, const ustring& param);
    // A received text: the first word names the command (letter case
    // ignored); the id runs to the next blank (at least one byte); the rest
    // is the parameter. A text without a blank, or whose first word is no
    // command, is code 0 with empty id and parameter.
    explicit pnmessage(const ustring& text);
    pnmessage(const pnmessage& o);
    pnmessage& operator=(const pnmessage&) = delete;
    ~pnmessage() override;

    // ---- getters ----
    int getcmd() const { return cmd; }
    const ustring& getid() const { return idstr; }
    const ustring& getparm() const { return parmstr; }
    // The value given to `name` in a parameter of "name=value" pairs
    // separated by ",": from after the first "name=" (exact case, anywhere)
    // to the next "," or the end; "error" when there is none.
    ustring getparm(const ustring& name) const;
    // The message exactly as it goes on the wire.
    const ustring& image() const { return msg; }
    int size() const { return msg.bytelength(); }
    // The name of a code; "invalid" outside 0..11.
    static const char* tostr(int code);

private:
    int32_t cmd;
    ustring idstr;
    ustring parmstr;
    ustring msg;

    PN_HEAP_ALLOC(pnmessage)
};

typedef refcounter<pnmessage> pnmessagep;

// A queue element carrying one message; the taker destroys it.
class lib_message_elem : public component {
public:
    explicit lib_message_elem(const pnmessagep& m) : msgs(m) {}
    ~lib_message_elem() override = default;
    lib_message_elem(const lib_message_elem&) = delete;
    lib_message_elem& operator=(const lib_message_elem&) = delete;

    pnmessagep msgs;

    PN_POOLED_ALLOC(lib_message_elem)
};

// ---- a blocking message queue ----
class pnqueue : public countptr {
public:
    // termcount: how many waiters terminate() wakes; maxwait: capacity, 0
    // for none.
    pnqueue(int termcount, int maxwait);
    // Deletes the queue with what is left in it.
    ~pnqueue() override;
    pnqueue(const pnqueue&) = delete;
    pnqueue& operator=(const pnqueue&) = delete;

    // The queue length after the append.
    int enqueue(const pnmessagep& m);
    // False when a message was taken into m; true when none came within
    // milliseconds (0: no limit) or the queue is terminated and empty.
    bool dequeue(pnmessagep& m, int milliseconds);
    // Wakes a waiting consumer with nothing; what is queued stays readable.
    void terminate();

private:
    waitqueue* q;  // owned

    PN_HEAP_ALLOC(pnqueue)
};

typedef refcounter<pnqueue> pnqueuep;

// ---- who may connect ----
// Admits peers of this host (loopback addresses) whose socket belongs to
// root or to the run-as user, as the kernel's TCP tables show the owner of
// the peer's end of the connection to our listening port.
class sbt_bouncer : public tcpsock::loopback_bouncer {
public:
    // runas: the run-as user's uid; (uid_t)-1 admits root alone.
    sbt_bouncer(unsigned listenport, uid_t runas);
    bool allow(IPADDR& addr) override;
    using tcpsock::loopback_bouncer::allow;

    // One line of /proc/net/tcp or /proc/net/tcp6: true, with the owner's
    // uid, when it shows a socket still held by a process (inode not 0)
    // whose local end is `local` and whose remote end is `remote`.
    static bool owner_in_line(const char* line, const IPADDR& local, const IPADDR& remote, uid_t& uid);
    // Searches both tables; false when no such socket is listed.
    static bool socket_owner(const IPADDR& local, const IPADDR& remote, uid_t& uid);

private:
    unsigned port;
    uid_t runas;
};

// ---- one channel's receiver ----
class librecv : public threadbase {
public:
    // Receives on sock and delivers into queue.
    librecv(const tcpsockp& sock, const pnqueuep& queue);
    // Waits for the thread.
    ~librecv() override;

    // Receives until terminated or a receive fails.
    void body() override;
    // Receives one message (the socket time-out in seconds): 37 when one was
    // delivered or the receiver is already terminated; 10 on failure (not
    // readable, length outside 1..511, a short read, a time-out, the peer
    // closed), which also terminates the receiver.
    int recv_msg(int timeout);
    // Parses text into a new message and queues it; the queue length.
    int enqueue_msg(const char* text);
    // Ends the loop after the current receive; does not interrupt it.
    void terminate() { terminated.store(true); }

private:
    std::atomic<bool> terminated;
    pnqueuep lib_recv;
    tcpsockp custsock;
    char str1[512];  // the text and its NUL

    PN_HEAP_ALLOC(librecv)
};

// ---- one channel's connection ----
class pnconnect : public threadbase {
public:
    // ---- results of send_msg ----
    enum : int { send_failed = 10, sent = 37, nothing_to_send = 40 };

    // ---- construction ----
    // servsock: the job's shared listening socket; port: 0 (replaced by the
    // listening port when accepting starts); runas: the uid besides root
    // whose library may connect.
    pnconnect(const tcpsockp& servsock, int port, uid_t runas);
    // Waits for the thread, closes the socket, drains both queues.
    ~pnconnect() override;

    // ---- the listening socket of a job ----
    // A plain TCP listener on 127.0.0.1:port (0: the system picks one),
    // listening with a backlog of 2, that runs the accept handshake;
    // port_number gets the bound port. Null with "Could not create
    // socket\n" at SEV_ERR when it cannot be opened.
    static tcpsockp open_listener(int port, int& port_number);

    // ---- the thread ----
    // Accepts one library connection, starts its receiver, sends until
    // closed or a send fails, then shuts the socket down and joins the
    // receiver.
    void body() override;
    // Waits for one admitted library connection on servsock, which must
    // already listen.
    bool init_socket();
    // Sends at most one queued message: sent, nothing_to_send within
    // timeout milliseconds, or send_failed (the connection is finished).
    int send_msg(int timeout);

    // ---- the job's side ----
    // Queues a message for the library; the queue length after it.
    int enqueue_send_msg(const pnmessagep& m);
    // Takes the oldest received message, waiting at most the receive wait
    // (1000 ms): 0 when one was taken, 1 when none came.
    int dequeue_recv_msg(pnmessagep& m);
    // ---- test seam ----
    // Sets every channel's receive wait, which is also how long its send
    // loop waits for the next answer before it looks for a close, and
    // returns the previous one; a value below 1 is taken as 1 (the queue
    // would read 0 as no limit).
    static int set_recv_wait_ms(int ms);
    // Stops the send loop (what is queued still goes out) and kicks the
    // thread out of a blocking call such as accept.
    void close();
    // Closes the library connection when it is open.
    // REQUIRES: the thread has ended or never started.
    void close_socket();
    // The listening port once accepting has started (the argument is not
    // used).
    int getport(int) const { return port_number.load(); }

private:
    // send_msg with the queue wait and the socket time-out apart.
    int send_next(int wait_ms, int socket_secs);

    std::atomic<bool> terminate;
    tcpsockp servsock;
    tcpsockp custsock;  // written by the thread before the receiver starts
    std::atomic<int> port_number;
    pnmessagep pn_msg;  // the thread's message being sent
    pnqueuep lib_send;
    pnqueuep lib_recv;
    uid_t runas;

    PN_HEAP_ALLOC(pnconnect)
};

typedef refcounter<pnconnect> pnconnectp;
