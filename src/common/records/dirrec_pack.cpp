/*
 * Reads and writes the typed data of an element's extension records, with one accessor class per
 * record kind. Every accessor goes through dirrec_packbase. get_data finds the element's record of
 * the accessor's kind and returns its data. set_data replaces that data, first adding a new plain
 * record when there is none. The getters check the stored size against a fixed little-endian
 * layout or a length prefix before reading, and many reset their outputs to zero or unknown on
 * failure. The setters build a fresh buffer and store it whole. The storage-only classes instead
 * make the given values their own data and append the packed record to a flat buffer.
 */
#include "common/records/dirrec_pack.h"

#include "common/containers/univtypes.h"
#include "common/log/debug.h"

using location_types::tchecksum;
using location_types::tformat;

namespace {

// ---- fixed layouts ----
struct __attribute__((packed)) ext_times_layout {
    univuns ctime;
    univuns atime;
    univuns tflag;
};
struct __attribute__((packed)) data_origin_layout {
    uint8_t kind;
    univint64 datastart;
    univint64 datalength;
};
struct __attribute__((packed)) vsr_altdata_layout {
    univint index;
    univuns64 offset;
    univuns64 size;
};
struct __attribute__((packed)) vsr_altdata2_layout {
    univuns checksumtype;
    univuns64 checksum;
};
struct __attribute__((packed)) dir_sizes_layout {
    univint64 layedoutsize;
    univint64 subtreedircount;
    univint64 subtreenondircount;
};
struct __attribute__((packed)) location_layout {
    univuns media;
    univuns flags;
    univint64 coversize;
    univint64 headersize;
    univint64 footersize;
    univuns checksumtype;
    univuns checksumvalue;
    univuns format;
    univint64 databytecount;  // absent in records of older writers
};
struct __attribute__((packed)) ext64_layout {
    univuns64 mtime;
    univuns64 ctime;
    univuns64 atime;
};
struct __attribute__((packed)) altstream_layout {
    univint hashindex;
    univint64 strsize;
};
struct __attribute__((packed)) hashoffset_layout {
    univuns64 size;
    uint8_t hashoffset;
};
struct __attribute__((packed)) dedup_layout {
    univint64 streamsize;
    univint64 uncompressedsize;
    univint64 compressordatasize;
    uint8_t compressordepoffset;
};
struct __attribute__((packed)) reparse_pl_header {
    univuns16 flags;
    univuns16 type;
    univuns16 pathlen;
};
struct __attribute__((packed)) metaloc_header {
    univuns media;
    univuns16 idlen;
};

static_assert(sizeof(ext_times_layout) == 12, "stored layout");
static_assert(sizeof(data_origin_layout) == 17, "stored layout");
static_assert(sizeof(vsr_altdata_layout) == 20, "stored layout");
static_assert(sizeof(vsr_altdata2_layout) == 12, "stored layout");
static_assert(sizeof(dir_sizes_layout) == 24, "stored layout");
static_assert(sizeof(location_layout) == 52, "stored layout");
static_assert(sizeof(ext64_layout) == 24, "stored layout");
static_assert(sizeof(altstream_layout) == 12, "stored layout");
static_assert(sizeof(hashoffset_layout) == 9, "stored layout");
static_assert(sizeof(dedup_layout) == 25, "stored layout");
static_assert(sizeof(reparse_pl_header) == 6, "stored layout");
static_assert(sizeof(metaloc_header) == 6, "stored layout");

// The location record as older writers left it: without the byte count.
constexpr int location_oldsize = 44;

// Reads a record of exactly the layout's size.
template <class L>
bool readexact(const fileref& data, L& out) {
    // The size must match exactly. A 12-byte ext_times record reads; one of 11 or 13 bytes fails
    // and leaves out untouched.
    if (data.size() != static_cast<int>(sizeof(L))) return false;
    data.getslice(0, static_cast<int>(sizeof(L)), &out);
    return true;
}

fileref bytesof(const void* p, size_t n) {
    fileref f;
    f.initmem(p, n);
    return f;
}

template <class L>
fileref bytesof(const L& l) {
    return bytesof(&l, sizeof l);
}

// One little-endian number at an offset the caller has checked.
template <class U>
U readat(const fileref& data, int offset) {
    U v;
    data.getslice(offset, static_cast<int>(sizeof v), &v);
    return v;
}

}  // namespace

// ---- dirrec_packbase ------------------------------------------------------------

