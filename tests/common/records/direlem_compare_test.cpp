// Directory elements: equality, the metadata comparison with its record
// tolerances, the metadata hash against one made by hand, dependent hashes,
// directory size totals and the derived records written before packing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/app/runstage.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

// Reaches the location handles, which their own setters fill elsewhere.
class direlem_testpeer {
public:
    // The element holds this very handle, so a later set_hash(h, true) has a metadata location to
    // write the MetadataId into.
    static void setmetaloc(DIRELEM& e, const baselocation_sp& l) { e.metalocinfo = l; }
    static void setdataloc(DIRELEM& e, const location_sp& l) { e.datalocinfo = l; }
    // Returns the element's own handle, so SourceLocationIsACopy can compare its address with the
    // caller's location.
    static location_sp source(const DIRELEM& e) { return e.datalocinfo_source; }
    // Turning on only this flag is the "extflags" case, which must on its own make metadata_equal
    // fail.
    static void sethighlatency(DIRELEM& e) { e.highlatency = true; }
    // Goes through impl so the record lands in the list that getdephashes reads.
    static void adddirrec(DIRELEM& e, const dirrecref& r) { e.impl->adddirrec(r); }
};

namespace {

using peer = direlem_testpeer;
using media = baselocation::media;

// Baseline used by most tests: mode 0100644 (33188 in decimal), uid 10, gid 20, mtime 1000, size
// 5; these values reappear in by_hand's "(10,20,33188)" suffix.
void fill(DIRELEM& e, const char* path, const char* name) {
    e.set_fullpath(upath(path, upath::kind_unix));
    e.set_name(name);
    e.set_unix_attributes(0100644, 10, 20);
    e.set_mtime(1000);
    e.set_file_size(5);
}

fileref bytes(const std::string& s) {
    fileref f;
    f.initmem(s.data(), s.size());
    return f;
}

// Writing a kind the element already has replaces that record rather than adding a second one;
// RecordsInAnotherOrderAreEqual depends on this.
void addrec(DIRELEM& e, int kind, const std::string& data) { dirrec_packbase(&e, kind).set_data(bytes(data)); }

TEST(DirelemCompare, NamesDifferingInCaseStayEqual) {
    DIRELEM a, b;
    fill(a, "/data/f", "File");
    fill(b, "/data/f", "FILE");
    EXPECT_TRUE(a == b);
    // The second argument turns on record comparison (see RecordsCountOnlyForDeltas), and the
    // third lets a difference only in access times pass.
    EXPECT_TRUE(a.metadata_equal(b, true, false));
    // The path decides on its own.
    b.set_fullpath(upath("/data/g", upath::kind_unix));
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.metadata_equal(b, false, false));
}

TEST(DirelemCompare, EqualityTracesTheFailedTest) {
    DIRELEM a, b;
    fill(a, "/d/f", "f");
    fill(b, "/d/f", "f");
    b.set_file_size(6);
    tracecapture tc;
    // With this flag set, the failing comparison writes a trace line.
    xflagscope on(2, 0x20000);
    EXPECT_FALSE(a == b);
    // The trailing space keeps the expected number from also matching a longer one such as 70.
    EXPECT_TRUE(tc.has("DIRELEM::operator== 7 "));
}

TEST(DirelemCompare, StatFieldsAndOwnerDecide) {
    DIRELEM a;
    fill(a, "/d/f", "f");
    // Each case changes one field from the fill baseline. Every one must make metadata_equal fail
    // even with records and tolerance off.
    struct change {
        const char* what;
        void (*apply)(DIRELEM&);
    } cases[] = {
        {"mtime", [](DIRELEM& e) { e.set_mtime(1001); }},
        {"size", [](DIRELEM& e) { e.set_file_size(4); }},
        {"attr", [](DIRELEM& e) { e.set_is_symlink(); }},
        {"uid", [](DIRELEM& e) { e.set_unix_attributes(0100644, 11, 20); }},
        {"gid", [](DIRELEM& e) { e.set_unix_attributes(0100644, 10, 21); }},
        {"mode", [](DIRELEM& e) { e.set_unix_attributes(0100600, 10, 20); }},
        {"extflags", [](DIRELEM& e) { peer::sethighlatency(e); }},
    };
    for (const change& c : cases) {
        // A fresh element for each case keeps earlier changes from carrying over into the next
        // case.
        DIRELEM b;
        fill(b, "/d/f", "f");
        c.apply(b);
        EXPECT_FALSE(a.metadata_equal(b, false, false)) << c.what;
    }
    // The hash and the computed size take no part.
    DIRELEM b;
    fill(b, "/d/f", "f");
    // The file hash and the computed size both differ from a's, yet the elements still compare
    // equal.
    b.set_hash(hashcode::zero, false);
    b.set_computed_file_size(99);
    EXPECT_TRUE(a.metadata_equal(b, true, false));
}

