// Extended request structures.
#include "common/records/msgxstruct.h"

#include <cstring>

#include "common/log/debug.h"

namespace {

// The NUL-terminated text of the window [off, off + size) of a buffer of
// buflen bytes at base; false when the window leaves the buffer or holds no
// NUL.
bool windowtext(const char* base, unsigned buflen, uint32_t off, uint32_t size, ustring& out) {
    // Adding in 64 bits keeps off + size from wrapping: off 0xFFFFFFF0 with size 0x20 would wrap
    // to 0x10 in 32 bits and pass the check.
    if (uint64_t{off} + size > buflen)
        return false;
    // strnlen reads at most size bytes, so a window without a NUL is never read past its end.
    const size_t n = strnlen(base + off, size);
    // n equal to size means no NUL lies inside the window; e.g. size 8 holding "abcdefgh" gives n
    // 8 and is refused.
    if (n >= size)
        return false;
    out = ustring(base + off, static_cast<int>(n));
    return true;
}

}  // namespace

// ---- records ------------------------------------------------------------------

ustring authid::image() const {
    // A fixed mask stands in for the credentials, so the image never carries them; authuser's own
    // image supplies the user part.
    const ustring user = ustring::sprintf("%s,  credentials: %s,  domainname: %s", authuser::image().tostr(), "*****",
                                          domainname.get().tostr());
    return ustring::sprintf("%s,  pathlevel: %d", user.tostr(), static_cast<int>(pathlevel));
}

ustring namelistrec::image() const {
    return ustring::sprintf("(flags: %#x)  name: %s,  location: %s", static_cast<unsigned>(flags),
                            name.nm2str().tostr(), location.image().tostr());
}

// ---- MSGX_HDR_T -----------------------------------------------------------------

bool MSGX_HDR_T::setBlkname(const blktraj& traj, unsigned bufsize) {
    // The 4 extra bytes are zeroed below and give getBlkname the NUL it needs; the sum is taken in
    // 64 bits so a very long path cannot wrap the size check.
    const uint64_t len = uint64_t(traj.path.length()) + 4;
    // Example: bufsize 200 and a 20-byte path give len 24; 24 + 140 = 164 fits, so the text goes
    // at offset 176, filling the last 24 bytes of the buffer.
    if (bufsize < len + structsize) {
        debug::error("MSGX_HDR_T::setBlkname  Insufficent space allocated to append blkname  (bufsize %u  len %lu)",
                     bufsize, static_cast<unsigned long>(len));
        return false;
    }
    trajsz = static_cast<uint32_t>(len);
    // The path sits at the end of the buffer, so the bytes between the structure and it stay free
    // for a derivation's own variable part.
    blknmoffst = static_cast<uint32_t>(bufsize - len);
    trajlevel = traj.curlevel;
    char* at = base() + blknmoffst;
    // Zeroing before the copy leaves at least 4 NULs after the text.
    std::memset(at, 0, static_cast<size_t>(len));
    std::memcpy(at, traj.path.tostr().tostr(), static_cast<size_t>(traj.path.length()));
    return true;
}

ustring MSGX_HDR_T::getBlkname(unsigned buflen) const {
    ustring out;
    // A zero offset or size means no path was set: empty, with no trace error.
    if (blknmoffst == 0 || trajsz == 0)
        return out;
    if (!windowtext(base(), buflen, blknmoffst, trajsz, out)) {
        debug::error("MSGX_HDR_T::getBlkname  no block path within the request  (offset %u  size %u  buffer %u)",
                     static_cast<unsigned>(blknmoffst), static_cast<unsigned>(trajsz), buflen);
        return ustring();
    }
    return out;
}

void MSGX_HDR_T::dump(unsigned buflen) const {
    debug::msg("MSGX_HDR_T:");
    debug::msg("version:    %d", static_cast<int>(version));
    debug::msg("mode:       %d", static_cast<int>(mode));
    debug::msg("auth:       %s", auth.image().tostr());
    debug::msg("blknmoffst: %d", static_cast<int>(blknmoffst));
    debug::msg("subcmd:     %d", static_cast<int>(subcmd));
    debug::msg("trajsz:     %d", static_cast<int>(trajsz));
    debug::msg("trajlevel:  %d", static_cast<int>(trajlevel));
    debug::msg("operation:  %d", static_cast<int>(operation));
    // buflen bounds the path read, so a dump of a malformed request prints an empty path instead
    // of reading outside it.
    const ustring path = getBlkname(buflen);
    debug::msg("blkpath:    %s  (length: %d)", path.tostr(), path.bytelength());
}

// ---- derivations -----------------------------------------------------------------

