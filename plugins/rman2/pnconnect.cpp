#include "rman2/pnconnect.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/log/output.h"

const char* const sbt_cmds[sbt_cmd_count] = {
    "invalid", "init",   "hello", "startpntar", "endpntar", "goodbye",
    "backupfile", "status", "info", "debug",      "error",    "cancel",
};

namespace {

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// The longest text a receiver takes: its buffer holds the text and a NUL.
const int max_text = 511;

// How long the job's poll of one channel waits for a message.
std::atomic<int> recv_wait_ms{1000};

}  // namespace

// ---- pnmessage ----

pnmessage::pnmessage() : cmd(SBTSOCK_INVALID), msg(sbt_cmds[SBTSOCK_INVALID]) {}

pnmessage::pnmessage(int code, const ustring& id, const ustring& param) : cmd(code), idstr(id) {
    if (!param.isempty()) {
        msg = ustring::sprintf("%s %s %s", tostr(code), id.tostr(), param.tostr());
        parmstr = param;
    } else {
        msg = ustring::sprintf("%s %s", tostr(code), id.tostr());
    }
}

pnmessage::pnmessage(const ustring& text) : cmd(SBTSOCK_INVALID), msg(text) {
    const int blank = text.find(0, ' ');
    if (blank <= 0) return;
    const ustring word = text.substr(0, static_cast<size_t>(blank));
    int code = -1;
    for (int i = 0; i < sbt_cmd_count && code < 0; ++i)
        if (word == ustring(sbt_cmds[i])) code = i;
    if (code < 0) return;
    cmd = code;
    const int idstart = blank + 1;
    // The id is at least one byte long, even when that byte is a blank.
    const int next = text.contains(ustring(" "), idstart + 1);
    if (next >= 0) {
        idstr = text.substr(static_cast<size_t>(idstart), static_cast<size_t>(next - idstart));
        parmstr = text.substr(static_cast<size_t>(next) + 1);
    } else {
        idstr = text.substr(static_cast<size_t>(idstart));
    }
}

pnmessage::pnmessage(const pnmessage& o)
    : countptr(), cmd(o.cmd), idstr(o.idstr), parmstr(o.parmstr), msg(o.msg) {}

pnmessage::~pnmessage() {}

ustring pnmessage::getparm(const ustring& name) const {
    const int at = parmstr.contains(name + "=", 0);
    if (at < 0) return ustring("error");
    const int start = at + name.bytelength() + 1;
    if (start >= parmstr.bytelength()) return ustring();
    const int comma = parmstr.find(start, ',');
    if (comma < 0) return parmstr.substr(static_cast<size_t>(start));
    if (comma == start) return ustring();
    return parmstr.substr(static_cast<size_t>(start), static_cast<size_t>(comma - start));
}

const char* pnmessage::tostr(int code) {
    return code >= 0 && code < sbt_cmd_count ? sbt_cmds[code] : sbt_cmds[SBTSOCK_INVALID];
}

// ---- pnqueue ----

pnqueue::pnqueue(int termcount, int maxwait) : q(new waitqueue(termcount, maxwait)) {}

pnqueue::~pnqueue() {
    debug::msg("~pnqueue()::: done\n");
    delete q;
}

int pnqueue::enqueue(const pnmessagep& m) { return q->enqueue(new lib_message_elem(m)); }

bool pnqueue::dequeue(pnmessagep& m, int milliseconds) {
    bool terminated = false;
    component* c = q->dequeue(terminated, milliseconds);
    if (c == nullptr) return true;
    lib_message_elem* e = static_cast<lib_message_elem*>(c);
    m = e->msgs;
    delete e;
    return false;
}

void pnqueue::terminate() { q->terminate(); }

// ---- sbt_bouncer ----

sbt_bouncer::sbt_bouncer(unsigned listenport, uid_t runas_) : port(listenport), runas(runas_) {}

bool sbt_bouncer::allow(IPADDR& addr) {
    if (!loopback_bouncer::allow(addr)) return false;
    const IPADDR listener(tipaddr::localhost, port);
    uid_t uid = static_cast<uid_t>(-1);
    if (!socket_owner(addr, listener, uid)) {
        debug::msg("sbt_bouncer: no owner found for peer %s", addr.image(true).tostr());
        return false;
    }
    if (uid == 0 || (runas != static_cast<uid_t>(-1) && uid == runas)) return true;
    debug::msg("sbt_bouncer: peer %s runs as uid %u, dropped", addr.image(true).tostr(), static_cast<unsigned>(uid));
    return false;
}

