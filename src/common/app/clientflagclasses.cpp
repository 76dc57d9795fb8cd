// Option classes of the client option set.
#include "common/app/clientflagclasses.h"

#include <cstring>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/storage/expirepolicy.h"

// ---- outmodflag ----------------------------------------------------------
bool outmodflag::set(const char* value, uflags& owner) {
    // The boolean is parsed first; the option's name then picks the side effect.
    if (!boolflag::set(value, owner)) return false;
    const int on = flag ? 1 : 0;
    if (name == ustring("noinformationals")) {
        // Output levels are inverted: noinformationals on gives info level 0, off gives level 1.
        if (Out) Out->enable(output::SEV_INFO, 1 - on);
    } else if (name == ustring("nowarnings")) {
        if (Out) Out->enable(output::SEV_WARN, 1 - on);
    } else if (name == ustring("nostdout")) {
        if (Out) flag ? Out->disable_stdout() : Out->enable_stdout();
    } else if (name == ustring("showtimestamp")) {
        if (Out) Out->display_stderr_timestamp(flag);
    } else if (name == ustring("debug")) {
        if (DB) DB->messages_on = flag;
        if (Out) {
            Out->enable(output::SEV_DEBUG, on);
            // Debug also raises informationals to level 9.
            if (flag) Out->enable(output::SEV_INFO, 9);
            // Debugging wants every line on disk even if the process dies.
            Out->disable_buffering();
        }
    } else if (name == ustring("quiet")) {
        // Quiet keeps standard messages at level 1 while lowering verbosity to errors, and stops
        // trace messages. Turning it off resets verbosity but does not turn trace messages back
        // on.
        if (flag) {
            if (Out) {
                Out->setVerbosity(output::SEV_ERR);
                Out->enable(output::SEV_STD, 1);
            }
            if (DB) DB->messages_on = false;
        } else if (Out) {
            Out->setVerbosity(output::SEV_STD);
        }
    }
    return true;
}

// ---- verbflag ------------------------------------------------------------
bool verbflag::set(const char* value, uflags& owner) {
    if (!levelflag::set(value, owner)) return false;
    // The parsed level becomes the enable level of the matching severity.
    if (Out) {
        if (name == ustring("verbose"))
            Out->enable(output::SEV_VERBOSE, flag);
        else if (name == ustring("informationals"))
            Out->enable(output::SEV_INFO, flag);
    }
    return true;
}

// ---- logflag -------------------------------------------------------------
bool logflag::set(const char* value, uflags& owner) {
    // A bare --logfile leaves the stored name unchanged; either way informationals are raised to
    // at least level 2.
    if (*value != 0 && !stringflag::set(value, owner)) return false;
    if (Out && !Out->is_enabled(output::SEV_INFO, 2)) Out->enable(output::SEV_INFO, 2);
    return true;
}

// ---- encryptflag ---------------------------------------------------------
bool encryptflag::set(const char* value, uflags& owner) {
    if (!stringflag::set(value, owner)) return false;
    static const char* const exact[] = {"proprietary", "tcp", "ssl", "sslverify", "tls", "tls-sa"};
    // Matching is exact and case-sensitive: "ssl:aes" passes through the prefix check, while "SSL"
    // fails.
    for (const char* w : exact)
        if (strcmp(value, w) == 0) return true;
    if (strncmp(value, "ssl:", 4) == 0 || strncmp(value, "sslverify:", 10) == 0) return true;
    owner.error(ustring::sprintf("\"%s\" is not a valid encryption type.", value));
    return false;
}

// ---- paralleltypeflag ----------------------------------------------------
bool paralleltypeflag::set(const char* value, uflags& owner) {
    // Words are case-sensitive.
    if (strcmp(value, "by-target") == 0) {
        flag = 1;
    } else if (strcmp(value, "by-volume") == 0) {
        flag = 2;
    } else if (strcmp(value, "parallel-off") == 0) {
        flag = 0;
    } else {
        owner.error(ustring::sprintf("\"%s\" is not a valid parallel-type flag.  Choices are \"%s\", \"%s\".", value,
                                     "by-target", "by-volume"));
        return false;
    }
    return true;
}

ustring paralleltypeflag::image() const {
    // Any value other than 1 or 2 shows as parallel-off.
    return ustring(flag == 1 ? "by-target" : flag == 2 ? "by-volume" : "parallel-off");
}

// The current value in brackets, e.g. "[by-volume]".
ustring paralleltypeflag::dfltimage() const { return ustring::sprintf("[%s]", image().tostr()); }

// ---- tristateflag --------------------------------------------------------
tristateflag::tristateflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt)
    : intflag(var, name, desc, helplevel, dflt, 0, 0) {
    units = ustring("N");
}

bool tristateflag::set(const char* value, uflags& owner) {
    // Lowercased first, so "YES" and "Disable" are accepted. An empty value means default (2).
    const ustring text = ustring(value).lower();
    const char* t = text.tostr();
    if (strcmp(t, "disable") == 0 || strcmp(t, "no") == 0) {
        flag = 0;
    } else if (strcmp(t, "enable") == 0 || strcmp(t, "yes") == 0) {
        flag = 1;
    } else if (*t == 0 || strcmp(t, "default") == 0) {
        flag = 2;
    } else {
        owner.error(ustring::sprintf(
            "\"%s\" is not a valid tri-state value.  Choices are \"disable\", \"enable\", \"default\"", t));
        return false;
    }
    return true;
}

