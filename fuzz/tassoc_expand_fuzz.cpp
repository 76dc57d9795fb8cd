// Key-value texts: expand takes any text into a map; flatten writes the map
// and expanding that into a new map gives the same entries, as long as no
// value holds the separator (which flatten cannot carry).
#include <cstdint>
#include <string>

#include "common/containers/assoc.h"
#include "common/files/fileref.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    char sep = (data[0] & 1) != 0 ? '\n' : ';';
    ustring in = fuzz::text(data + 1, size - 1);
    assoc first;
    first.expand(in, sep);

    fileref flat = first.flatten(sep);
    ustring text;
    flat.getdata(text);
    assoc second;
    second.expand(text, sep);
    fuzz::require(second.size() == first.size());
    for (const ustring& k : first.keys()) {
        ustring v = first.lookup(k);
        fuzz::require(second.defined(k));
        fuzz::require(fuzz::bytes(second.lookup(k)) == fuzz::bytes(v));
    }
    return 0;
}
