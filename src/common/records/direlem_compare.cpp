// Directory elements: equality, the metadata comparison of incremental
// backups, the metadata hash, dependent hashes, directory size totals and
// the records derived from the element's fields before it is packed.
#include <cstdint>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/os/uwrapper.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"

namespace {

// True when bit 0x20000 of debug::xflag[2] is set; operator== then reports which check failed.
bool eqtraced() { return (debug::xflag[2] & 0x20000) != 0; }

// Records whose data may differ between two backups of an unchanged object:
// the older appliance records, kind 43 and the data location.
bool tolerated_kind(int k) { return k == 26 || k == 36 || k == 43 || k == dirrec_pack::location_info::reckind; }

// Both time record kinds are covered, so either format can be let through when only time data
// differs.
bool is_time_kind(int k) { return k == dirrec_pack::ext_times::reckind || k == dirrec_pack::ext64_times::reckind; }

}  // namespace

// ---- equality --------------------------------------------------------------------

bool DIRELEM::operator==(const DIRELEM& other) const {
    // Holds the code of the first check that failed, from 1 to 7, or 0 when all agree; the trace
    // message prints this code.
    int failed = 0;
    // An element with an error never compares equal, not even to itself.
    if (error || other.error)
        failed = 1;
    else if (kind != other.kind)
        failed = 2;
    else if (base_mtime != other.base_mtime)
        failed = 3;
    else if (base_attr != other.base_attr)
        failed = 4;
    else if (file_name != other.file_name)
        failed = 5;
    else if (full_file_path_name != other.full_file_path_name)
        failed = 6;
    else if (nominalsize != other.nominalsize)
        failed = 7;
    if (failed != 0 && eqtraced()) debug::msg("DIRELEM::operator== %d ", failed);
    // With every field equal and no error on either side, failed stays 0.
    return failed == 0;
}

// Checks the fixed fields first, then the Unix owner, group and mode, then the names; each stops
// at the first difference. Only when is_delta is set are the record lists compared slot by slot,
// with the tolerances below. A mismatch is traced only in delta mode with bit 0x2000000 of
// debug::xflag[11].
bool DIRELEM::metadata_equal(const DIRELEM& other, bool is_delta, bool diff_equiv) const {
    const bool tr = is_delta && (debug::xflag[11] & 0x2000000) != 0;
    if (kind != other.kind) {
        if (tr) debug::msg("kind %c != %c", kind, other.kind);
        return false;
    }
    if (base_mtime != other.base_mtime) {
        if (tr) debug::msg("base_mtime %08x != %08x", static_cast<unsigned>(base_mtime), static_cast<unsigned>(other.base_mtime));
        return false;
    }
    if (nominalsize != other.nominalsize) {
        if (tr)
            debug::msg("nominalsize %16lx != %16lx", static_cast<unsigned long>(nominalsize),
                       static_cast<unsigned long>(other.nominalsize));
        return false;
    }
    if (base_attr != other.base_attr) {
        if (tr) debug::msg("base_attr %02x != %02x", base_attr, other.base_attr);
        return false;
    }
    if (filecache_extflags() != other.filecache_extflags()) {
        if (tr) debug::msg("filecache_extflags() %08x != %08x", filecache_extflags(), other.filecache_extflags());
        return false;
    }
    const UNIXDIRELEM& a = impl->unixreg;
    const UNIXDIRELEM& b = other.impl->unixreg;
    if (a.st_uid != b.st_uid) {
        if (tr) debug::msg("impl->unixreg.st_uid %08x != %08x", static_cast<unsigned>(a.st_uid), static_cast<unsigned>(b.st_uid));
        return false;
    }
    if (a.st_gid != b.st_gid) {
        if (tr) debug::msg("impl->unixreg.st_gid %08x != %08x", static_cast<unsigned>(a.st_gid), static_cast<unsigned>(b.st_gid));
        return false;
    }
    if (a.st_mode != b.st_mode) {
        if (tr) debug::msg("impl->unixreg.st_mode %04x != %04x", static_cast<unsigned>(a.st_mode), static_cast<unsigned>(b.st_mode));
        return false;
    }
    if (file_name != other.file_name) {
        if (tr) debug::msg("file_name %s != %s", file_name.tostr(), other.file_name.tostr());
        return false;
    }
    if (full_file_path_name != other.full_file_path_name) {
        if (tr) debug::msg("full_file_path_name %s != %s", pathtext().tostr(), other.pathtext().tostr());
        return false;
    }
    // Outside delta mode the record lists play no part.
    if (!is_delta) return true;

    const dirreclist& mine = impl->reclist;
    const dirreclist& theirs = other.impl->reclist;
    // Lists of different lengths never match, even if the extra slots are empty.
    if (mine.size() != theirs.size()) {
        if (tr) debug::msg("unequal dirrec list sizes %ld != %ld", static_cast<long>(mine.size()), static_cast<long>(theirs.size()));
        return false;
    }
    // Differing time records may pass either when diff_equiv is set or when debug bit 0x8000000 of
    // xflag[13] is on.
    const bool times_tolerated = diff_equiv || (debug::xflag[13] & 0x8000000) != 0;
    for (int i = 0; i < mine.size(); ++i) {
        const dirrecref A = mine[i];
        const dirrecref B = theirs[i];
        if (A.isnull()) {
            // Nothing to look for: only a hole on both sides is equal.
            if (B.isnull()) continue;
            if (tr) debug::msg("dirrec[%ld] mismatch %p != %p", static_cast<long>(i), static_cast<const void*>(nullptr), static_cast<const void*>(B.operator->()));
            return false;
        }
        const int k = A->getkind();
        // Both slots point to the same record object, so no byte comparison is needed.
        if (B.isdefined() && A.operator->() == B.operator->()) continue;
        if (B.isnull()) {
            // A kind 26 record with no counterpart is ignored only under diff_equiv.
            if (diff_equiv && k == 26) continue;
            if (tr) debug::msg("dirrec[%ld] mismatch %p != %p", static_cast<long>(i), static_cast<const void*>(A.operator->()), static_cast<const void*>(nullptr));
            return false;
        }
        // Same bytes count as equal even if the kinds differ.
        if (A->layout() == B->layout()) continue;
        // Same kind at the same slot but different bytes: only the tolerated kinds, or time
        // records whose first and third values agree, may pass.
        if (B->getkind() == k) {
            if (tolerated_kind(k)) continue;
            if (is_time_kind(k) && times_tolerated && only_atimes_differ(other)) continue;
            if (tr) debug::msg("dirrec[%ld] same kind %d, different data", static_cast<long>(i), k);
            return false;
        }
        // The kinds differ at this slot, so the other list is searched for a record of A's kind
        // anywhere in it.
        const dirrecref found = other.impl->finddirrec(k);
        if (found.isnull()) {
            if (diff_equiv && k == 26) continue;
            if (tr) debug::msg("dirrec[%ld] kind %d not in other", static_cast<long>(i), k);
            return false;
        }
        if (A->layout() == found->layout()) continue;
        // A found record with different bytes passes only under diff_equiv, for kind 26 or an
        // ext_times record that passes only_atimes_differ.
        if (diff_equiv && (k == 26 || (k == dirrec_pack::ext_times::reckind && only_atimes_differ(other)))) continue;
        if (tr) debug::msg("dirrecs out of order and mismatch (kind %d)", k);
        return false;
    }
    return true;
}

