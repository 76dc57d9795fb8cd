#include "common/files/filerefstream.h"

#include "common/log/debug.h"

filerefstream::filerefstream(const fileref& base) : offset(0) {
    // A window over all of base: reads and writes stay inside its bytes.
    if (!base.isnull()) {
        data.initslice(base, 0, base.size());
    }
}

filerefstream::filerefstream(size_t size) : offset(0) {
    const bool ok = size <= 2147483647;
    PN_VERIFY(size <= 2147483647);
    data.initlist(ok ? static_cast<int>(size) : 0, true);
}

void filerefstream::read(void* buf, size_t size) {
    const bool ok = offset <= 2147483647 && size <= 2147483647;
    PN_VERIFY(offset <= 2147483647);
    PN_VERIFY(size <= 2147483647);
    if (ok && !data.isnull()) {
        data.getslice(static_cast<int>(offset), static_cast<int>(size), buf);
    }
    offset += size;
}

void filerefstream::append(const void* buf, size_t size) {
    const bool ok = offset <= 2147483647 && size <= 2147483647;
    PN_VERIFY(offset <= 2147483647);
    PN_VERIFY(size <= 2147483647);
    if (ok && !data.isnull()) {
        data.setslice(static_cast<int>(offset), static_cast<int>(size), buf);
    }
    offset += size;
}
