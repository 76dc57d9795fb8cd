/*
 * Converts between 100-ns tick counts since 1601 and calendar fields with its own Gregorian
 * arithmetic, and builds durations, points in time, dates and times of day on top of that.
 * caltoticks and tickstocal are the core pair that constructors, the parser and the formatters go
 * through. unshift moves values between UTC and local wall-clock ticks using the zone offset that
 * timeZone stores in static fields at start-up. apply splits a text into numbers and separators,
 * breaks down the current value and rebuilds it group by group. The zone read and the posixtime
 * wrappers hold the mutex from timemut around their C library calls.
 */
#include "common/time/datetime.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <string>

#include "common/log/debug.h"
#include "common/threads/mtex.h"
#include "common/os/uwrapper.h"

namespace {

// ---- calendar ------------------------------------------------------------------
constexpr int minyear = 1601;
// The last valid year; tickstocal refuses days at or past daysbefore(maxyear + 1), and 60000 still
// fits brokentime's uint16_t year.
constexpr int maxyear = 60000;
constexpr ubigint64 secperday = 86400;

// Indexed by 0-based month; February holds 28 here and daysinmonth adds the leap day.
const int monthdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Examples: 2000 is leap (divisible by 400, not by 4000), 1900 is not, and 4000 is not.
bool isleap(long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0) && y % 4000 != 0; }

// Leap years in 1..y.
long leapsupto(long y) { return y / 4 - y / 100 + y / 400 - y / 4000; }

// Days from 1601-01-01 to January 1st of year y (minyear <= y <= maxyear + 1).
long daysbefore(long y) { return 365 * (y - minyear) + leapsupto(y - 1) - leapsupto(minyear - 1); }

// m counts from 0, so m == 1 is February.
int daysinmonth(long y, int m) { return m == 1 && isleap(y) ? 29 : monthdays[m]; }

// Broken-down time; month and day count from 0.
struct brokentime {
    // Up to 60000, so 16 bits suffice.
    uint16_t year;
    bool leap;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    // The tick remainder times 100; below 10^9, so it fits 32 bits.
    uint32_t nanosec;
};

// Calendar to ticks. Two-digit years are widened (below 40: 20xx, else
// 19xx). False when a field is out of range.
bool caltoticks(long year, long month, long day, long hour, long minute, long second, ubigint64& ticks) {
    // The widening makes years 0 to 99 impossible to give literally: 24 becomes 2024 and 85
    // becomes 1985.
    if (year >= 0 && year < 40)
        year += 2000;
    else if (year >= 40 && year < 100)
        year += 1900;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    if (year < minyear || year > maxyear || month < 0 || month > 11) return false;
    // day is 0-based: February 2024 accepts 0 to 28.
    if (day < 0 || day >= daysinmonth(year, static_cast<int>(month))) return false;
    long days = daysbefore(year);
    for (int m = 0; m < month; ++m) days += daysinmonth(year, m);
    // Example: 1601-01-02 00:00:00 gives days 1 and 1 * 86400 * 10^7 = 864000000000 ticks, one
    // pntick::perday.
    ticks = ((static_cast<ubigint64>(days + day) * secperday) + static_cast<ubigint64>(hour * 3600 + minute * 60 + second)) *
            pntick::persecond;
    return true;
}

// Ticks to calendar; false when they lie beyond the last valid year.
bool tickstocal(ubigint64 ticks, brokentime& bt) {
    long days = static_cast<long>(ticks / pntick::perday);
    if (days >= daysbefore(maxyear + 1)) return false;
    // 1460969 days make 4000 years; the estimate is off by a year or two.
    long y = minyear + days * 4000 / 1460969;
    while (y > minyear && daysbefore(y) > days) --y;
    while (daysbefore(y + 1) <= days) ++y;
    // days now counts from January 1st of year y.
    days -= daysbefore(y);
    int m = 0;
    while (days >= daysinmonth(y, m)) days -= daysinmonth(y, m++);
    // Seconds within the day, 0 to 86399.
    ubigint64 sec = (ticks / pntick::persecond) % secperday;
    bt.year = static_cast<uint16_t>(y);
    bt.leap = isleap(y);
    bt.month = static_cast<uint8_t>(m);
    bt.day = static_cast<uint8_t>(days);
    bt.hour = static_cast<uint8_t>(sec / 3600);
    bt.minute = static_cast<uint8_t>(sec % 3600 / 60);
    bt.second = static_cast<uint8_t>(sec % 60);
    // Each tick is 100 ns.
    bt.nanosec = static_cast<uint32_t>(ticks % pntick::persecond * 100);
    return true;
}

