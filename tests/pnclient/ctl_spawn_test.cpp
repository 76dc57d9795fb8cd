// Engine spawner thread, with the archiving-engine stand-in as its child:
// the command line the engine receives (with the TLS flag when the host has
// certificates), the session log's lines and work-order-finished record,
// the exit facts in the session state and the exit notice on its receive
// queue, a start that fails, a child killed by signal 9, the session's own
// executable and a browse run, a spawner without a state, and an owner that
// lets go of its spawner while the child still runs.
// ctest-label: threads
#include "pnclient/ctl_spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/output.h"
#include "common/net/sslcontext.h"
#include "common/xml/xmldoc.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/slowmachine.h"
#include "support/tracecapture.h"

namespace {

using T = ctl_message::type;

const char* const engine = PN_ENGINE_PEER_PATH;
const unsigned int forever = uevent::infinite_timeout;

// A session log that keeps a copy of its lines; the state owns and deletes
// the output, so the copy lives in the fixture, which outlives the state.
class logcopy {
public:
    output* make() {
        output* o = new output(ustring("pntar"));
        o->disable_stdout();
        o->teeme.setup(tee, this, nullptr);
        return o;
    }
    std::string text() const {
        std::lock_guard<std::mutex> hold(m);
        return all;
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    static void tee(void* priv, output::severitycode, int, bool, const char* fmt, va_list ap) {
        auto* self = static_cast<logcopy*>(priv);
        char buf[8192];
        vsnprintf(buf, sizeof buf, fmt, ap);
        std::lock_guard<std::mutex> hold(self->m);
        self->all += buf;
        self->all += "\n";
    }

    mutable std::mutex m;
    std::string all;
};

std::string readall(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

class CtlSpawn : public testing::Test {
protected:
    // As the application does at its start: a spawner whose owners let go
    // ends on its own thread, and libxml2 sets its globals up lazily
    // (unguarded) for the first thread that touches them otherwise.
    static void SetUpTestSuite() { xmldoc::libinit(); }

    void SetUp() override { previous_wait = ctl_spawn::set_finish_wait_ms(200); }
    void TearDown() override {
        // Every spawner made is gone again: the state is the test's alone.
        if (!state.isnull()) {
            EXPECT_TRUE(settled()) << "the spawner still holds the session";
        }
        state.free();
        ctl_spawn::set_finish_wait_ms(previous_wait);
    }

    void make_state(const widtype& wid, const ustring& exepath, unsigned long situation = 0) {
        state = ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), wid, exepath,
                                         situation, ctl_queuep(), ctl_queuep()));
        state->LogALG = log.make();
    }

    // The engine's command line: its name, then the given arguments.
    static arglist engine_args(std::initializer_list<const char*> extra) {
        arglist a;
        a.exename(ustring("pntar"));
        a.flag(ustring("ctlinterface"), ustring("KEY-7"), false, false);
        a.flag(ustring("ctlcallport"), 4711);
        a.flag(ustring("password"), ustring("s3cret"), false, true);
        for (const char* x : extra) a.preformated(ustring(x));
        return a;
    }

    // A spawner of the stand-in with its standard output on a pipe.
    ctl_spawnp engine_spawner(const arglist& args, const char* exe = engine) {
        int fds[3] = {-1, -1, -1};
        return ctl_spawnp(new ctl_spawn(ustring(exe), args, ustring(""), state, fds,
                                        pnspawn::flags_create_pipe_stdout | pnspawn::flags_stdio_no_inherit,
                                        pnspawn::priority::normal));
    }

    // Reads the stand-in's output to its end and waits for the spawner.
    std::string run(const ctl_spawnp& s, int& retcode) {
        s->start();
        std::string out;
        if (s->wait_for_spawn(patience_ms)) {
            const int fd = s->get_stdio_fd(1);
            out = readall(fd);
            ::close(fd);
        }
        EXPECT_TRUE(s->wait_for_finish(retcode, patience_ms));
        return out;
    }

