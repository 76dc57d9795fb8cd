// Child process spawner: exit codes and signals, a program that cannot be
// started, the argument vector's limit, environments, descriptors and
// pipes, directory and priority, waits that time out, kills that never hit
// a reaped process id, running to completion, and the run-as user (as root
// only).
// ctest-label: threads
#include "pnclient/pnspawn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "pnclient/pnspawnpipe.h"
#include "support/childrun.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"

namespace {

// Copies the handle's whole contents into a string sized from f.size(). getdata is called only
// when there is something to copy, so an empty handle gives "".
std::string bytes(const fileref& f) {
    std::string out(static_cast<size_t>(f.size()), '\0');
    if (f.size() > 0) f.getdata(&out[0]);
    return out;
}

// Marks the text as a Unix path, so the spawner gets it in that form rather than in any other path
// kind.
upath unixpath(const char* p) { return upath(ustring(p), upath::kind_unix); }

// "sh -c script" as an argument list (argument 0 stands for the program).
arglist shell(const std::string& script) {
    // The exename slot only fills argument 0. ArgumentZeroIsThePathAndArgumentsGoUnmasked shows
    // the child still sees the program path there. "-c" and the script are each added as one whole
    // word.
    arglist a;
    a.exename(ustring("sh"));
    a.preformated(ustring("-c"));
    a.preformated(ustring(script.c_str()));
    return a;
}

// One finished run: the value run_and_wait returned, plus the child's standard output and standard
// error as strings.
struct ran {
    int result;
    std::string out;
    std::string err;
};

// A timeout of 0 puts no limit on the wait; Environments passes 0 under the name nolimit. The
// empty assoc with env_use_parent_env hands the child this process's environment unchanged.
ran runshell(const std::string& script, unsigned long timeout_ms = 0) {
    fileref out, err;
    assoc none;
    ran r;
    // The tests below show what this returns. A normal exit gives its code, and death by a signal
    // gives 65536 plus the signal number. A time-out gives -2, and a program that cannot start
    // gives 1.
    r.result = pnspawn::run_and_wait(unixpath("/bin/sh"), shell(script), out, err, none, pnspawn::env_use_parent_env,
                                     timeout_ms);
    r.out = bytes(out);
    r.err = bytes(err);
    return r;
}

// ---- exit codes -----------------------------------------------------------------

TEST(Spawn, ExitCodesAndSignals) {
    struct row {
        const char* script;
        int result;
    } rows[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 65536 + 15},
        {"kill -KILL $$", 65536 + 9},
    };
    // Each script either exits with a code or has the shell signal itself through $$. For example,
    // TERM (15) is expected as 65536 + 15 = 65551, and KILL (9) as 65545. Because the signal
    // results start at 65536, they never collide with exit codes up to 255.
    for (const row& r : rows) EXPECT_EQ(runshell(r.script).result, r.result) << r.script;
}

TEST(Spawn, WaitGivesTheCodeOnceThenTheWaitError) {
    outcapture o;
    pnspawn p(unixpath("/bin/sh"), shell("exit 3"), upath(), Out, pnspawn::flags_null);
    ASSERT_EQ(p.spawn(nullptr, pnspawn::priority::normal, false), 0);
    // A real child id is above 1, so this rules out both the -1 of a failed spawn and the init
    // process.
    EXPECT_GT(p.get_procid(), 1);
    EXPECT_EQ(p.spawn(nullptr, pnspawn::priority::normal, false), 0);  // already running: nothing new
    int e = -7;
    // With timeout 0 the wait blocks until the child ends. Presetting e to -7 proves that a
    // successful wait writes 0 into it.
    EXPECT_EQ(p.wait(e, 0), 3);
    EXPECT_EQ(e, 0);
    EXPECT_TRUE(o.has("exited with"));
    // Reaped: the id may belong to another process by now.
    EXPECT_EQ(p.wait(e, 0), ECHILD);
    // The second wait reports ECHILD both as its result and in e, and logs the failure.
    EXPECT_EQ(e, ECHILD);
    EXPECT_TRUE(o.has("Unable to wait for plugin process"));
    // Once the child has been reaped, kill refuses with -1 instead of signalling the stale id.
    EXPECT_EQ(p.kill(true), -1);
}

