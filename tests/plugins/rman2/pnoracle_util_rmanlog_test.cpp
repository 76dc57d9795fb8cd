// ctest-label: threads
// RMAN's results: the recovery SCN of RMAN listings (data-file checkpoints
// against the newest archived log), and the status of the newest RMAN
// session read back through the sqlplus stand-in, its exact input, its
// codes and the saved output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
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
#include "support/scratchdir.h"
#include "support/casename.h"

namespace {

// The printf attribute lets the compiler check each format string against its arguments.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    // Output is cut at 511 characters, which is far longer than any row built here.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// A data-file row as RMAN lists it: file number, type word, checkpoint SCN.
std::string df(int file, const char* type, const char* scn) {
    // %-7d pads the file number to seven columns, so five-digit numbers such as 10000 still leave
    // a space before the type word; %-10s pads the SCN.
    return fmt("  %-7d %s %-10s 06-JAN-25              NO    /u01/oradata/ORCL/f%d.dbf\n", file, type, scn, file);
}

// Puts the heading, the column header, the dash line and the rows together, then a closing blank
// line that ends the list. The header can be swapped to test header matching.
std::string datafiles(const std::string& rows, const char* header = "  File LV Type Ckp SCN    Ckp Time  Abs Fuz SCN Sparse Name\n") {
    return "  List of Datafiles in backup set 1\n" + std::string(header) +
           "  ---- -- ---- ---------- --------- ----------- ------ ----\n" + rows + "\n";
}

// An archived-log row: thread 1, sequence, low SCN, next SCN.
std::string al(int seq, const char* low, const char* next) {
    // The low SCN is padded to ten columns, so the next SCN falls in the fifth field.
    return fmt("  1    %-7d %-10s 06-JAN-25 %-10s 06-JAN-25\n", seq, low, next);
}

// blank_after false lets the log end inside the list, with no closing blank line.
std::string archived(const std::string& rows, bool blank_after = true) {
    return "  List of Archived Logs in backup set 2\n"
           "  Thrd Seq     Low SCN    Low Time  Next SCN   Next Time\n"
           "  ---- ------- ---------- --------- ---------- ---------\n" +
           rows + (blank_after ? "\n" : "");
}

// Every listing is preceded by RMAN's banner and prompt lines, which must not be read as rows.
const char banner[] = "\nRecovery Manager: Release 19.0.0.0.0 - Production\n\nRMAN> list backup;\n\n";

class RmanLog : public ::testing::Test {
protected:
    // Writes text to rman1.log in the scratch directory and returns the SCN found as text, or
    // empty if there is none; alt_match is passed through.
    std::string scan(const std::string& text, bool alt_match = false) {
        d.put("rman1.log", text);
        return pnoracle_util::get_max_scn_from_rman_log(d.upath("rman1.log"), alt_match).tostdstr();
    }
    runflags_scope flags;
    scratchdir d;
    outcapture out;
};

}  // namespace

