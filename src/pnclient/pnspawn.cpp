/*
 * Starts one child process per object with fork and execve, then waits for it, signals it or
 * changes its priority. spawn() builds every text the child needs (argument vector, environment,
 * resolved path, group list, pipe descriptors) into a childplan before the fork. runchild() then
 * applies that plan in a fixed order: standard streams, nice, groups and group, user, directory,
 * signal mask, exec. A close-on-exec pipe carries a failed exec's errno back to spawn(), which
 * then reaps the child and closes the caller's pipe ends. wait() marks the child reaped so kill()
 * stops signalling its id; run_and_wait() and run_and_wait_nopipes() chain spawn(), wait() and, on
 * a time-out, kill() and a blocking wait.
 */
#include "pnclient/pnspawn.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/app/runstage.h"
#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/threads/threadbase.h"
#include "pnclient/pnspawnpipe.h"

// The process environment, copied by buildenv() and passed unchanged to execve() when the parent's
// environment is used.
extern char** environ;

namespace {

// Trace word and bit of the spawner's trace lines.
constexpr int traceword = 1;
constexpr int tracebit = 0x20000;

// Read on every call, so trace output follows the debug flags as they change at run time.
bool tracing() { return (debug::xflag[traceword] & tracebit) != 0; }

// Atomic because set_wait_poll_ms() may change it while another thread's wait() reads it; each
// wait() loads it once and keeps that interval for the whole loop.
std::atomic<unsigned int> wait_poll_ms{1000};

// The argument vector's slots, its terminating null included.
constexpr int maxslots = 1024;

// The child's exit status when it cannot become what it was asked to be or
// cannot exec.
constexpr int child_failed = 127;

// Indexed by descriptor number 0..2; used in the pipe messages and as the names of
// run_and_wait()'s reader threads.
const char* const stdnames[3] = {"stdin", "stdout", "stderr"};

const char* errtext(int e) { return strerror(e); }

// ---- the child, between fork and exec: async-signal-safe calls only --------

void childwrite(const char* text) {
    // Loops because write() may take only part of the text; it retries after EINTR and gives up
    // quietly on any other error or a zero-byte write, since the child has nowhere else to report.
    size_t n = strlen(text);
    while (n > 0) {
        const ssize_t w = write(2, text, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// "<what> failed with errno <e>" on standard error.
void childcomplain(const char* what, int e) {
    // Builds the decimal digits right to left without printf, which is not async-signal-safe;
    // errno 13 gives "1" at digits[14] and "3" at digits[13], and i ends at 13.
    char digits[16];
    int i = sizeof digits - 1;
    digits[i] = '\0';
    // A negative value prints as 0; the loop also stops before the first byte, so the text always
    // keeps its terminating null.
    unsigned v = e < 0 ? 0u : static_cast<unsigned>(e);
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && i > 0);
    childwrite(what);
    childwrite(" failed with errno ");
    childwrite(digits + i);
    childwrite("\n");
}

// Puts `fd` on `target`; a descriptor already there stays, inheritable.
void childmove(int fd, int target) {
    // dup2() onto the same number would do nothing, so the close-on-exec bit set under
    // flags_stdio_no_inherit is cleared here instead; otherwise the standard stream would close at
    // exec.
    if (fd == target) {
        fcntl(fd, F_SETFD, 0);
        return;
    }
    // The duplicate made by dup2() never has close-on-exec set, so the stream survives the exec
    // even when the pipe ends were marked close-on-exec.
    dup2(fd, target);
    close(fd);
}

// Everything the child needs, made before the fork.
struct childplan {
    // One pipe per standard stream as pipe() fills it, [read end, write end], -1 for none; a
    // created pipe takes precedence over a use descriptor for the same stream.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Caller descriptors to become standard input, output and error; -1 leaves the inherited
    // stream as it is.
    int usefds[3] = {-1, -1, -1};
    int nice_incr = 0;
    // Set only when a run-as group is known; then the supplementary groups and the group id are
    // both changed, groups first.
    bool setgroups = false;
    std::vector<gid_t> groups;
    // The value -1 means unchanged; only setgroups decides whether gid is applied.
    gid_t gid = static_cast<gid_t>(-1);
    uid_t uid = static_cast<uid_t>(-1);
    const char* dir = nullptr;
    bool resetmask = false;
    // Points into strings owned by spawn(); the plan must not outlive that call.
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int errpipe = -1;  // write end, close-on-exec
};

// Never returns: it either execs or ends with _exit(), so no destructors or atexit handlers of the
// parent's copy run in the child.
[[noreturn]] void runchild(const childplan& p) {
    // Standard input, output and error, in that order.
    for (int i = 0; i < 3; ++i) {
        if (p.pipes[i][0] >= 0) {
            // The child's end: the read end of standard input, the write end
            // of the others.
            const int mine = i == 0 ? p.pipes[i][0] : p.pipes[i][1];
            const int theirs = i == 0 ? p.pipes[i][1] : p.pipes[i][0];
            // The child closes the parent's end; a copy kept open here would hold a pipe open, so
            // the parent would never see end-of-file on output or the child on input.
            close(theirs);
            childmove(mine, i);
        } else if (p.usefds[i] >= 0) {
            childmove(p.usefds[i], i);
        }
    }
    if (p.nice_incr != 0) {
        // nice() may legitimately return -1 as the new nice value, so errno is cleared first and
        // only a set errno counts as failure; failure only complains and the child still runs, for
        // example when -10 for high priority is refused to an unprivileged user.
        errno = 0;
        if (nice(p.nice_incr) == -1 && errno != 0) childcomplain("pnspawn::spawn() nice()", errno);
    }
    // Raw calls: they change this thread alone, which after the fork is the
    // whole process, and take no lock.
    if (p.setgroups) {
        // Groups, then group, then user: once the user id is dropped the process may no longer
        // change its groups. The group list is whatever spawn() computed with getgrouplist().
        if (syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0) {
            childcomplain("pnspawn::spawn() initgroups()", errno);
            _exit(child_failed);
        }
        if (syscall(SYS_setgid, p.gid) != 0) {
            childcomplain("pnspawn::spawn() setgid()", errno);
            _exit(child_failed);
        }
    }
    if (p.uid != static_cast<uid_t>(-1)) {
        if (syscall(SYS_setuid, p.uid) != 0) {
            childcomplain("pnspawn::spawn() setuid()", errno);
            _exit(child_failed);
        }
        // Checks both real and effective ids, so a setuid() that succeeded yet left either id
        // different still ends the child with 127 before the program runs.
        if (getuid() != p.uid || geteuid() != p.uid) {
            childwrite("pnspawn::spawn() still runs as another user after setuid()\n");
            _exit(child_failed);
        }
    }
    // Runs after the user change, so the directory must be reachable by the run-as user; a failed
    // chdir() only complains and the program starts in the inherited directory.
    if (p.dir != nullptr && chdir(p.dir) != 0) childcomplain("pnspawn::spawn() chdir()", errno);
    if (p.resetmask) {
        sigset_t none;
        sigemptyset(&none);
        // Only with flags_reset_signal_mask; the mask otherwise passes through the exec unchanged
        // from the forking thread.
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    execve(p.path, p.argv, p.envp);
    // execve() returns only on failure, so errno here is the exec's error; it is saved before
    // write() may change it.
    const int e = errno;
    if (p.errpipe >= 0) {
        ssize_t w;
        do {
            w = write(p.errpipe, &e, sizeof e);
        } while (w < 0 && errno == EINTR);
    }
    // Also the exit status when the errno pipe could not be made, which is then the only sign of a
    // failed exec.
    _exit(child_failed);
}

// ---- the parent's preparations ------------------------------------------------

// The variable name of an environment entry: the text before the first
// "=" behind its first byte.
std::string envname(const std::string& entry) {
    // Searching from index 1 keeps a leading "=" in the name: "=C:=x" gives "=C:", "A=b=c" gives
    // "A", and an entry without "=" is its own name.
    const size_t eq = entry.find('=', 1);
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// The child's environment. False when some variable could not be set (an
// empty name or one with "="): those are left out.
bool buildenv(const assoc& env_assoc, pnspawn::envinherit how, std::vector<std::string>& env) {
    // The parent's variables are copied unless the environment is replaced; with
    // env_use_parent_env nothing else is added and the result is always true.
    env.clear();
    if (how != pnspawn::env_replace_env) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    }
    if (how == pnspawn::env_use_parent_env) return true;
    bool allset = true;
    const ortle::vector<ustring> keys = env_assoc.keys();
    for (const ustring& k : keys) {
        const ustring v = env_assoc.lookup(k);
        // A key and value both empty are skipped without counting as failure; an empty key with a
        // value makes the result false.
        if (k.isempty() && v.isempty()) continue;
        const std::string name(k.tostr(), static_cast<size_t>(k.bytelength()));
        // A name that is empty or holds "=" or a null byte could not round-trip through
        // "name=value", so it is left out and the result turns false while the other variables are
        // still set.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            allset = false;
            continue;
        }
        const std::string entry = name + "=" + v.tostr();
        bool found = false;
        // Only the first entry with the same name is considered; without overwrite an existing
        // variable keeps its value and no second entry is added.
        for (std::string& old : env) {
            if (envname(old) != name) continue;
            found = true;
            if (how != pnspawn::env_add_to_env_without_overwrite) old = entry;
            break;
        }
        if (!found) env.push_back(entry);
    }
    return allset;
}

// The program a path without "/" names, looked up in the PATH of the
// child's environment, as execvp would; the name itself when none is found.
std::string findinpath(const std::string& name, const std::vector<std::string>& env) {
    // Names holding "/" are used as given, like execvp(); without a PATH entry the search list is
    // "/bin:/usr/bin".
    if (name.empty() || name.find('/') != std::string::npos) return name;
    std::string path = "/bin:/usr/bin";
    for (const std::string& e : env) {
        // The last PATH entry wins when the environment holds more than one.
        if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    }
    size_t from = 0;
    for (;;) {
        const size_t colon = path.find(':', from);
        std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        // An empty element means the current directory: with PATH "/a::/b" and name "x" the
        // candidates are "/a/x", "./x", "/b/x", and the first executable one is returned.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        // When no candidate is executable the bare name goes to execve(), whose failure then comes
        // back through the errno pipe.
        if (colon == std::string::npos) return name;
        from = colon + 1;
    }
}

void closeonexec(int fd) {
    // Reads the existing bits first so setting close-on-exec keeps any other descriptor flags;
    // failures are logged and the descriptor is left as it was.
    const int bits = fcntl(fd, F_GETFD);
    if (bits < 0) {
        debug::error("pnspawn::closeonexec failed to get bits for file %d, %s", fd, errtext(errno));
        return;
    }
    if (fcntl(fd, F_SETFD, bits | FD_CLOEXEC) < 0)
        debug::error("pnspawn::closeonexec failed to set close-on-exec bit for file %d, %s", fd, errtext(errno));
}

void closepipes(childplan& p) {
    // Leaves every slot at -1 afterwards, so a later pass over the plan sees no pipes.
    for (auto& pipe : p.pipes) {
        for (int& fd : pipe) {
            if (fd > 0) close(fd);
            fd = -1;
        }
    }
}

}  // namespace

// ---- construction ---------------------------------------------------------------

pnspawn::pnspawn(const upath& executable_path_, const arglist& command_line_args_,
                 const upath& execution_directory_, output* logoutp_, unsigned long flags_)
    : executable_path(executable_path_),
      command_line_args(command_line_args_),
      execution_directory(execution_directory_),
      logoutp(logoutp_),
      flags(flags_),
      proc_id(-1),
      runas_uid(static_cast<uid_t>(-1)),
      runas_gid(static_cast<gid_t>(-1)),
      is_runas_valid(true),
      reaped(false) {
    // Both paths are rendered with "/" separators for the trace.
    if (tracing())
        debug::msg("pnspawn::pnspawn 2 executable_path:%s execution_directory:%s",
                   executable_path.image(ustring("/")).tostr(), execution_directory.image(ustring("/")).tostr());
}

// Takes over an existing process id; the paths, arguments and directory stay default, so spawn()
// from this object would only report the process as already running.
pnspawn::pnspawn(process_id procid, process_t proct)
    : logoutp(nullptr),
      flags(0),
      proc_id(procid),
      runas_uid(static_cast<uid_t>(-1)),
      runas_gid(static_cast<gid_t>(-1)),
      is_runas_valid(true),
      reaped(false) {
    (void)proct;
}

// Only forgets the id; the child keeps running and is not reaped.
pnspawn::~pnspawn() { proc_id = -1; }

void pnspawn::set_credentials(const ustring& domain_, const ustring& username_, const ustring& password_) {
    domain = domain_;
    username = username_;
    password = password_;
}

void pnspawn::append_args(const arglist& other_args) { command_line_args.append_list(other_args); }

void pnspawn::prepend_args(const arglist& other_args) { command_line_args.prepend_list(other_args, true); }

// ---- run-as lookup -----------------------------------------------------------------

bool pnspawn::user_as(const ustring& user, runas_option opt) {
    // Any failure here sets is_runas_valid false, and nothing sets it true again, so spawn()
    // refuses from then on.
    if (user.isempty()) {
        is_runas_valid = false;
        return false;
    }
    errno = 0;
    // sysconf() returning -1 without setting errno means no fixed limit, so 4096 bytes are tried;
    // -1 with errno, or 0, is a failure.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 0 && errno == 0) {
        size = 4096;
        debug::msg("pnspawn::user_as: _SC_GETPW_R_SIZE_MAX undefined, setting to %d", static_cast<int>(size));
    } else if (size <= 0) {
        debug::msg("pnspawn::user_as() sysconf() failed with '%s'", errtext(errno));
        is_runas_valid = false;
        return false;
    }
    fileref buf;
    buf.initmemnoerr(static_cast<int>(size));
    if (buf.start() == nullptr) {
        is_runas_valid = false;
        return false;
    }
    passwd pw{};
    passwd* found = nullptr;
    // getpwnam_r() reports its error in its return value, not errno; a zero result with found null
    // means no such user.
    const int rc = getpwnam_r(user.tostr(), &pw, const_cast<char*>(buf.start()), static_cast<size_t>(size), &found);
    if (rc != 0) {
        debug::msg("pnspawn::user_as() getpwnam*() failed with '%s'", errtext(rc));
        is_runas_valid = false;
        return false;
    }
    if (found == nullptr) {
        is_runas_valid = false;
        return false;
    }
    // The group id and name are taken unless only the user is wanted; the name is what spawn()
    // later uses to look up supplementary groups.
    if (opt != runas_user_only) {
        runas_gid = pw.pw_gid;
        runas_user = ustring(pw.pw_name);
    }
    if (opt != runas_group_only) runas_uid = pw.pw_uid;
    return true;
}

// ---- spawning ----------------------------------------------------------------------

int pnspawn::spawn(int* fdsp, priority run_priority, bool is_absolute_path) {
    // Delegates with an empty set of variables and the parent's environment.
    assoc none;
    return spawn(none, env_use_parent_env, fdsp, run_priority, is_absolute_path);
}

int pnspawn::spawn(const assoc& env_assoc, envinherit env_inheritance, int* fdsp, priority run_priority,
                   bool is_absolute_path) {
    const bool trace = tracing();
    debug::msg("pnspawn::spawn command_line_args:%s priority %s", command_line_args.image(' ', true).tostr(),
               image(run_priority).tostr());
    // A second call while a child is known starts nothing and reports success.
    if (proc_id != -1) {
        debug::msg("pnspawn::spawn proc_id %d already running", proc_id);
        return 0;
    }
    // Refused before anything is made, so the caller has nothing to close.
    if (!is_runas_valid) {
        if (logoutp != nullptr) logoutp->msg(SEV_ERR, "Plugin process coud not be started as given user");
        return -1;
    }

    // The argument vector: the path image stands for argument 0.
    const ustring pathimage = executable_path.image(ustring("/"));
    std::vector<std::string> argtexts;
    argtexts.emplace_back(pathimage.tostr());
    if (trace) debug::msg("pnspawn::spawn executable_path '%s'", pathimage.tostr());
    // A path holding a space is shown as "arg0" in the logged command line; the argument vector
    // still uses the full path.
    ustring shown = pathimage.contains(ustring(" "), 0) >= 0 ? ustring("arg0") : pathimage;
    // Starts at 1 because argument 0 of the arglist is replaced by the path image.
    for (unsigned int i = 1; i < command_line_args.size(); ++i) {
        const ustring masked = command_line_args.get(static_cast<int>(i), true);
        // At most 1023 texts fit, so the 1024 slots hold them plus the terminating null; each
        // further argument is reported and dropped while the rest still run.
        if (static_cast<int>(argtexts.size()) >= maxslots - 1) {
            if (Out != nullptr)
                Out->msg(SEV_ERR, "<6629>Too many arguments in commandline, unable to add \"%s\"", masked.tostr());
            continue;
        }
        if (trace)
            debug::msg("pnspawn::spawn execargs[%d] '%s' (arg%d)", static_cast<int>(argtexts.size()), masked.tostr(),
                       static_cast<int>(i));
        const ustring& arg = command_line_args[static_cast<int>(i)];
        // Built with the byte length rather than up to the first null, so the argument text is
        // copied with all its bytes.
        argtexts.emplace_back(arg.tostr(), static_cast<size_t>(arg.bytelength()));
        shown += ' ';
        shown += masked;
    }
    debug::msg("pnspawn::spawn new command line '%s'", shown.tostr());
    std::vector<char*> argv;
    // The pointers point into argtexts' strings, so argtexts must not change or be destroyed until
    // the fork has happened.
    for (std::string& a : argtexts) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The environment.
    std::vector<std::string> envtexts;
    std::vector<char*> envv;
    char* const* envp = environ;
    // The environment is also built when a PATH lookup is needed, so findinpath() sees the child's
    // PATH even when the parent's environment is passed unchanged.
    if (env_inheritance != env_use_parent_env || is_absolute_path) {
        if (!buildenv(env_assoc, env_inheritance, envtexts) && Out != nullptr)
            Out->msg(SEV_WARN, "<7826>Unable to set one or more variables in environment");
    }
    if (env_inheritance != env_use_parent_env) {
        for (std::string& e : envtexts) envv.push_back(&e[0]);
        envv.push_back(nullptr);
        envp = envv.data();
    }
    // With a lookup, a bare name such as "ls" becomes the first executable match in the child's
    // PATH; exepath must stay alive until the fork.
    const std::string exepath = is_absolute_path ? findinpath(argtexts[0], envtexts) : argtexts[0];

    childplan plan;
    plan.path = exepath.c_str();
    plan.argv = argv.data();
    plan.envp = envp;
    plan.nice_incr = convert_priority(run_priority);
    plan.resetmask = (flags & flags_reset_signal_mask) != 0;
    const std::string dirimage = execution_directory.image(ustring("/")).tostr();
    // An empty directory image means no chdir(): the child keeps the parent's working directory.
    if (!dirimage.empty()) plan.dir = dirimage.c_str();
    if (runas_gid != static_cast<gid_t>(-1)) {
        plan.setgroups = true;
        plan.gid = runas_gid;
        if (runas_user.isempty()) {
            plan.groups.push_back(runas_gid);
        } else {
            // getgrouplist() returns -1 when the array is too small and sets got to the number
            // needed; with 40 groups the first pass of 32 fails with got 40, the second of 40
            // succeeds.
            int n = 32;
            for (;;) {
                plan.groups.resize(static_cast<size_t>(n));
                int got = n;
                if (getgrouplist(runas_user.tostr(), runas_gid, plan.groups.data(), &got) >= 0) {
                    plan.groups.resize(static_cast<size_t>(got));
                    break;
                }
                // Doubles when the needed count is not reported larger, so the loop still grows.
                n = got > n ? got : n * 2;
            }
        }
    }
    plan.uid = runas_uid;

    // The pipes and the caller's descriptors.
    if (fdsp != nullptr) {
        static const unsigned long createbits[3] = {flags_create_pipe_stdin, flags_create_pipe_stdout,
                                                    flags_create_pipe_stderr};
        static const unsigned long usebits[3] = {flags_use_stdin, flags_use_stdout, flags_use_stderr};
        for (int i = 0; i < 3; ++i) {
            if ((flags & createbits[i]) != 0) {
                // A failed pipe is not fatal: its create bit is cleared from flags for good and
                // the stream falls back to the use descriptor or the inherited one.
                if (pipe(plan.pipes[i]) != 0) {
                    debug::error("pnspawn::create_stdio_pipe() %s pipe creation failed with %s", stdnames[i],
                                 errtext(errno));
                    flags &= ~createbits[i];
                    plan.pipes[i][0] = plan.pipes[i][1] = -1;
                    if (Out != nullptr) Out->msg(SEV_WARN, "<9923>Failed to create %s pipe", stdnames[i]);
                } else {
                    if ((flags & flags_stdio_no_inherit) != 0) {
                        closeonexec(plan.pipes[i][0]);
                        closeonexec(plan.pipes[i][1]);
                    }
                    // A pipe and a caller descriptor for the same stream cannot both be used; the
                    // pipe wins and the use bit is cleared from flags.
                    if ((flags & usebits[i]) != 0) {
                        debug::error("pnspawn::create_stdio_pipe() %s pipe creation & descriptor usage both requested",
                                     stdnames[i]);
                        flags &= ~usebits[i];
                    }
                }
            }
            // A use bit with a negative descriptor leaves the stream inherited.
            if ((flags & usebits[i]) != 0 && fdsp[i] >= 0) plan.usefds[i] = fdsp[i];
        }
        if (trace) {
            debug::msg("Pipes allocated %d/%d %d/%d %d/%d", plan.pipes[0][0], plan.pipes[0][1], plan.pipes[1][0],
                       plan.pipes[1][1], plan.pipes[2][0], plan.pipes[2][1]);
            debug::msg("File descriptors %d %d %d", fdsp[0], fdsp[1], fdsp[2]);
        }
    }

    // A close-on-exec pipe that carries the exec's errno back.
    int errpipe[2] = {-1, -1};
    // Without the pipe the spawn still goes ahead, but a failed exec then shows up only as exit
    // status 127.
    if (pipe2(errpipe, O_CLOEXEC) != 0) errpipe[0] = errpipe[1] = -1;
    plan.errpipe = errpipe[1];

    if (trace) debug::msg("pnspawn::spawn() about to fork()");
    const pid_t pid = fork();
    if (pid == 0) {
        // The child drops the read end; its write end closes itself at a successful exec.
        if (errpipe[0] >= 0) close(errpipe[0]);
        runchild(plan);
    }
    // Set before the error check; a failed fork resets it to -1 so a later spawn() may try again.
    proc_id = pid;
    // A failed fork closes every pipe made and returns its errno; the caller's descriptors are
    // left open and unchanged.
    if (pid < 0) {
        const int e = errno;
        proc_id = -1;
        if (logoutp != nullptr) logoutp->msg(SEV_ERR, "Plugin process fork() failed with %s", errtext(e));
        if (errpipe[0] >= 0) close(errpipe[0]);
        if (errpipe[1] >= 0) close(errpipe[1]);
        closepipes(plan);
        if (fdsp != nullptr)
            debug::msg("pnspawn::spawn() fork() %d  %d, %d %d %d", pid, e, fdsp[0], fdsp[1], fdsp[2]);
        else
            debug::msg("pnspawn::spawn() fork() %d  %d", pid, e);
        return e;
    }

    // Did the exec work? The pipe closes on a successful exec; a failed one
    // writes its errno first.
    int execerr = 0;
    // The parent must close its own write end first, or read() below would never see end-of-file
    // after a successful exec and would block.
    if (errpipe[1] >= 0) close(errpipe[1]);
    if (errpipe[0] >= 0) {
        int e = 0;
        ssize_t got;
        do {
            got = read(errpipe[0], &e, sizeof e);
        } while (got < 0 && errno == EINTR);
        // Only a full-size read counts as an exec error; end-of-file (zero bytes) means the exec
        // succeeded.
        if (got == static_cast<ssize_t>(sizeof e)) execerr = e;
        close(errpipe[0]);
    }

    if (fdsp != nullptr) {
        // Closed even when the exec failed, and the caller's copies are set to -1 so they are not
        // closed twice.
        if ((flags & flags_autoclose_use_fds) != 0) {
            for (int i = 0; i < 3; ++i) {
                if (plan.usefds[i] >= 0) {
                    close(plan.usefds[i]);
                    fdsp[i] = -1;
                }
            }
        }
        for (int i = 0; i < 3; ++i) {
            if (plan.pipes[i][0] < 0) continue;
            // The parent keeps the write end of standard input and the read
            // ends of the others.
            fdsp[i] = i == 0 ? plan.pipes[i][1] : plan.pipes[i][0];
            // The parent closes the child's end so the pipe reports end-of-file once the child
            // exits.
            close(i == 0 ? plan.pipes[i][0] : plan.pipes[i][1]);
        }
    }

    if (execerr != 0) {
        int status = 0;
        // Reaps the child that ended with 127 so no zombie remains; EINTR retries, any other error
        // ends the loop.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        proc_id = -1;
        debug::msg("pnspawn::spawn after execve errno:%d %s", execerr, errtext(execerr));
        if (logoutp != nullptr) logoutp->msg(SEV_ERR, "Plugin process exec() failed with %s", errtext(execerr));
        // The pipe ends just handed to the caller are closed again, so a failed exec leaves the
        // caller no pipes.
        if (fdsp != nullptr) {
            for (int i = 0; i < 3; ++i) {
                if (plan.pipes[i][0] < 0) continue;
                close(fdsp[i]);
                fdsp[i] = -1;
            }
        }
        return execerr;
    }
    if (trace) {
        if (fdsp != nullptr)
            debug::msg("pnspawn::spawn() fork() %d  %d, %d %d %d", pid, 0, fdsp[0], fdsp[1], fdsp[2]);
        else
            debug::msg("pnspawn::spawn() fork() %d  %d", pid, 0);
    }
    return 0;
}

// ---- waiting and signalling -------------------------------------------------------

int pnspawn::wait(int& error_num, unsigned long timeout_ms) {
    const bool trace = tracing();
    error_num = 0;
    if (trace) debug::msg("pnspawn::wait(%lu) for procid %d", timeout_ms, proc_id);
    // No child: -1 with error_num 0.
    if (proc_id == -1) return -1;

    int status = 0;
    pid_t ret;
    if (timeout_ms == 0) {
        do {
            errno = 0;
            ret = waitpid(proc_id, &status, 0);
        } while (ret < 0 && errno == EINTR);
    } else {
        // Only whole seconds count: 2500 ms gives a 2000 ms limit, and anything below 1000 ms
        // gives 0, so a child still running at the first poll times out at once.
        const unsigned long limit_ms = timeout_ms / 1000 * 1000;
        const unsigned long poll_ms = wait_poll_ms.load();
        unsigned long slept_ms = 0;
        for (;;) {
            errno = 0;
            // WNOHANG returns 0 while the child runs, its id when reaped, and -1 on error; EINTR
            // retries without sleeping or counting time.
            ret = waitpid(proc_id, &status, WNOHANG);
            if (ret < 0 && errno == EINTR) continue;
            if (ret != 0) break;
            if (slept_ms >= limit_ms) {
                error_num = -2;
                return -1;
            }
            // Gives up with error_num 0 once the application no longer may run, leaving the child
            // unreaped.
            if (!uapp::staging()->canRun(RSTAGE_RUNNING)) return -1;
            threadbase::threadsleep(static_cast<unsigned>(poll_ms));
            slept_ms += poll_ms;
        }
    }
    error_num = ret == proc_id ? 0 : errno;
    // Once reaped the id may be reused by another process, so kill() must stop using it.
    if (ret == proc_id) reaped = true;
    if (trace || error_num != 0)
        debug::msg("pnspawn::wait(%d) = %d, ret = %d, wife = %d, westat = %d, wsig = %d, termsig %d, error_num %d",
                   proc_id, ret, status, WIFEXITED(status) ? 1 : 0, WEXITSTATUS(status), WIFSIGNALED(status) ? 1 : 0,
                   WTERMSIG(status), error_num);
    if (logoutp != nullptr && ret == proc_id) {
        if (WIFSIGNALED(status))
            logoutp->msg(SEV_INFO, "Plugin process %d exited with signal %d (0x%x); wait %d, %s", proc_id,
                         WTERMSIG(status), status, ret, errtext(error_num));
        else if (WIFSTOPPED(status))
            logoutp->msg(SEV_INFO, "Plugin process %d wait finished (0x%x); wait %d, %s", proc_id, status, ret,
                         errtext(error_num));
        else
            logoutp->msg(SEV_DEBUG, "Plugin process %d exited with '%s' %d (0x%x); wait %d, %s", proc_id,
                         errtext(WEXITSTATUS(status)), WEXITSTATUS(status), status, ret, errtext(error_num));
    }
    if (trace) debug::msg("pnspawn::wait wait_ret:%d proc_id:%d", ret, proc_id);
    if (ret == proc_id) {
        if (trace || error_num != 0) debug::msg("pnspawn::wait setting error_num from %d to 0", error_num);
        error_num = 0;
        // A signal is returned above 0xFFFF so it cannot be mistaken for an exit code: SIGKILL (9)
        // gives 65545.
        if (WIFSIGNALED(status)) return WTERMSIG(status) + 0x10000;
        return WEXITSTATUS(status);
    }
    if (Out != nullptr) Out->msg(SEV_ERR, "<5720>Unable to wait for plugin process %d %s", proc_id, errtext(errno));
    // The wait failed; errno is returned, or EXIT_CRASHED when errno is zero.
    error_num = errno != 0 ? errno : EXIT_CRASHED;
    return error_num;
}

// Returns the old interval; 0 is raised to 1 so the polling loop always sleeps.
unsigned int pnspawn::set_wait_poll_ms(unsigned int ms) { return wait_poll_ms.exchange(ms < 1 ? 1 : ms); }

int pnspawn::kill(bool sure_kill) {
    const int sig = sure_kill ? SIGKILL : SIGTERM;
    debug::msg("pnspawn::kill(%d, %d)", proc_id, sig);
    // Below 2 covers -1 (no child), 0 and 1, where kill() would reach the process group, every
    // process or init.
    if (proc_id < 2 || reaped) return -1;
    if (Out != nullptr) Out->msg(SEV_INFO, "<5721>Issuing system call ::kill(%d, %d)", proc_id, sig);
    if (::kill(proc_id, sig) != 0) {
        const int e = errno;
        debug::msg("pnspawn::kill failed with %s", errtext(e));
        return e;
    }
    return 0;
}

int pnspawn::change_priority(priority pri) const {
    const int r = setpriority(PRIO_PROCESS, static_cast<id_t>(proc_id), convert_priority(pri));
    if (r < 0 && Out != nullptr)
        Out->msg(SEV_ERR, "<5592>pnspawn::change_priority(%d) process %d received %s", static_cast<int>(pri), proc_id,
                 errtext(errno));
    return r;
}

// ---- priorities ----------------------------------------------------------------------

int pnspawn::convert_priority(priority pri) {
    // The nice increment: positive lowers the child's priority, negative raises it and needs
    // privilege in the child.
    switch (pri) {
        case priority::background:
            return 10;
        case priority::high:
            return -10;
        case priority::normal:
            break;
    }
    return 0;
}

ustring pnspawn::image(priority pri) {
    switch (pri) {
        case priority::background:
            return ustring("background");
        case priority::high:
            return ustring("high");
        case priority::normal:
            break;
    }
    return ustring("normal");
}

pnspawn::priority pnspawn::enumerate(const ustring& text) {
    if (text == ustring("background")) return priority::background;
    if (text == ustring("high")) return priority::high;
    // Any text other than the two names, the empty text included, gives normal.
    return priority::normal;
}

// ---- running to completion -----------------------------------------------------------

int pnspawn::run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data, fileref& stderr_data,
                          const assoc& env_assoc, const ustring& domain, const ustring& username,
                          const ustring& password, envinherit env_inheritance, const unsigned long& timeout_ms) {
    const bool trace = tracing();
    if (trace)
        debug::msg("pnspawn::run_and_wait exepathname:%s args:%s", exepathname.image(ustring("/")).tostr(),
                   args.image(' ', false).tostr());
    // No output object and no working directory; only standard output and error get pipes, so
    // fds[0] stays -1 and no standard input reader is made.
    pnspawn child(exepathname, args, upath(), nullptr, flags_create_pipe_stdout | flags_create_pipe_stderr);
    child.set_credentials(domain, username, password);
    int fds[3] = {-1, -1, -1};
    // false: the path is used as given, without a PATH lookup.
    const int rc = child.spawn(env_assoc, env_inheritance, fds, priority::background, false);
    if (rc != 0) {
        if (Out != nullptr)
            Out->msg(SEV_WARN, "<6028>Failed to run '%s' %s", exepathname.image(ustring("/")).tostr(),
                     errtext(rc < 0 ? EPERM : rc));
        return 1;
    }
    pnspawnpipe* readers[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        // One reader per pipe, started before wait() so a child filling a pipe cannot block while
        // the parent waits.
        if (fds[i] >= 0) readers[i] = new pnspawnpipe(fds[i], ustring(stdnames[i]), i != 0, false);
    }
    if (trace) debug::msg("pnspawn::run_and_wait calling wait");
    int wait_error = 0;
    int result = child.wait(wait_error, timeout_ms);
    if (trace || result != 0 || wait_error != 0)
        debug::msg("pnspawn::run_and_wait back from wait error_num:%d wait_error:%d", result, wait_error);
    // -1 with -2 is only a time-out; -1 with 0 (application stopping) is returned as it is.
    const bool timedout = result == -1 && wait_error == -2;
    if (timedout) {
        // The time-out bounds the call: the child goes, so its pipes close.
        child.kill(true);
        int e = 0;
        // Reaps the killed child without limit so no zombie remains.
        child.wait(e, 0);
        result = -2;
    }
    // Joins the readers, which end once the child's pipe ends close; only then are their buffers
    // complete.
    for (pnspawnpipe* r : readers) {
        if (r != nullptr) r->wait();
    }
    if (readers[2] != nullptr && readers[2]->data.size() > 0) stderr_data = readers[2]->data;
    if (readers[1] != nullptr && readers[1]->data.size() > 0) stdout_data = readers[1]->data;
    // Deleting a null pointer does nothing, so slots without a reader need no check.
    for (pnspawnpipe* r : readers) delete r;
    return result;
}

