// A byte container whose bytes live in a file named by a path: how the
// program reads whole files (XML messages and flag files, code-set
// descriptions) and writes scratch files. The file is opened at
// construction and, unless it is kept open, closed again at once and
// re-opened around each operation; it may be locked exclusively (flock) and
// deleted when the container goes.
//
// Failures do not throw on reading: a failed open, size query or read sets
// the error that iserror() reports (and isshareerror() when another holder
// has the exclusive lock); bytes that could not be read are zeros. Writes
// that come short throw unix_exception (ENOMEM, 12). Whatever descriptor the
// container opened is closed again, also after an error.
//
// Threads: every operation holds the container's mutex, including the
// per-operation open and close.
#pragma once

#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/time/datetime.h"

class DIRELEM;

// Thin wrappers of the system calls the disk containers make.
class sysfile {
public:
    // Markers of callers in the top bits of a mode; never passed on.
    static constexpr int encryptedmarker = 0x20000000;
    static constexpr int bypassmarker = 0x40000000;

    // open64 with permission 0644; -1 (traced) on failure. exclusive is not
    // used here (see setexclusive).
    static int open(const ustring& path, int mode, bool exclusive = false);
    static int close(int f);
    static long read(int f, void* buf, size_t size);
    static long read(int f, void* buf, size_t size, int64_t offset);
    static long write(int f, const void* buf, size_t size, int64_t offset);
    // The size from fstat; false when fstat fails.
    static bool getsize(int f, fileoffset& size);
    static bool setfilesize(int f, fileoffset size);
    // flock(LOCK_EX|LOCK_NB). True when taken (or when the system has no
    // locks, ENOLCK); false when refused, with shareerror set when another
    // holder has it.
    static bool setexclusive(int f, bool& shareerror);
};

class filedisk : public filebase {
public:
    // ---- types ----
    struct stats {
        int calls = 0;
        fileoffset bytes;
    };

    // ---- construction ----
    // mode 1 opens (creating) for writing, anything else for reading; size
    // is the container's size (-1: the file's). autodel (write mode only)
    // deletes the file with the container.
    filedisk(const ustring& path, fileoffset size, int mode, bool exclusive, bool keepopen, bool autodel);
    // The whole existing file, for reading.
    filedisk(const ustring& path, bool keepopen, bool bypass_otm);
    // The file a directory record describes, kept open; in write mode
    // created, and truncated unless keep, then given the record's size.
    filedisk(const ustring& path, const DIRELEM& direlem, int mode, bool keep);
    ~filedisk() override;

    // ---- shape ----
    ustring desc() const override;
    int size() const override { return static_cast<int>(fsize.ivalue()); }
    fileoffset size64() const override { return fsize; }
    int totchildren() const override { return fsize != 0 ? 1 : 0; }
    bool contiguous() const override { return false; }
    char* start() override;
    const char* start() const override;
    char& operator[](int i) override;

    // ---- bytes ----
    void addhash(lowhash& h) const override;
    void getdata(void* res) const override;
    void setdata(const void* src) override;
    void clrdata() override;
    void getslice(int offset, int size, void* res) const override;
    void setslice(int offset, int size, const void* src) override;
    void clrslice(int offset, int size) override;
    void getslice64(fileoffset offset, int size, void* res) const override;
    using filebase::setslice64;
    void setslice64(fileoffset offset, int size, const void* src) override;
    using filebase::append;
    void append(const void* buf, int length) override;
    void append(const fileref& f) override;
    // Reads on from the descriptor's position; the rest of buf up to len
    // is zeroed. Without keepopen each call reads from the start.
    size_t readfilenext(size_t len, void* buf) override;

    // ---- position and state ----
    bool is_seekable() const override { return true; }
    // Positions at offset from the start (whence is not used).
    fileoffset seek(fileoffset offset, int whence) override;
    bool iserror(errorseveritycode) const override { return error; }
    bool isshareerror() const override { return shareerror; }
    bool canretry() const override { return retry; }

    // Counters of the transfers; not reported.
    mutable stats readstats;
    mutable stats writestats;

private:
    friend class condopenscope;

    // Opens path with flags unless it is open; forcesize -1 takes the
    // file's size. Sets error (and shareerror) on failure.
    void doopen(fileoffset forcesize, int flags, bool exclusive) const;
    // Closes the descriptor; a failing close sets error.
    void doclose() const;
    void countread(long n) const;
    void countwrite(long n) const;

    bool keepopen;
    bool autodel;
    mutable bool error;
    mutable bool shareerror;
    bool retry;
    ustring path;
    int mode;
    epoch_t mtime;
    mutable int fdesc;
    bool archived;
    // The container's size (the 32-bit size of filebase is not used).
    fileoffset fsize;
    mutable mtex mut;

    PN_POOLED_ALLOC(filedisk)
};
