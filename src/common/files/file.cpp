/*
 * Implements the file handle on POSIX descriptors held in the shared fileimpl: opening or wrapping
 * a descriptor, fstat-based facts, reads, writes and appends, size changes, descriptor calls,
 * locks, tests of paths by name, and fileoffset's narrowing helpers. Reads, writes, plain appends,
 * truncate and sync each run their system call through retryloop, which makes up to three
 * attempts, lets the debug fault injection fail them, and puts errno back afterwards. A final
 * failure becomes unix_exception. Writes of a fileref choose between one pwrite, writev over the
 * gather lists that `gathered` builds, and 16 KiB staging. fileimpl::maxoffset serves as the known
 * length: it is set from fstat on open, raised by writes and seeks, set by truncate and advanced
 * by appends.
 */
#include "common/files/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "common/files/fileref.h"
#include "common/files/filestats.h"
#include "common/log/debug.h"
#include "common/log/uexception.h"
#include "common/net/iovector.h"
#include "common/os/filesys.h"
#include "common/os/uwrapper.h"
#include "common/threads/threadbase.h"

bool file::debug = false;
bool file::enablestats = false;

namespace {

// Atomic because setretrydelay may run while another thread's retryloop reads the delay between
// attempts. With the default of 3000 ms, a call that fails all three attempts spends about 6
// seconds asleep.
std::atomic<unsigned> retrydelayms{3000};

// Offsets of the calls that have no transfer offset of their own (sync,
// truncate, extend), so that fault injection reaches them.
constexpr int64_t sizechangeoffset = 8192;

// Entries of one writev; the system's limit (IOV_MAX).
constexpr int gathergroup = 1024;

// Staging buffer of containers that cannot be gathered.
constexpr unsigned stagesize = 16384;

// The retry rule: one system call, attempted at most three times with a
// pause between attempts while it gives -1. `call(retry)` makes the call
// once (retry is the attempt number, 1 to 3), writes its own trace for a
// failed attempt and turns a short transfer into -1 with errno EIO itself.
// When the loop ends, errno is set back to the error of the last failed
// attempt, should anything since (a trace line) have changed it.
class retryloop {
public:
    // off is used only to decide fault injection. Calls without an offset of their own pass 0,
    // which is never forced, or 8192, which always can be.
    retryloop(int fd, int64_t off) : fd(fd), off(off) {}
    // Acts only when a failed attempt recorded an error and errno now differs from it. The
    // difference is traced and errno is put back, so the caller sees the call's own error and not
    // one left behind by tracing or sleeping.
    ~retryloop() {
        if (saveerrno != 0 && saveerrno != errno) {
            const int cur = errno;
            DB->msg("retryloop reverting error %d (%s) => %d (%s)", cur, ustrerror(cur).tostr(), saveerrno,
                    ustrerror(saveerrno).tostr());
            errno = saveerrno;
        }
    }
    retryloop(const retryloop&) = delete;
    retryloop& operator=(const retryloop&) = delete;

    // Trace of a call that fails every time: count 0 runs attempt 1, counts 1 and 2 each sleep and
    // run attempts 2 and 3, and count 3 warns and returns -1. If attempt 2 succeeds, count 2
    // breaks before sleeping again, so there are at most two pauses.
    template <class Call>
    long run(Call call) {
        long res = 0;
        for (int count = 0;; ++count) {
            // Checked at the top of every pass, before the previous result is judged.
            if (forcederror()) return -1;
            if (count > 0) {
                if (res != -1) break;
                if (count > 2) {
                    DB->warn("retry count exceeded, I/O operation fails");
                    break;
                }
                threadbase::threadsleep(retrydelayms.load());
            }
            res = call(count + 1);
            // saveerrno keeps the error of the latest failed attempt for the destructor.
            if (res == -1) saveerrno = errno;
        }
        return res;
    }

private:
    // Fault injection: with file::debug, a file whose owner-execute bit is
    // set fails every transfer at offsets from 8192 on.
    bool forcederror() const {
        // Example: a pread at offset 4096 is never forced, while one at 8192 or beyond is forced
        // when the owner-execute bit is set. The bit is read with fstat on every check, so a chmod
        // switches injection on or off for a file that is already open.
        if (!file::debug || off < sizechangeoffset) return false;
        struct stat st;
        const int ret = fstat(fd, &st);
        // A failing fstat trips the verification and then counts as no injection.
        PN_VERIFY(ret == 0);
        if (ret != 0 || (st.st_mode & S_IXUSR) == 0) return false;
        debug::bt_msg("forcing an IO error");
        errno = EIO;
        return true;
    }

