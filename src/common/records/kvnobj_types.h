// The storage server's description of one stored object (its stat record):
// what kind of object it is, the file type and the unix stat values.
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/time/datetime.h"

namespace kvnobj_types {

enum kinds {
    none = 0,
    account = 1,
    snapupdir = 2,
    machine = 3,
    snapup = 4,
    normal = 5,
    metadata = 6,
    metadatadir = 7,
    metadatafile = 8,
};

enum filetypes {
    notype = 0,
    regular = 1,
    directory = 2,
    symlink = 3,
    fifo = 4,
    character = 5,
    block = 6,
    socket = 7,
};

// The sections of extra metadata that follow a packed element.
enum metadatakind {
    ntfs_presection = 0,
    ntfs_postsection = 1,
};

// The header of one section: its data length and kind.
struct __attribute__((packed)) metadatahdr {
    univint length;
    unsigned char kind;
};
static_assert(sizeof(metadatahdr) == 5, "stored layout");

struct statrecord {
    kinds kind = none;
    filetypes type = notype;
    epoch_t mtime = 0;
    epoch_t ctime = 0;
    epoch_t atime = 0;
    unsigned char hash[20] = {};  // the content hash's raw bytes
    int64_t size = 0;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t nlink = 0;
    int64_t inode = 0;
    int64_t dev = 0;
    int64_t rdev = 0;
};

}  // namespace kvnobj_types
