// RMAN's quit and command files: their exact texts for a backup and both
// restore phases, the refusal of values that could change RMAN's commands,
// and the files' creation (new file, 0600, the RMAN OS user, no link
// followed, umask kept).
#include "rman2/pnoracle_assist_cmdfiles.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/rman2/runflags_scope.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/envscope.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"

using namespace rman_cmdfiles;

namespace {

// The user the files go to: another user when the tests run as root, else
// the test's own (only root may give files away).
std::string runas_user() {
    // Under root the files go to nobody, so a chown that did nothing would be seen. Otherwise they
    // go to the test's own user.
    if (geteuid() == 0) return "nobody";
    // If the user cannot be looked up the name is empty, and the tests that give files to it then
    // fail.
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// Reads a fixture's bytes exactly. A fixture that is missing reads as empty and so fails the
// comparison.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(PN_TEST_SOURCE_DIR) + "/plugins/rman2/fixtures/cmdfiles/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on line feeds; a last line with no line feed after it still counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Matches a whole line, so a line with extra trailing blanks does not count.
bool has_line(const std::string& text, const std::string& line) {
    for (const std::string& l : lines_of(text))
        if (l == line) return true;
    return false;
}

// Matches a line's start. A variant's absent entry such as "alter" therefore rules out every line
// beginning with "alter".
bool has_line_starting(const std::string& text, const std::string& prefix) {
    for (const std::string& l : lines_of(text))
        if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// lstat so that a link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Puts back the options these tests set (beyond those runflags_scope
// keeps).
class cmdflags_scope {
public:
    // Saves each listed member of runflags through its member pointer when made, and writes them
    // all back when destroyed.
    cmdflags_scope() {
        for (auto m : texts) saved_texts.push_back(runflags.*m);
        for (auto m : bools) saved_bools.push_back(runflags.*m);
        for (auto m : ints) saved_ints.push_back(runflags.*m);
    }
    ~cmdflags_scope() {
        for (size_t i = 0; i < texts.size(); ++i) runflags.*texts[i] = saved_texts[i];
        for (size_t i = 0; i < bools.size(); ++i) runflags.*bools[i] = saved_bools[i];
        for (size_t i = 0; i < ints.size(); ++i) runflags.*ints[i] = saved_ints[i];
    }
    cmdflags_scope(const cmdflags_scope&) = delete;
    cmdflags_scope& operator=(const cmdflags_scope&) = delete;

    using F = pnoracle_config_flags;
    // Every field a test sets must appear in one of these lists or in runflags_scope, or its value
    // carries into later tests.
    const std::vector<ustring F::*> texts = {&F::rcat_server,
                                             &F::rcat_username,
                                             &F::rcat_password,
                                             &F::mml_dir,
                                             &F::channel_format,
                                             &F::sbtio_trace_level,
                                             &F::channel_maxopenfiles,
                                             &F::channel_maxpiecesize,
                                             &F::backup_filesperset,
                                             &F::backup_maxsetsize,
                                             &F::backup_section_size,
                                             &F::backup_tag,
                                             &F::pit_value,
                                             &F::restore_option,
                                             &F::until_tag,
                                             &F::recover_option,
                                             &F::until_scn};
    const std::vector<bool F::*> bools = {&F::use_recovery_catalog,
                                          &F::backup_skip_inaccessible,
                                          &F::backup_skip_offline,
                                          &F::backup_skip_readonly,
                                          &F::backup_database,
                                          &F::backup_archive_log,
                                          &F::delete_archive_log,
                                          &F::delete_all_archive_logs,
                                          &F::backup_incr_cum_l1,
                                          &F::recover_corrupted_blocks,
                                          &F::recover_corrupted_blocks_validate,
                                          &F::run_validate_logical,
                                          &F::bFlashbackDB,
                                          &F::database_open_resetlogs,
                                          &F::debuginfo};
    const std::vector<int F::*> ints = {&F::libobk_timeout, &F::backup_incr,   &F::no_of_channels,
                                        &F::pit_mode,       &F::thread_number, &F::incarnation};

private:
    // Each saved list matches the member list of the same type, index for index.
    std::vector<ustring> saved_texts;
    std::vector<bool> saved_bools;
    std::vector<int> saved_ints;
};

// A record and options at the registered defaults, with a library under
// /opt/pn/lib and the files in a scratch directory.
class CmdFiles : public ::testing::Test {
protected:
    // Puts every option and record back to the same base. Tests that loop over cases call it
    // again, so each case starts clean.
    void SetUp() override {
        pnoracle_config_flags& f = runflags;
        // The files are given to this user, which must exist on the host for any write to succeed.
        f.storageapp_username = ustring(runas_user().c_str());
        f.oracle_username = f.oracle_password = f.rcat_username = f.rcat_password = f.rcat_server = ustring("");
        f.sysbackup_privilege = f.use_recovery_catalog = false;
        f.mml_dir = ustring("/opt/pn/lib");
        f.channel_format = ustring("%d_%U");
        f.sbtio_trace_level = f.channel_maxopenfiles = f.channel_maxpiecesize = ustring("");
        f.backup_filesperset = f.backup_maxsetsize = f.backup_section_size = f.backup_tag = ustring("");
        f.backup_skip_inaccessible = f.backup_skip_offline = f.backup_skip_readonly = false;
        // Database plus logs with the logs deleted gives the base backup line "backup    database
        // plus archivelog delete input;".
        f.backup_database = f.backup_archive_log = f.delete_archive_log = true;
        f.delete_all_archive_logs = f.backup_incr_cum_l1 = false;
        f.backup_incr = 0;
        // With a time-out of 1 no --libobk_timeout reaches the send lines; larger values such as 5
        // or 60 add one.
        f.libobk_timeout = 1;
        // Two channels give c0 and c1, each with its own allocate and send lines.
        f.no_of_channels = 2;
        f.recover_corrupted_blocks = f.recover_corrupted_blocks_validate = f.run_validate_logical = false;
        f.bFlashbackDB = f.debuginfo = false;
        f.database_open_resetlogs = true;
        f.pit_mode = 0;
        f.thread_number = 1;
        f.incarnation = 0;
        // With date_format empty, the date format comes from NLS_DATE_FORMAT or else RMAN's
        // default.
        f.pit_value = f.date_format = f.restore_option = f.until_tag = f.recover_option = f.until_scn = ustring("");

        info.bindir = ustring("/pn/bin");
        info.vardir = ustring("/pn/var");
        info.sysdir = ustring("/pn/etc");
        info.ctlusessl = false;
        info.target_server = ustring("ORCL");
        info.media_management_library = ustring("libobk.so");
        // The placeholder is replaced by the channel number, giving W1ORCL-pntar0.log and
        // W1ORCL-pntar1.log.
        info.pntar_log = ustring("/pn/var/W1ORCL-pntarCHANNELNUMNER_PLACEHOLDER.log");
        info.ctlcallport = 7001;
        // The backup and restore phase 1 put their connect commands in the first credential file,
        // restore phase 2 in the second.
        info.rman_cred1 = dir.upath("ORCL-11.tmp");
        info.rman_cred2 = dir.upath("ORCL-12.tmp");

        values.orasid = ustring("ORCL");
        values.dbid = ustring("1234567890");
        // Phase 1 reads this date as YYYYMMDD in its TO_DATE.
        values.restore_date = ustring("20240102");
        values.oracle_sequence_number = 10;
        values.port_number = 6001;
        values.channels = 1;
        values.read_scn = ustring("1234567");
    }

    // Every writer writes cmd.txt in the scratch directory, returns 0 or an error code and fills
    // errtext. The backup also takes the library port 6001 used in --libport.
    int backup() { return write_backup_cmdfile(runflags, info, 6001, dir.upath("cmd.txt"), errtext); }
    int phase1() { return write_restore_cmdfile1(runflags, info, values, dir.upath("cmd.txt"), errtext); }
    int phase2() { return write_restore_cmdfile2(runflags, info, values, dir.upath("cmd.txt"), errtext); }
    std::string cmd() const { return dir.get("cmd.txt"); }

    // Members are destroyed in reverse order, so the environment and then the extra options are
    // restored before runflags_scope runs.
    runflags_scope keep;
    cmdflags_scope keep_more;
    // NLS_DATE_FORMAT is unset for each test and restored after it, so the host's setting cannot
    // change a date line.
    envscope no_nls{"NLS_DATE_FORMAT", nullptr};
    scratchdir dir;
    outcapture out;
    pnoracle_info info;
    restore_values values;
    ustring errtext;
};

// One variant of a file: what it changes, and whole lines the file must
// and must not hold (a line given in `absent` matches as a prefix).
struct variant {
    const char* name;
    std::function<void(pnoracle_info&, restore_values&)> setup;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// Lines in present must appear whole; lines in absent may not begin any line. The full text is
// printed on failure.
void expect_variant(const variant& v, const std::string& text) {
    for (const std::string& line : v.present)
        EXPECT_TRUE(has_line(text, line)) << v.name << ": " << line << "\n" << text;
    for (const std::string& line : v.absent)
        EXPECT_FALSE(has_line_starting(text, line)) << v.name << ": " << line << "\n" << text;
}

}  // namespace

// The base options must give exactly the three fixture files.
TEST_F(CmdFiles, BaseFilesAreByteExact) {
    ASSERT_EQ(backup(), 0) << errtext.tostr();
    EXPECT_EQ(cmd(), fixture("backup_two_channels.txt"));
    ASSERT_EQ(phase1(), 0) << errtext.tostr();
    EXPECT_EQ(cmd(), fixture("restore_phase1_controlfile.txt"));
    // Phase 2 is compared with two channels and phase 1 with the single channel from SetUp.
    values.channels = 2;
    ASSERT_EQ(phase2(), 0) << errtext.tostr();
    EXPECT_EQ(cmd(), fixture("restore_phase2_database.txt"));
}

// backup_incr 1 gives level 0 and 2 gives level 1, matching what choose_backup stores.
TEST_F(CmdFiles, BackupVariants) {
    pnoracle_config_flags& f = runflags;
    const variant cases[] = {
        {"level 0",
         [&](pnoracle_info&, restore_values&) { f.backup_incr = 1; },
         {"backup    incremental level = 0  database plus archivelog delete input;"},
         {}},
        {"level 1",
         [&](pnoracle_info&, restore_values&) { f.backup_incr = 2; },
         {"backup    incremental level = 1  database plus archivelog delete input;"},
         {}},
        {"level 1 cumulative",
         [&](pnoracle_info&, restore_values&) {
             f.backup_incr = 2;
             f.backup_incr_cum_l1 = true;
         },
         {"backup    incremental level = 1 cumulative  database plus archivelog delete input;"},
         {}},
        {"archive logs only, every copy deleted",
         [&](pnoracle_info&, restore_values&) {
             // Without the database the line has no level and backs up every log with "delete all
             // input", even though backup_incr is 1.
             f.backup_database = false;
             f.backup_incr = 1;
             f.delete_all_archive_logs = true;
         },
         {"backup    archivelog all delete all input;"},
         {}},
        {"database only",
         [&](pnoracle_info&, restore_values&) { f.backup_archive_log = false; },
         {"backup    database;"},
         {}},
        {"archive logs kept",
         [&](pnoracle_info&, restore_values&) { f.delete_archive_log = false; },
         {"backup    database plus archivelog;"},
         {}},
        {"time-out of 5 minutes",
         [&](pnoracle_info&, restore_values&) { f.libobk_timeout = 5; },
         {"send  channel 'c0' '\"--libport=6001\" \"--force-expires\" \"--ctlusessl=false\" \"--cacheprefix=ORCL_c0\" "
          "\"--sysdir=/pn/etc\" \"--bindir=/pn/bin\" \"--vardir=/pn/var\" \"--logfile=/pn/var/W1ORCL-pntar0.log\" "
          "\"--ctlcallport=7001\" \"--libobk_timeout=5\"';"},
         {}},
        {"channel and backup options",
         [&](pnoracle_info&, restore_values&) {
             // Channel settings go on each allocate line and backup settings on the backup line.
             // Format and tag are copied as they stand, so "%s%d" and "%U_%p" are not expanded.
             f.channel_maxopenfiles = ustring("8");
             f.channel_maxpiecesize = ustring("2G");
             f.sbtio_trace_level = ustring("1");
             f.backup_filesperset = ustring("4");
             f.backup_maxsetsize = ustring("10g");
             f.backup_section_size = ustring("500M");
             f.backup_tag = ustring("W%s%d");
             f.backup_skip_inaccessible = f.backup_skip_offline = f.backup_skip_readonly = true;
             f.channel_format = ustring("%U_%p");
         },
         {"allocate channel c1 type sbt PARMS=\"SBT_LIBRARY=/opt/pn/lib/libobk.so\" format '%U_%p' "
          "maxopenfiles = 8 maxpiecesize = 2G  trace 1;",
          "backup filesperset = 4 maxsetsize = 10g section size = 500M tag = 'W%s%d' skip inaccessible skip offline "
          "skip readonly    database plus archivelog delete input;"},
         {}},
        {"sizes in RMAN's other forms",
         [&](pnoracle_info&, restore_values&) {
             // A size is a number with an optional unit K, M or G after one or more blanks. "2 G",
             // "2048M" and "512  k" are taken, while "2T", " 2G", "2 ", "2 GM" and a tab are
             // refused below.
             f.channel_maxpiecesize = ustring("2 G");
             f.backup_maxsetsize = ustring("2048M");
             f.backup_section_size = ustring("512  k");
         },
         {"allocate channel c1 type sbt PARMS=\"SBT_LIBRARY=/opt/pn/lib/libobk.so\" format '%d_%U' "
          "maxpiecesize = 2 G  trace 2;",
          "backup maxsetsize = 2048M section size = 512  k    database plus archivelog delete input;"},
         {}},
        {"no channels",
         [&](pnoracle_info&, restore_values&) { f.no_of_channels = 0; },
         {"run {", "set controlfile autobackup format for device type sbt to 'CONTROLFILE.ORCL.%F';",
          "backup    database plus archivelog delete input;", "}"},
         {"allocate", "send"}},
        {"library without directory, TLS",
         [&](pnoracle_info& i, restore_values&) {
             // An empty library directory leaves SBT_LIBRARY as the bare library name. TLS turns
             // --ctlusessl to true, and "$" and "#" in the SID are taken into the autobackup
             // format and cache prefix.
             f.mml_dir = ustring("");
             i.ctlusessl = true;
             i.target_server = ustring("DB_2$#");
         },
         {"allocate channel c0 type sbt PARMS=\"SBT_LIBRARY=libobk.so\" format '%d_%U'  trace 2;",
          "set controlfile autobackup format for device type sbt to 'CONTROLFILE.DB_2$#.%F';",
          "send  channel 'c1' '\"--libport=6001\" \"--force-expires\" \"--ctlusessl=true\" \"--cacheprefix=DB_2$#_c1\" "
          "\"--sysdir=/pn/etc\" \"--bindir=/pn/bin\" \"--vardir=/pn/var\" \"--logfile=/pn/var/W1ORCL-pntar1.log\" "
          "\"--ctlcallport=7001\"';"},
         {}},
    };
    // Each case starts again from SetUp's base, so the settings of one case never reach the next.
    for (const variant& v : cases) {
        SetUp();
        v.setup(info, values);
        ASSERT_EQ(backup(), 0) << v.name << ": " << errtext.tostr();
        expect_variant(v, cmd());
    }
}

TEST_F(CmdFiles, RestorePhase1Forms) {
    pnoracle_config_flags& f = runflags;
    // Flashback replaces the restore in phase 1; pit_mode picks the target and pit_value fills it.
    const auto flashback = [&](int mode, const char* value) {
        f.bFlashbackDB = true;
        f.pit_mode = mode;
        f.pit_value = ustring(value);
    };
    // A restore channel's send line: no --force-expires, and no --libobk_timeout at the base
    // time-out of 1.
    const std::string c1_send =
        "send  channel 'c1' '\"--libport=6001\" \"--ctlusessl=false\" \"--cacheprefix=ORCL_c1\" \"--sysdir=/pn/etc\" "
        "\"--bindir=/pn/bin\" \"--vardir=/pn/var\" \"--logfile=/pn/var/W1ORCL-pntar1.log\" \"--ctlcallport=7001\"';";
    const variant cases[] = {
        {"sequence 1F",
         [&](pnoracle_info&, restore_values& v) { v.oracle_sequence_number = 0x1F; },
         {"restore controlfile from autobackup MAXSEQ=31 until time = \"TO_DATE('20240102','YYYYMMDD')\";"},
         {}},
        {"corruption repair",
         [&](pnoracle_info&, restore_values& v) {
             // Repairing corruption replaces the control-file restore. No dbid is set, nothing is
             // listed, restored or opened, and with 2 channels c1 gets its send line.
             f.recover_corrupted_blocks = true;
             v.channels = 2;
         },
         {"recover corruption list;", "}", c1_send},
         {"set dbid", "restore", "list backup", "alter"}},
        {"corruption check",
         [&](pnoracle_info&, restore_values& v) {
             // Adding validate turns the repair into a check: "backup validate database;" instead
             // of the recover.
             f.recover_corrupted_blocks = f.recover_corrupted_blocks_validate = true;
             v.channels = 2;
         },
         {"backup validate database;", "}", c1_send},
         {"recover", "set dbid"}},
        {"logical corruption check",
         [&](pnoracle_info&, restore_values&) {
             f.recover_corrupted_blocks = f.recover_corrupted_blocks_validate = f.run_validate_logical = true;
         },
         {"backup validate check logical database;"},
         {}},
        {"flashback to SCN",
         [&](pnoracle_info&, restore_values&) { flashback(1, "1234"); },
         {"flashback database TO SCN 1234;", "}", "alter database open resetlogs;"},
         {"set dbid", "list backup"}},
        {"flashback to sequence",
         [&](pnoracle_info&, restore_values&) {
             flashback(2, "42");
             f.thread_number = 2;
         },
         {"flashback database TO SEQUENCE 42 THREAD 2;"},
         {}},
        {"flashback to time",
         [&](pnoracle_info&, restore_values&) { flashback(3, "01 02 2024 10:00:00"); },
         {"flashback database TO TIME = \"TO_DATE('01 02 2024 10:00:00','MM DD YYYY HH24:MI:SS')\";"},
         {}},
        {"flashback to restore point",
         [&](pnoracle_info&, restore_values&) { flashback(4, "before_upgrade"); },
         {"flashback database TO RESTORE POINT before_upgrade;"},
         {}},
        {"flashback before SCN",
         [&](pnoracle_info&, restore_values&) { flashback(5, "77"); },
         {"flashback database TO BEFORE SCN 77;"},
         {}},
        {"flashback before sequence",
         [&](pnoracle_info&, restore_values&) { flashback(6, "9"); },
         {"flashback database TO BEFORE SEQUENCE 9;"},
         {}},
        {"flashback before resetlogs, no open",
         [&](pnoracle_info&, restore_values&) {
             // BEFORE RESETLOGS takes no value, so an empty pit_value is accepted here.
             flashback(7, "");
             f.database_open_resetlogs = false;
         },
         {"flashback database TO BEFORE RESETLOGS;", "}"},
         {"alter"}},
        {"flashback before time, own format",
         [&](pnoracle_info&, restore_values&) {
             // date_format takes the place of the default format in the TO_DATE.
             flashback(8, "2024-01-02");
             f.date_format = ustring("YYYY-MM-DD");
         },
         {"flashback database TO BEFORE TIME = \"TO_DATE('2024-01-02','YYYY-MM-DD')\";"},
         {}},
        {"trace level and time-out",
         [&](pnoracle_info&, restore_values&) {
             // A trace level and time-out set by option reach phase 1's allocate and send lines as
             // well.
             f.sbtio_trace_level = ustring("3");
             f.libobk_timeout = 60;
         },
         {"allocate channel c0 type sbt PARMS=\"SBT_LIBRARY=/opt/pn/lib/libobk.so\" format '%d_%U' trace 3;",
          "send  channel 'c0' '\"--libport=6001\" \"--ctlusessl=false\" \"--cacheprefix=ORCL_c0\" "
          "\"--sysdir=/pn/etc\" \"--bindir=/pn/bin\" \"--vardir=/pn/var\" \"--logfile=/pn/var/W1ORCL-pntar0.log\" "
          "\"--ctlcallport=7001\" \"--libobk_timeout=60\"';"},
         {}},
    };
    for (const variant& v : cases) {
        SetUp();
        v.setup(info, values);
        ASSERT_EQ(phase1(), 0) << v.name << ": " << errtext.tostr();
        expect_variant(v, cmd());
    }
}

TEST_F(CmdFiles, RestorePhase2Forms) {
    pnoracle_config_flags& f = runflags;
    // Unlike phase 1, phase 2 uses pit_mode without flashback to set "set until" before the
    // restore.
    const auto pit = [&](int mode, const char* value) {
        f.pit_mode = mode;
        f.pit_value = ustring(value);
    };
    const variant cases[] = {
        {"incarnation 2",
         [&](pnoracle_info&, restore_values&) { f.incarnation = 2; },
         {"reset database to incarnation 2;"},
         {}},
        {"incarnation -1", [&](pnoracle_info&, restore_values&) { f.incarnation = -1; }, {}, {"reset"}},
        {"until SCN", [&](pnoracle_info&, restore_values&) { pit(1, "999"); }, {"set until scn 999;"}, {}},
        {"until sequence",
         [&](pnoracle_info&, restore_values&) { pit(2, "15"); },
         {"set until SEQUENCE 15 thread 1;"},
         {}},
        {"until time",
         [&](pnoracle_info&, restore_values&) { pit(3, "01 02 2024 10:00:00"); },
         {"set until time \"TO_DATE ('01 02 2024 10:00:00','MM DD YYYY HH24:MI:SS') \" ;"},
         {}},
        {"until restore point",
         [&](pnoracle_info&, restore_values&) { pit(4, "rp_1"); },
         {"set until restore point rp_1;"},
         {}},
        {"no SCN in the listing",
         [&](pnoracle_info&, restore_values& v) { v.read_scn = ustring(""); },
         {},
         {"set until"}},
        {"until_scn over the listing's SCN",
         [&](pnoracle_info&, restore_values&) { f.until_scn = ustring("555"); },
         {"set until scn 555;"},
         {"set until scn 1234567;"}},
        {"tag and options",
         [&](pnoracle_info&, restore_values&) {
             // restore_option and recover_option are copied after the fixed words as they stand,
             // even with '%s' and ';'. until_tag goes after "from tag" in the recover line.
             f.restore_option = ustring("from tag 'X%s'; validate");
             f.until_tag = ustring("WEEKLY");
             f.recover_option = ustring("noredo");
         },
         {"restore database from tag 'X%s'; validate;", "recover database from tag WEEKLY noredo;"},
         {}},
        {"no open with resetlogs",
         [&](pnoracle_info&, restore_values&) { f.database_open_resetlogs = false; },
         {},
         {"alter"}},
        {"after a corruption check",
         [&](pnoracle_info&, restore_values&) {
             // After a corruption check, phase 2 is only the repair. No restore, point in time,
             // reset or open is written, even with incarnation 2.
             f.recover_corrupted_blocks = f.recover_corrupted_blocks_validate = true;
             f.incarnation = 2;
         },
         {"run {", "recover corruption list;", "}"},
         {"restore", "set until", "reset", "alter"}},
    };
    for (const variant& v : cases) {
        SetUp();
        v.setup(info, values);
        ASSERT_EQ(phase2(), 0) << v.name << ": " << errtext.tostr();
        expect_variant(v, cmd());
    }
}

TEST_F(CmdFiles, DebugInfoShowsBothScns) {
    // With debuginfo the SCN chosen by option and the one read from the listing are both printed,
    // aligned on '='.
    runflags.debuginfo = true;
    runflags.until_scn = ustring("555");
    ASSERT_EQ(phase2(), 0);
    EXPECT_TRUE(out.has("runflags.until_scn = 555\n")) << out.text();
    EXPECT_TRUE(out.has("          read_scn = 1234567\n")) << out.text();
}

// The date format is chosen in this order: the date_format option, then a non-empty
// NLS_DATE_FORMAT, then 'MM DD YYYY HH24:MI:SS'. An empty variable counts as unset, and "MM%d" is
// copied without expansion.
TEST_F(CmdFiles, DateFormatChoice) {
    const struct {
        const char* option;
        const char* env;
        const char* expected;
    } cases[] = {
        {"", nullptr, "\"TO_DATE('01 02 2024','MM DD YYYY HH24:MI:SS')\""},
        {"", "", "\"TO_DATE('01 02 2024','MM DD YYYY HH24:MI:SS')\""},
        {"", "DD-MON-YYYY", "\"TO_DATE('01 02 2024','DD-MON-YYYY')\""},
        {"MM%d", "DD-MON-YYYY", "\"TO_DATE('01 02 2024','MM%d')\""},
    };
    for (const auto& c : cases) {
        // The variable is set only for this case and put back when the scope ends.
        envscope nls("NLS_DATE_FORMAT", c.env);
        runflags.date_format = ustring(c.option);
        EXPECT_EQ(get_to_date_string(runflags, ustring("01 02 2024")).tostdstr(), c.expected);
    }
}

// An empty user means OS authentication, "/". A password is put in double quotes, sysbackup adds "
// as sysbackup", and a catalog server adds "@server".
TEST_F(CmdFiles, ConnectStrings) {
    pnoracle_config_flags& f = runflags;
    const struct {
        const char *user, *password;
        bool sysbackup;
        const char* expected;
    } targets[] = {
        {"", "", false, "/"},
        {"", "", true, "/ as sysbackup"},
        {"sys", "pw", false, "sys/\"pw\""},
        {"rman", "p;w%s", true, "rman/\"p;w%s\" as sysbackup"},
    };
    for (const auto& c : targets) {
        f.oracle_username = ustring(c.user);
        f.oracle_password = ustring(c.password);
        f.sysbackup_privilege = c.sysbackup;
        EXPECT_EQ(connect_string(f).tostdstr(), c.expected);
    }
    const struct {
        const char *user, *password, *server, *expected;
    } catalogs[] = {
        {"", "", "CATDB", "/@CATDB"},
        {"rc", "pw", "", "rc/\"pw\""},
        {"rc", "pw", "CATDB", "rc/\"pw\"@CATDB"},
    };
    for (const auto& c : catalogs) {
        f.rcat_username = ustring(c.user);
        f.rcat_password = ustring(c.password);
        f.rcat_server = ustring(c.server);
        EXPECT_EQ(recovery_connect_string(f).tostdstr(), c.expected);
    }
}

// The credential file holds the connect commands; the catalog only where
// it is connected (never in restore phase 2); the user lines tell how.
TEST_F(CmdFiles, CredentialFilesAndConnectionLines) {
    pnoracle_config_flags& f = runflags;
    const struct {
        const char* name;
        bool catalog;
        std::function<int()> write;
        const char* credfile;
        const char* credtext;
        std::vector<std::string> said;
    } cases[] = {
        {"backup",
         false,
         [&] { return backup(); },
         "ORCL-11.tmp",
         "connect target 'sys/\"pw;1\" as sysbackup';\n",
         {"RMAN is connecting to the Oracle DB as the DB user 'sys'",
          "RMAN is connecting to the Oracle DB as sysbackup."}},
        {"backup with catalog",
         true,
         [&] { return backup(); },
         "ORCL-11.tmp",
         "connect target 'sys/\"pw;1\" as sysbackup';\nconnect catalog 'rc/\"cpw\"@CATDB';\n",
         {"RMAN is connecting to the RMAN catalog as the DB user 'rc'"}},
        {"phase 1 with catalog",
         true,
         [&] { return phase1(); },
         "ORCL-11.tmp",
         "connect target 'sys/\"pw;1\" as sysbackup';\nconnect catalog 'rc/\"cpw\"@CATDB';\n",
         {"RMAN is connecting to the Oracle DB as sysbackup.",
          "RMAN is connecting to the RMAN catalog as the DB user 'rc'"}},
        {"phase 2 never the catalog",
         true,
         [&] { return phase2(); },
         "ORCL-12.tmp",
         "connect target 'sys/\"pw;1\" as sysbackup';\n",
         {}},
    };
    // Every case uses the same target and catalog credentials, with the password "pw;1" holding a
    // ';'.
    for (const auto& c : cases) {
        SetUp();
        out.clear();
        f.oracle_username = ustring("sys");
        f.oracle_password = ustring("pw;1");
        f.sysbackup_privilege = true;
        f.use_recovery_catalog = c.catalog;
        f.rcat_username = ustring("rc");
        f.rcat_password = ustring("cpw");
        f.rcat_server = ustring("CATDB");
        ASSERT_EQ(c.write(), 0) << c.name << ": " << errtext.tostr();
        // The command file's first line pulls in the credential file by its name only, e.g.
        // "@@ORCL-11.tmp", not by the full path.
        EXPECT_EQ(lines_of(cmd())[0], std::string("@@") + c.credfile) << c.name;
        EXPECT_EQ(dir.get(c.credfile), c.credtext) << c.name;
        for (const std::string& line : c.said) EXPECT_TRUE(out.has(line + "\n")) << c.name << "\n" << out.text();
        // Nothing about the catalog is printed unless the catalog is used and the case expects
        // messages; phase 2 prints neither.
        EXPECT_EQ(out.has("catalog"), c.catalog && c.said.size() > 0) << c.name;
        // The password reaches only the credential file, never the command file.
        EXPECT_EQ(cmd().find("pw;1"), std::string::npos) << c.name;
    }
    // With no users set, both the target and the catalog connect through OS authentication as '/'.
    SetUp();
    out.clear();
    f.use_recovery_catalog = true;
    ASSERT_EQ(backup(), 0);
    EXPECT_EQ(dir.get("ORCL-11.tmp"), "connect target '/';\nconnect catalog '/';\n");
    EXPECT_TRUE(out.has("RMAN is connecting to the Oracle DB using OS authentication.\n")) << out.text();
    EXPECT_TRUE(out.has("RMAN is connecting to the RMAN catalog using OS authentication.\n")) << out.text();
}

// A value that could close a quote, end a command or start a line fails
// the target before any file is written; the refusal names the option and
// never shows a password.
TEST_F(CmdFiles, RefusedValues) {
    pnoracle_config_flags& f = runflags;
    // Picks which writer a case runs: the backup, restore phase 1 or restore phase 2.
    enum which { bk, p1, p2 };
    const struct {
        const char* name;
        which file;
        std::function<void()> setup;
        // Refused options and SIDs return 5; the dbid, date and SID taken from phase 1's
        // control-file piece return 162.
        int code;
        const char* said;  // null: the value is accepted
    } cases[] = {
        {"SID with a blank", bk, [&] { info.target_server = ustring("OR CL"); }, 5, "the SID"},
        {"empty SID", bk, [&] { info.target_server = ustring(""); }, 5, "the SID"},
        {"user with a quote", bk, [&] { f.oracle_username = ustring("sys'--"); }, 5, "option oracle_username"},
        {"user with @", bk, [&] { f.oracle_username = ustring("sys@db"); }, 5, "option oracle_username"},
        {"password with a double quote", bk, [&] { f.oracle_password = ustring("se\"cret"); }, 5,
         "option oracle_password"},
        {"password with a line feed", bk, [&] { f.oracle_password = ustring("se\ncret"); }, 5,
         "option oracle_password"},
        {"password with ; and blanks", bk, [&] { f.oracle_password = ustring("se;c ret%s"); }, 0, nullptr},
        {"catalog server with ;", bk,
         [&] {
             f.use_recovery_catalog = true;
             f.rcat_server = ustring("db;x");
         },
         5, "option rcat_server"},
        {"catalog password with a quote", bk,
         [&] {
             f.use_recovery_catalog = true;
             f.rcat_password = ustring("se'cret");
         },
         5, "option rcat_password"},
        {"catalog values unused", bk, [&] { f.rcat_server = ustring("db;x"); }, 0, nullptr},
        {"channel format with a line feed", bk, [&] { f.channel_format = ustring("%d\n%U"); }, 5,
         "option channel_format"},
        {"tag with a quote", bk, [&] { f.backup_tag = ustring("a'b"); }, 5, "option backup_tag"},
        {"filesperset not a number", bk, [&] { f.backup_filesperset = ustring("4x"); }, 5, "option backup_filesperset"},
        {"maxopenfiles with a blank", bk, [&] { f.channel_maxopenfiles = ustring("8 "); }, 5,
         "option channel_maxopenfiles"},
        {"piece size in T", bk, [&] { f.channel_maxpiecesize = ustring("2T"); }, 5, "option channel_maxpiecesize"},
        {"set size unit alone", bk, [&] { f.backup_maxsetsize = ustring("G"); }, 5, "option backup_maxsetsize"},
        {"set size blank and unit alone", bk, [&] { f.backup_maxsetsize = ustring(" G"); }, 5,
         "option backup_maxsetsize"},
        {"piece size with a blank but no unit", bk, [&] { f.channel_maxpiecesize = ustring("2 "); }, 5,
         "option channel_maxpiecesize"},
        {"piece size with a leading blank", bk, [&] { f.channel_maxpiecesize = ustring(" 2G"); }, 5,
         "option channel_maxpiecesize"},
        {"piece size in two units", bk, [&] { f.channel_maxpiecesize = ustring("2 GM"); }, 5,
         "option channel_maxpiecesize"},
        {"section size with a tab", bk, [&] { f.backup_section_size = ustring("2\tG"); }, 5,
         "option backup_section_size"},
        {"section size with ;", bk, [&] { f.backup_section_size = ustring("1G;"); }, 5, "option backup_section_size"},
        {"trace level not a number", bk, [&] { f.sbtio_trace_level = ustring("1;x"); }, 5, "option sbtio_trace_level"},
        {"library directory with ;", bk, [&] { f.mml_dir = ustring("/opt;x"); }, 5, "option mml_dir"},
        {"library with a quote", bk, [&] { info.media_management_library = ustring("lib'.so"); }, 5,
         "option media_management_library"},
        {"vardir with a carriage return", bk, [&] { info.vardir = ustring("/pn/var\r"); }, 5, "option vardir"},
        {"database id not a number", p1, [&] { values.dbid = ustring("12a"); }, 162,
         "the database id of the control-file piece"},
        {"date of 7 digits", p1, [&] { values.restore_date = ustring("2024010"); }, 162,
         "the date of the control-file piece"},
        {"SID with ;", p1, [&] { values.orasid = ustring("OR;CL"); }, 162, "the SID"},
        {"flashback SCN with ;", p1,
         [&] {
             f.bFlashbackDB = true;
             f.pit_mode = 1;
             f.pit_value = ustring("12;");
         },
         5, "option pit_value"},
        {"flashback restore point with -", p1,
         [&] {
             f.bFlashbackDB = true;
             f.pit_mode = 4;
             f.pit_value = ustring("rp-1");
         },
         5, "option pit_value"},
        {"flashback time with a quote", p1,
         [&] {
             f.bFlashbackDB = true;
             f.pit_mode = 3;
             f.pit_value = ustring("01 02' 2024");
         },
         5, "option pit_value"},
        {"flashback date format with a quote", p1,
         [&] {
             f.bFlashbackDB = true;
             f.pit_mode = 8;
             f.pit_value = ustring("01 02 2024");
             f.date_format = ustring("MM'DD");
         },
         5, "option date_format"},
        {"flashback mode 0", p1, [&] { f.bFlashbackDB = true; }, 5, "invalid flashback mode received.\n"},
        {"flashback mode 9", p1,
         [&] {
             f.bFlashbackDB = true;
             f.pit_mode = 9;
         },
         5, "invalid flashback mode received..\n"},
        {"restore option with a line feed", p2, [&] { f.restore_option = ustring("a\nb"); }, 5,
         "option restore_option"},
        {"recover option with quotes and ;", p2, [&] { f.recover_option = ustring("'a';b"); }, 0, nullptr},
        {"until tag with ;", p2, [&] { f.until_tag = ustring("t;x"); }, 5, "option until_tag"},
        {"until SCN empty", p2, [&] { f.pit_mode = 1; }, 5, "option pit_value"},
        {"until sequence not a number", p2,
         [&] {
             f.pit_mode = 2;
             f.pit_value = ustring("1 thread 2");
         },
         5, "option pit_value"},
        {"until_scn not a number", p2, [&] { f.until_scn = ustring("12x"); }, 5, "option until_scn"},
        {"listing's SCN not a number", p2, [&] { values.read_scn = ustring("12;"); }, 5,
         "the SCN read from the RMAN log"},
        {"environment date format with a quote", p2,
         [&] {
             // The environment's date format is checked too when a time is written. The variable
             // is unset again before the next case and restored by the fixture after the test.
             setenv("NLS_DATE_FORMAT", "DD'MM", 1);
             f.pit_mode = 3;
             f.pit_value = ustring("01 02");
         },
         5, "NLS_DATE_FORMAT"},
    };
    for (const auto& c : cases) {
        SetUp();
        // Unset before each case so an earlier setenv cannot change the date format this case
        // uses.
        unsetenv("NLS_DATE_FORMAT");
        out.clear();
        // Cleared so the check below sees only this case's refusal.
        errtext = ustring("");
        c.setup();
        const int rc = c.file == bk ? backup() : c.file == p1 ? phase1() : phase2();
        EXPECT_EQ(rc, c.code) << c.name << ": " << errtext.tostr();
        if (c.said == nullptr) {
            // An accepted case writes its files. They are removed so the absence checks of later
            // refused cases are not fooled.
            for (const char* file : {"cmd.txt", "ORCL-11.tmp", "ORCL-12.tmp"}) unlink(dir.path(file).c_str());
            continue;
        }
        EXPECT_TRUE(out.has(c.said)) << c.name << "\n" << out.text();
        // A line feed is added because some expected refusals end in one that errtext may lack.
        EXPECT_TRUE((errtext.tostdstr() + "\n").find(c.said) != std::string::npos) << c.name << ": " << errtext.tostr();
        // The refusal comes before anything is written, so neither the command file nor a
        // credential file may exist.
        EXPECT_FALSE(exists(dir.path("cmd.txt"))) << c.name;
        EXPECT_FALSE(exists(dir.path("ORCL-11.tmp")) || exists(dir.path("ORCL-12.tmp"))) << c.name;
        // "cret" is in every refused password, so its absence shows no refusal prints a password.
        EXPECT_FALSE(out.has("cret")) << c.name;
    }
}

// Both kinds of file: new, 0600 whatever the umask, the RMAN OS user's, a
// link in their place replaced rather than followed.
TEST_F(CmdFiles, FileModesAndOwner) {
    // The owner the files must get, from runas_user.
    const uid_t uid = getpwnam(runas_user().c_str())->pw_uid;
    const std::string victim = dir.path("victim");
    dir.put("victim", "keep");
    // Under umask 0277 a plain create could give at most 0400, so ending at 0600 shows the writers
    // set the mode themselves.
    const mode_t umask_before = umask(0277);
    for (const char* kind : {"quit", "command"}) {
        // A link to victim stands where each file goes. The file must replace it, which victim
        // still holding "keep" proves.
        ASSERT_EQ(symlink(victim.c_str(), dir.path("cmd.txt").c_str()), 0);
        const int rc =
            std::string(kind) == "quit" ? write_quit_file(runflags, dir.upath("cmd.txt"), errtext) : backup();
        ASSERT_EQ(rc, 0) << kind << ": " << errtext.tostr();
        struct stat st;
        ASSERT_EQ(lstat(dir.path("cmd.txt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << kind;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << kind;
        EXPECT_EQ(st.st_uid, uid) << kind;
        EXPECT_EQ(dir.get("victim"), "keep") << kind;
        if (std::string(kind) == "quit") {
            // The quit file holds "quit" with no line feed after it.
            EXPECT_EQ(cmd(), "quit");
        }
        // Removed so the next round can put its link in the same place.
        unlink(dir.path("cmd.txt").c_str());
    }
    // umask returns the mask in force, so getting 0277 back shows neither writer left its own mask
    // behind.
    EXPECT_EQ(umask(umask_before), 0277u);
}

TEST_F(CmdFiles, FilesThatCannotBeMade) {
    const ustring nowhere = dir.upath("no/such/dir.txt");
    // Each writer has its own error text for a file it cannot open; phase 2 also prints a longer
    // line.
    EXPECT_EQ(write_quit_file(runflags, nowhere, errtext), 5);
    EXPECT_EQ(errtext.tostdstr(), "failed to open rman quit command file");
    EXPECT_EQ(write_backup_cmdfile(runflags, info, 6001, nowhere, errtext), 5);
    EXPECT_EQ(errtext.tostdstr(), "failed to open rman command file");
    EXPECT_EQ(write_restore_cmdfile2(runflags, info, values, nowhere, errtext), 5);
    EXPECT_EQ(errtext.tostdstr(), "Unable to create command / controlfile");
    EXPECT_TRUE(out.has("Unable to create command / controlfile for controlfile restore\n")) << out.text();

    // Without its credential file the command file is not left behind: the
    // connect commands never go into it.
    info.rman_cred1 = nowhere;
    // A credential file that cannot be made fails the backup with 5, and the command file already
    // begun is removed.
    EXPECT_EQ(backup(), 5);
    EXPECT_FALSE(exists(dir.path("cmd.txt")));
    EXPECT_TRUE(out.has("Could not open Oracle credential file")) << out.text();

    // A user the host does not know cannot be given the file, so the quit file fails with 5 and
    // none is left.
    runflags.storageapp_username = ustring("no-such-user-pn");
    info.rman_cred1 = dir.upath("ORCL-11.tmp");
    EXPECT_EQ(write_quit_file(runflags, dir.upath("cmd.txt"), errtext), 5);
    EXPECT_FALSE(exists(dir.path("cmd.txt")));
}