    int fd;
    int64_t off;
    int saveerrno = 0;
};

// A transfer on a closed handle fails at once with EBADF instead of
// retrying a call that cannot succeed.
void requireopen(bool open) {
    // The verification only traces a closed handle; the throw is what stops the caller.
    debug::verify(open, "isopen()", __FILE__, __LINE__);
    if (!open) throw unix_exception(EBADF);
}

// Takes a descriptor just opened under name with flags into the shared state.
void adopt(fileimpl& f, int fd, int flags, const ustring& name) {
    // Statistics for this descriptor start here and end in close() or the fileimpl destructor.
    filestats::initstats(name, fd);
    f.openflags = flags;
    f.fd = fd;
    f.appending = (flags & O_APPEND) != 0;
    f.openname = name;
    struct stat st;
    // fd is already stored in f, so when fstat fails the exception leaves the descriptor to be
    // closed by close() or the fileimpl destructor.
    if (fstat(fd, &st) != 0) throw unix_exception();
    // The length at open, which is the starting point for length() and for appends without
    // O_APPEND.
    f.maxoffset = st.st_size;
}

// The children of a concatenation in gather lists of at most 1024 pieces,
// with each list's byte count.
struct gathered {
    // Example: 2500 children give three groups of 1024, 1024 and 452 pieces, starting at children
    // 0, 1024 and 2048.
    explicit gathered(const fileref& data) {
        const filebase* b = data.getbase();
        const int n = data.numchildren();
        for (int first = 0; first < n; first += gathergroup) {
            const int count = std::min(gathergroup, n - first);
            groups.emplace_back();
            // push adds count children, starting at first, to the group and returns their total
            // bytes. The writers compare each writev's result against that total.
            bytes.push_back(b->push(groups.back(), static_cast<unsigned>(first), static_cast<unsigned>(count)));
        }
    }
    std::vector<iovector> groups;
    std::vector<int> bytes;
};

}  // namespace

// Runs when the last handle sharing this state goes away, so a file that was never closed
// explicitly is closed here.
fileimpl::~fileimpl() {
    if (fd >= 0) {
        ::close(fd);
        filestats::endstats(fd);
    }
}

file::file() : impl(new fileimpl) {}

// Unlike adopt, this records no name and starts no statistics for the wrapped descriptor.
file::file(int fd) : impl(new fileimpl) {
    const int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (flags == -1 || fstat(fd, &st) != 0) {
        // errno is saved before close, which may change it, so the exception carries the error
        // from fcntl or fstat.
        const int e = errno;
        ::close(fd);
        throw unix_exception(e);
    }
    // openflags come from F_GETFL, so appending reflects how the descriptor was actually opened.
    impl->openflags = flags;
    impl->fd = fd;
    impl->appending = (flags & O_APPEND) != 0;
    impl->maxoffset = st.st_size;
}

void file::setretrydelay(unsigned ms) { retrydelayms = ms; }

unsigned file::retrydelay() { return retrydelayms.load(); }

// ---- opening and closing ------------------------------------------------------

bool file::open(const ustring& name, int flags) {
    // close acts on the shared fileimpl, so every copy of this handle is closed and then sees the
    // new file.
    close();
    // 0660 matters only when flags include O_CREAT; the process umask still applies.
    int fd = ::open(name.tostr(), flags, 0660);
    // A failed open returns false with open's errno and leaves the handle closed.
    if (fd < 0) return false;
    adopt(*impl, fd, flags, name);
    return true;
}

bool file::create(const ustring& name, int flags, unsigned mode) {
    close();
    int fd = ::open(name.tostr(), flags | O_CREAT, static_cast<mode_t>(mode));
    if (fd < 0) {
        // errno is kept across the trace, which may overwrite it, so the caller still sees open's
        // error.
        const int e = errno;
        DB->msg("fileimpl::create %s, errno=%d %s", name.tostr(), e, ustrerror(e).tostr());
        errno = e;
        return false;
    }
    adopt(*impl, fd, flags, name);
    return true;
}

void file::close() {
    // On a handle that is already closed, only the two fields are reset.
    if (impl->fd >= 0) {
        ::close(impl->fd);
        filestats::endstats(impl->fd);
    }
    // openname and maxoffset stay, so image() and length() still describe the last file.
    impl->fd = -1;
    impl->appending = false;
}

