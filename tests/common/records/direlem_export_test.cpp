// Directory elements, export form: the header and record layout as bytes,
// security pieces, thin images with their size warning, round trips, and a
// reader that stays inside the image and the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "support/outcapture.h"

// Sets the kind, which only the packed forms and the file system set.
class direlem_testpeer {
public:
    // Writes the kind directly. Kind 4 is then reported as is_win_advanced_filesys in
    // RoundTripKeepsTheElement.
    static void setkind(DIRELEM& e, int k) { e.kind = static_cast<unsigned char>(k); }
};

namespace {

fileref bytes(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

// An appendable buffer with room for whole images.
fileref growing() {
    fileref f;
    f.initlist(1024, true);
    return f;
}

unsigned byte(const fileref& f, int i) { return static_cast<unsigned char>(f[i]); }

// Little-endian, the byte order of the image's words.
uint32_t u32(const fileref& f, int at) {
    return byte(f, at) | byte(f, at + 1) << 8 | byte(f, at + 2) << 16 | static_cast<uint32_t>(byte(f, at + 3)) << 24;
}

// Overwrites 4 bytes in place, low byte first.
void put32(fileref& f, int at, uint32_t v) {
    unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    f.setslice(at, 4, b);
}

// (kind, data length) of each record of the image at `start`, end marker
// excluded.
std::vector<std::pair<int, int>> records(const fileref& f, int start = 0) {
    // Each record is a 2-byte kind, a 2-byte length and then the data, with kind 0xffff ending the
    // list. There is no bound check, so only well-formed images may be passed.
    std::vector<std::pair<int, int>> out;
    // Records start right after the 40-byte header.
    int at = start + 40;
    for (;;) {
        const int k = static_cast<int>(byte(f, at) | byte(f, at + 1) << 8);
        if (k == 0xffff) break;
        const int n = static_cast<int>(byte(f, at + 2) | byte(f, at + 3) << 8);
        out.emplace_back(k, n);
        at += 4 + n;
    }
    return out;
}

void fill(DIRELEM& e) {
    e.set_fullpath(upath("/data/report.txt", upath::kind_unix));
    // The 10-byte name becomes the (27, 10) record checked below.
    e.set_name("report.txt");
    e.set_unix_attributes(0100640, 1000, 100);
    e.set_mtime(1000);
    e.set_file_size(4321);
    e.set_hash(hashcode(bytes("content")), false);
}

TEST(DirelemExport, HeaderAndFixedRecordBytes) {
    DIRELEM e;
    fill(e);
    fileref flat = growing();
    e.flatten(flat, DIRELEM::flatten_nul);
    ASSERT_GE(flat.size(), 62);
    // Bytes 20 to 23 are the word that the "magic" case in HeaderChecksChangeNothing spoils.
    EXPECT_EQ(byte(flat, 20), 0x21u);
    EXPECT_EQ(byte(flat, 21), 0xa0u);
    EXPECT_EQ(byte(flat, 22), 0xffu);
    EXPECT_EQ(byte(flat, 23), 0xfeu);
    // The word at 24 is the whole image length, and the word at 28 is the file size 4321.
    EXPECT_EQ(u32(flat, 24), static_cast<uint32_t>(flat.size()));
    EXPECT_EQ(u32(flat, 28), 4321u);
    EXPECT_EQ(byte(flat, 36), 1u);
    // Byte 36 is the kind, and byte 39 holds 2, which the "version 1" case replaces.
    EXPECT_EQ(byte(flat, 39), 2u);
    // The first record is kind 1 of 16 bytes; the time is its last word.
    EXPECT_EQ(u32(flat, 40), 1u | 16u << 16);
    EXPECT_EQ(u32(flat, 56), 1000u);
    EXPECT_EQ(byte(flat, flat.size() - 1), 0xffu);
    EXPECT_EQ(byte(flat, flat.size() - 2), 0xffu);
    const auto recs = records(flat);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1], std::make_pair(27, 10));
}

