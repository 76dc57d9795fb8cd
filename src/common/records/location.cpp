/*
 * Implements the ids, name conversions and location values declared in location.h. GenericId keeps
 * a shared, zero-terminated byte buffer with a length; MetadataId reads and writes it as the
 * binary form of a hashcode. The media and format names map to numbers by indexing two tables; the
 * reverse lookups use two static maps that are filled under std::call_once on first use.
 * location's tests and texts switch on mediatype, so each medium decides which placement fields
 * count as consistent, whether the data is a stream, and what the image shows.
 */
#include "common/records/location.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

#include "common/containers/tassoc.h"
#include "common/log/debug.h"

using location_types::GenericId;
using location_types::MetadataId;
using location_types::tformat;

namespace {

// Each table's index equals the enum value (catalog is "cat" at 6), so image() indexes directly
// and the maps store the index.
const char* const media_images[] = {"unknown", "dorn", "vsr", "disk", "pipe", "socket", "cat", "sorvfs"};
const char* const format_images[] = {"unknown", "dorn", "raw", "cdsf", "pax", "kdfs"};

// Bounds for the range checks in image(): 8 media and 6 formats, matching the after_end enum
// values.
constexpr int num_media = sizeof media_images / sizeof media_images[0];
constexpr int num_formats = sizeof format_images / sizeof format_images[0];

// Text -> value maps, filled once on first use by whichever thread asks
// first; the maps lock themselves afterwards.
tassoc<ustring, int>& media_mapping() {
    static tassoc<ustring, int> map(32, true);
    static std::once_flag once;
    std::call_once(once, [] {
        for (int v = 0; v < num_media; ++v) map.enter(ustring(media_images[v]), v);
    });
    return map;
}

tassoc<ustring, int>& format_mapping() {
    static tassoc<ustring, int> map(32, true);
    static std::once_flag once;
    std::call_once(once, [] {
        for (int v = 0; v < num_formats; ++v) map.enter(ustring(format_images[v]), v);
        // Aliases added after the loop; both map to raw (2), the same number as tformat::none.
        // Keys are all lower-case because value() lowercases before lookup.
        map.enter(ustring("none"), tformat::raw);
        map.enter(ustring("file"), tformat::raw);
    });
    return map;
}

}  // namespace

// ---- GenericId ------------------------------------------------------------------

GenericId::GenericId(const void* data, size_t len) : theIdLen(0) {
    // When allocation fails, the id stays empty with length 0. A zero len still gets a one-byte
    // zeroed buffer, but the id remains null because its length is 0.
    if (allocate(len) && len > 0) std::memcpy(theId.get(), data, len);
}

// The length is the text's byte length, not its character count.
GenericId::GenericId(const ustring& text) : GenericId(text.tostr(), static_cast<size_t>(text.bytelength())) {}

// For example, 42 becomes the two bytes "42", so operator==(ubigint64) compares against this
// decimal form.
GenericId::GenericId(const ubigint64& n) : GenericId(ustring::sprintf("%lu", n)) {}

GenericId::~GenericId() {
    theId.reset();
    theIdLen = 0;
}

// The old bytes are released first, so a failed allocation leaves an empty id rather than the
// previous one. The extra zeroed byte is the terminator that theIdLen does not count.
bool GenericId::allocate(size_t size) {
    theId.reset();
    theIdLen = 0;
    unsigned char* bytes = new (std::nothrow) unsigned char[size + 1]();
    if (bytes == nullptr) return false;
    theId = ortle::shared_ptr<unsigned char>(bytes, ortle::array_deleter<unsigned char>());
    theIdLen = size;
    return true;
}

// Lengths are compared first; memcmp is skipped at length 0, where the buffers may be absent.
bool GenericId::operator==(const GenericId& o) const {
    if (theIdLen != o.theIdLen) return false;
    if (theIdLen == 0) return true;
    return std::memcmp(getBytes(), o.getBytes(), theIdLen) == 0;
}

// Ids are ordered by length, then by bytes. For example, "9" < "10" by length and "12" < "13" by
// memcmp, so ids made from numbers sort numerically.
bool GenericId::operator<(const GenericId& o) const {
    if (theIdLen != o.theIdLen) return theIdLen < o.theIdLen;
    if (theIdLen == 0) return false;
    return std::memcmp(getBytes(), o.getBytes(), theIdLen) < 0;
}

