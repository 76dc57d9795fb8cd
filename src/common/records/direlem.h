// Directory elements: the metadata record of one file-system object as the
// backup format keeps it: name and full path, content hash, modification
// time, sizes, attribute bits and kind, the unix stat data, the security
// blob, shared handles to where its data and metadata lie, and an ordered
// list of typed extension records (dirrec.h, dirrec_pack.h) for everything
// else. An element is filled from the file system (a path or a stat
// buffer), from plain values or from a storage server's stat record, and put
// back on restore (createforrestore, set_file_attributes).
//
// Kinds: 1 unix object (a new element), 2 unix object with device, inode,
// link-count and rdev data, 3 FAT32, 4 NTFS, 9 MAPI item, 11 Mac OS X,
// 21 NetWare; 1, 2, 11 and 21 form the unix family.
//
// Restore never follows a symbolic link: the parent directory is resolved
// without links, the object is made or opened without following one, and
// owner, mode, times and security go through that descriptor.
//
// An element is a counted object; it belongs to one thread at a time. The
// static path tests keep no state and may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/files/upath.h"
#include "common/memory/countptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/records/dirrec.h"
#include "common/records/kvnobj_types.h"
#include "common/records/location.h"
#include "common/records/reparse_points.h"
#include "common/strings/ustring.h"
#include "common/time/datetime.h"

typedef ortle::vector<hashcode> hashvect;

class file_system_info;
class groupid;
class userid;
class xml_messagep;

class DIRELEM : public countptr {
public:
    // ---- types ----
    enum markers { mark_none = 0, mark_deleted = 1, mark_new = 2, mark_modified = 3 };
    enum extflags {
        extflag_nul = 0,
        extflag_highlatency = 1,
        extflag_office2007 = 2,
        extflag_is_directory = 4,
        extflag_begindir = 8,
        extflag_enddir = 16,
        extflag_encrypted = 32,
        extflag_dedup = 64,
    };
    // base_attr bits.
    enum {
        attr_readonly = 0x01,
        attr_hidden = 0x02,  // also a MAPI item's associated contents
        attr_system = 0x04,
        attr_symlink = 0x08,
        attr_directory = 0x10,
        attr_internal = 0x20,
        attr_skip = 0x40,
        attr_extended = 0x80,
    };

    // Process-wide: capture no security data, and report a failure to put
    // ACLs back as a warning. False unless a program sets it.
    static bool ignoreacls;

    // ---- path tests (one system call, no message, errno not kept) ----
    // The path names anything, a dangling symbolic link included (lstat).
    static bool queryexists(const upath& path);
    // The path names a regular file, links followed (stat).
    static bool queryfileexists(const upath& path);
    // The path names a directory; a symbolic link to one counts only with
    // follow_symlink.
    static bool querydirectoryexists(const upath& path, bool follow_symlink);
    // The element's own path exists.
    bool queryexists() const { return queryexists(full_file_path_name); }

    // ---- construction ----
    // Empty: kind 1, zero hash, no bits, percentsent -100, empty unix path.
    DIRELEM();
    // Examines the path (stat with follow_symlink, else lstat) and fills
    // the element from it; the `error` flag tells whether that failed.
    DIRELEM(const upath& path, bool mapielem, bool follow_symlink);
    // A copy: the records and the location objects are shared with `src`.
    DIRELEM(const DIRELEM& src);
    DIRELEM& operator=(const DIRELEM& src);
    ~DIRELEM() override;

    // Back to a blank state (kind 0); the records stay with keep_reclist.
    // The source location and the platform attribute word stay.
    void zero(bool keep_reclist);

    // ---- filling ----
    // From a stat buffer: bits, sizes, times, kind, stat data and (unless
    // quick, ignoreacls or a link) the security blob. Always true.
    bool initialize(const struct stat& buf, bool quick);
    // Examines full_file_path_name; false (with `error` set when the system
    // call failed) when it cannot or is not to be examined.
    bool initialize(bool quick, bool follow_symlink);
    // Sets path and name, then examines the path.
    bool initialize(const upath& path, bool mapielem, bool follow_symlink);
    // From plain values.
    void initialize(epoch_t ctime, epoch_t atime, epoch_t mtime, fileoffset size, unsigned char attributes,
                    const ustring& name);
    void initialize(const hashcode& hash, epoch_t ctime, epoch_t atime, epoch_t mtime, fileoffset size,
                    unsigned char attributes, const ustring& name);
    // From a storage server's stat record (kind 2).
    void initialize(const upath& path, const kvnobj_types::statrecord& stat, unsigned char attributes);

