// Runs of the Oracle tools (sqlplus, srvctl) and the small queries built on
// them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "common/containers/assoc.h"
#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "pnclient/arglist.h"
#include "pnclient/pnspawn.h"
#include "pnclient/pnspawnpipe.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

// Writes all of `text` to a pipe. A reader that has gone away gives false,
// not a SIGPIPE for the whole process: the signal is held on this thread
// for the write and a pending one is taken back.
bool write_to_pipe(int fd, const ustring& text) {
    // SIGPIPE is blocked only on the calling thread, so other threads keep their signal handling;
    // `before` holds the old mask so that it can be put back exactly at the end.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const char* at = text.tostr();
    size_t left = static_cast<size_t>(text.bytelength());
    bool ok = true;
    while (left > 0) {
        const ssize_t wrote = write(fd, at, left);
        // An interrupted write has written nothing, so it is retried from the same place.
        if (wrote < 0 && errno == EINTR) continue;
        // A write of zero bytes also counts as a failure, so the loop cannot spin on a descriptor
        // that takes nothing.
        if (wrote <= 0) {
            ok = false;
            break;
        }
        at += wrote;
        left -= static_cast<size_t>(wrote);
    }
    // With SIGPIPE blocked, a write to a pipe whose reader is gone fails with EPIPE and leaves the
    // signal pending on this thread; taking it here with a zero time-out stops it from being
    // delivered once the old mask is restored.
    if (!ok && errno == EPIPE) {
        const timespec none = {0, 0};
        // Each call takes one pending SIGPIPE; when none is pending it returns at once and the
        // loop ends.
        while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

// Sets the variable to -1 after closing, so a second call on it does nothing; run_sql_command
// relies on this when it closes stdin at its end.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// How long a tool may run: five times the sub-process time-out, and at
// least that of one second.
unsigned long tool_limit_ms() {
    // A zero or negative setting counts as one second: e.g. 30 gives 150 000 ms and 0 gives 5 000
    // ms.
    const long secs = runflags.subprocesstimeoutsecs > 0 ? runflags.subprocesstimeoutsecs : 1;
    return static_cast<unsigned long>(secs) * 5000UL;
}

// Each script connects as sysdba, runs one select and ends with quit, so sqlplus exits on its own
// even though its input pipe is still open.
const char instance_sql[] = "connect / as sysdba;\n select instance_name from v$instance;\n quit;\n";
const char unique_name_sql[] = "connect / as sysdba;\n select db_unique_name from v$database;\n quit;\n";
const char status_sql[] = "connect / as sysdba;\n select status from v$instance;\n quit;\n";

// Runs "sqlplus /nolog" on `sql`: true with its output, false (logged
// behind `name`) when the run failed or printed nothing.
bool sqlplus_query(const char* name, const char* sql, ustring& output) {
    ustring tool("sqlplus");
    stringlist args;
    args.push_back(tool);
    args.push_back(ustring("/nolog"));
    ustring input(sql);
    Out->msg(output::SEV_DEBUG, "%s The sqlplusin is: %s", name, sql);
    const int rc = pnoracle_util::run_sql_command(ustring(""), tool, args, input, output);
    if (rc != 0) {
        Out->msg(output::SEV_DEBUG, "%s   The sqlplus command failed with return code '%d'. Exiting.", name, rc);
        return false;
    }
    if (output.isempty()) {
        Out->msg(output::SEV_DEBUG, "%s   The sqlplus command returned no output. Exiting.", name);
        return false;
    }
    return true;
}

// `header` is the column name sqlplus prints above the value; `found` is a log format with one %s,
// filled with the value read. `value` is set only on success.
bool one_column_query(const char* name, const char* sql, const char* header, const char* found, ustring& value) {
    ustring output;
    if (!sqlplus_query(name, sql, output)) return false;
    Out->msg(output::SEV_DEBUG, "%s The sqlplus command output is:\n%s", name, output.tostr());
    if (!pnoracle_util::column_value(output, ustring(header), value)) {
        Out->msg(output::SEV_DEBUG,
                 "%s   The Oracle column name %s could not be found in the sqlplus output. Exiting.", name, header);
        return false;
    }
    Out->msg(output::SEV_DEBUG, found, value.tostr());
    return true;
}

}  // namespace

// Returns 0 with the tool's standard output in `output`, or -1 with `output` empty. The tool's own
// exit status is not returned, and its standard error is read but dropped.
int pnoracle_util::run_sql_command(const ustring& sid, ustring& tool, stringlist& args, ustring& input,
                                   ustring& output) {
    output = ustring("");
    const ustring exe = runflags.orahome / ustring("bin") / tool;
    const char* inherited = getenv("LD_LIBRARY_PATH");
    // Oracle's lib directory goes before any inherited search path; with none inherited, the value
    // ends in a bare colon, e.g. "<home>/lib:".
    const ustring libpath = (runflags.orahome / ustring("lib")) + ":" + ustring(inherited != nullptr ? inherited : "");
    assoc env;
    env.enter(ustring("LD_LIBRARY_PATH"), libpath);
    env.enter(ustring("ORACLE_HOME"), runflags.orahome);
    if (!sid.isempty()) env.enter(ustring("ORACLE_SID"), sid);

    // The child's standard input is its own: the input pipe, or /dev/null.
    // The process's descriptor 0 is never touched, so other threads'
    // children cannot inherit a borrowed one.
    const bool feeding = !input.isempty();
    unsigned long flags = pnspawn::flags_create_pipe_stdout | pnspawn::flags_create_pipe_stderr |
                          pnspawn::flags_stdio_no_inherit;
    // Slots for the child's stdin, stdout and stderr; spawn fills the ones it creates pipes for,
    // and -1 marks a slot that holds nothing.
    int fds[3] = {-1, -1, -1};
    if (feeding) {
        flags |= pnspawn::flags_create_pipe_stdin;
    } else {
        flags |= pnspawn::flags_use_stdin | pnspawn::flags_autoclose_use_fds;
        fds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fds[0] < 0) {
            Out->msg(output::SEV_ERR, "Unable to execute sqlplus, spawn failed with %s",
                     platerror(platerror::use_given, errno).description().tostr());
            return -1;
        }
    }
    pnspawn child(upath(exe, upath::kind_unix), arglist(args), upath(runflags.vardir, upath::kind_unix), nullptr,
                  flags);
    Out->msg(output::SEV_INFO, "sqlplus cmd:%s var:%s LD_LIBRARY_PATH=%s", exe.tostr(), runflags.vardir.tostr(),
             libpath.tostr());
    change_spawnuser(&child, runflags.storageapp_username);
    const int started = child.spawn(env, pnspawn::env_add_to_env_with_overwrite, fds, pnspawn::priority::background,
                                    false);
    if (started != 0) {
        if (!feeding) close_fd(fds[0]);
        Out->msg(output::SEV_ERR, "Unable to execute sqlplus, spawn failed with %s",
                 platerror(platerror::use_given, started).description().tostr());
        return -1;
    }

    int result = 0;
    bool collect = true;
    if (feeding) {
        // Spawn should have given the write end of the stdin pipe; without it the child is stopped
        // and nothing is collected.
        if (fds[0] < 0) {
            Out->msg(output::SEV_ERR, "Unable to execute sqlplus, unexpected negative file descriptor.");
            result = -1;
            collect = false;
            child.kill(true);
        } else if (!write_to_pipe(fds[0], input)) {
            result = -1;
            collect = false;
            child.kill(true);
        }
    }
    // The readers drain both pipes while the child runs, so a chatty tool
    // never blocks on a full pipe.
    pnspawnpipe* out = nullptr;
    pnspawnpipe* err = nullptr;
    if (collect) {
        // Each reader takes over its descriptor and reads it until end of file.
        out = new pnspawnpipe(fds[1], ustring("stdout"), true, false);
        err = new pnspawnpipe(fds[2], ustring("stderr"), true, false);
        fds[1] = fds[2] = -1;  // the readers own them now
    } else {
        close_fd(fds[1]);
        close_fd(fds[2]);
    }

    debug::msg("pnspawn::run_and_wait calling wait");
    int error_num = 0;
    // Waits at most tool_limit_ms(); a return of -1 with error_num -2 is the time-out case.
    int waited = child.wait(error_num, tool_limit_ms());
    if (waited == -1 && error_num == -2) {
        Out->msg(output::SEV_ERR, "%s did not end within %lu seconds and was stopped", tool.tostr(),
                 tool_limit_ms() / 1000);
        child.kill(true);
        waited = child.wait(error_num, 0);
        result = -1;
    }
    debug::msg("pnspawn::run_and_wait back from wait error_num:%d wait_error:%d", error_num, waited);
    if (out != nullptr) {
        // The readers are waited for before their data is taken; only stdout is kept, and only
        // when nothing failed.
        out->wait();
        err->wait();
        if (result == 0) out->data.getdata(output);
        delete out;
        delete err;
    }
    // Closes the stdin pipe's write end or the /dev/null descriptor; either may already be -1.
    close_fd(fds[0]);
    return result;
}

