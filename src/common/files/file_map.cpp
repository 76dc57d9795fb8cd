// Memory mapping, access advice and the XFS extent map of `file`.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "common/files/file.h"
#include "common/files/fileref.h"
#include "common/files/filestats.h"
#include "common/log/debug.h"
#include "common/log/uexception.h"
#include "common/memory/safeint.h"
#include "common/os/uwrapper.h"

// Bytes currently mapped through domap (cut to 32 bits).
safeint maptotal;
// Serialises every map() of the process.
mtex mapmut(false);

namespace {

// The address map() gives for zero bytes.
char empty;

// Checked against the f_type that fstatfs reports, in isxfs.
constexpr long xfsmagic = 0x58465342;
constexpr int64_t pagesize = 4096;

// The XFS extended block-map record (getbmapx); the first one of a request
// carries the request itself.
struct getbmapx {
    int64_t bmv_offset;
    int64_t bmv_block;  // -1 for a hole
    int64_t bmv_length;
    int32_t bmv_count;
    // Filled in by the ioctl, in the first record only, with the number of extent records written
    // after it.
    int32_t bmv_entries;
    int32_t bmv_iflags;
    int32_t bmv_oflags;
    int32_t bmv_unused1;
    int32_t bmv_unused2;
};
static_assert(sizeof(getbmapx) == 48, "the system's record size");

// The plain block-map record; the request code is sized by it.
struct getbmap {
    int64_t bmv_offset;
    int64_t bmv_block;
    int64_t bmv_length;
    int32_t bmv_count;
    int32_t bmv_entries;
};
#define PN_XFS_IOC_GETBMAPX _IOWR('X', 56, struct getbmap)

// Rounds up to a page multiple: 5000 gives (5000 + 4095) & ~4095 = 8192.
int64_t roundpage(int64_t n) { return (n + pagesize - 1) & ~(pagesize - 1); }

// Applies the access advice to a mapping just made.
void advisemapping(void* p, int64_t size, int advice) {
    const int res = madvise(p, static_cast<size_t>(size), advice);
    PN_VERIFY(res == 0);
}

}  // namespace

// Wraps mmap so that a success adds size to maptotal and a failure returns nullptr instead of
// MAP_FAILED. The same count is what unmap subtracts.
void* domap(void* start, int64_t size, int prot, int flag, int fdesc, int64_t offset) {
    void* ret = mmap(start, static_cast<size_t>(size), prot, flag, fdesc, static_cast<off_t>(offset));
    // A null address is handled as a failure too.
    if (ret != MAP_FAILED && ret != nullptr) {
        maptotal += static_cast<int32_t>(size);
        return ret;
    }
    const int e = errno;
    DB->warn("domap::mmap(start=%p size=%lu prot=%x flag=%x fdesc=%d offset=%d total=%d) => ret=%p [errno=%d %s]",
             start, static_cast<unsigned long>(size), prot, flag, fdesc, static_cast<int>(offset),
             maptotal.value(), static_cast<void*>(nullptr), e, ustrerror(e).tostr());
    // Logging may change errno, so the mmap error is put back for the caller.
    errno = e;
    return nullptr;
}

