// Directory elements, listing form: one entry of a directory listing per
// element (layout in direlem.h).
//
// Listings come from outside (storage, peers): the reader bounds every
// field by the entry's declared length and by the buffer, in 64 bits, and
// refuses a name that could lead a later restore out of its directory. It
// always leaves the position past what it looked at, so a walker over a
// damaged listing ends instead of reading the same bytes again.
#include <cstdint>
#include <cstring>

#include "common/files/filemem.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "common/records/reparse_points.h"

namespace {

// Fixed header of the newer entry form, which is followed directly by the name. totallen gives the
// whole entry's length and is patched in after the entry is written. dirkind has its top seven
// bits set, with the low bit marking an atomic element. populate tells this form from the older
// one by dirkind, which sits at byte 23 after the 20-byte hash, the 2-byte totallen and reccount.
struct __attribute__((packed)) NEWBASEDIRELEM {
    unsigned char hash[20];
    univuns16 totallen;
    unsigned char reccount;
    unsigned char dirkind;
    univuns mtime;
    unsigned char attr;
    unsigned char namelen;
    univint64 bigsize;
};
static_assert(sizeof(NEWBASEDIRELEM) == 38, "stored layout");

// Fixed header of the older entry form. It has no record count or total length. Its size field
// holds 32 bits, and a value of 0xffffffff there means a 64-bit size follows the header.
struct __attribute__((packed)) BASEDIRELEM {
    unsigned char hash[20];
    univint mtime;
    univuns smallsize;
    unsigned char attr;
    unsigned char namelen;
};
static_assert(sizeof(BASEDIRELEM) == 30, "stored layout");

// Frame placed before each record in the newer form: a 16-bit data length and a one-byte kind.
// populate steps over 3 bytes per frame, which is this struct's packed size.
struct __attribute__((packed)) LISTINGRECHDR {
    univuns16 length;
    unsigned char kind;
};

constexpr int newhdr = static_cast<int>(sizeof(NEWBASEDIRELEM));
constexpr int oldhdr = static_cast<int>(sizeof(BASEDIRELEM));
constexpr uint32_t size_follows = 0xffffffffu;
constexpr int name_field_max = 255;
// Longest name a long-name record carries. A longer file name is cut to this length when written.
constexpr int long_name_max = 4095;
constexpr int kind_long_name = 27;
constexpr int kind_filler = 32;
// Bytes of zeros written as a filler record when its debug flag is on.
constexpr int filler_size = 35000;
// Upper bound on one entry's bytes, kept below 65535 so the length fits the 16-bit totallen.
// dolayout also uses it as the default chunk size.
constexpr int entry_limit = 65000;
constexpr int budget_reserve = 1000;
// An export image that cannot be read is skipped by its declared length
// only when that length holds at least its header and end marker.
constexpr int64_t least_export_image = 42;
// Offset of the declared total length inside an export image's header. It is used only when
// inflate reports an unknown version.
constexpr int export_totallen_at = 24;

// Each of these helpers tests one bit of a debug flag word.
bool filler_on() { return (debug::xflag[12] & 0x40000) != 0; }
bool long_name_ignored() { return (debug::xflag[21] & 0x4000) != 0; }
bool symlink_security_on() { return (debug::xflag[22] & 0x04000000) != 0; }
bool traced() { return (debug::xflag[2] & 0x20000) != 0; }

// A record's kind takes one byte in the listing form.
bool fits_listing(int kind) { return kind >= 0 && kind <= 255; }

// The fixed part of an attribute block as written for `kind`.
int fixed_part(unsigned kind) {
    // Fixed bytes that come before the security attribute. They match what populate reads back: 12
    // bytes of unixreg, then either 16 of unixsp for kind 2, or 4 of attr plus one drive byte for
    // kinds 3 and 4.
    if (kind == 2) return 28;
    if (kind == 3 || kind == 4) return 17;
    return 12;
}

// Why a stored name cannot be taken as a file name, or null when it can.
const char* bad_name(const ustring& name) {
    // A NUL or a slash anywhere in the name, or a name of "." or "..", is refused. A name passing
    // these tests cannot name a path outside its directory.
    const char* p = name.tostr();
    const size_t n = static_cast<size_t>(name.bytelength());
    if (n > 0 && memchr(p, '\0', n) != nullptr) return "holds a NUL byte";
    if (n > 0 && memchr(p, '/', n) != nullptr) return "holds \"/\"";
    if (name.is_dot_or_dot_dot()) return "is \".\" or \"..\"";
    return nullptr;
}

// Reads a single byte. Every caller checks the offset against the buffer or the entry's limit
// before calling.
uint8_t byteat(const fileref& f, int64_t at) {
    unsigned char b = 0;
    f.getslice(static_cast<int>(at), 1, &b);
    return b;
}

}  // namespace

