/*
 * Turns an option text into a socket kind and a kind back into its name; the three constants hold
 * the fixed kinds.
 */
#include "common/net/socktype.h"

#include <cstring>

#include "common/log/debug.h"

const tsocktype tsocktype::udp(tsocktype::sock_udp);
const tsocktype tsocktype::tcp(tsocktype::sock_tcp);
const tsocktype tsocktype::ssl(tsocktype::sock_ssl);

tsocktype::tsocktype(const ustring& text) : kind(sock_unknown) {
    if (text.isempty() || text == ustring("proprietary") || text == ustring("tcp")) {
        kind = sock_tcp;
        return;
    }
    // The prefix test is exact: "TLS" is not a kind.
    if (text.bytelength() >= 3 && (strncmp(text.tostr(), "ssl", 3) == 0 || strncmp(text.tostr(), "tls", 3) == 0)) {
        kind = sock_ssl;
        return;
    }
    // Unmatched text keeps sock_unknown from the initialiser after the error trace.
    DB->error("tsocktype invalid socktype <%s>", text.tostr());
}

ustring tsocktype::image() const {
    switch (kind) {
    case sock_udp:
        return ustring("sock_udp");
    case sock_tcp:
        return ustring("sock_tcp");
    case sock_ssl:
        return ustring("sock_ssl");
    // Any other value, sock_unknown included, maps to "sock_unknown".
    default:
        return ustring("sock_unknown");
    }
}
