// Directory elements, listing form: entries as bytes (names, attribute
// blocks, security budget, records), reading both headers and export images,
// round trips, the walker, and damaged or hostile entries that must end in
// false without a read outside or a position that stands still.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "support/listingentry.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

// Reaches what only the packed forms read and write.
class direlem_testpeer {
public:
    static void setkind(DIRELEM& e, int k) { e.kind = static_cast<unsigned char>(k); }
    static int kind(const DIRELEM& e) { return e.kind; }
    static bool windrive(const DIRELEM& e) { return e.windrive; }
    // Number of records in the element's list, compared with the header's count byte.
    static int records(const DIRELEM& e) { return e.impl->reclist.size(); }
    static void adddirrec(DIRELEM& e, const dirrecref& r) { e.impl->adddirrec(r); }
    // Sets the platform attribute word and the drive flag that a kind-4 block stores.
    static void setplatform(DIRELEM& e, uint32_t attr, bool drive) {
        e.impl->attr = attr;
        e.windrive = drive;
    }
};

namespace {

using peer = direlem_testpeer;
using namespace listingentry;
using media = baselocation::media;
using tformat = location_types::tformat;

upath up(const std::string& s) { return upath(ustring(s), upath::kind_unix); }

fileref growing() {
    // Empty list for each layout to write into; offsets are read from its start.
    fileref f;
    f.initlist(1024, true);
    return f;
}

unsigned byte(const fileref& f, int i) { return static_cast<unsigned char>(f[i]); }

void fill(DIRELEM& e, const std::string& name) {
    e.set_fullpath(up("/d/" + name));
    e.set_name(ustring(name));
    // Regular file mode 0100640 with uid 1000 and gid 100; with mtime 1000, size 4321 and the hash
    // of "content", these are the values the read-back tests check.
    e.set_unix_attributes(0100640, 1000, 100);
    e.set_mtime(1000);
    e.set_file_size(4321);
    e.set_hash(hashcode(bytes("content")), false);
}

fileref layout(const DIRELEM& e, bool* ok = nullptr, int maxchunk = 0) {
    fileref l = growing();
    // The third flag true selects the newer header, as OlderHeaderKeepsEverySize passes false; a
    // maxchunk of 0 is what every caller but the budget test uses.
    const bool r = e.dolayout(l, false, true, false, maxchunk, false);
    if (ok != nullptr) *ok = r;
    return l;
}

std::string security_of(const DIRELEM& e) {
    fileref s;
    e.get_security(s);
    return text(s);
}

// (kind, size) of the records of the newer-header entry at `off`.
std::vector<std::pair<int, int>> frames(const fileref& l, int off = 0) {
    std::vector<std::pair<int, int>> out;
    // Offset of the entry's first record; a negative value ends the loop.
    int p = DIRELEM::get_dirrecs_off(l, off);
    // Byte 22 of the newer header holds the record count.
    const int count = byte(l, off + 22);
    for (int i = 0; p >= 0 && i < count; ++i) {
        // Each record is a two-byte little-endian length and a kind byte, then the payload, so the
        // next starts 3 + n bytes on.
        const int n = static_cast<int>(byte(l, p) | byte(l, p + 1) << 8);
        out.emplace_back(byte(l, p + 2), n);
        p += 3 + n;
    }
    return out;
}

// ---- writing ---------------------------------------------------------------------

TEST(DirelemListingWrite, HeaderFieldsAndRoundTrip) {
    DIRELEM e;
    fill(e, "report.txt");
    e.set_ext_times(11, 22, 1);
    e.set_8dot3_name("REPORT~1.TXT");
    e.set_backuptag("weekly");
    e.set_is_atomic();
    fileref l = layout(e);
    // Bytes 20 and 21 hold the entry's total length, little-endian; byte 22 the record count, 23
    // the atomic mark, 29 the name length, and the name starts at 38.
    ASSERT_EQ(static_cast<int>(byte(l, 20) | byte(l, 21) << 8), l.size());
    EXPECT_EQ(static_cast<unsigned>(peer::records(e)), byte(l, 22));
    EXPECT_EQ(0xffu, byte(l, 23));  // atomic
    EXPECT_EQ(10u, byte(l, 29));
    EXPECT_EQ("report.txt", text(l).substr(38, 10));

    DIRELEM b;
    int off = 0;
    // Reading joins the stored name to the given base, so the path becomes /restore/report.txt.
    ASSERT_TRUE(b.populate(l, off, up("/restore"), false));
    // off moves exactly to the end of this one entry.
    EXPECT_EQ(l.size(), off);
    EXPECT_STREQ("report.txt", b.name().tostr());
    EXPECT_STREQ("/restore/report.txt", b.fullpath().image("/").tostr());
    EXPECT_TRUE(b.file_hash() == e.file_hash());
    EXPECT_EQ(1000u, b.mtime());
    EXPECT_EQ(4321, b.computed_file_size());
    EXPECT_TRUE(b.is_atomic());
    ustring tag;
    ASSERT_TRUE(b.get_backuptag(tag));
    EXPECT_STREQ("weekly", tag.tostr());

    // What was read writes the same bytes again.
    EXPECT_EQ(text(l), text(layout(b)));
}

TEST(DirelemListingWrite, NamesLongShortAndEmpty) {
    const std::string n300 = std::string(296, 'n') + ".txt";
    DIRELEM e;
    fill(e, n300);
    const int before = peer::records(e);
    fileref l = layout(e);
    // The name field holds at most 255 bytes; the cut keeps the four-byte ".txt" at 38 + 251, the
    // field's last bytes.
    EXPECT_EQ(255u, byte(l, 29));
    EXPECT_EQ(".txt", text(l).substr(38 + 251, 4));  // the extension stays
    // The full 300-byte name goes in an added record of kind 27, raising the header's count by
    // one.
    EXPECT_EQ(static_cast<unsigned>(before + 1), byte(l, 22));
    const auto f = frames(l);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(std::make_pair(27, 300), f.back());
    DIRELEM b;
    int off = 0;
    ASSERT_TRUE(b.populate(l, off, up("/d"), false));
    EXPECT_EQ(n300, std::string(b.name().tostr()));
    EXPECT_EQ(before, peer::records(b));  // record 27 stays out of the list

    // A name above 4095 bytes is cut, once, with an error.
    outcapture out;
    DIRELEM big;
    fill(big, std::string(5000, 'x'));
    fileref lb = layout(big);
    // The long-name record is cut to 4095 bytes.
    EXPECT_EQ(std::make_pair(27, 4095), frames(lb).back());
    const std::string shown = out.text();  // the capture keeps 4095 bytes a line
    const std::string msg = "Truncated file name '" + std::string(100, 'x');
    ASSERT_NE(std::string::npos, shown.find(msg));
    // find and rfind agreeing shows the message was written only once.
    EXPECT_EQ(shown.find(msg), shown.rfind(msg));
    DIRELEM bb;
    off = 0;
    ASSERT_TRUE(bb.populate(lb, off, up("/d"), false));
    EXPECT_EQ(4095, bb.name().bytelength());

    DIRELEM nameless;
    fill(nameless, "");
    fileref ln = layout(nameless);
    // An empty name is stored as "empty", 5 bytes.
    EXPECT_EQ(5u, byte(ln, 29));
    EXPECT_EQ("empty", text(ln).substr(38, 5));
}

TEST(DirelemListingWrite, SecurityLengthInOneOrFiveBytes) {
    struct row {
        int security;
        std::string length;
    };
    // 200 bytes of security give the one-byte length 0xd4, which is 212; 243 bytes give 0xff
    // followed by 255 in four bytes; both lengths are 12 more than the security size, and 255
    // takes the five-byte form.
    for (const row& r : {row{200, std::string(1, '\xd4')}, row{243, std::string("\xff\xff\x00\x00\x00", 5)}}) {
        DIRELEM e;
        fill(e, "a");
        e.set_extended_attr();
        const std::string sec(static_cast<size_t>(r.security), 's');
        e.set_security(bytes(sec));
        fileref l = layout(e);
        const std::string all = text(l);
        // Byte 39, just after the one-byte name, is the kind byte 1; the length follows at 40.
        EXPECT_EQ('\x01', all[39]) << r.security;
        EXPECT_EQ(r.length, all.substr(40, r.length.size())) << r.security;
        DIRELEM b;
        int off = 0;
        ASSERT_TRUE(b.populate(l, off, up("/d"), false));
        EXPECT_EQ(sec, security_of(b));
        // The unix mode and uid still read back beside the security data.
        EXPECT_EQ(0100640u, b.unix_mode());
        EXPECT_EQ(1000u, b.unix_uid());
    }
}

TEST(DirelemListingWrite, SecurityBudgetOfTheChunk) {
    // Header 38, name 61 and the kind byte make 100 bytes: 2000 - 1000 -
    // 100 leaves 900 for the security data.
    const std::string name(61, 'b');
    for (int n : {900, 901}) {
        outcapture out;
        DIRELEM e;
        fill(e, name);
        e.set_extended_attr();
        e.set_security(bytes(std::string(static_cast<size_t>(n), 's')));
        bool ok = false;
        fileref l = layout(e, &ok, 2000);
        const std::string all = text(l);
        if (n == 900) {
            EXPECT_TRUE(ok);
            // At exactly the budget the data is kept, behind a five-byte length of 912, 12 more
            // than the 900 bytes.
            EXPECT_EQ(std::string("\xff") + le(912, 4), all.substr(100, 5));
            continue;
        }
        EXPECT_FALSE(ok);
        // One byte over, the data is dropped with a warning and layout returns false; the length
        // byte is then 12, and the entry still reads back whole.
        EXPECT_EQ('\x0c', all[100]);
        EXPECT_TRUE(out.has("WARNING: Extremely large security attribute discarded (901 bytes > 900) from \"/d/" + name +
                            "\"."))
            << out.text();
        DIRELEM b;
        int off = 0;
        ASSERT_TRUE(b.populate(l, off, up("/d"), false));
        EXPECT_EQ(0, b.get_security_size());
        EXPECT_EQ(l.size(), off);
    }
}

TEST(DirelemListingWrite, KindSpecificFixedParts) {
    DIRELEM sp;
    fill(sp, "dev");
    sp.set_extended_attr();
    sp.set_unix_special(3, 4, 5, 6);  // kind 2
    fileref l = layout(sp);
    // Kind byte 2 follows the three-byte name at 38 + 3, and 28 comes next.
    EXPECT_EQ(2u, byte(l, 38 + 3));
    EXPECT_EQ(28u, byte(l, 38 + 4));
    DIRELEM b;
    int off = 0;
    ASSERT_TRUE(b.populate(l, off, up("/d"), false));
    EXPECT_EQ(3u, b.device_number());
    EXPECT_EQ(4u, b.unix_rdev());
    // Device 3, rdev 4 and link count 6 read back; the third argument, 5, is not checked.
    EXPECT_EQ(6u, b.hard_links());

    DIRELEM nt;
    fill(nt, "w");
    nt.set_extended_attr();
    peer::setkind(nt, 4);
    peer::setplatform(nt, 0x1234, true);
    fileref ln = layout(nt);
    // 17 is the block size of the kind-3 "fat 17" row in AttributeBlocksByKind, which reads back
    // with the drive flag set: 12 unix bytes, a four-byte word and one more byte.
    EXPECT_EQ(17u, byte(ln, 38 + 2));
    DIRELEM c;
    off = 0;
    ASSERT_TRUE(c.populate(ln, off, up("/d"), false));
    EXPECT_EQ(4, peer::kind(c));
    EXPECT_EQ(0x1234u, c.platform_specific_attrs());
    EXPECT_TRUE(peer::windrive(c));

    // A MAPI element carries the unix words first; they lead its security
    // data when read back.
    DIRELEM m;
    fill(m, "mail");
    m.set_extended_attr();
    peer::setkind(m, 9);
    m.set_security(bytes("abc"));
    fileref lm = layout(m);
    DIRELEM d;
    off = 0;
    ASSERT_TRUE(d.populate(lm, off, up("/d"), false));
    EXPECT_TRUE(d.is_mapi());
    const std::string sec = security_of(d);
    // 15 bytes: 12 ahead of the three bytes "abc".
    ASSERT_EQ(15u, sec.size());
    EXPECT_EQ("abc", sec.substr(12));
}

TEST(DirelemListingWrite, DependentHashesGoFirst) {
    DIRELEM e;
    fill(e, "a");
    e.set_backuptag("t");
    // adddephash returns the index of each added hash.
    EXPECT_EQ(0, e.adddephash(hashcode("1", 1)));
    EXPECT_EQ(1, e.adddephash(hashcode("2", 1)));
    EXPECT_EQ(2, e.adddephash(hashcode("3", 1)));
    fileref l = layout(e);
    // The hashes form the first record, kind 5, 60 bytes for the three.
    EXPECT_EQ(std::make_pair(5, 60), frames(l).front());
    // get_dephash_count reads the count from the listing for the entry at offset 0.
    EXPECT_EQ(3, DIRELEM::get_dephash_count(l, 0));

    // Hashes read back are a view of the listing; adding one more keeps
    // them.
    DIRELEM b;
    int off = 0;
    ASSERT_TRUE(b.populate(l, off, up("/d"), false));
    b.adddephash(hashcode("4", 1));
    hashvect all;
    b.getdephashes(all);
    // Five entries after one addition to three read back; the stored hashes sit from index 1 and
    // the new one is last.
    ASSERT_EQ(5u, all.size());
    EXPECT_TRUE(all[1] == hashcode("1", 1));
    EXPECT_TRUE(all[4] == hashcode("4", 1));
    EXPECT_EQ(3, DIRELEM::get_dephash_count(l, 0));  // the listing is untouched
}

TEST(DirelemListingWrite, MoreRecordsThanTheHeaderCountsWritesNothing) {
    DIRELEM e;
    fill(e, std::string(300, 'r'));  // record 27 comes on top
    // 255 more records on top of record 27 exceed what the one-byte count at offset 22 can hold.
    for (int i = 0; i < 255; ++i) peer::adddirrec(e, dirrecref(new dirrec(60)));
    fileref l = growing();
    EXPECT_FALSE(e.dolayout(l, false, true, false, 0, false));
    // On failure the list stays empty rather than holding a partial entry.
    EXPECT_EQ(0, l.size());
}

TEST(DirelemListingWrite, RecordKindsAboveAByteAreLeftOut) {
    // The listing form has one byte for a record's kind: 0x011b would read
    // back as 27, the long name, and rename the element.
    DIRELEM e;
    fill(e, "a");
    dirrecref wide(new dirrec(0x011b));
    wide->init(bytes("renamed.txt"));
    peer::adddirrec(e, wide);
    dirrecref top(new dirrec(255));
    top->init(bytes("kept"));
    peer::adddirrec(e, top);
    tracecapture trace;
    const fileref l = layout(e);
    // The trace names the dropped kind in decimal, 283 for 0x011b.
    EXPECT_TRUE(trace.has("record of kind 283 left out")) << trace.text();
    for (const auto& f : frames(l)) EXPECT_NE(27, f.first);
    // The kind-255 record, the highest a byte holds, is written with its four bytes.
    EXPECT_EQ(std::make_pair(255, 4), frames(l).back());

    DIRELEM b;
    int off = 0;
    ASSERT_TRUE(b.populate(l, off, up("/d"), false));
    EXPECT_EQ(l.size(), off);
    EXPECT_STREQ("a", b.name().tostr());
    // Reading and writing again give the same bytes, so nothing of kind 283 comes back.
    EXPECT_EQ(text(l), text(layout(b)));
}

TEST(DirelemListingWrite, OlderHeaderKeepsEverySize) {
    // Sizes on both sides of the 32-bit limit; the older header must return each unchanged.
    for (int64_t size : {int64_t{5}, int64_t{0xfffffffe}, int64_t{0xffffffff}, int64_t{0x123456789}}) {
        DIRELEM e;
        fill(e, "old");
        e.set_file_size(size);
        fileref l = growing();
        e.dolayout(l, false, false, false, 0, false);
        DIRELEM b;
        int off = 0;
        ASSERT_TRUE(b.populate(l, off, up("/d"), false)) << size;
        EXPECT_EQ(size, b.computed_file_size());
        EXPECT_STREQ("old", b.name().tostr());
        EXPECT_EQ(l.size(), off);
    }
}

// ---- reading ---------------------------------------------------------------------

TEST(DirelemListingRead, AttributeBlocksByKind) {
    // Two two-byte mode words and two four-byte ids, 12 bytes, the start of the unix-style blocks.
    const std::string unix12 = le(0100600, 2) + le(0100600, 2) + le(42, 4) + le(43, 4);
    struct row {
        const char* what;
        std::string blk;
        unsigned attr;
        int kind;
        bool drive;
        std::string security;
        bool mapi;
    };
    // In kinds 3 and 4 a 17th byte sets the drive flag, and in kind 4 the bytes after it are
    // security; kind 9 takes the whole block as security, kind 7 is skipped, and a link keeps
    // none.
    const row rows[] = {
        {"fat 16", block(3, unix12 + le(7, 4)), 0, 3, false, "", false},
        {"fat 17", block(3, unix12 + le(7, 4) + "\x01"), 0, 3, true, "", false},
        {"nt with security", block(4, unix12 + le(7, 4) + std::string(1, '\0') + "ACL"), 0, 4, false, "ACL", false},
        {"mapi", block(9, "SECRET"), 0, 9, false, "SECRET", true},
        {"unknown kind skipped", block(7, unix12 + "XYZ"), 0, 7, false, "", false},
        {"link keeps no security", block(1, unix12 + "SEC"), DIRELEM::attr_symlink, 1, false, "", false},
    };
    for (const row& r : rows) {
        newer n;
        n.attr = r.attr;
        n.blk = r.blk;
        n.records = {{20, "tag"}};
        // An older entry follows so the expected off shows the reader stops at this entry's end,
        // not the buffer's.
        const fileref l = bytes(n.bytes() + older().bytes());
        DIRELEM e;
        int off = 0;
        ASSERT_TRUE(e.populate(l, off, up("/d"), false)) << r.what;
        EXPECT_EQ(static_cast<int>(n.bytes().size()), off) << r.what;
        EXPECT_EQ(r.kind, peer::kind(e)) << r.what;
        EXPECT_EQ(r.drive, peer::windrive(e)) << r.what;
        EXPECT_EQ(r.security, security_of(e)) << r.what;
        EXPECT_EQ(r.mapi, e.is_mapi()) << r.what;
        ustring tag;
        // Record kind 20 carries the backup tag in every row.
        EXPECT_TRUE(e.get_backuptag(tag)) << r.what;
    }

    // A link's security data is taken only under its debug switch.
    const int saved = debug::xflag[22];
    // Flag word 22 is saved and restored right after the read so later tests see it unchanged.
    debug::xflag[22] |= 0x04000000;
    newer n;
    n.attr = DIRELEM::attr_symlink;
    n.blk = block(1, unix12 + "SEC");
    DIRELEM e;
    int off = 0;
    EXPECT_TRUE(e.populate(bytes(n.bytes()), off, up("/d"), false));
    debug::xflag[22] = saved;
    EXPECT_EQ("SEC", security_of(e));

    // A Windows directory gets the owner's execute bit.
    newer w;
    w.attr = DIRELEM::attr_directory;
    w.blk = block(4, unix12 + le(0, 4));
    DIRELEM wd;
    off = 0;
    ASSERT_TRUE(wd.populate(bytes(w.bytes()), off, up("/d"), false));
    // The mode words held 0100600; a kind-4 directory reads back as 0100700.
    EXPECT_EQ(0100700u, wd.unix_mode());
}

TEST(DirelemListingRead, OlderHeaderWithEightByteSize) {
    older o;
    o.size = 0x1122334455ull;
    o.name = "big.bin";
    const fileref l = bytes(o.bytes());
    DIRELEM e;
    int off = 0;
    ASSERT_TRUE(e.populate(l, off, up("/d"), false));
    EXPECT_EQ(int64_t{0x1122334455}, e.file_size());
    EXPECT_STREQ("big.bin", e.name().tostr());
    // 30 header bytes, an eight-byte size and the seven-byte name.
    EXPECT_EQ(30 + 8 + 7, off);
}

TEST(DirelemListingRead, ExportImagesAndEntriesSideBySide) {
    DIRELEM a, b;
    fill(a, "exported");
    fill(b, "listed");
    fileref l = growing();
    a.flatten(l, DIRELEM::flatten_nul);
    // An export image and a listing entry in one buffer; the walker must read both in order.
    b.dolayout(l, false, true, false, 0, false);

    DIRELEM::diriterator it(l);
    DIRELEM e;
    std::vector<std::string> names;
    while (it.next(e)) names.emplace_back(e.name().tostr());
    EXPECT_EQ((std::vector<std::string>{"exported", "listed"}), names);

    fileref none = growing();
    DIRELEM::diriterator empty(none);
    // An empty buffer gives no element.
    EXPECT_FALSE(empty.next(e));
}

TEST(DirelemListingRead, ContainerPlacementAndOlderApplianceRecords) {
    DIRELEM e;
    fill(e, "inbox");
    location loc(media::vsr, tformat::raw);
    loc.set_coverage_size(100);
    e.set_location(loc, false);
    fileref l = layout(e);
    DIRELEM b;
    int off = 0;
    fileoffset coffset = 500;
    // populate places the element at coffset, 500, and advances coffset by the coverage size: 500
    // + 100 = 600.
    ASSERT_TRUE(b.populate(l, off, up("/d"), coffset));
    EXPECT_EQ(600, static_cast<int64_t>(coffset));
    EXPECT_EQ(500, static_cast<int64_t>(b.get_location().get_abs_offset_in_container()));
    EXPECT_STREQ("/d/inbox", b.fullpath().image("/").tostr());

    DIRELEM old;
    fill(old, "legacy");
    // The two deprecated records set container id, offset and coverage, then checksum type and
    // value; reading maps them into the element's location.
    dirrec_pack::deprecated_vsr_altdata(&old).set(7, 4096, 100);
    dirrec_pack::deprecated_vsr_altdata2(&old).set(3u, 0xabcu);
    fileref lo = layout(old);
    DIRELEM c;
    off = 0;
    ASSERT_TRUE(c.populate(lo, off, up("/d"), false));
    const location got = c.get_location();
    EXPECT_EQ(media::vsr, got.getMedia());
    EXPECT_EQ(tformat::raw, got.get_format());
    EXPECT_EQ(7u, got.get_containerid());
    EXPECT_EQ(4096, static_cast<int64_t>(got.get_abs_offset_in_container()));
    EXPECT_EQ(100, static_cast<int64_t>(got.get_coverage_size()));
    EXPECT_EQ(3u, got.get_checksum().type);
    EXPECT_EQ(0xabcu, got.get_checksum().value);
}

// ---- damaged and hostile entries -------------------------------------------------

TEST(DirelemListingRead, DamagedEntriesEndInFalseAndMoveOn) {
    const std::string unix12(12, '\0');
    const std::string export_v6 = std::string(20, '\0') + std::string("\x21\xa0\xff\xfe", 4) + le(50, 4) +
                                  le(0, 8) + std::string("\x01\x00\x00\x06", 4) + std::string(10, '\0');
    const std::string export_v6_zero =
        std::string(20, '\0') + std::string("\x21\xa0\xff\xfe", 4) + le(0, 4) + le(0, 8) + std::string("\x01\x00\x00\x06", 4);
    struct row {
        const char* what;
        std::string bytes;
        int off_after;  // -1: the buffer's end
    };
    std::vector<row> rows;
    {
        newer n;
        n.name = "abcdefghij";
        n.totallen = 43;
        // Header 38 plus the 10-byte name needs 48 bytes but the entry declares 43; the read fails
        // and off moves to the declared 43.
        rows.push_back({"name past the declared length", n.bytes().substr(0, 48), 43});
    }
    {
        older o;
        o.name = "abcdefghij";
        // Cut inside the older entry: off goes to the buffer's end.
        rows.push_back({"older name cut short", o.bytes().substr(0, 35), -1});
    }
    {
        newer n;
        // The block declares 50 bytes but carries 12.
        n.blk = block(1, unix12, 50);
        rows.push_back({"block past the entry", n.bytes(), -1});
    }
    {
        newer n;
        n.blk = std::string("\x01\xff\xff\xff\xff\xff", 6) + unix12;
        rows.push_back({"block length 0xffffffff", n.bytes(), -1});
    }
    {
        newer n;
        // A kind-2 block of 20 bytes, fewer than the 28 written after a kind-2 element's kind
        // byte, fails but off still moves past the whole entry.
        n.blk = block(2, std::string(20, '\0'));
        rows.push_back({"block below its fixed part", n.bytes(), static_cast<int>(n.bytes().size())});
    }
    {
        newer n;
        n.records = {{20, "tag"}};
        // The header counts two records while only one follows.
        n.reccount = 2;
        rows.push_back({"record missing", n.bytes(), static_cast<int>(n.bytes().size())});
    }
    {
        newer n;
        n.records = {{20, "tagtagtag"}};
        const std::string b = n.bytes();
        rows.push_back({"record cut short", b.substr(0, b.size() - 4) + "", -1});
    }
    {
        newer n;
        // A declared length of 0 would leave off in place; off goes to the buffer's end instead.
        n.totallen = 0;
        rows.push_back({"declared length 0", n.bytes(), -1});
    }
    {
        newer n;
        n.name = "longer";
        n.records = {{27, "short"}};
        // A long-name record shorter than the stored name is refused.
        rows.push_back({"long name not longer", n.bytes(), static_cast<int>(n.bytes().size())});
    }
    // off_after 50 matches the 50 written into the image, so the reader skips it; with 0 written
    // there, off goes to the buffer's end.
    rows.push_back({"export image of version 6", export_v6 + older().bytes(), 50});
    rows.push_back({"export image of version 6 and length 0", export_v6_zero + older().bytes(), -1});

    for (const row& r : rows) {
        const fileref l = bytes(r.bytes);
        DIRELEM e;
        int off = 0;
        EXPECT_FALSE(e.populate(l, off, up("/d"), false)) << r.what;
        EXPECT_EQ(r.off_after >= 0 ? r.off_after : l.size(), off) << r.what;
        // A walker ends.
        DIRELEM::diriterator it(l);
        // Cap of ten steps: a walker that stood still on a damaged entry would reach it and fail
        // the check below.
        int steps = 0;
        while (it.next(e) && steps < 10) ++steps;
        EXPECT_LT(steps, 10) << r.what;
    }

    // Past a skipped image the next entry reads.
    const fileref l = bytes(export_v6 + older().bytes());
    DIRELEM e;
    int off = 0;
    EXPECT_FALSE(e.populate(l, off, up("/d"), false));
    // After the failed image, off points at the older entry, which reads as "f".
    EXPECT_TRUE(e.populate(l, off, up("/d"), false));
    EXPECT_STREQ("f", e.name().tostr());
}

TEST(DirelemListingRead, NamesThatLeaveTheDirectoryAreRefused) {
    struct row {
        const char* what;
        std::string name;
        std::string long_name;
    };
    // Dot, dot dot, names with a slash or NUL, and long-name records that climb out of the
    // directory are all refused.
    const row rows[] = {
        {"dot", ".", ""},
        {"dot dot", "..", ""},
        {"slash", "a/b", ""},
        {"nul", std::string("a\0b", 3), ""},
        {"long name with slash", "x", "../../etc/passwd"},
        {"long name dot dot", "x", ".."},
    };
    for (const row& r : rows) {
        newer n;
        n.name = r.name;
        if (!r.long_name.empty()) n.records = {{27, r.long_name}};
        const std::string bad = n.bytes();
        older next;
        next.name = "fine";
        const fileref l = bytes(bad + next.bytes());
        tracecapture trace;
        DIRELEM e;
        int off = 0;
        EXPECT_FALSE(e.populate(l, off, up("/d"), false)) << r.what;
        // off moves past the refused entry so the next entry, "fine", can be read.
        EXPECT_EQ(static_cast<int>(bad.size()), off) << r.what;
        // The refusal is traced under DIRELEM::populate().
        EXPECT_TRUE(trace.has("DIRELEM::populate()")) << r.what;
        EXPECT_TRUE(e.populate(l, off, up("/d"), false)) << r.what;
        EXPECT_STREQ("fine", e.name().tostr());
    }

    // The older header: the entry's end comes from its block.
    older o;
    o.name = "..";
    // In the older header the end of an entry comes from its block, so the refused ".." entry is
    // still skipped whole.
    o.blk = block(1, std::string(12, '\0'));
    const fileref l = bytes(o.bytes() + older().bytes());
    DIRELEM e;
    int off = 0;
    EXPECT_FALSE(e.populate(l, off, up("/d"), false));
    EXPECT_EQ(static_cast<int>(o.bytes().size()), off);
}

}  // namespace
