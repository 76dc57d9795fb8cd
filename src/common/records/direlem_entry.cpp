// Directory elements: readers and patchers of one packed listing entry,
// working on the header fields in place without an element.
//
// Header fields used, from the entry's start (newer header / older one):
//    0  hash (20)                  hash
//   20  entry length (u16)         part of mtime
//   22  record count (u8)          part of mtime
//   23  0xfe or 0xff (u8)          part of mtime
//   24  mtime (u32)                size (u32; 0xffffffff: s64 at 30)
//   28  attribute bits (u8)        attribute bits
//   29  name length (u8)           name length
//   30  size (s64)                 the s64 size when the u32 one says so
// An entry has the newer header when at least 38 bytes remain and byte 23
// is 0xfe or 0xff, as the element reader decides.
//
// Entries may come from outside: every position is checked against the
// buffer in 64 bits before a byte is read, and pointers are handed out only
// into bytes that lie whole and in one piece in the buffer.
#include <zlib.h>

#include <cstdint>

#include "common/log/debug.h"
#include "common/records/direlem.h"

namespace {

constexpr int64_t newhdr = 38;
constexpr int64_t oldhdr = 30;
constexpr int64_t hashsize = static_cast<int64_t>(sizeof(hashcode));
constexpr int kind_dephash = 5;

bool hashes_traced() { return (debug::xflag[19] & 0x4) != 0; }

uint32_t le(const fileref& b, int64_t at, int n) {
    unsigned char bytes[4] = {};
    b.getslice(static_cast<int>(at), n, bytes);
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | bytes[i];
    return v;
}

// What the fixed header of the entry at `off` says.
struct entryhead {
    bool newer = false;
    int64_t start = 0;
    int64_t total = 0;     // the buffer's size
    int64_t totallen = 0;  // newer header
    unsigned reccount = 0;
    uint32_t smallsize = 0;  // older header (bytes 24 to 27)
    unsigned attr = 0;
    unsigned namelen = 0;

    // The end of what may be read for the entry: its declared end, within
    // the buffer.
    int64_t limit() const { return newer && start + totallen < total ? start + totallen : total; }
};

// False when no header can be read at `off`, or a newer one declares a
// length below its own size.
bool readhead(const fileref& b, int64_t off, entryhead& h) {
    h.total = b.size();
    h.start = off;
    if (off < 0 || h.total - off < oldhdr) return false;
    h.newer = h.total - off >= newhdr && (le(b, off + 23, 1) & 0xfe) == 0xfe;
    h.attr = le(b, off + 28, 1);
    h.namelen = le(b, off + 29, 1);
    h.smallsize = le(b, off + 24, 4);
    if (!h.newer) return true;
    h.totallen = le(b, off + 20, 2);
    h.reccount = le(b, off + 22, 1);
    return h.totallen >= newhdr;
}

// The attribute block's length at `p` (kind byte and length included);
// -1 when its length bytes do not lie before `limit`.
int64_t blocklength(const fileref& b, int64_t p, int64_t limit) {
    if (p + 2 > limit) return -1;
    const uint32_t l = le(b, p + 1, 1);
    if (l != 0xff) return 2 + static_cast<int64_t>(l);
    if (p + 6 > limit) return -1;
    return 6 + static_cast<int64_t>(le(b, p + 2, 4));
}

// A pointer to the 20 bytes at `at` when they lie whole and in one piece in
// `b`, else null.
const hashcode* hashat(const fileref& b, int64_t at) {
    if (at < 0 || at + hashsize > b.size()) return nullptr;
    if (b.sizecontig(static_cast<int>(at)) < hashsize || b.start() == nullptr) return nullptr;
    return reinterpret_cast<const hashcode*>(b.start() + at);
}

}  // namespace

// ---- readers ---------------------------------------------------------------------

int32_t DIRELEM::get_direlem_size(const fileref& buffer, int32_t off) {
    entryhead h;
    if (!readhead(buffer, off, h)) return -1;
    if (h.newer) return static_cast<int32_t>(h.totallen);
    int64_t length = oldhdr + h.namelen + (h.smallsize == 0xffffffffu ? 8 : 0);
    if ((h.attr & attr_extended) != 0) {
        const int64_t block = blocklength(buffer, h.start + length, h.total);
        if (block < 0) return -1;
        length += block;
    }
    return length <= INT32_MAX ? static_cast<int32_t>(length) : -1;
}

int32_t DIRELEM::get_direlem_size(const fileref& buffer, int32_t off, uint8_t& hashcount) {
    hashcount = static_cast<uint8_t>(get_dephash_count(buffer, off) + 1);
    return get_direlem_size(buffer, off);
}

int32_t DIRELEM::get_dirrecs_off(const fileref& buffer, int32_t off) {
    entryhead h;
    if (!readhead(buffer, off, h) || !h.newer || h.reccount == 0) return -1;
    int64_t p = h.start + newhdr + h.namelen;
    if ((h.attr & attr_extended) != 0) {
        const int64_t block = blocklength(buffer, p, h.limit());
        if (block < 0) return -1;
        p += block;
    }
    return p <= h.limit() ? static_cast<int32_t>(p) : -1;
}

uint8_t DIRELEM::get_dephash_count(const fileref& buffer, int32_t off) {
    const int64_t p = get_dirrecs_off(buffer, off);
    if (p < 0) return 0;
    entryhead h;
    readhead(buffer, off, h);
    if (p + 3 > h.limit() || le(buffer, p + 2, 1) != kind_dephash) return 0;
    const int64_t recsize = le(buffer, p, 2);
    if (p + 3 + recsize > h.limit() || recsize % hashsize != 0) {
        debug::error("DIRELEM::get_dephash_count(): hash record of %ld bytes at %ld is malformed",
                     static_cast<long>(recsize), static_cast<long>(p));
        return 0;
    }
    return static_cast<uint8_t>(recsize / hashsize);
}