TEST(DirelemCompare, RecordsCountOnlyForDeltas) {
    DIRELEM a, b;
    fill(a, "/d/f", "f");
    fill(b, "/d/f", "f");
    addrec(a, 20, "tag-a");
    addrec(b, 21, "other");
    addrec(b, 12, "SHORT");
    // With record comparison off, a's single record and b's two records do not matter.
    EXPECT_TRUE(a.metadata_equal(b, false, false));
    tracecapture tc;
    xflagscope on(11, 0x2000000);
    EXPECT_FALSE(a.metadata_equal(b, true, false));
    // The counts come from a's one record and b's two records.
    EXPECT_TRUE(tc.has("unequal dirrec list sizes 1 != 2"));
}

TEST(DirelemCompare, RecordsInAnotherOrderAreEqual) {
    DIRELEM a, b;
    fill(a, "/d/f", "f");
    fill(b, "/d/f", "f");
    addrec(a, 20, "tag");
    addrec(a, 12, "SHORT");
    addrec(b, 12, "SHORT");
    addrec(b, 20, "tag");
    EXPECT_TRUE(a.metadata_equal(b, true, false));
    // b still has two records, but its kind-20 data now differs, so the mismatch is in content,
    // not in count.
    addrec(b, 20, "tag2");  // refreshes the one record of kind 20
    EXPECT_FALSE(a.metadata_equal(b, true, true));
}

TEST(DirelemCompare, LocationRecordsMayDiffer) {
    DIRELEM a, b;
    fill(a, "/d/f", "f");
    fill(b, "/d/f", "f");
    // These kind-45 records hold different 52-byte data, yet the elements compare equal. The
    // kind-20 records added below show that other kinds are still compared.
    addrec(a, 45, std::string(52, 'a'));
    addrec(b, 45, std::string(52, 'b'));
    EXPECT_TRUE(a.metadata_equal(b, true, false));
    addrec(a, 20, "x");
    addrec(b, 20, "y");
    EXPECT_FALSE(a.metadata_equal(b, true, true));
}

TEST(DirelemCompare, AccessTimesAloneDifferOnlyUnderTolerance) {
    DIRELEM a, b;
    fill(a, "/d/f", "f");
    fill(b, "/d/f", "f");
    a.set_ext_times(500, 600, 1);
    // Only the second time value differs. The comment at the later change calls the first value
    // the change time.
    b.set_ext_times(500, 700, 1);
    EXPECT_TRUE(a.only_atimes_differ(b));
    {
        // With the flag word cleared, only the third argument grants the tolerance.
        xflagscope off(13, 0);
        EXPECT_FALSE(a.metadata_equal(b, true, false));
        EXPECT_TRUE(a.metadata_equal(b, true, true));
    }
    {
        // This flag bit grants the tolerance even when the third argument is false.
        xflagscope on(13, 0x8000000);
        EXPECT_TRUE(a.metadata_equal(b, true, false));
    }
    // A changed change time is a real difference.
    b.set_ext_times(501, 700, 1);
    EXPECT_FALSE(a.only_atimes_differ(b));
    EXPECT_FALSE(a.metadata_equal(b, true, true));
}

TEST(DirelemCompare, DeviceTest) {
    DIRELEM a, b;
    a.set_device_number(7);
    b.set_device_number(7);
    EXPECT_TRUE(a.same_device_as(b));
    b.set_device_number(8);
    EXPECT_FALSE(a.same_device_as(b));
    DIRELEM ntfs;
    ntfs.set_stdin(false);
    // A kind-0 element counts as being on the same device as a, whatever a's device number is.
    ntfs.zero(false);  // kind 0: not of the unix family
    EXPECT_TRUE(ntfs.same_device_as(a));
}

