// Restore of a directory element: creating the object, then its owner,
// mode, security and times; and the path helpers of that road.
//
// A restore writes as root into trees other users can change, so no step
// may be led elsewhere by a symbolic link: the parent directory is opened
// without following any link on the way, the object is made or opened
// relative to it without following a link, and every later step works on
// that descriptor (through its /proc entry where the system call wants a
// path, which leads to the object itself).
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/os/uwrapper.h"
#include "common/records/direlem.h"
#include "common/records/linuxsecurity.h"

namespace {

bool traced() { return (debug::xflag[2] & 0x20000) != 0; }

// Opens a directory for use as the base of *at calls; no component of the
// path may be a symbolic link.
int open_dir_nolinks(const std::string& dir) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // Kernels before openat2: one component at a time, none followed.
    int cur = open(dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (cur >= 0 && at < dir.size()) {
        const size_t slash = dir.find('/', at);
        const std::string part = dir.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        at = slash == std::string::npos ? dir.size() : slash + 1;
        if (part.empty()) continue;
        const int next = openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        close(cur);
        errno = e;
        cur = next;
    }
    return cur;
}

// The object of a restore: its parent directory, opened without links, and
// its last element.
class restore_target {
public:
    restore_target() = default;
    ~restore_target() {
        if (objfd >= 0) close(objfd);
        if (dirfd >= 0) close(dirfd);
    }
    restore_target(const restore_target&) = delete;
    restore_target& operator=(const restore_target&) = delete;

    // False (errno set) for a last element that is empty, "." or ".." (it
    // would name the parent or the directory itself) or a parent that
    // cannot be reached without a link.
    bool resolve(const ustring& path) {
        const std::string p(path.tostr(), static_cast<size_t>(path.bytelength()));
        const size_t slash = p.rfind('/');
        name = slash == std::string::npos ? p : p.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return false;
        }
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        dirfd = open_dir_nolinks(dir);
        return dirfd >= 0;
    }
    // Opens the object itself, a link as the link; fills `st`.
    bool open_object() {
        objfd = openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        return objfd >= 0 && fstat(objfd, &st) == 0;
    }
    // The /proc entry of the object's descriptor.
    std::string procpath() const { return "/proc/self/fd/" + std::to_string(objfd); }

    int dirfd = -1;
    int objfd = -1;
    std::string name;
    struct stat st {};
};

}  // namespace

bool DIRELEM::createforrestore(bool bPermissions, bool to_stdout, bool ignore_existing, bool setshortname,
                               bool& bSecurityRemoved, bool& bFileWasOpen, bool& bPreExisting, bool /*bResetSecurity*/,
                               int /*restoreCheckLevel*/, bool /*existingoverwritesl*/) {
    bSecurityRemoved = bFileWasOpen = bPreExisting = false;
    if (to_stdout) return true;
    const ustring p = pathtext();
    if (traced())
        debug::msg(
            "direlem::createforrestore(\"%s\", bPermissions=%d, ignore_existing=%d, setshortname=%d, "
            "impl->security=%d) ignoreacls=%d",
            p.tostr(), bPermissions, ignore_existing, setshortname, impl->security.size() > 0 ? 1 : 0, ignoreacls);

    restore_target t;
    bool ok = t.resolve(p);
    if (!ok) {
        debug::msg("createforrestore(%s): no safe parent or name (%d: %s)", p.tostr(), errno, strerror(errno));
    } else if (is_directory()) {
        int res = -1;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            errno = 0;
            res = mkdirat(t.dirfd, t.name.c_str(), 0700);
            if (res == 0 || errno != 0 || attempt == 3) break;
            debug::msg("MKDIR RETRY: ret=%d, errno=%d, iteration=%d", res, errno, attempt);
        }
        if (res != 0) {
            if (errno == EEXIST || errno == EISDIR || errno == ENOSYS) {
                bPreExisting = true;
                if (ignore_existing) return true;
            } else {
                debug::msg("mkdir(%s) failed, res=%d, errno=%d", p.tostr(), res, errno);
                ok = false;
            }
        }
    } else if (is_device_file_mknode_only()) {
        // A device or FIFO is made as its node: a regular file in its place
        // would make the node step below fail.
        const mode_t type = impl->unixreg.st_mode & S_IFMT;
        if (mknodat(t.dirfd, t.name.c_str(), type | 0600, impl->unixsp.st_rdev) != 0 && errno != EEXIST) {
            debug::msg("mknod(%s) failed, errno=%d", p.tostr(), errno);
            ok = false;
        }
    } else {
        // Opened, not truncated; a link planted at the name is refused.
        const int fd = openat(t.dirfd, t.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            debug::msg("open64(%s) failed, res=%d, errno=%d", p.tostr(), fd, errno);
            ok = false;
        } else {
            close(fd);
        }
    }
    if (ok && (!bPermissions || set_file_attributes(true, ~0ul, false))) return true;
    debug::msg("createforrestore(perms=%d, tostdout=%d, ignoreexisting=%d), securityremoved=%d, wasopen=%d failed %s",
               bPermissions, 0, ignore_existing, bSecurityRemoved, bFileWasOpen, p.tostr());
    return false;
}

