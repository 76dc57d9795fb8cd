// Fuzz target: a progress report's XML read as a session progress record.
// What the record writes must read back and write again to the same
// element: the same names and texts, except that percentages (and the byte
// sum built from them) may move by a rounding step of the printed decimals.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "support/fuzz_text.h"
#include "common/xml/xml_message.h"
#include "pnclient/sessionprogress.h"

namespace {

struct report {
    int utime = 0;
    double bytes = 0;
    ustring file;
};

// Reads a record and writes it again.
xml_messagep rewrite(const xml_messagep& in, report& r) {
    sessionprogress p(in, r.utime, r.bytes, r.file);
    fuzz::require(p.stats_loaded);
    return p.genxml(r.utime, r.bytes, r.file);
}

bool number(const std::string& s, double& d) {
    char tail = 0;
    return std::sscanf(s.c_str(), "%lf%c", &d, &tail) == 1;
}

// Equal texts, or two numbers within a relative rounding error (NaN only
// equals NaN).
bool same(const std::string& a, const std::string& b) {
    if (a == b) return true;
    double x = 0, y = 0;
    if (!number(a, x) || !number(b, y)) return false;
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    if (std::isinf(x) || std::isinf(y)) return x == y;
    return std::fabs(x - y) <= 1e-4 + 1e-9 * std::fmax(std::fabs(x), std::fabs(y));
}

void require_same(const xml_messagep& a, const xml_messagep& b) {
    fuzz::require(fuzz::bytes(a->getcommand()) == fuzz::bytes(b->getcommand()));
    std::set<std::string> names;
    for (const ustring& k : a->keys()) names.insert(fuzz::bytes(k));
    for (const ustring& k : b->keys()) names.insert(fuzz::bytes(k));
    for (const std::string& n : names) {
        const ustring key(n.c_str());
        fuzz::require(a->defined(key) && b->defined(key));
        fuzz::require(same(fuzz::bytes(a->getrawstring(key)), fuzz::bytes(b->getrawstring(key))));
    }
    fuzz::require(a->children.size() == b->children.size());
    for (size_t i = 0; i < a->children.size(); ++i) require_same(a->children[i], b->children[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    xml_messagep in(new xml_message(fuzz::text(data, size), true, true, true, false));
    if (!in->valid()) return 0;
    report first;
    sessionprogress p(in, first.utime, first.bytes, first.file);
    if (!p.stats_loaded) return 0;
    // The first write rounds the totals to whole kilobytes; from then on
    // the element is a fixed point.
    xml_messagep written = p.genxml(first.utime, first.bytes, first.file);
    report second;
    xml_messagep again = rewrite(written, second);
    report third;
    xml_messagep third_text = rewrite(again, third);
    require_same(again, third_text);
    fuzz::require(second.utime == third.utime);
    fuzz::require(fuzz::bytes(second.file) == fuzz::bytes(third.file));
    // The file name comes back as it was given, unless it was unprintable.
    if (first.file.isprintstring()) fuzz::require(fuzz::bytes(first.file) == fuzz::bytes(second.file));
    return 0;
}
