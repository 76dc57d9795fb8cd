#include "common/records/file_system_info.h"

#include <errno.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdarg>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/os/uwrapper.h"
#include "common/records/include.h"

// Static, so one instance's scan is seen by every instance; nothing in this file removes an entry.
std::map<csustring, int> file_system_info::avoidlist;
// Empty unless set, which makes open_mount_table fall back to the system tables.
ustring file_system_info::mount_table_path;

namespace {

// A user message, when the process has a user-message facility.
void say(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a ustring first, then passes it through a fixed "%s", so percent signs inside paths
// are not read as directives a second time; does nothing when Out is null.
void say(int level, const char* fmt, ...) {
    if (Out == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    const ustring text = ustring::sprintfva(fmt, ap);
    va_end(ap);
    Out->msg(SEV_INFO, level, "%s", text.tostr());
}

// One line of the mount-point record.
void record(const ustring& line) {
    // Lines are dropped when DB is null, so the scan and the decisions still work without a
    // record.
    if (DB != nullptr) DB->mount_point_info.append(line);
}

// Local types: backed up by default, demoted to IGNORE_ALL_OTHERS when enter_rules gets
// single_device.
const char* const local_types[] = {"ext2",  "ext3",  "ext4", "btrfs", "ext",   "minix", "minix2",
                                   "reiserfs", "jfs", "xfs",  "ufs",   "vmfs",  "vxfs",  "vfat",
                                   "vfat32", "jfs2", "hfs",  "nssvol", "zfs",  "gfs",   "gfs2",
                                   "ocfs",  "ocfs2", "acfs", "secfs2"};
// Network types: backed up only when enter_rules gets network_ok.
const char* const network_types[] = {"nfs", "nfs3", "smb", "smbfs", "cifs", "ncpfs", "autofs"};
// None of these names appear in the two lists above, so built-in order only matters against the
// user lists that enter_rules applies afterwards.
const char* const ignored_types[] = {"specfs", "tmpfs", "lofs",    "tfs",     "procfs", "fdfs", "fifofs",
                                     "namefs", "swapfs", "cachefs", "mntfs", "fd",     "proc", "devpts"};

// The mount table: the test seam's file, else the system's.
FILE* open_mount_table(const ustring& seam) {
    // A non-empty seam path is the only table tried; when it cannot be opened there is no fallback
    // to the system files.
    if (!seam.isempty()) return setmntent(seam.tostr(), "r");
    // /proc/mounts first, /etc/mtab only when that fails; null when both fail.
    FILE* f = setmntent("/proc/mounts", "r");
    if (f == nullptr) f = setmntent("/etc/mtab", "r");
    return f;
}

}  // namespace

file_system_info::file_system_info() : todokind(32, true) {}

void file_system_info::set_mount_table_path(const ustring& path) { mount_table_path = path; }

// Short tokens written into the mount-point record; reason_str gives the user-facing sentence for
// the same codes, and values outside 0 to 7 get a fallback text.
const char* file_system_info::status_to_str(int status) {
    switch (status) {
        case DEFAULT_IGNORE: return "default_ignore";
        case EXPLICIT_IGNORE: return "user_requested_ignore";
        case IGNORE_NETWORK: return "ignore_network";
        case IGNORE_ALL_OTHERS: return "ignore_others";
        case UNKNOWN_IGNORE: return "unknown_ignore";
        case DEFAULT_BACKUP: return "default_backup";
        case EXPLICIT_BACKUP: return "user_directed_backup";
        case UNKNOWN_OKAY: return "unknown_okay";
        default: return "UNKNOWN_STATUS";
    }
}

const char* file_system_info::reason_str(int status) {
    switch (status) {
        case DEFAULT_IGNORE: return "File system type ignored by default";
        case EXPLICIT_IGNORE: return "User requested ignore";
        case IGNORE_NETWORK: return "Network mounted file system ignored";
        case IGNORE_ALL_OTHERS: return "File system not selected";
        case UNKNOWN_IGNORE: return "Unsupported file system type";
        case DEFAULT_BACKUP: return "Known file system type";
        case EXPLICIT_BACKUP: return "User specifically requested fstype traversal";
        case UNKNOWN_OKAY: return "Unknown file system types okay";
        default: return "UNKNOWN REASON";
    }
}

// ---- rules -----------------------------------------------------------------------

void file_system_info::set_mount_status(const char* file_system_type, mount_status status) {
    // The row holds the int value, which type_status reads back through assoc::intval.
    fs_type_status.enter(ustring(file_system_type), static_cast<int>(status));
}

bool file_system_info::type_status(const ustring& fstype, mount_status& status) const {
    ustring text;
    // On an empty or unknown type, status is left untouched, so callers preset a default (the scan
    // and do_mount_point use DEFAULT_IGNORE).
    if (fstype.isempty() || !fs_type_status.lookup(fstype, text)) return false;
    status = static_cast<mount_status>(assoc::intval(text));
    return true;
}

bool file_system_info::enter_rules(bool network_ok, bool single_device, const stringlist& fs_force,
                                   const stringlist& fs_ignore) {
    // With single_device every local type gets 3, below the backup threshold, so only targets,
    // forced scans or user-forced types get examined.
    const mount_status dolocal = single_device ? IGNORE_ALL_OTHERS : DEFAULT_BACKUP;
    const mount_status donetwork = network_ok ? DEFAULT_BACKUP : IGNORE_NETWORK;
    debug::msg("file_system_info::enter_rules dolocal:%s", status_to_str(dolocal));
    for (const char* t : local_types) set_mount_status(t, dolocal);
    for (const char* t : network_types) set_mount_status(t, donetwork);
    // coda is backed up whatever network_ok says.
    set_mount_status("coda", DEFAULT_BACKUP);
    for (const char* t : ignored_types) set_mount_status(t, DEFAULT_IGNORE);

    // Forced types are entered after the built-ins and so override them; e.g. fs_force {"tmpfs"}
    // turns its DEFAULT_IGNORE (0) into EXPLICIT_BACKUP (6).
    for (int i = 0; i < fs_force.size(); ++i) {
        set_mount_status(fs_force[static_cast<size_t>(i)].tostr(), EXPLICIT_BACKUP);
        say(3, "Adding \"%s\" to filesystems to explicitly traverse.", fs_force[static_cast<size_t>(i)].tostr());
    }
    debug::msg("file_system_info::enter_rules fs_ignore:%s", (fs_ignore.size() > 0 ? fs_ignore.image(',', static_cast<size_t>(fs_ignore.size())) : ustring()).tostr());
    // Ignores come last, so a type named in both user lists ends as EXPLICIT_IGNORE.
    for (int i = 0; i < fs_ignore.size(); ++i) {
        set_mount_status(fs_ignore[static_cast<size_t>(i)].tostr(), EXPLICIT_IGNORE);
        say(3, "Adding \"%s\" to filesystems to explicitly ignore.", fs_ignore[static_cast<size_t>(i)].tostr());
    }
    return true;
}

// ---- the scan --------------------------------------------------------------------

void file_system_info::load_system_mount_descriptions(bool force, bool unknown_devices_ok_, univint& numfiles,
                                                      univdbl& numbytes, include* targets) {
    // Kept for do_mount_point, which uses it for types that have no row.
    unknown_devices_ok = unknown_devices_ok_;
    if (DB != nullptr) DB->mount_point_info.initlist(0, true);

    FILE* table = open_mount_table(mount_table_path);
    say(2, "Loading local filesystem information");
    // An unopenable table still writes the closing blank line; no map and no avoidlist entry
    // changes.
    if (table == nullptr) {
        say(3, "Done checking mount points");
        record(ustring("\n"));
        return;
    }

    // getmntent_r: the static buffer of getmntent is shared by the process.
    struct mntent ent;
    // ent's string fields point into buf and hold only until the next getmntent_r call.
    char buf[8192];
    while (getmntent_r(table, &ent, buf, sizeof buf) != nullptr) {
        const ustring dir(ent.mnt_dir);
        const ustring hdev(ent.mnt_fsname);
        const ustring type(ent.mnt_type);
        const ustring opts(ent.mnt_opts);

        // Stays DEFAULT_IGNORE for a type with no row, because type_status does not touch it on
        // failure.
        mount_status typestatus = DEFAULT_IGNORE;
        type_status(type, typestatus);
        say(3, "Checking mount point \"%s\", type:%s, status:%s", dir.tostr(), type.tostr(), reason_str(typestatus));
        debug::msg("Mount point \"%s\", type:\"%s\", status:\"%s\"", dir.tostr(), type.tostr(),
                   status_to_str(typestatus));

        // A target is a mount point on or above an include path by include::leq; with no include
        // set nothing is a target.
        const bool istarget = targets != nullptr && targets->leq(upath(dir, upath::kind_unix));
        // Above UNKNOWN_IGNORE (4) means a backup status: 5, 6 or 7.
        const bool do_mount = typestatus > UNKNOWN_IGNORE;
        debug::msg("file_system_info::load_system_mount_descriptions %s force:%d istarget:%d do_mount:%d IS_RDONLY:%s ",
                   dir.tostr(), force, istarget, do_mount, "0");

        // Only a mount point that is neither forced, a target, nor of a backed-up type is avoided,
        // and it is never stat'ed.
        if (!force && !istarget && !do_mount) {
            say(3, "Adding %s to the avoid mount list", dir.tostr());
            debug::msg("adding \"%s\" to the nfs avoid list", dir.tostr());
            // Keyed by csustring so that case-differing paths stay distinct; only presence
            // matters, as avoid_mount uses count.
            avoidlist[csustring(dir)] = 1;
            record(ustring::sprintf("mount: status=\"avoid_mount\" path=\"%s\" force=%d istarget=%d do_mount=%d\n",
                                    dir.tostr(), force, istarget, do_mount));
            continue;
        }

        debug::msg("calling stat on mount point %s", dir.tostr());
        struct stat st;
        if (uwrapper::ustat(dir, &st, sizeof st) != 0) {
            // errno is saved before say and debug::msg run, which may change it.
            const int err = errno;
            say(3, "Could not stat mountpoint %s (errno=%d)", dir.tostr(), err);
            debug::msg("mountpoint stat \"%s\" failed (errno=%d)", dir.tostr(), err);
            record(ustring::sprintf("mount: status=\"failed_stat\" path=\"%s\" errno=%d\n", dir.tostr(), err));
            continue;
        }

        // One mount point that cannot be measured must not hide the rest
        // of the table: it is recorded and skipped.
        debug::msg("calling statvfs on mount point %s", dir.tostr());
        struct statvfs vfs;
        if (statvfs(dir.tostr(), &vfs) != 0) {
            const int err = errno;
            debug::msg("mountpoint statvfs \"%s\" failed (errno=%d)", dir.tostr(), err);
            record(ustring::sprintf("mount: status=\"failed_statvfs\" path=\"%s\" errno=%d\n", dir.tostr(), err));
            continue;
        }

        // This int keys both per-device maps; do_mount_point and is_mandlock_enabled look up by
        // the same value.
        const int dev = static_cast<int>(st.st_dev);
        say(3, "Mount point \"%s\", type=%s, dev=%d", dir.tostr(), type.tostr(), dev);
        device_id_to_fs_type.enter(dev, type);
        say(3, "Mount point \"%s\", mount options: %s, dev=%d", dir.tostr(), opts.tostr(), dev);
        device_id_to_mntopts.enter(dev, opts);

        // Targets are stored as EXPLICIT_BACKUP whatever their row; other examined mounts keep the
        // type status, which can be an ignore status when force brought them here.
        const mount_status status = istarget ? EXPLICIT_BACKUP : typestatus;
        if (istarget || status == DEFAULT_BACKUP || status == EXPLICIT_BACKUP) {
            // Used inodes, and used blocks in f_frsize units; e.g. f_frsize 4096, f_blocks 1000,
            // f_bfree 400 adds 4096 * 600 = 2457600 bytes.
            const uint32_t usedfiles = static_cast<uint32_t>(vfs.f_files) - static_cast<uint32_t>(vfs.f_ffree);
            numfiles = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(numfiles)) + usedfiles);
            numbytes = static_cast<double>(numbytes) +
                       static_cast<double>(vfs.f_frsize) * static_cast<double>(vfs.f_blocks - vfs.f_bfree);
        }
        record(ustring::sprintf("mount: status=\"%s\" path=\"%s\" hdev=\"%s\" kind=\"%s\" blksize=%ld freeblks=%ld "
                                "maxblks=%ld freefiles=%ld maxfiles=%ld dev=%d\n",
                                status_to_str(status), dir.tostr(), hdev.tostr(), type.tostr(),
                                static_cast<long>(vfs.f_frsize), static_cast<long>(vfs.f_bfree),
                                static_cast<long>(vfs.f_blocks), static_cast<long>(vfs.f_ffree),
                                static_cast<long>(vfs.f_files), dev));
        debug::msg("file_system_info::load_system_mount_descriptions result %s:%s", dir.tostr(), status_to_str(status));
        // Entered for ignore statuses too, so avoid_mount stops at this mount point and
        // do_mount_point takes this status before the type row.
        todokind.enter(dir, status);
    }
    say(3, "Done checking mount points");
    // Reached only when the table was opened.
    endmntent(table);
    record(ustring("\n"));
}

