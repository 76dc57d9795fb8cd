// Typed extension records: what the data bytes of each record kind of a
// directory element mean. One accessor class per kind, made on the stack
// around a call: it finds the element's record of its kind and reads it
// into typed values (get), or builds the bytes from typed values and stores
// them in the one record of that kind (set). The storage-only layouts are
// record objects of their own that the packed export form writes and reads
// directly.
//
// Layouts are little-endian without padding; the sizes are part of the
// stored format. Every getter stays inside the record: a record shorter
// (or, for fixed layouts, longer) than its layout reads as failed.
//
// Threads: no state of their own; the element's record list must be
// changed by one thread at a time.
#pragma once

#include <cstdint>

#include "common/files/data_regions.h"
#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "common/memory/ortle.h"
#include "common/records/direlem.h"
#include "common/records/dirrec.h"
#include "common/records/location.h"
#include "common/records/reparse_points.h"
#include "common/strings/ustring.h"
#include "common/time/datetime.h"

typedef ortle::vector<fileref> filereflist;

// ---- base of the accessors ----------------------------------------------------
class dirrec_packbase {
public:
    dirrec_packbase(const DIRELEM* de, int kind) : de(de), kind(kind) {}

    // `data` becomes the data of the element's first record of this kind
    // (shared); false, `data` untouched, when there is none.
    bool get_data(fileref& data) const;
    // The first record of this kind (made when there is none) takes `data`
    // (shared); every list holding that record sees it.
    bool set_data(const fileref& data);
    // Appends a new record of this kind without data; null without an
    // element.
    dirrecref add_dirrec();

protected:
    const DIRELEM* const de;
    const int kind;
};

