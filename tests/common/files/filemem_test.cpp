/*
 * Tests in-memory containers through one table of kinds, each made fresh holding the same ten
 * bytes. For every kind, reads, writes, clears and slices outside the range must fail
 * verification, read back zeros and leave the content unchanged. Further tests check how growable
 * lists pick their capacity and zero-fill gaps, zero runs and null sinks that hold no bytes, views
 * that write into the caller's memory, and some odd constructors. The kind table lets one loop run
 * the same range checks over all six container kinds.
 */
#include "common/files/filemem.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "common/files/hashcode.h"
#include "support/filetest.h"
#include "support/ustring_text.h"

namespace {

// One container kind under test, made fresh holding "0123456789" (or ten
// zero bytes for the zero run).
struct kind {
    const char* name;
    std::function<fileref()> make;
    bool writable;
    bool grows = false;  // a write past the end extends it
};

// Static storage the view kind points into. It is refilled on every make, so each view case starts
// at "0123456789", and it outlives every container made from it.
char viewbytes[10];

std::vector<kind> kinds() {
    return {
        {"filemem", [] { return membuf("0123456789"); }, true},
        {"filelist",
         [] {
             fileref f;
             // Capacity 16 holds the ten bytes. This is the only kind marked as growing, so
             // in-range-start writes past its end extend it rather than fail.
             f.initlist(16, true);
             f.append("0123456789");
             return f;
         },
         true, true},
        {"filememview",
         [] {
             memcpy(viewbytes, "0123456789", 10);
             fileref f;
             f.initmemview(viewbytes, 10);
             return f;
         },
         true},
        {"slice",
         [] {
             fileref f;
             // The "xx" and "yy" guard bytes around the ten-byte window would show up in the
             // expected text if an out-of-range access reached the base.
             f.initslice(membuf("xx0123456789yy"), 2, 10);
             return f;
         },
         true},
        {"concatenation", [] { return catbuf({"012", "3456", "789"}); }, true},
        {"filezero",
         [] {
             fileref f;
             f.initzero(10);
             return f;
         },
         false},
    };
}

}  // namespace

// Every kind refuses a range outside it: a failed verification, no byte
// read or written outside (ASan watches), reads give zeros for what lies
// outside, writes change nothing.
TEST(Filemem, RangesOutsideAreRefused) {
    struct range {
        const char* name;
        int offset, size;
    } ranges[] = {
        {"past the end", 8, 5},
        {"beyond the end", 11, 2},
        {"negative offset", -2, 4},
        {"negative size", 2, -3},
        {"wrapping sum", INT_MAX - 2, 10},
    };
    for (const kind& k : kinds()) {
        for (const range& r : ranges) {
            const std::string at = std::string(k.name) + ", " + r.name;
            fileref f = k.make();
            const std::string before = text(f);
            if (r.size > 0) {
                std::string got(static_cast<size_t>(r.size), 'q');
                EXPECT_GE(verifyfailures([&] { f.getslice(r.offset, r.size, &got[0]); }), 1) << at;
                for (int i = 0; i < r.size; ++i) {
                    // The sum is computed in 64 bits, so the wrapping case cannot overflow here.
                    // For the case (8, 5) the expected bytes are '8', '9' and then three zeros.
                    const int64_t src = static_cast<int64_t>(r.offset) + i;
                    const char want = src >= 0 && src < 10 ? before[static_cast<size_t>(src)] : '\0';
                    EXPECT_EQ(got[static_cast<size_t>(i)], want) << at << " byte " << i;
                }
            }
            if (k.writable) {
                const std::string junk(16, 'J');
                const int n = r.size > 0 ? r.size : 1;
                const std::string src = n <= 16 ? junk.substr(0, static_cast<size_t>(n)) : junk;
                // A growing list accepts a write whose offset and size are non-negative and whose
                // end cannot overflow, so such writes are not expected to fail.
                const bool extends = k.grows && r.offset >= 0 && r.size >= 0 && r.offset < INT_MAX - 16;
                if (n <= 16 && !extends) {
                    EXPECT_GE(verifyfailures([&] { f.setslice(r.offset, r.size, src.data()); }), 1) << at;
                }
                EXPECT_GE(verifyfailures([&] { f.clrslice(r.offset, r.size); }), 1) << at;
                EXPECT_EQ(text(f), before) << at;
            }
            fileref s;
            // An out-of-range slice yields a null handle as well as a failed verification.
            EXPECT_GE(verifyfailures([&] { s = f.makeslice(r.offset, r.size); }), 1) << at;
            EXPECT_TRUE(s.isnull()) << at;
        }
        fileref f = k.make();
        if (k.writable) {
            // Indexes 10 and -1 lie one step beyond each end.
            EXPECT_GE(verifyfailures([&] { f[10] = 'X'; }), 1) << k.name;
            EXPECT_GE(verifyfailures([&] { f[-1] = 'X'; }), 1) << k.name;
            EXPECT_EQ(text(f), "0123456789") << k.name;
            f.setslice(3, 2, "ab");
            f.clrslice(0, 1);
            // The in-range write puts "ab" at 3..4, and the clear zeroes byte 0.
            EXPECT_EQ(text(f), std::string("\0" "12ab56789", 10)) << k.name;
            EXPECT_EQ(f[4], 'b') << k.name;
        }
    }
}

