// Directory listings from outside: a walker reads entries (listing entries
// of either header, export images) back to back and must always move
// forward and stay inside the buffer; the entry readers asked about each
// position must answer within the buffer; what reads cleanly is written
// again, and from the second writing on the bytes no longer change (MAPI
// elements aside).
#include <cstdint>
#include <cstdlib>

#include "common/files/fileref.h"
#include "common/records/direlem.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

const upath& dir() {
    static const upath d(ustring("/restore"), upath::kind_unix);
    return d;
}

bool layout(DIRELEM& e, fileref& out) {
    out.initlist(256, true);
    return e.dolayout(out, false, true, false, 0, false) && out.size() <= 65000;
}

void readers(const fileref& in, int32_t at) {
    const int64_t size = in.size();
    uint8_t hashcount = 0;
    const int32_t len = DIRELEM::get_direlem_size(in, at, hashcount);
    check(len == -1 || len >= 30);
    const int32_t first = DIRELEM::get_dirrecs_off(in, at);
    check(first == -1 || (first > at && first <= size));
    const uint8_t count = DIRELEM::get_dephash_count(in, at);
    check(static_cast<int>(hashcount) == (count + 1) % 256);
    for (int i = 0; i <= count + 1; ++i) {
        const int32_t hoff = DIRELEM::get_hash_off(in, at, i);
        check(hoff == -1 || (hoff >= 0 && hoff + 20 <= size));
        const hashcode* h = DIRELEM::get_hash_ref(in, at, static_cast<uint8_t>(i));
        if (h != nullptr) {
            const char* p = reinterpret_cast<const char*>(h);
            check(p >= in.start() && p + 20 <= in.start() + size);
            check(*h == DIRELEM::get_hash_ref(in, static_cast<int32_t>(p - in.start())));
        }
    }
    DIRELEM::get_directory_chunker_v(in, at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fileref in;
    in.initmem(data, size);
    int32_t off = 0;
    while (off < in.size()) {
        const int32_t before = off;
        readers(in, before);
        DIRELEM e;
        const bool ok = e.populate(in, off, dir(), false);
        check(off > before && off <= in.size());
        if (!ok) continue;

        fileref first;
        if (!layout(e, first)) continue;
        DIRELEM b;
        int32_t at = 0;
        check(b.populate(first, at, dir(), false) && at == first.size());
        if (e.name().bytelength() > 0 && e.name().bytelength() <= 4095) check(b.name().equal(e.name()));
        check(b.mtime() == e.mtime() && b.file_hash() == e.file_hash() && b.is_atomic() == e.is_atomic());

        // A MAPI element is written with the unix words ahead of its
        // security data and read back with them as part of it: it grows by
        // 12 bytes a round.
        fileref second;
        if (b.is_mapi() || !layout(b, second)) continue;
        DIRELEM c;
        at = 0;
        check(c.populate(second, at, dir(), false) && at == second.size());
        fileref third;
        check(layout(c, third));
        check(third == second);
    }
    return 0;
}
