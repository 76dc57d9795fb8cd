// Test aid: a user-message facility (Out) of the test's own that keeps a
// copy of every line it shows, in place of the process's one while it
// lives.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/log/output.h"
#include "common/strings/ustring.h"

class outcapture {
public:
    outcapture() : prev(Out) {
        Out = new output(ustring("pnoracle"));
        Out->teeme.setup(tee, this, nullptr);
    }
    ~outcapture() {
        Out->teeme.setup(nullptr, nullptr, nullptr);
        delete Out;
        Out = prev;
    }
    outcapture(const outcapture&) = delete;
    outcapture& operator=(const outcapture&) = delete;

    // Every line shown so far, each ended by "\n".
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
    static void tee(void* priv, output::severitycode, int, bool, const char* fmt, va_list ap) {
        outcapture* self = static_cast<outcapture*>(priv);
        char buf[4096];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> hold(self->m);
        self->all += buf;
        self->all += "\n";
    }

    mutable std::mutex m;
    std::string all;
    output* prev;
};
