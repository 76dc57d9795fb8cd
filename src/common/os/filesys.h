// File-system utilities: shell-like work on paths (copy, link, move,
// remove, also recursively, make directories, change modes and times, list
// a directory, test access, query a file system's capacity, describe a
// mode). Unlike the thin C-library wrappers they report failure by
// throwing unix_exception with the errno of the failing call.
//
// The functions keep no state. Callers that move or remove the same paths
// from several threads must order those calls themselves. A half-done copy
// or recursive removal is not undone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "common/files/file.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class xmlelement;

class filesys {
public:
    // Capacity of a file system: statfs's values of the same names.
    struct statbuf {
        uint64_t f_type = 0;     // file-system type
        uint64_t f_bsize = 0;    // block size
        uint64_t f_blocks = 0;   // blocks in all
        uint64_t f_bfree = 0;    // blocks free
        uint64_t f_bavail = 0;   // blocks free for unprivileged users
        uint64_t f_files = 0;    // file nodes in all
        uint64_t f_ffree = 0;    // file nodes free
        uint64_t f_namelen = 0;  // longest name
    };

    // ---- queries ----
    static statbuf stat(const ustring& name);
    // True when access(2) allows mode; false when it fails with ENOENT,
    // EACCES, ENOTDIR or EROFS; throws on any other error.
    static bool access(const ustring& name, int mode);
    // Entry names of a directory except "." and "..", in the order the
    // system gives them; a non-empty pattern keeps only the names that
    // fnmatch(pattern, name, FNM_PATHNAME) accepts. files is emptied first.
    static void readdir(const ustring& name, stringlist& files, ustring pattern = ustring());
    // Ten characters: the kind ('d', '-', 'l' or '?') and the owner, group
    // and other "rwx" triplets with s/S and t/T for the special bits.
    static ustring modestring(mode_t mode);
    // A file's status (following links) as attributes of elem: "name",
    // "inode", "mode" (modestring when interpret, else the number), "nlink",
    // "uid", "gid", "size", "blocks", "atime", "mtime", "ctime" (seconds
    // since 1970), in decimal. False, elem untouched, when stat fails.
    static bool xmlstat(const ustring& path, xmlelement& elem, bool interpret);

    // ---- changes ----
    static void chmod(const ustring& name, mode_t mode);
    // One directory level.
    static void mkdir(const ustring& name, mode_t mode);
    // unlink.
    static void rm(const ustring& name);
    // Recursive removal, stopping at the first error; a missing path throws
    // ENOENT.
    static void rm_r(const ustring& name);
    // Recursive removal, forced: a missing path is no error, directories are
    // made accessible to their owner (rwx for the owner only) before their
    // contents go. Symbolic links are removed, never followed or changed.
    // With continueonerror a path that cannot be examined or listed is
    // passed over quietly.
    static void rm_rf(const ustring& name, bool continueonerror = false);
    // Access and modification times (follows links).
    static void setfiletimes(const ustring& name, time_t actime, time_t modtime);
    // The C library's sync, twice.
    static void sync();

    // ---- links and moves ----
    // symlink(src, dest); returns its result and never throws.
    static int ln_s(const ustring& src, const ustring& dest);
    // Hard link; a dest that is an existing directory receives the link
    // under the source's last path element. Returns the new link opened
    // read-write, or else read-only.
    static file ln(const ustring& src, const ustring& dest);
    // The same for the name src was opened with; an empty name throws
    // ENOENT.
    static file ln(const file& src, const ustring& dest);
    // rename; a dest that is an existing directory receives the source
    // under its last path element.
    static void mv(const ustring& src, const ustring& dest);

    // ---- copies ----
    // nbytes: 0 copies nothing; n > 0 the first n bytes; -1 the whole
    // source; below -1 the whole source, and when the source is shorter
    // than -nbytes the destination first gets that much room (file::extend).
    // All-zero blocks are not written into a truncated destination, so
    // sparse files stay sparse. The destination gets the source's mode and,
    // with preservetime, its modification time as both times.
    // A dest that is an existing directory receives the copy under the
    // source's last path element. Copying a file onto itself throws EINVAL.
    static file cp(const ustring& src, const ustring& dest, bool preservetime = false, int nbytes = -1);
    static file cp(const file& src, const ustring& dest, bool preservetime = false, int nbytes = -1);
    static file cp(const file& src, file& dest, bool preservetime = false, int nbytes = -1);

private:
    static void rmr(const ustring& name, bool force, bool continueonerror);
};
