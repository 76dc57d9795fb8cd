// Test aid: keeps a copy of every trace line (DB) written while it lives,
// with trace messages switched on; the process's trace log stays in place.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/log/debug.h"

class tracecapture {
public:
    tracecapture() : was_on(DB->messages_on) {
        DB->messages_on = true;
        DB->teeme.setup(tee, this, nullptr);
    }
    ~tracecapture() {
        DB->teeme.setup(nullptr, nullptr, nullptr);
        DB->messages_on = was_on;
    }
    tracecapture(const tracecapture&) = delete;
    tracecapture& operator=(const tracecapture&) = delete;

    // Every line so far (stamped and prefixed as the log writes them).
    std::string text() const {
        std::lock_guard<std::mutex> hold(m);
        return all;
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    static void tee(void* priv, unsigned long, const char* fmt, va_list ap) {
        tracecapture* self = static_cast<tracecapture*>(priv);
        char buf[8192];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> hold(self->m);
        self->all += buf;
    }

    mutable std::mutex m;
    std::string all;
    bool was_on;
};
