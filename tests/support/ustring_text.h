// Test helpers between the product's strings and std::string, byte for byte
// (inner zero bytes included), and the table row of a string result.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"

// The bytes of s.
inline std::string str(const ustring& s) { return std::string(s.tostr(), static_cast<size_t>(s.bytelength())); }

// A string of exactly these bytes; the empty text gives null.
inline ustring make(const std::string& s) {
    ustring r;
    if (!s.empty()) s.copy(r.alloc(static_cast<int>(s.size())), s.size());
    return r;
}

// The bytes a file reference holds.
inline std::string text(const fileref& f) {
    ustring s;
    f.getdata(s);
    return str(s);
}

// A named string result and the bytes it should hold.
struct textrow {
    const char* name;
    ustring got;
    std::string want;
};

inline void check(const std::vector<textrow>& rows) {
    for (const textrow& r : rows) EXPECT_EQ(str(r.got), r.want) << r.name;
}
