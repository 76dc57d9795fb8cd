// The pnoracle application: start-up of the process (logs, output, the
// options) and the choice of its run mode. The agent starts the plug-in
// with a control interface; a user's RMAN session starts it in the ad-hoc
// mode with a task id; browse lists the local databases; the RMAN log test
// reads one log. Without any of them the program refuses to run (152).
//
// One object per process, on mainapp's stack.
//
// Threads: constructed and run on the main thread; the modes start the
// other threads of the process.
#pragma once

#include "common/app/uapp.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class pnoracle_config_flags;

class pnoracle_app : public uapp {
public:
    // ---- types ----
    // In the order run() tests them.
    enum runmode { mode_rman_log_test, mode_ctlinterface, mode_browse, mode_adhoc, mode_none };

    // ---- construction ----
    // The application frame (memory, signals, build facts, TLS library,
    // logs, XML library), appname stored as the option "appname", output
    // at SEV_STD under the tool name "pnoracle", then the options from
    // every source (runflags.setupflags). An option error ends the process
    // with 152.
    pnoracle_app(const char* appname, int argc, char** argv);
    ~pnoracle_app() override;

    // ---- the run ----
    // Run-time defaults, then the mode the options select; the exit code.
    int run() override;
    // Marks that the parent waits for this process's exit; nothing reads it.
    void terminate();

    // The first mode that the options ask for, in run()'s order.
    static runmode select_mode(const pnoracle_config_flags& flags);
    // A command-line word as the "argv[%d]=%s" lines show it: the value of
    // a secret option or of sessionticket becomes "*****".
    static ustring masked_argument(const char* word);
    // After an ad-hoc run: the log `logfile` is renamed to `newname`, and
    // in its first line that holds the old name every occurrence becomes
    // the new name (through a new copy renamed over the log, so any line
    // length works); every other line is kept byte for byte. False when
    // the log could not be renamed; a log that cannot be rewritten keeps
    // its lines under the new name.
    static bool rename_adhoc_log(const ustring& logfile, const ustring& newname);

    bool parent_exit_wait = false;

private:
    // hostname, storageapp and mml_dir when the options left them empty.
    void set_runtime_defaults();
    // "argc = %d" and one "argv[%d]=%s" per word at SEV_INFO.
    void print_arguments() const;
    // The mode the agent starts: the control table, the supervisor and its
    // listener, the call-home to the agent at ctlcallport with the control
    // key ctlinterface; waits for the supervisor to end and gives its exit
    // code.
    int run_ctlinterface();
    // Reads the SCN from the log test_read_rman_log names and prints it;
    // 0 (an unreadable file prints an empty SCN).
    int run_rman_log_test();
    // Prints every element of the browse list; 0.
    int run_browse();
    // The command-line (ad-hoc) mode for an RMAN task id.
    int run_adhoc();

    PN_POOLED_ALLOC(pnoracle_app)
};
