// The pnoracle process from the outside (the built program in a scratch
// home, always with --ignoreconfig): version facts, the no-mode refusal,
// the socket library, option errors before and after main, the ad-hoc
// mode's agent port. In process: the run-mode order, the masking of
// arguments and the guard against escaping exceptions.
#include "rman2/pnoracle_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "rman2/error_message.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/childrun.h"
#include "support/scratchdir.h"
#include "support/ustring_text.h"

namespace {

// The program's output, both streams, and its exit status.
struct run {
    // The raw wait status of the child. exited() decodes it with the POSIX macros, so a run ended
    // by a signal never matches any exit code.
    int status = -1;
    // Standard output followed by standard error, so has() searches both streams. out and err stay
    // apart for checks that must name one stream.
    std::string text;
    std::string out;
    std::string err;
    // Only a path: the child's directory is removed before the run is returned.
    std::string dir;
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool has(const std::string& part) const { return text.find(part) != std::string::npos; }
};

// Takes args by value, so putting --ignoreconfig first leaves the caller's vector unchanged. That
// flag keeps any flag file on the host from changing what a test sees. env adds settings for this
// run only.
run pnoracle(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), "--ignoreconfig");
    childrun c = runprogram(PN_PNORACLE_PATH, args, env);
    // Copied out before removechilddir, which deletes the child's directory.
    run r{c.status, c.out + c.err, c.out, c.err, c.dir};
    removechilddir(c);
    return r;
}

// Printed when start-up reaches the mode choice and finds no mode. Tests use its absence to show
// that start-up ended earlier.
const char no_mode[] = "Oracle plugin must be started with ctl interface specification";

// Flag set for the in-process mode tests.
class modeset : public pnoracle_config_flags {
public:
    // Cleared before any parse, so each case can feed flags straight into select_mode.
    modeset() { exit_on_error = false; }
};

}  // namespace

// With only --ignoreconfig the program reports that it ignores config files, finds no mode and
// exits with 152.
TEST(PnoracleProgram, WithoutAModeItRefusesWith152) {
    const run r = pnoracle({});
    EXPECT_TRUE(r.exited(152)) << r.text;
    EXPECT_TRUE(r.has(no_mode)) << r.text;
    EXPECT_TRUE(r.has("Ignoring config files"));
}

TEST(PnoracleProgram, VersionPrintsBuildFactsWithoutStartingSockets) {
    // sslverify without a chain file would fail the socket library's start.
    const run text = pnoracle({"--version", "--encrypt=sslverify"});
    // Plain version output exits 0 and names the program's own path. It holds no <build element.
    EXPECT_TRUE(text.exited(0)) << text.text;
    EXPECT_FALSE(text.has("Unable to initialize socket library"));
    EXPECT_FALSE(text.has(no_mode));
    EXPECT_TRUE(text.has(PN_PNORACLE_PATH));
    EXPECT_FALSE(text.has("<build"));

    // The XML form prints the same facts as one element on standard output.
    const run xml = pnoracle({"--version", "--format=XML", "--encrypt=sslverify"});
    EXPECT_TRUE(xml.exited(0)) << xml.text;
    // Exactly one element, and only on out, not err.
    EXPECT_EQ(occurrences(xml.out, "<build "), 1) << xml.out;
    const size_t start = xml.out.find("<build ");
    ASSERT_NE(start, std::string::npos);
    // The element's text runs from "<build " up to, but not including, "/>". Each `="` in it
    // starts one attribute value, so 11 means exactly the 11 names below.
    const std::string element = xml.out.substr(start, xml.out.find("/>", start) - start);
    EXPECT_EQ(occurrences(element, "=\""), 11) << element;
    // The leading space makes each name match a whole attribute rather than the tail of a longer
    // name.
    for (const char* attr : {"appname=", "date=", "time=", "appversion=", "osname=", "osversion=", "processortype=",
                             "msgversion=", "sslversion=", "zlibversion=", "lzoversion="})
        EXPECT_NE(element.find(std::string(" ") + attr), std::string::npos) << attr;
}

