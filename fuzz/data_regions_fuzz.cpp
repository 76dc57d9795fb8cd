// Packed region lists come from directory records read off the storage
// server: any bytes either refuse cleanly, leaving the list as it was, or
// give a list that packs back to exactly the same bytes; the range queries
// must answer for any list that reads.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/files/data_regions.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref buf;
    buf.initmem(data, size);
    const data_regions::endoffsets_t before = {{data_regions::stub, 7}};
    data_regions::endoffsets_t list = before;
    if (!data_regions::inflate(buf, list)) {
        check(list == before);
        return 0;
    }
    const fileref again = data_regions::flatten(list);
    check(again.size() == static_cast<int>(size));
    check(size == 0 || std::memcmp(again.start(), data, size) == 0);

    fileoffset s = 0;
    fileoffset e = 0;
    for (int k = 0; k <= 6; ++k) {
        data_regions::findrange(list, static_cast<data_regions::section_t>(k), k % 2 == 0, s, e);
        data_regions::rangesize(list, static_cast<data_regions::section_t>(k), k % 2 != 0);
    }
    data_regions::offattrsrange(list, s, e);
    data_regions::image_endoffsets(list);
    return 0;
}
