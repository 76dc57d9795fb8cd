// The kind of a socket, as read from the encryption option of the programs:
// "proprietary", "tcp" or "" give plain TCP, a text starting "ssl" or "tls"
// gives TLS, anything else is unknown.
//
// A plain value type; the constants are fixed at compile time, so static
// initialisers in any file may use them.
#pragma once

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class tsocktype {
public:
    enum kinds {
        sock_unknown = 0,
        sock_udp = 1,
        sock_tcp = 2,
        sock_ssl = 3,
    };

    static const tsocktype udp;
    static const tsocktype tcp;
    static const tsocktype ssl;

    // ---- construction ----
    constexpr tsocktype() : kind(sock_unknown) {}
    constexpr tsocktype(kinds k) : kind(k) {}
    // "proprietary", "tcp" or "" (any case): sock_tcp; else a text whose
    // first three bytes are exactly "ssl" or "tls": sock_ssl; else the
    // error "tsocktype invalid socktype <%s>" and sock_unknown.
    explicit tsocktype(const ustring& text);

    // "sock_udp", "sock_tcp", "sock_ssl", anything else "sock_unknown".
    ustring image() const;

    bool operator==(const tsocktype& o) const { return kind == o.kind; }
    bool operator!=(const tsocktype& o) const { return kind != o.kind; }

    kinds kind;

    PN_POOLED_ALLOC(tsocktype)
};