// Each case must give the same SCN with both matching modes. Example: checkpoint 2000 and archived
// logs whose next SCNs are 2500 and 2600 give 2600, while checkpoint 3000 beats a log ending at
// 2600. Of two lists, the log with the higher low SCN supplies the result in either order (2500
// over 2400, so 2600). In the CRLF case, the row with 5000 comes after a blank line, so it is
// outside the list and 2600 wins.
TEST_F(RmanLog, RecoveryScnOfAListing) {
    // The table uses the strict header; the next test shows what match_few_strings changes.
    runflags.match_few_strings = false;
    const struct {
        const char* name;
        std::string log;
        const char* scn;
    } cases[] = {
        {"newest checkpoint", datafiles(df(1, "Full", "1000") + df(2, "Full", "2000")), "2000"},
        {"incremental row", datafiles(df(1, "Full", "1000") + df(2, "Incr", "3000")), "3000"},
        {"file numbers of five digits", datafiles(df(10000, "Full", "1000") + df(10001, "Incr", "4000")), "4000"},
        {"archived logs beyond the checkpoint",
         datafiles(df(1, "Full", "2000")) + archived(al(9, "2400", "2500") + al(10, "2500", "2600")), "2600"},
        {"checkpoint beyond the archived logs", datafiles(df(1, "Full", "3000")) + archived(al(10, "2500", "2600")),
         "3000"},
        {"the first of two lists holds", datafiles(df(1, "Full", "1000")) + archived(al(10, "2500", "2600")) +
                                              archived(al(11, "2400", "2450")),
         "2600"},
        {"a later list with a higher low SCN wins",
         datafiles(df(1, "Full", "1000")) + archived(al(11, "2400", "2450")) + archived(al(10, "2500", "2600")),
         "2600"},
        {"log ends inside the list", datafiles(df(1, "Full", "1000")) + archived(al(10, "2500", "2600"), false),
         "2600"},
        {"list without rows", datafiles(df(1, "Full", "2000")) + archived(""), "2000"},
        {"no listing", "RMAN> list backup;\nspecification does not match any backup\n", ""},
        {"garbled and oversized SCNs never win",
         datafiles(df(1, "Full", "abc") + df(2, "Full", "99999999999999999999999") + df(3, "Full", "1500")), "1500"},
        {"ties keep the first text", datafiles(df(1, "Full", "2000") + df(2, "Full", "02000")), "2000"},
        {"rows outside the list are not read", df(1, "Full", "9000") + datafiles(df(2, "Full", "2000")), "2000"},
        {"carriage returns", "  File LV Type Ckp SCN\r\n  1  Full 2000 x\r\n\r\n  3  Full 5000 x\r\n" +
                                 archived("  1    10      2500       06-JAN-25 2600       06-JAN-25\r\n") + "\r\n",
         "2600"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scan(banner + c.log), c.scn) << c.name << "\n" << c.log;
        EXPECT_EQ(scan(banner + c.log, true), c.scn) << c.name << " (alternative match)";
    }
}

// This header lacks the Type column. Only with match_few_strings is it taken as a data-file list,
// giving 2000 instead of nothing.
TEST_F(RmanLog, FewStringsWidenTheDataFileHeader) {
    const std::string log = datafiles(df(1, "Full", "2000"), "  File LV Ckp SCN    Ckp Time\n");
    runflags.match_few_strings = false;
    EXPECT_EQ(scan(log), "");
    runflags.match_few_strings = true;
    EXPECT_EQ(scan(log), "2000");
}

// A missing log gives an empty SCN, and a log line naming the full path.
TEST_F(RmanLog, AMissingLogGivesNothing) {
    EXPECT_EQ(pnoracle_util::get_max_scn_from_rman_log(d.upath("none.log"), false).tostdstr(), "");
    EXPECT_TRUE(out.has("pnoracle_app::get_max_scn_from_rman_log  File not Found " + d.path("none.log")))
        << out.text();
}

// rewrite_rman_status rewrites its argument in place and returns a code. RUNNING becomes COMPLETED
// with code 0, and every occurrence is replaced. FAILED or COMPLETED WITH ERRORS gives 3.
// RMAN-03099 anywhere gives 4, and FAILED or ERRORS is saved as CANCELLD. A lowercase "failed"
// does not count.
TEST(RmanStatus, RewriteAndCode) {
    const struct {
        const char* output;
        int code;
        const char* saved;
    } cases[] = {
        {"42 X COMPLETED\n", 0, "42 X COMPLETED\n"},
        {"42 X RUNNING\n", 0, "42 X COMPLETED\n"},
        {"42 X COMPLETED WITH ERRORS\n", 3, "42 X COMPLETED WITH ERRORS\n"},
        // A failure stays a failure; only a cancel reads CANCELLD.
        {"42 X FAILED\n", 3, "42 X FAILED\n"},
        {"RMAN-03099: job cancelled at user request\n42 X FAILED\n", 4,
         "RMAN-03099: job cancelled at user request\n42 X CANCELLD\n"},
        {"RMAN-03099\n42 X COMPLETED WITH ERRORS\n", 4, "RMAN-03099\n42 X COMPLETED WITH CANCELLD\n"},
        {"RUNNINGRUNNING failed\n", 0, "COMPLETEDCOMPLETED failed\n"},
    };
    for (const auto& c : cases) {
        ustring output(c.output);
        EXPECT_EQ(pnoracle_util::rewrite_rman_status(output), c.code) << c.output;
        EXPECT_EQ(output.tostdstr(), c.saved) << c.output;
    }
}

