// Internal to the string family's source files: building a string from a
// counted run of bytes, which the public constructors do not do (they stop
// at the first zero byte).
#pragma once

#include <cstring>

#include "common/strings/ustring.h"

namespace ustring_bytes {

// A string of exactly n bytes from p (inner zero bytes kept); null for n 0.
inline ustring frombytes(const char* p, size_t n) {
    ustring r;
    if (n == 0) return r;
    char* d = r.alloc(static_cast<int>(n));
    if (d != nullptr) memcpy(d, p, static_cast<size_t>(r.bytelength()));
    return r;
}

}  // namespace ustring_bytes
