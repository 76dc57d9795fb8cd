/*
 * Implements the 16-byte address type and its port-carrying endpoint. IPv4 values are stored
 * mapped, so every comparison, hash and packed form works on the same 16 bytes. Text parsing and
 * this host's address go through netsys's resolver, and the text form goes through
 * netsys::getaddrimage. IPADDR builds on tipaddr's getters and tests. The static constants are
 * defined in order, so IPADDR::localhost copies an already built tipaddr::localhost.
 */
#include "common/net/ipaddr.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/net/ipaddr4.h"
#include "common/net/netsys.h"
#include "common/strings/stringlist.h"

namespace {

// One round of the address hash: an arithmetic right shift of the signed
// 32-bit value, as every stored hash table was built with.
inline uint32_t hashstep(uint32_t h, unsigned char byte) {
    const int32_t s = static_cast<int32_t>(h);
    // For h = 0x80000000 the signed shift gives 0xfffffff0 where an unsigned one would give 0x10,
    // so changing the cast changes every hash.
    return static_cast<uint32_t>(s >> 27) ^ (h << 5) ^ byte;
}

}  // namespace

// ---- tipaddr ---------------------------------------------------------------------

namespace {
tipaddr mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    tipaddr t;
    // Bytes 0 to 9 stay zero from the default constructor; 10 and 11 become 0xff, giving the form
    // isv4mapped tests.
    t.addr[10] = t.addr[11] = 0xff;
    t.addr[12] = a;
    t.addr[13] = b;
    t.addr[14] = c;
    t.addr[15] = d;
    return t;
}
tipaddr loopback6() {
    tipaddr t;
    t.addr[15] = 1;
    return t;
}
}  // namespace

const tipaddr tipaddr::none;
const tipaddr tipaddr::localhost = mapped(127, 0, 0, 1);
const tipaddr tipaddr::localhost6 = loopback6();

tipaddr::tipaddr() { std::memset(addr, 0, sizeof addr); }

// in4 is copied byte for byte, so it must already be in network order.
tipaddr::tipaddr(unsigned in4) {
    in_addr a;
    a.s_addr = in4;
    set(a);
}

tipaddr::tipaddr(const in_addr& in4) { set(in4); }

tipaddr::tipaddr(const in6_addr& in6) { std::memcpy(addr, &in6, sizeof addr); }

tipaddr::tipaddr(const ustring& text) {
    std::memset(addr, 0, sizeof addr);
    if (text.isempty()) return;
    if (text.equal(ustring("127.0.0.1"))) {
        *this = localhost;
        return;
    }
    if (text.equal(ustring("::1"))) {
        *this = localhost6;
        return;
    }
    // The loop does not stop on a success: for "a,b" with both resolving, the address comes from
    // b, and entries that fail keep the previous one.
    const stringlist entries = text.rawsplit(ustring(","));
    for (int i = 0; i < entries.size(); ++i) {
        ustring entry = entries[i];
        if (entry.first() == '[') {
            entry = entry.substr(1);
            if (entry.last() == ']') entry = entry.substr(0, entry.bytelength() - 1);
        }
        if (entry.isempty()) continue;
        netsys::addrinfo found;
        if (!netsys::getaddrinfo(entry, netsys::addrinfohints(), found) || found.addresses.empty()) continue;
        *this = found.addresses[static_cast<size_t>(rand()) % found.addresses.size()].addr;
    }
}

void tipaddr::set(const in_addr& in4) {
    std::memset(addr, 0, 10);
    addr[10] = addr[11] = 0xff;
    std::memcpy(addr + 12, &in4.s_addr, 4);
}

bool tipaddr::get(unsigned& in4) const {
    in4 = 0;
    if (!isv4mapped()) return false;
    std::memcpy(&in4, addr + 12, 4);
    return true;
}

// On false s_addr is 0 as well, since get(unsigned) clears its output first.
bool tipaddr::get(in_addr& in4) const {
    unsigned a;
    const bool ok = get(a);
    in4.s_addr = a;
    return ok;
}

bool tipaddr::isv4mapped() const {
    for (int i = 0; i < 10; ++i)
        if (addr[i] != 0) return false;
    return addr[10] == 0xff && addr[11] == 0xff;
}

bool tipaddr::isv6global() const { return addr[0] == 0xff && (addr[1] & 0x0f) == 0x0e; }

// (addr[1] & 0xc0) is 0x80 for fe80::/10 and 0xc0 for fec0::/10; fe40 gives 0x40 and fails.
bool tipaddr::isv6_link_or_site_local() const { return addr[0] == 0xfe && (addr[1] & 0xc0) >= 0x80; }

bool tipaddr::isloopback() const { return (isv4mapped() && addr[12] == 127) || *this == localhost6; }

ustring tipaddr::image() const { return netsys::getaddrimage(*this); }

// Seeded with the caller's value (IPADDR passes its port), then one hashstep per byte, all 16
// bytes in order.
unsigned tipaddr::generatehash(int seed) const {
    uint32_t h = static_cast<uint32_t>(seed);
    for (unsigned char b : addr) h = hashstep(h, b);
    return h;
}

void tipaddr::pack(fileref& f) const { f.initmem(addr, sizeof addr); }

bool tipaddr::unpack(const fileref& f) {
    if (f.size() != static_cast<int>(sizeof addr)) return false;
    f.getdata(addr);
    return true;
}

void tipaddr::pack(hashcode& h) const { std::memcpy(h.data, addr, sizeof addr); }

void tipaddr::unpack(const hashcode& h) { std::memcpy(addr, h.data, sizeof addr); }

