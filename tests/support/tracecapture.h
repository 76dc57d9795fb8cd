// Test aid: keeps a copy of every line the trace log (DB) writes while it
// lives, with trace messages switched on (the process's trace log stays in
// place), and sets single trace words for the length of a test.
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
        auto* self = static_cast<tracecapture*>(priv);
        char buf[8192];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> hold(self->m);
        self->all += buf;
        self->all += "\n";
    }
    mutable std::mutex m;
    std::string all;
    bool was_on;
};

// Sets one trace word for a test and puts it back.
class xflagscope {
public:
    xflagscope(int word, int bits) : w(word), prev(debug::xflag[word]) { debug::xflag[word] = bits; }
    ~xflagscope() { debug::xflag[w] = prev; }
    xflagscope(const xflagscope&) = delete;
    xflagscope& operator=(const xflagscope&) = delete;

private:
    int w;
    int prev;
};
