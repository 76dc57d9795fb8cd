/*
 * Sends one ICMP echo request over a raw IPv4 socket and classifies the replies that belong to
 * this process. The constructor resolves the target and calls do_echo, which builds and sends the
 * request and then polls for datagrams. It hands each datagram to decode_resp, which matches it by
 * identifier and sequence number and records latency, local address and distance. Results are bit
 * flags. The request buffer and the sequence counter are file-wide, and an optional receive
 * function can be set for all probes.
 */
#include "pnclient/ping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "common/app/uapp.h"
#include "common/net/ipaddr.h"
#include "common/net/netsys.h"
#include "common/os/uwrapper.h"

namespace {

constexpr int bufsize = 1024;
constexpr int fixedpart = 28;  // type, code, checksum, identifier, sequence, 20 zero bytes
// A reply is awaited up to maxwaitms after sending, and each poll waits at least minwaitms. At
// most budget datagrams that are not ours are read before the probe stops.
constexpr int maxwaitms = 6000;
constexpr int minwaitms = 500;
constexpr int budget = 6;

// Shared by all probes, which therefore run one at a time.
unsigned char requestbuf[bufsize];
unsigned short seqcounter = 0;
ping::recvfn recvseam = nullptr;

// The low 16 bits of the process id serve as the echo identifier, so replies to other processes'
// pings can be told apart.
unsigned short ourident() { return static_cast<unsigned short>(getpid() & 0xffff); }

// RFC 1071 over the bytes as they lie in memory.
unsigned short inetchecksum(const unsigned char* p, int len) {
    unsigned long sum = 0;
    for (int i = 0; i + 1 < len; i += 2) {
        unsigned short w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    if (len & 1) {
        unsigned short w = 0;
        std::memcpy(&w, p + len - 1, 1);
        sum += w;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum);
}

// Reads two bytes in memory order, as ident and seq were written with memcpy, so the comparisons
// need no byte swapping.
unsigned short read16(const unsigned char* p) {
    unsigned short v;
    std::memcpy(&v, p, 2);
    return v;
}

ustring errtext() { return ustrerror(errno); }

// A null address is shown as the image of 0.
ustring dotted(const sockaddr_in* sin) { return netsys::getaddrimage(sin != nullptr ? sin->sin_addr.s_addr : 0U); }

// Maps a destination-unreachable code to a help text; codes without a case, such as 9 or 10, get
// the generic text.
const char* unreachabletext(int code) {
    switch (code) {
    case 0:
        return " Destination's Network Unreachable - A Router or Firewall may be misconfigured, or your gateway "
               "setting may be wrong";
    case 1:
        return " Destination Host Unreachable - It may be turned off or misconfigured.";
    case 2:
        return " IP Protocol not available - Check this computer's network configuration.";
    case 3:
        return " IP Protocol or port not available on Destination node - Check configuration at destination.";
    case 4:
        return " This packet is too large for the MTU limit at some point in the communication chain. Check "
               "configurations along route.";
    case 5:
        return " Source Route failed.";
    case 6:
        return " A Router is claiming that the destination network does not exist. Check configurations along "
               "route.";
    case 7:
        return " The destination network does not exist. Check network configuration at or near destination.";
    case 11:
        return " Some link in the communication chain does not support IP (V4). Check configurations along "
               "route.";
    case 12:
        return " A Router at some point in the communication chain cannot forward this packet because the route "
               "to the destination does not support IP (V4).";
    case 13:
        return " An Administrator has prohibited routing this packet to the destination by applying filtering at "
               "a Router. Check configurations (firewalls) along route.";
    case 14:
        return " Requested precedence level of this traffic is denied service from this source to the "
               "destination. Check configurations along route.";
    default:
        return " Destination Unreachable - A router or Firewall may be misconfigured or your gateway setting may "
               "be wrong";
    }
}

}  // namespace

// Takes a dotted address directly; otherwise it resolves the name and uses the first result that
// is an IPv4 address in mapped form. On failure it writes a text into os_error. sinAddr is zeroed
// first, so the port stays 0.
bool char_to_sockaddr(const char* szAddr, sockaddr_in& sinAddr, std::string& os_error) {
    std::memset(&sinAddr, 0, sizeof sinAddr);
    if (inet_aton(szAddr, &sinAddr.sin_addr) != 0) {
        sinAddr.sin_family = AF_INET;
        return true;
    }
    // Any family, so that a name with only IPv6 addresses is told apart
    // from one that does not resolve at all.
    netsys::addrinfohints hints;
    netsys::addrinfo found;
    if (!netsys::getaddrinfo(szAddr, hints, found) || found.addresses.empty()) {
        os_error = std::string("char_to_sockaddr() Unable to resolve hostname ") + szAddr +
                   "(Check your DNS setting and server)\n";
        return false;
    }
    for (const IPADDR& a : found.addresses) {
        unsigned in4;
        if (a.isv4mapped() && a.getaddr().get(in4)) {
            sinAddr.sin_family = AF_INET;
            sinAddr.sin_addr.s_addr = in4;
            return true;
        }
    }
    os_error = std::string("char_to_sockaddr() Non-IPv4 hostnames are not supported in this version: ") + szAddr +
               "\n";
    return false;
}

// The probe runs inside the constructor with 60-byte requests and a time-to-live of 30; callers
// read the results from the members afterwards.
ping::ping(const char* szTarget, const char* szNetbind) : m_sTarget(szTarget), m_sNetbind(szNetbind) {
    sockaddr_in target;
    std::string os_error;
    if (!char_to_sockaddr(szTarget, target, os_error)) {
        m_sErrorExplanation = ustring(os_error.c_str());
        return;
    }
    m_sTargetIP = dotted(&target);
    const int res = do_echo(&target, 60, 30);
    // An answer marks the target reachable. Otherwise the target counts as reachable unless the
    // probe failed locally or got an unreachable report, so a time-out alone leaves m_bReachable
    // true.
    if (res & res_answered) {
        m_bReachable = true;
        m_bResponseOK = true;
    } else if (res & res_cancelled) {
        m_sErrorExplanation = ustring("Cancelled");
    } else {
        m_bReachable = (res & (res_unreachable | res_local_failure)) == 0;
    }
}

ping::~ping() {}

void ping::set_recv_seam(recvfn fn) { recvseam = fn; }

// Uses the monotonic clock, so wall-clock changes do not affect latency.
unsigned long ping::nowms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000UL + static_cast<unsigned long>(ts.tv_nsec / 1000000);
}

