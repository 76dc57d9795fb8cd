// A connected socket pair for the readers of network bytes: the agent's end
// is a socket of the library, the peer's end a plain descriptor. The
// peer's bytes (the fuzz input) are in the pair before the reader starts,
// then its writing side is shut; with `drain`, a thread reads and drops
// whatever the agent sends, so that a sender never blocks on a full pair.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/net/sock.h"
#include "common/net/sockimpl.h"

namespace fuzz {

// Writes data to fd and shuts fd's writing side. What the pair holds at
// once is written here, without a thread: starting one for every input
// costs far more than the reading it serves. Only the rest of an input
// larger than the pair's buffer is left to `writer`.
inline void feed(int fd, const uint8_t* data, size_t size, std::thread& writer) {
    const int room = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done >= size) {
        shutdown(fd, SHUT_WR);
        return;
    }
    writer = std::thread([fd, data, size, done] {
        size_t at = done;
        while (at < size) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
    });
}

class sockpair {
public:
    sockpair(const uint8_t* data, size_t size, bool drain) : listener(tipaddr::none, 0, 0) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        agent = tcpsockp(new tcpsock(new tcpsockimpl(fds[0], listener), false));
        if (drain) {
            drainer = std::thread([this] {
                char buf[65536];
                while (::recv(fds[1], buf, sizeof buf, 0) > 0) {
                }
            });
        }
        feed(fds[1], data, size, writer);
    }
    // Closes the agent's end, which ends both threads.
    ~sockpair() {
        if (agent.isdefined()) agent->close();
        if (writer.joinable()) writer.join();
        if (drainer.joinable()) drainer.join();
        agent = tcpsockp();
        if (fds[1] >= 0) ::close(fds[1]);
    }
    sockpair(const sockpair&) = delete;
    sockpair& operator=(const sockpair&) = delete;

    bool ok() const { return agent.isdefined(); }

    tcpsockp agent;

private:
    tcpsockimpl listener;
    int fds[2] = {-1, -1};
    std::thread writer;
    std::thread drainer;
};

}  // namespace fuzz
