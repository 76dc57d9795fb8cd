// ICMP echo probe: one echo request over a raw IPv4 socket, and what its
// answer says about the target (reachable, from how many hops, after how
// long, through which local address), or a readable explanation of why it
// failed. The agent uses the local address of a good answer as the client's
// own address towards the console server.
//
// A raw socket needs root or CAP_NET_RAW; without it the socket step fails
// with result 16 and an explanation.
//
// Threads: the request buffer and the sequence counter are process-wide and
// unlocked, so probes run one at a time. A probe blocks its thread for at
// most 6 seconds per wait and judges at most 6 datagrams.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

#include "common/strings/ustring.h"

// The target as an IPv4 address (port 0): a dotted text, or a name looked
// up with getaddrinfo, its first IPv4 address. False with `os_error` set
// when neither gives one.
bool char_to_sockaddr(const char* szAddr, sockaddr_in& sinAddr, std::string& os_error);

class ping {
public:
    // ---- types ----
    // Bits of the result of do_echo and decode_resp; 0 is "nothing usable".
    enum result_bits {
        res_ttl_expired = 1,     // a time-exceeded message quoting this request
        res_foreign = 2,         // a datagram not about this request
        res_answered = 4,        // with bit 0: an echo reply (or other time-exceeded)
        res_unreachable = 8,     // an ICMP error quoting this request, or a wait failed
        res_local_failure = 16,  // before or while sending
        res_cancelled = 32,      // the exit code is a cancellation
    };
    // Stands in for recvfrom in tests: (socket, buffer, room, sender) ->
    // bytes received or -1.
    using recvfn = ssize_t (*)(int fd, void* buf, size_t room, sockaddr_in* from);

    // ---- construction ----
    // Runs the whole probe against `szTarget`, bound to `szNetbind` unless
    // that is empty. Neither may be null.
    ping(const char* szTarget, const char* szNetbind);
    virtual ~ping();
    ping(const ping&) = delete;
    ping& operator=(const ping&) = delete;

    // ---- operations ----
    // One exchange: sends a request of `datasize` bytes (28 to 1024) with
    // the time-to-live given and judges the answers; a result of bits.
    int do_echo(const sockaddr_in* psinDest, int datasize, int timetolive);
    // Judges one received datagram (IP header included) against the
    // request numbered `seq_no` sent at `SentTime` (milliseconds of the
    // monotonic clock); reads no byte past `bytes`.
    int decode_resp(const char* buf, int bytes, unsigned short seq_no, const sockaddr_in* psinFrom,
                    unsigned long SentTime);

    // ---- getters ----
    unsigned long QueryLatency() const { return m_iLatency; }
    size_t QueryDistance() const { return m_iDistance; }
    bool QueryReachable() const { return m_bReachable; }
    bool QueryResponseOK() const { return m_bResponseOK; }
    unsigned long QueryLocalIPNumeric() const { return m_ulLocalIP; }
    ustring QueryTarget() const { return m_sTarget; }
    ustring QueryTargetIP() const { return m_sTargetIP; }
    ustring QueryLocalIP() const { return m_sLocalIP; }
    ustring QueryErrorExplanation() const { return m_sErrorExplanation; }

    // ---- test seams ----
    // Null (the default) restores recvfrom.
    static void set_recv_seam(recvfn fn);
    // Milliseconds of the monotonic clock, the probe's time base.
    static unsigned long nowms();

private:
    ustring m_sTarget;
    ustring m_sTargetIP;          // dotted text; empty when it did not resolve
    ustring m_sLocalIP;           // where the answer was sent to
    ustring m_sErrorExplanation;  // each message ends in a newline
    ustring m_sNetbind;           // empty for no binding
    bool m_bReachable = false;
    bool m_bResponseOK = false;
    size_t m_iDistance = 0;        // 256 minus the reply's time-to-live
    unsigned long m_iLatency = 0;  // ms from sending to the last datagram
    unsigned long m_ulLocalIP = 0; // as it stood in the received IP header

    // Closes `fd`, explains `why` and gives the local-failure result.
    int fail(int fd, const ustring& why);
};
