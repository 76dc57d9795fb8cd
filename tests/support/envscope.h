// Test aid: sets (or, with a null value, removes) one environment variable
// for its lifetime and puts back what was there before.
#pragma once

#include <cstdlib>
#include <string>

class envscope {
public:
    envscope(const std::string& name, const char* value) : n(name) {
        const char* old = getenv(name.c_str());
        had = old != nullptr;
        if (had) prev = old;
        if (value != nullptr)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }
    ~envscope() {
        if (had)
            setenv(n.c_str(), prev.c_str(), 1);
        else
            unsetenv(n.c_str());
    }
    envscope(const envscope&) = delete;
    envscope& operator=(const envscope&) = delete;

private:
    std::string n, prev;
    bool had = false;
};
