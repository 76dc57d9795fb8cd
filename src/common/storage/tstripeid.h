// Stripe ids of the storage server: a stripe is a unit of the server's
// storage, owned by one node. The owning node id is the high 32 bits, the
// stripe's sequence number the low 32. Written "<node>-<seq>" in upper-case
// hexadecimal without leading zeros ("0.2-1F"), or read as 16 hexadecimal
// digits; 0 is no stripe and reads "(none)". A message's extra header
// carries the stripe it is addressed to, the one it is meant for and the
// one to forward it to.
//
// A plain value type without shared state. Parsing never throws.
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/log/uexception.h"
#include "common/memory/safepool.h"
#include "common/storage/tnodeid.h"
#include "common/strings/ustring.h"

class __attribute__((packed)) tstripeid {
public:
    class exception;

    univuns64 stripeid;

    static const tstripeid none;  // 0

    // ---- construction ----
    // `none`.
    tstripeid() : stripeid(0) {}
    // The whole 64-bit value.
    explicit tstripeid(uint64_t value) : stripeid(value) {}
    tstripeid(tnodeid node, uint32_t seq)
        : stripeid(static_cast<uint64_t>(static_cast<uint32_t>(node.nodeid)) << 32 | seq) {}
    tstripeid(unsigned short dc, unsigned short node, uint32_t seq) : tstripeid(tnodeid(dc, node), seq) {}
    // Exactly 16 hexadecimal digits (high word first), or a node image, a
    // minus sign and 1 to 8 hexadecimal digits of sequence. The empty image
    // gives 0 silently; anything else is logged as a warning
    // ("tstripeid::tstripeid bad image '%s'") and gives 0.
    explicit tstripeid(const ustring& image);

    // Whether s is exactly 16 hexadecimal digits, or a node image, a minus
    // sign and 1 to 8 hexadecimal digits.
    static bool isstripeimage(const ustring& s);

    // ---- access ----
    tnodeid nodeid() const { return tnodeid(static_cast<uint32_t>(stripeid >> 32)); }
    uint32_t seqno() const { return static_cast<uint32_t>(stripeid & 0xFFFFFFFFu); }
    // "(none)" for 0, else "<node image>-<seq>" with the sequence in
    // hexadecimal. A stripe of node `none` reads "(none)-<seq>", which does
    // not parse back.
    ustring image() const;
    // Throws tstripeid::exception carrying this id.
    [[noreturn]] void raise() const;

    // The sequence number moved by n modulo 2^32; the node stays.
    tstripeid operator+(int n) const { return tstripeid(nodeid(), seqno() + static_cast<uint32_t>(n)); }
    tstripeid& operator+=(int n) { return *this = *this + n; }
    // Bucket hash: w3*109 + w1*119 + w0*127 + w2*113 over the four 16-bit
    // words from the lowest up, each signed, in 32-bit arithmetic.
    uint32_t operator~() const;

    bool operator==(const tstripeid& o) const { return stripeid == o.stripeid; }
    bool operator!=(const tstripeid& o) const { return !(*this == o); }

    PN_POOLED_ALLOC(tstripeid)
};

static_assert(sizeof(tstripeid) == 8, "a stripe id is 8 bytes");

// A stripe id that a caller rejected.
class tstripeid::exception : public uexception {
public:
    explicit exception(const tstripeid& bad) : id(bad) {}
    ~exception() override {}
    // "Bad stripeid <id>\n" and the call stack.
    ustring image() override;

    tstripeid id;
};
