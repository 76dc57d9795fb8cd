// Backup view: building the view and its entries, refusing incomplete ones
// and separators in saveas, reading entries and attributes back, parsing
// from text and file; volume names escaped and restored.
#include "pnclient/snapview_xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

// Empty strings, -1 and false set no attribute, as the bare-view test below shows: its image is a
// lone <view /> and get_attrs writes none of its outputs.
snapview_xml bare() { return snapview_xml(ustring(""), -1, ustring(""), ustring(""), false); }

// Returns the attribute's text, or the marker <absent> when the entry does not define it, so a
// check can tell an unset attribute from one holding an empty string.
std::string attr(const xml_messagep& x, const char* name) {
    if (!x->defined(ustring(name))) return "<absent>";
    return str(x->getstring(ustring(name)));
}

}  // namespace

// ---- building ----------------------------------------------------------------------

TEST(SnapviewBuild, BareViewHasNoAttributesAndNoEntries) {
    snapview_xml v = bare();
    EXPECT_TRUE(v.valid());
    EXPECT_EQ(v.entry_count(), 0);
    // With nothing set and no entries, the single-line image is a self-closed element with no
    // attributes.
    EXPECT_EQ(str(v.simage(ustring(""), false)), "<view />");
}

TEST(SnapviewBuild, AttributesPresentOnlyWhenSetAndReadBack) {
    // An expires of 0 counts as set, unlike the -1 that bare() passes, and the & in the account
    // name must come back exactly as given.
    snapview_xml v(ustring("acct&1"), 0, ustring("srv"), ustring("lbl"), true);
    ustring acnt, server, label;
    // Starts at -5 so that a get_attrs which skipped expires would fail the check for 0 below.
    int expires = -5;
    bool mixed = false;
    v.get_attrs(acnt, expires, server, label, mixed);
    EXPECT_EQ(str(acnt), "acct&1");
    EXPECT_EQ(expires, 0);
    EXPECT_EQ(str(server), "srv");
    EXPECT_EQ(str(label), "lbl");
    EXPECT_TRUE(mixed);

    // Absent attributes leave the outputs alone.
    ustring keep("keep");
    int keepexp = 7;
    bool keepmixed = true;
    // One string serves as three outputs; none is written, so it keeps its text, and the int and
    // bool keep their values too.
    bare().get_attrs(keep, keepexp, keep, keep, keepmixed);
    EXPECT_EQ(str(keep), "keep");
    EXPECT_EQ(keepexp, 7);
    EXPECT_TRUE(keepmixed);
}

TEST(SnapviewBuild, FileEntryWrittenAndReadBack) {
    snapview_xml v = bare();
    // An empty hextime and an empty saveas are left out of the entry, as the <absent> checks show,
    // while internal false is still written.
    ASSERT_TRUE(v.add_entry(true, ustring("a"), 5, ustring(""), ustring("f"), false, ustring("")));
    const xml_messagep e = v.get_entry(0);
    ASSERT_FALSE(e.isnull());
    EXPECT_EQ(str(e->getcommand()), "file");
    EXPECT_EQ(attr(e, "acnt"), "a");
    // Numbers are stored as attribute text, so labelnum 5 reads back as "5".
    EXPECT_EQ(attr(e, "labelnum"), "5");
    EXPECT_EQ(attr(e, "fullname"), "f");
    EXPECT_EQ(attr(e, "internal"), "false");
    EXPECT_EQ(attr(e, "hextime"), "<absent>");
    EXPECT_EQ(attr(e, "saveas"), "<absent>");

    // A dir entry, given by the false first argument, with characters in the account that need
    // escaping and every optional attribute set.
    ASSERT_TRUE(v.add_entry(false, ustring("b<&>"), 0, ustring("5f3a"), ustring("/vol/x"), true, ustring("n")));
    bool isfile = true, internal = false;
    ustring acnt, hextime, fullname, saveas;
    int labelnum = -1;
    // This overload returns all eight fields by reference; isfile starts true and internal false,
    // so a value left over from before would fail the checks.
    ASSERT_TRUE(v.get_entry(1, isfile, acnt, labelnum, hextime, fullname, internal, saveas));
    EXPECT_FALSE(isfile);
    EXPECT_EQ(str(acnt), "b<&>");
    EXPECT_EQ(labelnum, 0);
    EXPECT_EQ(str(hextime), "5f3a");
    EXPECT_EQ(str(fullname), "/vol/x");
    EXPECT_TRUE(internal);
    EXPECT_EQ(str(saveas), "n");
    EXPECT_EQ(v.entry_count(), 2);
}

