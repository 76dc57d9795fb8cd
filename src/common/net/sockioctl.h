// Questions to the kernel about one network interface: its flags and its
// current and permanent hardware addresses, asked through a socket kept
// for the purpose; and the lists of this host's interfaces and of their IP
// addresses.
//
// Failing system calls throw unix_exception (after a trace line where
// noted); only ipaddr reports nothing and leaves its list empty.
//
// Threads: each object owns its socket; the static lists use only local
// state.
#pragma once

#include <net/if.h>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class tmacaddr;

class sockioctl {
public:
    // Opens an IPv4 stream socket for the requests; failure traces
    // "sockioctl::sockioctl can't get socket ..." and throws.
    explicit sockioctl(const ustring& ifname_);
    ~sockioctl();
    sockioctl(const sockioctl&) = delete;
    sockioctl& operator=(const sockioctl&) = delete;

    // One request about this interface: its name goes into ifr (at most 16
    // bytes); a failure throws unix_exception with the error number.
    void func(int option, ifreq& ifr) const;
    // The interface flags (IFF_UP, IFF_LOOPBACK, ...).
    unsigned short flags() const;
    // The current hardware address.
    void hwaddr(tmacaddr& macaddr) const;
    // The permanent hardware address (ethtool).
    void physicalhwaddr(tmacaddr& macaddr) const;

    // The interface names, in the kernel's order.
    static stringlist getifnames();
    // Every IPv4 and IPv6 address of the interface named (any case), or of
    // all interfaces when ifname is empty. A failing query leaves the list
    // empty.
    static void ipaddr(ortle::vector<IPADDR>& addrlist, const ustring& ifname);

    ustring ifname;
    int skfd;

    PN_POOLED_ALLOC(sockioctl)
};