// ---- facts ----------------------------------------------------------------------

bool file::fstatopen(struct stat& st) const {
    if (!isopen()) {
        DB->msg("fileimpl::fstat not open %s", image().tostr());
        PN_VERIFY(isopen());
        return false;
    }
    // A failing fstat on an open descriptor throws instead of returning false.
    if (fstat(impl->fd, &st) != 0) throw unix_exception();
    return true;
}

bool file::isdevice() const {
    struct stat st;
    return fstatopen(st) && S_ISBLK(st.st_mode);
}

bool file::isregular() const {
    struct stat st;
    return fstatopen(st) && S_ISREG(st.st_mode);
}

bool file::isdirectory() const {
    struct stat st;
    return fstatopen(st) && S_ISDIR(st.st_mode);
}

unsigned file::linkcount() const {
    struct stat st;
    // 0 also serves as the answer for a closed handle.
    return fstatopen(st) ? static_cast<unsigned>(st.st_nlink) : 0;
}

time_t file::modtime() const {
    struct stat st;
    return fstatopen(st) ? st.st_mtime : 0;
}

unsigned file::mode() const {
    struct stat st;
    return fstatopen(st) ? static_cast<unsigned>(st.st_mode) : 0;
}

// mode() gives 0 when the file is closed, so a closed file never reports willerror.
bool file::willerror() const { return debug && (mode() & S_IXGRP) != 0; }

void file::statbuf::from(const struct stat& st) {
    sb_dev = st.st_dev;
    sb_ino = st.st_ino;
    sb_mode = st.st_mode;
    sb_nlink = st.st_nlink;
    sb_uid = st.st_uid;
    sb_gid = st.st_gid;
    sb_rdev = st.st_rdev;
    sb_size = static_cast<uint64_t>(st.st_size);
    sb_blksize = static_cast<uint64_t>(st.st_blksize);
    sb_blocks = static_cast<uint64_t>(st.st_blocks);
    sb_atime = st.st_atime;
    sb_mtime = st.st_mtime;
    sb_ctime = st.st_ctime;
}

ustring file::statbuf::image() const {
    // Each field is cast to the type its conversion expects.
    return ustring::sprintf(
        "[dev=%lx ino=%lu mode=%o nlink=%ld uid=%d gid=%d rdev=%ld size=%lu blksize=%lu blocks=%lu atime=%ld "
        "mtime=%ld ctime=%ld]",
        static_cast<unsigned long>(sb_dev), static_cast<unsigned long>(sb_ino), sb_mode,
        static_cast<long>(sb_nlink), static_cast<int>(sb_uid), static_cast<int>(sb_gid),
        static_cast<long>(sb_rdev), static_cast<unsigned long>(sb_size), static_cast<unsigned long>(sb_blksize),
        static_cast<unsigned long>(sb_blocks), static_cast<long>(sb_atime), static_cast<long>(sb_mtime),
        static_cast<long>(sb_ctime));
}

void file::stat(statbuf& sb) const {
    struct stat st;
    if (fstatopen(st)) sb.from(st);
}

ustring file::image() const {
    const fileimpl& f = *impl;
    const unsigned long maxoff = static_cast<unsigned long>(f.maxoffset);
    // Without a descriptor or a name there is nothing to stat, so only the handle's own fields are
    // shown.
    if (!isopen() && f.openname.isempty())
        return ustring::sprintf("[<no file name> fd=%d flags=%d maxoff=%lu appending=%d]", f.fd, f.openflags,
                                maxoff, f.appending ? 1 : 0);
    // An open file is checked with fstat of the descriptor; a closed but named one with stat of
    // the path, which throws when the file is gone. Either failure is caught and shown as the
    // exception text instead of the stat record.
    try {
        statbuf sb;
        struct stat st;
        if (isopen()) {
            if (fstat(f.fd, &st) != 0) throw unix_exception();
            sb.from(st);
        } else {
            stat(f.openname, sb);
        }
        return ustring::sprintf("[%s fd=%d flags=%d maxoff=%lu appending=%d stat=%s]", f.openname.tostr(), f.fd,
                                f.openflags, maxoff, f.appending ? 1 : 0, sb.image().tostr());
    } catch (unix_exception& e) {
        return ustring::sprintf("[%s fd=%d flags=%d maxoff=%lu appending=%d exception=%s]", f.openname.tostr(),
                                f.fd, f.openflags, maxoff, f.appending ? 1 : 0, e.get_errstr().tostr());
    }
}