TEST(SnapviewBuild, IncompleteOrBadEntriesAddNothing) {
    struct row {
        const char* name;
        const char* acnt;
        int labelnum;
        const char* fullname;
        const char* saveas;
        bool reports;
    };
    // Each row breaks one rule. Only the saveas rows, whose text holds a slash or backslash, are
    // reported in the output; the others fail silently.
    const std::vector<row> rows = {
        {"empty account", "", 1, "f", "", false},
        {"negative label", "a", -1, "f", "", false},
        {"empty full name", "a", 1, "", "", false},
        {"saveas with slash", "a", 1, "f", "x/y", true},
        {"saveas with backslash", "a", 1, "f", "x\\y", true},
    };
    for (const row& r : rows) {
        // A fresh capture for each row, so a report from one row cannot satisfy the check of the
        // next.
        outcapture out;
        snapview_xml v = bare();
        EXPECT_FALSE(v.add_entry(true, ustring(r.acnt), r.labelnum, ustring(""), ustring(r.fullname), false,
                                 ustring(r.saveas)))
            << r.name;
        EXPECT_EQ(v.entry_count(), 0) << r.name;
        EXPECT_EQ(out.has("Invalid value for saveas '"), r.reports) << r.name;
    }
}

TEST(SnapviewBuild, EmptyViewRefusesEverything) {
    // The braces pick the one-argument constructor. Empty text gives no element, so the view is
    // invalid and every call below refuses.
    snapview_xml v{ustring("")};
    EXPECT_FALSE(v.valid());
    // An invalid view reports -1 entries, which tells it apart from the 0 of a valid view that has
    // no entries.
    EXPECT_EQ(v.entry_count(), -1);
    EXPECT_TRUE(v.get_xmlp().isnull());
    EXPECT_FALSE(v.add_entry(true, ustring("a"), 1, ustring(""), ustring("f"), false, ustring("")));
    EXPECT_FALSE(v.add_entry(ustring("<file acnt=\"a\"/>")));
    EXPECT_EQ(str(v.simage(ustring(""), false)), "");
    EXPECT_TRUE(v.fimage(ustring(""), false).isnull());
    bool isfile = false, internal = false;
    ustring s;
    int n = 0;
    // The same string s serves as account, hextime and full name. This seven-argument overload has
    // no saveas output.
    EXPECT_FALSE(v.get_entry(0, isfile, s, n, s, s, internal));
}

// Valid indices run from 0 to entry_count() - 1, so -1 and entry_count() both refuse while 0
// succeeds.
TEST(SnapviewBuild, EntryIndexOutOfRange) {
    snapview_xml v = bare();
    v.add_entry(true, ustring("a"), 1, ustring(""), ustring("f"), false, ustring(""));
    bool isfile = false, internal = false;
    ustring s;
    int n = 0;
    EXPECT_FALSE(v.get_entry(-1, isfile, s, n, s, s, internal));
    EXPECT_FALSE(v.get_entry(v.entry_count(), isfile, s, n, s, s, internal));
    EXPECT_TRUE(v.get_entry(0, isfile, s, n, s, s, internal));
}

// ---- reading ------------------------------------------------------------------------