// Equal when the first and third values from get_ext_times match on both sides, whatever the
// second value holds.
bool DIRELEM::only_atimes_differ(const DIRELEM& other) const {
    epoch_t c1 = 0, a1 = 0, c2 = 0, a2 = 0;
    unsigned f1 = 0, f2 = 0;
    get_ext_times(c1, a1, f1);
    other.get_ext_times(c2, a2, f2);
    return c1 == c2 && f1 == f2;
}

bool DIRELEM::same_device_as(const DIRELEM& other) const {
    // A non-Unix element counts as on the same device as anything.
    if (!is_unix_file()) return true;
    // The message is printed, but st_dev is still compared afterwards.
    if (!other.is_unix_file()) uwrapper::uprintf("Not unix other: %d %s\n", other.kind, other.pathtext().tostr());
    return impl->unixsp.st_dev == other.impl->unixsp.st_dev;
}

// ---- hashes ----------------------------------------------------------------------

hashcode DIRELEM::compute_metadata_hash(const ustring& prefix) const {
    char owner[64];
    // Owner, group and mode enter the hash as text, for example "(0,0,33188)" appended to the
    // prefixed path.
    snprintf(owner, sizeof owner, "(%u,%u,%u)", static_cast<unsigned>(impl->unixreg.st_uid),
             static_cast<unsigned>(impl->unixreg.st_gid), static_cast<unsigned>(impl->unixreg.st_mode));
    const ustring name = (prefix / pathtext()) + ustring(owner);
    // Only the low 32 bits of the size enter the hash, sign-extended: stored
    // hashes were made that way.
    const int64_t size = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nominalsize)));
    return hashcode(name, static_cast<int>(base_mtime), static_cast<unsigned long>(size), static_cast<char>(base_attr),
                    static_cast<char>(kind), filecache_extflags(), hashcode::empty);
}

void DIRELEM::set_hash(const hashcode& hash, bool set_metadataid_also) {
    // base_hash is set even when the metadata id below cannot be.
    base_hash = hash;
    if (!set_metadataid_also) return;
    // Without a metadata location the id is not set; the run is aborted only when an Out exists,
    // otherwise the call returns quietly.
    if (!metalocinfo) {
        if (Out != nullptr)
            Out->Abort("Attempted to assign hashcode '%s' to the MetadataId for '%s', but the MetadataLocation does not exist.",
                       hash.partialimage().tostr(), pathtext().tostr());
        return;
    }
    metalocinfo->setMetadataId(location_types::MetadataId(hash));
}