// ---- decisions -------------------------------------------------------------------

void file_system_info::record_mount_decision(const ustring& path, const ustring& fstype, const ustring& reason) {
    const ustring line = ustring::sprintf("mount_decision: reason=\"%s\" fstype=\"%s\" path=\"%s\"\n", reason.tostr(),
                                          fstype.tostr(), path.tostr());
    record(line);
    debug::msg("file_system_info::record_mount_decision %s", line.tostr());
}

bool file_system_info::do_mount_point(int devnum, const upath& path, ustring& fstype, ustring& reason) {
    // One debug flag bit makes every mount point backed up, with no lookup and no record line.
    if ((debug::xflag[15] & 0x10000) != 0) return true;
    fstype = devnum_to_fs_type(devnum);
    const ustring text = path.image(ustring("/"));
    // A device not in the mount table gets no record line and is refused unless another debug flag
    // bit allows it.
    if (fstype.isempty()) {
        debug::msg("file_system_info::do_mount_point(%s) = no fstype", text.tostr());
        reason = "Not listed in mount table";
        return (debug::xflag[15] & 0x20000) != 0;
    }
    debug::msg("file_system_info::do_mount_point checking %s", text.tostr());
    mount_status status = DEFAULT_IGNORE;
    if (todokind.lookup(text, status))
        debug::msg("file_system_info::do_mount_point todokind:%d", static_cast<int>(status));
    else if (!type_status(fstype, status))
        status = DEFAULT_IGNORE;
    // A type recorded by a forced scan may have no row: the caller's
    // choice about unknown types decides. A row of "ignore" stays.
    mount_status row = DEFAULT_IGNORE;
    // Only DEFAULT_IGNORE with no row becomes an unknown status: type "foo" with
    // unknown_devices_ok gives UNKNOWN_OKAY (7) and a backup, while "tmpfs" keeps its row's 0.
    if (status == DEFAULT_IGNORE && !type_status(fstype, row))
        status = unknown_devices_ok ? UNKNOWN_OKAY : UNKNOWN_IGNORE;
    reason = reason_str(status);
    record_mount_decision(text, fstype, ustring(status_to_str(status)));
    return status > UNKNOWN_IGNORE;
}

