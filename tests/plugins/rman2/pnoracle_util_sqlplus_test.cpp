// ctest-label: threads
// Runs of the Oracle tools against the stand-ins of the test bed: what the
// child gets (argv, environment, standard input, user, priority, working
// directory), what the queries read back, the version and SBT library of a
// target, the RAC instance of this node, and the time limit of a tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/net/netsys.h"
#include "peers/testbed.h"
#include "plugins/rman2/runflags_scope.h"
#include "plugins/rman2/short_polls.h"
#include "rman2/pnoracle_util.h"
#include "support/envscope.h"
#include "support/outcapture.h"
#include "support/casename.h"

namespace {

// Sets (or unsets, with null) an environment variable for one test.

std::string fd0() {
    // Reads where this process's standard input points, or gives "closed" when readlink fails. It
    // lets a test show that a run left the test's own input untouched.
    char buf[256];
    const ssize_t n = readlink("/proc/self/fd/0", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "closed";
}

// SetUp clears every runflags field the tests depend on: no RAC, no instance name, no library
// option or bit width, no database credentials.
class OracleTools : public ::testing::Test {
protected:
    void SetUp() override {
        runflags.orahome = ustring(bed.orahome().c_str());
        runflags.vardir = ustring(bed.var().c_str());
        runflags.storageapp_username = ustring(bed.oracle_user().c_str());
        runflags.subprocesstimeoutsecs = 30;
        runflags.rac_cluster = false;
        runflags.instance_name = ustring("");
        runflags.media_management_library = ustring("");
        runflags.mml_bitwidth = 0;
        runflags.oracle_username = ustring("");
        runflags.oracle_password = ustring("");
    }
    // A stand-in switch for the runs of this test (the tools inherit the
    // test's environment).
    void set_switch(const std::string& name, const char* value) {
        // PN_PEER_<name> is read by the bed's tools; the envscope lives in switches until the
        // fixture is destroyed.
        switches.emplace_back(new envscope(("PN_PEER_" + name).c_str(), value));
    }
    // Filters the bed's records by tool role, in run order.
    std::vector<peers::peer_record> runs_of(const std::string& role) {
        std::vector<peers::peer_record> found;
        for (const auto& r : bed.records())
            if (r.role == role) found.push_back(r);
        return found;
    }
    runflags_scope flags;
    peers::testbed bed;
    envscope record{"PN_PEER_RECORD", bed.record_file().c_str()};
    // LD_LIBRARY_PATH is unset so the child's environment can be compared exactly.
    envscope libpath{"LD_LIBRARY_PATH", nullptr};
    envscope sid{"ORACLE_SID", nullptr};
    std::vector<std::unique_ptr<envscope>> switches;
    outcapture out;
    // A tool's end is seen at once, not at the next full second.
    short_polls polls;

public:
    // Newest first, so a switch set twice goes back to its value before the test.
    ~OracleTools() override {
        while (!switches.empty()) switches.pop_back();
    }
};

}  // namespace

// Each query runs sqlplus once with /nolog as its only argument, and sends connect, one select and
// quit exactly as shown. Each run ends with exit 0 and leaves no "unknown" entry in its record.
TEST_F(OracleTools, QueriesSendTheirTextByteForByte) {
    set_switch("INSTANCE", "ORCL1");
    set_switch("UNIQUE_NAME", "ORCL_SITE1");
    ustring name;
    ASSERT_TRUE(pnoracle_util::get_instance_name(name)) << out.text();
    EXPECT_STREQ(name.tostr(), "ORCL1");
    ASSERT_TRUE(pnoracle_util::get_database_unique_name(name)) << out.text();
    EXPECT_STREQ(name.tostr(), "ORCL_SITE1");

    const auto runs = runs_of("sqlplus");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].get("input"), "connect / as sysdba;\n select instance_name from v$instance;\n quit;\n");
    EXPECT_EQ(runs[1].get("input"), "connect / as sysdba;\n select db_unique_name from v$database;\n quit;\n");
    for (const auto& r : runs) {
        // (argument 0 shows the script's path: the interpreter puts it there)
        EXPECT_EQ(r.all("argv").at(1), "1 /nolog");
        EXPECT_EQ(r.all("argv").size(), 2u);
        EXPECT_EQ(r.get("exit"), "0");
        EXPECT_FALSE(r.has("unknown"));
    }
}

