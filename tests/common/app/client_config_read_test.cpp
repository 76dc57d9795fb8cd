// The order of the client configuration sources: the four flag files, the
// command line, the early options and the default log file name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/app/client_config_flags.h"

namespace {

// Test subclass that collects each error text instead of printing it; with exit_on_error off, a
// rejected value neither ends the test process nor hides the message from the assertions.
class testset : public client_config_flags {
public:
    testset() { exit_on_error = false; }
    void error(const ustring& text) override { errors.push_back(text.tostr()); }
    std::vector<std::string> errors;
};

// The temporary stream truncates or creates the file and closes at the end of the statement, so
// the text is on disk before the next call reads it.
void writefile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A home and a variable-data directory with one flag file each.
class ConfigSources : public ::testing::Test {
protected:
    // mkdtemp rewrites the X's in place, so the template must be a writable array. HOME is pointed
    // at the fresh directory so the home-directory flag files come only from this tree; the old
    // value is kept for TearDown.
    void SetUp() override {
        char tmpl[] = "/tmp/pncfgXXXXXX";
        root = mkdtemp(tmpl);
        home = root + "/h";
        var = root + "/v";
        mkdir(home.c_str(), 0700);
        mkdir(var.c_str(), 0700);
        const char* old = getenv("HOME");
        if (old) oldhome = old;
        setenv("HOME", home.c_str(), 1);
    }
    // Restores HOME before deleting the tree; if HOME was unset at SetUp, oldhome is empty and
    // HOME is left set to an empty string.
    void TearDown() override {
        setenv("HOME", oldhome.c_str(), 1);
        std::string cmd = "rm -rf " + root;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Each file sets server to its own name and one option of its own.
    void fourfiles() {
        // Each file's unique option (a, b, c, d) proves that file was read, and the server value
        // that survives shows which file was read last.
        writefile(var + "/plenor.cmd", "--server=plenor.cmd\n--catalog-address=a\n");
        writefile(home + "/.plenor", "--server=.plenor\n--encodings=b\n");
        writefile(var + "/pnoracle.cmd", "--server=pnoracle.cmd\n--hostname=c\n");
        writefile(home + "/.pnoracle", "--server=.pnoracle\n--format=d\n");
    }
    std::string root, home, var, oldhome;
};

}  // namespace

// The vardir option must take effect before the files are looked up, because two of the four files
// live only under var.
TEST_F(ConfigSources, LaterFilesWinAndCommandLineBeatsAll) {
    fourfiles();
    const std::string vd = "--vardir=" + var;
    {
        const char* argv[] = {"pnoracle", vd.c_str()};
        testset f;
        EXPECT_TRUE(f.read_config(uapp::tool_pnoracle, 2, argv, true));
        // The server option lands in hfsaddr; ".pnoracle" surviving means the home file of the
        // program's own name was applied after the other three.
        EXPECT_STREQ(f.hfsaddr.tostr(), ".pnoracle");
        EXPECT_STREQ(f.catalog_address.tostr(), "a");
        EXPECT_STREQ(f.encodings.tostr(), "b");
        EXPECT_STREQ(f.hostname.tostr(), "c");
        EXPECT_STREQ(f.format.tostr(), "d");
        EXPECT_STREQ(f.vardir.tostr(), var.c_str());
        EXPECT_EQ(f.tool, uapp::tool_pnoracle);
        // The command line, applied after the files, wins.
        const char* later[] = {"pnoracle", "--server=cmdline"};
        // A second parse after read_config overrides values the files set, and reports no error
        // for the repeated option.
        f.parse(2, later, ustring());
        EXPECT_STREQ(f.hfsaddr.tostr(), "cmdline");
        EXPECT_TRUE(f.errors.empty());

        // The job-time re-read takes the program's own file only.
        f.hostname = ustring("job");
        f.hfsaddr = ustring("job");
        // Both fields were overwritten with "job" first, so seeing "c" and "pnoracle.cmd" proves
        // the program's variable-data file was read again and nothing after it in the full order.
        EXPECT_TRUE(f.read_tool_config_only(uapp::tool_pnoracle));
        EXPECT_STREQ(f.hostname.tostr(), "c");
        EXPECT_STREQ(f.hfsaddr.tostr(), "pnoracle.cmd");
        EXPECT_EQ(f.tool, uapp::tool_pnoracle);
    }
    {
        // The agent reads only the variable-data files.
        const char* argv[] = {"pnagent", vd.c_str()};
        testset f;
        // With the agent tool, server comes from plenor.cmd and encodings stays empty, so neither
        // home file nor pnoracle.cmd was read.
        EXPECT_TRUE(f.read_config(uapp::tool_pnagent, 2, argv, false));
        EXPECT_STREQ(f.hfsaddr.tostr(), "plenor.cmd");
        EXPECT_STREQ(f.encodings.tostr(), "");
    }
}

TEST_F(ConfigSources, IgnoreConfigAndVersionReadNothing) {
    fourfiles();
    const std::string vd = "--vardir=" + var;
    {
        const char* argv[] = {"pnoracle", vd.c_str(), "--noconfig"};
        testset f;
        // --noconfig makes read_config succeed without reading any file, and read_tool_config_only
        // honours the same setting afterwards.
        EXPECT_TRUE(f.read_config(uapp::tool_pnoracle, 3, argv, false));
        EXPECT_STREQ(f.hfsaddr.tostr(), "");
        EXPECT_TRUE(f.read_tool_config_only(uapp::tool_pnoracle));
        EXPECT_STREQ(f.hfsaddr.tostr(), "");
    }
    {
        const char* argv[] = {"pnoracle", vd.c_str(), "--version"};
        testset f;
        // --version makes read_config return false and sets ignoreconfig, so no file is read.
        EXPECT_FALSE(f.read_config(uapp::tool_pnoracle, 3, argv, false));
        EXPECT_TRUE(f.ignoreconfig);
        EXPECT_STREQ(f.hfsaddr.tostr(), "");
    }
    {
        // No file at all.
        const std::string empty = "--vardir=" + root + "/none";
        // With an empty HOME and a missing vardir, read_config returns false; the per-tool re-read
        // fails for pnoracle but succeeds for tool_all.
        setenv("HOME", "", 1);
        const char* argv[] = {"pnoracle", empty.c_str()};
        testset f;
        EXPECT_FALSE(f.read_config(uapp::tool_pnoracle, 2, argv, false));
        EXPECT_FALSE(f.read_tool_config_only(uapp::tool_pnoracle));
        EXPECT_TRUE(f.read_tool_config_only(uapp::tool_all));
    }
}

TEST_F(ConfigSources, FileErrorsNameTheFile) {
    writefile(var + "/pnoracle.cmd", "--hfsport=abc\n");
    const std::string vd = "--vardir=" + var;
    const char* argv[] = {"pnoracle", vd.c_str()};
    // The plain class is used here so the default error handler runs: it prints to stdout,
    // prefixes the file path in brackets and increments errorcount.
    client_config_flags f;
    f.exit_on_error = false;
    testing::internal::CaptureStdout();
    f.read_config(uapp::tool_pnoracle, 2, argv, false);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error: [" + var + "/pnoracle.cmd] Value 'abc' is not a valid number for 'hfsport' flag.\n");
    EXPECT_EQ(f.errorcount, 1);
    // The rejected text leaves hfsport at 27000.
    EXPECT_EQ(f.hfsport, 27000);
}

TEST_F(ConfigSources, BareLogfileDefaultsIntoVardir) {
    const std::string vd = "--vardir=" + var;
    const char* argv[] = {"pnoracle", vd.c_str(), "--logfile"};
    testset f;
    // A bare --logfile builds the name from vardir, the tool name and ".log".
    f.read_config(uapp::tool_pnoracle, 3, argv, true);
    EXPECT_EQ(std::string(f.logfilename.tostr()), var + "/pnoracle.log");
}

TEST(ConfigHome, HomeDirectory) {
    // A non-empty argument is returned as is; otherwise HOME is used, and an empty HOME gives an
    // empty result.
    EXPECT_STREQ(client_config_flags::users_homedir(ustring("/x")).tostr(), "/x");
    setenv("HOME", "/home/u", 1);
    EXPECT_STREQ(client_config_flags::users_homedir(ustring()).tostr(), "/home/u");
    setenv("HOME", "", 1);
    EXPECT_STREQ(client_config_flags::users_homedir(ustring()).tostr(), "");
}

// Run as a copy of this program inside an install tree: prints where it
// looked for its files and what it found.
TEST(ConfigInstallTree, Probe) {
    // Skipped in a normal run; InstallTreeDirectories sets PN_CONFIG_PROBE when it starts a copy
    // of the binary. The PROBE prefix lets the parent pick this line out of the test framework's
    // output.
    if (getenv("PN_CONFIG_PROBE") == nullptr) GTEST_SKIP() << "only as a child of InstallTreeDirectories";
    const char* argv[] = {"probe"};
    testset f;
    f.read_config(uapp::tool_pnoracle, 1, argv, false);
    printf("PROBE %s|%s|%s|%s\n", f.bindir.tostr(), f.vardir.tostr(), f.sysdir.tostr(), f.hfsaddr.tostr());
}

// The home tree holds its own plenor.cmd under .plenordata, so the final server value shows
// whether the install tree's var or the home data directory was used.
TEST_F(ConfigSources, InstallTreeDirectories) {
    writefile(home + "/.plenor", "--catalog-address=x\n");
    mkdir((home + "/.plenordata").c_str(), 0700);
    writefile(home + "/.plenordata/plenor.cmd", "--server=homedata\n");
    // For "bin" and "BIN64" the expected paths are top/bin, top/var and top/etc, so both spellings
    // are taken as an install tree; under "sbin" the probe falls back to home, home/.plenordata
    // and an empty sysdir.
    for (const char* bin : {"bin", "BIN64", "sbin"}) {
        const std::string top = root + "/t" + bin;
        mkdir(top.c_str(), 0700);
        mkdir((top + "/" + bin).c_str(), 0700);
        mkdir((top + "/var").c_str(), 0700);
        writefile(top + "/var/plenor.cmd", "--server=installed\n");
        const std::string prog = top + "/" + bin + "/probe";
        // /proc/<pid>/exe is the running test binary on Linux; copying it makes the probe's own
        // location the one it inspects.
        ASSERT_EQ(system(("cp /proc/" + std::to_string(getpid()) + "/exe " + prog).c_str()), 0);
        const std::string cmd =
            "PN_CONFIG_PROBE=1 " + prog + " --gtest_filter=ConfigInstallTree.Probe 2>/dev/null | grep '^PROBE'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[4096] = {0};
        // Only the first PROBE line is needed; stderr is discarded and grep drops the framework's
        // lines.
        const bool got = fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        ASSERT_TRUE(got) << bin;
        const std::string expect = std::string(bin) == "sbin"
                                       ? "PROBE " + home + "|" + home + "/.plenordata||homedata\n"
                                       : "PROBE " + top + "/bin|" + top + "/var|" + top + "/etc|installed\n";
        EXPECT_EQ(line, expect) << bin;
    }
}