    // The next message of the session's receive queue.
    T next_notice() {
        ctl_messagep m;
        ctl_queuep reply;
        if (state->deq_recv(m, reply, patience_secs) != ctl_queue::dequeued_ret) return T(T::none);
        EXPECT_TRUE(reply.isnull());
        return m->gettype();
    }

    // Waits until the state has no other holder than the test.
    bool settled() {
        return eventually([&] { return state->getrefcount() == 1; });
    }

    logcopy log;  // outlives the state, whose log output copies into it
    ctl_statep state;
    unsigned int previous_wait = 0;
};

// Numbered messages reach a copy of Out without their number (it goes into
// the line's header), so the texts below are matched without it.

// ---- the engine's command line ----

TEST_F(CtlSpawn, EngineGetsTheArgumentsAndTheTlsFlagOnlyWithCertificates) {
    for (bool certs : {false, true}) {
        SCOPED_TRACE(certs ? "with certificates" : "without certificates");
        scratchdir pem;
        if (certs) {
            for (const char* f : {"cert.pem", "key.pem", "chain.pem", "federated.key"}) pem.put(f, "x");
        }
        const ustring oldpem = sslcontext::pempath;
        sslcontext::pempath = ustring(pem.dir.c_str());
        make_state(widtype(ustring("W100#3")), ustring(engine));
        ctl_spawnp s = engine_spawner(engine_args({}));
        sslcontext::pempath = oldpem;

        int rc = -7;
        const std::string out = run(s, rc);
        EXPECT_EQ(rc, 0);
        std::string want = std::string("argv 0 ") + engine +
                           "\nargv 1 --ctlinterface=\"KEY-7\"\nargv 2 --ctlcallport=\"4711\""
                           "\nargv 3 --password=\"s3cret\"\n";
        if (certs) want += "argv 4 --ctlusessl=\"true\"\n";
        want += "option ctlinterface KEY-7\noption ctlcallport 4711\noption password s3cret\n";
        if (certs) want += "option ctlusessl true\n";
        EXPECT_EQ(out, want);
        EXPECT_EQ(next_notice(), T(T::subprocess_exit_notify));
        s.free();
        EXPECT_TRUE(settled());
        state.free();
    }
}

TEST_F(CtlSpawn, LogShowsTheMaskedCommandLineAndTheFinishedRecord) {
    outcapture out;
    make_state(widtype(ustring("W100#3")), ustring(engine));
    ctl_spawnp s = engine_spawner(engine_args({}));
    int rc = -7;
    run(s, rc);
    const std::string text = log.text();
    EXPECT_TRUE(log.has(std::string("Executable : ") + engine + "\n")) << text;
    EXPECT_TRUE(log.has("Args       : pntar --ctlinterface=\"KEY-7\" --ctlcallport=\"4711\" "
                        "--password=\"****************\"\n"))
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the password reached the log";
    EXPECT_TRUE(log.has("<workorder_finished ")) << text;
    for (const char* attr : {"wid=\"W100#3\"", "pid=\"ora\"", "pidnum=\"1002\"", "errorcode=\"0\"",
                             "errormessage=\"code 0: ", "errorrealm=\"Plugin "})
        EXPECT_TRUE(log.has(attr)) << attr << " in " << text;

    const int procid = s->get_procid();
    EXPECT_GT(procid, 1);
    EXPECT_TRUE(out.has("Process " + std::to_string(procid) + " (" + engine + ") for workorder W100#3 started"))
        << out.text();
    EXPECT_TRUE(out.has("Process " + std::to_string(procid) + " (" + engine + ") finished (code 0: "))
        << out.text();
    EXPECT_EQ(state->exitcode(), 0);
    EXPECT_EQ(std::string(state->exitdesc().tostr()).rfind("code 0: ", 0), 0u);
    EXPECT_TRUE(state->finishUTC() >= state->startUTC());
    EXPECT_EQ(next_notice(), T(T::subprocess_exit_notify));
    EXPECT_EQ(state->default_recv_queue->length(), 0) << "one notice per run";
}

// ---- how the child ends ----

