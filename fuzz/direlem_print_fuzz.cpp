// A stored element's name and the caller's hashes reach the printed forms
// as they are. Whatever their bytes, the web and search records keep one
// field a line, and the XML form carries a name it cannot hold as text in
// hexadecimal and at-hex form that read back to the bytes. The first byte
// picks the element's bits; the rest is the name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/records/direlem.h"
#include "common/xml/xml_message.h"
#include "support/fuzz_text.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

size_t lines(const ustring& s) {
    const std::string t(s.tostr(), static_cast<size_t>(s.bytelength()));
    size_t n = 0;
    for (char c : t) n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t bits = data[0];
    const ustring name = fuzz::rawtext(data + 1, size - 1);
    DIRELEM e;
    e.initialize(hashcode("x", 1), 0, 0, 1, 1, static_cast<unsigned char>(bits & 0x39), name);
    upath path(ustring("/d"), upath::kind_unix);
    const bool named = path.push_back(name, upath::elem_entry);
    e.set_fullpath(path);
    const bool internal = (bits & 0x20) != 0;

    const ustring web = e.print(path, true, nullptr, nullptr, true, false, 0);
    check(lines(web) == 7u + (internal ? 1u : 0u));
    e.print(path, true, nullptr, nullptr, false, true, 0);
    const ustring search = e.search_print(path, nullptr, nullptr, name, ustring("h"));
    check(lines(search) == 10u + (internal ? 1u : 0u));
    (void)named;

    xml_messagep x = e.xml(ustring("/d"), true, nullptr, nullptr, nullptr);
    const ustring full = ustring("/d") / name;
    if (x->defined(ustring("bname"))) {
        check(x->getstring(ustring("bname")).equal(full.tohex()));
        check(xml_message::fromathexat(x->getstring(ustring("name")), '@').equal(full));
    } else {
        check(x->getstring(ustring("name")).equal(full));
    }
    // The written element parses back with the same name attribute.
    const ustring image = x->simage(ustring("\n"), false);
    xml_message back(image, true, false, false, false);
    check(back.valid());
    check(back.getstring(ustring("name")).equal(x->getstring(ustring("name"))));
    return 0;
}
