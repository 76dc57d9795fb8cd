// Hardware (MAC) addresses: six bytes with their text form
// "XX:XX:XX:XX:XX:XX". Part of a storage-server identity.
#pragma once

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class tmacaddr {
public:
    // ---- construction ----
    // All zero.
    tmacaddr();
    // The six bytes at a.
    explicit tmacaddr(const unsigned char* a);
    // Six ':'-separated hexadecimal byte values (either case, one or two
    // digits, no more); the empty text gives all zero. Anything else throws
    // server_exception(MSG_ERR_INVALID_PARAMETERS).
    explicit tmacaddr(const ustring& image);
    // The address of the interface "eth<ifid>": its permanent one with
    // isphysical, else its current one. The interface query's
    // unix_exception passes through.
    tmacaddr(unsigned ifid, bool isphysical);
    explicit tmacaddr(unsigned ifid);

    // ---- access ----
    bool isempty() const;
    // "%02X:%02X:%02X:%02X:%02X:%02X".
    ustring image() const;
    // Exclusive or of the six bytes.
    unsigned operator~() const;
    bool operator==(const tmacaddr& o) const;
    bool operator!=(const tmacaddr& o) const { return !(*this == o); }
    bool operator<(const tmacaddr& o) const;

    static const tmacaddr none;

    unsigned char addr[8];  // the address in the first six, the rest 0

    PN_POOLED_ALLOC(tmacaddr)
};