// The ticks of January 1st, 00:00:00 UTC, of year y; the formatter uses it for the day of the
// year.
ubigint64 yearstart(long y) { return static_cast<ubigint64>(daysbefore(y)) * pntick::perday; }

// The time-of-day part of bt in ticks; nanosec is left out.
ubigint64 todticks(const brokentime& bt) {
    return static_cast<ubigint64>(bt.hour * 3600 + bt.minute * 60 + bt.second) * pntick::persecond;
}

// Moves ticks by a signed zone shift (ticks - shift); false when the result
// would leave the tick range.
bool unshift(ubigint64 ticks, bigint64 shift, ubigint64& out) {
    // A positive shift subtracts, refused when the result would go below 0.
    if (shift > 0) {
        if (static_cast<ubigint64>(shift) > ticks) return false;
        out = ticks - static_cast<ubigint64>(shift);
    } else {
        // A zero or negative shift adds its magnitude, checked against the all-ones value first so
        // the sum cannot wrap.
        ubigint64 up = static_cast<ubigint64>(-shift);
        if (ticks > pntick::illegal - up) return false;
        out = ticks + up;
    }
    return true;
}

// ---- the C library's lock ----------------------------------------------------------
// Built on first use so that calls from other static initialisers find it,
// and never destroyed so that calls from static destructors do too.
mtex& timemut() {
    static mtex* mut = new mtex(false);
    return *mut;
}

// Removes one trailing newline only, the one asctime_r and ctime_r put at the end of their text.
void stripnewline(char* s) {
    size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n') s[n - 1] = 0;
}

}  // namespace

// ---- the local zone ------------------------------------------------------------------
// The name is defined before TzDst so that it exists when TzDst fills it.
bigint64 datetime::timeZone::tzdst_offset = 0;
ustring datetime::timeZone::pn_tzname;
// Its constructor runs during static initialisation and fills both statics that apply, tolocbtime
// and the formatters read.
datetime::timeZone datetime::TzDst;

datetime::timeZone::timeZone() {
    time_t now = ::time(nullptr);
    tm lt;
    const char* name = nullptr;
    bool ok;
    {
        condscope cs(timemut(), true);
        ::tzset();
        ok = localtime_r(&now, &lt) != nullptr;
        // tm_isdst above 0 selects the daylight-saving name; 0 or a negative (unknown) value
        // selects the standard name.
        if (ok) name = tzname[lt.tm_isdst > 0 ? 1 : 0];
        // tzname points into the C library's static zone state; copy it
        // while the lock is held.
        if (ok) pn_tzname = ustring(name);
    }
    // tm_gmtoff is seconds east of UTC and is negated into ticks: at UTC+2 the offset is -7200 *
    // 10^7. When localtime_r fails the offset is 0 and pn_tzname keeps its previous value.
    tzdst_offset = ok ? -static_cast<bigint64>(lt.tm_gmtoff) * static_cast<bigint64>(pntick::persecond) : 0;
}

// ---- durations ---------------------------------------------------------------
pnduration::pnduration(unsigned hour, unsigned minute, unsigned second, unsigned nanosec) : ticks(0) {
    // Summed in 64 bits so hour * 3600 cannot overflow unsigned.
    ubigint64 secs = static_cast<ubigint64>(hour) * 3600 + static_cast<ubigint64>(minute) * 60 + second;
    // Keeps secs * persecond + nanosec / 100 below the illegal value; nanosec below 100 is
    // dropped, 1500 adds 15 ticks.
    if (secs > (pntick::illegal - 1 - nanosec / 100) / pntick::persecond) throw EXC_RANGE;
    ticks = secs * pntick::persecond + nanosec / 100;
}

pnduration::pnduration(const char* text) : ticks(pntick::illegal) {
    unsigned h = 0, m = 0, s = 0, extra = 0;
    // sscanf returns the count of numbers read: "1:30" gives 2 and 90 minutes; a fourth number
    // after the seconds, as in "1:2:3 4", gives 4 and is refused, as is a null text (0) or an
    // empty one (EOF).
    int n = text ? sscanf(text, "%u:%u:%u%u", &h, &m, &s, &extra) : 0;
    if (n < 1 || n > 3) throw EXC_RANGE;
    *this = pnduration(h, m, s, 0);
}

