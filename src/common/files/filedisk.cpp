/*
 * Implements the POSIX side of the disk containers: sysfile wraps the 64-bit open, read, write,
 * fstat, ftruncate and flock calls, and filedisk builds its operations on them. Each filedisk
 * operation first takes the container's mutex, then a condopenscope opens the file when it is not
 * kept open, and reads also set the thread's state character through a histscope. Destruction runs
 * in the reverse order, so the close happens while the mutex is still held. Reads go through
 * readfully, which zero-fills what it could not read and reports failure through the error flag.
 * Short writes throw.
 */
#include "common/files/filedisk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/log/uexception.h"
#include "common/os/uwrapper.h"
#include "common/records/direlem.h"
#include "common/threads/threadvar.h"

// ---- sysfile ------------------------------------------------------------------------

int sysfile::open(const ustring& path, int mode, bool) {
    // The mask strips the top three bits, so encryptedmarker and bypassmarker never reach open64.
    // The permission 0644 matters only when O_CREAT creates the file.
    const int fd = ::open64(path.tostr(), mode & 0x1fffffff, 0644);
    if (fd == -1) {
        // errno is saved because the tracing may change it, and restored so that callers see the
        // open's own failure.
        const int e = errno;
        debug::msg("sysfile::open open64 failed: %s", platerror(platerror::use_given, e).description().tostr());
        errno = e;
    }
    return fd;
}

int sysfile::close(int f) { return ::close(f); }

long sysfile::read(int f, void* buf, size_t size) { return ::read(f, buf, size); }

long sysfile::read(int f, void* buf, size_t size, int64_t offset) { return ::pread64(f, buf, size, offset); }

long sysfile::write(int f, const void* buf, size_t size, int64_t offset) {
    return ::pwrite64(f, buf, size, offset);
}

bool sysfile::getsize(int f, fileoffset& size) {
    struct stat64 st;
    if (::fstat64(f, &st) != 0) return false;
    size = st.st_size;
    return true;
}

bool sysfile::setfilesize(int f, fileoffset size) { return ::ftruncate64(f, size) == 0; }

