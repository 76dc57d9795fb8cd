// Directory elements: the readers and patchers of one packed listing entry
// (length, first record, dependent hashes, hash pointers, chunking value,
// size, atomic and internal patches), on written entries and on entries
// built byte by byte, short or damaged ones included.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "common/records/direlem.h"
#include "support/listingentry.h"

namespace {

using namespace listingentry;

// Reads the byte as unsigned, so 0xfe compares as 254 and not as -2.
unsigned byte(const fileref& f, int i) { return static_cast<unsigned char>(f[i]); }

// Hash i is 20 copies of 'a'+i. Index 2 of an entry's hashes is the second dependent hash and
// starts with 'b'.
std::string hashes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(20, static_cast<char>('a' + i));
    return s;
}

TEST(DirelemEntry, NoRecordsNoHashes) {
    newer n;
    n.name = "plain";
    const fileref l = bytes(n.bytes());
    // 43 is the 38-byte header plus the 5-byte name "plain".
    EXPECT_EQ(43, DIRELEM::get_direlem_size(l, 0));
    EXPECT_EQ(-1, DIRELEM::get_dirrecs_off(l, 0));
    EXPECT_EQ(0, DIRELEM::get_dephash_count(l, 0));
    EXPECT_EQ(-1, DIRELEM::get_hash_off(l, 0, 1));
    EXPECT_EQ(nullptr, DIRELEM::get_hash_ref(l, 0, 1));
    // Index 0 is the entry's own hash at offset 0, while index 1 has no record to lie in, and
    // negative indices give -1.
    EXPECT_EQ(0, DIRELEM::get_hash_off(l, 0, 0));
    EXPECT_EQ(-1, DIRELEM::get_hash_off(l, 0, -1));
}

TEST(DirelemEntry, DependentHashesInTheFirstRecord) {
    newer n;
    n.name = "abc";
    n.blk = block(1, std::string(12, '\0') + "SEC");
    n.records = {{5, hashes(3)}, {20, "tag"}};
    // The older entry in front checks that every result is measured from off and not from 0.
    const std::string lead = older().bytes();  // the entry need not start at 0
    const fileref l = bytes(lead + n.bytes());
    const int off = static_cast<int>(lead.size());
    // The record list starts after the 38-byte header, the 3-byte name, and 2 + 15 bytes for the
    // block.
    const int frame = off + 38 + 3 + 2 + 15;
    EXPECT_EQ(frame, DIRELEM::get_dirrecs_off(l, off));
    uint8_t count = 0;
    EXPECT_EQ(static_cast<int>(n.bytes().size()), DIRELEM::get_direlem_size(l, off, count));
    // The count is the number of dependent hashes plus one for the own hash: 3 + 1.
    EXPECT_EQ(4, count);
    EXPECT_EQ(3, DIRELEM::get_dephash_count(l, off));
    // Hashes take 20 bytes each, so hash 2 sits 20 bytes after hash 1 at frame+3.
    EXPECT_EQ(frame + 23, DIRELEM::get_hash_off(l, off, 2));
    const hashcode* h2 = DIRELEM::get_hash_ref(l, off, 2);
    ASSERT_NE(nullptr, h2);
    EXPECT_EQ('b', static_cast<char>(h2->data[0]));
    // The overload that takes an offset returns the same hash in place.
    EXPECT_EQ(h2, &DIRELEM::get_hash_ref(l, frame + 23));

    // Hashes in a later record do not count.
    newer later;
    later.records = {{20, "tag"}, {5, hashes(2)}};
    const fileref ll = bytes(later.bytes());
    // Only a kind-5 record in the first position is read for dependent hashes.
    EXPECT_EQ(0, DIRELEM::get_dephash_count(ll, 0));
    EXPECT_EQ(nullptr, DIRELEM::get_hash_ref(ll, 0, 1));
}

TEST(DirelemEntry, LengthOfAnOlderEntry) {
    older o;
    o.size = 0x100000000ull;
    o.name = "0123456789";
    o.blk = block(1, std::string(18, 'x'));
    EXPECT_EQ(68, DIRELEM::get_direlem_size(bytes(o.bytes()), 0));

    older wide;
    wide.blk = block(1, std::string(300, 'x'));
    // A 300-byte block is counted in full.
    EXPECT_EQ(30 + 1 + 6 + 300, DIRELEM::get_direlem_size(bytes(wide.bytes()), 0));
}

