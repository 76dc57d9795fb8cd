// POSIX file access: the system's handle to one open file.
//
// Copies of a `file` share one counted fileimpl, which owns the descriptor;
// closing or re-opening through one handle does so for all of them, and the
// last handle closes the descriptor. Transfers and size changes run under
// one retry rule (at most three attempts, retrydelay apart); a final failure
// throws unix_exception with the error number of the failed call.
//
// Threads: handles may be copied between threads (the count is atomic).
// Positional reads and writes take no lock; seek, truncate and the length
// bookkeeping do not either, so threads sharing one file must not mix them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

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
    fileimpl() = default;
    ~fileimpl() override;
    fileimpl(const fileimpl&) = delete;
    fileimpl& operator=(const fileimpl&) = delete;

    int fd = -1;            // -1: not open (descriptor 0 is a valid file)
    int openflags = 0;      // flags of the last open/create, without O_CREAT
    ustring openname;       // name given to open/create
    int64_t maxoffset = 0;  // highest offset known: size at open, raised by writes
    bool appending = false; // O_APPEND is in openflags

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
    };

    // ---- construction ----
    // A closed file.
    file();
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
    // Closes the descriptor; name and length stay.
    virtual void close();

    // ---- facts (fstat of the descriptor; throws when fstat fails) ----
    virtual bool isregular() const;
    virtual bool isdirectory() const;
    // Seconds since the epoch.
    virtual time_t modtime() const;
    virtual unsigned mode() const;
    // The whole record; untouched when the file is not open.
    virtual void stat(statbuf& sb) const;
    // The highest offset known (not changes made through other descriptors).
    virtual int64_t length() const { return impl->maxoffset; }
    // The name given to open or create.
    virtual ustring filename() const { return impl->openname; }

    // ---- transfers (retried, then unix_exception) ----
    // Positional read; returns the bytes read, 0 at the end of the file.
    virtual unsigned read(unsigned len, fileoffset offset, void* buf);
    // Into buf: straight into its start when it is one block of at least
    // len bytes, otherwise into a new memory buffer of exactly len bytes
    // that then replaces buf's.
    virtual unsigned read(unsigned len, fileoffset offset, fileref& buf);
    // Positional write of all len bytes; a short count is retried whole.
    virtual unsigned write(const void* buf, unsigned len, fileoffset offset);

    // ---- position and size ----
    // lseek; returns the new position. Not retried.
    virtual fileoffset seek(fileoffset offset, int whence);
    virtual void truncate(fileoffset len);
    // Truncates to 0 and then writes every 4096-byte block up to len, so
    // the room is taken now; the file then reads as len zero bytes.
    virtual void extend(unsigned len);
    // fchmod; not retried.
    virtual int chmod(unsigned mode);

    // Milliseconds between attempts of the retry rule (3000). Tests shorten
    // it; the product never changes it.
    static void setretrydelay(unsigned ms);
    static unsigned retrydelay();

private:
    // fstat of the open descriptor; false (traced, verified) when not open.
    bool fstatopen(struct stat& st) const;

    refcounter<fileimpl> impl;

    PN_POOLED_ALLOC(file)
};