// ---- writing ---------------------------------------------------------------------

bool DIRELEM::dolayout(fileref& listing, bool computedsizeonly, bool newdir, bool inode, int32_t maxchunksize,
                       bool toserver) const {
    // Appends one entry to listing. It returns false only when the security attribute had to be
    // dropped; other inconsistencies are caught by debug::verify. The entry is written in order:
    // header, name, attribute block when attr_extended is set, and, in the newer form, framed
    // records with totallen patched in last. At the end the entry is measured again by
    // get_direlem_size, which must agree with what was written.
    const int64_t start64 = listing.size64();
    const int start = listing.size();
    const bool long_name = file_name.bytelength() > name_field_max;
    // An empty name is written as "empty". A name over 255 bytes is cut for the header field, and
    // the full name then goes in a long-name record.
    const ustring kvn_filename = file_name.bytelength() == 0 ? ustring("empty") : truncate_file_name(name_field_max);
    debug::verify(kvn_filename.bytelength() != 0, "kvn_filename.bytelength()!=0", __FILE__, __LINE__);
    debug::verify(kvn_filename.bytelength() <= name_field_max, "kvn_filename.bytelength() <= 255", __FILE__, __LINE__);

    // When inode is set, kind 1 is written as kind 2, so its attribute block also carries the
    // 16-byte unixsp part.
    const unsigned char tkind = (inode && kind == 1) ? 2 : kind;
    generate_dirrecs(tkind, toserver);
    const dirreclist& list = impl->reclist;
    bool result = true;

    if (newdir) {
        int records = 0;
        for (int i = 0; i < list.size(); ++i)
            if (list[i].isdefined() && fits_listing(list[i]->getkind())) ++records;
        // reccount must equal the number of frames written below. That is every defined record
        // whose kind fits one byte, plus the long-name record and the filler record when they are
        // written.
        const int reccount = records + (filler_on() ? 1 : 0) + (long_name ? 1 : 0);
        debug::verify(list.size() < 127 * 2 + 1, "impl->reclist.size() < (127 * 2 + 1)", __FILE__, __LINE__);
        if (reccount > 255) {
            // The header counts records in one byte: an entry with more
            // would be read back without some of them.
            debug::error("DIRELEM::dolayout(): '%s' has %d records, more than an entry can count", file_name.tostr(),
                         reccount);
            return false;
        }
        NEWBASEDIRELEM h{};
        base_hash.binaryget(h.hash);
        // Left as zero for now and overwritten once the whole entry's length is known.
        h.totallen = static_cast<uint16_t>(0);
        h.reccount = static_cast<unsigned char>(reccount);
        // Both values have the top seven bits set, which is how populate recognises the newer
        // form.
        h.dirkind = isatomic ? 0xff : 0xfe;
        h.mtime = static_cast<uint32_t>(base_mtime);
        h.attr = base_attr;
        h.namelen = static_cast<unsigned char>(kvn_filename.bytelength());
        h.bigsize = static_cast<int64_t>(computedsize);
        listing.append(&h, newhdr);
    } else {
        debug::verify(false, "false", __FILE__, __LINE__);
        BASEDIRELEM h{};
        base_hash.binaryget(h.hash);
        h.mtime = static_cast<int32_t>(base_mtime);
        // 0xffffffff itself says that the size follows, so it goes there
        // too.
        const int64_t sz = computedsize;
        // Example: a size of 100 is stored in smallsize. A negative size, a size of 0xffffffff or
        // more, or any size when computedsizeonly is set is stored as 0xffffffff followed by 8
        // bytes.
        const bool small = !computedsizeonly && sz >= 0 && sz < static_cast<int64_t>(size_follows);
        h.smallsize = small ? static_cast<uint32_t>(sz) : size_follows;
        h.attr = base_attr;
        h.namelen = static_cast<unsigned char>(kvn_filename.bytelength());
        listing.append(&h, oldhdr);
        if (!small) {
            const univint64 big(sz);
            listing.append(&big, static_cast<int>(sizeof big));
        }
    }

    listing.append(kvn_filename);

    if ((base_attr & attr_extended) != 0) {
        listing.appendbyte(static_cast<char>(tkind));
        // chunk is maxchunksize when it lies in 1..65000, and 65000 otherwise. budget is what is
        // left after the reserve and the bytes already written. Example: with chunk 65000 and 60
        // bytes written, budget is 63940.
        const int64_t chunk = (maxchunksize >= 1 && maxchunksize <= entry_limit) ? maxchunksize : entry_limit;
        int64_t budget = chunk - budget_reserve - (listing.size64() - start64);
        if (budget < 0) budget = 0;
        const int fixed = fixed_part(tkind);
        int64_t security = impl->security.size();
        // A security attribute that would not fit is left out. The entry is still written, but the
        // call returns false.
        if (security > budget) {
            if (Out != nullptr)
                Out->msg(SEV_WARN, "WARNING: Extremely large security attribute discarded (%d bytes > %d) from \"%s\".",
                         static_cast<int>(security), static_cast<int>(budget), pathtext().tostr());
            security = 0;
            result = false;
        }
        const uint32_t length = static_cast<uint32_t>(fixed + security);
        // A block length up to 254 takes one byte. A longer one is written as 0xff followed by 32
        // bits. Example: 17 fixed bytes plus 300 of security gives 317, written as 0xff and four
        // bytes.
        if (length <= 254) {
            listing.appendbyte(static_cast<char>(length));
        } else {
            listing.appendbyte(static_cast<char>(0xff));
            const univuns l(length);
            listing.append(&l, static_cast<int>(sizeof l));
        }
        // The write order must match fixed_part and the order in which populate reads the block
        // back.
        listing.append(&impl->unixreg, static_cast<int>(sizeof impl->unixreg));
        if (tkind == 2) {
            listing.append(&impl->unixsp, static_cast<int>(sizeof impl->unixsp));
        } else if (tkind == 3 || tkind == 4) {
            listing.append(&impl->attr, static_cast<int>(sizeof impl->attr));
            listing.append(&windrive, static_cast<int>(sizeof windrive));
        }
        if (security > 0) listing.append(impl->security);
    }

    if (newdir) {
        // Writes one record frame and its data. Data longer than dirrec_max_datasize is cut to
        // that length so the frame's 16-bit length stays true.
        const auto frame = [&listing](int k, const fileref& data) {
            fileref body = data;
            int n = body.size();
            if (n > dirrec::dirrec_max_datasize) {
                debug::verify(false, "datalen <= dirrec_max_datasize", __FILE__, __LINE__);
                n = dirrec::dirrec_max_datasize;
                body = body.makeslice(0, n);
            }
            LISTINGRECHDR rh;
            rh.length = static_cast<uint16_t>(n);
            rh.kind = static_cast<unsigned char>(k);
            listing.append(&rh, static_cast<int>(sizeof rh));
            if (n > 0) listing.append(body);
        };
        for (int i = 0; i < list.size(); ++i) {
            const dirrecref r = list[i];
            if (r.isnull()) continue;
            // Records of this kind were also left out of reccount, so the count still matches the
            // frames.
            if (!fits_listing(r->getkind())) {
                // Its low byte would read back as another kind of record.
                debug::msg("DIRELEM::dolayout(): '%s' record of kind %d left out of the listing", file_name.tostr(),
                           r->getkind());
                continue;
            }
            frame(r->getkind(), r->layout());
        }
        if (long_name) {
            // The full name goes in its own record, cut to 4095 bytes. An error message says when
            // it was cut.
            const ustring whole = file_name.safe_substr(0, long_name_max);
            fileref name;
            name.initmem(whole);
            frame(kind_long_name, name);
            if (whole.bytelength() < file_name.bytelength() && Out != nullptr)
                Out->msg(SEV_ERR, "Truncated file name '%s' to %d bytes", file_name.tostr(), long_name_max);
        }
        if (filler_on()) {
            fileref filler;
            filler.initmem(static_cast<size_t>(filler_size));
            filler.clrdata();
            frame(kind_filler, filler);
        }
        // The entry must fit the 16-bit totallen and stay within entry_limit before its length is
        // patched into the header.
        const int finallen = listing.size() - start;
        debug::verify(finallen >= 0 && finallen <= 65535, "finallen >= 0 && finallen <= 65535", __FILE__, __LINE__);
        debug::verify(finallen <= entry_limit, "finallen <= 65000", __FILE__, __LINE__);
        const univuns16 total(static_cast<uint16_t>(finallen));
        listing.setslice(start + static_cast<int>(offsetof(NEWBASEDIRELEM, totallen)), static_cast<int>(sizeof total),
                         &total);
    }

    const int end = listing.size();
    uint8_t hashcount = 0;
    // The entry is measured again the way a reader would measure it. Any mismatch is logged with
    // both ends and fails a verify.
    const int computed = get_direlem_size(listing, start, hashcount);
    if (computed != end - start) {
        debug::msg("DIRELEM::dolayout start = %d end = %d computed end = %d diff = %d", start, end, computed,
                   end - start);
        debug::verify(false, "get_direlem_size( listing, starting_offset,hashcount ) == (end_offset-starting_offset)",
                      __FILE__, __LINE__);
    }
    return result;
}

