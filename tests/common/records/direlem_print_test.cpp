// Directory elements: the data and metadata location handles with the
// records they make stale, and the printed forms (listing line, web record,
// XML element, search record).
#include <gtest/gtest.h>

#include <string>

#include "common/os/unixid.h"
#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "common/records/file_system_info.h"
#include "common/time/datetime.h"
#include "common/xml/xml_message.h"
#include "support/tracecapture.h"

// Sets what only the packed listing form fills.
class direlem_testpeer {
public:
    // Stores p narrowed to signed char; every percent used by the listing test (7, 100, -1, -2,
    // -100) fits that range.
    static void setpercent(DIRELEM& e, int p) { e.percentsent = static_cast<signed char>(p); }
    // Sets the marker that search_print turns into its "mark:" line.
    static void setmarker(DIRELEM& e, DIRELEM::markers m) { e.marker = m; }
    // Sets the element's own hash; get_location and search_print read it back.
    static void sethash(DIRELEM& e, const hashcode& h) { e.base_hash = h; }
};

namespace {

using peer = direlem_testpeer;
using media = baselocation::media;
using tformat = location_types::tformat;

// Every path in these tests is built as a unix-kind upath, so printed paths keep forward slashes.
upath up(const char* s) { return upath(ustring(s), upath::kind_unix); }

// Each call builds the hash from the same bytes, so two calls compare equal with ==.
hashcode somehash() { return hashcode("abc", 3); }

// Gives an element what the printed forms show: mode 0100644 prints as "-rw-r--r--", uid 4242, gid
// 4343, size 1234 and mtime 1000000000.
void fill(DIRELEM& e, const char* path, const char* name) {
    e.set_fullpath(up(path));
    e.set_name(name);
    e.set_unix_attributes(0100644, 4242, 4343);
    e.set_mtime(1000000000);
    e.set_file_size(1234);
}

// Builds the expected date text with the same datetime call on the mtime that fill sets, so
// expected lines need no hand-written date.
std::string date() { return datetime(static_cast<epoch_t>(1000000000)).image(false, false).tostr(); }

// Attaches a two-byte record of the given kind, so a test can check whether a later setter removes
// that kind.
void addrec(DIRELEM& e, int kind) {
    fileref f;
    f.initmem("xy", 2);
    dirrec_packbase(&e, kind).set_data(f);
}

// A default element, whose hash is zero, has unknown media and format. Once a base hash is set,
// the location becomes dorn media and dorn format carrying that hash, and so does the location
// source.
TEST(DirelemLocation, DefaultFollowsTheHash) {
    DIRELEM e;
    location none = e.get_location();
    EXPECT_EQ(media::unknown, none.getMedia());
    EXPECT_EQ(tformat::unknown, none.get_format());

    peer::sethash(e, somehash());
    const location l = e.get_location();
    EXPECT_EQ(media::dorn, l.getMedia());
    EXPECT_EQ(tformat::dorn, l.get_format());
    EXPECT_TRUE(l.getHash() == somehash());
    EXPECT_TRUE(e.get_location_source().getHash() == somehash());
}

// Storing a location with false drops the records of kinds 26, 36 and 45 added beforehand. The
// stored location keeps its media and container id 7, but it reports the element's hash, not the
// "other" hash set on mine.
TEST(DirelemLocation, StoredCopyWithTheElementsHash) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    peer::sethash(e, somehash());
    for (int kind : {26, 36, 45}) addrec(e, kind);
    location mine(media::disk, tformat::raw);
    mine.setHash(hashcode("other", 5));
    mine.set_containerid(7);
    e.set_location(mine, false);
    for (int kind : {26, 36, 45}) EXPECT_FALSE(e.is_dirrec_present(kind)) << kind;
    mine.set_containerid(8);  // the element holds its own copy

    const location got = e.get_location();
    EXPECT_EQ(media::disk, got.getMedia());
    EXPECT_EQ(7u, got.get_containerid());
    EXPECT_TRUE(got.getHash() == somehash());
    // The location image of a stored location carries a "dataloc:(" part.
    EXPECT_NE(std::string::npos, std::string(e.loc_image().tostr()).find("dataloc:("));

    // clear_location removes a kind 45 record again and falls back to the dorn location derived
    // from the hash.
    addrec(e, 45);
    e.clear_location();
    EXPECT_FALSE(e.is_dirrec_present(45));
    EXPECT_EQ(media::dorn, e.get_location().getMedia());
}

