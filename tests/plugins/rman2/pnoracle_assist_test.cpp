// ctest-label: threads
// The assist thread's body: the work orders it refuses, the database locks
// it takes (a forked child stands in for another job), the user's script
// hooks, and, through scripted job results, every way a pass ends and what
// the body counts and reports for it; each path posts one ctl_assist_exit.
#include "rman2/pnoracle_assist.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/app/client_config_flags.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_ctl_sup.h"
#include "rman2/pnoracle_info.h"
#include "rman2/pnoracle_multiprocesslock.h"
#include "rman2/pnoracle_processlock.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/ustring_text.h"
#include "plugins/rman2/lock_holder.h"

namespace {

using T = ctl_message::type;

// ---- the waits the body asks for ----
std::mutex waits_lock;
// Each pause the assist's body asks for through its sleep hook, in call order; the assist thread
// appends here while the test thread reads, so every access holds waits_lock.
std::vector<unsigned> waits;
// Installed as the assist's sleep function by the fixture, so the body returns at once from every
// pause and the test can still check the lengths it asked for.
void record_wait(unsigned msecs) {
    std::lock_guard<std::mutex> hold(waits_lock);
    waits.push_back(msecs);
}
// Given to the multi-process lock as its sleep function, so its retries cost no time and leave
// nothing in waits.
void no_wait(unsigned) {}
// Returns the recorded waits of at least minimum milliseconds, in order; for example waits {1000,
// 120000, 0} give {1000, 120000} for minimum 1000 but {120000, 0} for minimum 1001.
std::vector<unsigned> waits_of(unsigned minimum) {
    std::lock_guard<std::mutex> hold(waits_lock);
    std::vector<unsigned> out;
    for (unsigned w : waits)
        if (w >= minimum || (minimum > 1000 && w == 0)) out.push_back(w);
    return out;
}

// A supervisor that never runs: the test reads its receive queue.
class idlesup : public ctl_sup {
public:
    // Only forwards to ctl_sup; the fixture builds it with a state whose two queues are null.
    idlesup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    // Calls terminate() while the derived object is still whole, before ctl_sup's destructor runs.
    ~idlesup() override { terminate(); }
    // With an empty body, whatever the assist posts to the supervisor stays in its receive queue
    // for run() to drain.
    void body() override {}
};

// Builds a work order of the given kind for client C1, plug-in number pidnum and id wid; when
// targets are given, they become the order's target list.
ctl_messagep order(T::message_type kind, int pidnum, const char* wid, const std::vector<std::string>& targets = {}) {
    ctl_messagep m(new ctl_message(T(kind)));
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(pidnum), widtype(ustring(wid)));
    // Without targets the bare message goes back with no target list, which is the case the
    // no-target and ad hoc request tests exercise.
    if (targets.empty()) return m;
    // The workorder view wraps m so that the target list can be set through it.
    workorderp view(new workorder(m));
    ortle::vector<ustring> list;
    for (const std::string& t : targets) list.push_back(ustring(t.c_str()));
    view->set_list(workorder::targetlist, list);
    // The assist receives the message that create_workorder returns, which carries the target list
    // set on the view.
    return view->create_workorder(m, false, workorder::mergetype::USE_MINE);
}

// The fields of the option set a job reads or writes, put back after each
// test.
struct saved_options {
    // Must stay the first member: members are initialised in declaration order, and every field
    // below copies from f, so each one holds the option's value from before the test changed it.
    pnoracle_config_flags& f = runflags;
    ustring vardir = f.vardir, sysdir = f.sysdir, bindir = f.bindir, lockfiles = f.lockfiles, taskid = f.taskid,
            prefix = f.prefix, operation = f.operation_type, adhoclog = f.adhoclogfile,
            sessionticket = f.sessionticket;
    int channels = f.no_of_channels, maxstreams = f.maxstreams, pit = f.pit_mode;
    bool exit_on_errors = f.exit_on_errors, corrupt = f.recover_corrupted_blocks, debuginfo = f.debuginfo,
         ssl = f.ctlusessl, start_exit = f.run_at_start_pn_exit, end_exit = f.run_at_end_pn_exit;
    // The eight hook lists, in the order the destructor indexes them from 0 to 7.
    stringlist hooks[8] = {f.run_at_start,      f.run_at_start_clauses,      f.run_before_database,
                           f.run_before_database_clauses, f.run_after_database, f.run_after_database_clauses,
                           f.run_at_end,        f.run_at_end_clauses};
    // Writes back every saved field. Because the fixture declares keep first, it is destroyed
    // last, after the assist, supervisor and scratch directory are gone.
    ~saved_options() {
        f.vardir = vardir, f.sysdir = sysdir, f.bindir = bindir, f.lockfiles = lockfiles, f.taskid = taskid;
        f.prefix = prefix, f.operation_type = operation, f.adhoclogfile = adhoclog, f.sessionticket = sessionticket;
        f.no_of_channels = channels, f.maxstreams = maxstreams, f.pit_mode = pit;
        f.exit_on_errors = exit_on_errors, f.recover_corrupted_blocks = corrupt, f.debuginfo = debuginfo;
        f.ctlusessl = ssl, f.run_at_start_pn_exit = start_exit, f.run_at_end_pn_exit = end_exit;
        f.run_at_start = hooks[0], f.run_at_start_clauses = hooks[1];
        f.run_before_database = hooks[2], f.run_before_database_clauses = hooks[3];
        f.run_after_database = hooks[4], f.run_after_database_clauses = hooks[5];
        f.run_at_end = hooks[6], f.run_at_end_clauses = hooks[7];
    }
};

