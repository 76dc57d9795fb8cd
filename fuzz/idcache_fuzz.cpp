// Fuzz target: the id-to-name cache file. Whatever it loads, the saved form
// loads back into the same cache: the same ids with the same names. Ids
// sharing a bucket may change places on a reload, so the saved lines are
// compared as a set, not in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/os/unixid.h"
#include "support/fuzz_text.h"

namespace {

// Never asks the system: the file alone fills it.
class filecache : public associd {
public:
    ustring extern_lookup(int) override { abort(); }
};

// The saved lines, sorted. Every entry's text ends in a newline, so the
// pieces of one entry never mix with those of another.
std::vector<std::string> lines(const fileref& f) {
    ustring u;
    f.getdata(u);
    const std::string text = fuzz::bytes(u);
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    if (from < text.size()) out.push_back(text.substr(from));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref in;
    in.initmem(data, size);
    filecache c;
    if (!c.from_file(in)) abort();
    const fileref saved = c.to_file();
    filecache back;
    back.from_file(saved);
    if (back.size() != c.size() || lines(back.to_file()) != lines(saved)) abort();
    return 0;
}