int pnspawn::run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data, fileref& stderr_data,
                          const ustring& domain, const ustring& username, const ustring& password,
                          const unsigned long& timeout_ms) {
    // Parent environment, no variables added.
    assoc none;
    return run_and_wait(exepathname, args, stdout_data, stderr_data, none, domain, username, password,
                        env_use_parent_env, timeout_ms);
}

int pnspawn::run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data, fileref& stderr_data,
                          const assoc& env_assoc, envinherit env_inheritance, const unsigned long& timeout_ms) {
    // Credentials empty; they are kept only and do not affect the start.
    return run_and_wait(exepathname, args, stdout_data, stderr_data, env_assoc, ustring(), ustring(), ustring(),
                        env_inheritance, timeout_ms);
}

int pnspawn::run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data,
                          fileref& stderr_data) {
    assoc none;
    // 0 means wait without limit.
    const unsigned long nolimit = 0;
    return run_and_wait(exepathname, args, stdout_data, stderr_data, none, ustring(), ustring(), ustring(),
                        env_use_parent_env, nolimit);
}

int pnspawn::run_and_wait_nopipes(const upath& exepathname, const arglist& args, int secsToWait,
                                  const assoc& env_assoc, envinherit env_inheritance) {
    const bool trace = tracing();
    if (trace)
        debug::msg("pnspawn::run_and_wait_nopipes exepathname:%s args:%s", exepathname.image(ustring("/")).tostr(),
                   args.image(' ', false).tostr());
    pnspawn child(exepathname, args, upath(), nullptr, flags_null);
    const int rc = child.spawn(env_assoc, env_inheritance, nullptr, priority::background, false);
    if (rc != 0) {
        if (Out != nullptr)
            Out->msg(SEV_WARN, "<6028>Failed to run '%s' %s", exepathname.image(ustring("/")).tostr(),
                     errtext(rc < 0 ? EPERM : rc));
        return 1;
    }
    if (trace) debug::msg("pnspawn::run_and_wait calling wait");
    int wait_error = 0;
    // Zero or negative seconds wait without limit; 5 gives 5000 ms.
    const unsigned long timeout_ms = secsToWait > 0 ? static_cast<unsigned long>(secsToWait) * 1000ul : 0ul;
    const int result = child.wait(wait_error, timeout_ms);
    if (trace || result != 0 || wait_error != 0)
        debug::msg("pnspawn::run_and_wait_nopipes back from wait error_num:%d wait_error:%d", result, wait_error);
    if (result == -1 && wait_error == -2) {
        child.kill(true);
        int e = 0;
        // After the kill the child is reaped; the result stays -1 from the timed-out wait.
        child.wait(e, 0);
    }
    return result;
}
