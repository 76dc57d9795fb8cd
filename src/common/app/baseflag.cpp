/*
 * Implements the option classes declared in the header. Each set() converts the text given for an
 * option and writes the result through the reference it holds to the program's variable; most of
 * them report bad text through owner.error(), return false and leave the variable as it was.
 * dfltimage() and image() turn the variable back into help and echo text, with asterisks for
 * secrets. A process-wide set collects the names of secret options as they are built, so
 * is_password can match them along with a fixed list of password names. Helpers in the anonymous
 * namespace do integer conversion, 64-bit and float text checks, and list joining.
 */
#include "common/app/baseflag.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/app/uflags.h"
#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

// Lower-case names of every hiddenstringflag built in this process. Built
// on first use: option sets are constructed during static initialisation.
struct secretnames {
    // Guards names: hiddenstringflag constructors insert into it and is_password reads it, both
    // under this lock.
    std::mutex mut;
    // Stored lower-cased so is_password matches a name typed in any case; a name registered twice
    // is kept once.
    std::set<std::string> names;
};
secretnames& secrets() {
    // A function-local static is built on first call, so a hiddenstringflag constructed during
    // another file's static initialisation still finds the set ready.
    static secretnames* s = new secretnames;  // never destroyed: options outlive static destruction order
    return *s;
}

// Lowers byte by byte over bytelength() bytes; the unsigned char cast keeps bytes above 127 a
// valid argument for tolower.
std::string lowered(const ustring& s) {
    std::string out(s.tostr(), static_cast<size_t>(s.bytelength()));
    for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// strtol with base 0 that tells whether any digit was read and whether the
// number fits 32 bits.
struct longconv {
    long value = 0;
    bool digits = false;
    bool overflow = false;       // strtol reported ERANGE
    bool representable = false;  // no overflow and within 32 bits
};
longconv convertlong(const char* text) {
    longconv c;
    char* end = nullptr;
    // Cleared first because strtol sets errno only on failure, and a leftover ERANGE would mark
    // good text as overflowing.
    errno = 0;
    c.value = strtol(text, &end, 0);
    // Only the start is checked, not the end: "12abc" reads as 12 with digits true, while "abc"
    // has no digits.
    c.digits = end != text;
    c.overflow = errno == ERANGE;
    // With a 64-bit long, "3000000000" converts without ERANGE but exceeds INT_MAX, so
    // representable is false.
    c.representable = !c.overflow && c.value >= INT_MIN && c.value <= INT_MAX;
    return c;
}

// The numeric-text test of 64-bit options; empty text is reported apart.
bool check64(const char* value, const ustring& name, uflags& owner) {
    if (*value == 0) {
        owner.error(ustring::sprintf("Value required for '%s' flag.", name.tostr()));
        return false;
    }
    if (!ustring(value).isnumericstring()) {
        owner.error(ustring::sprintf("Value '%s' is not a valid number for '%s' flag.", value, name.tostr()));
        return false;
    }
    return true;
}

// Exactly one floating-point number and nothing after it.
bool scanfloat(const char* value, double& out) {
    char extra = 0;
    // The %c picks up any character after the number and makes the count 2: "1.5" gives 1, while
    // "1.5x" and "1.5 " give 2 and empty text gives EOF, all rejected. Leading spaces are skipped
    // by %lf.
    return sscanf(value, "%lf%c", &out, &extra) == 1;
}

// A count of zero or less gives an empty string.
ustring stars(int n) { return n > 0 ? ustring('*', n) : ustring(); }

}  // namespace

// ---- baseflag ------------------------------------------------------------
baseflag::baseflag(const ustring& name, const ustring& desc, int helplevel)
    : helplevel(static_cast<int8_t>(helplevel)), name(name), desc(desc) {}

baseflag::~baseflag() = default;

