/*
 * Tests a date and time library that counts 100-nanosecond ticks from 1601-01-01 UTC, with tick 0
 * as the null value and all bits set as the illegal value. Helpers turn text into ticks through
 * the parser's UTC path and ticks back into UTC images, so most cases compare strings. The tests
 * check the calendar against the C library, images in UTC and under fixed zones set by tzscope for
 * one block, parsing with and without zone designators, tick arithmetic, durations, separate dates
 * and times of day, thin wrappers over C time calls, and how prectime classes expiry and input
 * numbers.
 */
#include "common/time/datetime.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "support/realclock.h"
#include "support/tzscope.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/time/prectime.h"
#include "support/tracelog.h"

namespace {

// All bits set: the value that marks an illegal or unparsable time or duration.
constexpr ubigint64 ALL = ~0UL;
// Ticks per second, so one tick is 100 ns; DAY is 86400 of them.
constexpr ubigint64 SEC = 10000000UL;
constexpr ubigint64 DAY = 864000000000UL;

std::string str(const ustring& s) { return s.tostdstr(); }

// UTC ticks of a date and time, through the text parser's UTC path.
ubigint64 utc(const char* text) {
    // A failed parse shows as ALL and is reported with the text, while the value is still returned
    // for the caller's own check.
    datetime d{ustring(text)};
    EXPECT_NE(d.tobtime(), ALL) << text;
    return d.tobtime();
}

std::string utcimage(ubigint64 ticks) { return str(datetime(ticks).image(true, false)); }

// ---- calendar ------------------------------------------------------------

TEST(DatetimeCalendar, AgreesWithTheCLibraryOverThe32BitUnixRange) {
    // Fixed seed so a failure repeats; the first two samples are the ends of the 32-bit range. For
    // each sampled Unix second the image, the weekday with Sunday as 0, and the wintime/unixtime
    // round trip must all agree with gmtime_r.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<unsigned> any;
    for (int i = 0; i < 2000; ++i) {
        unsigned u = i == 0 ? 0u : i == 1 ? 0xFFFFFFFFu : any(rng);
        time_t t = static_cast<time_t>(u);
        tm r;
        ASSERT_NE(gmtime_r(&t, &r), nullptr);
        char want[64];
        strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &r);
        datetime d(static_cast<epoch_t>(u));
        ASSERT_EQ(str(d.image(true, false)), want) << u;
        ASSERT_EQ(d.dayofweek(true), r.tm_wday) << u;
        ASSERT_EQ(unixtime(wintime(u)), u);
    }
}

// Day counts come from the tick difference of consecutive New Year's Days divided by DAY. 1900 is
// divisible by 100 but not by 400, giving 365, while 2000 and 2400 give 366. 4000 and 8000 are
// expected to have 365 days and 4000-02-29 is refused, so for those years the library applies a
// rule beyond divisibility by 400.
TEST(DatetimeCalendar, YearLengthsAndLimits) {
    struct {
        unsigned year;
        ubigint64 days;
    } cases[] = {{2000, 366}, {1900, 365}, {2024, 366}, {2023, 365}, {4000, 365}, {8000, 365}, {2400, 366}, {1601, 365}};
    for (auto& c : cases) {
        pndate first(c.year, 1, 1, true), next(c.year + 1, 1, 1, true);
        EXPECT_EQ((next.bdate - first.bdate) / DAY, c.days) << c.year;
    }
    EXPECT_EQ(str(pndate(1601, 1, 1, true).image(true, false)), "NullValue");  // tick 0 is unset
    EXPECT_EQ(utcimage(1), "1601-01-01 00:00:00");
    // The last tick of 60000-12-31 is the largest value shown; the next year is refused.
    EXPECT_EQ(utcimage(pndate(60000, 12, 31, true).bdate + DAY - 1), "60000-12-31 23:59:59");
    EXPECT_THROW(pndate(60001, 1, 1, true), datetimeerror);
    EXPECT_THROW(pndate(4000, 2, 29, true), datetimeerror);
    EXPECT_NO_THROW(pndate(2000, 2, 29, true));
    // 1601-01-01 was a Monday; the epoch constant and the day count agree.
    EXPECT_EQ(datetime(1UL).dayofweek(true), 1);
    // 1970-01-01 lies 134774 days after 1601-01-01, and 134774 times DAY is this constant.
    EXPECT_EQ(datetime(0u).tobtime(), 116444736000000000UL);
    EXPECT_EQ(datetime(0u).tobtime() / DAY, 134774u);
}

