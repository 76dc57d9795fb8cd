// The runner of Oracle Recovery Manager for one job: the command line from
// a target's run files, the Oracle environment, the Oracle installation's
// user, and the wait for the end. A test run with the quit file alone comes
// first in a job; its output is searched for RMAN's error stack, so that a
// broken Oracle environment is reported before any channel opens. The same
// class lists the local databases for browsing, without ever starting rman.
//
// Every child gets /dev/null as its standard input: the process's own
// descriptor 0 is never handed on. A real run writes its log to the "log="
// file and shares the plug-in's standard output and error.
//
// Lives on its user's stack. Threads: one thread at a time; the test run
// adds two short-lived pipe readers, joined before their output is read.
#pragma once

#include "common/xml/xml_message.h"
#include "rman2/pnoracle_info.h"

class pnspawn;

class oraconnect {
public:
    // ---- construction ----
    oraconnect() = default;
    // Releases the child record; a child still running is left to itself.
    ~oraconnect();
    oraconnect(const oraconnect&) = delete;
    oraconnect& operator=(const oraconnect&) = delete;

    // ---- running rman ----
    // Starts rman on the record's files: with `check_rman_env` the test
    // run "cmdfile=<quit>" (waited for and its output searched), else
    // "log=<log> cmdfile=<cmd>" of the first phase, or with `phase2` of the
    // second. 0 when rman was started (a test run: and has ended), else
    // the spawner's error.
    int run_rman_command(pnoracle_info& info, bool phase2, bool check_rman_env);
    // The latest child's wait (pnspawn::wait); -1 with error_num 0 when no
    // child was started.
    int wait(int& error_num, unsigned long timeout_ms);

    // ---- browsing ----
    // `children` replaced by the header element of the three display
    // columns and one "file" element per local database (every SID of
    // oratab, or only si_dbname when that is set). The number of databases.
    long get_browselist(xml_messagev& children);

    // ---- readers of rman's output (no side effects but log lines) ----
    // Reports the test run's captured standard output or error: RMAN's
    // error stack gives "Unable to start RMAN: check RMAN related
    // environment parameters" with the whole text. `is_stdout`: empty text
    // is reported as missing output.
    static void report_test_output(const ustring& text, bool is_stdout);

private:
    // Captures and reports the test run's output; waits for its end.
    void rman_environment_test_and_log(int* fds);

    pnspawn* the_spawn = nullptr;
};
