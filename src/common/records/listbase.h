// Fixed-record lists: the form in which the storage server exchanges its
// tables (names, backups, accesses, statistics, texts, block lists,
// domains). A list image is a 64-byte header (LIST_HDR_T) followed by
// `recMax` slots of `recSize` bytes; each slot begins with a listrec whose
// flag bit LIST_FLG_USED says whether it holds a record, and the header's
// `recCnt` counts the used slots.
//
// `listbase` owns (or, after map(const char*), borrows) the bytes of one
// list and keeps `recCnt` equal to the number of used slots through every
// change. An image from outside is adopted only after the legality test;
// the overloads that take the image's length also check the list fits in
// it. Operations report failure by false after a trace error.
//
// Threads: an object REQUIRES external synchronization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/containers/univtypes.h"
#include "common/files/fileref.h"
#include "common/records/blkname.h"
#include "common/storage/tbackuptype.h"
#include "common/storage/tretentiontype.h"
#include "common/strings/ustring.h"

// ---- constants ----------------------------------------------------------------
constexpr uint32_t LIST_SOL = 0xA1B2C3D4;
constexpr uint32_t LIST_MAX_SIZE = 65536;
constexpr uint32_t LIST_REC_NOT_FOUND = 0xFFFFFFFF;
constexpr uint32_t LIST_SET_EXCLUDED = 0;
constexpr uint32_t LIST_SET_INCLUDED = 1;

enum LIST_TYPE_E : uint32_t {
    LIST_TYPE_NONE = 0,
    LIST_TYPE_NAME = 1,
    LIST_TYPE_BACKUP = 2,  // the root-hash list
    LIST_TYPE_ACCESS = 3,
    LIST_TYPE_STAT = 4,
    LIST_TYPE_TEXT = 5,
    LIST_TYPE_BLKL_BACKUP = 6,
    LIST_TYPE_BLKL_NAME = 7,
    LIST_TYPE_BLKL_ACCESS = 8,
    LIST_TYPE_DOMAIN = 9,
    LIST_TYPE_LIMIT = 10,
};

// Flag bits of a record.
constexpr uint32_t LIST_FLG_USED = 0x1;
constexpr uint32_t LIST_FLG_MOVING = 0x2;
constexpr uint32_t LIST_FLG_FIXED = 0x4;
constexpr uint32_t LIST_FLG_SPLIT_COPY = 0x8;
constexpr uint32_t LIST_FLG_PARTIAL = 0x10;
constexpr uint32_t LIST_FLG_CURRENT_MONTH = 0x20;
constexpr uint32_t LIST_FLG_PUBLIC = 0x40;
constexpr uint32_t LIST_FLG_INCOMPLETE = 0x80;
constexpr uint32_t LIST_FLG_MACHINE = 0x100;
constexpr uint32_t LIST_FLG_DIRECTORY = 0x200;
// Backup (root-hash) lists.
constexpr uint32_t LIST_FLG_RHL_DEL = 0x10000;
constexpr uint32_t LIST_FLG_RHL_DEL_SECURE = 0x20000;
constexpr uint32_t LIST_FLG_RHL_DEL_LOCKED = 0x40000;
constexpr uint32_t LIST_FLG_RHL_DAILY_RET = 0x100000;
constexpr uint32_t LIST_FLG_RHL_WEEKLY_RET = 0x200000;
constexpr uint32_t LIST_FLG_RHL_MONTHLY_RET = 0x400000;
constexpr uint32_t LIST_FLG_RHL_YEARLY_RET = 0x800000;
constexpr uint32_t LIST_FLG_RHL_ALL_RET = 0xF00000;
constexpr uint32_t LIST_FLG_RHL_USES_FLAGSC = 0x1000000;
// User block lists.
constexpr uint32_t LIST_FLG_ULR_EXTERNAL = 0x10000;
// Masks and sets.
constexpr uint32_t LIST_FLG_MASK_SERVER = 0xFFFFF;      // bits the server owns
constexpr uint32_t LIST_FLG_MASK_CLIENT = 0xFFF00000;   // bits the client owns
constexpr uint32_t LIST_FLG_MASK_MOVING = 0xFFFFFFFD;
constexpr uint32_t LIST_FLG_MASK_REMOVE = 0xFFFFFFFC;
constexpr uint32_t LIST_FLG_MASK_ESSENTIAL = 0x8;
constexpr uint32_t LIST_FLG_SET_FIXED = 0x5;
constexpr uint32_t LIST_FLG_SET_SYSTEM = 0xD;