    // ---- restore ----
    // Creates the object at full_file_path_name: a directory (an existing
    // one counts, bPreExisting set; with ignore_existing nothing more is
    // done), or else a regular file (an existing one is opened, not
    // truncated; a link element too becomes an empty regular file); then,
    // with bPermissions, its attributes. Refuses a last element that is
    // empty, "." or "..", a parent reached through a symbolic link and a
    // link planted at the target. True at once with to_stdout.
    bool createforrestore(bool bPermissions, bool to_stdout, bool ignore_existing, bool setshortname,
                          bool& bSecurityRemoved, bool& bFileWasOpen, bool& bPreExisting, bool bResetSecurity,
                          int restoreCheckLevel, bool existingoverwritesl);
    // Puts owner (with permissions), mode, security and times back on the
    // object, never through a link. Set-id bits (and sticky on a
    // non-directory) are dropped unless the object's owner is the stored
    // one. A failure is true only with bit 0x2000 of debug word 6.
    bool set_file_attributes(bool permissions, unsigned long fhandle, bool restacl) const;

    // ---- paths and names ----
    // Moves the element to the first free name "name(N).ext" in its
    // directory; the file system is not changed.
    void rename();
    // Traces the current errno with the path; returns it (0: nothing).
    int getlasterror(const char* msg, bool bWarning) const;
    // `path` itself when pathisfull, else path joined with the name.
    upath calculate_file_path(const upath& path, bool pathisfull);
    // The name cut to a byte length, its extension kept when it fits.
    ustring truncate_file_name(int max_byte_length) const;
    // The text with \ / : * ? " < > | each replaced by '_'.
    static ustring normalize_path(const ustring& path);

    // ---- attribute and kind predicates ----
    bool is_directory() const { return (base_attr & attr_directory) != 0; }
    bool is_symlink() const { return (base_attr & attr_symlink) != 0; }
    bool is_internal() const { return (base_attr & attr_internal) != 0; }
    bool is_readOnly() const { return (base_attr & attr_readonly) != 0; }
    bool is_associated_contents() const { return (base_attr & attr_hidden) != 0; }
    bool should_skip_this_file() const { return (base_attr & attr_skip) != 0; }
    unsigned char attr() const { return base_attr; }
    uint32_t platform_specific_attrs() const { return impl != nullptr ? static_cast<uint32_t>(impl->attr) : 0u; }
    bool is_root() const { return elem_is_root; }
    bool is_mapi() const { return elem_is_mapi; }
    bool is_reparsePoint() const { return isreparsepoint; }
    bool is_atomic() const { return isatomic; }
    bool is_netapp_sparse_file() const { return netapp_sparse_file; }
    bool is_win_advanced_filesys() const { return kind == 4; }
    bool is_macosx_file() const { return kind == 11; }
    bool is_netware_file() const { return kind == 21; }
    bool is_unix_file() const { return kind == 1 || kind == 2 || kind == 11 || kind == 21; }
    // Kind 2 and a mode that is no regular file, directory or link.
    bool is_unix_special_file() const;
    bool is_device_file() const { return is_unix_special_file() && !is_symlink(); }
    bool is_fifo() const;
    bool has_accurate_metadata() const;
    bool is_normal_data_file() const;
    bool is_empty_directory() const { return base_hash == hashcode::empty; }
    bool is_device_file_mknode_only() const;
    bool is_dot_or_dot_dot() const { return file_name.is_dot_or_dot_dot(); }
    bool ignorecase() const;
    // Within 30 days of the first call's time (0 is recent).
    static bool is_recent(epoch_t filetime);
    bool is_recent() const { return is_recent(base_mtime); }
    bool is_unc_root() const;
    bool is_guid_volume() const;
    bool is_globalroot_volume() const;
    bool has_unc_share() const;
    bool has_volume_or_drive_letter() const;
    unsigned filecache_extflags() const;
    upath::kindtype upath_kind() const;
    // What this platform never has.
    bool is_encrypted() const { return false; }
    bool is_markedtemporary() const { return false; }
    bool is_system(bool /*allow_fat*/) const { return false; }
    bool is_hidden() const { return false; }
    _Reparse_Type get_reparseType() const { return REPARSE_NONE; }
    // Not available here: a failed verification, false.
    bool is_sparseFile() const;
    // The element has a stream-slice record.
    virtual bool is_stream_slice() const;
    // The Windows archive attribute; carried, never set on this platform.
    bool is_archiveattrset() const { return archiveattrset; }
    // The path could not be examined (it is absent, or a dangling link
    // followed).
    bool has_error() const { return error; }

