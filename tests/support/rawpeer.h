// Test aid: plain loopback peers of the socket layer, written with the
// system's calls alone, and an accept loop run on a thread of its own with
// a bounded wait for its result.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>

#include "common/net/sock.h"

inline sockaddr_in loopbackaddr(unsigned port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A client socket connected to 127.0.0.1:port.
class rawclient {
public:
    explicit rawclient(unsigned port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopbackaddr(port);
        connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~rawclient() { shut(); }
    rawclient(const rawclient&) = delete;
    rawclient& operator=(const rawclient&) = delete;

    bool sendall(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool sendword(uint32_t w) { return sendall(&w, 4); }
    // Up to n bytes, stopping at the end of the connection or after
    // limit_ms without data.
    std::string read(size_t n, int limit_ms = 20000) {
        std::string got;
        while (got.size() < n) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, limit_ms) != 1) break;
            char buf[4096];
            const size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
            const ssize_t r = ::recv(fd, buf, want, 0);
            if (r <= 0) {
                ended = true;
                break;
            }
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
    // Whether the server ends the connection within limit_ms without
    // sending anything.
    bool closedsilently(int limit_ms = 20000) {
        const std::string got = read(1, limit_ms);
        return got.empty() && ended;
    }
    void shut() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int fd;
    bool connected = false;
    bool ended = false;
};

// A listener's accept loop on a thread of its own.
class acceptor {
public:
    acceptor(tcpsockp listener, tcpsock::accept_bouncer* bouncer = nullptr) : l(listener) {
        result = std::async(std::launch::async, [this, bouncer] { return l->acceptp(peer, bouncer, false); });
    }
    ~acceptor() { stop(); }
    // The accepted connection; null when none came within limit_ms (the
    // listener is then closed, which ends the loop).
    tcpsockp get(int limit_ms = 30000) {
        if (result.wait_for(std::chrono::milliseconds(limit_ms)) != std::future_status::ready) l->close();
        return result.get();
    }
    void stop() {
        if (!result.valid()) return;
        l->close();
        result.wait();
    }

    IPADDR peer;

private:
    tcpsockp l;
    std::future<tcpsockp> result;
};
