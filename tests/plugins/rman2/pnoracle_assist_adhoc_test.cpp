// ctest-label: threads
// The ad-hoc request job from the outside: the built program in task-id
// mode, a stand-in agent that answers the ad-hoc request with a work order,
// the stand-in ad-hoc SBT library that finds the program through the port
// file, the stand-in engine for each piece and the stand-in sqlplus that
// tells the database's state and how the user's RMAN run ended. In process:
// the port file's writer and the ad-hoc log rename.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/ctl_peers.h"
#include "peers/testbed.h"
#include "plugins/rman2/short_polls.h"
#include "rman2/pnoracle_app.h"
#include "rman2/pnoracle_assist.h"
#include "support/childrun.h"
#include "support/scratchdir.h"
#include "support/casename.h"

namespace {

namespace fs = std::filesystem;
using T = ctl_message::type;

// Reads the whole file as bytes. A missing file yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One ad-hoc job: the bed, the agent, the program on a thread of its own.
class adhocjob : public background_program {
public:
    // Puts the engine peer at bin/pntar, so the program's per-piece engine runs start it. By
    // default the agent answers the ad-hoc request with a work order.
    adhocjob() {
        // The pieces' engine runs speak the control channel.
        fs::copy_file(PN_ENGINE_PEER_PATH, bed.bin() + "/pntar", fs::copy_options::overwrite_existing);
        plan.adhoc = ctlpeer::adhoc_reply::workorder;
        agent.set(plan);
    }
    // Joins the program on destruction, so a failed assertion never leaves its thread running.
    ~adhocjob() { join(); }
    adhocjob(const adhocjob&) = delete;
    adhocjob& operator=(const adhocjob&) = delete;

    // A stand-in switch, for the program's children and the library alike.
    void sw(const std::string& name, const std::string& value) {
        bed.set_switch(name, value);
        std::string upper;
        for (char c : name) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        env.push_back("PN_PEER_" + upper + "=" + value);
    }
    // Keeps the plan and hands it to the agent; call before start().
    void answer(const ctlpeer::plan& p) {
        plan = p;
        agent.set(p);
    }
    void start(const std::vector<std::string>& more = {}) {
        // The agent's port is the control call port, and every directory is under the bed. The
        // task id T1 fixes the port file's name.
        std::vector<std::string> args{"--ignoreconfig",
                                      "--taskid=T1",
                                      "--ctlcallport=" + std::to_string(agent.port()),
                                      "--operation=backup",
                                      "--prefix=ORCL",
                                      "--no_of_channels=2",
                                      "--oracle_home=" + bed.orahome(),
                                      "--vardir=" + bed.var(),
                                      "--sysdir=" + bed.etc(),
                                      "--bindir=" + bed.bin(),
                                      "--afterfinalwrapupdelaysecs=0",
                                      "--adhoc-timeoutsecs=20",
                                      "--id=backupuser",
                                      "--password=Secret-77",
                                      "--account=/acme"};
        // Extra flags come after the defaults, so a test's --prefix or --no_of_channels follows
        // the default one.
        args.insert(args.end(), more.begin(), more.end());
        std::vector<std::string> e = env;
        // Peers append what they saw to this record file. of() and sql() read it back.
        e.push_back("PN_PEER_RECORD=" + bed.record_file());
        e.push_back(short_polls_env());
        e.push_back("ORACLE_SID");
        e.push_back("ORACLE_HOME");
        background_program::start(PN_PNORACLE_PATH, args, e);
    }
    // The task id T1 gives taskid.T1.port under clientlogs.
    std::string portfile() const { return bed.clientlogs() + "/taskid.T1.port"; }
    // Polls every 50 ms, which is 2400 tries at the default 120000 ms. The file counts as ready
    // only at its full 272 bytes.
    bool wait_portfile(int limit_ms = 120000) const {
        for (int i = 0; i < limit_ms / 50; ++i) {
            struct stat st;
            if (::stat(portfile().c_str(), &st) == 0 && st.st_size == 272) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The ad-hoc SBT library of a user's RMAN session with `channels`.
    peers::run_result library(int channels, int pieces = 1, const std::vector<std::string>& env = {}) const {
        peers::run_spec spec;
        spec.argv = {bed.peer_script(),
                     "sbtlib",
                     "--portfile=" + portfile(),
                     "--channels=" + std::to_string(channels),
                     "--pieces=" + std::to_string(pieces),
                     "--sid=ORCL",
                     "--bindir=" + bed.bin()};
        spec.stdin_null = true;
        spec.env = env;
        return bed.run(spec);
    }
    // Records of one role, in the order the record file holds them.
    std::vector<peers::peer_record> of(const std::string& role) const {
        std::vector<peers::peer_record> out;
        for (const auto& r : bed.records())
            if (r.role == role) out.push_back(r);
        return out;
    }
    // The SQL kinds every sqlplus run was asked, in order.
    std::vector<std::string> sql() const {
        std::vector<std::string> kinds;
        for (const auto& r : of("sqlplus"))
            for (const std::string& k : r.all("sql"))
                if (k != "connect" && k != "quit") kinds.push_back(k);
        return kinds;
    }
    // The files in vardir whose name ends with `suffix`.
    std::vector<std::string> files_ending(const std::string& suffix) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(bed.clientlogs())) {
            const std::string name = e.path().filename().string();
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(e.path().string());
        }
        return out;
    }
    // Reads the agent's first ad-hoc request while holding the agent's mutex.
    ctl_messagep request_seen() {
        std::lock_guard<std::mutex> hold(agent.m);
        return agent.first("adhoc_request");
    }