// ---- reads ---------------------------------------------------------------------

unsigned file::read(unsigned len, fileoffset offset, void* buf) {
    requireopen(isopen());
    const int fd = impl->fd;
    // Fault injection is decided by the read's own offset.
    retryloop loop(fd, offset);
    long res = loop.run([&](int retry) -> long {
        const double start = filestats::starttime();
        // A short count goes back to the caller as it is; only -1 is retried.
        const long n = pread(fd, buf, len, offset);
        filestats::addstats(filestats::read, fd, n, start, offset);
        if (n == -1) {
            // The warning may overwrite errno, so errno is captured before it and restored after
            // it for the retry loop.
            const int e = errno;
            DB->warn("fileimpl::read pread error %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d", e,
                     ustrerror(e).tostr(), fd, buf, len, static_cast<unsigned long>(offset), retry);
            errno = e;
        }
        return n;
    });
    if (res < 0) throw unix_exception();
    return static_cast<unsigned>(res);
}

unsigned file::read(unsigned len, void* buf) {
    requireopen(isopen());
    const int fd = impl->fd;
    // Offset 0 keeps fault injection away from reads at the current position. Each attempt reads
    // from wherever the descriptor's position is at that moment.
    retryloop loop(fd, 0);
    long res = loop.run([&](int retry) -> long {
        const double start = filestats::starttime();
        const long n = ::read(fd, buf, len);
        filestats::addstats(filestats::read, fd, n, start, 0);
        if (n == -1) {
            const int e = errno;
            DB->warn("fileimpl::read read error %d (%s) fd=%d buf=%p len=%u retry=%d", e, ustrerror(e).tostr(), fd,
                     buf, len, retry);
            errno = e;
        }
        return n;
    });
    if (res < 0) throw unix_exception();
    return static_cast<unsigned>(res);
}

namespace {

// The buffer a read of len bytes goes into: buf's own block when it is one
// of at least len bytes, else a new memory buffer of exactly len bytes.
char* readtarget(unsigned len, fileref& buf) {
    // Example: with a contiguous 100-byte buf and len 40, the read goes into buf's first 40 bytes
    // and buf keeps its 100-byte size. A 30-byte or non-contiguous buf is replaced by a fresh
    // 40-byte one.
    if (!(buf.contiguous() && buf.size() >= static_cast<int>(len) && buf.start() != nullptr)) {
        fileref fresh;
        fresh.initmem(static_cast<size_t>(len));
        // A zero-length buffer may have a null start; only a nonzero length with no memory counts
        // as an allocation failure.
        if (len > 0 && fresh.start() == nullptr) throw unix_exception(ENOMEM);
        buf = fresh;
    }
    return buf.start();
}

}  // namespace

// Only the count is returned; bytes of buf past it are left as they were.
unsigned file::read(unsigned len, fileoffset offset, fileref& buf) { return read(len, offset, readtarget(len, buf)); }

unsigned file::read(unsigned len, fileref& buf) { return read(len, readtarget(len, buf)); }

// ---- writes --------------------------------------------------------------------

unsigned file::write(const void* buf, unsigned len, fileoffset offset) {
    requireopen(isopen());
    const int fd = impl->fd;
    retryloop loop(fd, offset);
    long res = loop.run([&](int retry) -> long {
        const double start = filestats::starttime();
        const long n = pwrite(fd, buf, len, offset);
        filestats::addstats(filestats::write, fd, n, start, offset);
        if (n == -1) {
            const int e = errno;
            DB->info("fileimpl::write pwrite returned errno %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d", e,
                     ustrerror(e).tostr(), fd, buf, len, static_cast<unsigned long>(offset), retry);
            errno = e;
            return -1;
        }
        // Example: with len 4096, a pwrite that returns 1024 fails the attempt with EIO, and the
        // next attempt writes all 4096 bytes again at the same offset, over the 1024 already
        // there.
        if (static_cast<unsigned long>(n) != len) {
            // A short transfer is repeated whole by the next attempt.
            errno = EIO;
            DB->msg("fileimpl::write retry on partial transfer len=%u res=%u offset=%lu errno=%d (%s)", len,
                    static_cast<unsigned>(n), static_cast<unsigned long>(offset), EIO, ustrerror(EIO).tostr());
            // errno is set again after the trace, which could have changed it.
            errno = EIO;
            return -1;
        }
        return n;
    });
    if (res < 0) {
        // Captured before the traces below, whose fstat and formatting may change errno.
        const int e = errno;
        DB->msg("fileimpl::write error openflags=0x%x", impl->openflags);
        statbuf sb;
        struct stat st;
        // The inode record is best effort: if fstat fails, the zeroed record is traced.
        if (fstat(fd, &st) == 0) sb.from(st);
        DB->msg("fileimpl::write error inode info %s", sb.image().tostr());
        throw unix_exception(e);
    }
    // Example: offset 100 and len 50 with maxoffset 120 raise the length to 150; a write inside
    // the known length leaves it unchanged.
    if (offset + static_cast<int64_t>(len) > impl->maxoffset) impl->maxoffset = offset + len;
    return len;
}