TEST(SnapviewRead, ParsedViewAndEntryVerdicts) {
    outcapture out;
    // A capital VIEW root and internal="TRUE" are both accepted, and &amp; in fullname is decoded.
    // Entries 1 to 3 each lack or break one field.
    snapview_xml v(ustring("<VIEW saveacnt=\"x\"><file acnt=\"a\" labelnum=\"2\" fullname=\"f&amp;g\" internal=\"TRUE\"/>"
                           "<dir labelnum=\"3\" fullname=\"d\"/>"
                           "<file acnt=\"a\" fullname=\"f\"/>"
                           "<file acnt=\"a\" labelnum=\"1\" fullname=\"f\" saveas=\"p/q\"/></VIEW>"));
    EXPECT_TRUE(out.has("Done PARSING xmlfile"));
    ASSERT_TRUE(v.valid());
    ASSERT_EQ(v.entry_count(), 4);
    bool isfile = false, internal = false;
    // acnt and hextime start as "unset" to show which outputs a failed or partial read leaves
    // untouched.
    ustring acnt("unset"), hextime("unset"), fullname, saveas;
    int labelnum = 0;
    EXPECT_TRUE(v.get_entry(0, isfile, acnt, labelnum, hextime, fullname, internal, saveas));
    EXPECT_TRUE(isfile);
    EXPECT_TRUE(internal);
    EXPECT_EQ(str(fullname), "f&g");
    // The entry has no hextime, so the output keeps its old text rather than being cleared.
    EXPECT_EQ(str(hextime), "unset");
    acnt = ustring("unset");
    // Entry 1 has no acnt. The read fails, yet it still sets isfile and labelnum, while acnt keeps
    // its old value.
    EXPECT_FALSE(v.get_entry(1, isfile, acnt, labelnum, hextime, fullname, internal, saveas)) << "no account";
    EXPECT_FALSE(isfile);
    EXPECT_EQ(str(acnt), "unset");
    EXPECT_EQ(labelnum, 3);
    // Entry 2 lacks labelnum, so the read fails.
    EXPECT_FALSE(v.get_entry(2, isfile, acnt, labelnum, hextime, fullname, internal, saveas)) << "no label";
    out.clear();
    // Entry 3 is complete, but its saveas holds a slash. The read reports and refuses it, just as
    // add_entry refuses one when building.
    EXPECT_FALSE(v.get_entry(3, isfile, acnt, labelnum, hextime, fullname, internal, saveas)) << "bad saveas";
    EXPECT_TRUE(out.has("Invalid value for saveas 'p/q', it may not contain dirseps"));
}

TEST(SnapviewRead, TextThatDoesNotParseIsNotValid) {
    // The first element's start tag is never closed, so the text fails to parse and the view
    // counts as invalid with -1 entries.
    snapview_xml v(ustring("<view><file acnt=\"a\"</view>"));
    EXPECT_FALSE(v.valid());
    EXPECT_EQ(v.entry_count(), -1);
}

TEST(SnapviewRead, FileNameIsReadAsAView) {
    scratchdir dir;
    snapview_xml made(ustring("acc"), 3, ustring(""), ustring(""), false);
    made.add_entry(false, ustring("a"), 4, ustring("ff"), ustring("d"), true, ustring("s"));
    // The file holds an image made with other arguments than the comparison below uses. The
    // single-line images must still match after the file is read back.
    dir.put("view.xml", str(made.simage(ustring("\n"), true)));
    outcapture out;
    // A single argument naming an existing file is read from that file; the log line shows the
    // parser ran.
    snapview_xml v(dir.upath("view.xml"));
    EXPECT_TRUE(out.has("Done PARSING xmlfile"));
    ASSERT_TRUE(v.valid());
    EXPECT_EQ(str(v.simage(ustring(""), false)), str(made.simage(ustring(""), false)));

    // A name with no file behind it yields an invalid view rather than an exception.
    snapview_xml missing(dir.upath("absent.xml"));
    EXPECT_FALSE(missing.valid());
}

TEST(SnapviewRead, EntryFromTextIsAppendedWhetherOrNotItParses) {
    snapview_xml v = bare();
    EXPECT_TRUE(v.add_entry(ustring("<file acnt=\"a\" labelnum=\"1\" fullname=\"f\"/>")));
    // A text entry is appended as given, so even a fragment that does not parse is counted.
    // get_entry then refuses it at index 1.
    EXPECT_TRUE(v.add_entry(ustring("<file acnt=")));
    ASSERT_EQ(v.entry_count(), 2);
    bool isfile = false, internal = false;
    ustring s;
    int n = 0;
    EXPECT_TRUE(v.get_entry(0, isfile, s, n, s, s, internal));
    EXPECT_FALSE(v.get_entry(1, isfile, s, n, s, s, internal));
}