// location itself decides whether odd is consistent, so the trace line is only expected when it is
// not; either way the element keeps the vsr media.
TEST(DirelemLocation, InconsistentLocationIsTracedAndKept) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    location odd(media::vsr, tformat::unknown);
    // tc is asked after set_location whether the trace text came out.
    tracecapture tc;
    e.set_location(odd, true);
    if (!odd.is_consistent()) {
        EXPECT_TRUE(tc.has("DIRELEM::set_location not consistent '/d/f'"));
    }
    EXPECT_EQ(media::vsr, e.get_location().getMedia());
}

// set_metadataLocation and clear_metalocation each remove a kind 48 record. get_metadataLocation
// is empty after clearing and equal to meta after setting.
TEST(DirelemLocation, MetadataLocationAndRecords) {
    DIRELEM e;
    addrec(e, 48);
    baselocation meta(media::catalog, location_types::MetadataId("id", 2));
    e.set_metadataLocation(meta);
    EXPECT_FALSE(e.is_dirrec_present(48));
    ASSERT_TRUE(static_cast<bool>(e.get_metadataLocation()));
    EXPECT_TRUE(*e.get_metadataLocation() == meta);
    addrec(e, 48);
    e.clear_metalocation();
    EXPECT_FALSE(e.is_dirrec_present(48));
    EXPECT_FALSE(static_cast<bool>(e.get_metadataLocation()));

    // del_dirrec returns false for a kind that is not present and true when it removes one; a kind
    // 34 record is what makes is_stream_slice true.
    EXPECT_FALSE(e.del_dirrec(12));
    addrec(e, 34);
    EXPECT_TRUE(e.is_stream_slice());
    EXPECT_TRUE(e.del_dirrec(34));
    EXPECT_FALSE(e.is_stream_slice());
}

// With the second argument false, print returns only the path it is given, here "/x/y" rather than
// the element's own "/d/f", although the element is a symlink.
TEST(DirelemPrint, PlainPathWithoutVerbose) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    e.set_is_symlink();
    EXPECT_STREQ("/x/y", e.print(up("/x/y"), false, nullptr, nullptr, true, true, 9).tostr());
}

// Percent column: 7 gives "   7%", 100 gives " 100%", -1 gives "  -- ", and -2 and the default
// -100 give five blanks. It sits between size and date.
TEST(DirelemPrint, ListingLine) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    struct {
        int pct;
        const char* shown;
    } cases[] = {{7, "   7%"}, {100, " 100%"}, {-1, "  -- "}, {-2, "     "}, {-100, "     "}};
    for (const auto& c : cases) {
        peer::setpercent(e, c.pct);
        const std::string want = "-rw-r--r--     4242/4343           1234" + std::string(c.shown) + " " + date() +
                                 " /d/f";
        EXPECT_EQ(want, e.print(up("/d/f"), true, nullptr, nullptr, false, false, 0).tostr()) << c.pct;
    }
    // Once the userid table maps 4242 to alice, the user column shows the name and the group stays
    // numeric.
    userid::instance()->enter(4242, ustring("alice"));
    e.set_is_symlink();
    // The 55 passed here is the number that opens the line in a ten-wide field, ahead of the "l"
    // type letter of the symlink.
    e.set_unix_special(1, 0, 55, 1);
    const std::string line = e.print(up("/d/f"), true, userid::instance(), nullptr, false, true, 0).tostr();
    EXPECT_EQ(0u, line.find("        55 l"));
    EXPECT_NE(std::string::npos, line.find("    alice/4343    "));
    // The symlink's line ends with " ->".
    EXPECT_EQ(" ->", line.substr(line.size() - 3));
}

// Inside a scope on trace word 19, the line gains a bracketed block of directory sizes. It shows
// "--" until set_dirsizes(10, 2, 3) fills l, d and nd.
TEST(DirelemPrint, ListingExtrasByTraceWord) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    {
        xflagscope w(19, 0x800000);
        EXPECT_NE(std::string::npos,
                  std::string(e.print(up("/d/f"), true, nullptr, nullptr, false, false, 0).tostr())
                      .find("[       --                 ] "));
        e.set_dirsizes(10, 2, 3);
        EXPECT_NE(std::string::npos, std::string(e.print(up("/d/f"), true, nullptr, nullptr, false, false, 0).tostr())
                                         .find("[l:   10 d:    2 nd:      3] "));
    }
    // Inside a scope on trace word 21, the last print argument, 77 here, shows ahead of a
    // bracketed block.
    xflagscope w(21, 0x2000);
    EXPECT_NE(std::string::npos, std::string(e.print(up("/d/f"), true, nullptr, nullptr, false, false, 77).tostr())
                                     .find("   77 [   1     0 D38:24] "));
}