// ---- reading ---------------------------------------------------------------------

bool DIRELEM::populate(const fileref& tgtdata, int32_t& off, const upath& path, bool pathisfull) {
    // Reads one entry at off into this element, after zero(false) clears it. The entry can be an
    // export image that inflate understands, a newer-form entry or an older-form entry. On success
    // off moves to the entry's end, then the records are imported and the full path is set. Any
    // failure goes through fail, which also moves off forward.
    zero(false);
    const int64_t total = tgtdata.size();
    const int64_t start = off;
    if (start < 0 || start >= total) return false;

    // A failed entry leaves the position past it when its length can be
    // trusted, else at the buffer's end.
    int64_t known_end = -1;
    // Logs why the entry was refused. off is set to known_end when that lies past start, and
    // otherwise to the buffer's end, so a walker never reads the same bytes twice.
    const auto fail = [&](const char* why) {
        debug::error("DIRELEM::populate(): entry at %ld of %ld bytes %s", static_cast<long>(start),
                     static_cast<long>(total), why);
        off = static_cast<int32_t>(known_end > start ? known_end : total);
        return false;
    };

    int at32 = off;
    // The export image form is tried first. Results up to inflate_result_flatten_size_small fall
    // through to the listing forms below.
    const int r = inflate(tgtdata, ignoreacls ? inflate_ignore_acls : inflate_nul, at32);
    if (r == inflate_result_success) {
        off = at32;
        known_end = at32;
    } else if (r == inflate_result_version_error) {
        univuns declared;
        tgtdata.getslice(static_cast<int>(start) + export_totallen_at, static_cast<int>(sizeof declared), &declared);
        const int64_t length = static_cast<uint32_t>(declared);
        // The declared length is trusted only when it is at least 42 bytes and stays inside the
        // buffer. Otherwise off jumps to the buffer's end.
        if (length >= least_export_image && start + length <= total) known_end = start + length;
        return fail("is an export image of an unknown version");
    } else if (r > inflate_result_flatten_size_small) {
        debug::msg("DIRELEM::initialize(): DIRELEM::inflate() returned %d", r);
        known_end = at32;
        return fail("is an export image that cannot be read");
    } else {
        int64_t at = start;
        int64_t limit = total;  // the entry's declared end, or the buffer's
        bool newer = false;
        int reccount = 0;
        unsigned namelen = 0;
        // Byte 23 is dirkind in the newer form. The newer header is chosen only when a full header
        // fits and that byte's top seven bits are set.
        if (total - at >= newhdr && (byteat(tgtdata, at + 23) & 0xfe) == 0xfe) {
            NEWBASEDIRELEM h;
            tgtdata.getslice(static_cast<int>(at), newhdr, &h);
            const int64_t length = static_cast<uint16_t>(h.totallen);
            // totallen must cover at least the header and end inside the buffer. From here on,
            // limit bounds every read. Example: with start 100, totallen 80 and a 150-byte buffer,
            // the entry is refused.
            if (length < newhdr || start + length > total) return fail("declares a length it cannot have");
            limit = known_end = start + length;
            newer = true;
            base_hash.binaryset(h.hash);
            base_mtime = static_cast<uint32_t>(h.mtime);
            base_attr = h.attr;
            nominalsize = computedsize = static_cast<int64_t>(h.bigsize);
            isatomic = (h.dirkind & 1) != 0;
            reccount = h.reccount;
            namelen = h.namelen;
            at += newhdr;
        } else {
            // The older form declares no length. limit stays at the buffer's end, and known_end
            // moves forward as each part is read.
            if (total - at < oldhdr) return fail("is shorter than a header");
            BASEDIRELEM h;
            tgtdata.getslice(static_cast<int>(at), oldhdr, &h);
            base_hash.binaryset(h.hash);
            base_mtime = static_cast<int32_t>(h.mtime);
            base_attr = h.attr;
            namelen = h.namelen;
            at += oldhdr;
            int64_t sz = static_cast<uint32_t>(h.smallsize);
            if (static_cast<uint32_t>(h.smallsize) == size_follows) {
                if (total - at < 8) return fail("is cut short in its size");
                univint64 big;
                tgtdata.getslice(static_cast<int>(at), static_cast<int>(sizeof big), &big);
                sz = static_cast<int64_t>(big);
                at += 8;
            }
            nominalsize = computedsize = sz;
        }

        if (at >= total || at + namelen > limit) return fail("is cut short in its name");
        tgtdata.getslice(static_cast<int>(at), static_cast<int>(namelen), file_name);
        at += namelen;
        // A refused name is only remembered here. It is acted on after the whole entry has been
        // read, so off can still move past the entry.
        const char* refused = bad_name(file_name);

        if ((base_attr & attr_extended) != 0) {
            if (at + 2 > limit) return fail("is cut short in its attribute block");
            const unsigned blockkind = byteat(tgtdata, at);
            int64_t length = byteat(tgtdata, at + 1);
            at += 2;
            // A one-byte length of 0xff means a 32-bit length follows, which mirrors how dolayout
            // writes it.
            if (length == 0xff) {
                if (at + 4 > limit) return fail("is cut short in its attribute block");
                univuns l;
                tgtdata.getslice(static_cast<int>(at), static_cast<int>(sizeof l), &l);
                length = static_cast<uint32_t>(l);
                at += 4;
            }
            const int64_t blockend = at + length;
            if (blockend > limit) return fail("has an attribute block that runs past its end");
            // In the older form, a later failure can skip past this block, because its end is now
            // known.
            if (!newer) known_end = blockend;
            kind = static_cast<unsigned char>(blockkind);
            int fixed = -1;  // -1: a block of unknown kind, skipped whole
            switch (blockkind) {
                case 1:
                case 11:
                case 21:
                    fixed = 12;
                    break;
                case 2:
                    fixed = 28;
                    break;
                case 3:
                case 4:
                    // Kinds 3 and 4 also accept a 16-byte fixed part with no drive byte. In that
                    // case windrive is false.
                    fixed = length >= 17 ? 17 : 16;
                    break;
                case 9:
                    fixed = 0;
                    elem_is_mapi = true;
                    base_attr |= attr_extended;
                    break;
                // A block of unknown kind is skipped whole, but kind still takes its value.
                default:
                    break;
            }
            if (fixed >= 0) {
                if (length < fixed) return fail("has an attribute block shorter than its fixed part");
                if (fixed >= 12) tgtdata.getslice(static_cast<int>(at), 12, &impl->unixreg);
                if (fixed == 28) tgtdata.getslice(static_cast<int>(at) + 12, 16, &impl->unixsp);
                if (fixed == 16 || fixed == 17) {
                    tgtdata.getslice(static_cast<int>(at) + 12, 4, &impl->attr);
                    isreparsepoint = false;
                    windrive = fixed == 17 ? byteat(tgtdata, at + 16) != 0 : false;
                }
                const int64_t security = length - fixed;
                // Security is kept only when ACLs are not ignored, and only for an element that is
                // not a symlink unless that debug flag is set.
                const bool take = !ignoreacls && ((base_attr & attr_symlink) == 0 || symlink_security_on());
                if (security >= 1 && take)
                    impl->security = tgtdata.copyslice(static_cast<int>(at + fixed), static_cast<int>(security));
            }
            at = blockend;
        } else if (!newer) {
            known_end = at;
        }

        if (newer) {
            // Exactly reccount frames are read. Each frame is bounded by the entry's declared end,
            // and every record other than a long name is created from its kind and added.
            for (int i = 0; i < reccount; ++i) {
                if (at + 3 > limit) return fail("is cut short in a record's frame");
                LISTINGRECHDR rh;
                tgtdata.getslice(static_cast<int>(at), static_cast<int>(sizeof rh), &rh);
                at += 3;
                const int64_t length = static_cast<uint16_t>(rh.length);
                if (at + length > limit) return fail("has a record that runs past its end");
                const fileref data =
                    length > 0 ? tgtdata.makeslice(static_cast<int>(at), static_cast<int>(length)) : fileref();
                at += length;
                const int k = rh.kind;
                if (k != kind_long_name) {
                    dirrecref rec = dirrecref::create(k);
                    rec->init(data);
                    impl->adddirrec(rec);
                    continue;
                }
                // With this flag set, the long-name record is dropped and the name from the header
                // stays.
                if (long_name_ignored()) continue;
                ustring extended_file_name;
                data.getdata(extended_file_name);
                // A long name must be longer than the header's name field. If it is not, the entry
                // is refused.
                if (extended_file_name.bytelength() <= file_name.bytelength())
                    return fail("has a long name no longer than its name field");
                if (traced())
                    debug::msg("DIRELEM::initialize(): replacing truncated filename '%s', with '%s'",
                               file_name.tostr(), extended_file_name.tostr());
                file_name = extended_file_name;
                // The longer name replaces the checked one, so it is checked again.
                refused = bad_name(file_name);
            }
            // Bytes after the last record are logged and skipped, since off moves to the declared
            // end.
            if (at != limit)
                debug::msg("DIRELEM::populate(): entry at %ld ends %ld bytes after its last record",
                           static_cast<long>(start), static_cast<long>(limit - at));
            at = limit;
        }
        if (refused != nullptr) return fail(ustring::sprintf("is named by a name that %s", refused).tostr());
        off = static_cast<int32_t>(at);
    }

    // Runs for every form that was read, including an export image.
    if (!import_dirrecs(kind)) return fail("has a location record that cannot be read");
    // For kinds 3 and 4, a directory gets the owner execute bit (octal 0100) added to its mode.
    if ((kind == 3 || kind == 4) && (base_attr & attr_directory) != 0)
        impl->unixreg.st_mode = static_cast<uint16_t>(impl->unixreg.st_mode | 0100);
    full_file_path_name = calculate_file_path(path, pathisfull);
    if (isreparsepoint) {
        upath target;
        _Reparse_Type type = REPARSE_NONE;
        ReparsePoints::GetReparsePointDataFromDirelem(*this, target, type);
    }
    return true;
}

