/*
 * Wraps the C resolver and ICMP echo for two classes: netsys yields 16-byte IPADDR results and
 * netsys4 yields 6-byte IPADDR4 results. Shared helpers copy the C library's static hostent and
 * protoent results under a per-class lock before releasing it. getaddrinfo is the main lookup;
 * under a debug flag it falls back to gethostbyname, and the host-name and host-address helpers
 * build on these. Both pinghost methods send one echo request through ping, stamped from a
 * per-class sequence counter.
 */
#include "common/net/netsys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "common/log/debug.h"
#include "common/os/uwrapper.h"
#include "common/threads/mtex.h"

namespace {

// The C library's gethostbyname and getprotobyname hand out static results;
// each class reads them under its own lock.
mtex& netsysmut() {
    // A function-local static is built on first use, so callers running during static
    // initialization of other files still get a constructed mutex.
    static mtex m(false);
    return m;
}
mtex& netsys4mut() {
    static mtex m(false);
    return m;
}

unsigned short nextseqno(mtex& m, unsigned short& counter) {
    condscope scope(m, true);
    // The counter wraps from 65535 to 0; the first call returns 1.
    return ++counter;
}

// The C library's host entry read into our own types; `add` takes each
// 4-byte address. False (after the trace) for another address length.
template <class ADD>
bool readhostent(const ::hostent* he, ustring& name, stringlist& aliases, unsigned& addrtype, const char* who,
                 ADD add) {
    name = ustring(he->h_name);
    addrtype = static_cast<unsigned>(he->h_addrtype);
    for (char** a = he->h_aliases; a != nullptr && *a != nullptr; ++a) aliases.push_back(ustring(*a));
    bool any = false;
    for (char** a = he->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        // Checked only once an address exists, so an entry with an empty list returns false
        // through any, without this trace.
        if (he->h_length != 4) {
            DB->error("%s::gethostbyname weird length sin_addr=%zu h_length=%u", who, sizeof(in_addr),
                      static_cast<unsigned>(he->h_length));
            return false;
        }
        unsigned in4;
        std::memcpy(&in4, *a, 4);
        add(in4);
        any = true;
    }
    return any;
}

bool readprotoent(mtex& m, const char* name, netsys::protoent& result) {
    // The lock is held until the fields are copied, since getprotobyname's result can be
    // overwritten by the next call.
    condscope scope(m, true);
    const ::protoent* pe = ::getprotobyname(name);
    if (pe == nullptr) return false;
    result.name = ustring(pe->p_name);
    result.number = pe->p_proto;
    for (char** a = pe->p_aliases; a != nullptr && *a != nullptr; ++a) result.aliases.push_back(ustring(*a));
    return true;
}

// ---- the echo test ----

constexpr int echo_size = 64;
constexpr int echo_answer_room = 1088;

uint16_t inetchecksum(const unsigned char* p, int len) {
    uint32_t sum = 0;
    // Bytes are paired low first; the one's-complement sum does not depend on byte order, so
    // storing it with memcpy puts it in the order the bytes were read.
    for (int i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] | (p[i + 1] << 8));
    if (len & 1) sum += p[len - 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The echo exchange of both classes; `seqno` is the caller's counter.
int ping(const char* hostname, int timeoutsecs, unsigned short seqno) {
    if (timeoutsecs == 0) timeoutsecs = 2;
    const uint16_t ident = static_cast<uint16_t>(getpid() & 0xffff);

    netsys::protoent proto;
    if (!netsys4::getprotobyname("icmp", proto)) return -1;

    // A dotted text is used directly; otherwise the first resolved address is used, in network
    // order.
    unsigned in4 = netsys::getaddr(ustring(hostname));
    if (in4 == 0) {
        netsys4::hostent he;
        if (!netsys4::gethostbyname(hostname, he) || he.addresses.empty()) return -1;
        in4 = he.addresses[0].getaddr();
    }
    // ntohl puts the last dotted byte lowest, so addresses ending in .0 or .255 are refused before
    // any socket is opened.
    const unsigned char last = static_cast<unsigned char>(ntohl(in4) & 0xff);
    if (last == 0 || last == 255) return -1;

    const int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto.number);
    if (s < 0) {
        DB->error("pingsock::pingsock socket failed (%s)", ustrerror(errno).tostr());
        return -1;
    }
    sockaddr_in dest;
    std::memset(&dest, 0, sizeof dest);
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = in4;

    unsigned char req[echo_size];
    std::memset(req, 0, sizeof req);
    // Type 8, code 0; identifier at offset 4, sequence at 6, filler from 28 on; the checksum is
    // computed while its field is still zero and then stored.
    req[0] = 8;
    std::memcpy(req + 4, &ident, 2);
    std::memcpy(req + 6, &seqno, 2);
    std::memset(req + 28, 0x0f, echo_size - 28);
    const uint16_t ck = inetchecksum(req, echo_size);
    std::memcpy(req + 2, &ck, 2);
    uint32_t mine;
    // Identifier and sequence are read as one 32-bit value and compared whole against replies and
    // quoted requests.
    std::memcpy(&mine, req + 4, 4);

    const ssize_t sent = sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    if (sent < 0) {
        DB->warn("pingsock::send sendto failed dest=%s (%s)", netsys::getaddrimage(in4).tostr(),
                 ustrerror(errno).tostr());
        close(s);
        return -1;
    }
    if (sent != echo_size) {
        DB->warn("pingsock::send malformed packet ss=%d len=%zu", static_cast<int>(sent), sizeof req);
        close(s);
        return -1;
    }

    const time_t end = time(nullptr) + timeoutsecs;
    int result = 0;
    for (;;) {
        const time_t now = time(nullptr);
        if (now >= end) break;
        pollfd pfd = {s, POLLIN, 0};
        const int pr = poll(&pfd, 1, static_cast<int>(timeoutsecs * 1000));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) {
            result = -1;
            break;
        }
        unsigned char buf[echo_answer_room];
        const ssize_t got = recv(s, buf, sizeof buf, 0);
        if (got < 0) {
            DB->warn("pingsock::recv failed (%s)", ustrerror(errno).tostr());
            result = -2;
            break;
        }
        // Raw IPv4 sockets hand over the IP header too; its low nibble counts 4-byte words, so
        // 0x45 gives 20.
        const int hlen = (buf[0] & 0x0f) * 4;
        // 8 bytes of ICMP header are needed after the IP header to read the type, identifier and
        // sequence.
        if (got < hlen + 8) {
            DB->warn("pingsock::recv too small bytes=%d", static_cast<int>(got));
            result = -3;
            break;
        }
        const unsigned char* icmp = buf + hlen;
        uint32_t theirs;
        // Type 0 is an echo reply; one with another identifier or sequence is logged and the wait
        // goes on.
        if (icmp[0] == 0) {
            std::memcpy(&theirs, icmp + 4, 4);
            if (theirs == mine) {
                result = 1;
                break;
            }
        } else if (icmp[0] == 11) {
            // The request that died rides inside: its IP header, then ours.
            const int inner = 8 + (got > hlen + 8 ? (icmp[8] & 0x0f) * 4 : 0);
            if (got >= hlen + inner + 8) {
                std::memcpy(&theirs, icmp + inner + 4, 4);
                if (theirs == mine) {
                    result = -4;
                    break;
                }
            } else {
                // Too short to hold our quoted request, so the log below shows 0 for its
                // identifier and sequence.
                theirs = 0;
            }
        } else if (icmp[0] == 8) {
            // An echo request: on the loopback interface the raw socket
            // sees our own request before the answer. Not an answer.
            continue;
        } else {
            result = -5;
            break;
        }
        uint16_t id, seq;
        std::memcpy(&id, &theirs, 2);
        std::memcpy(&seq, reinterpret_cast<const char*>(&theirs) + 2, 2);
        DB->msg("pingsock::recv wrong reply id=%d seq=%d echoid=%d echoseq=%d", ident, seqno, id, seq);
        result = 0;
    }
    close(s);
    return result;
}

}  // namespace