bool tipaddr::operator==(const tipaddr& o) const { return std::memcmp(addr, o.addr, sizeof addr) == 0; }

// ---- IPADDR ---------------------------------------------------------------------------

const IPADDR IPADDR::none;
const IPADDR IPADDR::localhost(tipaddr::localhost, 0);

namespace {
// The port check of the constructors: a refused port leaves 0.
unsigned short checkedport(unsigned port_) {
    PN_VERIFY(port_ < 0x10000);
    // A refused port such as 70000 becomes 0 rather than its low 16 bits (4464).
    return port_ < 0x10000 ? static_cast<unsigned short>(port_) : 0;
}
}  // namespace

IPADDR::IPADDR(const tipaddr& a, unsigned port_) : addr(a), port(checkedport(port_)) {}

IPADDR::IPADDR(const sockaddr* sa, size_t len) { set(sa, len); }

IPADDR::IPADDR(const sockaddr_in& sa) { set(reinterpret_cast<const sockaddr*>(&sa), sizeof sa); }

IPADDR::IPADDR(const sockaddr_in6& sa) { set(reinterpret_cast<const sockaddr*>(&sa), sizeof sa); }

IPADDR::IPADDR(const IPADDR4& a4) : addr(a4.getaddr()), port(a4.port) {}

IPADDR::IPADDR(const ustring& text, unsigned port_) : addr(text), port(checkedport(port_)) {}

IPADDR::IPADDR(unsigned port_) : port(checkedport(port_)) {
    const ustring first = netsys::getcurrhostaddrver(0);
    if (first.isempty()) return;
    netsys::addrinfo found;
    if (netsys::getaddrinfo(first, netsys::addrinfohints(), found) && !found.addresses.empty())
        addr = found.addresses[0].addr;
}

void IPADDR::set(const sockaddr* sa, size_t len) {
    if (sa == nullptr) return;
    // Exact sizes are required, so a sockaddr_storage length is taken only once recvmsg has set it
    // to the family's own size; memcpy into a typed local avoids reading through a misaligned
    // pointer.
    if (sa->sa_family == AF_INET && len == sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        addr.set(in.sin_addr);
        port = ntohs(in.sin_port);
    } else if (sa->sa_family == AF_INET6 && len == sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        addr = tipaddr(in6.sin6_addr);
        port = ntohs(in6.sin6_port);
    }
}

const sockaddr* IPADDR::getsockaddr(sockaddr_in& sa) const {
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // For an address that is not mapped, sa is still filled with family and port, but the result
    // is null.
    if (!addr.get(sa.sin_addr)) return nullptr;
    return reinterpret_cast<const sockaddr*>(&sa);
}

const sockaddr* IPADDR::getsockaddr(sockaddr_in6& sa) const {
    std::memset(&sa, 0, sizeof sa);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, addr.addr, sizeof addr.addr);
    return reinterpret_cast<const sockaddr*>(&sa);
}

ustring IPADDR::image(bool showport) const {
    // Only none with port 0 reads "(none)"; none with port 80 falls through, its 16 zero bytes
    // print as "::", and the result is "[::]:80".
    if (addr == none.addr && port == none.port) return ustring("(none)");
    ustring res("(error)");
    const ustring text = addr.image();
    if (!text.isempty()) {
        // With showport an IPv6 text is bracketed so the port's colon cannot be read as part of
        // it, e.g. "[::1]:8080"; mapped addresses print dotted without brackets.
        if (addr.isv4mapped() || !showport)
            res = text;
        else
            res = ustring("[") + text + "]";
    }
    if (showport && port != 0) res += ustring::sprintf(":%d", static_cast<int>(port));
    return res;
}

IPADDR4 IPADDR::toipaddr4() const {
    unsigned in4;
    if (!addr.get(in4)) return IPADDR4::none;
    return IPADDR4(in4, port);
}

bool IPADDR::operator<(const IPADDR& o) const {
    // memcmp compares unsigned bytes, so addresses order as their 16 bytes read as one big-endian
    // number; the port only breaks ties.
    const int c = std::memcmp(addr.addr, o.addr.addr, sizeof addr.addr);
    if (c != 0) return c < 0;
    return port < o.port;
}

// The port seeds the address hash, so the same address on another port gives another value.
unsigned IPADDR::operator~() const { return addr.generatehash(port); }

void IPADDR::pack(fileref& f) const {
    unsigned char bytes[packedsize];
    std::memcpy(bytes, addr.addr, 16);
    // Port 443 (0x01bb) packs as 0xbb then 0x01, whatever the host's byte order.
    bytes[16] = static_cast<unsigned char>(port & 0xff);
    bytes[17] = static_cast<unsigned char>(port >> 8);
    f.initmem(bytes, sizeof bytes);
}

bool IPADDR::unpack(const fileref& f) {
    if (f.size() != packedsize) return false;
    unsigned char bytes[packedsize];
    f.getdata(bytes);
    std::memcpy(addr.addr, bytes, 16);
    port = static_cast<uint16_t>(bytes[16] | (bytes[17] << 8));
    return true;
}

void IPADDR::pack(hashcode& h) const {
    std::memcpy(h.data, addr.addr, 16);
    h.data[16] = static_cast<unsigned char>(port & 0xff);
    h.data[17] = static_cast<unsigned char>(port >> 8);
}

void IPADDR::unpack(const hashcode& h) {
    std::memcpy(addr.addr, h.data, 16);
    port = static_cast<uint16_t>(h.data[16] | (h.data[17] << 8));
}
