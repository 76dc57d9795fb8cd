// The SBT library's side of one channel, for tests: length-framed texts
// over a raw loopback connection to the plug-in's SBT listener.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "support/rawpeer.h"

// The 4 bytes of a little-endian 32-bit word.
inline std::string le(int32_t w) { return std::string(reinterpret_cast<const char*>(&w), 4); }

class sbtpeer {
public:
    explicit sbtpeer(unsigned port) : c(port) {}
    // The accept word the plug-in answers a connect word with.
    std::string handshake(uint32_t word = 0) {
        c.sendword(word);
        return c.read(4);
    }
    bool sendraw(const std::string& bytes) { return c.sendall(bytes.data(), bytes.size()); }
    bool send(const std::string& text) { return sendraw(le(static_cast<int32_t>(text.size())) + text); }
    // The next message's text; "<none>" when none came within limit_ms
    // (a bound a much slower machine still meets).
    std::string recv(int limit_ms = 120000) {
        const std::string len = c.read(4, limit_ms);
        if (len.size() != 4) return "<none>";
        int32_t n;
        std::memcpy(&n, len.data(), 4);
        return c.read(static_cast<size_t>(n), limit_ms);
    }

    rawclient c;
};
