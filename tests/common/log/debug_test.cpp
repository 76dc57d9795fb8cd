// ctest-label: threads

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "common/log/msgcatalog.h"
#include "common/strings/stringlist.h"
#include "support/realclock.h"
#include "support/slowmachine.h"
#include "support/tzscope.h"
#include "common/log/uexception.h"
#include "support/tracelog.h"

// ---- with the process's trace log, on standard error ----

TEST(DebugVerify, FailedConditionLogsAndReturns) {
    // Counts belong to the current trace log, so the test compares against a snapshot instead of a
    // fixed number.
    int before = debug::errors();
    testing::internal::CaptureStderr();
    // The failed condition writes "assert error (condition), file line N" to standard error, adds
    // one error, and returns so the test continues.
    PN_VERIFY(1 + 1 == 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("assert error (1 + 1 == 3), "), std::string::npos) << err;
    EXPECT_NE(err.find("debug_test.cpp line "), std::string::npos) << err;
    EXPECT_EQ(debug::errors(), before + 1);
}

TEST(DebugVerify, HoldingConditionWritesNothing) {
    testing::internal::CaptureStderr();
    PN_VERIFY(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DebugCounts, EachTraceLogCountsFromZero) {
    {
        owntracelog first("first", false, false);
        testing::internal::CaptureStderr();
        debug::error("one error");
        debug::warn("one warning");
        // The captured text is discarded; only the counts matter here.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(debug::errors(), 1);
        EXPECT_EQ(debug::warnings(), 1);
    }
    // The first trace log is gone, so the new one is expected to start both counts at zero.
    owntracelog second("second", false, false);
    EXPECT_EQ(debug::errors(), 0);
    EXPECT_EQ(debug::warnings(), 0);
}

// ---- without a trace log: bare text on standard error ----

TEST(DebugMsg, FormatsArgumentsOncePerLine) {
    notracelog none;
    testing::internal::CaptureStderr();
    // The format is used once: "%s%n" arrives as an argument and is printed as it stands.
    DB->msg("value %d %s", 7, "%s%n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "value 7 %s%n\n");
}

TEST(DebugNoTraceLog, EveryLineEndsInOneNewlineAndNothingIsCounted) {
    notracelog none;
    testing::internal::CaptureStderr();
    debug::msg("a %d", 1);
    debug::msg("b\n");
    debug::msg("%s", "");
    debug::error("c");
    debug::warn("d");
    debug::info("e");
    // Every call ends in exactly one newline, even when the format has its own newline or the text
    // is empty. Errors get "ERROR: " and code <0001>, warnings "WARN: " and <0000>, info only
    // <0000>. Without a trace log no count changes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "a 1\nb\n\nERROR: <0001> c\nWARN: <0000> d\n<0000> e\n");
    EXPECT_EQ(debug::errors(), 0);
    EXPECT_EQ(debug::warnings(), 0);
}

TEST(DebugNoTraceLogDeathTest, FatalAndInternalErrorsEndTheProcess) {
    // The "threadsafe" style runs each death statement in a newly started copy of the test binary
    // instead of forking this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        const char* name;
        void (*fail)();
        const char* line;  // what standard error must hold
    };
    // Each line is a regular expression matched against standard error, so the parentheses, plus
    // sign and bar are escaped. The backtrace row also expects a "| " line right after the
    // message.
    const row rows[] = {
        {"fatal", [] { debug::fatal("gone %d", 5); }, "FATAL ERROR: <0001> gone 5\n"},
        {"fatal with backtrace", [] { debug::bt_fatal("gone"); }, "FATAL ERROR: <0001> gone\n\\| "},
        {"internal", [] { debug::internal("bad %s", "state"); }, "FATAL ERROR: <0001> bad state\n"},
        {"failed verification", [] { PN_VERIFY(1 + 1 == 3); }, "FATAL ERROR: <0001> assert error \\(1 \\+ 1 == 3\\)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The statement runs in the child, where notracelog leaves bare output, and every row must
        // exit with code 1.
        EXPECT_EXIT(
            {
                notracelog none;
                r.fail();
            },
            testing::ExitedWithCode(1), r.line);
    }
}

// ---- with a trace log writing into a scratch stream ----

namespace {

// Whether s begins with the default stamp "YYYY/MM/DD-hh:mm:ss.fffff" and a blank.
const char stampform[] = "dddd/dd/dd-dd:dd:dd.ddddd ";
// stamplen is 26: 25 characters of stamp plus the blank after them.
constexpr size_t stamplen = sizeof stampform - 1;
// A 'd' in the form accepts any digit, and every other character must match exactly. A string
// shorter than the form never counts as stamped.
bool stamped(const std::string& s) {
    if (s.size() < stamplen) return false;
    for (size_t i = 0; i < stamplen; ++i)
        if (stampform[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != stampform[i]) return false;
    return true;
}

// Each test gets a trace log described as "tester" that writes into a temporary file, and take
// reads the file back from where the previous read stopped.
class tracelog : public testing::Test {
protected:
    void SetUp() override { start("tester", false); }
    void TearDown() override { stop(); }

    void start(const char* desc, bool threadprint) {
        out = tmpfile();
        pos = 0;
        ASSERT_NE(out, nullptr);
        // The trace log is created before db takes DB and redirects it into the temporary file.
        tl = new owntracelog(desc, threadprint, true);
        db = DB;
        db->redirect(out);
        // The redirect notice is consumed here, so each test sees only the lines it writes itself.
        take();  // "Debug output redirected"
    }
    void stop() {
        // The fields are nulled and fclose is guarded, so TearDown's stop after a test's own
        // stop() and start() closes only the current trace log and stream.
        delete tl;
        tl = nullptr;
        db = nullptr;
        if (out != nullptr) fclose(out);
        out = nullptr;
    }
    // Everything written to the stream since the last call.
    std::string take() {
        // fflush moves buffered lines into the file so that ftell reports the true end.
        fflush(out);
        long end = ftell(out);
        std::string s(static_cast<size_t>(end - pos), '\0');
        if (!s.empty()) {
            // pread reads at pos without moving the FILE's own offset, so later log lines still
            // append at the end.
            EXPECT_EQ(pread(fileno(out), &s[0], s.size(), pos), static_cast<ssize_t>(s.size()));
        }
        pos = end;
        return s;
    }
    // The lines taken, each without its time stamp.
    std::vector<std::string> lines() {
        std::vector<std::string> v;
        std::istringstream in(take());
        std::string l;
        while (std::getline(in, l)) v.push_back(stamped(l) ? l.substr(stamplen) : "NO STAMP: " + l);
        return v;
    }

    owntracelog* tl = nullptr;
    debug* db = nullptr;
    FILE* out = nullptr;
    long pos = 0;
};

}  // namespace

TEST_F(tracelog, TraceLineHasStampThreadAndText) {
    // The line is the stamp, "[tester]", a blank, an empty thread state, another blank, then the
    // text.
    DB->msg("hello %d", 7);
    std::string s = take();
    EXPECT_TRUE(stamped(s)) << s;
    EXPECT_EQ(s.substr(stamplen), "[tester]  hello 7\n");

    db->setnodetag("n1");
    db->setthrstate("busy");
    // The node tag adds a "{Pn1} " prefix, the thread state "busy" fills the slot between the
    // blanks, and the message's own newline is not doubled.
    DB->msg("with newline\n");
    EXPECT_EQ(lines(), std::vector<std::string>{"{Pn1} [tester] busy with newline"});
}

// The default stamp is UTC whatever the local zone; set_logtimeopts can ask
// for local time instead.
TEST_F(tracelog, DefaultStampIsUtc) {
    // An Indian zone is offset from UTC, so a UTC stamp and a local stamp differ.
    tzscope india(tz_india);
    auto utcnow = [](const char* form, bool local) {
        time_t t = realclock_seconds();
        struct tm tmv;
        if (local)
            localtime_r(&t, &tmv);
        else
            gmtime_r(&t, &tmv);
        char buf[32];
        strftime(buf, sizeof buf, form, &tmv);
        return std::string(buf);
    };
    const char form[] = "%Y/%m/%d-%H:%M:%S";
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "default");
        if (local) db->set_logtimeopts(utar_flags_enums::lf_default, utar_flags_enums::lz_local);
        const std::string before = utcnow(form, local);
        DB->msg("now");
        const std::string after = utcnow(form, local);
        const std::string s = take();
        ASSERT_TRUE(stamped(s)) << s;
        // The first 19 characters, "YYYY/MM/DD-hh:mm:ss", have fixed-width digits, so string order
        // is time order and the stamp must lie between the two clock readings.
        const std::string stamp = s.substr(0, 19);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
}

TEST_F(tracelog, MessagesOffKeepOnlyBarLines) {
    // With messages off, msg and bt_msg write nothing, but a line that starts with "| " is still
    // written.
    db->messages_on = false;
    DB->msg("quiet");
    DB->bt_msg("quiet too");
    DB->msg("| loud %d", 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"[tester]  | loud 1"});
}

TEST_F(tracelog, PercentInPrefixIsWrittenLiterally) {
    stop();
    // The description and the node name contain printf directives; the prefix must be copied
    // literally, not used as a format.
    start("a%s%n", false);
    db->setnodename("%n%s");
    DB->msg("x %d", 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"{%n%s} [a%s%n]  x 1"});
}

