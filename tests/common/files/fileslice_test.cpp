#include "common/files/fileslice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/files/filecat.h"
#include "common/files/filemem.h"
#include "common/files/filerefstream.h"
#include "common/files/hashcode.h"
#include "support/filetest.h"
#include "support/ustring_text.h"

namespace {

// A read-only container of 4 GiB whose byte at offset o is o's low byte
// plus its bits 32..39, so that reads at 64-bit offsets can be checked
// without the memory.
class pattern : public filebase {
public:
    static constexpr int64_t total = int64_t{4} << 30;
    static char byteat(int64_t o) { return static_cast<char>((o & 0xff) + ((o >> 32) & 0xff)); }

    ustring desc() const override { return ustring("pattern"); }
    fileoffset size64() const override { return total; }
    bool contiguous() const override { return false; }
    char* start() override { return nullptr; }
    const char* start() const override { return nullptr; }
    void addhash(lowhash&) const override {}
    void getdata(void*) const override {}
    void setdata(const void*) override {}
    void clrdata() override {}
    void getslice(int offset, int size, void* res) const override { getslice64(offset, size, res); }
    void setslice(int, int, const void*) override {}
    void clrslice(int, int) override {}
    void getslice64(fileoffset offset, int size, void* res) const override {
        for (int i = 0; i < size; ++i) static_cast<char*>(res)[i] = byteat(offset + i);
    }
    char& operator[](int) override { return scratch; }

    char scratch = 0;
};

fileref patternbuf() {
    auto* p = new pattern();
    p->addref();  // the handle takes a further reference, as containers do
    fileref f(p);
    p->delref();
    return f;
}

}  // namespace

TEST(Fileslice, WindowsOntoTheBase) {
    fileref base = membuf("0123456789abcdefghij");
    fileref s;
    s.initslice(base, 10, 6);
    EXPECT_EQ(text(s), "abcdef");
    EXPECT_EQ(s.start(), base.start() + 10);
    EXPECT_EQ(s.absoffset(), 10);

    // A slice of a slice is a slice of the base.
    fileref inner = s.makeslice(2, 3);
    fileref b;
    int off = -1;
    ASSERT_TRUE(inner.isslice(b, off));
    EXPECT_EQ(b.getbase(), base.getbase());
    EXPECT_EQ(off, 12);
    EXPECT_EQ(text(inner), "cde");

    // Writes go through to the shared bytes.
    inner[0] = 'C';
    s.setslice(4, 2, "EF");
    EXPECT_EQ(text(base), "0123456789abCdEFghij");

    // A moved window, and a 64-bit slice that does not tell its base.
    s.moveslice(-10, 4);
    EXPECT_EQ(text(s), "0123");
    fileref wide;
    wide.initslice64(patternbuf(), fileoffset(int64_t{3} << 30), 4);
    EXPECT_FALSE(wide.isslice(b, off));

    // Hashes equal those of the bytes, over contiguous and other bases.
    fileref c = catbuf({"0123", "456789"});
    fileref overcat;
    overcat.initslice(c, 2, 6);
    hashcode h1, h2, h3;
    overcat.binhash(h1);
    membuf("234567").binhash(h2);
    base.makeslice(2, 6).binhash(h3);
    EXPECT_EQ(h1.compare(h2), 0);
    EXPECT_EQ(h3.compare(h2), 0);
}

TEST(Fileslice, WindowReachingPastItsBase) {
    fileref base = membuf("0123456789");
    fileref s;
    s.initslice(base, 6, 8);  // 4 bytes exist, 4 do not
    std::string got(8, 'q');
    EXPECT_GE(verifyfailures([&] { s.getdata(&got[0]); }), 1);
    EXPECT_EQ(got, std::string("6789\0\0\0\0", 8));
    EXPECT_GE(verifyfailures([&] { s.setdata("ABCDEFGH"); }), 1);
    EXPECT_GE(verifyfailures([&] { EXPECT_EQ(s.start(), nullptr); }), 1);
    EXPECT_GE(verifyfailures([&] { EXPECT_FALSE(s.allzeros()); }), 1);
    hashcode h;
    EXPECT_GE(verifyfailures([&] { s.binhash(h); }), 1);
    EXPECT_EQ(text(base), "0123456789");

    // The stream over a fixed buffer writes in place, never past it.
    filerefstream out(base);
    EXPECT_GE(verifyfailures([&] { out.append("abcdefghijkl", 12); }), 1);
    EXPECT_EQ(text(base), "0123456789");
}