// Reads one entry, then places its data at coffset in the container. coffset then moves past the
// data's coverage size. Example: with coffset 1000 and a coverage of 250, the element lies at 1000
// and coffset becomes 1250.
bool DIRELEM::populate(const fileref& tgtdata, int32_t& off, const upath& path, fileoffset& coffset) {
    if (!populate(tgtdata, off, path, false)) return false;
    location loc = get_location();
    loc.set_abs_offset_in_container(coffset);
    set_location(loc, true);
    coffset = static_cast<int64_t>(coffset) + static_cast<int64_t>(loc.get_coverage_size());
    return true;
}

// Fills the element's derived fields from its record list. It returns false when a location record
// exists but cannot be read. For any kind except 2, unixsp comes from its record, or is zeroed
// when that record is missing; kind 2 keeps what the attribute block held.
bool DIRELEM::import_dirrecs(unsigned char tkind) {
    if (tkind != 2 && !dirrec_pack::unixspdirelem(this).get(impl->unixsp)) impl->unixsp = UNIXSPDIRELEM{};

    const bool has_location = impl->finddirrec(dirrec_pack::location_info::reckind).isdefined();
    const bool has_altdata = impl->finddirrec(dirrec_pack::deprecated_vsr_altdata::reckind).isdefined();
    if (has_location || has_altdata) {
        // A data location exists whenever either a location record or an altdata record is
        // present. With altdata alone, the location is built entirely below.
        datalocinfo = location_sp(new location());
        if (has_location && !dirrec_pack::location_info(this).get(*datalocinfo)) {
            debug::error("DIRELEM::import_dirrecs(): data location of '%s' cannot be read", file_name.tostr());
            return false;
        }
    } else {
        datalocinfo.reset();
    }

    if (impl->finddirrec(dirrec_pack::metalocation_info::reckind).isdefined()) {
        metalocinfo = baselocation_sp(new baselocation());
        if (!dirrec_pack::metalocation_info(this).get(*metalocinfo)) {
            debug::error("DIRELEM::import_dirrecs(): metadata location of '%s' cannot be read", file_name.tostr());
            return false;
        }
    } else {
        metalocinfo.reset();
    }

    if (has_altdata) {
        int containerid = 0;
        ubigint64 offset = 0, size = 0;
        if (!dirrec_pack::deprecated_vsr_altdata(this).get(containerid, offset, size)) {
            debug::error("DIRELEM::import_dirrecs(): appliance location of '%s' cannot be read", file_name.tostr());
            return false;
        }
        location& loc = *datalocinfo;
        if (has_location) {
            // The altdata container id is applied to an existing location only when that location
            // is a raw VSR one of the same size, with no header or footer, at offset 0. Any other
            // combination only logs a warning.
            if (loc.getMedia() == baselocation::media::vsr && loc.get_format() == location_types::tformat::raw &&
                static_cast<int64_t>(loc.get_coverage_size()) == static_cast<int64_t>(size) &&
                loc.get_header_size() == 0 && loc.get_footer_size() == 0 && loc.get_abs_offset_in_container() == 0) {
                loc.set_containerid(static_cast<uint32_t>(containerid));
            } else if (Out != nullptr) {
                Out->msg(SEV_WARN, "Location info and VSR altdata info are inconsistent for '%s', ignoring altdata "
                                   "container id %d",
                         file_name.tostr(), containerid);
            }
        } else {
            loc.setMedia(baselocation::media::vsr);
            loc.set_format(location_types::tformat::raw);
            loc.set_containerid(static_cast<uint32_t>(containerid));
            loc.set_abs_offset_in_container(static_cast<int64_t>(offset));
            loc.set_coverage_size(static_cast<int64_t>(size));
            loc.set_header_size(0);
            loc.set_footer_size(0);
        }
        uint32_t sumtype = 0, sum = 0;
        // When the checksum record is missing or unreadable, the checksum type and value are both
        // set to 0.
        if (!dirrec_pack::deprecated_vsr_altdata2(this).get(sumtype, sum)) sumtype = sum = 0;
        loc.set_checksum_type(sumtype);
        loc.set_checksum_value(sum);
    }

    // These flags are reset on every call and set only for kind 4. A kind-4 element with no
    // filesystem record is taken to support both.
    _supportsADS = _supportsACLs = false;
    if (tkind == 4) {
        if (impl->finddirrec(dirrec_pack::filesystem_info::reckind).isdefined()) {
            unsigned char realkind = 0;
            bool ads = false, acls = false;
            dirrec_pack::filesystem_info(this).get(realkind, ads, acls);
            specificKind = realkind;
            _supportsADS = ads;
            _supportsACLs = acls;
        } else {
            specificKind = 0;
            _supportsADS = _supportsACLs = true;
        }
    }

    // When that debug flag bit is set, a nominal size record overrides the size taken from the
    // header.
    if ((debug::xflag[15] & 0x800000) != 0) {
        fileoffset nominal = nominalsize;
        if (dirrec_pack::nominal_size(this).get(nominal)) nominalsize = nominal;
    }
    return true;
}