TEST(Filemem, ListGrowth) {
    struct Case {
        int cap;
        bool smart;
        int append;
        int wantcap;
    } cases[] = {
        {64, true, 100, 150},
        {64, false, 100, 128},
        {0, false, 10, 32768},
        {0, true, 40000, 60000},
    };
    for (const Case& c : cases) {
        fileref g;
        g.initlist(c.cap, c.smart);
        const std::string data(static_cast<size_t>(c.append), 'z');
        g.append(data.data(), c.append);
        EXPECT_EQ(static_cast<filelist*>(g.getbase())->capacity(), c.wantcap) << c.cap << c.smart;
        EXPECT_EQ(text(g), data);
    }
    fileref fresh;
    fresh.initlist(0, false);
    EXPECT_EQ(fresh.desc().tostdstr(), "filelist(0 of 32768)");

    // Appending nothing changes nothing; numbers go little-endian.
    fresh.append(fileref());
    fileref empty;
    empty.initmem("");
    fresh.append(empty);
    EXPECT_EQ(fresh.size(), 0);
    // The number goes in least significant byte first, giving bytes 1, 2, 3, 4.
    fresh.append(univint(0x04030201));
    fresh.appendbyte('z');
    fresh.append(catbuf({"a", "b"}));
    fileref zeros;
    zeros.initzero(2);
    fresh.append(zeros);
    EXPECT_EQ(text(fresh), std::string("\1\2\3\4zab\0\0", 9));
    // A window onto the list itself appends a copy of those bytes.
    fresh.append(fresh.makeslice(4, 3));
    EXPECT_EQ(text(fresh), std::string("\1\2\3\4zab\0\0zab", 12));
}

TEST(Filemem, ListWritePastEndZeroFills) {
    // A fresh block holds whatever the allocator left there (under ASan:
    // fill bytes); the gap must read as zeros.
    fileref l;
    l.initlist(0, true);
    // Writing 5 bytes at 10 in an empty list gives size 15, with bytes 0..9 as zeros.
    l.setslice(10, 5, "hello");
    EXPECT_EQ(l.size(), 15);
    EXPECT_EQ(text(l), std::string(10, '\0') + "hello");

    fileref g;
    g.initlist(4, false);
    g.append("ab");
    g.setslice(6, 2, "yz");
    EXPECT_EQ(text(g), std::string("ab\0\0\0\0yz", 8));
    EXPECT_EQ(verifyfailures([&] { g.setslice(-1, 2, "xx"); }), 1);
    // INT_MAX - 1 + 4 would overflow an int end, so the write is refused and the content stays the
    // same.
    EXPECT_EQ(verifyfailures([&] { g.setslice(INT_MAX - 1, 4, "xxxx"); }), 1);
    EXPECT_EQ(text(g), std::string("ab\0\0\0\0yz", 8));
}

TEST(Filemem, ZeroRunsAndNullSinks) {
    fileref z;
    z.initzero(10);
    EXPECT_EQ(z.desc().tostdstr(), "filezero(10)");
    EXPECT_TRUE(z.iszero());
    EXPECT_TRUE(z.allzeros());
    EXPECT_FALSE(z.contiguous());
    char buf[4] = {'q', 'q', 'q', 'q'};
    z.getslice(6, 4, buf);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    fileref part = z.makeslice(3, 5);
    // A slice of a zero run is itself a zero run of the slice's length, here 5.
    EXPECT_EQ(part.desc().tostdstr(), "filezero(5)");
    hashcode hz, hm;
    z.binhash(hz);
    membuf(std::string(10, '\0')).binhash(hm);
    // Ten zeros hash the same whether they come from a zero run or from memory.
    EXPECT_EQ(hz.compare(hm), 0);
    EXPECT_EQ(verifyfailures([&] { z.setslice(0, 2, "ab"); }), 1);
    // A zero run has no bytes to point at: start gives null and counts one failed verification.
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(z.start(), nullptr); }), 1);

    fileref n;
    n.initnull(8);
    EXPECT_TRUE(n.isnullrange());
    // Writes into a null sink are accepted and discarded without failure, while the read below
    // fails. buf still holds the zeros from the earlier zero-run read.
    EXPECT_EQ(verifyfailures([&] { n.setslice(0, 4, "abcd"); }), 0);
    EXPECT_EQ(verifyfailures([&] { n.setslice64(2, 4, "abcd"); }), 0);
    EXPECT_EQ(verifyfailures([&] { n.getslice(0, 4, buf); }), 1);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));  // untouched

    // A null sink's range is skipped when written into another container.
    fileref dst = membuf("0123456789");
    dst.setslice64(2, n.makeslice(0, 4), false);
    EXPECT_EQ(text(dst), "0123456789");
    dst.setslice64(2, membuf("ab"), false);
    EXPECT_EQ(text(dst), "01ab456789");
}

TEST(Filemem, ViewsAndOddSizes) {
    char mine[] = "shared";
    fileref v;
    v.initmemview(mine, 6);
    // Writing through the view changes the caller's array itself.
    v[0] = 'S';
    EXPECT_STREQ(mine, "Shared");
    EXPECT_EQ(v.desc().tostdstr(), "filememview");

    fileref abc;
    abc.initmem("abc");
    EXPECT_EQ(abc.size(), 3);

    fileref noerr;
    // Gives 64 bytes of memory with a non-null start.
    noerr.initmemnoerr(64);
    EXPECT_EQ(noerr.size(), 64);
    EXPECT_NE(noerr.start(), nullptr);
}
