// The socket address of the process-wide family. Every TCP socket of the
// process is of one family, probed once: AF_INET6 when an IPv6 socket can
// be created (IPv4 peers then appear as mapped addresses), else AF_INET.
// A sockaddr_type is a zeroed sockaddr_storage of that family.
//
// Threads: the probe runs once, safely against a first use on several
// threads; the objects themselves are plain values.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/memory/safepool.h"

class IPADDR;
class tipaddr;

class sockaddr_type : public sockaddr_storage {
public:
    // ---- construction ----
    // Zeroed, of the process family (probed on first use).
    sockaddr_type();
    // The address and port in the process family; false in `ok` when the
    // family cannot hold it (an IPv6 address on an IPv4-only host).
    sockaddr_type(const IPADDR& a, bool& ok);

    // ---- the process family ----
    // AF_INET6 or AF_INET; the first call probes.
    static int sockaddr_family();
    // Clears IPV6_V6ONLY on s so that it takes IPv4 peers too; a failure is
    // traced.
    static void unsetipv6_v6only(int s);

    // ---- this address ----
    // 28 for AF_INET6, else 16.
    socklen_t size() const;
    // The port as given: callers pass network byte order.
    void setport(unsigned short port);
    // The wildcard address of the family.
    void setaddressany();
    // The address; an IPv4 one in its mapped form.
    tipaddr as_tipaddr() const;
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(this); }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(this); }

    // 0 until probed; written once, read with a relaxed atomic load.
    static int address_family;

    PN_POOLED_ALLOC(sockaddr_type)
};

static_assert(sizeof(sockaddr_type) == 128, "a sockaddr_type is a sockaddr_storage");
