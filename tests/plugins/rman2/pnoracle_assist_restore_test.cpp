// ctest-label: threads
// The restore of one database through the stand-ins: rman (with the SBT
// library side of its channels) from the test bed's Oracle home, and the
// stand-in engine for every piece RMAN reads. The two phases' command files
// of each form, RMAN's end in each phase, the refusals before RMAN starts,
// the channel counts of the phases, and a cancel in phase 2.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peers/testbed.h"
#include "plugins/rman2/assist_engine_bed.h"
#include "plugins/rman2/short_polls.h"
#include "support/tracecapture.h"
#include "support/casename.h"

namespace {

using namespace enginebed;
using S = std::vector<std::string>;

// The default restore target: a control-file autobackup piece whose name holds the database id
// 1234567890 that phase 1's "set dbid" line is expected to carry.
const char piece_path[] = "19/ORCL/CONTROLFILE.ORCL.c-1234567890-20250106-1f";

// The option fields a restore reads or writes, put back at the end.
struct restore_options {
    // Members are initialised in declaration order, so this reference must stay first: every later
    // field reads its starting value through f. The copies are taken when the fixture is built,
    // before SetUp_options writes to runflags.
    pnoracle_config_flags& f = runflags;
    int channels = f.no_of_channels, pit = f.pit_mode, incarnation = f.incarnation, thread = f.thread_number;
    ustring pit_value = f.pit_value, until_tag = f.until_tag, until_scn = f.until_scn, format = f.channel_format,
            mml = f.mml_dir, home = f.oracle_home, orahome = f.orahome, user = f.storageapp_username,
            app = f.storageapp, restore_option = f.restore_option, recover_option = f.recover_option,
            mmlib = f.media_management_library, date_format = f.date_format, lang = f.lang_format;
    bool flashback = f.bFlashbackDB, corrupt = f.recover_corrupted_blocks,
         validate = f.recover_corrupted_blocks_validate, logical = f.run_validate_logical,
         only_cf = f.only_restore_controlfile, resetlogs = f.database_open_resetlogs, alt = f.alt_scn_match,
         catalog = f.use_recovery_catalog, preserve = f.preserve_tmp_files, rac = f.rac_cluster,
         debuginfo = f.debuginfo;
    // Writes each saved field back, so that a case's own changes (a form row's set, the four
    // channels of the cancel case) do not reach the next case.
    ~restore_options() {
        f.no_of_channels = channels;
        f.pit_mode = pit;
        f.incarnation = incarnation;
        f.thread_number = thread;
        f.pit_value = pit_value;
        f.until_tag = until_tag;
        f.until_scn = until_scn;
        f.channel_format = format;
        f.mml_dir = mml;
        f.oracle_home = home;
        f.orahome = orahome;
        f.storageapp_username = user;
        f.storageapp = app;
        f.restore_option = restore_option;
        f.recover_option = recover_option;
        f.media_management_library = mmlib;
        f.date_format = date_format;
        f.lang_format = lang;
        f.bFlashbackDB = flashback;
        f.recover_corrupted_blocks = corrupt;
        f.recover_corrupted_blocks_validate = validate;
        f.run_validate_logical = logical;
        f.only_restore_controlfile = only_cf;
        f.database_open_resetlogs = resetlogs;
        f.alt_scn_match = alt;
        f.use_recovery_catalog = catalog;
        f.preserve_tmp_files = preserve;
        f.rac_cluster = rac;
        f.debuginfo = debuginfo;
    }
};

// Lines of a recorded command file.
S lines_of(const std::string& text) {
    // Splits on '\n' only. A trailing newline adds no empty last line, because the loop stops once
    // from reaches the end. For example, "a\n\nb\n" gives {"a", "", "b"}, and empty text gives an
    // empty vector.
    S out;
    std::string::size_type from = 0;
    while (from < text.size()) {
        const std::string::size_type nl = text.find('\n', from);
        out.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    return out;
}

// Whole-line equality with no trimming, so a line that differs only by a space does not count.
bool has_line(const S& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// compare(0, n, prefix) looks only at the first n characters, so a line shorter than the prefix
// never matches. The spacing inside the prefix has to match the command file exactly.
int count_prefix(const S& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
}

class Restore : public Bed {
protected:
    // The base bed comes up first, because the symlink and the options use its directories.
    void SetUp() override {
        Bed::SetUp();
        // The engine the SBT library starts runs as the RMAN OS user: it
        // lives in the bed's tree, which that user can reach.
        ::unlink((ora.bin() + "/pntar").c_str());
        // The unlink runs first because symlink fails on an existing path. An earlier case's link
        // may still be there.
        ASSERT_EQ(symlink(PN_ENGINE_PEER_PATH, (ora.bin() + "/pntar").c_str()), 0);
        SetUp_options();
    }
    // The bed's options: a plain restore of two channels.
    void SetUp_options() {
        // Points every directory option at the bed's tree, and the Oracle user at the bed's user.
        runflags.bindir = ustring(ora.bin().c_str());
        runflags.vardir = ustring(ora.var().c_str());
        runflags.sysdir = ustring(ora.etc().c_str());
        runflags.oracle_home = ustring(ora.orahome().c_str());
        runflags.storageapp_username = ustring(ora.oracle_user().c_str());
        runflags.mml_dir = ustring(ora.bin().c_str());
        runflags.media_management_library = ustring("libobk_plenor64.so");
        runflags.channel_format = ustring("%d_%U");
        // Two channels for phase 2; phase 1 still allocates one, as the plain case checks.
        runflags.no_of_channels = 2;
        runflags.pit_mode = 0;
        runflags.pit_value = ustring();
        runflags.until_scn = ustring();
        runflags.until_tag = ustring();
        runflags.incarnation = 0;
        runflags.bFlashbackDB = false;
        runflags.recover_corrupted_blocks = false;
        runflags.recover_corrupted_blocks_validate = false;
        runflags.run_validate_logical = false;
        runflags.only_restore_controlfile = false;
        runflags.database_open_resetlogs = true;
        runflags.alt_scn_match = true;
        runflags.use_recovery_catalog = false;
        runflags.preserve_tmp_files = false;
        runflags.rac_cluster = false;
        runflags.nohistory = true;
        runflags.date_format = ustring();
        runflags.lang_format = ustring();
    }
    // The run record the assist's body makes for a restore target.
    pnoracle_info record(const char* target = piece_path) {
        // Builds the same info as the assist's body: job W1, client C1 and the hidden-RMAN process
        // id. The widpid is passed through sanify_string before the target is set.
        pnoracle_info info(runflags.bindir, runflags.vardir, runflags.sysdir, false);
        info.widpidcid(widtype(ustring("W1")), pidtype(pidtype::my_os, pidtype::oracle_rman_hidden),
                       cidtype(ustring("C1")));
        info.widpid = sanify_string(info.widpid);
        info.set_target(ustring(target));
        return info;
    }
    // The job on this thread.
    int restore(pnoracle_info& info) {
        // Kept in the member job, so TearDown closes its socket and frees it even when a check
        // fails midway.
        job = assist(T::restore);
        return job->assist_restore(info);
    }
    std::vector<peers::peer_record> rman_runs() {
        // Records in the order the bed holds them, role "rman" only. With a phase 2 there are
        // three: the environment test, phase 1 and phase 2.
        std::vector<peers::peer_record> found;
        for (const auto& r : ora.records())
            if (r.role == "rman") found.push_back(r);
        return found;
    }
    // The command file of RMAN run `i` (0: the environment test).
    S cmdfile(size_t i) {
        const auto runs = rman_runs();
        // A run index past the end gives a single placeholder line, so the checks that follow
        // report which run was missing.
        return i < runs.size() ? lines_of(runs[i].get("cmdfile")) : S{"<no run " + std::to_string(i) + ">"};
    }
    int engine_runs() {
        // A missing log opens as a failed stream, so the count is 0. Each line counts when it
        // starts with "recv " and contains "restore"; the bool adds 1 or 0.
        std::ifstream in(ora.var() + "/engine.log");
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.compare(0, 5, "recv ") == 0 &&
                                                                     line.find("restore") != std::string::npos;
        return n;
    }
    void TearDown() override {
        // The listener is closed before the job is released.
        if (!job.isnull()) job->close_socket();
        job.free();
        Bed::TearDown();
    }

    // Declared first of the fixture's own members, so it is destroyed last of them and writes the
    // options back after everything else has ended.
    restore_options keep_restore;
    peers::testbed ora;
    envscope peer_record{"PN_PEER_RECORD", ora.record_file().c_str()};
    envscope engine_log{"PN_ENGINE_LOG", (ora.var() + "/engine.log").c_str()};
    envscope libpath{"LD_LIBRARY_PATH", nullptr};
    envscope oracle_sid{"ORACLE_SID", nullptr};
    envscope dates{"NLS_DATE_FORMAT", nullptr};
    // Matches the 20250106 that phase 1's expected until-time line holds.
    envscope peer_date{"PN_PEER_DATE", "20250106"};
    pnoracle_assistp job;
    // The trace lines, switched on before any thread starts.
    tracecapture trace;
    short_polls polls;
};

TEST_F(Restore, PlainRestoreOfTwoChannels) {
    pnoracle_info info = record();
    // out is the captured output of the run, shown when the check fails.
    EXPECT_EQ(restore(info), 0) << out.text();
    const auto runs = rman_runs();
    // Three runs: the environment test, phase 1 and phase 2.
    ASSERT_EQ(runs.size(), 3u) << out.text();

    // Phase 1: the control file through one channel.
    const S one = cmdfile(1);
    EXPECT_EQ(one[0].compare(0, 2, "@@"), 0);
    EXPECT_TRUE(has_line(one, "set dbid=1234567890;"));
    EXPECT_TRUE(has_line(one, "restore controlfile from autobackup MAXSEQ=31 until time = "
                              "\"TO_DATE('20250106','YYYYMMDD')\";"));
    EXPECT_TRUE(has_line(one, "startup mount;"));
    // The run block closes on the second-to-last line, and "list backup;" after it gives the
    // listing that phase 2's SCN is taken from.
    EXPECT_EQ(one[one.size() - 2], "}");
    EXPECT_EQ(one.back(), "list backup;");
    EXPECT_EQ(count_prefix(one, "allocate channel"), 1);
    // Phase 1's send line has two spaces after "send", phase 2's has one. The prefixes keep that
    // difference.
    EXPECT_EQ(count_prefix(one, "send  channel 'c0'"), 1);

    // Phase 2: every channel, up to the SCN of phase 1's listing.
    const S two = cmdfile(2);
    EXPECT_EQ(count_prefix(two, "allocate channel"), 2);
    EXPECT_EQ(count_prefix(two, "send channel 'c"), 2);
    // 2600 is not an option; it comes from phase 1's listing.
    EXPECT_TRUE(has_line(two, "set until scn 2600;")) << runs[2].get("cmdfile");
    EXPECT_TRUE(has_line(two, "restore database;"));
    EXPECT_TRUE(has_line(two, "recover database;"));
    EXPECT_EQ(two[two.size() - 2], "}");
    EXPECT_EQ(two.back(), "alter database open resetlogs;");

    for (const auto& r : runs) EXPECT_EQ(r.get("exit"), "0");
    EXPECT_EQ(runs[1].all("channel"), S{"c0 done"});
    // Each channel of a phase reports done, in channel order.
    EXPECT_EQ(runs[2].all("channel"), (S{"c0 done", "c1 done"}));
    // One engine run per piece: the control file, then one per channel.
    EXPECT_EQ(engine_runs(), 3);
    // The two per-channel pieces of phase 2, named by their channel numbers c0 and c1.
    EXPECT_TRUE(out.has("target = 19/ORCL/ORCL_01c0pn_1_1"));
    EXPECT_TRUE(out.has("target = 19/ORCL/ORCL_01c1pn_1_1"));
    // The run files are gone, the logs stay.
    EXPECT_NE(access(info.rman_cmd1.tostr(), F_OK), 0);
    EXPECT_NE(access(info.rman_cmd2.tostr(), F_OK), 0);
    EXPECT_NE(access(info.rman_quit.tostr(), F_OK), 0);
    EXPECT_EQ(access(info.rman_log1.tostr(), F_OK), 0);
    // Phase 1's single channel leaves the configured count untouched.
    EXPECT_EQ(runflags.no_of_channels, 2);
}

// One form of the command files per case: what the options set, what the
// stand-in rman is told, the job's result and the lines each phase holds.
struct form_row {
    const char* name;
    std::function<void()> set;
    // Split at '=' into PN_PEER_<NAME> and its value by CommandFiles.
    const char* rman_switch;  // NAME=VALUE for the stand-in, or ""
    int result;
    S phase1;                 // lines phase 1 must hold
    // Also picks the run count checked: two runs when empty, three otherwise.
    S phase2;                 // lines phase 2 must hold; empty: no phase 2
    // An empty string skips this check.
    const char* not_phase2;   // a line phase 2 must not hold
};

const std::vector<form_row>& forms() {
    // Built once, on the first call. The index from GetParam and the one form_name reads always
    // name the same row.
    static const std::vector<form_row> rows = {
        {"incarnation", [] { runflags.incarnation = 2; }, "", 0, {}, {"reset database to incarnation 2;"}, ""},
        {"until sequence", [] { runflags.pit_mode = 2; runflags.pit_value = ustring("42"); runflags.thread_number = 1; },
         "", 0, {}, {"set until SEQUENCE 42 thread 1;"}, "set until scn 2600;"},
        {"until time", [] { runflags.pit_mode = 3; runflags.pit_value = ustring("01 06 2025 10:00:00"); }, "", 0, {},
         {"set until time \"TO_DATE ('01 06 2025 10:00:00','MM DD YYYY HH24:MI:SS') \" ;"}, ""},
        {"until restore point", [] { runflags.pit_mode = 4; runflags.pit_value = ustring("BEFORE_UPGRADE"); }, "", 0,
         {}, {"set until restore point BEFORE_UPGRADE;"}, ""},
        {"until scn named", [] { runflags.until_scn = ustring("777"); }, "", 0, {}, {"set until scn 777;"},
         "set until scn 2600;"},
        {"from tag", [] { runflags.until_tag = ustring("TAG1"); }, "", 0, {}, {"recover database from tag TAG1;"}, ""},
        {"no open resetlogs", [] { runflags.database_open_resetlogs = false; }, "", 0, {}, {"recover database;"},
         "alter database open resetlogs;"},
        {"flashback before resetlogs", [] { runflags.bFlashbackDB = true; runflags.pit_mode = 7; }, "", 0,
         {"flashback database TO BEFORE RESETLOGS;"}, {}, ""},
        {"corruption repair", [] { runflags.recover_corrupted_blocks = true; }, "", 0, {"recover corruption list;"},
         {}, ""},
        {"corruption check, corrupt blocks found",
         [] {
             runflags.recover_corrupted_blocks = true;
             runflags.recover_corrupted_blocks_validate = true;
             runflags.run_validate_logical = true;
         },
         "VALIDATE_EXIT=5", 0, {"backup validate check logical database;"}, {"recover corruption list;"}, ""},
        {"corruption check, RMAN fails",
         [] {
             // Without run_validate_logical the validate line has no "check logical". With
             // VALIDATE_EXIT=6 the job returns 3 and no phase 2 runs.
             runflags.recover_corrupted_blocks = true;
             runflags.recover_corrupted_blocks_validate = true;
         },
         "VALIDATE_EXIT=6", 3, {"backup validate database;"}, {}, ""},
        {"only the control file", [] { runflags.only_restore_controlfile = true; }, "", 0, {"startup mount;"}, {}, ""},
    };
    return rows;
}

// The cases run apart: each runs RMAN twice.
class RestoreForm : public Restore, public ::testing::WithParamInterface<size_t> {};

TEST_P(RestoreForm, CommandFiles) {
    const form_row& r = forms()[GetParam()];
    // The row's options are applied before the record is built and the job starts.
    r.set();
    std::unique_ptr<envscope> sw;
    // For example, "VALIDATE_EXIT=5" sets PN_PEER_VALIDATE_EXIT to 5. The unique_ptr keeps that
    // variable in place until the case ends.
    if (*r.rman_switch != '\0') {
        const std::string s = r.rman_switch;
        sw.reset(new envscope(("PN_PEER_" + s.substr(0, s.find('='))).c_str(), s.substr(s.find('=') + 1).c_str()));
    }
    pnoracle_info info = record();
    EXPECT_EQ(restore(info), r.result) << out.text();
    const auto runs = rman_runs();
    // Two runs (environment test and phase 1) when the row expects no phase 2, else three.
    ASSERT_EQ(runs.size(), r.phase2.empty() ? 2u : 3u) << out.text();
    const S one = cmdfile(1);
    for (const std::string& l : r.phase1) EXPECT_TRUE(has_line(one, l)) << l << "\n" << runs[1].get("cmdfile");
    if (r.phase2.empty()) return;
    const S two = cmdfile(2);
    for (const std::string& l : r.phase2) EXPECT_TRUE(has_line(two, l)) << l << "\n" << runs[2].get("cmdfile");
    // A line phase 2 must lack, such as the listing's SCN when the row names its own point in
    // time.
    if (*r.not_phase2 != '\0') {
        EXPECT_FALSE(has_line(two, r.not_phase2));
    }
}

std::string form_name(const ::testing::TestParamInfo<size_t>& p) {
    // The row's name passed through case_name gives the gtest case name.
    return case_name(forms()[p.param].name);
}

// One case per form row, index 0 to forms().size() - 1.
INSTANTIATE_TEST_SUITE_P(Forms, RestoreForm, ::testing::Range<size_t>(0, forms().size()), form_name);

struct refusal_row {
    const char* name;
    std::function<void()> set;
    const char* target;
    int result;
    const char* line;
};

const std::vector<refusal_row>& refusals() {
    // Built once; the index GetParam gives and the name generator's index always name the same
    // row.
    static const std::vector<refusal_row> rows = {
        {"flashback mode 0", [] { runflags.bFlashbackDB = true; runflags.pit_mode = 0; }, piece_path, 5,
         "invalid flashback mode received."},
        {"flashback mode 9", [] { runflags.bFlashbackDB = true; runflags.pit_mode = 9; runflags.pit_value = ustring("1"); },
         piece_path, 5, "invalid flashback mode received.."},
        {"point in time without value", [] { runflags.pit_mode = 3; }, piece_path, 5,
         "Specify a value for Point In Time Recovery!"},
        {"no control-file piece", [] {}, "19/ORCL/CONTROLFILE.ORCL.x-1-2-3", 162,
         "Can't restore from non-control file CONTROLFILE.ORCL.x-1-2-3"},
        {"database id not digits", [] {}, "19/ORCL/CONTROLFILE.ORCL.c-12;34-20250106-00", 162,
         "the database id of the control-file piece"},
    };
    return rows;
}

// Each refusal is a restore of its own: run apart.
class RestoreRefusal : public Restore, public ::testing::WithParamInterface<size_t> {};

TEST_P(RestoreRefusal, RefusedBeforeRman) {
    const refusal_row& r = refusals()[GetParam()];
    r.set();
    // The target comes from the row, so the last two rows can carry a malformed piece name.
    pnoracle_info info = record(r.target);
    EXPECT_EQ(restore(info), r.result) << r.name << "\n" << out.text();
    EXPECT_TRUE(out.has(r.line)) << r.name << "\n" << out.text();
    // Not even the environment test reached rman.
    EXPECT_TRUE(rman_runs().empty()) << r.name;
    // Only the piece-name refusals (162) are also expected to leave their code in the info's
    // retcode.
    if (r.result == 162) {
        EXPECT_EQ(info.retcode, 162) << r.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Restore, RestoreRefusal, ::testing::Range<size_t>(0, refusals().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(refusals()[p.param].name);
                         });

// Stands in for the assist's sleeps, so its waits return at once.
void no_wait(unsigned) {}

// Through the assist's body, which closes the channels after the pass.
TEST_F(Restore, FourChannelsThenCancelInPhaseTwo) {
    runflags.no_of_channels = 4;
    // Holds engine runs for 60 while PN_ENGINE_HOLD_MATCH selects runs by "pn_1_1", which the four
    // phase-2 pieces' names contain.
    envscope hold("PN_ENGINE_HOLD", "60");
    envscope match("PN_ENGINE_HOLD_MATCH", "pn_1_1");
    pnoracle_assist::scripted_jobs jobs;
    // Replaces the target expansion: any list expands to piece_path alone, and the returned list
    // is empty.
    jobs.expand_restore_targets = [](const stringlist&, stringlist& expanded) {
        expanded.push_back(ustring(piece_path));
        return stringlist();
    };
    // The previous function is returned so it can be set back after the job ends.
    const pnoracle_assist::sleepfn previous = pnoracle_assist::setsleepfn(&no_wait);
    job = assist(T::restore);
    // The scripted jobs are set before start, so the job's thread sees them from its first step.
    job->set_scripted_jobs(&jobs);
    job->start();
    // Phase 2's four engine runs hold until they are cancelled.
    for (int i = 0; i < 3000 && engine_runs() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(engine_runs(), 5) << out.text();
    job->terminate();
    // The wait runs on its own thread, so a job that never ends fails the check after 120 s
    // instead of hanging the test.
    std::future<void> ended = std::async(std::launch::async, [this] { job->wait(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    pnoracle_assist::setsleepfn(previous);
    EXPECT_TRUE(out.has("Restore of " + std::string(piece_path) + " aborted due to Terminated by Administrator"))
        << out.text();
    // The one target, piece_path, counts once as cancelled or aborted.
    EXPECT_EQ(job->get_cancelled_or_aborted_targets_count(), 1u);

    const S one = cmdfile(1);
    EXPECT_EQ(count_prefix(one, "allocate channel"), 1);
    const S two = cmdfile(2);
    EXPECT_EQ(count_prefix(two, "allocate channel"), 4);
    // An engine log per channel, though phase 1 had one channel.
    S logs;
    // Keeps names longer than 10 characters that contain "-pntar" and end in ".log", cut from the
    // last "-pntar". For example, "ORCL-x-pntar3.log" gives "-pntar3.log".
    if (DIR* d = opendir(ora.var().c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 10 && n.find("-pntar") != std::string::npos && n.compare(n.size() - 4, 4, ".log") == 0)
                logs.push_back(n.substr(n.rfind("-pntar")));
        }
        closedir(d);
    }
    // readdir gives no set order, so the list is sorted before it is compared.
    std::sort(logs.begin(), logs.end());
    EXPECT_EQ(logs, (S{"-pntar0.log", "-pntar1.log", "-pntar2.log", "-pntar3.log"}));
    // Each live engine run was told once; RMAN had ended before the return.
    const std::string t = trace.text();
    int cancels = 0;
    // Each hit moves at one past the match, so the same occurrence is not found twice.
    for (std::string::size_type at = 0; (at = t.find("assist_restore - cancel to ctl_man", at)) != std::string::npos; ++at)
        ++cancels;
    // One cancel for each of phase 2's four held runs.
    EXPECT_EQ(cancels, 4) << t;
    const auto runs = rman_runs();
    ASSERT_EQ(runs.size(), 3u);
    // Phase 2's rman run ends with 1 after the cancel.
    EXPECT_EQ(runs[2].get("exit"), "1");
    EXPECT_EQ(runflags.no_of_channels, 4);
}

}  // namespace