// sqlplus prints a dashed underline between a column name and its value, so the line two below the
// first exact match of `header` is taken and trimmed: "INSTANCE_NAME", "-------", "orcl" gives
// "orcl". A header too near the end or a blank value gives false, and later matches are not tried.
bool pnoracle_util::column_value(const ustring& output, const ustring& header, ustring& value) {
    const stringlist lines = output.split('\n', true, false);
    for (int i = 0; i < lines.size(); ++i) {
        if (!(lines[static_cast<size_t>(i)] == header)) continue;
        if (i + 2 >= lines.size()) return false;
        const ustring found = strip_whitespace(lines[static_cast<size_t>(i) + 2]);
        if (found.isempty()) return false;
        value = found;
        return true;
    }
    return false;
}

// STARTED, the v$instance status of an instance that is not mounted, is tested first and becomes
// NOMOUNT. Anything else, error text included, gives ERROR.
ustring pnoracle_util::state_from_status(const ustring& output) {
    if (output.hasString(ustring("STARTED"))) return ustring("NOMOUNT");
    if (output.hasString(ustring("MOUNTED"))) return ustring("MOUNTED");
    if (output.hasString(ustring("OPEN"))) return ustring("OPEN");
    return ustring("ERROR");
}

bool pnoracle_util::get_instance_name(ustring& name) {
    return one_column_query("pnoracle_util::get_instance_name", instance_sql, "INSTANCE_NAME", "Instance name is %s",
                            name);
}

bool pnoracle_util::get_database_unique_name(ustring& name) {
    return one_column_query("pnoracle_util::get_database_unique_name", unique_name_sql, "DB_UNIQUE_NAME",
                            "Database unique name is %s", name);
}

// True whenever sqlplus printed something, even when the state read is ERROR; false only when the
// query itself failed.
bool pnoracle_util::get_database_status(ustring& state) {
    ustring output;
    if (!sqlplus_query("pnoracle_util::get_database_status", status_sql, output)) return false;
    state = state_from_status(output);
    return true;
}
