// ctest-label: threads

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "common/app/runstage.h"
#include "common/strings/stringlist.h"
#include "support/textmatch.h"
#include "common/files/upath.h"
#include "common/xml/xml_message.h"
#include "support/tracelog.h"

namespace {

// What one run() call wrote to standard output and to standard error.
struct captured {
    std::string out;
    std::string err;
};

// A process-like setup: the trace log (quiet, main thread "main") and Out
// for "pnoracle" with every severity shown up to level 9.
class outputtest : public testing::Test {
protected:
    // Out is built after the trace log and destroyed before it, so the trace log exists for every
    // message Out writes and for the thread names it prints.
    owntracelog* tl = nullptr;
    void SetUp() override {
        tl = new owntracelog("main", false, false);
        Out = new output(ustring("pnoracle"));
        // The seventh threshold is debug, and here it is 0, so debug lines stay off until a test
        // enables them; stats are not among the seven and stay off too.
        Out->set(9, 9, 9, 9, 9, 9, 0);
    }
    void TearDown() override {
        delete Out;
        Out = nullptr;
        delete tl;
        tl = nullptr;
    }

    template <class F>
    captured run(F f) {
        // Both streams are captured only while f runs, so each test can check which stream each
        // line went to.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        f();
        captured c;
        c.out = testing::internal::GetCapturedStdout();
        c.err = testing::internal::GetCapturedStderr();
        return c;
    }
};

}  // namespace

// ---- the console forms ----

TEST_F(outputtest, ConsoleFormsPerSeverity) {
    struct row {
        const char* name;
        std::function<void()> emit;
        const char* err;
        const char* out;
    };
    // Each row pairs one emitting call with the exact stderr and stdout text. Errors, warnings,
    // fatals, info and stats go to stderr as tool, severity, code and text. Standard, verbose and
    // XML forms go bare to stdout. A leading <nnnn> or {nnnn} becomes the shown code and is
    // removed from the text. A known catalogue text gains its number (5008 here), and any other
    // text shows <0000>. Each level above 1 adds one "- " before the text. msgnn writes no line
    // feed.
    const std::vector<row> rows = {
        {"numbered error", [] { Out->msg(SEV_ERR, "<5062>%s%s", "a", "b"); }, "pnoracle Error <5062>: ab\n", ""},
        {"interim code", [] { Out->msg(SEV_WARN, "{0017}wait"); }, "pnoracle Warning {0017}: wait\n", ""},
        {"unknown text", [] { Out->msg(SEV_FATAL, "no such text %d", 3); }, "pnoracle FATAL <0000>: no such text 3\n",
         ""},
        {"catalogue text", [] { Out->msg(SEV_INFO, "Logging to %s", "x.log"); }, "pnoracle Info <5008>: Logging to x.log\n",
         ""},
        {"level 2", [] { Out->msg(SEV_INFO, 2, "deeper"); }, "pnoracle Info <0000>: - deeper\n", ""},
        {"level 3", [] { Out->msg(SEV_WARN, 3, "deepest"); }, "pnoracle Warning <0000>: - - deepest\n", ""},
        {"level 0", [] { Out->msg(SEV_ERR, 0, "top"); }, "pnoracle Error <0000>: top\n", ""},
        {"stats", [] { Out->enable(SEV_STATS, 1); Out->msg(SEV_STATS, "n=%d", 4); }, "pnoracle Stats <0000>: n=4\n", ""},
        {"standard", [] { Out->msg(SEV_STD, "plain %d", 5); }, "", "plain 5\n"},
        {"verbose", [] { Out->msg(SEV_VERBOSE, "<5062>chatty"); }, "", "chatty\n"},
        {"own line feed", [] { Out->msg(SEV_STD, "done\n"); }, "", "done\n"},
        {"empty text", [] { Out->msg(SEV_STD, "%s", ""); }, "", "\n"},
        {"msgnn", [] { Out->msgnn(SEV_ERR, "part"); }, "pnoracle Error <0000>: part", ""},
        {"msgnn level", [] { Out->msgnn(SEV_STD, 2, "a"); Out->msgnn(SEV_STD, 2, "b"); }, "", "ab"},
        {"xml form", [] { Out->XmlMsg(SEV_STD, "%s\n", "<build/>"); }, "", "<build/>\n"},
        {"nested text marks", [] { Out->msg(SEV_ERR, "%.999s at %.888s", "inner", "2024-01-02"); },
         "pnoracle Error <0000>: inner at 2024-01-02\n", ""},
    };
    // The rows share one Out, so the stats row's enable stays in force for the rows after it.
    for (const row& r : rows) {
        captured c = run(r.emit);
        EXPECT_EQ(c.err, r.err) << r.name;
        EXPECT_EQ(c.out, r.out) << r.name;
    }
}