pnduration::pnduration(const ustring& text) : ticks(pntick::illegal) {
    // The initialiser already made the value illegal, so an empty text returns with it.
    if (text.isempty()) return;
    try {
        *this = pnduration(text.tostr());
    } catch (...) {
        ticks = pntick::illegal;
    }
}

ubigint64 pnduration::inDays(bool& ok) const {
    ok = !isillegal();
    return ok ? ticks / pntick::perday : 0;
}

char* pnduration::toString(char* buffer, int len, bool useDays) const {
    PN_VERIFY(len >= 0);
    // The buffer must hold pntick::imagelen bytes even though the text is short.
    if (!buffer || len < pntick::imagelen) return nullptr;
    if (isillegal()) {
        snprintf(buffer, static_cast<size_t>(len), "%s", "IllegalValue");
        return buffer;
    }
    ubigint64 secs = ticks / pntick::persecond;
    unsigned minutes = static_cast<unsigned>(secs / 60 % 60);
    unsigned seconds = static_cast<unsigned>(secs % 60);
    // Example: 93907 seconds give "1 02:05:07" with useDays and "26:05:07" without.
    if (useDays)
        snprintf(buffer, static_cast<size_t>(len), "%u %02u:%02u:%02u", static_cast<unsigned>(secs / secperday),
                 static_cast<unsigned>(secs / 3600 % 24), minutes, seconds);
    else
        snprintf(buffer, static_cast<size_t>(len), "%02u:%02u:%02u", static_cast<unsigned>(secs / 3600), minutes,
                 seconds);
    return buffer;
}

ustring pnduration::image(bool useDays) const {
    // Exactly imagelen bytes, the least that toString accepts.
    char buf[pntick::imagelen];
    return ustring(toString(buf, sizeof buf, useDays));
}

pnduration operator+(const pnduration& a, const pnduration& b) {
    if (a.isillegal() || b.isillegal()) return pnduration(pntick::illegal);
    // Keeps the sum strictly below all ones, so it can neither wrap nor turn into the illegal
    // value.
    if (a.ticks >= pntick::illegal - b.ticks) throw EXC_RANGE;
    return pnduration(a.ticks + b.ticks);
}

pnduration operator-(const pnduration& a, const pnduration& b) {
    if (a.isillegal() || b.isillegal()) return pnduration(pntick::illegal);
    // A negative difference has no representation.
    if (b.ticks > a.ticks) throw EXC_RANGE;
    return pnduration(a.ticks - b.ticks);
}

// ---- points in time ------------------------------------------------------------
datetime::datetime() : btime(0) {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) throw EXC_FORMAT;
    // tv_usec is dropped, so the value holds whole seconds.
    btime = static_cast<ubigint64>(tv.tv_sec) * pntick::persecond + pntick::unixepoch;
}

// Adds the epoch's offset in seconds before scaling to ticks.
datetime::datetime(epoch_t unix_time) : btime((static_cast<ubigint64>(unix_time) + pntick::unixepochseconds) * pntick::persecond) {}

datetime::datetime(ubigint64 value, bool is_unix_time)
    : btime(is_unix_time ? value * pntick::persecond + pntick::unixepoch : value) {}

datetime::datetime(const pndate& date, const pntime& time) : btime(0) {
    brokentime d, t;
    // Both values are broken down as UTC; the date supplies year, month and day, the time only
    // hour, minute and second.
    if (!tickstocal(date.bdate, d) || !tickstocal(time.btime, t)) throw EXC_FORMAT;
    if (!caltoticks(d.year, d.month, d.day, t.hour, t.minute, t.second, btime)) throw EXC_RANGE;
}

datetime::datetime(const ustring& text) : btime(0) {
    // Matched with ustring's == against the exact words.
    if (text == ustring("IllegalValue")) {
        btime = pntick::illegal;
        return;
    }
    if (text == ustring("NullValue")) return;
    try {
        // btime is 0 here, so fields the text leaves out come from 1601-01-01 00:00:00 UTC.
        if (!apply(text, true)) btime = pntick::illegal;
    } catch (...) {
        btime = pntick::illegal;
    }
}

