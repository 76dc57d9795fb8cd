// Directory elements: the extra metadata sections that follow a packed
// element of a Windows or Mac OS X object (layout in direlem.h), and the
// security descriptor inside a presection.
//
// Metadata buffers come from storage: every section and stream is checked
// against the buffer in 64 bits before it is sliced, and a buffer whose
// parts do not fit is refused rather than read in part.
#include <cstdint>

#include "common/log/debug.h"
#include "common/records/direlem.h"

namespace {

// Header of one stream inside a presection, in the fixed 20-byte form of a Windows backup stream
// header: stream id, attributes, a 64-bit data size, then the byte length of the stream's name.
// The name follows the header, and the data follows the name.
struct __attribute__((packed)) STREAMHDR {
    univuns id;
    univuns attributes;
    univuns64 size;
    univuns namesize;
};
// The header is copied straight out of stored bytes, so it must stay 20 bytes with no padding.
// find_security steps over exactly this many bytes for each stream.
static_assert(sizeof(STREAMHDR) == 20, "stored layout");

// These are Windows backup stream ids. Only these two ids change how find_security steps through a
// presection; every other id is skipped by its size.
constexpr uint32_t stream_data = 1;      // BACKUP_DATA
constexpr uint32_t stream_security = 3;  // BACKUP_SECURITY_DATA
// Up to this size a Mac OS X presection does not count as extra metadata.
constexpr int macos_empty_presection = 96;

// One bit of the debug flag word turns on tracing for this file. Every debug::msg call in the file
// is guarded by it.
bool traced() { return (debug::xflag[11] & 0x1000) != 0; }

// Outcome of find_security. absent means the walk reached the exact end of the buffer without a
// match. malformed means a header or stream claimed bytes past the end of the buffer.
enum class streams { found, absent, malformed };

// Finds the unnamed security stream among a presection's streams.
streams find_security(const fileref& metadata, fileref& security) {
    // off always points at the next stream header. Each pass reads one header, then moves past the
    // stream's name and, except for a data stream, past its data.
    const int64_t size = metadata.size();
    if (traced()) debug::msg("  DIRELEM::locate_security_object(metadata.size=%ld)", static_cast<long>(size));
    int64_t off = 0;
    while (off < size) {
        // The bound is checked before getslice, so a header is never read from beyond the buffer.
        // Example: with 10 bytes left and a 20-byte header, the walk stops as malformed.
        if (off + static_cast<int64_t>(sizeof(STREAMHDR)) > size) {
            debug::error("DIRELEM::locate_security_object: stream header at %ld runs past %ld bytes",
                         static_cast<long>(off), static_cast<long>(size));
            return streams::malformed;
        }
        STREAMHDR h;
        metadata.getslice(static_cast<int>(off), static_cast<int>(sizeof h), &h);
        off += static_cast<int64_t>(sizeof h);
        const uint32_t id = h.id;
        // Both sizes are cut to 32 bits and widened to signed 64 bits. Because of this, the offset
        // sums below cannot overflow.
        const int64_t datasize = static_cast<uint32_t>(static_cast<uint64_t>(h.size));
        const int64_t namesize = static_cast<uint32_t>(h.namesize);
        if (traced())
            debug::msg("  DIRELEM::locate_security_object: StreamID=%u, namesize=%ld, datasize=%ld", id,
                       static_cast<long>(namesize), static_cast<long>(datasize));
        // A named stream is never taken as the security stream; its name and data are skipped
        // together. Example: with off=20 after the header, namesize 8 and datasize 100, off
        // becomes 128.
        if (namesize != 0) {
            off += namesize + datasize;
        } else if (id == stream_security) {
            // The whole security stream is bounds-checked before slicing, so the slice returned
            // always lies inside metadata.
            if (off + datasize > size) {
                debug::error("DIRELEM::locate_security_object: security stream of %ld bytes at %ld runs past %ld "
                             "bytes",
                             static_cast<long>(datasize), static_cast<long>(off), static_cast<long>(size));
                return streams::malformed;
            }
            // An empty security stream still counts as found, but it yields an empty fileref. A
            // caller that tests security.size() sees no security in that case.
            security = datasize > 0 ? metadata.makeslice(static_cast<int>(off), static_cast<int>(datasize)) : fileref();
            if (traced()) debug::msg("DIRELEM::locate_security_object: FOUND ACL, size=%ld", static_cast<long>(datasize));
            return streams::found;
        } else if (id != stream_data) {
            // Of a data stream only the header is passed over.
            off += datasize;
        }
        if (traced())
            debug::msg("  DIRELEM::locate_security_object: bottom of loop, off=%ld, size=%ld", static_cast<long>(off),
                       static_cast<long>(size));
        // Any advance can overshoot the buffer, and that is reported as malformed. An offset
        // exactly equal to size ends the loop normally with absent.
        if (off > size) {
            debug::error("DIRELEM::locate_security_object: stream runs to %ld, past %ld bytes", static_cast<long>(off),
                         static_cast<long>(size));
            return streams::malformed;
        }
    }
    return streams::absent;
}

}  // namespace