TEST_F(outputtest, PercentInToolNameThreadOrArgumentsIsText) {
    // The tool name, the thread names and the argument text all hold percent signs. The expected
    // line shows them unchanged, so none of them is used as a format.
    Out->set_toolname(ustring("pn%s%n"));
    Out->enable_print_thread_desc();
    captured c = run([] {
        std::thread([] {
            // The worker registers its own thread record, printed in brackets with its two names
            // joined by a dot, and finishes that record before the thread ends.
            DB->definethread(nullptr, ustring("w%n"), ustring("%s"), true);
            Out->msg(SEV_ERR, 2, "value %s", "%n%s%d");
            DB->finishthread(true);
        }).join();
    });
    // The expected line shows the tool name as given, level 2's single dash, the bracketed thread,
    // then the argument text.
    EXPECT_EQ(c.err, "pn%s%n Error <0000>: - [w%n.%s] value %n%s%d\n");
}

TEST_F(outputtest, LongLineIsCutBeforeItsLineFeed) {
    const std::string big(10000, 'x');
    captured c = run([&] { Out->msg(SEV_STD, "%s", big.c_str()); });
    // A 10000-character text is cut so that the written line is 4095 bytes with its line feed kept
    // last; the error line keeps its prefix and is cut to the same size.
    ASSERT_EQ(c.out.size(), 4095u);
    EXPECT_EQ(c.out.back(), '\n');
    c = run([&] { Out->msg(SEV_ERR, "%s", big.c_str()); });
    ASSERT_EQ(c.err.size(), 4095u);
    EXPECT_EQ(c.err.substr(0, 24), "pnoracle Error <0000>: x");
}

TEST_F(outputtest, DebugLinesCarryTimeAndThread) {
    Out->enable(SEV_DEBUG, 1);
    // The main thread is registered as "main" by the trace log.
    captured c = run([] { Out->msg(SEV_DEBUG, "probe %d", 1); });
    // Debug lines have no tool prefix. Worked size: 25 bytes of time, a blank and [main] make 7,
    // two blanks, 7 for the text, and the line feed, giving 42.
    ASSERT_TRUE(matches(c.err, 0, "dddd/dd/dd-dd:dd:dd.ddddd [main]  probe 1\n")) << c.err;
    EXPECT_EQ(c.err.size(), 42u);

    // A thread without a record: the time, two blanks, the text.
    std::string err;
    testing::internal::CaptureStderr();
    // A plain std::thread has no trace-log record, so its line carries no bracketed name. The
    // count of 2 shows that both debug lines were counted.
    std::thread([] { Out->msg(SEV_DEBUG, "bare"); }).join();
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(matches(err, 0, "dddd/dd/dd-dd:dd:dd.ddddd  bare\n")) << err;
    EXPECT_EQ(Out->get_count(SEV_DEBUG), 2);
}