// ---- netsys -------------------------------------------------------------------------

struct ::addrinfo netsys::addrinfohints::get() const {
    struct ::addrinfo h;
    std::memset(&h, 0, sizeof h);
    h.ai_flags = ai_flags;
    h.ai_family = ai_family;
    h.ai_socktype = ai_socktype;
    h.ai_protocol = ai_protocol;
    return h;
}

bool netsys::getaddrinfo(const ustring& name, const addrinfohints& hints, addrinfo& result) {
    return getaddrinfo(name.tostr(), hints, result);
}

bool netsys::getaddrinfo(const char* name, const addrinfohints& hints, addrinfo& result) {
    // With that debug bit set, lookups take the IPv4-only gethostbyname path and the hints are
    // ignored.
    if (debug::xflag[6] & 0x04000000) {
        hostent he;
        const bool ok = gethostbyname(name, he);
        if (ok) {
            result.name = he.name;
            for (const IPADDR& a : he.addresses) result.addresses.push_back(a);
        }
        return ok;
    }
    const struct ::addrinfo h = hints.get();
    struct ::addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &h, &list);
    if (rc != 0) {
        DB->msg("netsys::getaddrinfo failed for %s: %s", name, gai_strerror(rc));
        if (rc == EAI_SYSTEM) DB->msg("netsys::getaddrinfo system error: %s", ustrerror(errno).tostr());
        return false;
    }
    // The canonical name lives only on the first entry and only when the hints asked for it;
    // otherwise the name is empty.
    result.name = ustring(list->ai_canonname != nullptr ? list->ai_canonname : "");
    for (const struct ::addrinfo* e = list; e != nullptr; e = e->ai_next)
        result.addresses.push_back(IPADDR(e->ai_addr, e->ai_addrlen));
    freeaddrinfo(list);
    return true;
}