TEST(Spawn, NothingToSignalOrWaitFor) {
    // Ids 0 and 1 are refused with -1. Given to kill(2), 0 would reach this whole process group
    // and 1 is init.
    for (process_id id : {0, 1}) {
        pnspawn p(id, 0);
        EXPECT_EQ(p.kill(false), -1);
    }
    // This object was never spawned, so wait has nothing to reap. It returns -1 and clears e from
    // 5 to 0.
    pnspawn none(unixpath("/bin/true"), arglist(), upath(), nullptr, pnspawn::flags_null);
    int e = 5;
    EXPECT_EQ(none.wait(e, 0), -1);
    EXPECT_EQ(e, 0);
}

// ---- programs that cannot start ----------------------------------------------------

TEST(Spawn, MissingProgramFailsTheSpawnWithItsErrno) {
    outcapture o;
    arglist a;
    a.exename(ustring("nothere"));
    int fds[3] = {-1, -1, -1};
    pnspawn p(unixpath("/nonexistent/nothere"), a, upath(), Out,
              pnspawn::flags_create_pipe_stdout | pnspawn::flags_create_pipe_stderr);
    // The exec failure comes back from spawn as the errno value ENOENT, not as an exit status. The
    // child id stays -1.
    EXPECT_EQ(p.spawn(fds, pnspawn::priority::normal, false), ENOENT);
    EXPECT_EQ(p.get_procid(), -1);
    // Although pipes were asked for, the caller gets no descriptors when the program cannot start.
    EXPECT_EQ(fds[1], -1);
    EXPECT_EQ(fds[2], -1);
    EXPECT_TRUE(o.has("Plugin process exec() failed with"));

    // Never read as an exit status: run_and_wait reports it and gives 1.
    fileref out, err;
    EXPECT_EQ(pnspawn::run_and_wait(unixpath("/nonexistent/nothere"), a, out, err), 1);
    EXPECT_TRUE(o.has("Failed to run '/nonexistent/nothere' No such file or directory"));
    EXPECT_TRUE(out.isnull());
    EXPECT_TRUE(err.isnull());
    assoc none;
    // The variant without pipes also gives 1 for a program that cannot start.
    EXPECT_EQ(pnspawn::run_and_wait_nopipes(unixpath("/nonexistent/nothere"), a, 5, none,
                                            pnspawn::env_use_parent_env),
              1);
}

TEST(Spawn, UnknownRunAsUserRefusesToStart) {
    outcapture o;
    pnspawn p(unixpath("/bin/true"), arglist(), upath(), Out, pnspawn::flags_create_pipe_stdout);
    // An unknown user makes user_as return false and leaves the run-as settings invalid.
    EXPECT_FALSE(p.user_as(ustring("no-such-user-pn"), pnspawn::runas_user_and_group));
    EXPECT_FALSE(p.runas_valid());
    EXPECT_TRUE(p.user_as(ustring("root"), pnspawn::runas_user_and_group));
    EXPECT_FALSE(p.runas_valid());  // a later success does not undo it
    int fds[3] = {-1, -1, -1};
    // While the run-as settings are invalid, spawn refuses with -1 rather than an errno. Nothing
    // is forked and no pipe is handed out.
    EXPECT_EQ(p.spawn(fds, pnspawn::priority::normal, false), -1);
    EXPECT_EQ(p.get_procid(), -1);
    EXPECT_EQ(fds[1], -1);
    EXPECT_TRUE(o.has("Plugin process coud not be started as given user"));

    pnspawn empty(unixpath("/bin/true"), arglist(), upath(), nullptr, 0);
    // An empty user name is refused just like an unknown one.
    EXPECT_FALSE(empty.user_as(ustring(), pnspawn::runas_user_only));
}

