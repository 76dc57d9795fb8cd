// Time stamps: the wall-clock operations behind every time stamp of the
// trace log and the user log. The current time as seconds since the Unix
// epoch (UTC, microsecond resolution), its text in the trace log's default
// form or ISO 8601 in UTC or local time, and elapsed-time text.
//
// The static operations keep no state and may be called from any thread;
// the C library's time calls behind them go through posixtime's lock.
#pragma once

#include <cstdint>

#include "safepool.h"
#include "ustring.h"

// Time-stamp forms chosen by options and kept by the two logs.
struct utar_flags_enums {
    enum logformat_type { lf_default = 0, lf_iso = 1, lf_invalid = 2 };
    enum logzone_type { lz_default = 0, lz_local = 1, lz_utc = 2, lz_invalid = 3 };
};

class timer {
public:
    // ---- the clock ----
    // Seconds since 1970-01-01 UTC, to the microsecond.
    static double now();
    // Seconds since the process started.
    static double elapsed();

    // ---- time text ----
    // UTC "%04d/%02d/%02d-%02d:%02d:%02d.%05d", the fraction in units of
    // 10 microseconds, truncated.
    static ustring timestring(double t);
    static ustring nowstring();
    // The text of t in buf (at most max bytes, zero-terminated); returns
    // buf. lf_iso gives "YYYY-MM-DDThh:mm:ss.mmm" followed by "Z" when the
    // shown time is UTC, else by the offset "+hh:mm"/"-hh:mm"; any other
    // format the default form. lz_local shows local time, every other zone
    // UTC. A time that cannot be converted shows as 1970-01-01 00:00:00.
    static char* timestring(double t, char* buf, int max, utar_flags_enums::logformat_type format,
                            utar_flags_enums::logzone_type zone);
    // "%04dh:%02dm:%02ds" of the whole seconds.
    static ustring elapsedstring(double seconds);

    // ---- CPU time of a scope ----
    // Writes the trace line "times usr=%d sys=%d tot=%d" (milliseconds of
    // user, system and total processor time) when it ends.
    class cpuscope {
    public:
        cpuscope();
        ~cpuscope();
        cpuscope(const cpuscope&) = delete;
        cpuscope& operator=(const cpuscope&) = delete;

        // Clock ticks per second.
        static long persec;

    private:
        int64_t userstart;
        int64_t sysstart;
    };

    PN_POOLED_ALLOC_TAG(timer, "timer")
};