unsigned file::write(const fileref& data, fileoffset offset) {
    // A null container becomes a zero-length pwrite, which still checks the handle and returns 0.
    if (data.isnull()) return write(nullptr, 0, offset);
    if (data.contiguous()) return write(data.start(), static_cast<unsigned>(data.size()), offset);
    if (data.numchildren() > 1 && data.contigchildren()) {
        requireopen(isopen());
        const int fd = impl->fd;
        const int datasize = data.size();
        gathered g(data);
        // next and pos are captured by reference and survive each attempt. A retry therefore skips
        // the groups already written and lseeks to where the failed group began.
        size_t next = 0;  // the first group not yet written
        int64_t pos = offset;
        retryloop loop(fd, offset);
        long res = loop.run([&](int retry) -> long {
            const double start = filestats::starttime();
            // result starts as the whole size and becomes -1 at the first failing or short group.
            long result = datasize;
            {
                // The lock covers the lseek and every writev of this attempt, because all of them
                // move the descriptor's shared position. It is released before the retry pause.
                condscope lock(impl->mut, true);
                // A failing lseek throws straight out of the retry loop and is not retried.
                if (lseek(fd, pos, SEEK_SET) == -1) throw unix_exception();
                for (; next < g.groups.size(); ++next) {
                    iovector& iov = g.groups[next];
                    const long n = writev(fd, iov.iov(), static_cast<int>(iov.size()));
                    if (n == -1) {
                        const int e = errno;
                        DB->info(
                            "fileimpl::write writev returned errno %d (%s) fd=%d iov.base=%p iov.size=%zu "
                            "datasize=%d offset=%lu retry=%d",
                            e, ustrerror(e).tostr(), fd, static_cast<void*>(iov.iov()), iov.size(), g.bytes[next],
                            static_cast<unsigned long>(pos), retry);
                        errno = e;
                        result = -1;
                        break;
                    }
                    // Example: a group of 1024 pieces totalling 65536 bytes that writes only 40000
                    // fails the attempt with EIO. pos stays at the group's start, so the next
                    // attempt writes the whole group again.
                    if (n != g.bytes[next]) {
                        errno = EIO;
                        DB->msg("fileimpl::write retry on partial transfer datasize=%d res=%u offset=%lu errno=%d (%s)",
                                g.bytes[next], static_cast<unsigned>(n), static_cast<unsigned long>(pos), EIO,
                                ustrerror(EIO).tostr());
                        errno = EIO;
                        result = -1;
                        break;
                    }
                    // pos advances only past groups that were written whole.
                    pos += n;
                }
            }
            // Each attempt records either the whole size or -1, against the first offset.
            filestats::addstats(filestats::write, fd, result, start, offset);
            return result;
        });
        if (res < 0) {
            const int e = errno;
            // EINVAL is passed on as itself; every other final error becomes EIO.
            if (e == EINVAL) throw unix_exception(EINVAL);
            DB->msg("fileimpl::write(fileref) throw unix_exception EIO datasize=%u res=%u errno=%d (%s)",
                    static_cast<unsigned>(datasize), static_cast<unsigned>(res), e, ustrerror(e).tostr());
            throw unix_exception(EIO);
        }
        // Same length bookkeeping as the plain write.
        if (offset + static_cast<int64_t>(datasize) > impl->maxoffset) impl->maxoffset = offset + datasize;
        return static_cast<unsigned>(datasize);
    }
    // Anything else is staged through memory, chunk by chunk.
    const unsigned total = static_cast<unsigned>(data.size());
    // Example: 40000 bytes go out as 16384, 16384 and 7232 bytes at offset, offset+16384 and
    // offset+32768, each under its own retry rule. An empty container allocates nothing and
    // returns 0.
    std::vector<char> buffer(std::min(total, stagesize));
    unsigned done = 0;
    while (done < total) {
        const unsigned n = std::min(total - done, stagesize);
        data.getslice(static_cast<int>(done), static_cast<int>(n), buffer.data());
        done += write(buffer.data(), n, offset + static_cast<int64_t>(done));
    }
    return done;
}

