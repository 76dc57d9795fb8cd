/*
 * Runs a named hook script under the client's system directory and decides what the caller does
 * after it. runhook builds a subscript from the arguments and "name=value" clauses, adds the
 * caller's environment, and calls run(). run() looks for the script in sysdir/scripts and then in
 * the scripts directory beside sysdir, checks the file, refuses shell metacharacters, adds the
 * PLENOR_ variables, and spawns it through pnspawn with the clause time-out. exitcode is the state
 * that run, spawn_and_process and action_after_failure share, and it is mapped to none,
 * skip_next_target or exit_this_process. run_command and run_command_nopipes are separate one-call
 * runners: they take a ready arglist and may end the process on failure.
 */
#include "pnclient/subscript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "common/records/direlem.h"

namespace {

// run() refuses the whole invocation when any of these characters appears in the joined command
// text.
const char* const illegal_chars = "|&;<>";

// Variables the loader or a shell reads at start-up: whoever sets them
// chooses code that runs inside the script's process.
const char* const refused_prefix = "LD_";
// These names are compared exactly with strcmp, so case matters; the prefix is compared as a
// leading substring, so "LD_PRELOAD" is refused but "ld_preload" is not.
const char* const refused_names[] = {"GCONV_PATH", "BASH_ENV", "ENV", "IFS"};

const char* errtext(int e) { return strerror(e); }

// `text` split at its first '=': (text, "") without one.
void splitclause(const ustring& text, ustring& name, ustring& value) {
    // Examples: "a=b=c" gives name "a" and value "b=c"; "=x" gives an empty name and value "x";
    // "flag" gives name "flag" and an empty value.
    const int eq = text.find(0, '=');
    if (eq < 0) {
        name = text;
        value = ustring();
        return;
    }
    name = eq > 0 ? text.substr(0, static_cast<size_t>(eq)) : ustring("");
    value = text.substr(static_cast<size_t>(eq) + 1);
}

// The clause value as a boolean: empty means true. False when unreadable
// (already warned); `target` is set only on success.
bool boolclause(const ustring& value, bool& target) {
    // The default is true, so a bare directive such as "exit-on-error" with no value turns the
    // option on.
    bool v = true;
    if (!value.isempty() && !subscript::parse_bool(value, v)) return false;
    target = v;
    return true;
}

enum class stream { out, err };

// Logs a script's captured standard output or error between its framing
// messages; nothing for no text.
void logcaptured(const fileref& data, stream which, const ustring& desc) {
    // Returns early when there is no output channel or no data, before the fileref is turned into
    // text.
    if (data.isnull() || data.size() == 0 || Out == nullptr) return;
    const ustring text(data);
    if (text.isempty()) return;
    if (which == stream::err)
        Out->msg(SEV_INFO, "<6033>Begin STDERR from %s:", desc.tostr());
    else
        Out->msg(SEV_INFO, "<6031>Begin STDOUT from %s:", desc.tostr());
    // The captured text goes in as a %s argument, so a '%' in the script's output is never read as
    // a format directive.
    Out->msgnn(SEV_STD, "%s", text.tostr());
    if (which == stream::err)
        Out->msg(SEV_INFO, "<6034>End of STDERR");
    else
        Out->msg(SEV_INFO, "<6032>End of STDOUT");
}

}  // namespace

// ---- running a hook ------------------------------------------------------------

int subscript::runat(const client_config_flags& flags, const assoc& add2env, const stringlist& args,
                     const stringlist& clauses, const ustring& toolname, bool let_caller_exit) {
    // -1 means there is no deprecated exit flag, so only the clauses decide exit-on-error.
    return runhook(flags, add2env, args, clauses, -1, toolname, let_caller_exit);
}

// The result is discarded. let_caller_exit is false, so a failure under exit-on-error ends this
// process inside runhook.
void subscript::old_runat(const client_config_flags& flags, const assoc& add2env, const stringlist& args,
                          const stringlist& clauses, bool exit_on_error, const ustring& toolname) {
    runhook(flags, add2env, args, clauses, exit_on_error ? 1 : 0, toolname, false);
}