bool DIRELEM::set_file_attributes(bool permissions, unsigned long /*fhandle*/, bool /*restacl*/) const {
    const ustring p = pathtext();
    const char* ps = p.tostr();
    if (traced())
        debug::msg("direlem::set_file_attributes(\"%s\", setperms=%d, attr=0x%x)", ps, permissions, base_attr);
    const unsigned mode = impl->unixreg.st_mode;
    const unsigned uid = impl->unixreg.st_uid;
    const unsigned gid = impl->unixreg.st_gid;
    const bool unixkind = kind == 1 || kind == 2 || kind == 4 || kind == 11 || kind == 21;
    const bool failures_ok = (debug::xflag[6] & 0x2000) != 0;

    restore_target t;
    if (!t.resolve(p)) {
        debug::error("Failed setting attributes on \"%s\": no safe parent or name (%d: %s)", ps, errno,
                     strerror(errno));
        return failures_ok;
    }
    if (unixkind && is_device_file_mknode_only()) {
        debug::verify(!((mode & 0170000) == 0100000), "!((((impl->unixreg.st_mode)) & 0170000) == (0100000))",
                      __FILE__, __LINE__);
        debug::verify(!is_symlink(), "!is_symlink()", __FILE__, __LINE__);
        debug::verify(!is_directory(), "!is_directory()", __FILE__, __LINE__);
        int res = mknodat(t.dirfd, t.name.c_str(), mode, impl->unixsp.st_rdev);
        if (res != 0 && errno == EEXIST) {
            // Made already (by createforrestore): the same kind of node will do.
            struct stat have {};
            if (fstatat(t.dirfd, t.name.c_str(), &have, AT_SYMLINK_NOFOLLOW) == 0 &&
                (have.st_mode & S_IFMT) == (mode & S_IFMT) &&
                (S_ISFIFO(have.st_mode) || have.st_rdev == static_cast<dev_t>(impl->unixsp.st_rdev)))
                res = 0;
            else
                errno = EEXIST;
        }
        if (res != 0) {
            const int e = errno;
            debug::msg("mknod(%s, 0x%x, 0x%x) exited with %d (%d: %s)", ps, mode,
                       static_cast<unsigned>(impl->unixsp.st_rdev), res, e, strerror(e));
            return failures_ok;
        }
    }
    if (!t.open_object()) {
        debug::error("Failed setting attributes on \"%s\": cannot open it (%d: %s)", ps, errno, strerror(errno));
        return failures_ok;
    }
    const bool objislink = S_ISLNK(t.st.st_mode);
    if (objislink && !is_symlink()) {
        // Something put a link where this element's object belongs.
        debug::error("Failed setting attributes on \"%s\": it is a symbolic link, not followed", ps);
        return failures_ok;
    }
    const std::string proc = t.procpath();

    bool owner_ok = true, mode_ok = true, times_ok = true;
    if (unixkind) {
        bool owner_set = false;
        if (permissions) {
            // A link's own owner; anything else through its descriptor.
            const int res = is_symlink() ? fchownat(t.dirfd, t.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW)
                                         : fchownat(t.objfd, "", uid, gid, AT_EMPTY_PATH);
            if (res != 0) {
                const int e = errno;
                if (Out != nullptr)
                    Out->msg(SEV_WARN,
                             "Attempt to set owner %d:%d on '%s' failed (%d: %s) -- leaving ownership unchanged.",
                             static_cast<int>(uid), static_cast<int>(gid), ps, e, strerror(e));
                owner_ok = false;
            } else {
                owner_set = true;
            }
        }
        if (!is_symlink()) {
            unsigned want = mode & 07777;
            // Set-id bits on an object someone else owns would hand that
            // owner's rights to whoever runs it.
            const bool owner_matches = owner_set || (t.st.st_uid == uid && t.st.st_gid == gid);
            if (!owner_matches) {
                want &= ~06000u;
                if (!S_ISDIR(t.st.st_mode)) want &= ~01000u;
            }
            const int res = uwrapper::uchmod(ustring(proc), static_cast<int>(want));
            if (res != 0) {
                const int e = errno;
                debug::error("Failed (%d) setting permissions to 0%o on \"%s\" (%d: %s)", res, want, ps, e,
                             strerror(e));
                mode_ok = false;
            }
        }
    } else if (is_readOnly()) {
        uwrapper::uchmod(ustring(proc), 0444);
    }

    bool acl_ok = true;
    if (impl->security.size() > 0 && (kind == 1 || kind == 2) && linuxsecurity::is_linuxsecurity(impl->security)) {
        if (objislink)
            debug::msg("set_file_attributes(%s): security not applied to a symbolic link", ps);
        else
            acl_ok = linuxsecurity::reset_fd(t.objfd, p, impl->security);
    }

    // Times go back whatever became of the owner: they are the file's
    // data too.
    if (mode_ok && !p.isempty()) {
        epoch_t ctime = 0, atime = 0;
        unsigned tflag = 0;
        get_ext_times(ctime, atime, tflag);
        if (atime == 0) atime = base_mtime;
        struct timespec ts[2];
        ts[0].tv_sec = static_cast<time_t>(atime);
        ts[0].tv_nsec = 0;
        ts[1].tv_sec = static_cast<time_t>(base_mtime);
        ts[1].tv_nsec = 0;
        const int res = objislink ? utimensat(t.dirfd, t.name.c_str(), ts, AT_SYMLINK_NOFOLLOW)
                                  : utimensat(AT_FDCWD, proc.c_str(), ts, 0);
        if (res != 0) {
            const int e = errno;
            debug::error("Failed (%d) setting times on \"%s\" (%d: %s)", res, ps, e, strerror(e));
            times_ok = false;
        }
    }

    if (!acl_ok && !is_symlink() && Out != nullptr)
        Out->msg(ignoreacls ? SEV_WARN : SEV_ERR, "<7791>Unable to restore ACL on path %s", ps);

    const bool success = owner_ok && mode_ok && times_ok;
    if (success) return true;
    debug::msg("set_file_attributes(%d, %d) fullpath:%s, success:%d, acl_success:%d returns %d", permissions,
               base_attr, ps, 0, acl_ok, failures_ok);
    return failures_ok;
}

