// Locations: where stored bytes live. A baselocation names the medium (the
// storage server, the storage appliance, a disk, a pipe, a socket, a
// catalog or sorvfs) and the id of a metadata object; it is where a
// directory element's metadata lies. A location adds the stream format and,
// for data inside a container file, its offsets, sizes and checksums; it is
// where an element's data lies. Elements store both in extension records
// (dirrec_pack.h); this file gives the values, their tests and texts.
//
// Ids and locations are values: a copy shares the id bytes (counted
// atomically) and the container element. A location itself is not locked.
// The text-to-value maps of the two enumerations fill once, on first use,
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/files/upath.h"
#include "common/memory/countptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/time/prectime.h"
#include "common/xml/xml_message.h"

namespace location_types {

// ---- ids ------------------------------------------------------------------------
// A byte string held by reference; copies share the bytes. The bytes are
// followed by a zero byte that the length does not count.
class GenericId {
public:
    // ---- construction ----
    GenericId() : theIdLen(0) {}
    // A copy of `len` bytes.
    GenericId(const void* data, size_t len);
    // A copy of the text's bytes.
    GenericId(const ustring& text);
    // The bytes of the number's decimal text ("42" for 42).
    GenericId(const ubigint64& n);
    GenericId(const GenericId&) = default;
    GenericId& operator=(const GenericId&) = default;
    virtual ~GenericId();

    // ---- operations ----
    // New room for `size` bytes (zeroed); false, and an empty id, when none
    // was obtained.
    bool allocate(size_t size);

    // ---- getters ----
    bool isNull() const { return theIdLen == 0 || !theId; }
    const unsigned char* getBytes() const { return theId.get(); }
    unsigned char* getBytes() { return theId.get(); }
    size_t size() const { return theIdLen; }

    // ---- comparison ----
    // Same length and bytes; two empty ids are equal.
    bool operator==(const GenericId& o) const;
    bool operator!=(const GenericId& o) const { return !(*this == o); }
    // The bytes equal the number's decimal text.
    bool operator==(const ubigint64& n) const { return *this == GenericId(n); }
    // Shorter first, then the bytes as unsigned.
    bool operator<(const GenericId& o) const;

    // ---- text ----
    // Printable bytes as themselves, any other byte as "%x".
    ustring image() const;

protected:
    ortle::shared_ptr<unsigned char> theId;
    size_t theIdLen;
};

// The id of a metadata object: a SHA-1 hash for the storage server (and no
// medium), an opaque byte string for a catalog.
class MetadataId : public GenericId {
public:
    MetadataId() = default;
    // The hash's 20 bytes.
    MetadataId(const hashcode& hash);
    // The text read as 40 hexadecimal digits.
    explicit MetadataId(const ustring& hex);
    MetadataId(const void* data, size_t len) : GenericId(data, len) {}

    // The hash of a 20-byte id; the zero hash for an empty one and, with a
    // trace line, for any other length.
    hashcode tohashcode() const;
    // The 40 digits of tohashcode().
    ustring image() const;
    // The first 20 of those digits and "...".
    ustring partialimage() const;
};

// The id of a save set in a catalog.
class SavesetId : public GenericId {
public:
    SavesetId() = default;
    SavesetId(const void* data, size_t len) : GenericId(data, len) {}
    SavesetId(const ustring& text) : GenericId(text) {}
    SavesetId(const ubigint64& n) : GenericId(n) {}
};

// ---- backup ids and checksums ---------------------------------------------------
class tbackupid : public prectime {
public:
    // The id of the backup being made while it is still partial.
    static const ubigint64 partial_cur_backupid;

    tbackupid() {}
    tbackupid(ubigint64 v) : prectime(v) {}

    // The id's upper-case hexadecimal digits as a relative path.
    upath topath() const;
    bool is_partial_cur() const { return val == partial_cur_backupid; }
};

struct tchecksum {
    uint32_t type = 0;
    uint32_t value = 0;
    uint32_t header_value = 0;
    uint32_t body_value = 0;
    uint32_t footer_value = 0;
};

// ---- stream formats -------------------------------------------------------------
class tformat {
public:
    // A fixed underlying type: stored records carry any number.
    enum type : int {
        unknown = 0,
        begin_of_format_enum = 0,
        dorn = 1,
        raw = 2,
        none = 2,
        cdsf = 3,
        pax = 4,
        kdfs = 5,
        after_end_of_format_enum = 6,
    };
    // The format's name; a value out of range fails a verification and
    // gives "invalid".
    static ustring image(type t);
    // The value of a name, ignoring case ("none" and "file" are raw);
    // unknown for any other text.
    static type value(const ustring& text);
};

}  // namespace location_types

