// ctest-label: threads

#include "common/files/fileref.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "common/files/filemem.h"
#include "common/files/filerefstream.h"
#include "common/files/fileslice.h"
#include "common/files/hashcode.h"
#include "support/ustring_text.h"

namespace {

// Runs `fn` with stderr captured and returns how many verifications failed.
template <class F>
int failures(F fn) {
    // debug::errors is a running count, so the difference across fn is the number of failures fn
    // reported. stderr is captured to keep the expected messages out of the test log, and
    // GetCapturedStderr has to run to end the capture.
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    fn();
    testing::internal::GetCapturedStderr();
    return debug::errors() - before;
}

// Uses initmem with a pointer and length, so embedded zero bytes are kept.
fileref mem(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

// A concatenation of the given parts, one memory buffer each.
fileref cat(std::initializer_list<std::string> parts) {
    // Appends each part as its own memory buffer, so the result is not contiguous whenever there
    // are two or more parts.
    fileref f;
    f.initcat(4);
    for (const std::string& p : parts) f.append(mem(p));
    return f;
}

}  // namespace

TEST(Fileoffset, NarrowingAndQuotients) {
    // -1 converts to the unknown offset itself.
    EXPECT_EQ(fileoffset(-1), fileoffset::unknown);
    EXPECT_EQ(fileoffset::zero.image().tostdstr(), "0");
    EXPECT_EQ(fileoffset(12345678901LL).image().tostdstr(), "12345678901");
    // 0xFFFFFFFF is the largest value ivalue returns without a failure.
    EXPECT_EQ(fileoffset(0xFFFFFFFFLL).ivalue(), 0xFFFFFFFFu);
    EXPECT_EQ(fileoffset(7).svalue(), 7);

    // Beyond 32 bits is refused, never cut to the low bits (which would
    // name a valid small offset: 0x100000005 would read as 5).
    uint32_t v = 0;
    EXPECT_EQ(failures([&] { v = fileoffset(0x100000005LL).ivalue(); }), 1);
    // The refused value comes back as all ones, 0xFFFFFFFF, which reads as -1 when taken as an
    // int.
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<int>(v), -1);
    uint16_t sv = 0;
    // svalue behaves the same way at 16 bits: 0x10005 gives one failure and returns 0xFFFF.
    EXPECT_EQ(failures([&] { sv = fileoffset(0x10005).svalue(); }), 1);
    EXPECT_EQ(sv, 0xFFFF);

    // Division truncates, so 10 / 3 gives 3.
    EXPECT_EQ(fileoffset(10) / 3L, 3);
    EXPECT_EQ(fileoffset(10) / fileoffset(5), 2);
    fileoffset q = 1;
    // Dividing by zero reports one failure and yields 0. A negative divisor is refused as well.
    EXPECT_EQ(failures([&] { q = fileoffset(10) / 0L; }), 1);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(failures([&] { q = fileoffset(10) / fileoffset(-2); }), 1);
}

TEST(Fileref, NullHandle) {
    fileref f;
    EXPECT_TRUE(f.isnull());
    // A null handle reads as an empty buffer: size 0, no start pointer, contiguous, empty text,
    // and the empty hash.
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(f.start(), nullptr);
    EXPECT_TRUE(f.contiguous());
    EXPECT_EQ(text(f), "");
    hashcode h;
    f.binhash(h);
    EXPECT_EQ(h.compare(hashcode::empty), 0);
    EXPECT_FALSE(f.iserror(filebase::ERRCODE_FATAL));
    // Each write through a null handle reports one failure and leaves the handle null.
    // makeslice(0, 0) also fails instead of giving an empty slice.
    EXPECT_EQ(failures([&] { f.append("x"); }), 1);
    EXPECT_EQ(failures([&] { f[0] = 'x'; }), 1);
    EXPECT_TRUE(f.isnull());
    fileref slice;
    EXPECT_EQ(failures([&] { slice = f.makeslice(0, 0); }), 1);
    EXPECT_TRUE(slice.isnull());
    EXPECT_EQ(f.getchild(0).isnull(), true);
}