TEST_F(outputtest, ThreadDescriptionOnlyWhenAsked) {
    captured c = run([] { Out->msg(SEV_WARN, "w"); });
    EXPECT_EQ(c.err, "pnoracle Warning <0000>: w\n");
    // The bracketed thread goes after the code's colon and before the text.
    Out->enable_print_thread_desc();
    c = run([] { Out->msg(SEV_WARN, "w"); });
    EXPECT_EQ(c.err, "pnoracle Warning <0000>: [main] w\n");
}

TEST_F(outputtest, StderrTimestampPrefix) {
    // The timestamp goes only before stderr lines, and stdout text stays bare. The default time
    // runs to the second; ISO with UTC adds milliseconds and a Z.
    Out->stderr_timestamp = true;
    captured c = run([] {
        Out->msg(SEV_ERR, "e");
        Out->msg(SEV_STD, "s");
    });
    EXPECT_TRUE(matches(c.err, 0, "dddd-dd-dd dd:dd:dd pnoracle Error <0000>: e\n")) << c.err;
    EXPECT_EQ(c.out, "s\n");

    Out->set_logtimeopts(utar_flags_enums::lf_iso, utar_flags_enums::lz_utc);
    c = run([] { Out->msg(SEV_ERR, "e"); });
    EXPECT_TRUE(matches(c.err, 0, "dddd-dd-ddTdd:dd:dd.dddZ pnoracle Error")) << c.err;
}

TEST_F(outputtest, NoConsoleWithoutStdout) {
    // With stdout disabled, neither stream gets console text, but the error is still counted.
    Out->disable_stdout();
    captured c = run([] {
        Out->msg(SEV_ERR, "e");
        Out->msg(SEV_STD, "s");
    });
    EXPECT_EQ(c.err + c.out, "");
    EXPECT_EQ(Out->get_count(SEV_ERR), 1);
}

// ---- thresholds and counts ----

TEST_F(outputtest, ThresholdsFilterShowAndCount) {
    // Standard verbosity keeps the severities up to standard at level 1 only: verbose, debug and
    // stats are off, and info at level 2 is too deep.
    Out->setVerbosity(SEV_STD);
    EXPECT_TRUE(Out->is_enabled(SEV_STD, 1));
    EXPECT_FALSE(Out->is_enabled(SEV_VERBOSE, 1));
    EXPECT_FALSE(Out->is_enabled(SEV_DEBUG, 1));
    EXPECT_FALSE(Out->is_enabled(SEV_STATS, 1));
    EXPECT_FALSE(Out->is_enabled(SEV_INFO, 2));

    // Lines that are filtered out are not counted either, unlike lines hidden by the repeat limit
    // further down.
    Out->disable(SEV_WARN);
    captured c = run([] {
        Out->msg(SEV_WARN, "hidden");
        Out->msg(SEV_INFO, 2, "too deep");
        Out->msg(SEV_VERBOSE, "off");
    });
    EXPECT_EQ(c.err + c.out, "");
    EXPECT_EQ(Out->get_count(SEV_WARN), 0);
    EXPECT_EQ(Out->get_count(SEV_INFO), 0);

    Out->enable(SEV_INFO, 9);
    c = run([] { Out->msg(SEV_INFO, 2, "now"); });
    EXPECT_EQ(c.err, "pnoracle Info <0000>: - now\n");

    // -1 turns off every severity; numcodes is the number of severity codes.
    Out->setVerbosity(-1);
    for (int s = 0; s < output::numcodes; ++s) EXPECT_FALSE(Out->is_enabled(static_cast<output::severitycode>(s), 1));

    // Each argument is the highest shown level of one severity, from fatal to debug, so debug
    // shows at 7 but not at 8, and stats stay off.
    Out->set(1, 2, 3, 4, 5, 6, 7);
    EXPECT_TRUE(Out->is_enabled(SEV_DEBUG, 7));
    EXPECT_FALSE(Out->is_enabled(SEV_DEBUG, 8));
    EXPECT_FALSE(Out->is_enabled(SEV_STATS, 1));
}

