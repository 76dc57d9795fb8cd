#include "common/os/filesys.h"

#include "common/log/breadcrumb.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/log/debug.h"
#include "common/files/fileref.h"
#include "common/threads/mtex.h"
#include "common/log/uexception.h"
#include "common/files/upath.h"
#include "common/xml/xmldoc.h"

namespace {

// Held while a copy pre-extends its destination, so that concurrent copies
// do not compete for the room they reserve.
mtex mut(false);

// The last element of a path ("" when there is none).
ustring lastelement(const ustring& path) { return upath(path, upath::kind_unix).stripdir(); }

// dir joined with one element.
ustring joined(const ustring& dir, const ustring& elem) { return dir.concat(elem, '/'); }

// Where a link or move to dest lands: inside dest when it is a directory.
// An existing object that is neither a directory nor a regular file throws
// EEXIST: it would be replaced by something of another kind.
ustring landing(const ustring& src, const ustring& dest) {
    struct stat st;
    if (::stat(dest.tostr(), &st) != 0) return dest;
    if (S_ISDIR(st.st_mode)) return joined(dest, lastelement(src));
    if (!S_ISREG(st.st_mode)) throw unix_exception(EEXIST);
    return dest;
}

// Entry names of a directory. With nofollow a final symbolic link is not
// followed: the listing fails instead.
void listdir(const ustring& name, stringlist& files, const ustring& pattern, bool nofollow) {
    DIR* d = nullptr;
    if (nofollow) {
        int fd = open(name.tostr(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw unix_exception();
        d = fdopendir(fd);
        if (d == nullptr) {
            const int e = errno;
            close(fd);
            throw unix_exception(e);
        }
    } else {
        d = opendir(name.tostr());
        if (d == nullptr) throw unix_exception();
    }
    files.clear();
    for (errno = 0;; errno = 0) {
        dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const char* n = e->d_name;
        if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0)) continue;
        if (!pattern.isempty() && fnmatch(pattern.tostr(), n, FNM_PATHNAME) != 0) continue;
        files.push_back(ustring(n));
    }
    const int err = errno;
    closedir(d);
    if (err != 0) throw unix_exception(err);
}

// The copy buffer: 64 KiB from the pools, halving when that cannot be had.
class cpbuffer {
public:
    static constexpr unsigned desiredlen = 65536;

    cpbuffer() {
        for (unsigned want = desiredlen; want >= desiredlen / 16; want /= 2) {
            data = static_cast<char*>(safepoolallocnoerr(want, "cpdata", want, false));
            if (data != nullptr) {
                len = want;
                return;
            }
        }
        breadcrumb("memory", "cpbuffer").write();
        DB->fatal("cpbuffer::cpbuffer cannot allocate buffer desiredlen=%u", desiredlen);
        exit(1);
    }
    ~cpbuffer() { safepoolfree(data, len, "cpdata", false); }
    cpbuffer(const cpbuffer&) = delete;
    cpbuffer& operator=(const cpbuffer&) = delete;

    char* data = nullptr;
    unsigned len = 0;
};

}  // namespace

// ---- queries ----

filesys::statbuf filesys::stat(const ustring& name) {
    struct statfs sf;
    if (statfs(name.tostr(), &sf) != 0) throw unix_exception();
    statbuf b;
    b.f_type = static_cast<uint64_t>(sf.f_type);
    b.f_bsize = static_cast<uint64_t>(sf.f_bsize);
    b.f_blocks = sf.f_blocks;
    b.f_bfree = sf.f_bfree;
    b.f_bavail = sf.f_bavail;
    b.f_files = sf.f_files;
    b.f_ffree = sf.f_ffree;
    b.f_namelen = static_cast<uint64_t>(sf.f_namelen);
    return b;
}

bool filesys::access(const ustring& name, int mode) {
    if (::access(name.tostr(), mode) == 0) return true;
    const int e = errno;
    if (e == ENOENT || e == EACCES || e == ENOTDIR || e == EROFS) return false;
    throw unix_exception(e);
}

void filesys::readdir(const ustring& name, stringlist& files, ustring pattern) { listdir(name, files, pattern, false); }