    // Declared before the agent; the constructor uses both.
    peers::testbed bed;
    ctlpeer::agent agent;
    ctlpeer::plan plan;
    std::vector<std::string> env;
};

// A backup job that runs to its end with the library on `channels`.
void run_to_end(adhocjob& job, int channels, const std::vector<std::string>& more = {}) {
    job.start(more);
    ASSERT_TRUE(job.wait_portfile()) << (job.join(), job.text());
    job.library(channels);
    job.join();
}

// The SQL kinds, in order, of a run that goes to its end.
const std::vector<std::string> status_queries{"status", "rman_output", "rman_status"};

TEST(AdhocJob, BackupOnTwoChannelsEndsWithTheRunsStatusAndItsLog) {
    adhocjob job;
    ASSERT_TRUE(job.agent.opened);
    // '|' separates the output lines that sqlplus reports.
    job.sw("rman_output", "Starting backup|piece handle=P1|Finished backup");
    const std::string oldlog = job.bed.clientlogs() + "/cli.log";
    // The job starts with this log so the rename to the job's name can be checked.
    run_to_end(job, 2, {"--logfile=" + oldlog});
    ASSERT_TRUE(job.exited(0)) << job.text();

    // The port file: counters 0, the SBT port, the control port, the id.
    const std::string rec = slurp(job.portfile());
    ASSERT_EQ(rec.size(), 272u);
    // The first 16 bytes are four 32-bit fields: two zero counters, then two positive ports.
    int32_t fields[4];
    std::memcpy(fields, rec.data(), sizeof fields);
    EXPECT_EQ(fields[0], 0);
    EXPECT_EQ(fields[1], 0);
    EXPECT_GT(fields[2], 0);
    EXPECT_GT(fields[3], 0);
    // The id is a zero-terminated string from offset 16, and every byte after it up to 272 is
    // zero.
    const std::string wid(rec.data() + 16);
    EXPECT_EQ(wid.substr(0, 4), "COD-");
    EXPECT_EQ(rec.find_first_not_of('\0', 16 + wid.size()), std::string::npos);
    const ctl_messagep request = job.request_seen();
    ASSERT_FALSE(request.isnull());
    // The id in the file is the work order id the agent saw in the request.
    EXPECT_EQ(wid, request->getwid().image(true).tostr());
    struct stat st;
    ASSERT_EQ(::lstat(job.portfile().c_str(), &st), 0);
    // lstat confirms a regular file with mode 0644, not a link.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // What the library read is what the job announced.
    const auto lib = job.of("sbtlib");
    ASSERT_EQ(lib.size(), 1u);
    // The library recorded the two ports and the id, separated by spaces.
    EXPECT_EQ(lib[0].get("portfile"),
              std::to_string(fields[2]) + " " + std::to_string(fields[3]) + " " + wid);
    EXPECT_EQ(lib[0].all("channel"), (std::vector<std::string>{"c0 done", "c1 done"})) << job.text();

    // Each piece was answered with its engine key and the TLS setting.
    int answers = 0;
    for (const std::string& line : lib[0].all("sbt")) {
        // " < startpntar server " is 21 characters, so the parameter starts right after it. The
        // part after its first space must be exactly the TLS flag.
        const size_t at = line.find(" < startpntar server ");
        if (at == std::string::npos) continue;
        ++answers;
        const std::string param = line.substr(at + 21);
        EXPECT_EQ(param.substr(param.find(' ')), " --ctlusessl=false") << line;
    }
    // Two channels with one piece each give two answers.
    EXPECT_EQ(answers, 2) << job.text();
    EXPECT_EQ(job.sql(), status_queries);

    // The RMAN output, kept under the job's and the task's name.
    const std::string rmanlog = job.bed.clientlogs() + "/" + wid + "-taskid-T1-rman.log";
    EXPECT_NE(slurp(rmanlog).find("piece handle=P1"), std::string::npos) << rmanlog;

    // The log took the job's name; the line that named it names the new one.
    const std::string newlog = job.bed.clientlogs() + "/" + wid + "-taskid-T1-backup-Oracle.log";
    EXPECT_FALSE(fs::exists(oldlog));
    const std::string log = slurp(newlog);
    ASSERT_FALSE(log.empty()) << newlog;
    EXPECT_NE(log.find("pnoracle_assist::assist_adhoc_request tmpComm.to_pnoracle_port_number=" +
                       std::to_string(fields[2]) + ", ctlcallport=" + std::to_string(fields[3]) +
                       ", tez_workorder=" + wid),
              std::string::npos);
    // The old name may be missing entirely. If present, its first mention must come after the
    // first mention of the new name.
    const size_t first_old = log.find(oldlog);
    const size_t first_new = log.find(newlog);
    ASSERT_NE(first_new, std::string::npos) << log.substr(0, 2000);
    EXPECT_TRUE(first_old == std::string::npos || first_old > first_new);
    // The command-line password appears in neither stream.
    EXPECT_FALSE(job.has("Secret-77"));
}

// Each prefix is a job of its own, run apart.
class AdhocPrefix : public ::testing::TestWithParam<std::string> {};

// One channel with two pieces. Each target is "<prefix>/<piece>", but prefix "/" gives the bare
// piece name. For example, "c0 > startpntar ORCL_c0 P" gives "target ORCL/P" for prefix ORCL and
// "target P" for "/".
TEST_P(AdhocPrefix, PieceTargetsAreThePrefixAndThePieceName) {
    const std::string prefix = GetParam();
    adhocjob job;
    job.start({"--prefix=" + prefix, "--no_of_channels=1"});
    ASSERT_TRUE(job.wait_portfile()) << (job.join(), job.text());
    const std::string targets = job.bed.root() + "/targets";
    job.library(1, 2, {"PN_ENGINE_TARGETS=" + targets});
    job.join();
    EXPECT_TRUE(job.exited(0)) << job.text();
    std::vector<std::string> expected;
    for (const std::string& line : job.of("sbtlib").at(0).all("sbt")) {
        const std::string ask = "c0 > startpntar ORCL_c0 ";
        if (line.compare(0, ask.size(), ask) == 0)
            expected.push_back("target " + (prefix == "/" ? "" : prefix + "/") + line.substr(ask.size()) + "\n");
    }
    ASSERT_EQ(expected.size(), 2u) << prefix;
    EXPECT_EQ(slurp(targets), expected[0] + expected[1]) << prefix;
}

// "/" cannot be part of a test name, so that case is named root.
INSTANTIATE_TEST_SUITE_P(AdhocJob, AdhocPrefix, ::testing::Values(std::string("/"), std::string("ORCL")),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "/" ? std::string("root") : p.param;
                         });