// Adds a hash to the element's dephash record, creating the record if it does not exist. It
// returns what addhash returns, or -1 when the record found is not a dephash_dirrec.
int32_t DIRELEM::adddephash(const hashcode& hash) {
    dirrecref r = impl->finddirrec(dirrec_pack::kind_dephash);
    if (r.isnull()) {
        r = dirrecref(new dephash_dirrec);
        impl->adddirrec(r);
    }
    dephash_dirrec* deps = dynamic_cast<dephash_dirrec*>(r.operator->());
    if (deps == nullptr) return -1;
    // Hashes read from a listing are a view of it, which cannot grow:
    // they move to a buffer of their own first.
    const fileref held = deps->layout();
    if (dynamic_cast<filelist*>(held.getbase()) == nullptr) {
        fileref grown;
        // The new buffer holds the existing hashes with room for two more.
        grown.initlist(held.size() + 2 * static_cast<int>(sizeof(hashcode)), true);
        if (held.size() > 0) grown.append(held);
        deps->init(grown);
    }
    return deps->addhash(hash);
}

// Reads the entry at offset and moves offset past it. A false return means either the end of the
// data or a refused entry; populate has already moved offset forward in both cases.
bool DIRELEM::diriterator::next(DIRELEM& direlem) {
    if (offset >= size) return false;
    return direlem.populate(data, offset, upath(ustring(), upath::kind_unix, false), false);
}
