// Line-oriented XML parser: whatever it reads completely is written and read
// back by it, and the second tree holds the same names, values, texts and
// children. A value can never turn into two attributes on the way.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/files/fileref.h"
#include "common/xml/xml_message.h"
#include "support/fuzz_text.h"

namespace {

// A quote inside an element or attribute name: such names are reported as
// invalid, and the writer cannot quote them, so they are left out of the
// round trip (a name like q" written as '<q" />' reads back as an open tag).
bool quotedname(const ustring& name) { return name.hasChar('"') || name.hasChar('\''); }

// Name, attributes in key order, text and children, as one comparable text;
// false when an element of the tree was not read completely or has a name
// with a quote.
bool canonical(const xml_messagep& m, std::string& out) {
    if (!m->valid() || quotedname(m->getcommand())) return false;
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const ustring& k : m->keys()) {
        if (quotedname(k)) return false;
        attrs.emplace_back(fuzz::bytes(k), fuzz::bytes(m->getrawstring(k)));
    }
    std::sort(attrs.begin(), attrs.end());
    ustring value;
    m->getvalue().getdata(value);
    out += "<" + fuzz::bytes(m->getcommand());
    for (const auto& a : attrs) out += "|" + a.first + "=" + a.second;
    out += ">" + fuzz::bytes(value);
    for (const xml_messagep& child : m->getchildlist("", true))
        if (!canonical(child, out)) return false;
    out += "</>";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ustring in = fuzz::text(data, size);
    xml_messagep first(new xml_message(in, true, true, true, true));
    std::string before;
    if (!canonical(first, before)) return 0;
    ustring written = first->simage("\n", true);
    xml_messagep second(new xml_message(written, true, true, true, true));
    std::string after;
    fuzz::require(canonical(second, after) && after == before);
    return 0;
}