// With the fifth argument true, print writes a web record: "record:" and then one "key:value" line
// per field. The internal flag adds an empty "internal:" line.
TEST(DirelemPrint, WebRecord) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    e.set_internal(true);
    const std::string want = "record:\nprotection:-rw-r--r--\nuser:4242\ngroup:4343\nsize:1234\ndate:" + date() +
                             "\npath:/d/f\ninternal:\n";
    EXPECT_EQ(want, e.print(up("/d/f"), true, nullptr, nullptr, true, false, 0).tostr());

    // Zero hash, stored location on the storage server.
    e.set_location(location(media::dorn, tformat::dorn), false);
    // With a dorn location stored and a zero hash, the protection field reads "Insufficient
    // Privilege" in place of the mode text.
    EXPECT_NE(std::string::npos, std::string(e.print(up("/d/f"), true, nullptr, nullptr, true, false, 0).tostr())
                                     .find("protection:Insufficient Privilege\n"));
}

// The newline and the 0x7f byte in the path are written as "@0a@" and "@7f@". The text
// "protection:x" therefore stays inside the path line and never starts a line of its own.
TEST(DirelemPrint, WebRecordFieldsCannotForgeLines) {
    DIRELEM e;
    fill(e, "/d/f", "f");
    const std::string rec =
        e.print(up("/d/a\nprotection:x\x7f"), true, nullptr, nullptr, true, false, 0).tostr();
    EXPECT_NE(std::string::npos, rec.find("\npath:/d/a@0a@protection:x@7f@\n"));
    EXPECT_EQ(std::string::npos, rec.find("\nprotection:x"));
}

// For a directory the command is "dir" and no size is given. The name joins the "/d" prefix with
// the element's name, not its full path.
TEST(DirelemPrint, XmlElement) {
    DIRELEM e;
    fill(e, "/d/f", "docs");
    e.set_is_directory(true);
    xml_messagep x = e.xml(ustring("/d"), false, nullptr, nullptr, nullptr);
    EXPECT_STREQ("dir", x->getcommand().tostr());
    EXPECT_STREQ("/d/docs", x->getstring(ustring("name")).tostr());
    EXPECT_STREQ("0", x->getstring(ustring("internal")).tostr());
    EXPECT_FALSE(x->defined(ustring("size")));

    // With the second argument true, user and size appear. inode and fstype are absent and links
    // reads "0" until set_unix_special gives numbers.
    e.set_is_directory(false);
    x = e.xml(ustring("/d"), true, nullptr, nullptr, nullptr);
    EXPECT_STREQ("file", x->getcommand().tostr());
    EXPECT_STREQ("4242", x->getstring(ustring("user")).tostr());
    EXPECT_STREQ("1234", x->getstring(ustring("size")).tostr());
    EXPECT_FALSE(x->defined(ustring("inode")));
    EXPECT_STREQ("0", x->getstring(ustring("links")).tostr());
    EXPECT_FALSE(x->defined(ustring("fstype")));

    // Arguments 99, 12 and 3 appear as device, inode and links. fstype comes from the
    // file_system_info entry for device 99.
    e.set_unix_special(99, 0, 12, 3);
    file_system_info fs;
    fs.device_id_to_fs_type.enter(99, ustring("ext4"));
    x = e.xml(ustring("/d"), true, nullptr, nullptr, &fs);
    EXPECT_STREQ("12", x->getstring(ustring("inode")).tostr());
    EXPECT_STREQ("3", x->getstring(ustring("links")).tostr());
    EXPECT_STREQ("ext4", x->getstring(ustring("fstype")).tostr());
    // The trace log is on in tests: the data location rides along.
    EXPECT_TRUE(x->getchild(ustring("location")).isdefined());
}