// ---- the accessors, one per kind ----------------------------------------------
namespace dirrec_pack {

// Kind numbers of the records that have no accessor of their own here.
enum {
    kind_dephash = 5,
    kind_stream_slice = 34,
};

// 12: the short (8.3) name, UTF-8.
class name_8dot3 : public dirrec_packbase {
public:
    enum { reckind = 12 };
    explicit name_8dot3(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // None: empty text, false.
    bool get(ustring& short_name) const;
    bool set(const ustring& short_name);
};

// 15: change time, access time, time flag (12 bytes).
class ext_times : public dirrec_packbase {
public:
    enum { reckind = 15 };
    explicit ext_times(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(epoch_t& ctime, epoch_t& atime, unsigned& tflag) const;
    bool set(epoch_t ctime, epoch_t atime, unsigned tflag);
};

// 18: the older reparse record (read only): type (u32), then the target
// path.
class reparse_point_SD : public dirrec_packbase {
public:
    enum { reckind = 18 };
    explicit reparse_point_SD(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // False for a record under 4 bytes or a path above 1023 bytes.
    bool get_rp_data(upath& tpath, _Reparse_Type& repType) const;
};

// 19: the hard-link flag (1 byte).
class tar_hardlink : public dirrec_packbase {
public:
    enum { reckind = 19 };
    explicit tar_hardlink(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // True when the byte is 1; none: false, false.
    bool get(bool& is_hardlink) const;
    bool set(bool is_hardlink);
};

// 20: the backup tag text, at most 4096 bytes.
class backuptag_data : public dirrec_packbase {
public:
    enum { reckind = 20, max_tag = 4096 };
    explicit backuptag_data(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(ustring& tagdata) const;
    // A longer tag is not stored (a trace line, false).
    bool set(const ustring& tagdata);
};

// 21: opaque NetWare data.
class netware : public dirrec_packbase {
public:
    enum { reckind = 21 };
    explicit netware(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(fileref& smsdata) const { return get_data(smsdata); }
    bool set(const fileref& smsdata) { return set_data(smsdata); }
};

// 23: where the data came from: kind (1 byte), start and length (s64).
class data_origin : public dirrec_packbase {
public:
    enum { reckind = 23 };
    enum origin_type : int {
        none = 0,
        ntfs = 1,
        nacosx = 2,
        vmware_vmdk = 3,
        netapp_file = 4,
        netapp_dir = 5,
        netapp_acl = 6,
        unc_path = 7,
        volume_guid = 8,
        global_root = 9,
    };
    explicit data_origin(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // Failed: kind none, the offsets untouched.
    bool get(origin_type& kind, fileoffset& datastart, fileoffset& datalength) const;
    bool set(origin_type name, fileoffset datastart, fileoffset datalength);
};

// 25: the special-file stat words (16 bytes).
class unixspdirelem : public dirrec_packbase {
public:
    enum { reckind = 25 };
    explicit unixspdirelem(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // Failed: all zero.
    bool get(UNIXSPDIRELEM& rec) const;
    bool set(const UNIXSPDIRELEM& rec);
};

// 26: older storage-appliance data: index (s32), offset, size (u64).
class deprecated_vsr_altdata : public dirrec_packbase {
public:
    enum { reckind = 26 };
    explicit deprecated_vsr_altdata(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(int& index, ubigint64& offset, ubigint64& size) const;
    bool set(int index, fileoffset offset, fileoffset size);
};

// 36: older storage-appliance checksum: type (u32), checksum (u64).
class deprecated_vsr_altdata2 : public dirrec_packbase {
public:
    enum { reckind = 36 };
    explicit deprecated_vsr_altdata2(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // The checksum handed out is its low 32 bits.
    bool get(uint32_t& checksumtype, uint32_t& checksum) const;
    bool set(uint32_t checksumtype, ubigint64 checksum);
    bool set(uint32_t checksumtype, uint32_t checksum) { return set(checksumtype, static_cast<ubigint64>(checksum)); }
};

// 38: sizes of a directory's subtree (s64 each).
class extra_dir_sizes : public dirrec_packbase {
public:
    enum { reckind = 38 };
    explicit extra_dir_sizes(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(fileoffset& layedoutsize, fileoffset& subtreedircount, fileoffset& subtreenondircount) const;
    bool set(const fileoffset& layedoutsize, const fileoffset& subtreedircount,
             const fileoffset& subtreenondircount);
};

// 39: the nominal size (s64).
class nominal_size : public dirrec_packbase {
public:
    enum { reckind = 39 };
    explicit nominal_size(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // Wrong size: 0, false; none: untouched, false.
    bool get(fileoffset& nominalsize) const;
    bool set(const fileoffset& nominalsize);
};

// 44: file-system facts: kind, alternate streams, ACLs (1 byte each).
class filesystem_info : public dirrec_packbase {
public:
    enum { reckind = 44 };
    explicit filesystem_info(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // All cleared first; a record under 3 bytes fails.
    bool get(unsigned char& realKind, bool& supportsADS, bool& supportsACLs) const;
    bool set(unsigned char realKind, bool supportsADS, bool supportsACLs);
};

// 45: the data location: media, flags, three sizes, checksum type and
// value, format, data byte count (52 bytes; 44 from older writers).
class location_info : public dirrec_packbase {
public:
    enum { reckind = 45 };
    explicit location_info(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // None or under 44 bytes: media and format unknown, flags 0, sizes and
    // data bytes unknown, checksum type and value 0; false. A record
    // without the byte count gives it unknown.
    bool get(baselocation::media::type& mediatype, location_types::tformat::type& format, uint32_t& flags,
             fileoffset& coversize, fileoffset& headersize, fileoffset& footersize,
             location_types::tchecksum& checksum, fileoffset& databytecount) const;
    // The same into a location's fields, whatever the result.
    bool get(location& loc) const;
    bool set(baselocation::media::type mediatype, location_types::tformat::type format, uint32_t flags,
             fileoffset coversize, fileoffset headersize, fileoffset footersize,
             const location_types::tchecksum& checksum, fileoffset databytecount);
    bool set(const location& loc);
};

// 46: the current reparse record: flags (u16, 0), type (u16), path length
// n (u16), the path, the target's attributes (u32).
class reparse_point_PL : public dirrec_packbase {
public:
    enum { reckind = 46, max_path = 1023 };
    explicit reparse_point_PL(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // A record other than 10 + n bytes, or n above 1023, fails.
    bool get_rp_data(upath& tpath, _Reparse_Type& repType, unsigned& targAttrs) const;
    bool set_rp_data(_Reparse_Type type, const upath& tpath, unsigned targAttrs);
};

// 47: modification, change and access time in ticks (u64 each).
class ext64_times : public dirrec_packbase {
public:
    enum { reckind = 47 };
    explicit ext64_times(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(ubigint64& mtime, ubigint64& ctime, ubigint64& atime) const;
    bool set(ubigint64 mtime, ubigint64 ctime, ubigint64 atime);
};

// 48: the metadata location: media (u32), id length n (u16), the id (a
// 20-byte hash for no medium and the storage server, at most 99 bytes
// otherwise).
class metalocation_info : public dirrec_packbase {
public:
    enum { reckind = 48, max_id = 99 };
    explicit metalocation_info(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // Failed (none, not 6 + n bytes, a wrong length): media unknown, false.
    bool get(baselocation& metaloc) const;
    // A null location stores nothing (false).
    bool set(const baselocation_sp& metaloc);
};

// 50: the 64-bit-inode flag (1 byte).
class qzttar_inode64 : public dirrec_packbase {
public:
    enum { reckind = 50 };
    explicit qzttar_inode64(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(bool& is_inode64) const;
    bool set(bool is_inode64);
};

// 51: an ACL's inode reference (s32).
class acl_ref : public dirrec_packbase {
public:
    enum { reckind = 51 };
    explicit acl_ref(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(int32_t& inode_ref) const;
    bool set(int32_t inode_ref);
};

// 52: a hash index (s32) and the base file's change-block data.
class changeblock : public dirrec_packbase {
public:
    enum { reckind = 52 };
    explicit changeblock(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // None or under 4 bytes: 0 and a null buffer, false.
    bool get(fileref& basefilerl, int& hashindex) const;
    bool set(const fileref& basefilerl, int hashindex);
};

// 53 and 59: a hash index (s32).
class data_extents : public dirrec_packbase {
public:
    enum { reckind = 53 };
    explicit data_extents(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(int& hashindex) const;
    bool set(int hashindex);
};

// 54: a hash index (s32) and a stream size (s64).
class dir_altstream : public dirrec_packbase {
public:
    enum { reckind = 54 };
    explicit dir_altstream(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(int& hashindex, fileoffset& strsize) const;
    bool set(int hashindex, fileoffset strsize);
};

// 55: opaque dump header bytes.
class dump_header : public dirrec_packbase {
public:
    enum { reckind = 55 };
    explicit dump_header(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(fileref& header_data) const { return get_data(header_data); }
    bool set(const fileref& header_data) { return set_data(header_data); }
};

// 56, 58 and 64: a size (u64) and a hash offset (1 byte).
class sized_hashoffset : public dirrec_packbase {
public:
    bool get(ubigint64& size, unsigned char& hashoffset) const;
    bool set(fileoffset size, unsigned char hashoffset);

protected:
    sized_hashoffset(const DIRELEM* de, int kind) : dirrec_packbase(de, kind) {}
};

class qzttar_altdata : public sized_hashoffset {
public:
    enum { reckind = 56 };
    explicit qzttar_altdata(const DIRELEM* de) : sized_hashoffset(de, reckind) {}
};

// 57: stream and uncompressed size, then the compressor's data size and
// dependency offset, filled later (25 bytes).
class qzttar_dedup : public dirrec_packbase {
public:
    enum { reckind = 57 };
    explicit qzttar_dedup(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(fileoffset& streamsize, fileoffset& uncompressedsize, fileoffset& compressordatasize,
             unsigned char& compressordepoffset) const;
    // Expects no record yet (a verification); the compressor part is 0.
    bool set(fileoffset streamsize, fileoffset uncompressedsize);
    // Fills the compressor part of an existing 25-byte record.
    bool reset_compressordata(fileoffset size, unsigned char depoffset);
};

class qzttar_stubdata : public sized_hashoffset {
public:
    enum { reckind = 58 };
    explicit qzttar_stubdata(const DIRELEM* de) : sized_hashoffset(de, reckind) {}
};

class large_security : public dirrec_packbase {
public:
    enum { reckind = 59 };
    explicit large_security(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(int& hashindex) const;
    bool set(int hashindex);
};

// 60: the NDMP volume name.
class ndmp_volume : public dirrec_packbase {
public:
    enum { reckind = 60 };
    explicit ndmp_volume(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(ustring& volname) const;
    bool set(const ustring& volname);
};

// 61: an ACL inode (s32) and the ACL data.
class netapp_acl : public dirrec_packbase {
public:
    enum { reckind = 61 };
    explicit netapp_acl(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // None or under 4 bytes: untouched, false.
    bool get(int32_t& aclinode, fileref& acldata) const;
    bool set(int aclinode, const fileref& acldata);
};

// 62: link attributes, each a length byte L and L bytes.
class netapp_LARA : public dirrec_packbase {
public:
    enum { reckind = 62 };
    explicit netapp_LARA(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    // Appends a copy of each entry; an entry that overruns the record
    // fails and appends nothing.
    bool get(filereflist& ldata_list) const;
    // namelen must be ldata's size (a verification; refused otherwise).
    bool append(unsigned char namelen, const fileref& ldata);
    // The record without entries.
    bool reset(int sizehint);
};

// 63: a data region list.
class regions : public dirrec_packbase {
public:
    enum { reckind = 63 };
    explicit regions(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(data_regions::endoffsets_t& endoffsets) const;
    bool set(const data_regions::endoffsets_t& endoffsets);
};

class streamslice : public sized_hashoffset {
public:
    enum { reckind = 64 };
    explicit streamslice(const DIRELEM* de) : sized_hashoffset(de, reckind) {}
};

// 65: the regular hash offset (1 byte), then a data region list.
class tar_hardlink2 : public dirrec_packbase {
public:
    enum { reckind = 65 };
    explicit tar_hardlink2(const DIRELEM* de) : dirrec_packbase(de, reckind) {}
    bool get(unsigned char& regular_hashoffset, data_regions::endoffsets_t& endoffsets) const;
    bool set(unsigned char regular_hashoffset, const data_regions::endoffsets_t& endoffsets);
};

}  // namespace dirrec_pack

// ---- storage-only layouts -----------------------------------------------------
// Record objects the packed export form writes and reads itself, outside
// the element's list.
class dirrec_packbase_storageonly : public dirrec {
public:
    dirrec_packbase_storageonly(int kind, int size) : dirrec(kind), size(size) {}

