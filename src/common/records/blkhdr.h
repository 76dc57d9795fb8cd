// Storage-server blocks: every block is 61440 bytes and opens with a
// 708-byte header, which names the block, links it to its parent and to the
// top of its tree with the acting users, and lays out the block's sections
// (user lists, statistics, texts, names, root hashes, and the free rest).
// The header travels as it lies in memory: little-endian, no gaps.
//
// A header read from outside is taken only when it is legal: its sections
// must lie within the block.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/containers/univtypes.h"
#include "common/files/hashcode.h"
#include "common/memory/safepool.h"
#include "common/records/authuser.h"
#include "common/records/blkname.h"
#include "common/records/blknumber.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/time/prectime.h"

// ---- sizes of the block format ----
constexpr uint32_t BLK_MAX_SIZE = 63488;
constexpr uint32_t BLK_DEFAULT_SPARE = 10240;
constexpr uint32_t BLK_DEFAULT_STATS = 800;
constexpr uint32_t BLK_DEFAULT_USERS = 64;
constexpr uint32_t BLK_DEFAULT_TEXT_RECS = 4;
constexpr uint32_t BLK_DEFAULT_TEXT_SIZE = 1024;
constexpr uint32_t BLK_DEFAULT_NAMES = 0;
constexpr uint32_t BLK_DEFAULT_HASHES = 0;
constexpr uint32_t BLK_DEFAULT_UL_DIV_BITS = 4;
constexpr uint32_t BLK_DEFAULT_NL_DIV_BITS = 6;
constexpr uint32_t BLK_DEFAULT_RHL_DIV_BITS = 1;
constexpr int BLK_RESERVED_SECTIONS = 4;

// Flag bits of a header.
constexpr uint32_t BLK_FLG_USED = 0x1;  // the block is in use

// Section selectors of getOffset and getSize.
enum BLK_SECTION_E {
    BLK_SECTION_NONE = 0,
    BLK_SECTION_NAME_LIST = 1,
    BLK_SECTION_BACKUP_LIST = 2,
    BLK_SECTION_USER_LIST = 3,
    BLK_SECTION_STAT_LIST = 4,
    BLK_SECTION_TEXT_LIST = 5,
    BLK_SECTION_BLOCK_LIST_USERS = 6,
    BLK_SECTION_BLOCK_LIST_NAMES = 7,
    BLK_SECTION_BLOCK_LIST_BACKUPS = 8,
    BLK_SECTION_HDR = 9,
};

// Where a section lies, from the start of the block.
struct BLK_SECTION_T {
    univuns offset;
    univuns size;
};

// A counter of the block (its children).
struct blkcntr {
    univuns64 cntr;
};

// A link to another block, with the user acting through it.
class blklink {
public:
    blklink() : location(hashcode::zero) {}
    // "location: %s,  %s" with the block's hash and the user's image, then
    // ",  credentials: %s" when the link carries credentials.
    ustring image() const;

    hashcode location;
    authuserStored user;
};

class blkhdr {
public:
    static constexpr uint32_t fixed_block_size = 61440;
    static constexpr uint32_t header_size = 708;
    static constexpr uint32_t start_of_block = 0x12ABCDEF;
    static constexpr uint32_t current_version = 4;
    // The SHA-1 of "unknown" and its terminating zero byte.
    static const hashcode unknownhash;

    // ---- construction ----
    // All zero.
    blkhdr() { clr(); }
    // A new header for a block in use, stamped now, with the sections of
    // these sizes laid out one after another behind it (the user block
    // list, users, texts and statistics always, the others when not 0) and
    // the rest of the block spare. `maxSpareSz` is not used. Sections that
    // do not fit into a block fail a verification and leave the header all
    // zero.
    blkhdr(uint32_t ulBlkListSz, uint32_t nlBlksSz, uint32_t rhlBlksSz, uint32_t usersSz, uint32_t statsSz,
           uint32_t textSz, uint32_t maxSpareSz, uint32_t nameSz, uint32_t hashSz);
    void clr();

    // ---- tests ----
    bool isEnabled() const { return (flags & BLK_FLG_USED) != 0; }
    // The magic, a known version, sizes within a block, a legal number, a
    // creation time, the three required sections present, and every
    // section ending within the block.
    bool isLegal() const;

    // ---- sections ----
    // Offset and size of the selected section; the header itself for
    // BLK_SECTION_HDR, 0 for an unknown selector.
    uint32_t getOffset(BLK_SECTION_E which) const;
    uint32_t getSize(BLK_SECTION_E which) const;

    // ---- the image ----
    // The 708 bytes to dest; false for a null dest.
    bool cpyto(char* dest) const;
    // The 708 bytes from buf, kept only when they form a legal header;
    // otherwise (and for a null buf) the header is cleared and false given.
    bool cpyfrom(const char* buf);

    // ---- changes ----
    // New name, stamped now, under a new parent.
    void rename(const blkname& bn, const blklink& link);
    // A new unique id: the hash of the time and a random number.
    void chgUnique();

    // ---- listing ----
    // "Block Header:" and one line per field; `form` is not used.
    void print(FILE* f, unsigned form) const;
    // The same lines to the trace log.
    void dump() const;

    univuns sob;
    univuns version;
    univuns hdrSize;
    univuns totalSize;
    univuns type;
    univuns flags;
    blknumber id;
    hashcode blkidHash;
    blkname name;
    prectime nameStamp;
    hashcode unique;
    blklink parent;
    blklink treetop;
    prectime createTime;
    blkcntr childCntr;
    BLK_SECTION_T ulBlkList;
    BLK_SECTION_T userList;
    BLK_SECTION_T statList;
    BLK_SECTION_T nlBlkList;
    BLK_SECTION_T nameList;
    BLK_SECTION_T rhlBlkList;
    BLK_SECTION_T roothashList;
    BLK_SECTION_T textList;
    BLK_SECTION_T reservedList[BLK_RESERVED_SECTIONS];
    BLK_SECTION_T spare;
    univuns hdrRsrv[64];

    PN_HEAP_ALLOC(blkhdr)

private:
    const BLK_SECTION_T* section(BLK_SECTION_E which) const;
    // The listing's lines; the hash label differs between print and dump.
    stringlist listing(const char* hashlabel) const;
};

static_assert(sizeof(BLK_SECTION_T) == 8 && sizeof(blkcntr) == 8, "header parts are packed");
static_assert(sizeof(blklink) == 80, "a block link is 80 bytes");
static_assert(sizeof(blkhdr) == blkhdr::header_size, "a block header is 708 bytes");
