// ctest-label: threads
// The content of an earlier backup through the engine's list mode: what the
// engine gets (arguments and the private flag file, gone afterwards), which
// pieces of a listing belong to the target, and a failed listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/rman2/pntar_history_bed.h"
#include "rman2/pnoracle_assist.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

namespace {

ctl_messagep workorder_with_ticket(const char* t) {
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::snapup)));
    if (t != nullptr) m->enterticket(ustring(t));
    return m;
}

// Turns a stringlist into a std::vector of std::string so gtest can compare it with a braced list
// and print both sides when they differ; the index is cast because of the container's own size and
// index types.
std::vector<std::string> items(const stringlist& list) {
    std::vector<std::string> v;
    for (int i = 0; i < static_cast<int>(list.size()); ++i) v.push_back(list[static_cast<size_t>(i)].tostr());
    return v;
}

// The engine's answer in these tests. For target ORCL, only directories on the second level match,
// and letter case is ignored. So 19/orcl gives p1 and p2, and 11g/Orcl gives p3. 19/OTHER/x1 is
// left out, and the <deeper> child does not lengthen p3's path. The root has two children, 19 and
// 11g, which the by-label test counts.
const char listing[] =
    "<list>"
    "<dir name=\"19\">"
    "<dir name=\"OTHER\"><file name=\"x1\"/></dir>"
    "<dir name=\"orcl\"><file name=\"p1\"/><file name=\"p2\"/></dir>"
    "</dir>"
    "<dir name=\"11g\"><dir name=\"Orcl\"><file name=\"p3\"><deeper name=\"no\"/></file></dir></dir>"
    "</list>";

// The bed gives the engine's answer, records each run's arguments and flag file, and shows the bin
// and var directories. out holds what the code under test prints.
class Listing : public ::testing::Test {
protected:
    pntar_history_bed bed;
    outcapture out;
};

// pieces and labels already hold one entry each. The call appends after them, and each new piece
// gets the label passed in ("7"). err keeps its old text on success.
TEST_F(Listing, CollectsTargetsPiecesWithTheirLabel) {
    bed.answer(listing);
    stringlist pieces, labels;
    pieces.push_back(ustring("kept"));
    labels.push_back(ustring("1"));
    ustring err("none");
    ASSERT_TRUE(snapup_check_content(runflags, workorder_with_ticket("<session-ticket id=\"5\"/>"), ustring("ORCL"),
                                     ustring("7"), pieces, labels, err));
    EXPECT_EQ(items(pieces), (std::vector<std::string>{"kept", "19/orcl/p1", "19/orcl/p2", "11g/Orcl/p3"}));
    EXPECT_EQ(items(labels), (std::vector<std::string>{"1", "7", "7", "7"}));
    EXPECT_EQ(std::string(err.tostr()), "none");

    const auto recs = bed.records();
    // One record per engine run. The nine arguments are the program path, seven options and the
    // trailing --internal.
    ASSERT_EQ(recs.size(), 1u);
    const auto argv = recs[0].all("argv");
    ASSERT_EQ(argv.size(), 9u);
    // The interpreter shows the script path as argument 0.
    EXPECT_EQ(argv[0], "0 " + bed.bin() + "/pntar");
    EXPECT_EQ(argv[1], "1 --hfsaddr=\"10.0.0.5\"");
    EXPECT_EQ(argv[2], "2 --hfsport=\"27000\"");
    // The flag file's name varies, so only its prefix is checked. `3 --flagfile="` has 14
    // characters, and the var directory plus '/' brings the length to 15 + var size.
    EXPECT_EQ(argv[3].substr(0, 15 + bed.var().size()), "3 --flagfile=\"" + bed.var() + "/");
    EXPECT_EQ(argv[4], "4 --format=\"xml\"");
    EXPECT_EQ(argv[5], "5 --verbose=\"0\"");
    EXPECT_EQ(argv[6], "6 --labelnum=\"7\"");
    EXPECT_EQ(argv[7], "7 --list");
    EXPECT_EQ(argv[8], "8 --internal");
    // The flag file holds the credentials and is created readable and writable by its owner only.
    EXPECT_EQ(recs[0].get("flagmode"), "600");
    EXPECT_EQ(recs[0].all("flag"),
              (std::vector<std::string>{"--id=\"backup@site\"", "--ap=\"s3cret pass#1\"", "--path=\"/site/backup\"",
                                        "--sessionticket=\"@PHNlc3Npb24tdGlja2V0IGlkPSI1Ii8+\"",
                                        "--worktickethash=\"0123456789abcdef0123456789abcdef01234567\"", ""}));
    // The flag file is removed once the run ends.
    EXPECT_TRUE(bed.var_files().empty());
}