TEST(DirelemEntry, ChunkingValue) {
    newer n;
    n.hash = std::string("\x01\x00\x00\x00", 4) + std::string(16, '\x7f');
    // Because the hash begins 01 00 00 00, the value is 1.
    EXPECT_EQ(1, DIRELEM::get_directory_chunker_v(bytes(n.bytes()), 0));

    newer z;
    z.name = "dir";
    z.records = {{20, "tag"}};
    const std::string b = z.bytes();
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(b.data()), 38 + 3);
    // Without that hash, the value is the CRC-32 of the 38-byte header and the 3-byte name, with
    // the records left out.
    EXPECT_EQ(static_cast<int32_t>(crc), DIRELEM::get_directory_chunker_v(bytes(b), 0));

    // A short tail: the CRC covers what there is.
    const std::string tail(25, '\0');
    const uLong tcrc = crc32(0L, reinterpret_cast<const Bytef*>(tail.data()), 25);
    EXPECT_EQ(static_cast<int32_t>(tcrc), DIRELEM::get_directory_chunker_v(bytes(tail), 0));
    // A name length beyond the buffer is held to it.
    newer cut;
    cut.name = std::string(200, 'n');
    const std::string c = cut.bytes().substr(0, 60);
    const uLong ccrc = crc32(0L, reinterpret_cast<const Bytef*>(c.data()), 60);
    EXPECT_EQ(static_cast<int32_t>(ccrc), DIRELEM::get_directory_chunker_v(bytes(c), 0));
}

TEST(DirelemEntry, HashPointerNeedsTwentyBytes) {
    const fileref short19 = bytes(std::string(19, 'h'));
    const fileref full20 = bytes(std::string(20, 'h'));
    // A hash pointer needs 20 bytes from the offset. With 19 bytes the pointer form gives null,
    // while the offset form gives hashcode::zero.
    EXPECT_EQ(nullptr, DIRELEM::get_hash_ref(short19, 0, 0));
    EXPECT_NE(nullptr, DIRELEM::get_hash_ref(full20, 0, 0));
    EXPECT_TRUE(DIRELEM::get_hash_ref(short19, 0) == hashcode::zero);
    // A negative offset gives null.
    EXPECT_EQ(nullptr, DIRELEM::get_hash_ref(full20, -1, 0));
}

TEST(DirelemEntry, ShortOrDamagedEntriesGiveNothing) {
    newer small;
    small.totallen = 20;  // below its own header
    small.records = {{5, hashes(1)}};
    newer overrun;  // hash record longer than the entry
    overrun.records = {{5, hashes(2)}};
    std::string ob = overrun.bytes();
    // Byte 20 holds the entry length. Setting it to 62 makes the entry too short for its two
    // 20-byte hashes.
    ob[20] = static_cast<char>(38 + 1 + 3 + 20);
    newer odd;  // not a multiple of 20
    odd.records = {{5, std::string(30, 'x')}};
    newer blockcut;  // block length runs past the entry
    // The block declares 200 bytes but holds only 12.
    blockcut.blk = block(1, std::string(12, '\0'), 200);
    blockcut.records = {{5, hashes(1)}};

    // The hash pointers are held to the buffer, not to the count: where
    // the first record is found, hash 1 still points into it.
    struct row {
        const char* what;
        std::string bytes;
        // Whether hash 1 is still found, which happens only where the record list could be
        // located.
        bool first_found;
    };
    const row rows[] = {
        {"length below 38", small.bytes(), false},
        {"hash record past the entry", ob, true},
        {"hash record not of whole hashes", odd.bytes(), true},
        {"block past the entry", blockcut.bytes(), false},
        {"ten bytes", std::string(10, '\xfe'), false},
    };
    for (const row& r : rows) {
        const fileref l = bytes(r.bytes);
        // Every damaged form reports no dependent hashes.
        EXPECT_EQ(0, DIRELEM::get_dephash_count(l, 0)) << r.what;
        EXPECT_EQ(r.first_found, DIRELEM::get_hash_ref(l, 0, 1) != nullptr) << r.what;
        // Index 200 lies past every buffer here.
        EXPECT_EQ(nullptr, DIRELEM::get_hash_ref(l, 0, 200)) << r.what;
    }
    EXPECT_EQ(-1, DIRELEM::get_direlem_size(bytes(small.bytes()), 0));
    EXPECT_EQ(-1, DIRELEM::get_dirrecs_off(bytes(small.bytes()), 0));
    EXPECT_EQ(-1, DIRELEM::get_dirrecs_off(bytes(blockcut.bytes()), 0));
    EXPECT_EQ(-1, DIRELEM::get_direlem_size(bytes(std::string(10, '\0')), 0));
    // An offset past the buffer gives -1 rather than reading beyond it.
    EXPECT_EQ(-1, DIRELEM::get_direlem_size(bytes(small.bytes()), 1000));
    EXPECT_EQ(-1, DIRELEM::get_hash_off(bytes(overrun.bytes()), 0, 200));
}

