/*
 * Implements the mapped-file containers. Both filemap constructors lead into _init, which checks
 * the size, opens the file with openfile, then either reads its length with filelength (fstat) or
 * sizes it with ftruncate, and finally maps it with mapfile, which records fdata, msize and fsize.
 * Failures in _init set error and return instead of throwing, so fdata stays null and fsize stays
 * 0. The destructor unmaps, closes and settles the trace-log account in that order. filefilemap
 * leaves mapping and unmapping to the borrowed file, and the fileref::initmap factories install
 * either kind as a reference's base.
 */
#include "common/files/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/uexception.h"
#include "common/os/uwrapper.h"
#include "common/records/direlem.h"

// F_GETFD reads the current flags and FD_CLOEXEC is OR'ed into them, so other flags survive; if
// the read fails the descriptor is left as it is.
void closeonexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// ---- filemap ----------------------------------------------------------------------

namespace {

// The extra length fixmsyncbug adds to a mapping; it is a fixed value, not asked of the system.
constexpr int pagesize = 4096;

// ENFILE (system table full) or EMFILE (process limit): the only open failures that canretry
// reports, since they can clear once other files close.
bool toomanyfiles(int e) { return e == ENFILE || e == EMFILE; }

}  // namespace

filemap::filemap(const upath& path_, int size, int mode_, epoch_t mtime_, bool keep_, bool dualaccess_,
                 bool fixmsyncbug, bool random) {
    _init(path_, size, mode_, mtime_, keep_, false, dualaccess_, fixmsyncbug, random);
}

filemap::filemap(const upath& path_, const DIRELEM& direlem, int mode_, bool keep_) {
    const int64_t size = direlem.file_size();
    if (size < 0 || size > INT_MAX) {
        // A 32-bit conversion would turn it into -1, "the whole file".
        path = path_;
        mode = mode_;
        mtime = direlem.mtime();
        keep = keep_;
        // impl is still created, with fdesc -1, so the destructor finds no descriptor to close and
        // still has an object to delete.
        impl = new filemapimpl;
        error = true;
        const ustring name = path.image(upath::std_elemsep());
        debug::error("filemap::filemap file %s size %lld does not fit a mapping", name.tostr(),
                     static_cast<long long>(size));
        return;
    }
    // The record-based constructor never asks for dual access, the msync page or random advice.
    _init(path_, static_cast<int>(size), mode_, direlem.mtime(), keep_, false, false, false, false);
}

void filemap::_init(const upath& path_, int size, int mode_, epoch_t mtime_, bool keep_, bool /*encrypted*/,
                    bool dualaccess_, bool fixmsyncbug, bool random) {
    path = path_;
    mode = mode_;
    mtime = mtime_;
    keep = keep_;
    dualaccess = dualaccess_;
    fsize = 0;
    fdata = nullptr;
    error = shareerror = retry = false;
    impl = new filemapimpl;
    const ustring name = path.image(upath::std_elemsep());

    // -1 means "the file's length"; anything lower is refused before any file is opened.
    if (size < -1) {
        debug::error("filemap::_init size %d of file %s is not valid", size, name.tostr());
        error = true;
        return;
    }
    // Read mode of size 0 opens nothing and is not an error.
    if (mode == read && size == 0) return;
    if (!openfile(name)) return;
    // The descriptor stays open until the destructor, and without keep the file has already been
    // emptied by O_TRUNC.
    if (size == 0) return;  // write mode: opened, nothing mapped

    // length stays the requested size unless the size -1 branch replaces it with the file's
    // length.
    int64_t length = size;
    if (size == -1) {
        if (dualaccess) {
            debug::error("filemap::_init file size of -1 is not supported for dual access");
            PN_VERIFY(false);
            error = true;
            return;
        }
        if (!filelength(name, length)) return;
    } else if (mode == read) {
        // Pages past the end of the file would fault when read.
        int64_t have = 0;
        if (!filelength(name, have)) return;
        // For example, asking for 8192 bytes of a 5000-byte file is refused.
        if (have < size) {
            debug::error("filemap::_init file %s has %lld bytes, fewer than the %d to map\n", name.tostr(),
                         static_cast<long long>(have), size);
            error = true;
            return;
        }
    } else {
        int64_t have = 0;
        // have stays 0 without dualaccess, so ftruncate then always runs; with dualaccess, size
        // 4096 on a 10000-byte file skips the truncate, while a 2000-byte file is extended to
        // 4096.
        if (dualaccess && !filelength(name, have)) return;
        // A dual-access file longer than the mapping keeps its tail, which
        // readfile and writefile reach.
        if (!(dualaccess && have > size) && ftruncate(impl->fdesc, size) != 0) {
            const int e = errno;
            debug::error("filemap::_init cannot truncate file %s (%d)\n", name.tostr(), e);
            error = true;
            return;
        }
    }
    // An empty file has nothing to map, as with size 0.
    if (length == 0) return;
    // length fits an int here: it is either the caller's size or a value filelength checked
    // against INT_MAX.
    mapfile(name, static_cast<int>(length), fixmsyncbug, random);
}