// The process exit code the supervisor makes of the assist's results.
int exit_code(const pnoracle_assist& a) {
    // Passes the assist's counts to the supervisor's static exit code rule, with 0 as the first
    // argument, a null message so that get_worktype reports the assist's own kind, and true only
    // when a task id is set; for example, one refused validate target gives 157 and two give 1.
    return pnoracle_ctl_sup::exitcode_rule(0, a.get_worktype(ctl_messagep()), a.subworkorder_count(),
                                           a.get_cancelled_or_aborted_targets_count(), a.get_snapview_targets_count(),
                                           a.get_errorcode(), !runflags.taskid.isempty());
}

// What the scripted jobs saw, and what they answer.
struct script_log {
    // One entry per scripted job call, so its size is the number of jobs that ran.
    std::vector<std::string> targets;  // target_server of each job call
    // info.sessionid at each call; the skip test expects the first job that runs to see 1.
    std::vector<int> sessionids;
    // runflags.no_of_channels read while the job runs, so it reflects whatever default or job-time
    // file value the body applied to the global options.
    std::vector<int> channels;
    // One entry per make_snapview call, so an empty vector means no final view was built.
    std::vector<bool> views;  // hidden argument of each final view
};

// Gives each test a fresh scratch tree with var and sys/scripts, points runflags at it, replaces
// both sleep functions, and scripts the jobs so that they record their calls and answer from the
// fields at the end of the fixture.
class Assist : public ::testing::Test {
protected:
    Assist() {
        // The supervisor's state uses client C1, plug-in number 1002 and id SUP, with null queues.
        const ctl_statep state(new ctl_state(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("SUP")),
                                             ustring(""), 0, ctl_queuep(), ctl_queuep()));
        sup = ctl_supp(new idlesup(flags, table, state));
        // Registering the supervisor with the table lets the assist's posts reach the receive
        // queue that run() reads.
        table.set_sup(sup);
        // The var directory is where the tests look for the lock files, and sys/scripts is where
        // hook() writes its scripts.
        mkdir(dir.path("var").c_str(), 0755);
        mkdir(dir.path("sys").c_str(), 0755);
        mkdir(dir.path("sys/scripts").c_str(), 0755);
        runflags.vardir = dir.upath("var");
        runflags.sysdir = dir.upath("sys");
        runflags.lockfiles = ustring("");
        // An empty task id makes exit_code pass false; only the ad hoc request test sets one.
        runflags.taskid = ustring("");
        runflags.no_of_channels = 2;
        runflags.pit_mode = 0;
        runflags.exit_on_errors = false;
        runflags.recover_corrupted_blocks = false;
        // No hook runs unless a test adds one; saved_options puts the lists back afterwards.
        for (stringlist* l : {&runflags.run_at_start, &runflags.run_at_start_clauses, &runflags.run_before_database,
                              &runflags.run_before_database_clauses, &runflags.run_after_database,
                              &runflags.run_after_database_clauses, &runflags.run_at_end, &runflags.run_at_end_clauses})
            l->clear();
        // setsleepfn returns the function it replaces; both previous functions are kept for the
        // destructor.
        prev_sleep = pnoracle_assist::setsleepfn(&record_wait);
        prev_lock_sleep = pnoracle_multiprocesslock::setsleepfn(&no_wait);
        std::lock_guard<std::mutex> hold(waits_lock);
        // Cleared so that waits_of sees only the pauses of this test.
        waits.clear();