    // ---- bit and kind setters ----
    void set_extended_attr() { base_attr |= attr_extended; }
    void skip_this_file(bool should_skip) { setbit(attr_skip, should_skip); }
    void set_internal(bool make_internal) { setbit(attr_internal, make_internal); }
    void set_is_directory(bool set) { setbit(attr_directory, set); }
    void set_is_symlink() { base_attr |= attr_symlink; }
    // Clears the link bit; with mkdir the element becomes a directory.
    void convert_symlink(bool mkdir);
    void set_is_root() { elem_is_root = true; }
    void set_is_root_directory();
    void set_is_partial() { partial = true; }
    void set_is_atomic() { isatomic = true; }
    // true: standard input (a kind 4 becomes kind 3); false: not.
    void set_stdin(bool value);
    void set_is_mapi();
    void set_is_associated_contents();
    void set_reparsePoint(bool _isreparsepoint) { isreparsepoint = _isreparsepoint; }
    void set_netapp_sparse_file(bool is_sparse) { netapp_sparse_file = is_sparse; }
    // Takes bits 0x01, 0x02, 0x04, 0x10 from the platform word and keeps it.
    void set_attr(uint32_t attr);
    void set_kind_unix_sp() { kind = 2; }
    void set_reparseType(_Reparse_Type /*repType*/) {}
    void set_is_sparseFile(bool /*is_sparse*/) {}
    bool reset_archived_attribute() { return true; }
    bool SetAttrTimeSize() { return true; }
    // Drops the FIFO type bit of a FIFO's mode: true; false otherwise.
    bool clear_fifo();

    // ---- unix stat data ----
    void set_unix_attributes(unsigned mode, unsigned uid, unsigned gid);
    unsigned unix_mode() const { return impl->unixreg.st_mode; }
    unsigned eff_unix_mode() const { return impl->unixreg.eff_st_mode; }
    unsigned unix_uid() const { return impl->unixreg.st_uid; }
    unsigned unix_gid() const { return impl->unixreg.st_gid; }
    void set_unix_special(unsigned devno, unsigned rdev, unsigned inode, unsigned nlink);
    // The setters make a kind 0 or 1 a kind 2.
    unsigned device_number() const { return impl->unixsp.st_dev; }
    void set_device_number(unsigned devnum);
    int32_t inode_number() const { return static_cast<int32_t>(static_cast<uint32_t>(impl->unixsp.st_ino)); }
    void set_inode_number(unsigned inum);
    unsigned hard_links() const { return impl->unixsp.st_nlink; }
    void set_hard_links(unsigned lcount);
    unsigned unix_rdev() const { return impl->unixsp.st_rdev; }
    void set_unix_rdev(unsigned rdev);
    // The 64-bit inode: low half in the inode word, high half in the rdev
    // word. A special file keeps a non-zero rdev: only the low half is
    // stored then.
    uint64_t inode_number64() const;
    void set_inode_number64(uint64_t inum);
    // inode_number64() when the 64-bit-inode record says so, else the
    // 32-bit inode.
    int64_t qzttar_inode_number64() const;
    // "drwxr-xr-x" style; a link shows "l".
    ustring protection() const;