namespace {

// One number of a date or time text and the separator that follows it.
struct timetoken {
    long num;
    char sep;  // 0: none
};

// Only space and tab count as blanks here.
bool isblank_(char c) { return c == ' ' || c == '\t'; }

const char* skipblanks(const char* p) {
    while (isblank_(*p)) ++p;
    return p;
}

// A zone designator at p ("Z", "+hh", "+hhmm", "+hh:mm", '-' alike) that
// ends the text. Returns 1 and the offset east of UTC in seconds when there
// is a well-formed one, 0 when p starts none, -1 when it starts a malformed
// one.
int readzone(const char* p, long& east) {
    east = 0;
    // A 'Z' must end the text, blanks aside.
    if (*p == 'Z' || *p == 'z') return *skipblanks(p + 1) ? -1 : 1;
    bool plus = *p == '+';
    // A '-' counts only with a digit after it; a '+' always starts a designator, so "+x" is
    // malformed.
    if (!plus && !(*p == '-' && isdigit(static_cast<unsigned char>(p[1])))) return 0;
    ++p;
    auto twodigits = [](const char* q, long& v) {
        if (!isdigit(static_cast<unsigned char>(q[0])) || !isdigit(static_cast<unsigned char>(q[1]))) return false;
        v = (q[0] - '0') * 10 + (q[1] - '0');
        return true;
    };
    long hh = 0, mm = 0;
    if (!twodigits(p, hh)) return -1;
    p += 2;
    // Minutes are optional, after a ':' or as two more digits: "+05:30" gives 19800 seconds east,
    // "-0800" gives -28800.
    if (*p == ':') {
        if (!twodigits(p + 1, mm)) return -1;
        p += 3;
    } else if (isdigit(static_cast<unsigned char>(*p))) {
        if (!twodigits(p, mm)) return -1;
        p += 2;
    }
    // The designator must end the text, and hours above 23 or minutes above 59 are refused.
    if (*skipblanks(p) || hh > 23 || mm > 59) return -1;
    east = (hh * 3600 + mm * 60) * (plus ? 1 : -1);
    return 1;
}

}  // namespace

bool datetime::apply(const ustring& text, bool isUTC) {
    // Read the numbers and their separators. The text is only read, so it
    // is scanned in place.
    timetoken toks[8];
    int n = 0;
    bool haszone = false;
    long zoneeast = 0;
    const char* p = skipblanks(text.tostr());
    while (*p && n < 8) {
        char* end;
        // Where p starts no number, strtol returns 0 without moving.
        long v = strtol(p, &end, 10);
        p = skipblanks(end);
        // A designator after the second or third number of a time belongs to
        // that time; read as a further number it would become a time itself.
        if (n >= 1 && toks[n - 1].sep == ':') {
            int z = readzone(p, zoneeast);
            if (z < 0) return false;
            if (z > 0) {
                toks[n++] = {v, 0};
                haszone = true;
                break;
            }
        }
        char sep = 0;
        // Non-digits up to the next number are skipped; the last non-blank one becomes the
        // separator. '+' stops the loop so that strtol reads it as a sign, and '_' ends the scan,
        // leaving the rest of the text unread.
        while (*p && !isdigit(static_cast<unsigned char>(*p)) && *p != '+' && *p != '_') {
            if (!isblank_(*p)) sep = *p;
            ++p;
        }
        toks[n++] = {v, sep};
        if (*p == '_') break;
    }

    // With a designator or in UTC the current value is broken down as UTC, else as local wall
    // clock.
    bigint64 shift = haszone || isUTC ? 0 : timeZone::tzdst_offset;
    ubigint64 val = btime;
    ubigint64 shifted;
    if (!unshift(val, shift, shifted)) throw EXC_FORMAT;
    brokentime f;
    if (n > 0 && !tickstocal(shifted, f)) throw EXC_FORMAT;

    bool hasdate = false;
    // A group is a run of tokens in which every token but the last has the group's separator:
    // "2024-01-15T10:30" gives 2024-01-15 (the 15 carries 'T') and 10:30.
    for (int i = 0; i < n;) {
        char s = toks[i].sep;
        int j = i;
        while (j + 1 < n && toks[j].sep == s) ++j;
        int cnt = j - i + 1;
        // A lone number, as in "2024", is refused.
        if (cnt == 1) return false;
        long a = toks[i].num, b = toks[i + 1].num, c = cnt > 2 ? toks[i + 2].num : 0;
        if (s == '-') {
            long y, m, d;
            if (cnt > 2) {
                y = a, m = b, d = c;
            } else if (a <= 1600) {
                y = f.year, m = a, d = b;
            } else {
                y = a, m = b, d = 1;
            }
            if (y < 0 || m < 1 || d < 1) return false;
            // Months and days count from 1 in the text; a two-digit year is widened, so "24-01-15"
            // is 2024-01-15. The date replaces val with that day's midnight, so a time group
            // before it is lost.
            if (!caltoticks(y, m - 1, d - 1, 0, 0, 0, val)) return false;
            hasdate = true;
        } else if (s == ':') {
            if (a < 0 || a > 23 || b < 0 || b > 59 || c < 0 || c > 59) return false;
            // c is 0 when only hours and minutes were given.
            ubigint64 tod = static_cast<ubigint64>(a * 3600 + b * 60 + c) * pntick::persecond;
            ubigint64 cur = todticks(f);
            // Refuses a new time of day that would take val below 0.
            if (tod < cur && cur - tod > val) throw EXC_FORMAT;
            // Swaps the time of day of f for the text's. With no date group val is still UTC: at
            // UTC+2, 08:00 UTC (10:00 local) and "11:00" give 08:00 - 10:00 + 11:00 = 09:00 UTC.
            val = val - cur + tod;
        } else {
            // Any other separator, such as '/', is refused.
            return false;
        }
        // Breaks down again so that the next group sees the updated fields.
        if (!tickstocal(val, f)) return false;
        i = j + 1;
    }

    if (haszone) {
        // val is the zone's wall clock; subtracting the seconds east gives UTC.
        if (!unshift(val, zoneeast * static_cast<bigint64>(pntick::persecond), val)) throw EXC_FORMAT;
    } else if (!isUTC && hasdate) {
        if (!unshift(val, -timeZone::tzdst_offset, val)) throw EXC_FORMAT;
    }
    // Reached only on success, so a false return or a throw leaves btime unchanged.
    btime = val;
    return true;
}

