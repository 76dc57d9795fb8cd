// POSIX file access: the system's handle to one open file.
//
// Copies of a `file` share one counted fileimpl, which owns the descriptor;
// closing or re-opening through one handle does so for all of them, and the
// last handle closes the descriptor. Transfers and size changes run under
// one retry rule (at most three attempts, retrydelay apart); a final failure
// throws unix_exception with the error number of the failed call.
//
// Beside the transfers: per-descriptor I/O statistics (filestats.h),
// memory mapping with access advice, and the extent map of a file on XFS.
//
// Threads: handles may be copied between threads (the count is atomic).
// Positional reads and writes take no lock; seek, appends without O_APPEND
// and the length bookkeeping do not either, so threads sharing one file
// must not mix them. Only a gathered write holds the file's mutex, because
// it positions the shared offset. All map() calls of the process are
// serialised by one mutex.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"

class fileref;

// A byte position or length in a container or file: a signed 64-bit value
// that converts to and from plain integers, with checked narrowing to the
// 32-bit and 16-bit fields that older interfaces and records still use.
class fileoffset {
public:
    static const fileoffset unknown;  // -1
    static const fileoffset zero;     // 0

    constexpr fileoffset() : offset(0) {}
    constexpr fileoffset(int64_t v) : offset(v) {}
    constexpr operator int64_t() const { return offset; }

    // The decimal text of the value.
    ustring image() const;
    // The value as a 32-bit quantity. A value above 0xFFFFFFFF is refused:
    // a failed verification, the trace "fileoffset problem" with a
    // backtrace, and 0xFFFFFFFF, which every 32-bit range check rejects
    // (as an int it reads -1), instead of its low 32 bits.
    uint32_t ivalue() const;
    // The value for 16-bit use; above 0xFFFF refused the same way (0xFFFF).
    uint16_t svalue() const;
    // Quotients; a divisor below 1 fails a verification and gives 0.
    fileoffset operator/(long value) const;
    fileoffset operator/(int value) const { return *this / static_cast<long>(value); }
    fileoffset operator/(const fileoffset& other) const;

    int64_t offset;
};

inline const fileoffset fileoffset::unknown{-1};
inline const fileoffset fileoffset::zero{0};

// The shared state of all handles of one open file.
class fileimpl : public countptr {
public:
    fileimpl() : mut(false) {}
    ~fileimpl() override;
    fileimpl(const fileimpl&) = delete;
    fileimpl& operator=(const fileimpl&) = delete;

    int fd = -1;            // -1: not open (descriptor 0 is a valid file)
    int openflags = 0;      // flags of the last open/create, without O_CREAT
    ustring openname;       // name given to open/create; empty when wrapped
    int64_t maxoffset = 0;  // highest offset known: size at open, raised by writes
    bool appending = false; // O_APPEND is in openflags
    // Held around the positioning and the writes of a gathered write, which
    // use the descriptor's shared position.
    mtex mut;

    PN_POOLED_ALLOC(fileimpl)
};

class file {
public:
    // ---- types ----
    // Copy of the system's stat record; times in whole seconds.
    struct statbuf {
        uint64_t sb_dev = 0;
        uint64_t sb_ino = 0;
        unsigned sb_mode = 0;
        uint64_t sb_nlink = 0;
        unsigned sb_uid = 0;
        unsigned sb_gid = 0;
        uint64_t sb_rdev = 0;
        uint64_t sb_size = 0;
        uint64_t sb_blksize = 0;
        uint64_t sb_blocks = 0;
        int64_t sb_atime = 0;
        int64_t sb_mtime = 0;
        int64_t sb_ctime = 0;

        // Block device only (a character device is not one).
        bool isdevice() const { return S_ISBLK(sb_mode); }
        bool isdirectory() const { return S_ISDIR(sb_mode); }
        bool isregular() const { return S_ISREG(sb_mode); }
        bool issymlink() const { return S_ISLNK(sb_mode); }
        // "[dev=.. ino=.. mode=.. ... ctime=..]" for trace lines.
        ustring image() const;
        // Fills the record from the system's.
        void from(const struct stat& st);
    };

