// Session progress record: the element it writes (attributes, children,
// decimals, what is left out), reading it back (values, percentages turned
// into bytes, entities, incomplete elements), sums and the name table.
#include "pnclient/sessionprogress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/outcapture.h"
#include "support/tracelog.h"
#include "support/ustring_text.h"

namespace {

using sp = sessionprogress;

// The test fails on text that does not parse, but the element is still returned.
xml_messagep parsed(const std::string& text) {
    xml_messagep x(new xml_message(ustring(text.c_str()), true, true, true, false));
    EXPECT_TRUE(x->valid()) << text;
    return x;
}

// The stored text of an attribute, or "<absent>".
std::string attr(const xml_messagep& x, const char* name) {
    // The "<absent>" marker lets the tests tell a missing attribute apart from an empty one.
    if (!x->defined(ustring(name))) return "<absent>";
    return str(x->getrawstring(ustring(name)));
}

struct attrrow {
    const char* name;
    const char* value;
};

void expect_attrs(const xml_messagep& x, const std::vector<attrrow>& rows) {
    for (const attrrow& r : rows) EXPECT_EQ(attr(x, r.name), r.value) << x->getcommand().tostr() << " " << r.name;
}

// A record with every written counter set to a distinct value.
sessionprogress filled() {
    // Worked numbers for the percentages written later. Out of 10240 processed bytes, 5120 is 50%,
    // 2560 is 25%, 1024 is 10%, 512 is 5% and 256 is 2.5%. Out of 4096 sent bytes, 1024 is 25%,
    // 2048 is 50%, 512 is 12.5% and 40.96 is 1%.
    sessionprogress r;
    r.stats_uptime = 30;
    r.stats_filecount = 12;
    r.stats_modifiedcount = 4;
    r.stats_processed = 10240;
    r.stats_reducedbytes = 5120;
    r.stats_filecachebytes = 2560;
    r.stats_hashcachebytes = 1024;
    r.stats_ispresentbytes = 512;
    r.stats_new_bytes = 256;
    r.stats_bytes_sent = 4096;
    r.stats_ctrlbytes = 1024;
    r.stats_atombytes = 2048;
    r.stats_compbytes = 512;
    r.stats_dirbytes = 40.96;
    r.terminated = 3;
    r.snapupid = 77;
    r.vmsize = 5000;
    r.cputime = 9;
    return r;
}

const char* const full_element =
    "<sessionprogress time=\"17\" files=\"3\" bytes=\"4096\" elapsed=\"9\" modfiles=\"2\" modfilebytes=\"999\""
    " terminated=\"-1\" snapupid=\"12\" vmsize=\"300\" cputime=\"12.9\" filename=\"a&amp;b\">"
    "<dataprocessed kbytes=\"2\" percentreduced=\"50\" percentinfcache=\"25\" percentinhcache=\"12.5\""
    " percentispresent=\"10\" percentnew=\"5\"/>"
    "<datasent kbytes=\"4\" percentctrl=\"10\" percentatomic=\"50\" percentcomposite=\"25\" percentdir=\"1\"/>"
    "</sessionprogress>";

}  // namespace

// ---- writing --------------------------------------------------------------------

TEST(SessionProgressWrite, NewRecordWritesZerosAndLeavesOutTheOptionalAttributes) {
    sessionprogress r;
    EXPECT_FALSE(r.stats_loaded);
    // Both byte totals of a cleared record are 1, which prints as 0 kilobytes.
    EXPECT_EQ(r.get_bytes_processed(), 1);
    EXPECT_EQ(r.stats_bytes_sent, 1);
    // genxml takes the time, the byte count and the file name. terminated, snapupid and the file
    // name are left out while they are zero or empty.
    xml_messagep x = r.genxml(0, 0, ustring());
    EXPECT_EQ(str(x->getcommand()), "sessionprogress");
    expect_attrs(x, {{"time", "0"}, {"files", "0"}, {"bytes", "0"}, {"elapsed", "0"}, {"modfiles", "0"},
                     {"modfilebytes", "0"}, {"vmsize", "0"}, {"cputime", "0"}, {"terminated", "<absent>"},
                     {"snapupid", "<absent>"}, {"filename", "<absent>"}});
    ASSERT_EQ(x->children.size(), 2u);
    EXPECT_EQ(str(x->children[0]->getcommand()), "dataprocessed");
    EXPECT_EQ(str(x->children[1]->getcommand()), "datasent");
    // The dataprocessed percentages carry four decimals, while the datasent ones carry two.
    expect_attrs(x->children[0], {{"kbytes", "0"}, {"percentreduced", "0.0000"}, {"percentinfcache", "0.0000"},
                                  {"percentinhcache", "0.0000"}, {"percentispresent", "0.0000"},
                                  {"percentnew", "0.0000"}});
    expect_attrs(x->children[1], {{"kbytes", "0"}, {"percentctrl", "0.00"}, {"percentatomic", "0.00"},
                                  {"percentcomposite", "0.00"}, {"percentdir", "0.00"}});
    EXPECT_EQ(x->children[0]->keys().size(), 6u);
    EXPECT_EQ(x->children[1]->keys().size(), 5u);
}