TEST(PnoracleProgram, SocketLibraryFailureEndsWith167) {
    // sslverify with a sysdir that does not exist makes the socket library fail to start. The exit
    // is 167, and the mode choice is never reached.
    const run r = pnoracle({"--encrypt=sslverify", "--sysdir=/nonexistent-pnoracle-tls"});
    EXPECT_TRUE(r.exited(167)) << r.text;
    EXPECT_TRUE(r.has("Unable to initialize socket library"));
    EXPECT_FALSE(r.has(no_mode));
}

// The range for libobk_timeout is 1..35791, so 0 and 35792 each fall just outside it. "x" is not a
// number, and "no" is refused as a boolean. "--oracle" is a prefix of more than one flag, so it is
// ambiguous.
TEST(PnoracleProgram, OptionErrorsEndWith152) {
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"--libobk_timeout=0"}, "Error: Value 0 is out of range (1..35791) for 'libobk_timeout' flag."},
        {{"--libobk_timeout=35792"}, "Error: Value 35792 is out of range (1..35791) for 'libobk_timeout' flag."},
        {{"--no_of_channels=x"}, "Error: Value 'x' is not a valid number for 'no_of_channels' flag."},
        {{"--backup_database=no"}, "Error: Invalid boolean value 'no' for 'backup_database' flag"},
        {{"--oracle=x"}, "Error: Flag is ambiguous: \"--oracle\""},
    };
    // Each case is a separate program run.
    for (const auto& c : cases) {
        const run r = pnoracle(c.args);
        EXPECT_TRUE(r.exited(152)) << c.args[0] << r.text;
        EXPECT_TRUE(r.has(c.line)) << r.text;
        // The option error ends start-up; no mode is looked for.
        EXPECT_FALSE(r.has(no_mode)) << c.args[0];
    }
    // The top of the range passes and reaches the mode choice.
    const run ok = pnoracle({"--libobk_timeout=35791"});
    // 35791 gives no range error, and the run goes on to the no-mode refusal.
    EXPECT_FALSE(ok.has("Error: Value")) << ok.text;
    EXPECT_TRUE(ok.has(no_mode));
}

TEST(PnoracleProgram, BadEnvironmentEndsBeforeMain) {
    // HFSPORT in the environment is parsed as the hfsport flag before main runs. The error is
    // written to standard output and the exit is 152.
    const run r = pnoracle({}, {"HFSPORT=abc"});
    EXPECT_TRUE(r.exited(152)) << r.text;
    EXPECT_NE(r.out.find("Error: Value 'abc' is not a valid number for 'hfsport' flag."), std::string::npos) << r.out;
    // The application never started: no trace log, no mode.
    EXPECT_FALSE(r.has("Startup, pid=")) << r.text;
    EXPECT_FALSE(r.has(no_mode));
    // A good value is taken and then replaced by the program's own default.
    const run good = pnoracle({}, {"HFSPORT=29000"});
    // The exit is still 152, but now only because no mode was given.
    EXPECT_TRUE(good.exited(152)) << good.text;
    EXPECT_TRUE(good.has(no_mode));
}

TEST(PnoracleProgram, MalformedKeySettingsEndStartUpWith152) {
    // 16 hex digits is half the 32 required, so each key setting is refused before the mode
    // choice.
    for (const char* name : {"PNORACLE_CTL_KEY", "PNORACLE_AGENT_KEY"}) {
        const run r = pnoracle({}, {std::string(name) + "=0123456789abcdef"});
        EXPECT_TRUE(r.exited(152)) << name << r.text;
        EXPECT_TRUE(r.has(std::string("The setting ") + name + " is not 32 hexadecimal digits")) << r.text;
        EXPECT_FALSE(r.has(no_mode)) << name;
    }
    // A well-formed key of either case is taken.
    const run ok = pnoracle({}, {"PNORACLE_CTL_KEY=0123456789ABCDEF0123456789abcdef"});
    // Mixed upper- and lower-case hex passes, and the run reaches the mode choice.
    EXPECT_TRUE(ok.has(no_mode)) << ok.text;
}

