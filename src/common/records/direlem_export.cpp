// Directory elements, export form: a self-describing image of one element.
//
// Image (little-endian, no padding):
//   offset  0  20 bytes  content hash
//   offset 20   4 bytes  magic 0xfeffa021 (bytes 21 a0 ff fe)
//   offset 24   4 bytes  total length of the image, end marker included
//   offset 28   8 bytes  computed size (signed)
//   offset 36   1 byte   kind as written
//   offset 37   1 byte   attribute bits
//   offset 38   1 byte   1 for an atomic element
//   offset 39   1 byte   version, 2
// then extension records (dirrec.h framing): kind 1 (stat words and
// modification time) first, kind 25 (special-file words) for a kind 2 with
// the extended bit, kind 4 (platform word and drive flag) for kinds 3, 4
// and 9, the element's list, security pieces as kind 28 and the name as
// kind 27 (full image only); last the end marker 0xffff.
//
// Images come from outside (exported listings, peers): the reader never
// reads past the buffer or the image's declared end, and refuses a name
// that could lead a later restore out of its directory.
#include <cstdint>
#include <cstring>

#include "common/app/runstage.h"
#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"

namespace {

struct __attribute__((packed)) FLATTENBASEDIRELEM {
    unsigned char hash[20];
    univuns magic;
    univuns totallen;
    univint64 bigsize;
    unsigned char kind;
    unsigned char attr;
    unsigned char atomic;
    unsigned char version;
};
static_assert(sizeof(FLATTENBASEDIRELEM) == 40, "stored layout");

constexpr uint32_t export_magic = 0xfeffa021u;
constexpr unsigned export_version = 2;
constexpr int kind_name = 27;
constexpr int kind_security = 28;
constexpr int kind_end = dirrec::dirrec_reservedsize;
// The header and the end marker: no image is shorter.
constexpr int64_t least_image = static_cast<int64_t>(sizeof(FLATTENBASEDIRELEM)) + 2;
constexpr int thin_limit = 256;

void append_record(int kind, const fileref& data, fileref& flat) {
    dirrecref r(new dirrec(kind));
    r->init(data);
    r->flatten(flat);
}

// Why a stored name cannot be taken as a file name, or null when it can.
const char* bad_name(const fileref& data, ustring& name) {
    if (data.size() == 0) return "empty";
    data.getdata(name);
    const char* p = name.tostr();
    const size_t n = static_cast<size_t>(name.bytelength());
    if (memchr(p, '\0', n) != nullptr) return "holds a NUL byte";
    if (memchr(p, '/', n) != nullptr) return "holds \"/\"";
    if (name.is_dot_or_dot_dot()) return "is \".\" or \"..\"";
    return nullptr;
}

}  // namespace

void DIRELEM::flatten(fileref& flat, uint32_t flags) const {
    const bool thin = (flags & flatten_thin) != 0;
    const unsigned char tkind = (kind == 1 && (flags & flatten_inode) != 0) ? 2 : kind;
    generate_dirrecs(tkind, true);

    const int start = flat.size();
    FLATTENBASEDIRELEM h{};
    base_hash.binaryget(h.hash);
    h.magic = export_magic;
    h.totallen = 0u;
    h.bigsize = static_cast<int64_t>(computedsize);
    h.kind = tkind;
    h.attr = base_attr;
    h.atomic = isatomic ? 1 : 0;
    h.version = export_version;
    flat.append(&h, static_cast<int>(sizeof h));

    dirrecref fixed(new dirrec_pack_storageonly::unixdirelem);
    static_cast<dirrec_pack_storageonly::unixdirelem*>(fixed.operator->())->flatten(impl->unixreg, base_mtime, flat);
    if ((base_attr & attr_extended) != 0 && tkind == 2) {
        dirrecref sp(new dirrec_pack_storageonly::unixspdirelem);
        static_cast<dirrec_pack_storageonly::unixspdirelem*>(sp.operator->())->flatten(impl->unixsp, flat);
    }
    if (tkind == 3 || tkind == 4 || tkind == 9) {
        dirrecref win(new dirrec_pack_storageonly::windirelem);
        static_cast<dirrec_pack_storageonly::windirelem*>(win.operator->())->flatten(impl->attr, windrive, flat);
    }

    const dirreclist& list = impl->reclist;
    for (int i = 0; i < list.size(); ++i) {
        const dirrecref r = list[i];
        if (r.isnull()) continue;
        if (thin && !r->include_in_thin()) continue;
        r->flatten(flat);
    }

    if (!thin) {
        const int secsize = impl->security.size();
        for (int at = 0; at < secsize; at += dirrec::dirrec_max_datasize) {
            const int n = secsize - at < dirrec::dirrec_max_datasize ? secsize - at : dirrec::dirrec_max_datasize;
            append_record(kind_security, impl->security.makeslice(at, n), flat);
        }
        if (file_name.bytelength() > 0) {
            fileref name;
            name.initmem(file_name.tostr(), static_cast<size_t>(file_name.bytelength()));
            append_record(kind_name, name, flat);
        }
    }
    dirrecref(dirrecref::create(kind_end))->flatten(flat);

    const int length = flat.size() - start;
    const univuns total(static_cast<uint32_t>(length));
    flat.setslice(start + static_cast<int>(offsetof(FLATTENBASEDIRELEM, totallen)), static_cast<int>(sizeof total), &total);

    if (thin && length > thin_limit && Out != nullptr)
        Out->msg(SEV_WARN,
                 "Size of exported metadata for path '%s' is too large (%d).  This item may not be browsable when "
                 "exported.",
                 name().tostr(), length);
}

