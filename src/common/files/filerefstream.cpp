/*
 * Moves bytes between a caller's buffers and a fileref at a running offset, either over an
 * existing container or over a new list. The raw read and append check that the offset and size
 * fit the container's 32-bit int interface, then call getslice or setslice. The record overloads
 * copy each value into a fixed-width integer or byte image and go through those two. The offset
 * advances by the full size even when a check fails or there is no data, so a reader and a writer
 * agree on record boundaries.
 */
#include "common/files/filerefstream.h"

#include <cstdint>
#include <cstring>

#include "common/log/debug.h"
#include "common/memory/safeint.h"
#include "common/net/ipaddr.h"
#include "common/storage/tdatacenter.h"
#include "common/storage/tnodeid.h"
#include "common/storage/tstripeid.h"

namespace {

// The records' images are little-endian, which is the host order here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "record images are host-order little-endian");

}  // namespace

filerefstream::filerefstream(const fileref& base) : offset(0) {
    // A window over all of base: reads and writes stay inside its bytes.
    if (!base.isnull()) {
        data.initslice(base, 0, base.size());
    }
}

filerefstream::filerefstream(size_t size) : offset(0) {
    const bool ok = size <= 2147483647;
    PN_VERIFY(size <= 2147483647);
    // A size past INT_MAX fails the verification, and the list starts empty instead.
    data.initlist(ok ? static_cast<int>(size) : 0, true);
}

void filerefstream::read(void* buf, size_t size) {
    const bool ok = offset <= 2147483647 && size <= 2147483647;
    PN_VERIFY(offset <= 2147483647);
    PN_VERIFY(size <= 2147483647);
    if (ok && !data.isnull()) {
        data.getslice(static_cast<int>(offset), static_cast<int>(size), buf);
    } else if (ok && buf != nullptr) {
        // Nothing to read from: the caller still gets defined bytes.
        memset(buf, 0, size);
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

// ---- fixed-size records ----------------------------------------------------------

void filerefstream::read(safeint& v) {
    // Starts at 0, and read zero-fills when there is no data, so v gets 0 from an empty stream.
    int32_t n = 0;
    read(&n, sizeof n);
    v.setunshared(n);
}

void filerefstream::read(IPADDR& v) {
    unsigned char image[IPADDR::packedsize];
    read(image, sizeof image);
    memcpy(v.addr.addr, image, sizeof v.addr.addr);
    uint16_t port;
    // For example, port 8080 (0x1F90) sits after the address bytes as 0x90 then 0x1F.
    memcpy(&port, image + sizeof v.addr.addr, sizeof port);
    v.port = port;
}

void filerefstream::read(tdatacenter& v) {
    uint16_t n = 0;
    read(&n, sizeof n);
    v.datacenter = n;
}

void filerefstream::read(tnodeid& v) {
    uint32_t n = 0;
    read(&n, sizeof n);
    v.nodeid = n;
}

void filerefstream::read(tstripeid& v) {
    uint64_t n = 0;
    read(&n, sizeof n);
    v.stripeid = n;
}

void filerefstream::append(const safeint& v) {
    const int32_t n = v.value();
    append(&n, sizeof n);
}

void filerefstream::append(const IPADDR& v) {
    unsigned char image[IPADDR::packedsize];
    memcpy(image, v.addr.addr, sizeof v.addr.addr);
    // Only the low 16 bits of the port are kept in the image.
    const uint16_t port = static_cast<uint16_t>(v.port);
    memcpy(image + sizeof v.addr.addr, &port, sizeof port);
    append(image, sizeof image);
}

void filerefstream::append(const tdatacenter& v) {
    const uint16_t n = v.datacenter;
    append(&n, sizeof n);
}

void filerefstream::append(const tnodeid& v) {
    const uint32_t n = v.nodeid;
    append(&n, sizeof n);
}

void filerefstream::append(const tstripeid& v) {
    const uint64_t n = v.stripeid;
    append(&n, sizeof n);
}