TEST(Fileref, EqualityAndOrder) {
    const fileref null;
    fileref empty;
    empty.initmem("");
    fileref zeros;
    zeros.initzero(3);
    struct Case {
        const char* name;
        fileref a, b;
        bool eq, less;
    } cases[] = {
        {"null and empty", null, empty, true, false},
        {"empty and null", empty, null, true, false},
        {"null before bytes", null, mem("a"), false, true},
        {"nothing after null", mem("a"), null, false, false},
        {"3 before 4 whatever the bytes", mem("zzz"), mem("aaaa"), false, true},
        {"4 not before 3", mem("aaaa"), mem("zzz"), false, false},
        {"ab before ac", mem("ab"), mem("ac"), false, true},
        {"ac not before ab", mem("ac"), mem("ab"), false, false},
        {"bytes unsigned", mem("\x01"), mem("\xff"), false, true},
        {"equal not less", mem("abc"), mem("abc"), true, false},
        {"concatenation against memory", cat({"ab", "c"}), mem("abc"), true, false},
        {"concatenation ordered by bytes", cat({"ab", "c"}), mem("abd"), false, true},
        {"zero run against zero bytes", zeros, mem(std::string(3, '\0')), true, false},
    };
    // Null equals an empty buffer. A shorter buffer orders first whatever its bytes, so "zzz"
    // comes before "aaaa". Equal lengths compare bytes as unsigned. Concatenations and zero runs
    // compare by content, not by kind.
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.eq) << c.name;
        EXPECT_EQ(c.a < c.b, c.less) << c.name;
    }
}

TEST(Fileref, MakesliceAndSliceWidths) {
    fileref f = mem("0123456789");
    // A slice covering the whole buffer gives back the same base. A part gets its own fileslice32
    // over the filemem.
    fileref whole = f.makeslice(0, f.size());
    EXPECT_EQ(whole.getbase(), f.getbase());
    fileref part = f.makeslice(2, 3);
    EXPECT_NE(part.getbase(), f.getbase());
    EXPECT_EQ(text(part), "234");
    EXPECT_EQ(part.desc().tostdstr(), "fileslice32[offset=2,size=3, data=filemem(10)]");
    fileref none;
    // 8 + 3 passes the end of the 10 bytes, so there is one failure and a null result.
    EXPECT_EQ(failures([&] { none = f.makeslice(8, 3); }), 1);
    EXPECT_TRUE(none.isnull());

    struct Case {
        int64_t offset, size;
        const char* kind64;    // initslice64 (size as given when it fits)
        const char* kind6464;  // initslice6464
    } cases[] = {
        {2147483646, 1, "fileslice32", "fileslice32"},
        {2147483647, 1, "fileslice64", "fileslice6464"},
        {0, 2147483646, "fileslice32", "fileslice32"},
        {0, 2147483647, "fileslice32", "fileslice6464"},
    };
    // The rows sit on either side of 2147483647, for offset plus size and for size alone, and the
    // two initializers switch to a wider slice at different rows. rfind at position 0 only checks
    // that desc starts with the kind.
    for (const Case& c : cases) {
        fileref s64, s6464;
        // Windows far outside the base only report on use.
        s64.initslice64(f, c.offset, static_cast<int>(c.size));
        s6464.initslice6464(f, c.offset, c.size);
        EXPECT_EQ(s64.desc().tostdstr().rfind(c.kind64, 0), 0u) << c.offset << " " << c.size;
        EXPECT_EQ(s6464.desc().tostdstr().rfind(c.kind6464, 0), 0u) << c.offset << " " << c.size;
    }
}

