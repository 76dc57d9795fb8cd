// Extension records: the packed form of one record and of a list, the
// record factory, the dependent-hash record, and the element's record list
// with its order, find and delete rules.
#include "common/records/dirrec.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "common/records/direlem.h"
#include "support/tracecapture.h"

namespace {

// Two lowercase hex digits per byte, in order.
std::string hexof(const fileref& f) {
    std::string s;
    char b[4];
    for (int i = 0; i < f.size(); ++i) {
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(f[i]));
        s += b;
    }
    return s;
}

// Copies the bytes by explicit length, zero bytes included.
fileref bytes(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

// A fresh empty buffer for flatten to append to.
fileref newlist() {
    fileref f;
    f.initlist(0, true);
    return f;
}

// A record made by the factory for the kind, then given raw bytes through init.
dirrecref withdata(int kind, const std::string& s) {
    dirrecref r = dirrecref::create(kind);
    r->init(bytes(s));
    return r;
}

// The kinds in list order, so tests can compare order as a vector.
std::vector<int> kinds(const dirreclist& l) {
    std::vector<int> k;
    for (int i = 0; i < l.size(); ++i) k.push_back(l[i]->getkind());
    return k;
}

TEST(DirrecPacked, RecordPacksAsKindLengthDataAndReadsBack) {
    fileref flat = newlist();
    withdata(7, "abc")->flatten(flat);
    // A two-byte little-endian kind 7, a two-byte length 3, then the data.
    EXPECT_EQ(hexof(flat), "07000300616263");

    int offset = 0;
    dirrecref r = dirrec::inflate(flat, offset);
    ASSERT_TRUE(r.isdefined());
    // The offset moves past the whole record: 4 + 3 = 7.
    EXPECT_EQ(offset, 7);
    EXPECT_EQ(r->getkind(), 7);
    EXPECT_EQ(ustring(r->layout()), ustring("abc"));
}

TEST(DirrecPacked, EndMarkerIsTwoBytes) {
    fileref flat = newlist();
    dirrecref::create(0xffff)->flatten(flat);
    // The end marker has no length field. It is two bytes, and the reader advances by two.
    EXPECT_EQ(hexof(flat), "ffff");
    int offset = 0;
    dirrecref r = dirrec::inflate(flat, offset);
    ASSERT_TRUE(r.isdefined());
    EXPECT_EQ(r->getkind(), 0xffff);
    EXPECT_TRUE(r->layout().isnull());
    EXPECT_EQ(offset, 2);
}

TEST(DirrecPacked, RecordWithoutDataIsItsHeader) {
    fileref flat = newlist();
    dirrecref::create(12)->flatten(flat);
    // Without data, the record is just its four-byte header with length 0.
    EXPECT_EQ(hexof(flat), "0c000000");
    int offset = 0;
    dirrecref r = dirrec::inflate(flat, offset);
    ASSERT_TRUE(r.isdefined());
    EXPECT_TRUE(r->layout().isnull());
    EXPECT_EQ(offset, 4);
}

TEST(DirrecPacked, DataLimitIs65534Bytes) {
    tracecapture trace;
    fileref flat = newlist();
    withdata(8, std::string(65534, 'x'))->flatten(flat);
    // At 65534 bytes the record is written whole and no assertion fires.
    EXPECT_EQ(flat.size(), 4 + 65534);
    EXPECT_FALSE(trace.has("datalen <= dirrec_max_datasize"));

    fileref over = newlist();
    // One byte over trips the assertion. The data is cut to 65534 bytes, and the length field
    // reads feff.
    withdata(8, std::string(65535, 'y'))->flatten(over);
    EXPECT_TRUE(trace.has("datalen <= dirrec_max_datasize"));
    EXPECT_EQ(over.size(), 4 + 65534);
    EXPECT_EQ(hexof(over.copyslice(0, 4)), "0800feff");
}

TEST(DirrecPacked, ReadRecordKeepsTheBytesReadWhateverItsClass) {
    // Kind 1 with 16 bytes, although the factory's kind 1 holds 12. The reader still makes the
    // typed class and keeps all 16 bytes.
    fileref flat = bytes(std::string("\x01\x00\x10\x00", 4) + std::string(16, 'q'));
    int offset = 0;
    dirrecref r = dirrec::inflate(flat, offset);
    ASSERT_TRUE(r.isdefined());
    EXPECT_NE(dynamic_cast<unix_dirrec*>(r.getimpl()), nullptr);
    EXPECT_EQ(r->layout().size(), 16);
    EXPECT_EQ(offset, 20);
}

TEST(DirrecPacked, ListRoundTripsUntilTheEndMarker) {
    fileref flat = newlist();
    withdata(15, std::string(12, '\1'))->flatten(flat);
    dirrecref::create(34)->flatten(flat);
    withdata(20, "tag")->flatten(flat);
    dirrecref::create(0xffff)->flatten(flat);

    fileref again = newlist();
    std::vector<int> seen;
    int offset = 0;
    for (;;) {
        dirrecref r = dirrec::inflate(flat, offset);
        ASSERT_TRUE(r.isdefined());
        r->flatten(again);
        // Each record, the end marker included, is written again before the marker ends the loop.
        // So again must equal flat byte for byte.
        if (r->getkind() == 0xffff) break;
        seen.push_back(r->getkind());
    }
    EXPECT_EQ(seen, (std::vector<int>{15, 34, 20}));
    EXPECT_EQ(offset, flat.size());
    EXPECT_TRUE(again == flat);
}

TEST(DirrecPacked, RecordsOutsideTheBufferAreUnreadable) {
    struct row {
        const char* name;
        std::string packed;
        int offset;
    };
    // In each row the record needs bytes outside the buffer, or the offset lies off it. The reader
    // returns null and leaves offset unchanged.
    const row rows[] = {
        {"length past the end", std::string("\x07\x00\x05\x00" "abc", 7), 0},
        {"length field cut", std::string("\x07\x00\x05", 3), 0},
        {"kind cut", std::string("\x07", 1), 0},
        {"offset at the end", std::string("\x07\x00\x00\x00", 4), 4},
        {"negative offset", std::string("\x07\x00\x00\x00", 4), -2},
        {"empty buffer", std::string(), 0},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        int offset = c.offset;
        EXPECT_TRUE(dirrec::inflate(bytes(c.packed), offset).isnull());
        EXPECT_EQ(offset, c.offset);
    }
    int offset = 0;
    // A null fileref behaves like an empty buffer.
    EXPECT_TRUE(dirrec::inflate(fileref(), offset).isnull());
    EXPECT_EQ(offset, 0);
}

TEST(DirrecFactory, KindsMakeTheirClassAndData) {
    struct row {
        int kind;
        int size;
        bool typed;
    };
    // Typed kinds start with a data block of fixed size. The other kinds have null data and the
    // plain dirrec class.
    const row rows[] = {{1, 12, true}, {11, 12, true}, {2, 16, true}, {3, 9, true}, {4, 5, true},
                        {9, 5, true},  {0, 0, false},  {6, 0, false}, {12, 0, false}, {0xffff, 0, false}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.kind);
        dirrecref r = dirrecref::create(c.kind);
        ASSERT_TRUE(r.isdefined());
        EXPECT_EQ(r->getkind(), c.kind);
        // The factory's handle holds the only reference.
        EXPECT_EQ(r->getrefcount(), 1);
        EXPECT_EQ(r->layout().size(), c.size);
        EXPECT_EQ(r->layout().isnull(), !c.typed);
        EXPECT_TRUE(c.typed || typeid(*r) == typeid(dirrec));
    }
    const dirrecref keep = dirrecref::create(1);
    unix_dirrec* u = dynamic_cast<unix_dirrec*>(keep.getimpl());
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->rec(), nullptr);
    u->rec()->st_uid = 0x01020304;
    // The uid lands in bytes 4 to 7 of the 12, in little-endian order, with the other bytes zero.
    EXPECT_EQ(hexof(u->layout()), "000000000403020100000000");
    // Five bytes do not fit the 12-byte layout, so the typed view is dropped.
    u->init(bytes("short"));
    EXPECT_EQ(u->rec(), nullptr);
}