        // Jobs that succeed unless a target is listed in `fail`.
        jobs.snapup = jobs.restore = jobs.adhoc_request = [this](pnoracle_info& info, ustring& err, int& code) {
            log.targets.push_back(str(info.target_server));
            log.sessionids.push_back(info.sessionid);
            log.channels.push_back(runflags.no_of_channels);
            code = 0;
            // This is a substring search in fail, so with fail "ORCL PROD" both ORCL and PROD
            // fail, and a blank fail string makes every job succeed.
            const auto f = fail.find(str(info.target_server));
            if (f == std::string::npos) return 0;
            // This text becomes the reason in messages such as "Snapup of PROD aborted due to rman
            // failed".
            err = ustring("rman failed");
            // Defaults to 2; the "cancelled" row returns 1, and the reason it expects is
            // "Terminated by Administrator".
            return result_of_failure;
        };
        // Every per-target order is a snapup with plug-in number 1054 and id W1#1 holding only
        // that target, whatever the kind of the parent order.
        jobs.create_new_workorder = [](const ustring& target) {
            return order(T::snapup, 1054, "W1#1", {str(target)});
        };
        // Reports as the view's size the number of job calls so far, so two targets give a
        // snapview count of 2; retcode and the single duplicate entry come from view_retcode and
        // duplicate.
        jobs.make_snapview = [this](bool hidden, int& retcode, stringlist& dups) {
            log.views.push_back(hidden);
            retcode = view_retcode;
            if (duplicate) dups.push_back(ustring("dup"));
            return static_cast<size_t>(log.targets.size());
        };
        // A restore's databases are its targets, taken whole.
        jobs.expand_restore_targets = [](const stringlist& targets, stringlist& expanded) {
            expanded = targets;
            return stringlist(targets);
        };
    }
    // Puts back the sleep functions the constructor replaced, so that later tests start from them.
    ~Assist() override {
        pnoracle_assist::setsleepfn(prev_sleep);
        pnoracle_multiprocesslock::setsleepfn(prev_lock_sleep);
    }

    // Runs the assist's body to its end; the keys of what it posted.
    std::vector<std::string> run(pnoracle_assist& a, bool scripted = true) {
        if (scripted) a.set_scripted_jobs(&jobs);
        a.start();
        a.wait();
        std::vector<std::string> keys;
        ctl_messagep m;
        ctl_queuep r;
        const ctl_queuep q = sup->get_recv_queue();
        // The loop ends once the queue is empty or a dequeue returns anything but dequeued_ret.
        while (q->length() > 0 && q->dequeue(m, r, 1) == ctl_queue::dequeued_ret) {
            EXPECT_EQ(m->gettype().ty, T::ctl_assist_exit);
            EXPECT_TRUE(r.isnull());
            keys.push_back(str(m->getkey()));
        }
        return keys;
    }

    // A hook script in the scripts directory that writes its PLENOR_
    // variables to <dir>/<name>.env and ends with `status`.
    std::string hook(const std::string& name, int status = 0) {
        const std::string path = dir.path("sys/scripts/" + name);
        std::ofstream(path, std::ios::trunc) << "#!/bin/sh\nenv | grep '^PLENOR_' | sort >> " << dir.path(name + ".env")
                                             << "\nexit " << status << "\n";
        // Without the execute bit the hook could not be run as a script.
        chmod(path.c_str(), 0755);
        return name;
    }
    // Tests a path relative to the scratch directory, as with "var/.pnoracle.lck".
    bool exists(const std::string& name) const { return access(dir.path(name).c_str(), F_OK) == 0; }
    std::string seen(const std::string& name) const { return dir.get(name + ".env"); }
    // True once the hook's script has executed at least once, whatever status it returned.
    bool ran(const std::string& name) const { return access(dir.path(name + ".env").c_str(), F_OK) == 0; }

    // Declared first so it is built before the constructor body touches runflags and is destroyed
    // after every other member.
    saved_options keep;
    scratchdir dir;
    client_config_flags flags;
    ctl_table table;
    ctl_supp sup;
    // Collects the program's output for the tests' has() and text() checks; tests clear it between
    // rows.
    outcapture out;
    pnoracle_assist::sleepfn prev_sleep = nullptr;
    pnoracle_multiprocesslock::sleepfn prev_lock_sleep = nullptr;
    pnoracle_assist::scripted_jobs jobs;
    script_log log;
    // Matched with a substring search, so a target fails when its name appears anywhere in this
    // string.
    std::string fail;  // targets whose job fails, blank-separated
    int result_of_failure = 2;
    // Passed back as the final view's retcode; FinalViewProblemsSetTheCode uses 152 to make the
    // view fail.
    int view_retcode = 0;
    // When true, the final view reports one duplicate entry.
    bool duplicate = false;
};

// ---- refusals before any job ----

TEST_F(Assist, RefusedWorkOrdersEndWithOneExit) {
    // The rows cover plug-in numbers 1054 and 1001, a target containing "../", one containing a
    // blank, a restore name without a database part, and 256 channels; each row names the message
    // that its refusal prints.
    struct row {
        const char* name;
        T::message_type kind;
        int pidnum;
        std::vector<std::string> targets;
        int channels;
        const char* says;
    } rows[] = {
        {"hidden id", T::snapup, 1054, {"ORCL"}, 2, "Plugin mismatch"},
        {"other plug-in", T::restore, 1001, {"ORCL"}, 2, "Plugin mismatch"},
        {"path in a name", T::snapup, 1002, {"ORCL", "../etc"}, 2, "Error found in workorder!"},
        {"blank in a name", T::snapup, 1002, {"OR CL"}, 2, "Error found in workorder!"},
        {"restore SID no name", T::restore, 1002, {"x/CONTROLFILE..c"}, 2, "Error found in workorder!"},
        {"256 channels", T::snapup, 1002, {"ORCL"}, 256, "Error found in workorder!"},
    };
    // Each row builds its own assist under the same id, W7#2, so each row expects the same single
    // exit key.
    for (const row& r : rows) {
        out.clear();
        runflags.no_of_channels = r.channels;
        pnoracle_assist a(table, runflags, order(r.kind, r.pidnum, "W7#2", r.targets));
        EXPECT_EQ(run(a), std::vector<std::string>{"W7#2"}) << r.name;
        EXPECT_EQ(a.get_errorcode(), 152) << r.name;
        EXPECT_TRUE(out.has(r.says)) << r.name << out.text();
        // Refused before the locks: nothing counted, nothing locked.
        EXPECT_EQ(a.subworkorder_count(), 0u) << r.name;
        EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 0u) << r.name;
        // The missing program lock file shows that the refusal came before any lock was taken.
        EXPECT_FALSE(exists("var/.pnoracle.lck")) << r.name;
        EXPECT_TRUE(log.targets.empty()) << r.name;
        // The supervisor's rule turns these results into 157, although the assist's own error code
        // is 152.
        EXPECT_EQ(exit_code(a), 157) << r.name;
    }
}

