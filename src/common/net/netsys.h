// Name resolution: the resolver calls of the system as static members of
// empty classes, turning the C library's results into the system's own
// types. `netsys` answers with IPv4 and IPv6 addresses (`IPADDR`);
// `netsys4` is its IPv4-only twin that answers with 6-byte `IPADDR4`s.
//
// Thread-safety: gethostbyname and getprotobyname are not reentrant in the
// C library, so each class serialises them behind its own process-wide
// mutex (the two classes do not exclude each other); getaddrinfo runs
// unlocked. The echo test's sequence counter is locked. No call throws:
// failures are false, an empty text or a negative code, with trace lines.
#pragma once

#include <netdb.h>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/net/ipaddr4.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class netsys {
public:
    // Hints of a lookup; all zero when constructed.
    class addrinfohints {
    public:
        int ai_flags = 0;
        int ai_family = 0;
        int ai_socktype = 0;
        int ai_protocol = 0;

        void setinet6() { ai_family = AF_INET6; }
        void setinet4() { ai_family = AF_INET; }
        void setpassive() { ai_flags |= AI_PASSIVE; }
        void setcanonname() { ai_flags |= AI_CANONNAME; }
        void setv4mapped() { ai_flags |= AI_V4MAPPED; }
        // Only addresses of families configured on this host.
        void setaddrconfig() { ai_flags |= AI_ADDRCONFIG; }
        // The system's hints record, every other field zero.
        struct ::addrinfo get() const;
    };

    // The canonical name (of the first entry) and every address in the
    // system's order, IPv4 ones mapped; ports as the entries give them.
    class addrinfo {
    public:
        ustring name;
        ortle::vector<IPADDR> addresses;
    };

    class hostent {
    public:
        ustring name;
        stringlist aliases;
        unsigned addrtype = 0;
        ortle::vector<IPADDR> addresses;
    };

    class protoent {
    public:
        ustring name;
        stringlist aliases;
        int number = 0;
    };

    // ---- lookups ----
    // Appends what the system's getaddrinfo finds for `name` (no service)
    // to `result`. With bit 0x04000000 of debug word 6 gethostbyname is
    // used instead.
    static bool getaddrinfo(const char* name, const addrinfohints& hints, addrinfo& result);
    static bool getaddrinfo(const ustring& name, const addrinfohints& hints, addrinfo& result);
    // IPv4 entries only; true when at least one address was appended.
    static bool gethostbyname(const char* name, hostent& result);
    static bool getprotobyname(const char* name, protoent& result);

    // ---- address texts ----
    // The IPv4 address of a dotted text as in an in_addr; 0 when the text
    // is not one.
    static unsigned getaddr(const ustring& text);
    static ustring getaddrimage(unsigned in4);
    // Dotted text for an IPv4-mapped address, the standard IPv6 text
    // otherwise; empty when the conversion fails.
    static ustring getaddrimage(const in6_addr* in6);
    static ustring getaddrimage(const IPADDR& a);
    static ustring getaddrimage(const tipaddr& a);

    // ---- this host ----
    // gethostname in lower case; empty on failure.
    static ustring getcurrhostname();
    // The canonical name of the host name, lower case; empty on failure.
    static ustring getcanonicalhostname();
    // The first address of the host name (family AF_INET for 4, AF_INET6
    // for 6, any otherwise) without port; empty when there is none.
    static ustring getcurrhostaddrver(int ipversion);

    // ---- echo test ----
    // One ICMP echo to an IPv4 host: 1 answered; -1 not sent or no answer
    // in time (timeoutsecs, 0 meaning 2); -2 receive failure; -3 short
    // answer; -4 time exceeded on the way; -5 another ICMP answer; 0 only
    // answers to other requests came. Needs a raw socket (privileges).
    static int pinghost(const char* hostname, int timeoutsecs);
    static int pinghost(const ustring& hostname, int timeoutsecs);
    // 1, 2, 3 ..., wrapping at 16 bits.
    static unsigned short getseqno();
};

class netsys4 {
public:
    class hostent {
    public:
        ustring name;
        stringlist aliases;
        unsigned addrtype = 0;
        ortle::vector<IPADDR4> addresses;
    };

    using protoent = netsys::protoent;

    static unsigned getaddr(const ustring& text) { return netsys::getaddr(text); }
    static ustring getaddrimage(unsigned in4) { return netsys::getaddrimage(in4); }
    static ustring getcurrhostname() { return netsys::getcurrhostname(); }
    static bool gethostbyname(const char* name, hostent& result);
    static bool getprotobyname(const char* name, protoent& result);
    // The name gethostbyname gives for the host name, lower case; empty on
    // failure.
    static ustring getcanonicalhostname();
    // Dotted text of the first IPv4 address of the host name; empty on
    // failure.
    static ustring getcurrhostaddr();
    static int pinghost(const char* hostname, int timeoutsecs);
    static int pinghost(const ustring& hostname, int timeoutsecs);
    static unsigned short getseqno();
};
