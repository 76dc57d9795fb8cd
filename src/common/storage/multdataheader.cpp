// Multi-data message headers.
#include "common/storage/multdataheader.h"

#include <cstring>

// Byte 20 becomes the chunk type as a whole byte, with no masking here.
MSG_MULTDATA_HEADER::MSG_MULTDATA_HEADER(const char* buffer) {
    std::memcpy(hash.data, buffer, sizeof hash.data);
    kind = chunktype(static_cast<unsigned char>(buffer[20]));
    // The size is copied byte by byte because offset 21 is unaligned, and it keeps the buffer's
    // byte order.
    std::memcpy(static_cast<void*>(&size), buffer + 21, sizeof size);
}