TEST(Fileslice, SixtyFourBitWindows) {
    fileref big = patternbuf();
    const int64_t at = int64_t{3} << 30;
    fileref s;
    s.initslice6464(big, at, 10);
    EXPECT_EQ(s.desc().tostdstr(), "fileslice6464[pattern,3221225472,10]");
    EXPECT_EQ(s.size(), 10);
    EXPECT_EQ(s.size64(), 10);
    char got[10];
    s.getdata(got);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], pattern::byteat(at + i)) << i;

    // Beyond 4 GiB through a 32-bit path is refused, not wrapped to a small
    // offset.
    fileref far;
    far.initslice64(big, fileoffset(int64_t{1} << 32), 4);
    EXPECT_EQ(far.desc().tostdstr(), "fileslice64[pattern,4294967296,4]");
    char four[4] = {'q', 'q', 'q', 'q'};
    far.getdata(four);
    EXPECT_EQ(four[0], pattern::byteat(int64_t{1} << 32));
    fileref m = membuf("0123456789");
    EXPECT_GE(verifyfailures([&] { m.getslice64(fileoffset((int64_t{1} << 32) + 2), 2, four); }), 1);
    EXPECT_EQ(std::string(four, 2), std::string(2, '\0'));
}

TEST(Filecat, PartsAndRanges) {
    fileref c;
    c.initcat(2);
    c.append(membuf("abc"));
    c.append(fileref());
    fileref empty;
    empty.initmem("");
    c.append(empty);
    EXPECT_EQ(c.numchildren(), 1);
    c.append(catbuf({"defg", "hi"}));  // its two parts, not one
    EXPECT_EQ(c.numchildren(), 3);
    c.append("jk", 2);
    c.appendbyte('l');
    EXPECT_EQ(c.numchildren(), 5);
    EXPECT_EQ(c.size(), 12);
    EXPECT_EQ(c.totchildren(), 5);
    EXPECT_TRUE(c.contigchildren());
    EXPECT_EQ(c.desc().tostdstr(),
              "filecat(offset=0, size=12 data=[filemem(3),filemem(4),filemem(2),filemem(2),filemem(1)]");

    // Across three parts: tail, whole middle, head.
    char got[6];
    c.getslice(1, 6, got);
    EXPECT_EQ(std::string(got, 6), "bcdefg");
    EXPECT_EQ(text(c), "abcdefghijkl");
    c.setslice(2, 6, "CDEFGH");
    EXPECT_EQ(text(c), "abCDEFGHijkl");
    c.clrslice(6, 3);
    EXPECT_EQ(text(c), std::string("abCDEF\0\0\0jkl", 12));
    EXPECT_EQ(c[3], 'D');
    EXPECT_EQ(c.sizecontig(4), 3);
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(c.start(), nullptr); }), 1);

    // Inside one part: a slice of that part; across two: a concatenation
    // of two slices; nothing: a null handle.
    fileref one = c.makeslice(4, 2);
    fileref b;
    int off = -1;
    ASSERT_TRUE(one.isslice(b, off));
    EXPECT_EQ(b.getbase(), c.getchild(1).getbase());
    EXPECT_EQ(off, 1);
    fileref two = c.makeslice(1, 4);
    EXPECT_EQ(two.numchildren(), 2);
    EXPECT_EQ(text(two), "bCDE");
    fileref three = c.makeslice(1, 10);
    EXPECT_EQ(three.numchildren(), 4);
    EXPECT_EQ(text(three), std::string("bCDEF\0\0\0jk", 10));
    EXPECT_TRUE(c.makeslice(3, 0).isnull());
    EXPECT_EQ(c.makeslice(0, 3).getbase(), c.getchild(0).getbase());

    // A concatenation appended to itself takes its parts as they were.
    fileref d = catbuf({"x", "y"});
    d.append(d);
    EXPECT_EQ(text(d), "xyxy");
    EXPECT_EQ(d.numchildren(), 4);
}