TEST_F(tracelog, RedirectNullReturnsToStandardError) {
    testing::internal::CaptureStderr();
    DB->msg("to stream");
    // The end notice goes both to the stream being left and to standard error, and every later
    // line goes only to standard error.
    db->redirect(static_cast<FILE*>(nullptr));
    DB->msg("to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("to stream"), std::string::npos) << err;
    EXPECT_NE(err.find("Debug output redirect end"), std::string::npos) << err;
    EXPECT_NE(err.find("to stderr"), std::string::npos) << err;
    std::string s = take();
    EXPECT_NE(s.find("to stream"), std::string::npos);
    EXPECT_NE(s.find("Debug output redirect end"), std::string::npos);
    EXPECT_EQ(s.find("to stderr"), std::string::npos);
}

namespace {
// Writes a line from another thread while the redirect-end line is being
// copied, and waits for it (a generous while: a line that waits for the
// redirecting thread never comes in that time).
struct otherthreadwriter {
    // The writer thread is started at most once; joinable() marks that it has been started.
    std::thread t;
    // The other thread sets this flag after its msg returns.
    std::atomic<bool> written{false};
    // Records whether eventually saw the flag set while the redirect-end line was still being
    // handled.
    bool seen = false;
};
void writefromotherthread(void* priv, unsigned long, const char* format, va_list args) {
    auto* w = static_cast<otherthreadwriter*>(priv);
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    // The callback acts only on the redirect-end line and only once; any other line it receives is
    // ignored.
    if (strstr(buf, "Debug output redirect end") == nullptr || w->t.joinable()) return;
    w->t = std::thread([w] {
        DB->msg("traced from another thread");
        w->written = true;
    });
    w->seen = eventually([w] { return w->written.load(); });
}
}  // namespace

TEST_F(tracelog, RedirectEndCopiesItsLineOutsideTheOutputLock) {
    otherthreadwriter w;
    db->teeme.setup(writefromotherthread, &w, nullptr);
    testing::internal::CaptureStderr();
    db->redirect(static_cast<FILE*>(nullptr));
    // The thread is joined before standard error is read, so its line is in the captured text.
    if (w.t.joinable()) w.t.join();
    const std::string err = testing::internal::GetCapturedStderr();
    // The tee is cleared before w goes out of scope, because the callback holds a pointer to w.
    db->teeme.setup(nullptr, nullptr, nullptr);
    EXPECT_TRUE(w.seen) << "the other thread's line waited for the redirecting thread";
    EXPECT_NE(err.find("Debug output redirect end"), std::string::npos) << err;
    EXPECT_NE(err.find("traced from another thread"), std::string::npos) << err;
    EXPECT_NE(take().find("Debug output redirect end"), std::string::npos);
}

TEST_F(tracelog, MemoryLinesWaitForFlush) {
    DB->memmsg("kept %d", 1);
    DB->memmsg("kept %d", 2);
    // memmsg lines stay in memory and reach the stream only when memflush is called.
    EXPECT_EQ(take(), "");
    db->memflush();
    // The flush writes the newest memory line first.
    EXPECT_EQ(lines(), (std::vector<std::string>{"[tester]  kept 2", "[tester]  kept 1"}));
}

namespace {
// Each call of the tee is recorded as "flags:text".
std::vector<std::string> teed;
void teefn(void* priv, unsigned long flags, const char* format, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    teed.push_back(std::to_string(flags) + ":" + buf);
    // When priv is set, the callback writes a line of its own while the tee is running; the test
    // expects that line in the stream but not passed back to the tee.
    if (priv != nullptr) DB->msg("from callback");
}
}  // namespace

TEST_F(tracelog, TeeGetsEachLineButNotItsOwn) {
    teed.clear();
    int marker = 0;
    // setup returns the tee function it replaces, nullptr when none is set. When its last argument
    // is not null, it also receives the previous priv, as the second call shows.
    EXPECT_EQ(db->teeme.setup(teefn, &marker, nullptr), nullptr);
    DB->msg("a %s", "%d");
    void* prev = nullptr;
    EXPECT_EQ(db->teeme.setup(nullptr, nullptr, &prev), teefn);
    EXPECT_EQ(prev, &marker);
    DB->msg("after");
    // There is a single entry: the callback's own line is not teed, and "after" comes once the tee
    // has been removed.
    ASSERT_EQ(teed.size(), 1u);
    EXPECT_EQ(teed[0].substr(0, 2), "4:");
    EXPECT_TRUE(stamped(teed[0].substr(2))) << teed[0];
    // The tee gets the whole stamped line with its newline, and "%d" appears as given because it
    // was an argument.
    EXPECT_EQ(teed[0].substr(2 + stamplen), "[tester]  a %d\n");
    auto l = lines();
    // The line written inside the callback reaches the stream before the line that triggered the
    // tee.
    EXPECT_EQ(l, (std::vector<std::string>{"[tester]  from callback", "[tester]  a %d", "[tester]  after"}));
}

TEST_F(tracelog, UnregisteredThreadFinishesQuietly) {
    stop();
    // Restarted with threadprint on; a thread whose record was ended by finishthread(false) still
    // writes, with an empty "[]" name.
    start("main", true);
    std::thread t([] {
        DB->finishthread(false);
        DB->msg("no record");
    });
    t.join();
    EXPECT_EQ(lines(), std::vector<std::string>{"[]  no record"});
}

// ---- numbered lines ----

TEST_F(tracelog, NumberedLinesTakeTheirCode) {
    const struct {
        const char* name;
        void (*write)();
        const char* line;
    } cases[] = {
        {"code in angle brackets", [] { DB->error("<5008>Logging to %s", "f"); }, "ERROR: <5008> Logging to f"},
        {"code in braces", [] { DB->error("{5008}Logging to %s", "f"); }, "ERROR: <5008> Logging to f"},
        {"empty brackets", [] { DB->error("<>Logging"); }, "ERROR: <0001> <>Logging"},
        {"code zero", [] { DB->error("<00>zero"); }, "ERROR: <0001> zero"},
        {"code zero info", [] { DB->info("<0>zero"); }, "<0000> zero"},
        {"bracketed word", [] { DB->warn("<ab>c"); }, "WARN: <0000> <ab>c"},
        {"unknown error", [] { DB->error("no such wording"); }, "ERROR: <0001> no such wording"},
        {"unknown info", [] { DB->info("no such wording"); }, "<0000> no such wording"},
        {"catalogue wording", [] { DB->warn("xmldoc::libterm: %s", "t"); }, "WARN: <1259> xmldoc::libterm: t"},
        {"wording with newline", [] { DB->info("xmldoc::libterm: %s\n", "t"); }, "<1259> xmldoc::libterm: t"},
        {"repeated wording", [] { DB->info("%s %s", "a", "b"); }, "<40258> a b"},
        {"fatal", [] { DB->fatal("<13>%d", 5); }, "FATAL ERROR: <0013> 5"},
        {"info by code", [] { DB->info(5008, "f"); }, "<5008> Logging to f"},
        {"info past first array", [] { DB->info(1516); }, "<1516> (No Error Message)"},
        {"info in the gap", [] { DB->info(20012); }, "<20012> (No Error Message)"},
        {"kind word", [] { DB->infomessage(7, "KIND: ", "text %d", 1); }, "<0007> KIND: text 1"},
    };
    for (const auto& c : cases) {
        c.write();
        // A "<n>" or "{n}" prefix sets the code, padded to four digits. Empty, zero or non-numeric
        // brackets fall back to <0001> for errors and <0000> otherwise, and are kept in the text
        // only when they are not numeric. Without a prefix, a wording found in the catalogue gives
        // its code, ignoring a trailing newline. A code with no wording prints "(No Error
        // Message)".
        EXPECT_EQ(lines(), std::vector<std::string>{std::string("[tester]  ") + c.line}) << c.name;
    }

    const char* text = nullptr;
    bool interim = false;
    // lookuperr returns the code, points text past the prefix, and sets interim only for the
    // braces form.
    EXPECT_EQ(debug::lookuperr("{5008}Logging to %s", &text, &interim), 5008);
    EXPECT_TRUE(interim);
    EXPECT_STREQ(text, "Logging to %s");
    EXPECT_EQ(debug::lookuperr("<5008>Logging to %s", &text, &interim), 5008);
    EXPECT_FALSE(interim);

    // Codes from 40000 on are the second array's later entries.
    DB->info(40012, 1, 2, "x");
    char expect[256];
    // The expected line is built with snprintf from the same wording and arguments that
    // info(40012, ...) formats.
    snprintf(expect, sizeof expect, "[tester]  <40012> Plenor server certificate verification error %d at depth %d: %s", 1,
             2, "x");
    EXPECT_EQ(lines(), std::vector<std::string>{expect});
}

// Every wording of the catalogue, as later subsystems print it, finds its
// code through the trace log's map: the last code of a repeated wording, and
// the same code when the caller's format carries newlines.
TEST_F(tracelog, CatalogueWordingsFindTheirCodes) {
    for (int r = 0; r < msgcatalog::rowcount; ++r) {
        const msgcatalog_row& row = msgcatalog::rows[r];
        SCOPED_TRACE(row.code);
        // For a wording that appears more than once, msgcatalog::code gives its last code, and
        // lookuperr must match it.
        const int last = msgcatalog::code(row.text);
        const char* rest = nullptr;
        EXPECT_EQ(debug::lookuperr(row.text, &rest, nullptr), last);
        // With no prefix to skip, rest is the row's own text pointer.
        EXPECT_EQ(rest, row.text);
        EXPECT_EQ(debug::lookuperr((std::string(row.text) + "\n").c_str(), nullptr, nullptr), last);
        EXPECT_EQ(debug::lookuperr((std::string("\n") + row.text).c_str(), nullptr, nullptr), last);
    }
    // A newline inside the text, followed by more characters, makes the wording unknown, and the
    // code is 0.
    EXPECT_EQ(debug::lookuperr("Logging to %s\nextra", nullptr, nullptr), 0);
}

TEST_F(tracelog, ErrorsCountAndCarryBacktrace) {
    int errs = debug::errors();
    int warns = debug::warnings();
    DB->bt_error("with trace");
    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "[tester]  ERROR: <0001> with trace");
    // bt_error writes the error line followed by backtrace lines that start with "| ".
    EXPECT_EQ(l[1].rfind("[tester]  | ", 0), 0u) << l[1];
    DB->internal("bad %s", "state");
    l = lines();
    EXPECT_EQ(l[0], "[tester]  INTERNAL ERROR: <0001> bad state");
    EXPECT_GE(l.size(), 2u);
    DB->warn("careful");
    take();
    // The internal error counts as an error alongside bt_error, so errors rise by 2 and warnings
    // by 1.
    EXPECT_EQ(debug::errors(), errs + 2);
    EXPECT_EQ(debug::warnings(), warns + 1);
}