TEST(PnoracleProgram, InstalledProgramReadsItsFlagFilesInOrder) {
    scratchdir d;
    // t holds the install (bin and var); h serves as HOME.
    for (const char* dir : {"t", "t/bin", "t/var", "h"}) mkdir(d.path(dir).c_str(), 0700);
    // The copy lives in t/bin, and every run reports vardir as t/var/clientlogs, so the var
    // directory is found beside the program's bin directory.
    const std::string prog = d.path("t/bin/pnoracle");
    const std::string copy = std::string("cp ") + PN_PNORACLE_PATH + " " + prog;
    ASSERT_EQ(system(copy.c_str()), 0);
    const struct {
        const char* file;
        const char* value;
    } files[] = {{"t/var/plenor.cmd", "plenor.cmd"},
                 {"h/.plenor", ".plenor"},
                 {"t/var/pnoracle.cmd", "pnoracle.cmd"},
                 {"h/.pnoracle", ".pnoracle"}};
    const std::string home = "HOME=" + d.path("h");
    // Files are added one per pass and never removed. Each pass reports the newest file's
    // storageapp, so each later file in this list overrides all earlier ones: plenor.cmd, then
    // ~/.plenor, then pnoracle.cmd, then ~/.pnoracle.
    for (const auto& f : files) {
        d.put(f.file, std::string("--storageapp=") + f.value + "\n");
        // --logfile is given without a value.
        childrun c = runprogram(prog, {"--verbose", "--logfile"}, {home});
        removechilddir(c);
        EXPECT_NE(c.out.find(std::string("storageapp: '") + f.value + "'"), std::string::npos) << f.file << c.out;
        EXPECT_NE(c.err.find("vardir = " + d.path("t/var/clientlogs")), std::string::npos) << c.err;
    }
    // A command-line value beats all four files.
    childrun c = runprogram(prog, {"--verbose", "--storageapp=cmdline"}, {home});
    removechilddir(c);
    EXPECT_NE(c.out.find("storageapp: 'cmdline'"), std::string::npos) << c.out;
    // The bare log option names the log in the directory the files came from.
    EXPECT_NE(d.get("t/var/pnoracle.log").find(no_mode), std::string::npos);
    // Neither of the early options reads a file.
    childrun ign = runprogram(prog, {"--verbose", "--ignoreconfig"}, {home});
    removechilddir(ign);
    // With files skipped and no oracle home, storageapp falls back to bin/rman.
    EXPECT_NE(ign.out.find("storageapp: 'bin/rman'"), std::string::npos) << ign.out;
}

TEST(PnoracleProgram, RunTimeDefaultsFromTheDirectories) {
    // storageapp defaults to <orahome>/bin/rman. mml_dir defaults to the lib directory beside
    // bindir: /usr/local/plenor/bin gives /usr/local/plenor/lib.
    const run r = pnoracle({"--verbose", "--orahome=/u01/app/oracle", "--bindir=/usr/local/plenor/bin"});
    EXPECT_TRUE(r.has("storageapp: '/u01/app/oracle/bin/rman'")) << r.text;
    EXPECT_TRUE(r.has("mml_dir:'/usr/local/plenor/lib'"));
    // Values given explicitly are reported unchanged.
    const run given = pnoracle({"--verbose", "--storageapp=/x/rman", "--mml_dir=/x/lib", "--hostname=dbhost"});
    EXPECT_TRUE(given.has("storageapp: '/x/rman'")) << given.text;
    EXPECT_TRUE(given.has("mml_dir:'/x/lib'"));
    EXPECT_TRUE(given.has("hostname:'dbhost'"));
}