// Reads one extra metadata section at off: a metadatahdr giving kind and length, followed by
// length bytes of body. On success it sets kind and res and moves off past the body. On any
// failure, off, kind and res keep their old values. Example: with off=0, a header of h bytes and
// length 100, res covers bytes h to h+100 and off becomes h+100.
bool DIRELEM::extract_extrametadata(const fileref& data, int32_t& off, kvnobj_types::metadatakind& kind,
                                    fileref& res) {
    const int64_t size = data.size();
    if (traced()) debug::msg("  DIRELEM::extract_extrametadata(data.size=%ld, off=%d)", static_cast<long>(size), off);
    const int64_t at = off;
    // An offset at or past the end means there is no section to read. This returns false without
    // logging anything.
    if (at < 0 || at >= size) return false;
    kvnobj_types::metadatahdr hdr;
    if (at + static_cast<int64_t>(sizeof hdr) > size) {
        debug::error("DIRELEM::extract_extrametadata: section header at %ld runs past %ld bytes", static_cast<long>(at),
                     static_cast<long>(size));
        return false;
    }
    data.getslice(static_cast<int>(at), static_cast<int>(sizeof hdr), &hdr);
    // length is read as a signed 32-bit value. A stored value above 2^31-1 becomes negative and is
    // refused by the test below.
    const int64_t length = static_cast<int32_t>(hdr.length);
    const int64_t body = at + static_cast<int64_t>(sizeof hdr);
    // Every bound is computed in 64 bits. Any kind numbered above ntfs_postsection is refused
    // together with the bad lengths.
    if (hdr.kind > kvnobj_types::ntfs_postsection || length < 0 || body + length > size) {
        debug::error("DIRELEM::extract_extrametadata: section at %ld of kind %u and %ld bytes does not fit %ld bytes",
                     static_cast<long>(at), static_cast<unsigned>(hdr.kind), static_cast<long>(length),
                     static_cast<long>(size));
        return false;
    }
    kind = static_cast<kvnobj_types::metadatakind>(hdr.kind);
    // A zero-length body gives an empty fileref instead of a slice.
    res = length > 0 ? data.makeslice(static_cast<int>(body), static_cast<int>(length)) : fileref();
    off = static_cast<int32_t>(body + length);
    if (traced())
        debug::msg("  DIRELEM::extract_extrametadata returning kind=%d, res.length=%d, new off=%d", static_cast<int>(kind),
                   res.size(), off);
    return true;
}

// impl->security is changed only when a security stream is found. An absent or malformed
// presection leaves the stored security as it was.
bool DIRELEM::locate_security_object(const fileref& metadata) {
    fileref security;
    if (find_security(metadata, security) != streams::found) return false;
    impl->security = security;
    return true;
}

