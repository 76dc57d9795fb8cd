/*
 * Probes once whether the host can create an IPv6 stream socket and builds socket addresses of the
 * family that results. The default constructor zeroes the whole storage and stamps the probed
 * family. The IPADDR constructor fills the storage through the address's getsockaddr for that
 * family, and reports in `ok` whether it could. size, setport, setaddressany and as_tipaddr each
 * branch on ss_family, so an object must have been built by one of the constructors before they
 * are used.
 */
#include "common/net/sockaddr_type.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log/debug.h"
#include "common/net/ipaddr.h"

int sockaddr_type::address_family = 0;

namespace {

// The probe socket is closed at once. Any failure to create it falls back to AF_INET, whatever
// errno says.
int probe() {
    const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        ::close(s);
        return AF_INET6;
    }
    if (DB != nullptr)
        DB->msg("sockaddr_type::sockaddr_type Creating AF_INET6 socket failed with error: '%s'. Setting family to "
                "IPv4.",
                strerror(errno));
    return AF_INET;
}

}  // namespace

int sockaddr_type::sockaddr_family() {
    // A function-local static makes the probe run once across threads, and
    // the one record of its result is written once (atomically, as other
    // threads may read it without calling here).
    static const int family = [] {
        const int f = probe();
        __atomic_store_n(&address_family, f, __ATOMIC_RELAXED);
        return f;
    }();
    return family;
}

sockaddr_type::sockaddr_type() {
    std::memset(static_cast<sockaddr_storage*>(this), 0, sizeof(sockaddr_storage));
    ss_family = static_cast<sa_family_t>(sockaddr_family());
}

// Only the IPv4 branch resets the storage to a zeroed AF_INET address when the conversion fails.
// On the IPv6 branch the storage is left as getsockaddr left it, and only `ok` reports the
// failure.
sockaddr_type::sockaddr_type(const IPADDR& a, bool& ok) : sockaddr_type() {
    if (ss_family == AF_INET6) {
        ok = a.getsockaddr(*reinterpret_cast<sockaddr_in6*>(this)) != nullptr;
    } else {
        ok = a.getsockaddr(*reinterpret_cast<sockaddr_in*>(this)) != nullptr;
        if (!ok) {
            std::memset(static_cast<sockaddr_storage*>(this), 0, sizeof(sockaddr_storage));
            ss_family = AF_INET;
        }
    }
}

// A failure is only traced. The socket stays usable, but it takes IPv6 peers only.
void sockaddr_type::unsetipv6_v6only(int s) {
    const int off = 0;
    const int res = setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (res != 0)
        DB->msg("sockaddr_type::unsetipv6_v6only setsockopt to unset IPV6_V6ONLY returns %d '%s'. IPv4-mapped mode is "
                "unavailable.",
                res, strerror(errno));
}

// The length that bind, connect and accept expect for this family.
socklen_t sockaddr_type::size() const {
    return ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void sockaddr_type::setport(unsigned short port) {
    if (ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(this)->sin6_port = port;
    else
        reinterpret_cast<sockaddr_in*>(this)->sin_port = port;
}

void sockaddr_type::setaddressany() {
    if (ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(this)->sin6_addr = in6addr_any;
    else
        reinterpret_cast<sockaddr_in*>(this)->sin_addr.s_addr = htonl(INADDR_ANY);
}

tipaddr sockaddr_type::as_tipaddr() const {
    if (ss_family == AF_INET6) return tipaddr(reinterpret_cast<const sockaddr_in6*>(this)->sin6_addr);
    if (ss_family == AF_INET) return tipaddr(reinterpret_cast<const sockaddr_in*>(this)->sin_addr);
    // A family other than the two, such as zeroed storage, gives tipaddr::none.
    return tipaddr::none;
}
