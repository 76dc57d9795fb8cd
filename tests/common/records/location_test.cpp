// Locations: enumeration names, ids, the consistency and stream tests,
// equality, the one-line texts and the XML element.
#include "common/records/location.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tracecapture.h"

namespace {

using location_types::GenericId;
using location_types::MetadataId;
using location_types::SavesetId;
using location_types::tchecksum;
using location_types::tformat;
typedef baselocation::media media;

// Forty hex digits, which parse into the 20 bytes that a MetadataId holds; the metadata-id,
// null-form, image and cache tests all reuse it.
const char* const hex40 = "0123456789abcdef0123456789abcdef01234567";

// value() accepts aliases: "file" and "none" both give raw, yet the image of raw is "raw", so not
// every name survives a round trip. Names outside the table, such as "catalog" (only "cat" is
// known) or "tar", give unknown rather than failing.
TEST(LocationNames, MediaAndFormats) {
    EXPECT_EQ(media::image(media::sorvfs), ustring("sorvfs"));
    EXPECT_EQ(media::image(media::catalog), ustring("cat"));
    EXPECT_EQ(media::value(ustring("cat")), media::catalog);
    EXPECT_EQ(media::value(ustring("catalog")), media::unknown);
    EXPECT_EQ(media::value(ustring("vsr")), media::vsr);

    EXPECT_EQ(tformat::value(ustring("PAX")), tformat::pax);
    EXPECT_EQ(tformat::value(ustring("file")), tformat::raw);
    EXPECT_EQ(tformat::value(ustring("none")), tformat::raw);
    EXPECT_EQ(tformat::value(ustring("tar")), tformat::unknown);
    EXPECT_EQ(tformat::image(tformat::raw), ustring("raw"));

    // The trace is captured before the out-of-range calls so the test can check that each one both
    // returns "invalid" and leaves its message behind.
    tracecapture trace;
    EXPECT_EQ(media::image(media::after_end_of_media_enum), ustring("invalid"));
    EXPECT_TRUE(trace.has("location::media::image() value out of range"));
    EXPECT_EQ(tformat::image(tformat::after_end_of_format_enum), ustring("invalid"));
    EXPECT_TRUE(trace.has("location::tformat::image() value out of range"));
}

TEST(LocationIds, GenericIdBytesOrderAndImage) {
    // Built from the number 42, the id is two bytes long with a zero byte right after them, so its
    // bytes can also be read as a terminated string.
    const GenericId n(42UL);
    EXPECT_EQ(n.size(), 2u);
    EXPECT_TRUE(n == 42UL);
    EXPECT_FALSE(n == 43UL);
    EXPECT_EQ(n.getBytes()[2], 0);  // the zero byte after the id

    const GenericId abc("abc", 3);
    const GenericId abd("abd", 3);
    const GenericId four("\x01\x01\x01\x01", 4);
    EXPECT_TRUE(abc < abd);
    EXPECT_FALSE(abd < abc);
    EXPECT_FALSE(abc < abc);
    // abc sorts before four even though its first byte, 0x61, is larger than 0x01, so a shorter id
    // orders first and length counts before content.
    EXPECT_TRUE(abc < four);
    EXPECT_TRUE(GenericId() == GenericId(""));
    EXPECT_TRUE(GenericId().isNull());
    EXPECT_TRUE(abc == GenericId(ustring("abc")));

    // image() keeps printable bytes as they are and writes the others in hex without a leading
    // zero, so 0x01 becomes "1" and 0xff becomes "ff".
    EXPECT_EQ(GenericId("a\x01" "b", 3).image(), ustring("a1b"));
    EXPECT_EQ(GenericId("\xff", 1).image(), ustring("ff"));
}

TEST(LocationIds, MetadataIdIsAHash) {
    // The 40 digits parse into 20 bytes. image() gives all 40 back, while partialimage() keeps the
    // first 20 digits and adds "...".
    const MetadataId id{ustring(hex40)};
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.image(), ustring(hex40));
    EXPECT_EQ(id.partialimage(), ustring("0123456789abcdef0123..."));
    EXPECT_EQ(MetadataId().tohashcode(), hashcode::zero);

    tracecapture trace;
    // A 5-byte id cannot become a hashcode: the result is hashcode::zero plus a trace, the same
    // value a default id gives.
    EXPECT_EQ(MetadataId("short", 5).tohashcode(), hashcode::zero);
    EXPECT_TRUE(trace.has("Can't convert Metadata"));
}

// Nullness depends on the media. A dorn location with an id is not null, and a catalog location is
// null exactly when its id is empty. For vsr the check traces the failed expectation and reports
// not null.
TEST(LocationTests, NullForms) {
    EXPECT_TRUE(baselocation().isNull());
    EXPECT_FALSE(baselocation(media::dorn, MetadataId(ustring(hex40))).isNull());
    EXPECT_TRUE(baselocation(media::catalog, MetadataId()).isNull());
    EXPECT_FALSE(baselocation(media::catalog, MetadataId("x", 1)).isNull());
    tracecapture trace;
    EXPECT_FALSE(baselocation(media::vsr, MetadataId()).isNull());
    EXPECT_TRUE(trace.has("isFromDorn() || isFromCatalog()"));
}