TEST(Spawn, RunAsOptionsPickUserAndGroup) {
    struct row {
        pnspawn::runas_option opt;
        bool uid;
        bool gid;
    } rows[] = {
        {pnspawn::runas_user_and_group, true, true},
        {pnspawn::runas_user_only, true, false},
        {pnspawn::runas_group_only, false, true},
        {pnspawn::runas_user_group_and_sunos_project, true, true},
    };
    // Each option sets some of the ids; an id it does not set stays at -1 cast to the id type. The
    // user name is kept only by the options that set the group, so runas_user_only leaves it
    // empty.
    for (const row& r : rows) {
        pnspawn p(unixpath("/bin/true"), arglist(), upath(), nullptr, 0);
        ASSERT_TRUE(p.user_as(ustring("nobody"), r.opt));
        EXPECT_EQ(p.get_runas_uid() == 65534u, r.uid) << r.opt;
        EXPECT_EQ(p.get_runas_uid() == static_cast<uid_t>(-1), !r.uid) << r.opt;
        EXPECT_EQ(p.get_runas_gid() != static_cast<gid_t>(-1), r.gid) << r.opt;
        EXPECT_EQ(std::string(p.get_runas_user().tostr()), r.gid ? "nobody" : "") << r.opt;
    }
}

// ---- the argument vector ------------------------------------------------------------

TEST(Spawn, ArgumentZeroIsThePathAndArgumentsGoUnmasked) {
    tracecapture t;
    arglist a;
    a.exename(ustring("not-the-program"));
    a.preformated(ustring("--"));
    a.preformated(ustring("/proc/self/cmdline"));
    // The flag's value reaches the child as --ap="s3cr3t". Only the trace lines checked below
    // replace the value with asterisks.
    a.flag(ustring("ap"), ustring("s3cr3t"), false, true);
    fileref out, err;
    // cat copies its own NUL-separated argument list from /proc/self/cmdline. After "--" the flag
    // word is read as a file name; that file is missing, so cat exits with 1.
    EXPECT_EQ(pnspawn::run_and_wait(unixpath("/bin/cat"), a, out, err), 1);  // cat: no file named --ap=...
    std::string expected;
    for (const char* word : {"/bin/cat", "--", "/proc/self/cmdline", "--ap=\"s3cr3t\""}) {
        expected += word;
        expected += '\0';
    }
    // The command line ends without a newline, and the output collector adds one to the last line,
    // hence the extra "\n".
    EXPECT_EQ(bytes(out), expected + "\n");
    // The traces show only the masked form.
    EXPECT_TRUE(
        t.has("pnspawn::spawn command_line_args:not-the-program -- /proc/self/cmdline --ap=\"****************\""));
    EXPECT_TRUE(t.has("pnspawn::spawn new command line '/bin/cat -- /proc/self/cmdline --ap=\"****************\"'"));
    // The secret value appears in no trace line.
    EXPECT_FALSE(t.has("s3cr3t"));
}

TEST(Spawn, ArgumentVectorHoldsAtMost1023Entries) {
    outcapture o;
    // "for a; do l=$a; done": the count of positional arguments and the last.
    for (int entries : {1023, 1025}) {
        // Worked count: shell() fills slots 0 to 2, and each added word is its own slot index as
        // text. So with 1023 entries the last slot is 1022 and holds "1022". Slot 3 becomes $0,
        // leaving slots 4 to 1022, which is 1019 positional arguments.
        arglist a = shell("for a; do l=$a; done; echo $# $l");
        for (int i = static_cast<int>(a.size()); i < entries; ++i)
            a.preformated(ustring(std::to_string(i).c_str()));
        fileref out, err;
        o.clear();
        EXPECT_EQ(pnspawn::run_and_wait(unixpath("/bin/sh"), a, out, err), 0);
        // Slots 1 and 2 hold "-c" and the script, slot 3 is $0.
        EXPECT_EQ(bytes(out), "1019 1022\n") << entries;
        // Each entry beyond 1023 is refused with its own message. With 1025 entries, "1023" and
        // "1024" give two messages, and the child still runs with the first 1023.
        EXPECT_EQ(occurrences(o.text(), "Too many arguments in commandline"), entries - 1023);
        if (entries > 1023) {
            EXPECT_TRUE(o.has("unable to add \"1023\""));
        }
    }
}