// code is the expected exit code, and queries the expected SQL kinds. says is an optional line the
// output must hold.
struct status_row {
    const char* name;
    const char* db_status;
    const char* rman_output;
    const char* rman_status;
    int code;
    std::vector<std::string> queries;
    const char* says;
};

const std::vector<status_row>& statuses() {
    // A cancelled run ends with 163 and a failed one with 157. With the database only STARTED,
    // just the status is asked and the job exits 0.
    static const std::vector<status_row> rows = {
        {"cancelled run", "OPEN", "RMAN-03099: job cancelled at user request", "FAILED", 163, status_queries,
         nullptr},
        {"failed run", "OPEN", "RMAN-03009: failure of backup", "FAILED", 157, status_queries,
         "Snapup of ORCL aborted due to rman failed. errorcode is 3"},
        {"database not mounted", "STARTED", "x", "FAILED", 0, {"status"}, nullptr},
    };
    return rows;
}

// Each case is a whole job, run apart.
class AdhocStatus : public ::testing::TestWithParam<size_t> {};

// Each case is a whole job with its own switches.
TEST_P(AdhocStatus, TheRunsStatusDecidesTheExitCode) {
    const status_row& r = statuses()[GetParam()];
    adhocjob job;
    job.sw("db_status", r.db_status);
    job.sw("rman_output", r.rman_output);
    job.sw("rman_status", r.rman_status);
    run_to_end(job, 2);
    EXPECT_TRUE(job.exited(r.code)) << r.name << job.text();
    EXPECT_EQ(job.sql(), r.queries) << r.name;
    if (r.says != nullptr) {
        EXPECT_TRUE(job.has(r.says)) << r.name << job.text();
    }
}

