// ctest-label: threads
// Oracle installation discovery: oratab lines and the home of a SID (read
// from the test bed's fixture shown as /etc/oratab in a private mount
// namespace), release letters, the readers of sqlplus and srvctl output,
// and the SID of a restore target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/testbed.h"
#include "plugins/rman2/runflags_scope.h"
#include "rman2/pnoracle_util.h"
#include "support/outcapture.h"
#include "support/casename.h"

namespace {

// These environment variables carry the case index and the bed root from the parent test to the
// child run of this binary.
const char case_variable[] = "PN_ORATAB_CASE";
const char bed_variable[] = "PN_BED_ROOT";

// Replaces each @HOME@ with the bed's Oracle home, e.g. "ORCL:@HOME@:Y" with root "/b" becomes
// "ORCL:/b/ora/19:Y". The search restarts from the front after each replacement.
std::string expand_bed(std::string text, const std::string& root) {
    for (size_t at; (at = text.find("@HOME@")) != std::string::npos;) text.replace(at, 6, root + "/ora/19");
    return text;
}

}  // namespace

// Observed rules for entries: trailing fields after the third are allowed, and text after '#' is
// dropped. Leading blanks and a trailing '\r' are tolerated, and an empty SID still counts as an
// entry. A line with only two fields is refused, as are commented lines and a SID containing '-'.
TEST(Oratab, LinesAndEntries) {
    outcapture out;
    const struct {
        const char* line;
        bool entry;
        const char* sid;
        const char* home;
    } cases[] = {
        {"ORCL:/u01/app/oracle/product/11.2.0:Y", true, "ORCL", "/u01/app/oracle/product/11.2.0"},
        {"ORCL:/u01/x:Y:extra", true, "ORCL", "/u01/x"},
        {"ORCL:/u01/x", false, "", ""},
        {"a:b:c:d:e", false, "", ""},
        {"ORCL:/u01/x:N  # started by hand", true, "ORCL", "/u01/x"},
        {"#ORCL:/u01/x:N", false, "", ""},
        {"OR-CL:/u01/x:N", false, "", ""},
        {":/u01/x:N", true, "", "/u01/x"},
        {"  S$_1:/h:N\r", true, "S$_1", "/h"},
        {"S#1:/h:N", false, "", ""},
        {"A:/h\"#\":N", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string text = std::string(c.line) + "\n";
        // fmemopen gives parse_oratab a FILE* over the in-memory line, which text keeps alive
        // until fclose at the end of the iteration.
        FILE* f = fmemopen(&text[0], text.size(), "r");
        // Both outputs start as "unset" and are compared only for lines that are entries. For the
        // others only the return value is checked.
        ustring home("unset"), sid("unset");
        EXPECT_EQ(pnoracle_util::parse_oratab(f, home, sid), c.entry) << c.line;
        fclose(f);
        if (c.entry) {
            EXPECT_STREQ(sid.tostr(), c.sid) << c.line;
            EXPECT_STREQ(home.tostr(), c.home) << c.line;
        }
    }
    // An invalid SID is logged as skipped rather than returned.
    EXPECT_TRUE(out.has("Skipping oratab entry: OR-CL")) << out.text();
}

// ---- the home of a SID, with the fixture as /etc/oratab ----

namespace {

struct home_case {
    const char* name;
    const char* oratab;
    const char* sid;
    bool adhoc_rac;
    const char* oracle_home;
    // Placeholders are expanded in the child, because the bed root is known only at run time.
    const char* result;      // @HOME@ is the bed's Oracle home
    const char* orahome;     // runflags.orahome afterwards
    // Both null and "@USER@" mean the bed's Oracle user. Any other text is the expected name
    // verbatim, and "<default>" is the value the child sets before the call, so it means
    // untouched.
    const char* user;        // storageapp_username afterwards; null: the home's owner
    const char* message;
};

// In the RAC row the bed is switched to instance ORCL1 and unique name PROD, so the asked SID
// ORCL1 resolves through PROD's line.
const home_case home_cases[] = {
    {"exact SID, case ignored", "A:/a:N\nORCL:@HOME@:Y\nB:/b:N\n", "orcl", false, "", "@HOME@", "@HOME@", nullptr,
     "Found Service Name (SID): ORCL ORACLE_HOME: @HOME@"},
    {"empty SID takes the first entry", "bad line\nX:@HOME@:N\nY:/y:N\n", "", false, "", "@HOME@", "/before",
     nullptr, "parse_oratab: (SID): X, ORACLE_HOME: @HOME@"},
    {"SID not listed fails", "A:/a:N\nB:@HOME@:N\n", "ORCL", false, "", "", "/before", "<default>",
     "Oracle SID ORCL not found in /etc/oratab"},
    {"SID not listed, oracle_home given", "A:/a:N\n", "ORCL", false, "@HOME@", "@HOME@", "/before", nullptr,
     "pnoracle_util::get_orahome_path Exiting: @HOME@"},
    {"no entry at all", "# nothing\n", "", false, "", "/oracle/OraHome1", "/before", "<default>",
     "Could not determine rman directory from oratab file (/etc/oratab)"},
    {"RAC instance matched through the unique name", "ORCL:@HOME@:N\nPROD:@HOME@:N\n", "ORCL1", true, "", "@HOME@",
     "@HOME@", "@USER@", "Found Service Name (SID): PROD ORACLE_HOME: @HOME@"},
};

}  // namespace

// Runs in a child of an OratabHome.EachCase case, inside its private namespace.
TEST(OratabInNamespace, OneCase) {
    // The child learns its case from the environment. In a plain run the variable is absent and
    // the test skips.
    const char* index = getenv(case_variable);
    if (index == nullptr) GTEST_SKIP() << "runs inside OratabHome.EachCase";
    // The index is the one the parent set, within the bounds of home_cases.
    const home_case& c = home_cases[atoi(index)];
    const std::string root = getenv(bed_variable);
    runflags_scope flags;
    outcapture out;
    // "/before" and "<default>" act as sentinels that show whether get_orahome_path overwrote
    // orahome and the user.
    runflags.orahome = ustring("/before");
    runflags.oracle_home = ustring(expand_bed(c.oracle_home, root).c_str());
    runflags.storageapp_username = ustring("<default>");
    runflags.taskid = ustring(c.adhoc_rac ? "T1" : "");
    runflags.rac_cluster = c.adhoc_rac;
    runflags.vardir = ustring((root + "/var").c_str());
    // The RAC row starts with the bed's Oracle user, because the test expects that user
    // afterwards.
    if (c.adhoc_rac) runflags.storageapp_username = ustring(getenv("PN_BED_USER"));

    // The call reads /etc/oratab, which in this child's private mount namespace is the fixture the
    // parent wrote.
    const ustring result = pnoracle_util::get_orahome_path(ustring(c.sid));
    EXPECT_EQ(result.tostdstr(), expand_bed(c.result, root)) << c.name;
    EXPECT_EQ(runflags.orahome.tostdstr(), expand_bed(c.orahome, root)) << c.name;
    const std::string user = c.user == nullptr ? getenv("PN_BED_USER")
                             : std::string(c.user) == "@USER@" ? getenv("PN_BED_USER")
                                                                : c.user;
    EXPECT_EQ(runflags.storageapp_username.tostdstr(), user) << c.name;
    EXPECT_TRUE(out.has(expand_bed(c.message, root))) << c.name << "\n" << out.text();
}

// Each case in a child of its own, run apart.
class OratabHome : public ::testing::TestWithParam<size_t> {};

TEST_P(OratabHome, EachCase) {
    // A non-empty reason means private namespaces cannot be made here, so the case is skipped
    // rather than failed.
    const std::string refused = peers::namespace_refusal();
    if (!refused.empty()) GTEST_SKIP() << refused;
    const size_t i = GetParam();
    peers::testbed bed;
    bed.set_switch("INSTANCE", "ORCL1");
    bed.set_switch("UNIQUE_NAME", "PROD");
    char self[4096];
    // readlink does not write a terminating NUL. Reading at most sizeof self - 1 bytes leaves room
    // for the one set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    bed.set_oratab(expand_bed(home_cases[i].oratab, bed.root()));
    peers::run_spec spec;
    // The same test binary is run again, filtered down to the child test.
    spec.argv = {self, "--gtest_filter=OratabInNamespace.OneCase"};
    spec.env = {std::string(case_variable) + "=" + std::to_string(i), std::string(bed_variable) + "=" + bed.root(),
                "PN_BED_USER=" + bed.oracle_user()};
    spec.stdin_null = true;
    // private_etc makes the bed's oratab appear as /etc/oratab for the child only.
    spec.private_etc = true;
    const peers::run_result r = bed.run(spec);
    EXPECT_EQ(r.status, 0) << home_cases[i].name << "\n" << r.out << r.err << r.refused;
    // An exit status of 0 alone would also pass if the child had skipped, so the PASSED line
    // confirms that the case really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << home_cases[i].name << r.out;
}

// One instance per table row, each named from its case description by case_name.
INSTANTIATE_TEST_SUITE_P(Oratab, OratabHome, ::testing::Range<size_t>(0, sizeof home_cases / sizeof home_cases[0]),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(home_cases[p.param].name);
                         });

