/*
 * Checks the timer's text forms, clock, profiler and CPU readings through its public calls.
 * stamp() renders a time into a fixed buffer, and table-driven cases compare the text against
 * expected strings, with tzscope setting the process's zone while a case runs. Clock tests bracket
 * timer::now between two realclock readings and swap the clock through setnowfn, which hands back
 * the function it replaced so the real one can be put back. Profiler tests change states with
 * spin() between the changes so each state gets time, then parse the report with line_of and
 * sscanf.
 */
#include "common/time/timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

#include "support/realclock.h"
#include "support/tzscope.h"
#include "common/os/procinfo.h"
#include "common/containers/tassoc.h"

namespace {

using fmt = utar_flags_enums;

// timestring is given max rather than the buffer's size, so BufferLimit can shrink the limit; the
// pointer it returns must be buf itself.
std::string stamp(double t, fmt::logformat_type f, fmt::logzone_type z, int max = 64) {
    char buf[64];
    EXPECT_EQ(timer::timestring(t, buf, max, f, z), buf);
    return buf;
}

// 2024-01-15 00:00:00 UTC (southern summer) and 2024-07-15 00:00:00 UTC.
constexpr double jan15 = 1705276800.0;
// jul15 is 182 days after jan15, in Adelaide's winter, where the offset is +09:30 against +10:30
// at jan15.
constexpr double jul15 = 1721001600.0;

// ISO text keeps three decimals and cuts the rest: jan15+0.9999 shows .999 and does not roll over
// to the next second. The default form keeps five, so 3723.123456 shows 01:02:03.12345. Invalid
// form and zone values give the default form in UTC.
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
    // The one-argument overload gives the same text as the default form and zone in the first
    // case.
    EXPECT_EQ(timer::timestring(0.5).tostdstr(), "1970/01/01-00:00:00.50000");
}

// Each case sets its zone inside the loop, so the previous zone is back before the next case. The
// suffix carries minutes: Newfoundland at jan15 is 00:00 UTC less 3:30, which is 20:30 on the
// 14th. A zero offset shows Z, as the UTC forms do.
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

TEST(TimerText, BufferLimit) {
    // A limit of 11 leaves room for ten characters and the terminator, so the text stops after the
    // date.
    EXPECT_EQ(stamp(0.5, fmt::lf_default, fmt::lz_utc, 11), "1970/01/01");
    char untouched[4] = "abc";
    // With a limit of zero the buffer comes back unwritten, without even a terminator.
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
    // Fractions are dropped, not rounded: 3725.9 gives 1h 2m 5s. Hours take at least four digits
    // and widen past them. 1e12 is held at 2147483647 seconds, which is 596523 hours plus 847
    // seconds, or 14m 07s.
    for (auto& c : cases) EXPECT_EQ(timer::elapsedstring(c.s).tostdstr(), c.text) << c.s;
}

TEST(TimerClock, NowAndElapsed) {
    double before = realclock();
    double now = timer::now();
    double after = realclock();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_GE(timer::elapsed(), 0.0);
    EXPECT_LE(timer::elapsed(), now);
    std::string s = timer::nowstring().tostdstr();
    // The default form is 25 characters. Only the year is compared, because nowstring reads the
    // clock later than now did.
    ASSERT_EQ(s.size(), 25u) << s;
    EXPECT_EQ(s.substr(0, 4), stamp(now, fmt::lf_default, fmt::lz_utc).substr(0, 4));
}

// 1000.25 seconds after the epoch is 00:16:40.25, the text checked in the test below.
double fixedclock() { return 1000.25; }

TEST(TimerClock, SeamReplacesTheClockUntilPutBack) {
    // Null comes back while the real clock is in use. Passing null later restores the real clock
    // and returns fixedclock.
    EXPECT_EQ(timer::setnowfn(fixedclock), nullptr);
    EXPECT_EQ(timer::now(), 1000.25);
    EXPECT_EQ(stamp(timer::now(), fmt::lf_default, fmt::lz_utc), "1970/01/01-00:16:40.25000");
    EXPECT_EQ(timer::setnowfn(nullptr), &fixedclock);
    EXPECT_GE(timer::now(), realclock() - 1);
}

