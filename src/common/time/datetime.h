// Time types: points in time, dates, times of day and durations, all in
// ticks of 100 ns counted from 1601-01-01 00:00:00 UTC, with the system's
// own calendar (no C library calls for the calendar), a parser for date and
// time texts and the display forms used in logs and control messages.
//
// Tick conventions shared by every type here: 0 is unset ("NullValue"),
// all ones is illegal ("IllegalValue"). Calendar: Gregorian from 1601 with
// one extra rule, a year divisible by 4000 is not a leap year; valid years
// are 1601 to 60000.
//
// The local zone (offset and name) is read once at start-up and never
// refreshed. posixtime puts every C library time call behind one mutex.
//
// Errors are thrown as datetimeerror values.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

// Unix seconds, 32 bits.
typedef unsigned int epoch_t;

// ---- errors ----------------------------------------------------------------
enum datetimeerror {
    EXC_RANGE = 0,   // a field out of range
    EXC_FORMAT = 1,  // a value that cannot be converted or shown
};

// ---- constants ---------------------------------------------------------------
namespace pntick {
constexpr ubigint64 persecond = 10000000UL;
constexpr ubigint64 perday = 864000000000UL;
// 1970-01-01 00:00:00 UTC.
constexpr ubigint64 unixepoch = 116444736000000000UL;
constexpr ubigint64 unixepochseconds = 11644473600UL;
constexpr ubigint64 illegal = ~0UL;
// Size of the display buffer that every image form uses.
constexpr int imagelen = 224;
}  // namespace pntick

class pndate;
class pntime;

// ---- durations ---------------------------------------------------------------
class pnduration {
public:
    pnduration() : ticks(0) {}
    explicit pnduration(ubigint64 t) : ticks(t) {}
    // (hour*3600 + minute*60 + second) seconds plus nanosec/100 ticks.
    // Throws EXC_RANGE when the length does not fit in the tick count.
    pnduration(unsigned hour, unsigned minute, unsigned second, unsigned nanosec);
    // "h", "h:m" or "h:m:s". An empty or null text or any other count of
    // numbers makes the value illegal and throws EXC_RANGE.
    explicit pnduration(const char* text);
    // As above, but illegal instead of throwing; illegal for an empty text.
    explicit pnduration(const ustring& text);

    // Whole days; ok false (and 0) for the illegal value.
    ubigint64 inDays(bool& ok) const;
    // Whole seconds.
    ubigint64 seconds() const { return ticks / pntick::persecond; }
    ubigint64 toticks() const { return ticks; }
    bool isillegal() const { return ticks == pntick::illegal; }

    // useDays: "%u %02u:%02u:%02u" (days, hours 0-23, ...), else
    // "%02u:%02u:%02u" with total hours; "IllegalValue" for the illegal
    // value. Null for a null buffer or len below 224.
    char* toString(char* buffer, int len, bool useDays) const;
    ustring toString(bool useDays) const { return image(useDays); }
    ustring image(bool useDays) const;

    bool operator==(const pnduration& o) const { return ticks == o.ticks; }
    bool operator!=(const pnduration& o) const { return ticks != o.ticks; }
    bool operator>(const pnduration& o) const { return ticks > o.ticks; }
    bool operator<(const pnduration& o) const { return ticks < o.ticks; }

    ubigint64 ticks;  // all ones = illegal
};

// Sum and difference; an illegal operand gives the illegal value. Throws
// EXC_RANGE when the result leaves the tick range (a negative difference).
pnduration operator+(const pnduration& a, const pnduration& b);
pnduration operator-(const pnduration& a, const pnduration& b);

// ---- points in time ------------------------------------------------------------
class datetime {
public:
    // The process's local zone, read when constructed: TzDst at start-up.
    // Building another instance reads the zone again (after a change of TZ).
    class timeZone {
    public:
        timeZone();
        // Minus the local zone's offset from UTC, in ticks: positive west of
        // Greenwich, negative east.
        static bigint64 tzdst_offset;
        // The daylight-saving name when it was in effect, else the standard
        // name.
        static ustring pn_tzname;
    };
    static timeZone TzDst;

    // ---- construction ----
    // The current time in whole seconds; EXC_FORMAT when the clock fails.
    datetime();
    // Unix seconds.
    explicit datetime(epoch_t unix_time);
    // Unix seconds when is_unix_time, else ticks.
    explicit datetime(ubigint64 value, bool is_unix_time = false);
    // The calendar day of date and the time of day of time, both in UTC.
    // EXC_FORMAT when either cannot be broken down, EXC_RANGE when the
    // result is out of range.
    datetime(const pndate& date, const pntime& time);
    // "NullValue" gives 0, "IllegalValue" all ones (any letter case);
    // otherwise 0 with the text applied in UTC; unreadable text: all ones.
    explicit datetime(const ustring& text);

    // ---- parsing ----
    // Sets the fields that the text names ("2024-01-15", "03-15", "2024-02",
    // "10:30", "10:30:00", joined by blanks or 'T') and keeps the others.
    // isUTC false reads the text as local time. A trailing zone designator
    // after a time ("Z", "+hh:mm", "-hhmm", "+hh") is honoured: the text is
    // then read in that zone whatever isUTC says, and a malformed designator
    // is refused. Returns false for an unreadable text (the value is then
    // unchanged); throws EXC_FORMAT when the result would fall below 0.
    bool apply(const ustring& text, bool isUTC);
    bool utarformat(const char* text) { return apply(ustring(text), false); }
    // The older name of utarformat, kept for callers written against it.
    bool oldutarformat(const char* text) { return utarformat(text); }