// ---- paths and names -------------------------------------------------------------

void DIRELEM::rename() {
    const upath dir = full_file_path_name.parentdir();
    const ustring last = full_file_path_name.stripdir();
    const ustring ext = last.extension();
    const int baselen = last.bytelength() - ext.bytelength();
    const ustring base = baselen > 0 ? last.substr(0, static_cast<size_t>(baselen)) : ustring("");
    for (unsigned n = 1;; ++n) {
        const ustring cand = ustring::sprintf("%s(%u)%s", base.tostr(), n, ext.tostr());
        const upath cpath = dir / cand;
        if (!queryexists(cpath) || n == 4294967295u) {
            full_file_path_name = cpath;
            file_name = cand;
            return;
        }
    }
}

int DIRELEM::getlasterror(const char* msg, bool bWarning) const {
    const int e = errno;
    if (e == 0) return 0;
    const platerror err(platerror::use_given, e);
    const ustring desc = err.description();
    if (bWarning)
        debug::warn("direlem error:%s \"%s\", LastError=%d (%s)", msg, pathtext().tostr(), e, desc.tostr());
    else
        debug::msg("direlem error:%s \"%s\", LastError=%d (%s)", msg, pathtext().tostr(), e, desc.tostr());
    return e;
}

upath DIRELEM::calculate_file_path(const upath& path, bool pathisfull) {
    if (pathisfull) return path;
    if (traced())
        debug::msg("DIRELEM::calculate_file_path(), path='%s', file_name='%s'", path.image("/").tostr(),
                   file_name.tostr());
    const upath result(path.image("/") / file_name, upath::kind_unix);
    if (traced()) debug::msg("DIRELEM::calculate_file_path(), returning '%s'", result.image("/").tostr());
    return result;
}

ustring DIRELEM::truncate_file_name(int max_byte_length) const {
    const int len = file_name.bytelength();
    if (len <= max_byte_length) return file_name;
    if (traced()) debug::msg("truncating long file name to %d bytes,  original length=%d", max_byte_length, len);
    ustring ext = file_name.extension();
    if (ext.bytelength() >= max_byte_length) ext = ustring("");
    const int keep = max_byte_length - ext.bytelength();
    // safe_substr takes 0 as "to the end".
    const ustring head = keep > 0 ? file_name.safe_substr(0, static_cast<size_t>(keep)) : ustring("");
    const ustring result = head + ext;
    if (traced()) debug::msg("new length = %d filename=%s", result.bytelength(), result.tostr());
    return result;
}

ustring DIRELEM::normalize_path(const ustring& path) {
    ustring out = path;
    for (char c : {'\\', '/', ':', '*', '?', '"', '<', '>', '|'}) out = out.replace(c, '_');
    return out;
}
