// Tests of block numbers: the text form both ways, children and branches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/records/blknumber.h"
#include "common/time/datetime.h"
#include "support/ustring_text.h"

namespace {

const hashcode parenthash("parent", 6);

// Compares the whole objects byte for byte and prints both text forms on a mismatch.
void expectsame(const blknumber& a, const blknumber& b, const std::string& what) {
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << ": " << str(a.no2str()) << " vs " << str(b.no2str());
}

// The text form is the parent hash image, then the branch type, then the index, each in hex with
// "0x" except a bare 0. The stamp follows in decimal only when it is non-zero. computehash is the
// hash of exactly those bytes.
TEST(BlkNumber, TextFormBothWays) {
    const std::string img = str(parenthash.image());
    const struct {
        blknumber number;
        std::string text;
    } cases[] = {
        {blknumber(parenthash, 0, BLK_BRANCH_NONE, 0), img + ",0,0"},
        {blknumber(parenthash, 0x1f, BLK_BRANCH_ACCOUNT, 0), img + ",0x2,0x1f"},
        {blknumber(parenthash, 0xFFFFFFFFFFFFFFFFul, BLK_BRANCH_ACCESS, 1700000000),
         img + ",0x3,0xffffffffffffffff,1700000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(c.number.no2str()), c.text);
        expectsame(blknumber::str2no(make(c.text)), c.number, c.text);
        EXPECT_EQ(c.number.computehash(), hashcode(c.text.data(), c.text.size())) << c.text;
    }
    // Hexadecimal without "0x" is read too.
    expectsame(blknumber::str2no(make(img + ",1,ff")), blknumber(parenthash, 255, 1, 0), "bare hex");
}

TEST(BlkNumber, BadTextsGiveTheClearedNumber) {
    const std::string img = str(parenthash.image());
    // A missing field, a bare hash, empty text, branch type 4, a branch type too large, a hash
    // part of forty zeros and a non-hex hash each give the cleared number, which isLegal refuses.
    for (const std::string& bad : {img + ",0", img, std::string(), img + ",4,0", img + ",0xffffffff,1",
                                   std::string(40, '0') + ",0,0", std::string("abc,0,0")}) {
        const blknumber b = blknumber::str2no(make(bad));
        expectsame(b, blknumber(), bad);
        EXPECT_FALSE(b.isLegal()) << bad;
    }
}

TEST(BlkNumber, ChildrenAndBranches) {
    const blknumber top(parenthash, 3, BLK_BRANCH_MACHINE, 0);
    // The timestamp switch is set through a static call and read by newchild, so it is set before
    // each use.
    blknumber::setusetimestamp(false);
    // A child's domain is the parent's hash, its branch type is 0 and, with stamps off, its stamp
    // is 0.
    const blknumber child = top.newchild(9);
    EXPECT_EQ(child.domain(), top.computehash());
    EXPECT_EQ(child.index(), 9u);
    EXPECT_EQ(child.branchtype(), 0u);
    EXPECT_EQ(child.stamp(), 0u);
    EXPECT_TRUE(child.isLegal());
    EXPECT_EQ(top.newbranch(2, BLK_BRANCH_ACCESS).branchtype(), 3u);
    // A branch type of BLK_BRANCH_LIMIT is refused with the cleared number.
    expectsame(top.newbranch(2, BLK_BRANCH_LIMIT), blknumber(), "branch type beyond the limit");

    blknumber::setusetimestamp(true);
    const epoch_t before = posixtime::now();
    const blknumber stamped = top.newchild(1);
    // With stamps on, the stamp lies between two readings of the clock.
    EXPECT_GE(stamped.stamp(), before);
    EXPECT_LE(stamped.stamp(), posixtime::now());
}

TEST(BlkNumber, Image) {
    EXPECT_EQ(str(blknumber(parenthash, 0x2a, 2, 5).image()),
              "ParentId: " + str(parenthash.image()) + "  branchType: directory split  dirIndex: 2a  timestamp: 5");
    // Branch type 2 shows by name, the index in hex without "0x" and the stamp in decimal. An
    // unknown type 9 shows by its number.
    blknumber odd(parenthash, 0, 0, 0);
    odd.branchType = 9;
    EXPECT_EQ(str(odd.image()), "ParentId: " + str(parenthash.image()) +
                                    "  branchType: unknown type(9)  dirIndex: 0  timestamp: 0");
}

}  // namespace