// Closes fd when one is open and stores the reason. Every early exit of do_echo goes through here,
// so no exit leaves the socket open.
int ping::fail(int fd, const ustring& why) {
    if (fd >= 0) close(fd);
    m_sErrorExplanation = why + "\n";
    return res_local_failure;
}

int ping::do_echo(const sockaddr_in* psinDest, int datasize, int timetolive) {
    // datasize must hold the 28-byte fixed part and fit the shared buffer.
    if (datasize < fixedpart || datasize > bufsize) return fail(-1, ustring::sprintf("Program malfunction, request size %d out of range", datasize));
    netsys::protoent proto;
    if (!netsys4::getprotobyname("icmp", proto)) return fail(-1, ustring("icmp not a supported protocol"));
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto.number);
    if (fd < 0) return fail(-1, ustring("socket() failed with error : ") + errtext());
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &timetolive, sizeof timetolive) != 0)
        return fail(fd, ustring("Program malfunction, failed to set time to live with error: ") + errtext());
    const int flags = fcntl(fd, F_GETFL);
    // Nonblocking, so a send that would block returns EAGAIN instead of stalling; all waiting
    // happens in poll.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(fd, ustring("Program malfunction, could not make socket nonblocking: ") + errtext());
    // Binding to a local address chooses the address the request leaves from; with an empty
    // setting the system chooses.
    if (!m_sNetbind.isempty()) {
        sockaddr_in local;
        std::string os_error;
        if (!char_to_sockaddr(m_sNetbind.tostr(), local, os_error))
            return fail(fd, ustring("Program malfunction, Parse bind IP failed for IP: ") + m_sNetbind);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return fail(fd, ustring("Program malfunction, could not bind socket: ") + m_sNetbind + ", for Error:" +
                                errtext());
    }

    const unsigned short seq = seqcounter;
    const unsigned short ident = ourident();
    std::memset(requestbuf, 0, sizeof requestbuf);
    // Type 8 marks an echo request with code 0. The checksum field stays zero until the sum over
    // the whole request, padding included, is written back.
    requestbuf[0] = 8;
    std::memcpy(requestbuf + 4, &ident, 2);
    std::memcpy(requestbuf + 6, &seq, 2);
    // Fills with 'A' from byte 28 up to datasize; for the constructor's 60 bytes that is 32 bytes
    // of padding.
    std::memset(requestbuf + fixedpart, 'A', static_cast<size_t>(datasize - fixedpart));
    const unsigned long senttime = nowms();
    const unsigned short sum = inetchecksum(requestbuf, datasize);
    std::memcpy(requestbuf + 2, &sum, 2);

    const ssize_t sent = sendto(fd, requestbuf, static_cast<size_t>(datasize), 0,
                                reinterpret_cast<const sockaddr*>(psinDest), sizeof *psinDest);
    // EAGAIN is not fatal: the loop still waits, and a request that was never sent ends in a
    // time-out. A short write counts as a failure.
    if (sent < 0 && errno != EAGAIN) return fail(fd, ustring("sendto failed with error ") + errtext());
    if (sent >= 0 && sent < datasize) return fail(fd, ustring::sprintf("Wrote %d bytes", static_cast<int>(sent)));
    // The next request gets a number of its own; every datagram of this
    // exchange is judged against the number just sent.
    ++seqcounter;

    int result = 0;
    int left = budget;
    char answer[bufsize];
    RunStage* stage = uapp::staging();
    // Runs while the application's run stage allows; each pass waits for one datagram.
    while (stage->canRun(RSTAGE_RUNNING)) {
        // The time left until maxwaitms after sending; below minwaitms or out of range, minwaitms
        // is used. For example, at 5800 ms elapsed the poll waits 500 ms rather than 200.
        long wait = static_cast<long>(senttime) + maxwaitms - static_cast<long>(nowms());
        if (wait < minwaitms || wait > maxwaitms) wait = minwaitms;
        pollfd pfd = {fd, POLLIN, 0};
        const int pr = poll(&pfd, 1, static_cast<int>(wait));
        // A time-out returns the last result: 0, or res_foreign when only other datagrams arrived.
        if (pr == 0) {
            close(fd);
            m_sErrorExplanation = ustring("timed out on receive\n");
            return result;
        }
        if (pr < 0 || (pfd.revents & POLLIN) == 0) {
            const ustring why = ustring("poll failed with error code ") + errtext();
            close(fd);
            m_sErrorExplanation = why + "\n";
            return result | res_unreachable;
        }
        sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        ssize_t got;
        // When a receive function is set, it is called instead of recvfrom with the same buffer
        // and sender.
        if (recvseam != nullptr) {
            got = recvseam(fd, answer, sizeof answer, &from);
        } else {
            socklen_t fromlen = sizeof from;
            got = recvfrom(fd, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
        }
        if (got <= 0) {
            const ustring why = ustring("recvfrom failed with error code ") + (got < 0 ? errtext() : ustring());
            close(fd);
            m_sErrorExplanation = why + "\n";
            return result | res_unreachable;
        }
        // Each foreign datagram uses up one unit of the budget, and any other result ends the
        // loop; after six foreign datagrams the loop stops with res_foreign.
        result = decode_resp(answer, static_cast<int>(got), seq, &from, senttime);
        if (!(result & res_foreign) || --left == 0) break;
    }
    close(fd);
    // A cancelled exit replaces any result, even an answer.
    if (stage->isExitCancel()) result = res_cancelled;
    return result;
}