// ---- environment -----------------------------------------------------------------------

TEST(Spawn, Environments) {
    // Set in this process so the child can inherit them. PN_SPAWN_KEEP appears only in the parent,
    // and PN_SPAWN_T appears in both the parent and the given assoc.
    setenv("PN_SPAWN_T", "parent", 1);
    setenv("PN_SPAWN_KEEP", "kept", 1);
    assoc env;
    env.enter(ustring("PN_SPAWN_T"), ustring("given"));
    // The value contains '=' on purpose: it must arrive whole as "x=y".
    env.enter(ustring("PN_SPAWN_NEW"), ustring("x=y"));
    struct row {
        pnspawn::envinherit how;
        const char* t;
        const char* fresh;
        bool keeps;
    } rows[] = {
        {pnspawn::env_use_parent_env, "parent", "", true},
        {pnspawn::env_add_to_env_with_overwrite, "given", "x=y", true},
        {pnspawn::env_add_to_env_without_overwrite, "parent", "x=y", true},
        {pnspawn::env_replace_env, "given", "x=y", false},
    };
    // The rows trace how each mode treats the two environments. env_use_parent_env ignores the
    // assoc. With overwrite, the given PN_SPAWN_T wins; without overwrite, the parent's value
    // stays but PN_SPAWN_NEW is still added. env_replace_env drops PN_SPAWN_KEEP entirely.
    for (const row& r : rows) {
        fileref out, err;
        const unsigned long nolimit = 0;
        EXPECT_EQ(pnspawn::run_and_wait(unixpath("/bin/sh"),
                                        shell("echo \"$PN_SPAWN_T|$PN_SPAWN_NEW|$PN_SPAWN_KEEP\""), out, err, env, r.how,
                                        nolimit),
                  0);
        EXPECT_EQ(bytes(out), std::string(r.t) + "|" + r.fresh + "|" + (r.keeps ? "kept" : "") + "\n") << r.how;
    }
    // Removed so later tests in this process do not see them.
    unsetenv("PN_SPAWN_T");
    unsetenv("PN_SPAWN_KEEP");
}

TEST(Spawn, EmptyReplacementIsAnEmptyEnvironment) {
    fileref out, err;
    assoc none;
    const unsigned long nolimit = 0;
    // Replacing the environment with an empty assoc leaves env nothing to print.
    EXPECT_EQ(pnspawn::run_and_wait(unixpath("/usr/bin/env"), arglist(), out, err, none, pnspawn::env_replace_env,
                                    nolimit),
              0);
    EXPECT_TRUE(out.isnull());  // nothing printed: the handle is left alone
}

TEST(Spawn, VariablesThatCannotBeSetAreWarnedOnce) {
    outcapture o;
    assoc env;
    // A name containing '=' and an empty name cannot be set. Both are dropped, and together they
    // produce one warning rather than one each.
    env.enter(ustring("A=B"), ustring("1"));
    env.enter(ustring(""), ustring("2"));
    env.enter(ustring("PN_OK"), ustring("3"));
    fileref out, err;
    const unsigned long nolimit = 0;
    EXPECT_EQ(pnspawn::run_and_wait(unixpath("/usr/bin/env"), arglist(), out, err, env, pnspawn::env_replace_env,
                                    nolimit),
              0);
    EXPECT_EQ(bytes(out), "PN_OK=3\n");
    EXPECT_EQ(occurrences(o.text(), "Unable to set one or more variables in environment"), 1);
}