void baseflag::readenv(const ustring& envname, uflags& owner) {
    // An empty value is skipped so that a variable set to "" does not switch a boolflag on, since
    // boolflag takes empty text as true.
    if (envname.isempty()) return;
    const char* v = getenv(envname.tostr());
    if (v != nullptr && *v != 0) set(v, owner);
}

// ---- boolflag ------------------------------------------------------------
boolflag::boolflag(bool& var, const ustring& name, const ustring& desc, int helplevel, bool dflt)
    : baseflag(name, desc, helplevel), flag(var) {
    // Written at construction, so the variable holds the default before any parsing.
    flag = dflt;
}

bool boolflag::set(const char* value, uflags& owner) {
    // Empty text is the bare switch, with no value after the name, and means true.
    if (*value == 0 || strcasecmp(value, "on") == 0 || strcasecmp(value, "true") == 0) {
        flag = true;
    } else if (strcasecmp(value, "off") == 0 || strcasecmp(value, "false") == 0) {
        flag = false;
    } else {
        owner.error(ustring::sprintf("Invalid boolean value '%s' for '%s' flag", value, name.tostr()));
        return false;
    }
    return true;
}

ustring boolflag::dfltimage() const { return flag ? ustring("[True]") : ustring(); }

ustring boolflag::image() const { return ustring(flag ? "true" : "false"); }

// ---- intflag -------------------------------------------------------------
intflag::intflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt, int minval,
                 int maxval)
    : baseflag(name, desc, helplevel), flag(var), minval(minval), maxval(maxval) {
    units = ustring("N");
    flag = dflt;
}

// Checks run in order: digits, then range, then the 32-bit fit. With minval 1 and maxval 100,
// "0x20" reads as 32 in base 0 and is stored, while "200" is out of range. With maxval 0 the range
// test is skipped, so "5000000000" falls through to the representable check.
bool intflag::set(const char* value, uflags& owner) {
    const longconv c = convertlong(value);
    if (!c.digits) {
        owner.error(ustring::sprintf("Value '%s' is not a valid number for '%s' flag.", value, name.tostr()));
        return false;
    }
    if (maxval != 0 && (c.value < minval || c.value > maxval)) {
        owner.error(ustring::sprintf("Value %s is out of range (%d..%d) for '%s' flag.", value, minval, maxval,
                                     name.tostr()));
        return false;
    }
    if (!c.representable) {
        owner.error(ustring::sprintf("Value %s for '%s' flag can't be represented on this computer (%d..%d).", value,
                                     name.tostr(), INT_MIN, INT_MAX));
        return false;
    }
    // The cast cannot change the value because representable confirmed it lies within
    // INT_MIN..INT_MAX.
    flag = static_cast<int>(c.value);
    return true;
}

// A zero value shows no default in help.
ustring intflag::dfltimage() const { return flag != 0 ? ustring::sprintf("[%d]", flag) : ustring(); }

ustring intflag::image() const { return ustring::sprintf("%d", flag); }

// ---- levelflag -----------------------------------------------------------
levelflag::levelflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt)
    : intflag(var, name, desc, helplevel, dflt, 0, 0) {
    units = ustring();
}

bool levelflag::set(const char* value, uflags& owner) {
    // With a value it is a plain intflag with no range, since maxval is 0; bare, it counts: from
    // 0, three bare settings leave 3.
    if (*value != 0) return intflag::set(value, owner);
    ++flag;
    return true;
}

// ---- debugflag -----------------------------------------------------------
debugflag::debugflag(int& var, const ustring& name, const ustring& desc, int helplevel, int dflt)
    : intflag(var, name, desc, helplevel, dflt, 0, 0) {}