int ping::decode_resp(const char* buf, int bytes, unsigned short seq_no, const sockaddr_in* psinFrom,
                      unsigned long SentTime) {
    // Latency is measured again for every datagram decoded, so it reflects the last one.
    m_iLatency = nowms() - SentTime;
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(buf);
    if (bytes < 1) {
        m_sErrorExplanation = ustring("Too few bytes from ") + dotted(psinFrom) + "\n";
        return 0;
    }
    // The low nibble of the first IP byte counts 32-bit words: 5 gives a 20-byte header, and the
    // ICMP message starts right after it.
    const int hlen = (ip[0] & 0x0f) * 4;
    if (bytes < hlen + 8) {
        m_sErrorExplanation = ustring("Too few bytes from ") + dotted(psinFrom) + "\n";
        return 0;
    }
    // A header shorter than the fixed IPv4 header holds no addresses or
    // time-to-live to read: no answer of ours.
    if (hlen < 20) return res_foreign;
    const unsigned char* icmp = ip + hlen;
    const int type = icmp[0];
    const int code = icmp[1];
    // Our own request, seen on the way out over the loopback interface,
    // quotes nothing.
    if (type == 8) return res_foreign;

    const unsigned short ident = ourident();
    bool ours;
    // For an echo reply, the identifier is at ICMP offset 4 and the sequence number at offset 6.
    if (type == 0) {
        ours = read16(icmp + 6) == seq_no && read16(icmp + 4) == ident;
    } else {
        // An error message quotes the request's IP header, then its first
        // 8 bytes; a quote that did not fit in the datagram is not ours.
        if (bytes < hlen + 8 + 1) return res_foreign;
        // The offset of the quoted ICMP header: this message's 8-byte header plus the quoted IP
        // header, e.g. 8 + 20 = 28, so the request's identifier sits at quoted + 4.
        const int quoted = 8 + (icmp[8] & 0x0f) * 4;
        if (bytes < hlen + quoted + 8) return res_foreign;
        ours = read16(icmp + quoted + 6) == seq_no && read16(icmp + quoted + 4) == ident;
    }
    if (!ours) return res_foreign;

    // Bytes 16 to 19 of the IP header hold the datagram's destination, taken as this host's
    // address.
    if (type == 0 || type == 11) {
        unsigned in4;
        std::memcpy(&in4, ip + 16, 4);
        m_ulLocalIP = in4;
        m_sLocalIP = netsys::getaddrimage(in4);
        // Type 11 with code 0 returns here; any other type 11 code goes on to record the distance.
        if (type == 11 && code == 0) {
            m_sErrorExplanation = ustring("time to live expired \n");
            return res_ttl_expired;
        }
        // Byte 8 of the IP header is the received time-to-live; the distance is 256 minus it, so
        // 192 gives 64.
        m_iDistance = 256 - ip[8];
        return res_answered | res_ttl_expired;
    }
    // For type 3, the code selects the explanation text.
    if (type == 3) {
        m_sErrorExplanation = ustring(unreachabletext(code)) + "\n";
        return res_unreachable;
    }
    // Any other ICMP type that matched this request is reported as unreachable.
    m_sErrorExplanation = ustring::sprintf("non-echo type %drecvd\n", type);
    return res_unreachable;
}