INSTANTIATE_TEST_SUITE_P(AdhocJob, AdhocStatus, ::testing::Range<size_t>(0, statuses().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(statuses()[p.param].name);
                         });

struct refusal_row {
    const char* name;
    ctlpeer::plan plan;
    const char* db_status;
    const char* says;
};

// A silent agent gives no work order. A database status of ERROR is refused. A 256-character id
// fills all 256 bytes after offset 16 of the 272-byte record.
const std::vector<refusal_row>& refusals() {
    static const std::vector<refusal_row> rows = {
        {"no work order from the console",
         [] {
             ctlpeer::plan p;
             p.adhoc = ctlpeer::adhoc_reply::silence;
             return p;
         }(),
         "OPEN", "Could not get adhoc workorder, ctlcallport or --acport=%d may be not correct."},
        {"database down",
         [] {
             ctlpeer::plan p;
             p.adhoc = ctlpeer::adhoc_reply::workorder;
             return p;
         }(),
         "ERROR", "Cannot get database status or database does not start."},
        {"work-order id of 256 bytes",
         [] {
             ctlpeer::plan p;
             p.adhoc = ctlpeer::adhoc_reply::workorder;
             p.adhoc_wid = std::string(256, 'W');
             p.adhoc_as_requestwid = true;
             return p;
         }(),
         "OPEN", "Work order length [256] equals or exceeds max length [256]."},
    };
    return rows;
}

// Each case is a program run of its own, run apart.
class AdhocRefusal : public ::testing::TestWithParam<size_t> {};

// The job starts with a 2 s timeout and no library is ever run. Each refusal exits 157 and keeps
// no -rman.log.
TEST_P(AdhocRefusal, RefusedBeforeServingAnyChannel) {
    const refusal_row& r = refusals()[GetParam()];
    adhocjob job;
    job.answer(r.plan);
    job.sw("db_status", r.db_status);
    job.start({"--adhoc-timeoutsecs=2"});
    job.join();
    std::string says = r.says;
    // The message's %d is the agent's port, known only once the agent is up.
    const size_t at = says.find("%d");
    if (at != std::string::npos) says.replace(at, 2, std::to_string(job.agent.port()));
    EXPECT_TRUE(job.exited(157)) << r.name << job.text();
    EXPECT_TRUE(job.has(says)) << r.name << job.text();
    EXPECT_TRUE(job.files_ending("-rman.log").empty()) << r.name;
}