bool filemap::openfile(const ustring& name) {
    const bool writing = mode != read;
    impl->fdesc = writing ? uwrapper::uopen(name, O_RDWR | O_CREAT | (keep ? 0 : O_TRUNC), 0666)
                          : uwrapper::uopen(name, O_RDONLY);
    if (impl->fdesc >= 0) return true;
    const int e = errno;
    // retry is set only for the too-many-files errors; any other errno leaves it false.
    retry = toomanyfiles(e);
    error = true;
    // The message goes to Out when there is one, else to the debug log when DB exists; with
    // neither there is no message, but error is still set.
    if (Out != nullptr) {
        Out->msgnn(SEV_ERR, writing ? "Cannot open file %s (errno:%d)\n" : "Cannot open file %s (%d)\n",
                   name.tostr(), e);
    } else if (DB != nullptr) {
        debug::error("filemap::_init cannot open file %s (%d)\n", name.tostr(), e);
    }
    return false;
}

bool filemap::filelength(const ustring& name, int64_t& length) {
    struct stat st;
    if (fstat(impl->fdesc, &st) != 0) {
        const int e = errno;
        // Only read mode reports through Out; write mode, or no Out, goes to the debug log.
        if (mode == read && Out != nullptr) {
            Out->msgnn(SEV_ERR, "Cannot stat file %s (%d)\n", name.tostr(), e);
        } else {
            debug::error("filemap::_init cannot stat file %s (%d)\n", name.tostr(), e);
        }
        error = true;
        return false;
    }
    length = st.st_size;
    if (length > INT_MAX) {
        // The container's size is 32 bits; a part of the file would be lost.
        debug::error("filemap::_init file %s of %lld bytes is too large to map\n", name.tostr(),
                     static_cast<long long>(length));
        error = true;
        return false;
    }
    return true;
}

void filemap::mapfile(const ustring& name, int length, bool fixmsyncbug, bool random) {
    const bool writing = mode != read;
    closeonexec(impl->fdesc);
    size_t len = static_cast<size_t>(length);
    // With fixmsyncbug one more page is mapped than the file holds: length 10000 gives msize
    // 14096, and msize is kept so munmap releases the same span.
    if (fixmsyncbug) {
        len += pagesize;
        if (writing) debug::msg("filemap::_init fixmsyncbug fsize=%d msize=%d", length, static_cast<int>(len));
    }
    void* p = mmap(nullptr, len, writing ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, impl->fdesc, 0);
    // mmap signals failure with MAP_FAILED; only ENOMEM marks the failure as worth retrying.
    if (p == nullptr || p == MAP_FAILED) {
        const int e = errno;
        retry = e == ENOMEM;
        debug::error("filemap::_init cannot map file %s (%d)\n", name.tostr(), e);
        error = true;
        return;
    }
    fdata = static_cast<char*>(p);
    msize = len;
    fsize = length;
    // A kept write mapping stays out of the account.
    if ((!writing || !keep) && DB != nullptr) {
        DB->openfile(fsize);
        // accounted records that openfile was counted, so the destructor calls closefile at most
        // once and only to balance it.
        accounted = true;
    }
    if (random) {
        // A failed madvise only fails verification; the mapping is kept.
        const int ret = madvise(p, len, MADV_RANDOM);
        PN_VERIFY(ret == 0);
    }
}