// ---- display ---------------------------------------------------------------

TEST(DatetimeImage, Forms) {
    // The forms differ only in layout: with separators, with the zone name, compact with an
    // underscore, and compact with a hyphen before the zone.
    datetime d(utc("2024-01-15 10:30:00"));
    EXPECT_EQ(str(d.image(true, false)), "2024-01-15 10:30:00");
    EXPECT_EQ(str(d.imageTZ(true)), "2024-01-15 10:30:00 UTC");
    EXPECT_EQ(str(d.image_nosep(true)), "20240115_103000");
    EXPECT_EQ(str(d.image_nosepTZ(true)), "20240115_103000-UTC");
    EXPECT_EQ(str(datetime(0UL).image(true, false)), "NullValue");
    EXPECT_EQ(str(datetime(ALL).imageTZ(false)), "IllegalValue");
    // Ticks beyond the calendar are not shown.
    EXPECT_THROW(datetime(ALL - 1).image(true, false), datetimeerror);
}

// Local forms shift by the zone of the tzscope. India is UTC+5:30, so 10:30 UTC shows 16:00 and
// tzdst_offset holds the negated offset, 19800 seconds in ticks. Newfoundland at UTC-3:30 shows
// 07:00. Tick 1 moved back 3.5 hours falls before 1601, so both the local image and tolocbtime
// throw.
TEST(DatetimeImage, LocalFormsUseTheZoneOfStartUp) {
    datetime d(utc("2024-01-15 10:30:00"));
    {
        tzscope z(tz_india);
        EXPECT_EQ(str(datetime::timeZone::pn_tzname), "IST");
        EXPECT_EQ(datetime::timeZone::tzdst_offset, -static_cast<bigint64>(19800 * SEC));
        EXPECT_EQ(str(d.image(false, false)), "2024-01-15 16:00:00");
        EXPECT_EQ(str(d.imageTZ(false)), "2024-01-15 16:00:00 IST");
        EXPECT_EQ(str(d.image_nosepTZ(false)), "20240115_160000-IST");
    }
    {
        tzscope z(tz_newfoundland);
        EXPECT_EQ(str(d.imageTZ(false)), "2024-01-15 07:00:00 NST");
        // A local time before the start of the count cannot be shown.
        EXPECT_THROW(datetime(1UL).image(false, false), datetimeerror);
        EXPECT_THROW(datetime(1UL).tolocbtime(), datetimeerror);
    }
}

// A length of 100 is refused with a throw while 300 is accepted; a null buffer gives null back.
TEST(DatetimeImage, FormatterBufferRules) {
    datetime d(utc("2024-01-15 10:30:00"));
    char buf[300];
    EXPECT_THROW(d.toString(buf, 100, true, false, false, false), datetimeerror);
    EXPECT_EQ(d.toString(nullptr, 300, true, false, false, false), nullptr);
    // The special words are written only when they fit.
    char small[9];
    // Filled with 'x' so any partial write of the special word would show. "NullValue" needs 10
    // bytes with its terminator, so 9 bytes yield an empty string and 10 yield the word.
    memset(small, 'x', sizeof small);
    datetime(0UL).toString(small, sizeof small, true, false, false, false);
    EXPECT_STREQ(small, "");
    char fits[10];
    EXPECT_STREQ(datetime(0UL).toString(fits, sizeof fits, true, false, false, false), "NullValue");
}

