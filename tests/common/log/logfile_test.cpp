/*
 * Drives the global Out object through log-file runs and compares each file, after masking dates
 * and stamps, with text built from the header and trailer helpers. The fixture gives each test its
 * own temporary directory, a trace log tagged main, a new Out with standard output off, and a
 * running stderr capture, so tests that read stderr stop and restart capture around each read.
 * Covered are the start and end banners with their counts, line stamps under the time options,
 * opening and closing with or without header and trailer, write failures, trace lines routed into
 * the file, and rotation into numbered copies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/app/buildinfo.h"
#include "common/time/datetime.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "support/textmatch.h"
#include "support/tzscope.h"
#include "support/tracelog.h"

namespace {

// The rule line of 104 dashes that frames each banner.
const std::string D(104, '-');

std::string readfile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Dates, times and trace-log stamps masked; the XML header record that
// starts each block reduced to a marker line (its content is the XML log
// records' business).
std::string masked(const std::string& s) {
    // Each pattern is tried at every position and, on a match, skipped by its length without the
    // terminating NUL: 25 characters for a stamp, 19 for a date.
    static const char stamp[] = "dddd/dd/dd-dd:dd:dd.ddddd";
    static const char date[] = "dddd-dd-dd dd:dd:dd";
    std::string r;
    size_t i = 0;
    while (i < s.size()) {
        // A header record is recognized only at the start of a line, and its whole line, newline
        // included, becomes one marker line.
        if ((i == 0 || s[i - 1] == '\n') && s.compare(i, 11, "<logheader ") == 0) {
            const size_t eol = s.find('\n', i);
            i = eol == std::string::npos ? s.size() : eol + 1;
            r += "<logheader>\n";
        } else if (matches(s, i, stamp)) {
            r += "<stamp>";
            i += sizeof stamp - 1;
        } else if (matches(s, i, date)) {
            r += "<date>";
            i += sizeof date - 1;
        } else {
            r += s[i++];
        }
    }
    return r;
}

// Rebuilds the banner line the log writes: with a known processor type it follows "Linux-" and two
// blanks follow the dashes, otherwise one blank and plain "Linux".
std::string startbanner(const char* word) {
    const buildinfo b(ustring("pnoracle"), 2);
    const std::string tz = datetime::timeZone::pn_tzname.tostdstr();
    const std::string cpu = b.processortype.tostdstr();
    if (!cpu.empty() && cpu != "Unknown")
        return std::string("-----  ") + word + " pnoracle log <date> " + tz + "  [19.12.100-186 Linux-" + cpu + "]\n";
    return std::string("----- ") + word + " pnoracle log <date> " + tz + "  [19.12.100-186 Linux]\n";
}

// Expected start of a block: the marker left by masked, a blank line, then the banner between two
// rule lines and a blank line.
std::string header(const char* word = "START") { return "<logheader>\n\n" + D + "\n" + startbanner(word) + D + "\n\n"; }

// Expected end of a block, counts in parentheses; word is END when the log closes and ROTATE when
// it rotates.
std::string trailer(const std::string& counts, const char* word = "END") {
    return "\n" + D + "\n----- " + word + " pnoracle log <date> " + datetime::timeZone::pn_tzname.tostdstr() + "  (" +
           counts + ")\n" + D + "\n\n";
}

class logfiletest : public testing::Test {
protected:
    owntracelog* tl = nullptr;
    void SetUp() override {
        // mkdtemp fills the XXXXXX in place, giving each test a directory of its own that TearDown
        // removes.
        char tmpl[] = "/tmp/logfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/pnoracle.log";
        tl = new owntracelog("main", false, true);
        fresh();
        // Capture starts last, and each test must leave one running, since TearDown ends it.
        testing::internal::CaptureStderr();
    }
    // A new Out as the program sets it up (standard output and the first
    // level of information). The console is switched on only where a test
    // reads it.
    void fresh() {
        // Deleting an Out that still has a log open writes that file's trailer, as
        // DestructionWritesTheEndTrailer checks.
        delete Out;
        Out = new output(ustring("pnoracle"));
        Out->setVerbosity(SEV_STD);
        Out->enable(SEV_INFO, 2);
        Out->disable_stdout();
    }
    void TearDown() override {
        // Out goes before the trace log, since closing it can still write lines such as the
        // redirect end through the trace log.
        delete Out;
        Out = nullptr;
        delete tl;
        tl = nullptr;
        testing::internal::GetCapturedStderr();
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // What a small program run writes: open with the trace log routed into
    // the file, a few messages and one trace line, then the end of logging
    // (Out deleted).
    void driverrun() {
        fresh();
        // The second argument routes the trace log into the file, which adds the redirect lines
        // around the messages; the verbose line stays out because verbosity is SEV_STD.
        ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), true, false, false));
        Out->msg(SEV_INFO, "Logging to %s", path.c_str());
        Out->msg(SEV_WARN, "careful %d", 1);
        Out->msg(SEV_STD, "standard line");
        DB->msg("trace between");
        Out->msg(SEV_VERBOSE, "not shown");
        delete Out;
        Out = nullptr;
    }
    std::string driverblock() {
        // Info and warning lines carry a date, program name, level and code, the standard line is
        // bare, and trace lines keep their own stamp and tag.
        return header() + "<stamp> [main]  Debug output redirected\n" + "<date> pnoracle Info <5008>: Logging to " +
               path + "\n" + "<date> pnoracle Warning <0000>: careful 1\n" + "standard line\n" +
               "<stamp> [main]  trace between\n" + "<stamp> [main]  Debug output redirect end\n";
    }

    std::string dir;
    std::string path;
};

}  // namespace

// ---- layout ----

TEST_F(logfiletest, DriverRunLayoutAndAppendedSecondRun) {
    driverrun();
    const std::string counts = "1 warning, 0 errors, 0 fatal errors";
    ASSERT_EQ(debug::warnings() + debug::errors(), 0) << "trace-log counts would enter the trailer";
    const std::string block = driverblock() + trailer(counts);
    EXPECT_EQ(masked(readfile(path)), block);

    // A second run on the same path appends a block of its own.
    driverrun();
    EXPECT_EQ(masked(readfile(path)), block + block);
}

TEST_F(logfiletest, TrailerCountsAndPlurals) {
    struct row {
        int warns, errs, fatals;
        const char* counts;
    };
    // A fatal message also counts as an error: one fatal alone gives 1 error, one error plus one
    // fatal gives 2; a count of 1 takes the singular.
    const row rows[] = {
        {0, 0, 0, "0 warnings, 0 errors, 0 fatal errors"},
        {1, 0, 0, "1 warning, 0 errors, 0 fatal errors"},
        {2, 1, 0, "2 warnings, 1 error, 0 fatal errors"},
        {0, 0, 1, "0 warnings, 1 error, 1 fatal error"},
        {0, 1, 1, "0 warnings, 2 errors, 1 fatal error"},
        {0, 0, 2, "0 warnings, 2 errors, 2 fatal errors"},
    };
    for (const row& r : rows) {
        fresh();
        // Removing the file keeps each row's trailer at the end of a file of its own.
        unlink(path.c_str());
        ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, false));
        for (int i = 0; i < r.warns; ++i) Out->msg(SEV_WARN, "w");
        for (int i = 0; i < r.errs; ++i) Out->msg(SEV_ERR, "e");
        for (int i = 0; i < r.fatals; ++i) Out->msg(SEV_FATAL, "f");
        // False closes with the trailer; true, used elsewhere, closes without one.
        ASSERT_TRUE(Out->disable_logfile(false));
        const std::string text = masked(readfile(path));
        EXPECT_EQ(text.substr(text.size() - trailer(r.counts).size()), trailer(r.counts)) << r.counts;
    }
}

TEST_F(logfiletest, LineStampsFollowTheTimeOptions) {
    struct row {
        utar_flags_enums::logformat_type format;
        utar_flags_enums::logzone_type zone;
        const char* form;
    };
    // India's +05:30 offset makes the local ISO row differ visibly from the UTC one.
    tzscope tz(tz_india);
    const row rows[] = {
        {utar_flags_enums::lf_default, utar_flags_enums::lz_default, "dddd-dd-dd dd:dd:dd pnoracle Error <0000>: e\ns\n"},
        {utar_flags_enums::lf_default, utar_flags_enums::lz_utc, "dddd/dd/dd-dd:dd:dd.ddddd pnoracle Error <0000>: e\ns\n"},
        {utar_flags_enums::lf_iso, utar_flags_enums::lz_default, "dddd-dd-ddTdd:dd:dd.ddd+05:30 pnoracle Error <0000>: e\ns\n"},
        {utar_flags_enums::lf_iso, utar_flags_enums::lz_utc, "dddd-dd-ddTdd:dd:dd.dddZ pnoracle Error <0000>: e\ns\n"},
    };
    for (const row& r : rows) {
        unlink(path.c_str());
        Out->set_logtimeopts(r.format, r.zone);
        // With the last argument true no header is written, so the file holds just the two lines;
        // the standard line never gets a stamp.
        ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, true));
        Out->msg(SEV_ERR, "e");
        Out->msg(SEV_STD, "s");
        ASSERT_TRUE(Out->disable_logfile(true));
        EXPECT_TRUE(matchesall(readfile(path), r.form)) << readfile(path);
    }
}

TEST_F(logfiletest, DebugLinesHaveTheirOwnStampOnly) {
    Out->enable(SEV_DEBUG, 1);
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, true));
    Out->msg(SEV_DEBUG, "dbg");
    ASSERT_TRUE(Out->disable_logfile(true));
    // A debug line carries the trace log's stamp and tag but not the date, program name and level
    // of other messages.
    EXPECT_EQ(masked(readfile(path)), "<stamp> [main]  dbg\n");
}

// ---- opening and closing ----

TEST_F(logfiletest, ReopeningClosesTheOldFileWithItsTrailer) {
    const std::string second = dir + "/second.log";
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, false));
    Out->msg(SEV_STD, "one");
    ASSERT_TRUE(Out->enable_logfile(ustring(second.c_str()), false, false, false));
    Out->msg(SEV_STD, "two");
    // Opening a second path closes the first with its trailer; the second holds only its header
    // until closed.
    EXPECT_EQ(masked(readfile(path)), header() + "one\n" + trailer("0 warnings, 0 errors, 0 fatal errors"));
    EXPECT_EQ(masked(readfile(second)), header() + "two\n");

    // Short header: no trailer for the old file, no header for the new.
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, true));
    Out->msg(SEV_STD, "three");
    EXPECT_EQ(masked(readfile(second)), header() + "two\n");
    ASSERT_TRUE(Out->disable_logfile(false));
    // The short reopen appends after the old file's first trailer, and closing with false adds
    // another.
    EXPECT_EQ(masked(readfile(path)), header() + "one\n" + trailer("0 warnings, 0 errors, 0 fatal errors") +
                                          "three\n" + trailer("0 warnings, 0 errors, 0 fatal errors"));
}

TEST_F(logfiletest, ClosingWithoutTrailerAndWithNothingOpen) {
    // With nothing open, closing reports false.
    EXPECT_FALSE(Out->disable_logfile(false));
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, false));
    EXPECT_TRUE(Out->log_ison());
    ASSERT_TRUE(Out->disable_logfile(true));
    EXPECT_FALSE(Out->log_ison());
    EXPECT_EQ(masked(readfile(path)), header());
    Out->msg(SEV_ERR, "after close");
    EXPECT_EQ(masked(readfile(path)), header());
    EXPECT_FALSE(Out->disable_logfile(false));
}

TEST_F(logfiletest, OpeningFailures) {
    // Standard output is turned on so warnings reach the capture, which is restarted to drop
    // earlier output.
    Out->enable_stdout();
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Out->enable_logfile(ustring(), false, false, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pnoracle Warning <9905>: No log filename specified.\n");

    // A file open before is closed with its trailer.
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, false));
    const std::string bad = dir + "/missing/dir/x.log";
    testing::internal::CaptureStderr();
    // The failed open still closes the earlier file with its trailer and leaves no log on.
    EXPECT_FALSE(Out->enable_logfile(ustring(bad.c_str()), false, false, false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pnoracle Warning <9904>: Cannot create log " + bad + "\n");
    EXPECT_FALSE(Out->log_ison());
    EXPECT_EQ(masked(readfile(path)), header() + trailer("1 warning, 0 errors, 0 fatal errors"));
    EXPECT_FALSE(Out->disable_logfile(false));
    // Restarted so TearDown has a capture to end.
    testing::internal::CaptureStderr();
}

TEST_F(logfiletest, TemporaryLogIsDeletedWhenClosed) {
    // Info is raised to level 3, where the deletion notice is expected; the third enable_logfile
    // argument marks the file temporary.
    Out->enable(SEV_INFO, 3);
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, true, false));
    Out->msg(SEV_STD, "scratch");
    EXPECT_TRUE(exists(path));
    Out->enable_stdout();
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Out->disable_logfile(false));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pnoracle Info <9903>: - - Deleting temporary log file " + path + "\n");
    EXPECT_FALSE(exists(path));
    testing::internal::CaptureStderr();
}

TEST_F(logfiletest, WriteFailuresAreReportedOnce) {
    Out->enable_stdout();
    EXPECT_FALSE(Out->report_write_errors());
    // Writes to /dev/full fail for lack of space, so both messages are lost; report_write_errors
    // then prints one message for both and returns true.
    ASSERT_TRUE(Out->enable_logfile(ustring("/dev/full"), false, false, true));
    Out->msg(SEV_ERR, "lost");
    Out->msg(SEV_ERR, "lost too");
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Out->report_write_errors());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pnoracle Error <41039>: One or more I/O error occurred writing to log file /dev/full\n");
    testing::internal::CaptureStderr();
    Out->disable_logfile(true);
}

// ---- the trace log in the file ----

TEST_F(logfiletest, TraceLinesGoBackToStderrWhenTheLogCloses) {
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), true, false, true));
    DB->msg("inside");
    ASSERT_TRUE(Out->disable_logfile(true));
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // After closing, trace lines go back to stderr, so this one reaches the capture and not the
    // file.
    DB->msg("outside");
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_NE(err.find("outside"), std::string::npos);
    const std::string text = readfile(path);
    EXPECT_NE(text.find("inside"), std::string::npos);
    EXPECT_EQ(text.find("outside"), std::string::npos);
}

TEST_F(logfiletest, TraceLogStaysOnStderrWithoutFixdebug) {
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, true));
    DB->msg("elsewhere");
    Out->msg(SEV_STD, "here");
    ASSERT_TRUE(Out->disable_logfile(true));
    // Without the routing flag the trace line stays out of the file, and with no header only the
    // standard line is left.
    EXPECT_EQ(readfile(path), "here\n");
}

TEST_F(logfiletest, DestructionWritesTheEndTrailer) {
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), true, false, true));
    Out->msg(SEV_ERR, "last");
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Deleting Out ends the log with an END trailer counting the one error and ends the trace
    // log's redirection.
    delete Out;
    Out = nullptr;
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // The end of the redirection is announced on stderr too, but only once.
    EXPECT_EQ(masked(err), "<stamp> [main]  Debug output redirect end\n");
    const std::string text = masked(readfile(path));
    const std::string t = trailer("0 warnings, 1 error, 0 fatal errors");
    ASSERT_GE(text.size(), t.size());
    EXPECT_EQ(text.substr(text.size() - t.size()), t);
    EXPECT_FALSE(DB->isredirected());
}

// ---- rotation ----

TEST(logfilerotation, CopyNames) {
    output o(ustring("pnoracle"));
    const struct {
        const char* path;
        const char* copy;
    } rows[] = {
        {"x/pnoracle.log", "x/pnoracle_3.log"},
        {"x/noext", "x/noext_3"},
        {"dir.d/file", "dir.d/file_3"},
        {"a.b.c", "a.b_3.c"},
    };
    // The bucket number goes before the last dot of the file name; a dot in a directory name is
    // ignored, so dir.d/file just gains _3.
    for (const auto& r : rows) {
        o.set_logfilename(ustring(r.path));
        EXPECT_EQ(o.rotate_logfilepath(3).tostdstr(), r.copy);
    }
}

TEST_F(logfiletest, RotationCyclesThroughBucketsPlusOne) {
    // Three buckets, a size limit of 1 and no minimum interval; copies are numbered 0 to 3, four
    // names, so the fifth rotation wraps back to copy 0.
    Out->setup_rotation(3, 1, pnduration(0UL));
    ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, false));
    const std::string line(1000, 'r');
    auto copy = [&](int b) { return dir + "/pnoracle_" + std::to_string(b) + ".log"; };
    for (int expected : {0, 1, 2, 3, 0}) {
        // Old copies are removed each round so that only the newest rotation makes a copy appear.
        for (int b = 0; b <= 3; ++b) unlink(copy(b).c_str());
        int written = 0;
        bool rotated = false;
        // Lines of 1000 characters pass 1 MB after about a thousand; the 3000-line cap ends the
        // loop if no rotation happens.
        while (!rotated && written < 3000) {
            Out->msg(SEV_STD, "%s", line.c_str());
            ++written;
            for (int b = 0; b <= 3; ++b) rotated = rotated || exists(copy(b));
        }
        ASSERT_TRUE(exists(copy(expected))) << expected;
        const std::string old = masked(readfile(copy(expected)));
        EXPECT_EQ(old.substr(old.size() - trailer("0 warnings, 0 errors, 0 fatal errors", "ROTATE").size()),
                  trailer("0 warnings, 0 errors, 0 fatal errors", "ROTATE"));
        // After a rotation the live file holds only the new ROTATE header.
        EXPECT_EQ(masked(readfile(path)), header("ROTATE"));
    }
    ASSERT_TRUE(Out->disable_logfile(true));
}

TEST_F(logfiletest, NoRotationWhenOffOrTooSoon) {
    const std::string line(1000, 'n');
    const std::string copy0 = dir + "/pnoracle_0.log";
    const std::string copy1 = dir + "/pnoracle_1.log";
    struct row {
        int buckets, size_mb;
        bool first;
    };
    // With the default interval of an hour only the first rotation happens.
    for (const row r : {row{1, 1, false}, row{3, 0, false}, row{3, 1, true}}) {
        fresh();
        unlink(path.c_str());
        unlink(copy0.c_str());
        Out->setup_rotation(r.buckets, r.size_mb, pnduration(1, 0, 0, 0));
        ASSERT_TRUE(Out->enable_logfile(ustring(path.c_str()), false, false, true));
        for (int i = 0; i < 2300; ++i) Out->msg(SEV_STD, "%s", line.c_str());
        ASSERT_TRUE(Out->disable_logfile(true));
        EXPECT_EQ(exists(copy0), r.first) << r.buckets << " " << r.size_mb;
        EXPECT_FALSE(exists(copy1));
    }
}
