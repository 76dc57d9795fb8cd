#include "common/files/fileref.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/files/filemem.h"
#include "common/files/filerefstream.h"
#include "common/files/hashcode.h"
#include "support/ustring_text.h"

namespace {

// Runs `fn` with stderr captured and returns how many verifications failed.
template <class F>
int failures(F fn) {
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    fn();
    testing::internal::GetCapturedStderr();
    return debug::errors() - before;
}

}  // namespace

TEST(Fileref, NullHandle) {
    fileref f;
    EXPECT_TRUE(f.isnull());
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(f.start(), nullptr);
    EXPECT_TRUE(f.contiguous());
    EXPECT_EQ(text(f), "");
    hashcode h;
    f.binhash(h);
    EXPECT_EQ(h.compare(hashcode::empty), 0);
    EXPECT_FALSE(f.iserror(filebase::ERRCODE_FATAL));
    EXPECT_EQ(failures([&] { f.append("x"); }), 1);
    EXPECT_EQ(failures([&] { f[0] = 'x'; }), 1);
    EXPECT_TRUE(f.isnull());
}

TEST(Fileref, InitmemForms) {
    const ustring withzero("ab\0c", 4);
    fileref src;
    src.initmem("xyz");
    struct Case {
        const char* name;
        std::function<void(fileref&)> make;
        std::string want;
    } cases[] = {
        {"c string", [](fileref& f) { f.initmem("abc"); }, "abc"},
        {"bytes", [](fileref& f) { f.initmem(static_cast<const void*>("a\0b"), 3); }, std::string("a\0b", 3)},
        {"no bytes", [](fileref& f) { f.initmem(static_cast<const void*>("q"), 0); }, ""},
        {"ustring", [&](fileref& f) { f.initmem(withzero); }, std::string("ab\0\0", 4)},
        {"copy of handle", [&](fileref& f) { f.initmem(src); }, "xyz"},
    };
    for (const Case& c : cases) {
        fileref f;
        c.make(f);
        EXPECT_FALSE(f.isnull()) << c.name;
        EXPECT_TRUE(f.contiguous()) << c.name;
        EXPECT_NE(f.start(), nullptr) << c.name;
        EXPECT_EQ(f.size(), static_cast<int>(c.want.size())) << c.name;
        EXPECT_EQ(text(f), c.want) << c.name;
    }

    fileref sized;
    sized.initmem(static_cast<size_t>(8));
    EXPECT_EQ(sized.size(), 8);
    memcpy(sized.start(), "01234567", 8);
    EXPECT_EQ(sized.desc().tostdstr(), "filemem(8)");

    // A copy is its own block.
    fileref copy;
    copy.initmem(sized);
    copy[0] = 'X';
    EXPECT_EQ(text(sized), "01234567");
    EXPECT_EQ(text(copy), "X1234567");
}

TEST(Fileref, SharingAndFree) {
    fileref a;
    a.initmem("shared");
    filebase* b0 = a.getbase();
    fileref b(a);
    fileref c;
    c = b;
    EXPECT_EQ(b0->getrefcount(), 3);
    c = c;
    c = a;
    EXPECT_EQ(b0->getrefcount(), 3);
    a[0] = 'S';
    EXPECT_EQ(text(c), "Shared");
    a.free();
    EXPECT_TRUE(a.isnull());
    EXPECT_EQ(b0->getrefcount(), 2);
    // Re-making a handle releases only its own reference.
    b.initmem("other");
    EXPECT_EQ(b0->getrefcount(), 1);
    EXPECT_EQ(text(c), "Shared");
    c.free();
    c.free();
    EXPECT_TRUE(c.isnull());
}