void datetime::setbtime(ubigint64 ticks) {
    // Stored before the check, so a throw leaves the new value in place.
    btime = ticks;
    brokentime bt;
    if (!tickstocal(ticks, bt)) throw EXC_FORMAT;
}

ubigint64 datetime::tolocbtime() const {
    ubigint64 out;
    // ticks minus tzdst_offset: at UTC+2 the offset is negative, so two hours are added.
    if (!unshift(btime, timeZone::tzdst_offset, out)) throw EXC_FORMAT;
    return out;
}

int datetime::dayofweek(bool useUTC) const {
    ubigint64 t = useUTC ? btime : tolocbtime();
    // Day 0, 1601-01-01, was a Monday, so adding 1 maps it to 1 with 0 for Sunday.
    return static_cast<int>((t / pntick::perday + 1) % 7);
}

pnduration datetime::operator-(const datetime& o) const {
    return pnduration(btime > o.btime ? btime - o.btime : o.btime - btime);
}

datetime datetime::operator+(const pnduration& d) const {
    if (btime == pntick::illegal || d.isillegal()) return datetime(pntick::illegal);
    // Keeps the sum below all ones, as in pnduration's sum.
    if (btime >= pntick::illegal - d.ticks) throw EXC_RANGE;
    return datetime(btime + d.ticks);
}

datetime datetime::operator-(const pnduration& d) const {
    if (btime == pntick::illegal || d.isillegal()) return datetime(pntick::illegal);
    if (d.ticks > btime) throw EXC_RANGE;
    return datetime(btime - d.ticks);
}

