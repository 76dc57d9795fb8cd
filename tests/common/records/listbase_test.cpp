// Tests of fixed-record lists: the count of used records through every
// change, the legality test that guards images from outside, copies,
// extracts, merges, sorting and the header listing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/records/listbase.h"
#include "support/tracecapture.h"

namespace {

// A 12-byte record: flags, a 4-byte key, a value.
class rec12 : public listrec {
public:
    rec12() : key(0), val(0) {}
    rec12(uint32_t f, uint32_t k, uint32_t v) : listrec(f), key(k), val(v) {}
    univuns key;
    univuns val;
};
// The byte-level tests rely on this size: record i of an image starts at hdrSize + 12 * i.
static_assert(sizeof(rec12) == 12, "test record");

// The value is ten times the key, so get can check both fields.
rec12 used(uint32_t k) { return rec12(LIST_FLG_USED, k, k * 10); }

// The keys of the used slots, in slot order.
std::vector<uint32_t> keys(const listbase& l) {
    std::vector<uint32_t> out;
    // Scans every slot up to recmax rather than cnt, because freed slots can sit between used
    // ones.
    for (unsigned i = 0; i < l.recmax(); ++i) {
        const rec12* r = static_cast<const rec12*>(l.idx2rec(i));
        if (r->isused())
            out.push_back(r->key);
    }
    return out;
}

// A list image of the given header words and zeroed records.
std::vector<char> image(uint32_t hdrSize, uint32_t recSize, uint32_t recMax, uint32_t recCnt = 0, uint32_t type = 0) {
    // The total is computed in 64 bits so that huge recMax values do not wrap here. An image over
    // 131072 bytes gets only a header-sized buffer, which is all isLegal needs to reject it.
    const uint64_t total = uint64_t{hdrSize} + uint64_t{recSize} * recMax;
    std::vector<char> img(total < 65536 * 2 ? static_cast<size_t>(total) : 64, 0);
    // The 63-byte header case still needs room for the whole header struct written below.
    if (img.size() < 64)
        img.resize(64);
    LIST_HDR_T* h = reinterpret_cast<LIST_HDR_T*>(img.data());
    h->sol = LIST_SOL;
    h->version = 1;
    h->hdrSize = hdrSize;
    h->recSize = recSize;
    h->recMax = recMax;
    h->recCnt = recCnt;
    h->type = type;
    return img;
}

// Collects printhead, then printtail, into a string through open_memstream. The stream must be
// closed before text and len are read, and text is freed afterwards.
std::string printed(const listbase& l, unsigned form, const char* misc = "") {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    l.printhead(f, form, "testlist", 1.0, misc);
    l.printtail(f, form, "testlist", misc);
    std::fclose(f);
    std::string s(text, len);
    std::free(text);
    return s;
}

TEST(ListBase, NewListShapeAndSizes) {
    // 10 records of 12 bytes after a 64-byte header give 64 + 120 = 184. extractSize gives 64 + 12
    // per record kept: 0, or 7 beyond the count of 3, keeps all three for 100, and 2 keeps two for
    // 88.
    listbase l(10, 12, 3);
    ASSERT_TRUE(l.isdefined());
    EXPECT_EQ(l.size(), 184u);
    const LIST_HDR_T* h = l.header();
    EXPECT_EQ(h->sol, LIST_SOL);
    EXPECT_EQ(h->version, 3u);
    EXPECT_EQ(h->hdrSize, 64u);
    EXPECT_EQ(h->recSize, 12u);
    EXPECT_EQ(h->recMax, 10u);
    EXPECT_EQ(h->recCnt, 0u);
    EXPECT_EQ(h->type, 0u);

    for (uint32_t k : {1u, 2u, 3u})
        ASSERT_TRUE(l.add(used(k)));
    EXPECT_EQ(l.cnt(), 3u);
    EXPECT_EQ(l.extractSize(0), 100u);
    EXPECT_EQ(l.extractSize(2), 88u);
    EXPECT_EQ(l.extractSize(7), 100u);

    // No records, records too small for their flags, a list past 65535
    // bytes and a product that wraps in 32 bits make no list.
    tracecapture trace;
    // 64 + 16368 x 4 = 65536, and 0x40000000 x 4 wraps to 0 in 32 bits. Each shape gives an
    // undefined list of size 0 and count 0, while 64 + 16367 x 4 = 65532 is accepted.
    for (auto shape : {std::make_pair(0u, 12u), std::make_pair(4u, 3u), std::make_pair(16368u, 4u),
                       std::make_pair(0x40000000u, 4u)}) {
        listbase bad(shape.first, shape.second, 1);
        EXPECT_FALSE(bad.isdefined()) << shape.first << " x " << shape.second;
        EXPECT_EQ(bad.size(), 0u);
        EXPECT_EQ(bad.cnt(), 0u);
    }
    EXPECT_TRUE(listbase(16367, 4, 1).isdefined());
}

TEST(ListBase, AppendAddAndDeleteKeepTheCount) {
    // add fills the first free slot and append the slot at index recCnt, and both refuse a full
    // list with a trace.
    listbase l(4, 12, 1);
    for (uint32_t k : {1u, 2u, 3u})
        ASSERT_TRUE(l.add(used(k)));
    ASSERT_TRUE(l.append(used(4)));
    EXPECT_EQ(keys(l), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(l.cnt(), 4u);

    tracecapture trace;
    EXPECT_FALSE(l.append(used(5)));
    EXPECT_TRUE(trace.has("listbase::append  list full"));
    EXPECT_FALSE(l.add(used(5)));
    EXPECT_TRUE(trace.has("listbase::add  list full"));

    // add reuses the first slot a del freed.
    ASSERT_TRUE(l.del(*l.idx2rec(1)));
    EXPECT_EQ(l.cnt(), 3u);
    ASSERT_TRUE(l.add(used(9)));
    EXPECT_EQ(keys(l), (std::vector<uint32_t>{1, 9, 3, 4}));

    // Records without the used bit are accepted and not stored.
    ASSERT_TRUE(l.del(*l.idx2rec(0)));
    EXPECT_TRUE(l.add(rec12(0, 7, 7)));
    EXPECT_EQ(l.cnt(), 3u);
    EXPECT_EQ(keys(l), (std::vector<uint32_t>{9, 3, 4}));
    // append goes to slot recCnt, which is taken here.
    EXPECT_FALSE(l.append(used(8)));
    EXPECT_TRUE(trace.has("listbase::append  record used idx=3"));

    // An undefined list refuses add, append and del, and its del leaves the other list's count
    // alone.
    listbase none;
    EXPECT_FALSE(none.add(used(1)));
    EXPECT_TRUE(trace.has("listbase::add  List is not defined (no space allocated)"));
    EXPECT_FALSE(none.append(used(1)));
    EXPECT_TRUE(trace.has("listbase::append  List is not defined (no space allocated)"));
    EXPECT_FALSE(none.del(*l.idx2rec(0)));
    EXPECT_EQ(l.cnt(), 3u);

    // empty frees every slot and sets the count to 0.
    l.empty();
    EXPECT_EQ(l.cnt(), 0u);
    EXPECT_TRUE(keys(l).empty());
}

TEST(ListBase, SetAndFlagOperations) {
    // set writes at an index below recmax and raises the count only when the slot was free. get
    // copies a record out and fails past the end or on an undefined list.
    listbase l(4, 12, 1);
    tracecapture trace;
    ASSERT_TRUE(l.set(used(5), 2));
    EXPECT_EQ(l.cnt(), 1u);
    // Replacing a used record keeps the count.
    ASSERT_TRUE(l.set(used(6), 2));
    EXPECT_EQ(l.cnt(), 1u);
    rec12 out;
    ASSERT_TRUE(l.get(out, 2));
    EXPECT_EQ(out.key, 6u);
    EXPECT_EQ(out.val, 60u);
    EXPECT_FALSE(l.get(out, 4));
    EXPECT_FALSE(listbase().get(out, 0));
    EXPECT_FALSE(l.set(used(1), 4));
    EXPECT_TRUE(trace.has("listbase:set  empty table or invalid parameter  4"));

    // op 0 with mask 0 frees the slot; freeing a free slot again never takes
    // the count below 0.
    ASSERT_TRUE(l.flagOp(0, 2, LIST_FLG_OP_AND));
    EXPECT_EQ(l.cnt(), 0u);
    ASSERT_TRUE(l.flagAnd(0, 2));
    // A bare decRecCnt at 0 also leaves the count at 0.
    l.decRecCnt();
    EXPECT_EQ(l.cnt(), 0u);

    // OR adds bits, and gaining the used bit raises the count. SET replaces all flags, so losing
    // the used bit lowers the count again.
    ASSERT_TRUE(l.flagOp(LIST_FLG_USED | LIST_FLG_PUBLIC, 0, LIST_FLG_OP_OR));
    EXPECT_EQ(l.cnt(), 1u);
    EXPECT_EQ(l.idx2rec(0)->flags, LIST_FLG_USED | LIST_FLG_PUBLIC);
    ASSERT_TRUE(l.flagOp(LIST_FLG_FIXED, 0, LIST_FLG_OP_SET));
    EXPECT_EQ(l.cnt(), 0u);
    EXPECT_EQ(l.idx2rec(0)->flags, LIST_FLG_FIXED);

    // An index equal to recmax is refused, and so is the op code 3.
    EXPECT_FALSE(l.flagOp(0, 4, LIST_FLG_OP_AND));
    EXPECT_TRUE(trace.has("listbase::flagOp  invalid parameters (idx = 4) or invalid list"));
    EXPECT_FALSE(l.flagOp(0, 0, 3));
    EXPECT_TRUE(trace.has("listbase::flagOp  invalid parameter"));

    // resize(10) traces that it is not implemented, returns 176 in this test and leaves recmax at
    // 4.
    EXPECT_EQ(l.resize(10), 64u + 112u);
    EXPECT_TRUE(trace.has("listbase::resize  Not implemented yet"));
    EXPECT_EQ(l.recmax(), 4u);
}

TEST(ListBase, OnlyBackupListsClampTheirCount) {
    // The image's count already equals its three slots, so one more set pushes it to 4. A backup
    // list clamps the count back to recMax with a trace, while a name list keeps 4.
    for (uint32_t type : {LIST_TYPE_BACKUP, LIST_TYPE_NAME}) {
        std::vector<char> img = image(64, 12, 3, 3, type);
        listbase l(img.data(), img.size());
        ASSERT_TRUE(l.isdefined());
        tracecapture trace;
        // A count that already claims every slot, then one more used slot.
        ASSERT_TRUE(l.set(used(1), 0));
        if (type == LIST_TYPE_BACKUP) {
            EXPECT_EQ(l.cnt(), 3u);
            EXPECT_TRUE(trace.has("listbase::incRecCnt roothash list recCnt(4) exceeds the max value,set it to max."));
        } else {
            EXPECT_EQ(l.cnt(), 4u);
        }
    }
}

// Each image is checked both by isLegal against LIST_MAX_SIZE and by the byte constructor. Per the
// rows: the magic is required, the header needs at least 64 bytes, records at least 4 bytes, and
// there must be at least one slot. The count may not exceed the slots, the type must be below
// LIST_TYPE_LIMIT, and the total may not wrap. In the last row, 16 x 0x10000001 = 0x100000010,
// which is 16 in 32 bits.
TEST(ListBase, LegalityOfImages) {
    const struct {
        const char* name;
        std::vector<char> img;
        bool legal;
    } cases[] = {
        {"plain", image(64, 12, 10), true},
        {"larger header", image(80, 12, 10), true},
        {"bad magic", [] { auto i = image(64, 12, 10); i[0] = 0; return i; }(), false},
        {"header 63", image(63, 12, 10), false},
        {"records of 3 bytes", image(64, 3, 10), false},
        {"no slots", image(64, 12, 0), false},
        {"count above slots", image(64, 12, 2, 3), false},
        {"type 10", image(64, 12, 2, 0, LIST_TYPE_LIMIT), false},
        {"type 9", image(64, 12, 2, 0, LIST_TYPE_DOMAIN), true},
        {"product wraps to 0", image(64, 4, 0x40000000), false},
        {"product wraps to 16", image(64, 16, 0x10000001), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listbase::isLegal(c.img.data(), LIST_MAX_SIZE), c.legal) << c.name;
        EXPECT_EQ(listbase(c.img.data(), c.img.size()).isdefined(), c.legal) << c.name;
    }
    EXPECT_FALSE(listbase::isLegal(nullptr, LIST_MAX_SIZE));
    // maxBytes bounds the whole list.
    const std::vector<char> img = image(64, 12, 10);
    // The list needs 64 + 10 x 12 = 184 bytes, so a limit of 184 passes and 183 fails. The third
    // argument, the bytes actually held, must cover all 184 as well.
    EXPECT_TRUE(listbase::isLegal(img.data(), 184));
    EXPECT_FALSE(listbase::isLegal(img.data(), 183));
    // An image received as bytes must hold its whole list.
    EXPECT_FALSE(listbase::isLegal(img.data(), LIST_MAX_SIZE, 183));
    EXPECT_FALSE(listbase::isLegal(img.data(), LIST_MAX_SIZE, 10));
    EXPECT_FALSE(listbase(img.data(), 183).isdefined());
    tracecapture trace;
    listbase l;
    // A failed cpyfrom leaves the list undefined. The 100-byte fileref and map with 183 bytes fail
    // for the same shortfall.
    EXPECT_FALSE(l.cpyfrom(img.data(), 183));
    EXPECT_FALSE(l.isdefined());
    fileref shortbuf;
    shortbuf.initmem(img.data(), 100);
    EXPECT_FALSE(l.cpyfrom(shortbuf));
    EXPECT_FALSE(l.map(img.data(), 183));
}

TEST(ListBase, CopyInAtTheSizeLimit) {
    tracecapture trace;
    // 64 + 16368 x 4 = 65536 bytes: one too many.
    std::vector<char> over = image(64, 4, 16368);
    // This list is defined beforehand, and the failed copy below drops it.
    listbase l(2, 12, 1);
    EXPECT_FALSE(l.cpyfrom(over.data()));
    EXPECT_FALSE(l.isdefined());
    EXPECT_TRUE(trace.has("listbase::cpyfrom  Exceeded maximum list size  (recMax 16368  recSize 4)"));
    EXPECT_FALSE(l.cpyfrom(over.data(), over.size()));

    // 67 + 16367 x 4 = 65535 bytes.
    std::vector<char> limit = image(67, 4, 16367);
    // The one-argument cpyfrom takes the size from the image's own header.
    ASSERT_TRUE(l.cpyfrom(limit.data()));
    EXPECT_EQ(l.size(), 65535u);
    ASSERT_TRUE(l.cpyfrom(limit.data(), limit.size()));
    EXPECT_EQ(l.size(), 65535u);

    // A null source is traced and refused.
    EXPECT_FALSE(l.cpyfrom(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(trace.has("listbase::cpyfrom  failed"));
}

TEST(ListBase, CopiesRoundTripAndMapUsesBytesInPlace) {
    // cpyto into a buffer and into a fileref give the same bytes, and cpyfrom of that fileref
    // reproduces them, including header fields such as depth and timeStart.
    listbase l(5, 12, 7);
    for (uint32_t k : {4u, 8u})
        ASSERT_TRUE(l.add(used(k)));
    l.header()->depth = 3;
    l.header()->timeStart = 0x1122334455667788ULL;

    std::vector<char> bytes(l.size());
    ASSERT_TRUE(l.cpyto(bytes.data()));
    fileref f;
    ASSERT_TRUE(l.cpyto(f));
    ASSERT_EQ(f.size(), static_cast<int>(bytes.size()));
    EXPECT_EQ(std::memcmp(f.start(), bytes.data(), bytes.size()), 0);

    listbase back;
    ASSERT_TRUE(back.cpyfrom(f));
    std::vector<char> again(back.size());
    ASSERT_TRUE(back.cpyto(again.data()));
    EXPECT_EQ(again, bytes);

    // Copies own their bytes.
    listbase copy(l);
    listbase assigned;
    assigned = l;
    ASSERT_TRUE(l.add(used(9)));
    EXPECT_EQ(copy.cnt(), 2u);
    EXPECT_EQ(assigned.cnt(), 2u);
    // Self-assignment and cpyfrom of itself both keep the records intact.
    copy = copy;
    EXPECT_EQ(keys(copy), (std::vector<uint32_t>{4, 8}));
    ASSERT_TRUE(copy.cpyfrom(copy));
    EXPECT_EQ(keys(copy), (std::vector<uint32_t>{4, 8}));

    // A mapped list changes the caller's bytes.
    tracecapture trace;
    listbase mapped;
    ASSERT_TRUE(mapped.map(bytes.data()));
    EXPECT_TRUE(trace.has("listbase::map  begin"));
    EXPECT_TRUE(trace.has("listbase::map  end"));
    ASSERT_TRUE(mapped.add(used(6)));
    EXPECT_EQ(reinterpret_cast<LIST_HDR_T*>(bytes.data())->recCnt, 3u);

    // With the magic broken, map fails and leaves mapped undefined, and the one-argument
    // constructor rejects the bytes too.
    bytes[0] = 0;
    EXPECT_FALSE(mapped.map(bytes.data()));
    EXPECT_FALSE(mapped.isdefined());
    EXPECT_FALSE(listbase(bytes.data()).isdefined());
}

TEST(ListBase, ExtractKeepsTheHeadOrARing) {
    // extract writes a compact list of the used records. maxRec 0, or more than the count, takes
    // them all. Otherwise head takes the first maxRec records, and the expected ring {4, 5, 3} is
    // what three slots hold after 1 to 5 are written in turn, with 4 and 5 overwriting 1 and 2.
    listbase l(8, 12, 1);
    // Used records 1 to 5 spread over the slots.
    ASSERT_TRUE(l.set(used(1), 0));
    ASSERT_TRUE(l.set(used(2), 2));
    ASSERT_TRUE(l.set(used(3), 3));
    ASSERT_TRUE(l.set(used(4), 5));
    ASSERT_TRUE(l.set(used(5), 7));

    const struct {
        const char* name;
        unsigned maxRec;
        bool head;
        std::vector<uint32_t> keys;
    } cases[] = {
        {"head of 3", 3, true, {1, 2, 3}},
        {"ring of 3", 3, false, {4, 5, 3}},
        {"all", 0, true, {1, 2, 3, 4, 5}},
        {"more than there are", 9, false, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        // The 'x' fill means any byte extract fails to write would spoil the parse.
        std::vector<char> out(l.extractSize(c.maxRec), 'x');
        ASSERT_TRUE(l.extract(out.data(), c.maxRec, c.head)) << c.name;
        listbase got(out.data(), out.size());
        ASSERT_TRUE(got.isdefined()) << c.name;
        EXPECT_EQ(got.recmax(), c.keys.size()) << c.name;
        EXPECT_EQ(got.cnt(), c.keys.size()) << c.name;
        EXPECT_EQ(keys(got), c.keys) << c.name;
    }
    EXPECT_FALSE(l.extract(nullptr, 0, true));
    EXPECT_FALSE(listbase().extract(std::vector<char>(64).data(), 0, true));
}

TEST(ListBase, ExtractOfACountOfZeroCopiesNoRecord) {
    // Slots claim to be used while the count says 0.
    std::vector<char> img = image(64, 12, 3, 0);
    for (int i = 0; i < 3; ++i) {
        rec12 r = used(static_cast<uint32_t>(i + 1));
        std::memcpy(img.data() + 64 + 12 * i, &r, 12);
    }
    listbase l(img.data(), img.size());
    ASSERT_TRUE(l.isdefined());
    ASSERT_EQ(l.extractSize(0), 64u);
    std::vector<char> out(64, 'x');
    ASSERT_TRUE(l.extract(out.data(), 0, false));
    const LIST_HDR_T* h = reinterpret_cast<const LIST_HDR_T*>(out.data());
    EXPECT_EQ(h->recMax, 0u);
    EXPECT_EQ(h->recCnt, 0u);
}

// Keeps only records with an even key.
class evenlist : public listbase {
public:
    using listbase::listbase;
    // idx2rec reads this list, so the candidate has already been written at slot idx when the hook
    // is asked. The hook records the index and accepts only even keys.
    bool include_in_appendlist(unsigned idx, const listfilter&) override {
        asked.push_back(idx);
        return static_cast<const rec12*>(idx2rec(idx))->key % 2 == 0;
    }
    std::vector<unsigned> asked;
};

TEST(ListBase, AppendListMergesUpToTheLimit) {
    // appendlist grows this list to hold both, 3 + 4 = 7 slots with 5 used, and the version
    // becomes 5, the other list's.
    listbase mine(3, 12, 1);
    ASSERT_TRUE(mine.set(used(1), 1));
    ASSERT_TRUE(mine.set(used(2), 2));
    listbase other(4, 12, 5);
    for (uint32_t k : {10u, 11u, 12u})
        ASSERT_TRUE(other.add(used(k)));

    listbase all(mine);
    ASSERT_TRUE(all.appendlist(other, listfilter()));
    EXPECT_EQ(keys(all), (std::vector<uint32_t>{1, 2, 10, 11, 12}));
    EXPECT_EQ(all.cnt(), 5u);
    EXPECT_EQ(all.recmax(), 7u);
    EXPECT_EQ(all.header()->version, 5u);

    MSGX_RANGE_T range;
    // maxRec caps the merged list at 3 used records, so only 10 follows 1 and 2.
    range.maxRec = 3;
    listbase some(mine);
    ASSERT_TRUE(some.appendlist(other, listfilter(range)));
    EXPECT_EQ(keys(some), (std::vector<uint32_t>{1, 2, 10}));

    // An undefined list takes the other's records.
    listbase fresh;
    ASSERT_TRUE(fresh.appendlist(other, listfilter()));
    EXPECT_EQ(keys(fresh), (std::vector<uint32_t>{10, 11, 12}));

    tracecapture trace;
    // Record sizes must match, and an undefined source is refused.
    listbase wide(2, 16, 1);
    EXPECT_FALSE(wide.appendlist(other, listfilter()));
    EXPECT_TRUE(trace.has("listbase::appendlist  record sizes differ"));
    listbase undefined;
    EXPECT_FALSE(mine.appendlist(undefined, listfilter()));
}

TEST(ListBase, AppendListHookRefusesRecords) {
    // Of the two candidates, key 11 is refused and key 12 kept, and both were tried at slot 1, the
    // first free slot.
    evenlist mine(2, 12, 1);
    ASSERT_TRUE(mine.add(used(2)));
    listbase other(4, 12, 1);
    ASSERT_TRUE(other.set(rec12(LIST_FLG_USED | LIST_FLG_PUBLIC | 0x300000, 11, 0), 0));
    ASSERT_TRUE(other.set(used(12), 2));

    ASSERT_TRUE(mine.appendlist(other, listfilter()));
    EXPECT_EQ(keys(mine), (std::vector<uint32_t>{2, 12}));
    EXPECT_EQ(mine.cnt(), 2u);
    // Asked only for the two records stored.
    EXPECT_EQ(mine.asked, (std::vector<unsigned>{1, 1}));
    // The refused record keeps only its client bits, in the source list.
    EXPECT_EQ(other.idx2rec(0)->flags, 0x300000u);
    // The source's count falls from 2 to 1 as its refused record loses the used bit.
    EXPECT_EQ(other.cnt(), 1u);
}

TEST(ListBase, SortPutsUsedRecordsByKeyFirst) {
    // sort moves used records to the front in key-byte order, and a slot with only client bits
    // counts as free.
    listbase l(6, 12, 1);
    // Keys compare as bytes: 0x0100 (00 01 00 00) sorts before 0x02.
    ASSERT_TRUE(l.set(used(0x02), 1));
    ASSERT_TRUE(l.set(rec12(LIST_FLG_MASK_CLIENT, 0x01, 0), 2));  // a free slot with client bits
    ASSERT_TRUE(l.set(used(0x0100), 3));
    ASSERT_TRUE(l.set(used(0x01), 5));
    l.sort();
    EXPECT_EQ(l.cnt(), 3u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_TRUE(l.idx2rec(i)->isused()) << i;
    for (unsigned i = 3; i < 6; ++i)
        EXPECT_FALSE(l.idx2rec(i)->isused()) << i;
    EXPECT_EQ(keys(l), (std::vector<uint32_t>{0x0100, 0x01, 0x02}));

    // 4-byte records: used ones first, by their flags.
    listbase flags(4, 4, 1);
    ASSERT_TRUE(flags.set(listrec(LIST_FLG_USED | 0x40), 0));
    ASSERT_TRUE(flags.set(listrec(0x10), 1));
    ASSERT_TRUE(flags.set(listrec(LIST_FLG_USED | 0x8), 2));
    flags.sort();
    // With no field beyond the flags, the compare falls on the flags word, and 0x8 sorts before
    // 0x40.
    EXPECT_EQ(flags.idx2rec(0)->flags, LIST_FLG_USED | 0x8);
    EXPECT_EQ(flags.idx2rec(1)->flags, LIST_FLG_USED | 0x40);
    EXPECT_FALSE(flags.idx2rec(2)->isused());
    EXPECT_FALSE(flags.idx2rec(3)->isused());
}

TEST(ListBase, HeaderListing) {
    // DUMPACNT lists the header fields, and HTML wraps that listing in PRE. XML prints an element
    // named after the list with the version, XMLDOC adds the declaration and the misc text, and
    // PLAIN prints nothing. An undefined list prints 'Empty'.
    listbase l(2, 12, 2);
    ASSERT_TRUE(l.add(used(1)));
    const std::string block =
        "testlist Header:\n"
        "    sol       0xa1b2c3d4\n"
        "    version   2\n"
        "    hdrSize   64\n"
        "    recSize   12\n"
        "    recMax    2\n"
        "    recCnt    1\n"
        "    type      0\n"
        "    depth     0\n"
        "    timeStart 0\n"
        "    timeEnd   0\n"
        "    masterLabelnum   0\n"
        "testlist Records:\n";
    EXPECT_EQ(printed(l, LIST_FORM_DUMPACNT), block);
    EXPECT_EQ(printed(l, LIST_FORM_HTML), "<PRE>\n" + block + "</PRE>\n");
    EXPECT_EQ(printed(l, LIST_FORM_XML), "<testlist  version=\"1.0\">\n</testlist>\n");
    EXPECT_EQ(printed(l, LIST_FORM_XMLDOC, "<!-- x -->"),
              "<?xml version=\"1.0\" ?>\n\n<!-- x -->\n<testlist  version=\"1.0\">\n</testlist>\n");
    EXPECT_EQ(printed(l, LIST_FORM_PLAIN), "");
    EXPECT_EQ(printed(listbase(), LIST_FORM_DUMPACNT), "testlist Empty\n");

    // A nonzero reserved word gets its own line, both in the listing and in dump.
    l.header()->rsrv[1] = 7;
    EXPECT_NE(printed(l, LIST_FORM_DUMPACNT).find("    rsrv[1]   7\n"), std::string::npos);

    tracecapture trace;
    // dump writes the same listing to the trace, titled 'List'.
    l.dump();
    EXPECT_TRUE(trace.has("List Header:"));
    EXPECT_TRUE(trace.has("    recCnt    1"));
    EXPECT_TRUE(trace.has("    rsrv[1]   7"));
    listbase().dump();
    EXPECT_TRUE(trace.has("List Empty"));
}

TEST(ListBase, RangeFlagsKeepTheirBits) {
    // MSGX_RANGE_T packs its options into flags, as the expected value spells out. Case
    // sensitivity is bit 0 and incLocked is bit 7, retention starts at bit 8 and backup type at
    // bit 16, and each setter changes only its own bits.
    MSGX_RANGE_T r;
    r.setCaseSensitive(true);
    r.setIncLocked(true);
    r.setRetention(tretentiontype(tretentiontype::weekly | tretentiontype::yearly));
    r.setBackupType(tbackuptype::synthetic_full);
    EXPECT_EQ(r.flags, 0x1u | 0x80u | (0x0Au << 8) | (7u << 16));
    EXPECT_TRUE(r.caseSensitive());
    EXPECT_FALSE(r.searchForward());
    EXPECT_TRUE(r.incLocked());
    EXPECT_EQ(r.getRetention().rawvalue(), 0x0A);
    EXPECT_EQ(r.getBackupType(), tbackuptype::synthetic_full);
    // Clearing case sensitivity and retention leaves only the incLocked and backup-type bits.
    r.setCaseSensitive(false);
    r.setRetention(tretentiontype());
    EXPECT_EQ(r.flags, 0x80u | (7u << 16));
    r.start.set("a");
    r.maxRec = 4;
    // image() renders the range as text that includes maxrec and flags.
    EXPECT_NE(std::string(r.image().tostr()).find(",  maxrec: 4,  flags: "), std::string::npos);
}

}  // namespace
