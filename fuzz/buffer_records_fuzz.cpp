// The fixed-size records of a buffer stream read from any bytes (a
// trailing partial record reads as its bytes and zeros) and appended
// again: the new stream starts with exactly the bytes that were read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/files/filerefstream.h"
#include "common/memory/safeint.h"
#include "common/net/ipaddr.h"
#include "common/storage/tdatacenter.h"
#include "common/storage/tnodeid.h"
#include "common/storage/tstripeid.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref in;
    in.initmem(data, size);
    filerefstream reader(in);
    filerefstream writer(static_cast<size_t>(0));
    while (reader.getoffset() < size) {
        safeint n;
        IPADDR a;
        tdatacenter dc;
        tnodeid node;
        tstripeid stripe;
        reader.read(n);
        writer.append(n);
        reader.read(a);
        writer.append(a);
        reader.read(dc);
        writer.append(dc);
        reader.read(node);
        writer.append(node);
        reader.read(stripe);
        writer.append(stripe);
    }
    check(writer.getoffset() == reader.getoffset());
    const fileref& out = writer.getdata();
    check(static_cast<size_t>(out.size()) >= size);
    check(size == 0 || memcmp(out.start(), data, size) == 0);
    return 0;
}