// ---- queries ---------------------------------------------------------------------

ustring file_system_info::devnum_to_fs_type(int devnum) const { return device_id_to_fs_type.lookup(devnum); }

ustring file_system_info::path_to_fs_type(const ustring& path) const {
    struct stat st;
    if (uwrapper::ustat(path, &st, sizeof st) != 0) return ustring();
    return devnum_to_fs_type(static_cast<int>(st.st_dev));
}

bool file_system_info::is_mandlock_enabled(int devnum) const {
    // Whole options only: "nomand" or "mandatory=x" do not turn locking on.
    const stringlist opts = device_id_to_mntopts.lookup(devnum).split(',');
    for (int i = 0; i < opts.size(); ++i)
        if (opts[static_cast<size_t>(i)].equal(ustring("mand"))) return true;
    return false;
}

bool file_system_info::mount_point_status(const ustring& path, mount_status& status) const {
    return todokind.lookup(path, status);
}

bool file_system_info::avoid_mount(const upath& path) const {
    // From the path up: the first mount point met decides, so a mount
    // examined below an avoided one (a backed-up /home under an avoided
    // "/") is not avoided.
    upath p(path);
    for (;;) {
        ustring text = p.image(ustring("/"));
        // The root path prints as empty text, so it is looked up as "/" to match the mount table's
        // entry.
        if (text.isempty() && p.is_absolute()) text = "/";
        if (avoidlist.count(csustring(text)) != 0) return true;
        // Any scanned mount point, whatever its status, ends the climb with false.
        if (todokind.defined(text)) return false;
        if (p.numelems() == 0) return false;
        p = p.parentdir();
    }
}