TEST(PnoracleProgram, VardirReportsItsClientlogs) {
    // /a/b gets /clientlogs appended.
    const run r = pnoracle({"--vardir=/a/b"});
    EXPECT_TRUE(r.has("vardir = /a/b/clientlogs")) << r.text;
    // A vardir already ending in ClientLogs is kept as given. The newline right after it shows
    // nothing was appended.
    const run kept = pnoracle({"--vardir=/a/ClientLogs"});
    EXPECT_TRUE(kept.has("vardir = /a/ClientLogs\n")) << kept.text;
}

TEST(PnoracleProgram, ArgumentLinesMaskSecrets) {
    // argv[0] is the program and argv[1] is the prepended --ignoreconfig, so --debuginfo is
    // argv[2] and the first password is argv[3].
    const run r = pnoracle({"--debuginfo", "--oracle_password=tiger1", "--rcat_password=tiger2",
                            "--sessionticket=@dGlja2V0", "--oracle_username=scott"});
    EXPECT_TRUE(r.has("argv[3]=--oracle_password=*****")) << r.text;
    EXPECT_TRUE(r.has("argv[4]=--rcat_password=*****"));
    EXPECT_TRUE(r.has("argv[5]=--sessionticket=*****"));
    // A username is not masked.
    EXPECT_TRUE(r.has("argv[6]=--oracle_username=scott"));
    // No raw value appears anywhere in either stream.
    for (const char* secret : {"tiger1", "tiger2", "dGlja2V0"}) EXPECT_FALSE(r.has(secret)) << secret;
}

TEST(PnoracleProgram, AdhocModeTakesTheAgentsPort) {
    scratchdir d;
    mkdir(d.path("var").c_str(), 0700);
    const std::string vardir = "--vardir=" + d.path("var");
    // With --rac_cluster and no pnagent.cmd, the given ctlcallport 4242 is kept. The run never
    // reports a missing mode.
    const run missing = pnoracle({"--taskid=17", "--rac_cluster", "--ctlcallport=4242", vardir});
    EXPECT_TRUE(missing.has("Cannot find pnagent.cmd under vardir [" + d.path("var") + "]")) << missing.text;
    EXPECT_TRUE(missing.has("adhoc_request use ctlcallport[4242]"));
    EXPECT_FALSE(missing.has(no_mode));

    // --acport in the agent's flag file replaces the given port when a single-instance name is
    // set.
    d.put("var/pnagent.cmd", "--acport=29123\n");
    const run found = pnoracle({"--taskid=17", "--si_dbname=orcl", "--ctlcallport=4242", vardir});
    EXPECT_TRUE(found.has("adhoc_request use ctlcallport[29123]")) << found.text;
    // Without RAC or a single-instance name the agent's file is not read.
    const run plain = pnoracle({"--taskid=17", "--ctlcallport=4242", vardir});
    EXPECT_TRUE(plain.has("adhoc_request use ctlcallport[4242]")) << plain.text;
}

TEST(PnoracleProgram, RmanLogTestPrintsTheRecoveryScn) {
    scratchdir d;
    // The datafile table has checkpoint SCN 2000. The archived-log table has low SCN 2500 and next
    // SCN 2600.
    d.put("rman1.log",
          "  List of Datafiles in backup set 1\n"
          "  File LV Type Ckp SCN    Ckp Time  Abs Fuz SCN Sparse Name\n"
          "  ---- -- ---- ---------- --------- ----------- ------ ----\n"
          "  1       Full 2000       06-JAN-25              NO    /u01/oradata/ORCL/system01.dbf\n"
          "\n"
          "  List of Archived Logs in backup set 2\n"
          "  Thrd Seq     Low SCN    Low Time  Next SCN   Next Time\n"
          "  ---- ------- ---------- --------- ---------- ---------\n"
          "  1    10      2500       06-JAN-25 2600       06-JAN-25\n"
          "\n");
    // The log test runs before every other mode, a control interface too.
    const run r = pnoracle({"--test_read_rman_log=" + d.path("rman1.log"), "--ctlinterface=W1"});
    // The test mode exits 0 and prints the largest of these, 2600.
    EXPECT_TRUE(r.exited(0)) << r.text;
    EXPECT_TRUE(r.has("Testing log file read log filename=" + d.path("rman1.log"))) << r.text;
    EXPECT_TRUE(r.has("max_scn = 2600\n")) << r.text;

    // A missing log still exits 0. It prints the not-found line and an empty max_scn.
    const run missing = pnoracle({"--test_read_rman_log=" + d.path("none.log")});
    EXPECT_TRUE(missing.exited(0)) << missing.text;
    EXPECT_TRUE(missing.has("pnoracle_app::get_max_scn_from_rman_log  File not Found " + d.path("none.log")))
        << missing.text;
    EXPECT_TRUE(missing.has("max_scn = \n"));
    EXPECT_FALSE(missing.has(no_mode));
}