TEST(Fileref, HandlesAcrossThreads) {
    constexpr int threads = 8;
    constexpr int rounds = 100000;
    fileref shared[4];
    for (int i = 0; i < 4; ++i) shared[i] = mem(std::string(16, static_cast<char>('a' + i)));
    fileref target = shared[0];  // replaced by every thread at once

    std::vector<std::thread> pool;
    // Eight threads each run 100000 rounds of copy, assignment, self-assignment and free on
    // handles to the four bases, and all of them assign target at the same time. The reference
    // counts must still come out exact.
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            fileref mine;
            for (int r = 0; r < rounds; ++r) {
                const fileref& src = shared[(r + t) % 4];
                fileref copy(src);
                mine = copy;
                mine = mine;
                target = (r & 1) != 0 ? copy : shared[t % 4];
                if (r % 7 == 0) mine.free();
            }
        });
    }
    for (std::thread& th : pool) th.join();

    // After join, the threads' local handles are gone. Each base counts its handle in shared, plus
    // one if target ended on it, for 4 + 1 = 5 in all.
    int held = 0;
    for (const fileref& s : shared) {
        const int n = s.getbase()->getrefcount();
        EXPECT_TRUE(n == 1 || n == 2);
        held += n;
        // Every byte must still equal the first, so the handle traffic did not write into any
        // buffer.
        EXPECT_EQ(text(s), std::string(16, text(s)[0]));
    }
    EXPECT_EQ(held, 5);  // the four handles, and target's one
    target.free();
    // Freeing target leaves only the shared array's handles, so each base is back to a count of 1.
    for (const fileref& s : shared) EXPECT_EQ(s.getbase()->getrefcount(), 1);
}

TEST(Fileref, CopiesAndContiguity) {
    fileref c = cat({"ab", "cd", "ef"});
    fileref other = c;
    // copyslice copies bytes 1 to 4 into a new list, so writing to it leaves c unchanged.
    fileref window = c.copyslice(1, 4);
    EXPECT_EQ(text(window), "bcde");
    EXPECT_EQ(window.desc().tostdstr(), "filelist(4 of 4)");
    window[0] = 'X';
    EXPECT_EQ(text(c), "abcdef");

    // makecontiguous moves c onto a new filemem(6), while other still holds the old concatenation.
    c.makecontiguous();
    EXPECT_TRUE(c.contiguous());
    EXPECT_EQ(c.desc().tostdstr(), "filemem(6)");
    EXPECT_FALSE(other.contiguous());
    fileref m = c;
    // A buffer that is already contiguous keeps its base, so m still shares c's base.
    m.makecontiguous();
    EXPECT_EQ(m.getbase(), c.getbase());

    // Overwriting from another buffer, contiguous or not; a range that does
    // not fit writes nothing.
    fileref dst = mem("0123456789");
    // setslice copies a source in at an offset, whether the source is one block or a
    // concatenation. Offset 8 with 3 bytes passes the end, and offset -1 is negative; each is
    // refused with one failure and nothing is written.
    dst.setslice(2, mem("ab"));
    dst.setslice(6, cat({"x", "yz"}));
    EXPECT_EQ(text(dst), "01ab45xyz9");
    EXPECT_EQ(failures([&] { dst.setslice(8, mem("abc")); }), 1);
    EXPECT_EQ(failures([&] { dst.setslice(-1, mem("a")); }), 1);
    EXPECT_EQ(text(dst), "01ab45xyz9");
}