// The Part's layout, byte by byte.
hashcode by_hand(uint32_t mtime, uint64_t size, unsigned char attr, uint32_t extflags, const std::string& name) {
    // Lays out the hashed bytes by hand, in this order: 4-byte mtime, 8-byte size, 1-byte attr, an
    // optional 4-byte extflags word, then the name text.
    fileref f;
    f.initlist(64, true);
    auto put = [&f](uint64_t v, int n) {
        // Emits the n lowest bytes, least significant first.
        for (int i = 0; i < n; ++i) f.appendbyte(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(mtime, 4);
    put(size, 8);
    put(attr, 1);
    // The extflags word is left out when it is zero, so a plain file hashes 13 bytes and then the
    // name.
    if (extflags != 0) put(extflags, 4);
    f.append(name.c_str());
    return hashcode(f);
}

TEST(DirelemHash, MetadataHashFollowsTheLayout) {
    DIRELEM e;
    fill(e, "/data/f", "f");
    // The name text is the prefix, the full path and "(uid,gid,mode)" with the mode in decimal:
    // 0100644 is 33188. For the directory, attr becomes 0x10, extflags 4, and 040755 is 16877.
    EXPECT_EQ(e.compute_metadata_hash("pre").image(), by_hand(1000, 5, 0, 0, "pre/data/f(10,20,33188)").image());
    e.set_is_directory(true);
    e.set_unix_attributes(040755, 0, 0);
    EXPECT_EQ(e.compute_metadata_hash("pre").image(),
              by_hand(1000, 5, 0x10, 4, "pre/data/f(0,0,16877)").image());
}

TEST(DirelemHash, KindAndHighSizeBitsTakeNoPart) {
    DIRELEM a, b;
    fill(a, "/d/f", "f");
    fill(b, "/d/f", "f");
    b.set_kind_unix_sp();
    EXPECT_EQ(a.compute_metadata_hash("p"), b.compute_metadata_hash("p"));
    // 4294967296 is 2^32. Its hash equals the hash for size 0, so bits above 31 are dropped.
    a.set_file_size(4294967296LL);
    b.set_file_size(0);
    EXPECT_EQ(a.compute_metadata_hash("p"), b.compute_metadata_hash("p"));
    // A size with bit 31 set enters sign-extended.
    a.set_file_size(0x80000000LL);
    EXPECT_EQ(a.compute_metadata_hash("p").image(),
              by_hand(1000, 0xffffffff80000000ULL, 0, 0, "p/d/f(10,20,33188)").image());
}

TEST(DirelemHash, SetHashReachesTheMetadataLocation) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    const hashcode h = hashcode(bytes("content"));
    peer::setmetaloc(e, baselocation_sp(new baselocation(media::dorn, hashcode::zero)));
    // With false, only the file hash changes and the MetadataId stays zero.
    e.set_hash(h, false);
    EXPECT_EQ(e.file_hash(), h);
    EXPECT_TRUE(e.get_metadataLocation()->getMetadataId() == location_types::MetadataId(hashcode::zero));
    e.set_hash(h, true);
    EXPECT_TRUE(e.get_metadataLocation()->getMetadataId() == location_types::MetadataId(h));
}

TEST(DirelemHash, SetHashWithoutMetadataLocationIsFatal) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    const hashcode h = hashcode(bytes("content"));
    {
        outcapture oc;
        // With no metadata location, the call prints the message and stops the run instead of
        // writing the id.
        e.set_hash(h, true);
        EXPECT_TRUE(oc.has("Attempted to assign hashcode '" + std::string(h.partialimage().tostr()) +
                           "' to the MetadataId for '/d/f', but the MetadataLocation does not exist."));
    }
    // RunStage::m_runStage is static, so this stage stays in place for the rest of the process
    // until it is reset.
    EXPECT_EQ(RunStage::m_runStage, RSTAGE_FINAL);
    // The stopped run makes a reader give up.
    fileref flat;
    flat.initlist(256, true);
    e.flatten(flat, DIRELEM::flatten_nul);
    DIRELEM back;
    int off = 0;
    // The reader gives up but still moves off past the whole image.
    EXPECT_EQ(back.inflate(flat, DIRELEM::inflate_nul, off), DIRELEM::inflate_result_cancel_error);
    EXPECT_EQ(off, flat.size());
    // Put back so that later tests in the same process do not inherit the stopped stage.
    RunStage().reset();
}