char* datetime::toString(char* buffer, int len, bool useUTC, bool nospace, bool inctz, bool localize) const {
    PN_VERIFY(len >= 0);
    // A zero length returns the buffer untouched.
    if (!buffer || len <= 0) return buffer;
    // Zeroed first, so any text that stops short stays terminated.
    memset(buffer, 0, static_cast<size_t>(len));
    const size_t room = static_cast<size_t>(len);
    // The words bypass the length check below, so a short buffer still gets them when they fit.
    if (btime == 0 || btime == pntick::illegal) {
        const char* word = btime == 0 ? "NullValue" : "IllegalValue";
        if (strlen(word) < room) strcpy(buffer, word);
        return buffer;
    }
    ubigint64 shown = btime;
    if (!useUTC && !unshift(btime, timeZone::tzdst_offset, shown)) throw EXC_FORMAT;
    if (len < pntick::imagelen) throw EXC_FORMAT;
    brokentime bt;
    if (!tickstocal(shown, bt)) throw EXC_FORMAT;
    if (localize) {
        // The tm is filled by hand from this calendar rather than by a C library conversion.
        tm t{};
        t.tm_year = bt.year - 1900;
        t.tm_mon = bt.month;
        t.tm_mday = bt.day + 1;
        t.tm_hour = bt.hour;
        t.tm_min = bt.minute;
        t.tm_sec = bt.second;
        t.tm_wday = static_cast<int>((shown / pntick::perday + 1) % 7);
        t.tm_yday = static_cast<int>((shown - yearstart(bt.year)) / pntick::perday);
        // Points into pn_tzname's storage, so it is valid only while pn_tzname is unchanged.
        t.tm_zone = useUTC ? "UTC" : timeZone::pn_tzname.tostr();
        // A local image gets the zone name appended below, not from the
        // locale's format.
        if (uwrapper::ustrftime(buffer, len, &t, inctz && useUTC) == 0) buffer[0] = 0;
    } else if (nospace)
        snprintf(buffer, room, "%04d%02d%02d_%02d%02d%02d", bt.year, bt.month + 1, bt.day + 1, bt.hour, bt.minute,
                 bt.second);
    else
        snprintf(buffer, room, "%04d-%02d-%02d %02d:%02d:%02d", bt.year, bt.month + 1, bt.day + 1, bt.hour, bt.minute,
                 bt.second);
    size_t used = strlen(buffer);
    // Needs room for the separator, at least one character and the terminator; snprintf cuts a
    // longer name to fit.
    if (inctz && used + 2 < room) {
        buffer[used] = nospace ? '-' : ' ';
        snprintf(buffer + used + 1, room - used - 1, "%s", useUTC ? "UTC" : timeZone::pn_tzname.tostr());
    }
    return buffer;
}

ustring datetime::image(bool useUTC, bool localize) const {
    char buf[pntick::imagelen];
    return ustring(toString(buf, sizeof buf, useUTC, false, false, localize));
}

ustring datetime::image(const char* newLocale, bool useUTC) const {
    char buf[pntick::imagelen];
    bool refused;
    {
        // The locale is process-wide: the time lock keeps two switches from
        // restoring each other's setting.
        condscope cs(timemut(), true);
        const char* cur = setlocale(LC_TIME, nullptr);
        // Copied because a later setlocale call may overwrite the text it returned.
        std::string saved = cur ? cur : "C";
        // A null name counts as refused without calling setlocale, so the current locale stays in
        // force.
        refused = !newLocale || !setlocale(LC_TIME, newLocale);
        try {
            toString(buf, sizeof buf, useUTC, false, false, true);
        } catch (...) {
            // Restored before rethrowing, so a failed format does not leave the process in
            // newLocale.
            setlocale(LC_TIME, saved.c_str());
            throw;
        }
        setlocale(LC_TIME, saved.c_str());
    }
    // Told after the time lock is let go: the trace line's own time stamp
    // takes that lock.
    if (refused) debug::msg("Invalid locale setting selected: %s", newLocale ? newLocale : "(null)");
    return ustring(buf);
}

ustring datetime::imageTZ(bool useUTC) const {
    char buf[pntick::imagelen];
    return ustring(toString(buf, sizeof buf, useUTC, false, true, false));
}

ustring datetime::image_nosep(bool useUTC) const {
    char buf[pntick::imagelen];
    return ustring(toString(buf, sizeof buf, useUTC, true, false, false));
}

ustring datetime::image_nosepTZ(bool useUTC) const {
    char buf[pntick::imagelen];
    return ustring(toString(buf, sizeof buf, useUTC, true, true, false));
}

