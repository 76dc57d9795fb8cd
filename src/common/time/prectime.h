// Precise points in time: a tick count (100 ns since 1601-01-01 00:00:00
// UTC; 0 unset, all ones illegal) with conversions to Unix time and the
// rules that turn a user's number into an absolute time or an expiry.
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/time/datetime.h"
#include "common/strings/ustring.h"

class prectime : public univuns64 {
public:
    prectime() {}
    prectime(ubigint64 ticks) : univuns64(ticks) {}

    // ---- the clock ----
    // The current time to the microsecond; all ones when the clock fails.
    static prectime now();
    // The current time as text (the trace log's UTC form).
    static ustring nowstring();

    // ---- Unix time (0 and all ones pass unchanged) ----
    ubigint64 toUnixTime64() const;
    epoch_t toUnixTime() const;
    ubigint64 toUnixTimeMillis() const;

    // ---- classification ----
    bool isintegralseconds() const { return val % pntick::persecond == 0; }
    // True for 0 and for every value from 2^29 seconds after 1970 on;
    // values between are lengths of time.
    bool isTimestamp() const { return val == 0 || val > 121813445119999999UL; }
    // The UTC month, 0-11.
    int month() const;

    // ---- text ----
    // "%#lx" of the ticks.
    ustring hexstr() const;
    // The local date-time image "%04d-%02d-%02d %02d:%02d:%02d".
    ustring dtstr() const;

    // ---- user input ----
    // 1 to 909999999999 are Unix seconds; 0 and larger numbers are ticks.
    static ubigint64 evalInputTime(ubigint64 n);
    // 0 for an empty text; else the number (decimal, "0x" hexadecimal or
    // leading-0 octal) as above.
    static ubigint64 evalInputTime(const ustring& text);
    // An expiry number: below 100000 days, 536870912 to 909999999999 Unix
    // seconds, 121813500000000000 to 2^63-1 ticks (okay true); anything
    // else 0 with okay false.
    static ubigint64 evalExpiresTime(ubigint64 n, bool& okay);
    // The absolute expiry in ticks of an expiry number: a length is added to
    // now, a time stamp is taken as it is, 0 stays 0 (no expiry). A number
    // of no class or a time stamp already past is reported as a user error
    // and gives 0.
    static ubigint64 evalExpiration(ubigint64 expires);
};