TEST(SessionProgressWrite, FilledRecordWritesItsCountersAndPercentages) {
    // The byte count 8192.4 is written as "8192". 10240 processed bytes become 10 kilobytes, and
    // 4096 sent bytes become 4.
    xml_messagep x = filled().genxml(1234, 8192.4, ustring("/data/f1"));
    expect_attrs(x, {{"time", "1234"}, {"files", "12"}, {"bytes", "8192"}, {"elapsed", "30"}, {"modfiles", "4"},
                     {"modfilebytes", "8704"}, {"terminated", "3"}, {"snapupid", "77"}, {"vmsize", "5000"},
                     {"cputime", "9"}, {"filename", "/data/f1"}});
    expect_attrs(x->children[0], {{"kbytes", "10"}, {"percentreduced", "50.0000"}, {"percentinfcache", "25.0000"},
                                  {"percentinhcache", "10.0000"}, {"percentispresent", "5.0000"},
                                  {"percentnew", "2.5000"}});
    expect_attrs(x->children[1], {{"kbytes", "4"}, {"percentctrl", "25.00"}, {"percentatomic", "50.00"},
                                  {"percentcomposite", "12.50"}, {"percentdir", "1.00"}});
}

TEST(SessionProgressWrite, OptionalAttributesAndFileNames) {
    struct row {
        const char* name;
        int terminated;
        int snapupid;
        std::string file;
        const char* wterminated;
        const char* wsnapupid;
        const char* wfile;  // stored (escaped) text
    };
    // Per these rows, snapupid is written only when positive. terminated is written whenever it is
    // nonzero, negative values included. A name with a control byte is written as an escaped
    // "<UNPRINTABLE>".
    const row rows[] = {
        {"negative snapupid left out, negative terminated kept", -1, -5, "", "-1", "<absent>", "<absent>"},
        {"snapupid 0 left out", 0, 0, "x", "<absent>", "<absent>", "x"},
        {"positive snapupid", 2, 1, "x", "2", "1", "x"},
        {"unprintable name", 0, 0, std::string("a\001b"), "<absent>", "<absent>", "&lt;UNPRINTABLE&gt;"},
        {"name escaped", 0, 0, "a&b \"c\"", "<absent>", "<absent>", "a&amp;b &quot;c&quot;"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sessionprogress p;
        p.terminated = r.terminated;
        p.snapupid = r.snapupid;
        xml_messagep x = p.genxml(0, 0, make(r.file));
        EXPECT_EQ(attr(x, "terminated"), r.wterminated);
        EXPECT_EQ(attr(x, "snapupid"), r.wsnapupid);
        EXPECT_EQ(attr(x, "filename"), r.wfile);
    }
}

TEST(SessionProgressWrite, ZeroTotalWithPartsLeftByASubtractionPrintsZeroNotNaN) {
    // Running sums subtract replaced records: the total can come back to 0
    // while a part keeps a rounding residue.
    sessionprogress p;
    p.stats_processed = 0;
    p.stats_reducedbytes = 1e-9;
    p.stats_bytes_sent = 0;
    xml_messagep x = p.genxml(0, 0, ustring());
    // With a total of 0, each percentage prints as zero whatever the part holds.
    EXPECT_EQ(attr(x->children[0], "percentreduced"), "0.0000");
    EXPECT_EQ(attr(x->children[1], "percentctrl"), "0.00");
    EXPECT_EQ(str(x->simage("", false)).find("nan"), std::string::npos);
}

// ---- reading --------------------------------------------------------------------

TEST(SessionProgressRead, FullElementFillsTheRecordAndTheReportValues) {
    int utime = -1;
    double bytes = -1;
    ustring file("unchanged");
    // The constructor fills both the record and the three outputs. The time goes to utime, the
    // bytes attribute to bytes, and the decoded file name to file.
    sessionprogress r(parsed(full_element), utime, bytes, file);
    EXPECT_TRUE(r.stats_loaded);
    EXPECT_EQ(utime, 17);
    EXPECT_EQ(bytes, 4096);
    EXPECT_EQ(str(file), "a&b");
    EXPECT_EQ(r.stats_filecount, 3);
    EXPECT_EQ(r.stats_uptime, 9);
    EXPECT_EQ(r.stats_modifiedcount, 2);
    EXPECT_EQ(r.terminated, -1);
    EXPECT_EQ(r.snapupid, 12);
    EXPECT_EQ(r.vmsize, 300);
    EXPECT_EQ(r.cputime, 12);  // whole seconds
    // Percentages are turned back into bytes of the kilobyte total. With 2048 bytes, 50% gives
    // 1024 and 10% gives 204.8; with 4096 sent bytes, 10% gives 409.6.
    EXPECT_EQ(r.stats_processed, 2048);
    EXPECT_EQ(r.stats_reducedbytes, 1024);
    EXPECT_EQ(r.stats_filecachebytes, 512);
    EXPECT_EQ(r.stats_hashcachebytes, 256);
    EXPECT_EQ(r.stats_ispresentbytes, 204.8);
    EXPECT_EQ(r.stats_new_bytes, 102.4);
    EXPECT_EQ(r.stats_bytes_sent, 4096);
    EXPECT_EQ(r.stats_ctrlbytes, 409.6);
    EXPECT_EQ(r.stats_atombytes, 2048);
    EXPECT_EQ(r.stats_compbytes, 1024);
    EXPECT_EQ(r.stats_dirbytes, 40.96);
    // After reading, the getter returns the processed total of 2 kilobytes as 2048 bytes.
    EXPECT_EQ(r.get_bytes_processed(), 2048);
}

TEST(SessionProgressRead, ElementInsideAReportIsFound) {
    int utime = 0;
    double bytes = 0;
    ustring file;
    // The element is found even when it is a child of a wrapping report element.
    sessionprogress r(parsed(std::string("<workorder_status wid=\"W1\">") + full_element + "</workorder_status>"), utime,
                      bytes, file);
    EXPECT_TRUE(r.stats_loaded);
    EXPECT_EQ(r.stats_processed, 2048);
    EXPECT_EQ(utime, 17);
}

TEST(SessionProgressRead, IncompleteElementsLeaveAClearedRecordAndTheOutputsUntouched) {
    struct row {
        const char* name;
        const char* xml;
    };
    const row rows[] = {
        {"no datasent", "<sessionprogress time=\"5\" files=\"1\"><dataprocessed kbytes=\"2\"/></sessionprogress>"},
        {"no dataprocessed", "<sessionprogress time=\"5\"><datasent kbytes=\"2\"/></sessionprogress>"},
        {"parts without the element", "<progress><dataprocessed kbytes=\"2\"/><datasent kbytes=\"2\"/></progress>"},
    };
    // Each row lacks one required part. The record keeps its cleared defaults, with processed
    // still at 1, and none of the outputs are written.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int utime = 99;
        double bytes = 98;
        ustring file("keep");
        sessionprogress p(parsed(r.xml), utime, bytes, file);
        EXPECT_FALSE(p.stats_loaded);
        EXPECT_EQ(p.stats_processed, 1);
        EXPECT_EQ(p.stats_filecount, 0);
        EXPECT_EQ(utime, 99);
        EXPECT_EQ(bytes, 98);
        EXPECT_EQ(str(file), "keep");
    }
    int utime = 99;
    double bytes = 98;
    ustring file("keep");
    // A null element is handled the same way as an incomplete one.
    sessionprogress none(xml_messagep(), utime, bytes, file);
    EXPECT_FALSE(none.stats_loaded);
    EXPECT_EQ(utime, 99);
}