INSTANTIATE_TEST_SUITE_P(AdhocJob, AdhocRefusal, ::testing::Range<size_t>(0, refusals().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(refusals()[p.param].name);
                         });

// How goodbyes end the channel loop, one job per case.
TEST(AdhocJob, GoodbyesEndTheChannelLoopWhenFewerChannelsWereAllocated) {
    // The library allocated one channel of the two asked for.
    adhocjob job;
    // Two channels were asked for but the library opens one. The job still exits 0, reports the
    // mismatch and keeps one output log.
    run_to_end(job, 1);
    EXPECT_TRUE(job.exited(0)) << job.text();
    EXPECT_TRUE(job.has("The value of parameter --no_of_channels is 2, which is greater than real allocated "
                        "channel(s) 1"))
        << job.text();
    EXPECT_EQ(job.files_ending("-rman.log").size(), 1u);
}

TEST(AdhocJob, GoodbyesEndTheChannelLoopWithoutAllChannelsDone) {
    // Two goodbyes without "AllChannelsDone": the status is asked, no
    // RMAN log kept.
    adhocjob job;
    // Goodbyes from the library lack "AllChannelsDone".
    job.sw("sbt_goodbye", "plain");
    run_to_end(job, 2);
    EXPECT_TRUE(job.exited(0)) << job.text();
    EXPECT_FALSE(job.has("greater than real allocated")) << job.text();
    EXPECT_TRUE(job.files_ending("-rman.log").empty());
    EXPECT_EQ(job.sql(), status_queries);
}

TEST(AdhocJob, GoodbyesEndTheChannelLoopAfterSilenceSinceAGoodbye) {
    // One plain goodbye and then silence.
    adhocjob job;
    job.sw("sbt_goodbye", "plain");
    // One channel says goodbye and the second never speaks. With a 2 s timeout the loop ends and
    // reports 1 of 2 goodbyes.
    run_to_end(job, 1, {"--adhoc-timeoutsecs=2"});
    EXPECT_TRUE(job.exited(0)) << job.text();
    EXPECT_TRUE(job.has("No SBT channel has spoken for 2 second(s) since a goodbye; 1 of 2 channel(s) said "
                        "goodbye"))
        << job.text();
    EXPECT_TRUE(job.files_ending("-rman.log").empty());
}

TEST(AdhocJob, AnAgentsCancelCancelsEveryChannel) {
    adhocjob job;
    // Each channel is held for 120 s and appends a line to the held file.
    job.sw("sbt_hold", "120");
    const std::string held = job.bed.root() + "/held";
    job.sw("sbt_held", held);
    job.start();
    ASSERT_TRUE(job.wait_portfile()) << (job.join(), job.text());
    peers::run_result lib;
    // On its own thread, because the library blocks while its channels are held.
    std::thread library([&] { lib = job.library(2); });
    // The job serves both channels once each one's hello has been answered.
    ASSERT_TRUE(job.agent.waitfor([&] { return job.agent.has("start_progress_pntar"); }, 120000));
    bool both = false;
    // Two "c0\n"-sized lines make 6 bytes. The wait is up to 6000 × 20 ms, which is 120 s.
    for (int i = 0; i < 6000 && !both; ++i) {
        both = slurp(held).size() == std::string("c0\n").size() * 2;
        if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(both) << slurp(held);
    ctl_messagep cancel(new ctl_message(T(T::cancel)));
    // The cancel carries the work order id of the job's own request.
    cancel->set_arg_cancel(pidtype(1002), job.request_seen()->getwid());
    EXPECT_TRUE(job.agent.send(cancel));
    library.join();
    job.join();
    // A cancel from the agent ends the job with 163, and both channels are cancelled.
    EXPECT_TRUE(job.exited(163)) << job.text();
    EXPECT_TRUE(job.has("Job canceled by TEZ.")) << job.text();
    const auto recs = job.of("sbtlib");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].all("channel"), (std::vector<std::string>{"c0 cancelled", "c1 cancelled"}));
    size_t cancels = 0;
    for (const std::string& line : recs[0].all("sbt")) cancels += line.find("< cancel server") != std::string::npos;
    EXPECT_GE(cancels, 2u);
    // The database's state was asked before serving; the run's status not.
    EXPECT_EQ(job.sql(), std::vector<std::string>{"status"});
}