// ---- dates and times of day ------------------------------------------------------
namespace {

// Ticks shown in local time unless useUTC; special values pass unchanged.
ubigint64 displayticks(ubigint64 ticks, bool useUTC) {
    // Passed through unchanged so that the null and illegal words still show.
    if (useUTC || ticks == 0 || ticks == pntick::illegal) return ticks;
    ubigint64 out;
    if (!unshift(ticks, datetime::timeZone::tzdst_offset, out)) throw EXC_FORMAT;
    return out;
}

// The checks the date and time images share. True when bt holds the value to
// format; false when the image is decided already, with result set to it:
// null for a refused buffer, else the buffer holding the null or illegal word.
bool imagevalue(ubigint64 ticks, bool useUTC, char* buffer, int len, brokentime& bt, char*& result) {
    // Runs before the buffer checks, so it can throw even for a null buffer.
    ubigint64 shown = displayticks(ticks, useUTC);
    PN_VERIFY(len >= 0);
    result = nullptr;
    if (!buffer || len < pntick::imagelen) return false;
    result = buffer;
    if (shown == 0 || shown == pntick::illegal) {
        snprintf(buffer, static_cast<size_t>(len), "%s", shown == 0 ? "NullValue" : "IllegalValue");
        return false;
    }
    if (!tickstocal(shown, bt)) throw EXC_FORMAT;
    return true;
}

// Adds the zone offset that turns local wall-clock ticks into UTC.
ubigint64 fromlocal(ubigint64 ticks) {
    ubigint64 out;
    // Throws EXC_RANGE here, where the display path throws EXC_FORMAT.
    if (!unshift(ticks, -datetime::timeZone::tzdst_offset, out)) throw EXC_RANGE;
    return out;
}

}  // namespace

pndate::pndate(unsigned year, unsigned month, unsigned day, bool UTC) : bdate(0) {
    if (month == 0 || day == 0 || !caltoticks(year, static_cast<long>(month) - 1, static_cast<long>(day) - 1, 0, 0, 0, bdate))
        throw EXC_RANGE;
    // Local midnight becomes UTC by adding the offset.
    if (!UTC) bdate = fromlocal(bdate);
}

pndate::pndate(const char* text) : bdate(0) {
    if (!text || !*text) return;
    unsigned y, m, d;
    // Illegal until a full date parses; "24-03-01" is widened to 2024-03-01 by caltoticks.
    bdate = pntick::illegal;
    if (sscanf(text, "%u-%u-%u", &y, &m, &d) != 3 || m == 0 || d == 0) return;
    ubigint64 t;
    if (caltoticks(y, static_cast<long>(m) - 1, static_cast<long>(d) - 1, 0, 0, 0, t)) bdate = t;
}

pndate::pndate(const ustring& text) : pndate(text.tostr()) {}

char* pndate::toString(char* buffer, int len, bool useUTC, bool localize) const {
    brokentime bt;
    char* decided;
    if (!imagevalue(bdate, useUTC, buffer, len, bt, decided)) return decided;
    const size_t room = static_cast<size_t>(len);
    if (localize) {
        tm t{};
        t.tm_year = bt.year - 1900;
        t.tm_mon = bt.month;
        t.tm_mday = bt.day + 1;
        // "%x" is the locale's date form; only year, month and day are set.
        if (strftime(buffer, room, "%x", &t) == 0) buffer[0] = 0;
    } else {
        snprintf(buffer, room, "%04u-%02u-%02u", unsigned(bt.year), unsigned(bt.month + 1), unsigned(bt.day + 1));
    }
    return buffer;
}

ustring pndate::image(bool useUTC, bool localize) const {
    char buf[pntick::imagelen];
    return ustring(toString(buf, sizeof buf, useUTC, localize));
}

pntime::pntime(unsigned hour, unsigned minute, unsigned second, unsigned /*nanosec*/, bool UTC) : btime(0) {
    // Stored on 2000-01-01, so a local time may land on a neighbouring day: 01:00 at UTC+2 becomes
    // 23:00 on 1999-12-31 UTC.
    if (hour > 23 || minute > 59 || second > 59 || !caltoticks(2000, 0, 0, hour, minute, second, btime)) throw EXC_RANGE;
    if (!UTC) btime = fromlocal(btime);
}

pntime::pntime(const char* text) : btime(0) {
    if (!text || !*text) return;
    unsigned h, m, s, ns = 0;
    // A fourth number is read into ns, which the delegated constructor ignores; out-of-range
    // fields throw EXC_RANGE there.
    int n = sscanf(text, "%u:%u:%u%u", &h, &m, &s, &ns);
    if (n != 3 && n != 4) {
        btime = pntick::illegal;
        return;
    }
    *this = pntime(h, m, s, ns, true);
}