TEST_F(Assist, NullWorkOrderStillPostsItsExit) {
    // A null order is accepted at construction; the body still posts exactly one exit.
    pnoracle_assist a(table, runflags, ctl_messagep());
    EXPECT_EQ(a.get_worktype(ctl_messagep()), T::none);
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_EQ(a.get_errorcode(), 152);
    EXPECT_TRUE(out.has("Cannot process null workorder"));
}

// Validate orders have no job here: the test expects every target to be counted both as a
// sub-order and as cancelled, and only the exit code depends on the number of targets.
TEST_F(Assist, KindsWithoutAJobCountEveryTargetRefused) {
    struct row {
        const char* name;
        T::message_type kind;
        std::vector<std::string> targets;
        bool scripted;
        int exitcode;
    } rows[] = {
        {"validate, one", T::validate, {"ORCL"}, true, 157},
        {"validate, two", T::validate, {"ORCL", "PROD"}, true, 1},
    };
    for (const row& r : rows) {
        out.clear();
        pnoracle_assist a(table, runflags, order(r.kind, 1002, "W2", r.targets));
        EXPECT_EQ(run(a, r.scripted).size(), 1u) << r.name;
        EXPECT_EQ(a.get_errorcode(), 157) << r.name;
        EXPECT_TRUE(out.has("pnoracle_assist:body - invalid request")) << r.name;
        EXPECT_EQ(a.subworkorder_count(), r.targets.size()) << r.name;
        EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), r.targets.size()) << r.name;
        EXPECT_EQ(a.get_snapview_targets_count(), 0u) << r.name;
        EXPECT_TRUE(log.views.empty()) << r.name;
        // The database lock file exists, so the lock for ORCL was taken before the request was
        // refused.
        EXPECT_TRUE(exists("var/.pnoracle_ORCL.lck")) << r.name;
        EXPECT_EQ(exit_code(a), r.exitcode) << r.name;
    }
}

TEST_F(Assist, NoTargetsNoPassNoView) {
    // An order with no target list and no task id gives no pass at all, and it leaves the error
    // code at 0 while the exit code is 157.
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W3"));
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_TRUE(out.has("No valid targets found. Aborting the operation"));
    EXPECT_EQ(a.get_errorcode(), 0);
    EXPECT_EQ(a.subworkorder_count(), 0u);
    EXPECT_TRUE(log.targets.empty());
    EXPECT_TRUE(log.views.empty());
    EXPECT_EQ(exit_code(a), 157);
}

TEST_F(Assist, PointInTimeRestoreOfSeveralTargetsIsRefused) {
    // pit_mode 1 together with two restore targets is refused before the program lock; both
    // targets count as cancelled, and the exit code is 1.
    runflags.pit_mode = 1;
    pnoracle_assist a(table, runflags,
                      order(T::restore, 1002, "W4", {"ORCL/CONTROLFILE.ORCL.c1", "PROD/CONTROLFILE.PROD.c1"}));
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_TRUE(out.has("Point-in-time recovery method is not supported for multiple target restores."));
    EXPECT_EQ(a.get_errorcode(), 152);
    EXPECT_EQ(a.subworkorder_count(), 2u);
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 2u);
    EXPECT_FALSE(exists("var/.pnoracle.lck"));
    EXPECT_EQ(exit_code(a), 1);
}

// ---- options the job reads ----

TEST_F(Assist, ChannelsDefaultToMaxStreamsAndWarnAboveTen) {
    // Worked rows: requesting 0 with maxstreams 4 makes the job see 4; requesting 11 keeps 11 and
    // warns; requesting exactly 10 keeps 10 without a warning.
    struct row {
        int requested;
        int maxstreams;
        int seen;
        bool warned;
    } rows[] = {{0, 4, 4, false}, {11, 4, 11, true}, {10, 4, 10, false}};
    for (const row& r : rows) {
        out.clear();
        // The log and waits are reset for each row, since every run appends to them.
        log = script_log();
        {
            std::lock_guard<std::mutex> hold(waits_lock);
            waits.clear();
        }
        runflags.no_of_channels = r.requested;
        runflags.maxstreams = r.maxstreams;
        pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W5", {"ORCL"}));
        run(a);
        EXPECT_EQ(log.channels, std::vector<int>{r.seen}) << r.requested;
        // The output shows the code "<0000>" ahead of the text.
        EXPECT_EQ(out.has("<0000>:  You requested 11 concurrent channels. The recommended maximum number of "
                          "concurrent channels is 10."),
                  r.warned)
            << r.requested;
        // One second after closing the listener, one per channel slot.
        EXPECT_EQ(waits_of(1000), std::vector<unsigned>(static_cast<size_t>(r.seen) + 1, 1000u)) << r.requested;
    }
}

