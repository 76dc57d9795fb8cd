#include "common/files/hashcode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/strings/ustring.h"

TEST(Hashcode, KnownDigests) {
    struct Case {
        const char* name;
        std::string data;
        const char* hex;
    } cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"hello", "hello", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
        {"goodbye", "goodbye", "3c8ec4874488f6090a157b014ce3397ca8e06d4f"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"1000 a", std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    for (const Case& c : cases) {
        const hashcode h(c.data.data(), c.data.size());
        EXPECT_EQ(h.image().tostdstr(), c.hex) << c.name;
        // The text form reads back, in either case.
        EXPECT_EQ(hashcode(ustring(c.hex)).compare(h), 0) << c.name;
        std::string upper(c.hex);
        for (char& ch : upper) ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(hashcode(ustring(upper.c_str())).compare(h), 0) << c.name;
    }
    EXPECT_EQ(hashcode::empty.image().tostdstr(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(hashcode::zero.image().tostdstr(), std::string(40, '0'));
    EXPECT_EQ(hashcode("hello", 5).partialimage().tostdstr(), "aaf4c61ddc...");
}

TEST(Hashcode, IncrementalPiecesGiveTheSameDigest) {
    const std::string data(200, 'q');
    const hashcode whole(data.data(), data.size());
    // Pieces around the 64-byte block, and 55/56 leftover bytes at the end.
    for (int piece : {1, 55, 56, 63, 64, 65}) {
        lowhash h;
        for (size_t off = 0; off < data.size(); off += piece) {
            const size_t n = std::min(static_cast<size_t>(piece), data.size() - off);
            h.update(data.data() + off, static_cast<int>(n));
        }
        hashcode r;
        h.result(r);
        EXPECT_EQ(r.compare(whole), 0) << piece;
    }
    EXPECT_STREQ(lowhash::image(), "OpenSSL");
}

TEST(Hashcode, CompareAndWords) {
    hashcode a = hashcode::zero;
    hashcode b = hashcode::zero;
    b.data[19] = 1;
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
    EXPECT_EQ(a.compare(a), 0);
    b = hashcode::zero;
    b.data[0] = 5;
    EXPECT_EQ(b.compare(a), 5);
    EXPECT_EQ(a.compare(b), -5);
    // The first byte decides even when later bytes say otherwise.
    a.data[0] = 0x80;
    b.data[0] = 0x7f;
    b.data[1] = 0xff;
    EXPECT_EQ(a.compare(b), 1);

    const hashcode h("hello", 5);
    for (int i = 0; i < 5; ++i) {
        uint32_t w;
        memcpy(&w, h.data + 4 * i, 4);
        EXPECT_EQ(h[i], w) << i;
    }
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    EXPECT_EQ(h[5], 0u);
    EXPECT_EQ(h[-1], 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug::errors(), before + 2);
}

TEST(Hashcode, BadHexText) {
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    const hashcode shortText(ustring("abcd"));
    const hashcode badDigit(ustring(std::string(39, '0').append("g").c_str()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug::errors(), before + 1);
    EXPECT_EQ(shortText.compare(hashcode::zero), 0);
    EXPECT_EQ(badDigit.compare(hashcode::zero), 0);
    EXPECT_NE(err.find("Invalid hex character (0x67) in intval"), std::string::npos) << err;
}