// Maps size bytes of the file at offset. The whole call holds mapmut, and ctx records the
// mapping(s) for unmap. The range is advised as random or sequential access.
void* file::map(int64_t size, mapmodes mode, int64_t offset, bool random, mapcontext& ctx) {
    // A zero-byte request maps nothing and leaves ctx untouched, so a later unmap on it does
    // nothing.
    if (size == 0) return &empty;
    condscope lock(mapmut, true);
    const int advice = random ? MADV_RANDOM : MADV_SEQUENTIAL;
    const int fd = impl->fd;
    void* ret = nullptr;
    switch (mode) {
        case mapreadonly: {
            // Pages past the end of the file would fault when touched.
            const bool inside = offset >= 0 && offset + size <= impl->maxoffset;
            // The range must already lie in the file, because this mode never grows it.
            debug::verify(inside, "offset + size <= fsize.value()", __FILE__, __LINE__);
            if (!inside) return nullptr;
            ret = domap(nullptr, size, PROT_READ, MAP_SHARED, fd, offset);
            if (ret == nullptr) return nullptr;
            filestats::addstats(filestats::mapread, fd, static_cast<long>(size), filestats::starttime(), offset);
            ctx.data = ret;
            ctx.size = size;
            advisemapping(ret, size, advice);
            return ret;
        }
        case mapreadwrite: {
            // The file is grown first so that every mapped page has file bytes behind it.
            if (impl->maxoffset < offset + size) truncate(offset + size);
            ret = domap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
            if (ret == nullptr) return nullptr;
            filestats::addstats(filestats::mapwrite, fd, static_cast<long>(size), filestats::starttime(), offset);
            ctx.data = ret;
            ctx.size = size;
            advisemapping(ret, size, advice);
            return ret;
        }
        case mapcopyonwrite: {
            // The copy always covers the file from its start.
            PN_VERIFY(offset == 0);
            if (offset != 0) return nullptr;
            const int64_t fsize = impl->maxoffset;
            DB->msg("mapcopyonwrite fsize=%lu size=%lu", static_cast<unsigned long>(fsize),
                    static_cast<unsigned long>(size));
            // Example: fsize 5000 and size 10000 give filepageend 8192 and mappageend 12288, so
            // extsize is 4096 bytes of anonymous memory after the file's last page.
            const int64_t filepageend = roundpage(fsize);
            const int64_t mappageend = roundpage(size);
            DB->msg("mapcopyonwrite filepageend=%d mappageend=%d", static_cast<int>(filepageend),
                    static_cast<int>(mappageend));
            const int64_t extsize = mappageend - filepageend;
            // The extension must follow the file part exactly. Both go into
            // one anonymous reservation made first, so that placing them
            // never lands on a mapping of someone else.
            char* reserved = nullptr;
            // The reservation exists only when there is both a file part and an extension; with
            // only one part there is nothing to place next to another.
            if (fsize > 0 && extsize > 0) {
                void* r = mmap(nullptr, static_cast<size_t>(mappageend), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (r == MAP_FAILED) {
                    const int e = errno;
                    DB->warn("mapcopyonwrite reserve size=%lu => [errno=%d %s]",
                             static_cast<unsigned long>(mappageend), e, ustrerror(e).tostr());
                    return nullptr;
                }
                reserved = static_cast<char*>(r);
            }
            if (fsize > 0) {
                // With a reservation, MAP_FIXED puts the file pages over its start. The
                // reservation's pages past filepageend stay as the extension.
                ret = domap(reserved, fsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | (reserved ? MAP_FIXED : 0), fd, 0);
                if (ret == nullptr) {
                    // On failure the whole reservation is released so nothing is left mapped.
                    if (reserved != nullptr) munmap(reserved, static_cast<size_t>(mappageend));
                    return nullptr;
                }
                filestats::addstats(filestats::mapcopy, fd, static_cast<long>(size), filestats::starttime(), 0);
                ctx.data = ret;
                // The file part is the whole file, even when size is smaller than it.
                ctx.size = fsize;
                advisemapping(ret, fsize, advice);
            }
            if (extsize > 0) {
                DB->msg("mapcopyonwrite ret=%p extsize=%d", ret, static_cast<int>(extsize));
                void* ext = nullptr;
                if (reserved != nullptr) {
                    // The extension is already mapped as part of the reservation, so only the
                    // count is added here.
                    ext = reserved + filepageend;
                    maptotal += static_cast<int32_t>(extsize);
                } else {
                    // Without a reservation, as for an empty file, the extension is its own
                    // anonymous mapping.
                    ext = domap(nullptr, extsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    if (ext == nullptr) return nullptr;
                }
                ctx.extdata = ext;
                ctx.extsize = extsize;
                advisemapping(ext, extsize, advice);
                // For an empty file the extension alone is the result.
                if (ret == nullptr) ret = ext;
            }
            return ret;
        }
    }
    PN_VERIFY(false);
    return nullptr;
}

// Releases both parts recorded in ctx and clears them, so a second call, or a call after a
// zero-byte map, does nothing.
void file::unmap(mapcontext& ctx) {
    // The members reference ctx's own fields, so clearing m.p clears ctx.
    struct part {
        void*& p;
        int64_t size;
    } parts[] = {{ctx.data, ctx.size}, {ctx.extdata, ctx.extsize}};
    for (part& m : parts) {
        if (m.p == nullptr) continue;
        // Pages are dropped before the unmap. munmap covers whole pages, so a file part of 5000
        // bytes frees 8192, which reaches up to the extension placed by map.
        int ret = madvise(m.p, static_cast<size_t>(m.size), MADV_DONTNEED);
        PN_VERIFY(ret == 0);
        ret = munmap(m.p, static_cast<size_t>(m.size));
        if (ret != 0) {
            const int e = errno;
            PN_VERIFY(ret == 0);
            DB->msg("munmap(%p, %lu) => ret=%d [errno=%d %s]", m.p, static_cast<unsigned long>(m.size), ret, e,
                    ustrerror(e).tostr());
        } else {
            // maptotal drops only for mappings that were really removed.
            maptotal -= static_cast<int32_t>(m.size);
        }
        m.p = nullptr;
    }
}

int file::advise(int advice) {
    // Offset 0 with length 0 applies the advice to the whole file. The result is returned, and a
    // negative one is thrown as unix_exception.
    const int res = posix_fadvise(impl->fd, 0, 0, advice);
    if (res == -1) {
        const int e = errno;
        DB->msg("fileimpl::advise posix_fadvise returned errno %d (%s) fd=%d advise=%d", e, ustrerror(e).tostr(),
                impl->fd, advice);
        throw unix_exception(e);
    }
    if (res < 0) throw unix_exception();
    return res;
}

bool file::isxfs() const {
    struct statfs fs;
    // A failed fstatfs counts as not XFS.
    if (fstatfs(impl->fd, &fs) != 0) return false;
    return static_cast<long>(fs.f_type) == xfsmagic;
}

ustring file::physicalblock::image() const {
    return ustring::sprintf("[blk=%llu len=%llu]", static_cast<unsigned long long>(blk),
                            static_cast<unsigned long long>(len));
}

// Asks XFS for the extent map into blockmap, laid out as nblks records with the first as the
// request header. Returns true when the answer left room unused, meaning every extent fit.
bool file::getxfsblocks(unsigned nblks, fileref& blockmap) {
    blockmap.initmem(static_cast<size_t>(nblks) * sizeof(getbmapx));
    // The buffer is zeroed, so if the ioctl writes nothing the header shows 0 entries.
    memset(blockmap.start(), 0, static_cast<size_t>(blockmap.size()));
    getbmapx* req = reinterpret_cast<getbmapx*>(blockmap.start());
    req->bmv_length = -1;
    req->bmv_count = static_cast<int32_t>(nblks);
    req->bmv_iflags = 0;
    // Takes the request code from getbmap's size while passing a buffer of getbmapx records.
    if (::ioctl(impl->fd, PN_XFS_IOC_GETBMAPX, req) != 0) {
        const int e = errno;
        // An empty file makes the ioctl fail with EINVAL. That counts as complete, and the zeroed
        // header reports no extents.
        if (e == EINVAL && impl->maxoffset == 0) return true;
        throw unix_exception(e);
    }
    // Example: nblks 32 leaves 31 result records, so 31 entries fills them all and gives false,
    // which tells the caller to ask again with more room.
    return req->bmv_entries < static_cast<int32_t>(nblks) - 1;
}

// Fills list with the file's on-disk extents as block and length pairs. It stays empty when the
// file is not on XFS or has no extents.
void file::physicalblocks(std::vector<physicalblock>& list) {
    list.clear();
    if (!isxfs()) return;
    fileref map;
    // The first attempt uses 32 records. When they all fill, the extent count from
    // FS_IOC_FSGETXATTR, doubled, sizes a second attempt.
    if (!getxfsblocks(32, map)) {
        DB->msg("fileimpl::physicalblocks try again this=%s", image().tostr());
        struct fsxattr attr = {};
        if (::ioctl(impl->fd, FS_IOC_FSGETXATTR, &attr) != 0) {
            const int e = errno;
            DB->msg("fileimpl::physicalblocks fsgetxattr this=%s", image().tostr());
            throw unix_exception(e);
        }
        const unsigned nblks = 2 * attr.fsx_nextents;
        // A second attempt is made only when it is larger than the first. If it fills too, what it
        // returned is used anyway.
        if (nblks > 32 && !getxfsblocks(nblks, map))
            DB->msg("fileimpl::physicalblocks fsgetxattr this=%s", image().tostr());
    }
    const getbmapx* recs = reinterpret_cast<const getbmapx*>(map.start());
    const int entries = recs[0].bmv_entries;
    if (entries < 1) {
        DB->msg("fileimpl::physicalblocks no extents this=%s", image().tostr());
        return;
    }
    list.reserve(static_cast<size_t>(entries));
    DB->msg("fileimpl::physicalblocks bmv_count=%s bmv_entries=%s this=%s",
            fileoffset(recs[0].bmv_count).image().tostr(), fileoffset(entries).image().tostr(), image().tostr());
    // The result records that fit after the header, so an entry count larger than the buffer
    // cannot read past it.
    const int room = map.size() / static_cast<int>(sizeof(getbmapx)) - 1;
    for (int i = 0; i < entries && i < room; ++i) {
        const getbmapx& r = recs[i + 1];
        DB->msg("fileimpl::physicalblocks results[%d]=[bmv_offset=%s bmv_block=%s bmv_length=%s next=%s]", i,
                fileoffset(r.bmv_offset).image().tostr(), fileoffset(r.bmv_block).image().tostr(),
                fileoffset(r.bmv_length).image().tostr(), fileoffset(r.bmv_block + r.bmv_length).image().tostr());
        // Records with a block number of 0 or below, including holes at -1, are left out.
        if (r.bmv_block > 0)
            list.emplace_back(static_cast<uint64_t>(r.bmv_block), static_cast<uint64_t>(r.bmv_length));
    }
}
