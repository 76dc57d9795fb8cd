// Test aid: the wall clock that the program's time stamps read, for the
// bounds a test puts around a stamp. time() reads a coarse copy of the same
// clock that lags it by a few milliseconds just after a second turns, so a
// bound taken with time() after a stamp can still show the second before it.
#pragma once

#include <time.h>

// Seconds since 1970 from clock_gettime(CLOCK_REALTIME), cut to the
// microsecond as the stamps are, so that a bound read first is never above
// a stamp taken after it within the same microsecond.
inline double realclock() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) * 1e-6;
}

// The whole seconds of the same clock.
inline time_t realclock_seconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}