    // ---- times and sizes ----
    epoch_t mtime() const { return base_mtime; }
    void set_mtime(epoch_t t) { base_mtime = t; }
    int64_t file_size() const { return nominalsize; }
    void set_file_size(fileoffset size) { nominalsize = computedsize = size; }
    int64_t computed_file_size() const { return computedsize; }
    void set_computed_file_size(fileoffset size) { computedsize = size; }
    // The change and access times (seconds since 1970) and the time flag;
    // false when the element has none. With bit 0x200 of debug word 15 all
    // three are 0 and the result is true.
    bool get_ext_times(epoch_t& ctime, epoch_t& atime, unsigned& tflag) const;
    void set_ext_times(epoch_t ctime, epoch_t atime, unsigned tflag);
    // Modification, change and access time in 100-ns ticks since
    // 1601-01-01 UTC (converted from the 32-bit record when there is no
    // 64-bit one); false when there are none or the modification time is 0.
    bool get_ext64_times(unsigned long& mtime, unsigned long& ctime, unsigned long& atime) const;
    void set_ext64_times(unsigned long mtime, unsigned long ctime, unsigned long atime);

    // ---- names and paths ----
    ustring name() const { return file_name; }
    void set_name(const ustring& name) { file_name = name; }
    upath fullpath() const { return full_file_path_name; }
    void set_fullpath(const upath& path) { full_file_path_name = path; }
    ustring file_name_extension() const { return file_name.extension(); }
    static ustring convert_drive_letter(const upath& path) { return path.image("/"); }
    bool get_8dot3_name(ustring& shortname) const;
    void set_8dot3_name(const ustring& shortname);

    // ---- other records and held data ----
    bool get_backuptag(ustring& tag) const;
    bool set_backuptag(const ustring& tag);
    bool get_tar_hardlink(bool& is_hardlink) const;
    void set_tar_hardlink(bool is_hardlink);
    bool is_tar_hardlink() const;
    bool get_data_origin(int& origin, fileoffset& datastart, fileoffset& datalength) const;
    void set_data_origin(int origin, fileoffset datastart, fileoffset datalength);
    bool get_netware(fileref& smsdata) const;
    void set_netware(const fileref& smsdata);
    void clrdephashes() { impl->deldirrec(5); }
    bool get_security(fileref& secdata) const {
        secdata = impl->security;
        return true;
    }
    bool set_security(const fileref& secdata) {
        impl->security = secdata;
        return true;
    }
    void clear_win_attributes() { impl->security = fileref(); }
    fileref& get_ufs64data() { return m_ufs64data; }
    void set_ufs64data(const fileref& data) { m_ufs64data = data; }
    hashcode file_hash() const { return base_hash; }
    baselocation_sp get_metadataLocation() const { return metalocinfo; }
    // "metaloc:(<image>)".
    ustring metaloc_image() const;

    // ---- comparison, hashing and derived records ----
    // Kind, time, attributes, name (letter case ignored), path and size;
    // an element that could not be examined equals nothing.
    bool operator==(const DIRELEM& other) const;
    bool operator!=(const DIRELEM& other) const { return !(*this == other); }
    // Stat fields, owner and mode, names; with is_delta also the extension
    // records, position by position (a record found elsewhere in the other
    // list counts), with tolerance for records that may legitimately
    // differ between two backups of the same object.
    bool metadata_equal(const DIRELEM& other, bool is_delta, bool diff_equiv) const;
    // The 32-bit change times and time flags agree (access and
    // modification times play no part).
    bool only_atimes_differ(const DIRELEM& other) const;
    // True for an element outside the unix family; else the device words
    // decide.
    bool same_device_as(const DIRELEM& other) const;
    // SHA-1 over time, size (its low 32 bits, a stored format), attribute
    // byte, extended flags and prefix/path with "(uid,gid,mode)". The kind
    // takes no part.
    hashcode compute_metadata_hash(const ustring& prefix) const;
    // With set_metadataid_also the metadata location takes the hash as its
    // id; without a metadata location that is a fatal error.
    void set_hash(const hashcode& hash, bool set_metadataid_also);
    // The own hash, then the dependent hashes in stored order.
    void getdephashes(hashvect& hashes) const;
    // Sizes of a directory's subtree; all 0 and false when not recorded.
    bool get_dirsizes(fileoffset& layedoutsize, fileoffset& subtreedircount, fileoffset& subtreenondircount) const;
    void set_dirsizes(fileoffset layedoutsize, fileoffset subtreedircount, fileoffset subtreenondircount);
    // Add to a directory's totals; nothing on another element.
    void increment_dirsizes(fileoffset layedoutsize, fileoffset subtreedircount, fileoffset subtreenondircount);
    void increment_dirsizes(const DIRELEM& childDE);
    // Brings the derived records (nominal size, unix special data, file
    // system, data and metadata location) up to date before packing as
    // `tkind`; the metadata location stays out of what goes to the server.
    void generate_dirrecs(unsigned char tkind, bool toserver) const;
    void add_unixsp_dirrec(unsigned char tkind) const;
    void add_filesystem_dirrec() const;
    // Keeps a copy of where the data came from.
    void set_location_source(const location& newloc, bool validate_location);

