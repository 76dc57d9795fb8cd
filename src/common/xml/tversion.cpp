/*
 * Reads and writes version texts of the form major.minor.patch-build, optionally followed by
 * '_'-separated pieces: a beta "B<n>", a hotfix "HF<n>" and an alphanumeric identifier, in that
 * order. parse() accepts the whole text or nothing, so a rejected text leaves the version it had,
 * which after construction is all zero. Equality compares every field, while ordering compares
 * only major, minor, patch, build and beta. release_verstr maps a release enum to a fixed text
 * from a table.
 */
#include "common/xml/tversion.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const release_texts[] = {
    "x.x.x-x",   "6.0.0-0",   "6.1.0-0",   "7.0.0-0",   "7.1.0-0",   "7.2.0-0",
    "6.0.100-0", "6.1.100-0", "7.0.100-0", "7.1.100-0", "7.2.100-0", "x.x.x-x",
};

// The pieces of text between seps, empty ones included.
std::vector<std::string> splitall(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool isdigits(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A non-empty run of decimal digits no greater than max.
bool checkval(const std::string& s, uint64_t max, uint64_t& value) {
    if (!isdigits(s)) {
        return false;
    }
    uint64_t v = 0;
    for (const char c : s) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > max) {
            return false;
        }
    }
    value = v;
    return true;
}

// piece is prefix followed by a non-empty run of digits: value is their number
// when it is at most max.
bool modifier(const std::string& piece, const char* prefix, uint64_t max, bool& ismodifier, uint64_t& value) {
    const size_t n = std::strlen(prefix);
    ismodifier = piece.compare(0, n, prefix) == 0 && isdigits(piece.substr(n));
    return ismodifier && checkval(piece.substr(n), max, value);
}

bool isidentifier(const std::string& s) {
    // Alphanumerics only, from 1 to tversion::idlength characters. '-', '.' and '_' are refused.
    if (s.empty() || s.size() > tversion::idlength) {
        return false;
    }
    for (const char c : s) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) {
            return false;
        }
    }
    return true;
}

}  // namespace

const tversion tversion::MIN_PELLORAN_SERVER_VERSION(ustring("7.0.0-0"));
const tversion tversion::MIN_TAVRIN_SERVER_VERSION(ustring("7.1.0-0"));
const tversion tversion::MIN_OMBLET_SERVER_VERSION(ustring("7.3.0-0"));
const tversion tversion::MIN_CRESSA_SERVER_VERSION(ustring("7.5.0-0"));
const tversion tversion::MIN_PELLORAN_CLIENT_VERSION(ustring("7.0.100-0"));
const tversion tversion::MIN_TAVRIN_CLIENT_VERSION(ustring("7.1.100-0"));
const tversion tversion::MIN_OMBLET_CLIENT_VERSION(ustring("7.3.100-0"));
const tversion tversion::MIN_CRESSA_CLIENT_VERSION(ustring("7.5.100-0"));

tversion::tversion() : tversion(0, 0, 0, 0) {}

tversion::tversion(uint16_t major, uint16_t minor, uint16_t patch, uint16_t build)
    : majorv(major), minorv(minor), patchv(patch), buildv(build), betav(0), hotfixv(0) {
    std::memset(idv, 0, sizeof(idv));
}

tversion::tversion(const ustring& text) : tversion() { parse(text); }

// strnlen keeps the read inside idv even when no zero byte ends it.
ustring tversion::id() const { return ustring(std::string(idv, strnlen(idv, sizeof(idv)))); }

// Requires a nonzero build and a nonzero major or minor: "0.0.5-1" and "1.0.0-0" are both not
// valid.
bool tversion::isvalid() const { return (majorv != 0 || minorv != 0) && buildv != 0; }

tversion tversion::truncate() const { return tversion(majorv, minorv, patchv, buildv); }

ustring tversion::truncatedimage() const {
    return ustring::sprintf("%hu.%hu.%hu-%hu", majorv.val, minorv.val, patchv.val, buildv.val);
}

