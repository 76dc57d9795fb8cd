/*
 * Implements the 6-byte IPv4 endpoint. Constructors turn network-order inputs into the host-order
 * field with ntohl, and getaddr and image turn it back with htonl. Text forms go through netsys4's
 * resolver. pack and unpack move the six bytes exactly as they lie in memory.
 */
#include "common/net/ipaddr4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/net/netsys.h"
#include "common/strings/stringlist.h"

const IPADDR4 IPADDR4::none;
const IPADDR4 IPADDR4::localhost(ustring("127.0.0.1"), 0);

// The port is truncated before the verification, so 70000 keeps 4464 if execution continues.
IPADDR4::IPADDR4(unsigned addr_, unsigned port_) : addr(ntohl(addr_)), port(static_cast<uint16_t>(port_)) {
    PN_VERIFY(port_ < 0x10000);
}

IPADDR4::IPADDR4(const sockaddr_in& sa) : addr(ntohl(sa.sin_addr.s_addr)), port(ntohs(sa.sin_port)) {}

void IPADDR4::set(const sockaddr_in& sa) {
    addr = ntohl(sa.sin_addr.s_addr);
    port = ntohs(sa.sin_port);
}

IPADDR4::IPADDR4(unsigned port_) : IPADDR4(netsys4::getaddr(netsys4::getcurrhostaddr()), port_) {}

IPADDR4::IPADDR4(const ustring& image, unsigned port_) : addr(0), port(static_cast<uint16_t>(port_)) {
    PN_VERIFY(port_ < 0x10000);
    if (image.isempty()) return;
    const stringlist names = image.rawsplit(ustring(","));
    if (names.isempty()) return;
    for (size_t i = 0; i < static_cast<size_t>(names.size()); ++i) {
        const unsigned in4 = netsys4::getaddr(names[i]);
        if (in4 != 0) {
            addr = ntohl(in4);
            return;
        }
    }
    // Several names share the load: any of them, any of its addresses.
    const ustring& name = names[static_cast<size_t>(rand() % names.size())];
    netsys4::hostent he;
    if (!netsys4::gethostbyname(name.tostr(), he) || he.addresses.empty()) return;
    // he.addresses holds IPADDR4 values, so addr is taken already in host order.
    addr = he.addresses[static_cast<size_t>(rand()) % he.addresses.size()].addr;
}

fileref IPADDR4::pack() const {
    fileref f;
    f.initmem(this, sizeof *this);
    return f;
}

bool IPADDR4::unpack(const fileref& f) {
    const bool sixbytes = f.size() == static_cast<int>(sizeof *this);
    debug::verify(sixbytes, "f.size() == sizeof(*this)", __FILE__, __LINE__);
    if (!sixbytes) return false;
    unsigned char b[sizeof *this];
    f.getdata(b);
    // Address first, then port: the same layout pack copies out.
    std::memcpy(&addr, b, 4);
    std::memcpy(&port, b + 4, 2);
    return true;
}

ustring IPADDR4::image(bool showport) const {
    ustring out;
    if (addr == 0) {
        out = ustring("(none)");
    } else {
        in_addr a;
        // htonl restores the network order that inet_ntop reads.
        a.s_addr = htonl(addr);
        char buf[INET_ADDRSTRLEN];
        out = ustring(inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? buf : "(error)");
    }
    if (showport && port != 0)
        out += ustring::sprintf(":%d", static_cast<int>(port));
    return out;
}