// Operations of flagOp.
constexpr unsigned LIST_FLG_OP_AND = 0;
constexpr unsigned LIST_FLG_OP_OR = 1;
constexpr unsigned LIST_FLG_OP_SET = 2;

// Print forms.
enum LIST_FORM_E : unsigned {
    LIST_FORM_PLAIN = 0,
    LIST_FORM_HTML = 1,
    LIST_FORM_XML = 2,
    LIST_FORM_XMLDOC = 3,
    LIST_FORM_DUMP = 4,
    LIST_FORM_STD = 5,
    LIST_FORM_FLAGS = 6,
    LIST_FORM_WEBBROWSER = 7,
    LIST_FORM_DUMPACNT = 8,
    LIST_FORM_LIMIT = 9,
};

// ---- records ----------------------------------------------------------------------
class LIST_HDR_T {
public:
    univuns sol;
    univuns version;
    univuns hdrSize;
    univuns recSize;
    univuns recMax;
    univuns recCnt;
    univuns type;
    univuns depth;
    univuns64 timeStart;
    univuns64 timeEnd;
    univuns masterLabelnum;
    univuns rsrv[3];
};

// The head of every record.
class listrec {
public:
    listrec() : flags(0) {}
    explicit listrec(uint32_t f) : flags(f) {}
    bool isused() const { return (flags & LIST_FLG_USED) != 0; }

    univuns flags;
};

// A range of names asked for in a list request. Bits of `flags`:
//   0x1 caseSensitive, 0x2 searchForward, 0x4 isFilterDirectories,
//   0x8 isFilterMachines, 0x10 incPartials, 0x20 incExpired,
//   0x40 incAllSealStates, 0x80 incLocked,
//   0xFF00 the retention-type byte, 0xFF0000 the backup-type byte.
class MSGX_RANGE_T {
public:
    static constexpr uint32_t RANGE_CASE_SENSITIVE = 0x1;
    static constexpr uint32_t RANGE_SEARCH_FORWARD = 0x2;
    static constexpr uint32_t RANGE_FILTER_DIRECTORIES = 0x4;
    static constexpr uint32_t RANGE_FILTER_MACHINES = 0x8;
    static constexpr uint32_t RANGE_INC_PARTIALS = 0x10;
    static constexpr uint32_t RANGE_INC_EXPIRED = 0x20;
    static constexpr uint32_t RANGE_INC_ALL_SEAL_STATES = 0x40;
    static constexpr uint32_t RANGE_INC_LOCKED = 0x80;

    // Empty names, no limit, no flags.
    MSGX_RANGE_T() : maxRec(0), flags(0) {}

    bool caseSensitive() const { return bit(RANGE_CASE_SENSITIVE); }
    bool searchForward() const { return bit(RANGE_SEARCH_FORWARD); }
    bool isFilterDirectories() const { return bit(RANGE_FILTER_DIRECTORIES); }
    bool isFilterMachines() const { return bit(RANGE_FILTER_MACHINES); }
    bool incPartials() const { return bit(RANGE_INC_PARTIALS); }
    bool incExpired() const { return bit(RANGE_INC_EXPIRED); }
    bool incAllSealStates() const { return bit(RANGE_INC_ALL_SEAL_STATES); }
    bool incLocked() const { return bit(RANGE_INC_LOCKED); }
    tretentiontype getRetention() const { return tretentiontype(static_cast<unsigned char>(flags >> 8)); }
    tbackuptype getBackupType() const { return tbackuptype(static_cast<unsigned char>(flags >> 16)); }

