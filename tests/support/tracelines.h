// Test aid: keeps a copy of every trace log line written while it lives.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/log/debug.h"

class tracelines {
public:
    tracelines() { DB->teeme.setup(tee, this, nullptr); }
    ~tracelines() { DB->teeme.setup(nullptr, nullptr, nullptr); }
    tracelines(const tracelines&) = delete;
    tracelines& operator=(const tracelines&) = delete;

    // Every line so far, each ended by "\n".
    std::string text() const {
        std::lock_guard<std::mutex> hold(m);
        return all;
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    void clear() {
        std::lock_guard<std::mutex> hold(m);
        all.clear();
    }

private:
    static void tee(void* priv, unsigned long, const char* fmt, va_list ap) {
        auto* self = static_cast<tracelines*>(priv);
        char buf[4096];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> hold(self->m);
        self->all += buf;
        self->all += "\n";
    }

    mutable std::mutex m;
    std::string all;
};
