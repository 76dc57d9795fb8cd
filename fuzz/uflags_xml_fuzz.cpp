// Fuzz target: XML option elements as a work order or an XML option file
// brings them. Whatever parses as XML has its root's children read as
// <flag name=... value=...> elements into a small option set; the values
// are then listed as work-order elements and read into a second set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/app/uflags.h"
#include "common/xml/xml_message.h"

namespace {

class fuzzflags : public uflags {
public:
    fuzzflags() {
        exit_on_error = false;
        exit_on_help = false;
        // Flag files would read whatever path the input names.
        remove(ustring("flagfile"));
        enter(new intflag(n, "number", "N.", 0, 0, 1, 10), ustring());
        enter(new boolflag(b, "switch", "B.", 0, false), ustring());
        baseflag* v = new levelflag(v_, "verbose", "V.", 0, 0);
        enter(v, ustring());
        enter_alias(v, ustring("v"));
        enter(new stringflag(s, "xname", "X.", 0, ustring()), ustring());
        enter(new hiddenstringflag(h, "password", "P.", 0, ustring()), ustring());
        enter(new listflag(l, "include", "I.", true, 0, ustring("a")), ustring());
    }
    // Option errors would flood the fuzzer's output.
    void output(const ustring&) override {}

    int n = 0, v_ = 0;
    bool b = false;
    ustring s, h;
    stringlist l;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const xml_messagep doc(new xml_message(ustring(text.c_str()), true, false, false, false));
    if (!doc->valid()) return 0;
    fuzzflags f;
    f.parsexml(doc->children);
    const xml_messagep listed = f.printflags_plugin_xml(ustring("flags"), 2, true);
    fuzzflags again;
    again.parsexml(listed->children);
    return 0;
}