TEST(output, ConstructionDefaults) {
    // A new output shows every severity through debug at level 1 only, shows stats not at all and
    // has no log file. The constructor with thresholds sets them as set() does, so fatal at 0 is
    // off.
    output o(ustring("tool"));
    for (int s = 0; s <= SEV_DEBUG; ++s) EXPECT_TRUE(o.is_enabled(static_cast<output::severitycode>(s), 1)) << s;
    EXPECT_FALSE(o.is_enabled(SEV_STATS, 1));
    EXPECT_FALSE(o.is_enabled(SEV_ERR, 2));
    EXPECT_FALSE(o.log_ison());
    EXPECT_EQ(o.get_toolname(), ustring("tool"));

    output t(ustring("tool"), 0, 1, 2, 3, 4, 5, 6);
    EXPECT_FALSE(t.is_enabled(SEV_FATAL, 1));
    EXPECT_TRUE(t.is_enabled(SEV_DEBUG, 6));
}

TEST_F(outputtest, TotalsIncludeTraceLogCounts) {
    // The trace log's counts are process-wide, so they are read first and the checks use
    // differences.
    const int dbwarn = debug::warnings();
    const int dberr = debug::errors();
    run([] {
        Out->msg(SEV_WARN, "w");
        Out->msg(SEV_ERR, "e");
        Out->msg(SEV_FATAL, "f");
        Out->msg(SEV_FATAL, "f");
        DB->warn("trace warning");
        DB->error("trace error");
    });
    int w = 0, e = 0, f = 0;
    // Worked totals: warnings are 1 from Out plus the trace log's. Errors are 1 error, plus 2
    // fatals, plus the trace log's errors. Fatals are only the 2 fatal lines.
    Out->get_total_counts(w, e, f);
    EXPECT_EQ(debug::warnings(), dbwarn + 1);
    EXPECT_EQ(debug::errors(), dberr + 1);
    EXPECT_EQ(w, 1 + debug::warnings());
    EXPECT_EQ(e, 2 + 1 + debug::errors());  // fatal messages count as errors too
    EXPECT_EQ(f, 2);
}

TEST_F(outputtest, DowngradedErrorsAreWarnings) {
    stringlist codes;
    codes.push_back(ustring("5062"));
    // With 5062 entered as an ignored code, its error and fatal lines are shown and counted as
    // warnings, while 5063 stays an error.
    DB->enter_ignore_code(codes);
    captured c = run([] {
        Out->msg(SEV_ERR, "<5062>%s", "x");
        Out->msg(SEV_FATAL, "<5062>y");
        Out->msg(SEV_ERR, "<5063>z");
    });
    EXPECT_EQ(c.err,
              "pnoracle Warning <5062>: x\n"
              "pnoracle Warning <5062>: y\n"
              "pnoracle Error <5063>: z\n");
    // Two downgraded lines count as warnings, none as fatal, and only 5063 as an error.
    EXPECT_EQ(Out->get_count(SEV_WARN), 2);
    EXPECT_EQ(Out->get_count(SEV_ERR), 1);
    EXPECT_EQ(Out->get_count(SEV_FATAL), 0);
}

TEST_F(outputtest, RepeatLimitSuppressesButCounts) {
    // Counting per code with a limit of 2: the second 5062 error carries the suppression notice,
    // and the third and fourth are hidden but still counted, both by Out and per code. Info lines
    // do not fall under the limit.
    DB->set_trackerrorcount(true, 2);
    captured c = run([] {
        for (int i = 0; i < 4; ++i) Out->msg(SEV_ERR, "<5062>n%d", i);
        Out->msg(SEV_INFO, "<5062>info is not counted per code");
    });
    EXPECT_EQ(c.err,
              "pnoracle Error <5062>: n0\n"
              "pnoracle Error <5062>: n1 - Message reported 2 times, further occurences will be suppressed.\n"
              "pnoracle Info <5062>: info is not counted per code\n");
    EXPECT_EQ(Out->get_count(SEV_ERR), 4);
    EXPECT_EQ(DB->number_of_errors(5062), 4);
}

