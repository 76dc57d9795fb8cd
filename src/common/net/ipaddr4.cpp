#include "common/net/ipaddr4.h"

#include "common/log/debug.h"

const IPADDR4 IPADDR4::none;

IPADDR4::IPADDR4(unsigned addr_, unsigned port_) : addr(ntohl(addr_)), port(static_cast<uint16_t>(port_)) {
    PN_VERIFY(port_ < 0x10000);
}

IPADDR4::IPADDR4(const sockaddr_in& sa) : addr(ntohl(sa.sin_addr.s_addr)), port(ntohs(sa.sin_port)) {}