TEST_F(Assist, DebugInfoMasksTheTicketAndTheJobTimeFileWins) {
    // With debuginfo on, the options are printed, but the session ticket's path must appear only
    // as asterisks.
    runflags.debuginfo = true;
    runflags.sessionticket = ustring("/secret/ticket.file");
    // pnoracle.cmd in the var directory asks for 3 channels, while the order's own flag below asks
    // for 5; both targets' jobs see 3.
    dir.put("var/pnoracle.cmd", "--no_of_channels=3\n");
    ctl_messagep m = order(T::snapup, 1002, "W6", {"ORCL", "PROD"});
    workorderp view(new workorder(m));
    // addflag puts no_of_channels=5 into the order as a flag for plug-in 1002.
    ASSERT_TRUE(view->addflag(ustring("no_of_channels"), ustring("5"), 1002, ustring("")));
    pnoracle_assist a(table, runflags, view->create_workorder(m, false, workorder::mergetype::USE_MINE));
    run(a);
    EXPECT_EQ(log.channels, (std::vector<int>{3, 3}));
    EXPECT_TRUE(out.has("sessionticket=*****")) << out.text();
    EXPECT_FALSE(out.has("/secret/ticket.file"));
    EXPECT_TRUE(out.has("targets=ORCL PROD"));
    EXPECT_TRUE(out.has("target[0]=ORCL"));
    EXPECT_TRUE(out.has("target[1]=PROD"));
}

TEST_F(Assist, AdhocRequestNamesItsLogSafelyAndRunsOnePass) {
    // Blanks, slashes and semicolons in the id, task id and operation type become underscores in
    // the log's name: W/9#3 gives W_9#3, "T 1/../x" gives T_1_.._x and "back;up" gives back_up,
    // while dots are kept.
    runflags.taskid = ustring("T 1/../x");
    runflags.operation_type = ustring("back;up");
    runflags.prefix = ustring("ORCL");
    runflags.maxstreams = 1;
    runflags.no_of_channels = 1;
    // An order with no targets but with a task id runs one pass on the prefix, ORCL, and builds no
    // final view.
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W/9#3"));
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_EQ(str(runflags.adhoclogfile), dir.path("var") + "/W_9#3-taskid-T_1_.._x-back_up-Oracle.log");
    EXPECT_EQ(log.targets, std::vector<std::string>{"ORCL"});
    EXPECT_EQ(a.subworkorder_count(), 1u);
    EXPECT_FALSE(out.has("No valid targets"));
    EXPECT_TRUE(log.views.empty());
}

// ---- locks ----

TEST_F(Assist, RestoreOfALockedDatabaseIsRefusedAtOnce) {
    // lock_holder keeps ORCL's database lock file held for as long as this test runs.
    lock_holder other(dir.path("var/.pnoracle_ORCL.lck"));
    pnoracle_assist a(table, runflags, order(T::restore, 1002, "W10", {"ORCL/CONTROLFILE.ORCL.c1"}));
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_TRUE(out.has("You cannot run multiple backup or restore operations on the same database."));
    EXPECT_EQ(a.get_errorcode(), 152);
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 1u);
    // No wait longer than a second was asked for, so the restore was refused without waiting for
    // the lock.
    EXPECT_TRUE(waits_of(1001).empty());
    EXPECT_TRUE(log.targets.empty());
    EXPECT_EQ(exit_code(a), 157);

    // Another database goes ahead meanwhile.
    out.clear();
    // Runs while ORCL's lock is still held: the lock on one database does not stop a restore of
    // PROD.
    pnoracle_assist b(table, runflags, order(T::restore, 1002, "W11", {"PROD/CONTROLFILE.PROD.c1"}));
    run(b);
    EXPECT_EQ(log.targets, std::vector<std::string>{"PROD/CONTROLFILE.PROD.c1"});
    EXPECT_EQ(b.get_cancelled_or_aborted_targets_count(), 0u);
    EXPECT_FALSE(out.has("You cannot run"));
}

TEST_F(Assist, HeldProgramLockRefusesARestoreAfterFiveTries) {
    // Holding the program-wide lock makes the multi-process lock retry; its sleep is no_wait, so
    // the retries cost no time.
    lock_holder other(dir.path("var/.pnoracle.lck"));
    pnoracle_assist a(table, runflags, order(T::restore, 1002, "W12", {"ORCL/CONTROLFILE.ORCL.c1", "PROD/CONTROLFILE.PROD.c1"}));
    run(a);
    const std::string text = out.text();
    const std::string refused = "pnoracle_multiprocesslock error: Could not obtain pnoracle lock";
    size_t tries = 0;
    // Counts each occurrence of the refusal, resuming the search one character past the last
    // match.
    for (size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++tries;
    EXPECT_EQ(tries, 5u);
    EXPECT_TRUE(out.has("pnoracle_multiprocesslock error: Exceeded max retries pnoracle lock"));
    EXPECT_TRUE(out.has("You cannot run multiple backup or restore operations on the same database."));
    // After the retries run out, both targets of the restore count as cancelled.
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 2u);
}