TEST_F(tracelog, DowngradeListTurnsErrorsIntoWarnings) {
    stringlist codes;
    codes.push_back("13");
    codes.push_back("x1");
    codes.push_back("13");
    db->enter_ignore_code(codes);
    // "x1" is rejected with error 7792, while the duplicate "13" passes without an error line.
    EXPECT_EQ(lines(), std::vector<std::string>{"[tester]  ERROR: <7792> Downgrade error-code list must be in decimal value"});

    int errs = debug::errors();
    int warns = debug::warnings();
    DB->error("<13>went %s", "wrong");
    DB->fatal("<13>still fatal");
    // A listed code turns an error into a warning and counts it as a warning. A fatal error with
    // the same code stays fatal and still counts as an error.
    EXPECT_EQ(lines(), (std::vector<std::string>{"[tester]  WARN: <0013> went wrong", "[tester]  FATAL ERROR: <0013> still fatal"}));
    EXPECT_EQ(debug::errors(), errs + 1);
    EXPECT_EQ(debug::warnings(), warns + 1);

    stringlist more;
    more.push_back("13");
    more.push_back("14");
    // Only codes not already listed are added and returned: 13 is present, so only "14" comes
    // back.
    stringlist added = db->enter_ignerr_if_not_exist(more);
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0], ustring("14"));

    stringlist gone;
    gone.push_back("13");
    db->remove_ignerr_code(gone);
    int c13 = 13, c14 = 14;
    EXPECT_FALSE(db->find_ignerr_code(c13));
    EXPECT_TRUE(db->find_ignerr_code(c14));
}

