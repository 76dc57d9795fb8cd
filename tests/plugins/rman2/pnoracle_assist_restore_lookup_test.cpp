// ctest-label: threads
// The restore's lookup of its control-file pieces through the stand-in
// browse engine: one listing request per target, the answer flattened
// (hidden files, the system-information tree and unknown elements left
// out) and one piece chosen per database directory by whole path elements;
// the engine's command line and work order; the engine stopped with a
// cancel, or killed when it does not end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "plugins/rman2/assist_engine_bed.h"
#include "rman2/pnoracle_assist_restore_lookup.h"
#include "support/casename.h"

namespace {

using namespace enginebed;
using S = std::vector<std::string>;

// Converts a stringlist into plain strings for gtest comparison and printing.
S list_of(const stringlist& l) {
    S out;
    for (int i = 0; i < l.size(); ++i) out.push_back(str(l[static_cast<size_t>(i)]));
    return out;
}

// The reverse: builds the stringlist arguments the code under test takes.
stringlist stringlist_of(const S& v) {
    stringlist out;
    for (const std::string& s : v) out.push_back(ustring(s.c_str()));
    return out;
}

// Reads the whole file. A missing file gives an empty string, which the work-order check treats as
// a failure.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test links pntar in the bin directory to the peer engine, so a spawn runs it. SetUp saves
// the two runflags fields it changes, and TearDown puts them back, so neither a value set here nor
// one set by a test carries into later tests.
class Lookup : public Bed {
protected:
    void SetUp() override {
        Bed::SetUp();
        saved_browse_wait = runflags.snapupbrowsetimeoutsecs;
        saved_encryption = runflags.turn_off_lookup_encryption;
        // The engine's answer is awaited: a bound a much slower machine
        // still meets (the wait ends when the answer comes).
        runflags.snapupbrowsetimeoutsecs = 120;
        runflags.turn_off_lookup_encryption = false;
        // Fails if the link already exists; the browse engine can only start through this link.
        ASSERT_EQ(symlink(PN_ENGINE_PEER_PATH, bin.path("pntar").c_str()), 0);
    }
    void TearDown() override {
        runflags.snapupbrowsetimeoutsecs = saved_browse_wait;
        runflags.turn_off_lookup_encryption = saved_encryption;
        Bed::TearDown();
    }
    // The engine's answer: the children of <listing>.
    void listing(const std::string& children) {
        std::ofstream(log.path("listing.xml")) << "<listing>" << children << "</listing>";
    }
    // The engine's steps, as it logged them.
    S engine_steps() {
        S out;
        std::ifstream in(log.path("engine.log"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Set when the fixture is built, before SetUp runs, and undone when it is destroyed.
    envscope answer{"PN_ENGINE_LISTING", log.path("listing.xml").c_str()};
    int saved_browse_wait = 0;
    bool saved_encryption = false;
};

// One listing per case; each starts a browse engine of its own, so the
// cases run apart.
struct choice_row {
    const char* name;
    std::string answer;
    S targets;
    S pieces;
    S files;  // every visible file, in answer order
};

// Function-local statics, so the rows exist whenever they are first used, including when
// INSTANTIATE_TEST_SUITE_P reads their count and names while the tests are registered.
const std::vector<choice_row>& choices() {
    // Holds one CONTROLFILE marker, one other piece and one file marked internal. The internal
    // file never appears in the visible files.
    static const std::string orcl = "<dir name=\"19\"><dir name=\"ORCL\">"
                                    "<file name=\"CONTROLFILE.ORCL.c-1234567890-20250106-1f\"/>"
                                    "<file name=\"ORCL_01c0pn_1_1\"/>"
                                    "<file name=\"hidden\" internal=\"1\"/>"
                                    "</dir></dir>";
    // Traces of the rows below. Row 2: target ORCL covers both 19/ORCL and 19/orcl, and only the
    // first in answer order is chosen. Row 3: the marker is matched in upper case only, so
    // controlfile. is no piece. Row 4: ORCL does not match inside ORCL2, because the comparison
    // uses whole path elements. Row 5: "19/orcl/" matches with version and trailing slash, and a
    // target may also name the piece. Row 6: the <link> element and its child are dropped, while
    // the <FILE> entry appears among the files.
    static const std::vector<choice_row> rows = {
        {"system information and hidden files left out",
         "<dir name=\".SYSTEM_INFO\"><file name=\"CONTROLFILE.X.c-1-20250101-00\"/></dir>" + orcl,
         {"ORCL"},
         {"19/ORCL/CONTROLFILE.ORCL.c-1234567890-20250106-1f"},
         {"19/ORCL/CONTROLFILE.ORCL.c-1234567890-20250106-1f", "19/ORCL/ORCL_01c0pn_1_1"}},
        {"one piece per database, case ignored; each target listed",
         "<dir name=\"19\"><dir name=\"ORCL\"><file name=\"CONTROLFILE.ORCL.c-1-20250106-00\"/></dir>"
         "<dir name=\"orcl\"><file name=\"CONTROLFILE.ORCL.c-1-20250107-00\"/></dir>"
         "<dir name=\"PROD\"><file name=\"CONTROLFILE.PROD.c-2-20250106-00\"/></dir></dir>",
         {"ORCL", "PROD"},
         {"19/ORCL/CONTROLFILE.ORCL.c-1-20250106-00", "19/PROD/CONTROLFILE.PROD.c-2-20250106-00"},
         {"19/ORCL/CONTROLFILE.ORCL.c-1-20250106-00", "19/orcl/CONTROLFILE.ORCL.c-1-20250107-00",
          "19/PROD/CONTROLFILE.PROD.c-2-20250106-00"}},
        {"lower-case marker is no piece",
         "<dir name=\"ORCL\"><file name=\"controlfile.ORCL.c-1-20250106-00\"/></dir>",
         {"ORCL"},
         {},
         {"ORCL/controlfile.ORCL.c-1-20250106-00"}},
        {"ORCL does not take ORCL2",
         "<dir name=\"19\"><dir name=\"ORCL2\"><file name=\"CONTROLFILE.ORCL2.c-1-20250106-00\"/></dir></dir>",
         {"ORCL"},
         {},
         {"19/ORCL2/CONTROLFILE.ORCL2.c-1-20250106-00"}},
        {"version and SID, or the piece itself, as the target",
         "<dir name=\"19\"><dir name=\"ORCL\"><file name=\"CONTROLFILE.ORCL.c-1-20250106-00\"/></dir>"
         "<dir name=\"PROD\"><file name=\"CONTROLFILE.PROD.c-2-20250106-00\"/></dir></dir>",
         {"19/orcl/", "PROD/CONTROLFILE.PROD.c-2-20250106-00"},
         {"19/ORCL/CONTROLFILE.ORCL.c-1-20250106-00", "19/PROD/CONTROLFILE.PROD.c-2-20250106-00"},
         {"19/ORCL/CONTROLFILE.ORCL.c-1-20250106-00", "19/PROD/CONTROLFILE.PROD.c-2-20250106-00"}},
        {"unknown elements left out with their children",
         "<link name=\"ORCL\"><file name=\"CONTROLFILE.ORCL.c-1-20250106-00\"/></link>"
         "<FILE name=\"CONTROLFILE.ORCL.c-1-20250108-00\"/>",
         {"ORCL"},
         {},  // no directory: only a target that names the piece takes it
         {"CONTROLFILE.ORCL.c-1-20250108-00"}},
    };
    return rows;
}

class LookupChoice : public Lookup, public ::testing::WithParamInterface<size_t> {};

// The engine first receives the command loop. Then, for each target in turn, it receives a list
// request and sends its reply. Finally it receives a cancel. The logged steps are cut to the
// expected length, so later lines such as the exit do not matter; a log that is too short still
// fails.
TEST_P(LookupChoice, OnePiecePerDatabaseByWholePathElements) {
    const choice_row& r = choices()[GetParam()];
    listing(r.answer);
    pnoracle_assistp a = assist(T::restore);
    stringlist pieces;
    // Returns every visible file of all listings and fills pieces with the chosen ones.
    const stringlist files = a->expand_restore_targets(a->get_original_workorderp(), stringlist_of(r.targets), pieces);
    EXPECT_EQ(list_of(pieces), r.pieces) << r.name;
    EXPECT_EQ(list_of(files), r.files) << r.name;
    S want = {"recv perform_command_loop"};
    for (const std::string& t : r.targets) {
        want.push_back("recv list_snapup_contents " + t);
        want.push_back("sent list_snapup_contents");
    }
    want.push_back("recv cancel");
    S steps = engine_steps();
    steps.resize(std::min(steps.size(), want.size()));
    EXPECT_EQ(steps, want) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Lookup, LookupChoice, ::testing::Range<size_t>(0, choices().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(choices()[p.param].name);
                         });

// With no targets, each database directory gives its first CONTROLFILE. piece in input order;
// "datafile" is never chosen. The match checks below show that "xORCL" is no ORCL, and that a
// piece with no directory matches only a target equal to its whole name.
TEST_F(Lookup, ChoiceWithoutTargetsTakesEveryDatabase) {
    stringlist pieces;
    choose_restore_pieces(stringlist_of({"19/ORCL/CONTROLFILE.ORCL.a", "19/ORCL/CONTROLFILE.ORCL.b",
                                         "19/PROD/CONTROLFILE.PROD.c", "19/PROD/datafile"}),
                          stringlist(), pieces);
    EXPECT_EQ(list_of(pieces), (S{"19/ORCL/CONTROLFILE.ORCL.a", "19/PROD/CONTROLFILE.PROD.c"}));
    // A piece without directory belongs to a target that names it only.
    EXPECT_TRUE(restore_piece_matches(ustring("CONTROLFILE.ORCL.x"), stringlist_of({"CONTROLFILE.ORCL.x"})));
    EXPECT_FALSE(restore_piece_matches(ustring("CONTROLFILE.ORCL.x"), stringlist_of({"ORCL"})));
    EXPECT_FALSE(restore_piece_matches(ustring("xORCL/CONTROLFILE.ORCL.x"), stringlist_of({"ORCL"})));
}

// With the lookup's encryption and without it: each a browse engine run of
// its own, run apart.
class LookupEncryption : public Lookup, public ::testing::WithParamInterface<bool> {};

TEST_P(LookupEncryption, BrowseEngineCommandLineAndWorkOrder) {
    // plain turns the lookup's encryption off. The engine's order then gets encrypt=proprietary
    // after the job's own encrypt=aes256.
    const bool plain = GetParam();
    envscope args("PN_ENGINE_ARGS", log.path("args").c_str());
    envscope orders("PN_ENGINE_ORDERS", log.dir.c_str());
    // An empty answer: only the command line and the order the engine took are checked.
    listing("");
    runflags.turn_off_lookup_encryption = plain;
    ctl_messagep job = order(T::restore, 1002, "W1");
    workorder jobview(job);
    jobview.addflag(ustring("encrypt"), ustring("aes256"), 0, ustring(""));
    ortle::vector<ustring> targets;
    targets.push_back(ustring("ORCL"));
    // The job is given a target list, so the test can show that the engine's order carries none
    // while the job's order keeps it.
    jobview.set_list(workorder::targetlist, targets);
    job = jobview.create_workorder(job, false, workorder::mergetype::USE_MINE);
    // The browse engine's key is the job's key with "#browse_pntar" appended. It appears both as
    // the interface argument and in the log file's name.
    const std::string key = str(job->getkey()) + "#browse_pntar";
    pnoracle_assist a(table, runflags, job);
    stringlist pieces;
    a.expand_restore_targets(job, stringlist_of({"ORCL"}), pieces);

    const std::string vardir = var.dir;
    EXPECT_EQ(slurp(log.path("args")), "argv 0 " + bin.path("pntar") + "\n"
                                       "argv 1 --internal\n"
                                       "argv 2 --sysdir=\"" + vardir + "\"\n"
                                       "argv 3 --bindir=\"" + bin.dir + "\"\n"
                                       "argv 4 --vardir=\"" + vardir + "\"\n"
                                       "argv 5 --ctlcallport=\"" + std::to_string(ctlport) + "\"\n"
                                       "argv 6 --ctlinterface=\"" + key + "\"\n"
                                       "argv 7 --logfile=\"" + vardir +
                                           "/W1#browse_pntar-1002-Oracle_RMAN.log\"\n")
        << plain;
    // The order the engine took: its own key, the job's flags, no targets.
    const std::string text = slurp(log.path("W1.xml"));
    ASSERT_FALSE(text.empty()) << plain;
    // Parses the order the engine wrote to W1.xml back into a message, so its type, key, flags and
    // targets can be read.
    const ctl_messagep got(new ctl_message(xml_messagep(new xml_message(ustring(text.c_str()), true, false,
                                                                        false, false))));
    EXPECT_EQ(got->gettype().ty, T::perform_command_loop);
    EXPECT_EQ(str(got->getkey()), key);
    EXPECT_TRUE(targets_of(got).empty()) << plain;
    EXPECT_EQ(flags_of(got), plain ? (S{"encrypt=aes256", "encrypt=proprietary"}) : S{"encrypt=aes256"}) << plain;
    EXPECT_TRUE(out.has(plain ? "Turning off encryption for lookup pntars."
                              : "Encryption settings used for lookup pntars."));
    // The job's own order keeps its targets.
    EXPECT_EQ(targets_of(job), S{"ORCL"});
}

INSTANTIATE_TEST_SUITE_P(Lookup, LookupEncryption, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "plain" : "encrypted");
                         });

// With no targets, no engine is spawned and no manager is entered. stop_browse_pntar then returns
// -1, the same value it returns for the killed engine below.
TEST_F(Lookup, NoTargetsStartsNoEngine) {
    pnoracle_assistp a = assist(T::restore);
    stringlist pieces;
    EXPECT_TRUE(a->expand_restore_targets(a->get_original_workorderp(), stringlist(), pieces).isempty());
    EXPECT_TRUE(pieces.isempty());
    EXPECT_TRUE(engine_steps().empty());
    EXPECT_TRUE(table.mankeys().empty());
    EXPECT_EQ(a->stop_browse_pntar(), -1);
}

TEST_F(Lookup, EngineThatDoesNotEndIsKilledThenJoined) {
    // The engine stalls after the cancel far longer than the stop waits.
    const int stall_secs = 300;
    envscope stall("PN_ENGINE_LOOP_STALL", std::to_string(stall_secs).c_str());
    listing("<file name=\"CONTROLFILE.ORCL.c-1-20250106-00\"/>");
    pnoracle_assistp a = assist(T::restore);
    xml_messagev answer;
    // One listing request, answered with the single file.
    ASSERT_EQ(a->browse_snapup(a->get_original_workorderp(), ustring("ORCL"), answer), 1u);
    // The stop's wait for the engine's end is the point here: five times
    // this, 5 s.
    runflags.subprocesstimeoutsecs = 1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(a->stop_browse_pntar(), -1);
    // Killed, not waited for: the stall never ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(stall_secs));
    EXPECT_TRUE(out.has("Timeout on wait for sub-process"));
    const S steps = engine_steps();
    ASSERT_FALSE(steps.empty());
    // The engine got the cancel, but its log ends there: it was killed while stalled and never
    // logged an exit.
    EXPECT_EQ(steps.back(), "recv cancel");
}

TEST_F(Lookup, NoEngineNoAnswer) {
    runflags.subprocesstimeoutsecs = 1;
    runflags.snapupbrowsetimeoutsecs = 1;
    ::unlink(bin.path("pntar").c_str());
    pnoracle_assistp a = assist(T::restore);
    stringlist pieces;
    const stringlist files = a->expand_restore_targets(a->get_original_workorderp(), stringlist_of({"ORCL"}), pieces);
    EXPECT_TRUE(files.isempty());
    EXPECT_TRUE(pieces.isempty());
    EXPECT_TRUE(out.has("Timeout waiting on spawn for workorder W1#browse_pntar (pid:1002-Oracle RMAN)."))
        << out.text();
}

}  // namespace