ustring filesys::modestring(mode_t mode) {
    char s[11];
    s[0] = S_ISDIR(mode) ? 'd' : S_ISREG(mode) ? '-' : S_ISLNK(mode) ? 'l' : '?';
    static const char rwx[] = "rwx";
    for (int i = 0; i < 9; ++i) s[1 + i] = (mode & (0400 >> i)) ? rwx[i % 3] : '-';
    // The special bits share the execute column: lower case with execute.
    if (mode & S_ISUID) s[3] = (mode & S_IXUSR) ? 's' : 'S';
    if (mode & S_ISGID) s[6] = (mode & S_IXGRP) ? 's' : 'S';
    if (mode & S_ISVTX) s[9] = (mode & S_IXOTH) ? 't' : 'T';
    s[10] = 0;
    return ustring(s);
}

bool filesys::xmlstat(const ustring& path, xmlelement& elem, bool interpret) {
    struct stat st;
    if (::stat(path.tostr(), &st) != 0) return false;
    elem.setattribute("name", path);
    elem.setattribute("inode", static_cast<unsigned long long>(st.st_ino));
    if (interpret)
        elem.setattribute("mode", modestring(st.st_mode));
    else
        elem.setattribute("mode", static_cast<unsigned long long>(st.st_mode));
    elem.setattribute("nlink", static_cast<unsigned long long>(st.st_nlink));
    elem.setattribute("uid", static_cast<unsigned long long>(st.st_uid));
    elem.setattribute("gid", static_cast<unsigned long long>(st.st_gid));
    elem.setattribute("size", static_cast<long long>(st.st_size));
    elem.setattribute("blocks", static_cast<long long>(st.st_blocks));
    elem.setattribute("atime", static_cast<long long>(st.st_atime));
    elem.setattribute("mtime", static_cast<long long>(st.st_mtime));
    elem.setattribute("ctime", static_cast<long long>(st.st_ctime));
    return true;
}

// ---- changes ----

void filesys::chmod(const ustring& name, mode_t mode) {
    if (::chmod(name.tostr(), mode) != 0) throw unix_exception();
}

void filesys::mkdir(const ustring& name, mode_t mode) {
    if (::mkdir(name.tostr(), mode) != 0) throw unix_exception();
}

void filesys::rm(const ustring& name) {
    if (unlink(name.tostr()) != 0) throw unix_exception();
}

void filesys::rm_r(const ustring& name) { rmr(name, false, false); }

void filesys::rm_rf(const ustring& name, bool continueonerror) { rmr(name, true, continueonerror); }