    // ---- ticks ----
    // Stores the ticks, then throws EXC_FORMAT when they form no calendar
    // date (the value stays stored).
    void setbtime(ubigint64 ticks);
    ubigint64 tobtime() const { return btime; }
    // Local wall-clock ticks; EXC_FORMAT when they would fall below 0.
    ubigint64 tolocbtime() const;
    // 0 = Sunday ... 6 = Saturday, of the local wall clock unless useUTC.
    int dayofweek(bool useUTC) const;

    // ---- comparison and arithmetic ----
    bool after(const datetime& o) const { return btime > o.btime; }
    bool before(const datetime& o) const { return btime < o.btime; }
    bool operator>(const datetime& o) const { return btime > o.btime; }
    bool operator<(const datetime& o) const { return btime < o.btime; }
    bool operator>=(const datetime& o) const { return btime >= o.btime; }
    bool operator<=(const datetime& o) const { return btime <= o.btime; }
    bool operator==(const datetime& o) const { return btime == o.btime; }
    bool operator!=(const datetime& o) const { return btime != o.btime; }
    // The distance between the two, in either direction.
    pnduration operator-(const datetime& o) const;
    // Moved by a duration; an illegal operand gives the illegal value.
    // EXC_RANGE when the result leaves the tick range.
    datetime operator+(const pnduration& d) const;
    datetime operator-(const pnduration& d) const;

    // ---- display ----
    // "%04d-%02d-%02d %02d:%02d:%02d" in UTC or local time, or with
    // localize the locale's date-and-time form.
    ustring image(bool useUTC, bool localize) const;
    // The locale's form with the time-formatting locale switched to
    // newLocale for the call; a refused locale is logged and the current
    // one used.
    ustring image(const char* newLocale, bool useUTC) const;
    // As image, then a blank and the zone name ("UTC" for UTC).
    ustring imageTZ(bool useUTC) const;
    // "%04d%02d%02d_%02d%02d%02d".
    ustring image_nosep(bool useUTC) const;
    // As image_nosep, then '-' and the zone name.
    ustring image_nosepTZ(bool useUTC) const;
    // The formatter behind the image forms. Returns buffer; "NullValue" for
    // 0, "IllegalValue" for all ones (each only if it fits). EXC_FORMAT when
    // len is below 224 or when the ticks form no date.
    char* toString(char* buffer, int len, bool useUTC, bool nospace, bool inctz, bool localize) const;

private:
    ubigint64 btime;  // UTC ticks
};

// ---- dates and times of day ------------------------------------------------------
class pndate {
public:
    pndate() : bdate(0) {}
    explicit pndate(ubigint64 ticks) : bdate(ticks) {}
    // Month and day count from 1. The day's midnight, local unless UTC.
    // EXC_RANGE for month or day 0 or a date outside the calendar.
    pndate(unsigned year, unsigned month, unsigned day, bool UTC);
    // "%u-%u-%u": the UTC midnight; 0 for an empty text; all ones for
    // anything else (no exception).
    explicit pndate(const char* text);
    explicit pndate(const ustring& text);

    // "%04u-%02u-%02u", or the locale's date with localize; local unless
    // useUTC. Null for a null buffer or len below 224.
    char* toString(char* buffer, int len, bool useUTC, bool localize) const;
    ustring image(bool useUTC, bool localize) const;
    ustring toString(bool useUTC) const { return image(useUTC, false); }

    bool operator==(const pndate& o) const { return bdate == o.bdate; }
    bool operator>(const pndate& o) const { return bdate > o.bdate; }

    ubigint64 bdate;
};

class pntime {
public:
    pntime() : btime(0) {}
    explicit pntime(ubigint64 ticks) : btime(ticks) {}
    // That time of day on 2000-01-01 (nanoseconds are not kept), local
    // unless UTC. EXC_RANGE for hour > 23, minute or second > 59.
    pntime(unsigned hour, unsigned minute, unsigned second, unsigned nanosec, bool UTC);
    // "h:m:s" (a fourth number is nanoseconds) in UTC; 0 for an empty text,
    // all ones for another count of numbers; EXC_RANGE as above.
    explicit pntime(const char* text);
    explicit pntime(const ustring& text) : pntime(text.tostr()) {}

    // The locale's time of day; local unless useUTC.
    char* toString(char* buffer, int len, bool useUTC) const;
    ustring image(bool useUTC) const;

    ubigint64 btime;
};

// ---- the C library's time calls, serialised ----------------------------------------
// Every call runs under one process-wide mutex and copies its result out
// before the mutex is released.
class posixtime {
public:
    static epoch_t now();
    static epoch_t time() { return now(); }
    static epoch_t mktime(const tm& t);
    // Fill t; false when the time cannot be converted (t is then untouched).
    static bool localtime(time_t when, tm& t);
    static bool gmtime(time_t when, tm& t);
    static bool localtime(tm& t);
    static bool gmtime(tm& t);
    // Parses text over the current UTC time; on success copies the result
    // into t and returns true, else leaves t alone.
    static bool strptime(const ustring& text, const char* format, tm& t);
    // The C library texts without their line end.
    static ustring asctime(const tm& t);
    static ustring ctime(time_t when);
    // asctime of the local time; timezone: seconds west of UTC; ldaylight:
    // the zone has daylight-saving rules; ltzname: its daylight-saving name
    // when it has them, else its standard name.
    static ustring localtime(time_t when, ustring& ltzname, int& timezone, bool& ldaylight, tm* tx);
    // Reads TZ again.
    static void tzset();
};

// ---- conversions between ticks and 32-bit Unix seconds -----------------------------
// Ticks to Unix seconds, modulo 2^32.
unsigned unixtime(const unsigned long& wTime);
// Unix seconds to ticks.
unsigned long wintime(unsigned utime);
// Always "unk".
ustring getTimeStr(const unsigned long& fTime, bool includeMillisecs);