// ---- container elements ---------------------------------------------------------
// The description of a container stream in which a location's data is
// embedded; fixed once made.
class emd_element : public countptr {
public:
    emd_element() = default;
    ~emd_element() override = default;

    uint32_t streamIndex = 0;
    location_types::tformat::type streamType = location_types::tformat::unknown;
    ustring clientFilePath;
    ustring clientFileName;
    ustring dornFullPath;
    ustring VSRFileName;
    uint32_t fileCTime = 0;
    uint32_t fileMTime = 0;
    uint32_t fileATime = 0;
    uint64_t fileSize = 0;
    double percentNew = 0;
    ustring fileContentHandle;
    uint32_t crc = 0;
    ustring crc_type;
    bool content_only = false;
    xml_messagep emdElementXml;

    PN_POOLED_ALLOC(emd_element)
};

class emd_elementp : public refcounter<emd_element> {
public:
    emd_elementp() = default;
    emd_elementp(emd_element* p) : refcounter<emd_element>(p) {}
    emd_elementp(const emd_elementp&) = default;
    emd_elementp& operator=(const emd_elementp&) = default;
    ~emd_elementp() override = default;

    PN_POOLED_ALLOC(emd_elementp)
};

// ---- baselocation ---------------------------------------------------------------
class baselocation {
public:
    // ---- types ----
    class media {
    public:
        // A fixed underlying type: stored records carry any number.
        enum type : int {
            unknown = 0,
            begin_of_media_enum = 0,
            dorn = 1,     // the storage server
            vsr = 2,      // the storage appliance
            disk = 3,
            pipe = 4,
            socket = 5,
            catalog = 6,  // a save set and metadata id in a catalog
            sorvfs = 7,
            after_end_of_media_enum = 8,
        };
        // The medium's name ("cat" for the catalog); a value out of range
        // fails a verification and gives "invalid".
        static ustring image(type t);
        // The value of a name as it stands; unknown for any other text.
        static type value(const ustring& text);
    };

    // ---- construction ----
    baselocation() : mediatype(media::unknown) {}
    baselocation(media::type m, const location_types::MetadataId& id) : mediatype(m), metadataId(id) {}
    baselocation(const baselocation&) = default;
    baselocation& operator=(const baselocation&) = default;
    virtual ~baselocation() = default;

    // ---- text ----
    // "media:%4s metaId:%s".
    virtual ustring image() const;

    // ---- tests ----
    // Equal media and metadata ids.
    bool operator==(const baselocation& rhs) const { return mediatype == rhs.mediatype && metadataId == rhs.metadataId; }
    bool operator!=(const baselocation& rhs) const { return !(*this == rhs); }
    // No metadata: a zero hash (no medium, storage server) or an empty id
    // (catalog); other media have no null form (a failed verification,
    // false).
    bool isNull() const;
    bool isUnknown() const { return mediatype == media::unknown; }
    bool isFromDorn() const { return static_cast<uint32_t>(mediatype) <= static_cast<uint32_t>(media::dorn); }
    bool isFromVSR() const { return mediatype == media::vsr; }
    bool isFromCatalog() const { return mediatype == media::catalog; }
    bool isFromSorvFS() const { return mediatype == media::sorvfs; }

    // ---- fields ----
    void setMedia(media::type m) { mediatype = m; }
    media::type getMedia() const { return mediatype; }
    void setHash(const hashcode& h) { metadataId = location_types::MetadataId(h); }
    hashcode getHash() const { return metadataId.tohashcode(); }
    void setMetadataId(const location_types::MetadataId& id) { metadataId = id; }
    const location_types::MetadataId& getMetadataId() const { return metadataId; }

protected:
    media::type mediatype;
    location_types::MetadataId metadataId;

    PN_POOLED_ALLOC(baselocation)
};

// ---- location -------------------------------------------------------------------
class location : public baselocation {
public:
    // Media dorn and format dorn, everything else at its default.
    static const location default_cache_location;

    // ---- construction ----
    // Each takes what its parameters name; the rest is at the defaults.
    location() = default;
    explicit location(const baselocation& base) : baselocation(base) {}
    location(media::type m, const hashcode& hash) : baselocation(m, location_types::MetadataId(hash)) {}
    location(media::type m, const location_types::MetadataId& id) : baselocation(m, id) {}
    location(media::type m, const location_types::SavesetId& saveset, const location_types::MetadataId& id)
        : baselocation(m, id), savesetId(saveset) {}
    location(media::type m, location_types::tformat::type f) : format(f) { mediatype = m; }
    location(media::type m, location_types::tformat::type f, const location_types::tbackupid& backup,
             uint32_t container, fileoffset coverage, fileoffset header, fileoffset footer,
             fileoffset offset_in_container, const location_types::tchecksum& sum);
    location(const location&) = default;
    location& operator=(const location&) = default;
    ~location() override = default;

