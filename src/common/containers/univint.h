// univint: a 32-bit signed integer as a value type, so that plain numbers
// can be keys of the associative arrays (tassoc.h) and fixed-width fields of
// stored and wire records.
#pragma once

#include <cstdint>

#include "common/memory/safepool.h"

class univint {
public:
    univint() : val(0) {}
    univint(int32_t v) : val(v) {}
    univint& operator=(int32_t v) {
        val = v;
        return *this;
    }

    operator int32_t() const { return val; }
    bool operator==(const univint& o) const { return val == o.val; }
    bool operator==(int32_t o) const { return val == o; }
    bool operator!=(const univint& o) const { return val != o.val; }
    bool operator!=(int32_t o) const { return val != o; }

    // Map hash: the bitwise complement of the value.
    uint32_t operator~() const { return ~static_cast<uint32_t>(val); }

    int32_t val;

    PN_POOLED_ALLOC(univint)
};

static_assert(sizeof(univint) == 4, "univint is a packed 4-byte field");
