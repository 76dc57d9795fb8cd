// Tests of block names: texts, hexadecimal numbers, the binary counter, and
// names that fill all 64 bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/records/blkname.h"
#include "support/ustring_text.h"

namespace {

TEST(BlkName, Texts) {
    blkname n;
    EXPECT_TRUE(n.isEmpty());
    EXPECT_TRUE(n.set("abc"));
    EXPECT_EQ(str(n.nm2str()), "abc");
    EXPECT_EQ(n.length(), 3);
    // image gives the text, then the first eight bytes in hex, zeros included.
    EXPECT_EQ(str(n.image()), "abc ( 61 62 63 00 00 00 00 00)");
    EXPECT_FALSE(n.isEmpty());

    const std::string longtext(70, 'x');
    // A 70-byte text is refused, but its first 63 bytes are kept and byte 63 stays zero.
    EXPECT_FALSE(n.set(longtext.c_str()));
    EXPECT_EQ(str(n.str()), longtext.substr(0, 63));
    EXPECT_EQ(n.name[63], 0);
    EXPECT_TRUE(n.set(longtext.substr(0, 63).c_str()));
    EXPECT_FALSE(n.set(static_cast<const char*>(nullptr)));
    // A null text is refused and leaves the name empty.
    EXPECT_TRUE(n.isEmpty());

    // Only printable bytes show before the bytes in hex.
    ASSERT_TRUE(n.setbin("a b~\x7f\x01zZ", 8));
    // Only letters show here: the space, "~", DEL and 0x01 are dropped from the text, though all
    // eight bytes appear in hex.
    EXPECT_EQ(str(n.image()), "abzZ ( 61 20 62 7e 7f 01 7a 5a)");
}

TEST(BlkName, Numbers) {
    blkname n;
    ASSERT_TRUE(n.set(ubigint64{255}));
    // tostr right-aligns in 63 columns: 59 spaces plus "0xff", or 58 plus "0x100", and zero is a
    // bare "0" after 62 spaces.
    EXPECT_EQ(str(n.tostr()), std::string(59, ' ') + "0xff");
    EXPECT_EQ(n.getnum(), 255u);
    n.nextnum();
    EXPECT_EQ(str(n.tostr()), std::string(58, ' ') + "0x100");
    n.prevnum();
    n.prevnum();
    // 255 steps up to 256, then down twice to 254.
    EXPECT_EQ(n.getnum(), 254u);
    EXPECT_EQ(str(blkname(0u).tostr()), std::string(62, ' ') + "0");
    EXPECT_EQ(blkname(ubigint64{0xFFFFFFFFFFFFFFFFul}).getnum(), 0xFFFFFFFFFFFFFFFFul);
    EXPECT_EQ(blkname("web").getnum(), 0u);
}

// The binary counter runs over bytes 0 to 62, with byte 62 least significant, and byte 63 never
// takes part. After setlimit, one step up wraps bytes 0 to 62 to zero.
TEST(BlkName, BinaryCounterLeavesTheLastByte) {
    blkname n;
    n.setlimit();
    n.nextbin();
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(static_cast<unsigned char>(n.name[i]), 0) << i;
    EXPECT_EQ(static_cast<unsigned char>(n.name[63]), 0xFF);

    n.clr();
    n.prevbin();
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(static_cast<unsigned char>(n.name[i]), 0xFF) << i;
    // From a cleared name one step down borrows through all 63 bytes.
    EXPECT_EQ(n.name[63], 0);

    // A carry runs only as far as a byte wraps.
    n.clr();
    n.name[62] = static_cast<char>(0xFF);
    n.name[61] = 0x01;
    n.nextbin();
    EXPECT_EQ(n.name[62], 0);
    // Trace: byte 62 goes from 0xFF to 0 and carries into byte 61, which goes from 1 to 2; the
    // step down borrows back.
    EXPECT_EQ(n.name[61], 0x02);
    n.prevbin();
    EXPECT_EQ(static_cast<unsigned char>(n.name[62]), 0xFF);
    EXPECT_EQ(n.name[61], 0x01);
}

// A name read off the wire may hold no zero byte at all.
TEST(BlkName, FullNamesAreReadWithinTheirBytes) {
    const std::string full(64, 'q');
    blkname n;
    ASSERT_TRUE(n.setbin(full.data(), 64));
    // Such a name counts all 64 bytes, and each reader stops at the end of the field.
    EXPECT_EQ(n.length(), 64);
    EXPECT_EQ(str(n.str()), full);
    EXPECT_EQ(str(n.nm2str()), full);
    EXPECT_TRUE(n.isLegal());

    EXPECT_FALSE(n.setbin(full.data(), 65));
    // 65 bytes is refused and clears the name, and a null source is refused too.
    EXPECT_TRUE(n.isEmpty());
    EXPECT_FALSE(n.setbin(nullptr, 1));
}

TEST(BlkName, ComparisonsAndLegality) {
    blkname a("abc"), b("abd"), hi;
    hi.setlimit();
    // Names compare byte by byte, so "abc" comes before "abd"; the limit name sorts above and
    // undefined below.
    EXPECT_TRUE(a <= b && b >= a && !(a >= b) && a != b);
    EXPECT_TRUE(hi >= b && blkname::undefined <= a);
    EXPECT_TRUE(a == blkname("abc"));
    EXPECT_TRUE(a.containsChar('c'));
    // The unused bytes of "abc" are zero, so it contains 0, while the limit name has no zero byte.
    EXPECT_TRUE(a.containsChar(0));
    EXPECT_FALSE(hi.containsChar(0));

    const struct {
        const char* text;
        bool legal;
    } cases[] = {
        {"web-1.x_Y", true}, {"caf\xC3\xA9", true}, {"a/b", false}, {"a b", false}, {"caf\xE9", false},
    };
    // Letters, digits, "-", "." and "_" and well-formed UTF-8 are legal, while slash, space and a
    // lone 0xE9 byte are not. isLegalPath allows the slash.
    for (const auto& c : cases)
        EXPECT_EQ(blkname(c.text).isLegal(), c.legal) << c.text;
    EXPECT_TRUE(blkname("a/b").isLegalPath());
}

}  // namespace