    // An exclusive flock on an open file for the life of the scope. A lock
    // that cannot be taken is traced and leaves `good` false.
    class flockscope {
    public:
        explicit flockscope(file& f);
        ~flockscope();
        flockscope(const flockscope&) = delete;
        flockscope& operator=(const flockscope&) = delete;

        refcounter<fileimpl> impl;
        bool good = false;
    };

    // The mappings one map() call made, for unmap(). Zero it before use.
    struct mapcontext {
        void* data = nullptr;     // the main mapping
        int64_t size = 0;
        void* extdata = nullptr;  // anonymous extension of a copy-on-write map
        int64_t extsize = 0;
    };
    enum mapmodes { mapreadonly = 0, mapreadwrite = 1, mapcopyonwrite = 2 };

    // One allocated extent of a file on XFS, in 512-byte basic blocks.
    struct physicalblock {
        physicalblock(uint64_t b, uint64_t l) : blk(b), len(l) {}
        uint64_t blk;
        uint64_t len;
        // "[blk=%s len=%s]".
        ustring image() const;
    };

    // ---- process-wide switches ----
    // Fault injection for tests of callers: with it, transfers at offsets
    // from 8192 on fail with EIO when the file's owner-execute bit is set,
    // and willerror() reports the group-execute bit. Nothing sets it.
    static bool debug;
    // Collect per-descriptor I/O statistics (filestats.h). Off.
    static bool enablestats;
    // Writes the statistics report (filestats.h).
    static void showstats();

    // ---- construction ----
    // A closed file.
    file();
    // Takes over an open descriptor; the handles close it. A failing
    // F_GETFL or fstat throws (and the descriptor is closed).
    explicit file(int fd);
    // Shares the other handle's file.
    file(const file& other) = default;
    file& operator=(const file& other) = default;
    virtual ~file() = default;
    // Both handles share one fileimpl (two opens of one path are not equal).
    bool operator==(const file& other) const { return impl == other.impl; }

    // ---- opening and closing ----
    // Closes what the handle holds, then opens name (mode 0660 when flags
    // create it). False when the open fails; a failing fstat throws.
    virtual bool open(const ustring& name, int flags);
    // As open with O_CREAT and the given permission mode (no truncation).
    // A failed open is traced and gives false.
    virtual bool create(const ustring& name, int flags, unsigned mode);
    virtual bool isopen() const { return impl->fd >= 0; }
    // The access mode of the open flags is O_RDONLY.
    virtual bool isreadonly() const { return (impl->openflags & O_ACCMODE) == O_RDONLY; }
    // Closes the descriptor; name and length stay.
    virtual void close();

    // ---- facts (fstat of the descriptor; throws when fstat fails; not
    // open: traced, verified, 0 or false) ----
    virtual bool isdevice() const;
    virtual bool isdirectory() const;
    virtual bool isregular() const;
    // The highest offset known (not changes made through other descriptors).
    virtual int64_t length() const { return impl->maxoffset; }
    virtual unsigned linkcount() const;
    // Seconds since the epoch.
    virtual time_t modtime() const;
    virtual unsigned mode() const;
    // The name given to open or create.
    virtual ustring filename() const { return impl->openname; }
    // debug is set and the file has the group-execute bit: a mapped reader
    // should fail.
    virtual bool willerror() const;
    // The whole record; untouched when the file is not open.
    virtual void stat(statbuf& sb) const;
    // The open file lies on XFS.
    virtual bool isxfs() const;
    // Replaces list by the file's allocated extents; empty off XFS.
    virtual void physicalblocks(std::vector<physicalblock>& list);