// Non-printable bytes become unpadded hex with no separator: 0x05 gives "5" and 0xab gives "ab",
// so the text cannot always be read back. hex[4] holds at most "ff" and its terminator.
ustring GenericId::image() const {
    std::string text;
    for (size_t i = 0; i < theIdLen; ++i) {
        const unsigned char c = getBytes()[i];
        if (std::isprint(c)) {
            text += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%x", c);
            text += hex;
        }
    }
    return ustring(text);
}

// ---- MetadataId -----------------------------------------------------------------

MetadataId::MetadataId(const hashcode& hash) {
    // The hash's binary form goes into a buffer of sizeof(hashcode) bytes. The assignment then
    // copies it into a fresh buffer through the byte constructor.
    unsigned char bytes[sizeof(hashcode)];
    hash.binaryget(bytes);
    *this = MetadataId(bytes, sizeof bytes);
}

MetadataId::MetadataId(const ustring& hex) : MetadataId(hashcode(hex)) {}

hashcode MetadataId::tohashcode() const {
    // Only an id whose length equals sizeof(hashcode) converts. An empty id gives the zero hash
    // silently; any other length, such as an opaque catalog id, logs a message and also gives
    // zero.
    if (theIdLen == sizeof(hashcode) && theId) {
        hashcode h;
        h.binaryset(getBytes());
        return h;
    }
    if (theIdLen != 0) debug::msg("Can't convert Metadata");
    return hashcode::zero;
}

// An id that is not a hash therefore shows as the zero hash's digits.
ustring MetadataId::image() const { return tohashcode().image(); }

ustring MetadataId::partialimage() const { return image().substr(0, 20) + "..."; }

// ---- tbackupid ------------------------------------------------------------------

const ubigint64 location_types::tbackupid::partial_cur_backupid = 0xFFFFFFFFFFFFFFFEUL;

// The backup value, written in hexadecimal, becomes a Unix-style path.
upath location_types::tbackupid::topath() const { return upath(ustring::heximage(val, 1, 16), upath::kind_unix); }

// ---- enumerations ---------------------------------------------------------------

ustring tformat::image(type t) {
    // The cast to int lets a number read from a stored record be checked before it indexes the
    // table. For example, 6 fails verification and gives "invalid".
    const int v = static_cast<int>(t);
    if (v < 0 || v >= num_formats) {
        debug::verify(false, "\"location::tformat::image() value out of range\" == 0", __FILE__, __LINE__);
        return ustring("invalid");
    }
    return ustring(format_images[v]);
}

tformat::type tformat::value(const ustring& text) {
    int v = unknown;
    // Lookup ignores case: "RAW" and "File" both give raw.
    if (!format_mapping().lookup(text.lower(), v)) return unknown;
    return static_cast<type>(v);
}

ustring baselocation::media::image(type t) {
    const int v = static_cast<int>(t);
    if (v < 0 || v >= num_media) {
        debug::verify(false, "\"location::media::image() value out of range\" == 0", __FILE__, __LINE__);
        return ustring("invalid");
    }
    return ustring(media_images[v]);
}

baselocation::media::type baselocation::media::value(const ustring& text) {
    int v = unknown;
    // Unlike tformat::value, the text is not lowercased: "DORN" gives unknown.
    if (!media_mapping().lookup(text, v)) return unknown;
    return static_cast<type>(v);
}

// ---- baselocation ---------------------------------------------------------------

ustring baselocation::image() const {
    // %4s pads a medium name to at least four characters, for example " vsr".
    return ustring::sprintf("media:%4s metaId:%s", media::image(mediatype).tostr(), metadataId.image().tostr());
}

bool baselocation::isNull() const {
    // isFromDorn also covers unknown (both values are at most 1). Because an empty id converts to
    // the zero hash, an empty id counts as null here too.
    if (isFromDorn()) return metadataId.tohashcode() == hashcode::zero;
    if (isFromCatalog()) return metadataId.isNull();
    debug::verify(false, "isFromDorn() || isFromCatalog()", __FILE__, __LINE__);
    return false;
}

// ---- location -------------------------------------------------------------------

const location location::default_cache_location(baselocation::media::dorn, tformat::dorn);