// Parses the packed element with populate, then reads the sections that follow it into predata and
// postdata. This happens only when the element carried no security itself or is of kind 11, and
// only when alternate streams are supported or the kind is 11. Each output is cleared first, so an
// element with no sections returns both empty. A second section of the same kind makes the call
// fail.
bool DIRELEM::get_prepost_metadata(fileref tgtdata, fileref& predata, fileref& postdata, const upath& path,
                                   bool pathisfull) {
    if (traced())
        debug::msg("DIRELEM::get_prepost_metadata(tgtdata.size=%d, path=%s, pathisfull=%d)", tgtdata.size(),
                   path.image("/").tostr(), pathisfull ? 1 : 0);
    predata = fileref();
    postdata = fileref();
    int32_t off = 0;
    if (!populate(tgtdata, off, path, pathisfull)) return false;
    // For kind 11 the sections are read even when the packed element already held security.
    if (impl->security.size() == 0 || kind == 11) {
        if (_supportsADS || kind == 11) {
            if (traced())
                debug::msg("DIRELEM::get_prepost_data: Looking for pre and post metadata (name='%s', kind=%d, off=%d)",
                           file_name.tostr(), static_cast<int>(kind), off);
            bool seen_pre = false, seen_post = false;
            while (off < tgtdata.size()) {
                kvnobj_types::metadatakind mkind = kvnobj_types::ntfs_presection;
                fileref res;
                if (!extract_extrametadata(tgtdata, off, mkind, res)) return false;
                // A zero-size presection ends the search. Sections after it are not read, and any
                // output already set keeps its value.
                if (mkind == kvnobj_types::ntfs_presection && res.size() == 0) {
                    if (traced())
                        debug::msg("DIRELEM::get_prepost_metadata: extra metadata presection size=0, avoiding "
                                   "zero-byte file bug in KeltoFS, aborting search for ACL");
                    break;
                }
                if (traced())
                    debug::msg("DIRELEM::get_prepost_metadata: metadatakind=%d, size=%d", static_cast<int>(mkind),
                               res.size());
                // Any kind other than ntfs_presection is filed as the postsection here, so it
                // shares seen_post with real postsections.
                bool& seen = mkind == kvnobj_types::ntfs_presection ? seen_pre : seen_post;
                if (seen) {
                    debug::error("DIRELEM::get_prepost_metadata: a second section of kind %d in '%s'",
                                 static_cast<int>(mkind), file_name.tostr());
                    return false;
                }
                seen = true;
                (mkind == kvnobj_types::ntfs_presection ? predata : postdata) = res;
                if (traced())
                    debug::msg("DIRELEM::get_prepost_metadata: bottom of loop, off=%d, size=%d", off, tgtdata.size());
            }
        }
    }
    if (traced())
        debug::msg("DIRELEM::get_prepost_metadata returning presize=%d, postsize=%d", predata.size(), postdata.size());
    return true;
}

// Parses the packed element, then reports in has_prepost_data whether meaningful sections follow
// it. For kind 4 it also searches every section's streams for a security stream and stores it in
// impl->security. found starts true when the packed element already carried security and the kind
// is not 11; in that case no section is read.
bool DIRELEM::initialize_plenormetadata(fileref tgtdata, bool& has_prepost_data, const upath& path, bool pathisfull) {
    has_prepost_data = false;
    if (traced())
        debug::msg("DIRELEM::initialize_plenormetadata(tgtdata.size=%d, path=%s, pathisfull=%d)", tgtdata.size(),
                   path.image("/").tostr(), pathisfull ? 1 : 0);
    int32_t off = 0;
    if (!populate(tgtdata, off, path, pathisfull)) return false;
    bool found = true;
    if (impl->security.size() == 0 || kind == 11) {
        found = false;
        // Only kinds 4 and 11 have their sections read. Any other kind returns true with
        // has_prepost_data false.
        if (kind == 4 || kind == 11) {
            if (traced())
                debug::msg("DIRELEM::initialize_plenormetadata: Looking for ACL in extra metadata (name='%s', kind=%d, "
                           "off=%d)",
                           file_name.tostr(), static_cast<int>(kind), off);
            while (off < tgtdata.size()) {
                kvnobj_types::metadatakind mkind = kvnobj_types::ntfs_presection;
                fileref res;
                if (!extract_extrametadata(tgtdata, off, mkind, res)) return false;
                const bool pre = mkind == kvnobj_types::ntfs_presection;
                if (pre && res.size() == 0) {
                    if (traced())
                        debug::msg("DIRELEM::initialize_plenormetadata: extra metadata presection size=0, avoiding "
                                   "zero-byte file bug in KeltoFS, aborting search for ACL");
                    break;
                }
                if (traced())
                    debug::msg("DIRELEM::initialize_plenormetadata: metadatakind=%d, size=%d", static_cast<int>(mkind),
                               res.size());
                // For kind 4, every section read counts as extra metadata, whatever its size.
                if (kind == 4) {
                    has_prepost_data = true;
                    fileref security;
                    const streams s = find_security(res, security);
                    // Only a presection is known to hold streams; a
                    // postsection that reads as none holds no security.
                    if (s == streams::malformed && pre) return false;
                    // Security streams from all sections are counted together. A second one
                    // refuses the element, so impl->security comes from exactly one stream.
                    if (s == streams::found) {
                        if (found) {
                            debug::error("DIRELEM::initialize_plenormetadata: a second security stream in '%s'",
                                         file_name.tostr());
                            return false;
                        }
                        impl->security = security;
                        found = true;
                    }
                } else if ((pre && res.size() > macos_empty_presection) || (!pre && res.size() >= 1)) {
                    has_prepost_data = true;
                }
                if (traced())
                    debug::msg("DIRELEM::initialize_plenormetadata: bottom of loop, off=%d, size=%d", off,
                               tgtdata.size());
            }
        }
    }
    if (traced())
        debug::msg("DIRELEM::initialize_plenormetadata returning found=%d, impl->security.size()=%d", found ? 1 : 0,
                   impl->security.size());
    return true;
}
