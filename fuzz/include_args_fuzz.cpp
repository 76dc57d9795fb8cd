// Include-set arguments from a command line or work order: lines of the
// input are the arguments. Normalising keeps only non-empty, distinct
// texts; a set built from them answers every matcher without fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/records/include.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string in(reinterpret_cast<const char*>(data), size);
    stringlist args;
    size_t at = 0;
    while (at <= in.size() && args.size() < 64) {
        size_t nl = in.find('\n', at);
        if (nl == std::string::npos) nl = in.size();
        args.push_back(ustring(in.data() + at, static_cast<int>(nl - at)));
        at = nl + 1;
    }
    const stringlist original(args);
    bool dedup = true;
    const bool kept = include::inspect_args(args, dedup, false);
    check(!dedup);
    if (kept && original.size() > 0) {
        for (int i = 0; i < args.size(); ++i) {
            check(args[static_cast<size_t>(i)].bytelength() > 0);
            for (int j = 0; j < i; ++j) check(!args[static_cast<size_t>(i)].equal(args[static_cast<size_t>(j)]));
        }
    }

    include set((size & 1) != 0 ? 2 : 0);
    set.init(args, false, nullptr, false, (size & 2) != 0);
    for (int i = 0; i < original.size(); ++i) {
        const upath p(original[static_cast<size_t>(i)], upath::kind_unix);
        int d = 0;
        for (bool isdir : {false, true}) {
            set.exact(p, isdir);
            set.match(p, isdir, d, true);
            set.pathmatch(p, isdir, d, true);
        }
        set.leq(p);
    }
    return 0;
}