TEST(DirelemExport, InodeDataWritesKindTwo) {
    DIRELEM e;
    fill(e);
    e.set_extended_attr();
    fileref flat = growing();
    e.flatten(flat, DIRELEM::flatten_inode);
    EXPECT_EQ(byte(flat, 36), 2u);
    // flatten_inode writes kind 2, and the extended bit adds a kind-25 record.
    EXPECT_EQ(records(flat)[1].first, 25);  // the extended bit asks for the special words

    DIRELEM plain;
    fill(plain);
    plain.set_kind_unix_sp();
    fileref f2 = growing();
    plain.flatten(f2, DIRELEM::flatten_nul);
    for (const auto& r : records(f2)) EXPECT_NE(r.first, 25);
}

TEST(DirelemExport, SecurityIsCutIntoPiecesAndRejoined) {
    struct sizes {
        int total;
        std::vector<int> pieces;
    } cases[] = {{65534, {65534}}, {65535, {65534, 1}}, {3 * 65534 + 7, {65534, 65534, 65534, 7}}};
    for (const sizes& c : cases) {
        std::string sec(static_cast<size_t>(c.total), 'x');
        // Bytes that vary with position, so pieces rejoined in the wrong order would not compare
        // equal.
        for (size_t i = 0; i < sec.size(); ++i) sec[i] = static_cast<char>(i * 7 + 3);
        DIRELEM e;
        fill(e);
        e.set_security(bytes(sec));
        fileref flat = growing();
        e.flatten(flat, DIRELEM::flatten_nul);
        std::vector<int> got;
        for (const auto& r : records(flat))
            if (r.first == 28) got.push_back(r.second);
        EXPECT_EQ(got, c.pieces) << c.total;

        DIRELEM back;
        // Cleared before reading, so everything checked afterwards comes from the image.
        back.zero(false);
        int off = 0;
        ASSERT_EQ(back.inflate(flat, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_success);
        fileref s;
        back.get_security(s);
        EXPECT_TRUE(s == bytes(sec)) << c.total;

        // Skipping the security records leaves what the element held.
        DIRELEM kept;
        kept.set_security(bytes("mine"));
        off = 0;
        // inflate_ignore_acls still succeeds but leaves the security the element already held.
        ASSERT_EQ(kept.inflate(flat, DIRELEM::inflate_ignore_acls, off), DIRELEM::inflate_result_success);
        kept.get_security(s);
        EXPECT_TRUE(s == bytes("mine"));
    }
}

TEST(DirelemExport, ThinImageKeepsOnlyBrowserRecords) {
    DIRELEM e;
    fill(e);
    e.set_security(bytes("acl"));
    e.set_computed_file_size(10);  // a nominal-size record
    e.set_backuptag("tag");
    e.set_8dot3_name("REPORT~1.TXT");
    e.set_inode_number(5);  // makes it a kind 2
    e.set_extended_attr();  // which then carries its special words
    fileref flat = growing();
    outcapture oc;
    e.flatten(flat, DIRELEM::flatten_thin);
    std::vector<int> kinds;
    for (const auto& r : records(flat)) kinds.push_back(r.first);
    // The security, the nominal size, the tag and the 8.3 name are all dropped, and only kinds 1,
    // 25 and 39 remain.
    EXPECT_EQ(kinds, (std::vector<int>{1, 25, 39}));
    EXPECT_FALSE(oc.has("too large"));
}

TEST(DirelemExport, ThinImageOverTheLimitIsWrittenWithAWarning) {
    // 40 header + 20 kind 1 + 4 + n kind 2 + 2 end marker.
    for (int n : {190, 191}) {
        DIRELEM e;
        fill(e);
        dirrec_packbase(&e, 2).set_data(bytes(std::string(static_cast<size_t>(n), 's')));
        fileref flat = growing();
        outcapture oc;
        e.flatten(flat, DIRELEM::flatten_thin);
        // 40 + 20 + 4 + n + 2 = 66 + n. With n = 191 the image is 257 bytes and draws the warning,
        // while 256 does not; the image is written in full either way.
        EXPECT_EQ(flat.size(), 66 + n);
        const bool warned = oc.has(
            "Size of exported metadata for path 'report.txt' is too large (257).  This item may not be browsable "
            "when exported.");
        EXPECT_EQ(warned, n == 191);
    }
}

TEST(DirelemExport, RoundTripKeepsTheElement) {
    DIRELEM e;
    fill(e);
    e.set_is_atomic();
    e.set_ext_times(11, 12, 1);
    e.set_backuptag("weekly");
    e.set_security(bytes("sec"));
    fileref flat = growing();
    e.flatten(flat, DIRELEM::flatten_nul);
    const int first = flat.size();
    DIRELEM ntfs;
    fill(ntfs);
    direlem_testpeer::setkind(ntfs, 4);
    ntfs.set_attr(0x21);
    ntfs.set_name("other.doc");
    ntfs.flatten(flat, DIRELEM::flatten_nul);

    DIRELEM back;
    back.zero(false);
    // Set by hand because metadata_equal compares paths.
    back.set_fullpath(e.fullpath());
    int off = 0;
    ASSERT_EQ(back.inflate(flat, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_success);
    // off stops at the end of the first image, ready for the second one.
    EXPECT_EQ(off, first);
    EXPECT_TRUE(back.metadata_equal(e, true, false));
    EXPECT_STREQ(back.name().tostr(), "report.txt");
    EXPECT_EQ(back.file_hash(), e.file_hash());
    EXPECT_EQ(back.unix_uid(), 1000u);
    EXPECT_TRUE(back.is_atomic());
    fileref s;
    back.get_security(s);
    EXPECT_TRUE(s == bytes("sec"));
    // The image written again is the same bytes.
    fileref again = growing();
    back.flatten(again, DIRELEM::flatten_nul);
    // Writing the element again gives the very same bytes as the first image.
    EXPECT_TRUE(again == flat.makeslice(0, first));

    DIRELEM two;
    two.zero(false);
    ASSERT_EQ(two.inflate(flat, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_success);
    EXPECT_EQ(off, flat.size());
    EXPECT_STREQ(two.name().tostr(), "other.doc");
    EXPECT_EQ(two.platform_specific_attrs(), 0x21u);
    EXPECT_TRUE(two.is_win_advanced_filesys());
}

TEST(DirelemExport, EmptyNameWritesNoNameRecord) {
    DIRELEM e;
    e.set_mtime(3);
    fileref flat = growing();
    e.flatten(flat, DIRELEM::flatten_nul);
    for (const auto& r : records(flat)) EXPECT_NE(r.first, 27);
    DIRELEM back;
    back.zero(false);
    int off = 0;
    ASSERT_EQ(back.inflate(flat, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_success);
    EXPECT_EQ(back.name().bytelength(), 0);
}

fileref image_of(const DIRELEM& e) {
    fileref flat = growing();
    e.flatten(flat, DIRELEM::flatten_nul);
    // A copy of fixed size, so each case can spoil its own copy and leave good untouched.
    return flat.copyslice(0, flat.size());
}

TEST(DirelemExport, HeaderChecksChangeNothing) {
    DIRELEM e;
    fill(e);
    const fileref good = image_of(e);
    struct bad {
        const char* what;
        int offset;
        int result;
        void (*spoil)(fileref&);
    } cases[] = {
        {"39 bytes left", 0, DIRELEM::inflate_result_header_size_small, nullptr},
        {"magic", 0, DIRELEM::inflate_result_magic_error, [](fileref& f) { put32(f, 20, 0xfeffa022u); }},
        {"version 1", 0, DIRELEM::inflate_result_version_error, [](fileref& f) {
             const char one = 1;
             f.setslice(39, 1, &one);
         }},
        {"one past the end", 0, DIRELEM::inflate_result_flatten_size_small,
         [](fileref& f) { put32(f, 24, static_cast<uint32_t>(f.size()) + 1); }},
    };
    for (const bad& c : cases) {
        fileref f = good.copyslice(0, good.size());
        int off = c.offset;
        if (c.spoil != nullptr)
            c.spoil(f);
        else
            off = f.size() - 39;
        const int before = off;
        DIRELEM back;
        back.set_name("kept");
        EXPECT_EQ(back.inflate(f, DIRELEM::inflate_nul, off), c.result) << c.what;
        // Each rejection leaves off, the name and the mtime as they were.
        EXPECT_EQ(off, before) << c.what;
        EXPECT_STREQ(back.name().tostr(), "kept") << c.what;
        EXPECT_EQ(back.mtime(), 0) << c.what;
    }
}

TEST(DirelemExport, RecordsOffTheDeclaredLengthAreMalformed) {
    DIRELEM e;
    fill(e);
    const fileref one = image_of(e);
    const int n = one.size();
    // Declared 4 bytes longer (the end marker comes early) or 2 shorter
    // (the name record runs past the end); a second image follows.
    for (int delta : {4, -2}) {
        fileref f = growing();
        f.append(one);
        // The pad bytes make the declared length run 4 bytes past the end marker.
        if (delta > 0) f.append("pad!");
        put32(f, 24, static_cast<uint32_t>(n + delta));
        const int second = f.size();
        f.append(one);
        DIRELEM back;
        back.zero(false);
        int off = 0;
        EXPECT_EQ(back.inflate(f, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_parse_error) << delta;
        // Even on a parse error, off moves by the declared length. With +4 that lands exactly on
        // the second image, which then reads cleanly.
        EXPECT_EQ(off, n + delta) << delta;
        if (delta > 0) {
            EXPECT_EQ(off, second);
            EXPECT_EQ(back.inflate(f, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_success);
            EXPECT_EQ(off, f.size());
        }
    }
}

TEST(DirelemExport, LengthTooShortForAnImageEndsTheBuffer) {
    DIRELEM e;
    fill(e);
    fileref f = image_of(e);
    // Each of these lengths is below the 42 bytes of a header plus an end marker.
    for (uint32_t len : {0u, 40u, 41u}) {
        put32(f, 24, len);
        int off = 0;
        DIRELEM back;
        EXPECT_EQ(back.inflate(f, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_parse_error) << len;
        // The reader moves off to the buffer end, so a caller's loop stops there.
        EXPECT_EQ(off, f.size()) << len;
    }
}

TEST(DirelemExport, UnsafeStoredNamesAreNotTaken) {
    const std::string names[] = {"", ".", "..", "a/b", std::string("a\0b", 3), "../../etc"};
    for (const std::string& bad : names) {
        fileref f = growing();
        DIRELEM src;
        src.flatten(f, DIRELEM::flatten_nul);
        // Replace the end marker by a name record and a new end marker.
        fileref img = f.copyslice(0, f.size() - 2);
        // Kind 27 in little-endian, with the length in the low byte, since these names are all
        // under 256 bytes.
        const unsigned char hdr[4] = {27, 0, static_cast<unsigned char>(bad.size()), 0};
        img.append(hdr, 4);
        img.append(bad.data(), static_cast<int>(bad.size()));
        img.append("\xff\xff");
        // Makes the declared length match the grown image, so only the name is at fault.
        put32(img, 24, static_cast<uint32_t>(img.size()));
        DIRELEM back;
        back.set_name("kept");
        int off = 0;
        EXPECT_EQ(back.inflate(img, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_parse_error) << bad;
        // The rejected image is skipped as a whole, and the element keeps its name.
        EXPECT_EQ(off, img.size());
        EXPECT_STREQ(back.name().tostr(), "kept") << bad;
    }
}

}  // namespace