bool sysfile::setexclusive(int f, bool& shareerror) {
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
    if (::flock(f, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == ENOLCK) return true;
    // Other errors return false without setting shareerror, so the caller sees only the general
    // error.
    if (errno == EWOULDBLOCK) shareerror = true;
    return false;
}

// ---- scopes ---------------------------------------------------------------------------

// Opens the file around one operation of a container that is not kept open.
class condopenscope {
public:
    // The reopen passes fsize as forcesize, so the container keeps its size rather than taking the
    // file's current one. It also leaves out O_CREAT and O_TRUNC, so mode 1 reopens with O_RDWR
    // only.
    explicit condopenscope(const filedisk& d) : noop(d.keepopen), fdisk(d) {
        if (!noop) fdisk.doopen(fdisk.fsize, fdisk.mode == 1 ? O_RDWR : O_RDONLY, false);
    }
    ~condopenscope() {
        if (!noop) fdisk.doclose();
    }
    condopenscope(const condopenscope&) = delete;
    condopenscope& operator=(const condopenscope&) = delete;

private:
    bool noop;
    const filedisk& fdisk;
};

namespace {

// Shows in the calling thread's state character that it is reading a file.
class histscope {
public:
    // The state pointer is read once. Nothing is changed when the thread has no threaddata or no
    // state character.
    explicit histscope(char state) {
        threaddata* t = threadvar::current();
        statep = t != nullptr ? t->state : nullptr;
        if (statep != nullptr) {
            oldstate = *statep;
            *statep = state;
        }
    }
    ~histscope() {
        if (statep != nullptr) *statep = oldstate;
    }
    histscope(const histscope&) = delete;
    histscope& operator=(const histscope&) = delete;

private:
    char* statep;
    char oldstate = 0;
};

// Reads size bytes from offset until they are in, the file ends or the read
// fails; the bytes not read are zeros. The count read, or -1.
long readfully(int fd, char* res, int64_t size, int64_t offset) {
    int64_t done = 0;
    // The loop is needed because pread64 may return fewer bytes than asked.
    while (done < size) {
        const long n = sysfile::read(fd, res + done, static_cast<size_t>(size - done), offset + done);
        if (n == -1 && errno == EINTR) continue;
        // Both end of file (0) and failure (-1) zero the rest. For example, asking 100 bytes where
        // only 40 remain returns 40, with bytes 40 to 99 zero. A failure returns -1 even when some
        // bytes were read.
        if (n <= 0) {
            memset(res + done, 0, static_cast<size_t>(size - done));
            if (n == -1) return -1;
            break;
        }
        done += n;
    }
    return static_cast<long>(done);
}

// The byte that the refused operator[] returns a reference to.
char sparebyte;

}  // namespace

// ---- construction -----------------------------------------------------------------------

filedisk::filedisk(const ustring& path_, fileoffset size, int mode_, bool exclusive, bool keepopen_, bool autodel_)
    : keepopen(keepopen_),
      autodel(mode_ == 1 ? autodel_ : false),
      error(false),
      shareerror(false),
      retry(false),
      path(path_),
      mode(mode_),
      mtime(0),
      fdesc(-1),
      archived(true),
      fsize(0),
      mut(false) {
    // Without O_TRUNC an existing file keeps its bytes. When size is fileoffset::unknown, doopen
    // takes the file's own size. Opening and closing at once still records the size and any error.
    doopen(size, mode == 1 ? (O_RDWR | O_CREAT) : O_RDONLY, exclusive);
    if (!keepopen) doclose();
    debug::msg("filedisk::filedisk set size=%s", fsize.image().tostr());
}

filedisk::filedisk(const ustring& path_, bool keepopen_, bool bypass_otm)
    : keepopen(keepopen_),
      autodel(false),
      error(false),
      shareerror(false),
      retry(false),
      path(path_),
      mode(0),
      mtime(0),
      fdesc(-1),
      archived(true),
      fsize(0),
      mut(false) {
    doopen(fileoffset::unknown, O_RDONLY | (bypass_otm ? sysfile::bypassmarker : 0), false);
    if (!keepopen) doclose();
}

// This form always keeps the descriptor open, whatever keep says.
filedisk::filedisk(const ustring& path_, const DIRELEM& direlem, int mode_, bool keep)
    : keepopen(true),
      autodel(false),
      error(false),
      shareerror(false),
      retry(false),
      path(path_),
      mode(mode_),
      mtime(direlem.mtime()),
      fdesc(-1),
      archived(direlem.is_archiveattrset()),
      fsize(direlem.file_size()),
      mut(false) {
    int flags = O_RDONLY;
    // keep only decides whether the existing bytes are truncated away first.
    if (mode == 1) flags = keep ? (O_RDWR | O_CREAT) : (O_RDWR | O_CREAT | O_TRUNC);
    if (direlem.is_encrypted()) flags |= sysfile::encryptedmarker;
    fdesc = sysfile::open(path, flags);
    if (fdesc == -1) {
        // The size is set only when keep is true or bit 0x1000 of debug::xflag[27] is clear.
        error = true;
    } else if (keep || (debug::xflag[27] & 0x1000) == 0) {
        // On a descriptor opened for reading this changes nothing.
        sysfile::setfilesize(fdesc, fsize);
    }
}

filedisk::~filedisk() {
    // A descriptor is still open here only when it was kept open.
    if (fdesc != -1) sysfile::close(fdesc);
    // The constructors set autodel only in mode 1. The file is deleted after its descriptor is
    // closed.
    if (autodel) {
        if (uwrapper::uunlink(path) == 0)
            debug::msg("filedisk::~filedisk auto delete file success : %s", path.tostr());
        else
            debug::msg("filedisk::~filedisk auto delete file fail : %s", path.tostr());
    }
}

void filedisk::doopen(fileoffset forcesize, int flags, bool exclusive) const {
    PN_VERIFY(fdesc == -1);
    // If the verification does not stop execution, the old descriptor is closed so that it is not
    // lost when fdesc is overwritten.
    if (fdesc != -1) doclose();
    fdesc = sysfile::open(path, flags);
    // The lock is tried only after a successful open. A refused lock closes the descriptor, so
    // error is set just below.
    if (exclusive && fdesc != -1) {
        debug::msg("filedisk::doopen, exclusive %d, fdesc %d", 1, fdesc);
        if (!sysfile::setexclusive(fdesc, shareerror)) {
            debug::msg("filedisk::doopen, shareerror");
            sysfile::close(fdesc);
            fdesc = -1;
        }
    }
    if (fdesc == -1) {
        debug::msg("filedisk::doopen, fdesc == -1 after open attempt");
        error = true;
    }
    // forcesize is taken even when the open failed, so the container reports the requested size
    // either way. The const_cast is needed because doopen is const and fsize is not mutable.
    if (forcesize != fileoffset::unknown) {
        const_cast<filedisk*>(this)->fsize = forcesize;
    } else if (fdesc != -1) {
        fileoffset size;
        if (sysfile::getsize(fdesc, size)) {
            const_cast<filedisk*>(this)->fsize = size;
        } else {
            // Without a size nothing could be read as the file's bytes.
            const int e = errno;
            debug::msg("filedisk::doopen, fstat failed: %s", ustrerror(e).tostr());
            error = true;
            sysfile::close(fdesc);
            fdesc = -1;
        }
    }
}

void filedisk::doclose() const {
    if (fdesc == -1) {
        // Expected after a failed open; otherwise a close without an open.
        if (!error) PN_VERIFY(fdesc != -1);
        return;
    }
    // fdesc is cleared even when the close fails.
    const int rc = sysfile::close(fdesc);
    if (rc != 0) {
        debug::error("filedisk::doclose, sysfile::close returned error %d", rc);
        error = true;
    }
    fdesc = -1;
}

// A failed (-1) or empty read counts as a call but adds no bytes.
void filedisk::countread(long n) const {
    ++readstats.calls;
    if (n > 0) readstats.bytes = readstats.bytes + n;
}

void filedisk::countwrite(long n) const {
    ++writestats.calls;
    if (n > 0) writestats.bytes = writestats.bytes + n;
}

// ---- shape ------------------------------------------------------------------------------

ustring filedisk::desc() const {
    return ustring::sprintf("filedisk(%.0f bytes)", static_cast<double>(static_cast<int64_t>(fsize)));
}

char* filedisk::start() {
    PN_VERIFY(false);
    return nullptr;
}

const char* filedisk::start() const {
    PN_VERIFY(false);
    return nullptr;
}

char& filedisk::operator[](int) {
    PN_VERIFY(false);
    return sparebyte;
}

// ---- reads --------------------------------------------------------------------------------

void filedisk::getslice64(fileoffset offset, int size, void* res) const {
    // The check comes before the lock and the open, so a zero size never touches the file.
    if (size <= 0 || res == nullptr) return;
    condscope lock(mut, true);
    condopenscope open(*this);
    histscope hist('r');
    // When condopenscope failed to open, fdesc is -1, so the read fails, res is zeroed and error
    // is set.
    const long n = readfully(fdesc, static_cast<char*>(res), size, offset);
    countread(n);
    if (n == -1) {
        const int e = errno;
        debug::msg("filedisk::getslice64 read failed offset=%s size=%d error %d %s", offset.image().tostr(), size, e,
                   ustrerror(e).tostr());
        error = true;
    }
}

void filedisk::getslice(int offset, int size, void* res) const { getslice64(offset, size, res); }

void filedisk::getdata(void* res) const {
    condscope lock(mut, true);
    condopenscope open(*this);
    histscope hist('r');
    // The byte count comes from fsize, not from the file. Bytes beyond the file's end come back as
    // zeros.
    const int64_t size = fsize.ivalue();
    if (size <= 0 || res == nullptr) return;
    const long n = readfully(fdesc, static_cast<char*>(res), size, 0);
    countread(n);
    // A short read caused by end of file is only traced. Only a failed read sets error.
    if (n != size) {
        const int e = n == -1 ? errno : 0;
        debug::msg("filedisk::getdata, sysfile::read returned %d, error %d %s", static_cast<int>(n), e,
                   ustrerror(e).tostr());
        if (n == -1) error = true;
    }
}

// Without keepopen, each call gets a freshly opened descriptor, so the read starts at byte 0.
size_t filedisk::readfilenext(size_t len, void* buf) {
    condscope lock(mut, true);
    condopenscope open(*this);
    histscope hist('R');
    long n = sysfile::read(fdesc, buf, len);
    countread(n);
    if (n == -1) {
        error = true;
        // n is set to 0 so that the zero-fill below covers the whole buffer.
        n = 0;
    }
    if (static_cast<size_t>(n) < len) memset(static_cast<char*>(buf) + n, 0, len - static_cast<size_t>(n));
    return static_cast<size_t>(n);
}

fileoffset filedisk::seek(fileoffset offset, int) {
    condscope lock(mut, true);
    condopenscope open(*this);
    // whence is ignored. Without keepopen the position is lost when the scope closes the
    // descriptor.
    if (lseek64(fdesc, offset, SEEK_SET) == -1) {
        debug::msg("filedisk::seek failed with: %s", platerror(platerror::use_current).description().tostr());
        return fileoffset::unknown;
    }
    return offset;
}

void filedisk::addhash(lowhash& h) const {
    condscope lock(mut, true);
    condopenscope open(*this);
    histscope hist('r');
    // The file is hashed one block at a time until a read returns 0. This covers the file's actual
    // bytes, not fsize.
    std::vector<char> buffer(static_cast<size_t>(blocksize));
    int64_t offset = 0;
    for (;;) {
        const long n = sysfile::read(fdesc, buffer.data(), buffer.size(), offset);
        countread(n);
        if (n == 0) break;
        // On a read failure, the hash keeps only the blocks read before it.
        if (n == -1) {
            const int e = errno;
            error = true;
            if (Out != nullptr)
                Out->msg(SEV_ERR, "Cannot read file %s offset %s", path.tostr(), fileoffset(offset).image().tostr());
            else
                debug::error("error reading file in filedisk binhash %s: %s", path.tostr(), ustrerror(e).tostr());
            break;
        }
        h.update(buffer.data(), static_cast<int>(n));
        offset += n;
    }
}

// ---- writes ------------------------------------------------------------------------------

void filedisk::setslice64(fileoffset offset, int size, const void* res) {
    condscope lock(mut, true);
    condopenscope open(*this);
    const long n = sysfile::write(fdesc, res, static_cast<size_t>(std::max(size, 0)), offset);
    if (n == size) {
        // fsize only grows, up to the end of the write. For example, offset 100 and size 50 with
        // fsize 120 give 150. Writes inside the file leave fsize as it is.
        if (offset + static_cast<int64_t>(size) > fsize) fsize = offset + size;
        countwrite(n);
        return;
    }
    debug::msg("filedisk::setslice64 failed requested %d, but wrote %d", size, static_cast<int>(n));
    // Any short or failed write throws ENOMEM, whatever errno says, and it is not counted.
    throw unix_exception(ENOMEM);
}

void filedisk::setslice(int offset, int size, const void* src) { setslice64(offset, size, src); }

void filedisk::setdata(const void* src) {
    condscope lock(mut, true);
    condopenscope open(*this);
    // Writes fsize bytes from src at offset 0. The file is not extended beyond what fsize already
    // says.
    const uint32_t size = fsize.ivalue();
    const long n = sysfile::write(fdesc, src, size, 0);
    if (n != static_cast<long>(size)) {
        debug::msg("filedisk::setdata failed requested %d, but wrote %d", static_cast<int>(size), static_cast<int>(n));
        throw unix_exception(ENOMEM);
    }
    countwrite(n);
}

void filedisk::clrslice(int offset, int size) {
    condscope lock(mut, true);
    condopenscope open(*this);
    // One block of zeros is reused for every write. With a block size B, a size of 2B+5 takes
    // writes of B, B and 5. Unlike setslice64, this never extends fsize.
    std::vector<char> zeros(static_cast<size_t>(blocksize), 0);
    int64_t at = offset;
    int64_t left = size;
    while (left > 0) {
        const int64_t n = std::min<int64_t>(left, blocksize);
        const long w = sysfile::write(fdesc, zeros.data(), static_cast<size_t>(n), at);
        countwrite(w);
        if (w != n) {
            // Zeros that did not reach the file must not pass for cleared.
            debug::msg("filedisk::clrslice failed requested %d, but wrote %d", static_cast<int>(n),
                       static_cast<int>(w));
            throw unix_exception(ENOMEM);
        }
        at += n;
        left -= n;
    }
}

void filedisk::clrdata() { clrslice(0, static_cast<int>(fsize.ivalue())); }

// setslice64 moves fsize past the appended bytes.
void filedisk::append(const void* buf, int length) { setslice64(fsize, length, buf); }

void filedisk::append(const fileref& f) {
    if (f.isnull()) {
        // A null handle gives a zero-length write at the end. The file is still opened, and since
        // 0 equals the size asked, nothing is thrown.
        setslice64(fsize, 0, nullptr);
        return;
    }
    if (f.contiguous()) {
        setslice64(fsize, f.size(), f.start());
        return;
    }
    // Other containers are copied through a one-block memory buffer. Each piece is written at end,
    // which follows fsize as setslice64 grows it.
    fileref buffer;
    buffer.initmem(static_cast<size_t>(blocksize));
    const int64_t total = f.size64();
    fileoffset end = fsize;
    for (int64_t done = 0; done < total;) {
        const int n = static_cast<int>(std::min<int64_t>(total - done, blocksize));
        f.getslice64(done, n, buffer.start());
        setslice64(end, n, buffer.start());
        end = end + n;
        done += n;
    }
}

// ---- factories --------------------------------------------------------------------------

void fileref::initdisk(const ustring& path, bool keepopen, bool bypass_otm) {
    // Each factory gives the handle a new filedisk built by the matching constructor.
    setbase(new filedisk(path, keepopen, bypass_otm));
}

void fileref::initdisk(const ustring& path, fileoffset size, int mode, bool exclusive, bool keepopen,
                       bool autodel) {
    setbase(new filedisk(path, size, mode, exclusive, keepopen, autodel));
}

void fileref::initdisk(const ustring& path, const DIRELEM& direlem, int mode, bool keep) {
    setbase(new filedisk(path, direlem, mode, keep));
}
