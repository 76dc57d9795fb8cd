// File-system classification: whether a tree walk that reaches a mount
// point backs up the file system mounted there. A table of file-system
// types, each with a mount status, is filled from the built-in rows and the
// user's force and ignore lists (enter_rules); one scan of the mount table
// records per mount point its device, type, options and status, counts the
// used files and bytes of what will be backed up and writes every decision
// to the trace log's mount-point record (load_system_mount_descriptions);
// do_mount_point then decides for a path on a device. Small utilities
// beside: free and total bytes of a file system, the type or options of a
// device, attribute bits as hexadecimal text.
//
// The mount table is outside text: its paths are only stat'ed, never
// opened, and a mount point that cannot be examined is recorded and
// skipped.
//
// Threads: the maps lock themselves per operation. avoidlist (shared by
// every instance) and the mount-point record are not locked: one thread
// scans.
#pragma once

#include <cstdint>
#include <map>

#include "common/containers/assoc.h"
#include "common/containers/tassoc.h"
#include "common/containers/univtypes.h"
#include "common/files/upath.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class include;

// A text whose equality and order compare byte for byte (a plain ustring
// ignores letter case): mount points differing in case are different.
class csustring : public ustring {
public:
    csustring() = default;
    csustring(const ustring& s) : ustring(s) {}
    bool operator==(const csustring& o) const { return equal(o); }
    bool operator<(const csustring& o) const { return lessthan(o); }
};

class file_system_info {
public:
    // ---- types ----
    // Above 4 the mount point is backed up; 0 to 4 it is skipped.
    enum mount_status {
        DEFAULT_IGNORE = 0,
        EXPLICIT_IGNORE = 1,
        IGNORE_NETWORK = 2,
        IGNORE_ALL_OTHERS = 3,
        UNKNOWN_IGNORE = 4,
        DEFAULT_BACKUP = 5,
        EXPLICIT_BACKUP = 6,
        UNKNOWN_OKAY = 7,
    };

    // ---- construction ----
    file_system_info();
    ~file_system_info() = default;
    file_system_info(const file_system_info&) = delete;
    file_system_info& operator=(const file_system_info&) = delete;

    // ---- rules and scan ----
    // Fills the type table: the built-in rows by the two switches, then the
    // forced types, then the ignored ones (a later entry wins). True.
    bool enter_rules(bool network_ok, bool single_device, const stringlist& fs_force, const stringlist& fs_ignore);
    // Reads the mount table once: every mount point that is forced, a
    // target of the include set or of a backed-up type is examined and
    // recorded; the others go to avoidlist. numfiles and numbytes grow by
    // what the backed-up file systems hold.
    void load_system_mount_descriptions(bool force, bool unknown_devices_ok_, univint& numfiles, univdbl& numbytes,
                                        include* targets);
    // True to back up the file system on devnum mounted at path; fstype
    // and reason tell why.
    bool do_mount_point(int devnum, const upath& path, ustring& fstype, ustring& reason);
    // Enters or replaces one row of the type table.
    void set_mount_status(const char* file_system_type, mount_status status);
    // Appends the decision line to the mount-point record.
    void record_mount_decision(const ustring& path, const ustring& fstype, const ustring& reason);

    // ---- queries ----
    // The type recorded for the device; empty when none.
    ustring devnum_to_fs_type(int devnum) const;
    // The type recorded for the device of the path; empty when the path
    // cannot be stat'ed or the device is not recorded.
    ustring path_to_fs_type(const ustring& path) const;
    // The device's mount options hold the option "mand".
    bool is_mandlock_enabled(int devnum) const;
    // The path is an avoided mount point or lies below one, the nearest
    // mount point above it deciding.
    bool avoid_mount(const upath& path) const;
    // The status the last scans gave the mount point; false when none did.
    bool mount_point_status(const ustring& path, mount_status& status) const;
    // The type's row; false when the type has none.
    bool type_status(const ustring& fstype, mount_status& status) const;

    static const char* status_to_str(int status);
    static const char* reason_str(int status);

    // ---- utilities ----
    // statvfs: block size times free blocks, or times all blocks; -1 when
    // statvfs fails.
    static int64_t getfreebytes(const upath& path);
    static int64_t gettotalbytes(const upath& path);
    // Lower-case hexadecimal without prefix.
    static ustring StringForFileAttrs(uint32_t attrs);
    // Nothing to do on this platform.
    static void unlimit_filesize() {}

    // ---- test seam ----
    // The mount table read by the scan; empty (the default): "/proc/mounts",
    // else "/etc/mtab".
    static void set_mount_table_path(const ustring& path);

    // ---- state ----
    bool unknown_devices_ok = false;
    assoc device_id_to_fs_type;
    assoc device_id_to_mntopts;
    assoc fs_type_status;
    tassoc<ustring, mount_status> todokind;

    // Mount points the scans will not examine, shared by every instance.
    static std::map<csustring, int> avoidlist;

    PN_POOLED_ALLOC_TAG(file_system_info, "file_system_info")

private:
    static ustring mount_table_path;
};