TEST_F(tracelog, RepeatLimitSuppressesAfterNotice) {
    // Tracking is still off, and this call is expected to return 0.
    EXPECT_EQ(db->inc_errorcount(5), 0);
    // With a limit of 3, the third occurrence carries the suppression notice, and the fourth and
    // fifth are counted but not written.
    db->set_trackerrorcount(true, 3);
    for (int i = 0; i < 5; ++i) DB->error("<77>again");
    DB->error("<78>other");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[tester]  ERROR: <0077> again",
                           "[tester]  ERROR: <0077> again",
                           "[tester]  ERROR: <0077> again - Message reported 3 times, further occurences will be suppressed",
                           "[tester]  ERROR: <0078> other",
                       }));
    EXPECT_EQ(db->number_of_errors(77), 5);
    // Listing order of the count map: 78 hashes to an earlier bucket than 77.
    EXPECT_EQ(db->error_counts_image(), ustring("78, 77(5)"));
    db->set_trackerrorcount(false, 0);
    // Turning tracking off leaves no counts to list.
    EXPECT_EQ(db->error_counts_image(), ustring());
}

namespace {
// While the error line of one thread is being written (the tee runs in the
// middle of it), another thread without a record of its own writes an
// error, and the same thread tries a nested one.
void errorduringerror(void*, unsigned long, const char*, va_list) {
    // The other thread's error is expected to be written, while the nested error of this thread is
    // refused with a recursion notice on standard error.
    std::thread other([] { DB->error("<21>other thread"); });
    other.join();
    DB->error("<22>nested");
}
}  // namespace