    void setCaseSensitive(bool on) { setbit(RANGE_CASE_SENSITIVE, on); }
    void setSearchForward(bool on) { setbit(RANGE_SEARCH_FORWARD, on); }
    void setFilterDirectories(bool on) { setbit(RANGE_FILTER_DIRECTORIES, on); }
    void setFilterMachines(bool on) { setbit(RANGE_FILTER_MACHINES, on); }
    void setIncPartials(bool on) { setbit(RANGE_INC_PARTIALS, on); }
    void setIncExpired(bool on) { setbit(RANGE_INC_EXPIRED, on); }
    void setIncAllSealStates(bool on) { setbit(RANGE_INC_ALL_SEAL_STATES, on); }
    void setIncLocked(bool on) { setbit(RANGE_INC_LOCKED, on); }
    void setRetention(const tretentiontype& r) { setbyte(8, r.rawvalue()); }
    void setBackupType(const tbackuptype& b) { setbyte(16, b.rawvalue()); }

    // "start: %s,  stop: %s,  maxrec: %d,  flags: %d" with the names'
    // images.
    ustring image() const;

    blkname start;
    blkname stop;
    univuns maxRec;  // the most records wanted; 0 for no limit
    univuns flags;

private:
    bool bit(uint32_t b) const { return (flags & b) != 0; }
    void setbit(uint32_t b, bool on) { flags = on ? (flags | b) : (flags & ~b); }
    void setbyte(int shift, unsigned char v) {
        flags = (flags & ~(uint32_t{0xFF} << shift)) | (uint32_t{v} << shift);
    }
};

// What appendlist() passes to the include_in_appendlist() hook: the range
// asked for and, when not null, the plug-in ids to keep.
class listfilter {
public:
    listfilter() : filter(nullptr) {}
    explicit listfilter(const MSGX_RANGE_T& r) : range(r), filter(nullptr) {}

    MSGX_RANGE_T range;
    const std::vector<uint32_t>* filter;
};

static_assert(sizeof(LIST_HDR_T) == 64, "a list header is 64 bytes");
static_assert(sizeof(listrec) == 4, "a record head is 4 bytes");
static_assert(sizeof(MSGX_RANGE_T) == 136, "a name range is 136 bytes");

// ---- the list -----------------------------------------------------------------------
class listbase {
public:
    // ---- construction ----
    // Undefined: no bytes.
    listbase();
    // A new zeroed list of maxrecords slots of recSize bytes (undefined for
    // maxrecords 0, and, with a trace error, for records under 4 bytes or a
    // list over 65535 bytes).
    listbase(unsigned maxrecords, unsigned recSize, unsigned version);
    // A copy of a legal image; an illegal one leaves the list undefined.
    // REQUIRES: image holds the list it describes.
    explicit listbase(const char* image);
    // The same for an image of len bytes received from outside: a list
    // longer than len is refused as well.
    listbase(const char* image, size_t len);
    listbase(const listbase& o);
    listbase& operator=(const listbase& o);
    virtual ~listbase();

    // Undefined again; the bytes are released.
    void clr();
    // Points the header and table into the own bytes when they form a legal
    // list, else clr(); the result says which.
    bool map();
    // Uses src's bytes in place, without copying, under the same test.
    // REQUIRES: src holds the list it describes and stays valid and
    // unchanged by others while the list uses it.
    bool map(const char* src);
    bool map(const char* src, size_t len);

    // ---- queries ----
    bool isdefined() const { return hdr != nullptr && table != nullptr && !buf.isnull(); }
    // Used records; 0 when undefined.
    unsigned cnt() const { return isdefined() ? uint32_t{hdr->recCnt} : 0u; }
    unsigned reccnt() const { return cnt(); }
    unsigned recmax() const { return isdefined() ? uint32_t{hdr->recMax} : 0u; }
    unsigned recsize() const { return isdefined() ? uint32_t{hdr->recSize} : 0u; }
    unsigned type() const { return isdefined() ? uint32_t{hdr->type} : 0u; }
    // hdrSize + recMax x recSize; 0 when undefined.
    unsigned size() const;
    // The bytes extract(…, maxRec, …) writes: the header and
    // min(recCnt, maxRec) records (all used records for maxRec 0).
    unsigned extractSize(unsigned maxRec) const;
    // The header, or null when undefined.
    const LIST_HDR_T* header() const { return isdefined() ? hdr : nullptr; }
    LIST_HDR_T* header() { return isdefined() ? hdr : nullptr; }
    // Slot idx, or null for an undefined list or idx >= recMax.
    listrec* idx2rec(unsigned idx);
    const listrec* idx2rec(unsigned idx) const;

