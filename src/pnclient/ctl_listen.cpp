/*
 * Runs the control listener thread. It opens a loopback server socket, using TLS when certificates
 * are present, and retries every retry_msecs until the socket opens or termination begins. It then
 * accepts peers and hands each admitted one to a greeter thread, which reads the greeting through
 * ctl_connection, files the new connection in the ctl_table and runs its handshake. greetmut
 * guards mainsock and the greeters list, which the listener, the greeters, terminate() and reap()
 * all touch. terminate() shuts the listen socket so the blocked accept returns, and reap() joins
 * finished greeters, or with all shuts and joins every one.
 */
#include "pnclient/ctl_listen.h"

#include <sys/socket.h>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/sockimpl.h"
#include "common/net/sslcertificate.h"
#include "pnclient/ctl_connection.h"
#include "pnclient/ctl_table.h"

namespace {

// Bit 0x400 of debug switch 14 turns on the listener's trace messages.
bool listentracing() { return (debug::xflag[14] & 0x400) != 0; }

// Shuts a socket down so that a call blocked on it in another thread
// returns; the descriptor stays for its owner to close.
void shutsock(const tcpsockp& s) {
    if (s.isnull()) return;
    sockimpl* impl = s->getimpl();
    // A missing implementation and descriptor 0 both count as no socket, and then nothing is shut
    // down.
    const int fd = impl != nullptr ? impl->getsocket() : 0;
    if (fd != 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// 1800000 ms is 30 minutes, the wait named in the message logged when the port can't be created.
int ctl_listen::retry_msecs = 1800000;
// 300000 ms is 5 minutes.
int ctl_listen::start_msecs = 300000;

// One accepted peer being greeted.
class ctl_listen::greeter : public threadbase {
public:
    greeter(ctl_listen& l, tcpsockp s, const IPADDR& f)
        : threadbase(ustring("ctl_listen_greet")), listener(l), sock(s), from(f), reading(true), done(false) {}
    // Joins the thread, so a greeter is destroyed only after body() has returned; reap() relies on
    // this when it clears its list of ended greeters.
    ~greeter() override { wait(); }
    void body() override {
        listener.greet(sock, from);
        // Taken so that reap(), which holds greetmut while it shuts sockets, sees sock, reading
        // and done change together and never shuts a socket already freed here.
        condscope hold(&listener.greetmut, true);
        sock.free();
        reading = false;
        done = true;
    }

    ctl_listen& listener;
    tcpsockp sock;
    const IPADDR from;
    bool reading;  // under greetmut: still waiting for the greeting
    bool done;     // under greetmut
};

// max_pending_conn is the backlog passed to listen() in body(), 128 unless set_max_pending_conn
// changes it before the socket starts listening.
ctl_listen::ctl_listen(ctl_table& table_, int listen_on_port, bool testmode_)
    : threadbase(ustring("ctl_listen")),
      table(table_),
      testmode(testmode_),
      port(listen_on_port),
      max_pending_conn(128),
      started(true, false),
      received_terminate(false),
      terminating(true, false),
      greetmut(false) {}

ctl_listen::~ctl_listen() {
    // Every greeter is joined, with sockets still waiting for a greeting shut first, before the
    // listen socket is released; the listener thread itself is not stopped here.
    reap(true);
    mainsock.free();
}

bool ctl_listen::being_terminated() const {
    // Being past the wrap-up stage counts as termination even when terminate() was never called.
    if (!uapp::staging()->canRun(RSTAGE_WRAPUP)) return true;
    return received_terminate.value();
}

void ctl_listen::start() {
    threadbase::start();
    if ((debug::xflag[21] & 0x10000) != 0) return;
    // A time-out is only logged: the thread keeps retrying in the background, and getport()
    // reports -1 until started is set.
    if (!started.wait_for_set(static_cast<unsigned long>(start_msecs)) && Out != nullptr)
        Out->msg(SEV_ERR, "<14776>Unable to accept incoming connections on port %d", port);
}

bool ctl_listen::process_greeting_message(ctl_messagep greeting) {
    // A null message, an invalid one or one of another kind is refused.
    return !greeting.isnull() && greeting->valid() &&
           greeting->gettype() == ctl_message::type(ctl_message::type::greeting);
}

bool ctl_listen::admit(const IPADDR& from) const {
    // Only the address part is compared with localhost; in testmode every address is admitted.
    if (testmode || from.addr == IPADDR::localhost.addr) return true;
    if (Out != nullptr)
        Out->msg(SEV_INFO, "<6675>--> Attempted CTL listen connection from non-localhost IP address - %s != '%s'",
                 from.image(true).tostr(), IPADDR::localhost.image(false).tostr());
    return false;
}

void ctl_listen::body() {
    if (listentracing()) debug::msg("ctl_listen::body");
    tsocktype type = tsocktype::tcp;
    if (sslcertificate().has_certificates(true)) {
        if (listentracing()) debug::msg("ctl_listen::body certificate files are present");
        type = tsocktype::ssl;
    }
    if (!mainsock.isnull()) debug::error("ctl_listen::body() Socket already open at beginning of thread!");
    // Each failed try waits retry_msecs on terminating, so terminate() ends that wait at once
    // rather than after 30 minutes.
    while (!being_terminated() && !isopen()) {
        tcpsockp s = tcpsock::createrawserverp(type, static_cast<unsigned>(port), 0);
        // Peers' certificates are checked against the chain when one loads.
        if (!s.isnull() && type == tsocktype::ssl) s->set_SSL_conn_opts(true, true, false);
        // Children call back on the loopback address: nothing else listens.
        const bool opened = !s.isnull() && s->open2(ustring("127.0.0.1"));
        if (opened) {
            {
                // mainsock is published under greetmut because isopen() and terminate() read it
                // under the same lock from other threads.
                condscope hold(&greetmut, true);
                mainsock = s;
            }
            // With port 0 the system picks the port; it is stored before started is set, so
            // getport() reports the real port, not 0.
            if (port == 0) {
                port = static_cast<int>(s->addr().getport());
                if (Out != nullptr) Out->msg(SEV_VERBOSE, "Dynamically allocated CTL listen port (%d)", port);
            } else if (Out != nullptr) {
                Out->msg(SEV_VERBOSE, "Allocated CTL listen port (%d)", port);
            }
            break;
        }
        debug::error("ctl_listen::body, cannot create server socket for port %d", port);
        if (Out != nullptr)
            Out->msg(SEV_ERR,
                     "<6671>Cannot create CTL listen port (%d) - waiting 30 minutes, possibly an application is already "
                     "using the port",
                     port);
        terminating.wait_for_set(static_cast<unsigned long>(retry_msecs));
        if (!being_terminated() && Out != nullptr) Out->msg(SEV_INFO, "<6672>Retrying create of CTL listen port (%d)", port);
    }
    if (!being_terminated() && isopen()) {
        if (Out != nullptr) Out->msg(SEV_INFO, "<6673>CTL listening on port %d", port);
        // The socket listens before started is set, so a child told the port can connect as soon
        // as getport() returns it.
        mainsock->listen(max_pending_conn);
        started.set();
        tcpsock::loopback_bouncer bouncer;
        for (;;) {
            if (being_terminated()) break;
            if (!isopen()) {
                if (listentracing()) debug::msg("ctl_listen::body, mainsock is closed!");
                if (Out != nullptr) Out->msg(SEV_INFO, "<6674>CTL listen: socket is closed.");
                break;
            }
            // Joins greeters that have finished; this runs only between accepts, so ended greeters
            // stay listed until the next peer connects or accept returns.
            reap(false);
            if (listentracing()) debug::msg("ctl_listen::body  calling accept");
            IPADDR from;
            tcpsockp peer = mainsock->acceptp(from, &bouncer, false);
            if (listentracing()) debug::msg("ctl_listen::back from accept");
            // A peer accepted after termination began is closed rather than greeted.
            if (being_terminated()) {
                if (!peer.isnull()) peer->close();
                break;
            }
            // A failed or already closed accept is skipped; the loop rechecks termination and the
            // socket before accepting again.
            if (peer.isnull() || peer->isclosed()) continue;
            // from is replaced by the address the accepted socket reports, and that is what
            // admit() checks.
            from = peer->addr();
            if (!admit(from)) {
                peer->close();
                continue;
            }
            // The greeter is listed and started while greetmut is held, so greet() finds its entry
            // when clearing reading, and reap() can't miss it.
            condscope hold(&greetmut, true);
            greeters.emplace_back(new greeter(*this, peer, from));
            greeters.back()->start();
        }
    } else {
        // Set even when the socket never opened, so start() and waitforstarted() don't wait out
        // their time-outs; isopen() then reports false.
        started.set();
    }
    {
        condscope hold(&greetmut, true);
        // The listener closes its own socket; terminate() only shuts it down.
        if (!mainsock.isnull() && !mainsock->isclosed()) mainsock->close();
    }
    if (listentracing()) debug::msg("ctl_listen thread body exiting");
}

void ctl_listen::greet(tcpsockp peer, const IPADDR& from) {
    // Blocks until the peer sends its greeting or its socket is shut; reap(true) shuts it for
    // greeters still reading.
    ctl_messagep greeting = ctl_connection::get_greeting_message(peer);
    {
        condscope hold(&greetmut, true);
        // Once the greeting is in, reading is cleared so reap(true) no longer shuts this socket,
        // which the new connection now uses.
        for (auto& g : greeters)
            if (g->sock == peer) g->reading = false;
    }
    // Termination in the meantime refuses the peer just like a bad greeting.
    if (being_terminated() || !process_greeting_message(greeting)) {
        if (!greeting.isnull() && listentracing())
            debug::msg("Failed to process greeting message %s", greeting->simage(ustring(""), false, false).tostr());
        peer->close();
        return;
    }
    // The connection is entered in the table under its own key before the handshake and removed
    // again if the handshake fails.
    ctl_connectionp conn(new ctl_connection(table, from, peer, false));
    const ustring key = conn->key();
    table.enter_connection(key, conn);
    if (!conn->handshake(greeting, ustring(""), 0, 0, ustring(""))) {
        table.remove_connection(key);
        if (Out != nullptr) Out->msg(SEV_DEBUG, "ctl_listen::body() startup/handshake failed for '%s'", key.tostr());
        conn->terminate(true, false);
    }
}

void ctl_listen::reap(bool all) {
    // Greeters are moved out under greetmut and destroyed afterwards; each destructor joins its
    // thread.
    std::vector<std::unique_ptr<greeter>> ended;
    {
        condscope hold(&greetmut, true);
        for (size_t i = 0; i < greeters.size();) {
            if (all && greeters[i]->reading) shutsock(greeters[i]->sock);
            if (all || greeters[i]->done) {
                ended.push_back(std::move(greeters[i]));
                greeters.erase(greeters.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    // Joined outside the lock: a greeter takes it on its way out.
    ended.clear();
}

void ctl_listen::terminate(bool exitwait) {
    if (listentracing()) debug::msg("  **************** ctl_listen::terminate  ****************** ");
    if (Out != nullptr) Out->msg(SEV_VERBOSE, "Terminating CTL listen thread");
    // The exchange lets one of two racing callers do the work.
    if (!received_terminate.set(true)) {
        if (listentracing()) debug::msg("ctl_listen::terminate");
        // Ends a pending retry wait in body() so the listener sees termination at once.
        terminating.set();
        // The socket is shut down rather than the thread signalled: accept
        // returns at once, and no signal handler is needed for it.
        if (listentracing()) debug::msg("Closing listen sock");
        {
            // Shut down: the listener's accept returns and it closes the
            // socket itself.
            condscope hold(&greetmut, true);
            shutsock(mainsock);
        }
        if (exitwait) {
            if (listentracing()) debug::msg("Waiting for listen thread");
            // The listener is joined first so no new greeter can be added, then every greeter is
            // shut and joined.
            wait();
            reap(true);
        }
    }
    if (listentracing()) debug::msg("done with ctl_listen wait");
}

// A negative msec becomes 0, a check without waiting.
bool ctl_listen::waitforstarted(int msec) { return started.wait_for_set(msec < 0 ? 0 : static_cast<unsigned long>(msec)); }

// For example getport(0) before body() has opened the socket returns -1.
int ctl_listen::getport(int msec) { return waitforstarted(msec) ? port : -1; }

bool ctl_listen::isopen() const {
    // greetmut is mutable so this const check can take it.
    condscope hold(&greetmut, true);
    return !mainsock.isnull() && !mainsock->isclosed();
}