int subscript::runhook(const client_config_flags& flags, const assoc& add2env, const stringlist& args,
                       const stringlist& clauses, int deprecated_exit, const ustring& toolname,
                       bool let_caller_exit) {
    // With no arguments, nothing is parsed or run.
    if (args.isempty()) return none;
    subscript s(flags, args, clauses);
    // This runs after the constructor has parsed the clauses, so an explicit exit-on-error clause
    // overrides this default.
    if (deprecated_exit >= 0) s.add_depreciated_exit_on_error_option_to_clauses(deprecated_exit != 0);
    const ortle::vector<ustring> keys = add2env.keys();
    // The caller's variables go through env_enter, which drops only empty keys; they are not
    // filtered by env_name_allowed the way clause env= values are.
    for (const ustring& k : keys) s.env_enter(k, add2env.lookup(k));
    const unsigned int action = s.run();
    // When let_caller_exit is set, exit_this_process is returned to the caller instead. Otherwise,
    // a script that exits with 3 under exit-on-error ends this process with status 3.
    if (action == exit_this_process && !let_caller_exit) {
        if (Out != nullptr)
            Out->msg(SEV_ERR, "<7001>Exiting %s with %s script failure %ld", toolname.tostr(),
                     s.parsed_clauses.description_text.tostr(), static_cast<long>(s.exitcode));
        exit(static_cast<int>(s.exitcode));
    }
    return static_cast<int>(action);
}

// ---- construction ----------------------------------------------------------------

subscript::subscript(const client_config_flags& flags_, const stringlist& args, const stringlist& clauses)
    : flags(flags_), exitcode(-1) {
    // The boolean result is ignored here, and env= clauses go straight into envassoc.
    parse_scripting_clauses(clauses, parsed_clauses, envassoc);
    // A single argument without stringlist-args is treated as a whole command line and split at
    // spaces, respecting quotes. If the split gives nothing, script_args stays empty and run()
    // returns none.
    if (args.size() == 1 && !parsed_clauses.stringlist_args) {
        const stringlist pieces = args[0].split_obey_quotes(' ', true, false);
        if (!pieces.isempty()) script_args = pieces;
    } else if (!args.isempty()) {
        script_args = args;
    }
}

subscript::~subscript() = default;

void subscript::env_enter(const ustring& key, const ustring& value) {
    // An empty key is ignored.
    if (!key.isempty()) envassoc.enter(key, value);
}

void subscript::add_depreciated_exit_on_error_option_to_clauses(bool exit_on_error) {
    if (!parsed_clauses.exit_on_error_clause_specified) parsed_clauses.exit_on_error_value = exit_on_error;
}

// ---- clauses -------------------------------------------------------------------------

bool subscript::parse_bool(const ustring& strvalue, bool& value) {
    // Only spaces are stripped, and matching is case-sensitive, so "Yes" draws a warning and
    // fails. An empty value counts as true.
    const ustring v = strvalue.strip(ustring::STRIP_BOTH, ' ');
    if (v.isempty() || v == ustring("yes") || v == ustring("true") || v == ustring("1")) {
        value = true;
        return true;
    }
    if (v == ustring("no") || v == ustring("false") || v == ustring("0")) {
        value = false;
        return true;
    }
    if (Out != nullptr) Out->msg(SEV_WARN, "<7002>Cannot parse subscript boolean clause value '%s'", v.tostr());
    return false;
}

bool subscript::env_name_allowed(const ustring& name) {
    const char* n = name.tostr();
    if (strncmp(n, refused_prefix, strlen(refused_prefix)) == 0) return false;
    for (const char* r : refused_names)
        if (strcmp(n, r) == 0) return false;
    return true;
}

