/*
 * Exercises the expiry arithmetic: parse_period reads "unit=count" texts, calculate_period moves a
 * base tick value by days, weeks, months or years and yields the new time and a day count, and
 * get_policy_expire chooses a period from a policy list by the retention types given and applies
 * it. Base times are built in UTC through utc(), and calendar results are compared as date images
 * so a failing case prints readable dates. The failure cases check for false or 0, never an
 * exception, and probe whether the outputs were left alone. LocalTimeResult fixes the zone with a
 * tzscope so its offset is known.
 */
#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>

#include "common/storage/expirepolicy.h"
#include "support/tzscope.h"

namespace {

using ep = expireperiod;

// UTC ticks of a date and time.
ubigint64 utc(unsigned y, unsigned mo, unsigned d, unsigned h = 10, unsigned mi = 20, unsigned s = 30) {
    // The time of day defaults to 10:20:30 so the tests can see that month and year moves keep it.
    return datetime(pndate(y, mo, d, true), pntime(h, mi, s, 0, true)).tobtime();
}

stringlist words(std::initializer_list<const char*> items) {
    stringlist l;
    for (const char* w : items) l.push_back(ustring(w));
    return l;
}

TEST(ExpirePeriod, Parse) {
    // The count is read with C's base detection, so 0x10 is 16, and its sign is kept; the unit
    // word ignores case; anything other than exactly one unit, one "=" and a whole number that
    // fits is refused.
    const struct {
        const char* text;
        bool ok;
        ep::periodtypes type;
        long count;
    } cases[] = {
        {"days=7", true, ep::period_days, 7},
        {"Days=0x10", true, ep::period_days, 16},
        {"WEEKS=2", true, ep::period_weeks, 2},
        {"months=-3", true, ep::period_months, -3},
        {"years=010", true, ep::period_years, 8},  // octal, as C reads it
        {"months=0", true, ep::period_months, 0},
        // The count must be wholly a number.
        {"weeks=abc", false, ep::period_years, 99},
        {"days=7x", false, ep::period_years, 99},
        {"days=0x", false, ep::period_years, 99},
        {"days=7=8", false, ep::period_years, 99},
        {"days=99999999999999999999", false, ep::period_years, 99},
        {"days=", false, ep::period_years, 99},
        {"=5", false, ep::period_years, 99},
        {"days", false, ep::period_years, 99},
        {"fortnights=1", false, ep::period_years, 99},
        {"", false, ep::period_years, 99},
    };
    for (const auto& c : cases) {
        // type and count start at values no accepted case produces, so a refusal can be seen to
        // leave them unchanged.
        ep::periodtypes type = ep::period_years;
        long count = 99;
        EXPECT_EQ(ep::parse_period(c.text, type, count), c.ok) << c.text;
        EXPECT_EQ(type, c.type) << c.text;  // untouched on failure
        EXPECT_EQ(count, c.count) << c.text;
        EXPECT_EQ(ep::validate_period(c.text), c.ok) << c.text;
    }
    ep::periodtypes type;
    long count;
    // A null text is refused.
    EXPECT_FALSE(ep::parse_period(nullptr, type, count));
}

TEST(ExpirePeriod, DaysInMonth) {
    // Gregorian leap rules: 2012 and 2000 give February 29 days, 1900 and 2013 give 28; months
    // outside 1 to 12 give -1.
    EXPECT_EQ(ep::get_days_in_month(2013, 2), 28);
    EXPECT_EQ(ep::get_days_in_month(2012, 2), 29);
    EXPECT_EQ(ep::get_days_in_month(1900, 2), 28);
    EXPECT_EQ(ep::get_days_in_month(2000, 2), 29);
    EXPECT_EQ(ep::get_days_in_month(2013, 4), 30);
    EXPECT_EQ(ep::get_days_in_month(2013, 0), -1);
    EXPECT_EQ(ep::get_days_in_month(2013, 13), -1);
}

// Months and years keep the time of day; ends of months map to ends of months.
TEST(ExpirePeriod, CalendarMoves) {
    const struct {
        const char* name;
        ubigint64 base;
        ep::periodtypes type;
        long count;
        ubigint64 result;
    } cases[] = {
        {"31 Jan + 1 month", utc(2013, 1, 31), ep::period_months, 1, utc(2013, 2, 28)},
        {"leap year", utc(2012, 1, 31), ep::period_months, 1, utc(2012, 2, 29)},
        {"end of Feb to end of Mar", utc(2013, 2, 28), ep::period_months, 1, utc(2013, 3, 31)},
        {"end of Apr to end of May", utc(2013, 4, 30), ep::period_months, 1, utc(2013, 5, 31)},
        {"mid-month", utc(2013, 4, 15), ep::period_months, 1, utc(2013, 5, 15)},
        {"3 months back", utc(2013, 3, 10), ep::period_months, -3, utc(2012, 12, 10)},
        {"14 months back", utc(2013, 3, 10), ep::period_months, -14, utc(2012, 1, 10)},
        {"29 Feb - 1 year", utc(2012, 2, 29), ep::period_years, -1, utc(2011, 2, 28)},
        {"1 year", utc(2013, 7, 4), ep::period_years, 1, utc(2014, 7, 4)},
        {"7 days", utc(2013, 2, 25), ep::period_days, 7, utc(2013, 3, 4)},
        {"2 weeks back", utc(2013, 1, 3), ep::period_weeks, -2, utc(2012, 12, 20)},
    };
    for (const auto& c : cases) {
        ubigint64 time = 1;
        unsigned days = 1;
        ASSERT_TRUE(ep::calculate_period(prectime(c.base), c.type, c.count, time, days, false)) << c.name;
        // Comparing images at day precision: -14 months from March 2013 crosses two year ends to
        // January 2012, and 7 days from 25 February 2013 crosses into March on the 4th.
        EXPECT_EQ(datetime(time).image(true, false).tostdstr(), datetime(c.result).image(true, false).tostdstr())
            << c.name;
    }
}

TEST(ExpirePeriod, DaySpansCountWholeDaysFromTheBase) {
    ubigint64 time = 0;
    unsigned days = 0;
    // A fraction of a second in the base costs no day.
    ASSERT_TRUE(ep::calculate_period(prectime(utc(2013, 1, 31) + 5000000), ep::period_weeks, 1, time, days, false));
    // The half second in the base is dropped: the result is the whole-second time seven days on,
    // and days counts 7.
    EXPECT_EQ(time, utc(2013, 2, 7));
    EXPECT_EQ(days, 7u);
    // calculate_expire_period gives only the day count, here 7 for 7 days.
    ASSERT_TRUE(ep::calculate_expire_period(ep::period_days, 7, days));
    EXPECT_EQ(days, 7u);
}

// Failures are false, never an exception, whatever the count.
TEST(ExpirePeriod, RefusedPeriods) {
    // The limit lies near 100000 days: 14286 weeks is 100002 days and is refused, while 14285
    // weeks, 99995 days, passes below; counts reaching back before year 0 or the calendar, and the
    // unknown type 7, are refused too.
    const struct {
        const char* name;
        ep::periodtypes type;
        long count;
    } cases[] = {
        {"no days", ep::period_days, 0},
        {"100000 days", ep::period_days, 100000},
        {"-100000 days", ep::period_days, -100000},
        {"14286 weeks", ep::period_weeks, 14286},
        {"huge weeks", ep::period_weeks, LONG_MAX},
        {"most negative days", ep::period_days, LONG_MIN},
        {"100000 years", ep::period_years, 100000},
        {"before the calendar", ep::period_years, -500},
        {"before year 0", ep::period_years, -3000},
        {"huge months", ep::period_months, LONG_MAX},
        {"most negative months", ep::period_months, LONG_MIN},
        {"months past the calendar", ep::period_months, 12L * 60000},
        {"unknown type", static_cast<ep::periodtypes>(7), 1},
    };
    for (const auto& c : cases) {
        ubigint64 time = 1;
        unsigned days = 1;
        bool ok = true;
        EXPECT_NO_THROW(ok = ep::calculate_period(prectime(utc(2013, 1, 31)), c.type, c.count, time, days, false))
            << c.name;
        EXPECT_FALSE(ok) << c.name;
    }
    ubigint64 time = 0;
    unsigned days = 0;
    EXPECT_TRUE(ep::calculate_period(prectime(utc(2013, 1, 31)), ep::period_weeks, 14285, time, days, false));
    // The largest tick value cannot move a day forward, and utc(1601, 1, 2) cannot move five days
    // back.
    EXPECT_FALSE(ep::calculate_period(prectime(~0UL), ep::period_days, 1, time, days, false));
    EXPECT_FALSE(ep::calculate_period(prectime(utc(1601, 1, 2)), ep::period_days, -5, time, days, false));

    // calculate_expire_period refuses counts below 1 and spans that are too long;
    // calculate_recent_period refuses a negative count.
    EXPECT_FALSE(ep::calculate_expire_period(ep::period_days, 0, days));
    EXPECT_FALSE(ep::calculate_expire_period(ep::period_days, -1, days));
    EXPECT_FALSE(ep::calculate_expire_period(ep::period_days, 100000, days));
    EXPECT_FALSE(ep::calculate_expire_period(ep::period_years, 100000, days));
    EXPECT_FALSE(ep::calculate_recent_period(ep::period_days, -1, time));
}

TEST(ExpirePeriod, NowRelative) {
    unsigned days = 0;
    // One month from now is between 27 and 31 days, and one week back from now lies within eight
    // days before the current time.
    ASSERT_TRUE(ep::calculate_expire_period(ep::period_months, 1, days));
    EXPECT_GE(days, 27u);
    EXPECT_LE(days, 31u);
    ubigint64 time = 0;
    ASSERT_TRUE(ep::calculate_recent_period(ep::period_weeks, 1, time));
    const ubigint64 now = prectime::now().val;
    EXPECT_LT(time, now);
    EXPECT_GT(time, now - 8 * pntick::perday);
}

TEST(ExpirePeriod, LocalTimeResult) {
    tzscope zone("EST5");  // five hours west of UTC, no daylight saving
    ubigint64 time = 0;
    // The result is local: one month from the UTC base gives 28 February at the same clock time,
    // five hours earlier in UTC ticks under EST5.
    ASSERT_TRUE(ep::calculate_expdelta_period(prectime(utc(2013, 1, 31)), ep::period_months, 1, time));
    EXPECT_EQ(time, utc(2013, 2, 28) - 5 * 3600 * pntick::persecond);
}

TEST(ExpirePolicy, Validate) {
    // Each item is "kind=period"; kind words ignore case, and an unknown kind, an empty kind or
    // period, or one bad period fails the whole list, while an empty list passes.
    const struct {
        stringlist policy;
        bool ok;
    } cases[] = {
        {words({}), true},
        {words({"monthlies=months=6", "none=days=1"}), true},
        {words({"Monthlies=MONTHS=6"}), true},
        {words({"monthly=months=6"}), false},
        {words({"monthlies="}), false},
        {words({"=months=6"}), false},
        {words({"yearlies=years=1", "weeklies=weeks=x"}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expirepolicy::validate_policy(c.policy), c.ok) << c.policy.image(' ', 10).tostr();
}

TEST(ExpirePolicy, Expiry) {
    const tretentiontype monthly(words({"monthly"}));
    const tretentiontype yearly(words({"yearly"}));
    const tretentiontype weekly(words({"weekly"}));
    const tretentiontype dailyandyearly(words({"daily", "yearly"}));
    const tretentiontype nothing(words({"none"}));
    // get_policy_expire returns the base moved by the period chosen for the given retention types,
    // the base itself for an empty list, and 0 when no item applies or the chosen period is zero,
    // malformed or too long.
    const struct {
        const char* name;
        stringlist policy;
        ubigint64 base;
        const tretentiontype& types;
        ubigint64 result;
    } cases[] = {
        {"month end", words({"monthlies=months=1"}), utc(2013, 1, 31), monthly, utc(2013, 2, 28)},
        {"leap month end", words({"monthlies=months=1"}), utc(2012, 1, 31), monthly, utc(2012, 2, 29)},
        {"to March end", words({"monthlies=months=1"}), utc(2013, 2, 28), monthly, utc(2013, 3, 31)},
        {"year back", words({"yearlies=years=-1"}), utc(2012, 2, 29), yearly, utc(2011, 2, 28)},
        {"no match", words({"dailies=days=7"}), utc(2013, 1, 1), weekly, 0},
        {"empty period", words({"none="}), utc(2013, 1, 1), monthly, 0},
        {"empty list", words({}), utc(2013, 1, 1), monthly, utc(2013, 1, 1)},
        {"yearly wins", words({"dailies=days=1", "yearlies=years=2"}), utc(2013, 1, 1), dailyandyearly,
         utc(2015, 1, 1)},
        {"falls back to none", words({"monthlies=months=1", "none=weeks=1"}), utc(2013, 1, 1), weekly,
         utc(2013, 1, 8)},
        {"none only", words({"none=days=3"}), utc(2013, 1, 1), nothing, utc(2013, 1, 4)},
        {"later item replaces", words({"monthlies=months=1", "monthlies=months=2"}), utc(2013, 1, 15), monthly,
         utc(2013, 3, 15)},
        {"unknown word skipped", words({"hourlies=days=1", "monthlies=months=1"}), utc(2013, 1, 15), monthly,
         utc(2013, 2, 15)},
        {"zero count", words({"monthlies=months=0"}), utc(2013, 1, 1), monthly, 0},
        {"bad period", words({"monthlies=months=abc"}), utc(2013, 1, 1), monthly, 0},
        {"period too long", words({"monthlies=days=100000"}), utc(2013, 1, 1), monthly, 0},
    };
    // Among matches here the yearly item wins over the daily, a later item for the same kind
    // replaces an earlier one, "none" serves when nothing else matches, and unknown kinds are
    // skipped.
    for (const auto& c : cases)
        EXPECT_EQ(expirepolicy::get_policy_expire(c.policy, prectime(c.base), c.types).val, c.result) << c.name;
}

}  // namespace