TEST(DirrecFactory, IncludeInThinKeepsTheFixedKinds) {
    for (int k : {1, 2, 3, 4, 25, 39}) EXPECT_TRUE(dirrecref::create(k)->include_in_thin()) << k;
    for (int k : {0, 5, 11, 15, 38, 40, 0xffff}) EXPECT_FALSE(dirrecref::create(k)->include_in_thin()) << k;
}

TEST(DirrecDephash, HashesAddUpAndReadBack) {
    dirrecref r = dirrecref::create(5);
    auto* d = dynamic_cast<dephash_dirrec*>(r.getimpl());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size(), 0);
    const hashcode a("a", 1);
    const hashcode b("b", 1);
    // addhash returns the new hash's index: 0, then 1.
    EXPECT_EQ(d->addhash(a), 0);
    EXPECT_EQ(d->addhash(b), 1);
    EXPECT_EQ(d->size(), 2);
    EXPECT_EQ(d->elem(1), b);

    fileref flat = newlist();
    r->flatten(flat);
    int offset = 0;
    dirrecref back = dirrec::inflate(flat, offset);
    auto* e = dynamic_cast<dephash_dirrec*>(back.getimpl());
    ASSERT_NE(e, nullptr);
    // After the read-back, count is 0 while size() gives 2, taken from the data.
    EXPECT_EQ(e->count, 0);
    EXPECT_EQ(e->size(), 2);
    EXPECT_EQ(e->elem(0), a);

    tracecapture trace;
    // An index out of range yields the zero hash, and the assertion text is traced.
    EXPECT_EQ(e->elem(2), hashcode::zero);
    EXPECT_TRUE(trace.has("i >= 0 && i < size()"));
    // Three bytes are not a whole number of hashcodes. The record is emptied and the check is
    // traced.
    e->init(bytes("odd"));
    EXPECT_EQ(e->size(), 0);
    EXPECT_TRUE(trace.has("data.size() % sizeof(hashcode) == 0"));
}

