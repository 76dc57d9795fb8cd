#include "common/files/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/log/debug.h"
#include "common/files/fileref.h"
#include "common/log/uexception.h"
#include "common/os/uwrapper.h"

namespace {

std::atomic<unsigned> retrydelayms{3000};

// The retry rule: one system call, attempted at most three times with a
// pause between attempts while it gives -1. `call` returns the call's
// result (it turns a short transfer into -1 with errno EIO itself) and
// `failed` traces one failed attempt (attempt number 1 to 3). When the loop
// ends on a later, different error, errno is set back to the first one
// saved, so the exception names what went wrong first.
template <class Call, class Failed>
long retryloop(Call call, Failed failed) {
    long res = 0;
    int saveerrno = 0;
    for (int count = 0;; ++count) {
        if (count > 0) {
            if (res != -1) break;
            if (count > 2) {
                DB->warn("retry count exceeded, I/O operation fails");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(retrydelayms.load()));
        }
        res = call();
        if (res == -1) {
            saveerrno = errno;
            failed(count + 1);
        }
    }
    if (saveerrno != 0 && saveerrno != errno) {
        DB->msg("retryloop reverting error %d (%s) => %d (%s)", errno, ustrerror(errno).tostr(), saveerrno,
                ustrerror(saveerrno).tostr());
        errno = saveerrno;
    }
    return res;
}

// A transfer on a closed handle fails at once with EBADF instead of
// retrying a call that cannot succeed.
void requireopen(bool open) {
    debug::verify(open, "isopen()", __FILE__, __LINE__);
    if (!open) throw unix_exception(EBADF);
}

// Takes a descriptor just opened under name with flags into the shared state.
void adopt(fileimpl& f, int fd, int flags, const ustring& name) {
    f.openflags = flags;
    f.fd = fd;
    f.appending = (flags & O_APPEND) != 0;
    f.openname = name;
    struct stat st;
    if (fstat(fd, &st) != 0) throw unix_exception();
    f.maxoffset = st.st_size;
}

}  // namespace

fileimpl::~fileimpl() {
    if (fd >= 0) ::close(fd);
}

file::file() : impl(new fileimpl) {}

void file::setretrydelay(unsigned ms) { retrydelayms = ms; }

unsigned file::retrydelay() { return retrydelayms.load(); }

bool file::open(const ustring& name, int flags) {
    close();
    int fd = ::open(name.tostr(), flags, 0660);
    if (fd < 0) return false;
    adopt(*impl, fd, flags, name);
    return true;
}

bool file::create(const ustring& name, int flags, unsigned mode) {
    close();
    int fd = ::open(name.tostr(), flags | O_CREAT, static_cast<mode_t>(mode));
    if (fd < 0) {
        const int e = errno;
        DB->msg("fileimpl::create %s, errno=%d %s", name.tostr(), e, ustrerror(e).tostr());
        errno = e;
        return false;
    }
    adopt(*impl, fd, flags, name);
    return true;
}

void file::close() {
    if (impl->fd >= 0) ::close(impl->fd);
    impl->fd = -1;
    impl->appending = false;
}

bool file::fstatopen(struct stat& st) const {
    if (!isopen()) {
        DB->msg("fileimpl::fstat not open [%s fd=%d]", impl->openname.tostr(), impl->fd);
        PN_VERIFY(isopen());
        return false;
    }
    if (fstat(impl->fd, &st) != 0) throw unix_exception();
    return true;
}

bool file::isregular() const {
    struct stat st;
    return fstatopen(st) && S_ISREG(st.st_mode);
}

bool file::isdirectory() const {
    struct stat st;
    return fstatopen(st) && S_ISDIR(st.st_mode);
}

time_t file::modtime() const {
    struct stat st;
    return fstatopen(st) ? st.st_mtime : 0;
}

unsigned file::mode() const {
    struct stat st;
    return fstatopen(st) ? static_cast<unsigned>(st.st_mode) : 0;
}

void file::stat(statbuf& sb) const {
    struct stat st;
    if (!fstatopen(st)) return;
    sb.sb_dev = st.st_dev;
    sb.sb_ino = st.st_ino;
    sb.sb_mode = st.st_mode;
    sb.sb_nlink = st.st_nlink;
    sb.sb_uid = st.st_uid;
    sb.sb_gid = st.st_gid;
    sb.sb_rdev = st.st_rdev;
    sb.sb_size = static_cast<uint64_t>(st.st_size);
    sb.sb_blksize = static_cast<uint64_t>(st.st_blksize);
    sb.sb_blocks = static_cast<uint64_t>(st.st_blocks);
    sb.sb_atime = st.st_atime;
    sb.sb_mtime = st.st_mtime;
    sb.sb_ctime = st.st_ctime;
}

