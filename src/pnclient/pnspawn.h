// Child process spawner: one child process, described by the program's
// path, its command line (an arglist whose argument 0 stands for the
// program), a working directory, an output object for messages about the
// process, spawn flag bits and an optional run-as user. spawn() forks and
// execs; wait() waits for the child without limit or polls it once a
// second; kill() signals it. The static run_and_wait() runs a program to
// completion and collects its standard output and error through reader
// threads (pnspawnpipe); run_and_wait_nopipes() does without pipes.
//
// Starting a child: the argument vector, the environment, the group list
// and every text are made before the fork; between fork and exec the child
// makes only async-signal-safe calls (a process with many threads may hold
// the allocator's or the logs' locks at the moment of the fork). Its own
// complaints therefore go to its standard error as plain lines, not to the
// trace log. A failed group or user change, or a user id other than the
// run-as one afterwards, ends the child with status 127 before anything
// runs. A failed exec hands its errno back through a close-on-exec pipe:
// spawn() then fails with that errno, so a missing program is never read
// as an exit status.
//
// Threads: an object is used by the thread that created it, except that
// kill() may come from another thread while wait() runs; both only read
// the process id that spawn() set before.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "common/containers/assoc.h"
#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "common/log/output.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "pnclient/arglist.h"

// The operating system's id of a process.
typedef int32_t process_id;
// A process handle of platforms that have one; unused here.
typedef int process_t;

class pnspawn {
public:
    // ---- types ----
    enum class priority { background = 0, normal = 1, high = 2 };

    enum envinherit {
        env_use_parent_env = 0,  // the child's environment is the parent's
        env_add_to_env_with_overwrite = 1,
        env_add_to_env_without_overwrite = 2,
        env_replace_env = 3,  // only the given variables
    };

    enum runas_option {
        runas_user_and_group = 0,
        runas_user_only = 1,
        runas_group_only = 2,
        runas_user_group_and_sunos_project = 3,  // as runas_user_and_group here
    };

    // Spawn flag bits. Pipes are made only when spawn() gets a descriptor
    // array (fds[0..2]: standard input, output, error).
    enum spawnflags : unsigned long {
        flags_null = 0,
        // A new pipe: the child reads it as standard input; the caller gets
        // the write end in fds[0].
        flags_create_pipe_stdin = 0x1,
        // A new pipe: the child writes it as standard output (error); the
        // caller gets the read end in fds[1] (fds[2]).
        flags_create_pipe_stdout = 0x2,
        flags_create_pipe_stderr = 0x4,
        flags_dont_hide_window = 0x8,  // no effect here
        // The child's standard input (output, error) becomes the caller's
        // fds[0] (fds[1], fds[2]) when that is 0 or more.
        flags_use_stdin = 0x10,
        flags_use_stdout = 0x20,
        flags_use_stderr = 0x40,
        // After the fork the parent closes the descriptors given for the
        // use bits and sets them to -1.
        flags_autoclose_use_fds = 0x80,
        flags_pipe_stdin_binary = 0x100,   // no effect here
        flags_pipe_stdout_binary = 0x200,  // no effect here
        flags_pipe_stderr_binary = 0x400,  // no effect here
        flags_wait_input_idle = 0x800,     // no effect here
        // Both ends of every pipe made are close-on-exec.
        flags_stdio_no_inherit = 0x1000,
        flags_dont_wack_wack_exepath = 0x2000,  // no effect here
        flags_dont_inherit_handles = 0x4000,    // no effect here
        // The child empties its signal mask just before the exec.
        flags_reset_signal_mask = 0x8000,
        flags_create_no_window = 0x10000,  // no effect here
    };

    // ---- construction ----
    // No child yet; run-as unset and valid; credentials empty.
    pnspawn(const upath& executable_path, const arglist& command_line_args, const upath& execution_directory,
            output* logoutp, unsigned long flags);
    // For a process that already exists: serves wait(), kill() and
    // change_priority(); `proct` is not used.
    pnspawn(process_id procid, process_t proct);
    // Neither signals nor waits for the child.
    ~pnspawn();
    pnspawn(const pnspawn&) = delete;
    pnspawn& operator=(const pnspawn&) = delete;

    // ---- before spawn() ----
    // Kept only: starting a process here does not use them.
    void set_credentials(const ustring& domain_, const ustring& username_, const ustring& password_);
    // Looks `user` up and records its id and/or group (and name, for its
    // supplementary groups) as `opt` says. False when the user cannot be
    // found; spawn() then refuses to start (a later success does not undo
    // that).
    bool user_as(const ustring& user, runas_option opt);
    void user_as(uid_t uid) { runas_uid = uid; }
    void group_as(gid_t gid) { runas_gid = gid; }
    void name_as(const ustring& name) { runas_user = name; }
    // command_line_args.append_list(other_args).
    void append_args(const arglist& other_args);
    // Behind argument 0.
    void prepend_args(const arglist& other_args);