// Modes are checked in this order: log test, control interface, browse, task id (ad-hoc).
// mode_none is returned when none applies.
TEST(PnoracleApp, ModesInTheirOrder) {
    const struct {
        const char* name;
        std::vector<const char*> words;
        pnoracle_app::runmode mode;
    } cases[] = {
        {"nothing", {}, pnoracle_app::mode_none},
        {"log test beats ctl", {"--test_read_rman_log=x.log", "--ctlinterface=k"}, pnoracle_app::mode_rman_log_test},
        {"ctl beats browse", {"--ctlinterface=k", "--browse", "--taskid=1"}, pnoracle_app::mode_ctlinterface},
        {"browse beats taskid", {"--browse", "--taskid=1"}, pnoracle_app::mode_browse},
        {"taskid", {"--taskid=1"}, pnoracle_app::mode_adhoc},
    };
    for (const auto& c : cases) {
        // A fresh flag set per case, so no flag carries over from an earlier case.
        modeset f;
        // Each word is parsed on its own with an empty value.
        for (const char* w : c.words) f.parse(ustring(w), ustring(), false);
        EXPECT_EQ(pnoracle_app::select_mode(f), c.mode) << c.name;
    }
}

// Covered names: oracle_password, its prefix oracle_pass, rcat_password, the same name with a
// [pnoracle] section, password and sessionticket. Each has everything after '=' replaced by five
// stars.
TEST(PnoracleApp, MaskedArguments) {
    const struct {
        const char* word;
        const char* shown;
    } cases[] = {
        {"--oracle_password=tiger", "--oracle_password=*****"},
        {"--oracle_pass=tiger", "--oracle_pass=*****"},
        {"--rcat_password=tiger", "--rcat_password=*****"},
        {"--[pnoracle]oracle_password=tiger", "--[pnoracle]oracle_password=*****"},
        {"--password=tiger", "--password=*****"},
        {"--sessionticket=@abc", "--sessionticket=*****"},
        {"--oracle_username=scott", "--oracle_username=scott"},
        {"--oracle_password", "--oracle_password"},
        {"tiger", "tiger"},
    };
    for (const auto& c : cases) EXPECT_EQ(str(pnoracle_app::masked_argument(c.word)), c.shown) << c.word;
}

// guarded_mainapp returns the body's own result and turns an escaping exception into 1.
TEST(PnoracleApp, EscapingExceptionsEndWithOne) {
    struct bodies {
        // 40 + argc, with argc 2, gives 42, which shows argc is passed through to the body.
        static int ok(int argc, char**, char**) { return 40 + argc; }
        static int plain(int, char**, char**) { throw std::runtime_error("boom"); }
        static int structured(int, char**, char**) { throw win_sexception(); }
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(guarded_mainapp(bodies::ok, 2, nullptr, nullptr), 42);
    EXPECT_EQ(guarded_mainapp(bodies::plain, 1, nullptr, nullptr), 1);
    EXPECT_EQ(guarded_mainapp(bodies::structured, 1, nullptr, nullptr), 1);
    // Flushes stdio so everything printed reaches the capture before it is read.
    fflush(stdout);
    // The captured text for both throwing bodies together is exactly these two lines.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unhandled Exception in pnoracle\n"
              "maintryapp() - Windows structured exception Platform not Windows!\n");
}