TEST(LocationTests, ConsistencyByMedia) {
    EXPECT_TRUE(location().is_consistent());
    // A checksum footer on an otherwise empty location is enough to break consistency.
    location withsum;
    withsum.set_checksum_footer_value(1);
    EXPECT_FALSE(withsum.is_consistent());

    location dorn(media::dorn, tformat::dorn);
    EXPECT_TRUE(dorn.is_consistent());
    // A dorn location is consistent only until a container id is set.
    dorn.set_containerid(3);
    EXPECT_FALSE(dorn.is_consistent());

    // Each row builds a vsr location. For cdsf, a header size of 1 with a footer of 0 fails, while
    // 1 and 1, or all zeros, pass. For pax, a coverage of 10 passes and -1 fails.
    struct row {
        tformat::type format;
        int64_t coverage, header, footer;
        bool consistent;
    };
    const row rows[] = {
        {tformat::cdsf, 10, 1, 0, false}, {tformat::cdsf, 10, 1, 1, true}, {tformat::cdsf, 0, 0, 0, true},
        {tformat::pax, 10, 0, 0, true},   {tformat::pax, -1, 0, 0, false},
    };
    for (const row& c : rows) {
        // Tags each iteration in the failure output; the row {cdsf, 10, 1, 1} shows as 10*100+1 =
        // 1001.
        SCOPED_TRACE(c.coverage * 100 + c.footer);
        const location l(media::vsr, c.format, 0, 0, c.coverage, c.header, c.footer, 0, tchecksum());
        EXPECT_EQ(l.is_consistent(), c.consistent);
    }
    EXPECT_TRUE(location(media::pipe, tformat::raw).is_consistent());

    tracecapture trace;
    // A catalog location with raw format is inconsistent, and the trace carries its short image,
    // where fmt:2 is raw's number (the same as in the pipe image below).
    EXPECT_FALSE(location(media::catalog, tformat::raw).is_consistent());
    EXPECT_TRUE(trace.has("DIRELEM::location::is_consistent returns false loc:media: cat fmt:2"));
}

TEST(LocationTests, StreamTest) {
    location dorn(media::dorn, tformat::dorn);
    // A dorn location counts as a stream only while its offset in the container is unknown; socket
    // media is a stream with no offset set.
    dorn.set_abs_offset_in_container(fileoffset::unknown);
    EXPECT_TRUE(dorn.is_stream());
    dorn.set_abs_offset_in_container(0);
    EXPECT_FALSE(dorn.is_stream());
    EXPECT_TRUE(location(media::socket, tformat::raw).is_stream());
}

TEST(LocationTests, EqualityIgnoresFlagsFooterAndOtherChecksums) {
    // Footer size, flags, header checksum and checksum type may all differ without breaking
    // equality. Client ids compare without regard to case. The checksum value, the saveset id and
    // the emd relative path each make locations unequal.
    const location base(media::vsr, tformat::cdsf, 7, 2, 100, 10, 5, 4096, tchecksum());
    location other = base;
    other.set_footer_size(9);
    other.set_flags(3);
    other.set_checksum_header_value(1);
    other.set_checksum_type(2);
    EXPECT_TRUE(base == other);

    location c = base;
    c.set_clientid(ustring("HOST"));
    location d = base;
    d.set_clientid(ustring("host"));
    EXPECT_TRUE(c == d);

    other.set_checksum_value(5);
    EXPECT_FALSE(base == other);
    location e = base;
    e.setSavesetId(SavesetId(ustring("s1")));
    EXPECT_TRUE(base != e);
    location f = base;
    f.set_emd_relative_path(upath(ustring("a/b"), upath::kind_unix));
    EXPECT_TRUE(base != f);
}