TEST_F(CtlSpawn, NonZeroExitIsRecordedAndWarned) {
    outcapture out;
    make_state(widtype(ustring("W5")), ustring(engine));
    ctl_spawnp s = engine_spawner(engine_args({"--standin-exit=\"3\""}));
    int rc = -7;
    const std::string printed = run(s, rc);
    EXPECT_NE(printed.find("option standin-exit 3\n"), std::string::npos) << printed;
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(state->exitcode(), 3);
    EXPECT_TRUE(out.has("CTL workorder \"W5\" non-zero exit status 'code 3: ")) << out.text();
    EXPECT_TRUE(log.has("Workorder \"W5\" non-zero exit status 'code 3: ")) << log.text();
    EXPECT_TRUE(log.has("errorcode=\"3\"")) << log.text();
    EXPECT_EQ(next_notice(), T(T::subprocess_exit_notify));
}

TEST_F(CtlSpawn, StartFailureReportsTheErrnoAndStillNotifies) {
    outcapture out;
    make_state(widtype(ustring("W6")), ustring("/nonexistent/pntar"));
    ctl_spawnp s = engine_spawner(engine_args({}), "/nonexistent/pntar");
    s->start();
    EXPECT_FALSE(s->wait_for_spawn(300));
    int rc = -7;
    ASSERT_TRUE(s->wait_for_finish(rc, patience_ms));
    EXPECT_EQ(rc, ENOENT);
    EXPECT_FALSE(s->wait_for_spawn(0));
    EXPECT_EQ(s->get_stdio_fd(1), -1);
    EXPECT_EQ(s->get_procid(), -1);
    EXPECT_EQ(s->killit(), -1);
    EXPECT_TRUE(out.has("Unable to execute plugin (/nonexistent/pntar) for workorder W6, spawn failed with "
                        "code 2: "))
        << out.text();
    EXPECT_EQ(state->exitcode(), ENOENT);
    EXPECT_TRUE(log.has("errormessage=\"Unable to execute plugin\"")) << log.text();
    EXPECT_TRUE(log.has("errorrealm=\"Tool pnagent\"")) << log.text();
    EXPECT_EQ(next_notice(), T(T::subprocess_exit_notify));
}

TEST_F(CtlSpawn, KilledChildEndsWithSignalStatus) {
    outcapture out;
    make_state(widtype(ustring("W7")), ustring(engine));
    ctl_spawnp s = engine_spawner(engine_args({"--standin-sleep=\"120\""}));
    EXPECT_EQ(s->killit(), -1) << "nothing to kill before the start";
    s->start();
    ASSERT_TRUE(s->wait_for_spawn(patience_ms));
    int rc = -7;
    EXPECT_FALSE(s->wait_for_finish(rc, 50));
    EXPECT_EQ(rc, -7);
    const int procid = s->get_procid();
    // Kill from another thread while the spawner waits for the child.
    std::thread killer([&] { EXPECT_EQ(s->killit(), 0); });
    killer.join();
    ASSERT_TRUE(s->wait_for_finish(rc, patience_ms));
    EXPECT_EQ(rc, 9 + 0x10000);
    EXPECT_EQ(state->exitcode(), 9 + 0x10000);
    EXPECT_EQ(std::string(state->exitdesc().tostr()).rfind("Signal 9 exit - ", 0), 0u) << state->exitdesc().tostr();
    EXPECT_TRUE(out.has("Process " + std::to_string(procid) + " (" + engine + ") finished (Signal 9 exit - "))
        << out.text();
    ::close(s->get_stdio_fd(1));
    EXPECT_EQ(next_notice(), T(T::subprocess_exit_notify));
}

// ---- the session's own executable ----