    // ---- tests ----
    // Media, metadata id, format, backup, container, coverage and header
    // sizes, offset in the container, checksum value, client id (ignoring
    // case), data bytes, relative path and save set; flags, footer size,
    // the other checksum values and the container element do not count.
    bool operator==(const location& rhs) const;
    bool operator!=(const location& rhs) const { return !(*this == rhs); }
    // Whether the placement fields fit the medium.
    bool is_consistent() const;
    // Whether the data is a stream rather than a place in a container.
    bool is_stream() const;

    // ---- text ----
    // One line, with more detail for the storage appliance unless abbrev.
    ustring image(bool abbrev) const;
    // The element "location" with its placement attributes.
    xml_messagep gen_xml() const;
    // The data's path on the storage server: the container's path joined
    // with the relative path, or the relative path alone.
    upath get_dornpath() const;

    // ---- derived values ----
    // A copy placed at abs_offset; with clear_sizes_and_checksum also
    // without the three sizes and the checksum's type and value.
    location make_template(bool clear_sizes_and_checksum, fileoffset abs_offset) const;
    // Checksum and sizes 0, offset 0, data bytes unknown.
    void clear_sizes();

    // ---- fields ----
    location_types::tformat::type get_format() const { return format; }
    void set_format(location_types::tformat::type f) { format = f; }
    uint32_t get_flags() const { return flags; }
    void set_flags(uint32_t f) { flags = f; }
    fileoffset get_coverage_size() const { return coverage_size; }
    void set_coverage_size(fileoffset v) { coverage_size = v; }
    fileoffset get_header_size() const { return header_size; }
    void set_header_size(fileoffset v) { header_size = v; }
    fileoffset get_footer_size() const { return footer_size; }
    void set_footer_size(fileoffset v) { footer_size = v; }
    const location_types::tchecksum& get_checksum() const { return checksum; }
    void set_checksum(const location_types::tchecksum& c) { checksum = c; }
    void set_checksum_value(uint32_t v) { checksum.value = v; }
    void set_checksum_header_value(uint32_t v) { checksum.header_value = v; }
    void set_checksum_body_value(uint32_t v) { checksum.body_value = v; }
    void set_checksum_footer_value(uint32_t v) { checksum.footer_value = v; }
    void set_checksum_type(uint32_t v) { checksum.type = v; }
    fileoffset get_data_bytes() const { return data_bytes; }
    void set_data_bytes(fileoffset v) { data_bytes = v; }
    const ustring& get_clientid() const { return clientid; }
    void set_clientid(const ustring& v) { clientid = v; }
    const location_types::tbackupid& get_backupid() const { return backupid; }
    void set_backupid(const location_types::tbackupid& v) { backupid = v; }
    uint32_t get_containerid() const { return containerid; }
    void set_containerid(uint32_t v) { containerid = v; }
    const emd_elementp& get_enclosing_container() const { return enclosing_container; }
    void set_enclosing_container(const emd_elementp& v) { enclosing_container = v; }
    const upath& get_emd_relative_path() const { return emd_relative_path; }
    void set_emd_relative_path(const upath& v) { emd_relative_path = v; }
    fileoffset get_abs_offset_in_container() const { return abs_offset_in_container; }
    void set_abs_offset_in_container(fileoffset v) { abs_offset_in_container = v; }
    const location_types::SavesetId& getSavesetId() const { return savesetId; }
    void setSavesetId(const location_types::SavesetId& v) { savesetId = v; }

private:
    location_types::tformat::type format = location_types::tformat::unknown;
    uint32_t flags = 0;
    fileoffset coverage_size = 0;
    fileoffset header_size = 0;
    fileoffset footer_size = 0;
    location_types::tchecksum checksum;
    fileoffset data_bytes = fileoffset::unknown;
    ustring clientid;
    location_types::tbackupid backupid;
    uint32_t containerid = 0;
    emd_elementp enclosing_container;
    upath emd_relative_path{ustring(), upath::kind_unix};
    fileoffset abs_offset_in_container = 0;
    location_types::SavesetId savesetId;

    PN_POOLED_ALLOC(location)
};

typedef ortle::shared_ptr<location> location_sp;
typedef ortle::shared_ptr<baselocation> baselocation_sp;