TEST(LocationTexts, OneLineImages) {
    // The short form, image(true), is laid out per media. Unknown, pipe and dorn print "media:"
    // with no space, a dorn hash is cut to ten digits plus "...", and a location without details
    // says so.
    EXPECT_EQ(location().image(true), ustring("media:unknown fmt:0 <no details>"));
    EXPECT_EQ(location(media::pipe, tformat::raw).image(false), ustring("media:pipe fmt:2"));
    EXPECT_EQ(location(media::dorn, MetadataId(ustring(hex40))).image(true),
              ustring("media:dorn fmt:0 hash=0123456789..."));

    const location vsr(media::vsr, tformat::cdsf, 0xabcUL, 2, 100, 10, 5, 4096, tchecksum());
    EXPECT_EQ(vsr.image(true),
              ustring("media: vsr fmt:3, containerid:2, abs:4096, coverage:100, header:10, footer:5"));
    // The long form pads every field to a fixed width and prints the backup id 0xabc in upper-case
    // hex as "ABC".
    const std::string full = vsr.image(false).tostdstr();
    EXPECT_NE(full.find("bid:              ABC cid:   2 cover:     100 head:   10 foot:   5 abs:    4096"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("enc_ctr:[null], emd_relpth:"), std::string::npos) << full;

    location cat(media::catalog, SavesetId(ustring("set")), MetadataId(ustring(hex40)));
    EXPECT_EQ(cat.image(true), ustring("media: cat fmt:0 savesetId:set metadataId:0123456789abcdef0123..."));
    // A catalog baselocation whose one-byte id cannot convert prints its metadata id as 40 zeros,
    // the zero hashcode seen for the short id above.
    EXPECT_EQ(baselocation(media::catalog, MetadataId("m", 1)).image(),
              ustring("media: cat metaId:0000000000000000000000000000000000000000"));
}

TEST(LocationTexts, ContainerDetails) {
    location l(media::vsr, tformat::raw);
    auto* e = new emd_element;
    e->dornFullPath = ustring("/store/c1");
    e->streamType = tformat::pax;
    e->percentNew = 12.345;
    l.set_enclosing_container(emd_elementp(e));
    // The enclosing container's details appear in the long image; percentNew 12.345 is printed
    // rounded to two decimals, 12.35.
    EXPECT_NE(l.image(false).tostdstr().find("streamType:pax"), std::string::npos);
    EXPECT_NE(l.image(false).tostdstr().find("percentNew:12.35"), std::string::npos);

    // get_dornpath joins the container's full path with the relative path. Once the container is
    // cleared, only the relative path is left, and with neither it is empty.
    EXPECT_EQ(l.get_dornpath().image("/"), ustring("/store/c1"));
    l.set_emd_relative_path(upath(ustring("a/b"), upath::kind_unix));
    EXPECT_EQ(l.get_dornpath().image("/"), ustring("/store/c1/a/b"));
    l.set_enclosing_container(emd_elementp());
    EXPECT_EQ(l.get_dornpath().image("/"), ustring("a/b"));
    EXPECT_TRUE(location().get_dornpath().isempty());
}

TEST(LocationTexts, XmlElement) {
    tchecksum sum;
    sum.type = 2;
    sum.value = 77;
    // gen_xml writes exactly 11 attributes. Media and format are numbers (vsr is 2, cdsf is 3),
    // the backup id is hex with "0x" (0x1f), and the checksum fields use dotted names.
    const location l(media::vsr, tformat::cdsf, 0x1fUL, 3, 100, 10, 5, 4096, sum);
    const xml_messagep x = l.gen_xml();
    EXPECT_EQ(x->getcommand(), ustring("location"));
    const char* const expected[][2] = {
        {"consistent", "true"}, {"media", "2"},         {"format", "3"},         {"backupid", "0x1f"},
        {"containerid", "3"},   {"coverage_size", "100"}, {"header_size", "10"}, {"footer_size", "5"},
        {"abs_offset", "4096"}, {"checksum.value", "77"}, {"checksum.type", "2"},
    };
    for (const auto& a : expected) EXPECT_EQ(x->getstring(ustring(a[0])), ustring(a[1])) << a[0];
    EXPECT_EQ(x->keys().size(), 11u);
    // Entered in that order, which fixes the attribute order on the wire.
    xml_messagep same(new xml_message(ustring("location")));
    for (const auto& a : expected) same->enter(ustring(a[0]), ustring(a[1]));
    // Comparing the serialized text with a message built from the table checks names, values and
    // their order in one step.
    EXPECT_EQ(x->simage(ustring(""), false), same->simage(ustring(""), false));
    // A zero backup id is written as "0", with no "0x" prefix.
    EXPECT_EQ(location().gen_xml()->getstring(ustring("backupid")), ustring("0"));
}

TEST(LocationValues, TemplateAndClearedSizes) {
    tchecksum sum;
    sum.type = 1;
    sum.value = 2;
    sum.header_value = 3;
    location l(media::vsr, tformat::cdsf, 5, 1, 100, 10, 5, 64, sum);
    l.set_data_bytes(85);
    // With true, the template keeps data bytes and the header checksum and takes the given offset,
    // 4096, but zeroes the checksum value and all three sizes. With false, the sizes survive
    // (coverage stays 100).
    const location t = l.make_template(true, 4096);
    EXPECT_EQ(t.get_abs_offset_in_container(), 4096);
    EXPECT_EQ(t.get_data_bytes(), 85);
    EXPECT_EQ(t.get_checksum().header_value, 3u);
    EXPECT_EQ(t.get_checksum().value, 0u);
    EXPECT_EQ(t.get_coverage_size() + t.get_header_size() + t.get_footer_size(), 0);
    EXPECT_EQ(l.make_template(false, 1).get_coverage_size(), 100);

    // clear_sizes sets data bytes back to the unknown value -1 and zeroes the header checksum and
    // the offset.
    l.clear_sizes();
    EXPECT_EQ(l.get_data_bytes(), -1);
    EXPECT_EQ(l.get_checksum().header_value, 0u);
    EXPECT_EQ(l.get_abs_offset_in_container(), 0);

    // The shared cache location is dorn media in dorn format with data bytes unknown (-1).
    EXPECT_EQ(location::default_cache_location.getMedia(), media::dorn);
    EXPECT_EQ(location::default_cache_location.get_format(), tformat::dorn);
    EXPECT_EQ(location::default_cache_location.get_data_bytes(), -1);
}

}  // namespace