    // ---- transfers (retried, then unix_exception) ----
    // At the current position; returns the bytes read, 0 at the end.
    virtual unsigned read(unsigned len, void* buf);
    // As read(len, offset, buf) at the current position.
    virtual unsigned read(unsigned len, fileref& buf);
    // Positional read; returns the bytes read, 0 at the end of the file. A
    // short count is not retried.
    virtual unsigned read(unsigned len, fileoffset offset, void* buf);
    // Into buf: straight into its start when it is one block of at least
    // len bytes, otherwise into a new memory buffer of exactly len bytes
    // that then replaces buf's.
    virtual unsigned read(unsigned len, fileoffset offset, fileref& buf);
    // Positional write of all len bytes; a short count is retried whole.
    virtual unsigned write(const void* buf, unsigned len, fileoffset offset);
    // All of data's bytes at offset: a concatenation of blocks with writev
    // in groups of 1024 (an attempt resumes at the group that failed), other
    // containers in 16384-byte chunks. Returns the bytes written.
    virtual unsigned write(const fileref& data, fileoffset offset);
    // At the end of the file (O_APPEND, else at length()). A short count
    // throws EIO at once.
    virtual unsigned append(const void* buf, unsigned len);
    virtual unsigned append(const fileref& data);

    // ---- position and size ----
    // lseek; returns the new position. Not retried.
    virtual fileoffset seek(fileoffset offset, int whence);
    virtual void truncate(fileoffset len);
    // Truncates to 0 and then writes every 4096-byte block up to len, so
    // the room is taken now; the file then reads as len zero bytes.
    virtual void extend(unsigned len);

    // ---- other calls on the descriptor (not retried) ----
    virtual int chmod(unsigned mode);
    // Moves the file (filesys::mv) and keeps the new name.
    virtual void rename(const ustring& newname);
    virtual int ioctl(int func, void* data);
    // Sets or clears FD_CLOEXEC; nothing when not open.
    virtual void closeonexec(bool on);
    // Another process holds a write lock (fcntl) on the file.
    virtual bool ismandlocked() const;
    // Maps size bytes from offset (file_map.cpp); null on failure. A size
    // of 0 gives one static non-null address and records nothing.
    virtual void* map(int64_t size, mapmodes mode, int64_t offset, bool random, mapcontext& ctx);
    // Removes both mappings of ctx.
    virtual void unmap(mapcontext& ctx);
    // fsync, under the retry rule.
    virtual void sync();
    // posix_fadvise over the whole file; its result.
    virtual int advise(int advice);
    // Display text for trace lines.
    virtual ustring image() const;

    // ---- tests of paths by name (throw unix_exception when stat fails) ----
    static void stat(const ustring& name, statbuf& sb);
    static void lstat(const ustring& name, statbuf& sb);
    static void lstat64(const ustring& name, statbuf& sb);
    static bool isworldwritable(const ustring& name);
    static bool issticky(const ustring& name);
    // World-writable and its parent directory is not sticky (the parent is
    // only looked at for a world-writable name).
    static bool checkworldwritableandparentnotsticky(const ustring& name);
    // Adds owner write permission; false when that fails.
    static bool makewritable(const ustring& path);

    // Milliseconds between attempts of the retry rule (3000). Tests shorten
    // it; the product never changes it.
    static void setretrydelay(unsigned ms);
    static unsigned retrydelay();

private:
    // fstat of the open descriptor; false (traced, verified) when not open.
    bool fstatopen(struct stat& st) const;
    // One XFS block-map request of nblks records into blockmap; true when
    // the map had room to spare (so it is complete).
    bool getxfsblocks(unsigned nblks, fileref& blockmap);

    refcounter<fileimpl> impl;

    PN_POOLED_ALLOC(file)
};

// Bytes currently mapped through domap, cut to 32 bits.
extern safeint maptotal;
// One mmap with the accounting of maptotal; null (traced) on failure.
void* domap(void* start, int64_t size, int prot, int flag, int fdesc, int64_t offset);