TEST(Fileref, ListAppendsAndGrows) {
    fileref l;
    l.initlist(4, false);
    EXPECT_EQ(l.size(), 0);
    l.append("ab");
    l.append(ustring("cde"));
    fileref m;
    m.initmem("fg");
    l.append(m);
    l.append(fileref());
    EXPECT_EQ(text(l), "abcdefg");
    auto* list = static_cast<filelist*>(l.getbase());
    EXPECT_EQ(list->capacity(), 8);  // grown by the first capacity
    EXPECT_EQ(l.desc().tostdstr(), "filelist(7 of 8)");

    // Appending a list to itself doubles it.
    l.append(l);
    EXPECT_EQ(text(l), "abcdefgabcdefg");

    struct Case {
        int cap;
        bool smart;
        int append;
        int wantcap;
    } cases[] = {
        {64, true, 100, 150},
        {64, false, 100, 128},
        {0, false, 10, 32768},
    };
    for (const Case& c : cases) {
        fileref g;
        g.initlist(c.cap, c.smart);
        const std::string data(static_cast<size_t>(c.append), 'z');
        g.append(data.c_str());
        EXPECT_EQ(static_cast<filelist*>(g.getbase())->capacity(), c.wantcap) << c.cap << c.smart;
        EXPECT_EQ(g.size(), c.append);
    }

    fileref mem;
    mem.initmem("abc");
    EXPECT_GE(failures([&] { mem.append("x"); }), 1);
    EXPECT_EQ(text(mem), "abc");
}

TEST(Fileref, Slices) {
    fileref f;
    f.initmem("0123456789");
    ustring s;
    f.getslice(2, 3, s);
    EXPECT_EQ(s.tostdstr(), "234");
    f.getslice(0, 0, s);
    EXPECT_TRUE(s.isempty());

    // A window reaching past the end is refused: nothing outside the block
    // is read, and the missing part reads as zeros.
    char buf[6];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(failures([&] { f.getslice(7, 6, buf); }), 1);
    EXPECT_EQ(std::string(buf, 6), std::string("789\0\0\0", 6));
    EXPECT_EQ(failures([&] { f.setslice(8, 5, "abcde"); }), 1);
    EXPECT_EQ(text(f), "0123456789");

    // A list grows to take a write past its end.
    fileref l;
    l.initlist(0, true);
    l.setslice(10, 5, "hello");
    EXPECT_EQ(l.size(), 15);
    f.getslice(0, 10, s);
    l.getslice(10, 5, s);
    EXPECT_EQ(s.tostdstr(), "hello");
}

TEST(Fileref, HashOfBuffer) {
    fileref f;
    f.initmem("hello");
    hashcode h;
    f.binhash(h);
    EXPECT_EQ(h.image().tostdstr(), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
    fileref e;
    e.initmem("");
    e.binhash(h);
    EXPECT_EQ(h.compare(hashcode::empty), 0);
}

TEST(Fileref, AllZeros) {
    const char z[7] = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(filebase::bufallzeros(z, sizeof(z)));
    for (size_t i = 0; i < sizeof(z); ++i) {
        char b[7] = {0, 0, 0, 0, 0, 0, 0};
        b[i] = 1;
        EXPECT_FALSE(filebase::bufallzeros(b, sizeof(b))) << i;
    }
    EXPECT_TRUE(filebase::bufallzeros(nullptr, 0));
}

TEST(Filerefstream, WritesGrowAndReadsAdvance) {
    filerefstream out(static_cast<size_t>(0));
    const uint32_t n = 3;
    out.append(&n, sizeof(n));
    out.append("abc", 3);
    EXPECT_EQ(out.getoffset(), 7u);
    ustring all;
    out.getdata().getdata(all);
    EXPECT_EQ(std::string(all.tostr(), 7), std::string("\3\0\0\0abc", 7));

    filerefstream in(out.getdata());
    uint32_t m = 0;
    in.read(&m, sizeof(m));
    EXPECT_EQ(m, 3u);
    char buf[3];
    in.read(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(in.getoffset(), 7u);

    // Reading past the end of a fixed buffer stays inside it.
    fileref fixed;
    fixed.initmem("ab");
    filerefstream past(fixed);
    char four[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(failures([&] { past.read(four, 4); }), 1);
    EXPECT_EQ(std::string(four, 4), std::string("ab\0\0", 4));

    // Writes in place over a fixed buffer.
    filerefstream inplace(fixed);
    inplace.append("Z", 1);
    EXPECT_EQ(text(fixed), "Zb");
}
