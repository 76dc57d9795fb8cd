// The application frame: the memory mode read at start-up, the core-dump
// switch, the start-up and its logs, the fatal-signal and interrupt
// handlers, cancel and sleep, and the guarded run. An application object
// takes over the whole process (memory manager, logs, signal handlers), so
// each case runs in a child process of its own (UappChild.*); the Uapp.*
// tests start them and read their exit status and standard error.
#include "common/app/uapp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "common/log/debug.h"
#include "common/log/plenordebug.h"
#include "common/threads/sigscope.h"
#include "support/childrun.h"

namespace {

// Minimal application: run calls body when one is set and otherwise returns 0, so each child case
// can plug in its own work without another subclass. The second constructor names the tool instead
// of taking a command line.
class testapp : public uapp {
public:
    testapp(int argc, char** argv) : uapp(argc, argv) {}
    explicit testapp(toolnames t) : uapp(t, 2, 0, nullptr) {}
    int run() override { return body ? body() : 0; }
    // A plain function pointer, so the case tables can assign capture-less lambdas to it.
    int (*body)() = nullptr;
};

// A child's last act: its exit status tells the parent whether its
// expectations held. No destructors run: the application owned the process.
void childend() {
    // _exit skips the stdio flush, so both streams are flushed by hand first; otherwise buffered
    // text the parent checks would be lost.
    fflush(stdout);
    fflush(stderr);
    // HasFailure covers every expectation this child has checked, so its exit status 1 or 0 is all
    // the parent needs to read.
    _exit(testing::Test::HasFailure() ? 1 : 0);
}

// Starts a child running UappChild.<name>.
childrun child(const std::string& name, const char* env = nullptr, const char* value = nullptr) {
    // The variable is set only while the child starts and is removed straight after, so later
    // cases in this process run without it.
    if (env != nullptr) setenv(env, value, 1);
    childrun r = runchild("UappChild." + name);
    if (env != nullptr) unsetenv(env);
    // Only the child's directory goes; the returned record still carries its status and captured
    // output.
    removechilddir(r);
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// ---- memory mode and trigger ------------------------------------------------------
TEST(UappChild, MemoryMode) {
    PN_CHILD_ONLY();
    // The parent passes the one command-line word through this variable; when it is absent the
    // word is empty.
    std::string args = getenv("PN_TEST_ARGS") != nullptr ? getenv("PN_TEST_ARGS") : "";
    // &args[0] gives a writable char pointer into the string, which outlives argv because both
    // live to the end of the test.
    char* argv[] = {const_cast<char*>("prog"), &args[0], nullptr};
    // With an empty word argc is 1, so the program sees no arguments at all rather than one empty
    // one.
    testapp a(args.empty() ? 1 : 2, argv);
    int mode = -1;
    ustring trigger;
    a.init(mode, trigger);
    EXPECT_EQ(uapp::app, &a);
    fflush(stderr);
    // The mode becomes the exit status so the parent can read it with WEXITSTATUS; the largest
    // expected mode, 0x48, is 72 and fits in the 0 to 255 an exit status can carry.
    _exit(mode);
}

// The cases show that a command-line word beats MEMMAN (env stats with --memman=check gives 0x02),
// that the option name is matched regardless of case, that an unknown mode gives 0 with an error
// line, and that a trigger word alone sets no mode.
TEST(Uapp, MemoryModeFromEnvironmentAndCommandLine) {
    struct Case {
        const char* env;   // MEMMAN, or null
        const char* arg;   // the one command-line word
        int mode;
        const char* line;  // on stderr, or null for none
    } cases[] = {
        {"stats", "", 0x08, "Found MEMMAN=stats\n"},
        {"stats", "--memman=check", 0x02, "Found MEMMAN=check\n"},
        {nullptr, "--MEMMAN=StatsRepeat", 0x48, "Found MEMMAN=StatsRepeat\n"},
        {"PAGE", "", 0x04, nullptr},
        {"bogus", "", 0, "Found MEMMAN=bogus\nBad memory mode: bogus\n"},
        {nullptr, "--memmantrigger=x,t,1,2", 0, nullptr},
        {nullptr, "", 0, nullptr},
    };
    for (const Case& c : cases) {
        setenv("PN_TEST_ARGS", c.arg, 1);
        if (c.env != nullptr) setenv("MEMMAN", c.env, 1);
        childrun r = runchild("UappChild.MemoryMode");
        unsetenv("MEMMAN");
        unsetenv("PN_TEST_ARGS");
        removechilddir(r);
        ASSERT_TRUE(WIFEXITED(r.status)) << c.arg;
        EXPECT_EQ(WEXITSTATUS(r.status), c.mode) << c.arg << r.err;
        // With MEMMAN set but no expected line (the PAGE case), stderr is not checked. With
        // neither MEMMAN nor a line, stderr must not mention MEMMAN at all.
        if (c.line != nullptr) {
            EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        } else if (c.env == nullptr) {
            EXPECT_FALSE(contains(r.err, "MEMMAN")) << r.err;
        }
    }
}

// Only the first trigger has four fields. The next two, with three and five fields, must be
// refused. The empty trigger is passed too, and the parent asks only that the child exits cleanly.
TEST(UappChild, Triggers) {
    PN_CHILD_ONLY();
    testapp a(0, nullptr);
    a.set_memman_trigger(ustring("uflagsqueue,T,2,1000"));
    a.set_memman_trigger(ustring("a,t,1"));
    a.set_memman_trigger(ustring("a,f,1,2,3"));
    a.set_memman_trigger(ustring());
    childend();
}

TEST(Uapp, TriggerOfFourFieldsIsArmed) {
    childrun r = child("Triggers");
    EXPECT_TRUE(r.exitedok()) << r.err;
    // Worked example: the trigger "uflagsqueue,T,2,1000" is logged as
    // memman::set_trigger(uflagsqueue, 1, 2, 1000), so the letter T reaches the memory manager as
    // 1.
    EXPECT_TRUE(contains(r.err, "uapp::set_memman_trigger calling memman::set_trigger(uflagsqueue, 1, 2, 1000)\n"
                                "allocstats::set_trigger "))
        << r.err;
    // Once armed, the trigger prints a pool report for uflagsqueue.
    EXPECT_TRUE(contains(r.err, " uflagsqueue ispool:1 inusebytes:"));
    EXPECT_TRUE(contains(r.err, "uapp::set_memman_trigger(trigger:'a,t,1') not a valid trigger\n"));
    EXPECT_TRUE(contains(r.err, "uapp::set_memman_trigger(trigger:'a,f,1,2,3') not a valid trigger\n"));
}

// ---- core dumps --------------------------------------------------------------------
TEST(UappChild, CoreDumpSwitch) {
    // NOSIGHANDLERS is read as a comma list. Empty items are skipped, the tag is matched
    // regardless of case ("PNORACLE"), and an item must match the whole tag ("pnoracle2" does
    // not). The same object answers differently as the variable changes, so the check reads the
    // environment on every call.
    PN_CHILD_ONLY();
    struct Case {
        const char* value;  // NOSIGHANDLERS, or null for unset
        bool allowed;
    } cases[] = {
        {",,pnoracle", true}, {"pntar,PNORACLE", true}, {"pnoracle,", true}, {"pntar", false},
        {"pnoracle2", false}, {"", false},           {nullptr, false},
    };
    testapp a(0, nullptr);
    a.apptag = ustring("pnoracle");
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("NOSIGHANDLERS", c.value, 1);
        } else {
            unsetenv("NOSIGHANDLERS");
        }
        EXPECT_EQ(a.iscoredumpallowed(), c.allowed) << (c.value != nullptr ? c.value : "(unset)");
    }
    childend();
}