    // ---- data and metadata locations ----
    // A copy of the stored data location (media and format dorn when there
    // is none and the hash is not zero), with the element's hash as its
    // metadata id.
    location get_location() const;
    // The same from where the data came from.
    location get_location_source() const;
    // Stores a copy; the location records an import left become stale and
    // go. An inconsistent location is traced with validate_location and
    // stored all the same.
    void set_location(const location& newloc, bool validate_location);
    void clear_location();
    // Removes the records 26, 36 and 45.
    void clear_location_dirrecs();
    // Stores a copy of the medium and metadata id.
    void set_metadataLocation(const baselocation& metaLoc);
    // Removes record 48 and releases the metadata location.
    void clear_metalocation();
    bool is_dirrec_present(int kind) const;
    // False when there was no record of that kind.
    bool del_dirrec(int kind);
    // "dataloc:(<image>)".
    ustring loc_image() const;

    // ---- printed forms ----
    // A listing line, or with web_format a web record; without verbose
    // only the path. u and g may be null: ids print as numbers.
    ustring print(const upath& fullpath, bool verbose, const userid* u, const groupid* g, bool web_format,
                  bool inode, int32_t listingsize) const;
    // The element "dir" or "file" below pathto; a name XML cannot carry
    // also goes as hexadecimal bytes ("bname") and in at-hex form.
    xml_messagep xml(ustring pathto, bool verbose, const userid* u, const groupid* g, file_system_info* fsinfo) const;
    // The search record: name, hashes and the change mark.
    ustring search_print(const upath& fullpath, const userid* u, const groupid* g, ustring mhash1,
                         ustring mhash2) const;

    // ---- export form ----
    // Flags of flatten, or-ed: inode data (a kind 1 is written as kind 2),
    // thin image (no security, no name, only the records a browser needs).
    enum { flatten_nul = 0, flatten_inode = 1, flatten_thin = 2 };
    // Flags of inflate: skip the security records.
    enum { inflate_nul = 0, inflate_ignore_acls = 1 };
    // Results of inflate; 2 to 4 mean no export image starts there.
    enum {
        inflate_result_nul = 0,
        inflate_result_error = 1,
        inflate_result_header_size_small = 2,
        inflate_result_magic_error = 3,
        inflate_result_flatten_size_small = 4,
        inflate_result_success = 5,
        inflate_result_version_error = 6,
        inflate_result_parse_error = 7,
        inflate_result_allocate_error = 8,
        inflate_result_cancel_error = 9,
    };
    // Appends the element's export image to `flat` (a growing buffer).
    void flatten(fileref& flat, uint32_t flags) const;
    // Reads the export image at `offset` into the element (not reset
    // first). On 2, 3, 4 and 6 nothing changes; on 5 and above `offset`
    // ends at the image's declared end (at the buffer's end when that
    // length cannot hold an image).
    int inflate(const fileref& listing, uint32_t flags, int& offset);

