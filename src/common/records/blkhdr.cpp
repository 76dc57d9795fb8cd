// Block headers.
#include "common/records/blkhdr.h"

#include <openssl/rand.h>

#include <cstring>

#include "common/log/debug.h"
#include "common/time/datetime.h"

namespace {

// SHA-1 of "unknown" and its zero byte, written out so that the constant
// needs no hashing while static objects are built.
const unsigned char unknowndigest[20] = {0x04, 0x85, 0x20, 0xe9, 0x00, 0xa4, 0xdc, 0xe3, 0xb4, 0x6a,
                                         0xa5, 0x72, 0xbf, 0x6a, 0xe2, 0xa2, 0x0d, 0xc1, 0x8c, 0x5a};

hashcode fromdigest(const unsigned char (&d)[20]) {
    // Copies the 20 bytes straight into the hash, so no hashing runs during static initialisation.
    hashcode h;
    std::memcpy(h.data, d, sizeof d);
    return h;
}

// A header from outside may carry any stamp; one that forms no date is
// listed as such instead of ending the listing.
ustring stampimage(const prectime& t) {
    try {
        return t.dtstr();
    } catch (datetimeerror) {
        return ustring("IllegalValue");
    }
}

}  // namespace

// This is built once from the digest table when static objects are initialised.
const hashcode blkhdr::unknownhash = fromdigest(unknowndigest);

ustring blklink::image() const {
    ustring s = ustring::sprintf("location: %s,  %s", location.image().tostr(), user.image().tostr());
    // A zero credentials hash means the link carries none, and the field is then left out.
    if (user.cred != hashcode::zero)
        s = ustring::sprintf("%s,  credentials: %s", s.tostr(), user.cred.image().tostr());
    return s;
}

// Also zeroes reservedList and hdrRsrv, which nothing here sets later, so they stay zero in every
// header built by the constructor.
void blkhdr::clr() { std::memset(static_cast<void*>(this), 0, sizeof(blkhdr)); }

blkhdr::blkhdr(uint32_t ulBlkListSz, uint32_t nlBlksSz, uint32_t rhlBlksSz, uint32_t usersSz, uint32_t statsSz,
               uint32_t textSz, uint32_t maxSpareSz, uint32_t nameSz, uint32_t hashSz) {
    (void)maxSpareSz;
    // Clearing first means an early return below leaves a header that is all zero.
    clr();
    // Summed in 64 bits, so that huge sizes cannot wrap into a small total.
    const uint64_t used = uint64_t{header_size} + ulBlkListSz + nlBlksSz + rhlBlksSz + usersSz + statsSz + textSz +
                          nameSz + hashSz;
    // The comparison is strict: sections filling the block exactly (708 + 60732 = 61440) fail, so
    // a header that passes always leaves at least one spare byte.
    const bool fits = used < fixed_block_size;
    debug::verify(fits, "szused < (int) fixed_block_size", __FILE__, __LINE__);
    if (!fits)
        return;

    sob = start_of_block;
    version = current_version;
    hdrSize = header_size;
    type = 0;
    flags = BLK_FLG_USED;
    totalSize = fixed_block_size;
    createTime = prectime::now();
    chgUnique();

    // Sections are packed one after another from offset 708, in the order of the calls below
    // rather than in selector order. For example, ulBlkList 100, nlBlkList 0 and users 64 put
    // ulBlkList at 708, leave nlBlkList at 0/0 from clr, and put userList at 808. A section placed
    // with always set but given size 0 gets an offset yet fails isLegal's non-zero size test.
    uint32_t at = header_size;
    auto place = [&at](BLK_SECTION_T& s, uint32_t size, bool always) {
        if (size == 0 && !always)
            return;
        s.offset = at;
        s.size = size;
        at += size;
    };
    place(ulBlkList, ulBlkListSz, true);
    place(nlBlkList, nlBlksSz, false);
    place(rhlBlkList, rhlBlksSz, false);
    place(userList, usersSz, true);
    place(textList, textSz, true);
    place(statList, statsSz, true);
    place(nameList, nameSz, false);
    place(roothashList, hashSz, false);
    spare.offset = at;
    // Everything from the end of the last section to 61440 is spare; the fit test above keeps this
    // above 0.
    spare.size = fixed_block_size - at;
}

bool blkhdr::isLegal() const {
    // Older versions are accepted; only versions newer than the current one are refused.
    if (sob != start_of_block || version > current_version)
        return false;
    // hdrSize and totalSize only need to lie within the block; neither has to equal 708 or 61440.
    if (hdrSize == 0 || hdrSize > fixed_block_size || totalSize == 0 || totalSize > fixed_block_size)
        return false;
    if (!id.isLegal() || createTime == 0)
        return false;
    // An offset of 0 would place the section on the header itself, so these three sections need a
    // non-zero offset as well as a non-zero size.
    for (const BLK_SECTION_T* s : {&userList, &statList, &ulBlkList})
        if (s->offset == 0 || s->size == 0)
            return false;
    // In 64 bits: a section whose end wraps past 2^32 does not lie in the
    // block.
    for (const BLK_SECTION_T* s :
         {&userList, &statList, &ulBlkList, &nlBlkList, &rhlBlkList, &nameList, &roothashList, &textList})
        if (uint64_t{s->offset} + s->size > fixed_block_size)
            return false;
    return true;
}

const BLK_SECTION_T* blkhdr::section(BLK_SECTION_E which) const {
    // BLK_SECTION_NONE, BLK_SECTION_HDR and unknown values give null.
    switch (which) {
    case BLK_SECTION_NAME_LIST: return &nameList;
    case BLK_SECTION_BACKUP_LIST: return &roothashList;
    case BLK_SECTION_USER_LIST: return &userList;
    case BLK_SECTION_STAT_LIST: return &statList;
    case BLK_SECTION_TEXT_LIST: return &textList;
    case BLK_SECTION_BLOCK_LIST_USERS: return &ulBlkList;
    case BLK_SECTION_BLOCK_LIST_NAMES: return &nlBlkList;
    case BLK_SECTION_BLOCK_LIST_BACKUPS: return &rhlBlkList;
    default: return nullptr;
    }
}

