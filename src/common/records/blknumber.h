// Block numbers of the storage server: what ties a block to its parent.
// A number holds the hash of its parent's number, the block's index under
// the parent, the kind of branch it starts and, optionally, the Unix time
// it was made; 36 bytes, little-endian and without gaps. Its text form
// "<40 hex digits>,<branch>,<index>[,<time>]" is also what its hash is
// taken of, so a child's number follows from its parent's.
#pragma once

#include <cstdint>

#include "common/containers/univtypes.h"
#include "common/files/hashcode.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

enum BLK_BRANCH_E : uint32_t {
    BLK_BRANCH_NONE = 0,     // a child
    BLK_BRANCH_MACHINE = 1,  // backup split
    BLK_BRANCH_ACCOUNT = 2,  // directory split
    BLK_BRANCH_ACCESS = 3,   // access split
    BLK_BRANCH_LIMIT = 4,
};

class blknumber {
public:
    // ---- construction ----
    // All zero: no number.
    blknumber() { clr(); }
    blknumber(const hashcode& domain, ubigint64 index, unsigned int branchtype, uint32_t stamp);
    void clr();

    // Whether new numbers carry the time they were made (initially true).
    static void setusetimestamp(bool on) { usetimestamp = on; }

    // ---- access ----
    const hashcode& domain() const { return origDomain; }
    ubigint64 index() const { return Index; }
    uint32_t branchtype() const { return branchType; }
    uint32_t stamp() const { return timestamp; }
    // A parent hash that is not zero and a known branch type.
    bool isLegal() const;

    // ---- text ----
    // "%s,%#x,%#lx" with the domain's image, the branch type and the index,
    // then ",%u" with the time stamp unless it is 0.
    ustring no2str() const;
    // The inverse of no2str (branch type and index hexadecimal, "0x"
    // optional; the time stamp decimal and optional). Fewer than three
    // items, a zero or malformed domain or an unknown branch type fail a
    // verification and give the cleared number.
    static blknumber str2no(const ustring& text);
    // "ParentId: %s  branchType: %s  dirIndex: %lx  timestamp: %u".
    ustring image() const;

    // ---- children ----
    // SHA-1 of no2str().
    hashcode computehash() const;
    // The number of this block's child `idx`: a plain child, or one that
    // starts a branch of the given type (verified below the limit; the
    // cleared number otherwise).
    blknumber newchild(ubigint64 idx) const { return newbranch(idx, BLK_BRANCH_NONE); }
    blknumber newbranch(ubigint64 idx, unsigned int type) const;

    hashcode origDomain;
    univuns64 Index;
    univuns branchType;
    univuns timestamp;

    static bool usetimestamp;

    PN_HEAP_ALLOC(blknumber)
};

static_assert(sizeof(blknumber) == 36, "a block number is 36 bytes");