TEST(DirelemEntry, PatchesInPlace) {
    newer n;
    n.size = 1000;
    n.records = {{20, "tag"}};
    fileref l = bytes(n.bytes());
    const unsigned len0 = byte(l, 20), len1 = byte(l, 21);
    // Returns the new size minus the stored one (400 - 1000), leaves the length bytes alone, and
    // writes 400 as 8 little-endian bytes at offset 30.
    EXPECT_EQ(-600, static_cast<int64_t>(DIRELEM::patch_size(400, l, 0, true)));
    EXPECT_EQ(len0, byte(l, 20));
    EXPECT_EQ(len1, byte(l, 21));
    EXPECT_EQ(le(400, 8), text(l).substr(30, 8));

    EXPECT_EQ(0xfeu, byte(l, 23));
    // Turns the 0xfe marker at byte 23 into 0xff, and populate then reports the entry as atomic.
    DIRELEM::patch_is_atomic(l, 0);
    EXPECT_EQ(0xffu, byte(l, 23));
    DIRELEM e;
    int off = 0;
    ASSERT_TRUE(e.populate(l, off, upath(ustring("/d"), upath::kind_unix), false));
    EXPECT_TRUE(e.is_atomic());
    // The patched value is read back as the computed size.
    EXPECT_EQ(400, e.computed_file_size());

    older o;
    fileref lo = bytes(o.bytes());
    DIRELEM::patch_internal(lo, 0);
    // On an older entry the internal patch sets byte 28 to 0x20.
    EXPECT_EQ(0x20u, byte(lo, 28));
    const std::string before = text(lo);
    DIRELEM::patch_is_atomic(lo, 0);  // no newer header: nothing changes
    EXPECT_EQ(before, text(lo));
    DIRELEM::patch_internal(lo, 100);  // outside: nothing changes
    EXPECT_EQ(before, text(lo));
}

TEST(DirelemEntry, WrittenEntriesMeasureThemselves) {
    fileref l;
    l.initlist(1024, true);
    std::vector<int> starts;
    for (int i = 0; i < 3; ++i) {
        DIRELEM e;
        e.set_name(ustring::sprintf("file%d", i));
        e.set_extended_attr();
        e.set_security(bytes(std::string(static_cast<size_t>(100 * i), 's')));
        for (int k = 0; k < i; ++k) e.adddephash(hashcode("x", 1));
        starts.push_back(l.size());
        // The three entries get different lengths: security of 0, 100 and 200 bytes plus i
        // dependent hashes.
        ASSERT_TRUE(e.dolayout(l, false, true, false, 0, false));
    }
    starts.push_back(l.size());
    for (int i = 0; i < 3; ++i) {
        uint8_t count = 0;
        EXPECT_EQ(starts[i + 1] - starts[i], DIRELEM::get_direlem_size(l, starts[i], count));
        // One own hash plus i dependent hashes.
        EXPECT_EQ(i + 1, count);
    }
}

}  // namespace
