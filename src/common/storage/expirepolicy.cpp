/*
 * Turns retention-policy texts into expiry times. A period "days=N", "weeks=N", "months=N" or
 * "years=N" is read by parse_period and applied by calculate_period, which moves a tick-count base
 * through UTC calendar fields and yields the new time in ticks (UTC or local) plus a day count; a
 * datetimeerror from the unchecked worker becomes false there. The recent, expire and expdelta
 * calls wrap it with a fixed direction, base or output. get_policy_expire reads "class=period"
 * entries, picks the period of the highest retention class set in the given types, falling back to
 * "none", and applies it to a base.
 */
#include "common/storage/expirepolicy.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/log/debug.h"
#include "common/time/datetime.h"

namespace {

// Indexed by the periodtypes value: parse_period stores the index of the matching word as the
// type, and the day path indexes it by type for its error text.
const char* const periodwords[] = {"days", "weeks", "months", "years"};

// Month lengths; column 0 stands for no month.
const int daytab[2][13] = {
    {-1, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {-1, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Counts of months or years beyond this lead outside the calendar whatever
// the base; refusing them first keeps the arithmetic in range.
constexpr long maxcalendarcount = 1000000;

// The policy classes, in the order of get_policy_expire's slots.
enum policyslot { slot_dailies, slot_weeklies, slot_monthlies, slot_yearlies, slot_none, nslots };
// Must follow policyslot's order, since get_policy_expire stores each period under the index of
// its word.
const char* const policywords[nslots] = {"dailies", "weeklies", "monthlies", "yearlies", "none"};

// UTC calendar fields of a tick count, through its whole Unix seconds.
bool breakdown(ubigint64 ticks, tm& fields) {
    // The fraction of a second is dropped before the epoch offset is taken away, so the fields
    // describe the base's whole second.
    const time_t t = static_cast<time_t>(ticks / pntick::persecond) - static_cast<time_t>(pntick::unixepochseconds);
    return posixtime::gmtime(t, fields);
}

// The UTC date at the time of day of `timeofday`.
datetime atdate(long year, int month, int day, const tm& timeofday) {
    // The hour, minute and second come from the base's fields, so the result keeps the base's time
    // of day with no sub-second part.
    return datetime(pndate(static_cast<unsigned>(year), static_cast<unsigned>(month), static_cast<unsigned>(day), true),
                    pntime(static_cast<unsigned>(timeofday.tm_hour), static_cast<unsigned>(timeofday.tm_min),
                           static_cast<unsigned>(timeofday.tm_sec), 0, true));
}

ustring utcimage(const datetime& d) { return d.image(true, false); }

}  // namespace

// ---- reading ------------------------------------------------------------------------
bool expireperiod::parse_period(const char* text, periodtypes& type, long& count) {
    if (text == nullptr)
        return false;
    ustring word, value;
    ustring(text).split(word, value, false, '=');
    if (word.isempty() || value.isempty())
        return false;
    int found = -1;
    for (int t = period_days; t <= period_years; ++t) {
        if (word == ustring(periodwords[t])) {
            found = t;
            break;
        }
    }
    if (found < 0)
        return false;
    // The whole value must be the number: "abc" or "7x" is no count.
    const char* digits = value.tostr();
    char* end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8, and a leading '-' gives a negative count, which
    // the calculations take as a move back in time.
    const long n = strtol(digits, &end, 0);
    // ERANGE refuses a number too large for a long; strtol skips leading white space, so " 7"
    // still counts as 7.
    if (end == digits || end != digits + value.bytelength() || errno == ERANGE)
        return false;
    type = static_cast<periodtypes>(found);
    count = n;
    return true;
}

bool expireperiod::validate_period(const char* text) {
    periodtypes type;
    long count;
    return parse_period(text, type, count);
}

int expireperiod::get_days_in_month(int year, int month) {
    if (month < 1 || month > 12)
        return -1;
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return daytab[leap ? 1 : 0][month];
}

// ---- arithmetic -----------------------------------------------------------------------
bool expireperiod::calculate_period(prectime base, periodtypes type, long count, ubigint64& time, unsigned int& days,
                                    bool localtime) {
    try {
        // Dates that datetime cannot represent arrive as datetimeerror and end as false with time
        // and days both 0.
        return calculate_period_unchecked(base, type, count, time, days, localtime);
    } catch (datetimeerror e) {
        debug::error("expireperiod::calculate_period outside the calendar ptype=%d nval=%ld error=%d",
                     static_cast<int>(type), count, static_cast<int>(e));
        time = 0;
        days = 0;
        return false;
    }
}

bool expireperiod::calculate_period_unchecked(prectime base, periodtypes type, long count, ubigint64& time,
                                              unsigned int& days, bool localtime) {
    tm cur{};
    // This failure returns before time and days are written, so the caller's values stay as they
    // were.
    if (!breakdown(base.val, cur)) {
        debug::error("expireperiod::calculate_period cannot break down time=%#lx", base.val);
        return false;
    }
    const long curyear = cur.tm_year + 1900L;
    const int curmonth = cur.tm_mon + 1;
    const int curday = cur.tm_mday;
    debug::msg("expireperiod::calculate_period cur_datetime'%s' ptype=%d nval=%ld",
               utcimage(datetime(base.val)).tostr(), static_cast<int>(type), count);

    time = 0;
    days = 0;
    const bool negative = count < 0;
    // The magnitude is taken in unsigned arithmetic so that the most negative long does not
    // overflow when negated.
    const unsigned long n = negative ? 0UL - static_cast<unsigned long>(count) : static_cast<unsigned long>(count);

    long newyear = 0;
    int newmonth = 0;
    switch (type) {
    case period_days:
    case period_weeks: {
        // Weeks are multiplied by 7 only while the product stays below the limit; otherwise span
        // becomes maxdayspan itself, which the next test refuses, so the multiplication cannot
        // overflow.
        const unsigned long span = type == period_weeks ? (n < maxdayspan / 7 + 1 ? n * 7 : maxdayspan) : n;
        if (span >= maxdayspan) {
            debug::error("expireperiod::calculate_period day span of %lu %s too long", n, periodwords[type]);
            return false;
        }
        bool ok = false;
        const ubigint64 ticks = prectime::evalExpiresTime(span, ok);
        if (!ok || ticks == 0)
            return false;
        // Going back, the span must not pass tick 0; going forward, the sum must stay below
        // pntick::illegal, tested by subtraction so the sum itself is never formed when it would
        // overflow.
        if (negative ? ticks > base.val : ticks >= pntick::illegal - base.val) {
            debug::error("expireperiod::calculate_period %lu days from time=%#lx leave the calendar", span, base.val);
            return false;
        }
        tm moved{};
        if (!breakdown(negative ? base.val - ticks : base.val + ticks, moved))
            return false;
        // Only the date of the moved time is used; the time of day is taken again from the base.
        const datetime newdt = atdate(moved.tm_year + 1900L, moved.tm_mon + 1, moved.tm_mday, cur);
        time = localtime ? newdt.tolocbtime() : newdt.tobtime();
        // Measured from the base's whole second, as the new time keeps only
        // whole seconds: a fraction would cost a day.
        const datetime wholebase(base.val - base.val % pntick::persecond);
        bool valid = false;
        days = static_cast<unsigned int>((wholebase - newdt).inDays(valid));
        return true;
    }
    case period_months: {
        // Counts beyond the limit are refused before they are added to the month, keeping m and
        // the year in range.
        if (n > static_cast<unsigned long>(maxcalendarcount) * 12) {
            debug::error("expireperiod::calculate_period %ld months leave the calendar", count);
            return false;
        }
        // Months counted from 0 plus count, then a floor division into years: March with count -5
        // gives m = -3, yearshift -1 and newmonth 10, October of the previous year; November with
        // count 14 gives m = 24, yearshift 2, January two years on.
        const long m = curmonth - 1 + count;
        const long yearshift = m >= 0 ? m / 12 : -((-m + 11) / 12);
        newyear = curyear + yearshift;
        newmonth = static_cast<int>(m - yearshift * 12) + 1;
        debug::msg("expireperiod::calculate_period new_year=%ld cur_year=%ld new_month=%d cur_month=%d", newyear,
                   curyear, newmonth, curmonth);
        break;
    }
    case period_years:
        if (n > static_cast<unsigned long>(maxcalendarcount)) {
            debug::error("expireperiod::calculate_period %ld years leave the calendar", count);
            return false;
        }
        // A backward move past year 0 fails here rather than in the calendar code.
        if (negative && curyear + count < 0)
            return false;
        newyear = curyear + count;
        newmonth = curmonth;
        debug::msg("expireperiod::calculate_period new_year=%ld cur_year=%ld new_month=%d cur_month=%d", newyear,
                   curyear, newmonth, curmonth);
        break;
    default:
        debug::msg("expireperiod::calculate_period Invalid period type '%d'.", static_cast<int>(type));
        return false;
    }

    // Months and years: the end of a month maps to the end of the new one,
    // a day the new month lacks to its last day.
    const int newmonthdays = get_days_in_month(static_cast<int>(newyear), newmonth);
    const int curmonthdays = get_days_in_month(static_cast<int>(curyear), curmonth);
    debug::msg("expireperiod::calculate_period days_in_new_month=%d", newmonthdays);
    if (newmonthdays == -1 || curmonthdays == -1)
        return false;
    // Jan 31 plus one month gives Feb 28 (29 in a leap year); Apr 30 plus one month gives May 31,
    // as the end of a month maps to the end; Feb 28, 2023 plus one year gives Feb 29, 2024.
    const int newday = curday > newmonthdays || curday == curmonthdays ? newmonthdays : curday;
    debug::msg("expireperiod::calculate_period new_year=%ld new_month=%d new_day=%d", newyear, newmonth, newday);

    const datetime newdt = atdate(newyear, newmonth, newday, cur);
    debug::msg("expireperiod::calculate_period newdatetime=%s", utcimage(newdt).tostr());
    // localtime selects the local-time conversion of the new date, else the UTC one.
    time = localtime ? newdt.tolocbtime() : newdt.tobtime();

    const datetime now(posixtime::now());
    bool valid = false;
    // Unlike the day and week path, which measures from the base, months and years count whole
    // days from the current time to the new date.
    const ubigint64 wholedays = (now - newdt).inDays(valid);
    // The new time has already been written to time; only days is reset.
    if (!valid) {
        days = 0;
        return false;
    }
    days = static_cast<unsigned int>(wholedays);
    debug::msg("expireperiod::calculate_period now='%s' new='%s' days=%d", utcimage(now).tostr(),
               utcimage(newdt).tostr(), static_cast<int>(days));
    return true;
}

bool expireperiod::calculate_recent_period(periodtypes type, long count, ubigint64& time) {
    // Only a non-negative count is taken; it is negated so the period is counted back from now,
    // and the day count is discarded.
    if (count < 0)
        return false;
    unsigned int scratch = 0;
    return calculate_period(prectime::now(), type, -count, time, scratch, false);
}

bool expireperiod::calculate_expire_period(periodtypes type, long count, unsigned int& days) {
    // Counts forward from now in UTC; only the day count reaches the caller, the time is
    // discarded.
    if (count < 0)
        return false;
    ubigint64 scratch = 0;
    return calculate_period(prectime::now(), type, count, scratch, days, false);
}

bool expireperiod::calculate_expdelta_period(prectime base, periodtypes type, long count, ubigint64& time) {
    // Any sign of count is passed on, and the new time is converted as local time.
    unsigned int scratch = 0;
    return calculate_period(base, type, count, time, scratch, true);
}

// ---- policies ---------------------------------------------------------------------------
bool expirepolicy::validate_policy(const stringlist& policy) {
    // Each entry needs a known class word, "none" included, an '=', and a period parse_period
    // accepts; an empty list passes.
    for (int i = 0; i < policy.size(); ++i) {
        ustring word, period;
        policy[static_cast<size_t>(i)].split(word, period, false, '=');
        if (word.isempty() || period.isempty())
            return false;
        bool known = false;
        for (const char* w : policywords) known = known || word == ustring(w);
        if (!known || !expireperiod::validate_period(period.tostr()))
            return false;
    }
    return true;
}

prectime expirepolicy::get_policy_expire(const stringlist& policy, prectime base, const tretentiontype& types) {
    debug::msg("expireperiod::get_policy_expire Given retention types='%s', expirepolicy_lst='%s'",
               types.image().tostr(), policy.isempty() ? "" : policy.image(' ', static_cast<size_t>(policy.size())).tostr());
    // With no policy the base itself is the expiry.
    if (policy.isempty())
        return base;

    ustring slots[nslots];
    ustring lastword;
    for (int i = 0; i < policy.size(); ++i) {
        ustring word, period;
        policy[static_cast<size_t>(i)].split(word, period, false, '=');
        if (word.isempty() || period.isempty()) {
            debug::msg("expireperiod::get_policy_expire policy type or period type are empty.");
            // A malformed entry fails the whole policy with 0, whereas an unknown class word only
            // skips its entry.
            return prectime(0);
        }
        lastword = word;
        int slot = -1;
        for (int s = 0; s < nslots && slot < 0; ++s)
            if (word == ustring(policywords[s]))
                slot = s;
        if (slot < 0) {
            debug::msg("expireperiod::get_policy_expire Invalid policy type='%s'", word.tostr());
            continue;
        }
        // Of two entries for the same class, the later one's period is kept.
        slots[slot] = period;
    }

    // The highest retention class that has a period wins.
    static const struct {
        tretentiontype::rtypes bit;
        policyslot slot;
        const char* name;
    } order[] = {
        {tretentiontype::yearly, slot_yearlies, "yearly"},
        {tretentiontype::monthly, slot_monthlies, "monthly"},
        {tretentiontype::weekly, slot_weeklies, "weekly"},
        {tretentiontype::daily, slot_dailies, "daily"},
    };
    ustring chosen;
    for (const auto& o : order) {
        // With weekly and daily set and both periods given, the weekly period wins; without a
        // weeklies entry the daily one is used.
        if ((types.rawvalue() & o.bit) != 0 && !slots[o.slot].isempty()) {
            debug::msg("expireperiod::get_policy_expire using '%s' retention type", o.name);
            chosen = slots[o.slot];
            break;
        }
    }
    // "none" serves only when no retention class in types has a period.
    if (chosen.isempty())
        chosen = slots[slot_none];
    if (chosen.isempty()) {
        debug::msg("expireperiod::get_policy_expire No match rtypes='%s' policy_type='%s'", types.image().tostr(),
                   lastword.tostr());
        return prectime(0);
    }

    expireperiod::periodtypes type;
    long count = 0;
    if (!expireperiod::parse_period(chosen.tostr(), type, count)) {
        debug::msg("expireperiod::get_policy_expire Unable to parse_period.");
        return prectime(0);
    }
    // A period of count 0 yields 0, not the base.
    if (count == 0)
        return prectime(0);
    ubigint64 time = 0;
    unsigned int days = 0;
    // Computed in UTC; the day count is not used.
    if (!expireperiod::calculate_period(base, type, count, time, days, false)) {
        debug::msg("expireperiod::get_policy_expire Unable to calculate_period.");
        return prectime(0);
    }
    return prectime(time);
}
