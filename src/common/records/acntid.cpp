// Account ids and block references.
#include "common/records/acntid.h"

#include <cstring>

#include "common/log/output.h"

namespace {

// n bytes of s from off; empty for n = 0 (substr reads 0 as "to the end").
ustring part(const ustring& s, int off, int n) {
    // A negative count is treated like 0, so a computed length that goes below zero yields an
    // empty text instead of reaching substr.
    if (n <= 0)
        return ustring();
    return s.substr(static_cast<size_t>(off), static_cast<size_t>(n));
}

// Warnings are dropped when no output sink is set; they never stop the caller.
void warn(const char* fmt, const ustring& value) {
    if (Out != nullptr)
        Out->msg(SEV_WARN, fmt, value.tostr());
}

// Reports a path that leads out of the authorisation domain, naming both; nothing is written when
// Out is null.
void outside(const ustring& path, const ustring& ad) {
    if (Out != nullptr)
        Out->msg(SEV_ERR, "Specified account (%s) does not fall within the current authorization domain (%s).",
                 path.tostr(), ad.tostr());
}

// True when a component of the "/"-separated path is "." or "..".
bool hasdotcomponent(const ustring& path) {
    const char* s = path.tostr();
    const int n = path.bytelength();
    int start = 0;
    // The loop runs to i == n so that the last component, which has no '/' after it, is checked
    // too. Empty components from a leading or doubled '/' have length 0 and never match. Example
    // "/a/../b": at i = 5 the component from 3 has length 2 and is "..", so the result is true.
    for (int i = 0; i <= n; ++i) {
        if (i < n && s[i] != '/')
            continue;
        const int len = i - start;
        if ((len == 1 && s[start] == '.') || (len == 2 && s[start] == '.' && s[start + 1] == '.'))
            return true;
        start = i + 1;
    }
    return false;
}

// The same in every program that reads or writes long references: changing
// it makes every stored long reference unreadable.
const char refcheckprefix[] = "refchk1";
const char refprefix[] = "ref{";
// "ref{" (4 bytes), 40 hash digits and "}": 4 + 40 + 1 = 45.
constexpr int shortreflen = 45;
// Index of the long form's closing "}": 4 + 40 hash digits + 8 check digits = 52.
constexpr int longrefclose = 52;

// The 8 check digits of a hash's 40-digit lower-case image.
ustring checkdigits(const ustring& image) {
    ustring text = ustring(refcheckprefix) + image;
    // The check digits are the first 8 characters of the image of the hash of "refchk1" followed
    // by the 40-digit image.
    return part(hashcode(text.tostr(), static_cast<unsigned long>(text.bytelength())).image(), 0, 8);
}

}  // namespace

acntid::acntid(const ustring& text) : id(text.stdseparators()) {}

bool acntid::extract(ustring& user, ustring& domain, ustring& homeacnt) const {
    // Normalised copies of the option values, kept to compare with what the id yields.
    const ustring inuser = user.stdseparators();
    const ustring indomain = domain.stdseparators();
    const ustring inhome = homeacnt.stdseparators();
    // An empty id leaves all three arguments unchanged.
    if (id.isempty())
        return false;

    ustring newuser, newdomain = indomain, newhome = inhome;
    const int at = id.find(0, '@');
    // Without '@' the whole id is the user name, and the domain and home account come from the
    // options, or from the defaults when the options are empty.
    if (at < 0) {
        newuser = id;
        if (newdomain.isempty())
            newdomain = "default";
        if (newhome.isempty())
            newhome = "/";
    } else {
        newuser = part(id, 0, at);
        const ustring rest = id.substr(static_cast<size_t>(at) + 1);
        const int slash = rest.find(0, '/');
        if (slash < 0) {
            newdomain = rest;
            newhome = "/";
        } else if (slash == 0) {
            newdomain = "default";
            newhome = rest;
        } else {
            newdomain = part(rest, 0, slash);
            newhome = rest.substr(static_cast<size_t>(slash));
        }
    }

    if (!inuser.isempty() && !inuser.equal(newuser))
        warn("Both --id and --username have been specified.  Using \"%s\" for username", newuser);
    if (!indomain.isempty() && !indomain.equal(newdomain))
        warn("Both --id and --domain have been specified.  Using \"%s\" for domain", newdomain);
    if (!inhome.isempty() && !inhome.equal(newhome))
        warn("Both --id and --homeacnt have been specified.  Using \"%s\" for homeacnt", newhome);

    user = newuser;
    // "bob@" leaves an empty domain after the split, which becomes "default" here.
    domain = newdomain.isempty() ? ustring("default") : newdomain;
    homeacnt = newhome;
    return true;
}

