// Test aid: runs a scope under another local time zone. POSIX zone strings
// are used so the tests need no zone database.
#pragma once

#include <cstdlib>
#include <string>

#include "common/time/datetime.h"

class tzscope {
public:
    explicit tzscope(const char* tz) {
        const char* old = getenv("TZ");
        hadold = old != nullptr;
        if (hadold) oldtz = old;
        setenv("TZ", tz, 1);
        reread();
    }
    ~tzscope() {
        if (hadold)
            setenv("TZ", oldtz.c_str(), 1);
        else
            unsetenv("TZ");
        reread();
    }
    tzscope(const tzscope&) = delete;
    tzscope& operator=(const tzscope&) = delete;

private:
    static void reread() {
        posixtime::tzset();
        datetime::timeZone again;  // refreshes the process's zone offset and name
        (void)again;
    }
    bool hadold = false;
    std::string oldtz;
};

// India: 5:30 east, no daylight saving.
constexpr const char* tz_india = "IST-5:30";
// South Australia: 9:30 east, 10:30 in its summer (October to April).
constexpr const char* tz_adelaide = "ACST-9:30ACDT,M10.1.0,M4.1.0/3";
// Newfoundland without daylight saving: 3:30 west.
constexpr const char* tz_newfoundland = "NST3:30";
