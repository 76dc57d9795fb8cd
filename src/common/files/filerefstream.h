// A small sequential reader and writer over a byte container: an offset that
// advances with each read or append. Strings use it for their buffer-stream
// form.
#pragma once

#include <cstddef>

#include "common/files/fileref.h"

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

    size_t getoffset() const { return offset; }
    const fileref& getdata() const { return data; }

private:
    fileref data;
    size_t offset;
};
