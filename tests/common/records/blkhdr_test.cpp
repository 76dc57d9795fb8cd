// Tests of block headers: the layout of a new header, the legality test
// that guards headers read from outside, and the listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/records/blkhdr.h"
#include "support/ustring_text.h"

namespace {

// A header is only legal with a block number, as the "no number" row shows, so one is set here.
blkhdr legalheader() {
    blkhdr h(1024, 0, 0, 64, 800, 1024, 0, 0, 0);
    h.id = blknumber(hashcode("parent", 6), 1, BLK_BRANCH_NONE, 0);
    return h;
}

// Refused headers must be left with all header_size bytes zeroed, and this compares them against a
// static block of zeros.
bool allzero(const blkhdr& h) {
    static const char zeros[blkhdr::header_size] = {};
    return std::memcmp(&h, zeros, sizeof zeros) == 0;
}

// The number at a byte offset of the image, as it lies on the wire.
uint32_t word(const std::vector<char>& img, size_t at) {
    // memcpy is used rather than a cast because the offset need not be aligned for a 32-bit read.
    uint32_t v;
    std::memcpy(&v, img.data() + at, 4);
    return v;
}

TEST(BlkHdr, NewHeaderLayout) {
    // The arguments are the sizes of ulBlkList, nlBlkList, rhlBlkList, userList, statList,
    // textList, a seventh value, nameList and roothashList. Sections are packed after the 708-byte
    // header: 708 + 1024 = 1732 for the user list, + 64 = 1796 for text, + 1024 = 2820 for
    // statistics.
    const blkhdr h(1024, 0, 0, 64, 800, 1024, 0, 0, 0);
    const struct {
        BLK_SECTION_E which;
        uint32_t offset, size;
    } sections[] = {
        {BLK_SECTION_BLOCK_LIST_USERS, 708, 1024}, {BLK_SECTION_USER_LIST, 1732, 64},
        {BLK_SECTION_TEXT_LIST, 1796, 1024},       {BLK_SECTION_STAT_LIST, 2820, 800},
        {BLK_SECTION_BLOCK_LIST_NAMES, 0, 0},      {BLK_SECTION_BLOCK_LIST_BACKUPS, 0, 0},
        {BLK_SECTION_NAME_LIST, 0, 0},             {BLK_SECTION_BACKUP_LIST, 0, 0},
        {BLK_SECTION_HDR, 0, 708},                 {BLK_SECTION_NONE, 0, 0},
    };
    for (const auto& s : sections) {
        EXPECT_EQ(h.getOffset(s.which), s.offset) << s.which;
        EXPECT_EQ(h.getSize(s.which), s.size) << s.which;
    }
    // The spare takes the rest of the 61440-byte block: it starts at 2820 + 800 = 3620 and runs
    // 61440 - 3620 = 57820 bytes.
    EXPECT_EQ(h.spare.offset, 3620u);
    EXPECT_EQ(h.spare.size, 57820u);
    EXPECT_TRUE(h.isEnabled());
    EXPECT_NE(h.createTime, 0u);

    // The optional sections follow in their order when present.
    const blkhdr all(100, 200, 300, 64, 800, 1024, 5000, 400, 500);
    // Trace: 708 + 100 = 808, + 200 = 1008, + 300 = 1308, + 64 = 1372, + 1024 = 2396, + 800 =
    // 3196, + 400 = 3596, + 500 = 4096, which is the spare's start. The text list comes before
    // statistics even though its size is the later argument.
    const uint32_t expect[][2] = {{708, 100}, {808, 200}, {1008, 300}, {1308, 64},
                                  {1372, 1024}, {2396, 800}, {3196, 400}, {3596, 500}};
    const BLK_SECTION_T* got[] = {&all.ulBlkList, &all.nlBlkList, &all.rhlBlkList, &all.userList,
                                  &all.textList,  &all.statList,  &all.nameList,   &all.roothashList};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(got[i]->offset, expect[i][0]) << i;
        EXPECT_EQ(got[i]->size, expect[i][1]) << i;
    }
    EXPECT_EQ(all.spare.offset, 4096u);
}