TEST_F(outputtest, AbortShowsFatalAndEndsTheRun) {
    // Abort writes its fatal line, with no line feed, even while fatal is disabled. It sets the
    // exit code and the final run stage; the static run stage is reset so that later tests do not
    // start in it.
    Out->disable(SEV_FATAL);
    captured c = run([] { Out->Abort("stop %d", 9); });
    EXPECT_EQ(c.err, "pnoracle FATAL <0000>: stop 9");
    EXPECT_EQ(RunStage::m_exitCode, EXIT_ABORT);
    EXPECT_EQ(RunStage::m_runStage, RSTAGE_FINAL);
    EXPECT_EQ(Out->get_count(SEV_FATAL), 1);
    RunStage().reset();
}

// ---- tee ----

namespace {
struct teelog {
    std::vector<std::string> lines;
    std::vector<int> severities;
};

// Formats the line from a va_copy so that the caller's ap is not consumed, then records the text
// with its severity.
void teefn(void* priv, output::severitycode severity, int level, bool newline, const char* fmt, va_list ap) {
    (void)level;
    (void)newline;
    auto* t = static_cast<teelog*>(priv);
    char buf[8192];
    va_list cp;
    va_copy(cp, ap);
    vsnprintf(buf, sizeof buf, fmt, cp);
    va_end(cp);
    t->lines.push_back(buf);
    t->severities.push_back(severity);
    // A line written from the callback is shown but not copied again.
    Out->msg(SEV_STD, "from tee");
}
}  // namespace

namespace {
// A tee that takes its time over each line and counts them.
struct slowtee {
    std::atomic<int> lines{0};
};

// The 1 ms sleep keeps each tee call busy while other writers keep writing; the count shows no
// call was lost.
void slowteefn(void* priv, output::severitycode, int, bool, const char*, va_list) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++static_cast<slowtee*>(priv)->lines;
}
}  // namespace

TEST_F(outputtest, TeeCopiesTheLinesOfThreadsWritingAtOnce) {
    slowtee t;
    // A null third argument means the previous private pointer is not wanted.
    Out->teeme.setup(slowteefn, &t, nullptr);
    Out->disable_stdout();
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([] {
            for (int i = 0; i < 25; ++i) Out->msg(SEV_STD, "line %d", i);
        });
    for (std::thread& w : writers) w.join();
    // The tee is removed before t leaves scope, so no later line calls into it.
    Out->teeme.setup(nullptr, nullptr, nullptr);
    // 4 writers times 25 lines make 100 tee calls.
    EXPECT_EQ(t.lines.load(), 100);
}

TEST_F(outputtest, TeeGetsTheFinishedLineOnce) {
    teelog t;
    void* prevpriv = &t;
    // setup returns the previous callback and writes the previous private pointer through its
    // third argument: null for both when no tee was set, and teefn with &t when it is removed.
    EXPECT_EQ(Out->teeme.setup(teefn, &t, &prevpriv), nullptr);
    EXPECT_EQ(prevpriv, nullptr);
    stringlist codes;
    codes.push_back(ustring("7"));
    DB->enter_ignore_code(codes);
    captured c = run([] {
        Out->msg(SEV_ERR, "<0007>%s", "%d");
        Out->msg(SEV_STD, "plain");
    });
    ASSERT_EQ(t.lines.size(), 2u);
    // The tee gets the finished line after the downgrade to a warning, with the argument "%d" kept
    // as text.
    EXPECT_EQ(t.lines[0], "pnoracle Warning <0007>: %d\n");
    EXPECT_EQ(t.severities[0], SEV_WARN);
    EXPECT_EQ(t.lines[1], "plain\n");
    // "plain" comes before the second "from tee", so the tee runs after the console write. Its own
    // line is shown but not copied back into the tee.
    EXPECT_EQ(c.out, "from tee\nplain\nfrom tee\n");

    EXPECT_EQ(Out->teeme.setup(nullptr, nullptr, &prevpriv), &teefn);
    EXPECT_EQ(prevpriv, &t);
    run([] { Out->msg(SEV_ERR, "after"); });
    EXPECT_EQ(t.lines.size(), 2u);
}

