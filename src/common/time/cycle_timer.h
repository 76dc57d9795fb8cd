// A stopwatch on the processor's time-stamp counter: a start mark, a lap
// mark, and the ticks since either, also in seconds once the counter's rate
// has been measured. The profiling timer measures the time per state with
// its laps.
//
// One stopwatch belongs to one thread. The rate is measured once per
// process (the first conversion to seconds) and shared.
#pragma once

#include <cstdint>

#include "common/memory/safepool.h"

typedef uint64_t cycle_t;

class cycle_timer {
public:
    // ---- construction ----
    // Start and lap at the current counter.
    cycle_timer();
    ~cycle_timer() {}

    // ---- operations ----
    // The processor's time-stamp counter.
    static cycle_t rdtsc();
    // Ticks since construction.
    cycle_t duration() const { return rdtsc() - start; }
    // Ticks since the last lap; starts a new lap.
    cycle_t lap_duration();
    // The same in seconds.
    double d_duration() const;
    double d_lap_duration();
    // Counter ticks per second, measured over 1 ms on first use.
    static cycle_t get_cycles_per_second();

    // ---- members ----
    cycle_t start;
    cycle_t lap;

    // 0 until measured.
    static cycle_t cycles_per_second;

private:
    static cycle_t init_cycles_per_second();

    PN_POOLED_ALLOC_TAG(cycle_timer, "cycle_timer")
};