unsigned file::append(const void* buf, unsigned len) {
    requireopen(isopen());
    const int fd = impl->fd;
    // The target is fixed once from maxoffset, so every attempt on a descriptor without O_APPEND
    // writes at the same place. With O_APPEND the system puts each write at the real end, and at
    // serves only for fault injection and statistics.
    const int64_t at = impl->maxoffset;
    const bool appending = impl->appending;
    retryloop loop(fd, at);
    long res = loop.run([&](int retry) -> long {
        const double start = filestats::starttime();
        const long n = appending ? ::write(fd, buf, len) : pwrite(fd, buf, len, at);
        filestats::addstats(filestats::append, fd, n, start, at);
        if (n == -1) {
            const int e = errno;
            if (appending)
                DB->info("fileimpl::append write returned errno %d (%s) fd=%d buf=%p len=%u retry=%d", e,
                         ustrerror(e).tostr(), fd, buf, len, retry);
            else
                DB->info("fileimpl::append pwrite returned errno %d (%s) fd=%d buf=%p len=%u offset=%lu retry=%d", e,
                         ustrerror(e).tostr(), fd, buf, len, static_cast<unsigned long>(at), retry);
            errno = e;
        }
        // A short count is not -1, so it ends the loop and is turned into EIO below without a
        // retry.
        return n;
    });
    if (res < 0) {
        const int e = errno;
        DB->msg("fileimpl::append throw unix_exception errno=%d (%s)", e, ustrerror(e).tostr());
        throw unix_exception(e);
    }
    // Bytes from a partial append stay in the file, but maxoffset is not raised for them.
    if (static_cast<unsigned long>(res) != len) {
        const int e = errno;
        DB->msg("fileimpl::append throw unix_exception EIO len=%u res=%u errno=%d (%s)", len,
                static_cast<unsigned>(res), e, ustrerror(e).tostr());
        throw unix_exception(EIO);
    }
    // Example: maxoffset 1000 and len 24 make the next append without O_APPEND start at 1024.
    impl->maxoffset += len;
    return len;
}

unsigned file::append(const fileref& data) {
    // Gathered appends happen only with O_APPEND, where the system places each writev at the end,
    // so no lock or lseek is needed. This path has no retry loop.
    if (impl->appending && data.numchildren() > 1 && data.contigchildren()) {
        requireopen(isopen());
        const int fd = impl->fd;
        gathered g(data);
        const double start = filestats::starttime();
        long total = 0;
        long n = 0;
        // Groups are written in order, stopping at the first error or short group; total counts
        // the bytes that reached the file.
        for (size_t i = 0; i < g.groups.size(); ++i) {
            n = writev(fd, g.groups[i].iov(), static_cast<int>(g.groups[i].size()));
            if (n < 0) break;
            total += n;
            if (n != g.bytes[i]) break;
        }
        filestats::addstats(filestats::append, fd, total, start, impl->maxoffset);
        // Thrown with writev's errno; the bytes of earlier groups are already appended.
        if (n < 0) throw unix_exception();
        // A short group ends the loop with total below the size, which gives EIO.
        if (total != data.size()) {
            const int e = errno;
            DB->msg("fileimpl::append(fileref) throw unix_exception EIO datasize=%u res=%u errno=%d (%s)",
                    static_cast<unsigned>(data.size()), static_cast<unsigned>(total), e, ustrerror(e).tostr());
            throw unix_exception(EIO);
        }
        impl->maxoffset += total;
        return static_cast<unsigned>(total);
    }
    // Every other case goes through one flat copy of the whole data and the retried append, so a
    // large container is held twice in memory during the call.
    fileref tdata = data;
    if (!tdata.contiguous()) {
        fileref copy;
        copy.initmem(static_cast<size_t>(data.size()));
        data.getdata(copy.start());
        tdata = copy;
    }
    PN_VERIFY(tdata.contiguous());
    return append(tdata.start(), static_cast<unsigned>(tdata.size()));
}

// ---- position and size ------------------------------------------------------------