TEST(Uapp, NosighandlersNamesTheProgram) {
    childrun r = child("CoreDumpSwitch");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
}

// ---- start-up ----------------------------------------------------------------------
TEST(UappChild, StartUp) {
    PN_CHILD_ONLY();
    // The global log is swapped out for null and deleted, so the assertions below see the log that
    // initialize itself builds.
    delete __atomic_exchange_n(&DB, static_cast<debug*>(nullptr), __ATOMIC_ACQ_REL);
    testapp a(0, nullptr);
    // From a full path the tag is the file name without directory or extension, while
    // builddata.app keeps the path as given.
    a.initialize("/opt/plenor/bin/pnoracle.exe", 2);
    EXPECT_EQ(uapp::app, &a);
    EXPECT_STREQ(a.apptag.tostr(), "pnoracle");
    EXPECT_STREQ(a.builddata.app.tostr(), "/opt/plenor/bin/pnoracle.exe");
    EXPECT_FALSE(a.builddata.appversion.isempty());
    ASSERT_NE(DB, nullptr);
    ASSERT_NE(Out, nullptr);
    EXPECT_TRUE(DB->threadprint);
    // False here because NOSIGHANDLERS is unset; NoHandlers shows it turning true when the
    // variable names the program.
    EXPECT_FALSE(DB->coredumponexit);
    EXPECT_TRUE(memman::enabled);
    // The handlers are in place.
    struct sigaction sa;
    sigaction(SIGSEGV, nullptr, &sa);
    // SA_SIGINFO in the installed action shows a three-argument handler is in place rather than
    // the default.
    EXPECT_TRUE((sa.sa_flags & SA_SIGINFO) != 0);

    // With no path, both the tag and builddata.app come from the tool's image.
    testapp byname(uapp::tool_pnoracle);
    byname.initialize(nullptr, 2);
    EXPECT_STREQ(byname.apptag.tostr(), "pnoracle");
    EXPECT_STREQ(byname.builddata.app.tostr(), "pnoracle");
    childend();
}