bool subscript::parse_scripting_clauses(const stringlist& list, scripting_clauses& clauses, assoc& add2env) {
    bool allknown = true;
    // Underscores in the clause name become hyphens, so "exit_on_error" and "exit-on-error" reach
    // the same branch. Values are not changed.
    for (int i = 0; i < list.size(); ++i) {
        ustring name, value;
        splitclause(list[static_cast<size_t>(i)], name, value);
        name = name.replace('_', '-');
        if (name == ustring("desc")) {
            if (!value.isempty()) clauses.description_text = value;
        } else if (name == ustring("env")) {
            ustring var, varvalue;
            // An '=' is needed after a non-empty name: "env=FOO=bar" sets FOO to "bar", while
            // "env=FOO" and "env==x" are dropped without a message.
            const int eq = value.find(0, '=');
            if (eq > 0) {
                splitclause(value, var, varvalue);
                if (env_name_allowed(var)) {
                    add2env.enter(var, varvalue);
                } else if (Out != nullptr) {
                    Out->msg(SEV_WARN, "Subscript clause env may not set the variable '%s', ignored", var.tostr());
                }
            }
        } else if (name == ustring("exit-on-error")) {
            // The clause counts as given only when its value parsed, so an unreadable value leaves
            // the deprecated default in force.
            if (boolclause(value, clauses.exit_on_error_value)) clauses.exit_on_error_clause_specified = true;
        } else if (name == ustring("skip-on-error")) {
            boolclause(value, clauses.skip_on_error_value);
        } else if (name == ustring("stringlist-args") || name == ustring("list")) {
            boolclause(value, clauses.stringlist_args);
        } else if (name == ustring("use-cscript")) {
            boolclause(value, clauses.use_cscript);
        } else if (name == ustring("use-cscript-raw")) {
            boolclause(value, clauses.use_cscript_raw);
        } else if (name == ustring("timeout-seconds")) {
            // The value is read in base 10. spawn_and_process later multiplies it by 1000 to get
            // the wait time in milliseconds.
            if (!value.isempty()) clauses.timeout_seconds = value.touint(10);
        } else if (name == ustring("create-stdout-pipe")) {
            boolclause(value, clauses.create_stdout_pipe);
        } else if (name == ustring("create-stderr-pipe")) {
            boolclause(value, clauses.create_stderr_pipe);
        } else {
            if (Out != nullptr)
                Out->msg(SEV_WARN, "<7003>Unknown subscript clause directive '%s', ignored", name.tostr());
            // Unknown directives are skipped either way; the false result only reports them.
            allknown = false;
        }
    }
    return allknown;
}

// ---- running the script ---------------------------------------------------------------

unsigned int subscript::action_after_failure() const {
    // exitcode -1, meaning the script never ran, also counts as a failure. Exit-on-error is
    // checked first, so when both options are set a failure gives exit_this_process.
    const bool failed = exitcode != 0;
    if (parsed_clauses.exit_on_error_value) return failed ? exit_this_process : none;
    if (parsed_clauses.skip_on_error_value) return failed ? skip_next_target : none;
    return none;
}

bool subscript::may_run(const ustring& found) const {
    const ustring& name = script_args[0];
    const char* refusal = nullptr;
    struct stat st;
    // stat follows links: the checks hold for the file that would run.
    if (stat(found.tostr(), &st) != 0 || !S_ISREG(st.st_mode)) {
        refusal = "it is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        refusal = "it is owned neither by root nor by the user running this program";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = "it is writable by its group or by others";
    }
    if (refusal == nullptr) return true;
    if (Out != nullptr)
        Out->msg(SEV_ERR, "Cannot execute '%s' script %s: %s", name.tostr(), found.tostr(), refusal);
    return false;
}