void DIRELEM::getdephashes(hashvect& hashes) const {
    hashes.clear();
    // The element's own hash always comes first, followed by the dependent hashes in record order.
    hashes.push_back(base_hash);
    const dirrecref r = impl->finddirrec(dirrec_pack::kind_dephash);
    if (r.isnull()) return;
    const dephash_dirrec* deps = dynamic_cast<const dephash_dirrec*>(r.operator->());
    // A record of the dephash kind that is not a dephash_dirrec adds nothing.
    if (deps == nullptr) return;
    const int n = deps->size();
    for (int i = 0; i < n; ++i) hashes.push_back(deps->elem(i));
}

// ---- directory sizes -------------------------------------------------------------

bool DIRELEM::get_dirsizes(fileoffset& layedoutsize, fileoffset& subtreedircount, fileoffset& subtreenondircount) const {
    // Zeroed first so a failed read leaves zeros; zeroed again after failure in case get wrote
    // some outputs.
    layedoutsize = subtreedircount = subtreenondircount = 0;
    if (!dirrec_pack::extra_dir_sizes(this).get(layedoutsize, subtreedircount, subtreenondircount)) {
        layedoutsize = subtreedircount = subtreenondircount = 0;
        return false;
    }
    return true;
}

void DIRELEM::set_dirsizes(fileoffset layedoutsize, fileoffset subtreedircount, fileoffset subtreenondircount) {
    dirrec_pack::extra_dir_sizes(this).set(layedoutsize, subtreedircount, subtreenondircount);
}

void DIRELEM::increment_dirsizes(fileoffset layedoutsize, fileoffset subtreedircount, fileoffset subtreenondircount) {
    // Totals are kept only on directories; for anything else the call does nothing.
    if (!is_directory()) return;
    fileoffset l = 0, d = 0, n = 0;
    get_dirsizes(l, d, n);
    set_dirsizes(l + layedoutsize, d + subtreedircount, n + subtreenondircount);
}

void DIRELEM::increment_dirsizes(const DIRELEM& childDE) {
    if (!is_directory()) return;
    // A non-directory child adds one to the non-directory count and nothing else.
    if (!childDE.is_directory()) {
        increment_dirsizes(0, 0, 1);
        return;
    }
    fileoffset l = 0, d = 0, n = 0;
    childDE.get_dirsizes(l, d, n);
    // A directory child passes on its own totals plus one for itself. Example: a child holding
    // (100, 2, 5) adds 100, 3 and 5.
    increment_dirsizes(l, d + 1, n);
}

// ---- derived records -------------------------------------------------------------

void DIRELEM::generate_dirrecs(unsigned char tkind, bool toserver) const {
    // The nominal size record is written only when it differs from the computed size.
    if (computedsize != nominalsize) dirrec_pack::nominal_size(this).set(nominalsize);
    // Kind 2 gets neither the special-file record nor the filesystem record; only kind 4 gets the
    // filesystem record.
    if (tkind != 2) {
        add_unixsp_dirrec(tkind);
        if (tkind == 4) add_filesystem_dirrec();
    }
    if (datalocinfo) dirrec_pack::location_info(this).set(*datalocinfo);
    // The metadata location is left out of records sent to the server.
    if (metalocinfo && !toserver) dirrec_pack::metalocation_info(this).set(metalocinfo);
}

void DIRELEM::add_unixsp_dirrec(unsigned char /*tkind*/) const {
    const UNIXSPDIRELEM& sp = impl->unixsp;
    // A special-file block with device, inode, link count and rdev all zero produces no record.
    if (sp.st_dev == 0u && sp.st_ino == 0u && sp.st_nlink == 0u && sp.st_rdev == 0u) return;
    dirrec_pack::unixspdirelem(this).set(sp);
}

void DIRELEM::add_filesystem_dirrec() const {
    dirrec_pack::filesystem_info(this).set(specificKind, _supportsADS, _supportsACLs);
}

// ---- source location -------------------------------------------------------------

void DIRELEM::set_location_source(const location& newloc, bool validate_location) {
    // The element keeps its own copy of newloc, held through location_sp.
    datalocinfo_source = location_sp(new location(newloc));
    if (validate_location && !newloc.is_consistent())
        debug::msg("DIRELEM::set_location not consistent '%s' loc:%s", pathtext().tostr(), newloc.image(false).tostr());
    // This message is logged on every call, whether or not validation ran.
    debug::msg("DIRELEM::set_location loc:%s new loc %s", newloc.image(false).tostr(),
               datalocinfo_source->image(false).tostr());
}