ustring tristateflag::image() const {
    switch (flag) {
        case 0: return ustring("disable");
        case 1: return ustring("enable");
        case 2: return ustring("default");
        // Shown for stored values outside 0..2.
        default: return ustring("unknown");
    }
}

ustring tristateflag::dfltimage() const { return ustring::sprintf("[%s]", image().tostr()); }

// ---- periodflag ----------------------------------------------------------
bool periodflag::set(const char* value, uflags& owner) {
    if (*value == 0) {
        owner.error(ustring::sprintf("Value required for '%s' flag.", name.tostr()));
        return false;
    }
    // A plain number goes straight to the numeric base.
    if (ustring(value).isnumericstring()) return longlongflag::set(value, owner);

    const auto bad_period = [&] {
        owner.error(ustring::sprintf(
            "\"%s\" is not a valid period flag.  Choices are DAYS=N, WEEKS=N, MONTHS=N, or YEARS=N", value));
        return false;
    };
    expireperiod::periodtypes type = expireperiod::period_days;
    long count = 0;
    // A negative count would wrap in the unsigned variable.
    if (!expireperiod::parse_period(value, type, count) || count < 0) return bad_period();
    // A zero count stores 0 and reports that no expiration was scheduled.
    if (count == 0) {
        flag = 0;
        if (Out) Out->msg(output::SEV_INFO, "No scheduled expiration was set.");
        return true;
    }
    // For "expires", "WEEKS=3" becomes 21 days and "DAYS=10" becomes 10; months and years are
    // converted to days by calculate_expire_period.
    if (strcmp(name.tostr(), "expires") == 0) {
        if (type == expireperiod::period_days || type == expireperiod::period_weeks) {
            const long days = type == expireperiod::period_weeks ? count * 7 : count;
            return longlongflag::set(ustring::sprintf("%ld", days).tostr(), owner);
        }
        unsigned int days = 0;
        // A period past the calendar is as unusable as a misspelt one.
        if (!expireperiod::calculate_expire_period(type, count, days)) return bad_period();
        flag = days;
        return true;
    }
    // Any other option stores the point in time count periods back.
    ubigint64 when = 0;
    if (!expireperiod::calculate_recent_period(type, count, when)) return bad_period();
    flag = when;
    return true;
}

// ---- expireflag ----------------------------------------------------------
bool expireflag::set(const char* value, uflags& owner) {
    if (*value == 0) {
        owner.error(ustring::sprintf("Value required for '%s' flag.", name.tostr()));
        return false;
    }
    // A bare number is rejected, since a policy needs KIND=STRING pairs.
    if (ustring(value).isnumericstring()) {
        printerr(value, owner);
        return false;
    }
    // Lowercased, then the whole accumulated list is validated, not just this value.
    listflag::set(ustring(value).lower().tostr(), owner);
    if (expirepolicy::validate_policy(flagval)) return true;
    printerr(value, owner);
    return false;
}

void expireflag::printerr(const char* value, uflags& owner) {
    owner.error(ustring::sprintf("\"%s\" is not a valid expire flag.  Choices are \"%s\".", value,
                                 "DAILIES=STRING WEEKLIES=STRING, MONTHLIES=STRING, YEARLIES=STRING, NONE=STRING "
                                 "where STRING=DAYS=N | WEEKS=N | MONTHS=N | YEARS=N"));
}

// ---- ignoreerrorsflag ----------------------------------------------------
bool ignoreerrorsflag::set(const char* value, uflags& owner) {
    // Always succeeds; a non-empty code list is handed to the trace log.
    listflag::set(value, owner);
    if (DB && flagval.size() > 0) DB->enter_ignore_code(flagval);
    return true;
}

// ---- enumflag ------------------------------------------------------------
bool enumflag_base::lookup(const dictionary& dict, const char* value, uflags& owner, int& out) const {
    // The map compares case-blind, so "UTC" finds "utc".
    auto it = dict.find(ustring(value));
    if (it != dict.end()) {
        out = it->second;
        return true;
    }
    if (dict.empty()) {
        owner.error(ustring::sprintf("\"%s\" flag does not accept any values", name.tostr()));
        return false;
    }
    // The words are listed in map order, e.g. "default", "gmt", "local", "utc" for the log zone.
    ustring legal;
    for (const auto& w : dict) {
        if (!legal.isempty()) legal += ", ";
        legal += ustring::sprintf("\"%s\"", w.first.tostr());
    }
    owner.error(ustring::sprintf("\"%s\" is not a valid %s value, legal values are %s", value, name.tostr(),
                                 legal.tostr()));
    return false;
}

// Shared values resolve to the earlier word: value 2 of the zone table shows as "gmt" even when
// "utc" was given.
ustring enumflag_base::word_of(const dictionary& dict, int v) {
    for (const auto& w : dict)
        if (w.second == v) return w.first;
    return ustring();
}

template <>
const enumflag_base::dictionary& enumflag<utar_flags_enums::logformat_type>::dict() {
    static const dictionary d{{ustring("default"), 0}, {ustring("iso"), 1}};
    return d;
}

template <>
const enumflag_base::dictionary& enumflag<utar_flags_enums::logzone_type>::dict() {
    // "gmt" is an alias of "utc"; both store 2.
    static const dictionary d{{ustring("default"), 0}, {ustring("local"), 1}, {ustring("utc"), 2}, {ustring("gmt"), 2}};
    return d;
}