bool dirrec_packbase::get_data(fileref& data) const {
    // Fails when there is no element, no implementation record or no record of this kind. A record
    // that exists without data still succeeds and hands back its null data handle.
    if (de == nullptr || de->impl == nullptr) return false;
    const dirrecref r = de->impl->finddirrec(kind);
    if (r.isnull()) return false;
    data = r->layout();
    return true;
}

bool dirrec_packbase::set_data(const fileref& data) {
    if (de == nullptr || de->impl == nullptr) return false;
    dirrecref r = de->impl->finddirrec(kind);
    // With no record yet, a plain dirrec of this kind is added rather than the typed class create
    // would pick. Either way init shares the new buffer with the record.
    if (r.isnull()) r = add_dirrec();
    r->init(data);
    return true;
}

dirrecref dirrec_packbase::add_dirrec() {
    if (de == nullptr || de->impl == nullptr) return dirrecref();
    // Built directly instead of through dirrecref::create, so it starts without zeroed data until
    // set_data's init supplies some.
    dirrecref r(new dirrec(kind));
    de->impl->adddirrec(r);
    return r;
}

namespace dirrec_pack {

// ---- texts ----------------------------------------------------------------------

bool name_8dot3::get(ustring& short_name) const {
    fileref data;
    if (!get_data(data)) {
        short_name = ustring();
        return false;
    }
    // The whole record data becomes the name; with no record the name is emptied as well as false
    // returned.
    short_name = ustring(data);
    return true;
}

bool name_8dot3::set(const ustring& short_name) {
    fileref data;
    data.initmem(short_name);
    return set_data(data);
}

bool backuptag_data::get(ustring& tagdata) const {
    fileref data;
    if (!get_data(data)) return false;
    tagdata = ustring(data);
    return true;
}

bool backuptag_data::set(const ustring& tagdata) {
    // A tag over max_tag bytes is refused before any record is looked up or changed.
    if (tagdata.bytelength() > max_tag) {
        debug::msg("dirrec_pack::backuptag_data::set size to big");
        return false;
    }
    fileref data;
    data.initmem(tagdata);
    return set_data(data);
}

bool ndmp_volume::get(ustring& volname) const {
    fileref data;
    if (!get_data(data)) return false;
    volname = ustring(data);
    return true;
}

bool ndmp_volume::set(const ustring& volname) {
    fileref data;
    data.initmem(volname);
    return set_data(data);
}

// ---- times ----------------------------------------------------------------------

bool ext_times::get(epoch_t& ctime, epoch_t& atime, unsigned& tflag) const {
    fileref data;
    ext_times_layout l;
    // A record of the wrong size is treated like a missing one: all three outputs are zeroed.
    if (!get_data(data) || !readexact(data, l)) {
        ctime = atime = 0;
        tflag = 0;
        return false;
    }
    ctime = l.ctime;
    atime = l.atime;
    tflag = l.tflag;
    return true;
}

bool ext_times::set(epoch_t ctime, epoch_t atime, unsigned tflag) {
    ext_times_layout l;
    l.ctime = ctime;
    l.atime = atime;
    l.tflag = tflag;
    return set_data(bytesof(l));
}

bool ext64_times::get(ubigint64& mtime, ubigint64& ctime, ubigint64& atime) const {
    // Zeroed before the lookup, so every false return leaves all three at 0.
    mtime = ctime = atime = 0;
    fileref data;
    ext64_layout l;
    if (!get_data(data) || !readexact(data, l)) return false;
    mtime = l.mtime;
    ctime = l.ctime;
    atime = l.atime;
    return true;
}

bool ext64_times::set(ubigint64 mtime, ubigint64 ctime, ubigint64 atime) {
    ext64_layout l;
    l.mtime = mtime;
    l.ctime = ctime;
    l.atime = atime;
    return set_data(bytesof(l));
}

// ---- reparse points -------------------------------------------------------------

bool reparse_point_SD::get_rp_data(upath& tpath, _Reparse_Type& repType) const {
    fileref data;
    if (!get_data(data)) return false;
    // Layout: a 4-byte reparse type, then the path bytes up to the end of the record. Fewer than 4
    // bytes cannot even hold the type.
    if (data.size() < 4) {
        debug::error("dirrec_pack::reparse_point_SD record of %d bytes", data.size());
        return false;
    }
    repType = static_cast<_Reparse_Type>(static_cast<uint32_t>(readat<univuns>(data, 0)));
    // The path length comes from the record size: a 17-byte record gives a 13-byte path.
    const int pathLen = data.size() - 4;
    if (pathLen > reparse_point_PL::max_path) {
        debug::verify(false, "pathLen < (int)sizeof(tmpPath)", __FILE__, __LINE__);
        return false;
    }
    ustring text;
    data.getslice(4, pathLen, text);
    tpath = upath(text, upath::kind_unix, false);
    return true;
}

bool reparse_point_PL::get_rp_data(upath& tpath, _Reparse_Type& repType, unsigned& targAttrs) const {
    fileref data;
    if (!get_data(data)) return false;
    // targAttrs is cleared only once a record is found; without one it keeps its old value.
    targAttrs = 0;
    const int hdrsize = static_cast<int>(sizeof(reparse_pl_header));
    if (data.size() < hdrsize) {
        debug::error("dirrec_pack::reparse_point_PL record of %d bytes", data.size());
        return false;
    }
    // Layout: a 6-byte header (flags, type, path length), the path, then a 4-byte target attribute
    // word.
    const reparse_pl_header h = readat<reparse_pl_header>(data, 0);
    repType = static_cast<_Reparse_Type>(static_cast<uint16_t>(h.type));
    const int n = h.pathlen;
    if (n > max_path) {
        debug::verify(false, "tmp < (int)sizeof(tmpPath)", __FILE__, __LINE__);
        return false;
    }
    // Example: a 3-byte path needs exactly 6 + 3 + 4 = 13 bytes. Any other size is refused before
    // the path is read.
    if (data.size() != hdrsize + n + 4) {
        debug::error("dirrec_pack::reparse_point_PL record of %d bytes for a path of %d", data.size(), n);
        return false;
    }
    ustring text;
    data.getslice(hdrsize, n, text);
    tpath = upath(text, upath::kind_unix, false);
    targAttrs = readat<univuns>(data, hdrsize + n);
    return true;
}

bool reparse_point_PL::set_rp_data(_Reparse_Type type, const upath& tpath, unsigned targAttrs) {
    // The path is written with "/" separators; get_rp_data reads it back as a unix path.
    const ustring text = tpath.imaget(ustring("/"), false, false);
    reparse_pl_header h;
    h.flags = 0;
    h.type = static_cast<uint16_t>(type);
    h.pathlen = static_cast<uint16_t>(text.bytelength());
    fileref data;
    // The space reserved is exactly header plus path plus the 4-byte attribute word, the size
    // get_rp_data insists on.
    data.initlist(static_cast<int>(sizeof h) + h.pathlen + 4, false);
    data.append(&h, static_cast<int>(sizeof h));
    data.append(text.tostr(), h.pathlen);
    const univuns attrs(targAttrs);
    data.append(&attrs, static_cast<int>(sizeof attrs));
    return set_data(data);
}

// ---- flags ----------------------------------------------------------------------

bool tar_hardlink::get(bool& is_hardlink) const {
    is_hardlink = false;
    fileref data;
    if (!get_data(data) || data.size() < 1) return false;
    // Only the byte value 1 counts as a hard link, while qzttar_inode64 takes any nonzero byte. A
    // stored 2 reads false here and true there.
    is_hardlink = data[0] == 1;
    return true;
}

bool tar_hardlink::set(bool is_hardlink) {
    const uint8_t b = is_hardlink ? 1 : 0;
    return set_data(bytesof(b));
}

bool qzttar_inode64::get(bool& is_inode64) const {
    is_inode64 = false;
    fileref data;
    if (!get_data(data) || data.size() < 1) return false;
    is_inode64 = data[0] != 0;
    return true;
}

bool qzttar_inode64::set(bool is_inode64) {
    const uint8_t b = is_inode64 ? 1 : 0;
    return set_data(bytesof(b));
}

bool filesystem_info::get(unsigned char& realKind, bool& supportsADS, bool& supportsACLs) const {
    realKind = 0;
    supportsADS = supportsACLs = false;
    fileref data;
    // Three bytes: the real kind, the ADS flag and the ACL flag. Bytes beyond the third are
    // ignored.
    if (!get_data(data) || data.size() < 3) return false;
    realKind = static_cast<unsigned char>(data[0]);
    supportsADS = data[1] != 0;
    supportsACLs = data[2] != 0;
    return true;
}

bool filesystem_info::set(unsigned char realKind, bool supportsADS, bool supportsACLs) {
    const uint8_t b[3] = {realKind, static_cast<uint8_t>(supportsADS ? 1 : 0),
                          static_cast<uint8_t>(supportsACLs ? 1 : 0)};
    return set_data(bytesof(b, sizeof b));
}

// ---- origins and sizes ----------------------------------------------------------

bool data_origin::get(origin_type& kind, fileoffset& datastart, fileoffset& datalength) const {
    fileref data;
    data_origin_layout l{};
    // On failure only kind is reset to none; datastart and datalength keep their old values.
    if (!get_data(data) || !readexact(data, l)) {
        kind = none;
        return false;
    }
    kind = static_cast<origin_type>(l.kind);
    datastart = static_cast<int64_t>(l.datastart);
    datalength = static_cast<int64_t>(l.datalength);
    return true;
}

bool data_origin::set(origin_type name, fileoffset datastart, fileoffset datalength) {
    data_origin_layout l{};
    l.kind = static_cast<uint8_t>(name);
    l.datastart = datastart.offset;
    l.datalength = datalength.offset;
    return set_data(bytesof(l));
}

bool unixspdirelem::get(UNIXSPDIRELEM& rec) const {
    fileref data;
    if (!get_data(data) || !readexact(data, rec)) {
        // A record of the wrong size clears the whole of rec, not just part of it.
        rec = UNIXSPDIRELEM();
        return false;
    }
    return true;
}

bool unixspdirelem::set(const UNIXSPDIRELEM& rec) { return set_data(bytesof(rec)); }

bool deprecated_vsr_altdata::get(int& index, ubigint64& offset, ubigint64& size) const {
    fileref data;
    vsr_altdata_layout l;
    if (!get_data(data) || !readexact(data, l)) {
        index = 0;
        offset = size = 0;
        return false;
    }
    index = l.index;
    offset = l.offset;
    size = l.size;
    return true;
}

bool deprecated_vsr_altdata::set(int index, fileoffset offset, fileoffset size) {
    vsr_altdata_layout l;
    l.index = index;
    l.offset = static_cast<uint64_t>(offset.offset);
    l.size = static_cast<uint64_t>(size.offset);
    return set_data(bytesof(l));
}

bool deprecated_vsr_altdata2::get(uint32_t& checksumtype, uint32_t& checksum) const {
    fileref data;
    vsr_altdata2_layout l;
    if (!get_data(data) || !readexact(data, l)) {
        checksumtype = checksum = 0;
        return false;
    }
    checksumtype = l.checksumtype;
    // The stored checksum is 64 bits wide; only its low 32 bits are returned.
    checksum = static_cast<uint32_t>(static_cast<uint64_t>(l.checksum));
    return true;
}

bool deprecated_vsr_altdata2::set(uint32_t checksumtype, ubigint64 checksum) {
    vsr_altdata2_layout l;
    l.checksumtype = checksumtype;
    l.checksum = checksum;
    return set_data(bytesof(l));
}

bool extra_dir_sizes::get(fileoffset& layedoutsize, fileoffset& subtreedircount,
                          fileoffset& subtreenondircount) const {
    layedoutsize = subtreedircount = subtreenondircount = 0;
    fileref data;
    dir_sizes_layout l;
    if (!get_data(data) || !readexact(data, l)) return false;
    layedoutsize = static_cast<int64_t>(l.layedoutsize);
    subtreedircount = static_cast<int64_t>(l.subtreedircount);
    subtreenondircount = static_cast<int64_t>(l.subtreenondircount);
    return true;
}

bool extra_dir_sizes::set(const fileoffset& layedoutsize, const fileoffset& subtreedircount,
                          const fileoffset& subtreenondircount) {
    dir_sizes_layout l;
    l.layedoutsize = layedoutsize.offset;
    l.subtreedircount = subtreedircount.offset;
    l.subtreenondircount = subtreenondircount.offset;
    return set_data(bytesof(l));
}

bool nominal_size::get(fileoffset& nominalsize) const {
    fileref data;
    if (!get_data(data)) return false;
    univint64 v;
    // With no record nominalsize is left as it was; a record of the wrong size sets it to 0.
    if (!readexact(data, v)) {
        nominalsize = 0;
        return false;
    }
    nominalsize = static_cast<int64_t>(v);
    return true;
}

bool nominal_size::set(const fileoffset& nominalsize) { return set_data(bytesof(univint64(nominalsize.offset))); }

// ---- locations ------------------------------------------------------------------

bool location_info::get(baselocation::media::type& mediatype, tformat::type& format, uint32_t& flags,
                        fileoffset& coversize, fileoffset& headersize, fileoffset& footersize, tchecksum& checksum,
                        fileoffset& databytecount) const {
    fileref data;
    // Records of 44 bytes or more are accepted, so both the older 44-byte form and the 52-byte
    // form written by set read here.
    if (!get_data(data) || data.size() < location_oldsize) {
        mediatype = baselocation::media::unknown;
        format = tformat::unknown;
        flags = 0;
        coversize = headersize = footersize = fileoffset::unknown;
        checksum.type = checksum.value = 0;
        databytecount = fileoffset::unknown;
        return false;
    }
    location_layout l;
    // Only the 44 bytes every form has are copied into l, so l.databytecount is never taken from
    // here.
    data.getslice(0, location_oldsize, &l);
    mediatype = static_cast<baselocation::media::type>(static_cast<uint32_t>(l.media));
    flags = l.flags;
    coversize = static_cast<int64_t>(l.coversize);
    headersize = static_cast<int64_t>(l.headersize);
    footersize = static_cast<int64_t>(l.footersize);
    checksum.type = l.checksumtype;
    checksum.value = l.checksumvalue;
    format = static_cast<tformat::type>(static_cast<uint32_t>(l.format));
    // Example: a 52-byte record gives the count stored at bytes 44 to 51. A record of 44 to 51
    // bytes gives unknown.
    if (data.size() >= static_cast<int>(sizeof l))
        databytecount = readat<univint64>(data, location_oldsize).val;
    else
        databytecount = fileoffset::unknown;
    return true;
}

bool location_info::get(location& loc) const {
    // The outputs are seeded from loc, but the inner get writes all eight on both paths. A missing
    // or short record therefore sets loc's fields to unknown values rather than keeping them.
    baselocation::media::type m = loc.getMedia();
    tformat::type f = loc.get_format();
    uint32_t flags = loc.get_flags();
    fileoffset cover = loc.get_coverage_size();
    fileoffset header = loc.get_header_size();
    fileoffset footer = loc.get_footer_size();
    tchecksum sum = loc.get_checksum();
    fileoffset databytes = loc.get_data_bytes();
    const bool ok = get(m, f, flags, cover, header, footer, sum, databytes);
    loc.setMedia(m);
    loc.set_format(f);
    loc.set_flags(flags);
    loc.set_coverage_size(cover);
    loc.set_header_size(header);
    loc.set_footer_size(footer);
    loc.set_checksum(sum);
    loc.set_data_bytes(databytes);
    return ok;
}

bool location_info::set(baselocation::media::type mediatype, tformat::type format, uint32_t flags,
                        fileoffset coversize, fileoffset headersize, fileoffset footersize,
                        const tchecksum& checksum, fileoffset databytecount) {
    location_layout l;
    l.media = static_cast<uint32_t>(mediatype);
    l.flags = flags;
    l.coversize = coversize.offset;
    l.headersize = headersize.offset;
    l.footersize = footersize.offset;
    l.checksumtype = checksum.type;
    l.checksumvalue = checksum.value;
    l.format = static_cast<uint32_t>(format);
    l.databytecount = databytecount.offset;
    // set always writes the full 52-byte form, including databytecount.
    return set_data(bytesof(l));
}

bool location_info::set(const location& loc) {
    return set(loc.getMedia(), loc.get_format(), loc.get_flags(), loc.get_coverage_size(), loc.get_header_size(),
               loc.get_footer_size(), loc.get_checksum(), loc.get_data_bytes());
}

bool metalocation_info::get(baselocation& metaloc) const {
    fileref data;
    const int hdrsize = static_cast<int>(sizeof(metaloc_header));
    if (!get_data(data) || data.size() < hdrsize) {
        metaloc.setMedia(baselocation::media::unknown);
        return false;
    }
    const metaloc_header h = readat<metaloc_header>(data, 0);
    const auto m = static_cast<baselocation::media::type>(static_cast<uint32_t>(h.media));
    const int nbytes = h.idlen;
    bool fits;
    // Media above dorn carry a raw id of up to max_id bytes; dorn and below carry exactly a
    // 20-byte hash. Such a hashed record is therefore exactly 6 + 20 = 26 bytes.
    if (static_cast<uint32_t>(h.media) > baselocation::media::dorn) {
        fits = nbytes <= max_id;
        debug::verify(fits, "(size_t)+nbytes < sizeof(buffer)", __FILE__, __LINE__);
    } else {
        fits = nbytes == static_cast<int>(sizeof(hashcode));
        debug::verify(fits, "+nbytes == (20)", __FILE__, __LINE__);
    }
    // The size mismatch is logged only when the id length passed its check; a bad length has
    // already failed a verification.
    if (!fits || data.size() != hdrsize + nbytes) {
        if (fits)
            debug::error("dirrec_pack::metalocation_info record of %d bytes for an id of %d", data.size(), nbytes);
        metaloc.setMedia(baselocation::media::unknown);
        return false;
    }
    // One byte more than the longest id allowed above, so every accepted id fits.
    unsigned char id[max_id + 1];
    data.getslice(hdrsize, nbytes, id);
    metaloc.setMedia(m);
    metaloc.setMetadataId(location_types::MetadataId(id, static_cast<size_t>(nbytes)));
    return true;
}

bool metalocation_info::set(const baselocation_sp& metaloc) {
    if (!metaloc) return false;
    const baselocation::media::type m = metaloc->getMedia();
    // The same split as in get. For hashed media the id is converted to a hashcode and its 20
    // binary bytes are stored, whatever the id's own length.
    const bool hashed = static_cast<uint32_t>(m) <= static_cast<uint32_t>(baselocation::media::dorn);
    metaloc_header h;
    h.media = static_cast<uint32_t>(m);
    h.idlen = static_cast<uint16_t>(hashed ? sizeof(hashcode) : metaloc->getMetadataId().size());
    const int sizeNeeded = static_cast<int>(sizeof h) + h.idlen;
    fileref data;
    data.initlist(sizeNeeded, false);
    data.append(&h, static_cast<int>(sizeof h));
    if (hashed) {
        unsigned char bytes[sizeof(hashcode)];
        metaloc->getMetadataId().tohashcode().binaryget(bytes);
        data.append(bytes, static_cast<int>(sizeof bytes));
    } else if (h.idlen > 0) {
        data.append(metaloc->getMetadataId().getBytes(), h.idlen);
    }
    const bool ok = set_data(data);
    // Checked after set_data: the buffer built must match the size promised by the header's idlen.
    debug::verify(data.size() == sizeNeeded, "data.size() == sizeNeeded", __FILE__, __LINE__);
    return ok;
}

// ---- hash indexes and stream sizes ----------------------------------------------

bool acl_ref::get(int32_t& inode_ref) const {
    fileref data;
    univint v;
    // acl_ref, data_extents and large_security each store one 4-byte integer, and any other record
    // size reads as 0.
    if (!get_data(data) || !readexact(data, v)) {
        inode_ref = 0;
        return false;
    }
    inode_ref = v;
    return true;
}

bool acl_ref::set(int32_t inode_ref) { return set_data(bytesof(univint(inode_ref))); }

bool data_extents::get(int& hashindex) const {
    fileref data;
    univint v;
    if (!get_data(data) || !readexact(data, v)) {
        hashindex = 0;
        return false;
    }
    hashindex = v;
    return true;
}

bool data_extents::set(int hashindex) { return set_data(bytesof(univint(hashindex))); }

bool large_security::get(int& hashindex) const {
    fileref data;
    univint v;
    if (!get_data(data) || !readexact(data, v)) {
        hashindex = 0;
        return false;
    }
    hashindex = v;
    return true;
}

bool large_security::set(int hashindex) { return set_data(bytesof(univint(hashindex))); }

bool dir_altstream::get(int& hashindex, fileoffset& strsize) const {
    fileref data;
    altstream_layout l;
    if (!get_data(data) || !readexact(data, l)) {
        hashindex = 0;
        strsize = 0;
        return false;
    }
    hashindex = l.hashindex;
    strsize = static_cast<int64_t>(l.strsize);
    return true;
}

bool dir_altstream::set(int hashindex, fileoffset strsize) {
    altstream_layout l;
    l.hashindex = hashindex;
    l.strsize = strsize.offset;
    return set_data(bytesof(l));
}

bool sized_hashoffset::get(ubigint64& size, unsigned char& hashoffset) const {
    fileref data;
    hashoffset_layout l{};
    if (!get_data(data) || !readexact(data, l)) {
        size = 0;
        hashoffset = 0;
        return false;
    }
    size = l.size;
    hashoffset = l.hashoffset;
    return true;
}

bool sized_hashoffset::set(fileoffset size, unsigned char hashoffset) {
    hashoffset_layout l{};
    l.size = static_cast<uint64_t>(size.offset);
    l.hashoffset = hashoffset;
    return set_data(bytesof(l));
}

bool qzttar_dedup::get(fileoffset& streamsize, fileoffset& uncompressedsize, fileoffset& compressordatasize,
                       unsigned char& compressordepoffset) const {
    fileref data;
    dedup_layout l;
    if (!get_data(data) || !readexact(data, l)) {
        streamsize = uncompressedsize = compressordatasize = 0;
        compressordepoffset = 0;
        return false;
    }
    streamsize = static_cast<int64_t>(l.streamsize);
    uncompressedsize = static_cast<int64_t>(l.uncompressedsize);
    compressordatasize = static_cast<int64_t>(l.compressordatasize);
    compressordepoffset = l.compressordepoffset;
    return true;
}

bool qzttar_dedup::set(fileoffset streamsize, fileoffset uncompressedsize) {
    fileref existing;
    // set is expected to create the record. An existing one fails this verification and is then
    // overwritten, compressor fields and all.
    debug::verify(!get_data(existing), "!get_data(data)", __FILE__, __LINE__);
    dedup_layout l{};  // the compressor part stays 0 until reset_compressordata
    l.streamsize = streamsize.offset;
    l.uncompressedsize = uncompressedsize.offset;
    return set_data(bytesof(l));
}

bool qzttar_dedup::reset_compressordata(fileoffset size, unsigned char depoffset) {
    fileref data;
    dedup_layout l;
    // Needs the exact 25-byte record set wrote; otherwise nothing is stored and false is returned.
    if (!get_data(data) || !readexact(data, l)) return false;
    l.compressordatasize = size.offset;
    l.compressordepoffset = depoffset;
    return set_data(bytesof(l));
}

// ---- records with a prefix and bytes --------------------------------------------

bool changeblock::get(fileref& basefilerl, int& hashindex) const {
    fileref data;
    // Layout: a 4-byte hash index, then the base file bytes. A record of exactly 4 bytes gives a
    // null basefilerl. Longer records give a slice of the record data.
    if (!get_data(data) || data.size() < 4) {
        hashindex = 0;
        basefilerl = fileref();
        return false;
    }
    hashindex = readat<univint>(data, 0);
    basefilerl = data.size() > 4 ? data.makeslice(4, data.size() - 4) : fileref();
    return true;
}

bool changeblock::set(const fileref& basefilerl, int hashindex) {
    fileref data;
    data.initlist(4 + basefilerl.size(), false);
    data.append(univint(hashindex));
    if (basefilerl.size() > 0) data.append(basefilerl);
    return set_data(data);
}

bool netapp_acl::get(int32_t& aclinode, fileref& acldata) const {
    fileref data;
    // Same layout as changeblock: a 4-byte inode, then the ACL bytes. Here a missing or short
    // record leaves both outputs untouched.
    if (!get_data(data) || data.size() < 4) return false;
    aclinode = readat<univint>(data, 0);
    acldata = data.size() > 4 ? data.makeslice(4, data.size() - 4) : fileref();
    return true;
}

bool netapp_acl::set(int aclinode, const fileref& acldata) {
    fileref data;
    data.initlist(4 + acldata.size(), false);
    data.append(univint(aclinode));
    if (acldata.size() > 0) data.append(acldata);
    return set_data(data);
}

bool netapp_LARA::get(filereflist& ldata_list) const {
    fileref data;
    if (!get_data(data)) return false;
    filereflist found;
    const int total = data.size();
    int at = 0;
    // Each entry is a length byte followed by that many bytes. For example, the bytes
    // 2,'a','b',1,'c' give "ab" then "c", while a length byte of 5 with only 2 bytes after it
    // fails.
    while (at < total) {
        const int len = static_cast<unsigned char>(data[at]);
        if (at + 1 + len > total) {
            debug::error("dirrec_pack::netapp_LARA entry of %d bytes at %d overruns %d", len, at, total);
            return false;
        }
        found.push_back(data.copyslice(at + 1, len));
        at += len + 1;
    }
    // Entries are collected first, so a bad entry anywhere leaves ldata_list as it was. Good
    // entries are added after whatever the list already held.
    ldata_list.insert(ldata_list.end(), found.begin(), found.end());
    return true;
}

bool netapp_LARA::append(unsigned char namelen, const fileref& ldata) {
    const bool matches = namelen == ldata.size();
    debug::verify(matches, "namelen == ldata.size()", __FILE__, __LINE__);
    // A length byte that disagrees with its bytes would break every entry
    // after it.
    if (!matches) return false;
    fileref existing;
    const bool had = get_data(existing);
    fileref data;
    // Every append rebuilds the whole list. With an existing record the buffer is sized exactly
    // for the old entries, one length byte and the new bytes.
    data.initlist(had ? existing.size() + 1 + namelen : 3 * namelen + 1, true);
    if (had && existing.size() > 0) data.append(existing);
    data.appendbyte(static_cast<char>(namelen));
    if (namelen > 0) data.append(ldata);
    return set_data(data);
}

bool netapp_LARA::reset(int sizehint) {
    fileref data;
    // Stores an empty entry list, creating the record if it is missing; the hint only sizes the
    // buffer.
    data.initlist(sizehint > 0 ? 3 * sizehint : 1, true);
    return set_data(data);
}

// ---- region lists ---------------------------------------------------------------

bool regions::get(data_regions::endoffsets_t& endoffsets) const {
    fileref data;
    if (!get_data(data)) return false;
    // Parsing and its success are left entirely to data_regions::inflate.
    return data_regions::inflate(data, endoffsets);
}

bool regions::set(const data_regions::endoffsets_t& endoffsets) {
    return set_data(data_regions::flatten(endoffsets));
}

bool tar_hardlink2::get(unsigned char& regular_hashoffset, data_regions::endoffsets_t& endoffsets) const {
    fileref data;
    if (!get_data(data) || data.size() < 1) return false;
    regular_hashoffset = static_cast<unsigned char>(data[0]);
    // The first byte is the hash offset; the rest of the record is the region list.
    return data_regions::inflate(data.makeslice(1, data.size() - 1), endoffsets);
}

bool tar_hardlink2::set(unsigned char regular_hashoffset, const data_regions::endoffsets_t& endoffsets) {
    const fileref list = data_regions::flatten(endoffsets);
    fileref data;
    data.initlist(1 + list.size(), false);
    data.appendbyte(static_cast<char>(regular_hashoffset));
    data.append(list);
    return set_data(data);
}

}  // namespace dirrec_pack