// Parts without digits are skipped and do not use up the replacing first part. For a mask of 1,
// "6+8" replaces it with 6 and ORs in 8, giving 14; "+6+8" ORs both into 1, giving 15.
bool debugflag::set(const char* value, uflags&) {
    // A leading plus makes the first part OR in as well.
    bool adding = *value == '+';
    if (adding) ++value;
    const stringlist parts = ustring(value).split('+', false, false);
    for (int i = 0; i < parts.size(); ++i) {
        const longconv c = convertlong(parts[static_cast<size_t>(i)].tostr());
        // An overflowing part ends the setting: what follows it is not trusted.
        if (c.overflow) break;
        if (!c.digits) continue;
        const int bits = static_cast<int>(c.value);
        if (adding) {
            flag |= bits;
        } else {
            flag = bits;
            // After the first accepted part, every later part is ORed in.
            adding = true;
        }
    }
    return true;
}

// ---- longlongflag --------------------------------------------------------
longlongflag::longlongflag(uint64_t& var, const ustring& name, const ustring& desc, int helplevel, uint64_t dflt)
    : baseflag(name, desc, helplevel), flag(var) {
    units = ustring("N");
    flag = dflt;
}

bool longlongflag::set(const char* value, uflags& owner) {
    // check64 rejects empty and non-numeric text first; the result of strtoull itself is not
    // inspected.
    if (!check64(value, name, owner)) return false;
    // Base 0 accepts "0x" hex and leading-zero octal, whereas biglongflag reads base 10.
    flag = strtoull(value, nullptr, 0);
    return true;
}

ustring longlongflag::dfltimage() const {
    return flag != 0 ? ustring::sprintf("[%lu]", static_cast<unsigned long>(flag)) : ustring();
}

ustring longlongflag::image() const { return ustring::sprintf("%lu", static_cast<unsigned long>(flag)); }

// ---- biglongflag ---------------------------------------------------------
biglongflag::biglongflag(int64_t& var, const ustring& name, const ustring& desc, int helplevel, int64_t dflt)
    : baseflag(name, desc, helplevel), flag(var) {
    units = ustring("N");
    flag = dflt;
}

bool biglongflag::set(const char* value, uflags& owner) {
    if (!check64(value, name, owner)) return false;
    flag = strtoll(value, nullptr, 10);
    return true;
}

// Plain digits with no brackets, unlike the other types.
ustring biglongflag::dfltimage() const { return flag != 0 ? image() : ustring(); }

ustring biglongflag::image() const { return ustring::sprintf("%ld", static_cast<long>(flag)); }

// ---- floatflag and doubleflag --------------------------------------------
floatflag::floatflag(float& var, const ustring& name, const ustring& desc, int helplevel, float dflt)
    : baseflag(name, desc, helplevel), flag(var) {
    units = ustring("N");
    flag = dflt;
}

bool floatflag::set(const char* value, uflags& owner) {
    double d = 0;
    // The whole text must be one number, as scanfloat requires.
    if (!scanfloat(value, d)) {
        owner.error(ustring::sprintf("Invalid floating point value '%s' for '%s' flag", value, name.tostr()));
        return false;
    }
    flag = static_cast<float>(d);
    return true;
}

ustring floatflag::dfltimage() const { return flag != 0 ? ustring::sprintf("[%.0f]", flag) : ustring(); }

// Printed with no fractional digits, so 2.75 shows as "3".
ustring floatflag::image() const { return ustring::sprintf("%.0f", flag); }

doubleflag::doubleflag(double& var, const ustring& name, const ustring& desc, int helplevel, double dflt)
    : baseflag(name, desc, helplevel), flag(var) {
    units = ustring("N");
    flag = dflt;
}

bool doubleflag::set(const char* value, uflags& owner) {
    double d = 0;
    if (!scanfloat(value, d)) {
        owner.error(ustring::sprintf("Invalid floating point value '%s' for '%s' flag", value, name.tostr()));
        return false;
    }
    flag = d;
    return true;
}

// Three decimals in brackets, so 0.5 shows as "[0.500]".
ustring doubleflag::dfltimage() const { return flag != 0 ? ustring::sprintf("[%.3f]", flag) : ustring(); }

