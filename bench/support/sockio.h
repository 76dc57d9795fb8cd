// Whole reads and writes on a plain socket descriptor, for the peers the
// benchmarks measure against.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

inline bool readall(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = ::recv(fd, c, n, 0);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool writeall(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t r = ::send(fd, c, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