TEST_F(tracelog, RecursionGuardIsPerThread) {
    db->teeme.setup(errorduringerror, nullptr, nullptr);
    testing::internal::CaptureStderr();
    std::thread first([] { DB->error("<20>first thread"); });
    first.join();
    const std::string err = testing::internal::GetCapturedStderr();
    db->teeme.setup(nullptr, nullptr, nullptr);
    // The other thread's line finishes inside the tee, before the first thread's own line is
    // written. Neither thread has a record, so both show "[]".
    EXPECT_EQ(lines(), (std::vector<std::string>{"[]  ERROR: <0021> other thread", "[]  ERROR: <0020> first thread"}));
    EXPECT_EQ(err.rfind("doerror_low recursion detected\n", 0), 0u) << err;
    // The guard is released: the next error of any thread is written.
    DB->error("<23>after");
    EXPECT_EQ(lines(), std::vector<std::string>{"[tester]  ERROR: <0023> after"});
}

TEST_F(tracelog, CountsOfManyThreadsAreNotLost) {
    db->set_trackerrorcount(true, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([this] {
            for (int i = 0; i < 500; ++i) {
                // Four threads each add 500, so each counter must reach 2000 if no increment is
                // lost.
                db->inc_errorcount(9);
                db->inc_warncount(9);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(db->number_of_errors(9), 2000);
    // code_counts(true) is expected to list only the pair for code 9.
    EXPECT_EQ(debug::code_counts(true), (std::vector<std::pair<int, int>>{{9, 2000}}));
    db->set_trackerrorcount(false, 0);
}

// ---- verification ----

TEST_F(tracelog, VerifyThrowsOnlyForListedFiles) {
    // Without a listed source file, a failed verify logs an INTERNAL ERROR with the condition,
    // file and line, and then returns.
    debug::verify(false, "x > 0", "alpha", 12);
    auto l = lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], "[tester]  INTERNAL ERROR: <0001> assert error (x > 0), alpha line 12");

    EXPECT_TRUE(db->addsrcfileexception("dir/alpha", 5));
    // Entries match by the last path component: "alpha" is already listed through "dir/alpha", and
    // "other/alpha" finds its number 5.
    EXPECT_FALSE(db->addsrcfileexception("alpha", 9));
    EXPECT_EQ(db->srcfileexceptionallowed("other/alpha"), 5);
    take();
    try {
        // For a listed file, verify logs an "assert exception" error and throws server_exception
        // carrying the listed number.
        debug::verify(false, "x > 0", "src/alpha", 12);
        ADD_FAILURE() << "no exception";
    } catch (server_exception& e) {
        EXPECT_EQ(e.get_errno(), 5);
    }
    l = lines();
    ASSERT_GE(l.size(), 1u);
    EXPECT_EQ(l[0], "[tester]  ERROR: <0001> assert exception (x > 0), src/alpha line 12");

    EXPECT_TRUE(db->delsrcfileexception("alpha"));
    // Deleting succeeds once; after that the file has no entry and reports MSG_ERR_NONE.
    EXPECT_FALSE(db->delsrcfileexception("alpha"));
    EXPECT_EQ(db->srcfileexceptionallowed("alpha"), static_cast<int>(MSG_ERR_NONE));
    take();
    // This overload takes a printf format and arguments and logs the formatted text as the
    // internal error.
    debug::verify(false, "count %d", 3);
    EXPECT_EQ(lines()[0], "[tester]  INTERNAL ERROR: <0001> count 3");
}

// ---- the trace log's own file ----

namespace {

// Each test gets its own temporary directory, with "x.log" as the trace log's file.
class ownfile : public tracelog {
protected:
    void SetUp() override {
        tracelog::SetUp();
        char tmpl[] = "/tmp/debugtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        name = dir + "/x.log";
    }
    void TearDown() override {
        // The trace log is stopped first so that it lets go of its file. Rolled copies are made
        // read-only, so write permission is restored before the directory is removed.
        tracelog::TearDown();
        std::string cmd = "chmod -R u+w '" + dir + "' && rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string dir;
    std::string name;
};

}  // namespace

TEST_F(ownfile, InnerNewlinesRepeatThePrefix) {
    db->redirect(ustring(name.c_str()));
    DB->msg("first\nsecond");
    DB->msg("%s", std::string(5000, 'y').c_str());
    std::string s = read(name);
    ASSERT_TRUE(stamped(s)) << s;
    const std::string prefix = s.substr(0, stamplen) + "[tester]  ";
    // An inner newline splits the message into two lines that each carry the full prefix;
    // "first\n" and "second\n" are 13 characters.
    EXPECT_EQ(s.substr(0, 2 * prefix.size() + 13), prefix + "first\n" + prefix + "second\n");
    const std::string rest = s.substr(2 * prefix.size() + 13);
    // A 5000-character text still arrives whole, but a 47-character overflow notice comes before
    // its prefix, then the text and its newline: 47 + prefix + 5001.
    EXPECT_EQ(rest.size(), 47 + prefix.size() + 5001);
    EXPECT_EQ(rest.substr(0, 47), "DEBUG::LOGFILE::WRITE WOULD HAVE OVERFLOWED -- ");
    EXPECT_EQ(rest.substr(47 + prefix.size()), std::string(5000, 'y') + "\n");
}

TEST_F(ownfile, RollingShiftsOnlyNumberedCopies) {
    write(name + ".001", "old1");
    write(name + ".002", "old2");
    write(name + ".003", "old3");
    write(name + ".20240101", "dated");
    write(name + ".1234", "four digits");
    write(dir + "/x.logbook", "book");
    db->setmaxlogbytes(200);
    db->setmaxlogfiles(3);
    db->redirect(ustring(name.c_str()));
    const std::string text(100, 'a');
    // The prefix is 36 characters (26 of stamp and 10 of "[tester]  "), so this line is 36 + 4 +
    // 100 + 1 = 141 bytes. Another one would pass the 200-byte limit, and the file rolls before
    // "two" is written.
    DB->msg("one %s", text.c_str());
    DB->msg("two %s", text.c_str());

    EXPECT_EQ(read(name + ".001").find("one "), 36u) << read(name + ".001");
    EXPECT_EQ(read(name).find("two "), 36u);
    struct stat st;
    ASSERT_EQ(stat((name + ".001").c_str(), &st), 0);
    // Each numbered copy moves up one place, the copy past the third is dropped, and the newest
    // rolled copy is made read-only.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(read(name + ".002"), "old1");
    EXPECT_EQ(read(name + ".003"), "old2");
    EXPECT_FALSE(exists(name + ".004"));
    // Names with an eight-digit or four-digit suffix, and names that only start with "x.log", are
    // not numbered copies and stay as they were.
    EXPECT_EQ(read(name + ".20240101"), "dated");
    EXPECT_EQ(read(name + ".1234"), "four digits");
    EXPECT_EQ(read(dir + "/x.logbook"), "book");

    // Without a limit the file never rolls.
    db->setmaxlogbytes(0);
    for (int i = 0; i < 5; ++i) DB->msg("more %s", text.c_str());
    // After five more lines, the numbered copies still hold what they held before.
    EXPECT_EQ(read(name + ".002"), "old1");
}
