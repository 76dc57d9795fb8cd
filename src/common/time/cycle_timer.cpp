#include "common/time/cycle_timer.h"

#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

cycle_t cycle_timer::cycles_per_second = 0;

namespace {

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 0.000001;
}

// A sleep that no signal handler set-up can turn into a restart loop.
void msleep(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

}  // namespace

cycle_timer::cycle_timer() : start(rdtsc()), lap(start) {}

cycle_t cycle_timer::rdtsc() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    // Processors without the instruction count nanoseconds instead.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<cycle_t>(ts.tv_sec) * 1000000000u + static_cast<cycle_t>(ts.tv_nsec);
#endif
}

cycle_t cycle_timer::lap_duration() {
    const cycle_t c = rdtsc();
    const cycle_t d = c - lap;
    lap = c;
    return d;
}

double cycle_timer::d_duration() const {
    return static_cast<double>(duration()) / static_cast<double>(get_cycles_per_second());
}

double cycle_timer::d_lap_duration() {
    return static_cast<double>(lap_duration()) / static_cast<double>(get_cycles_per_second());
}

cycle_t cycle_timer::get_cycles_per_second() {
    cycle_t c = __atomic_load_n(&cycles_per_second, __ATOMIC_ACQUIRE);
    if (c != 0) return c;
    // Two threads may both measure; either result will do.
    c = init_cycles_per_second();
    __atomic_store_n(&cycles_per_second, c, __ATOMIC_RELEASE);
    return c;
}

cycle_t cycle_timer::init_cycles_per_second() {
    const double t0 = now();
    const cycle_t c0 = rdtsc();
    msleep(1);
    const double t1 = now();
    const cycle_t c1 = rdtsc();
    const double dt = t1 - t0;
    // A clock that did not move (or was set back) gives no rate; 1 keeps
    // the divisions defined.
    if (!(dt > 0) || c1 <= c0) return 1;
    const double rate = static_cast<double>(c1 - c0) / dt;
    return rate >= 1 ? static_cast<cycle_t>(rate) : 1;
}