TEST_F(Assist, BackupWaitsForALockedDatabaseThenGivesUp) {
    // Unlike a restore, a backup waits on a locked database before giving up.
    lock_holder other(dir.path("var/.pnoracle_ORCL.lck"));
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W13", {"ORCL"}));
    run(a);
    // m is one minute in milliseconds; the expected sequence is 2, 3, 0, 1 and 6 minutes, seen
    // twice, and the zeros show only because waits_of keeps zeros for a minimum above 1000.
    const unsigned m = 60 * 1000;
    EXPECT_EQ(waits_of(1001), (std::vector<unsigned>{2 * m, 3 * m, 0, 1 * m, 6 * m, 2 * m, 3 * m, 0, 1 * m, 6 * m}));
    EXPECT_TRUE(out.has("You cannot run multiple backup or restore operations on the same database."));
    EXPECT_EQ(a.get_errorcode(), 152);
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 1u);
    EXPECT_TRUE(log.targets.empty());
}

TEST_F(Assist, LockFilesStayEmptyWithGroupAccess) {
    // A zero umask lets the mode that the code asks for show in full; it is restored right after
    // the run.
    const mode_t prev = umask(0);
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W14", {"ORCL"}));
    run(a);
    umask(prev);
    for (const char* name : {"var/.pnoracle.lck", "var/.pnoracle_ORCL.lck"}) {
        struct stat st;
        ASSERT_EQ(stat(dir.path(name).c_str(), &st), 0) << name;
        // The mask 07777 keeps the special bits too, so 0660 also proves that none of them is set.
        EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
        EXPECT_EQ(st.st_size, 0) << name;
    }
    EXPECT_EQ(log.targets, std::vector<std::string>{"ORCL"});
}

// ---- passes and their results ----

TEST_F(Assist, ResultsOfThePasses) {
    // Worked rows: "exit on errors" fails A first, so only 1 of the 3 jobs runs, all 3 count as
    // cancelled and the exit code is 1; "cancelled" answers 1 instead of 2, which gives a hidden
    // view and the reason "Terminated by Administrator"; restores build no view.
    struct row {
        const char* name;
        T::message_type kind;
        std::vector<std::string> targets;
        std::string fail;
        int failure;
        bool exit_on_errors;
        bool corrupt;
        size_t jobs;
        uint64_t cancelled;
        int exitcode;
        std::vector<bool> views;
        std::vector<std::string> says;
    } rows[] = {
        {"cancelled", T::snapup, {"ORCL"}, "ORCL", 1, false, false, 1, 1, 157, {true},
         {"Snapup of ORCL aborted due to Terminated by Administrator"}},
        {"one of two failed", T::snapup, {"ORCL", "PROD"}, "PROD", 2, false, false, 2, 1, 170, {false},
         {"Snapup of PROD aborted due to rman failed"}},
        {"both failed", T::snapup, {"ORCL", "PROD"}, "ORCL PROD", 2, false, false, 2, 2, 1, {false}, {}},
        {"exit on errors", T::snapup, {"A", "B", "C"}, "A", 2, true, false, 1, 3, 1, {false},
         {"Snapup of A aborted due to rman failed", "Exiting due to error in Snapup of A (--exit-on-errors option used)"}},
        {"restore failed", T::restore, {"ORCL/CONTROLFILE.ORCL.c1"}, "ORCL/CONTROLFILE.ORCL.c1", 2, false, false, 1, 1, 157, {},
         {"Processing ORCL/CONTROLFILE.ORCL.c1", "Restore of ORCL/CONTROLFILE.ORCL.c1 aborted due to rman failed"}},
        {"block check failed", T::restore, {"ORCL/CONTROLFILE.ORCL.c1"}, "ORCL/CONTROLFILE.ORCL.c1", 2, false, true, 1, 1, 157, {},
         {"Block corruption check of ORCL/CONTROLFILE.ORCL.c1 aborted due to rman failed"}},
    };
    // Each row resets the output, the log and the failure settings before building its assist.
    for (const row& r : rows) {
        out.clear();
        log = script_log();
        fail = r.fail;
        result_of_failure = r.failure;
        runflags.exit_on_errors = r.exit_on_errors;
        runflags.recover_corrupted_blocks = r.corrupt;
        pnoracle_assist a(table, runflags, order(r.kind, 1002, "W20", r.targets));
        EXPECT_EQ(run(a).size(), 1u) << r.name;
        EXPECT_EQ(log.targets.size(), r.jobs) << r.name;
        EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), r.cancelled) << r.name;
        EXPECT_EQ(a.subworkorder_count(), r.targets.size()) << r.name;
        EXPECT_EQ(log.views, r.views) << r.name;
        EXPECT_EQ(exit_code(a), r.exitcode) << r.name;
        for (const std::string& s : r.says) EXPECT_TRUE(out.has(s)) << r.name << ": " << s << "\n" << out.text();
        // No row here reaches the body's "Terminating all operations" path; only a terminate
        // during a pass prints it.
        EXPECT_FALSE(out.has("Terminating all operations")) << r.name;
    }
}

