// The sqlplus and srvctl stand-ins replay their recorded transcripts: the
// plug-in's own input lines and command lines, answered as the Oracle tools
// print them, with every run recorded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "peers/testbed.h"

namespace {

bool record_holds(const peers::peer_record& rec, const std::string& key, const std::string& value) {
  auto values = rec.all(key);
  return std::find(values.begin(), values.end(), value) != values.end();
}

void replay_fixture(const std::string& fixture) {
  for (const peers::transcript& t : peers::read_transcripts(peers::fixture_path(fixture))) {
    SCOPED_TRACE(fixture + ": " + t.name);
    peers::testbed bed;
    peers::run_result r = peers::replay(bed, t);
    EXPECT_EQ(r.out, t.stdout_text);
    EXPECT_EQ(r.status, t.exit_code) << r.err;

    auto records = bed.records();
    ASSERT_EQ(records.size(), 1u);
    const peers::peer_record& rec = records[0];
    EXPECT_EQ(rec.role, t.argv[0]);
    EXPECT_EQ(rec.get("exit"), std::to_string(t.exit_code));
    EXPECT_EQ(rec.get("argv"), "0 " + bed.oracle_tool(t.argv[0]));
    for (const auto& want : t.record) {
      EXPECT_TRUE(record_holds(rec, want.first, want.second)) << want.first << "=" << want.second;
    }
    if (t.argv.size() > 1 && t.argv[1] == "/nolog") {
      EXPECT_EQ(rec.get("input"), t.stdin_text);
    }
    // Only an unknown line or command fails a run, and it is always recorded.
    EXPECT_EQ(rec.has("unknown"), t.exit_code == 1);
  }
}

TEST(SqlplusPeer, ReplaysTranscripts) { replay_fixture("sqlplus.transcript"); }

TEST(SrvctlPeer, ReplaysTranscripts) { replay_fixture("srvctl.transcript"); }

TEST(SqlplusPeer, RecordsHowItWasStarted) {
  peers::testbed bed;
  peers::run_spec spec;
  spec.argv = {bed.oracle_tool("sqlplus"), "/nolog"};
  spec.input = "quit;\n";
  spec.env = {"ORACLE_HOME=" + bed.orahome(), "LD_LIBRARY_PATH=" + bed.orahome() + "/lib:",
              "ORACLE_SID=ORCL", "NLS_LANG=AMERICAN_AMERICA.UTF8"};
  spec.cwd = bed.clientlogs();
  ASSERT_EQ(bed.run(spec).status, 0);
  auto rec = bed.records().at(0);
  EXPECT_EQ(rec.get("cwd"), bed.clientlogs());
  EXPECT_EQ(rec.get("uid"), std::to_string(::geteuid()));
  EXPECT_EQ(rec.get("gid"), std::to_string(::getegid()));
  // The run inherits the test's own priority (a test run under nice too).
  EXPECT_EQ(rec.get("nice"), std::to_string(::getpriority(PRIO_PROCESS, 0)));
  EXPECT_EQ(rec.all("env"),
            (std::vector<std::string>{"ORACLE_HOME=" + bed.orahome(), "ORACLE_SID=ORCL",
                                      "NLS_LANG=AMERICAN_AMERICA.UTF8",
                                      "LD_LIBRARY_PATH=" + bed.orahome() + "/lib:"}));
  auto fds = rec.all("fd");
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0].rfind("0 pipe:", 0), 0u) << fds[0];
  EXPECT_EQ(fds[1].rfind("1 pipe:", 0), 0u) << fds[1];
  EXPECT_EQ(fds[2].rfind("2 pipe:", 0), 0u) << fds[2];

  // A tool run without input gets /dev/null, as the plug-in gives it.
  peers::run_spec plain;
  plain.argv = {bed.oracle_tool("srvctl"), "config", "database"};
  plain.stdin_null = true;
  ASSERT_EQ(bed.run(plain).status, 0);
  EXPECT_EQ(bed.records().at(1).all("fd").at(0), "0 /dev/null");
}

}  // namespace
