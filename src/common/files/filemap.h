// Byte containers whose bytes are a file mapped into memory. Reading and
// writing the bytes is plain memory access through the contiguous-block
// operations.
//
// `filemap` opens a file by path (for writing it creates it and sizes it)
// and maps it whole. With dual access a file longer than the mapped size
// keeps its length, and the part beyond the mapping is reached with
// readfile/writefile. Construction never throws: a failed open, size,
// map, unmap or close sets iserror(), and canretry() tells whether trying
// again may help (too many open files, no memory for the mapping). A
// container without a mapping (read mode of size 0, write mode of size 0,
// any failure) has size 0 and a null start().
//
// `filefilemap` maps part of a `file` the caller keeps open (file::map) and
// unmaps it when it goes. A mapping that failed is reported by iserror().
//
// A read-mode mapping is read-only memory: REQUIRES that its bytes are
// only read.
#pragma once

#include "common/files/file.h"
#include "common/files/filemem.h"
#include "common/files/upath.h"
#include "common/memory/safepool.h"
#include "common/time/datetime.h"

// Marks the descriptor close-on-exec; errors are ignored.
void closeonexec(int fd);

class filemap : public filembase {
public:
    enum modes {
        read = 0,
        write = 1,  // any mode other than 0 writes
    };

    // Maps the file at path. size -1 maps the file's current length; size 0
    // opens it for writing without mapping anything (and does nothing in
    // read mode). Write mode creates the file with permission 0666 under
    // the umask and, unless keep, empties it first; it is then sized to
    // `size`, except that with dualaccess a longer file keeps its length.
    // mtime is kept and not used.
    filemap(const upath& path, int size, int mode, epoch_t mtime, bool keep, bool dualaccess, bool fixmsyncbug,
            bool random);
    // The file the directory record describes, of the record's size; a
    // size that does not fit 31 bits gives a container in error with
    // nothing opened.
    filemap(const upath& path, const DIRELEM& direlem, int mode, bool keep);
    ~filemap() override;
    filemap(const filemap&) = delete;
    filemap& operator=(const filemap&) = delete;

    ustring desc() const override { return ustring("filemap"); }
    bool iserror(errorseveritycode) const override { return error; }
    bool isshareerror() const override { return shareerror; }
    bool canretry() const override { return retry; }

    // Positional access to the part of a dual-access file beyond the
    // mapping: off must lie at or beyond size(), else a failed verification
    // and -1. The byte count of the call (negative on failure).
    int readfile(size_t len, size_t off, void* buf) const override;
    int writefile(size_t len, size_t off, const void* buf) override;
    // msync of the mapping; a failure, and a container without a mapping,
    // throw unix_exception(EIO).
    void commit() override;

private:
    struct filemapimpl {
        int fdesc = -1;  // -1 while no file is open

        PN_POOLED_ALLOC_TAG(filemapimpl, "filemapimpl")
    };

    void _init(const upath& path, int size, int mode, epoch_t mtime, bool keep, bool encrypted, bool dualaccess,
               bool fixmsyncbug, bool random);
    // Opens the file for the mode; false (reported) when it cannot be.
    bool openfile(const ustring& name);
    // The file's length as a mapping size; false (reported) when it cannot
    // be read or does not fit.
    bool filelength(const ustring& name, int64_t& length);
    // Maps `length` bytes of the open file.
    void mapfile(const ustring& name, int length, bool fixmsyncbug, bool random);

    bool error = false;
    bool shareerror = false;  // never set for this kind
    bool retry = false;
    upath path;
    int mode = read;
    epoch_t mtime = 0;
    bool keep = false;
    bool dualaccess = false;
    filemapimpl* impl = nullptr;
    size_t msize = 0;        // bytes mapped at fdata (a page more with fixmsyncbug)
    bool accounted = false;  // counted in the trace log's mapped-file account

    PN_POOLED_ALLOC_TAG(filemap, "filemap")
};

class filefilemap : public filembase {
public:
    // Maps size bytes of fd from offset in mode (file::mapmodes); fd must
    // outlive the container.
    filefilemap(file& fd, int size, int mode, int offset, bool random);
    ~filefilemap() override;

    ustring desc() const override { return ustring("filefilemap"); }
    bool iserror(errorseveritycode) const override { return fdata == nullptr; }

private:
    file& fd;
    file::mapcontext ctx;

    PN_POOLED_ALLOC(filefilemap)
};