TEST_F(Assist, TerminateDuringAPassStopsTheJob) {
    runflags.run_after_database.push_back(ustring(hook("after.sh")));
    // The job must reach the assist, which does not exist yet when the lambda is built, so it goes
    // through a pointer that is set after construction.
    pnoracle_assist* self = nullptr;
    jobs.snapup = [&](pnoracle_info& info, ustring&, int&) {
        log.targets.push_back(str(info.target_server));
        // Terminating from inside the first pass means the PROD pass never starts.
        self->terminate();
        return 1;
    };
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W21", {"ORCL", "PROD"}));
    self = &a;
    run(a);
    EXPECT_EQ(log.targets, std::vector<std::string>{"ORCL"});
    EXPECT_TRUE(out.has("Snapup of ORCL aborted due to Terminated by Administrator"));
    EXPECT_TRUE(out.has("Terminating all operations"));
    // The running target and the one never started both count as cancelled, a final view is still
    // built and is not hidden, and the after-database hook never runs.
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 2u);
    EXPECT_EQ(log.views, std::vector<bool>{false});
    EXPECT_FALSE(ran("after.sh"));
}

TEST_F(Assist, FinalViewProblemsSetTheCode) {
    // In every row the snapview count is 2, since make_snapview returns the number of job calls;
    // the error code becomes 152 exactly for the rows that expect a message.
    struct row {
        const char* name;
        int retcode;
        bool duplicate;
        const char* says;
    } rows[] = {
        {"duplicates", 0, true, "Duplicate entires found in backup.. Please do a full backup before doing an incremental backup."},
        {"view failed", 152, false,
         "Failed to create the snapview. However, the database data has been successfully backed up and is marked as a "
         "hidden backup. Restore is available through CLI only. See the plug-in documentation for information about "
         "restoring hidden backups."},
        {"view built", 0, false, nullptr},
    };
    for (const row& r : rows) {
        out.clear();
        log = script_log();
        view_retcode = r.retcode;
        duplicate = r.duplicate;
        pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W22", {"ORCL", "PROD"}));
        run(a);
        EXPECT_EQ(a.get_snapview_targets_count(), 2u) << r.name;
        EXPECT_EQ(a.get_errorcode(), r.says != nullptr ? 152 : 0) << r.name;
        if (r.says != nullptr) {
            EXPECT_TRUE(out.has(r.says)) << r.name;
        }
    }
}

// ---- script hooks ----

TEST_F(Assist, RunAtStartSeesTheJob) {
    // The start hook runs before any pass, so it sees the order's type, client, plug-in and id but
    // no PLENOR_TARGET.
    runflags.run_at_start.push_back(ustring(hook("start.sh")));
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W1", {"ORCL"}));
    run(a);
    const std::string env = seen("start.sh");
    // PLENOR_PID joins the plug-in number and the plug-in name with a dash.
    for (const char* line : {"PLENOR_WORKORDERTYPE=snapup\n", "PLENOR_CID=C1\n", "PLENOR_PID=1002-Oracle RMAN\n",
                             "PLENOR_PIDNUM=1002\n", "PLENOR_PIDNAME=Oracle RMAN\n", "PLENOR_WID=W1\n"})
        EXPECT_NE(env.find(line), std::string::npos) << line << env;
    EXPECT_EQ(env.find("PLENOR_TARGET"), std::string::npos) << env;
}

TEST_F(Assist, RestoreHooksSeeTheSid) {
    // Both database hooks are expected to see ORCL, the second path element of
    // "11g/ORCL/CONTROLFILE.ORCL.c1", as their target.
    runflags.run_before_database.push_back(ustring(hook("before.sh")));
    runflags.run_after_database.push_back(ustring(hook("after.sh")));
    jobs.restore = [this](pnoracle_info& info, ustring&, int&) {
        log.targets.push_back(str(info.target_server));
        // The job replaces target_server with the SID, as the restore job does.
        info.target_server = ustring("ORCL");  // as the restore job does
        return 0;
    };
    pnoracle_assist a(table, runflags, order(T::restore, 1002, "W30", {"11g/ORCL/CONTROLFILE.ORCL.c1"}));
    run(a);
    // The per-target work order (scripted: pid 1054, "W1#1") describes the pass.
    EXPECT_NE(seen("before.sh").find("PLENOR_TARGET=ORCL\n"), std::string::npos) << seen("before.sh");
    EXPECT_NE(seen("before.sh").find("PLENOR_WORKORDERTYPE=restore\n"), std::string::npos);
    EXPECT_NE(seen("before.sh").find("PLENOR_WID=W1#1\n"), std::string::npos);
    EXPECT_NE(seen("after.sh").find("PLENOR_TARGET=ORCL\n"), std::string::npos) << seen("after.sh");
}

TEST_F(Assist, SkippedTargetIsCountedAndTheNextStartsAtSessionOne) {
    // The script fails for the first database only; skip-on-error skips it.
    const std::string path = dir.path("sys/scripts/skip.sh");
    // The script exits 3 only when PLENOR_TARGET is ORCL and 0 for every other target.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n[ \"$PLENOR_TARGET\" = ORCL ] && exit 3\nexit 0\n";
    chmod(path.c_str(), 0755);
    runflags.run_before_database.push_back(ustring("skip.sh"));
    runflags.run_before_database_clauses.push_back(ustring("skip-on-error"));
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W31", {"ORCL", "PROD"}));
    run(a);
    EXPECT_TRUE(out.has("run-before-database script skip.sh requested target 'ORCL' be skipped")) << out.text();
    // Only PROD's job runs, with session id 1, and the skipped ORCL counts as cancelled.
    EXPECT_EQ(log.targets, std::vector<std::string>{"PROD"});
    EXPECT_EQ(log.sessionids, std::vector<int>{1});
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 1u);
}