fileoffset file::seek(fileoffset offset, int whence) {
    requireopen(isopen());
    // Not retried, and not subject to fault injection.
    off_t pos = lseek(impl->fd, offset, whence);
    if (pos == -1) throw unix_exception();
    // Seeking past the end raises the known length even though the file does not grow: seeking to
    // 5000 in a 1000-byte file makes length() 5000.
    if (pos > impl->maxoffset) impl->maxoffset = pos;
    return pos;
}

void file::truncate(fileoffset len) {
    requireopen(isopen());
    const int fd = impl->fd;
    // 8192 puts truncation within reach of fault injection.
    retryloop loop(fd, sizechangeoffset);
    long res = loop.run([&](int retry) -> long {
        const long n = ftruncate(fd, len);
        if (n == -1) {
            const int e = errno;
            DB->info("fileimpl::truncate returned errno %d (%s) len=%lu retry=%d %s", e, ustrerror(e).tostr(),
                     static_cast<unsigned long>(len), retry, image().tostr());
            errno = e;
        }
        return n;
    });
    if (res < 0) throw unix_exception();
    // The length follows the new size both ways, so a shrink lowers it.
    impl->maxoffset = len;
}

void file::extend(unsigned len) {
    // Starting from 0 discards the old content, so every block below is allocated afresh.
    truncate(0);
    if (isxfs()) {
        DB->msg("fileimpl::extend xfsctl newlen=%u fd=%s", len, image().tostr());
        // The XFS space-preallocation control is gone from current kernels
        // and on older ones could expose stale blocks: it counts as failed,
        // and the blocks are written below as on any other file system.
        DB->warn("fileimpl::extend xfsctl failed error=%s fd=%s", ustrerror(EOPNOTSUPP).tostr(), image().tostr());
    }
    // Writing one byte in every block makes the file system give the room
    // now; the second pass leaves the content zero.
    for (const unsigned char byte : {0xFF, 0x00}) {
        // Example: len 10000 writes at offsets 4095, 8191 and 9999 in each pass, and len 0 writes
        // nothing and leaves the file empty. The last write at len-1 makes the size exactly len. A
        // 64-bit k keeps 4096*k from overflowing near the top of the unsigned range.
        for (uint64_t k = 1;; ++k) {
            const uint64_t end = std::min<uint64_t>(4096 * k, len);
            if (end == 0) break;
            write(&byte, 1, static_cast<fileoffset>(end - 1));
            if (end >= len) break;
        }
    }
}

void file::sync() {
    requireopen(isopen());
    const int fd = impl->fd;
    // Offset 8192 lets fault injection reach sync.
    retryloop loop(fd, sizechangeoffset);
    long res = loop.run([&](int retry) -> long {
        const long n = fsync(fd);
        if (n == -1) {
            const int e = errno;
            DB->info("fileimpl::sync returned errno %d (%s) fd=%d retry=%d", e, ustrerror(e).tostr(), fd, retry);
            errno = e;
        }
        return n;
    });
    if (res < 0) throw unix_exception();
}

// ---- other calls on the descriptor ---------------------------------------------------

int file::chmod(unsigned mode) {
    requireopen(isopen());
    // Returns 0 on success; a failure throws instead of returning -1.
    int rc = fchmod(impl->fd, static_cast<mode_t>(mode));
    if (rc < 0) throw unix_exception();
    return rc;
}

void file::rename(const ustring& newname) {
    // The name is replaced only after mv returns; the open descriptor is untouched and still
    // refers to the same file.
    filesys::mv(impl->openname, newname);
    impl->openname = newname;
}

int file::ioctl(int func, void* data) {
    requireopen(isopen());
    // The request number is passed as unsigned long, the type the C library's ioctl takes.
    const int rc = ::ioctl(impl->fd, static_cast<unsigned long>(func), data);
    if (rc < 0) throw unix_exception();
    return rc;
}

void file::closeonexec(bool on) {
    if (!isopen()) return;
    // The read-modify-write keeps the descriptor's other flags.
    const int flags = fcntl(impl->fd, F_GETFD);
    if (flags < 0) throw unix_exception();
    if (fcntl(impl->fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)) < 0) throw unix_exception();
}

