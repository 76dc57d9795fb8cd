// Data-centre numbers of the storage server: 16 bits, written in upper-case
// hexadecimal without leading zeros; 0xFFFF is no data centre and reads
// "(none)". A node id (tnodeid.h) carries its data centre in its high half.
//
// A plain value type without shared state. Parsing never throws: a bad
// image is logged and gives `none`; raise() is how a caller that rejects an
// id turns it into an exception.
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/log/uexception.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

// A non-empty run of at most 8 hexadecimal digits (either case) and its
// value; false for anything else. The one reader of the hexadecimal parts
// of data-centre, node and stripe images, so that no part can overflow.
bool readhexpart(const ustring& s, uint32_t& value);

class __attribute__((packed)) tdatacenter {
public:
    class exception;

    univuns16 datacenter;

    static const tdatacenter none;  // 0xFFFF

    // ---- construction ----
    // `none`.
    tdatacenter() : datacenter(0xFFFF) {}
    tdatacenter(unsigned short dc) : datacenter(dc) {}
    // Hexadecimal digits (at most 8), the value cut to 16 bits; anything
    // else is logged ("tdatacenter::tdatacenter bad image '%s'") and gives
    // `none`.
    explicit tdatacenter(const ustring& image);

    // Whether image is a data-centre image: 1 to 8 hexadecimal digits.
    static bool isdatacenterimage(const ustring& image);

    // ---- access ----
    // "(none)" for `none`, else the number in hexadecimal.
    ustring image() const;
    // Throws tdatacenter::exception carrying this id.
    [[noreturn]] void raise() const;

    bool operator==(const tdatacenter& o) const { return datacenter == o.datacenter; }
    bool operator!=(const tdatacenter& o) const { return !(*this == o); }

    PN_POOLED_ALLOC(tdatacenter)
};

static_assert(sizeof(tdatacenter) == 2, "a data-centre number is 2 bytes");

// A data-centre id that a caller rejected.
class tdatacenter::exception : public uexception {
public:
    explicit exception(const tdatacenter& bad) : id(bad) {}
    ~exception() override {}
    // "Bad datacenterid <id>\n" and the call stack.
    ustring image() override;

    tdatacenter id;
};