namespace {

// A table's address text ("0100007F" or 32 hex digits): the kernel prints
// each 32-bit word of the address as it lies in memory.
bool tableaddress(const char* hex, size_t len, tipaddr& out) {
    if (len != 8 && len != 32) return false;
    unsigned char bytes[16];
    for (size_t w = 0; w < len / 8; ++w) {
        char word[9];
        std::memcpy(word, hex + w * 8, 8);
        word[8] = 0;
        char* end = nullptr;
        const unsigned long v = std::strtoul(word, &end, 16);
        if (end != word + 8) return false;
        const uint32_t v32 = static_cast<uint32_t>(v);
        std::memcpy(bytes + w * 4, &v32, 4);
    }
    if (len == 8) {
        unsigned in4;
        std::memcpy(&in4, bytes, 4);
        out = tipaddr(in4);
    } else {
        std::memcpy(out.addr, bytes, 16);
    }
    return true;
}

// "ADDR:PORT" at p, up to the next blank; p moves past it.
bool tableendpoint(const char*& p, IPADDR& out) {
    while (*p == ' ') ++p;
    const char* colon = std::strchr(p, ':');
    const char* end = std::strchr(p, ' ');
    if (colon == nullptr || end == nullptr || colon > end || end - colon != 5) return false;
    tipaddr a;
    if (!tableaddress(p, static_cast<size_t>(colon - p), a)) return false;
    char digits[5];
    std::memcpy(digits, colon + 1, 4);
    digits[4] = 0;
    char* stop = nullptr;
    const unsigned long port = std::strtoul(digits, &stop, 16);
    if (stop != digits + 4) return false;
    out = IPADDR(a, static_cast<unsigned>(port));
    p = end;
    return true;
}

bool sameendpoint(const IPADDR& a, const IPADDR& b) {
    return std::memcmp(a.addr.addr, b.addr.addr, 16) == 0 && a.getport() == b.getport();
}

}  // namespace

bool sbt_bouncer::owner_in_line(const char* line, const IPADDR& local, const IPADDR& remote, uid_t& uid) {
    // "  sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
    const char* p = std::strchr(line, ':');
    if (p == nullptr) return false;
    ++p;
    IPADDR l, r;
    if (!tableendpoint(p, l) || !tableendpoint(p, r)) return false;
    if (!sameendpoint(l, local) || !sameendpoint(r, remote)) return false;
    unsigned st, owner, timeout;
    unsigned long inode;
    if (std::sscanf(p, " %x %*x:%*x %*x:%*x %*x %u %u %lu", &st, &owner, &timeout, &inode) != 4) return false;
    // A socket that no process holds any more (time-wait) shows uid 0.
    if (inode == 0) return false;
    uid = static_cast<uid_t>(owner);
    return true;
}

bool sbt_bouncer::socket_owner(const IPADDR& local, const IPADDR& remote, uid_t& uid) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE* f = std::fopen(table, "re");
        if (f == nullptr) continue;
        char line[512];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f) != nullptr) found = owner_in_line(line, local, remote, uid);
        std::fclose(f);
        if (found) return true;
    }
    return false;
}

// ---- librecv ----

librecv::librecv(const tcpsockp& sock, const pnqueuep& queue)
    : threadbase(ustring("librecv")), terminated(false), lib_recv(queue), custsock(sock) {
    std::memset(str1, 0, sizeof str1);
}

librecv::~librecv() { wait(); }

void librecv::body() {
    while (!terminated.load() && recv_msg(1000) == pnconnect::sent) {
    }
}

int librecv::recv_msg(int timeout) {
    if (terminated.load()) return pnconnect::sent;
    if (custsock.isnull() || !custsock->waitreadable(0)) {
        terminated.store(true);
        return pnconnect::send_failed;
    }
    try {
        int32_t n = 0;
        if (custsock->recvbytes(&n, 4, timeout) != 4) {
            if (tracing()) debug::msg("Error in receiving message length");
            terminated.store(true);
            return pnconnect::send_failed;
        }
        if (n < 1 || n > max_text || custsock->recvbytes(str1, n, timeout) != n) {
            if (tracing()) debug::msg("Error in receiving message");
            terminated.store(true);
            return pnconnect::send_failed;
        }
        str1[n] = 0;
    } catch (tcpsock::timeout&) {
        if (tracing()) debug::msg("Error in receiving message");
        terminated.store(true);
        return pnconnect::send_failed;
    }
    enqueue_msg(str1);
    return pnconnect::sent;
}

int librecv::enqueue_msg(const char* text) { return lib_recv->enqueue(pnmessagep(new pnmessage(ustring(text)))); }

