/*
 * Describes one file-system entry: its name and path, size, modification time, a byte of attribute
 * bits, Unix mode, owner and device data, and optional extension records such as extended times,
 * an 8.3 name or a data origin. An entry is filled either from the local file system or from
 * values handed in, including a server stat record. For the file system, initialize(path) stats
 * the path, then initialize(stat) derives attributes, sizes and times and reads ACLs. Mode, owner,
 * device, record and security data live in a separately allocated impl, which every constructor
 * creates, the destructor deletes and operator= copies by value. The integer kind decides the path
 * style and which type tests apply, and debug flag words switch on tracing and suppress the time,
 * 8.3-name and data-origin records.
 */
#include "common/records/direlem.h"

#include <cstring>
#include <ctime>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/os/unixid.h"
#include "common/os/uwrapper.h"
#include "common/records/dirrec_pack.h"
#include "common/records/linuxsecurity.h"

namespace {

// Standard POSIX st_mode file-type values. A mode is masked with type_mask before it is compared
// with one of them.
constexpr unsigned type_mask = 0170000;
constexpr unsigned type_fifo = 0010000;
constexpr unsigned type_directory = 0040000;
constexpr unsigned type_regular = 0100000;
constexpr unsigned type_symlink = 0120000;
constexpr unsigned type_socket = 0140000;

// Flag bits in the debug words. traced() adds trace messages. notimes() makes the time and
// 8.3-name getters report nothing, and makes those setters and set_data_origin do nothing.
bool traced() { return (debug::xflag[2] & 0x20000) != 0; }
bool notimes() { return (debug::xflag[15] & 0x200) != 0; }

ustring textof(const upath& path) { return path.image("/"); }

}  // namespace

// When true, initialize(stat) reads no ACLs, so eff_st_mode stays equal to st_mode.
bool DIRELEM::ignoreacls = false;

// ---- path tests ------------------------------------------------------------------

bool DIRELEM::queryexists(const upath& path) {
    struct stat st;
    // lstat does not follow a final symlink, so a dangling link still counts as existing.
    return lstat(textof(path).tostr(), &st) == 0;
}

bool DIRELEM::queryfileexists(const upath& path) {
    struct stat st;
    if (uwrapper::ustat(textof(path), &st, sizeof st) != 0) return false;
    return (st.st_mode & type_mask) == type_regular;
}

bool DIRELEM::querydirectoryexists(const upath& path, bool follow_symlink) {
    struct stat st;
    ustring p = textof(path);
    // Without following, a symlink to a directory reports as a symlink and gives false.
    int rc = follow_symlink ? uwrapper::ustat(p, &st, sizeof st) : lstat(p.tostr(), &st);
    if (rc != 0) return false;
    return (st.st_mode & type_mask) == type_directory;
}

// ---- construction ----------------------------------------------------------------

DIRELEM::DIRELEM() : full_file_path_name(ustring(), upath::kind_unix, false) { constructorinit(); }

DIRELEM::DIRELEM(const upath& path, bool mapielem, bool follow_symlink)
    : full_file_path_name(ustring(), upath::kind_unix, false) {
    constructorinit();
    // A failed initialize leaves a usable object with error set.
    error = !initialize(path, mapielem, follow_symlink);
}

DIRELEM::DIRELEM(const DIRELEM& src) : countptr(), full_file_path_name(ustring(), upath::kind_unix, false) {
    // impl must exist before operator= copies into it, so constructorinit() runs first.
    constructorinit();
    *this = src;
}

void DIRELEM::constructorinit() {
    // Each object owns its impl, and operator= copies its contents rather than the pointer, so no
    // two objects share one.
    impl = new direlemimpl;
    base_hash = hashcode::zero;
    base_mtime = 0;
    base_attr = 0;
    nominalsize = computedsize = 0;
    windrive = false;
    elem_is_root = elem_is_mapi = elem_is_mapi_mailbox = attr_set = encrypted = false;
    isreparsepoint = archiveattrset = partial = error = bstdin = highlatency = isatomic = false;
    marker = mark_none;
    office2007 = hardlink_set = _supportsADS = _supportsACLs = netapp_sparse_file = false;
    // The constructor sets percentsent to -100 and kind to 1, while zero() sets both to 0.
    percentsent = -100;
    kind = 1;
    specificKind = 0;
}

