// A value wrapper that lets a plain integer or pointer be a map key or a
// container element: it carries the pooled allocation set and the hash that
// the associative arrays take for keys.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/memory/safepool.h"

template <class T>
class scalar {
public:
    scalar() : value() {}
    scalar(T v) : value(v) {}
    scalar& operator=(T v) {
        value = v;
        return *this;
    }

    bool operator==(const scalar& o) const { return value == o.value; }
    operator T() const { return value; }
    T operator->() { return value; }
    T operator->() const { return value; }
    T* getptr() { return &value; }

    // Hash: the complement of the low 32 bits of the value (of the address,
    // for a pointer).
    uint32_t operator~() const {
        if constexpr (std::is_pointer<T>::value)
            return ~static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
        else
            return ~static_cast<uint32_t>(static_cast<uint64_t>(value));
    }

    T value;

    PN_POOLED_ALLOC_TAG(scalar, "scalar<T>")
};
