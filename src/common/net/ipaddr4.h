// IPv4 endpoints in 6 bytes: the compact address-and-port form that the
// storage-server messages carry (the origin of a message travels in its
// extra header) and that the IPv4 resolver returns. The address is held as
// a number in host order (a.b.c.d is a*2^24 + b*2^16 + c*2^8 + d; 0 means
// none) and the port beside it, both little-endian, so the 6 bytes as held
// are the wire form.
//
// A plain value type without shared state. Building one from a host name
// (IPADDR4(text, port), IPADDR4(port)) asks the IPv4 resolver (netsys.h).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class fileref;

class __attribute__((packed)) IPADDR4 {
public:
    uint32_t addr;  // host order
    uint16_t port;

    // Address 0, port 0.
    static const IPADDR4 none;
    // 127.0.0.1, port 0.
    static const IPADDR4 localhost;

    // ---- construction ----
    IPADDR4() : addr(0), port(0) {}
    // addr_ in network byte order (as inet_aton gives it); the port from
    // its low 16 bits, a larger one failing the verification
    // "port_ < 0x10000".
    IPADDR4(unsigned addr_, unsigned port_);
    explicit IPADDR4(const sockaddr_in& sa);
    void set(const sockaddr_in& sa);
    // This host: the dotted text of its first IPv4 address (0 when there is
    // none), with the port as above.
    explicit IPADDR4(unsigned port_);
    // A list of names separated by ",": the first entry that is a dotted
    // address wins, without any lookup; when none is, one name picked at
    // random is resolved and one of its addresses picked at random. Nothing
    // found (and the empty text) leaves address 0.
    IPADDR4(const ustring& image, unsigned port_);

    // ---- getters ----
    // The address in network byte order.
    unsigned getaddr() const { return htonl(addr); }
    unsigned getport() const { return port; }
    // Neither 0 nor 255.255.255.255.
    bool isResolved() const { return addr != 0 && addr != 0xffffffffu; }

    // ---- text form ----
    // "(none)" for address 0, else the dotted address ("(error)" when it
    // cannot be written); then, with showport and a port other than 0,
    // ":%d" with the port. So address 0 with port 80 reads "(none):80".
    ustring image(bool showport) const;

    // ---- packed form: the 6 bytes as held ----
    fileref pack() const;
    // Only a buffer of exactly 6 bytes is taken (another size fails the
    // verification "f.size() == sizeof(*this)" and gives false, leaving the
    // endpoint as it was).
    bool unpack(const fileref& f);

    // ---- order and hash ----
    bool operator==(const IPADDR4& o) const { return addr == o.addr && port == o.port; }
    bool operator!=(const IPADDR4& o) const { return !(*this == o); }
    // By address (unsigned), then by port.
    bool operator<(const IPADDR4& o) const { return addr != o.addr ? addr < o.addr : port < o.port; }
    // The address exclusive-or the port.
    unsigned operator~() const { return addr ^ port; }

    PN_POOLED_ALLOC(IPADDR4)
};

static_assert(sizeof(IPADDR4) == 6, "an IPv4 endpoint is 6 bytes");