TEST(Uapp, StartUpBuildsTheLogsAndFacts) {
    childrun r = child("StartUp");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
}

// ---- fatal signals -----------------------------------------------------------------
TEST(UappChild, QuitGoesOn) {
    PN_CHILD_ONLY();
    testapp a(0, nullptr);
    a.initialize("prog", 2);
    // The SIGQUIT handler dumps the stack and returns, so the line after it still prints.
    raise(SIGQUIT);
    fprintf(stderr, "still running\n");
    childend();
}

TEST(Uapp, SigquitDumpsAndGoesOn) {
    childrun r = child("QuitGoesOn");
    EXPECT_TRUE(r.exitedok()) << r.err;
    // The position of the fatal line is kept so the order against "still running" can be checked
    // and the backtrace is searched only after it.
    const size_t fatal = r.err.find("Fatal signal 3\n");
    ASSERT_NE(fatal, std::string::npos) << r.err;
    EXPECT_TRUE(contains(r.err, "uapp::handlefatal: begin stack dump bp="));
    EXPECT_TRUE(contains(r.err, "uapp::handlefatal: not exiting pid="));
    EXPECT_LT(fatal, r.err.find("still running\n"));
    // The backtrace lines follow, "[pid] | address".
    EXPECT_TRUE(contains(r.err.substr(fatal), "] | ")) << r.err;
}

TEST(UappChild, FaultInWorker) {
    PN_CHILD_ONLY();
    testapp a(0, nullptr);
    a.initialize("prog", 2);
    // A page without access: a real fault, which no sanitizer reports first.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A PROT_NONE page: the write below raises SIGSEGV on any platform.
    ASSERT_NE(page, MAP_FAILED);
    // The fault happens on another thread, yet the handler ends the whole process, so join never
    // returns and "survived" never prints.
    std::thread worker([page] { *static_cast<volatile int*>(page) = 1; });
    worker.join();
    fprintf(stderr, "survived\n");
    childend();
}

TEST(Uapp, FaultInAWorkerThreadEndsTheProcess) {
    childrun r = child("FaultInWorker");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    // 176 is the status the handler exits with after a fatal signal it does not return from.
    EXPECT_EQ(WEXITSTATUS(r.status), 176) << r.err;
    EXPECT_TRUE(contains(r.err, "Fatal signal 11\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Stack size = "));
    EXPECT_TRUE(contains(r.err, "uapp::handlefatal: aborting program pid="));
    EXPECT_FALSE(contains(r.err, "survived"));
}

