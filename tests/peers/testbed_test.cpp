// The test bed: its tree, its records, and the runner that shows the oratab
// fixture as /etc/oratab without touching the real /etc.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "peers/testbed.h"

namespace {

// A snapshot of the host's /etc as the runner must leave it: whether /etc/oratab exists, its text,
// and the mount-table lines that mention /etc, so comparing one taken before a private-/etc run
// with one taken after catches any change that leaks out.
struct etc_state {
  bool exists;
  std::string text;
  std::string mounts;  // this process's mount table entries on /etc
};

// Reads /etc/oratab only when access() finds it, so a host without one gives exists=false and
// empty text instead of a read failure.
etc_state real_etc() {
  etc_state s;
  s.exists = ::access("/etc/oratab", F_OK) == 0;
  s.text = s.exists ? peers::read_file("/etc/oratab") : "";
  std::string table = peers::read_file("/proc/self/mountinfo");
  size_t pos = 0;
  // Each hit keeps the text from " /etc" to the end of its line, and the search resumes at that
  // newline, so a line that mentions /etc twice is taken once.
  while ((pos = table.find(" /etc", pos)) != std::string::npos) {
    size_t end = table.find('\n', pos);
    s.mounts += table.substr(pos, end - pos) + "\n";
    pos = end;
  }
  return s;
}

TEST(Testbed, BuildsTheTree) {
  std::string root;
  {
    peers::testbed bed;
    root = bed.root();
    for (const std::string& dir : {bed.bin(), bed.etc(), bed.clientlogs(), bed.orahome() + "/lib"}) {
      EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    }
    EXPECT_TRUE(std::filesystem::is_empty(bed.etc()));
    EXPECT_EQ(::access(bed.pnoracle().c_str(), X_OK), 0) << "the program lies in bin/";
    EXPECT_TRUE(std::filesystem::is_empty(bed.orahome() + "/lib"));
    for (const char* tool : {"rman", "sqlplus", "srvctl"}) {
      struct stat st;
      ASSERT_EQ(::stat(bed.oracle_tool(tool).c_str(), &st), 0) << tool;
      EXPECT_EQ(st.st_uid, bed.oracle_uid()) << tool;
      EXPECT_EQ(st.st_gid, bed.oracle_gid()) << tool;
      EXPECT_TRUE(st.st_mode & S_IXOTH) << tool;
    }
    struct stat home;
    ASSERT_EQ(::stat(bed.orahome().c_str(), &home), 0);
    EXPECT_EQ(home.st_uid, bed.oracle_uid());
    if (::geteuid() == 0) {
      EXPECT_NE(bed.oracle_uid(), 0u) << "the Oracle home belongs to a test user";
    }
    EXPECT_TRUE(bed.records().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(root)) << "the bed is removed with its object";
}

TEST(Testbed, RecordValuesRoundTripEveryByte) {
  peers::testbed bed;
  std::string input;
  for (int c = 1; c < 256; ++c) {
    if (c != '\n') input.push_back(static_cast<char>(c));
  }
  input = "quit;\n" + input + "\n%41\n";
  peers::run_spec spec;
  spec.argv = {bed.oracle_tool("sqlplus"), "/nolog"};
  spec.input = input;
  bed.run(spec);
  // The stand-in stops reading at "quit;": the recorded input is that line.
  EXPECT_EQ(bed.records().at(0).get("input"), "quit;\n");

  spec.input = "connect / as sysdba;\n%41 \x01\xff\n quit;\n";
  bed.run(spec);
  auto rec = bed.records().at(1);
  EXPECT_EQ(rec.get("input"), spec.input);
  EXPECT_EQ(rec.get("unknown"), "%41 \x01\xff");
}

TEST(Testbed, RunnerShowsTheOratabFixtureAsEtcOratab) {
  std::string why = peers::namespace_refusal();
  if (!why.empty()) GTEST_SKIP() << why;
  peers::testbed bed;
  // The fixture names the bed's own Oracle home, so its text cannot match a real /etc/oratab by
  // chance.
  const std::string fixture = "# test database\nORCL:" + bed.orahome() + ":N\n";
  bed.set_oratab(fixture);
  etc_state before = real_etc();

  peers::run_spec spec;
  spec.argv = {"/bin/cat", "/etc/oratab"};
  spec.stdin_null = true;
  spec.private_etc = true;
  peers::run_result r = bed.run(spec);
  EXPECT_EQ(r.refused, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fixture);

  // The rest of /etc is the real one, and writes to /etc stay in the view.
  spec.argv = {"/bin/sh", "-c", "test -f /etc/passwd && echo x > /etc/pn-testbed-probe && cat /etc/pn-testbed-probe"};
  r = bed.run(spec);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x\n");
  EXPECT_FALSE(std::filesystem::exists("/etc/pn-testbed-probe"));

  // The host's oratab and its /etc mounts must be exactly as they were before the runs.
  etc_state after = real_etc();
  EXPECT_EQ(after.exists, before.exists);
  EXPECT_EQ(after.text, before.text);
  EXPECT_EQ(after.mounts, before.mounts);
}

TEST(Testbed, KillsAHungStandInOnceItRecorded) {
  peers::testbed bed;
  bed.set_switch("hang", "test");
  bed.write_file("var/quit.txt", "quit");
  peers::run_spec spec;
  spec.argv = {bed.oracle_tool("rman"), "cmdfile=" + bed.var() + "/quit.txt"};
  spec.stdin_null = true;
  spec.kill_when_recorded = true;
  peers::run_result r = bed.run(spec);
  // A run ended by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
  EXPECT_EQ(r.status, 128 + SIGKILL);
  auto records = bed.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].get("hang"), "test");
  // The record was written before the kill, so it holds the switch but no "exit" field.
  EXPECT_FALSE(records[0].has("exit"));
}

}  // namespace