TEST(Fileref, StreamForms) {
    struct Case {
        const char* name;
        fileref f;
        std::string image;
    } cases[] = {
        {"null", fileref(), "0"},
        {"memory", mem(std::string("\0ab", 3)), std::string("3\0ab", 4)},
        {"concatenation", cat({"ab", "cd"}), "4abcd"},
    };
    // The stream form is the byte count in decimal, followed directly by the raw bytes, with "0"
    // for null. Reading it back always gives a non-null handle equal to the original, so a null
    // handle comes back as an empty one.
    for (const Case& c : cases) {
        std::ostringstream os;
        os << c.f;
        EXPECT_EQ(os.str(), c.image) << c.name;
        std::istringstream is(os.str());
        fileref back;
        is >> back;
        EXPECT_FALSE(is.fail()) << c.name;
        EXPECT_FALSE(back.isnull()) << c.name;
        EXPECT_TRUE(back == c.f) << c.name;
    }

    // A count the stream cannot deliver fails and changes nothing.
    for (const char* bad : {"5abc", "99999999999", "2147483647x", "x"}) {
        // Each bad input promises more bytes than follow, gives a count too large to use, or has
        // no count at all. The stream must fail and leave keep as it was.
        std::istringstream is(bad);
        fileref keep = mem("kept");
        is >> keep;
        EXPECT_TRUE(is.fail()) << bad;
        EXPECT_EQ(text(keep), "kept") << bad;
    }
}

TEST(Fileref, GraphDump) {
    fileref base = mem("0123456789");
    fileref c;
    c.initcat(2);
    // The two slices are 0123 and 6789 of one base, so the concatenation holds 8 bytes in 2 parts.
    c.append(base.makeslice(0, 4));
    c.append(base.makeslice(6, 4));
    char* buf = nullptr;
    size_t len = 0;
    // open_memstream collects the output of graph in memory. fclose flushes it and sets buf and
    // len, and buf must then be released with free.
    FILE* f = open_memstream(&buf, &len);
    c.graph(f);
    fclose(f);
    const std::string out(buf, len);
    ::free(buf);

    // Counts occurrences, including overlapping ones, by restarting the search one byte after each
    // hit.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(out.rfind("digraph G {\n\troot -> G", 0), 0u) << out;
    // Node labels carry the kind, the size and a second field: the part count 2 for the
    // concatenation, and the offset for each slice.
    EXPECT_EQ(count("label=\"cat 8 2\",style=filled,color=red"), 1u) << out;
    EXPECT_EQ(count("label=\"slice 4 0\",style=filled,color=yellow"), 1u) << out;
    EXPECT_EQ(count("label=\"slice 4 6\",style=filled,color=yellow"), 1u) << out;
    // The base is reached twice: one node, two edges to it.
    EXPECT_EQ(count("label=\"mem 10\",style=filled,color=cyan"), 1u) << out;
    // The four unlabeled black edges match one from the concatenation to each slice and one from
    // each slice to the shared base.
    EXPECT_EQ(count(" [label=\"\", color=black];"), 4u) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "}\n");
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
    // Every form must give a non-null, contiguous block holding exactly want, with a start pointer
    // even for zero bytes. The ustring case expects its full length of 4, but the bytes from its
    // first zero onward read as zeros.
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
    // The size_t overload makes an 8-byte writable block, which is then filled through start.
    sized.initmem(static_cast<size_t>(8));
    EXPECT_EQ(sized.size(), 8);
    memcpy(sized.start(), "01234567", 8);
    EXPECT_EQ(sized.desc().tostdstr(), "filemem(8)");

    // A copy is its own block.
    fileref copy;
    // initmem from a handle copies the bytes into a new block, so writing to copy leaves sized
    // unchanged.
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
    // Copy construction and assignment share one base, giving three handles and a count of 3.
    EXPECT_EQ(b0->getrefcount(), 3);
    // Self-assignment, and assigning a handle already on the same base, leave the count unchanged.
    c = c;
    c = a;
    EXPECT_EQ(b0->getrefcount(), 3);
    // A write through one handle shows through every handle on that base.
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
    // A second free on a handle that is already null leaves it null.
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
    // Appending a null handle adds nothing, so the text is 2 + 3 + 2 = 7 bytes.
    l.append(fileref());
    EXPECT_EQ(text(l), "abcdefg");
    auto* list = static_cast<filelist*>(l.getbase());
    // Starting from a capacity of 4, the seven bytes force one growth by that first capacity, to
    // 8.
    EXPECT_EQ(list->capacity(), 8);  // grown by the first capacity
    EXPECT_EQ(l.desc().tostdstr(), "filelist(7 of 8)");

    // Appending a list to itself doubles it.
    l.append(l);
    // Appending a list to itself reads the 7 bytes it held before the append, giving 14.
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
    // A smart list of 64 holds 100 bytes at capacity 150. A plain one grows in steps of 64, to
    // 128. A starting capacity of 0 comes out at 32768.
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
    // A memory block cannot be appended to. At least one failure is reported and its text stays
    // the same.
    EXPECT_GE(failures([&] { mem.append("x"); }), 1);
    EXPECT_EQ(text(mem), "abc");
}

