// Fixed-record list images received as bytes: an image is adopted only when
// the whole list lies in the input and within 65535 bytes; an adopted list
// writes back byte for byte, and its extracts, merges, sorts and changes
// keep every access inside its bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/records/listbase.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* in = reinterpret_cast<const char*>(data);
    listbase l(in, size);
    if (!l.isdefined()) {
        listbase again;
        fuzz::require(!again.cpyfrom(in, size) && !again.isdefined());
        return 0;
    }
    fuzz::require(l.size() <= size && l.size() < LIST_MAX_SIZE);
    std::vector<char> out(l.size());
    fuzz::require(l.cpyto(out.data()) && std::memcmp(out.data(), in, out.size()) == 0);

    // The same bytes in place.
    std::vector<char> mine(in, in + size);
    listbase mapped;
    fuzz::require(mapped.map(mine.data(), mine.size()) && mapped.size() == l.size());

    for (unsigned maxRec : {0u, 1u, 3u}) {
        for (bool head : {true, false}) {
            std::vector<char> ex(l.extractSize(maxRec));
            fuzz::require(l.extract(ex.data(), maxRec, head));
            listbase back(ex.data(), ex.size());
            fuzz::require(!back.isdefined() || back.cnt() <= l.cnt());
        }
    }

    const unsigned before = l.cnt();
    l.sort();
    fuzz::require(l.cnt() == before);
    listbase merged(mapped);
    merged.appendlist(l, listfilter());
    merged.flagOp(0, 0, LIST_FLG_OP_AND);
    merged.flagOp(LIST_FLG_USED, merged.recmax() - 1, LIST_FLG_OP_OR);
    merged.empty();
    fuzz::require(merged.cnt() == 0 || !merged.isdefined());

    FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        for (unsigned form = 0; form < LIST_FORM_LIMIT; ++form)
            l.printhead(sink, form, "list", 1.0, "");
        std::fclose(sink);
    }
    return 0;
}
