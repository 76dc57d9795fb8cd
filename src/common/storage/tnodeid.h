// Server node ids of the storage server: the data-centre number in the high
// 16 bits, the node's sequence number within it in the low 16. Written
// "<dc>.<node>" in upper-case hexadecimal without leading zeros ("0.2");
// all ones is no node and reads "(none)". A stripe id (tstripeid.h)
// carries its owning node in its high half; a message's extra header
// carries the node it came from.
//
// A plain value type without shared state. Parsing never throws.
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/log/uexception.h"
#include "common/memory/safepool.h"
#include "common/storage/tdatacenter.h"
#include "common/strings/ustring.h"

class __attribute__((packed)) tnodeid {
public:
    class exception;

    univuns nodeid;

    static const tnodeid none;  // 0xFFFFFFFF

    // ---- construction ----
    // `none`.
    tnodeid() : nodeid(0xFFFFFFFFu) {}
    // The whole 32-bit value.
    explicit tnodeid(uint32_t value) : nodeid(value) {}
    tnodeid(tdatacenter dc, unsigned short seq)
        : nodeid(static_cast<uint32_t>(static_cast<uint16_t>(dc.datacenter)) << 16 | seq) {}
    // "<dc>.<node>" with hexadecimal parts, or the whole value in
    // hexadecimal; each part at most 8 digits, the node cut to 16 bits. The
    // empty image gives `none` silently; any other image that is not a node
    // image is logged ("tnodeid::tnodeid bad image '%s'") and gives `none`.
    explicit tnodeid(const ustring& image);

    // Whether s is 1 to 8 hexadecimal digits, or holds a point with 1 to 8
    // hexadecimal digits before its first point and after it.
    static bool isnodeimage(const ustring& s);

    // ---- access ----
    unsigned short dcno() const { return static_cast<unsigned short>(nodeid >> 16); }
    unsigned short seqno() const { return static_cast<unsigned short>(nodeid & 0xFFFFu); }
    // "(none)" for `none`, else "<dc>.<node>" in hexadecimal.
    ustring image() const;
    // Throws tnodeid::exception carrying this id.
    [[noreturn]] void raise() const;

    bool operator==(const tnodeid& o) const { return nodeid == o.nodeid; }
    bool operator!=(const tnodeid& o) const { return !(*this == o); }

    PN_POOLED_ALLOC(tnodeid)
};

static_assert(sizeof(tnodeid) == 4, "a node id is 4 bytes");

// A node id that a caller rejected.
class tnodeid::exception : public uexception {
public:
    explicit exception(const tnodeid& bad) : id(bad) {}
    ~exception() override {}
    // "Bad nodeid <id>\n" and the call stack.
    ustring image() override;

    tnodeid id;
};
