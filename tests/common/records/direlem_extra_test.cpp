// Directory elements: extra metadata sections behind a packed element
// (pre- and postsection), the security stream inside a presection, and
// sections or streams that do not fit their buffer.
#include <gtest/gtest.h>

#include <string>

#include "common/records/direlem.h"
#include "support/listingentry.h"

// Sets what only the packed forms and the file system set.
class direlem_testpeer {
public:
    // Writes the kind byte straight into the element; the tests use kinds 4 and 11.
    static void setkind(DIRELEM& e, int k) { e.kind = static_cast<unsigned char>(k); }
    static void setads(DIRELEM& e) { e._supportsADS = true; }
};

namespace {

using peer = direlem_testpeer;
using namespace listingentry;

// Parent path given to every read; ElementAlone expects the element's full path to come out as
// this joined with the stored name, "/vol/doc.txt".
const upath dir(ustring("/vol"), upath::kind_unix);
constexpr int pre = kvnobj_types::ntfs_presection;
constexpr int post = kvnobj_types::ntfs_postsection;

// A packed element of `kind` followed by `sections`.
fileref metadata(int kind, const std::string& sections, const std::string& security = "") {
    DIRELEM e;
    e.set_name("doc.txt");
    e.set_extended_attr();
    peer::setkind(e, kind);
    peer::setads(e);
    // Security is set only when given, so a call without it builds an element that has none and
    // must take it from the sections.
    if (!security.empty()) e.set_security(bytes(security));
    fileref l;
    l.initlist(256, true);
    e.dolayout(l, false, true, false, 0, false);
    // The raw sections follow the element's own bytes in the same buffer, and the readers below
    // must walk past the element to reach them.
    l.append(sections.data(), static_cast<int>(sections.size()));
    return l;
}

// Returns the element's security data as a string, empty when it keeps none.
std::string security_of(const DIRELEM& e) {
    fileref s;
    e.get_security(s);
    return text(s);
}

const std::string sd = "SECURITY-DESCRIPTOR";
// A named stream, a kind-1 stream that declares 4096 bytes but carries none, then the kind-3
// stream holding sd; this buffer is accepted, while the kind-7 stream with an oversize declared
// length in StreamsThatDoNotFit is not.
const std::string streams_with_sd =
    stream(4, "alt", "named-data") + stream(1, "", "", 4096) + stream(3, "", sd);

TEST(DirelemExtra, ElementAlone) {
    for (int kind : {4, 11}) {
        DIRELEM e;
        fileref predata, postdata;
        EXPECT_TRUE(e.get_prepost_metadata(metadata(kind, ""), predata, postdata, dir, false)) << kind;
        EXPECT_EQ(0, predata.size());
        EXPECT_EQ(0, postdata.size());
        // Starts true so the expectation below proves the call clears it rather than leaving it
        // untouched.
        bool has = true;
        EXPECT_TRUE(e.initialize_plenormetadata(metadata(kind, ""), has, dir, false)) << kind;
        EXPECT_FALSE(has) << kind;
        // The element's path is dir joined with the name read from the packed bytes.
        EXPECT_STREQ("/vol/doc.txt", e.fullpath().image("/").tostr());
    }
}

TEST(DirelemExtra, SecurityFromThePresection) {
    // A presection carrying the three streams, then a postsection; two different calls below read
    // the same bytes.
    const std::string sections = section(pre, streams_with_sd) + section(post, "tail");
    DIRELEM e;
    bool has = false;
    ASSERT_TRUE(e.initialize_plenormetadata(metadata(4, sections), has, dir, false));
    EXPECT_TRUE(has);
    EXPECT_EQ(sd, security_of(e));
    // The size is that of sd alone, 19 bytes, not that of the whole stream buffer.
    EXPECT_EQ(static_cast<int>(sd.size()), e.get_security_size());

    DIRELEM p;
    fileref predata, postdata;
    ASSERT_TRUE(p.get_prepost_metadata(metadata(4, sections), predata, postdata, dir, false));
    // Section payloads come back without their headers: the presection's payload is the stream
    // buffer unchanged.
    EXPECT_EQ(streams_with_sd, text(predata));
    EXPECT_EQ("tail", text(postdata));

    // Without a security stream the element keeps none, but has extra
    // metadata.
    DIRELEM n;
    // Reset to false to show that a presection without a security stream still sets it.
    has = false;
    ASSERT_TRUE(n.initialize_plenormetadata(metadata(4, section(pre, stream(4, "alt", "x"))), has, dir, false));
    EXPECT_TRUE(has);
    EXPECT_EQ(0, n.get_security_size());

    // Security data of the element's own wins; the sections are not read.
    DIRELEM own;
    // Starts true: with the element's own security present, the call reports false and leaves the
    // sections unread, even though they hold sd.
    has = true;
    ASSERT_TRUE(own.initialize_plenormetadata(metadata(4, sections, "OWN"), has, dir, false));
    EXPECT_FALSE(has);
    EXPECT_EQ("OWN", security_of(own));
}

TEST(DirelemExtra, MacPresectionCountsAbove96Bytes) {
    struct row {
        std::string sections;
        bool has;
    };
    // Kind 11 counts a lone presection only above 96 bytes, while a postsection behind a 96-byte
    // presection counts.
    const row rows[] = {
        {section(pre, std::string(96, 'm')), false},
        {section(pre, std::string(97, 'm')), true},
        {section(pre, std::string(96, 'm')) + section(post, "p"), true},
        // An empty presection stops the reading before the postsection.
        {section(pre, "") + section(post, "p"), false},
    };
    for (const row& r : rows) {
        DIRELEM e;
        // Starts opposite to the expected value so each row proves has is written.
        bool has = !r.has;
        ASSERT_TRUE(e.initialize_plenormetadata(metadata(11, r.sections), has, dir, false));
        EXPECT_EQ(r.has, has) << r.sections.size();
        // No row gives a kind-11 element any security data.
        EXPECT_EQ(0, e.get_security_size());
    }
    DIRELEM e;
    fileref predata, postdata;
    // The same empty presection leaves postdata empty even though a postsection with "p" follows
    // it.
    ASSERT_TRUE(e.get_prepost_metadata(metadata(11, section(pre, "") + section(post, "p")), predata, postdata, dir,
                                       false));
    EXPECT_EQ(0, postdata.size());
}

TEST(DirelemExtra, SectionsThatDoNotFit) {
    // A postsection with payload "abc", then an empty presection; each section is a four-byte
    // length and a kind byte before its payload, as the hand-built rows below show.
    const fileref good = bytes(section(post, "abc") + section(pre, ""));
    int off = 0;
    kvnobj_types::metadatakind kind = kvnobj_types::ntfs_presection;
    fileref res;
    // kind is input and output: it comes back as the kind of the section just read.
    ASSERT_TRUE(DIRELEM::extract_extrametadata(good, off, kind, res));
    EXPECT_EQ(kvnobj_types::ntfs_postsection, kind);
    EXPECT_EQ("abc", text(res));
    // Five header bytes and three of payload put off at 8, the start of the next section.
    EXPECT_EQ(8, off);
    ASSERT_TRUE(DIRELEM::extract_extrametadata(good, off, kind, res));
    EXPECT_EQ(0, res.size());
    // At the buffer's end the call fails and off stays at the buffer size.
    EXPECT_FALSE(DIRELEM::extract_extrametadata(good, off, kind, res));  // at the end
    EXPECT_EQ(good.size(), off);

    struct row {
        const char* what;
        std::string bytes;
    };
    // Each row fails with off left at 0, and the same bytes behind an element make both
    // higher-level readers fail; the cut header has two bytes, fewer than the five a header needs.
    const row rows[] = {
        {"kind 2", section(2, "abc")},
        {"negative length", le(0xffffffffu, 4) + std::string(1, '\0') + "abc"},
        {"length past the end", le(10, 4) + std::string(1, '\0') + "abc"},
        {"header cut short", std::string("\x03\x00", 2)},
    };
    for (const row& r : rows) {
        off = 0;
        EXPECT_FALSE(DIRELEM::extract_extrametadata(bytes(r.bytes), off, kind, res)) << r.what;
        EXPECT_EQ(0, off) << r.what;
        DIRELEM e;
        fileref predata, postdata;
        EXPECT_FALSE(e.get_prepost_metadata(metadata(4, r.bytes), predata, postdata, dir, false)) << r.what;
        bool has = false;
        EXPECT_FALSE(e.initialize_plenormetadata(metadata(4, r.bytes), has, dir, false)) << r.what;
    }

    // A section kind that comes twice.
    DIRELEM e;
    fileref predata, postdata;
    // A second presection makes the read fail instead of replacing the first.
    EXPECT_FALSE(e.get_prepost_metadata(metadata(4, section(pre, "a") + section(pre, "b")), predata, postdata, dir,
                                        false));
    // An element that cannot be read.
    EXPECT_FALSE(e.get_prepost_metadata(bytes(std::string(10, '\0')), predata, postdata, dir, false));
}

TEST(DirelemExtra, StreamsThatDoNotFit) {
    DIRELEM e;
    // Finds the kind-3 stream after passing the other two and takes its payload as the security
    // data.
    EXPECT_TRUE(e.locate_security_object(bytes(streams_with_sd)));
    EXPECT_EQ(sd, security_of(e));
    // A buffer without a security stream returns false and keeps the security found before.
    EXPECT_FALSE(e.set_win_attributes(bytes(stream(4, "", "data"))));
    EXPECT_EQ(sd, security_of(e));  // unchanged

    struct row {
        const char* what;
        std::string streams;
    };
    // Each row declares a size past the data or cuts a header; the read fails, no security is
    // kept, and the same streams inside a presection make initialize_plenormetadata fail.
    const row rows[] = {
        {"security longer than the rest", stream(3, "", "abc", 10)},
        {"security size 0xffffffff", stream(3, "", "abc", 0xffffffffLL)},
        {"header cut short", stream(4, "", "") .substr(0, 12)},
        {"named stream past the end", stream(4, "name", "abc", 100)},
        {"other stream past the end", stream(7, "", "abc", 100)},
    };
    for (const row& r : rows) {
        DIRELEM d;
        EXPECT_FALSE(d.locate_security_object(bytes(r.streams))) << r.what;
        EXPECT_EQ(0, d.get_security_size()) << r.what;
        bool has = false;
        EXPECT_FALSE(d.initialize_plenormetadata(metadata(4, section(pre, r.streams)), has, dir, false)) << r.what;
    }

    // Two security streams in one buffer.
    DIRELEM two;
    bool has = false;
    // A security stream in both the presection and the postsection makes the read fail.
    EXPECT_FALSE(two.initialize_plenormetadata(
        metadata(4, section(pre, stream(3, "", "one")) + section(post, stream(3, "", "two"))), has, dir, false));
}

}  // namespace