ustring doubleflag::image() const {
    const bool small = flag >= INT_MIN && flag <= INT_MAX;
    // The range test comes before the cast to long, so the cast is taken only for values that fit.
    // For example, 2.5 gives "2.500", 3.0 gives "3", and 1e12 skips the test and gives
    // "1000000000000".
    if (small && flag != static_cast<double>(static_cast<long>(flag))) return ustring::sprintf("%.3f", flag);
    return ustring::sprintf("%.0f", flag);
}

// ---- stringflag family ---------------------------------------------------
const char stringflag::hidden_default[] = "\x0a\x0c\x03\x04";

stringflag::stringflag(ustring& var, const ustring& name, const ustring& desc, int helplevel, const ustring& dflt)
    : baseflag(name, desc, helplevel), flag(var) {
    units = ustring("NAME");
    flag = dflt;
}

bool stringflag::set(const char* value, uflags&) {
    // Stored exactly as given, with no checks.
    flag = ustring(value);
    return true;
}

ustring stringflag::dfltimage() const {
    // A variable still holding hidden_default, or an empty one, shows no default in help.
    if (flag.isempty() || strcmp(flag.tostr(), hidden_default) == 0) return ustring();
    return ustring::sprintf("[%s]", flag.tostr());
}

stringnflag::stringnflag(ustring& var, const ustring& name, const ustring& desc, int helplevel, const ustring& dflt,
                         int maxchars)
    : stringflag(var, name, desc, helplevel, dflt), maxchars(maxchars) {}

bool stringnflag::set(const char* value, uflags&) {
    const int len = static_cast<int>(strlen(value));
    // A maxchars of zero or less means no limit. With 4, "abcdef" stores "abcd" and warns about
    // its 6 characters; the cut counts bytes, and the warning is skipped when Out is null.
    if (maxchars > 0 && len > maxchars) {
        flag = ustring(value, maxchars);
        if (Out != nullptr) {
            Out->msg(output::SEV_WARN, "Flag --%s=\"%s\" (%d characters) exceeds maximum length of %d, truncated.",
                     name.tostr(), value, len, maxchars);
        }
    } else {
        flag = ustring(value);
    }
    return true;
}

hiddenstringflag::hiddenstringflag(ustring& var, const ustring& name, const ustring& desc, int helplevel,
                                   const ustring& dflt)
    : stringflag(var, name, desc, helplevel, dflt) {
    // Registers the lower-cased name under the lock, so is_password recognises it later.
    secretnames& s = secrets();
    std::lock_guard<std::mutex> g(s.mut);
    s.names.insert(lowered(name));
}

ustring hiddenstringflag::dfltimage() const {
    if (flag.isempty()) return ustring();
    // One asterisk per byte, capped at 16: "abc" gives "[***]", and a 40-byte secret gives 16
    // asterisks.
    return ustring::sprintf("[%s]", stars(flag.bytelength() < 16 ? flag.bytelength() : 16).tostr());
}

// Always 16 asterisks for a non-empty value, so echoes do not reveal its length.
ustring hiddenstringflag::image() const { return flag.isempty() ? ustring() : stars(16); }

bool hiddenstringflag::is_password(const ustring& name) {
    if (name.isempty()) return false;
    const char* s = name.tostr();
    // strrchr finds the last ']', so for "[a][b]pswd" only "pswd" is compared.
    const char* bracket = strrchr(s, ']');
    if (bracket != nullptr) {
        s = bracket + 1;
    } else if (s[0] == '-' && name.bytelength() > 3) {
        s += 2;
    }
    static const char* const passwordnames[] = {"password", "pswd", "ap", "dstpassword", "dstpswd", "dstap"};
    bool found = false;
    for (const char* p : passwordnames) {
        if (strcasecmp(s, p) == 0) found = true;
    }
    // The registry is locked and searched only when the fixed list has no match.
    if (!found) {
        secretnames& sn = secrets();
        std::lock_guard<std::mutex> g(sn.mut);
        found = sn.names.count(lowered(ustring(s))) != 0;
    }
    // The log line shows the option name, never its value.
    if (found) debug::msg("check password flag hiddenstringflag::is_password flag=%s is password, hide it.", name.tostr());
    return found;
}