void MSGX_MODHDR_T::dump(unsigned buflen) const {
    MSGX_HDR_T::dump(buflen);
    debug::msg("MSGX_MODHDR_T:");
    debug::msg("action:     %d", static_cast<int>(action));
}

void MSGX_NR_T::dump(unsigned buflen) const {
    MSGX_MODHDR_T::dump(buflen);
    debug::msg("MSGX_NR_T:");
    debug::msg("elem:        %s", elem.image().tostr());
}

void MSGX_MOVE_T::setDestination(const blkpath& dest) {
    const uint32_t len = static_cast<uint32_t>(dest.length()) + 4;
    destsz = len;
    // structsize here is MSGX_MOVE_T's 672: the destination lies right after the whole structure,
    // and destsz then fixes where setStatistics puts the list.
    char* at = base() + structsize;
    std::memset(at, 0, len);
    std::memcpy(at, dest.tostr().tostr(), static_cast<size_t>(dest.length()));
}

blkpath MSGX_MOVE_T::getDestination(unsigned buflen) const {
    if (destsz == 0)
        return blkpath();
    ustring text;
    // The same window check as the block path: the text must lie within buflen and end in a NUL
    // within destsz bytes.
    if (!windowtext(base(), buflen, structsize, destsz, text)) {
        debug::error("MSGX_MOVE_T::getDestination  no destination within the request  (size %u  buffer %u)",
                     static_cast<unsigned>(destsz), buflen);
        return blkpath();
    }
    return blkpath(text);
}

void MSGX_MOVE_T::setStatistics(const statlist& stats) {
    // The list's offset is structsize + destsz, so setDestination must run first or the list lands
    // where the destination will go.
    statsz = stats.size();
    if (statsz != 0)
        stats.cpyto(base() + structsize + destsz);
}

statlist MSGX_MOVE_T::getStatistics(unsigned buflen) const {
    if (statsz == 0) {
        debug::error("MSGX_MOVE_T::getStatistics  Failed to retrieve stats!");
        return statlist();
    }
    // Summed in 64 bits so a destsz from the wire near 2^32 cannot wrap; e.g. destsz 28 and statsz
    // 100 need buflen of at least 800.
    const uint64_t at = uint64_t{structsize} + destsz;
    if (at + statsz > buflen) {
        debug::error("MSGX_MOVE_T::getStatistics  statistics outside the request  (offset %lu  size %u  buffer %u)",
                     static_cast<unsigned long>(at), static_cast<unsigned>(statsz), buflen);
        return statlist();
    }
    // The list is built only over bytes inside the buffer; isdefined says whether they form a
    // legal statistics list, and an undefined list is still returned.
    statlist stats(base() + at, statsz);
    if (!stats.isdefined())
        debug::error("MSGX_MOVE_T::getStatistics  Failed to retrieve stats!");
    return stats;
}

void MSGX_MOVE_T::dump(unsigned buflen) const {
    MSGX_NR_T::dump(buflen);
    debug::msg("MSGX_MOVE_T:");
    debug::msg("oldchild:    %s", oldchild.image().tostr());
    debug::msg("newchild:    %s", newchild.image().tostr());
    debug::msg("origAuth:    %s", origAuth.image().tostr());
    debug::msg("mvmode:      %d", static_cast<int>(mvmode));
    // The link's own image shows the credentials' hash; the dump masks it.
    ustring link = ustring::sprintf("location: %s,  %s", revLink.location.image().tostr(),
                                    revLink.user.image().tostr());
    // The masking phrase appears only when the credential hash is non-zero.
    if (revLink.user.cred != hashcode::zero)
        link += ",  credentials: *****";
    debug::msg("revLink:     %s", link.tostr());
    debug::msg("destsz:      %d", static_cast<int>(destsz));
    debug::msg("statsz:      %d", static_cast<int>(statsz));
}

void MSGX_LIST_REQ_T::setList(const listbase& list) { list.cpyto(base() + structsize); }

listbase MSGX_LIST_REQ_T::getList(unsigned buflen) const {
    // A buffer shorter than the structure would make buflen - structsize wrap, so it is refused
    // first.
    if (buflen < structsize) {
        debug::error("MSGX_LIST_REQ_T::getList  request of %u bytes holds no list", buflen);
        return listbase();
    }
    // The list may use every byte after the structure; listbase judges its own legality within
    // that length.
    listbase list(base() + structsize, buflen - structsize);
    if (!list.isdefined())
        debug::error("MSGX_LIST_REQ_T::getList  no legal list within the request");
    return list;
}

void MSGX_LIST_REQ_T::dump(unsigned buflen) const {
    MSGX_HDR_T::dump(buflen);
    debug::msg("MSGX_LIST_REQ_T:");
    debug::msg("range:      %s", range.image().tostr());
}