uint32_t blkhdr::getOffset(BLK_SECTION_E which) const {
    // The header is handled before section(), which has no entry for it and would give 0.
    if (which == BLK_SECTION_HDR)
        return 0;
    const BLK_SECTION_T* s = section(which);
    return s == nullptr ? 0u : uint32_t{s->offset};
}

uint32_t blkhdr::getSize(BLK_SECTION_E which) const {
    if (which == BLK_SECTION_HDR)
        return header_size;
    const BLK_SECTION_T* s = section(which);
    return s == nullptr ? 0u : uint32_t{s->size};
}

bool blkhdr::cpyto(char* dest) const {
    if (dest == nullptr)
        return false;
    // dest must hold 708 bytes; the copy is the object's memory image, which the static_asserts
    // fix at 708 bytes with no gaps.
    std::memcpy(dest, static_cast<const void*>(this), header_size);
    return true;
}

bool blkhdr::cpyfrom(const char* buf) {
    if (buf == nullptr) {
        clr();
        return false;
    }
    std::memcpy(static_cast<void*>(this), buf, header_size);
    // On an illegal image the header is cleared, so the caller never keeps a header that failed
    // the checks.
    if (isLegal())
        return true;
    clr();
    return false;
}

void blkhdr::rename(const blkname& bn, const blklink& link) {
    name = bn;
    // The unique id and the creation time are left unchanged; only the name, its stamp and the
    // parent change.
    nameStamp = prectime::now();
    parent = link;
}

void blkhdr::chgUnique() {
    // From OpenSSL's generator: rand() is unseeded, so every process would
    // draw the same values.
    unsigned int r = 0;
    // When RAND_bytes fails, r stays 0 and the error is logged; the id then differs from others
    // only through the time.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1 && DB != nullptr)
        DB->error("blkhdr::chgUnique  no random bytes");
    const ustring text = ustring::sprintf("unique id %lx %x", static_cast<long>(posixtime::now()), r);
    unique = hashcode(text.tostr(), static_cast<unsigned long>(text.bytelength()));
}

stringlist blkhdr::listing(const char* hashlabel) const {
    stringlist out;
    auto field = [&out](const char* label, const ustring& value) {
        // Labels get a ':' and are padded to 20 columns, so the values line up.
        out.push_back(ustring::sprintf("  %-20s%s", (ustring(label) + ":").tostr(), value.tostr()));
    };
    auto hex = [](uint32_t v) { return ustring::sprintf("%#x", v); };
    auto hexdec = [](uint32_t v) { return ustring::sprintf("%#x\t(%d)", v, static_cast<int>(v)); };
    auto sect = [&out](const ustring& label, const BLK_SECTION_T& s) {
        out.push_back(ustring::sprintf("  %-20s%d\t\t%s\t%d", (label + "Offset:").tostr(),
                                       static_cast<int>(s.offset), (label + "Size:").tostr(),
                                       static_cast<int>(s.size)));
    };

    out.push_back(ustring("Block Header:"));
    field("sob", hex(sob));
    field("version", hex(version));
    field("hdrSize", hexdec(hdrSize));
    field("totalSize", hexdec(totalSize));
    field("type", hex(type));
    field("flags", hex(flags));
    field("id", id.image());
    field(hashlabel, blkidHash.image());
    field("blkname", name.nm2str());
    field("blknameStamp", stampimage(nameStamp));
    field("unique id", unique.image());
    field("parent", parent.image());
    field("treetop", treetop.image());
    field("createTime", createTime.hexstr());
    field("childCntr", ustring::sprintf("%lu", static_cast<unsigned long>(childCntr.cntr)));
    sect(ustring("ulBlkList"), ulBlkList);
    sect(ustring("nlBlkList"), nlBlkList);
    sect(ustring("rhlBlkList"), rhlBlkList);
    sect(ustring("userList"), userList);
    sect(ustring("textList"), textList);
    sect(ustring("statList"), statList);
    sect(ustring("nameList"), nameList);
    sect(ustring("hashList"), roothashList);
    // Reserved sections are listed even though the constructor always leaves them zero.
    for (int i = 0; i < BLK_RESERVED_SECTIONS; ++i)
        out.push_back(ustring::sprintf("  %-20s%d\t\t%s\t%d", ustring::sprintf("ReservedOffset[%d]:", i).tostr(),
                                       static_cast<int>(reservedList[i].offset),
                                       ustring::sprintf("ReservedSize[%d]:", i).tostr(),
                                       static_cast<int>(reservedList[i].size)));
    out.push_back(ustring::sprintf("  SpareOffset:        %u\t\tSpareSize:\t%u", static_cast<unsigned>(spare.offset),
                                   static_cast<unsigned>(spare.size)));
    return out;
}

void blkhdr::print(FILE* f, unsigned form) const {
    (void)form;
    // The hash label differs from the one dump uses ("blkidHash").
    stringlist lines = listing("blkidHash hash");
    for (int i = 0; i < lines.size(); ++i)
        fprintf(f, "%s\n", lines[static_cast<size_t>(i)].tostr());
}

void blkhdr::dump() const {
    // With no trace log set, the listing is not even built.
    if (DB == nullptr)
        return;
    stringlist lines = listing("blkidHash");
    for (int i = 0; i < lines.size(); ++i)
        DB->msg("%s", lines[static_cast<size_t>(i)].tostr());
}