// In the wire image the magic is at 0, version 4 at 4, header size at 8, block size at 12, and the
// block number from 24 with its branch type at 52. The name is at 80, the creation time at 332,
// and the section table starts at 348, in an order unlike the layout order.
TEST(BlkHdr, WireImage) {
    blkhdr h = legalheader();
    h.name.set("web");
    std::vector<char> img(blkhdr::header_size);
    ASSERT_TRUE(h.cpyto(img.data()));
    EXPECT_EQ(word(img, 0), 0x12ABCDEFu);
    EXPECT_EQ(word(img, 4), 4u);
    EXPECT_EQ(word(img, 8), 708u);
    EXPECT_EQ(word(img, 12), 61440u);
    EXPECT_EQ(word(img, 20), 1u);
    EXPECT_EQ(word(img, 24 + 28), 0u);  // branch type of the id
    EXPECT_EQ(std::string(img.data() + 80, 4), std::string("web\0", 4));
    EXPECT_EQ(std::memcmp(img.data() + 332, &h.createTime, 8), 0);
    EXPECT_EQ(word(img, 348), 708u);   // ulBlkList
    EXPECT_EQ(word(img, 356), 1732u);  // userList
    EXPECT_EQ(word(img, 364), 2820u);  // statList
    EXPECT_EQ(word(img, 404), 1796u);  // textList
    EXPECT_EQ(word(img, 444), 3620u);  // spare
    EXPECT_EQ(word(img, 448), 57820u);

    blkhdr back;
    ASSERT_TRUE(back.cpyfrom(img.data()));
    // Reading the image back gives a header identical byte for byte.
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    EXPECT_FALSE(h.cpyto(nullptr));
    EXPECT_FALSE(back.cpyfrom(nullptr));
    // A null source makes cpyfrom fail and still zero the header it was called on.
    EXPECT_TRUE(allzero(back));
}

TEST(BlkHdr, IllegalHeadersAreRefused) {
    EXPECT_TRUE(legalheader().isLegal());
    const struct {
        const char* name;
        // The user block list row ends at 708 + 60733 = 61441, one byte past the block. In 32
        // bits, 0xFFFFFF00 + 0x200 wraps to 0x100 and 0x10 + 0xFFFFFFF8 wraps to 8.
        void (*spoil)(blkhdr&);
    } cases[] = {
        {"magic", [](blkhdr& h) { h.sob = 0x12ABCDEE; }},
        {"version 5", [](blkhdr& h) { h.version = 5; }},
        {"total size 61441", [](blkhdr& h) { h.totalSize = 61441; }},
        {"total size 0", [](blkhdr& h) { h.totalSize = 0; }},
        {"header size 0", [](blkhdr& h) { h.hdrSize = 0; }},
        {"no number", [](blkhdr& h) { h.id.clr(); }},
        {"no creation time", [](blkhdr& h) { h.createTime = 0; }},
        {"no user list", [](blkhdr& h) { h.userList.size = 0; }},
        {"no statistics", [](blkhdr& h) { h.statList.offset = 0; }},
        {"user block list past the end", [](blkhdr& h) { h.ulBlkList.size = 61440 - 708 + 1; }},
        {"text list past the end", [](blkhdr& h) { h.textList.offset = 61000; }},
        // 32-bit sums of these would wrap to small ends.
        {"wrapping name list", [](blkhdr& h) { h.nameList = {0xFFFFFF00u, 0x200u}; }},
        {"wrapping statistics", [](blkhdr& h) { h.statList = {0x10u, 0xFFFFFFF8u}; }},
    };
    // Each row breaks one rule. The spoiled header must fail isLegal, and reading its image into a
    // legal header must fail and leave that header zeroed.
    for (const auto& c : cases) {
        blkhdr h = legalheader();
        c.spoil(h);
        EXPECT_FALSE(h.isLegal()) << c.name;
        std::vector<char> img(blkhdr::header_size);
        h.cpyto(img.data());
        blkhdr back = legalheader();
        EXPECT_FALSE(back.cpyfrom(img.data())) << c.name;
        EXPECT_TRUE(allzero(back)) << c.name;
    }
    // Version 4 and a whole block are still legal.
    blkhdr h = legalheader();
    // Trace: 60416 + 1024 = 61440, so a section may end exactly at the block's end.
    h.textList = {60416, 1024};
    EXPECT_TRUE(h.isLegal());
}