// ---- error summary ----

TEST_F(outputtest, ErrorSummaryElement) {
    // The trace log's counts are process-wide: 0 unless an earlier test wrote
    // trace warnings or errors.
    const std::string expect = "<errorsummary exitcode=\"0\" errors=\"" + std::to_string(debug::errors()) +
                               "\" warnings=\"" + std::to_string(debug::warnings()) + "\" fatals=\"0\" />";
    EXPECT_EQ(Out->get_errorsummary_xml(0)->simage(ustring(""), false).tostdstr(), expect);
    // Exit code -1 leaves the exitcode attribute out.
    xml_messagep none = Out->get_errorsummary_xml(-1);
    EXPECT_FALSE(none->defined(ustring("exitcode")));

    run([] {
        Out->msg(SEV_WARN, "<0012>w");
        Out->msg(SEV_FATAL, "<0040>f");
        Out->msg(SEV_ERR, "<0013>e");
        Out->msg(SEV_ERR, "<0040>e");
    });
    // Worked: 1 warning, and errors are 2 error lines plus 1 fatal, so 3 plus the trace log's
    // errors; the exit code 170 is written as given.
    xml_messagep s = Out->get_errorsummary_xml(170);
    EXPECT_EQ(s->getint(ustring("warnings")), 1 + debug::warnings());
    EXPECT_EQ(s->getint(ustring("errors")), 3 + debug::errors());
    EXPECT_EQ(s->getint(ustring("fatals")), 1);
    EXPECT_EQ(s->getint(ustring("exitcode")), 170);
}

TEST_F(outputtest, ErrorSummaryListsPerCodeCountsWhenCounted) {
    // Per-code counting is turned on so that the summary lists the counts, then turned off before
    // the last check, where the summary must have no child elements.
    DB->set_trackerrorcount(true, 0);
    DB->inc_errorcount(13);
    DB->inc_errorcount(40);
    DB->inc_errorcount(40);
    DB->inc_warncount(12);
    xml_messagep s = Out->get_errorsummary_xml(-1);
    // Errors first, in the count map's listing order, then warnings.
    std::vector<std::string> expect;
    for (bool warnings : {false, true})
        for (const auto& [code, count] : debug::code_counts(warnings))
            expect.push_back(std::string(warnings ? "warning:" : "error:") + std::to_string(code) + "=" +
                             std::to_string(count));
    DB->set_trackerrorcount(false, 0);

    std::vector<std::string> got;
    for (const xml_messagep& c : s->children)
        got.push_back(c->getcommand().tostdstr() + ":" + std::to_string(c->getint(ustring("code"))) + "=" +
                      std::to_string(c->getint(ustring("count"))));
    // Three children: error 13 once, error 40 twice and warning 12 once; warnings come last, so
    // the third is warning:12=1.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(got[2], "warning:12=1");
    EXPECT_TRUE(Out->get_errorsummary_xml(-1)->children.empty()) << "no children while counting is off";
}

// ---- other modules report through Out once it exists ----

TEST_F(outputtest, PathWarningsAreUserWarnings) {
    upath p(ustring("/a"), upath::kind_unix);
    // Adding a root element to a non-empty path still returns true, but it reports a warning
    // through Out with code 9870, which counts as a warning.
    captured c = run([&] { EXPECT_TRUE(p.push_back(ustring("/"), upath::elem_entry)); });
    EXPECT_EQ(c.err, "pnoracle Warning <9870>: Attempt to added root element to non-empty path\n");
    EXPECT_EQ(Out->get_count(SEV_WARN), 1);
}