void filesys::rmr(const ustring& name, bool force, bool continueonerror) {
    if (unlink(name.tostr()) == 0) return;
    const int unlinkerr = errno;
    // The kind of the name itself, never of what a link points to: a link
    // is only ever unlinked, so nothing outside the tree is changed.
    struct stat st;
    if (lstat(name.tostr(), &st) != 0) {
        const int e = errno;
        if ((force && e == ENOENT) || continueonerror) return;
        throw unix_exception(e);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (continueonerror) return;
        throw unix_exception(unlinkerr);
    }
    // Forced: the owner must be able to list the directory and remove its
    // entries. Nobody else gains any right.
    if (force && (st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(AT_FDCWD, name.tostr(), S_IRWXU, AT_SYMLINK_NOFOLLOW);
    stringlist entries;
    try {
        listdir(name, entries, ustring(), true);
    } catch (unix_exception& ex) {
        if ((force && ex.get_errno() == ENOENT) || continueonerror) return;
        throw;
    }
    for (int i = 0; i < entries.size(); ++i) rmr(joined(name, entries[i]), force, continueonerror);
    if (rmdir(name.tostr()) != 0) throw unix_exception();
}

void filesys::setfiletimes(const ustring& name, time_t actime, time_t modtime) {
    utimbuf t;
    t.actime = actime;
    t.modtime = modtime;
    if (utime(name.tostr(), &t) != 0) throw unix_exception();
}

void filesys::sync() {
    ::sync();
    ::sync();
}

// ---- links and moves ----

int filesys::ln_s(const ustring& src, const ustring& dest) { return symlink(src.tostr(), dest.tostr()); }

file filesys::ln(const ustring& src, const ustring& dest) {
    if (src.isempty() || dest.isempty()) {
        DB->error("ln %s %s", src.tostr(), dest.tostr());
        throw unix_exception(EPERM);
    }
    const ustring to = landing(src, dest);
    if (link(src.tostr(), to.tostr()) != 0) throw unix_exception();
    file f;
    if (!f.open(to, O_RDWR) && !f.open(to, O_RDONLY)) throw unix_exception(EPERM);
    return f;
}

file filesys::ln(const file& src, const ustring& dest) {
    const ustring name = src.filename();
    if (name.isempty()) throw unix_exception(ENOENT);
    return ln(name, dest);
}

void filesys::mv(const ustring& src, const ustring& dest) {
    if (src.isempty() || dest.isempty()) {
        DB->error("filesys::mv %s %s", src.tostr(), dest.tostr());
        throw unix_exception(EPERM);
    }
    const ustring to = landing(src, dest);
    if (rename(src.tostr(), to.tostr()) != 0) throw unix_exception();
}

// ---- copies ----

file filesys::cp(const ustring& src, const ustring& dest, bool preservetime, int nbytes) {
    file f;
    if (!f.open(src, O_RDONLY)) {
        DB->error("filesys::cp %s %s", src.tostr(), dest.tostr());
        throw unix_exception(ENOENT);
    }
    return cp(f, dest, preservetime, nbytes);
}

file filesys::cp(const file& src, const ustring& dest, bool preservetime, int nbytes) {
    if (!src.isregular()) throw unix_exception(EPERM);
    file d;
    struct stat st;
    const bool exists = ::stat(dest.tostr(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        const ustring last = lastelement(src.filename());
        if (last.isempty() || !d.create(joined(dest, last), O_WRONLY, 0644)) throw unix_exception(ENOENT);
        return cp(src, d, preservetime, nbytes);
    }
    // Anything but a regular file is refused before it is opened: opening a
    // FIFO for writing would wait for a reader.
    if (exists && !S_ISREG(st.st_mode)) throw unix_exception(ENOENT);
    if (d.open(dest, O_WRONLY)) {
        if (!d.isregular()) throw unix_exception(ENOENT);
        return cp(src, d, preservetime, nbytes);
    }
    if (!d.create(dest, O_WRONLY, 0644)) throw unix_exception(EPERM);
    return cp(src, d, preservetime, nbytes);
}

file filesys::cp(const file& src, file& dest, bool preservetime, int nbytes) {
    file s(src);
    if (!s.isregular() || !dest.isregular()) throw unix_exception(EPERM);
    // Truncating the destination would destroy the source when both are
    // the same file.
    file::statbuf a, b;
    s.stat(a);
    dest.stat(b);
    if (a.sb_dev == b.sb_dev && a.sb_ino == b.sb_ino) throw unix_exception(EINVAL);

    const int64_t srclen = s.length();
    const int64_t amount = nbytes == 0 ? 0 : nbytes > 0 ? nbytes : srclen;
    const int64_t room = -static_cast<int64_t>(nbytes);
    bool extended = false;
    if (nbytes < -1 && srclen < room) {
        condscope guard(mut, true);
        dest.extend(static_cast<unsigned>(room));
        extended = true;
    } else {
        dest.truncate(0);
    }
    dest.seek(0, SEEK_SET);

    if (srclen > 0 && amount > 0) {
        cpbuffer buf;
        int64_t offset = 0;
        bool skipped = false;
        for (;;) {
            const unsigned want = static_cast<unsigned>(std::min<int64_t>(buf.len, amount - offset));
            const unsigned got = s.read(want, offset, buf.data);
            if (got == 0) break;
            // Zero blocks of a truncated destination are left as holes.
            if (!extended && filebase::bufallzeros(buf.data, got)) {
                skipped = true;
            } else {
                dest.write(buf.data, got, offset);
                skipped = false;
            }
            offset += got;
            if (got != buf.len || offset >= amount) break;
        }
        // A trailing hole still has to reach the full length.
        if (skipped) {
            const char zero = 0;
            dest.write(&zero, 1, offset - 1);
        }
    }
    if (preservetime) {
        const time_t t = s.modtime();
        setfiletimes(dest.filename(), t, t);
    }
    dest.chmod(s.mode() & 07777);
    return dest;
}