TEST(Spawn, ProgramLookedUpInPathOnlyWhenAsked) {
    pnspawn inpath(unixpath("sh"), shell("exit 4"), upath(), nullptr, 0);
    // The third argument set to true makes spawn search PATH for the bare name "sh".
    ASSERT_EQ(inpath.spawn(nullptr, pnspawn::priority::normal, true), 0);
    int e = 0;
    EXPECT_EQ(inpath.wait(e, 0), 4);
    pnspawn notlooked(unixpath("sh"), shell("exit 4"), upath(), nullptr, 0);
    // Without the search, "sh" is tried as given, so spawn returns ENOENT.
    EXPECT_EQ(notlooked.spawn(nullptr, pnspawn::priority::normal, false), ENOENT);
}

// ---- descriptors, directory, priority -----------------------------------------------

TEST(Spawn, PipeOnStandardInput) {
    int fds[3] = {-1, -1, -1};
    pnspawn p(unixpath("/bin/cat"), arglist(), upath(), nullptr,
              pnspawn::flags_create_pipe_stdin | pnspawn::flags_create_pipe_stdout | pnspawn::flags_stdio_no_inherit);
    ASSERT_EQ(p.spawn(fds, pnspawn::priority::normal, false), 0);
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    // No stderr pipe was requested, so that slot is left at -1.
    EXPECT_EQ(fds[2], -1);
    // The read end handed to the parent is close-on-exec, so later children do not inherit it.
    EXPECT_NE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fds[0], "echo\r\n", 6), 6);
    // Closing the write end gives cat end of input. Without it cat would never exit, and the
    // blocking wait below would hang.
    close(fds[0]);
    // The reader is started before the wait so the pipe keeps draining. Its newline mode turns the
    // "\r\n" into "\n".
    pnspawnpipe r(fds[1], ustring("stdout"), true, false);
    int e = 0;
    EXPECT_EQ(p.wait(e, 0), 0);
    r.wait();
    EXPECT_EQ(bytes(r.data), "echo\n");
}

TEST(Spawn, GivenDescriptorClosedAfterTheFork) {
    char path[] = "/tmp/pnspawn_outXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The caller's own descriptor in slot 1 becomes the child's stdout. Because of
    // flags_autoclose_use_fds, the parent's copy is closed after the fork and the slot is reset to
    // -1.
    int fds[3] = {-1, fd, -1};
    // The working directory /tmp is what pwd prints into the file.
    pnspawn p(unixpath("/bin/sh"), shell("pwd"), unixpath("/tmp"), nullptr,
              pnspawn::flags_use_stdout | pnspawn::flags_autoclose_use_fds);
    ASSERT_EQ(p.spawn(fds, pnspawn::priority::normal, false), 0);
    EXPECT_EQ(fds[1], -1);
    // F_GETFD fails with -1 on a closed descriptor, which proves that the close happened.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    int e = 0;
    EXPECT_EQ(p.wait(e, 0), 0);
    fileref got;
    got.initdisk(ustring(path), false, false);
    EXPECT_EQ(bytes(got), "/tmp\n");
    unlink(path);
}

TEST(Spawn, CreateAndUseBothAskedMakesThePipe) {
    tracecapture t;
    // Slot 1 holds descriptor 1, yet pipe creation wins over it. The use flag is cleared, a trace
    // line notes the clash, and fds[1] receives the pipe's read end.
    int fds[3] = {-1, 1, -1};
    pnspawn p(unixpath("/bin/sh"), shell("echo piped"), upath(), nullptr,
              pnspawn::flags_create_pipe_stdout | pnspawn::flags_use_stdout);
    ASSERT_EQ(p.spawn(fds, pnspawn::priority::normal, false), 0);
    EXPECT_EQ(p.get_flags() & pnspawn::flags_use_stdout, 0u);
    EXPECT_TRUE(t.has("stdout pipe creation & descriptor usage both requested"));
    // Without newline mode the reader strips the line end and adds none, hence "piped".
    pnspawnpipe r(fds[1], ustring("stdout"), false, false);
    int e = 0;
    EXPECT_EQ(p.wait(e, 0), 0);
    r.wait();
    EXPECT_EQ(bytes(r.data), "piped");
}

