// Directory element export images from outside: a walker reads images back
// to back and must always move forward and stay inside the buffer; what
// reads cleanly is written again, and a second round gives the same bytes.
#include <cstdint>
#include <cstdlib>

#include "common/files/fileref.h"
#include "common/records/direlem.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

fileref rewrite(DIRELEM& e) {
    fileref f;
    f.initlist(256, true);
    e.flatten(f, DIRELEM::flatten_nul);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fileref in;
    in.initmem(data, size);
    int offset = 0;
    while (offset < in.size()) {
        const int before = offset;
        DIRELEM e;
        e.zero(false);
        const int r = e.inflate(in, (size & 1) != 0 ? DIRELEM::inflate_ignore_acls : DIRELEM::inflate_nul, offset);
        check(r >= DIRELEM::inflate_result_header_size_small && r <= DIRELEM::inflate_result_cancel_error);
        if (r <= DIRELEM::inflate_result_flatten_size_small || r == DIRELEM::inflate_result_version_error) {
            check(offset == before);
            break;
        }
        check(offset > before && offset <= in.size());
        if (r != DIRELEM::inflate_result_success) continue;

        const fileref first = rewrite(e);
        DIRELEM b;
        b.zero(false);
        int at = 0;
        check(b.inflate(first, DIRELEM::inflate_nul, at) == DIRELEM::inflate_result_success && at == first.size());
        const fileref second = rewrite(b);
        DIRELEM c;
        c.zero(false);
        at = 0;
        check(c.inflate(second, DIRELEM::inflate_nul, at) == DIRELEM::inflate_result_success);
        check(rewrite(c) == second);
        check(b.name().equal(e.name()) && c.mtime() == e.mtime() && c.file_hash() == e.file_hash());
    }
    return 0;
}
