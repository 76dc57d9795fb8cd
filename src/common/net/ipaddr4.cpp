#include "common/net/ipaddr4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/log/debug.h"

const IPADDR4 IPADDR4::none;

IPADDR4::IPADDR4(unsigned addr_, unsigned port_) : addr(ntohl(addr_)), port(static_cast<uint16_t>(port_)) {
    PN_VERIFY(port_ < 0x10000);
}

IPADDR4::IPADDR4(const sockaddr_in& sa) : addr(ntohl(sa.sin_addr.s_addr)), port(ntohs(sa.sin_port)) {}

ustring IPADDR4::image(bool showport) const {
    ustring out;
    if (addr == 0) {
        out = ustring("(none)");
    } else {
        in_addr a;
        a.s_addr = htonl(addr);
        char buf[INET_ADDRSTRLEN];
        out = ustring(inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr ? buf : "(error)");
    }
    if (showport && port != 0)
        out += ustring::sprintf(":%d", static_cast<int>(port));
    return out;
}