// A name XML cannot carry gets a bname field holding every byte in hex, two digits per byte, and a
// name in @hex@ form. With an empty prefix, "\n" becomes "0a" and "@0a@".
TEST(DirelemPrint, XmlNameThatXmlCannotCarry) {
    DIRELEM e;
    fill(e, "/d/f", "\n");
    xml_messagep x = e.xml(ustring(""), false, nullptr, nullptr, nullptr);
    EXPECT_STREQ("0a", x->getstring(ustring("bname")).tostr());
    EXPECT_STREQ("@0a@", x->getstring(ustring("name")).tostr());

    struct {
        const char* name;
        const char* bname;
    } cases[] = {{"a\nb", "2f642f610a62"}, {"a\x01", "2f642f6101"}, {"a\xff", "2f642f61ff"}};
    // With a "/d" prefix, bname holds the whole joined path in hex, not just the element's name.
    for (const auto& c : cases) {
        e.set_name(c.name);
        x = e.xml(ustring("/d"), false, nullptr, nullptr, nullptr);
        EXPECT_STREQ(c.bname, x->getstring(ustring("bname")).tostr()) << c.bname;
        // The at-hex form reads back to the bytes.
        EXPECT_EQ(std::string("/d/") + c.name,
                  xml_message::fromathexat(x->getstring(ustring("name")), '@').tostr());
    }
    // A name of ordinary characters, spaces included, gets no bname and is written as it is.
    e.set_name("plain name");
    x = e.xml(ustring("/d"), false, nullptr, nullptr, nullptr);
    EXPECT_FALSE(x->defined(ustring("bname")));
    EXPECT_STREQ("/d/plain name", x->getstring(ustring("name")).tostr());

    // Inside a scope on trace word 15, even the name with a newline is written raw and gets no
    // bname.
    e.set_name("a\nb");
    xflagscope off(15, 0x40 | 0x800);
    x = e.xml(ustring("/d"), false, nullptr, nullptr, nullptr);
    EXPECT_FALSE(x->defined(ustring("bname")));
    EXPECT_STREQ("/d/a\nb", x->getstring(ustring("name")).tostr());
}

// For a mapi element, "Inbox<42>" splits into name "/mb/Inbox" and recordid "/mb/42". fstype reads
// "mapi", and no user field is written even with the second argument true.
TEST(DirelemPrint, XmlMapiNames) {
    DIRELEM e;
    fill(e, "/d/f", "Inbox<42>");
    e.set_is_mapi();
    xml_messagep x = e.xml(ustring("/mb"), true, nullptr, nullptr, nullptr);
    EXPECT_STREQ("/mb/Inbox", x->getstring(ustring("name")).tostr());
    EXPECT_STREQ("/mb/42", x->getstring(ustring("recordid")).tostr());
    EXPECT_STREQ("mapi", x->getstring(ustring("fstype")).tostr());
    EXPECT_FALSE(x->defined(ustring("user")));
}

// The search record gives a directory a trailing slash and shows the path relative, as "docs/".
// The hash line holds the image of a hashcode built back from the hash's hex text.
TEST(DirelemPrint, SearchRecord) {
    DIRELEM e;
    fill(e, "/d/docs", "docs");
    e.set_is_directory(true);
    peer::sethash(e, somehash());
    // Only the first 40 characters of the hex text go into the expected hash.
    const std::string hex = somehash().image().tostr();
    const std::string hash = hashcode(hex.c_str(), 40).image().tostr();
    const std::string head = "record:\nprotection:drw-r--r--\nuser:4242\ngroup:4343\nsize:1234\ndate:" + date() +
                             "\npath:docs/\nhash:" + hash + "\nmhash:AAA\n";

    // mhash always shows the fourth argument. omhash is added only when the fifth differs, and
    // "AAA" against "aaa" adds none. The marker picks the mark line.
    peer::setmarker(e, DIRELEM::mark_modified);
    EXPECT_EQ(head + "mark:modified\n", e.search_print(up("/d/docs"), nullptr, nullptr, "AAA", "aaa").tostr());
    EXPECT_EQ(head + "omhash:BBB\nmark:modified\n",
              e.search_print(up("/d/docs"), nullptr, nullptr, "AAA", "BBB").tostr());
    peer::setmarker(e, DIRELEM::mark_deleted);
    EXPECT_EQ(head + "mark:deleted\n", e.search_print(up("/d/docs"), nullptr, nullptr, "AAA", "AAA").tostr());
}

}  // namespace