location::location(media::type m, tformat::type f, const location_types::tbackupid& backup, uint32_t container,
                   fileoffset coverage, fileoffset header, fileoffset footer, fileoffset offset_in_container,
                   const location_types::tchecksum& sum)
    : format(f),
      coverage_size(coverage),
      header_size(header),
      footer_size(footer),
      checksum(sum),
      backupid(backup),
      containerid(container),
      abs_offset_in_container(offset_in_container) {
    // mediatype belongs to the base class, so it cannot appear in this constructor's initializer
    // list and is set in the body.
    mediatype = m;
}

bool location::operator==(const location& rhs) const {
    return baselocation::operator==(rhs) && format == rhs.format && backupid == rhs.backupid &&
           containerid == rhs.containerid && coverage_size == rhs.coverage_size &&
           header_size == rhs.header_size && abs_offset_in_container == rhs.abs_offset_in_container &&
           checksum.value == rhs.checksum.value && clientid == rhs.clientid && data_bytes == rhs.data_bytes &&
           emd_relative_path == rhs.emd_relative_path && savesetId == rhs.savesetId;
}

// Example: vsr with cdsf format, coverage 100 and header 0 is inconsistent; with coverage 0 it
// passes regardless of format. Catalog and sorvfs fall to the default case, which logs a message
// and returns false.
bool location::is_consistent() const {
    switch (mediatype) {
        case media::unknown:
            return format == tformat::unknown && backupid == 0 && containerid == 0 && coverage_size <= 0 &&
                   header_size <= 0 && footer_size <= 0 && abs_offset_in_container <= 0 && checksum.type == 0 &&
                   checksum.value == 0 && checksum.header_value == 0 && checksum.body_value == 0 &&
                   checksum.footer_value == 0;
        case media::dorn:
            // The storage server uses no container placement: the container id must be 0 and the
            // offset non-positive.
            return containerid == 0 && abs_offset_in_container <= 0;
        case media::vsr:
            if (coverage_size == 0) return true;
            if (coverage_size < 0) return false;
            return format != tformat::cdsf || (header_size > 0 && footer_size > 0);
        case media::disk:
        case media::pipe:
        case media::socket:
            return true;
        default:
            debug::msg("DIRELEM::location::is_consistent returns false loc:%s", image(false).tostr());
            return false;
    }
}

// Streaming media always qualify. Unknown, dorn, catalog and sorvfs count as a stream only with no
// container id and an unknown offset.
bool location::is_stream() const {
    switch (mediatype) {
        case media::vsr:
        case media::disk:
        case media::pipe:
        case media::socket:
            return true;
        default:
            return containerid == 0 && abs_offset_in_container == fileoffset::unknown;
    }
}

ustring location::image(bool abbrev) const {
    // The format is printed as its number, not its name.
    const ustring head = ustring::sprintf("media:%4s fmt:%1d", media::image(mediatype).tostr(), static_cast<int>(format));
    switch (mediatype) {
        case media::unknown:
            return ustring::sprintf("%s <no details>", head.tostr());
        case media::dorn:
            return ustring::sprintf("%s hash=%s", head.tostr(), metadataId.tohashcode().partialimage().tostr());
        case media::vsr: {
            // abbrev affects only the storage-appliance case; the container element is left out.
            if (abbrev)
                return ustring::sprintf("%s, containerid:%u, abs:%s, coverage:%s, header:%s, footer:%s", head.tostr(),
                                        containerid, abs_offset_in_container.image().tostr(),
                                        coverage_size.image().tostr(), header_size.image().tostr(),
                                        footer_size.image().tostr());
            // Shows "null" when no container element is set.
            ustring container("null");
            if (enclosing_container.isdefined()) {
                const emd_element& e = *enclosing_container;
                container = ustring::sprintf(
                    "streamIndex:%u streamType:%s clientFilePath:%s clientFileName:%s dornFullPath:%s VSFileName:%s "
                    "fileCTime:%u fileMTime:%u fileATime:%u fileSize:%lu percentNew:%s fileContentHandle:%s crc:%x "
                    "crc_type:%s content_only:%d",
                    e.streamIndex, tformat::image(e.streamType).tostr(), e.clientFilePath.tostr(),
                    e.clientFileName.tostr(), e.dornFullPath.tostr(), e.VSRFileName.tostr(), e.fileCTime,
                    e.fileMTime, e.fileATime, static_cast<unsigned long>(e.fileSize),
                    ustring::sprintf("%.2f", e.percentNew).tostr(), e.fileContentHandle.tostr(), e.crc,
                    e.crc_type.tostr(), e.content_only ? 1 : 0);
            }
            // The backup id appears in hex, and the sizes and offset appear as whole numbers
            // through double.
            return ustring::sprintf(
                "%s bid:%17s cid:%4u cover:%8.0lf head:%5.0lf foot:%4.0lf abs:%8.0lf chksum:%12u chktype:%3u "
                "hdrchksum:%12u bdychksum:%12u ftrchksum:%12u, enc_ctr:[%s], emd_relpth:%s",
                head.tostr(), ustring::heximage(backupid.val, 1, 16).tostr(), containerid,
                static_cast<double>(coverage_size.offset), static_cast<double>(header_size.offset),
                static_cast<double>(footer_size.offset), static_cast<double>(abs_offset_in_container.offset),
                checksum.value, checksum.type, checksum.header_value, checksum.body_value, checksum.footer_value,
                container.tostr(), emd_relative_path.image("/").tostr());
        }
        case media::catalog:
            return ustring::sprintf("%s savesetId:%s metadataId:%s", head.tostr(), savesetId.image().tostr(),
                                    metadataId.partialimage().tostr());
        // Disk, pipe, socket and sorvfs show only the medium and format.
        default:
            return head;
    }
}

