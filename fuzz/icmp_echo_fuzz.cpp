// Datagrams judged by the ICMP echo probe. Input: a flag byte, two bytes of
// the sequence number, then the datagram as received (IP header included).
// Flag bit 0 writes this process's identifier into the reply's identifier
// and into the quoted request's, where they lie within the datagram, so
// that answers to this request are reached whatever the process id. No
// input may crash or read past the datagram; the result is one of the
// documented values.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pnclient/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ping* probe = new ping("", "");  // resolving fails: sends nothing
    if (size < 3 || size > 1024 + 3) return 0;
    const uint8_t flags = data[0];
    unsigned short seq;
    std::memcpy(&seq, data + 1, 2);
    // Exactly the datagram's bytes, so that a read past them is caught.
    std::vector<char> dgram(data + 3, data + size);
    const size_t n = dgram.size();
    if ((flags & 1) && n > 0) {
        const unsigned short ident = static_cast<unsigned short>(getpid() & 0xffff);
        const size_t hlen = (static_cast<uint8_t>(dgram[0]) & 0x0f) * 4U;
        if (hlen + 6 <= n) std::memcpy(&dgram[hlen + 4], &ident, 2);
        if (hlen + 9 <= n) {
            const size_t quoted = hlen + 8 + (static_cast<uint8_t>(dgram[hlen + 8]) & 0x0f) * 4U;
            if (quoted + 6 <= n) std::memcpy(&dgram[quoted + 4], &ident, 2);
        }
    }
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    const int res = probe->decode_resp(n ? dgram.data() : nullptr, static_cast<int>(n), seq, &from, ping::nowms());
    if (res != 0 && res != 1 && res != 2 && res != 5 && res != 8) std::abort();
    if (res == 5 && (probe->QueryDistance() < 1 || probe->QueryDistance() > 256)) std::abort();
    return 0;
}