    // ---- legality ----
    // The own bytes, checked against maxBytes and their real length.
    bool isLegal(unsigned maxBytes) const;
    // An image starting with "sol", hdrSize of at least 64, recSize of at
    // least 4, recMax not 0 and not below recCnt, a known type, and
    // hdrSize + recMax x recSize (in 64 bits) within maxBytes and 65535.
    // REQUIRES: image holds 64 bytes.
    static bool isLegal(const char* image, unsigned maxBytes);
    // The same, and the list fits in the len bytes at image.
    static bool isLegal(const char* image, unsigned maxBytes, size_t len);

    // ---- records ----
    // Copies recSize bytes of slot idx to out; false when undefined or idx
    // >= recMax. REQUIRES: out is a record of recSize bytes.
    bool get(listrec& out, unsigned idx) const;
    // Gives the slot `rec` the flags newFlags, counting it in or out.
    void modFlag(listrec& rec, unsigned newFlags);
    void incRecCnt();
    void decRecCnt();
    // Copies rec (recSize bytes) into slot idx. REQUIRES: rec is recSize
    // bytes, as for append and add.
    bool set(const listrec& rec, unsigned idx);
    // Puts a used rec into slot recCnt; a rec without the used bit is
    // accepted but not stored.
    bool append(const listrec& rec);
    // Puts a used rec into the first free slot; a rec without the used bit
    // is accepted but not stored.
    virtual bool add(const listrec& rec);
    // Frees and zeroes the slot rec. REQUIRES: rec is a slot of this list.
    bool del(listrec& rec);
    // Zeroes every slot.
    void empty();
    // The slot's flags AND mask (op 0), OR mask (1) or mask (2).
    bool flagOp(unsigned mask, unsigned idx, unsigned op);
    bool flagAnd(unsigned mask, unsigned idx) { return flagOp(mask, idx, LIST_FLG_OP_AND); }
    // Not supported: a trace error, no change; hdrSize plus the bytes held.
    unsigned resize(unsigned newmax);

    // ---- copies ----
    // size() bytes to dest. REQUIRES: dest holds size() bytes.
    bool cpyto(char* dest) const;
    // A new memory buffer with the list's bytes.
    bool cpyto(fileref& dest) const;
    bool cpyto(listbase& dest) const;
    // A copy of the image, adopted when legal (else undefined). REQUIRES:
    // src holds the list it describes.
    bool cpyfrom(const char* src);
    // The same for len bytes received from outside.
    bool cpyfrom(const char* src, size_t len);
    bool cpyfrom(const fileref& src);
    bool cpyfrom(const listbase& src);

    // The header and the used records, at most maxRec of them (all for 0),
    // packed into a list image at dest: with head the first ones, otherwise
    // a ring in which later records overwrite the first positions.
    // REQUIRES: dest holds extractSize(maxRec) bytes.
    virtual bool extract(char* dest, unsigned maxRec, bool head);
    // This list's used records and then add's, up to the filter's maxRec;
    // records of add that include_in_appendlist() refuses are left out and
    // lose their server flags in add. The list takes add's record size and
    // version; lists of different record sizes are refused.
    bool appendlist(listbase& add, const listfilter& filter);
    // Used records first, by the 4 bytes after their flags (compared as
    // unsigned bytes; 4-byte records by their flags), then the free slots.
    virtual void sort();

    // ---- listings ----
    // Nothing in the base class.
    virtual void print(FILE* fp, unsigned form);
    // The opening of a listing in forms 1, 2, 3 and 8 (XML head, header
    // block); misc is written after the XML declaration in form 3.
    void printhead(FILE* fp, unsigned form, const char* listType, double version, const char* misc) const;
    // The closing element in forms 2 and 3.
    void printtail(FILE* fp, unsigned form, const char* listType, const char* misc) const;
    // The header as trace lines.
    virtual void dump();

    // ---- hooks ----
    // Whether appendlist() keeps the record it just stored at idx; true
    // here.
    virtual bool include_in_appendlist(unsigned idx, const listfilter& filter);

protected:
    LIST_HDR_T* hdr;
    char* table;
    fileref buf;

private:
    // Adopts src after the size test shared by the cpyfrom forms.
    bool cpyfromchecked(const char* src, uint64_t total);
    // hdrSize + recMax x recSize of the image at p, in 64 bits.
    static uint64_t imagesize(const char* p);
};