// ---- profiler ----

// Burns a little processor time so that every lap is longer than zero.
void spin() {
    // The volatile stops the loop from being removed, so each call really takes processor time.
    volatile double x = 0;
    for (int i = 0; i < 200000; ++i) x = x + i;
}

// Lines of a report that name a state, by name.
std::string line_of(const std::string& report, const std::string& name) {
    // Tests each line that follows a newline, so the report's first line is never tested. Returns
    // the first line whose last word, with a space before it, equals name, or an empty string if
    // none does. The space check keeps a.b from matching a line ending in x.a.b.
    size_t at = 0;
    while ((at = report.find('\n', at)) != std::string::npos) {
        const size_t end = report.find('\n', at + 1);
        const std::string line = report.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
            line[line.size() - name.size() - 1] == ' ')
            return line;
        at = end;
    }
    return "";
}

// A timer built with false records nothing: the report is empty, and the lookups give 1 for count,
// elapsed and average.
TEST(TimerProfile, IdleTimerDoesNothing) {
    timer t(nullptr, false);
    t.setstate("a");
    t.pushstate("b");
    EXPECT_EQ(t.report(ustring("hdr"), true).tostdstr(), "");
    EXPECT_EQ(t.getcount(ustring("a")), 1);
    EXPECT_EQ(t.getelapsed(ustring("a")), 1.0);
    EXPECT_EQ(t.average(ustring("a")), 1.0);
}

TEST(TimerProfile, ReportClosesAndCountsTheRunningState) {
    timer t(nullptr, true);
    t.setstate("a");
    spin();
    t.setstate("b");
    spin();
    const std::string r = t.report(ustring("run"), false).tostdstr();
    EXPECT_EQ(r.rfind("run\ntimer name   calls   ms/self\n-------- ---------- --------", 0), 0u) << r;
    EXPECT_NE(r.find(" a:1="), std::string::npos) << r;
    // b was entered once, yet it counts 2 after report, because report closes the running state.
    EXPECT_NE(r.find(" b:2="), std::string::npos) << r;
    EXPECT_GT(t.getelapsed(ustring("a")), 0.0);
    EXPECT_EQ(t.getcount(ustring("b")), 2);
    EXPECT_NEAR(t.average(ustring("b")), t.getelapsed(ustring("b")) / 2, 1e-12);
}

// Nested names join with dots, so each level is reported apart from its parent.
TEST(TimerProfile, NestedStatesAndSubtotals) {
    timer t(nullptr, true);
    t.pushstate("x");  // a fresh timer nests under the empty name
    t.popstate();
    t.setstate("a");
    t.pushstate("b");
    spin();
    {
        timer::timerscope s(&t, "c");
        spin();
    }
    t.popstate();
    spin();
    EXPECT_EQ(t.getcount(ustring(".x")), 1);
    EXPECT_EQ(t.getcount(ustring("a.b")), 1);  // back from c without a new entry
    EXPECT_EQ(t.getcount(ustring("a.b.c")), 1);
    EXPECT_EQ(t.getcount(ustring("a")), 1);

    const double a = t.getelapsed(ustring("a")), ab = t.getelapsed(ustring("a.b")),
                 abc = t.getelapsed(ustring("a.b.c"));
    const std::string r = t.report(ustring(""), true).tostdstr();
    EXPECT_NE(r.find(" -------------------------- totals "), std::string::npos) << r;
    // The inclusive column of a.b holds its own time and that of a.b.c.
    const std::string lab = line_of(r, "a.b");
    double pct = 0, secs = 0, self = 0, incl = 0;
    int calls = 0;
    // A report line holds the share, seconds, self ms, inclusive ms and calls, in that order.
    ASSERT_EQ(sscanf(lab.c_str(), "%lf %lf %lf %lf %d", &pct, &secs, &self, &incl, &calls), 5) << r;
    // getelapsed is in seconds and the column is in milliseconds, hence the factor of 1000.
    EXPECT_NEAR(incl, (ab + abc) * 1000, 0.01);
    EXPECT_EQ(calls, 1);
    EXPECT_GT(a, 0.0);
    // The shares add up to 100 in the totals line.
    const std::string tail = r.substr(r.find("totals"));
    double total_pct = 0;
    // The first number after the totals line is the summed share column.
    ASSERT_EQ(sscanf(tail.c_str() + tail.find('\n') + 1, "%lf", &total_pct), 1) << r;
    EXPECT_NEAR(total_pct, 100.0, 0.05);
}

