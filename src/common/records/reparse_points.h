// Reparse points: file-system objects that redirect to another path
// (symbolic links, directory junctions, mount points, deduplication and
// single-instance stubs). The Linux file system reports none; elements
// carry them from the platforms that have them.
#pragma once

// The reparse-point types as the backup format stores them. Values 0 to 10
// other than 3, 7, 8 and 9 point at another path. A fixed underlying
// type: stored records carry any number.
enum _Reparse_Type : int {
    REPARSE_USER_SYMLINK_DIR = 0,
    REPARSE_USER_DIR_JUNCTION = 1,
    REPARSE_SYSTEM_DIR_JUNCTION = 2,
    REPARSE_NONE = 3,
    REPARSE_USER_MOUNT_POINT = 4,
    REPARSE_USER_SYMLINK_FILE = 5,
    REPARSE_SYSTEM_SYMLINK_DIR = 6,
    REPARSE_DEDUP = 7,
    REPARSE_DFS = 8,
    REPARSE_SIS = 9,
    REPARSE_CLUSTERSHAREDVOL = 10,
    REPARSE_UNKNOWN_MSFT = 11,
    REPARSE_NON_MSFT = 12,
    REPARSE_UNKNOWN = 13,
};