bool file::ismandlocked() const {
    if (!isopen()) return false;
    // A read lock over the whole file (l_len 0 reaches the end) conflicts only with a write lock.
    // F_GETLK therefore reports that lock's type, or F_UNLCK when there is none, and never reports
    // this process's own locks.
    struct flock probe = {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    // A failing query counts as not locked.
    if (fcntl(impl->fd, F_GETLK, &probe) < 0) return false;
    return probe.l_type == F_WRLCK;
}

// ---- locks ---------------------------------------------------------------------------

file::flockscope::flockscope(file& f) : impl(f.impl) {
    const int fd = impl->fd;
    // The counted impl keeps the shared state alive until the destructor unlocks. flock with
    // LOCK_EX waits until the lock can be taken.
    if (flock(fd, LOCK_EX) != 0) {
        debug::error("file::flockscope::flockscope ::flock(%d, LOCK_EX) failed with errno %d", fd, errno);
        return;
    }
    good = true;
}

file::flockscope::~flockscope() {
    // Only a lock that was actually taken is released.
    if (!good) return;
    const int fd = impl->fd;
    if (flock(fd, LOCK_UN) != 0)
        debug::error("file::flockscope::~flockscope ::flock(%d, LOCK_UN) failed with errno %d", fd, errno);
}

// ---- tests of paths by name -----------------------------------------------------------

void file::stat(const ustring& name, statbuf& sb) {
    // stat follows symbolic links; lstat reports the link itself.
    struct stat st;
    if (::stat(name.tostr(), &st) != 0) throw unix_exception();
    sb.from(st);
}

void file::lstat(const ustring& name, statbuf& sb) {
    struct stat st;
    if (::lstat(name.tostr(), &st) != 0) throw unix_exception();
    sb.from(st);
}

void file::lstat64(const ustring& name, statbuf& sb) {
    // Copied field by field because from() takes only struct stat.
    struct stat64 st;
    if (::lstat64(name.tostr(), &st) != 0) throw unix_exception();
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

bool file::isworldwritable(const ustring& name) {
    statbuf sb;
    stat(name, sb);
    return (sb.sb_mode & S_IWOTH) != 0;
}

bool file::issticky(const ustring& name) {
    statbuf sb;
    stat(name, sb);
    return (sb.sb_mode & S_ISVTX) != 0;
}

bool file::checkworldwritableandparentnotsticky(const ustring& name) {
    if (!isworldwritable(name)) return false;
    ustring parent = name.get_dotdot();
    // A name without a directory lies in the current one; "/x" in the root.
    if (parent.isempty()) parent = ustring(name.tostr()[0] == '/' ? "/" : ".");
    // issticky throws when the parent cannot be stat'ed.
    return !issticky(parent);
}

bool file::makewritable(const ustring& path) {
    struct stat st;
    // A missing or unreadable path gives false instead of throwing. The mask 07777 keeps the
    // permission, setuid, setgid and sticky bits and drops the file type, so 0100444 becomes 0644.
    if (::stat(path.tostr(), &st) != 0) return false;
    // Only the owner gains write permission: nobody else's access changes.
    return uwrapper::uchmod(path, static_cast<int>((st.st_mode & 07777) | S_IWUSR)) == 0;
}

// ---- fileoffset -------------------------------------------------------------

ustring fileoffset::image() const { return ustring::sprintf("%lld", static_cast<long long>(offset)); }

uint32_t fileoffset::ivalue() const {
    // An offset of exactly 0xFFFFFFFF passes and comes back unchanged, the same value a refused
    // one gives.
    debug::verify(offset <= 0xFFFFFFFFLL, "offset <= 0xFFFFFFFF", __FILE__, __LINE__);
    if (offset > 0xFFFFFFFFLL) {
        debug::bt_msg("fileoffset problem");
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(offset);
}

uint16_t fileoffset::svalue() const {
    debug::verify(offset <= 0xFFFF, "offset <= 0xFFFF", __FILE__, __LINE__);
    // Unlike ivalue, this path traces no backtrace.
    if (offset > 0xFFFF) return 0xFFFF;
    return static_cast<uint16_t>(offset);
}

fileoffset fileoffset::operator/(long value) const {
    debug::verify(value > 0, "value > 0", __FILE__, __LINE__);
    // Integer division truncates toward zero: 10/3 gives 3 and -7/2 gives -3.
    return value > 0 ? fileoffset(offset / value) : fileoffset(0);
}

fileoffset fileoffset::operator/(const fileoffset& other) const {
    debug::verify(other.offset > 0, "other.offset > 0", __FILE__, __LINE__);
    return other.offset > 0 ? fileoffset(offset / other.offset) : fileoffset(0);
}