TEST(UappChild, RaiseSignal) {
    PN_CHILD_ONLY();
    testapp a(0, nullptr);
    a.initialize("prog", 2);
    // The application's lines only: no trace log, no Out, raw stack dump.
    delete __atomic_exchange_n(&DB, static_cast<debug*>(nullptr), __ATOMIC_ACQ_REL);
    a.terminatelogging();
    // A zero core limit keeps the signals below from leaving core files behind.
    const rlimit nocore{0, 0};
    setrlimit(RLIMIT_CORE, &nocore);
    // The parent chooses the signal through PN_TEST_SIGNAL, one child per signal.
    raise(atoi(getenv("PN_TEST_SIGNAL")));
    fprintf(stderr, "survived\n");
    childend();
}

TEST(Uapp, FatalSignalsEndTheProcessWith176) {
    for (int sig : {SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGXFSZ}) {
        const std::string number = std::to_string(sig);
        childrun r = child("RaiseSignal", "PN_TEST_SIGNAL", number.c_str());
        ASSERT_TRUE(WIFEXITED(r.status)) << sig << r.err;
        EXPECT_EQ(WEXITSTATUS(r.status), 176) << sig;
        EXPECT_TRUE(contains(r.err, "begin stack dump bp=0x")) << r.err;
        EXPECT_TRUE(contains(r.err, "end stack dump bp=0x"));
        EXPECT_TRUE(contains(r.err, "Fatal signal " + number + "\n"));
        EXPECT_FALSE(contains(r.err, "survived"));
    }
}

// With NOSIGHANDLERS naming this program, coredumponexit is on and only SIGQUIT keeps a handler;
// SIGABRT then takes its default action.
TEST(UappChild, NoHandlers) {
    PN_CHILD_ONLY();
    testapp a(0, nullptr);
    a.initialize("prog", 2);
    const rlimit nocore{0, 0};
    setrlimit(RLIMIT_CORE, &nocore);
    EXPECT_TRUE(DB->coredumponexit);
    raise(SIGQUIT);
    fprintf(stderr, "after quit\n");
    raise(SIGABRT);
    fprintf(stderr, "survived\n");
    childend();
}

TEST(Uapp, NosighandlersLeavesOnlySigquitCaught) {
    childrun r = child("NoHandlers", "NOSIGHANDLERS", "other,prog");
    // Ended by the signal itself, not by exit 176, because no handler caught SIGABRT.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_TRUE(contains(r.err, "Fatal signal 3\n"));
    EXPECT_TRUE(contains(r.err, "after quit\n"));
    EXPECT_FALSE(contains(r.err, "Fatal signal 6"));
    EXPECT_FALSE(contains(r.err, "survived"));
}

TEST(UappChild, SigscopeRecovers) {
    PN_CHILD_ONLY();
    testapp a(0, nullptr);
    a.initialize("prog", 2);
    // volatile so the value set after the jump back is reliable once sigsetjmp has returned a
    // second time.
    volatile bool recovered = false;
    {
        sigscope s;
        // sigsetjmp returns 0 on the first pass; a signal caught while s exists brings control
        // back here with a non-zero value. The 1 saves the signal mask so the jump restores it.
        if (sigsetjmp(s.env, 1) == 0) {
            raise(SIGFPE);
        } else {
            recovered = true;
        }
    }
    EXPECT_TRUE(recovered);
    childend();
}

TEST(Uapp, FatalSignalInsideASigscopeReturnsThere) {
    childrun r = child("SigscopeRecovers");
    EXPECT_TRUE(r.exitedok()) << r.err;
    EXPECT_TRUE(contains(r.err, "uapp::handlefatal: caught sigscoped signal 8"));
    EXPECT_FALSE(contains(r.err, "Fatal signal"));
}

// ---- interrupts --------------------------------------------------------------------
TEST(UappChild, Interrupts) {
    PN_CHILD_ONLY();
    testapp a(0, nullptr);
    a.initialize("prog", 2);
    // No interrupt has arrived yet.
    EXPECT_FALSE(uapp::catchinterrupt());
    DB->messages_on = false;
    // The second SIGUSR1 finds messages already on; the parent expects the "ENABLED" line only
    // once.
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_TRUE(DB->messages_on);
    raise(SIGUSR2);
    EXPECT_FALSE(DB->messages_on);
    DB->messages_on = true;

    // The first SIGINT cancels: the exit code becomes EXIT_SIGINT and sleep returns true at once.
    // The second moves the run stage to final, and the parent sees "*INTERRUPT*" before "*ABORT*".
    raise(SIGINT);
    EXPECT_EQ(uapp::staging()->getExitCode(), EXIT_SIGINT);
    EXPECT_TRUE(uapp::sleep(0));
    raise(SIGINT);
    EXPECT_EQ(uapp::staging()->getRunStage(), RSTAGE_FINAL);
    childend();
}