TEST(DirelemDerived, DependentHashes) {
    DIRELEM e;
    const hashcode own = hashcode(bytes("own"));
    e.set_hash(own, false);
    hashvect hv;
    // The element's own hash always comes first.
    e.getdephashes(hv);
    ASSERT_EQ(hv.size(), 1u);
    EXPECT_EQ(hv[0], own);

    dirrecref r = dirrecref::create(5);
    // A kind-5 record is a dephash_dirrec, and its hashes follow the own hash in the order they
    // were added.
    auto* deps = static_cast<dephash_dirrec*>(r.operator->());
    const hashcode d1 = hashcode(bytes("d1")), d2 = hashcode(bytes("d2"));
    deps->addhash(d1);
    deps->addhash(d2);
    peer::adddirrec(e, r);
    // The size is 3, not 4, so each call refills hv rather than appending to it.
    e.getdephashes(hv);
    ASSERT_EQ(hv.size(), 3u);
    EXPECT_EQ(hv[1], d1);
    EXPECT_EQ(hv[2], d2);
    e.clrdephashes();
    e.getdephashes(hv);
    EXPECT_EQ(hv.size(), 1u);
}

TEST(DirelemDerived, DirectorySizesRollUp) {
    DIRELEM dir, sub, file;
    dir.set_is_directory(true);
    sub.set_is_directory(true);
    fileoffset l = 9, d = 9, n = 9;
    // A directory with no totals yet reports false, and it still sets the outputs to 0, which
    // clears the 9s.
    EXPECT_FALSE(dir.get_dirsizes(l, d, n));
    EXPECT_EQ(l + d + n, 0);

    // Adding a file adds one to the last count only.
    dir.increment_dirsizes(file);
    ASSERT_TRUE(dir.get_dirsizes(l, d, n));
    EXPECT_EQ(l, 0);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(n, 1);

    sub.set_dirsizes(100, 2, 3);
    // A subdirectory adds its own totals (100, 2, 3) and counts once itself in the middle value.
    // That gives 0+2+1 = 3 and 1+3 = 4; adding 50 below then brings the first value to 150.
    dir.increment_dirsizes(sub);
    dir.increment_dirsizes(50, 0, 0);
    ASSERT_TRUE(dir.get_dirsizes(l, d, n));
    EXPECT_EQ(l, 150);
    EXPECT_EQ(d, 3);
    EXPECT_EQ(n, 4);

    // A file keeps no totals.
    file.increment_dirsizes(sub);
    // A non-directory ignores both forms of increment.
    file.increment_dirsizes(1, 1, 1);
    EXPECT_FALSE(file.get_dirsizes(l, d, n));
}

TEST(DirelemDerived, GeneratedRecords) {
    auto has = [](const DIRELEM& e, int k) {
        fileref data;
        // get_data reports whether a record of that kind exists.
        return dirrec_packbase(&e, k).get_data(data);
    };
    DIRELEM plain;
    plain.generate_dirrecs(1, true);
    EXPECT_FALSE(has(plain, 25));
    EXPECT_FALSE(has(plain, 39));

    DIRELEM sp;
    sp.set_inode_number(77);
    // Argument 2 writes no kind-25 record, while argument 1 below writes the record that carries
    // the inode number.
    sp.generate_dirrecs(2, true);
    EXPECT_FALSE(has(sp, 25));
    sp.generate_dirrecs(1, true);
    UNIXSPDIRELEM got{};
    ASSERT_TRUE(dirrec_pack::unixspdirelem(&sp).get(got));
    EXPECT_EQ(static_cast<unsigned>(got.st_ino), 77u);

    DIRELEM e;
    e.set_file_size(10);
    e.set_computed_file_size(12);
    peer::setdataloc(e, location_sp(new location(media::dorn, hashcode::zero)));
    peer::setmetaloc(e, baselocation_sp(new baselocation(media::dorn, hashcode::zero)));
    e.generate_dirrecs(4, true);
    fileoffset nominal = 0;
    ASSERT_TRUE(dirrec_pack::nominal_size(&e).get(nominal));
    // The nominal size comes from the file size (10), not from the computed size (12).
    EXPECT_EQ(nominal, 10);
    EXPECT_TRUE(has(e, 44));
    EXPECT_TRUE(has(e, 45));
    EXPECT_FALSE(has(e, 48));  // not for the server
    // Only with false does the kind-48 record appear.
    e.generate_dirrecs(4, false);
    EXPECT_TRUE(has(e, 48));
}

TEST(DirelemDerived, SourceLocationIsACopy) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    location loc(media::dorn, hashcode::zero);
    tracecapture tc;
    e.set_location_source(loc, true);
    ASSERT_TRUE(static_cast<bool>(peer::source(e)));
    EXPECT_TRUE(*peer::source(e) == loc);
    // The element holds an equal copy at its own address.
    EXPECT_NE(peer::source(e).get(), &loc);
    EXPECT_TRUE(tc.has("DIRELEM::set_location loc:"));
}

}  // namespace
