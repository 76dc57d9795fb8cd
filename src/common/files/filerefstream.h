// A small sequential reader and writer over a byte container: an offset that
// advances with each read or append. Strings use it for their buffer-stream
// form; the small fixed-size records of the storage protocol travel in it
// as their little-endian images.
#pragma once

#include <cstddef>

#include "common/files/fileref.h"

class IPADDR;
class safeint;
class tdatacenter;
class tnodeid;
class tstripeid;

class filerefstream {
public:
    // Reads and writes in place over all of `base`'s bytes (a slice of it);
    // nothing is written past its end.
    explicit filerefstream(const fileref& base);
    // Writes into a new growing list with room for `size` bytes.
    explicit filerefstream(size_t size);

    // Copies `size` bytes from the offset into `buf` and advances. Bytes
    // past the end of a fixed buffer read as zeros.
    void read(void* buf, size_t size);
    // Writes `size` bytes at the offset (a list grows to take them) and
    // advances.
    void append(const void* buf, size_t size);

    // ---- fixed-size records ----
    // safeint 4 bytes, IPADDR 18 (the 16 address bytes, then the port in
    // 2), tdatacenter 2, tnodeid 4, tstripeid 8.
    void read(safeint& v);
    void read(IPADDR& v);
    void read(tdatacenter& v);
    void read(tnodeid& v);
    void read(tstripeid& v);
    void append(const safeint& v);
    void append(const IPADDR& v);
    void append(const tdatacenter& v);
    void append(const tnodeid& v);
    void append(const tstripeid& v);

    size_t getoffset() const { return offset; }
    const fileref& getdata() const { return data; }

private:
    fileref data;
    size_t offset;
};