unsigned int subscript::run() {
    // Returns here with exitcode still -1.
    if (script_args.isempty() || script_args[0].isempty()) return none;
    const ustring name = script_args[0];
    const ustring& desc = parsed_clauses.description_text;
    debug::msg("subscript::run(\"%s\", \"%s\", \"%s\")", name.tostr(), desc.tostr(), flags.sysdir.tostr());

    // The name must be a single path element: "pre.sh" passes, while "sub/pre.sh" or "../pre.sh"
    // does not.
    if (upath(name, upath::kind_unix).numelems() != 1) {
        if (Out != nullptr)
            Out->msg(SEV_ERR, "<6030>Cannot execute %s script: Name cannot include a directory path (\"%s\")",
                     desc.tostr(), name.tostr());
        // exitcode stays -1 and action_after_failure is not consulted, so skip-on-error has no
        // effect on this refusal.
        return parsed_clauses.exit_on_error_value ? exit_this_process : none;
    }

    // 0 means the script may still run; each later refusal sets it to 1.
    exitcode = 0;
    const ustring scripts("scripts");
    ustring scriptsdir = flags.sysdir / scripts;
    const ustring first = scriptsdir / name;
    ustring command;
    // Example: with sysdir "/opt/p/etc", the search tries "/opt/p/etc/scripts/name" and then
    // "/opt/p/scripts/name".
    if (DIRELEM::queryfileexists(upath(first, upath::kind_unix))) {
        command = first;
    } else {
        scriptsdir = upath(flags.sysdir, upath::kind_unix).parentdir().image(ustring("/")) / scripts;
        const ustring second = scriptsdir / name;
        if (DIRELEM::queryfileexists(upath(second, upath::kind_unix))) {
            command = second;
        } else {
            if (Out != nullptr)
                Out->msg(SEV_ERR, "<7923>Cannot execute '%s' script: File not in either path:%s or path:%s",
                         name.tostr(), first.tostr(), second.tostr());
            exitcode = 1;
        }
    }
    // Only a found file is checked; a missing file has already set exitcode to 1.
    if (exitcode == 0 && !may_run(command)) exitcode = 1;

    if (exitcode == 0) {
        arglist cmd;
        cmd.preformated(command);
        for (int i = 1; i < script_args.size(); ++i) cmd.preformated(script_args[static_cast<size_t>(i)]);

        const ustring plain = cmd.image(' ', false);
        // The check covers the whole joined text, including the found path, so a listed character
        // in sysdir also refuses the run.
        for (const char* c = illegal_chars; *c != '\0'; ++c) {
            if (plain.hasChar(static_cast<unsigned char>(*c))) {
                if (Out != nullptr)
                    Out->msg(SEV_ERR, "Illegal script invocation syntax: found %c: characters %s are not allowed.", *c,
                             illegal_chars);
                // This returns none directly and exitcode stays 0, so neither exit-on-error nor
                // skip-on-error applies.
                return none;
            }
        }

        // These are entered last, just before the spawn, on top of the clause and caller
        // variables.
        env_enter(ustring("PLENOR_SCRIPT_DESCRIPTION"), desc);
        env_enter(ustring("PLENOR_VARDIR"), flags.vardir);
        env_enter(ustring("PLENOR_BINDIR"), flags.bindir);
        env_enter(ustring("PLENOR_SYSDIR"), flags.sysdir);

        if (Out != nullptr) Out->msg(SEV_INFO, "<5916>Executing %s '%s'", desc.tostr(), cmd.image(' ', true).tostr());
        // exitcode becomes the script's status, a spawn error number, -1 after a failed wait, or
        // EXIT_SCRIPTTIMEOUT.
        exitcode = spawn_and_process(cmd, envassoc);
    }
    return action_after_failure();
}

// ---- spawn and wait ----------------------------------------------------------------------