// The consistency verdict is computed at call time. Media and format are written as numbers, and
// only the checksum's value and type are included.
xml_messagep location::gen_xml() const {
    xml_messagep x(new xml_message(ustring("location")));
    x->enter(ustring("consistent"), ustring(is_consistent() ? "true" : "false"));
    x->enter(ustring("media"), ustring::sprintf("%d", static_cast<int>(mediatype)));
    x->enter(ustring("format"), ustring::sprintf("%d", static_cast<int>(format)));
    x->enter(ustring("backupid"), backupid.hexstr());
    x->enter(ustring("containerid"), ustring::sprintf("%u", containerid));
    x->enter(ustring("coverage_size"), ustring::sprintf("%ld", static_cast<long>(coverage_size.offset)));
    x->enter(ustring("header_size"), ustring::sprintf("%ld", static_cast<long>(header_size.offset)));
    x->enter(ustring("footer_size"), ustring::sprintf("%ld", static_cast<long>(footer_size.offset)));
    x->enter(ustring("abs_offset"), ustring::sprintf("%ld", static_cast<long>(abs_offset_in_container.offset)));
    x->enter(ustring("checksum.value"), ustring::sprintf("%u", checksum.value));
    x->enter(ustring("checksum.type"), ustring::sprintf("%u", checksum.type));
    return x;
}

// Example: container path "/a/b" with relative path "c/d" gives "/a/b/c/d". The container path
// counts only when an element is set and its path is not empty; with neither path, the result is
// an empty Unix path.
upath location::get_dornpath() const {
    if (enclosing_container.isdefined() && !enclosing_container->dornFullPath.isempty()) {
        const upath base(enclosing_container->dornFullPath, upath::kind_unix);
        return emd_relative_path.isempty() ? base : base / emd_relative_path;
    }
    if (!emd_relative_path.isempty()) return emd_relative_path;
    return upath(ustring(), upath::kind_unix);
}

// The copy keeps the ids, the shared container element and data_bytes. Clearing leaves the header,
// body and footer checksum values.
location location::make_template(bool clear_sizes_and_checksum, fileoffset abs_offset) const {
    location t(*this);
    t.abs_offset_in_container = abs_offset;
    if (clear_sizes_and_checksum) {
        t.checksum.type = 0;
        t.checksum.value = 0;
        t.coverage_size = 0;
        t.header_size = 0;
        t.footer_size = 0;
    }
    return t;
}

// Unlike make_template, this resets all five checksum fields and data_bytes as well.
void location::clear_sizes() {
    checksum = location_types::tchecksum();
    coverage_size = 0;
    header_size = 0;
    footer_size = 0;
    abs_offset_in_container = 0;
    data_bytes = fileoffset::unknown;
}