TEST_F(Assist, FailingRunAtStartWithExitEndsTheJob) {
    // With run_at_start_pn_exit set, a start hook that exits 5 ends the order: no job, no view and
    // no end hook; the one target counts as cancelled and the exit code is 157.
    runflags.run_at_start.push_back(ustring(hook("start.sh", 5)));
    runflags.run_at_start_pn_exit = true;
    runflags.run_at_end.push_back(ustring(hook("end.sh")));
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W32", {"ORCL"}));
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_TRUE(ran("start.sh"));
    EXPECT_TRUE(log.targets.empty());
    EXPECT_TRUE(log.views.empty());
    EXPECT_FALSE(ran("end.sh"));
    EXPECT_EQ(a.subworkorder_count(), 1u);
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 1u);
    EXPECT_EQ(exit_code(a), 157);
}

TEST_F(Assist, FailingDatabaseHookWithExitEndsTheJob) {
    runflags.run_before_database.push_back(ustring(hook("before.sh", 4)));
    // The exit-on-error clause makes the failing before-database hook end the order before any
    // job, so both targets count as cancelled and the end hook is skipped.
    runflags.run_before_database_clauses.push_back(ustring("exit-on-error"));
    runflags.run_at_end.push_back(ustring(hook("end.sh")));
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W35", {"ORCL", "PROD"}));
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_TRUE(log.targets.empty());
    EXPECT_TRUE(log.views.empty());
    EXPECT_FALSE(ran("end.sh"));
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 2u);
}

TEST_F(Assist, ValidateRunsOnlyTheStartHook) {
    // Validate runs the start hook, which sees the type validate; then the target is refused with
    // the error code 157, and no database or end hook runs.
    runflags.run_at_start.push_back(ustring(hook("start.sh")));
    runflags.run_before_database.push_back(ustring(hook("before.sh")));
    runflags.run_after_database.push_back(ustring(hook("after.sh")));
    runflags.run_at_end.push_back(ustring(hook("end.sh")));
    pnoracle_assist a(table, runflags, order(T::validate, 1002, "W33", {"ORCL"}));
    run(a);
    EXPECT_NE(seen("start.sh").find("PLENOR_WORKORDERTYPE=validate\n"), std::string::npos);
    EXPECT_FALSE(ran("before.sh"));
    EXPECT_FALSE(ran("after.sh"));
    EXPECT_FALSE(ran("end.sh"));
    EXPECT_TRUE(out.has("Message is not of a valid workorder message type for target 'ORCL'."));
    EXPECT_EQ(a.get_errorcode(), 157);
}

TEST_F(Assist, RunAtEndAfterTheView) {
    // The end hook runs after the single view; it sees the order's own id, W34, rather than a
    // per-target id, and no PLENOR_TARGET.
    runflags.run_at_end.push_back(ustring(hook("end.sh")));
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W34", {"ORCL"}));
    run(a);
    EXPECT_EQ(log.views.size(), 1u);
    EXPECT_EQ(seen("end.sh").find("PLENOR_TARGET"), std::string::npos);
    EXPECT_NE(seen("end.sh").find("PLENOR_WID=W34\n"), std::string::npos);
    EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 0u);
}

// ---- what the supervisor's thread calls ----

TEST_F(Assist, CreationTimeFromProgressOnly) {
    // The body is never started here; these calls are made on the test's thread.
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W9"));
    // Builds a workorder_status whose sessionprogress child carries snapctime only when one is
    // given.
    auto status = [](const char* snapctime) {
        ctl_messagep s(new ctl_message(T(T::workorder_status)));
        ctl_messagep progress(new ctl_message(T(T::sessionprogress)));
        if (snapctime != nullptr) progress->enter(ustring("snapctime"), ustring(snapctime));
        s->enterchild(progress);
        return s;
    };
    // The decimal string becomes the stored creation time unchanged.
    a.set_snapupcreatetime(status("1700000000123"));
    EXPECT_EQ(a.get_snapup_create_time(), 1700000000123u);
    // A progress without snapctime, a status without progress and a null status all leave the
    // earlier time in place.
    a.set_snapupcreatetime(status(nullptr));
    a.set_snapupcreatetime(ctl_messagep(new ctl_message(T(T::workorder_status))));
    a.set_snapupcreatetime(ctl_messagep());
    EXPECT_EQ(a.get_snapup_create_time(), 1700000000123u);
}

TEST_F(Assist, TerminateWithoutChannelsOnlyMarks) {
    // Never started, so terminate() has no channels to act on; the test expects it only to set the
    // terminated flag.
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W10"));
    EXPECT_FALSE(a.is_terminated());
    a.terminate();
    EXPECT_TRUE(a.is_terminated());
}

}  // namespace
