// Tests of chunk types and the multi-data header that carries one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/storage/chunktype.h"
#include "common/storage/multdataheader.h"
#include "support/tracecapture.h"

namespace {

TEST(ChunkType, EveryValue) {
    // Only 0 to 7 and the directory forms 9, 11, 14 and 15 are known, so 8, 10, 12 and 13 image as
    // unknown with every predicate false; recipe8, recipe2 and recipe4 give element sizes 28, 22
    // and 24, everything else -1.
    const struct {
        unsigned char val;
        const char* image;
        bool dir, atomic, anyatomic, composite;
        int elemsize;
    } cases[] = {
        {0, "encrypted", false, false, true, false, -1},
        {1, "atomic", false, true, true, false, -1},
        {2, "rwheader", false, false, false, false, -1},
        {3, "recipe8", false, false, false, true, 28},
        {4, "extatomic", false, false, true, false, -1},
        {5, "empty", false, false, false, false, -1},
        {6, "recipe2", false, false, false, true, 22},
        {7, "recipe4", false, false, false, true, 24},
        {8, "unknown", false, false, false, false, -1},
        {9, "atomic(dir)", true, true, true, false, -1},
        {10, "unknown", false, false, false, false, -1},
        {11, "recipe8(dir)", true, false, false, true, 28},
        {12, "unknown", false, false, false, false, -1},
        {13, "unknown", false, false, false, false, -1},
        {14, "recipe2(dir)", true, false, false, true, 22},
        {15, "recipe4(dir)", true, false, false, true, 24},
    };
    for (const auto& c : cases) {
        const chunktype t(c.val);
        EXPECT_EQ(std::string(t.image().tostr()), c.image) << int(c.val);
        EXPECT_EQ(t.is_dir(), c.dir) << int(c.val);
        EXPECT_EQ(t.is_atomic(), c.atomic) << int(c.val);
        EXPECT_EQ(t.is_anyatomic(), c.anyatomic) << int(c.val);
        EXPECT_EQ(t.is_anycomposit(), c.composite) << int(c.val);
        EXPECT_EQ(t.compelemsize(), c.elemsize) << int(c.val);
    }
}

TEST(ChunkType, KeepsTheLowFourBits) {
    // Only the low four bits are kept: 0x1B becomes 11, recipe8 plus the directory bit 8, which is
    // also why 0x10 and 0x11 differ as kinds 0 and 1, and 0xF1 is atomic.
    const chunktype t(0x1B);
    EXPECT_EQ(t.ckind(), 11);
    EXPECT_TRUE(t.is_dir());
    EXPECT_TRUE(t.is_recipe8());
    EXPECT_EQ(t.compelemsize(), 28);
    EXPECT_EQ(std::string(t.image().tostr()), "recipe8(dir)");
    EXPECT_EQ(chunktype(), chunktype(chunktype::encrypted));
    EXPECT_NE(chunktype(0x10), chunktype(0x11));
    EXPECT_TRUE(chunktype(0xF1).is_data_atomic());
}

TEST(ChunkType, DirectoryVariants) {
    chunktype a(chunktype::atomic);
    a.set_dir();
    EXPECT_EQ(a.ckind(), chunktype::atomicdir);
    EXPECT_TRUE(a.is_dir_atomic());
    chunktype r(chunktype::recipe4);
    r.set_dir();
    EXPECT_EQ(r.ckind(), 15);

    tracecapture trace;
    // set_dir leaves the kinds that have no directory form unchanged and traces text containing
    // "false".
    for (unsigned char k : {chunktype::encrypted, chunktype::rwheader, chunktype::extatomic, chunktype::empty}) {
        chunktype t(k);
        t.set_dir();
        EXPECT_EQ(t.ckind(), k);
    }
    EXPECT_NE(trace.text().find("false"), std::string::npos);
}

TEST(MultDataHeader, ReadsItsThreeFields) {
    char raw[MSG_MULTDATA_HEADER::bytes];
    // Bytes 0 to 19 are the hash, byte 20 the kind with 0x77 keeping 7 (recipe4), and bytes 21 and
    // 22 the size in little-endian order, 0x34 then 0x12 giving 0x1234.
    for (int i = 0; i < 20; ++i)
        raw[i] = static_cast<char>(0xA0 + i);
    raw[20] = static_cast<char>(0x77);
    raw[21] = 0x34;
    raw[22] = 0x12;
    const MSG_MULTDATA_HEADER h(raw);
    EXPECT_EQ(std::memcmp(h.hash.data, raw, 20), 0);
    EXPECT_EQ(h.kind, chunktype(chunktype::recipe4));
    EXPECT_EQ(uint16_t{h.size}, 0x1234);

    // A default header has a zero hash, kind 0 (encrypted) and size 0.
    const MSG_MULTDATA_HEADER none;
    EXPECT_EQ(none.hash, hashcode::zero);
    EXPECT_TRUE(none.kind.is_encrypted());
    EXPECT_EQ(uint16_t{none.size}, 0);
}

}  // namespace