// The user's RMAN, and so its library, runs as the Oracle home's owner,
// whatever that user is called: the channels it opens are served.
TEST(AdhocJob, TheHomeOwnersChannelsAreServedWhateverTheOwnersName) {
    const char* const setpriv = "/usr/bin/setpriv";
    // Running the library as another user needs root and setpriv.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the library under another uid";
    if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs " << setpriv;
    const passwd* owner = ::getpwnam("nobody");
    ASSERT_NE(owner, nullptr);
    const uid_t uid = owner->pw_uid;
    const gid_t gid = owner->pw_gid;
    adhocjob job;
    // The home now belongs to nobody, and the library runs as that uid and gid with no extra
    // groups.
    ASSERT_EQ(::chown(job.bed.orahome().c_str(), uid, gid), 0);
    job.start({"--no_of_channels=1"});
    ASSERT_TRUE(job.wait_portfile()) << (job.join(), job.text());
    peers::run_spec spec;
    spec.argv = {setpriv,
                 "--reuid=" + std::to_string(uid),
                 "--regid=" + std::to_string(gid),
                 "--clear-groups",
                 job.bed.peer_script(),
                 "sbtlib",
                 "--portfile=" + job.portfile(),
                 "--channels=1",
                 "--sid=ORCL",
                 "--bindir=" + job.bed.bin()};
    spec.stdin_null = true;
    const peers::run_result lib = job.bed.run(spec);
    // If the library failed, its channels never finish. Without a cancel, join() would wait for
    // the job's own timeouts.
    if (lib.status != 0) {
        // Refused channels leave the job waiting for them: the agent ends it.
        ctl_messagep cancel(new ctl_message(T(T::cancel)));
        cancel->set_arg_cancel(pidtype(1002), job.request_seen()->getwid());
        EXPECT_TRUE(job.agent.send(cancel));
    }
    job.join();
    EXPECT_EQ(lib.status, 0) << lib.out << lib.err << job.text();
    EXPECT_TRUE(job.exited(0)) << job.text();
    const auto recs = job.of("sbtlib");
    ASSERT_EQ(recs.size(), 1u);
    // The library really ran under the home owner's uid.
    EXPECT_EQ(recs[0].get("uid"), std::to_string(uid));
    EXPECT_EQ(recs[0].all("channel"), std::vector<std::string>{"c0 done"}) << job.text();
}

TEST(AdhocJob, RacClusterWithoutTheAgentsFlagFileKeepsTheGivenPort) {
    adhocjob job;
    ctlpeer::plan p;
    p.adhoc = ctlpeer::adhoc_reply::silence;
    job.answer(p);
    // With RAC set and no pnagent.cmd, the given port is kept. The silent agent then makes the run
    // return 157.
    job.start({"--rac_cluster=true", "--adhoc-timeoutsecs=2"});
    job.join();
    EXPECT_TRUE(job.has("Cannot find pnagent.cmd under vardir [" + job.bed.var() + "]")) << job.text();
    EXPECT_TRUE(job.has("adhoc_request use ctlcallport[" + std::to_string(job.agent.port()) + "]")) << job.text();
    EXPECT_TRUE(job.has("adhoc_request cli.run return code[157]")) << job.text();
}