class DirrecList : public ::testing::Test {
protected:
    // A bare element implementation whose reclist the tests inspect directly.
    DIRELEM::direlemimpl impl;
};

TEST_F(DirrecList, DependentHashesGoFirstAndDeleteKeepsOrder) {
    EXPECT_TRUE(impl.finddirrec(15).isnull());
    // Deleting a kind that is not present does nothing.
    impl.deldirrec(15);
    EXPECT_EQ(impl.reclist.size(), 0);

    for (int k : {15, 5, 12}) impl.adddirrec(dirrecref::create(k));
    // Kind 5 goes to the front, and the other kinds keep their insertion order.
    EXPECT_EQ(kinds(impl.reclist), (std::vector<int>{5, 15, 12}));
    const dirrecref first = impl.reclist[0];

    impl.deldirrec(15);
    EXPECT_EQ(kinds(impl.reclist), (std::vector<int>{5, 12}));
    impl.deldirrec(44);
    EXPECT_EQ(kinds(impl.reclist), (std::vector<int>{5, 12}));
    // The kept handle is the same record, not a copy of it.
    EXPECT_TRUE(impl.reclist[0] == first);
    EXPECT_TRUE(impl.finddirrec(5) == first);
}

TEST_F(DirrecList, SameKindTwiceFindsFirstAndDeletesBoth) {
    const dirrecref a = withdata(20, "a");
    const dirrecref b = withdata(20, "b");
    impl.adddirrec(a);
    impl.adddirrec(dirrecref::create(7));
    impl.adddirrec(b);
    // finddirrec returns the first record of a kind, while deldirrec removes every record of that
    // kind.
    EXPECT_TRUE(impl.finddirrec(20) == a);
    impl.deldirrec(20);
    EXPECT_EQ(kinds(impl.reclist), (std::vector<int>{7}));
}

TEST_F(DirrecList, SecondDependentHashRecordStaysBehindTheFirst) {
    // A listing may hold two: read in order and written again, they must
    // not change places on every round.
    const dirrecref a = withdata(5, std::string(20, 'a'));
    const dirrecref b = withdata(5, std::string(20, 'b'));
    impl.adddirrec(dirrecref::create(12));
    impl.adddirrec(a);
    impl.adddirrec(b);
    // Both kind-5 records sit ahead of kind 12, in the order they were added.
    EXPECT_EQ(kinds(impl.reclist), (std::vector<int>{5, 5, 12}));
    EXPECT_TRUE(impl.reclist[0] == a);
    EXPECT_TRUE(impl.reclist[1] == b);
    EXPECT_TRUE(impl.finddirrec(5) == a);
}

TEST_F(DirrecList, CopiesShareRecordsButNotTheList) {
    impl.adddirrec(withdata(20, "old"));
    dirreclist copy(impl.reclist);
    // Records are shared by handle, so new data set through the list shows in the copy.
    impl.finddirrec(20)->init(bytes("new"));
    EXPECT_EQ(ustring(copy[0]->layout()), ustring("new"));

    // The list itself is copied: growing the copy leaves the original at one entry.
    copy.push_back(dirrecref::create(7));
    EXPECT_EQ(impl.reclist.size(), 1);
    EXPECT_EQ(copy.size(), 2);

    dirreclist assigned;
    assigned = copy;
    EXPECT_EQ(kinds(assigned), (std::vector<int>{20, 7}));
    assigned = dirreclist();
    EXPECT_EQ(assigned.size(), 0);
}

TEST_F(DirrecList, IndexOutsideTheListIsANullHandle) {
    tracecapture trace;
    // An empty list traces a null check and gives a null handle. Indexes past either end also give
    // null.
    EXPECT_TRUE(impl.reclist[0].isnull());
    EXPECT_TRUE(trace.has("v != __null"));
    impl.adddirrec(dirrecref::create(7));
    EXPECT_TRUE(impl.reclist[1].isnull());
    EXPECT_TRUE(impl.reclist[-1].isnull());
}

}  // namespace