TEST(Uapp, InterruptsCancelAndSwitchDebugMessages) {
    childrun r = child("Interrupts");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
    EXPECT_EQ(occurrences(r.err, "*DEBUG MESSAGES ENABLED*\n"), 1) << r.err;
    EXPECT_EQ(occurrences(r.err, "*DEBUG MESSAGES DISABLED*\n"), 1);
    EXPECT_EQ(occurrences(r.err, "*INTERRUPT*\n"), 1);
    EXPECT_EQ(occurrences(r.err, "*ABORT*\n"), 1);
    EXPECT_LT(r.err.find("*INTERRUPT*"), r.err.find("*ABORT*"));
}

// ---- cancel and sleep ----------------------------------------------------------------
TEST(UappChild, CancelWakesSleepers) {
    PN_CHILD_ONLY();
    // Not cancelled yet, so the short sleep runs out and returns false.
    EXPECT_FALSE(uapp::sleep(10));
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uapp::cancel(163);
    });
    // The test expects true here even though the cancel only comes about 50 ms after this call
    // begins.
    EXPECT_TRUE(uapp::sleep(0));
    canceller.join();
    // Cancellation sticks: even a very long sleep returns true at once instead of hanging the
    // test.
    EXPECT_TRUE(uapp::sleep(3600 * 1000));
    // No application object exists in this child, so the code given to cancel lands in
    // simple_staging.
    EXPECT_EQ(uapp::simple_staging.getExitCode(), 163);
    childend();
}

TEST(Uapp, CancelCutsSleepsShortForGood) {
    childrun r = child("CancelWakesSleepers");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
}

// ---- guarded run ---------------------------------------------------------------------
TEST(UappChild, Saferun) {
    PN_CHILD_ONLY();
    // The cases show that a returned value passes straight through. A std exception gives
    // EXIT_UNHANDLEDEXCEPTION and a line carrying its what text, unless the body set
    // plenordebug::exitcode first, in which case that code wins. Any other thrown type gives a
    // generic line.
    struct Case {
        int (*body)();
        int code;
        const char* line;
    } cases[] = {
        {[]() -> int { return 7; }, 7, nullptr},
        {[]() -> int { throw std::runtime_error("boom"); }, EXIT_UNHANDLEDEXCEPTION,
         "Unhandled Std Exception in boom"},
        {[]() -> int {
             plenordebug::exitcode = EXIT_MISC;
             throw std::runtime_error("late");
         },
         EXIT_MISC, "Unhandled Std Exception in late"},
        {[]() -> int { throw 5; }, EXIT_UNHANDLEDEXCEPTION, "Unhandled Exception"},
    };
    testapp a(0, nullptr);
    for (const Case& c : cases) {
        a.body = c.body;
        // stderr is captured for each case separately so each expected line is matched against its
        // own output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(a.saferun(false), c.code);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.line != nullptr) {
            EXPECT_TRUE(contains(err, c.line)) << err;
        }
    }
    a.body = []() -> int { throw std::logic_error("again"); };
    testing::internal::CaptureStderr();
    // With true, saferun throws the exception on to the caller after recording the exit code,
    // which is still set after the throw.
    EXPECT_THROW(a.saferun(true), std::logic_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(plenordebug::exitcode, EXIT_UNHANDLEDEXCEPTION);
    EXPECT_TRUE(a.check_64bit_formatting());
    childend();
}

TEST(Uapp, SaferunTurnsExceptionsInto175) {
    childrun r = child("Saferun");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
}

TEST(Uapp, GlobalInitialisationCheck) {
    uapp::global_initialization_check c;
    // check passes while the magic value is intact, both for a local object and for the global
    // one.
    EXPECT_TRUE(c.check());
    EXPECT_TRUE(uapp::global_init_check_obj.check());
    // Zeroing the magic makes check fail and print its message.
    c.initialization_magic = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.check());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "This application cannot be run in this environment\n")) << err;
}
