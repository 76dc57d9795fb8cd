// ctest-label: threads
// The RMAN runner against the rman stand-in of the test bed: the command
// line of each kind of run, the Oracle environment, the run-as user and
// the credential file it is given, the test run's report of RMAN's error
// stack, a real run's log read back for its recovery SCN, and the runs
// that cannot start. The browse list, in process and through the program
// with an oratab of two databases.
#include "rman2/oraconnect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "peers/testbed.h"
#include "plugins/rman2/runflags_scope.h"
#include "plugins/rman2/short_polls.h"
#include "rman2/pnoracle_util.h"
#include "support/envscope.h"
#include "support/outcapture.h"

namespace {

// Where this process's standard input points, read through /proc; "closed" when the link cannot be
// read, for example when descriptor 0 is not open.
std::string fd0() {
    char buf[256];
    const ssize_t n = readlink("/proc/self/fd/0", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "closed";
}

std::vector<std::string> args_of(const peers::peer_record& r) {
    std::vector<std::string> argv = r.all("argv");
    // Argument 0 shows the script's path: the interpreter puts it there.
    if (!argv.empty()) argv.erase(argv.begin());
    return argv;
}

class RmanRunner : public ::testing::Test {
protected:
    void SetUp() override {
        runflags.orahome = ustring(bed.orahome().c_str());
        runflags.storageapp = ustring(bed.oracle_tool("rman").c_str());
        runflags.vardir = ustring(bed.var().c_str());
        runflags.storageapp_username = ustring(bed.oracle_user().c_str());
        runflags.rac_cluster = false;
        runflags.date_format = ustring("");
        runflags.lang_format = ustring("");
        runflags.match_few_strings = false;

        // ORCL is the target and ORCL1 its instance. The env checks show the run's ORACLE_SID is
        // ORCL without RAC and ORCL1 with it.
        info.set_target(ustring("ORCL"));
        info.target_instance = ustring("ORCL1");
        info.wid = widtype(ustring("W1#3"));
        const std::string stem = bed.var() + "/W1-1002-Oracle_RMANORCL";
        info.rman_quit = ustring((stem + "-quit.txt").c_str());
        info.rman_cmd1 = ustring((stem + "-rman1.txt").c_str());
        info.rman_cmd2 = ustring((stem + "-rman2.txt").c_str());
        info.rman_log1 = ustring((stem + "-rman1.log").c_str());
        info.rman_log2 = ustring((stem + "-rman2.log").c_str());
        info.rman_cred1 = ustring((bed.var() + "/ORCL-771.tmp").c_str());
        info.rman_cred2 = ustring((bed.var() + "/ORCL-772.tmp").c_str());
        // Written for every test, because a test run passes only this quit file to RMAN.
        bed.write_file("var/W1-1002-Oracle_RMANORCL-quit.txt", "quit");
    }
    // Undone newest first, so that a switch set twice ends unset.
    void TearDown() override {
        while (!switches.empty()) switches.pop_back();
    }
    // Each switch lives in its own envscope until TearDown pops it, so the same name can be set
    // again, as the error-stack loop does.
    void set_switch(const std::string& name, const char* value) {
        switches.emplace_back(new envscope("PN_PEER_" + name, value));
    }
    // A credential file as the jobs leave it: the plug-in's own, 0600.
    void credential(const ustring& path) {
        const std::string text = "connect target '/';\n";
        const int fd = open(path.tostr(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // A command file that includes the credential file and lists the
    // backups (the stand-in then writes a listing into its log).
    void command(const ustring& cmd, const ustring& cred) {
        // Turns the absolute command path into one relative to the bed. For example, with root
        // "/tmp/b", ".../tmp/b/var/W1-1002-Oracle_RMANORCL-rman1.txt" becomes
        // "var/W1-1002-Oracle_RMANORCL-rman1.txt". The include line uses only the credential
        // file's base name.
        const std::string base = cred.stripdir().tostdstr();
        const std::string name = cmd.tostdstr().substr(bed.root().size() + 1);
        bed.write_file(name, "@@" + base + "\nlist backup;\n");
    }
    std::vector<peers::peer_record> rman_runs() {
        std::vector<peers::peer_record> found;
        for (const auto& r : bed.records())
            if (r.role == "rman") found.push_back(r);
        return found;
    }
    runflags_scope flags;
    peers::testbed bed;
    envscope record{"PN_PEER_RECORD", bed.record_file().c_str()};
    // Unsetting these inherited variables means the env checks see only what the runner sets. An
    // empty LD_LIBRARY_PATH, for instance, records as "<home>/lib:" with nothing after the colon.
    envscope libpath{"LD_LIBRARY_PATH", nullptr};
    envscope sid{"ORACLE_SID", nullptr};
    envscope dates{"NLS_DATE_FORMAT", nullptr};
    std::vector<std::unique_ptr<envscope>> switches;
    pnoracle_info info;
    outcapture out;
    // RMAN's end is seen at once, not at the next full second.
    short_polls polls;
};

}  // namespace

TEST_F(RmanRunner, TestRunQuitFileOnly) {
    credential(info.rman_cred1);
    // Taken before the run so the test can show that giving RMAN /dev/null as stdin does not
    // change this process's own descriptor 0.
    const std::string own_fd0 = fd0();
    runflags.lang_format = ustring("AMERICAN_AMERICA.AL32UTF8");
    oraconnect rman;
    EXPECT_EQ(rman.run_rman_command(info, false, true), 0) << out.text();
    EXPECT_EQ(fd0(), own_fd0) << "the process keeps its own standard input";

    const auto runs = rman_runs();
    ASSERT_EQ(runs.size(), 1u);
    const peers::peer_record& r = runs[0];
    EXPECT_EQ(args_of(r), (std::vector<std::string>{"1 cmdfile=" + info.rman_quit.tostdstr()}));
    EXPECT_EQ(r.get("exit"), "0");
    EXPECT_FALSE(r.has("unknown"));
    EXPECT_EQ(r.get("fd"), "0 /dev/null");
    EXPECT_EQ(r.get("cwd"), bed.var());
    EXPECT_EQ(r.get("uid"), std::to_string(bed.oracle_uid()));
    // Ten steps below the test's own priority, as far as the kernel allows.
    EXPECT_EQ(r.get("nice"), std::to_string(std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19)));
    // ORACLE_SID is the SID without RAC; no date format unless asked.
    EXPECT_EQ(r.all("env"), (std::vector<std::string>{"ORACLE_HOME=" + bed.orahome(), "ORACLE_SID=ORCL",
                                                      "NLS_LANG=AMERICAN_AMERICA.AL32UTF8",
                                                      "LD_LIBRARY_PATH=" + bed.orahome() + "/lib:"}));
    // The test run also hands the first credential file to the run-as user.
    struct stat st;
    // After the test run the first credential file belongs to the Oracle user and is read-only for
    // that user (0400), where credential() had left it 0600 for the test's own user.
    ASSERT_EQ(stat(info.rman_cred1.tostr(), &st), 0);
    EXPECT_EQ(st.st_uid, bed.oracle_uid());
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_TRUE(out.has("RMAN=" + bed.oracle_tool("rman")));
    EXPECT_FALSE(out.has("Unable to start RMAN")) << out.text();
    EXPECT_FALSE(out.has("Unable to obtain the RMAN log"));
}

// A first-phase run (false) and a second-phase run (true) must use log1/cmd1 and log2/cmd2. Each
// oraconnect is waited on, and the first is destroyed before the second starts.
TEST_F(RmanRunner, RealRunsNameTheirPhaseFiles) {
    credential(info.rman_cred1);
    credential(info.rman_cred2);
    command(info.rman_cmd1, info.rman_cred1);
    command(info.rman_cmd2, info.rman_cred2);
    // RAC switches ORACLE_SID to the instance, and a date format adds NLS_DATE_FORMAT to RMAN's
    // environment.
    runflags.rac_cluster = true;
    runflags.date_format = ustring("YYYY-MM-DD:HH24:MI:SS");
    set_switch("CKP_SCN", "2000");
    set_switch("ARCH_SCN", "2500:2600");
    // The inherited path must follow the home's lib directory, giving "<home>/lib:/opt/x".
    envscope inherited("LD_LIBRARY_PATH", "/opt/x");

    // Preset to a nonzero value so the check below proves wait writes 0 into it.
    int error_num = 7;
    {
        oraconnect rman;
        ASSERT_EQ(rman.run_rman_command(info, false, false), 0) << out.text();
        EXPECT_EQ(rman.wait(error_num, 0), 0);
        EXPECT_EQ(error_num, 0);
    }
    oraconnect second;
    ASSERT_EQ(second.run_rman_command(info, true, false), 0) << out.text();
    EXPECT_EQ(second.wait(error_num, 60000), 0);

    const auto runs = rman_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(args_of(runs[0]), (std::vector<std::string>{"1 log=" + info.rman_log1.tostdstr(),
                                                           "2 cmdfile=" + info.rman_cmd1.tostdstr()}));
    EXPECT_EQ(args_of(runs[1]), (std::vector<std::string>{"1 log=" + info.rman_log2.tostdstr(),
                                                           "2 cmdfile=" + info.rman_cmd2.tostdstr()}));
    const std::string uid = std::to_string(bed.oracle_uid());
    EXPECT_EQ(runs[0].get("credential"), "ORCL-771.tmp mode=0400 uid=" + uid + " gid=" +
                                             std::to_string(bed.oracle_gid()));
    // Only the name and mode of the second file are compared: 22 is the length of "ORCL-772.tmp
    // mode=0400" (12 + 1 + 9).
    EXPECT_EQ(runs[1].get("credential").substr(0, 22), "ORCL-772.tmp mode=0400");
    for (const auto& r : runs) {
        EXPECT_FALSE(r.has("unknown")) << r.get("unknown");
        EXPECT_EQ(r.get("exit"), "0");
        EXPECT_EQ(r.get("fd"), "0 /dev/null");
        EXPECT_EQ(r.all("env"),
                  (std::vector<std::string>{"ORACLE_HOME=" + bed.orahome(), "ORACLE_SID=ORCL1",
                                            "NLS_DATE_FORMAT=YYYY-MM-DD:HH24:MI:SS",
                                            "LD_LIBRARY_PATH=" + bed.orahome() + "/lib:/opt/x"}));
    }
    // What RMAN logged reads back as the recovery SCN.
    EXPECT_EQ(pnoracle_util::get_max_scn_from_rman_log(info.rman_log1, false).tostdstr(), "2600");
}

TEST_F(RmanRunner, TestRunReportsRmansErrorStack) {
    for (const char* stream : {"stdout", "stderr"}) {
        out.clear();
        set_switch("TEST", "error");
        set_switch("TEST_STREAM", stream);
        oraconnect rman;
        EXPECT_EQ(rman.run_rman_command(info, false, true), 0) << stream;
        const std::string text = out.text();
        const size_t at = text.find("Unable to start RMAN: check RMAN related environment parameters\n");
        ASSERT_NE(at, std::string::npos) << stream << text;
        EXPECT_NE(text.find("ORA-01034: ORACLE not available", at), std::string::npos) << stream;
        EXPECT_FALSE(out.has("Unable to obtain the RMAN log")) << stream;
    }

    // Nothing on standard output at all.
    runflags.storageapp = ustring(bed.write_file("ora/quiet/bin/rman", "#!/bin/sh\nexit 0\n", 0755).c_str());
    // This rman is a shell script that exits 0 and prints nothing, so the runner has no RMAN
    // output to report from.
    out.clear();
    oraconnect quiet;
    EXPECT_EQ(quiet.run_rman_command(info, false, true), 0);
    EXPECT_TRUE(out.has("Unable to obtain the RMAN log from the standard output.")) << out.text();
    EXPECT_FALSE(out.has("Unable to start RMAN"));
}

// Calling wait without ever running returns -1 and still clears error_num.
TEST_F(RmanRunner, RunsThatCannotStart) {
    int error_num = 5;
    oraconnect never;
    EXPECT_EQ(never.wait(error_num, 0), -1);
    EXPECT_EQ(error_num, 0);

    // No file exists at this path, so the spawn fails with code 2, which is ENOENT, and the
    // message names the work order.
    runflags.storageapp = ustring((bed.root() + "/nohome/bin/rman").c_str());
    oraconnect missing;
    EXPECT_NE(missing.run_rman_command(info, false, true), 0);
    EXPECT_TRUE(out.has("Unable to execute rman for workorder:W1#3, spawn failed with code 2:")) << out.text();
    error_num = 5;
    EXPECT_EQ(missing.wait(error_num, 0), -1);
    EXPECT_EQ(error_num, 0);

    // A run-as user that cannot be set starts nothing as the plug-in's own
    // user.
    runflags.storageapp = ustring(bed.oracle_tool("rman").c_str());
    // With a user that does not exist, the run must fail before anything starts, so no rman record
    // appears.
    runflags.storageapp_username = ustring("no-such-user-pn");
    oraconnect refused;
    EXPECT_NE(refused.run_rman_command(info, false, false), 0);
    EXPECT_TRUE(rman_runs().empty());
}

// With a single database name set, the browse list holds just that database, and the "old" entry
// already in the list is gone afterwards. The return value 1 counts only the file entry, not the
// header.
TEST(BrowseList, SingleDatabaseOption) {
    runflags_scope flags;
    outcapture out;
    runflags.si_dbname = ustring("PROD");
    xml_messagev list;
    list.push_back(xml_messagep(new xml_message(ustring("old"))));
    oraconnect connection;
    EXPECT_EQ(connection.get_browselist(list), 1);
    ASSERT_EQ(list.size(), 2u);

    const xml_messagep& header = list[0];
    EXPECT_EQ(header->getcommand().tostdstr(), "header");
    EXPECT_EQ(header->getstring(ustring("numcolumns")).tostdstr(), "3");
    ASSERT_EQ(header->children.size(), 3u);
    const char* columns[][4] = {{"1", "Name", "name", "string"}, {"2", "Date", "date", "string"},
                                {"3", "Type", "type", "string"}};
    for (size_t i = 0; i < 3; ++i) {
        const xml_messagep& c = header->children[i];
        EXPECT_EQ(c->getcommand().tostdstr(), "column");
        EXPECT_EQ(c->size(), 4);
        EXPECT_EQ(c->getstring(ustring("order")).tostdstr(), columns[i][0]);
        EXPECT_EQ(c->getstring(ustring("name")).tostdstr(), columns[i][1]);
        EXPECT_EQ(c->getstring(ustring("xmltag")).tostdstr(), columns[i][2]);
        EXPECT_EQ(c->getstring(ustring("type")).tostdstr(), columns[i][3]);
    }
    const xml_messagep& file = list[1];
    EXPECT_EQ(file->getcommand().tostdstr(), "file");
    // Exactly four attributes: the type, name, date and internal checked below.
    EXPECT_EQ(file->size(), 4);
    EXPECT_EQ(file->getstring(ustring("type")).tostdstr(), "db");
    EXPECT_EQ(file->getstring(ustring("name")).tostdstr(), "PROD");
    EXPECT_EQ(file->getstring(ustring("date")).tostdstr(), "today");
    EXPECT_EQ(file->getstring(ustring("internal")).tostdstr(), "0");
    EXPECT_TRUE(file->children.empty());
    // This path writes no browse trace lines, unlike the oratab listing the program performs in
    // the next test.
    EXPECT_FALSE(out.has("Adding to the browselist"));
    EXPECT_FALSE(out.has("browse returning with"));
}

// Runs the built program against the oratab fixture seen as /etc/oratab. In the first case OR-CL
// is not listed, leaving two entries. The second case has only a comment and must give no file
// entries.
TEST(BrowseList, ProgramListsEveryDatabaseOfOratab) {
    const std::string refused = peers::namespace_refusal();
    if (!refused.empty()) GTEST_SKIP() << refused;
    peers::testbed bed;
    const struct {
        const char* oratab;
        int entries;
        const char* names[2];
    } cases[] = {
        {"ORCL:@ROOT@/ora/19:N\n# comment\nPROD:@ROOT@/ora/19:Y\nOR-CL:/x:N\n", 2, {"ORCL", "PROD"}},
        {"# no databases\n", 0, {nullptr, nullptr}},
    };
    for (const auto& c : cases) {
        bed.set_oratab(bed.expand(c.oratab));
        peers::run_spec spec;
        // Both --browse and a task id are given, and the check for "adhoc_request" at the end
        // shows the task id is not acted on.
        spec.argv = {PN_PNORACLE_PATH, "--ignoreconfig", "--browse", "--taskid=7"};
        spec.stdin_null = true;
        spec.private_etc = true;
        const peers::run_result r = bed.run(spec);
        // Output and error text are searched together, so each expected line may arrive on either
        // stream.
        const std::string text = r.out + r.err;
        EXPECT_EQ(r.status, 0) << text << r.refused;
        EXPECT_NE(text.find("Browsing started ..."), std::string::npos) << text;
        EXPECT_NE(text.find("Browse entry[0]: <header numcolumns=\"3\">"), std::string::npos) << text;
        // Entry 0 is the header, so database i is reported as entry i + 1.
        for (int i = 0; i < c.entries; ++i) {
            const std::string entry = "Browse entry[" + std::to_string(i + 1) + "]: <file ";
            const size_t at = text.find(entry);
            ASSERT_NE(at, std::string::npos) << entry << text;
            EXPECT_NE(text.find(std::string("name=\"") + c.names[i] + "\"", at), std::string::npos) << text;
        }
        // No entry beyond the expected count may appear; for example, with two databases there
        // must be no "Browse entry[3]".
        EXPECT_EQ(text.find("Browse entry[" + std::to_string(c.entries + 1) + "]"), std::string::npos) << text;
        EXPECT_NE(text.find("browse returning with " + std::to_string(c.entries) + " items"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("adhoc_request"), std::string::npos) << "browse wins over the task id";
    }
}