int DIRELEM::inflate(const fileref& listing, uint32_t flags, int& offset) {
    if (offset < 0) {
        debug::verify(false, "offset >= 0", __FILE__, __LINE__);
        return inflate_result_header_size_small;
    }
    const int64_t total = listing.size();
    const int64_t start = offset;
    if (total - start < static_cast<int64_t>(sizeof(FLATTENBASEDIRELEM))) return inflate_result_header_size_small;

    FLATTENBASEDIRELEM h;
    listing.getslice(offset, static_cast<int>(sizeof h), &h);
    if (static_cast<uint32_t>(h.magic) != export_magic) return inflate_result_magic_error;
    if (static_cast<unsigned>(h.version) != export_version) return inflate_result_version_error;
    const int64_t length = static_cast<uint32_t>(h.totallen);
    const int64_t end = start + length;
    if (end > total) return inflate_result_flatten_size_small;
    if (length < least_image) {
        // A length that cannot hold the header and the end marker would
        // let a walker of the buffer come back to the same place.
        debug::error("DIRELEM::inflate(): image at %ld declares %ld bytes, fewer than %ld", static_cast<long>(start),
                     static_cast<long>(length), static_cast<long>(least_image));
        offset = static_cast<int>(total);
        return inflate_result_parse_error;
    }

    base_hash.binaryset(h.hash);
    nominalsize = computedsize = static_cast<int64_t>(h.bigsize);
    kind = h.kind;
    base_attr = h.attr;
    isatomic = h.atomic != 0;
    offset += static_cast<int>(sizeof h);
    int result = inflate_result_error;

    // Records are read from the image alone: one that claims bytes beyond
    // the declared end is as unreadable as one beyond the buffer.
    const fileref image = listing.makeslice(0, static_cast<int>(end));
    const RunStage* stage = uapp::staging();
    bool malformed = false;
    bool ended = false;
    while (stage->canRun(RSTAGE_RUNNING)) {
        const dirrecref r = dirrec::inflate(image, offset);
        if (r.isnull()) {
            debug::error("DIRELEM::inflate(): record at %d runs past the image's end at %ld", offset,
                         static_cast<long>(end));
            malformed = true;
            break;
        }
        const int k = r->getkind();
        const fileref data = r->layout();
        if (k == kind_end) {
            ended = true;
            break;
        }
        switch (k) {
            case 1:
                dirrec_pack_storageonly::unixdirelem().inflate(data, impl->unixreg, base_mtime);
                break;
            case 2:
                debug::verify(false, "false", __FILE__, __LINE__);
                dirrec_pack_storageonly::unixspdirelem().inflate(data, impl->unixsp);
                break;
            case 3:
            case 4:
            case 9:
                dirrec_pack_storageonly::windirelem().inflate(data, impl->attr, windrive);
                break;
            case 25:
                if (kind == 2)
                    dirrec_pack_storageonly::unixspdirelem().inflate(data, impl->unixsp);
                else
                    impl->adddirrec(r);
                break;
            case kind_name: {
                ustring name;
                const char* why = bad_name(data, name);
                if (why != nullptr) {
                    debug::error("DIRELEM::inflate(): stored name of %d bytes %s; not taken", data.size(), why);
                    malformed = true;
                } else {
                    file_name = name;
                }
                break;
            }
            case kind_security:
                if ((flags & inflate_ignore_acls) == 0 && data.size() > 0) {
                    // A new buffer: the element's security data may be
                    // shared with its copies or the caller.
                    fileref joined;
                    joined.initlist(impl->security.size() + data.size(), true);
                    if (impl->security.size() > 0) joined.append(impl->security);
                    joined.append(data);
                    impl->security = joined;
                }
                break;
            default:
                impl->adddirrec(r);
                break;
        }
    }

    if (!stage->canRun(RSTAGE_RUNNING)) {
        result = inflate_result_cancel_error;
    } else if (!ended || offset != end) {
        if (ended) debug::verify(false, "false", __FILE__, __LINE__);
        result = inflate_result_parse_error;
    } else {
        result = malformed ? inflate_result_parse_error : inflate_result_success;
    }
    offset = static_cast<int>(end);
    return result;
}
