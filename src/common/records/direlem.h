// Directory elements: the metadata record of one file-system object as the
// backup format keeps it (name, full path, modification time, sizes,
// attribute bits, kind and unix stat data), and the static tests of
// whether a path names an existing object, regular file or directory.
//
// An element is a counted object; it belongs to one thread at a time. The
// static tests keep no state and may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "common/memory/countptr.h"
#include "common/records/dirrec.h"
#include "common/time/datetime.h"
#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/files/upath.h"
#include "common/strings/ustring.h"

class DIRELEM : public countptr {
public:
    // ---- path tests (one system call, no message, errno not kept) ----
    // The path names anything, a dangling symbolic link included (lstat).
    static bool queryexists(const upath& path);
    // The path names a regular file, links followed (stat).
    static bool queryfileexists(const upath& path);
    // The path names a directory; a symbolic link to one counts only with
    // follow_symlink.
    static bool querydirectoryexists(const upath& path, bool follow_symlink);

    // ---- construction ----
    // Examines the path (stat with follow_symlink, else lstat) and fills
    // the element from it; has_error() tells whether that failed.
    DIRELEM(const upath& path, bool mapielem, bool follow_symlink);
    DIRELEM(const DIRELEM&) = delete;
    DIRELEM& operator=(const DIRELEM&) = delete;
    ~DIRELEM() override;

    // ---- getters ----
    // The path could not be examined (it is absent, or a dangling link
    // followed).
    bool has_error() const { return error; }
    // Modification time in seconds since 1970-01-01 UTC.
    epoch_t mtime() const { return base_mtime; }
    bool is_directory() const { return (base_attr & attr_directory) != 0; }
    bool is_symlink() const { return (base_attr & attr_symlink) != 0; }
    // Files are never stored encrypted on this platform.
    bool is_encrypted() const { return false; }
    // The Windows archive attribute; carried, never set on this platform.
    bool is_archiveattrset() const { return archiveattrset; }
    int64_t file_size() const { return nominalsize; }
    upath fullpath() const { return full_file_path_name; }

    // ---- extended times ----
    // The change and access times (seconds since 1970) and the time flag;
    // false when the element has none. With bit 0x200 of debug word 15 all
    // three are 0 and the result is true.
    bool get_ext_times(epoch_t& ctime, epoch_t& atime, unsigned& tflag) const;
    // Modification, change and access time in 100-ns ticks since
    // 1601-01-01 UTC, converted from the extended times; false when there
    // are none or the modification time is 0 (outputs 0).
    bool get_ext64_times(unsigned long& mtime, unsigned long& ctime, unsigned long& atime) const;
    // Stores the change time, the access time (0 for a directory unless
    // bit 0x8000 of debug word 15, or always 0 with bit 0x4000) and the
    // flag; nothing with bit 0x200.
    void set_ext_times(epoch_t ctime, epoch_t atime, unsigned tflag);

    // ---- implementation record ----
    // Unix stat data, what the platform adds and the extension records,
    // owned by the element.
    class direlemimpl {
    public:
        // Appends the record; another of the same kind stays (callers that
        // want one per kind look first).
        void adddirrec(const dirrecref& r) { reclist.push_back(r); }
        // The first record of `kind`, or a null handle.
        dirrecref finddirrec(int kind) const;
        // Removes every record of `kind`.
        void deldirrec(int kind);

        dirreclist reclist;
        UNIXDIRELEM unixreg;
        UNIXSPDIRELEM unixsp;
        uint32_t attr = 0;  // the platform's attribute word
        fileref security;   // security data; empty when there is none

        PN_POOLED_ALLOC_TAG(direlemimpl, "direlemimpl")
    };

private:
    // The typed record accessors reach the element's records.
    friend class dirrec_packbase;

    // base_attr bits.
    enum {
        attr_readonly = 0x01,
        attr_symlink = 0x08,
        attr_directory = 0x10,
        attr_skip = 0x40,
        attr_extended = 0x80,
    };

    // Fills the element from a stat buffer; always true.
    bool initialize(const struct stat& buf, bool quick);
    // Examines full_file_path_name; false when that failed or is not wanted.
    bool initialize(bool quick, bool follow_symlink);

    epoch_t base_mtime = 0;
    uint8_t base_attr = 0;
    uint8_t kind = 1;
    int64_t computedsize = 0;
    ustring file_name;
    upath full_file_path_name;
    bool elem_is_mapi = false;
    bool attr_set = false;
    bool archiveattrset = false;
    bool error = false;
    bool bstdin = false;
    direlemimpl* impl;
    int64_t nominalsize = 0;
    // The extended-times record: change and access time and a flag word.
    struct {
        bool present = false;
        epoch_t ctime = 0;
        epoch_t atime = 0;
        unsigned tflag = 0;
    } ext_times;

    PN_POOLED_ALLOC(DIRELEM)
};
