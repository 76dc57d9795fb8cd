// Typed extension records: the bytes each accessor stores, reading them
// back, records of the wrong size, and the storage-only layouts.
#include "common/records/dirrec_pack.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tracecapture.h"

namespace {

using namespace dirrec_pack;
using location_types::MetadataId;
using location_types::tchecksum;
using location_types::tformat;
typedef baselocation::media media;

// Renders each byte as two lowercase hex digits, in order, so the expected layouts below read byte
// by byte. The unsigned char cast keeps bytes above 0x7f from printing as sign-extended ffffff..,
// and four chars hold the two digits plus the terminator.
std::string hexof(const fileref& f) {
    std::string s;
    char b[4];
    for (int i = 0; i < f.size(); ++i) {
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(f[i]));
        s += b;
    }
    return s;
}

// Copies the string's bytes by explicit length, so embedded zero bytes are kept rather than ending
// the data.
fileref bytes(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

class DirrecPack : public ::testing::Test {
protected:
    // Every test starts from a fresh element that holds no extension records.
    DirrecPack() : de(upath(), false, false) {}

    // The data of the element's record of `kind`, as hex.
    std::string stored(int kind) const {
        fileref data;
        // A missing record fails the check with its kind attached, and the hex of the empty
        // fileref is still returned.
        EXPECT_TRUE(dirrec_packbase(&de, kind).get_data(data)) << kind;
        return hexof(data);
    }
    // Puts raw bytes into the element's record of `kind`.
    void put(int kind, const std::string& raw) { dirrec_packbase(&de, kind).set_data(bytes(raw)); }
    // Unlike stored, reports a missing record without failing the test.
    bool has(int kind) const {
        fileref data;
        return dirrec_packbase(&de, kind).get_data(data);
    }

    DIRELEM de;
};

TEST_F(DirrecPack, BaseFindsMakesAndSharesTheRecord) {
    fileref data;
    // A fresh element has no record of kind 30. A null element can neither take data nor make a
    // record.
    EXPECT_FALSE(dirrec_packbase(&de, 30).get_data(data));
    EXPECT_FALSE(dirrec_packbase(nullptr, 30).set_data(bytes("x")));
    EXPECT_TRUE(dirrec_packbase(nullptr, 30).add_dirrec().isnull());

    name_8dot3 n(&de);
    EXPECT_TRUE(n.set(ustring("SHORT~1.TXT")));
    // A second set replaces the first name instead of adding a record. Kind 12 then holds the raw
    // text with no length prefix.
    EXPECT_TRUE(n.set(ustring("OTHER~1.TXT")));
    ustring s;
    EXPECT_TRUE(n.get(s));
    EXPECT_EQ(s, ustring("OTHER~1.TXT"));
    EXPECT_EQ(stored(12), hexof(bytes("OTHER~1.TXT")));
    // A null element fails the read and leaves the output empty.
    EXPECT_FALSE(name_8dot3(nullptr).get(s));
    EXPECT_TRUE(s.isempty());
}

TEST_F(DirrecPack, TimesPackInOrder) {
    ext64_times t(&de);
    ASSERT_TRUE(t.set(1, 2, 3));
    // Three 64-bit little-endian values in argument order: 1, 2, 3.
    EXPECT_EQ(stored(47), "010000000000000002000000000000000300000000000000");
    ubigint64 m = 9, c = 9, a = 9;
    EXPECT_TRUE(t.get(m, c, a));
    // Weighting the outputs by 1, 10 and 100 checks their order: 1 + 20 + 300 = 321 only if m, c
    // and a came back as set.
    EXPECT_EQ(m + 10 * c + 100 * a, 321u);
    // 23 bytes is one short of the 24 written, so the read fails and zeroes all three outputs.
    put(47, std::string(23, '\1'));
    EXPECT_FALSE(t.get(m, c, a));
    EXPECT_EQ(m + c + a, 0u);

    ext_times e(&de);
    ASSERT_TRUE(e.set(10, 20, 4));
    // The 32-bit form stores 10, 20 and 4 as three little-endian words, so the read-back sum is 10
    // + 20 + 4 = 34.
    EXPECT_EQ(stored(15), "0a0000001400000004000000");
    epoch_t ct = 0, at = 0;
    unsigned flag = 0;
    EXPECT_TRUE(e.get(ct, at, flag));
    EXPECT_EQ(ct + at + flag, 34u);
}

TEST_F(DirrecPack, LocationRecordAcrossItsSizes) {
    tchecksum sum;
    sum.type = 1;
    sum.value = 2;
    sum.header_value = 3;
    sum.body_value = 4;
    sum.footer_value = 5;
    const location l(media::vsr, tformat::cdsf, 5, 1, 100, 10, 6, 0, sum);
    location_info info(&de);
    ASSERT_TRUE(info.set(l));
    // 104 hex digits, so 52 bytes, written for a location with no data byte count set.
    const std::string full = stored(45);
    EXPECT_EQ(full.size(), 104u);

    location back;
    // Seeded with 77 so the read must overwrite it. It comes back as -1 because l carries no
    // count.
    back.set_data_bytes(77);
    EXPECT_TRUE(info.get(back));
    EXPECT_EQ(back.getMedia(), media::vsr);
    EXPECT_EQ(back.get_format(), tformat::cdsf);
    EXPECT_EQ(back.get_footer_size(), 6);
    EXPECT_EQ(back.get_data_bytes(), -1);
    EXPECT_EQ(back.get_checksum().value, 2u);
    // The checksum value survives, while the header, body and footer values read back as zero.
    EXPECT_EQ(back.get_checksum().header_value + back.get_checksum().body_value + back.get_checksum().footer_value,
              0u);

    location counted = l;
    counted.set_data_bytes(12345);
    info.set(counted);
    EXPECT_TRUE(info.get(back));
    // Once a count is set, the same record size carries it back.
    EXPECT_EQ(back.get_data_bytes(), 12345);

    // A 44-byte record, shorter than the 52 written, still reads. It reports no data byte count
    // (-1) even though 5 was set before the read.
    put(45, std::string(44, '\0'));
    back.set_data_bytes(5);
    EXPECT_TRUE(info.get(back));
    EXPECT_EQ(back.get_data_bytes(), -1);

    // One byte less than 44 fails the read and resets the coverage, header and footer sizes to -1.
    put(45, std::string(43, '\0'));
    EXPECT_FALSE(info.get(back));
    EXPECT_EQ(back.get_coverage_size(), -1);
    EXPECT_EQ(back.get_header_size(), -1);
    EXPECT_EQ(back.get_footer_size(), -1);
}

TEST_F(DirrecPack, MetadataLocationRecord) {
    metalocation_info info(&de);
    // An empty pointer is refused, and no record of kind 48 is made.
    EXPECT_FALSE(info.set(baselocation_sp()));
    EXPECT_FALSE(has(48));

    const std::string id36(36, 'i');
    ASSERT_TRUE(info.set(baselocation_sp(new baselocation(media::vsr, MetadataId(id36.data(), id36.size())))));
    // 42 bytes: a four-byte medium, a two-byte id length and the 36 id bytes.
    EXPECT_EQ(stored(48).size(), 84u);
    baselocation back;
    EXPECT_TRUE(info.get(back));
    EXPECT_EQ(back.getMedia(), media::vsr);
    EXPECT_TRUE(back.getMetadataId() == MetadataId(id36.data(), id36.size()));

    const MetadataId hash(ustring("0123456789abcdef0123456789abcdef01234567"));
    ASSERT_TRUE(info.set(baselocation_sp(new baselocation(media::dorn, hash))));
    // With this medium the 40-digit hex id is stored as 20 bytes: medium 1, length 0x14, 26 bytes
    // in all.
    EXPECT_EQ(stored(48).substr(0, 12), "010000001400");
    EXPECT_EQ(stored(48).size(), 52u);
    EXPECT_TRUE(info.get(back));
    EXPECT_TRUE(back.getMetadataId() == hash);
    // A medium number from a newer writer keeps its id as it stands.
    const auto high = static_cast<media::type>(0x80000002u);
    ASSERT_TRUE(info.set(baselocation_sp(new baselocation(high, MetadataId("odd", 3)))));
    // Medium 0x80000002 in little-endian order, length 3, then the three id bytes as given.
    EXPECT_EQ(stored(48), "0200008003006f6464");
    EXPECT_TRUE(info.get(back));
    EXPECT_EQ(back.getMedia(), high);
    EXPECT_FALSE(back.isFromDorn());

    tracecapture trace;
    // An id that cannot be converted still yields a 52-byte record, and the failure is traced.
    ASSERT_TRUE(info.set(baselocation_sp(new baselocation(media::dorn, MetadataId("odd", 3)))));
    EXPECT_EQ(stored(48).size(), 52u);
    EXPECT_TRUE(trace.has("Can't convert Metadata"));
}

TEST_F(DirrecPack, MetadataLocationRecordsThatDoNotFit) {
    metalocation_info info(&de);
    struct row {
        const char* name;
        std::string raw;
    };
    // Each row breaks one rule of the layout: a header under six bytes, an id length of 100, a
    // medium-1 id other than 20 bytes, or a length that runs past the data or leaves bytes over.
    const row rows[] = {
        {"short header", std::string("\x02\x00\x00\x00\x01", 5)},
        {"id longer than 99", std::string("\x02\x00\x00\x00\x64\x00", 6) + std::string(100, 'x')},
        {"storage server id not 20", std::string("\x01\x00\x00\x00\x13\x00", 6) + std::string(19, 'x')},
        {"bytes missing", std::string("\x02\x00\x00\x00\x05\x00", 6) + "abc"},
        {"bytes left over", std::string("\x02\x00\x00\x00\x02\x00", 6) + "abc"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        put(48, c.raw);
        // Seeded with a valid medium, so the failed read is seen to reset it to unknown.
        baselocation back(media::vsr, MetadataId("keep", 4));
        EXPECT_FALSE(info.get(back));
        EXPECT_EQ(back.getMedia(), media::unknown);
    }
    baselocation none(media::vsr, MetadataId());
    EXPECT_FALSE(metalocation_info(nullptr).get(none));
}

TEST_F(DirrecPack, CurrentReparseRecord) {
    reparse_point_PL rp(&de);
    ASSERT_TRUE(rp.set_rp_data(REPARSE_USER_DIR_JUNCTION, upath(ustring("/a"), upath::kind_unix), 0x10));
    // A six-byte header whose last two bytes hold the path length (2), then the path bytes, then
    // the attributes 0x10 as four little-endian bytes.
    EXPECT_EQ(stored(46), "000001000200" "2f61" "10000000");
    upath target;
    _Reparse_Type type = REPARSE_NONE;
    unsigned attrs = 0;
    EXPECT_TRUE(rp.get_rp_data(target, type, attrs));
    EXPECT_EQ(target.image("/"), ustring("/a"));
    EXPECT_EQ(type, REPARSE_USER_DIR_JUNCTION);
    EXPECT_EQ(attrs, 0x10u);

    struct row {
        const char* name;
        std::string raw;
    };
    // Each row is a short or inconsistent layout. The last row declares a 1024-byte path (0x0400).
    const row rows[] = {
        {"header cut", std::string("\x00\x00\x01", 3)},
        {"attributes cut", std::string("\x00\x00\x01\x00\x02\x00" "/a\x10", 9)},
        {"path longer than the record", std::string("\x00\x00\x01\x00\x09\x00" "/a\x10\0\0\0", 12)},
        {"path over 1023", std::string("\x00\x00\x01\x00\x00\x04", 6) + std::string(1024, 'p') + "aaaa"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        put(46, c.raw);
        // Seeded target: every failed read must leave it as it was.
        upath t(ustring("/keep"), upath::kind_unix);
        EXPECT_FALSE(rp.get_rp_data(t, type, attrs));
        EXPECT_EQ(t.image("/"), ustring("/keep"));
    }
    // A length of 0x03ff (1023) with the same trailing bytes is accepted, so 1023 is the longest
    // path the reader takes.
    put(46, std::string("\x00\x00\x01\x00\xff\x03", 6) + std::string(1023, 'p') + "aaaa");
    EXPECT_TRUE(rp.get_rp_data(target, type, attrs));
}

TEST_F(DirrecPack, OlderReparseRecord) {
    reparse_point_SD rp(&de);
    upath target(ustring("/keep"), upath::kind_unix);
    _Reparse_Type type = REPARSE_NONE;
    // No record of kind 18 exists yet, so the read fails.
    EXPECT_FALSE(rp.get_rp_data(target, type));

    // A four-byte header followed directly by the path. With this header the type comes back as a
    // user file symlink.
    put(18, std::string("\x05\x00\x00\x00", 4) + "/x/y");
    EXPECT_TRUE(rp.get_rp_data(target, type));
    EXPECT_EQ(type, REPARSE_USER_SYMLINK_FILE);
    EXPECT_EQ(target.image("/"), ustring("/x/y"));

    // The header alone gives an empty target.
    put(18, std::string("\x05\x00\x00\x00", 4));
    EXPECT_TRUE(rp.get_rp_data(target, type));
    EXPECT_TRUE(target.isempty());

    // Three bytes, or a 1024-byte path, both fail and leave the target unchanged.
    for (const std::string& raw : {std::string("\x05\x00\x00", 3), std::string("\x05\0\0\0", 4) + std::string(1024, 'p')}) {
        put(18, raw);
        upath kept(ustring("/keep"), upath::kind_unix);
        EXPECT_FALSE(rp.get_rp_data(kept, type));
        EXPECT_EQ(kept.image("/"), ustring("/keep"));
    }
}

TEST_F(DirrecPack, BackupTagLimit) {
    backuptag_data tag(&de);
    // 4096 bytes is accepted. One byte more is refused and traced, and the stored 4096 't' bytes
    // stay.
    ASSERT_TRUE(tag.set(ustring(std::string(4096, 't'))));
    tracecapture trace;
    EXPECT_FALSE(tag.set(ustring(std::string(4097, 'u'))));
    EXPECT_TRUE(trace.has("dirrec_pack::backuptag_data::set size to big"));
    ustring got;
    EXPECT_TRUE(tag.get(got));
    EXPECT_EQ(got.bytelength(), 4096);
    EXPECT_EQ(got.tostr()[0], 't');
}

TEST_F(DirrecPack, LinkAttributeList) {
    netapp_LARA lara(&de);
    filereflist entries;
    EXPECT_FALSE(lara.get(entries));
    // Each entry is one length byte, then the name. Appending the same entry twice keeps both: 03
    // "abc" 03 "abc".
    ASSERT_TRUE(lara.append(3, bytes("abc")));
    ASSERT_TRUE(lara.append(3, bytes("abc")));
    EXPECT_EQ(stored(62), "0361626303616263");
    EXPECT_TRUE(lara.get(entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(ustring(entries[1]), ustring("abc"));

    tracecapture trace;
    // A length that disagrees with the data size is refused, and the record is left as it was.
    EXPECT_FALSE(lara.append(5, bytes("abc")));
    EXPECT_TRUE(trace.has("namelen == ldata.size()"));
    EXPECT_EQ(stored(62), "0361626303616263");

    // The second entry claims 5 bytes with only 2 left. The read fails and returns no entries, not
    // just the first one.
    put(62, std::string("\x01" "a" "\x05" "bc", 5));
    filereflist partial;
    EXPECT_FALSE(lara.get(partial));
    EXPECT_TRUE(partial.empty());

    // After reset the record still exists, so the read succeeds with an empty list.
    ASSERT_TRUE(lara.reset(10));
    filereflist none;
    EXPECT_TRUE(lara.get(none));
    EXPECT_TRUE(none.empty());
}

TEST_F(DirrecPack, OneByteRecords) {
    tar_hardlink link(&de);
    bool flag = true;
    // Without a record the read fails and clears the flag.
    EXPECT_FALSE(link.get(flag));
    EXPECT_FALSE(flag);
    // A stored 2 reads as false. The set(true) below writes 01.
    put(19, "\x02");
    flag = true;
    EXPECT_TRUE(link.get(flag));
    EXPECT_FALSE(flag);
    link.set(true);
    EXPECT_EQ(stored(19), "01");
    EXPECT_TRUE(link.get(flag));
    EXPECT_TRUE(flag);
    // An empty record fails the read.
    put(19, "");
    EXPECT_FALSE(link.get(flag));

    qzttar_inode64 ino(&de);
    ino.set(true);
    EXPECT_TRUE(ino.get(flag));
    EXPECT_TRUE(flag);
    put(50, "");
    EXPECT_FALSE(ino.get(flag));
    EXPECT_FALSE(flag);

    filesystem_info fs(&de);
    unsigned char kind = 9;
    bool ads = true, acls = true;
    // Two bytes for a three-byte layout: the read fails and zeroes all three outputs.
    put(44, "\x07\x01");
    EXPECT_FALSE(fs.get(kind, ads, acls));
    EXPECT_EQ(kind + ads + acls, 0);
    fs.set(7, true, false);
    // The kind, then the two flags as one byte each: 07 01 00.
    EXPECT_EQ(stored(44), "070100");
    EXPECT_TRUE(fs.get(kind, ads, acls));
    EXPECT_EQ(kind, 7);
    EXPECT_TRUE(ads);
}

TEST_F(DirrecPack, PrefixedRecords) {
    changeblock cb(&de);
    fileref rest;
    int index = 5;
    // A two-byte record is shorter than the four-byte index, so the read fails and zeroes index.
    put(52, "\x01\x02");
    EXPECT_FALSE(cb.get(rest, index));
    EXPECT_EQ(index, 0);
    ASSERT_TRUE(cb.set(bytes("base"), 7));
    // A four-byte little-endian index of 7, then the rest as given.
    EXPECT_EQ(stored(52), "0700000062617365");
    EXPECT_TRUE(cb.get(rest, index));
    EXPECT_EQ(index, 7);
    EXPECT_EQ(ustring(rest), ustring("base"));

    netapp_acl acl(&de);
    int32_t inode = 3;
    // A one-byte record fails here too, but inode keeps its value of 3.
    put(61, "\x01");
    EXPECT_FALSE(acl.get(inode, rest));
    EXPECT_EQ(inode, 3);
    // An empty rest is allowed, and it reads back with size 0.
    ASSERT_TRUE(acl.set(-2, fileref()));
    EXPECT_TRUE(acl.get(inode, rest));
    EXPECT_EQ(inode, -2);
    EXPECT_EQ(rest.size(), 0);
}

TEST_F(DirrecPack, DedupRecordFillsInTwoSteps) {
    qzttar_dedup dd(&de);
    // No record exists yet, so the compressor data cannot be filled in.
    EXPECT_FALSE(dd.reset_compressordata(1, 1));
    ASSERT_TRUE(dd.set(100, 200));
    // After the first 16 bytes, the nine bytes set later are written as zeros.
    EXPECT_EQ(stored(57).substr(32), std::string(18, '0'));
    ASSERT_TRUE(dd.reset_compressordata(300, 9));
    fileoffset s, u, c;
    unsigned char dep = 0;
    EXPECT_TRUE(dd.get(s, u, c, dep));
    // 100 + 200 + 300 = 600.
    EXPECT_EQ(s + u + c, 600);
    EXPECT_EQ(dep, 9);

    tracecapture trace;
    // Setting over an existing record traces that check but still rewrites the record, with the
    // later field back to zero: 1 + 2 + 0 = 3.
    dd.set(1, 2);
    EXPECT_TRUE(trace.has("!get_data(data)"));
    EXPECT_TRUE(dd.get(s, u, c, dep));
    EXPECT_EQ(s + u + c, 3);
}

TEST_F(DirrecPack, RegionLists) {
    const data_regions::endoffsets_t list = {{data_regions::header, 10}, {data_regions::primarydata, 90}};
    regions r(&de);
    ASSERT_TRUE(r.set(list));
    data_regions::endoffsets_t back;
    EXPECT_TRUE(r.get(back));
    EXPECT_EQ(back, list);

    tar_hardlink2 h(&de);
    unsigned char off = 0;
    back.clear();
    EXPECT_FALSE(h.get(off, back));
    ASSERT_TRUE(h.set(4, list));
    // The offset byte 4, then the entry count 2 as a 32-bit little-endian word.
    EXPECT_EQ(stored(65).substr(0, 10), "0402000000");
    EXPECT_TRUE(h.get(off, back));
    EXPECT_EQ(off, 4);
    EXPECT_EQ(back, list);
    // An empty record fails the read.
    put(65, "");
    EXPECT_FALSE(h.get(off, back));
}

// Every fixed-size record reads back what was set and fails, with its
// failure values, at one byte more or less.
TEST_F(DirrecPack, FixedSizeRecordsRoundTripAndRefuseOtherSizes) {
    UNIXSPDIRELEM sp;
    sp.st_ino = 42;
    unixspdirelem(&de).set(sp);
    data_origin(&de).set(data_origin::netapp_file, 5, 6);
    deprecated_vsr_altdata(&de).set(-1, 7, 8);
    deprecated_vsr_altdata2(&de).set(3u, static_cast<ubigint64>(0x100000005UL));
    extra_dir_sizes(&de).set(1, 2, 3);
    nominal_size(&de).set(99);
    acl_ref(&de).set(-7);
    data_extents(&de).set(11);
    large_security(&de).set(12);
    dir_altstream(&de).set(13, 14);
    qzttar_altdata(&de).set(15, 1);
    qzttar_stubdata(&de).set(16, 2);
    streamslice(&de).set(17, 3);

    struct row {
        int kind;
        int size;
    };
    // Each kind paired with the byte size of the record set above. The hex string is twice as
    // long.
    const row rows[] = {{25, 16}, {23, 17}, {26, 20}, {36, 12}, {38, 24}, {39, 8}, {51, 4},
                        {53, 4},  {59, 4},  {54, 12}, {56, 9},  {58, 9},  {64, 9}};
    for (const row& c : rows) EXPECT_EQ(stored(c.kind).size(), 2u * c.size) << c.kind;

    UNIXSPDIRELEM spback;
    EXPECT_TRUE(unixspdirelem(&de).get(spback));
    EXPECT_EQ(spback.st_ino, 42u);
    data_origin::origin_type ot;
    fileoffset a = 0, b = 0, cc = 0;
    EXPECT_TRUE(data_origin(&de).get(ot, a, b));
    EXPECT_EQ(ot, data_origin::netapp_file);
    // 5 + 6 = 11.
    EXPECT_EQ(a + b, 11);
    int idx = 0;
    ubigint64 u1 = 0, u2 = 0;
    EXPECT_TRUE(deprecated_vsr_altdata(&de).get(idx, u1, u2));
    EXPECT_EQ(idx, -1);
    uint32_t ct = 0, cs = 0;
    EXPECT_TRUE(deprecated_vsr_altdata2(&de).get(ct, cs));
    // The 64-bit value 0x100000005 reads back as 5 in the 32-bit output.
    EXPECT_EQ(cs, 5u);
    EXPECT_TRUE(extra_dir_sizes(&de).get(a, b, cc));
    EXPECT_EQ(cc, 3);
    EXPECT_TRUE(nominal_size(&de).get(a));
    EXPECT_EQ(a, 99);
    int32_t i32 = 0;
    EXPECT_TRUE(acl_ref(&de).get(i32));
    EXPECT_EQ(i32, -7);
    EXPECT_TRUE(dir_altstream(&de).get(idx, a));
    EXPECT_EQ(a, 14);
    unsigned char ho = 0;
    EXPECT_TRUE(streamslice(&de).get(u1, ho));
    // 17 + 3 = 20.
    EXPECT_EQ(u1 + ho, 20u);

    for (const row& c : rows) {
        SCOPED_TRACE(c.kind);
        // One byte short and one byte over, filled with 0x11, so only the exact size is read.
        for (int size : {c.size - 1, c.size + 1}) {
            put(c.kind, std::string(static_cast<size_t>(size), '\x11'));
            bool ok = true;
            switch (c.kind) {
                // Some readers are also checked to reset their outputs on failure.
                case 25: ok = unixspdirelem(&de).get(spback); EXPECT_EQ(spback.st_ino, 0u); break;
                case 23: ok = data_origin(&de).get(ot, a, b); EXPECT_EQ(ot, data_origin::none); break;
                case 26: ok = deprecated_vsr_altdata(&de).get(idx, u1, u2); break;
                case 36: ok = deprecated_vsr_altdata2(&de).get(ct, cs); break;
                case 38: ok = extra_dir_sizes(&de).get(a, b, cc); EXPECT_EQ(a, 0); break;
                case 39: ok = nominal_size(&de).get(a); EXPECT_EQ(a, 0); break;
                case 51: ok = acl_ref(&de).get(i32); break;
                case 53: ok = data_extents(&de).get(idx); break;
                case 59: ok = large_security(&de).get(idx); EXPECT_EQ(idx, 0); break;
                case 54: ok = dir_altstream(&de).get(idx, a); break;
                case 56: ok = qzttar_altdata(&de).get(u1, ho); break;
                case 58: ok = qzttar_stubdata(&de).get(u1, ho); break;
                case 64: ok = streamslice(&de).get(u1, ho); EXPECT_EQ(u1, 0u); break;
            }
            EXPECT_FALSE(ok) << size;
        }
    }
}

TEST(DirrecPackStorageOnly, LayoutsPackAsRecordsAndReadTheirData) {
    UNIXDIRELEM rec;
    rec.st_mode = 0100644;
    rec.eff_st_mode = 0100644;
    rec.st_uid = 1000;
    fileref flat;
    flat.initlist(0, true);
    dirrec_pack_storageonly::unixdirelem u;
    // The header is kind 1, length 16. The data follows, with the mtime 0x01020304 as its last
    // four little-endian bytes.
    u.flatten(rec, 0x01020304, flat);
    EXPECT_EQ(hexof(flat), "01001000" "a481a481e80300000000000004030201");

    int offset = 0;
    // The flattened form is an ordinary record, so the generic reader parses it.
    const dirrecref back = dirrec::inflate(flat, offset);
    ASSERT_TRUE(back.isdefined());
    UNIXDIRELEM rb;
    epoch_t mtime = 0;
    EXPECT_TRUE(u.inflate(back->layout(), rb, mtime));
    EXPECT_EQ(rb.st_uid, 1000u);
    EXPECT_EQ(mtime, 0x01020304u);
    // 15 bytes, one short of the 16-byte layout, fail.
    EXPECT_FALSE(u.inflate(bytes(std::string(15, '\0')), rb, mtime));

    fileref wflat;
    wflat.initlist(0, true);
    dirrec_pack_storageonly::windirelem w;
    w.flatten(0x20, true, wflat);
    // Kind 4, length 5: the four-byte attributes, then one byte for the drive flag.
    EXPECT_EQ(hexof(wflat), "04000500" "2000000001");
    univuns attr;
    univbool drive;
    // Only the five data bytes after the header are read. The whole nine-byte buffer, header
    // included, is refused.
    EXPECT_TRUE(w.inflate(wflat.makeslice(4, 5), attr, drive));
    EXPECT_EQ(attr, 0x20u);
    EXPECT_FALSE(w.inflate(wflat, attr, drive));

    UNIXSPDIRELEM sp;
    sp.st_rdev = 7;
    fileref sflat;
    sflat.initlist(0, true);
    dirrec_pack_storageonly::unixspdirelem s;
    s.flatten(sp, sflat);
    // Kind 0x19 (25), length 16: the same size as the typed record of kind 25 above.
    EXPECT_EQ(hexof(sflat).substr(0, 8), "19001000");
    UNIXSPDIRELEM sb;
    EXPECT_TRUE(s.inflate(sflat.makeslice(4, 16), sb));
    EXPECT_EQ(sb.st_rdev, 7u);
}

}  // namespace
