// Helpers shared by the fuzz targets: the input as text, and the bytes of a
// string.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/strings/ustring.h"

namespace fuzz {

// The bytes of s, inner zero bytes included.
inline std::string bytes(const ustring& s) { return std::string(s.tostr(), static_cast<size_t>(s.bytelength())); }

// The input up to its first zero byte, as the text readers see it.
inline ustring text(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    return ustring(in.c_str());
}

// A string of exactly the input's bytes.
inline ustring rawtext(const uint8_t* data, size_t size) {
    ustring r;
    if (size == 0) return r;
    char* p = r.alloc(static_cast<int>(size));
    if (p != nullptr) std::string(reinterpret_cast<const char*>(data), size).copy(p, size);
    return r;
}

// A broken round trip or invariant: libFuzzer reports the abort with its input.
inline void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace fuzz