int subscript::spawn(const upath& exepathname, const arglist& args, const assoc& env_assoc,
                     pnspawn::envinherit env_inheritance) {
    // processp is never cleared, so each subscript object can spawn one process only.
    if (processp.get() != nullptr) {
        debug::msg("subscript::spawn() processp object already allocated!");
        return -1;
    }
    if (args.size() == 0) {
        debug::msg("subscript::spawn() empty arglist!");
        return -1;
    }
    const ustring exeimage = exepathname.image(ustring("/"));
    if (exeimage.isempty()) {
        debug::msg("subscript::spawn() empty exepathname!");
        return -1;
    }
    debug::msg("subscript::spawn() exepathname:%s args:%s", exeimage.tostr(), args.image(' ', true).tostr());

    unsigned long spawnflags = pnspawn::flags_null;
    if (parsed_clauses.create_stdout_pipe) spawnflags |= pnspawn::flags_create_pipe_stdout;
    if (parsed_clauses.create_stderr_pipe) spawnflags |= pnspawn::flags_create_pipe_stderr;
    // Pipes are created only for the streams that the clauses ask for.
    processp.reset(new pnspawn(exepathname, args, upath(ustring(""), upath::kind_unix), nullptr, spawnflags));
    if (processp.get() == nullptr) {
        debug::msg("subscript::spawn() processp object allocation failed!");
        return -1;
    }
    // spawn fills a descriptor for each pipe it created; the others stay -1.
    int fds[3] = {-1, -1, -1};
    const int e = processp->spawn(env_assoc, env_inheritance, fds, pnspawn::priority::background, false);
    if (e != 0) {
        if (Out != nullptr) Out->msg(SEV_WARN, "<6028>Failed to run '%s' %s", exeimage.tostr(), errtext(e));
        return e;
    }
    // One pipe wrapper is made per filled descriptor; waitio later takes the data from the stdout
    // and stderr wrappers.
    if (fds[0] != -1) stdin_pipep.reset(new pnspawnpipe(fds[0], ustring("stdin"), false, false));
    if (fds[1] != -1) stdout_pipep.reset(new pnspawnpipe(fds[1], ustring("stdout"), true, false));
    if (fds[2] != -1) stderr_pipep.reset(new pnspawnpipe(fds[2], ustring("stderr"), true, false));
    return 0;
}

// When nothing was spawned, the result is -1 and wait_error is 0.
int subscript::wait(int& wait_error, unsigned long timeout_ms) {
    debug::msg("subscript::wait calling wait");
    int result = -1;
    wait_error = 0;
    if (processp.get() != nullptr) result = processp->wait(wait_error, timeout_ms);
    debug::msg("subscript::wait back from wait error_num:%d wait_error:%d", result, wait_error);
    return result;
}

void subscript::waitio(bool wait_for_threads_before_copy, fileref& stdout_data, fileref& stderr_data,
                       bool log_data) {
    // Waiting on the pipe threads first means the copied data is complete.
    if (wait_for_threads_before_copy) {
        if (stdin_pipep.get() != nullptr) stdin_pipep->wait();
        if (stdout_pipep.get() != nullptr) stdout_pipep->wait();
        if (stderr_pipep.get() != nullptr) stderr_pipep->wait();
    }
    const ustring& desc = parsed_clauses.description_text;
    // Standard error is copied and logged before standard output. An empty stream leaves its
    // output argument untouched.
    if (stderr_pipep.get() != nullptr && stderr_pipep->data.size() > 0) {
        stderr_data = stderr_pipep->data;
        if (log_data) logcaptured(stderr_data, stream::err, desc);
    }
    if (stdout_pipep.get() != nullptr && stdout_pipep->data.size() > 0) {
        stdout_data = stdout_pipep->data;
        if (log_data) logcaptured(stdout_data, stream::out, desc);
    }
}