TEST(Spawn, PriorityIsTheNiceIncrement) {
    // getpriority can legitimately return -1, so errno is cleared first to tell a real failure
    // apart.
    errno = 0;
    const int mine = getpriority(PRIO_PROCESS, 0);
    struct row {
        pnspawn::priority pri;
        int incr;
        const char* text;
    } rows[] = {
        {pnspawn::priority::background, 10, "background"},
        {pnspawn::priority::normal, 0, "normal"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(pnspawn::convert_priority(r.pri), r.incr);
        EXPECT_EQ(std::string(pnspawn::image(r.pri).tostr()), r.text);
        EXPECT_EQ(pnspawn::enumerate(ustring(r.text)), r.pri);
        int fds[3] = {-1, -1, -1};
        // Run with no arguments, nice prints its own niceness, which is the parent's plus the
        // increment.
        pnspawn p(unixpath("/usr/bin/nice"), arglist(), upath(), nullptr, pnspawn::flags_create_pipe_stdout);
        ASSERT_EQ(p.spawn(fds, r.pri, false), 0);
        pnspawnpipe rd(fds[1], ustring("stdout"), false, false);
        int e = 0;
        EXPECT_EQ(p.wait(e, 0), 0);
        rd.wait();
        // Niceness cannot exceed 19, so the expected value is capped. For example, a parent at 15
        // with the background increment of 10 expects 19.
        EXPECT_EQ(bytes(rd.data), std::to_string(std::min(mine + r.incr, 19))) << r.text;
    }
    EXPECT_EQ(pnspawn::convert_priority(pnspawn::priority::high), -10);
    // Name lookup is shown to accept "HIGH" in capitals, and any unknown text falls back to
    // normal.
    EXPECT_EQ(pnspawn::enumerate(ustring("HIGH")), pnspawn::priority::high);
    EXPECT_EQ(pnspawn::enumerate(ustring("other")), pnspawn::priority::normal);
}

// ---- waits and time-outs ------------------------------------------------------------------

TEST(Spawn, PolledWaitTimesOutWithTheChildAlive) {
    arglist a;
    a.exename(ustring("sleep"));
    a.preformated(ustring("30"));
    pnspawn sleeper(unixpath("/bin/sleep"), a, upath(), nullptr, 0);
    ASSERT_EQ(sleeper.spawn(nullptr, pnspawn::priority::normal, false), 0);
    const auto t0 = std::chrono::steady_clock::now();
    int e = 0;
    // A wait with a time limit that expires returns -1 with e set to -2 and leaves the child
    // running. Only a lower bound on the elapsed time is checked.
    EXPECT_EQ(sleeper.wait(e, 2500), -1);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(e, -2);
    EXPECT_GE(secs, 1.9);
    // Signal 0 only tests whether the process exists; nothing is delivered.
    EXPECT_EQ(::kill(sleeper.get_procid(), 0), 0);  // still alive
    EXPECT_EQ(sleeper.wait(e, 500), -1);          // under a second: one poll
    EXPECT_EQ(e, -2);
    EXPECT_EQ(sleeper.kill(true), 0);
    // kill(true) ends the child with KILL, so this wait reaps it and reports 65536 + 9 = 65545.
    EXPECT_EQ(sleeper.wait(e, 0), 65536 + 9);
}

TEST(Spawn, RunAndWaitTimeOutBoundsTheCall) {
    const auto t0 = std::chrono::steady_clock::now();
    arglist a;
    a.exename(ustring("sleep"));
    a.preformated(ustring("300"));
    fileref out, err;
    const unsigned long onesec = 1000;
    // run_and_wait reports its time-out as -2.
    EXPECT_EQ(pnspawn::run_and_wait(unixpath("/bin/sleep"), a, out, err, ustring(), ustring(), ustring(), onesec), -2);
    assoc none;
    // The variant without pipes reports its time-out as -1 instead.
    EXPECT_EQ(pnspawn::run_and_wait_nopipes(unixpath("/bin/sleep"), a, 1, none, pnspawn::env_use_parent_env), -1);
    // Far from the child's end, however busy the machine.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 100.0);
}

TEST(Spawn, RunAndWaitCollectsBothStreams) {
    // Standard output comes back with "\r\n" turned into "\n". The unended "oops" on standard
    // error gets a "\n" added. The exit code 2 comes back unchanged.
    const ran r = runshell("printf 'a\\r\\nb\\n'; printf 'oops' >&2; exit 2");
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.out, "a\nb\n");
    EXPECT_EQ(r.err, "oops\n");
}