// Unmapping comes before closing; closefile runs only when the file was counted and neither
// unmapping nor closing failed.
filemap::~filemap() {
    if (fdata != nullptr && munmap(fdata, msize) != 0) error = true;
    if (impl != nullptr && impl->fdesc >= 0 && ::close(impl->fdesc) != 0) error = true;
    if (accounted && !error && DB != nullptr) DB->closefile(fsize);
    delete impl;
}

int filemap::readfile(size_t len, size_t off, void* buf) const {
    // With fsize 4096, off 4096 is accepted and off 100 is refused; only the start offset is
    // checked.
    if (!dualaccess || off < static_cast<size_t>(fsize)) {
        PN_VERIFY(false);
        return -1;
    }
    const ssize_t n = pread(impl->fdesc, buf, len, static_cast<off_t>(off));
    if (n < 0) {
        const int e = errno;
        debug::error("filemap::read pread error %d (%s)", e, strerror(e));
    }
    return static_cast<int>(n);
}

int filemap::writefile(size_t len, size_t off, const void* buf) {
    if (!dualaccess || off < static_cast<size_t>(fsize)) {
        PN_VERIFY(false);
        return -1;
    }
    const ssize_t n = pwrite(impl->fdesc, buf, len, static_cast<off_t>(off));
    // The count is returned as pwrite gave it, so a short write is logged and the caller must
    // compare it with len.
    if (n != static_cast<ssize_t>(len)) {
        const int e = errno;
        debug::error("filemap::write pwrite returned errno %d (%s)", e, strerror(e));
    }
    return static_cast<int>(n);
}

void filemap::commit() {
    // Without a mapping there is nothing that could be made durable.
    const int e = fdata == nullptr ? EINVAL : (msync(fdata, static_cast<size_t>(fsize), MS_SYNC) == 0 ? 0 : errno);
    if (e == 0) return;
    debug::error("filemap::commit, throwing impl msync error (%d %s)", e, strerror(e));
    throw unix_exception(EIO);
}

// ---- filefilemap ------------------------------------------------------------------

filefilemap::filefilemap(file& f, int size, int mode, int offset, bool random) : fd(f), ctx() {
    // fd.map fills ctx, which the destructor hands back to fd.unmap; mode is passed through as a
    // file::mapmodes value.
    fdata = static_cast<char*>(fd.map(size, static_cast<file::mapmodes>(mode), offset, random, ctx));
    // A failed mapping holds no bytes, so no operation can reach through
    // the null block.
    fsize = fdata != nullptr ? size : 0;
}

filefilemap::~filefilemap() { fd.unmap(ctx); }

// ---- factories --------------------------------------------------------------------

void fileref::initmap(file& fd, int size, int mode, int offset, bool random) {
    setbase(new filefilemap(fd, size, mode, offset, random));
}

void fileref::initmap(const ustring& path, int size, int mode, unsigned int mtime, bool keep, bool dualaccess,
                      bool fixmsyncbug, bool random) {
    // The path string is read as a unix path; failures inside filemap surface as iserror on the
    // installed base, not as exceptions.
    setbase(new filemap(upath(path, upath::kind_unix), size, mode, mtime, keep, dualaccess, fixmsyncbug, random));
}

void fileref::initmap(const ustring& path, const DIRELEM& direlem, int mode, bool keep) {
    setbase(new filemap(upath(path, upath::kind_unix), direlem, mode, keep));
}