DIRELEM& DIRELEM::operator=(const DIRELEM& src) {
    if (&src == this) return *this;
    debug::verify(impl != nullptr, "this->impl != __null", __FILE__, __LINE__);
    debug::verify(src.impl != nullptr, "src.impl != __null", __FILE__, __LINE__);
    // Both sides are verified, and a null impl on either side leaves the target unchanged.
    if (impl == nullptr || src.impl == nullptr) return *this;
    base_hash = src.base_hash;
    base_mtime = src.base_mtime;
    base_attr = src.base_attr;
    nominalsize = src.nominalsize;
    computedsize = src.computedsize;
    file_name = src.file_name;
    full_file_path_name = src.full_file_path_name;
    kind = src.kind;
    specificKind = src.specificKind;
    percentsent = src.percentsent;
    windrive = src.windrive;
    elem_is_root = src.elem_is_root;
    elem_is_mapi = src.elem_is_mapi;
    elem_is_mapi_mailbox = src.elem_is_mapi_mailbox;
    attr_set = src.attr_set;
    encrypted = src.encrypted;
    isreparsepoint = src.isreparsepoint;
    archiveattrset = src.archiveattrset;
    partial = src.partial;
    error = src.error;
    bstdin = src.bstdin;
    highlatency = src.highlatency;
    isatomic = src.isatomic;
    marker = src.marker;
    office2007 = src.office2007;
    hardlink_set = src.hardlink_set;
    _supportsADS = src._supportsADS;
    _supportsACLs = src._supportsACLs;
    netapp_sparse_file = src.netapp_sparse_file;
    m_ufs64data = src.m_ufs64data;
    impl->reclist = src.impl->reclist;
    impl->unixreg = src.impl->unixreg;
    impl->unixsp = src.impl->unixsp;
    impl->attr = src.impl->attr;
    impl->security = src.impl->security;
    datalocinfo = src.datalocinfo;
    datalocinfo_source = src.datalocinfo_source;
    metalocinfo = src.metalocinfo;
    return *this;
}

DIRELEM::~DIRELEM() {
    debug::verify(impl != nullptr, "impl != __null", __FILE__, __LINE__);
    delete impl;
}

// Only the fields named here reset. Flags such as error, bstdin, elem_is_mapi, marker and
// specificKind keep their values, and keep_reclist true leaves impl->reclist as it was.
void DIRELEM::zero(bool keep_reclist) {
    base_hash = hashcode::zero;
    base_mtime = 0;
    base_attr = 0;
    nominalsize = computedsize = 0;
    file_name = ustring();
    full_file_path_name = upath(ustring(), upath::kind_unix, false);
    kind = 0;
    elem_is_root = false;
    attr_set = false;
    windrive = false;
    percentsent = 0;
    impl->unixreg = UNIXDIRELEM{};
    impl->unixsp = UNIXSPDIRELEM{};
    datalocinfo.reset();
    metalocinfo.reset();
    impl->security = fileref();
    if (!keep_reclist) impl->reclist.clear();
}

// ---- filling ---------------------------------------------------------------------

bool DIRELEM::initialize(const upath& path, bool mapielem, bool follow_symlink) {
    if (traced()) debug::msg("DIRELEM::initialize(%s)", textof(path).tostr());
    full_file_path_name = path;
    // The root path gets the name "/"; any other path takes its last element.
    file_name = path.isroot() ? ustring("/") : path.stripdir();
    elem_is_mapi = mapielem;
    // For mapi elements the stat result is kept as well, and they are then forced to kind 9 with
    // the extended bit.
    error = !initialize(false, follow_symlink);
    if (!mapielem) return !error;
    elem_is_mapi = true;
    base_attr |= attr_extended;
    kind = 9;
    // A mapi path whose text has no '<' or '>' is marked as a directory.
    if (strpbrk(textof(path).tostr(), "<>") == nullptr) base_attr |= attr_directory;
    return !error;
}

