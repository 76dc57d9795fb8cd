// Block numbers.
#include "common/records/blknumber.h"

#include "common/log/debug.h"
#include "common/strings/stringlist.h"
#include "common/time/datetime.h"

bool blknumber::usetimestamp = true;

namespace {

const char* const branchnames[BLK_BRANCH_LIMIT] = {"child", "backup split", "directory split", "access split"};

// With time stamps off a new number gets 0, which no2str() leaves out of the text and so out of
// the hashes taken of it.
uint32_t nowstamp() { return blknumber::usetimestamp ? static_cast<uint32_t>(posixtime::now()) : 0; }

// A legal number, or (after the failed verification) the cleared one.
blknumber checked(const blknumber& b) {
    // Both conditions are verified before either result is used, so a number that breaks both
    // reports both.
    const bool domainok = b.origDomain != hashcode::zero;
    debug::verify(domainok, "origDomain!=hashcode::zero", __FILE__, __LINE__);
    const bool branchok = b.branchType < BLK_BRANCH_LIMIT;
    debug::verify(branchok, "bt<BLK_BRANCH_LIMIT", __FILE__, __LINE__);
    return domainok && branchok ? b : blknumber();
}

}  // namespace

blknumber::blknumber(const hashcode& domain, ubigint64 index, unsigned int branchtype, uint32_t stamp)
    : origDomain(domain), Index(index), branchType(branchtype), timestamp(stamp) {}

void blknumber::clr() {
    origDomain = hashcode::zero;
    Index = 0;
    branchType = 0;
    timestamp = 0;
}

bool blknumber::isLegal() const { return origDomain != hashcode::zero && branchType < BLK_BRANCH_LIMIT; }

ustring blknumber::no2str() const {
    // This text is also what computehash() hashes, so any change to its format changes the domain
    // of every child.
    ustring s = ustring::sprintf("%s,%#x,%#lx", origDomain.image().tostr(), static_cast<unsigned>(branchType),
                                 static_cast<unsigned long>(Index));
    if (timestamp != 0)
        s += ustring::sprintf(",%u", static_cast<unsigned>(timestamp));
    return s;
}

blknumber blknumber::str2no(const ustring& text) {
    // Example: "<domain>,0x1,0x2a" gives branch type 1, index 42 and time stamp 0, the same number
    // no2str() writes for a stamp of 0.
    stringlist items = text.split(',');
    const bool enough = items.size() >= 3;
    debug::verify(enough, "items.size() >= 3", __FILE__, __LINE__);
    if (!enough)
        return blknumber();
    blknumber b;
    b.origDomain = hashcode(items[0]);
    b.branchType = items[1].touint(16);
    b.Index = items[2].touint64(16);
    b.timestamp = items.size() > 3 ? items[3].touint(10) : 0;
    return checked(b);
}

ustring blknumber::image() const {
    // Types at or past BLK_BRANCH_LIMIT would index past branchnames, so they are shown in hex
    // instead.
    const ustring branch = branchType < BLK_BRANCH_LIMIT
                               ? ustring(branchnames[branchType])
                               : ustring::sprintf("unknown type(%x)", static_cast<unsigned>(branchType));
    return ustring::sprintf("ParentId: %s  branchType: %s  dirIndex: %lx  timestamp: %u", origDomain.image().tostr(),
                            branch.tostr(), static_cast<unsigned long>(Index), static_cast<unsigned>(timestamp));
}

hashcode blknumber::computehash() const {
    const ustring s = no2str();
    return hashcode(s.tostr(), static_cast<unsigned long>(s.bytelength()));
}

blknumber blknumber::newbranch(ubigint64 idx, unsigned int type) const {
    // The child's domain is the hash of this whole number, its stamp included. The child takes the
    // current time when stamps are on, and a type at or past the limit yields the cleared number.
    return checked(blknumber(computehash(), idx, type, nowstamp()));
}