int32_t DIRELEM::get_hash_off(const fileref& buffer, int32_t off, int32_t index) {
    const int64_t size = buffer.size();
    if (index < 0 || off < 0) return -1;
    if (index == 0) return static_cast<int64_t>(off) + hashsize <= size ? off : -1;
    const int64_t p = get_dirrecs_off(buffer, off);
    if (hashes_traced()) debug::msg("DIRELEM::get_hash_off(): The number %d sub-hash front offset %ld", index, static_cast<long>(p));
    int64_t answer = -1;
    if (off < p) {
        answer = p + 3 + hashsize * (index - 1);
        if (answer + hashsize > size) answer = -1;
    }
    if (hashes_traced()) debug::msg("DIRELEM::get_hash_off(): The number %d real sub-hash offset %ld", index, static_cast<long>(answer));
    return static_cast<int32_t>(answer);
}

const hashcode& DIRELEM::get_hash_ref(const fileref& data, int32_t offset) {
    const hashcode* h = hashat(data, offset);
    if (h != nullptr) return *h;
    debug::error("DIRELEM::get_hash_ref(): no hash at %d of %d bytes", offset, data.size());
    return hashcode::zero;
}

const hashcode* DIRELEM::get_hash_ref(const fileref& data, int32_t offset, uint8_t hashindex) {
    if (hashindex == 0) return hashat(data, offset);
    const int64_t p = get_dirrecs_off(data, offset);
    if (p < 0 || p + 3 > data.size() || le(data, p + 2, 1) != kind_dephash) return nullptr;
    return hashat(data, p + 3 + hashsize * (hashindex - 1));
}

int32_t DIRELEM::get_directory_chunker_v(const fileref& data, int32_t offset) {
    const int64_t remaining = static_cast<int64_t>(data.size()) - offset;
    if (offset < 0 || remaining < 0) {
        debug::error("DIRELEM::get_directory_chunker_v(): position %d outside %d bytes", offset, data.size());
        return 0;
    }
    if (remaining >= hashsize) {
        hashcode h;
        data.getslice(offset, static_cast<int>(hashsize), h.data);
        if (h != hashcode::zero) return static_cast<int32_t>(h[0]);
    }
    // Entries without content (directories) carry the zero hash: their
    // header and name decide instead, as far as they lie in the buffer.
    int64_t crc_length = remaining >= newhdr ? newhdr + le(data, offset + 29, 1) : remaining;
    if (crc_length > remaining) crc_length = remaining;
    unsigned char bytes[newhdr + 255];
    if (crc_length > 0) data.getslice(offset, static_cast<int>(crc_length), bytes);
    return static_cast<int32_t>(crc32(0L, bytes, static_cast<uInt>(crc_length)));
}

// ---- patchers --------------------------------------------------------------------

fileoffset DIRELEM::patch_size(fileoffset newsize, fileref& listing, fileoffset off, bool newdir) {
    entryhead h;
    if (!readhead(listing, static_cast<int64_t>(off), h)) {
        debug::error("DIRELEM::patch_size(): no entry at %ld of %d bytes", static_cast<long>(off), listing.size());
        return 0;
    }
    const int at = static_cast<int>(static_cast<int64_t>(off));
    const int64_t wanted = newsize;
    if (newdir) {
        const bool newer = h.newer;
        debug::verify(newer, "(b.dirkind & 0xFE) == 0xFE", __FILE__, __LINE__);
        if (!newer) return 0;
        univint64 old;
        listing.getslice(at + 30, static_cast<int>(sizeof old), &old);
        const univint64 now(wanted);
        listing.setslice(at + 30, static_cast<int>(sizeof now), &now);
        return wanted - static_cast<int64_t>(old);
    }
    debug::verify(false, "false", __FILE__, __LINE__);
    if (h.smallsize == 0xffffffffu) {
        if (h.total - h.start < newhdr) return 0;
        univint64 old;
        listing.getslice(at + 30, static_cast<int>(sizeof old), &old);
        const univint64 now(wanted);
        listing.setslice(at + 30, static_cast<int>(sizeof now), &now);
        return wanted - static_cast<int64_t>(old);
    }
    const univuns now(static_cast<uint32_t>(wanted));
    listing.setslice(at + 24, static_cast<int>(sizeof now), &now);
    return wanted - static_cast<int64_t>(h.smallsize);
}

void DIRELEM::patch_is_atomic(fileref& listing, fileoffset offset) {
    entryhead h;
    const bool newer = readhead(listing, static_cast<int64_t>(offset), h) && h.newer;
    debug::verify(newer, "(b.dirkind & 0xFE) == 0xFE", __FILE__, __LINE__);
    if (!newer) return;
    const int at = static_cast<int>(static_cast<int64_t>(offset)) + 23;
    const unsigned char dirkind = static_cast<unsigned char>(le(listing, at, 1) | 1);
    listing.setslice(at, 1, &dirkind);
}

void DIRELEM::patch_internal(fileref& listing, fileoffset offset) {
    const int64_t at = static_cast<int64_t>(offset) + 28;
    if (static_cast<int64_t>(offset) < 0 || at + 1 > listing.size()) {
        debug::error("DIRELEM::patch_internal(): no entry at %ld of %d bytes", static_cast<long>(offset),
                     listing.size());
        return;
    }
    const unsigned char attr = static_cast<unsigned char>(le(listing, at, 1) | attr_internal);
    listing.setslice(static_cast<int>(at), 1, &attr);
}
