// Test aid: directory-listing entries and metadata sections built byte by
// byte, so that tests can feed the readers what no writer here produces
// (older headers, odd blocks, damaged lengths).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/files/fileref.h"

namespace listingentry {

inline std::string le(uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

inline fileref bytes(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

inline std::string text(const fileref& f) {
    std::string s(static_cast<size_t>(f.size()), '\0');
    if (f.size() > 0) f.getslice(0, f.size(), &s[0]);
    return s;
}

// An attribute block: kind, length (one byte up to 254, else 0xff and four
// bytes, or exactly `length` when given) and body.
inline std::string block(int kind, const std::string& body, int64_t length = -1) {
    const uint64_t l = length >= 0 ? static_cast<uint64_t>(length) : body.size();
    std::string s(1, static_cast<char>(kind));
    if (l <= 254)
        s.push_back(static_cast<char>(l));
    else
        s += std::string(1, '\xff') + le(l, 4);
    return s + body;
}

// An entry with the 38-byte header. A non-empty block sets attribute bit
// 0x80; totallen and reccount follow the contents unless given.
struct newer {
    std::string hash = std::string(20, '\0');
    unsigned dirkind = 0xfe;
    uint32_t mtime = 7;
    unsigned attr = 0;
    int64_t size = 99;
    std::string name = "f";
    std::string blk;
    std::vector<std::pair<int, std::string>> records;
    int totallen = -1;
    int reccount = -1;
    int namelen = -1;

    std::string bytes() const {
        std::string body = name + blk;
        for (const auto& r : records) body += le(r.second.size(), 2) + std::string(1, static_cast<char>(r.first)) + r.second;
        const int len = totallen >= 0 ? totallen : static_cast<int>(38 + body.size());
        const int count = reccount >= 0 ? reccount : static_cast<int>(records.size());
        const unsigned a = attr | (blk.empty() ? 0u : 0x80u);
        return hash + le(static_cast<uint64_t>(len), 2) + std::string(1, static_cast<char>(count)) +
               std::string(1, static_cast<char>(dirkind)) + le(mtime, 4) + std::string(1, static_cast<char>(a)) +
               std::string(1, static_cast<char>(namelen >= 0 ? namelen : static_cast<int>(name.size()))) +
               le(static_cast<uint64_t>(size), 8) + body;
    }
};

// An entry with the 30-byte header; a size of 0xffffffff or more goes into
// the 8 bytes after it.
struct older {
    std::string hash = std::string(20, '\0');
    uint32_t mtime = 7;
    unsigned attr = 0;
    uint64_t size = 99;
    std::string name = "f";
    std::string blk;
    int namelen = -1;

    std::string bytes() const {
        const bool big = size >= 0xffffffffu;
        const unsigned a = attr | (blk.empty() ? 0u : 0x80u);
        return hash + le(mtime, 4) + le(big ? 0xffffffffu : size, 4) + std::string(1, static_cast<char>(a)) +
               std::string(1, static_cast<char>(namelen >= 0 ? namelen : static_cast<int>(name.size()))) +
               (big ? le(size, 8) : std::string()) + name + blk;
    }
};

// One extra-metadata section: length (s32), kind, data.
inline std::string section(int kind, const std::string& data) {
    return le(data.size(), 4) + std::string(1, static_cast<char>(kind)) + data;
}

// One Windows backup stream: id, attributes, size, name size, name, data
// (`data` may be left out while `size` still claims it).
inline std::string stream(uint32_t id, const std::string& name, const std::string& data, int64_t size = -1) {
    const uint64_t n = size >= 0 ? static_cast<uint64_t>(size) : data.size();
    return le(id, 4) + le(0, 4) + le(n, 8) + le(name.size(), 4) + name + data;
}

}  // namespace listingentry
