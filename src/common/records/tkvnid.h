// Identity of one storage server: its creation time and a MAC address,
// written "<time>@<MAC>". The session tickets name the server they are for
// by its creation time.
#pragma once

#include "common/time/datetime.h"
#include "common/memory/safepool.h"
#include "common/records/tmacaddr.h"
#include "common/strings/ustring.h"

class tkvnid {
public:
    // ---- construction ----
    // Time 0, MAC all zero.
    tkvnid() : time(0) {}
    tkvnid(epoch_t t, const tmacaddr& a) : time(t), addr(a) {}
    // Decimal time, '@', MAC image; text before the last '@' that is not
    // all decimal digits, or whose value does not fit 32 bits, leaves the
    // id at 0. A malformed MAC throws server_exception (from tmacaddr).
    explicit tkvnid(const ustring& image);

    // ---- access ----
    // "%u@%s" with the time and the MAC's image.
    ustring image() const;
    bool isvalid() const { return time != 0 && !addr.isempty(); }
    epoch_t createtime() const { return time; }
    const tmacaddr& createaddr() const { return addr; }
    // Same time, and the same MAC or (with a trace line) one MAC all zero.
    bool operator==(const tkvnid& o) const;

    epoch_t time;  // creation time in seconds
    tmacaddr addr;

    PN_POOLED_ALLOC(tkvnid)
};
