// IP addresses. `tipaddr` is the one address type of the system: 16 bytes
// in network byte order holding an IPv6 address, with an IPv4 address kept
// in its IPv4-mapped form (::ffff:a.b.c.d), so that sockets, resolver
// results and log lines handle both families alike. `IPADDR` adds a port.
//
// Packed forms (buffers, hash codes): a `tipaddr` is its 16 bytes; an
// `IPADDR` is those 16 bytes followed by the port as 2 bytes, little-endian.
//
// Both are small value types without shared state, copied freely. Parsing a
// text (tipaddr(ustring), IPADDR(ustring, port)) and IPADDR(port) ask the
// resolver (netsys.h).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "common/containers/univtypes.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class fileref;
class hashcode;
class IPADDR4;

class tipaddr {
public:
    unsigned char addr[16];

    static const tipaddr none;        // all zero
    static const tipaddr localhost;   // ::ffff:127.0.0.1
    static const tipaddr localhost6;  // ::1

    // ---- construction ----
    tipaddr();  // none
    // The IPv4-mapped form of an IPv4 address as it lies in an in_addr
    // (network byte order).
    explicit tipaddr(unsigned in4);
    explicit tipaddr(const in_addr& in4);
    explicit tipaddr(const in6_addr& in6);
    // Parses a text: "" gives none; "127.0.0.1" and "::1" the loopback
    // addresses without the resolver; anything else is a list separated by
    // ",", each entry (brackets stripped) resolved in turn, one of its
    // addresses taken at random; the last entry that resolved wins, and
    // none resolving leaves none.
    explicit tipaddr(const ustring& text);

    void set(const in_addr& in4);
    // For an IPv4-mapped address its last 4 bytes (network order) and true;
    // otherwise 0 and false.
    bool get(unsigned& in4) const;
    bool get(in_addr& in4) const;

    // ---- tests ----
    bool isv4mapped() const;
    // Multicast of global scope (ffxe::/16).
    bool isv6global() const;
    // fe80::/10 or fec0::/10.
    bool isv6_link_or_site_local() const;
    // 127.0.0.0/8 (mapped) or ::1.
    bool isloopback() const;

    // ---- texts and hashes ----
    // Dotted decimal for an IPv4-mapped address, the standard IPv6 text
    // otherwise; empty when the conversion fails.
    ustring image() const;
    unsigned generatehash(int seed) const;

    // ---- packed forms ----
    // The buffer becomes a 16-byte copy.
    void pack(fileref& f) const;
    // Only a buffer of exactly 16 bytes is taken; false leaves the address.
    bool unpack(const fileref& f);
    // The first 16 bytes of a hash code; its other bytes stay.
    void pack(hashcode& h) const;
    void unpack(const hashcode& h);

    bool operator==(const tipaddr& o) const;
    bool operator!=(const tipaddr& o) const { return !(*this == o); }

    PN_POOLED_ALLOC(tipaddr)
};

class IPADDR {
public:
    tipaddr addr;
    univuns16 port;  // host byte order

    static const IPADDR none;       // tipaddr::none, port 0
    static const IPADDR localhost;  // ::ffff:127.0.0.1, port 0
    static constexpr int packedsize = 18;

    // ---- construction ----
    IPADDR() {}
    // A port of 0x10000 or more fails the verification "port_ < 0x10000"
    // and is not taken: the port stays 0, so that a connect fails instead
    // of reaching another port.
    IPADDR(const tipaddr& a, unsigned port_);
    // Starts from none, then set().
    IPADDR(const sockaddr* sa, size_t len);
    explicit IPADDR(const sockaddr_in& sa);
    explicit IPADDR(const sockaddr_in6& sa);
    explicit IPADDR(const IPADDR4& a4);
    // The address of tipaddr(text); the port as above.
    IPADDR(const ustring& text, unsigned port_);
    // This host's first address (the first address of the host name,
    // resolved again); none when either step fails. The port as above.
    explicit IPADDR(unsigned port_);

    // AF_INET with len 16 or AF_INET6 with len 28; anything else leaves the
    // object as it is.
    void set(const sockaddr* sa, size_t len);

    // ---- socket addresses ----
    // Zeroed, AF_INET, the port in network order; the address and a
    // non-null result only for an IPv4-mapped address.
    const sockaddr* getsockaddr(sockaddr_in& sa) const;
    // Zeroed, AF_INET6, the port, the 16 bytes (IPv4 stays mapped).
    const sockaddr* getsockaddr(sockaddr_in6& sa) const;

    // ---- texts ----
    // "(none)" for none with port 0; else the address text ("(error)" when
    // it cannot be made), an IPv6 address in brackets when showport; with
    // showport and a port, ":port" appended.
    ustring image(bool showport) const;

    // ---- tests and accessors ----
    bool isResolved() const { return addr != tipaddr::none; }
    const tipaddr& getaddr() const { return addr; }
    unsigned getport() const { return port; }
    void setPort(unsigned short p) { port = p; }
    bool isv4mapped() const { return addr.isv4mapped(); }
    bool isv6global() const { return addr.isv6global(); }
    bool isv6_link_or_site_local() const { return addr.isv6_link_or_site_local(); }
    // The 6-byte IPv4 form of an IPv4-mapped address, IPADDR4::none else.
    IPADDR4 toipaddr4() const;

    // ---- order and hash ----
    // The 16 address bytes as unsigned bytes, then the port.
    bool operator<(const IPADDR& o) const;
    bool operator==(const IPADDR& o) const { return addr == o.addr && port == o.port; }
    bool operator!=(const IPADDR& o) const { return !(*this == o); }
    unsigned operator~() const;

    // ---- packed forms ----
    void pack(fileref& f) const;
    // Exactly 18 bytes; false leaves the object as it is.
    bool unpack(const fileref& f);
    // The first 18 bytes of a hash code; its other bytes stay.
    void pack(hashcode& h) const;
    void unpack(const hashcode& h);

    PN_POOLED_ALLOC(IPADDR)
};

static_assert(sizeof(tipaddr) == 16, "tipaddr is its 16 bytes");
static_assert(sizeof(IPADDR) == 18, "IPADDR is 16 address bytes and a 2-byte port");
