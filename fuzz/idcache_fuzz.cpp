// Fuzz target: the id-to-name cache file. Whatever it loads, the saved form
// loads back into the same cache and saves again byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/os/unixid.h"

namespace {

// Never asks the system: the file alone fills it.
class filecache : public associd {
public:
    ustring extern_lookup(int) override { abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref in;
    in.initmem(data, size);
    filecache c;
    if (!c.from_file(in)) abort();
    const fileref saved = c.to_file();
    filecache back;
    back.from_file(saved);
    if (back.size() != c.size() || !(back.to_file() == saved)) abort();
    return 0;
}
