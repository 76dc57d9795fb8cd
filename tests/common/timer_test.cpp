/*
 * Checks the timer's text forms and clock through its public calls, using tables of expected
 * strings. stamp() renders into a fixed buffer, and tzscope sets the local zone while a case runs.
 * The cases cover the default and ISO forms in UTC, half-hour local offsets, cutting at a buffer
 * limit and elapsed-time text, and the clock is checked against the whole-second time().
 */
#include "timer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "common/tzscope.h"

namespace {

using fmt = utar_flags_enums;

// The limit comes from max, not from the buffer's size, and timestring must return buf itself.
std::string stamp(double t, fmt::logformat_type f, fmt::logzone_type z, int max = 64) {
    char buf[64];
    EXPECT_EQ(timer::timestring(t, buf, max, f, z), buf);
    return buf;
}

// 2024-01-15 00:00:00 UTC (southern summer) and 2024-07-15 00:00:00 UTC.
constexpr double jan15 = 1705276800.0;
// Half a year after jan15, when Adelaide's offset drops from +10:30 to +09:30.
constexpr double jul15 = 1721001600.0;

// ISO text cuts to three decimals, so jan15+0.9999 stays at .999. Out-of-range inputs such as NaN,
// infinity and 1e300 show the epoch.
TEST(TimerText, UtcForms) {
    struct {
        double t;
        fmt::logformat_type f;
        fmt::logzone_type z;
        const char* text;
    } cases[] = {
        {0.5, fmt::lf_default, fmt::lz_default, "1970/01/01-00:00:00.50000"},
        {0.5, fmt::lf_default, fmt::lz_utc, "1970/01/01-00:00:00.50000"},
        {jan15 + 3723.123456, fmt::lf_default, fmt::lz_utc, "2024/01/15-01:02:03.12345"},
        {1.25, fmt::lf_iso, fmt::lz_utc, "1970-01-01T00:00:01.250Z"},
        {1.25, fmt::lf_iso, fmt::lz_default, "1970-01-01T00:00:01.250Z"},
        {1.25, fmt::lf_iso, fmt::lz_invalid, "1970-01-01T00:00:01.250Z"},
        {jan15 + 0.9999, fmt::lf_iso, fmt::lz_utc, "2024-01-15T00:00:00.999Z"},
        {1.25, fmt::lf_invalid, fmt::lz_invalid, "1970/01/01-00:00:01.25000"},
        // Values no time_t holds show the epoch.
        {std::nan(""), fmt::lf_default, fmt::lz_utc, "1970/01/01-00:00:00.00000"},
        {std::numeric_limits<double>::infinity(), fmt::lf_iso, fmt::lz_local, "1970-01-01T00:00:00.000Z"},
        {1e300, fmt::lf_default, fmt::lz_utc, "1970/01/01-00:00:00.00000"},
    };
    tzscope z(tz_india);  // UTC forms must not depend on the local zone
    for (auto& c : cases) EXPECT_EQ(stamp(c.t, c.f, c.z), c.text) << c.t << " " << c.f << " " << c.z;
    EXPECT_EQ(timer::timestring(0.5).tostdstr(), "1970/01/01-00:00:00.50000");
}

// XST0:30 is half an hour west, so at jan15 it shows 23:30 on the 14th with -00:30.
TEST(TimerText, LocalFormsUnderHalfHourZones) {
    struct {
        const char* tz;
        double t;
        fmt::logformat_type f;
        const char* text;
    } cases[] = {
        {tz_india, jan15 + 0.25, fmt::lf_iso, "2024-01-15T05:30:00.250+05:30"},
        {tz_india, jan15, fmt::lf_default, "2024/01/15-05:30:00.00000"},
        {tz_adelaide, jan15, fmt::lf_iso, "2024-01-15T10:30:00.000+10:30"},  // daylight saving in effect
        {tz_adelaide, jul15, fmt::lf_iso, "2024-07-15T09:30:00.000+09:30"},
        {tz_newfoundland, jan15, fmt::lf_iso, "2024-01-14T20:30:00.000-03:30"},
        // Less than an hour west keeps its sign.
        {"XST0:30", jan15, fmt::lf_iso, "2024-01-14T23:30:00.000-00:30"},
        {"UTC0", jan15, fmt::lf_iso, "2024-01-15T00:00:00.000Z"},
    };
    for (auto& c : cases) {
        tzscope z(c.tz);
        EXPECT_EQ(stamp(c.t, c.f, fmt::lz_local), c.text) << c.tz;
    }
}

// A limit of 11 keeps ten characters and the terminator. A limit of zero leaves the buffer as it
// was.
TEST(TimerText, BufferLimit) {
    EXPECT_EQ(stamp(0.5, fmt::lf_default, fmt::lz_utc, 11), "1970/01/01");
    char untouched[4] = "abc";
    EXPECT_EQ(timer::timestring(0.5, untouched, 0, fmt::lf_default, fmt::lz_utc), untouched);
    EXPECT_STREQ(untouched, "abc");
}

TEST(TimerText, Elapsed) {
    struct {
        double s;
        const char* text;
    } cases[] = {
        {0, "0000h:00m:00s"},
        {3725.9, "0001h:02m:05s"},
        {59.999, "0000h:00m:59s"},
        {360000, "0100h:00m:00s"},
        {1e12, "596523h:14m:07s"},  // held at the 32-bit limit
    };
    // 1e12 is held at 2147483647 seconds: 596523 hours plus 847 seconds, or 14m 07s.
    for (auto& c : cases) EXPECT_EQ(timer::elapsedstring(c.s).tostdstr(), c.text) << c.s;
}

TEST(TimerClock, NowAndElapsed) {
    double before = static_cast<double>(time(nullptr));
    double now = timer::now();
    EXPECT_GE(now, before);
    // time() drops the fraction, so now can be up to a second above before. Two seconds allows for
    // one more tick between the calls.
    EXPECT_LT(now, before + 2);
    EXPECT_GE(timer::elapsed(), 0.0);
    EXPECT_LE(timer::elapsed(), now);
    std::string s = timer::nowstring().tostdstr();
    ASSERT_EQ(s.size(), 25u) << s;
    EXPECT_EQ(s.substr(0, 4), stamp(now, fmt::lf_default, fmt::lz_utc).substr(0, 4));
}

}  // namespace
