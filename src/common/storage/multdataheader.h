// The 23-byte header in front of each piece of a multi-data storage-server
// message: the piece's hash, its chunk type and its size.
// Threads: a plain value.
#pragma once

#include "common/containers/univtypes.h"
#include "common/files/hashcode.h"
#include "common/storage/chunktype.h"

class MSG_MULTDATA_HEADER {
public:
    static constexpr int bytes = 23;

    // Zero hash, encrypted kind, size 0.
    MSG_MULTDATA_HEADER() : hash(hashcode::zero), size(0) {}
    // From the 23 bytes at buffer: the hash from bytes 0 to 19, the kind
    // from the low four bits of byte 20, the size from bytes 21 and 22
    // (little-endian). REQUIRES: buffer holds 23 bytes.
    explicit MSG_MULTDATA_HEADER(const char* buffer);

    hashcode hash;
    chunktype kind;
    univuns16 size;
};

static_assert(sizeof(MSG_MULTDATA_HEADER) == MSG_MULTDATA_HEADER::bytes, "a multi-data header is 23 bytes");
