// User script hooks: one run of a script the user put in the product's
// "scripts" directory, at a fixed point of a plug-in run (start, before and
// after each instance and database, at the end). A hook is a list (the
// script's name, then its arguments) and a list of clauses that say how to
// run it: a description for messages ("desc="), extra environment
// variables ("env=NAME=value"), what a failure means ("exit-on-error",
// "skip-on-error"), a time-out ("timeout-seconds=", 3600 by default, 0 for
// none) and whether standard output and error are captured and logged.
//
// Where a script is found: <sysdir>/scripts/<name>, else the "scripts"
// directory beside sysdir. A name with a directory part is refused. The
// file found, or the file a link found there leads to (wherever that lies),
// runs only when it is a regular file owned by root or by this program's
// user and neither group- nor world-writable: the script runs with this
// program's rights, so only someone who could change the program itself
// may choose what it runs. The path found is the path run and logged.
//
// How it runs: by execve, never through a shell; a command line holding
// any of "|&;<>" is still refused, as it always was. Values of the job
// reach the script through its environment (PLENOR_* variables), never
// through its command line. An "env" clause may not set the loader's or a
// shell's start-up variables (LD_*, GCONV_PATH, BASH_ENV, ENV, IFS).
//
// A failed hook with "exit-on-error" asks for the end of the process.
// runat() ends it only when its caller does not handle that itself; the
// program's own callers pass let_caller_exit and fail the job instead.
//
// Threads: a subscript lives on its caller's stack and blocks that thread
// until the script ends or its time-out passes; up to three reader
// threads collect the script's pipes and are joined before the output is
// read.
#pragma once

#include <cstdint>

#include "common/app/client_config_flags.h"
#include "common/containers/assoc.h"
#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "pnclient/arglist.h"
#include "pnclient/pnspawn.h"
#include "pnclient/pnspawnpipe.h"

class subscript {
public:
    // ---- types ----
    // What the caller does after a hook.
    enum post_script_action {
        none = 0,              // go on
        skip_next_target = 1,  // skip the target the hook came before
        exit_this_process = 2, // end the process with the script's result
    };

    // The parsed clauses of one hook.
    struct scripting_clauses {
        ustring description_text = "no-script-text-description";
        // exit-on-error was given with a readable value.
        bool exit_on_error_clause_specified = false;
        bool exit_on_error_value = false;
        bool skip_on_error_value = false;
        // A hook of one element is the script's name alone, blanks
        // included, instead of a command line split at blanks.
        bool stringlist_args = false;
        // Kept only; no effect on this platform.
        bool use_cscript = false;
        bool use_cscript_raw = false;
        // 0: no limit.
        uint32_t timeout_seconds = 3600;
        bool create_stdout_pipe = true;
        bool create_stderr_pipe = true;
    };

    // ---- running a hook ----
    // Runs the hook `args` (script name, then arguments) with `clauses`
    // and the job's variables `add2env`. Empty `args`: none. A result
    // exit_this_process ends the process with the script's result (message
    // 7001) unless `let_caller_exit`, when it is handed back instead.
    static int runat(const client_config_flags& flags, const assoc& add2env, const stringlist& args,
                     const stringlist& clauses, const ustring& toolname, bool let_caller_exit);
    // The earlier form: `exit_on_error` applies unless the clauses give
    // exit-on-error; exit_this_process always ends the process.
    static void old_runat(const client_config_flags& flags, const assoc& add2env, const stringlist& args,
                          const stringlist& clauses, bool exit_on_error, const ustring& toolname);

    // ---- construction ----
    // Parses `clauses` (their env entries into the script's environment)
    // and takes the script and its arguments from `script_args`.
    subscript(const client_config_flags& flags, const stringlist& script_args, const stringlist& clauses);
    // Deletes the pipe readers (joining them), then the process object.
    ~subscript();
    subscript(const subscript&) = delete;
    subscript& operator=(const subscript&) = delete;

