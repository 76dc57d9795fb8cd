/*
 * Keeps a gather list as a vector of iovec-shaped elements plus a byte total that push and shorten
 * keep equal to the sum of the piece lengths; recv passes the same element array to recvmsg as its
 * scatter list, and image renders it for logs.
 */
#include "common/net/iovector.h"

#include <sys/socket.h>

#include <cstring>

#include "common/log/debug.h"
#include "common/net/ipaddr.h"

iovector::iovector() : vect(8), totlen(0) {}

void iovector::push(const void* p, int len) {
    PN_VERIFY(len >= 0);
    // A negative length returns here without touching the list, so totlen stays the sum of the
    // lengths.
    if (len < 0) return;
    vect.emplace_back(p, static_cast<size_t>(len));
    totlen += len;
}

void iovector::shorten(int n) {
    debug::verify(n >= 0 && n <= totlen, "n >= 0 && n <= totlen", __FILE__, __LINE__);
    if (n < 0 || n > totlen) return;
    totlen -= n;
    size_t first = 0;
    size_t cut = static_cast<size_t>(n);
    // Pieces 10,5,7 with n=12: the 10 goes (cut 2), the 5 stops the loop and below becomes 3 bytes
    // starting 2 later. With n=15 the cut ends on a boundary, so the 7 stays whole; empty leading
    // pieces go even when the cut is 0.
    while (first < vect.size() && cut >= vect[first].v.iov_len && (cut > 0 || vect[first].v.iov_len == 0)) {
        cut -= vect[first].v.iov_len;
        ++first;
    }
    vect.erase(vect.begin(), vect.begin() + static_cast<std::ptrdiff_t>(first));
    if (cut > 0 && !vect.empty()) {
        iovec& v = vect.front().v;
        v.iov_base = static_cast<char*>(v.iov_base) + cut;
        v.iov_len -= cut;
    }
}

void iovector::clear() {
    vect.clear();
    totlen = 0;
}

int iovector::recv(int s, IPADDR& from) {
    sockaddr_storage sa;
    std::memset(&sa, 0, sizeof sa);
    msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_name = &sa;
    mh.msg_namelen = sizeof sa;
    mh.msg_iov = iov();
    mh.msg_iovlen = vect.size();
    const ssize_t res = ::recvmsg(s, &mh, 0);
    // On -1, or a sender address that set does not take, from stays as it was.
    if (res >= 0) from.set(reinterpret_cast<const sockaddr*>(&sa), mh.msg_namelen);
    return static_cast<int>(res);
}

ustring iovector::image(bool strings) const {
    ustring res = ustring::sprintf("totallen=%d size=%d elems=", totlen, static_cast<int>(vect.size()));
    for (size_t i = 0; i < vect.size(); ++i) {
        if (i > 0) res += ustring(",");
        const iovec& v = vect[i].v;
        if (strings)
            res += ustring::sprintf("[%d:%.*s]", static_cast<int>(v.iov_len), static_cast<int>(v.iov_len),
                                    static_cast<const char*>(v.iov_base));
        else
            res += ustring::sprintf("%d", static_cast<int>(v.iov_len));
    }
    return res;
}