    const int size;
};

namespace dirrec_pack_storageonly {

// Kind 1: the unix stat words and the modification time (16 bytes).
class unixdirelem : public dirrec_packbase_storageonly {
public:
    unixdirelem() : dirrec_packbase_storageonly(1, 12) {}
    using dirrec::flatten;
    // Takes the 16 bytes as data and appends the packed record to `flat`.
    void flatten(const UNIXDIRELEM& rec, epoch_t mtime, fileref& flat);
    // Reads a record's data; false unless it has exactly 16 bytes.
    bool inflate(const fileref& flat, UNIXDIRELEM& rec, epoch_t& mtime) const;

    PN_POOLED_ALLOC(unixdirelem)
};

// Kind 25: the special-file stat words (16 bytes).
class unixspdirelem : public dirrec_packbase_storageonly {
public:
    unixspdirelem() : dirrec_packbase_storageonly(25, 16) {}
    using dirrec::flatten;
    void flatten(const UNIXSPDIRELEM& rec, fileref& flat);
    bool inflate(const fileref& flat, UNIXSPDIRELEM& rec) const;

    PN_POOLED_ALLOC(unixspdirelem)
};

// Kind 4: the platform attribute word and the drive flag (5 bytes).
class windirelem : public dirrec_packbase_storageonly {
public:
    windirelem() : dirrec_packbase_storageonly(4, 5) {}
    using dirrec::flatten;
    void flatten(univuns attr, univbool windrive, fileref& flat);
    bool inflate(const fileref& flat, univuns& attr, univbool& windrive) const;

    PN_POOLED_ALLOC(windirelem)
};

}  // namespace dirrec_pack_storageonly