    // ---- operations ----
    // Looks the script up, checks it and runs it; the action for the
    // caller (a post_script_action).
    unsigned int run();
    // Enters a variable of the script's environment; an empty key is
    // ignored. A later entry replaces an earlier one.
    void env_enter(const ustring& key, const ustring& value);
    // exit_on_error_value = `exit_on_error` unless the clause was given.
    void add_depreciated_exit_on_error_option_to_clauses(bool exit_on_error);

    // Parses `list` into `clauses` and the env entries into `add2env`.
    // False when some clause name was unknown (warned, ignored). A later
    // clause overrides an earlier one.
    static bool parse_scripting_clauses(const stringlist& list, scripting_clauses& clauses, assoc& add2env);
    // Empty, "yes", "true", "1" (blanks around ignored, any case): true;
    // "no", "false", "0": false; otherwise `value` is left alone, warned,
    // and the result is false.
    static bool parse_bool(const ustring& strvalue, bool& value);
    // Whether an env clause may set the variable `name`.
    static bool env_name_allowed(const ustring& name);

    // Starts the script process and its pipe readers; 0 or an error code
    // (-1 for a call that cannot start anything).
    int spawn(const upath& exepathname, const arglist& args, const assoc& env_assoc,
              pnspawn::envinherit env_inheritance);
    // pnspawn::wait on the script.
    int wait(int& wait_error, unsigned long timeout_ms);
    // Joins the readers (when asked), hands over the captured output and,
    // with `log_data`, logs standard error, then standard output.
    void waitio(bool wait_for_threads_before_copy, fileref& stdout_data, fileref& stderr_data, bool log_data);
    // Spawns with the object's own environment, waits up to the time-out
    // (killing the script after it), logs the output; the script's result
    // code: its exit status (65536 + signal), 180 after a time-out, the
    // start error, or -1.
    int spawn_and_process(const arglist& args, const assoc& env_assoc);

    // `input` unchanged.
    static ustring expand_environment_strings(const ustring& input);

    // ---- the earlier one-call runners ----
    // Run args[0] (a unix path) to its end with `add2env` added to the
    // environment; run_command captures and logs its output, the nopipes
    // form waits at most `secsToWait`. With `exit_on_error` a result other
    // than 0 ends the process (messages 5918, 5919). The result otherwise.
    static int run_command(const arglist& args, const assoc& add2env, bool exit_on_error, const ustring& desc,
                           const ustring& msg);
    static int run_command_nopipes(const arglist& args, const assoc& add2env, bool exit_on_error, int secsToWait,
                                   const ustring& desc, const ustring& msg);

    // ---- getters ----
    const scripting_clauses& clauses() const { return parsed_clauses; }
    const stringlist& arguments() const { return script_args; }
    const assoc& environment() const { return envassoc; }
    // -1 until the script was looked for; then 0, 1 (not found or
    // refused) or the script's result code.
    int64_t get_exitcode() const { return exitcode; }

private:
    // runat() and old_runat(): `deprecated_exit` applies unless < 0.
    static int runhook(const client_config_flags& flags, const assoc& add2env, const stringlist& args,
                       const stringlist& clauses, int deprecated_exit, const ustring& toolname, bool let_caller_exit);
    // True when the file `found` leads to may run (see the top of this
    // file); else an error is logged.
    bool may_run(const ustring& found) const;
    unsigned int action_after_failure() const;

    const client_config_flags& flags;
    stringlist script_args;
    scripting_clauses parsed_clauses;
    assoc envassoc;
    int64_t exitcode;
    ortle::auto_ptr<pnspawn> processp;
    ortle::auto_ptr<pnspawnpipe> stdin_pipep;
    ortle::auto_ptr<pnspawnpipe> stdout_pipep;
    ortle::auto_ptr<pnspawnpipe> stderr_pipep;

    PN_HEAP_ALLOC_TAG(subscript, "subscript")
};