// ---- readers of tool output ----

TEST(OracleVersion, ReleaseLetters) {
    // 10 and 11 gain "g" and 8 and 9 gain "i". Any other text comes back unchanged, including
    // "011" and the empty string.
    const char* cases[][2] = {{"11", "11g"}, {"10", "10g"}, {"9", "9i"}, {"8", "8i"},
                              {"12", "12"},  {"19", "19"},  {"011", "011"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_STREQ(pnoracle_util::add_oracle_version_letter(ustring(c[0])).tostr(), c[1]) << c[0];
}

// The major version is the run of digits after "Release" up to the first dot or the end, e.g.
// "11.2.0.4.0" gives "11". A letter where a digit should be, or no digits at all, gives -1 and a
// message.
TEST(OracleVersion, FromTheReleaseBanner) {
    outcapture out;
    const struct {
        const char* output;
        int rc;
        const char* major;
    } cases[] = {
        {"\nSQL*Plus: Release 11.2.0.4.0 Production\n", 0, "11"},
        {"SQL*Plus: Release 12.1.0.2.0 - Production", 0, "12"},
        {"SQL*Plus: Release 9.2.0.8.0 - Production", 0, "9"},
        {"SQL*Plus: Release 19", 0, "19"},
        {"SQL*Plus: Release x1.2", -1, ""},
        {"SQL*Plus: Release .2", -1, ""},
        {"no version here", -1, ""},
        {"Release", -1, ""},
    };
    for (const auto& c : cases) {
        ustring major("unset");
        // The "p " prefix is passed through to the front of every message, as the checks below
        // show.
        EXPECT_EQ(pnoracle_util::release_from_banner(ustring(c.output), ustring("p "), major), c.rc) << c.output;
        if (c.rc == 0) {
            EXPECT_STREQ(major.tostr(), c.major) << c.output;
        }
    }
    EXPECT_TRUE(out.has("p The value of the Oracle version 'x1' contains the invalid character 'x'. Exiting."));
    EXPECT_TRUE(out.has("p Could not locate the version in the sqlplus output. Exiting."));
}

// The VERSION header is matched in either case and the value after the dashes is trimmed before
// reading. A letter, a leading dot or a missing value gives -1, and so does output with no VERSION
// header.
TEST(OracleVersion, FromTheVersionColumn) {
    outcapture out;
    const struct {
        const char* output;
        int rc;
        const char* major;
    } cases[] = {
        {"SQL> Connected.\n\nVERSION\n-----------------\n11.2.0.4.0\n\nSQL> ", 0, "11"},
        {"version\n---\n  19.0.0.0.0  \n", 0, "19"},
        {"VERSION\n---\n19c\n", -1, ""},
        {"VERSION\n---\n.1\n", -1, ""},
        {"VERSION\n---\n", -1, ""},
        {"ORA-01017: invalid username/password; logon denied\n", -1, ""},
    };
    for (const auto& c : cases) {
        ustring major("unset");
        EXPECT_EQ(pnoracle_util::release_from_column(ustring(c.output), ustring("p "), major), c.rc) << c.output;
        if (c.rc == 0) {
            EXPECT_STREQ(major.tostr(), c.major) << c.output;
        }
    }
    EXPECT_TRUE(out.has("p The value of the Oracle column VERSION '19c' contains the invalid character 'c'. Exiting."))
        << out.text();
    EXPECT_TRUE(out.has("p The Oracle column name VERSION could not be found in the sqlplus output. Exiting."));
}

TEST(OracleOutput, ColumnValueAndDatabaseState) {
    ustring value;
    // The value is the first line after the dashes, with trailing blanks trimmed. Output with a
    // header but no value, or with no header at all, gives false.
    EXPECT_TRUE(pnoracle_util::column_value(ustring("SQL> \nINSTANCE_NAME\n----------------\nORCL1   \n\nSQL> "),
                                            ustring("INSTANCE_NAME"), value));
    EXPECT_STREQ(value.tostr(), "ORCL1");
    EXPECT_FALSE(pnoracle_util::column_value(ustring("INSTANCE_NAME\n---\n"), ustring("INSTANCE_NAME"), value));
    EXPECT_FALSE(pnoracle_util::column_value(ustring("ORA-01034\n"), ustring("INSTANCE_NAME"), value));

    // STARTED is reported as NOMOUNT. Output without a STATUS column, including empty output, maps
    // to ERROR.
    const char* states[][2] = {{"STATUS\n---\nOPEN\n", "OPEN"},
                               {"STATUS\n---\nMOUNTED\n", "MOUNTED"},
                               {"STATUS\n---\nSTARTED\n", "NOMOUNT"},
                               {"ERROR:\nORA-01034: ORACLE not available\n", "ERROR"},
                               {"", "ERROR"}};
    for (const auto& s : states) EXPECT_STREQ(pnoracle_util::state_from_status(ustring(s[0])).tostr(), s[1]) << s[0];
}

// Node names are matched without regard to case but as whole words: host10 is not host1. An empty
// host or a line without an instance gives the empty string.
TEST(OracleOutput, InstanceOfThisNode) {
    outcapture out;
    const char* two = "Instance ORCL1 is running on node host1\nInstance ORCL2 is running on node host2\n";
    const struct {
        const char* output;
        const char* host;
        const char* instance;
    } cases[] = {
        {two, "host1", "ORCL1"},
        {two, "host2", "ORCL2"},
        {"Instance ORCL1 is running on node HOST1\n", "host1", "ORCL1"},
        {two, "host3", ""},
        {"Instance ORCL1 is running on node host10\n", "host1", ""},
        {"host1\n", "host1", ""},
        {two, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(pnoracle_util::instance_on_host(ustring(c.output), ustring(c.host)).tostr(), c.instance)
            << c.host << ": " << c.output;
}

// The SID is the text after "CONTROLFILE." up to the next dot. The path keeps at most one
// directory, and one directory sets use_orasid, while two or more also take the first one as the
// version and set use_version. A name without CONTROLFILE. gives "Error" and a message, and leaves
// the path as it was.
TEST(RestoreTarget, SidOfAControlFilePiece) {
    outcapture out;
    const struct {
        const char* path;
        const char* sid;
        const char* path_after;
        const char* version;
        bool use_version;
        bool use_orasid;
    } cases[] = {
        {"11g/ORCL/CONTROLFILE.ORCL.c-1-2-3", "ORCL", "CONTROLFILE.ORCL.c-1-2-3", "11g", true, true},
        {"ORCL/CONTROLFILE.PROD.x", "PROD", "CONTROLFILE.PROD.x", "", false, true},
        {"CONTROLFILE.ORCL.x", "ORCL", "CONTROLFILE.ORCL.x", "", false, false},
        {"ORCL/datafile.1", "Error", "ORCL/datafile.1", "", false, false},
        {"a/b/c/CONTROLFILE.ORCL.x", "ORCL", "c/CONTROLFILE.ORCL.x", "a", true, true},
        {"CONTROLFILE.", "", "CONTROLFILE.", "", false, false},
    };
    for (const auto& c : cases) {
        pnoracle_info r;
        ustring path(c.path);
        EXPECT_STREQ(pnoracle_util::parse_sid(path, r).tostr(), c.sid) << c.path;
        EXPECT_STREQ(path.tostr(), c.path_after) << c.path;
        EXPECT_STREQ(r.oracle_version.tostr(), c.version) << c.path;
        EXPECT_EQ(r.use_version, c.use_version) << c.path;
        EXPECT_EQ(r.use_orasid, c.use_orasid) << c.path;
        // target_server is checked only where a SID was found, and then it equals that SID.
        if (std::string(c.sid) != "Error") {
            EXPECT_STREQ(r.target_server.tostr(), c.sid) << c.path;
        }
    }
    EXPECT_TRUE(out.has("Incorrect format file specified for restore: ORCL/datafile.1"));
}

TEST(OracleOutput, StripWhitespaceInItsOrder) {
    // The result depends on the order of the leading whitespace: a tab followed by spaces is all
    // removed, but a space before a tab leaves the tab, so " \tORCL" becomes "\tORCL". Trailing
    // "\r\n" and " \n" are removed.
    const char* cases[][2] = {{" \tORCL\r\n", "\tORCL"}, {"\tORCL \n", "ORCL"}, {"\t ORCL", "ORCL"}, {" \tORCL", "\tORCL"}, {"\v\f", ""}};
    for (const auto& c : cases) EXPECT_STREQ(pnoracle_util::strip_whitespace(ustring(c[0])).tostr(), c[1]) << c[0];
    // A path with a space comes back unchanged.
    EXPECT_STREQ(pnoracle_util::get_short_path(ustring("/a b/c")).tostr(), "/a b/c");
}