// One state per case: each a sqlplus run, run apart.
class DatabaseState : public OracleTools, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// The status reported by the query is passed through as it is, except STARTED, which is given back
// as NOMOUNT.
TEST_P(DatabaseState, DatabaseStateFromTheStatusQuery) {
    const auto& c = GetParam();
    set_switch("DB_STATUS", c.first.c_str());
    ustring state;
    ASSERT_TRUE(pnoracle_util::get_database_status(state)) << c.first << out.text();
    EXPECT_EQ(state.tostdstr(), c.second) << c.first;
    EXPECT_EQ(runs_of("sqlplus").back().get("input"),
              "connect / as sysdba;\n select status from v$instance;\n quit;\n");
}

// Each test is named by the status the query reports.
INSTANTIATE_TEST_SUITE_P(OracleTools, DatabaseState,
                         ::testing::Values(std::make_pair(std::string("OPEN"), std::string("OPEN")),
                                           std::make_pair(std::string("MOUNTED"), std::string("MOUNTED")),
                                           std::make_pair(std::string("STARTED"), std::string("NOMOUNT")),
                                           std::make_pair(std::string("ERROR"), std::string("ERROR"))),
                         [](const ::testing::TestParamInfo<std::pair<std::string, std::string>>& p) {
                             return p.param.first;
                         });

// The child gets /dev/null as standard input, works in var, and runs as the Oracle user and group
// at a lower priority. Its environment is exactly ORACLE_HOME and LD_LIBRARY_PATH, plus ORACLE_SID
// when a SID is given. The inherited library path is appended after the home's lib directory.
TEST_F(OracleTools, TheChildRunsAsTheOracleUserInVardir) {
    const std::string own_fd0 = fd0();
    ustring tool("sqlplus");
    stringlist args;
    args.push_back(tool);
    args.push_back(ustring("-V"));
    ustring input, output;
    ASSERT_EQ(pnoracle_util::run_sql_command(ustring(""), tool, args, input, output), 0) << out.text();
    EXPECT_NE(output.tostdstr().find("SQL*Plus: Release 19.0.0.0.0"), std::string::npos) << output.tostr();
    EXPECT_EQ(fd0(), own_fd0) << "the process keeps its own standard input";

    {
        envscope inherited("LD_LIBRARY_PATH", "/opt/x");
        ASSERT_EQ(pnoracle_util::run_sql_command(ustring("ORCL"), tool, args, input, output), 0);
    }
    const auto runs = runs_of("sqlplus");
    ASSERT_EQ(runs.size(), 2u);
    const peers::peer_record& r = runs[0];
    EXPECT_EQ(r.get("fd"), "0 /dev/null");
    EXPECT_EQ(r.get("cwd"), bed.var());
    EXPECT_EQ(r.get("uid"), std::to_string(bed.oracle_uid()));
    EXPECT_EQ(r.get("gid"), std::to_string(bed.oracle_gid()));
    // Ten steps below the test's own priority, as far as the kernel allows.
    EXPECT_EQ(r.get("nice"), std::to_string(std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19)));
    // With no inherited path the value still ends in a colon, since an empty inherited path is
    // appended.
    const std::vector<std::string> env = {"ORACLE_HOME=" + bed.orahome(), "LD_LIBRARY_PATH=" + bed.orahome() + "/lib:"};
    EXPECT_EQ(r.all("env"), env);
    const std::vector<std::string> with_sid = {"ORACLE_HOME=" + bed.orahome(), "ORACLE_SID=ORCL",
                                               "LD_LIBRARY_PATH=" + bed.orahome() + "/lib:/opt/x"};
    EXPECT_EQ(runs[1].all("env"), with_sid);
    EXPECT_TRUE(out.has("sqlplus cmd:" + bed.orahome() + "/bin/sqlplus var:" + bed.var() +
                        " LD_LIBRARY_PATH=" + bed.orahome() + "/lib:"))
        << out.text();
}

// Both a user that does not exist and a missing home return -1, and neither starts any child, so
// nothing runs as the plug-in's own user. Queries built on these runs then fail too.
TEST_F(OracleTools, ARunThatCannotStartGivesMinusOne) {
    ustring tool("sqlplus");
    stringlist args;
    args.push_back(tool);
    ustring input("quit;\n"), output;
    runflags.storageapp_username = ustring("no-such-user-pn");
    EXPECT_EQ(pnoracle_util::run_sql_command(ustring(""), tool, args, input, output), -1);
    runflags.storageapp_username = ustring(bed.oracle_user().c_str());
    runflags.orahome = ustring((bed.root() + "/nohome").c_str());
    EXPECT_EQ(pnoracle_util::run_sql_command(ustring(""), tool, args, input, output), -1);
    EXPECT_TRUE(out.has("Unable to execute sqlplus, spawn failed with")) << out.text();
    EXPECT_TRUE(runs_of("sqlplus").empty()) << "no child ran as the plug-in's own user";
    ustring name;
    EXPECT_FALSE(pnoracle_util::get_instance_name(name));
}