TEST(DatetimeImage, LocaleForm) {
    // The locale form follows the asctime layout. An unknown locale name still formats, and
    // LC_TIME stays "C", as the next check confirms.
    datetime d(utc("2024-01-15 10:30:00"));
    EXPECT_EQ(str(d.image(true, true)), "Mon Jan 15 10:30:00 2024");
    EXPECT_EQ(str(d.image("C", true)), "Mon Jan 15 10:30:00 2024");
    // A refused locale formats in the current one and changes nothing.
    EXPECT_EQ(str(d.image("no_such_locale.XYZ", true)), "Mon Jan 15 10:30:00 2024");
    EXPECT_STREQ(setlocale(LC_TIME, nullptr), "C");
    tzscope z(tz_india);
    EXPECT_EQ(str(d.image(false, true)), "Mon Jan 15 16:00:00 2024");
}

// ---- parsing ---------------------------------------------------------------

TEST(DatetimeParse, TextConstructor) {
    // Blanks before the date and between date and time may be spaces or tabs, and 'T' also
    // separates them. A time alone lands on 1601-01-01. Two-digit years 24 and 99 become 2024 and
    // 1999. A designator's offset is subtracted: 10:30 at +02:00 is 08:30 UTC, 10:30 at -0530 is
    // 16:00 UTC, and 01:00 at +05:30 crosses back to the 14th.
    struct {
        const char* text;
        const char* image;  // UTC image of the result
    } cases[] = {
        {"NullValue", "NullValue"},
        {"nullvalue", "NullValue"},
        {"ILLEGALVALUE", "IllegalValue"},
        {"", "NullValue"},
        {"2024-01-15 10:30", "2024-01-15 10:30:00"},
        {"  2024-01-15\t10:30:59", "2024-01-15 10:30:59"},
        {"2024-01-15T10:30:00", "2024-01-15 10:30:00"},
        {"10:30", "1601-01-01 10:30:00"},
        {"24-01-15", "2024-01-15 00:00:00"},
        {"99-12-31", "1999-12-31 00:00:00"},
        {"2024/01/15", "IllegalValue"},
        {"2024", "IllegalValue"},
        {"2024-02-30", "IllegalValue"},
        {"2023-00-10", "IllegalValue"},
        {"24:00", "IllegalValue"},
        {"10:60", "IllegalValue"},
        {"garbage", "IllegalValue"},
        {"20240115_103000", "IllegalValue"},
        // A zone designator is honoured, never read as a further time.
        {"2024-01-15T10:30:00Z", "2024-01-15 10:30:00"},
        {"2024-01-15T10:30:00z", "2024-01-15 10:30:00"},
        {"2024-01-15T10:30:00+02:00", "2024-01-15 08:30:00"},
        {"2024-01-15 10:30:00 -0530", "2024-01-15 16:00:00"},
        {"2024-01-15T01:00+05:30", "2024-01-14 19:30:00"},
        {"2024-01-15T10:30-03", "2024-01-15 13:30:00"},
        {"10:30:00+02:00", "1601-01-01 08:30:00"},
        {"10:30:00Z ", "1601-01-01 10:30:00"},
        // Malformed or misplaced designators are refused.
        {"10:30:00+2:00", "IllegalValue"},
        {"10:30:00+25:00", "IllegalValue"},
        {"10:30:00+02:75", "IllegalValue"},
        {"10:30Z 2024-01-15", "IllegalValue"},
        {"10:30:00+", "IllegalValue"},
        // The designator would put the time before the start of the count.
        {"00:30+01:00", "IllegalValue"},
    };
    // Each text goes through the ustring constructor and is compared as a UTC image, so an illegal
    // result shows as "IllegalValue".
    for (auto& c : cases) EXPECT_EQ(utcimage(datetime(ustring(c.text)).tobtime()), c.image) << c.text;
}