bool DIRELEM::initialize(bool quick, bool follow_symlink) {
    // A stdin element has no path to stat and reports success unchanged.
    if (bstdin) return true;
    // A skipped element or one without a path gives false without setting error.
    if ((base_attr & attr_skip) != 0 || full_file_path_name.isempty()) return false;
    ustring p = pathtext();
    struct stat st;
    int rc = follow_symlink ? stat(p.tostr(), &st) : lstat(p.tostr(), &st);
    if (rc != 0) {
        debug::msg("lstat returns error for %s", p.tostr());
        error = true;
        return false;
    }
    return initialize(st, quick);
}

bool DIRELEM::initialize(const struct stat& buf, bool quick) {
    // Attribute bits are rebuilt from zero on each call, so bits set earlier, attr_skip among
    // them, are recomputed from the new stat data.
    base_attr = 0;
    if (file_name.is_dot_or_dot_dot()) base_attr |= attr_skip;
    const unsigned type = buf.st_mode & type_mask;
    // A socket is marked to skip but still gets its stat data filled in, and it also counts as
    // special below.
    if (type == type_socket) {
        base_attr |= attr_skip;
        debug::msg("Skipping socket '%s'", pathtext().tostr());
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
    // The owner write bit alone decides read-only.
    if ((buf.st_mode & 0200) == 0) base_attr |= attr_readonly;
    base_attr |= attr_extended;
    attr_set = true;
    base_mtime = static_cast<epoch_t>(buf.st_mtime);
    // The times go through set_ext_times(), which stores an access time of 0 for an entry
    // is_directory() reports, unless a debug flag keeps it.
    set_ext_times(static_cast<epoch_t>(buf.st_ctime), static_cast<epoch_t>(buf.st_atime), 0);

    kind = 1;
    impl->unixreg.st_mode = impl->unixreg.eff_st_mode = static_cast<uint16_t>(buf.st_mode);
    impl->unixreg.st_uid = buf.st_uid;
    impl->unixreg.st_gid = buf.st_gid;
    if (userid* u = userid::instance()) u->enter(static_cast<int>(buf.st_uid));
    if (groupid* g = groupid::instance()) g->enter(static_cast<int>(buf.st_gid));
    // Device, inode, link and rdev values are cut to 32 bits here; only the inode has a 64-bit
    // path below.
    impl->unixsp.st_dev = static_cast<uint32_t>(buf.st_dev);
    impl->unixsp.st_ino = static_cast<uint32_t>(buf.st_ino);
    impl->unixsp.st_nlink = static_cast<uint32_t>(buf.st_nlink);
    impl->unixsp.st_rdev = static_cast<uint32_t>(buf.st_rdev);
    // An inode number past 32 bits would be stored cut and then match a
    // different file: files and directories keep it whole (their rdev word
    // is free); a special file's rdev word is its device number.
    if ((type == type_regular || type == type_directory) && static_cast<uint64_t>(buf.st_ino) > 0xffffffffull) {
        set_inode_number64(static_cast<uint64_t>(buf.st_ino));
        // Example: inode 0x100000005 is stored as st_ino 5 and st_rdev 1, and the flag record lets
        // qzttar_inode_number64() rebuild all 64 bits.
        dirrec_pack::qzttar_inode64(this).set(true);
    }

    // ACLs are read only on a full pass, when they are not switched off, and never for a symlink.
    // eff_st_mode then holds the mode with them applied, while st_mode keeps the raw one.
    if (!quick && !ignoreacls && !is_symlink()) {
        linuxsecurity sec;
        if (sec.init(pathtext(), is_directory())) {
            impl->unixreg.eff_st_mode = static_cast<uint16_t>(sec.apply_acls(impl->unixreg.st_mode));
            impl->security = sec.getsecurity();
        }
    }
    // Hard-linked and special entries become kind 2; all others stay kind 1.
    if (impl->unixsp.st_nlink > 1 || special) kind = 2;
    return true;
}

void DIRELEM::initialize(epoch_t ctime, epoch_t atime, epoch_t mtime, fileoffset size, unsigned char attributes,
                         const ustring& name) {
    // zero(false) resets the fields and clears impl->reclist before the new values go in.
    zero(false);
    base_mtime = mtime;
    nominalsize = computedsize = size;
    base_attr = attributes;
    file_name = name;
    set_ext_times(ctime, atime, 0);
}

void DIRELEM::initialize(const hashcode& hash, epoch_t ctime, epoch_t atime, epoch_t mtime, fileoffset size,
                         unsigned char attributes, const ustring& name) {
    zero(false);
    // As above, with the content hash kept as well.
    base_hash = hash;
    base_mtime = mtime;
    nominalsize = computedsize = size;
    base_attr = attributes;
    file_name = name;
    set_ext_times(ctime, atime, 0);
}

void DIRELEM::initialize(const upath& path, const kvnobj_types::statrecord& stat, unsigned char attributes) {
    // Filled as kind 2 with the server's values. The inode is cut to 32 bits and no 64-bit inode
    // record is written.
    zero(false);
    full_file_path_name = path;
    file_name = path.stripdir();
    kind = 2;
    base_attr = attributes | attr_extended;
    base_mtime = stat.mtime;
    base_hash.binaryset(stat.hash);
    nominalsize = computedsize = stat.size;
    impl->unixreg.st_uid = stat.uid;
    impl->unixreg.st_gid = stat.gid;
    impl->unixreg.st_mode = impl->unixreg.eff_st_mode = static_cast<uint16_t>(stat.mode);
    impl->unixsp.st_ino = static_cast<uint32_t>(stat.inode);
    impl->unixsp.st_nlink = stat.nlink;
    impl->unixsp.st_dev = static_cast<uint32_t>(stat.dev);
    impl->unixsp.st_rdev = static_cast<uint32_t>(stat.rdev);
    switch (stat.type) {
        case kvnobj_types::directory:
            base_attr |= attr_directory;
            break;
        case kvnobj_types::symlink:
            base_attr |= attr_symlink;
            break;
        case kvnobj_types::fifo:
        case kvnobj_types::character:
        case kvnobj_types::block:
        case kvnobj_types::socket:
            // Special file types fail a verification here and get neither the directory bit nor
            // the symlink bit.
            debug::verify(false, "false", __FILE__, __LINE__);
            break;
        default:
            break;
    }
    // Stored as the server gives them: no access-time rule, no switch.
    dirrec_pack::ext_times(this).set(stat.ctime, stat.atime, 0);
}

// ---- predicates ------------------------------------------------------------------

bool DIRELEM::is_unix_special_file() const {
    // Only kind 2 can be special. Any type other than regular, directory or symlink counts,
    // including a mode of 0.
    if (kind != 2) return false;
    const unsigned type = impl->unixreg.st_mode & type_mask;
    return type != type_regular && type != type_directory && type != type_symlink;
}

bool DIRELEM::is_fifo() const {
    // Standard input is treated as a FIFO wherever is_fifo() is asked.
    if (bstdin) return true;
    return is_unix_file() && (impl->unixreg.st_mode & type_mask) == type_fifo;
}

bool DIRELEM::has_accurate_metadata() const {
    // Stdin, FIFOs and device files give false; everything else gives true.
    if (bstdin) return false;
    if (is_unix_file() && (impl->unixreg.st_mode & type_mask) == type_fifo) return false;
    return !is_device_file();
}

bool DIRELEM::is_normal_data_file() const {
    // Directories never count. Kind 2 goes by the mode's type, and of the other kinds only 1, 4,
    // 11 and 21 count.
    if (is_directory()) return false;
    if (kind == 2) {
        const unsigned type = impl->unixreg.st_mode & type_mask;
        return type == type_regular || type == type_directory || type == type_symlink;
    }
    return kind == 1 || kind == 4 || kind == 11 || kind == 21;
}

bool DIRELEM::is_device_file_mknode_only() const {
    // Only elements without a content hash qualify.
    if (!(base_hash == hashcode::zero)) return false;
    return is_device_file() || bstdin || (is_unix_file() && (impl->unixreg.st_mode & type_mask) == type_fifo);
}

bool DIRELEM::ignorecase() const {
    // A debug flag turns this off; otherwise kinds 3 and 4 and Windows drives answer true.
    if ((debug::xflag[26] & 0x20) != 0) return false;
    return kind == 3 || kind == 4 || windrive;
}

bool DIRELEM::is_recent(epoch_t filetime) {
    // One time for the whole process, so every caller draws the same line.
    static const epoch_t now = static_cast<epoch_t>(time(nullptr));
    if (filetime == 0) return true;
    return static_cast<int32_t>(now - filetime) < 2592000;
}

namespace {

bool has_origin(const DIRELEM* de, dirrec_pack::data_origin::origin_type want) {
    dirrec_pack::data_origin::origin_type kind = dirrec_pack::data_origin::none;
    fileoffset start, length;
    // With no origin record the answer is false, whatever kind is asked for.
    return dirrec_pack::data_origin(de).get(kind, start, length) && kind == want;
}

}  // namespace

bool DIRELEM::is_unc_root() const { return has_origin(this, dirrec_pack::data_origin::unc_path); }
bool DIRELEM::is_guid_volume() const { return has_origin(this, dirrec_pack::data_origin::volume_guid); }
bool DIRELEM::is_globalroot_volume() const { return has_origin(this, dirrec_pack::data_origin::global_root); }

bool DIRELEM::has_unc_share() const {
    // Exactly two elements are needed: the server first, the share second.
    return full_file_path_name.numelems() == 2 && full_file_path_name.get_start(upath::elem_unc_server) == 0 &&
           full_file_path_name.get_start(upath::elem_unc_share) == 1;
}

bool DIRELEM::has_volume_or_drive_letter() const {
    const int n = full_file_path_name.numelems();
    // A drive or UNC root alone is one element; a GUID volume path is two.
    if ((windrive || is_unc_root()) && n == 1) return true;
    if (is_guid_volume() && n == 2) return true;
    int start = full_file_path_name.get_start(upath::elem_drive);
    if (start < 0) start = full_file_path_name.get_start(upath::elem_volume);
    if (start < 0) return false;
    if (kind == 0 && Out != nullptr) Out->msg(SEV_VERBOSE, "Interpreting NONE kind as drive designator");
    // True only when the drive or volume element is the last one, so a drive followed by a folder
    // gives false.
    return start + 1 == n;
}

unsigned DIRELEM::filecache_extflags() const {
    unsigned f = extflag_nul;
    if (highlatency) f |= extflag_highlatency;
    if (office2007) f |= extflag_office2007;
    if (is_directory()) f |= extflag_is_directory;
    return f;
}

upath::kindtype DIRELEM::upath_kind() const {
    // Kinds not listed map to kind_none.
    switch (kind) {
        case 3:
        case 4:
        case 37:
        case 40:
            return upath::kind_win;
        case 1:
        case 2:
        case 6:
        case 10:
            return upath::kind_unix;
        case 9:
            return upath::kind_mapi;
        default:
            return upath::kind_none;
    }
}

bool DIRELEM::is_sparseFile() const {
    debug::verify(false, "false", __FILE__, __LINE__);
    return false;
}

// True when the record list holds a stream-slice record.
bool DIRELEM::is_stream_slice() const { return impl->finddirrec(dirrec_pack::kind_stream_slice).isdefined(); }

// ---- setters ---------------------------------------------------------------------

void DIRELEM::convert_symlink(bool mkdir) {
    base_attr &= ~attr_symlink;
    // The symlink bit is dropped either way; mkdir also marks the entry as a directory.
    if (mkdir) base_attr |= attr_directory;
}

void DIRELEM::set_is_root_directory() {
    base_attr |= attr_directory;
    elem_is_root = true;
}

void DIRELEM::set_stdin(bool value) {
    bstdin = value;
    // A stdin element of kind 4 becomes kind 3. Kind 3 still ignores case but is no longer a
    // normal data file by is_normal_data_file().
    if (value && kind == 4) kind = 3;
}

void DIRELEM::set_is_mapi() {
    elem_is_mapi = true;
    kind = 9;
    base_attr |= attr_extended;
}

void DIRELEM::set_is_associated_contents() {
    // Expected to follow set_is_mapi(), which sets both checked values.
    debug::verify(kind == 9, "kind == 9", __FILE__, __LINE__);
    debug::verify(elem_is_mapi, "elem_is_mapi", __FILE__, __LINE__);
    base_attr |= attr_hidden;
}

void DIRELEM::set_attr(uint32_t attr) {
    constexpr unsigned char taken = attr_readonly | attr_hidden | attr_system | attr_directory;
    // Only the read-only, hidden, system and directory bits come from attr; the rest of base_attr
    // stays, and the full value goes to impl->attr. Example: base_attr directory|extended with
    // attr hidden gives extended|hidden, with the directory bit cleared.
    base_attr = static_cast<unsigned char>((base_attr & ~taken) | (attr & taken));
    impl->attr = attr;
    attr_set = true;
}

bool DIRELEM::clear_fifo() {
    if (!is_fifo()) return false;
    debug::msg("st_mode = %x", static_cast<unsigned>(impl->unixreg.st_mode));
    // Clears only the FIFO type bit: mode 010644 becomes 0644, with a type field of 0.
    impl->unixreg.st_mode = static_cast<uint16_t>(impl->unixreg.st_mode & ~type_fifo);
    debug::msg("st_mode = %x", static_cast<unsigned>(impl->unixreg.st_mode));
    return true;
}

// ---- unix stat data --------------------------------------------------------------

void DIRELEM::set_unix_attributes(unsigned mode, unsigned uid, unsigned gid) {
    // Kind 0 becomes 1; any other kind stays.
    if (kind == 0) kind = 1;
    impl->unixreg.st_mode = impl->unixreg.eff_st_mode = static_cast<uint16_t>(mode);
    impl->unixreg.st_uid = uid;
    impl->unixreg.st_gid = gid;
}

void DIRELEM::set_unix_special(unsigned devno, unsigned rdev, unsigned inode, unsigned nlink) {
    // Always switches to kind 2.
    kind = 2;
    impl->unixsp.st_dev = devno;
    impl->unixsp.st_rdev = rdev;
    impl->unixsp.st_ino = inode;
    impl->unixsp.st_nlink = nlink;
}

void DIRELEM::set_device_number(unsigned devnum) {
    to_unix_sp();
    impl->unixsp.st_dev = devnum;
}

void DIRELEM::set_inode_number(unsigned inum) {
    to_unix_sp();
    impl->unixsp.st_ino = inum;
}

void DIRELEM::set_hard_links(unsigned lcount) {
    to_unix_sp();
    impl->unixsp.st_nlink = lcount;
}

void DIRELEM::set_unix_rdev(unsigned rdev) {
    to_unix_sp();
    impl->unixsp.st_rdev = rdev;
}

uint64_t DIRELEM::inode_number64() const {
    // The high half comes from st_rdev and the low half from st_ino: rdev 1 and ino 5 give
    // 0x100000005.
    return (static_cast<uint64_t>(static_cast<uint32_t>(impl->unixsp.st_rdev)) << 32) |
           static_cast<uint32_t>(impl->unixsp.st_ino);
}

void DIRELEM::set_inode_number64(uint64_t inum) {
    const uint32_t rdev = impl->unixsp.st_rdev;
    // The old rdev is read before anything is written. A nonzero rdev with no inode yet is warned
    // about, since it may be device data.
    if (rdev != 0 && impl->unixsp.st_ino == 0)
        debug::warn("INTERNAL: 64 bit inode number possibly overwrote valid rdev:%d value.", static_cast<int>(rdev));
    to_unix_sp();
    impl->unixsp.st_ino = static_cast<uint32_t>(inum);
    // A device's or FIFO's rdev word is its device number: it is kept.
    const unsigned type = impl->unixreg.st_mode & type_mask;
    // A mode of 0 does not count as special, so with no mode set the high half still goes into
    // st_rdev.
    const bool special = type != 0 && type != type_regular && type != type_directory && type != type_symlink;
    if (special && rdev != 0) return;
    impl->unixsp.st_rdev = static_cast<uint32_t>(inum >> 32);
}

int64_t DIRELEM::qzttar_inode_number64() const {
    bool is64 = false;
    // The 64-bit form is used only when the flag record is present and true; otherwise the 32-bit
    // inode number is returned.
    if (dirrec_pack::qzttar_inode64(this).get(is64) && is64) return static_cast<int64_t>(inode_number64());
    return inode_number();
}

ustring DIRELEM::protection() const {
    char text[11] = "----------";
    if (is_directory()) text[0] = 'd';
    if (is_symlink()) text[0] = 'l';
    // The bit 0400 >> i walks from owner read to other execute, so mode 0754 gives "rwxr-xr--".
    // The symlink letter wins over 'd' because it is tested second.
    static const char letters[] = "rwxrwxrwx";
    const unsigned mode = impl->unixreg.st_mode;
    for (int i = 0; i < 9; ++i)
        if ((mode & (0400u >> i)) != 0) text[1 + i] = letters[i];
    return ustring(text);
}

// ---- times -----------------------------------------------------------------------

bool DIRELEM::get_ext_times(epoch_t& ctime, epoch_t& atime, unsigned& tflag) const {
    ctime = atime = 0;
    tflag = 0;
    if (notimes()) return true;
    ubigint64 m64 = 0, c64 = 0, a64 = 0;
    // An ext64 record is preferred and converted with unixtime(); tflag then stays 0.
    if (dirrec_pack::ext64_times(this).get(m64, c64, a64)) {
        ctime = unixtime(c64);
        atime = unixtime(a64);
        if (traced()) debug::msg("%s has ext64 times", pathtext().tostr());
        return true;
    }
    // With neither record all three outputs are zero and false is returned.
    if (!dirrec_pack::ext_times(this).get(ctime, atime, tflag)) {
        ctime = atime = 0;
        tflag = 0;
        return false;
    }
    return true;
}

bool DIRELEM::get_ext64_times(unsigned long& mtime, unsigned long& ctime, unsigned long& atime) const {
    mtime = ctime = atime = 0;
    if (notimes()) return true;
    ubigint64 m64 = 0, c64 = 0, a64 = 0;
    if (dirrec_pack::ext64_times(this).get(m64, c64, a64)) {
        mtime = m64;
        ctime = c64;
        atime = a64;
    } else {
        epoch_t c = 0, a = 0;
        unsigned tflag = 0;
        // Converting the older record also needs a nonzero base_mtime; without one, false comes
        // back with all three outputs zero.
        if (!dirrec_pack::ext_times(this).get(c, a, tflag) || base_mtime == 0) return false;
        if (traced()) debug::msg("%s has no ext64 time. Converting ext time to ext64", pathtext().tostr());
        mtime = wintime(base_mtime);
        ctime = wintime(c);
        atime = wintime(a);
    }
    if (traced())
        debug::msg("DIRELEM::get_ext64_times(%s) ctime=%lu, mtime=%lu, atime=%lu", pathtext().tostr(), ctime, mtime,
                   atime);
    return true;
}

namespace {

// The access time kept: none for a directory (reading it changes it)
// unless asked for.
template <class T>
T stored_atime(bool isdir, T atime) {
    // Flag 0x8000 keeps the access time for everything and overrides 0x4000, which drops it for
    // all entries. Without either flag only directories drop it.
    if ((debug::xflag[15] & 0x8000) != 0) return atime;
    if (isdir || (debug::xflag[15] & 0x4000) != 0) return 0;
    return atime;
}

}  // namespace

void DIRELEM::set_ext_times(epoch_t ctime, epoch_t atime, unsigned tflag) {
    if (notimes()) return;
    ubigint64 u_mtime = 0, u_ctime = 0, u_atime = 0;
    // An existing ext64 record fails this verification, but the ext record is written anyway.
    debug::verify(dirrec_pack::ext64_times(this).get(u_mtime, u_ctime, u_atime) == false,
                  "other.get(u_mtime, u_ctime, u_atime) == false", __FILE__, __LINE__);
    dirrec_pack::ext_times(this).set(ctime, stored_atime(is_directory(), atime), tflag);
}

void DIRELEM::set_ext64_times(unsigned long mtime, unsigned long ctime, unsigned long atime) {
    if (notimes()) return;
    if (traced())
        debug::msg("DIRELEM::set_ext64_times(%s) ctime=%lu, mtime=%lu, atime=%lu", pathtext().tostr(), ctime, mtime,
                   atime);
    epoch_t u_mtime = 0, u_ctime = 0;
    unsigned tflag = 0;
    // The mirror check: an existing ext record fails the verification, and the ext64 record is
    // still written.
    debug::verify(dirrec_pack::ext_times(this).get(u_mtime, u_ctime, tflag) == false,
                  "other.get(u_mtime, u_ctime, tflag) == false", __FILE__, __LINE__);
    dirrec_pack::ext64_times(this).set(mtime, ctime, stored_atime(is_directory(), atime));
}

// ---- names and records -----------------------------------------------------------

bool DIRELEM::get_8dot3_name(ustring& shortname) const {
    if (notimes()) {
        shortname = ustring();
        return true;
    }
    return dirrec_pack::name_8dot3(this).get(shortname);
}

void DIRELEM::set_8dot3_name(const ustring& shortname) {
    if (notimes()) return;
    debug::verify(shortname.bytelength() < 50, "shortname.bytelength() < 50", __FILE__, __LINE__);
    // A name of 50 bytes or more fails the verification and is not stored.
    if (shortname.bytelength() >= 50) return;
    dirrec_pack::name_8dot3(this).set(shortname);
}

bool DIRELEM::get_backuptag(ustring& tag) const { return dirrec_pack::backuptag_data(this).get(tag); }

bool DIRELEM::set_backuptag(const ustring& tag) {
    dirrec_pack::backuptag_data(this).set(tag);
    return true;
}

bool DIRELEM::get_tar_hardlink(bool& is_hardlink) const { return dirrec_pack::tar_hardlink(this).get(is_hardlink); }

void DIRELEM::set_tar_hardlink(bool is_hardlink) { dirrec_pack::tar_hardlink(this).set(is_hardlink); }

bool DIRELEM::is_tar_hardlink() const {
    bool h = false;
    return get_tar_hardlink(h) && h;
}

bool DIRELEM::get_data_origin(int& origin, fileoffset& datastart, fileoffset& datalength) const {
    dirrec_pack::data_origin::origin_type o = dirrec_pack::data_origin::none;
    const bool ok = dirrec_pack::data_origin(this).get(o, datastart, datalength);
    origin = o;
    return ok;
}

void DIRELEM::set_data_origin(int origin, fileoffset datastart, fileoffset datalength) {
    if (notimes()) return;
    dirrec_pack::data_origin(this).set(static_cast<dirrec_pack::data_origin::origin_type>(origin), datastart,
                                       datalength);
}

bool DIRELEM::get_netware(fileref& smsdata) const { return dirrec_pack::netware(this).get(smsdata); }

void DIRELEM::set_netware(const fileref& smsdata) { dirrec_pack::netware(this).set(smsdata); }

ustring DIRELEM::metaloc_image() const {
    // Without metalocinfo the parentheses are empty.
    return ustring::sprintf("metaloc:(%s)", metalocinfo ? metalocinfo->image().tostr() : "");
}

// ---- handles ---------------------------------------------------------------------

bool DIRELEMp::compare_names(const DIRELEMp& lhs, const DIRELEMp& rhs) {
    // strcmp orders by byte value, so uppercase sorts before lowercase.
    return strcmp(lhs->name().tostr(), rhs->name().tostr()) < 0;
}

bool DIRELEMp::direlemp_list_type_container_cmp(const DIRELEMp& a, const DIRELEMp& b) {
    // Null handles and elements without datalocinfo sort after all others and compare equal among
    // themselves. The rest are ordered by container offset as signed 64-bit values.
    if (a.isnull() || !a->datalocinfo) return false;
    if (b.isnull() || !b->datalocinfo) return true;
    return static_cast<int64_t>(a->datalocinfo->get_abs_offset_in_container()) <
           static_cast<int64_t>(b->datalocinfo->get_abs_offset_in_container());
}
