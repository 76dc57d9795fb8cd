// Fuzz target: a work order's flag elements applied to the client option
// set under a plug-in number taken from the first byte, and the same bytes
// read as a session ticket argument (plain, signed or Base64).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/app/client_config_flags.h"
#include "common/xml/xml_message.h"

namespace {

class fuzzset : public client_config_flags {
public:
    fuzzset() {
        // Flag files would read whatever path the input names.
        remove(ustring("flagfile"));
    }
    // Option errors would flood the fuzzer's output; the count is enough.
    void error(const ustring&) override { ++errorcount; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int pidnums[] = {0, 1002, 2001, 1054};
    const int pidnum = pidnums[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const xml_messagep doc(new xml_message(ustring(text.c_str()), true, false, false, false));
    if (doc->valid()) {
        fuzzset f;
        f.parsexml(doc->children, pidnum, ustring());
    }

    ustring ticket, hash;
    tsessionid sid = 0;
    client_config_flags::read_ticket(ustring(text.c_str()), ticket, hash, sid, (data[0] & 4) != 0);
    return 0;
}