TEST(SnapviewRead, DumpOfEmptyViewUnderTheSwitch) {
    // Keeps the global switch so it can be restored once the trace capture has ended.
    const int was = debug::xflag[14];
    // With this switch value, dump of a view that has no element writes the "nul xml element"
    // trace checked below.
    debug::xflag[14] = 0x10;
    {
        tracecapture trace;
        snapview_xml v{ustring("")};
        v.dump(ustring("note"));
        EXPECT_TRUE(trace.has("snapview_xml::dump('note') nul xml element"));
    }
    debug::xflag[14] = was;
}

// ---- volume names ------------------------------------------------------------------

TEST(VolumeNames, EntifyAndUnentify) {
    struct row {
        const char* in;
        const char* entified;
    };
    // A slash becomes _2F and an underscore becomes _5F, so the literal text _2F turns into _5F2F
    // and cannot be mistaken for a slash. Trailing slashes are dropped.
    for (const row& r : std::vector<row>{{"/vol/vol0/", "_2Fvol_2Fvol0"},
                                         {"/a_b", "_2Fa_5Fb"},
                                         {"a_2F", "a_5F2F"},
                                         {"", ""}}) {
        EXPECT_EQ(str(ndmp_entify_volume(ustring(r.in))), r.entified) << r.in;
    }
    // Literal slashes in the entified text are dropped, so /x_5Fy/ comes back as x_y.
    for (const row& r : std::vector<row>{{"/a_b", "_2Fa_5Fb"}, {"x_y", "/x_5Fy/"}, {"a_2F", "a_5F2F"}})
        EXPECT_EQ(str(ndmp_unentify_volume(ustring(r.entified))), r.in) << r.entified;
    // Every entified name comes back, less its trailing slashes.
    for (const char* v : {"/vol/vol0/", "/a__b/_2F/c", "_5F", "/"}) {
        // Double underscores and a literal _2F must survive the round trip; only the trailing
        // slashes are lost.
        ustring back = ndmp_unentify_volume(ndmp_entify_volume(ustring(v)));
        EXPECT_EQ(str(back), str(ustring(v).strip(ustring::STRIP_TRAILING, '/'))) << v;
    }
}

TEST(VolumeNames, VolumePlusPath) {
    ustring volume, path;
    // The text before the first literal slash is the entified volume. The rest, with its leading
    // slash, is the path.
    ndmp_unentify_volume_plus_path(ustring("_2Fvol_2Fvol0/dir/file"), volume, path);
    EXPECT_EQ(str(volume), "/vol/vol0");
    EXPECT_EQ(str(path), "/dir/file");
    // The one-argument form returns the volume and the path joined, giving /a_b/x.
    EXPECT_EQ(str(ndmp_unentify_volume_plus_path(ustring("_2Fa_5Fb/x"))), "/a_b/x");
    // No path part: the path is empty.
    ndmp_unentify_volume_plus_path(ustring("_2Fvol"), volume, path);
    EXPECT_EQ(str(volume), "/vol");
    EXPECT_EQ(str(path), "");

    // The volume prefix is cut from the path and entified, and the remainder is kept as it is.
    EXPECT_EQ(str(ndmp_entify_volume_plus_path(ustring("/vol/vol0/dir/file"), ustring("/vol/vol0"))),
              "_2Fvol_2Fvol0/dir/file");
    tracecapture trace;
    // A path shorter than the volume comes back unchanged, and a trace records both values.
    EXPECT_EQ(str(ndmp_entify_volume_plus_path(ustring("/vol"), ustring("/vol/vol0"))), "/vol");
    EXPECT_TRUE(trace.has("restore path is shorter than volume path (path: /vol, volume /vol/vol0)")) << trace.text();
}
