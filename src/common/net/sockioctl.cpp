/*
 * Asks the kernel about one named network interface through a socket that the constructor opens
 * and the destructor closes. Flags and the current hardware address go through func, which names
 * the interface in an ifreq and issues the ioctl. The permanent address uses an ethtool request
 * carried by the ifreq. The two static methods list interface names and IP addresses without using
 * the socket.
 */
#include "common/net/sockioctl.h"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log/debug.h"
#include "common/log/uexception.h"
#include "common/records/tmacaddr.h"

sockioctl::sockioctl(const ustring& ifname_) : ifname(ifname_), skfd(-1) {
    // The socket only carries ioctl requests; SOCK_CLOEXEC keeps it out of executed child
    // programs.
    skfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (skfd < 0) {
        // errno is saved before the trace call, which could change it.
        const int e = errno;
        DB->error("sockioctl::sockioctl can't get socket ifname=%s err=%s", ifname.tostr(), strerror(e));
        throw unix_exception(e);
    }
}

sockioctl::~sockioctl() {
    if (skfd >= 0) ::close(skfd);
}

void sockioctl::func(int option, ifreq& ifr) const {
    std::strncpy(ifr.ifr_name, ifname.tostr(), sizeof ifr.ifr_name);
    if (ioctl(skfd, static_cast<unsigned long>(option), &ifr) < 0) throw unix_exception(errno);
}

unsigned short sockioctl::flags() const {
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    func(SIOCGIFFLAGS, ifr);
    return static_cast<unsigned short>(ifr.ifr_flags);
}

void sockioctl::hwaddr(tmacaddr& macaddr) const {
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    try {
        func(SIOCGIFHWADDR, ifr);
    } catch (unix_exception& e) {
        DB->error("sockioctl::hwaddr failed to read MAC ifname=%s err=%s", ifname.tostr(), e.get_errstr().tostr());
        throw;
    }
    macaddr = tmacaddr(reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data));
}

void sockioctl::physicalhwaddr(tmacaddr& macaddr) const {
    // The request carries room for its address bytes after the fixed part.
    alignas(ethtool_perm_addr) unsigned char buf[sizeof(ethtool_perm_addr) + 8];
    std::memset(buf, 0, sizeof buf);
    ethtool_perm_addr* req = reinterpret_cast<ethtool_perm_addr*>(buf);
    req->cmd = ETHTOOL_GPERMADDR;
    // size 8 tells the driver how many address bytes fit after the fixed part, matching the 8
    // spare bytes in buf.
    req->size = 8;
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // The zeroed ifreq and the length minus one keep the name NUL-terminated.
    std::strncpy(ifr.ifr_name, ifname.tostr(), sizeof ifr.ifr_name - 1);
    ifr.ifr_data = reinterpret_cast<char*>(buf);
    if (ioctl(skfd, SIOCETHTOOL, &ifr) < 0) {
        const int e = errno;
        DB->error("sockioctl::physicalhwaddr ioctl failed ifname=%s opt=%d err=%s", ifname.tostr(), SIOCETHTOOL,
                  strerror(e));
        throw unix_exception(e);
    }
    // The driver writes the address bytes directly after the fixed part of the request.
    macaddr = tmacaddr(buf + sizeof(ethtool_perm_addr));
}

stringlist sockioctl::getifnames() {
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) throw unix_exception(errno);
    stringlist names;
    // The walk stops at the end entry or at an empty name.
    for (const struct if_nameindex* p = list; p->if_name != nullptr && p->if_name[0] != '\0'; ++p)
        names.push_back(ustring(p->if_name));
    if_freenameindex(list);
    return names;
}

void sockioctl::ipaddr(ortle::vector<IPADDR>& addrlist, const ustring& ifname) {
    addrlist.clear();
    ifaddrs* list = nullptr;
    // A failing getifaddrs returns with the list already cleared, so callers see no addresses
    // rather than an error.
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        if (p->ifa_addr == nullptr) continue;
        // An empty ifname matches every entry; otherwise names compare without regard to case.
        if (!ifname.isempty() && (p->ifa_name == nullptr || strcasecmp(p->ifa_name, ifname.tostr()) != 0))
            continue;
        // Only IPv4 and IPv6 entries are kept, each passed with its family's sockaddr size.
        if (p->ifa_addr->sa_family == AF_INET)
            addrlist.push_back(IPADDR(p->ifa_addr, sizeof(sockaddr_in)));
        else if (p->ifa_addr->sa_family == AF_INET6)
            addrlist.push_back(IPADDR(p->ifa_addr, sizeof(sockaddr_in6)));
    }
    freeifaddrs(list);
}