TEST(SessionProgressRead, MissingAttributesReadAsZeroWithADebugMessageForTheRealOnes) {
    outcapture out;
    int utime = -1;
    double bytes = -1;
    ustring file("x");
    // Every missing attribute reads as 0 and the file name as "". Missing attributes read through
    // getd each log a debug line, but the missing time produces none.
    sessionprogress r(parsed("<sessionprogress><dataprocessed/><datasent/></sessionprogress>"), utime, bytes, file);
    EXPECT_TRUE(r.stats_loaded);
    EXPECT_EQ(utime, 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(str(file), "");
    EXPECT_EQ(r.stats_processed, 0);
    EXPECT_EQ(r.stats_reducedbytes, 0);
    EXPECT_TRUE(out.has("sessionprogress::getd() Attribute files not defined")) << out.text();
    EXPECT_TRUE(out.has("sessionprogress::getd() Attribute percentdir not defined")) << out.text();
    EXPECT_FALSE(out.has("Attribute time not defined")) << out.text();
    // getdp gives 0 for a null element.
    EXPECT_EQ(sessionprogress::getdp(xml_messagep(), sp::pa_percentnew, 100), 0);
}

TEST(SessionProgressRead, FileNameEntities) {
    struct row {
        const char* name;
        const char* stored;  // escaped form as it stands in the element
        const char* read;
    };
    const row rows[] = {
        {"predefined", "a&amp;b", "a&b"},
        {"several", "&lt;x&gt; &quot;q&quot; &apos;", "<x> \"q\" '"},
        {"numeric", "&#65;&#x42;", "AB"},
        {"lone ampersand kept", "a&b", "a&b"},
        {"invalid entity", "a&zz;b", "a?b"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        xml_messagep x = sessionprogress().genxml(0, 0, ustring());
        // enterraw stores the text as it stands, so the reader sees the raw entity.
        x->enterraw(ustring("filename"), ustring(r.stored));
        int utime = 0;
        double bytes = 0;
        ustring file;
        // Standard error is captured so warnings about bad entities do not clutter the test
        // output.
        testing::internal::CaptureStderr();
        sessionprogress p(x, utime, bytes, file);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(str(file), r.read);
    }
}

TEST(SessionProgressRead, WhatIsWrittenReadsBackAndWritesTheSameText) {
    struct row {
        const char* name;
        double processed;
        double reduced;
        const char* kbytes;
        const char* percent;
        double readprocessed;
        double readreduced;
        bool exact;  // the first text is written again unchanged
    };
    // Worked row: 3000 bytes print as "3" kilobytes and 750 of them as 25%. Reading back gives 3 ×
    // 1024 = 3072 bytes and 25% of that, 768. The second write therefore differs from the first.
    const row rows[] = {
        {"whole kilobytes", 2048, 1024, "2", "50.0000", 2048, 1024, true},
        {"rounded to the printed kilobytes", 3000, 750, "3", "25.0000", 3072, 768, false},
        {"zero total", 0, 0, "0", "0.0000", 0, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sessionprogress p;
        p.stats_processed = r.processed;
        p.stats_reducedbytes = r.reduced;
        xml_messagep x = p.genxml(3, 100, ustring("f"));
        EXPECT_EQ(attr(x->children[0], "kbytes"), r.kbytes);
        EXPECT_EQ(attr(x->children[0], "percentreduced"), r.percent);
        int utime = 0;
        double bytes = 0;
        ustring file;
        sessionprogress back(x, utime, bytes, file);
        EXPECT_EQ(back.stats_processed, r.readprocessed);
        EXPECT_EQ(back.stats_reducedbytes, r.readreduced);
        // The values just read are passed back in, so the time, bytes and file name round-trip
        // too.
        xml_messagep again = back.genxml(utime, bytes, file);
        if (r.exact) {
            EXPECT_EQ(str(again->simage("", false)), str(x->simage("", false)));
        }
        // Once rounded to whole kilobytes, a record reads and writes back
        // unchanged.
        sessionprogress third(again, utime, bytes, file);
        EXPECT_EQ(str(third.genxml(utime, bytes, file)->simage("", false)), str(again->simage("", false)));
    }

    // A whole record, terminated and snapupid included.
    const sessionprogress f = filled();
    xml_messagep x = f.genxml(8, 16384, ustring("a&b"));
    int utime = 0;
    double bytes = 0;
    ustring file;
    sessionprogress back(x, utime, bytes, file);
    EXPECT_EQ(back.terminated, 3);
    EXPECT_EQ(back.snapupid, 77);
    EXPECT_EQ(back.vmsize, 5000);
    EXPECT_EQ(back.cputime, 9);
    // Every part of the filled record is an exact percentage of whole kilobytes, so the second
    // write matches the first byte for byte.
    EXPECT_EQ(str(back.genxml(utime, bytes, file)->simage("", false)), str(x->simage("", false)));
}

// ---- sums -----------------------------------------------------------------------

TEST(SessionProgressSum, SumsTheTotalsAndZeroesTheRest) {
    sessionprogress a = filled();
    a.stats_skipped = 1;
    a.stats_hardlink = 2;
    a.stats_totalwait = 3;
    a.stats_msgcount = 4;
    a.stats_dircount = 5;
    sessionprogress b = filled();
    b.terminated = 1;
    b.snapupid = 2;
    b.vmsize = 3;
    b.cputime = 4;

    // Each summed counter doubles, for example processed 10240 + 10240 = 20480. The skipped,
    // hardlink, totalwait and msgcount values come from a alone (1, 2, 3 and 4). dircount and the
    // four per-process values come out as 0.
    const sessionprogress s = a + b;
    EXPECT_TRUE(s.stats_loaded);
    EXPECT_EQ(s.stats_processed, 20480);
    EXPECT_EQ(s.stats_bytes_sent, 8192);
    EXPECT_EQ(s.stats_filecount, 24);
    EXPECT_EQ(s.stats_uptime, 60);
    EXPECT_EQ(s.stats_dirbytes, 81.92);
    EXPECT_EQ(s.stats_skipped, 1);
    EXPECT_EQ(s.stats_hardlink, 2);
    EXPECT_EQ(s.stats_totalwait, 3);
    EXPECT_EQ(s.stats_msgcount, 4);
    EXPECT_EQ(s.stats_dircount, 0);
    EXPECT_EQ(s.terminated, 0);
    EXPECT_EQ(s.snapupid, 0);
    EXPECT_EQ(s.vmsize, 0);
    EXPECT_EQ(s.cputime, 0);

    // Subtracting a record from itself zeroes every listed counter and still marks the result as
    // loaded.
    const sessionprogress d = a - a;
    EXPECT_TRUE(d.stats_loaded);
    for (double v : {d.stats_uptime, d.stats_bytes_sent, d.stats_processed, d.stats_filecount, d.stats_modifiedcount,
                     d.stats_new_bytes, d.stats_ctrlbytes, d.stats_skipped, d.stats_hardlink, d.stats_reducedbytes,
                     d.stats_hashcachebytes, d.stats_filecachebytes, d.stats_ispresentbytes, d.stats_atombytes,
                     d.stats_compbytes, d.stats_dirbytes, d.stats_totalwait, d.stats_msgcount})
        EXPECT_EQ(v, 0);

    sessionprogress c = filled();
    // += zeroes the same per-process values as the binary +.
    c += b;
    EXPECT_EQ(c.stats_processed, 20480);
    EXPECT_EQ(c.terminated, 0);
    EXPECT_EQ(c.snapupid, 0);
    EXPECT_EQ(c.vmsize, 0);
    EXPECT_EQ(c.cputime, 0);
}

TEST(SessionProgressSum, ASumFromANewRecordCountsOneByteMoreThanItsParts) {
    sessionprogress total;
    sessionprogress one;
    one.stats_processed = 1024;
    sessionprogress two;
    two.stats_processed = 2048;
    total += one;
    total += two;
    // The new record starts at 1 processed byte, so 1 + 1024 + 2048 = 3073, which still prints as
    // 3 kilobytes.
    EXPECT_EQ(total.stats_processed, 3073);
    EXPECT_EQ(attr(total.genxml(0, 0, ustring())->children[0], "kbytes"), "3");
    // Replacing one record's contribution keeps the running sum exact.
    sessionprogress newer;
    newer.stats_processed = 4096;
    // 3073 - 1024 + 4096 = 6145: the extra starting byte stays in the running sum.
    total = total - one + newer;
    EXPECT_EQ(total.stats_processed, 6145);
}

// ---- names ----------------------------------------------------------------------

TEST(SessionProgressNames, ImagesAndValues) {
    EXPECT_EQ(str(sp::pattr_image(sp::pa_snapctime)), "snapctime");
    EXPECT_EQ(str(sp::pattr_image(sp::pa_end_of_enum)), "end_of_enum");
    EXPECT_EQ(sp::pattr_value(ustring("percentdir")), 21);
    // An unknown name and the empty name both map to pa_none.
    EXPECT_EQ(sp::pattr_value(ustring("nosuchname")), sp::pa_none);
    EXPECT_EQ(sp::pattr_value(ustring("")), sp::pa_none);
    EXPECT_TRUE(sp::pattr_image_mapping_initialized);
    // Every value from pa_none to pa_end_of_enum maps to a name and back to the same value.
    for (int v = sp::pa_none; v <= sp::pa_end_of_enum; ++v)
        EXPECT_EQ(sp::pattr_value(sp::pattr_image(static_cast<sp::pattr>(v))), v) << v;
}

TEST(SessionProgressNames, OutOfRangeIsUnassignedWithATraceLine) {
    notracelog none;
    for (int v : {30, 31}) {
        testing::internal::CaptureStderr();
        // Values 30 and 31 give the name "unassigned" and write one line to standard error.
        const ustring img = sp::pattr_image(static_cast<sp::pattr>(v));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(str(img), "unassigned");
        EXPECT_EQ(err, "sessionprogress::pattr_image() value " + std::to_string(v) + " out of range\n");
    }
}