// Both timers use one name table, so second can take first's figures through addtime and match
// load's count and elapsed time exactly.
TEST(TimerProfile, SharedNamesAndAddedTimes) {
    tassoc<ustring, int> names(32, true);
    timer first(&names, true);
    first.setstate("load");
    spin();
    first.setstate("save");
    timer second(&names, true);  // knows both names already
    second.addtime(first);
    EXPECT_EQ(second.getcount(ustring("load")), 1);
    EXPECT_EQ(second.getelapsed(ustring("load")), first.getelapsed(ustring("load")));
    EXPECT_EQ(second.getcount(ustring("save")), 1);
}

// Past 200 distinct states or 10 nesting levels, and on popping below the bottom, the failed
// checks are written to standard error. The test confirms the recorded states stay readable and
// report still works.
TEST(TimerProfile, LimitsAreVerifiedNotOverrun) {
    timer t(nullptr, true);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 205; ++i) t.setstate(ustring::sprintf("s%d", i).tostr());
    for (int i = 0; i < 12; ++i) t.pushstate("n");
    for (int i = 0; i < 13; ++i) t.popstate();
    const std::string err = testing::internal::GetCapturedStderr();
    for (const char* what : {"numseen < 200", "reportinx < 10", "reportinx > 0"})
        EXPECT_NE(err.find(what), std::string::npos) << what;
    EXPECT_EQ(t.getcount(ustring("s198")), 1);
    EXPECT_FALSE(t.report(ustring(""), true).isempty());
}

TEST(TimerCpu, CpuTimeGrowsWithWork) {
    timer t(nullptr, false);
    const double before = t.cputime();
    for (int i = 0; i < 50; ++i) spin();
    EXPECT_GE(t.cputime(), before);
    // CPU time read through the timer stays within a second of the wall time elapsed.
    EXPECT_LE(t.cputime(), timer::elapsed() + 1);
}

TEST(TimerCpu, StartCpuIsTheClockAtStart) {
    // Taken while the static initialisers ran: a reading of the process's
    // clock, no later than any reading taken since.
    ASSERT_NE(startcpu, static_cast<clock_t>(-1));
    EXPECT_GE(startcpu, 0);
    for (int i = 0; i < 10; ++i) spin();
    EXPECT_LE(startcpu, clock());
}

// Assumes Linux: procinfo's version string must begin with "Linux version ".
TEST(TimerCpu, KernelProbeAndSummedTime) {
    sum_timer s;
    s.record_cputime("x");
    EXPECT_TRUE(linux_have_kernel_version);
    const procinfo::version v;
    ASSERT_FALSE(v.versionstring.isempty());  // this is Linux
    EXPECT_EQ(v.versionstring.tostdstr().rfind("Linux version ", 0), 0u);
    EXPECT_TRUE(linux_kernel_gt_265);  // any kernel this runs on
    EXPECT_GE(s.total_cputime(), 0.0);
}

// readfile fails on a missing file and leaves contents and nextval empty. The first value in
// /proc/self/stat is the process id, read in base 10.
TEST(ProcInfo, MissingFileReadsNothing) {
    procinfo::valueextractor e;
    EXPECT_FALSE(e.readfile("/nonexistent/file", true));
    EXPECT_EQ(e.contents.size(), 0);
    EXPECT_TRUE(e.nextval().isempty());
    ASSERT_TRUE(e.readfile("/proc/self/stat", true));
    EXPECT_GT(e.contents.size(), 10);
    EXPECT_EQ(e.nextval().toint64(10), static_cast<long>(getpid()));
}

}  // namespace
