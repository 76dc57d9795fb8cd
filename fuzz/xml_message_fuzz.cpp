// XML message reader and writer: whatever parses is written and read back,
// and the second tree must hold the same names, values, texts and children.
// Bytes may differ: entries sharing a hash bucket are listed newest first, so
// a rewrite can swap them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

namespace {

std::string text_of(const ustring& s) { return std::string(s.tostr(), static_cast<size_t>(s.bytelength())); }

// Name, attributes in key order, text and children, as one comparable text.
std::string canonical(const xml_messagep& m) {
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const ustring& k : m->keys()) attrs.emplace_back(text_of(k), text_of(m->getrawstring(k)));
    std::sort(attrs.begin(), attrs.end());
    ustring value;
    m->getvalue().getdata(value);
    std::string out = "<" + text_of(m->getcommand());
    for (const auto& a : attrs) out += "|" + a.first + "=" + a.second;
    out += ">" + text_of(value);
    for (const xml_messagep& child : m->getchildlist("", true)) out += canonical(child);
    return out + "</>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader works on NUL-terminated text: an inner NUL ends the input.
    std::string in(reinterpret_cast<const char*>(data), size);
    xml_messagep first(new xml_message(ustring(in.c_str()), true, true, true, false));
    if (!first->valid()) return 0;
    std::string written = text_of(first->simage("", false));
    xml_messagep second(new xml_message(ustring(written.c_str()), true, true, true, false));
    if (canonical(second) != canonical(first)) std::abort();
    return 0;
}
