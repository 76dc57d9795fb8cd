// Fixed-width field types of stored and wire records: univbool (1 byte),
// univuns16, univint16 (2), univuns, univint (4), univuns64, univint64 and
// univdbl (8, the last an IEEE-754 double).
//
// Each holds its value as it lies in memory, which on the hosts we build for
// is little-endian, the byte order of every stored and wire record. The types
// have an alignment of 1, so a record built from them has no gaps between its
// fields and the same size and offsets on every compiler; reading a field at
// any offset of a buffer is well defined. They also serve as plain numbers
// that can be keys of the associative arrays (tassoc.h): operator~ is the
// bucket hash.
//
// Threads: plain values; an object REQUIRES external synchronization.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/memory/safepool.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "stored and wire records are little-endian and are read as they lie in memory");

// One number of type T, unaligned. Fields are read and written by value
// (`val`); a reference to `val` cannot be taken, as it may be unaligned.
template <typename T>
class __attribute__((packed)) univfield {
public:
    univfield() : val(0) {}
    univfield(T v) : val(v) {}

    // Comparisons and arithmetic work on the value through this.
    operator T() const { return val; }

    // Bucket hash: the complement of the value's bits, 64-bit values with
    // their two halves folded together first.
    uint32_t operator~() const {
        uint64_t bits = 0;
        if constexpr (std::is_floating_point_v<T>) {
            std::memcpy(&bits, &val, sizeof val);
        } else {
            bits = static_cast<std::make_unsigned_t<T>>(val);
        }
        return ~static_cast<uint32_t>(bits ^ (bits >> 32));
    }

    T val;
};

class __attribute__((packed)) univuns16 : public univfield<uint16_t> {
public:
    using univfield::univfield;
    PN_POOLED_ALLOC(univuns16)
};

class __attribute__((packed)) univint16 : public univfield<int16_t> {
public:
    using univfield::univfield;
    PN_POOLED_ALLOC(univint16)
};

class __attribute__((packed)) univuns : public univfield<uint32_t> {
public:
    using univfield::univfield;
    PN_POOLED_ALLOC(univuns)
};

class __attribute__((packed)) univint : public univfield<int32_t> {
public:
    using univfield::univfield;
    PN_POOLED_ALLOC(univint)
};

class __attribute__((packed)) univuns64 : public univfield<uint64_t> {
public:
    using univfield::univfield;
    PN_POOLED_ALLOC(univuns64)
};

class __attribute__((packed)) univint64 : public univfield<int64_t> {
public:
    using univfield::univfield;
    PN_POOLED_ALLOC(univint64)
};

class __attribute__((packed)) univdbl : public univfield<double> {
public:
    using univfield::univfield;
    PN_POOLED_ALLOC(univdbl)
};

// A truth value in one byte. Any byte other than 0 read from a record is
// true; a stored true is written as 1.
class __attribute__((packed)) univbool {
public:
    univbool() : val(0) {}
    univbool(bool v) : val(v ? 1 : 0) {}

    operator bool() const { return val != 0; }

    uint8_t val;

    PN_POOLED_ALLOC(univbool)
};

static_assert(sizeof(univbool) == 1 && sizeof(univuns16) == 2 && sizeof(univint16) == 2 && sizeof(univuns) == 4 &&
                  sizeof(univint) == 4 && sizeof(univuns64) == 8 && sizeof(univint64) == 8 && sizeof(univdbl) == 8,
              "fixed-width field sizes are part of every record format");
static_assert(alignof(univuns64) == 1 && alignof(univdbl) == 1, "fields may lie at any offset of a record");