// ---- utilities -------------------------------------------------------------------

int64_t file_system_info::getfreebytes(const upath& path) {
    const ustring text = path.image(ustring("/"));
    struct statvfs vfs;
    if (statvfs(text.tostr(), &vfs) != 0) {
        const int err = errno;
        debug::msg("file_system_info::getfreebytes(%s) ret:%d errno:%d (%s)", text.tostr(), -1, err,
                   ustrerror(err).tostr());
        return -1;
    }
    // Block size times free blocks; f_bfree includes the blocks reserved for the superuser.
    const int64_t ret = static_cast<int64_t>(vfs.f_bsize) * static_cast<int64_t>(vfs.f_bfree);
    debug::msg("file_system_info::getfreebytes(%s) ret:%ld bfree:%ld bsize:%d", text.tostr(), static_cast<long>(ret),
               static_cast<long>(vfs.f_bfree), static_cast<int>(vfs.f_bsize));
    return ret;
}

int64_t file_system_info::gettotalbytes(const upath& path) {
    const ustring text = path.image(ustring("/"));
    struct statvfs vfs;
    if (statvfs(text.tostr(), &vfs) != 0) {
        const int err = errno;
        debug::msg("file_system_info::gettotalbytes(%s) ret=%d error=%s", text.tostr(), -1, ustrerror(err).tostr());
        return -1;
    }
    const int64_t ret = static_cast<int64_t>(vfs.f_bsize) * static_cast<int64_t>(vfs.f_blocks);
    debug::msg("file_system_info::gettotalbytes(%s) ret:%ld blocks:%ld bsize:%d", text.tostr(), static_cast<long>(ret),
               static_cast<long>(vfs.f_blocks), static_cast<int>(vfs.f_bsize));
    return ret;
}

ustring file_system_info::StringForFileAttrs(uint32_t attrs) { return ustring::sprintf("%x", attrs); }
