// Control listener: the thread that accepts control connections from this
// program's child processes (above all archiving-engine runs calling back
// with the key of their manager), on the local host only. It owns the
// listen socket; the control table hands its port to the code that starts
// child processes and stops it when the table is destroyed.
//
// Only peers on this host get in: the socket is bound to the loopback
// address and accept turns other addresses away before any byte is read.
// Each accepted peer is greeted on a thread of its own, so a peer that
// connects and stays silent holds up no other.
//
// Threads: one listener thread uses `mainsock`; terminate() closes it from
// another thread after kicking the listener out of a blocking accept.
// `port` and `mainsock` are written by the listener before it sets
// `started` and read by others only after that event. The greeter threads
// live in `greeters` under `greetmut`; terminate ends and joins them.
#pragma once

#include <memory>
#include <vector>

#include "common/memory/refcounter.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/net/sock.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_message.h"

class ctl_table;

class ctl_listen : public threadbase {
public:
    // ---- construction ----
    // listen_on_port 0: the system chooses; testmode: peers on other hosts
    // are accepted too. The thread is not started.
    ctl_listen(ctl_table& table, int listen_on_port, bool testmode);
    // Releases the listen socket; stopping the thread is terminate()'s task.
    ~ctl_listen() override;

    // ---- operations ----
    // Stops accepting: once the listener has started (waiting up to 1 s for
    // it), marks it terminated, kicks it, closes the listen socket and, with
    // exitwait, joins the thread. Does nothing more on a second call.
    virtual void terminate(bool exitwait);
    // The run stage is past wrap-up, or terminate() was called.
    bool being_terminated() const;

    // ---- getters ----
    // Waits up to msec milliseconds for `started`; whether it came.
    bool waitforstarted(int msec);
    // The port once started within msec milliseconds, else -1.
    int getport(int msec);
    void set_max_pending_conn(int n) { max_pending_conn = n; }
    // The listen socket exists and is open.
    bool isopen() const;

    // ---- long waits (tests shorten them) ----
    static int retry_msecs;  // before creating the listen socket again: 1800000
    static int start_msecs;  // start() for the socket to listen: 300000

    // ---- thread ----
    // Starts the thread; unless bit 0x10000 of switch 21 is set, waits up
    // to start_msecs for the socket to listen.
    void start() override;
    // A greeting read from a new peer is one: valid XML of kind greeting.
    virtual bool process_greeting_message(ctl_messagep greeting);

protected:
    void body() override;
    // Greets one accepted peer (in its own thread): reads its greeting,
    // files the link in the table and runs the server side of the greeting;
    // a refused peer's link leaves the table and its socket is closed.
    void greet(tcpsockp peer, const IPADDR& from);
    // Whether a peer from this address may greet: this host only, unless
    // testmode (refusals logged).
    bool admit(const IPADDR& from) const;

    ctl_table& table;
    const bool testmode;
    int port;  // 0: chosen by the system, replaced by the actual port
    tcpsockp mainsock;
    int max_pending_conn;
    // Set once the socket listens, or once the thread gives up because it is
    // being terminated; stays set.
    uevent started;
    safebool received_terminate;
    // Set by terminate: ends the wait before a new try of the socket.
    uevent terminating;

private:
    class greeter;
    // Joins the greeters that have ended; with all, shuts every peer's
    // socket first and joins them all.
    void reap(bool all);
    mutable mtex greetmut;
    std::vector<std::unique_ptr<greeter>> greeters;

private:
    ctl_listen(const ctl_listen&) = delete;
    ctl_listen& operator=(const ctl_listen&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_listen, "ctl_listen")
};

class ctl_listenp : public refcounter<ctl_listen> {
public:
    ctl_listenp() = default;
    ctl_listenp(ctl_listen* p) : refcounter<ctl_listen>(p) {}
    ctl_listenp(const ctl_listenp& o) = default;
    ctl_listenp& operator=(const ctl_listenp& o) = default;
    ~ctl_listenp() override = default;

    PN_POOLED_ALLOC(ctl_listenp)
};