TEST(AdhocJob, ThePasswordOfTheCommandLineIsMaskedInEveryTrace) {
    adhocjob job;
    ctlpeer::plan p;
    p.adhoc = ctlpeer::adhoc_reply::silence;
    job.answer(p);
    const std::string log = job.bed.clientlogs() + "/ap.log";
    // --ap carries the secret. --debuginfo prints the arguments, and --logfile puts a log in
    // clientlogs.
    job.start({"--ap=Hidden-Ap-9", "--debuginfo=true", "--adhoc-timeoutsecs=2", "--logfile=" + log});
    job.join();
    // The flag name appears but never its value, both in the output and in every regular file in
    // clientlogs.
    EXPECT_TRUE(job.has("--ap=")) << job.text();
    EXPECT_FALSE(job.has("Hidden-Ap-9")) << job.text();
    for (const auto& e : fs::directory_iterator(job.bed.clientlogs()))
        if (e.is_regular_file()) {
            EXPECT_EQ(slurp(e.path().string()).find("Hidden-Ap-9"), std::string::npos) << e.path();
        }
}

// ---- in process ----

TEST(AdhocFiles, PortFileReplacesWhatLiesUnderItsName) {
    scratchdir d;
    taskfile_rec rec;
    std::memset(&rec, 0, sizeof rec);
    rec.to_pnoracle_port_number = 4711;
    // Only the port and the id are set; the rest stays zero.
    std::strcpy(rec.tez_workorder, "W1#2");
    // A link under the name is replaced, never written through.
    const std::string victim = d.path("victim");
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::symlink(victim.c_str(), d.path("taskid.T.port").c_str()), 0);
    // The name is a link to victim. The write replaces the link, and victim keeps its contents.
    ASSERT_TRUE(write_port_file(ustring(d.path("taskid.T.port").c_str()), rec));
    EXPECT_EQ(slurp(victim), "keep");
    const std::string bytes = slurp(d.path("taskid.T.port"));
    ASSERT_EQ(bytes.size(), 272u);
    // The file is the record's exact 272 bytes.
    EXPECT_EQ(std::memcmp(bytes.data(), &rec, 272), 0);
    // No temporary file stays; a missing directory is a failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.dir), fs::directory_iterator()), 2);
    // A missing directory makes the write fail.
    EXPECT_FALSE(write_port_file(ustring(d.path("none/taskid.T.port").c_str()), rec));

    // '/', ' ' and '$' become '_', while '.', '-', '_' and '#' are kept.
    EXPECT_EQ(std::string(adhoc_name_part(ustring("T1/../x y$#.-_")).tostr()), "T1_.._x_y_#.-_");
}

// Only the first line that names the old log is rewritten, with every mention in that line
// replaced. Later lines keep the old name.
TEST(AdhocFiles, LogRenameRewritesOnlyTheFirstLineNamingTheLog) {
    scratchdir d;
    const std::string oldname = d.path("cli.log");
    const std::string newname = d.path("W1-taskid-T1-backup-Oracle.log");
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"first line", "log " + oldname + " and " + oldname + "\nagain " + oldname + "\n",
         "log " + newname + " and " + newname + "\nagain " + oldname + "\n"},
        // Longer than one read of the old reader: the name still found.
        {"long line", std::string(3000, 'x') + oldname + "\nrest\n", std::string(3000, 'x') + newname + "\nrest\n"},
        {"no newline at the end", "a\n" + oldname, "a\n" + newname},
        {"not named", "a\nb\n", "a\nb\n"},
    };
    for (const auto& r : rows) {
        // Mode 0640, so the test can check that the renamed log keeps it.
        std::ofstream(oldname, std::ios::binary) << r.text;
        ::chmod(oldname.c_str(), 0640);
        EXPECT_TRUE(pnoracle_app::rename_adhoc_log(ustring(oldname.c_str()), ustring(newname.c_str()))) << r.name;
        EXPECT_FALSE(fs::exists(oldname)) << r.name;
        EXPECT_EQ(slurp(newname), r.expected) << r.name;
        struct stat st;
        ASSERT_EQ(::stat(newname.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << r.name;
        // Only the new log is left in the directory.
        EXPECT_EQ(std::distance(fs::directory_iterator(d.dir), fs::directory_iterator()), 1) << r.name;
        fs::remove(newname);
    }
    // No log: nothing renamed.
    EXPECT_FALSE(pnoracle_app::rename_adhoc_log(ustring(oldname.c_str()), ustring(newname.c_str())));
}

}  // namespace