// ---- storage-only layouts -------------------------------------------------------

namespace dirrec_pack_storageonly {

void unixdirelem::flatten(const UNIXDIRELEM& rec, epoch_t mtime, fileref& flat) {
    fileref d;
    d.initlist(static_cast<int>(sizeof rec) + 4, false);
    d.append(&rec, static_cast<int>(sizeof rec));
    const univuns t(mtime);
    d.append(&t, static_cast<int>(sizeof t));
    // This record's own data becomes 16 bytes (the 12-byte stat words plus a 4-byte mtime).
    // Packing then appends a 4-byte header and those bytes, 20 bytes in all, to flat.
    init(d);
    dirrec::flatten(flat);
}

bool unixdirelem::inflate(const fileref& flat, UNIXDIRELEM& rec, epoch_t& mtime) const {
    // Takes record data without its header and accepts exactly the 16 bytes flatten stored.
    if (flat.size() != static_cast<int>(sizeof rec) + 4) return false;
    flat.getslice(0, static_cast<int>(sizeof rec), &rec);
    mtime = readat<univuns>(flat, static_cast<int>(sizeof rec));
    return true;
}

void unixspdirelem::flatten(const UNIXSPDIRELEM& rec, fileref& flat) {
    // The 16 stat-word bytes become this record's data, so 20 bytes are appended with the header.
    init(bytesof(rec));
    dirrec::flatten(flat);
}

bool unixspdirelem::inflate(const fileref& flat, UNIXSPDIRELEM& rec) const { return readexact(flat, rec); }

void windirelem::flatten(univuns attr, univbool windrive, fileref& flat) {
    winnt_dirrec_layout l;
    l.attr = attr;
    l.windrive = windrive;
    // 5 bytes of data (attribute word and drive flag), so 9 bytes are appended with the header.
    init(bytesof(l));
    dirrec::flatten(flat);
}

bool windirelem::inflate(const fileref& flat, univuns& attr, univbool& windrive) const {
    winnt_dirrec_layout l;
    // Only an exactly 5-byte record is read; otherwise attr and windrive keep their old values.
    if (!readexact(flat, l)) return false;
    attr = l.attr;
    windrive = l.windrive;
    return true;
}

}  // namespace dirrec_pack_storageonly
