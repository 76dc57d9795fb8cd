// Statistics list images received as bytes: only lists of 12-byte records
// that lie wholly in the input are adopted; folding, merging into a parent,
// renaming and every listing stay inside the list, and an adopted image
// writes back byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/records/statlist.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* in = reinterpret_cast<const char*>(data);
    statlist s(in, size);
    if (!s.isdefined())
        return 0;
    fuzz::require(s.recsize() == statlist::recordsize && s.size() <= size);
    std::vector<char> out(s.size());
    fuzz::require(s.cpyto(out.data()) && std::memcmp(out.data(), in, out.size()) == 0);

    FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        for (unsigned form = 0; form <= LIST_FORM_LIMIT; ++form)
            s.print(sink, form);
        std::fclose(sink);
    }
    char text[64];
    for (unsigned i = 0; i < s.recmax() && i < 16; ++i)
        s.rec(i)->description(text, sizeof text);

    statlist parent(200, statlist::emptystatlistrec);
    parent.addDefaults(1);
    parent.update(s, 0);
    parent.update();

    statlist copy(s);
    copy.chgPresent();
    copy.negate();
    statlist folded(s);
    folded.update();
    folded.setMonth();
    double v = 0;
    folded.getDouble("atb1", v);
    return 0;
}