// A sqlplus that sleeps for 600 seconds, under a one-second limit, gives -1 well within 60
// seconds, and the log says it was stopped.
TEST_F(OracleTools, AToolThatHangsIsStopped) {
    bed.write_file("ora/hang/bin/sqlplus", "#!/bin/sh\nexec sleep 600\n", 0755);
    runflags.orahome = ustring((bed.root() + "/ora/hang").c_str());
    runflags.subprocesstimeoutsecs = 1;
    ustring tool("sqlplus");
    stringlist args;
    args.push_back(tool);
    args.push_back(ustring("/nolog"));
    ustring input("connect / as sysdba;\n"), output;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pnoracle_util::run_sql_command(ustring(""), tool, args, input, output), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(out.has("sqlplus did not end within 5 seconds and was stopped")) << out.text();
}

// Release 11.2.0.4.0 from sqlplus -V gives the version text "11g".
TEST_F(OracleTools, VersionFromTheReleaseLine) {
    pnoracle_info r;
    r.set_target(ustring("ORCL"));
    set_switch("SQLPLUS_RELEASE", "11.2.0.4.0");
    ASSERT_EQ(pnoracle_util::get_oracle_version(r), 0) << out.text();
    EXPECT_STREQ(r.oracle_version.tostr(), "11g");
}

// When sqlplus -V fails, the version select is used: 12.1.0.2.0 gives "12". The connect line
// carries the user, the quoted password and the target.
TEST_F(OracleTools, VersionFromTheDatabaseWithoutAReleaseLine) {
    pnoracle_info r;
    r.set_target(ustring("ORCL"));
    // No release line: the database is asked, the password in quotes on
    // standard input, never in an argument.
    set_switch("SQLPLUS_V", "fail");
    set_switch("DB_VERSION", "12.1.0.2.0");
    runflags.oracle_username = ustring("scott");
    runflags.oracle_password = ustring("ti ger;x");
    ASSERT_EQ(pnoracle_util::get_oracle_version(r), 0) << out.text();
    EXPECT_STREQ(r.oracle_version.tostr(), "12");
    const auto runs = runs_of("sqlplus");
    EXPECT_EQ(runs.back().get("input"),
              "connect scott/\"ti ger;x\"@ORCL as sysdba;\n select version from v$instance;\n quit;\n");
    EXPECT_FALSE(out.has("ti ger")) << "no password in the log";

    // Texts that would break out of the connect command are refused.
    const struct {
        const char* user;
        const char* password;
        const char* sid;
    } refused[] = {{"scott", "a\"b", "ORCL"}, {"scott", "a\nquit;", "ORCL"}, {"sc ott", "x", "ORCL"},
                   {"scott", "x", "ORCL as sysdba;"}};
    for (const auto& c : refused) {
        runflags.oracle_username = ustring(c.user);
        runflags.oracle_password = ustring(c.password);
        r.set_target(ustring(c.sid));
        const size_t before = runs_of("sqlplus").size();
        // A quote or line feed in the password, a space in the user, or extra words in the SID is
        // refused with -1 before sqlplus runs.
        EXPECT_EQ(pnoracle_util::get_oracle_version_by_select(r), -1) << c.user << c.password << c.sid;
        EXPECT_EQ(runs_of("sqlplus").size(), before) << "nothing run";
    }
}

// rman selects the file written as rman, and mml_bitwidth and option are the runflags settings.
// library and bitwidth are what setinfo must choose; bitwidth is 0 when a library is given
// outright.
struct sbt_library_case {
    const char* name;
    const char* rman;  // "elf64", "elf32" or "script" (the stand-in itself)
    int mml_bitwidth;
    const char* option;
    const char* library;
    int bitwidth;
};

// A 64-bit rman, and an rman that is not ELF, get the 64-bit library. A 32-bit rman, or the
// bit-width option 32, gets the 32-bit one. A library option wins over everything.
const sbt_library_case sbt_library_cases[] = {
    {"64-bit rman", "elf64", 0, "", "libobk_plenor64.so", 64},
    {"32-bit rman", "elf32", 0, "", "libobk_plenor.so", 32},
    {"a script rman", "script", 0, "", "libobk_plenor64.so", 64},
    {"bit width option", "elf64", 32, "", "libobk_plenor.so", 32},
    {"library option", "elf32", 0, "libcustom.so", "libcustom.so", 0},
};

// Each case asks the stand-in sqlplus: run apart.
class SbtLibrary : public OracleTools, public ::testing::WithParamInterface<size_t> {};