namespace {

// The exact sqlplus input when no command id is used: the newest session's output, then its status
// row. Spacing is compared byte for byte.
const char status_input_any[] =
    "connect / as sysdba;\n"
    "                  select output from v$rman_output where SESSION_STAMP=(select SESSION_STAMP from "
    "v$rman_status where RECID=(select max(RECID) from v$rman_status ));\n"
    "                  select RECID,COMMAND_ID,status as \"Summary\" from v$rman_status where RECID=(select "
    "max(RECID) from v$rman_status );\n"
    "                  quit;\n";
// The same input restricted to COMMAND_ID 'adhoc-17' in both subqueries, with the double space
// before where that the comparison expects.
const char status_input_id[] =
    "connect / as sysdba;\n"
    "                  select output from v$rman_output where SESSION_STAMP=(select SESSION_STAMP from "
    "v$rman_status where RECID=(select max(RECID) from v$rman_status  where COMMAND_ID='adhoc-17'));\n"
    "                  select RECID,COMMAND_ID,status as \"Summary\" from v$rman_status where RECID=(select "
    "max(RECID) from v$rman_status  where COMMAND_ID='adhoc-17');\n"
    "                  quit;\n";

// Points the Oracle tools at the test bed's home, var directory and Oracle user, with a 30-second
// limit.
class RmanStatusQuery : public ::testing::Test {
protected:
    void SetUp() override {
        runflags.orahome = ustring(bed.orahome().c_str());
        runflags.vardir = ustring(bed.var().c_str());
        runflags.storageapp_username = ustring(bed.oracle_user().c_str());
        runflags.subprocesstimeoutsecs = 30;
    }
    // Undone newest first, so that a switch set twice ends unset.
    void TearDown() override {
        while (!switches.empty()) switches.pop_back();
    }
    // Sets PN_PEER_<name> for the tools run by this test; the envscope is held in switches until
    // TearDown.
    void set_switch(const std::string& name, const char* value) {
        switches.emplace_back(new envscope("PN_PEER_" + name, value));
    }
    // Keeps only the runs the bed recorded for the role sqlplus.
    std::vector<peers::peer_record> sqlplus_runs() {
        std::vector<peers::peer_record> found;
        for (const auto& r : bed.records())
            if (r.role == "sqlplus") found.push_back(r);
        return found;
    }
    runflags_scope flags;
    peers::testbed bed;
    // PN_PEER_RECORD names the file the bed's tools record their runs in. ORACLE_SID is unset so
    // the caller's environment cannot leak into a run.
    envscope record{"PN_PEER_RECORD", bed.record_file().c_str()};
    envscope sid{"ORACLE_SID", nullptr};
    std::vector<std::unique_ptr<envscope>> switches;
    outcapture out;
    // sqlplus's end is seen at once, not at the next full second.
    short_polls polls;
};

}  // namespace

// The output and status the bed's sqlplus reports, the code expected back, and a text the saved
// log must contain.
struct status_case {
    const char* output;
    const char* status;
    int code;
    const char* saved;
};