// With no address and no work ticket hash, the --hfsaddr argument and the hash flag drop out. The
// by-label form replaces --labelnum with --label. That gives 8 arguments: path, hfsport, flagfile,
// format, verbose, label, list, internal.
TEST_F(Listing, WithoutTicketOrAddressAndByLabel) {
    runflags.hfsaddr = ustring();
    runflags.worktickethash = ustring();
    bed.answer(listing);
    xml_messagep list;
    // Returns the parsed listing itself: root command "list" with its two top-level children.
    ASSERT_TRUE(get_snapup_list(runflags, workorder_with_ticket(nullptr), ustring("Weekly"), list, false));
    ASSERT_FALSE(list.isnull());
    EXPECT_EQ(std::string(list->getcommand().tostr()), "list");
    EXPECT_EQ(list->children.size(), 2u);
    const auto recs = bed.records();
    ASSERT_EQ(recs.size(), 1u);
    const auto argv = recs[0].all("argv");
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[1], "1 --hfsport=\"27000\"");
    EXPECT_EQ(argv[5], "5 --label=\"Weekly\"");
    EXPECT_EQ(recs[0].all("flag"), (std::vector<std::string>{"--id=\"backup@site\"", "--ap=\"s3cret pass#1\"",
                                                              "--path=\"/site/backup\"", "--sessionticket=\"@\"", ""}));
}

// The engine writes a full listing yet reports an error and exits 2. The call returns false, sets
// err, adds no piece, prints the error output and still removes the flag file.
TEST_F(Listing, FailedRunYieldsNothingEvenWithAListing) {
    bed.answer(listing);
    bed.error_output("no such label");
    bed.exit_status(2);
    stringlist pieces, labels;
    ustring err;
    EXPECT_FALSE(snapup_check_content(runflags, workorder_with_ticket(nullptr), ustring("ORCL"), ustring("7"),
                                      pieces, labels, err));
    EXPECT_EQ(std::string(err.tostr()), "Unable to browse snapup");
    EXPECT_EQ(pieces.size(), 0);
    EXPECT_EQ(labels.size(), 0);
    EXPECT_TRUE(out.has("Error browsing browse_snapup\nno such label\n\n\n")) << out.text();
    EXPECT_TRUE(bed.var_files().empty());

    // No engine at all: the same.
    runflags.bindir = ustring(bed.var().c_str());
    err = ustring();
    EXPECT_FALSE(snapup_check_content(runflags, workorder_with_ticket(nullptr), ustring("ORCL"), ustring("7"),
                                      pieces, labels, err));
    EXPECT_EQ(std::string(err.tostr()), "Unable to browse snapup");
    EXPECT_TRUE(bed.var_files().empty());
}

// With this trace setting on, the command line is traced only up to the flag file's name. No value
// taken from the flag file, the password among them, shows in the trace.
TEST_F(Listing, TracesMaskedCommandLineAndPieces) {
    xflagscope x14(14, 0x8000);
    tracecapture trace;
    bed.answer(listing);
    stringlist pieces, labels;
    ustring err;
    ASSERT_TRUE(snapup_check_content(runflags, workorder_with_ticket(nullptr), ustring("orcl"), ustring("7"),
                                     pieces, labels, err));
    EXPECT_TRUE(trace.has("pnOracle_assist::browse_snapup calling run_and_wait with " + bed.bin() +
                          "/pntar:pntar --hfsaddr=\"10.0.0.5\" --hfsport=\"27000\" --flagfile=\""))
        << trace.text();
    EXPECT_TRUE(trace.has("Spawning list pntar\n"));
    EXPECT_TRUE(trace.has("snapup_check_content::Full Bkup piece name is 11g/Orcl/p3\n"));
    EXPECT_FALSE(trace.has("s3cret"));
}

// Calls collect_snapup_pieces directly with target ORCL and label 5. The database must sit on the
// second level: "ORCL" at the root does not match. A directory with no pieces does not count as
// found. A trailing '/' in a directory name ("b/") gives "b/ORCL/p" without a doubled slash.
TEST(ListingContent, PiecesOfTheTargetOnly) {
    const struct {
        const char* name;
        const char* doc;
        bool found;
        std::vector<std::string> pieces;
    } cases[] = {
        {"empty root", "<list/>", false, {}},
        {"no such database", "<list><d name=\"19\"><d name=\"PROD\"><f name=\"p\"/></d></d></list>", false, {}},
        {"database without pieces", "<list><d name=\"19\"><d name=\"orcl\"/></d></list>", false, {}},
        {"one empty, one full",
         "<list><d name=\"a\"><d name=\"ORCL\"/></d><d name=\"b/\"><d name=\"ORCL\"><f name=\"p\"/></d></d></list>",
         true, {"b/ORCL/p"}},
        {"database on the first level only", "<list><d name=\"ORCL\"><f name=\"p\"/></d></list>", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const xml_messagep doc(new xml_message(ustring(c.doc), true, true, true, false));
        stringlist pieces, labels;
        EXPECT_EQ(collect_snapup_pieces(doc, ustring("ORCL"), ustring("5"), pieces, labels), c.found);
        EXPECT_EQ(items(pieces), c.pieces);
        // Each collected piece gets exactly one label, so the two lists stay the same length.
        EXPECT_EQ(labels.size(), pieces.size());
    }
}

}  // namespace