unsigned file::read(unsigned len, fileoffset offset, void* buf) {
    requireopen(isopen());
    const int fd = impl->fd;
    long res = retryloop([&] { return static_cast<long>(pread(fd, buf, len, offset)); },
                         [&](int retry) {
                             DB->warn("fileimpl::read pread error %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d",
                                      errno, ustrerror(errno).tostr(), fd, buf, len,
                                      static_cast<unsigned long>(offset), retry);
                         });
    if (res < 0) throw unix_exception();
    return static_cast<unsigned>(res);
}

unsigned file::read(unsigned len, fileoffset offset, fileref& buf) {
    if (!(buf.contiguous() && buf.size() >= static_cast<int>(len) && buf.start() != nullptr)) {
        fileref fresh;
        fresh.initmem(static_cast<size_t>(len));
        if (len > 0 && fresh.start() == nullptr) throw unix_exception(ENOMEM);
        buf = fresh;
    }
    return read(len, offset, buf.start());
}

unsigned file::write(const void* buf, unsigned len, fileoffset offset) {
    requireopen(isopen());
    const int fd = impl->fd;
    long res = retryloop(
        [&]() -> long {
            ssize_t n = pwrite(fd, buf, len, offset);
            if (n == -1) {
                const int e = errno;
                DB->info("fileimpl::write pwrite returned errno %d (%s) fd=%d buf=%p len=%u offset=%lu", e,
                         ustrerror(e).tostr(), fd, buf, len, static_cast<unsigned long>(offset));
                errno = e;
                return -1;
            }
            if (static_cast<unsigned>(n) != len) {
                // A short transfer is repeated whole by the next attempt.
                errno = EIO;
                DB->msg("fileimpl::write retry on partial transfer len=%u res=%u offset=%lu errno=%d (%s)", len,
                        static_cast<unsigned>(n), static_cast<unsigned long>(offset), EIO, ustrerror(EIO).tostr());
                return -1;
            }
            return static_cast<long>(n);
        },
        [](int) {});
    if (res < 0) {
        const int e = errno;
        DB->msg("fileimpl::write error openflags=0x%x", impl->openflags);
        throw unix_exception(e);
    }
    if (offset + static_cast<int64_t>(len) > impl->maxoffset) impl->maxoffset = offset + len;
    return len;
}

fileoffset file::seek(fileoffset offset, int whence) {
    requireopen(isopen());
    off_t pos = lseek(impl->fd, offset, whence);
    if (pos == -1) throw unix_exception();
    if (pos > impl->maxoffset) impl->maxoffset = pos;
    return pos;
}

void file::truncate(fileoffset len) {
    requireopen(isopen());
    const int fd = impl->fd;
    long res = retryloop([&] { return static_cast<long>(ftruncate(fd, len)); },
                         [&](int retry) {
                             DB->info("fileimpl::truncate returned errno %d (%s) len=%lu retry=%d [%s]", errno,
                                      ustrerror(errno).tostr(), static_cast<unsigned long>(len), retry,
                                      impl->openname.tostr());
                         });
    if (res < 0) throw unix_exception();
    impl->maxoffset = len;
}

void file::extend(unsigned len) {
    truncate(0);
    // Writing one byte in every block makes the file system give the room
    // now; the second pass leaves the content zero.
    for (const unsigned char byte : {0xFF, 0x00}) {
        for (uint64_t k = 1;; ++k) {
            const uint64_t end = std::min<uint64_t>(4096 * k, len);
            if (end == 0) break;
            write(&byte, 1, static_cast<fileoffset>(end - 1));
            if (end >= len) break;
        }
    }
}

int file::chmod(unsigned mode) {
    requireopen(isopen());
    int rc = fchmod(impl->fd, static_cast<mode_t>(mode));
    if (rc < 0) throw unix_exception();
    return rc;
}

// ---- fileoffset -------------------------------------------------------------

ustring fileoffset::image() const { return ustring::sprintf("%lld", static_cast<long long>(offset)); }

uint32_t fileoffset::ivalue() const {
    debug::verify(offset <= 0xFFFFFFFFLL, "offset <= 0xFFFFFFFF", __FILE__, __LINE__);
    if (offset > 0xFFFFFFFFLL) {
        debug::bt_msg("fileoffset problem");
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(offset);
}

uint16_t fileoffset::svalue() const {
    debug::verify(offset <= 0xFFFF, "offset <= 0xFFFF", __FILE__, __LINE__);
    if (offset > 0xFFFF) return 0xFFFF;
    return static_cast<uint16_t>(offset);
}

fileoffset fileoffset::operator/(long value) const {
    debug::verify(value > 0, "value > 0", __FILE__, __LINE__);
    return value > 0 ? fileoffset(offset / value) : fileoffset(0);
}

fileoffset fileoffset::operator/(const fileoffset& other) const {
    debug::verify(other.offset > 0, "other.offset > 0", __FILE__, __LINE__);
    return other.offset > 0 ? fileoffset(offset / other.offset) : fileoffset(0);
}