pathflag::pathflag(ustring& var, const ustring& name, const ustring& desc, int helplevel, const ustring& dflt)
    : stringflag(var, name, desc, helplevel, dflt) {}

bool pathflag::set(const char* value, uflags&) {
    flag = ustring(value).fix_dirseps(true);
    return true;
}

// ---- lists ---------------------------------------------------------------
void listflag::appendsplit(stringlist& list, const ustring& text, bool comma_delimited) {
    // Without comma_delimited the whole text, commas included, becomes one element.
    if (!comma_delimited) {
        list.push_back(text);
        return;
    }
    const stringlist pieces = text.split_obey_quotes(',', false, false);
    for (int i = 0; i < pieces.size(); ++i) {
        // Each piece loses surrounding spaces, then a matching pair of outer quotes if it is
        // longer than two bytes: " 'a,b' " gives a,b, the comma kept because the split obeys
        // quotes, while "" stays as two quote characters.
        ustring p = pieces[static_cast<size_t>(i)].strip(ustring::STRIP_BOTH, ' ');
        const char q = p.first();
        if (p.bytelength() > 2 && (q == '"' || q == '\'') && p.last() == q) {
            p = p.substr(1, static_cast<size_t>(p.bytelength() - 2));
        }
        list.push_back(p);
    }
}

namespace {
// Joins with commas; an empty list gives an empty string.
ustring joined(const stringlist& l) { return l.size() == 0 ? ustring() : l.image(',', static_cast<size_t>(l.size())); }
}  // namespace

listflag::listflag(stringlist& var, const ustring& name, const ustring& desc, bool comma_delimited, int helplevel,
                   const ustring& dflt)
    : baseflag(name, desc, helplevel), flagval(var), comma_delimited(comma_delimited) {
    units = ustring("STRING");
    // The default is pushed as one element even when comma_delimited, and it stays first because
    // set only appends.
    if (!dflt.isempty()) flagval.push_back(dflt);
}

bool listflag::set(const char* value, uflags&) {
    appendsplit(flagval, ustring(value), comma_delimited);
    return true;
}

ustring listflag::dfltimage() const {
    return flagval.size() == 0 ? ustring() : ustring::sprintf("[%s]", joined(flagval).tostr());
}

ustring listflag::image() const { return joined(flagval); }

singlelistflag::singlelistflag(stringlist& var, const ustring& name, const ustring& desc, bool comma_delimited,
                               int helplevel, const ustring& dflt)
    : baseflag(name, desc, helplevel), default_value(dflt), flagval(var), comma_delimited(comma_delimited) {
    units = ustring("STRING");
    // Unlike listflag, the default is split as a setting would be.
    if (!default_value.isempty()) add2list(default_value);
}

singlelistflag::~singlelistflag() = default;

void singlelistflag::add2list(const ustring& text) { listflag::appendsplit(flagval, text, comma_delimited); }

bool singlelistflag::set(const char* value, uflags&) {
    // Each setting rebuilds the list from the default: with default "a", the settings "b" then "c"
    // leave [a, c].
    flagval.clear();
    if (!default_value.isempty()) add2list(default_value);
    add2list(ustring(value));
    return true;
}

ustring singlelistflag::dfltimage() const {
    return flagval.size() == 0 ? ustring() : ustring::sprintf("[%s]", joined(flagval).tostr());
}

ustring singlelistflag::image() const { return joined(flagval); }

// ---- obsoleteflag --------------------------------------------------------
obsoleteflag::obsoleteflag(const ustring& name, const ustring& desc, int helplevel)
    : baseflag(name, desc, helplevel) {}

// Returns true so that parsing carries on past the retired option.
bool obsoleteflag::set(const char*, uflags&) {
    if (Out != nullptr) {
        Out->msg(output::SEV_INFO, "The flag --%s is no longer supported and will be ignored.", name.tostr());
    }
    return true;
}