TEST_F(CtlSpawn, SessionExecutableGetsItsNameInFrontAndBrowseLines) {
    outcapture out;
    tracecapture trace;
    make_state(widtype::browse, ustring(engine), ctl_state::sit_dontwackwack);
    state->args.flag(ustring("ctlinterface"), ustring("B-1"), false, false);
    ctl_spawnp s(new ctl_spawn(state, pnspawn::priority::background));
    EXPECT_EQ(state->args.size(), 2u);
    EXPECT_EQ(std::string(state->args[0].tostr()), "pn_engine_peer");
    EXPECT_EQ(s->get_stdio_fd(0), -1);
    s->start();
    ASSERT_TRUE(s->wait_for_spawn(patience_ms));
    EXPECT_EQ(s->get_stdio_fd(0), -1) << "no descriptors were given";
    int rc = -7;
    ASSERT_TRUE(s->wait_for_finish(rc, patience_ms));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(log.has("Args       : pn_engine_peer --ctlinterface=\"B-1\"\n")) << log.text();
    EXPECT_TRUE(out.has("Browse process ")) << out.text();
    EXPECT_TRUE(out.has("Browse process ")) << out.text();
    EXPECT_EQ(next_notice(), T(T::subprocess_exit_notify));
}

// ---- without a state ----

TEST_F(CtlSpawn, WithoutStateNothingRuns) {
    tracecapture trace;
    for (int which = 0; which < 2; ++which) {
        ctl_spawnp s = which == 0 ? ctl_spawnp(new ctl_spawn(ustring(engine), engine_args({}), ustring(""),
                                                             ctl_statep(), nullptr, 0, pnspawn::priority::normal))
                                  : ctl_spawnp(new ctl_spawn(ctl_statep(), pnspawn::priority::normal));
        EXPECT_TRUE(trace.has("ctl_spawn::ctl_spawn Missing state for spawn, unable to spawn")) << trace.text();
        trace.clear();
        s->start();
        EXPECT_FALSE(s->wait_for_spawn(100));
        int rc = -7;
        EXPECT_FALSE(s->wait_for_finish(rc, 100));
        EXPECT_EQ(s->get_procid(), -1);
        EXPECT_FALSE(s->same_user_as(ustring("root")));
        for (int fd : {-1, 0, 3}) EXPECT_EQ(s->get_stdio_fd(fd), -1) << fd;
        // The thread gives its reference back all the same.
        eventually([&] { return s->getrefcount() == 1; });
        EXPECT_EQ(s->getrefcount(), 1);
    }
}

// ---- the owner lets go first ----

// ctest-case-label: notsan (the spawner's thread outlives its owners by design and is never joined, so ThreadSanitizer orders nothing of its end before libxml2's clean-up at exit; the test waits for the thread to be gone)
TEST_F(CtlSpawn, OwnerReleasingWhileTheChildRunsFreesNothingInUse) {
    make_state(widtype(ustring("W8")), ustring(engine));
    ctl_spawnp s = engine_spawner(engine_args({"--standin-sleep=\"120\""}));
    s->start();
    ASSERT_TRUE(s->wait_for_spawn(patience_ms));
    const int procid = s->get_procid();
    const int fd = s->get_stdio_fd(1);
    const std::string task = "/proc/self/task/" + std::to_string(s->pid());
    ASSERT_GT(procid, 1);
    // The owner's last handle goes while the thread waits for the child.
    s.free();
    EXPECT_GT(state->getrefcount(), 1) << "the spawner went while its thread still ran";
    ASSERT_EQ(::kill(procid, SIGKILL), 0);
    // The thread carries on to its end and the spawner goes with it.
    EXPECT_EQ(next_notice(), T(T::subprocess_exit_notify));
    EXPECT_TRUE(settled());
    EXPECT_EQ(state->exitcode(), 9 + 0x10000);
    ::close(fd);
    // Nothing of the thread is left running past the test.
    eventually([&] { return ::access(task.c_str(), F_OK) != 0; });
    EXPECT_NE(::access(task.c_str(), F_OK), 0) << "the spawner's thread is still there";
}

TEST_F(CtlSpawn, NeverStartedSpawnerGoesWithItsHandle) {
    make_state(widtype(ustring("W9")), ustring(engine));
    tracecapture trace;
    const int was = debug::xflag[14];
    debug::xflag[14] |= 0x40;
    { ctl_spawnp s = engine_spawner(engine_args({})); }
    debug::xflag[14] = was;
    EXPECT_EQ(state->getrefcount(), 1);
    EXPECT_TRUE(trace.has("ctl_spawn::~ctl_spawn finishing, retcode -1")) << trace.text();
}

}  // namespace