bool acntid::mkrelative(ustring& ad, ustring& path) const {
    ad = ad.stdseparators();
    path = path.stdseparators();
    if (ad.first() == '/')
        ad = ad.substr(1);
    // shown is the path without its leading '/'; it is used in messages and as the base of the
    // relative result.
    const bool absolute = path.first() == '/';
    const ustring shown = absolute ? path.substr(1) : path;
    // A "." or ".." would let an account path that begins with the domain
    // lead out of it once the server resolves it.
    if (hasdotcomponent(path)) {
        // Relative paths are rejected here too, before the early return below.
        outside(shown, ad);
        return false;
    }
    if (!absolute)
        return true;

    const int n = ad.bytelength();
    // An empty domain ("" or "/") contains every absolute path; only the leading '/' is dropped.
    if (n == 0) {
        path = shown;
        return true;
    }
    const char* p = shown.tostr();
    const int plen = shown.bytelength();
    // The domain must be a byte-exact, case-sensitive prefix that ends at a component boundary.
    // With ad "sales": "/sales/web" passes; "/salesx" fails at p[5] = 'x'; "/sal" is too short.
    if (plen < n || std::memcmp(p, ad.tostr(), static_cast<size_t>(n)) != 0 || (plen > n && p[n] != '/')) {
        outside(shown, ad);
        return false;
    }
    // "sales/web" gives "web", while "sales" or "sales/" gives an empty path.
    path = plen > n + 1 ? shown.substr(static_cast<size_t>(n) + 1) : ustring();
    return true;
}

bool acntid::hasblkref(const ustring& text) {
    const int n = text.bytelength();
    // The prefix test is case-sensitive (memcmp). Even "ref{}" passes, so callers need the length
    // checks of the two parsers.
    return n > 4 && std::memcmp(text.tostr(), refprefix, 4) == 0 && text.last() == '}';
}

hashcode acntid::blkref2hash(const ustring& text) {
    if (text.bytelength() != shortreflen || !hasblkref(text))
        return hashcode::empty;
    return hashcode(part(text, 4, 40));
}

ustring acntid::hash2blkref(const hashcode& hash) { return ustring::sprintf("ref{%s}", hash.image().tostr()); }

hashcode acntid::longblkref2hash(const ustring& text) {
    // Requiring more than 52 bytes makes s[52] readable below.
    if (text.bytelength() <= longrefclose)
        return hashcode::empty;
    const char* s = text.tostr();
    // The prefix is compared as ustrings, so case is ignored, unlike in hasblkref.
    if (part(text, 0, 4) != ustring(refprefix) || s[longrefclose] != '}')
        return hashcode::empty;
    const ustring digits = part(text, 4, 40);
    const ustring check = part(text, 44, 8);
    if (!digits.ishexstring() || !check.ishexstring())
        return hashcode::empty;
    const hashcode hash(digits);
    // The check is computed from the hash's own image rather than from the text as typed, so a
    // reference typed in upper case still verifies.
    if (checkdigits(hash.image()) != check)  // ustring's == ignores case
        return hashcode::empty;
    return hash;
}

ustring acntid::hash2longblkref(const hashcode& hash) {
    const ustring image = hash.image();
    // The result is 53 bytes and longblkref2hash reads it back.
    return ustring::sprintf("ref{%s%s}", image.tostr(), checkdigits(image).tostr());
}