    // ---- running ----
    // Starts the child. 0: started (also when it already was); -1: refused,
    // the run-as lookup failed; else the errno of the failed fork or exec.
    // With `fdsp` (three descriptors) pipes are made as the flag bits ask;
    // on failure the caller gets none. `is_absolute_path`: a path without
    // "/" is looked up in the child's PATH.
    int spawn(const assoc& env_assoc, envinherit env_inheritance, int* fdsp, priority run_priority,
              bool is_absolute_path);
    // With the parent's environment.
    int spawn(int* fdsp, priority run_priority, bool is_absolute_path);
    // `timeout_ms` 0 blocks; otherwise polls once a second (the poll seam
    // below) for the whole seconds of the time-out while the application
    // may still run. The
    // exit code (0-255), 65536 + signal for a child ended by a signal; -1
    // with error_num -2 on a time-out, with 0 when the application stopped
    // running, and when there is no child; an errno (or 164) when the wait
    // itself failed, error_num equal to it. The child is never signalled.
    int wait(int& error_num, unsigned long timeout_ms);
    // SIGKILL with `sure_kill`, else SIGTERM. 0 sent; -1 nothing to signal
    // (no child, process id below 2, or the child already reaped); else
    // the errno.
    int kill(bool sure_kill);
    // setpriority() of the child; its result.
    int change_priority(priority pri) const;

    // ---- running to completion ----
    // Runs the program at background priority with pipes on its standard
    // output and error, waits up to `timeout_ms` (0: no limit) and hands
    // non-empty output over (empty output leaves the handles alone). The
    // wait's result; -2 when it timed out (the child is then killed and
    // reaped); 1 when the program could not be started.
    static int run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data,
                            fileref& stderr_data, const assoc& env_assoc, const ustring& domain,
                            const ustring& username, const ustring& password, envinherit env_inheritance,
                            const unsigned long& timeout_ms);
    static int run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data,
                            fileref& stderr_data, const ustring& domain, const ustring& username,
                            const ustring& password, const unsigned long& timeout_ms);
    static int run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data,
                            fileref& stderr_data, const assoc& env_assoc, envinherit env_inheritance,
                            const unsigned long& timeout_ms);
    static int run_and_wait(const upath& exepathname, const arglist& args, fileref& stdout_data,
                            fileref& stderr_data);
    // Without pipes; a child that outlives `secsToWait` is killed (SIGKILL)
    // and reaped. The wait's result (-1 on a time-out); 1 when the program
    // could not be started.
    static int run_and_wait_nopipes(const upath& exepathname, const arglist& args, int secsToWait,
                                    const assoc& env_assoc, envinherit env_inheritance);

    // ---- test seam ----
    // How often a wait with a time-out looks for the child's end: 1000 ms;
    // the time-out still counts whole seconds. Returns the previous value;
    // a value below 1 is taken as 1.
    static unsigned int set_wait_poll_ms(unsigned int ms);

    // ---- getters ----
    process_id get_procid() const { return proc_id; }
    arglist get_arglist() const { return command_line_args; }
    upath get_executable_path() const { return executable_path; }
    unsigned long get_flags() const { return flags; }
    uid_t get_runas_uid() const { return runas_uid; }
    gid_t get_runas_gid() const { return runas_gid; }
    const ustring& get_runas_user() const { return runas_user; }
    bool runas_valid() const { return is_runas_valid; }

    // ---- priorities ----
    // The nice increment: 10, 0, -10.
    static int convert_priority(priority pri);
    // "background", "normal", "high".
    static ustring image(priority pri);
    // The priority named (ignoring case); normal for any other text.
    static priority enumerate(const ustring& text);

private:
    const upath executable_path;
    arglist command_line_args;
    const upath execution_directory;
    output* logoutp;  // not owned; may be null
    unsigned long flags;
    ustring domain, username, password;
    process_id proc_id;
    uid_t runas_uid;
    gid_t runas_gid;
    ustring runas_user;
    bool is_runas_valid;
    // Set once wait() has reaped the child: its id may belong to another
    // process by then, so kill() leaves it alone.
    std::atomic<bool> reaped;

    PN_POOLED_ALLOC_TAG(pnspawn, "pnspawn")
};