// The rewrite rules of RewriteAndCode, seen through a real sqlplus run and the saved log. RUNNING
// is saved as COMPLETED, and a cancel as CANCELLD.
const status_case status_cases[] = {
    {"Starting backup|Finished backup", "COMPLETED", 0, "adhoc-17          COMPLETED\n"},
    {"Starting backup", "RUNNING", 0, "adhoc-17          COMPLETED\n"},
    {"Starting backup|RMAN-03009: failure", "FAILED", 3, "adhoc-17          FAILED\n"},
    {"Starting backup|RMAN-03009: failure", "COMPLETED WITH ERRORS", 3, "COMPLETED WITH ERRORS\n"},
    {"Starting backup|RMAN-03099: job cancelled at user request", "FAILED", 4, "adhoc-17          CANCELLD\n"},
};

// Each case is a sqlplus run: run apart.
class StatusCode : public RmanStatusQuery, public ::testing::WithParamInterface<size_t> {};

// One run per case. The code must match, the saved log must contain the expected text and never
// RUNNING, and sqlplus must run once with the id-restricted input, its four statements in order,
// and standard input on a pipe.
TEST_P(StatusCode, CodesAndTheSavedOutput) {
    const status_case& c = status_cases[GetParam()];
    const std::string log = bed.var() + "/adhoc-rman.log";
    set_switch("RMAN_OUTPUT", c.output);
    set_switch("RMAN_STATUS", c.status);
    EXPECT_EQ(pnoracle_util::get_rman_log_and_status(ustring(log.c_str()), ustring("adhoc-17")), c.code)
        << c.status << out.text();
    const std::string saved = peers::read_file(log);
    EXPECT_NE(saved.find(c.saved), std::string::npos) << c.status << "\n" << saved;
    EXPECT_EQ(saved.find("RUNNING"), std::string::npos);
    const auto runs = sqlplus_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].get("input"), status_input_id);
    EXPECT_EQ(runs[0].all("sql"), (std::vector<std::string>{"connect", "rman_output", "rman_status", "quit"}));
    EXPECT_EQ(runs[0].get("fd").rfind("0 pipe:", 0), 0u) << runs[0].get("fd");
}

// One test per case, named by the status plus the index. The index is needed because FAILED
// appears in two cases.
INSTANTIATE_TEST_SUITE_P(RmanStatusQuery, StatusCode,
                         ::testing::Range<size_t>(0, sizeof status_cases / sizeof status_cases[0]),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(status_cases[p.param].status) + "_" + std::to_string(p.index);
                         });

// An empty id, and an id holding quotes, both fall back to the unrestricted query and return 0.
// The second is logged by its text as refused, and neither run's texts are logged, since no file
// name is given.
TEST_F(RmanStatusQuery, CommandIdsThatCannotStandInSqlAreDropped) {
    EXPECT_EQ(pnoracle_util::get_rman_log_and_status(ustring(""), ustring("")), 0) << out.text();
    EXPECT_EQ(pnoracle_util::get_rman_log_and_status(ustring(""), ustring("x') or ('1'='1")), 0);
    const auto runs = sqlplus_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].get("input"), status_input_any);
    EXPECT_EQ(runs[1].get("input"), status_input_any);
    EXPECT_TRUE(out.has("The RMAN command id 'x') or ('1'='1' holds characters other than letters")) << out.text();
    // Without a file name the texts are not logged.
    EXPECT_FALSE(out.has("The sqlplusin is"));
}

// An Oracle home that does not exist keeps sqlplus from running: the call returns 1, writes no log
// file, and logs return code -1.
TEST_F(RmanStatusQuery, AFailedRunSavesNothing) {
    const std::string log = bed.var() + "/adhoc-rman.log";
    runflags.orahome = ustring((bed.root() + "/nohome").c_str());
    EXPECT_EQ(pnoracle_util::get_rman_log_and_status(ustring(log.c_str()), ustring("")), 1);
    struct stat st;
    EXPECT_NE(stat(log.c_str(), &st), 0) << "no file written";
    EXPECT_TRUE(out.has("pnoracle_util::get_rman_log_and_status   The sqlplus command failed with return code '-1'. "
                        "Exiting."))
        << out.text();
}
