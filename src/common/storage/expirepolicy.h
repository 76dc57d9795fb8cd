// Expiry periods and retention-expiry policies.
//
// A period is a word and a count, "days=7", "weeks=2", "months=6",
// "years=1"; expireperiod reads it and moves a point in time by it on the
// UTC calendar (a month after 31 January is the end of February). A policy
// is a list of items "<class>=<period>", the class one of "dailies",
// "weeklies", "monthlies", "yearlies" or "none"; expirepolicy picks the
// period of the highest retention class a backup has and gives its expiry.
//
// Every operation reports failure as false (or the time 0, no expiry) after
// a trace line; none throws.
// Threads: no shared state; the calendar breakdown is serialised by
// posixtime.
#pragma once

#include "common/storage/tretentiontype.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/time/prectime.h"

class expireperiod {
public:
    // ---- types ----
    // Fixed underlying type: a type number from a caller may be out of range.
    enum periodtypes : int {
        period_days = 0,
        period_weeks = 1,
        period_months = 2,
        period_years = 3,
    };
    // Day spans (weeks counted as 7 days) from this many days on are
    // refused: the tick conversion cannot carry them.
    static constexpr unsigned long maxdayspan = 100000;

    // ---- reading ----
    // "<word>=<count>": the word is days, weeks, months or years (any letter
    // case), the count a whole C integer in base 0 (decimal, "0x" hex,
    // leading-0 octal, optional sign) with nothing after it. False, with
    // type and count untouched, for anything else.
    static bool parse_period(const char* text, periodtypes& type, long& count);
    // parse_period's answer.
    static bool validate_period(const char* text);

    // ---- arithmetic ----
    // `time`: base moved by count periods (back when count is negative), its
    // UTC ticks or, with localtime, local wall-clock ticks. `days`: whole
    // days between the base and the result for days and weeks, between now
    // and the result for months and years. A day of the month that the new
    // month lacks, or the last day of the base's month, becomes the new
    // month's last day. False (and 0 in both) for a zero count, a day span
    // of maxdayspan or more, a result outside the calendar or an unknown
    // type.
    static bool calculate_period(prectime base, periodtypes type, long count, ubigint64& time, unsigned int& days,
                                 bool localtime);
    // The UTC time count periods before now; false for a negative count.
    static bool calculate_recent_period(periodtypes type, long count, ubigint64& time);
    // The days from now until count periods from now; false for a negative
    // count.
    static bool calculate_expire_period(periodtypes type, long count, unsigned int& days);
    // The local time count periods after base (before it when negative).
    static bool calculate_expdelta_period(prectime base, periodtypes type, long count, ubigint64& time);
    // Days of month 1-12 of the year (Gregorian leap years); -1 for another
    // month.
    static int get_days_in_month(int year, int month);

private:
    static bool calculate_period_unchecked(prectime base, periodtypes type, long count, ubigint64& time,
                                           unsigned int& days, bool localtime);
};

class expirepolicy {
public:
    // Every item is "<class>=<period>" with a known class and a valid
    // period; an empty list is valid.
    static bool validate_policy(const stringlist& policy);
    // The expiry of a backup of the given retention types made at base:
    // the period of the first of yearly, monthly, weekly, daily that the
    // types hold and the policy names (else the "none" item) added to base.
    // Base unchanged for an empty policy; 0 (no expiry) when nothing
    // matches, the period reads as 0 or the policy or period is bad.
    static prectime get_policy_expire(const stringlist& policy, prectime base, const tretentiontype& types);
};