// ---- run-as (root only) ------------------------------------------------------------------

bool isroot() { return geteuid() == 0; }

TEST(SpawnRunAs, RunsAsTheGivenUser) {
    // Changing to another user needs root, so the test is skipped otherwise.
    if (!isroot()) GTEST_SKIP() << "needs root";
    int fds[3] = {-1, -1, -1};
    pnspawn p(unixpath("/bin/sh"), shell("id -u; id -g; id -G"), upath(), nullptr, pnspawn::flags_create_pipe_stdout);
    ASSERT_TRUE(p.user_as(ustring("nobody"), pnspawn::runas_user_and_group));
    ASSERT_EQ(p.spawn(fds, pnspawn::priority::normal, false), 0);
    pnspawnpipe r(fds[1], ustring("stdout"), true, false);
    int e = 0;
    EXPECT_EQ(p.wait(e, 0), 0);
    r.wait();
    // All three lines are equal, so the supplementary groups are replaced along with the user and
    // group.
    EXPECT_EQ(bytes(r.data), "65534\n65534\n65534\n");
}

// Runs in a child of its own (see below): without the capabilities to
// change user and group, even root cannot, and nothing may run.
TEST(SpawnRunAs, FailedChangeRunsNothingChild) {
    PN_CHILD_ONLY();
    // The version 3 capability interface uses two data words. CAP_SETUID and CAP_SETGID are both
    // below 32, so they sit in data[0]. Only the effective set is cleared.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
    for (int cap : {CAP_SETUID, CAP_SETGID}) data[0].effective &= ~(1u << cap);
    ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);

    int fds[3] = {-1, -1, -1};
    pnspawn p(unixpath("/bin/sh"), shell("echo ran"), upath(), nullptr,
              pnspawn::flags_create_pipe_stdout | pnspawn::flags_create_pipe_stderr);
    ASSERT_TRUE(p.user_as(ustring("nobody"), pnspawn::runas_user_and_group));
    // The change of user happens in the child after the fork, so spawn itself still succeeds.
    ASSERT_EQ(p.spawn(fds, pnspawn::priority::normal, false), 0);
    pnspawnpipe out(fds[1], ustring("stdout"), true, false);
    pnspawnpipe err(fds[2], ustring("stderr"), true, false);
    int e = 0;
    // The child exits with 127 after reporting the failed call on standard error. Standard output
    // stays empty, which shows the command never ran.
    EXPECT_EQ(p.wait(e, 0), 127);
    out.wait();
    err.wait();
    EXPECT_EQ(bytes(out.data), "");
    EXPECT_EQ(bytes(err.data), "pnspawn::spawn() initgroups() failed with errno 1\n");
}

TEST(SpawnRunAs, FailedChangeRunsNothing) {
    if (!isroot()) GTEST_SKIP() << "needs root";
    // Only the named test runs, in a separate process, so the dropped capabilities never reach
    // this test process.
    const childrun r = runchild("SpawnRunAs.FailedChangeRunsNothingChild");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    removechilddir(r);
}

}  // namespace
