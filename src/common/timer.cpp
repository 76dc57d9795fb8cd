/*
 * Reads the system clock as seconds since the Unix epoch and measures elapsed time from a reading
 * taken during static initialisation. It writes times and durations as text, in the trace log's
 * default form or ISO 8601, in UTC or local time. cpuscope brackets a scope with two times()
 * readings and writes the processor time between them to the debug log.
 */
#include "timer.h"

#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "datetime.h"
#include "debug.h"

namespace {
// Set while the static initialisers run, so elapsed() counts from process start.
const double starttime = timer::now();
}  // namespace

long timer::cpuscope::persec = sysconf(_SC_CLK_TCK);

double timer::now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double timer::elapsed() { return now() - starttime; }

ustring timer::timestring(double t) {
    char buf[64];
    return ustring(timestring(t, buf, sizeof buf, utar_flags_enums::lf_default, utar_flags_enums::lz_utc));
}

ustring timer::nowstring() { return timestring(now()); }

char* timer::timestring(double t, char* buf, int max, utar_flags_enums::logformat_type format,
                        utar_flags_enums::logzone_type zone) {
    // A null buffer or a non-positive size writes nothing and returns buf.
    if (!buf || max <= 0) return buf;
    tm bt;
    double frac = 0;
    bool ok = false;
    // A value that no time_t holds is a failed conversion, not a wild cast.
    if (std::isfinite(t) && std::fabs(t) < 1e15) {
        time_t w = static_cast<time_t>(t);
        frac = t - static_cast<double>(w);
        ok = zone == utar_flags_enums::lz_local ? posixtime::localtime(w, bt) : posixtime::gmtime(w, bt);
    }
    if (!ok) {
        posixtime::gmtime(0, bt);
        frac = 0;
    }
    const size_t room = static_cast<size_t>(max);
    if (format == utar_flags_enums::lf_iso) {
        int ms = static_cast<int>(frac * 1000);
        // The offset is read only for a local zone that converted; every other case prints Z.
        long off = zone == utar_flags_enums::lz_local && ok ? bt.tm_gmtoff : 0;
        if (off == 0) {
            snprintf(buf, room, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", bt.tm_year + 1900, bt.tm_mon + 1, bt.tm_mday,
                     bt.tm_hour, bt.tm_min, bt.tm_sec, ms);
        } else {
            // Sign and size apart, so that a zone less than an hour west of
            // UTC keeps its '-'.
            long a = std::labs(off);
            // off = -1800 gives "-00:30"; off = 19800 gives "+05:30".
            snprintf(buf, room, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", bt.tm_year + 1900, bt.tm_mon + 1,
                     bt.tm_mday, bt.tm_hour, bt.tm_min, bt.tm_sec, ms, off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
        }
    } else {
        // The fraction in units of 10 microseconds, truncated: 0.1234567 s shows as 12345.
        snprintf(buf, room, "%04d/%02d/%02d-%02d:%02d:%02d.%05d", bt.tm_year + 1900, bt.tm_mon + 1, bt.tm_mday,
                 bt.tm_hour, bt.tm_min, bt.tm_sec, static_cast<int>(frac * 100000));
    }
    return buf;
}

ustring timer::elapsedstring(double seconds) {
    // 32-bit whole seconds; values beyond that range are held at its ends.
    int32_t s;
    // NaN fails this test too and becomes INT32_MIN; 3725.9 s gives "0001h:02m:05s".
    if (!(seconds > -2147483648.0))
        s = INT32_MIN;
    else if (!(seconds < 2147483648.0))
        s = INT32_MAX;
    else
        s = static_cast<int32_t>(seconds);
    char buf[64];
    snprintf(buf, sizeof buf, "%04dh:%02dm:%02ds", s / 3600, s % 3600 / 60, s % 60);
    return ustring(buf);
}

timer::cpuscope::cpuscope() {
    tms t;
    times(&t);
    userstart = t.tms_utime;
    sysstart = t.tms_stime;
}

timer::cpuscope::~cpuscope() {
    tms t;
    times(&t);
    // sysconf can return -1, in which case 100 ticks per second is used; 37 ticks at 100 per
    // second give 370 ms.
    long p = persec > 0 ? persec : 100;
    int usr = static_cast<int>((t.tms_utime - userstart) * 1000 / p);
    int sys = static_cast<int>((t.tms_stime - sysstart) * 1000 / p);
    debug::msg("times usr=%d sys=%d tot=%d", usr, sys, usr + sys);
}