char* pntime::toString(char* buffer, int len, bool useUTC) const {
    brokentime bt;
    char* decided;
    if (!imagevalue(btime, useUTC, buffer, len, bt, decided)) return decided;
    const size_t room = static_cast<size_t>(len);
    tm t{};
    // Year 2000, day 1: a plausible date for strftime, which shows only the time through "%X".
    t.tm_year = 100;
    t.tm_mday = 1;
    t.tm_hour = bt.hour;
    t.tm_min = bt.minute;
    t.tm_sec = bt.second;
    if (strftime(buffer, room, "%X", &t) == 0) buffer[0] = 0;
    return buffer;
}

ustring pntime::image(bool useUTC) const {
    char buf[pntick::imagelen];
    return ustring(toString(buf, sizeof buf, useUTC));
}

// ---- posixtime -----------------------------------------------------------------
epoch_t posixtime::now() {
    condscope cs(timemut(), true);
    return static_cast<epoch_t>(::time(nullptr));
}

epoch_t posixtime::mktime(const tm& t) {
    // A copy, so mktime's normalisation never reaches the caller's tm.
    tm copy = t;
    condscope cs(timemut(), true);
    return static_cast<epoch_t>(::mktime(&copy));
}

bool posixtime::localtime(time_t when, tm& t) {
    // Filled into r first so that t stays untouched on failure.
    tm r;
    condscope cs(timemut(), true);
    if (!localtime_r(&when, &r)) return false;
    t = r;
    return true;
}

bool posixtime::gmtime(time_t when, tm& t) {
    tm r;
    condscope cs(timemut(), true);
    if (!gmtime_r(&when, &r)) return false;
    t = r;
    return true;
}

bool posixtime::localtime(tm& t) { return localtime(::time(nullptr), t); }

bool posixtime::gmtime(tm& t) { return gmtime(::time(nullptr), t); }

bool posixtime::strptime(const ustring& text, const char* format, tm& t) {
    condscope cs(timemut(), true);
    time_t now = ::time(nullptr);
    tm r;
    // Seeded with the current UTC time, so the fields the format leaves out keep those values.
    if (!gmtime_r(&now, &r)) return false;
    if (!::strptime(text.tostr(), format, &r)) return false;
    t = r;
    return true;
}

ustring posixtime::asctime(const tm& t) {
    // asctime_r and ctime_r need at least 26 bytes.
    char buf[64];
    condscope cs(timemut(), true);
    if (!asctime_r(&t, buf)) return ustring();
    stripnewline(buf);
    return ustring(buf);
}

ustring posixtime::ctime(time_t when) {
    char buf[64];
    condscope cs(timemut(), true);
    if (!ctime_r(&when, buf)) return ustring();
    stripnewline(buf);
    return ustring(buf);
}

ustring posixtime::localtime(time_t when, ustring& ltzname, int& tz, bool& ldaylight, tm* tx) {
    // Starts empty so that a failed conversion returns an empty text.
    char buf[64] = "";
    condscope cs(timemut(), true);
    tm r;
    if (localtime_r(&when, &r)) {
        if (tx) *tx = r;
        if (asctime_r(&r, buf)) stripnewline(buf);
    }
    // The C library's globals, read under the lock; timezone is seconds west of UTC.
    tz = static_cast<int>(::timezone);
    ldaylight = ::daylight != 0;
    ltzname = ustring(tzname[ldaylight ? 1 : 0]);
    return ustring(buf);
}

void posixtime::tzset() {
    condscope cs(timemut(), true);
    ::tzset();
}

// ---- conversions ---------------------------------------------------------------
unsigned unixtime(const unsigned long& wTime) {
    // Example: pntick::unixepoch ticks give 0; the cast keeps the low 32 bits, so ticks before
    // 1970 wrap.
    return static_cast<unsigned>(wTime / pntick::persecond - pntick::unixepochseconds);
}

// The inverse of unixtime: 0 gives pntick::unixepoch.
unsigned long wintime(unsigned utime) { return static_cast<unsigned long>(utime) * pntick::persecond + pntick::unixepoch; }

// Both arguments are ignored.
ustring getTimeStr(const unsigned long& /*fTime*/, bool /*includeMillisecs*/) { return ustring("unk"); }
