// The gather list: the pieces of one transfer as (address, length) pairs,
// handed to the system in a single call (sendmsg, writev, recvmsg) so that
// a frame's header, its data's pieces and its pad bytes go out without a
// contiguous copy. The list borrows the memory it names: the pieces must
// outlive every call that uses the list.
//
// Threads: a list belongs to the one thread that builds and sends it.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class IPADDR;

// One piece; laid out exactly as the system's iovec, so that the list's
// storage is the array a gather call takes.
class iovectorelem {
public:
    iovectorelem(const void* base, size_t len) : v{const_cast<void*>(base), len} {}
    iovec v;

    PN_POOLED_ALLOC_TAG(iovectorelem, "iovectorelem")
};

static_assert(sizeof(iovectorelem) == sizeof(iovec), "a list element is an iovec");

class iovector {
public:
    // ---- construction ----
    // Empty, with room for 8 pieces.
    iovector();

    // ---- building ----
    // Appends one piece; a negative length fails a verification and is not
    // taken.
    void push(const void* p, int len);
    // Drops the first n bytes: whole pieces go, the piece in which the cut
    // falls starts later and is shorter, later pieces stay. n outside 0 to
    // length() fails the verification "n >= 0 && n <= totlen" and changes
    // nothing.
    void shorten(int n);
    void clear();

    // ---- getters ----
    // Sum of the lengths.
    int length() const { return totlen; }
    // Number of pieces.
    size_t size() const { return vect.size(); }
    // The pieces as the system's array (null when empty).
    iovec* iov() { return vect.empty() ? nullptr : &vect.front().v; }
    const iovec& operator[](size_t i) const { return vect[i].v; }

    // ---- transfer ----
    // One recvmsg into the pieces; the sender's address goes to `from`. The
    // system's result (bytes, 0 or -1 with errno).
    int recv(int s, IPADDR& from);

    // ---- text ----
    // "totallen=%d size=%d elems=" and the lengths joined by ","; with
    // strings each piece as "[%d:%s]", its length and its bytes.
    ustring image(bool strings) const;

private:
    ortle::vector<iovectorelem> vect;
    int totlen;

    PN_POOLED_ALLOC(iovector)
};