// The env_assoc parameter is unused. The parent environment is extended only when envassoc has
// entries.
int subscript::spawn_and_process(const arglist& args, const assoc& /*env_assoc*/) {
    // The script always gets this object's own environment on top of ours.
    const pnspawn::envinherit inheritance =
        envassoc.size() > 0 ? pnspawn::env_add_to_env_with_overwrite : pnspawn::env_use_parent_env;
    const int e = spawn(upath(args[0], upath::kind_unix), args, envassoc, inheritance);
    // A spawn error becomes the exit code and counts as a failure.
    if (e != 0) {
        debug::msg("subscript::spawn_and_process spawn failed with '%s'", errtext(e));
        return e;
    }

    // Widened before multiplying: a long time-out must not wrap into a
    // short one, or into none.
    const unsigned long timeout_ms = static_cast<unsigned long>(parsed_clauses.timeout_seconds) * 1000UL;
    int wait_error = 0;
    // Example: timeout-seconds=90 waits 90000 ms.
    int result = wait(wait_error, timeout_ms);
    bool timedout = false;
    // A wait_error of -2 means the time-out expired.
    if (wait_error == -2) {
        debug::msg("subscript::spawn_and_process wait timeout");
        result = -1;
        if (processp.get() != nullptr) {
            debug::msg("subscript::spawn_and_process killing script subprocess");
            processp->kill(true);
            debug::msg("subscript::spawn_and_process kill issued");
            // Reaped, so that no ended script stays behind as a zombie.
            int reap_error = 0;
            processp->wait(reap_error, 0);
            // The time-out code is used only when a process object existed; otherwise the result
            // stays -1.
            result = EXIT_SCRIPTTIMEOUT;
        }
        timedout = true;
    } else if (wait_error != 0) {
        debug::msg("subscript::spawn_and_process wait failed with '%s'", errtext(wait_error));
        result = -1;
    }

    fileref out, err;
    // Output is collected even after a time-out or a failed wait, so any partial output is still
    // logged.
    waitio(true, out, err, true);

    const ustring& desc = parsed_clauses.description_text;
    if (Out != nullptr) {
        if (timedout)
            Out->msg(SEV_INFO, "<7060>Timeout on script %s", desc.tostr());
        else
            Out->msg(SEV_INFO, "<5917>Back from %s, exit code %d", desc.tostr(), result);
    }
    return result;
}

// The input is returned unchanged.
ustring subscript::expand_environment_strings(const ustring& input) { return input; }

// ---- the earlier one-call runners --------------------------------------------------------------

namespace {

// Logs the result and passes it through, so it can wrap the run call.
int finishcommand(int result, const ustring& desc) {
    if (Out != nullptr) Out->msg(SEV_INFO, "<5917>Back from %s, exit code %d", desc.tostr(), result);
    return result;
}

// Ends the process with the command's own result, and only when exit_on_error is set and the
// result is not 0.
void exitoncommandfailure(int result, bool exit_on_error, const ustring& desc) {
    if (!exit_on_error || result == 0) return;
    if (Out != nullptr) {
        Out->msg(SEV_ERR, "<5918>Execution of %s exited with failure %d", desc.tostr(), result);
        Out->msg(SEV_ERR, "<5919>Exiting pntar");
    }
    exit(result);
}

}  // namespace

// The command runs with no time-out. Its captured standard output and error are logged only after
// it finishes, standard output first.
int subscript::run_command(const arglist& args, const assoc& add2env, bool exit_on_error, const ustring& desc,
                           const ustring& msg) {
    if (Out != nullptr) Out->msg(SEV_INFO, "%s", msg.tostr());
    debug::msg("Running %s '%s'", desc.tostr(), args.image(' ', true).tostr());
    const pnspawn::envinherit inheritance =
        add2env.size() > 0 ? pnspawn::env_add_to_env_with_overwrite : pnspawn::env_use_parent_env;
    fileref out, err;
    const unsigned long no_timeout = 0;
    const int result = finishcommand(
        pnspawn::run_and_wait(upath(args[0], upath::kind_unix), args, out, err, add2env, inheritance, no_timeout),
        desc);
    logcaptured(out, stream::out, desc);
    logcaptured(err, stream::err, desc);
    exitoncommandfailure(result, exit_on_error, desc);
    return result;
}

// Nothing is captured. secsToWait is passed to pnspawn as is.
int subscript::run_command_nopipes(const arglist& args, const assoc& add2env, bool exit_on_error, int secsToWait,
                                   const ustring& desc, const ustring& msg) {
    if (Out != nullptr) Out->msg(SEV_INFO, "%s", msg.tostr());
    debug::msg("Running %s '%s'", desc.tostr(), args.image(' ', true).tostr());
    const pnspawn::envinherit inheritance =
        add2env.size() > 0 ? pnspawn::env_add_to_env_with_overwrite : pnspawn::env_use_parent_env;
    const int result = finishcommand(
        pnspawn::run_and_wait_nopipes(upath(args[0], upath::kind_unix), args, secsToWait, add2env, inheritance),
        desc);
    exitoncommandfailure(result, exit_on_error, desc);
    return result;
}
