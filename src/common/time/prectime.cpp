/*
 * Turns the system clock into tick counts and tick counts back into Unix seconds, milliseconds, a
 * UTC month and text. It also sorts numbers a user gives into times or expiries. For an expiry,
 * evalExpiration passes the number to evalExpiresTime, which reads it as days, Unix seconds or
 * ticks. evalExpiration then adds a length to now() or rejects a stamp already past. It reports a
 * rejection through Out, or the debug log when Out is null.
 */
#include "common/time/prectime.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/time/timer.h"

prectime prectime::now() {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return prectime(pntick::illegal);
    // Each microsecond is 10 ticks, so tv_sec = 1 and tv_usec = 500000 give persecond + 5000000
    // ticks past unixepoch.
    return prectime(static_cast<ubigint64>(tv.tv_sec) * pntick::persecond + static_cast<ubigint64>(tv.tv_usec) * 10 +
                    pntick::unixepoch);
}

ustring prectime::nowstring() { return timer::nowstring(); }

ubigint64 prectime::toUnixTime64() const {
    if (val == 0 || val == pntick::illegal) return val;
    return val / pntick::persecond - pntick::unixepochseconds;
}

epoch_t prectime::toUnixTime() const { return static_cast<epoch_t>(toUnixTime64()); }

ubigint64 prectime::toUnixTimeMillis() const {
    if (val == 0 || val == pntick::illegal) return val;
    return (val - pntick::unixepoch) / 10000;
}

int prectime::month() const {
    time_t t = static_cast<time_t>(val / pntick::persecond) - static_cast<time_t>(pntick::unixepochseconds);
    tm r;
    // The reentrant call needs no lock: it touches no shared state.
    if (!gmtime_r(&t, &r)) return 0;
    return r.tm_mon;
}

ustring prectime::hexstr() const {
    char buf[32];
    snprintf(buf, sizeof buf, "%#lx", val);
    return ustring(buf);
}

ustring prectime::dtstr() const { return datetime(val).image(false, false); }

ubigint64 prectime::evalInputTime(ubigint64 n) {
    if (n >= 1 && n <= 909999999999UL) return datetime(n, true).tobtime();
    return n;
}

ubigint64 prectime::evalInputTime(const ustring& text) {
    if (text.isempty()) return 0;
    // strtoull with base 0 reads decimal, 0x hexadecimal or leading-0 octal; text holding no
    // number yields 0, which then stays 0.
    return evalInputTime(static_cast<ubigint64>(strtoull(text.tostr(), nullptr, 0)));
}

ubigint64 prectime::evalExpiresTime(ubigint64 n, bool& okay) {
    okay = true;
    // Even 99999 days is below the isTimestamp threshold, so every day count is later treated as a
    // length and added to now.
    if (n < 100000) return n * pntick::perday;
    if (n >= 536870912UL && n <= 909999999999UL) return datetime(n, true).tobtime();
    if (n >= 121813500000000000UL && n < (1UL << 63)) return n;
    okay = false;
    return 0;
}

ubigint64 prectime::evalExpiration(ubigint64 expires) {
    bool okay = false;
    ubigint64 result = evalExpiresTime(expires, okay);
    // A result of 0, from input 0, stays okay and skips both the check and the error report: it
    // means no expiry.
    if (okay && result != 0) {
        const prectime now = prectime::now();
        if (!prectime(result).isTimestamp())
            result += now.val;
        else if (prectime(result).toUnixTime64() < now.toUnixTime64())
            okay = false;
    }
    if (okay) return result;
    if (Out != nullptr)
        Out->msg(SEV_ERR, "<7922>Invalid expires input value (expires=%lu)", expires);
    else
        debug::error("<7922>Invalid expires input value (expires=%lu)", expires);
    return 0;
}