TEST(Fileref, Slices) {
    fileref f;
    f.initmem("0123456789");
    ustring s;
    f.getslice(2, 3, s);
    EXPECT_EQ(s.tostdstr(), "234");
    // A zero-length read leaves s empty.
    f.getslice(0, 0, s);
    EXPECT_TRUE(s.isempty());

    // A window reaching past the end is refused: nothing outside the block
    // is read, and the missing part reads as zeros.
    char buf[6];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(failures([&] { f.getslice(7, 6, buf); }), 1);
    EXPECT_EQ(std::string(buf, 6), std::string("789\0\0\0", 6));
    // Writing 5 bytes at offset 8 passes the end, so nothing is written, not even the two bytes
    // that would fit.
    EXPECT_EQ(failures([&] { f.setslice(8, 5, "abcde"); }), 1);
    EXPECT_EQ(text(f), "0123456789");

    // A list grows to take a write past its end.
    fileref l;
    l.initlist(0, true);
    // A list with capacity 0 grows to offset plus length, 10 + 5 = 15.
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
    // The image is 40 hex digits, one pair per digest byte.
    EXPECT_EQ(h.image().tostdstr(), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
    fileref e;
    e.initmem("");
    e.binhash(h);
    // An empty buffer hashes to hashcode::empty, the same as a null handle does.
    EXPECT_EQ(h.compare(hashcode::empty), 0);
}

TEST(Fileref, AllZeros) {
    const char z[7] = {0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(filebase::bufallzeros(z, sizeof(z)));
    // Setting each position in turn, the last one included, checks that no byte is skipped.
    for (size_t i = 0; i < sizeof(z); ++i) {
        char b[7] = {0, 0, 0, 0, 0, 0, 0};
        b[i] = 1;
        EXPECT_FALSE(filebase::bufallzeros(b, sizeof(b))) << i;
    }
    // A null pointer with length 0 counts as all zeros.
    EXPECT_TRUE(filebase::bufallzeros(nullptr, 0));
}

TEST(Filerefstream, WritesGrowAndReadsAdvance) {
    // Starts from an empty, growable buffer. Each append extends it and moves the offset, to 4 + 3
    // = 7.
    filerefstream out(static_cast<size_t>(0));
    const uint32_t n = 3;
    out.append(&n, sizeof(n));
    out.append("abc", 3);
    EXPECT_EQ(out.getoffset(), 7u);
    ustring all;
    out.getdata().getdata(all);
    // The uint32 is written as raw host-order bytes, which here are 03 00 00 00.
    EXPECT_EQ(std::string(all.tostr(), 7), std::string("\3\0\0\0abc", 7));

    // A second stream over the same data reads from offset 0 and advances with each read.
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
    // Only two bytes exist, so there is one failure: the two bytes are copied and the rest of the
    // four become zeros.
    EXPECT_EQ(failures([&] { past.read(four, 4); }), 1);
    EXPECT_EQ(std::string(four, 4), std::string("ab\0\0", 4));

    // Writes in place over a fixed buffer.
    filerefstream inplace(fixed);
    // The write lands at offset 0 of the fixed buffer itself, so fixed reads back changed and does
    // not grow.
    inplace.append("Z", 1);
    EXPECT_EQ(text(fixed), "Zb");
}