TEST(BlkHdr, OversizedHeaderStaysZero) {
    // Together with the 708-byte header, a user block list of 61440 - 708 bytes fills the whole
    // block, and the constructor builds nothing.
    EXPECT_TRUE(allzero(blkhdr(61440 - 708, 0, 0, 0, 0, 0, 0, 0, 0)));
    // Sizes whose 32-bit sum wraps to a small number.
    EXPECT_TRUE(allzero(blkhdr(0x80000000u, 0, 0, 0x80000000u, 64, 0, 0, 0, 0)));
    // The spare size takes no part.
    EXPECT_FALSE(allzero(blkhdr(64, 0, 0, 64, 64, 64, 0xFFFFFFFFu, 0, 0)));
}

TEST(BlkHdr, UniqueIdsDiffer) {
    blkhdr h = legalheader();
    const hashcode first = h.unique;
    // chgUnique replaces the unique value, and two headers built from the same sizes get different
    // ones.
    h.chgUnique();
    EXPECT_NE(h.unique, first);
    EXPECT_NE(blkhdr(64, 0, 0, 64, 64, 64, 0, 0, 0).unique, blkhdr(64, 0, 0, 64, 64, 64, 0, 0, 0).unique);
}

TEST(BlkHdr, RenameAndConstants) {
    blkhdr h = legalheader();
    blklink link;
    link.location = hashcode("up", 2);
    link.user = authuserStored();
    link.user.setUser(ustring("joe"));
    // rename sets the name, a non-zero rename stamp and the parent link together.
    h.rename(blkname("web"), link);
    EXPECT_EQ(str(h.name.nm2str()), "web");
    EXPECT_NE(h.nameStamp, 0u);
    EXPECT_EQ(h.parent.location, link.location);
    // "unknown" is seven letters, so the eighth byte hashed is its terminating zero.
    EXPECT_EQ(blkhdr::unknownhash, hashcode("unknown", 8));
}

TEST(BlkHdr, LinkImage) {
    blklink link;
    link.location = hashcode("up", 2);
    link.user.setUser(ustring("joe"));
    link.user.setDomain(3);
    link.user.setPrivilege(privilege(PRIV_READ));
    const std::string head = "location: " + str(link.location.image()) + ",  username: joe,  domainid: 3,  privilege: read";
    // The credentials part appears only once cred holds a value.
    EXPECT_EQ(str(link.image()), head);
    link.user.cred = hashcode("pw", 2);
    EXPECT_EQ(str(link.image()), head + ",  credentials: " + str(link.user.cred.image()));
}

TEST(BlkHdr, Listing) {
    blkhdr h = legalheader();
    char buf[8192] = {};
    FILE* f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    h.print(f, 0);
    fclose(f);
    const std::string out = buf;
    for (const std::string& line :
         {std::string("Block Header:\n"), std::string("  sob:                0x12abcdef\n"),
          std::string("  hdrSize:            0x2c4\t(708)\n"), std::string("  blkidHash hash:     "),
          std::string("  ulBlkListOffset:    708\t\tulBlkListSize:\t1024\n"),
          std::string("  hashListOffset:     0\t\thashListSize:\t0\n"),
          std::string("  ReservedOffset[3]:  0\t\tReservedSize[3]:\t0\n"),
          std::string("  SpareOffset:        3620\t\tSpareSize:\t57820\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The listing starts with its title and ends with the spare size. A zero rename stamp shows as
    // NullValue, and the header size shows in hex with the decimal in brackets.
    EXPECT_EQ(out.find("Block Header:\n  sob:"), 0u);
    EXPECT_NE(out.find("  blknameStamp:       NullValue\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 7), "\t57820\n");
}

}  // namespace

namespace {

// A legal header off the wire may carry a rename stamp that forms no date.
TEST(BlkHdr, ListingAWildStamp) {
    blkhdr h = legalheader();
    h.nameStamp = 0xffffffefffffffffu;
    char buf[8192] = {};
    FILE* f = fmemopen(buf, sizeof buf, "w");
    ASSERT_NE(f, nullptr);
    h.print(f, 0);
    fclose(f);
    // print must still complete and mark the field IllegalValue.
    EXPECT_NE(std::string(buf).find("  blknameStamp:       IllegalValue\n"), std::string::npos) << buf;
}

}  // namespace