TEST(DatetimeParse, ApplyKeepsWhatTheTextDoesNotName) {
    // The base is 2023-06-10 12:00:00 plus half a second, so the checks can see which fields
    // apply() leaves alone.
    const ubigint64 base = utc("2023-06-10 12:00:00") + SEC / 2;  // half a second in
    struct {
        const char* text;
        bool ok;
        const char* image;
    } cases[] = {
        {"03-15", true, "2023-03-15 00:00:00"},
        {"2024-02", true, "2024-02-01 00:00:00"},
        {"2024-02-30", false, "2023-06-10 12:00:00"},
        {"14:05", true, "2023-06-10 14:05:00"},
        {"1:2:3:4", true, "2023-06-10 01:02:03"},
        {"2024-01-15 14:05", true, "2024-01-15 14:05:00"},
        {"", true, "2023-06-10 12:00:00"},
        {"0-5", false, "2023-06-10 12:00:00"},
        {"5-0", false, "2023-06-10 12:00:00"},
        {"-5:00", false, "2023-06-10 12:00:00"},
        {"10.30", false, "2023-06-10 12:00:00"},
    };
    // apply changes only the fields the text names: "03-15" keeps the year and zeroes the time,
    // "2024-02" sets day 1, and a time keeps the date. Each refused text returns false and leaves
    // the base image as it was; an empty text succeeds without change, and "1:2:3:4" is accepted
    // with its first three fields.
    for (auto& c : cases) {
        datetime d(base);
        EXPECT_EQ(d.apply(ustring(c.text), true), c.ok) << c.text;
        EXPECT_EQ(str(d.image(true, false)), c.image) << c.text;
    }
    // A time of day keeps the part below a second; a date resets it.
    datetime d(base);
    // After a time of day the half second is still there; the date rows above show whole seconds
    // because a date resets it.
    ASSERT_TRUE(d.apply(ustring("14:05"), true));
    EXPECT_EQ(d.tobtime() % SEC, SEC / 2);
}

// utarformat reads the text as local time of the tzscope zone unless it carries a designator. In
// India 10:30 local is 05:00 UTC, in Newfoundland 14:00 UTC. A bare time takes the local date of
// the base: 00:00 UTC on the 15th is 20:30 on the 14th in Newfoundland, so 10:30 lands on the
// 14th.
TEST(DatetimeParse, LocalTextsUnderHalfHourZones) {
    const ubigint64 base = utc("2024-01-15 00:00:00");
    struct {
        const char* tz;
        const char* text;
        const char* image;  // UTC
    } cases[] = {
        {tz_india, "2024-01-15 10:30", "2024-01-15 05:00:00"},
        {tz_india, "10:30", "2024-01-15 05:00:00"},
        {tz_india, "2024-01-15T10:30:00Z", "2024-01-15 10:30:00"},
        {tz_india, "2024-01-15T10:30:00+01:00", "2024-01-15 09:30:00"},
        {tz_newfoundland, "2024-01-15 10:30", "2024-01-15 14:00:00"},
        // Local date of the base is 2024-01-14 20:30.
        {tz_newfoundland, "10:30", "2024-01-14 14:00:00"},
    };
    for (auto& c : cases) {
        tzscope z(c.tz);
        datetime d(base);
        EXPECT_TRUE(d.utarformat(c.text)) << c.tz << " " << c.text;
        EXPECT_EQ(str(d.image(true, false)), c.image) << c.tz << " " << c.text;
    }
}

// In India, 01:00 local on the first day of the count is 19:30 UTC the day before, below tick 0,
// so the call throws.
TEST(DatetimeParse, LocalResultsBelowTheStartOfTheCountThrow) {
    {
        tzscope z(tz_india);
        datetime d(0UL);
        EXPECT_THROW(d.utarformat("01:00"), datetimeerror);
    }
    {
        // Here even a full date throws through utarformat, while apply reading the same text as
        // UTC accepts it.
        tzscope z(tz_newfoundland);
        datetime d(0UL);
        EXPECT_THROW(d.utarformat("2024-01-15"), datetimeerror);
        // Read as UTC the same text is fine.
        EXPECT_TRUE(d.apply(ustring("2024-01-15"), true));
    }
}

// ---- ticks, comparison, arithmetic --------------------------------------------