    // ---- listing form ----
    // An entry of a directory listing (entries back to back). Newer header
    // (38 bytes, little-endian): hash (20), entry length (u16), record
    // count (u8), 0xfe or 0xff for an atomic element (u8), modification
    // time (u32), attribute bits (u8), name length (u8), size (s64). Older
    // header (30 bytes, still read): hash, modification time (s32), size
    // (u32; 0xffffffff: the s64 size follows the header), attribute bits,
    // name length. Then the name (at most 255 bytes; a longer one travels
    // whole, up to 4095 bytes, in record 27); with attribute bit 0x80 an
    // attribute block: its kind (u8), its length L (u8, or 0xff and a u32),
    // L bytes of stat words, platform words and security data; after the
    // newer header the records, each a u16 length, a u8 kind and the data.
    //
    // Appends the element's entry; false when its security data was too
    // large for the entry and left out, or the element has too many records
    // to count in the header (nothing written then). newdir false writes
    // the older header, which nothing should write any more.
    bool dolayout(fileref& listing, bool computedsizeonly, bool newdir, bool inode, int32_t maxchunksize,
                  bool toserver) const;
    // Reads the entry at `off` (an export image or a listing entry) into
    // the element, reset first, and moves `off` past it; the full path is
    // `path` when pathisfull, else the element's name below it. False when
    // `off` is at or beyond the end (`off` unchanged), or the entry is
    // malformed, runs past its declared length or the buffer, or names
    // itself ".", "..", or with a "/" or a NUL byte (then `off` ends past
    // the entry when its length can be trusted, else at the buffer's end,
    // so a walker always moves on).
    bool populate(const fileref& tgtdata, int32_t& off, const upath& path, bool pathisfull);
    // The same with pathisfull false; then the data location is placed at
    // `coffset` in its container and `coffset` advances by its coverage.
    bool populate(const fileref& tgtdata, int32_t& off, const upath& path, fileoffset& coffset);
    // Moves the typed records' contents (special-file words, data and
    // metadata locations, file-system facts) into the element's fields;
    // false when a location record cannot be read.
    bool import_dirrecs(unsigned char kind);
    // Adds a dependent hash; returns how many this element added before.
    int32_t adddephash(const hashcode& hash);

    // Walks a listing entry by entry. The listing must outlive the walker.
    class diriterator {
    public:
        explicit diriterator(const fileref& data) : data(data), size(data.size()), offset(0) {}
        diriterator(const diriterator&) = delete;
        diriterator& operator=(const diriterator&) = delete;
        // Reads the next entry into `direlem`; false at the end and at an
        // entry that cannot be read.
        bool next(DIRELEM& direlem);

    private:
        const fileref& data;
        int32_t size;
        int32_t offset;
    };

    // ---- listing entry readers and patchers ----
    // They read or change a packed entry in place, without an element. The
    // readers never read outside `buffer`; an entry they cannot make out
    // (too short, a newer header whose length is below 38) gives -1, 0 or
    // null.
    // The entry's length in bytes, or -1.
    static int32_t get_direlem_size(const fileref& buffer, int32_t off);
    // The same; `hashcount` becomes the number of dependent hashes plus one.
    static int32_t get_direlem_size(const fileref& buffer, int32_t off, uint8_t& hashcount);
    // Where the entry's first record starts; -1 without records.
    static int32_t get_dirrecs_off(const fileref& buffer, int32_t off);
    // The number of dependent hashes (0 unless the first record holds
    // them).
    static uint8_t get_dephash_count(const fileref& buffer, int32_t off);
    // Where hash `index` lies (0 the entry's own hash, then the dependent
    // ones), or -1; the index is not held to the count.
    static int32_t get_hash_off(const fileref& buffer, int32_t off, int32_t index);
    // The 20 bytes at `offset` as a hash; hashcode::zero (with a trace)
    // when they do not lie whole and in one piece in `data`.
    static const hashcode& get_hash_ref(const fileref& data, int32_t offset);
    // Hash `hashindex` of the entry at `offset`, or null; the index is not
    // held to the count.
    static const hashcode* get_hash_ref(const fileref& data, int32_t offset, uint8_t hashindex);
    // The value that decides where a listing may be cut: the hash's first
    // word, or for a zero hash the CRC-32 of the header and the name.
    static int32_t get_directory_chunker_v(const fileref& data, int32_t offset);
    // Writes a new size into the entry; returns new minus old (0 when the
    // entry cannot be patched). The entry's length does not change.
    static fileoffset patch_size(fileoffset newsize, fileref& listing, fileoffset off, bool newdir);
    // Marks an entry with the newer header atomic.
    static void patch_is_atomic(fileref& listing, fileoffset offset);
    // Sets the entry's internal attribute bit.
    static void patch_internal(fileref& listing, fileoffset offset);