bool netsys::gethostbyname(const char* name, hostent& result) {
    condscope scope(netsysmut(), true);
    const ::hostent* he = ::gethostbyname(name);
    if (he == nullptr) return false;
    return readhostent(he, result.name, result.aliases, result.addrtype, "netsys",
                       [&](unsigned in4) { result.addresses.push_back(IPADDR(tipaddr(in4), 0)); });
}

bool netsys::getprotobyname(const char* name, protoent& result) { return readprotoent(netsysmut(), name, result); }

unsigned netsys::getaddr(const ustring& text) {
    in_addr a;
    // inet_aton also accepts shorthand forms with fewer than four parts; the result is in network
    // order, and 0 stands for both failure and 0.0.0.0.
    if (inet_aton(text.tostr(), &a) == 0) return 0;
    return a.s_addr;
}

ustring netsys::getaddrimage(unsigned in4) {
    char buf[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = in4;
    if (inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return ustring();
    return ustring(buf);
}

ustring netsys::getaddrimage(const in6_addr* in6) {
    const tipaddr t(*in6);
    unsigned in4;
    if (t.get(in4)) return getaddrimage(in4);
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, in6, buf, sizeof buf) == nullptr) return ustring();
    return ustring(buf);
}

ustring netsys::getaddrimage(const IPADDR& a) { return getaddrimage(a.addr); }

ustring netsys::getaddrimage(const tipaddr& a) {
    sockaddr_in6 sa;
    // The sockaddr_in6 form carries the 16 bytes unchanged, giving the in6_addr that the overload
    // above needs.
    IPADDR(a, 0).getsockaddr(sa);
    return getaddrimage(&sa.sin6_addr);
}

ustring netsys::getcurrhostname() {
    char buf[1024];
    if (gethostname(buf, sizeof buf) != 0) return ustring();
    // gethostname need not terminate a truncated name, so the last byte is forced to 0.
    buf[sizeof buf - 1] = 0;
    return ustring(buf).lower();
}

ustring netsys::getcanonicalhostname() {
    addrinfohints hints;
    hints.setcanonname();
    addrinfo found;
    if (!getaddrinfo(getcurrhostname(), hints, found)) return ustring();
    return found.name.lower();
}

ustring netsys::getcurrhostaddrver(int ipversion) {
    addrinfohints hints;
    if (ipversion == 4) hints.setinet4();
    if (ipversion == 6) hints.setinet6();
    addrinfo found;
    if (!getaddrinfo(getcurrhostname(), hints, found) || found.addresses.empty()) return ustring();
    return found.addresses[0].image(false);
}

int netsys::pinghost(const char* hostname, int timeoutsecs) { return ping(hostname, timeoutsecs, getseqno()); }

int netsys::pinghost(const ustring& hostname, int timeoutsecs) { return pinghost(hostname.tostr(), timeoutsecs); }

unsigned short netsys::getseqno() {
    // netsys and netsys4 count separately, so both can hand out the same sequence number.
    static mtex m(false);
    static unsigned short counter = 0;
    return nextseqno(m, counter);
}

// ---- netsys4 ------------------------------------------------------------------------

bool netsys4::gethostbyname(const char* name, hostent& result) {
    condscope scope(netsys4mut(), true);
    const ::hostent* he = ::gethostbyname(name);
    if (he == nullptr) return false;
    // IPADDR4 turns the network-order bytes into its host-order field.
    return readhostent(he, result.name, result.aliases, result.addrtype, "netsys4",
                       [&](unsigned in4) { result.addresses.push_back(IPADDR4(in4, 0)); });
}

bool netsys4::getprotobyname(const char* name, protoent& result) { return readprotoent(netsys4mut(), name, result); }

ustring netsys4::getcanonicalhostname() {
    hostent he;
    if (!gethostbyname(getcurrhostname().tostr(), he)) return ustring();
    return he.name.lower();
}

ustring netsys4::getcurrhostaddr() {
    hostent he;
    if (!gethostbyname(getcurrhostname().tostr(), he) || he.addresses.empty()) return ustring();
    return getaddrimage(he.addresses[0].getaddr());
}

int netsys4::pinghost(const char* hostname, int timeoutsecs) { return ping(hostname, timeoutsecs, getseqno()); }

int netsys4::pinghost(const ustring& hostname, int timeoutsecs) { return pinghost(hostname.tostr(), timeoutsecs); }

unsigned short netsys4::getseqno() {
    static mtex m(false);
    static unsigned short counter = 0;
    return nextseqno(m, counter);
}
