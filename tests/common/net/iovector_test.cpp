// The gather list: pieces, cutting sent bytes off the front, its text, and
// byte containers handing their bytes to it without copies.
#include "common/net/iovector.h"

#include <gtest/gtest.h>

#include <string>

#include "common/files/fileref.h"

namespace {

// The list's bytes, piece by piece.
std::string bytesof(const iovector& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s.append(static_cast<const char*>(v[i].iov_base), v[i].iov_len);
    return s;
}

}  // namespace

TEST(GatherList, ShortenDropsBytesFromTheFront) {
    const struct {
        int n;
        const char* rest;
        size_t pieces;
    } cases[] = {
        {0, "abcdefghij", 3}, {1, "bcdefghij", 3}, {3, "defghij", 2},
        {4, "efghij", 2},     {9, "j", 1},         {10, "", 0},
    };
    for (const auto& c : cases) {
        iovector v;
        v.push("abc", 3);
        v.push("defg", 4);
        v.push("hij", 3);
        v.shorten(c.n);
        EXPECT_EQ(bytesof(v), c.rest) << c.n;
        EXPECT_EQ(v.length(), 10 - c.n) << c.n;
        EXPECT_EQ(v.size(), c.pieces) << c.n;
    }
    iovector v;
    v.push("ab", 2);
    v.shorten(3);  // refused: more than it holds
    EXPECT_EQ(bytesof(v), "ab");
}

TEST(GatherList, ImageShowsLengthsOrTexts) {
    iovector v;
    v.push("ab", 2);
    v.push("cde", 3);
    EXPECT_EQ(v.image(false), ustring("totallen=5 size=2 elems=2,3"));
    EXPECT_EQ(v.image(true), ustring("totallen=5 size=2 elems=[2:ab],[3:cde]"));
}

TEST(GatherList, ContainersPushTheirOwnBytes) {
    fileref mem, cat, slice;
    mem.initmem("hello");
    slice.initslice(mem, 1, 3);
    cat.initcat(4);
    cat.append(mem);
    cat.append(slice);
    fileref tail;
    tail.initmem("!");
    cat.append(tail);

    iovector v;
    mem.push(v);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].iov_base, mem.start());  // shared, not copied
    slice.push(v);
    cat.push(v);
    EXPECT_EQ(bytesof(v), "hello" "ell" "helloell!");
    EXPECT_EQ(v.size(), 5u);
    fileref().push(v);  // a null handle adds nothing
    EXPECT_EQ(v.size(), 5u);

    // Parts by index: their byte count.
    iovector part;
    EXPECT_EQ(cat.getbase()->push(part, 1, 2), 4);
    EXPECT_EQ(bytesof(part), "ell!");
    // Out of range, or a kind without parts: refused.
    EXPECT_EQ(cat.getbase()->push(part, 2, 5), 0);
    EXPECT_EQ(mem.getbase()->push(part, 0, 1), -1);
    EXPECT_EQ(part.length(), 4);
}