TEST(DatetimeTicks, SetCompareMove) {
    // setbtime throws on the illegal value yet keeps it, as the next check shows.
    datetime d(0UL);
    EXPECT_THROW(d.setbtime(ALL), datetimeerror);
    EXPECT_EQ(d.tobtime(), ALL);  // stored all the same

    datetime a(utc("2024-01-15 10:00:00")), b(utc("2024-01-15 11:30:00"));
    EXPECT_TRUE(a < b && b > a && a.before(b) && b.after(a) && a <= a && a >= a && a != b);
    // Subtracting two datetimes gives their distance in either order: 1.5 hours is 5400 seconds.
    EXPECT_EQ((b - a).ticks, 5400 * SEC);
    EXPECT_EQ((a - b).ticks, 5400 * SEC);  // distance, either way
    EXPECT_EQ(a + pnduration(1, 30, 0, 0), b);
    EXPECT_EQ(b - pnduration(1, 30, 0, 0), a);
    // Adding the illegal duration gives the illegal time rather than a throw; going below tick 1
    // or past ALL - 1 throws.
    EXPECT_EQ((a + pnduration(ALL)).tobtime(), ALL);
    EXPECT_THROW(datetime(1UL) - pnduration(2UL), datetimeerror);
    EXPECT_THROW(datetime(ALL - 1) + pnduration(5UL), datetimeerror);

    // The unsigned int constructor and the (value, true) form take Unix seconds and add the
    // 11644473600 seconds from 1601 to 1970; with false the value is taken as raw ticks.
    EXPECT_EQ(datetime(42u).tobtime(), (42 + 11644473600UL) * SEC);
    EXPECT_EQ(datetime(42UL, true).tobtime(), (42 + 11644473600UL) * SEC);
    EXPECT_EQ(datetime(42UL, false).tobtime(), 42u);
    // The default constructor gives whole seconds, no later than prectime::now read just after.
    datetime now;
    EXPECT_EQ(now.tobtime() % SEC, 0u);
    EXPECT_LE(now.tobtime(), prectime::now().val);
}

TEST(DatetimeTicks, DayOfWeekFollowsTheLocalDate) {
    tzscope z(tz_india);
    // 20:00 UTC on Sunday plus 5:30 is 01:30 on Monday; dayofweek counts Sunday as 0, and
    // tolocbtime adds the offset in ticks.
    datetime d(utc("2024-01-14 20:00:00"));  // Sunday in UTC, Monday 01:30 in India
    EXPECT_EQ(d.dayofweek(true), 0);
    EXPECT_EQ(d.dayofweek(false), 1);
    EXPECT_EQ(d.tolocbtime(), d.tobtime() + 19800 * SEC);
}

TEST(DatetimeJoin, DateAndTimeOfDay) {
    // The image shows whole seconds, so the fourth field does not appear. Joining an illegal date
    // with a valid time throws.
    pndate day(2024, 1, 15, true);
    pntime tod(10, 30, 5, 999, true);
    EXPECT_EQ(str(datetime(day, tod).image(true, false)), "2024-01-15 10:30:05");
    EXPECT_THROW(datetime(pndate(ALL), tod), datetimeerror);
}

// ---- durations -------------------------------------------------------------

TEST(Duration, TextAndImages) {
    // A text without a colon counts hours. 93600 seconds is 1 day 2 hours in the day form and 26
    // hours in the hour form; 360001 seconds is 4 days 4 hours 1 second.
    struct {
        const char* text;
        ubigint64 seconds;
        const char* days;
        const char* hours;
    } cases[] = {
        {"1", 3600, "0 01:00:00", "01:00:00"},
        {"1:30", 5400, "0 01:30:00", "01:30:00"},
        {"26:00:00", 93600, "1 02:00:00", "26:00:00"},
        {"0:0:59", 59, "0 00:00:59", "00:00:59"},
        {"100:00:01", 360001, "4 04:00:01", "100:00:01"},
    };
    for (auto& c : cases) {
        pnduration d{ustring(c.text)};
        EXPECT_EQ(d.seconds(), c.seconds) << c.text;
        EXPECT_EQ(str(d.image(true)), c.days) << c.text;
        EXPECT_EQ(str(d.image(false)), c.hours) << c.text;
        // The const char* constructor gives the same ticks as the ustring one for good text.
        EXPECT_EQ(pnduration(c.text).ticks, d.ticks) << c.text;
    }
    // A fourth field of 500 adds 5 ticks, that is 500 ns at 100 ns per tick.
    EXPECT_EQ(pnduration(0, 0, 1, 500).ticks, SEC + 5);
}