    // ---- extra metadata ----
    // A metadata buffer is one packed element, then sections back to back:
    // length (s32), kind (u8: 0 presection, 1 postsection), the data. A
    // presection holds Windows backup streams: id (u32; 1 data, 3
    // security), attributes (u32), size (u64, low half used), name size
    // (u32), the name, the data. Results are slices of the buffer.
    //
    // Reads the section at `off` and moves `off` past it; false (`off`
    // unchanged) at the end or for a section that does not fit.
    static bool extract_extrametadata(const fileref& data, int32_t& off, kvnobj_types::metadatakind& kind,
                                      fileref& res);
    // The security stream's data becomes the element's security data;
    // false when there is none or the streams run past the end.
    bool locate_security_object(const fileref& metadata);
    bool set_win_attributes(const fileref& metadata) { return locate_security_object(metadata); }
    // Reads the element and hands back its pre- and postsection (empty
    // when absent); false when the element or a section cannot be read or a
    // section kind comes twice.
    bool get_prepost_metadata(fileref tgtdata, fileref& predata, fileref& postdata, const upath& path,
                              bool pathisfull);
    // Reads the element, takes a Windows object's security data from its
    // sections and tells whether extra metadata is present; false when the
    // element or a section cannot be read, a presection's streams run past
    // it, or the sections hold two security streams.
    bool initialize_plenormetadata(fileref tgtdata, bool& has_prepost_data, const upath& path, bool pathisfull);
    int32_t get_security_size() const { return impl->security.size(); }

    // ---- implementation record ----
    // Unix stat data, what the platform adds and the extension records,
    // owned by the element.
    class direlemimpl {
    public:
        // Appends the record; another of the same kind stays (callers that
        // want one per kind look first).
        void adddirrec(const dirrecref& r) { reclist.push_back(r); }
        // The first record of `kind`, or a null handle.
        dirrecref finddirrec(int kind) const;
        // Removes every record of `kind`.
        void deldirrec(int kind);

        dirreclist reclist;
        UNIXDIRELEM unixreg{};
        UNIXSPDIRELEM unixsp{};
        univuns attr = 0;  // the platform's attribute word
        fileref security;  // security data; empty when there is none

        PN_POOLED_ALLOC_TAG(direlemimpl, "direlemimpl")
    };

private:
    // The typed record accessors reach the element's records.
    friend class dirrec_packbase;
    friend class DIRELEMp;
    // Tests read and set the kind and share byte, which only the packed
    // forms read and write.
    friend class direlem_testpeer;

    void constructorinit();
    void setbit(unsigned char bit, bool on) { base_attr = on ? (base_attr | bit) : (base_attr & ~bit); }
    void to_unix_sp() {
        if (kind <= 1) kind = 2;
    }
    ustring pathtext() const { return full_file_path_name.image("/"); }

    hashcode base_hash;
    epoch_t base_mtime = 0;
    unsigned char base_attr = 0;
    unsigned char kind = 1;
    unsigned char specificKind = 0;
    univbool windrive = false;
    signed char percentsent = -100;
    fileref m_ufs64data;
    location_sp datalocinfo;
    location_sp datalocinfo_source;
    baselocation_sp metalocinfo;
    fileoffset computedsize = 0;
    ustring file_name;
    upath full_file_path_name;
    bool elem_is_root : 1;
    bool elem_is_mapi : 1;
    bool elem_is_mapi_mailbox : 1;
    bool attr_set : 1;
    bool encrypted : 1;
    bool isreparsepoint : 1;
    bool archiveattrset : 1;
    bool partial : 1;
    bool error : 1;
    bool bstdin : 1;
    bool highlatency : 1;
    bool isatomic : 1;
    unsigned marker : 2;
    bool office2007 : 1;
    bool hardlink_set : 1;
    bool _supportsADS : 1;
    bool _supportsACLs : 1;
    bool netapp_sparse_file : 1;
    direlemimpl* impl = nullptr;
    fileoffset nominalsize = 0;

    PN_POOLED_ALLOC(DIRELEM)
};

// ---- DIRELEMp --------------------------------------------------------------------
class DIRELEMp : public refcounter<DIRELEM> {
public:
    DIRELEMp() = default;
    DIRELEMp(DIRELEM* p) : refcounter<DIRELEM>(p) {}
    DIRELEMp(const DIRELEMp&) = default;
    DIRELEMp& operator=(const DIRELEMp&) = default;
    ~DIRELEMp() override = default;

    DIRELEM* getdd() const { return operator->(); }
    // Byte-wise name order (strcmp).
    static bool compare_names(const DIRELEMp& lhs, const DIRELEMp& rhs);
    // Elements with a data location first, in container order.
    static bool direlemp_list_type_container_cmp(const DIRELEMp& a, const DIRELEMp& b);
};