ustring tversion::image() const {
    ustring r = truncatedimage();
    if (betav != 0) {
        r += ustring::sprintf("_B%hu", betav.val);
    }
    if (hotfixv != 0) {
        // The hotfix is 32 bits wide, unlike the other 16-bit fields, so it is printed with %u.
        r += ustring::sprintf("_HF%u", hotfixv.val);
    }
    if (idv[0] != '\0') {
        r = r + "_" + id();
    }
    return r;
}

bool tversion::operator==(const tversion& other) const {
    return majorv == other.majorv && minorv == other.minorv && patchv == other.patchv && buildv == other.buildv &&
           betav == other.betav && hotfixv == other.hotfixv && std::strncmp(idv, other.idv, sizeof(idv)) == 0;
}

// Compares lexicographically over the five fields. Hotfix and identifier are ignored, so
// "7.0.0-1_HF2" and "7.0.0-1_HF3" are neither less than each other nor equal.
bool tversion::operator<(const tversion& other) const {
    const uint16_t mine[] = {majorv, minorv, patchv, buildv, betav};
    const uint16_t theirs[] = {other.majorv, other.minorv, other.patchv, other.buildv, other.betav};
    for (size_t i = 0; i < sizeof(mine) / sizeof(mine[0]); ++i) {
        if (mine[i] != theirs[i]) {
            return mine[i] < theirs[i];
        }
    }
    return false;
}

ustring tversion::release_verstr(release_ver rel) {
    const int i = static_cast<int>(rel);
    // Any value outside the range from wendrip_server to noxley_client falls back to entry 0 of
    // the table.
    return ustring(release_texts[(i >= wendrip_server && i <= noxley_client) ? i : 0]);
}

void tversion::parse(const ustring& text) {
    if (text.isempty()) {
        return;
    }
    // "7.1.0-12_B3_HF4_abc" splits into "7.1.0-12", "B3", "HF4" and "abc". More than four pieces
    // cannot be valid, since at most one beta, one hotfix and one identifier may follow.
    const std::vector<std::string> pieces = splitall(std::string(text.tostr(), static_cast<size_t>(text.bytelength())), '_');
    if (pieces.size() > 4) {
        return;
    }
    const std::vector<std::string> numbers = splitall(pieces[0], '-');
    if (numbers.size() != 2) {
        return;
    }
    const std::vector<std::string> mmp = splitall(numbers[0], '.');
    if (mmp.size() != 3) {
        return;
    }
    uint64_t major = 0, minor = 0, patch = 0, build = 0;
    if (!checkval(mmp[0], 65535, major) || !checkval(mmp[1], 65535, minor) || !checkval(mmp[2], 65535, patch) ||
        !checkval(numbers[1], 65535, build)) {
        return;
    }

    uint64_t beta = 0, hotfix = 0;
    std::string ident;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        bool isbeta = false, ishotfix = false;
        uint64_t value = 0;
        const bool betaok = modifier(piece, "B", 65535, isbeta, value);
        if (isbeta) {
            // A beta must be nonzero and unique, and must come before any hotfix or identifier. A
            // hotfix must in turn come before the identifier.
            if (!betaok || value == 0 || beta != 0 || hotfix != 0 || !ident.empty()) {
                return;
            }
            beta = value;
            continue;
        }
        const bool hotfixok = modifier(piece, "HF", 4294967295u, ishotfix, value);
        if (ishotfix) {
            if (!hotfixok || value == 0 || hotfix != 0 || !ident.empty()) {
                return;
            }
            hotfix = value;
            continue;
        }
        if (!ident.empty() || !isidentifier(piece)) {
            return;
        }
        ident = piece;
    }

    // Fields are written only after every piece has been accepted. This is what makes a rejected
    // text leave the object unchanged.
    majorv = static_cast<uint16_t>(major);
    minorv = static_cast<uint16_t>(minor);
    patchv = static_cast<uint16_t>(patch);
    buildv = static_cast<uint16_t>(build);
    betav = static_cast<uint16_t>(beta);
    hotfixv = static_cast<uint32_t>(hotfix);
    // The old identifier is cleared first, so a shorter identifier leaves no trailing bytes of the
    // old one.
    std::memset(idv, 0, sizeof(idv));
    std::memcpy(idv, ident.data(), ident.size());
}
