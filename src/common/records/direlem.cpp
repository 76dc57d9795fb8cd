#include "common/records/direlem.h"

#include <cstring>

#include "common/log/debug.h"
#include "common/os/uwrapper.h"

namespace {

constexpr unsigned type_mask = 0170000;
constexpr unsigned type_regular = 0100000;
constexpr unsigned type_directory = 0040000;
constexpr unsigned type_symlink = 0120000;
constexpr unsigned type_socket = 0140000;

ustring pathtext(const upath& path) { return path.image("/"); }

}  // namespace

// ---- path tests ------------------------------------------------------------------

bool DIRELEM::queryexists(const upath& path) {
    struct stat st;
    return lstat(pathtext(path).tostr(), &st) == 0;
}

bool DIRELEM::queryfileexists(const upath& path) {
    struct stat st;
    if (uwrapper::ustat(pathtext(path), &st, sizeof st) != 0) return false;
    return (st.st_mode & type_mask) == type_regular;
}

bool DIRELEM::querydirectoryexists(const upath& path, bool follow_symlink) {
    struct stat st;
    ustring p = pathtext(path);
    int rc = follow_symlink ? uwrapper::ustat(p, &st, sizeof st) : lstat(p.tostr(), &st);
    if (rc != 0) return false;
    return (st.st_mode & type_mask) == type_directory;
}

// ---- construction -------------------------------------------------------------------

DIRELEM::DIRELEM(const upath& path, bool mapielem, bool follow_symlink) : impl(new direlemimpl) {
    if (debug::xflag[2] & 0x20000) debug::msg("DIRELEM::initialize(%s)", pathtext(path).tostr());
    full_file_path_name = path;
    file_name = path.isroot() ? ustring("/") : path.stripdir();
    elem_is_mapi = mapielem;
    error = !initialize(false, follow_symlink);
    if (!mapielem) return;
    base_attr |= attr_extended;
    kind = 9;
    ustring text = pathtext(path);
    if (strpbrk(text.tostr(), "<>") == nullptr) base_attr |= attr_directory;
}

DIRELEM::~DIRELEM() { delete impl; }

bool DIRELEM::initialize(bool quick, bool follow_symlink) {
    if (bstdin) return true;
    if ((base_attr & attr_skip) != 0 || full_file_path_name.isempty()) return false;
    ustring p = pathtext(full_file_path_name);
    struct stat st;
    int rc = follow_symlink ? stat(p.tostr(), &st) : lstat(p.tostr(), &st);
    if (rc != 0) {
        debug::msg("lstat returns error for %s", p.tostr());
        error = true;
        return false;
    }
    return initialize(st, quick);
}

bool DIRELEM::initialize(const struct stat& buf, bool /*quick*/) {
    base_attr = 0;
    if (file_name.is_dot_or_dot_dot()) base_attr |= attr_skip;
    unsigned type = buf.st_mode & type_mask;
    if (type == type_socket) {
        base_attr |= attr_skip;
        debug::msg("Skipping socket '%s'", pathtext(full_file_path_name).tostr());
    }
    nominalsize = computedsize = static_cast<int64_t>(buf.st_size);
    bool special = false;
    if (type == type_symlink) {
        base_attr |= attr_symlink;
    } else if (type == type_directory) {
        base_attr |= attr_directory;
    } else if (type != type_regular) {
        special = true;
        nominalsize = computedsize = 0;
    }
    if ((buf.st_mode & 0200) == 0) base_attr |= attr_readonly;
    base_attr |= attr_extended;
    attr_set = true;
    base_mtime = static_cast<epoch_t>(buf.st_mtime);
    set_ext_times(static_cast<epoch_t>(buf.st_ctime), static_cast<epoch_t>(buf.st_atime), 0);

    kind = 1;
    impl->unixreg.st_mode = impl->unixreg.eff_st_mode = static_cast<uint16_t>(buf.st_mode);
    impl->unixreg.st_uid = buf.st_uid;
    impl->unixreg.st_gid = buf.st_gid;
    impl->unixsp.st_dev = static_cast<uint32_t>(buf.st_dev);
    impl->unixsp.st_ino = static_cast<uint32_t>(buf.st_ino);
    impl->unixsp.st_nlink = static_cast<uint32_t>(buf.st_nlink);
    impl->unixsp.st_rdev = static_cast<uint32_t>(buf.st_rdev);
    if (impl->unixsp.st_nlink > 1 || special) kind = 2;
    return true;
}

// ---- extended times -----------------------------------------------------------------

bool DIRELEM::get_ext_times(epoch_t& ctime, epoch_t& atime, unsigned& tflag) const {
    ctime = atime = 0;
    tflag = 0;
    if (debug::xflag[15] & 0x200) return true;
    if (!ext_times.present) return false;
    ctime = ext_times.ctime;
    atime = ext_times.atime;
    tflag = ext_times.tflag;
    return true;
}

bool DIRELEM::get_ext64_times(unsigned long& mtime, unsigned long& ctime, unsigned long& atime) const {
    mtime = ctime = atime = 0;
    if (debug::xflag[15] & 0x200) return true;
    if (!ext_times.present || base_mtime == 0) return false;
    if (debug::xflag[2] & 0x20000)
        debug::msg("%s has no ext64 time. Converting ext time to ext64", pathtext(full_file_path_name).tostr());
    mtime = wintime(base_mtime);
    ctime = wintime(ext_times.ctime);
    atime = wintime(ext_times.atime);
    return true;
}

void DIRELEM::set_ext_times(epoch_t ctime, epoch_t atime, unsigned tflag) {
    if (debug::xflag[15] & 0x200) return;
    epoch_t stored = atime;
    if ((debug::xflag[15] & 0x8000) == 0 && (is_directory() || (debug::xflag[15] & 0x4000) != 0)) stored = 0;
    ext_times.present = true;
    ext_times.ctime = ctime;
    ext_times.atime = stored;
    ext_times.tflag = tflag;
}