// ---- pnconnect ----

pnconnect::pnconnect(const tcpsockp& sock, int port, uid_t runas_)
    : threadbase(ustring("pnconnect")),
      terminate(false),
      servsock(sock),
      port_number(port),
      lib_send(new pnqueue(1, 0)),
      lib_recv(new pnqueue(1, 0)),
      runas(runas_) {}

pnconnect::~pnconnect() {
    wait();
    close_socket();
    pnmessagep m;
    while (!lib_send->dequeue(m, 5)) {
    }
    while (!lib_recv->dequeue(m, 5)) {
    }
}

tcpsockp pnconnect::open_listener(int port, int& port_number) {
    port_number = port;
    tcpsockp s = tcpsock::createserverp(tsocktype::tcp, static_cast<unsigned>(port), 0);
    // Bound to the loopback address: only this host's RMAN channels connect.
    // It listens from here on: channel threads must not call listen on a
    // socket the job may be closing. The backlog holds every channel
    // connecting at once: a full queue drops a connect, which the library's
    // side retries only after a second.
    if (s.isnull() || !s->open(ustring("127.0.0.1")) || !s->listen(SOMAXCONN)) {
        if (Out) Out->msg(SEV_ERR, "Could not create socket\n");
        return tcpsockp();
    }
    port_number = s->addr().getport();
    if (tracing()) debug::msg("Server listening on port %d\n", port_number);
    return s;
}

void pnconnect::body() {
    if (!init_socket()) return;
    librecv receiver(custsock, lib_recv);
    receiver.start();
    bool failed = false;
    while (!terminate.load() && !failed) failed = send_next(recv_wait_ms.load(), 1000) == send_failed;
    // A last answer queued just before close() still goes out.
    while (!failed) {
        const int r = send_next(1, 1000);
        failed = r == send_failed;
        if (r != sent) break;
    }
    // Shut down (not closed: the receiver still uses the descriptor) so that
    // a receiver waiting on a silent peer sees the end.
    if (sockimpl* i = custsock->getimpl()) {
        const int fd = i->getsocket();
        if (fd > 0) ::shutdown(fd, SHUT_RDWR);
    }
    receiver.terminate();
    receiver.wait();
}

bool pnconnect::init_socket() {
    if (servsock.isnull() || servsock->isclosed()) {
        if (tracing()) debug::msg("Server socket not initialised\n");
        return false;
    }
    port_number.store(servsock->addr().getport());
    IPADDR peer = IPADDR::localhost;
    sbt_bouncer bouncer(static_cast<unsigned>(port_number.load()), runas);
    tcpsockp c = servsock->acceptp(peer, &bouncer, false);
    if (c.isnull()) {
        if (tracing()) debug::msg("Could not accept client connection\n");
        return false;
    }
    // The socket is closed by this side alone, after the receiver ended.
    c->disable_autoclose();
    custsock = c;
    if (tracing()) debug::msg("Accepted client connection\n");
    return true;
}

int pnconnect::send_msg(int timeout) { return send_next(timeout, timeout); }

int pnconnect::send_next(int wait_ms, int socket_secs) {
    if (!custsock->waitwriteable(0)) {
        terminate.store(true);
        return send_failed;
    }
    if (lib_send->dequeue(pn_msg, wait_ms)) return nothing_to_send;
    // Length and text in one write: sent apart, the text would wait for the
    // library's delayed acknowledgement of the length (Nagle's rule, on by
    // default), some 40 ms per answer.
    const int32_t n = pn_msg->size();
    std::string frame(reinterpret_cast<const char*>(&n), 4);
    frame.append(pn_msg->image().tostr(), static_cast<size_t>(n));
    const int total = static_cast<int>(frame.size());
    if (custsock->sendbytes(frame.data(), total, socket_secs) != total) {
        if (tracing()) debug::msg("Error in sending message");
        terminate.store(true);
        return send_failed;
    }
    return sent;
}

int pnconnect::enqueue_send_msg(const pnmessagep& m) { return lib_send->enqueue(m); }

int pnconnect::dequeue_recv_msg(pnmessagep& m) { return lib_recv->dequeue(m, recv_wait_ms.load()) ? 1 : 0; }

int pnconnect::set_recv_wait_ms(int ms) { return recv_wait_ms.exchange(ms < 1 ? 1 : ms); }

void pnconnect::close() {
    terminate.store(true);
    kick();
}

void pnconnect::close_socket() {
    if (!custsock.isnull() && !custsock->isclosed()) custsock->close();
}