TEST_P(SbtLibrary, SetinfoChoosesTheSbtLibrary) {
    const sbt_library_case& c = sbt_library_cases[GetParam()];
    // 64-byte files that begin with the ELF magic, with byte 4 (the ELF class) set to 2 for 64-bit
    // or 1 for 32-bit.
    std::string elf64(64, '\0'), elf32(64, '\0');
    elf64.replace(0, 5, "\x7f" "ELF\x02");
    elf32.replace(0, 5, "\x7f" "ELF\x01");
    const std::string rman = std::string(c.rman) == "elf64"   ? elf64
                             : std::string(c.rman) == "elf32" ? elf32
                                                              : peers::read_file(bed.oracle_tool("rman"));
    // Replaces rman in the bed's 19 home, so setinfo reads the chosen header.
    bed.write_file("ora/19/bin/rman", rman, 0755);
    runflags.mml_bitwidth = c.mml_bitwidth;
    runflags.media_management_library = ustring(c.option);
    pnoracle_info r;
    r.set_target(ustring("ORCL"));
    ASSERT_EQ(pnoracle_util::setinfo(r), 0) << c.name << out.text();
    EXPECT_STREQ(r.media_management_library.tostr(), c.library) << c.name;
    EXPECT_EQ(r.mml_bitwidth, c.bitwidth) << c.name;
    EXPECT_STREQ(r.oracle_version.tostr(), "19") << c.name;
    if (*c.option != '\0') {
        EXPECT_TRUE(out.has(std::string("MML set to ") + c.option));
    }
}

INSTANTIATE_TEST_SUITE_P(OracleTools, SbtLibrary,
                         ::testing::Range<size_t>(0, sizeof sbt_library_cases / sizeof sbt_library_cases[0]),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(sbt_library_cases[p.param].name);
                         });

// sqlplus -V fails and no database version is set, so setinfo returns -1 and the library field
// stays empty despite the option.
TEST_F(OracleTools, SetinfoWithoutAVersionFillsNothingElse) {
    // No version either way: nothing else is filled, not even from the
    // library option.
    std::string elf32(64, '\0');
    elf32.replace(0, 5, "\x7f" "ELF\x01");
    bed.write_file("ora/19/bin/rman", elf32, 0755);
    runflags.media_management_library = ustring("libcustom.so");
    set_switch("SQLPLUS_V", "fail");
    pnoracle_info none;
    EXPECT_EQ(pnoracle_util::setinfo(none), -1);
    EXPECT_TRUE(none.media_management_library.isempty());
}

// The bed lists instance@host pairs. ORCL1 sits on this node's short host name in upper case, so
// it is picked over ORCL2. srvctl runs once with status database -d ORCL, standard input on
// /dev/null, and ORACLE_SID=ORCL in its environment.
TEST_F(OracleTools, RacInstanceOfThisNode) {
    std::string host = netsys::getcurrhostname().tostdstr();
    host = host.substr(0, host.find('.'));
    std::string upper;
    for (char c : host) upper.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
    set_switch("INSTANCES", ("ORCL2@elsewhere," "ORCL1@" + upper).c_str());
    runflags.rac_cluster = true;
    pnoracle_info r;
    r.set_target(ustring("ORCL"));
    pnoracle_util::setracinst(r);
    EXPECT_STREQ(r.target_instance.tostr(), "ORCL1") << out.text();
    const auto runs = runs_of("srvctl");
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> argv = runs[0].all("argv");
    // Argument 0 is the script path and varies, so it is dropped before comparing.
    argv.erase(argv.begin());
    EXPECT_EQ(argv, (std::vector<std::string>{"1 status", "2 database", "3 -d", "4 ORCL"}));
    EXPECT_EQ(runs[0].get("fd"), "0 /dev/null");
    const std::vector<std::string> env = runs[0].all("env");
    EXPECT_NE(std::find(env.begin(), env.end(), "ORACLE_SID=ORCL"), env.end());

    // A given instance name is used as it is, without running srvctl again.
    runflags.instance_name = ustring("GIVEN1");
    pnoracle_util::setracinst(r);
    EXPECT_STREQ(r.target_instance.tostr(), "GIVEN1");
    EXPECT_EQ(runs_of("srvctl").size(), 1u) << "a given instance name asks nobody";

    // The database names come back as a list split at the comma: ORCL, then PROD.
    set_switch("DATABASES", "ORCL,PROD");
    stringlist names;
    pnoracle_util::get_racdbnames(names);
    ASSERT_EQ(names.size(), 2);
    EXPECT_STREQ(names[1].tostr(), "PROD");
}