TEST(Duration, BadTextAndIllegalValue) {
    // On bad text the const char* constructor throws, while the ustring constructor marks the
    // duration illegal; a null pointer throws and an empty ustring is illegal too.
    for (const char* bad : {"", "x", "1:2:3 4"}) {
        EXPECT_THROW(pnduration{bad}, datetimeerror) << bad;
        EXPECT_TRUE(pnduration{ustring(bad)}.isillegal()) << bad;
    }
    EXPECT_THROW(pnduration{static_cast<const char*>(nullptr)}, datetimeerror);
    EXPECT_TRUE(pnduration{ustring()}.isillegal());
    // 4000000000 hours plus 4000000000 minutes do not fit in the tick count and throw.
    EXPECT_THROW(pnduration(4000000000u, 4000000000u, 0, 0), datetimeerror);

    // ok starts true so the false after the illegal duration is the call's doing; 49 hours gives 2
    // whole days.
    bool ok = true;
    EXPECT_EQ(pnduration(ALL).inDays(ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(pnduration(49, 0, 0, 0).inDays(ok), 2u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(str(pnduration(ALL).image(true)), "IllegalValue");
    char buf[100];
    EXPECT_EQ(pnduration(1UL).toString(buf, sizeof buf, true), nullptr);

    // The illegal duration carries through addition, while a negative difference or passing ALL
    // throws.
    EXPECT_EQ((pnduration(5UL) + pnduration(ALL)).ticks, ALL);
    EXPECT_EQ((pnduration(5UL) - pnduration(2UL)).ticks, 3u);
    EXPECT_THROW(pnduration(2UL) - pnduration(5UL), datetimeerror);
    EXPECT_THROW(pnduration(ALL - 1) + pnduration(1UL), datetimeerror);
}

// ---- dates and times of day ---------------------------------------------------

TEST(DateAndTimeOfDay, ConstructionAndText) {
    // Text constructors give 0 for empty text and ALL for bad text, while the numeric constructors
    // throw on out-of-range fields. pntime text needs all three fields, so "10:30" is illegal, but
    // hour 25 throws. A time of day counts from 2000-01-01, as the image shows.
    EXPECT_EQ(str(pndate("2024-01-15").image(true, false)), "2024-01-15");
    EXPECT_EQ(pndate("").bdate, 0u);
    for (const char* bad : {"2024-01", "2024-00-10", "2024-02-30", "nonsense"}) EXPECT_EQ(pndate(bad).bdate, ALL) << bad;
    EXPECT_THROW(pndate(2024, 0, 1, true), datetimeerror);
    EXPECT_THROW(pndate(2024, 1, 0, true), datetimeerror);
    EXPECT_THROW(pndate(2024, 2, 30, true), datetimeerror);

    EXPECT_EQ(pntime("10:30:15").btime, pntime(10, 30, 15, 0, true).btime);
    EXPECT_EQ(pntime("").btime, 0u);
    EXPECT_EQ(pntime("10:30").btime, ALL);
    EXPECT_THROW(pntime("25:00:00"), datetimeerror);
    EXPECT_THROW(pntime(23, 60, 0, 0, true), datetimeerror);
    EXPECT_EQ(str(datetime(pntime(10, 30, 15, 0, true).btime).image(true, false)), "2000-01-01 10:30:15");

    // With false the fields are local: the India date starts 19800 seconds earlier in UTC, and
    // 10:00 local equals 04:30 UTC.
    tzscope z(tz_india);
    pndate local(2024, 1, 15, false);
    EXPECT_EQ(local.bdate, pndate(2024, 1, 15, true).bdate - 19800 * SEC);
    EXPECT_EQ(str(local.image(false, false)), "2024-01-15");
    EXPECT_EQ(pntime(10, 0, 0, 0, false).btime, pntime(4, 30, 0, 0, true).btime);
}

// ---- C library calls -------------------------------------------------------------

TEST(Posixtime, Calls) {
    // On failure strptime leaves the struct untouched; on success tm_year counts from 1900, so 124
    // is 2024.
    tm t{};
    t.tm_year = 99;
    EXPECT_FALSE(posixtime::strptime(ustring("not a date"), "%Y-%m-%d", t));
    EXPECT_EQ(t.tm_year, 99);  // untouched
    EXPECT_TRUE(posixtime::strptime(ustring("2024-01-15"), "%Y-%m-%d", t));
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mday, 15);

    tm g;
    ASSERT_TRUE(posixtime::gmtime(0, g));
    EXPECT_EQ(str(posixtime::asctime(g)), "Thu Jan  1 00:00:00 1970");

    // localtime fills the zone name, the seconds west of Greenwich (negative to the east), and the
    // DST flag; mktime of that local struct gives back second 0.
    tzscope z(tz_india);
    ustring name;
    int west = 0;
    bool dst = true;
    tm lt;
    EXPECT_EQ(str(posixtime::localtime(0, name, west, dst, &lt)), "Thu Jan  1 05:30:00 1970");
    EXPECT_EQ(str(name), "IST");
    EXPECT_EQ(west, -19800);
    EXPECT_FALSE(dst);
    EXPECT_EQ(lt.tm_hour, 5);
    EXPECT_EQ(str(posixtime::ctime(0)), "Thu Jan  1 05:30:00 1970");
    EXPECT_EQ(posixtime::mktime(lt), 0u);
}

TEST(Conversions, UnixTicks) {
    // Round trips at 0, 1, the largest signed and the largest unsigned 32-bit value.
    for (unsigned u : {0u, 1u, 1700000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) EXPECT_EQ(unixtime(wintime(u)), u) << u;
    EXPECT_EQ(wintime(0), 116444736000000000UL);
    EXPECT_EQ(str(getTimeStr(wintime(5), true)), "unk");
}

// ---- precise time ----------------------------------------------------------------

TEST(Prectime, ExpiryClasses) {
    // evalExpiresTime classes n by range: below 100000 it is a count of days returned as a length
    // in ticks; 100000 to 536870911 is refused; 536870912 to 909999999999 is Unix seconds; up to
    // 121813499999999999 is refused; from 121813500000000000 to 2^63 - 1 it passes through as
    // ticks; 2^63 and up is refused.
    const ubigint64 u1700 = datetime(1700000000UL, true).tobtime();
    struct {
        ubigint64 n;
        ubigint64 result;
        bool okay;
    } cases[] = {
        {0, 0, true},
        {7, 7 * DAY, true},
        {99999, 99999 * DAY, true},
        {100000, 0, false},
        {200000, 0, false},
        {536870911, 0, false},
        {536870912, datetime(536870912UL, true).tobtime(), true},
        {1700000000, u1700, true},
        {909999999999UL, datetime(909999999999UL, true).tobtime(), true},
        {910000000000UL, 0, false},
        {121813499999999999UL, 0, false},
        {121813500000000000UL, 121813500000000000UL, true},
        {(1UL << 63) - 1, (1UL << 63) - 1, true},
        {1UL << 63, 0, false},
        {ALL, 0, false},
    };
    for (auto& c : cases) {
        // okay starts at the opposite of the expected flag, so each row proves the call writes it.
        bool okay = !c.okay;
        EXPECT_EQ(prectime::evalExpiresTime(c.n, okay), c.result) << c.n;
        EXPECT_EQ(okay, c.okay) << c.n;
    }
}

TEST(Prectime, ExpirationIsAbsoluteOrReported) {
    // The trace log and the global Out are set up because evalExpiration reports through Out,
    // whose error count must end at 4, one per reported row.
    owntracelog tl("main", false, false);
    Out = new output(ustring("pnoracle"));
    const ubigint64 nowsec = static_cast<ubigint64>(realclock_seconds());
    const ubigint64 future = nowsec + 86400, past = 1000000000;
    struct {
        const char* name;
        ubigint64 expires;
        ubigint64 low, high;  // accepted range of the result
        bool reported;
    } cases[] = {
        {"no expiry", 0, 0, 0, false},
        {"days are a length", 7, wintime(nowsec) + 7 * DAY, wintime(nowsec + 2) + 7 * DAY, false},
        {"future Unix time", future, wintime(future), wintime(future), false},
        {"future ticks", wintime(future), wintime(future), wintime(future), false},
        {"past Unix time", past, 0, 0, true},
        {"past ticks", wintime(past), 0, 0, true},
        {"no class", 200000, 0, 0, true},
        {"too large", 1UL << 63, 0, 0, true},
    };
    // A day count becomes now plus the length, with a two-second window for the clock moving
    // between the readings; future values come back absolute, and past, unclassed or too-large
    // values return 0 and print the error line.
    for (auto& c : cases) {
        testing::internal::CaptureStderr();
        const ubigint64 r = prectime::evalExpiration(c.expires);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_GE(r, c.low) << c.name;
        EXPECT_LE(r, c.high) << c.name;
        EXPECT_EQ(err, c.reported ? "pnoracle Error <7922>: Invalid expires input value (expires=" +
                                        std::to_string(c.expires) + ")\n"
                                  : "")
            << c.name;
    }
    EXPECT_EQ(Out->get_count(SEV_ERR), 4);
    delete Out;
    Out = nullptr;
    tl.end();
}

// evalInputTime keeps 0, converts Unix seconds and passes tick values through; text may be
// decimal, 0x hex or leading-zero octal, and the three texts here name the same second.
TEST(Prectime, InputTimeAndUnixViews) {
    const ubigint64 u1700 = datetime(1700000000UL, true).tobtime();
    EXPECT_EQ(prectime::evalInputTime(0UL), 0u);
    EXPECT_EQ(prectime::evalInputTime(1700000000UL), u1700);
    EXPECT_EQ(prectime::evalInputTime(910000000000UL), 910000000000UL);
    EXPECT_EQ(prectime::evalInputTime(ustring("")), 0u);
    EXPECT_EQ(prectime::evalInputTime(ustring("1700000000")), u1700);
    EXPECT_EQ(prectime::evalInputTime(ustring("0x6553F100")), u1700);
    EXPECT_EQ(prectime::evalInputTime(ustring("014524770400")), u1700);

    // 1234567 ticks is 0.1234567 seconds, so the millisecond view ends in 123 and the value is not
    // whole seconds; month() counts from 0.
    prectime p(u1700 + 1234567);
    EXPECT_EQ(p.toUnixTime64(), 1700000000u);
    EXPECT_EQ(p.toUnixTime(), 1700000000u);
    EXPECT_EQ(p.toUnixTimeMillis(), 1700000000123UL);
    EXPECT_FALSE(p.isintegralseconds());
    EXPECT_TRUE(prectime(u1700).isintegralseconds());
    EXPECT_EQ(p.month(), 10);  // November
    for (ubigint64 special : {0UL, ALL}) {
        EXPECT_EQ(prectime(special).toUnixTime64(), special);
        EXPECT_EQ(prectime(special).toUnixTimeMillis(), special);
    }
    // isTimestamp is true for 0, false below 121813445120000000 and true from there up.
    EXPECT_TRUE(prectime(0UL).isTimestamp());
    EXPECT_FALSE(prectime(1UL).isTimestamp());
    EXPECT_FALSE(prectime(121813445119999999UL).isTimestamp());
    EXPECT_TRUE(prectime(121813445120000000UL).isTimestamp());
    EXPECT_EQ(str(prectime(255UL).hexstr()), "0xff");

    tzscope z(tz_india);
    // 1700000000 is 2023-11-14 22:13:20 UTC; dtstr shows local time, 5:30 later in India.
    EXPECT_EQ(str(prectime(u1700).dtstr()), "2023-11-15 03:43:20");
    ubigint64 before = datetime(static_cast<epoch_t>(realclock_seconds())).tobtime();
    EXPECT_GE(prectime::now().val, before);
}

}  // namespace
