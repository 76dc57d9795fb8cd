// ctest-label: threads
// The program's ad-hoc (task id) mode from the outside: the built program
// runs one command-line operation against a stand-in agent that plays the
// management console too. What the agent sees of the ad-hoc request, which
// work order reaches the plug-in's supervisor (the agent gets it back with
// start_progress_pntar), and how the process ends for each answer.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "peers/ctl_peers.h"
#include "plugins/rman2/short_polls.h"
#include "pnclient/workorder.h"
#include "support/childrun.h"
#include "support/scratchdir.h"
#include "support/ustring_text.h"
#include "support/casename.h"

namespace {

using T = ctl_message::type;

// The program on a thread of its own while the test reads the agent.
struct adhoc_run : background_program {
    adhoc_run(int agentport, std::vector<std::string> args) {
        // The job's lock and port files go to a vardir of the run's own.
        std::filesystem::create_directories(var.path("clientlogs"));
        const std::vector<std::string> fixed{"--ignoreconfig",
                                             "--taskid=T17",
                                             "--ctlcallport=" + std::to_string(agentport),
                                             "--adhoc-timeoutsecs=2",
                                             "--afterfinalwrapupdelaysecs=0",
                                             "--vardir=" + var.dir,
                                             "--no_of_channels=1"};
        args.insert(args.begin(), fixed.begin(), fixed.end());
        // The built program is started on its own thread, with the environment that
        // short_polls_env() gives.
        start(PN_PNORACLE_PATH, args, {short_polls_env()});
    }
    // Joining in the destructor ends the run before the scratch directory member, destroyed after
    // this body, goes away.
    ~adhoc_run() { join(); }
    int count(const std::string& part) const { return occurrences(text(), part); }

    scratchdir var;
};

// The password is a distinct text, so a test can check it is missing from the output and present
// in the work order.
const std::vector<std::string> account{"--id=backupuser", "--password=Secret-77", "--account=/acme"};

std::vector<std::string> with_account(std::vector<std::string> more) {
    more.insert(more.begin(), account.begin(), account.end());
    return more;
}

// The work order the supervisor took, as the agent saw it come back.
ctl_messagep job_order(ctlpeer::agent& a) {
    // The agent records messages on its own thread, so it is read only under its mutex.
    std::lock_guard<std::mutex> hold(a.m);
    const ctl_messagep start = a.first("start_progress_pntar");
    ctl_messagep order;
    // This is null when no start_progress_pntar arrived or its argument did not yield a work
    // order.
    if (start.isnull() || !start->get_arg_start_progress_pntar(order)) return ctl_messagep();
    return order;
}

ctl_messagep request_seen(ctlpeer::agent& a) {
    std::lock_guard<std::mutex> hold(a.m);
    return a.first("adhoc_request");
}

bool has_flag(const ctl_messagep& m, const workorder::flags_section& s, const char* name) {
    const workorderp w(new workorder(m));
    return w->has_flag(s, ustring(name));
}

ustring flag_value(const ctl_messagep& m, const workorder::flags_section& s, const char* name) {
    const workorderp w(new workorder(m));
    return w->getflag(ustring(name), 0, s, uapp::tool_all);
}

// Only two levels are searched: the message's sections and the flags directly under them, with any
// flag whose type attribute is "password" counting.
bool any_password_flag(const ctl_messagep& m) {
    for (const xml_messagep& section : m->mess->children)
        for (const xml_messagep& flag : section->children)
            if (flag->getstring(ustring("type")) == ustring("password")) return true;
    return false;
}

// Only the ad-hoc reply is set; every other field of the plan keeps its default.
ctlpeer::plan answering(ctlpeer::adhoc_reply how) {
    ctlpeer::plan p;
    p.adhoc = how;
    return p;
}

// The agent answers the ad-hoc request with a work order. The test checks three things: the
// request (no secrets, no ticket, a wid starting "COD-"), the merged order the supervisor got, and
// that the output never shows the password.
TEST(AdhocBackup, ConsoleWorkOrderMergedWithTheCommandLineReachesTheSupervisor) {
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    agent.set(answering(ctlpeer::adhoc_reply::workorder));
    scratchdir d;
    adhoc_run run(agent.port(), with_account({"--operation=BACKUP", "--logfile=" + d.path("cli.log"), "ORCL", "DB2"}));
    // join() waits for the process to end, so everything the agent and the output hold is final
    // before the checks.
    run.join();
    // No database here: the job ends at its status query.
    EXPECT_TRUE(run.exited(157)) << run.text();
    EXPECT_TRUE(run.has("Cannot get database status or database does not start.")) << run.text();
    EXPECT_TRUE(run.has("<12592>: Sending adhoc request to the TEZ")) << run.text();
    EXPECT_TRUE(run.has("adhoc_request cli.run return code[157]")) << run.text();

    const ctl_messagep request = request_seen(agent);
    ASSERT_FALSE(request.isnull());
    EXPECT_EQ(str(request->getstring(ctl_message::attr::type)), "request");
    EXPECT_FALSE(any_password_flag(request));
    EXPECT_FALSE(has_flag(request, workorder::none, "id"));
    EXPECT_FALSE(has_flag(request, workorder::none, "password"));
    EXPECT_TRUE(request->get_ticket().isempty());
    EXPECT_EQ(str(request->getwid().image(true)).substr(0, 4), "COD-");

    const ctl_messagep order = job_order(agent);
    ASSERT_FALSE(order.isnull()) << run.text();
    EXPECT_EQ(order->gettype().ty, T::snapup);
    // The order carries the request's own wid, which ties the console's answer to this request.
    EXPECT_EQ(str(order->getwid().image(true)), str(request->getwid().image(true)));
    // The console's attributes, the command line's sections with the secret
    // in clear; the console's own directives were replaced.
    EXPECT_EQ(str(order->mess->getstring(ustring("tezjob"))), "J77");
    EXPECT_EQ(str(flag_value(order, workorder::directives, "password")), "Secret-77");
    EXPECT_EQ(str(flag_value(order, workorder::directives, "id")), "backupuser");
    EXPECT_FALSE(has_flag(order, workorder::directives, "console-only"));
    // Options of this run itself, and options not given, stay out.
    EXPECT_FALSE(has_flag(order, workorder::none, "logfile"));
    EXPECT_FALSE(has_flag(order, workorder::none, "ctlcallport"));
    EXPECT_FALSE(has_flag(order, workorder::none, "hfsport"));
    // Options the command line did not give still appear in the freeform section, with the values
    // "false" and "0".
    EXPECT_EQ(str(flag_value(order, workorder::freeform, "vsr")), "false");
    EXPECT_EQ(str(flag_value(order, workorder::freeform, "vsr-index")), "0");
    ortle::vector<ustring> targets;
    const workorderp view(new workorder(order));
    // The targets keep their command-line order.
    ASSERT_TRUE(view->get_list(workorder::targetlist, targets, nullptr));
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(str(targets[0]), "ORCL");
    EXPECT_EQ(str(targets[1]), "DB2");
    // The request trace shows the secret masked.
    EXPECT_FALSE(run.has("Secret-77")) << run.text();
}

// widstart is the prefix the supervisor's work-order wid must have; rows where no job starts leave
// it null.
struct answer_row {
    const char* name;
    ctlpeer::plan plan;
    int code;
    bool job;          // a work order reached the supervisor
    const char* says;
    const char* widstart;  // of that work order
};

// The rows are built once, and the plans come from lambdas so each can set more than the reply
// kind. "by requestwid" expects the agent's TEZ-9 wid to be used. Silence lets the program go on
// with a wid of its own starting "NAH-". The other three rows end with no job.
const std::vector<answer_row>& answers() {
    static const std::vector<answer_row> rows = {
        {"by requestwid",
         [] {
             ctlpeer::plan p = answering(ctlpeer::adhoc_reply::workorder);
             p.adhoc_wid = "TEZ-9";
             p.adhoc_as_requestwid = true;
             return p;
         }(),
         157, true, "", "TEZ-9"},
        {"silent console", answering(ctlpeer::adhoc_reply::silence), 157, true,
         "<12593>: Unable to contact the TEZ, proceeding with operation", "NAH-"},
        {"foreign wid",
         [] {
             ctlpeer::plan p = answering(ctlpeer::adhoc_reply::workorder);
             // "COD-1" has the request's prefix but is not its wid, so the program refuses the
             // answer.
             p.adhoc_wid = "COD-1";
             return p;
         }(),
         157, false, "Workorder received is not the response to the original request", nullptr},
        {"error result",
         [] {
             ctlpeer::plan p = answering(ctlpeer::adhoc_reply::result);
             p.adhoc_errno = 12;
             p.adhoc_errdesc = "no policy";
             return p;
         }(),
         157, false, "Workorder request failed (Error 12): no policy", nullptr},
        {"bare acknowledgement", answering(ctlpeer::adhoc_reply::echo), 157, false,
         "expected workorder, but received request acknowledgement instead", nullptr},
    };
    return rows;
}

// Each answer is a program run of its own, run apart.
class AdhocAnswer : public ::testing::TestWithParam<size_t> {};

TEST_P(AdhocAnswer, AnswersByRequestWidSilenceAndForeignWid) {
    const answer_row& r = answers()[GetParam()];
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    agent.set(r.plan);
    adhoc_run run(agent.port(), with_account({"--operation=backup", "ORCL"}));
    run.join();
    EXPECT_TRUE(run.exited(r.code)) << r.name << run.text();
    EXPECT_TRUE(run.has(r.says)) << r.name << run.text();
    const ctl_messagep order = job_order(agent);
    EXPECT_EQ(!order.isnull(), r.job) << r.name << run.text();
    // Rows where no work order reaches the supervisor must also report that no valid work order
    // exists.
    if (!r.job) {
        EXPECT_TRUE(run.has("<12554>: No valid workorder for this operation")) << r.name << run.text();
        return;
    }
    // A missing order was already reported by the EXPECT above, which does not stop the test, so
    // this return avoids using a null order.
    if (order.isnull()) return;
    // rfind(prefix, 0) == 0 tests that the wid begins with the prefix.
    EXPECT_EQ(str(order->getwid().image(true)).rfind(r.widstart, 0), 0u)
        << r.name << " " << str(order->getwid().image(true));
}

// The parameters are row indexes into the table, and each test is named after its row.
INSTANTIATE_TEST_SUITE_P(AdhocBackup, AdhocAnswer, ::testing::Range<size_t>(0, answers().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return case_name(answers()[p.param].name);
                         });

// The agent is destroyed at the end of the block, so its port no longer has this agent behind it.
// The run must still reach the job and exit 157, without the "no valid workorder" message.
TEST(AdhocBackup, UnreachableAgentStillRunsTheLocalWorkOrder) {
    int port = 0;
    {
        ctlpeer::agent gone;
        port = gone.port();
    }
    adhoc_run run(port, with_account({"--operation=backup", "ORCL"}));
    run.join();
    EXPECT_TRUE(run.has("<12593>: Unable to contact the TEZ, proceeding with operation")) << run.text();
    // The job started, and found that the console has no work order for it.
    EXPECT_TRUE(run.has("Could not get adhoc workorder, ctlcallport or --acport=" + std::to_string(port) +
                        " may be not correct."))
        << run.text();
    EXPECT_FALSE(run.has("<12554>")) << run.text();
    EXPECT_TRUE(run.exited(157)) << run.text();
}

struct trigger_row {
    const char* name;
    const char* operation;
    ctlpeer::plan plan;
    int code;
    const char* says;
};

// A trigger request ends by the console's answer. A result with a new wid exits 0, an error result
// exits 157 with the console's error, and silence exits 158.
const std::vector<trigger_row>& triggers() {
    static const std::vector<trigger_row> rows = {
        {"taken",
         "trigger backup",
         [] {
             ctlpeer::plan p = answering(ctlpeer::adhoc_reply::result);
             p.adhoc_new_wid = "W-NEW-5";
             return p;
         }(),
         0, "The trigger adhoc message requested a workorder successful, the New WID is W-NEW-5"},
        {"refused",
         "trigger restore",
         [] {
             ctlpeer::plan p = answering(ctlpeer::adhoc_reply::result);
             p.adhoc_errno = 3;
             p.adhoc_errdesc = "not allowed";
             return p;
         }(),
         157, "Trigger adhoc request failed (Error 3): not allowed"},
        {"unanswered", "trigger restore", answering(ctlpeer::adhoc_reply::silence), 158,
         "<12593>: Unable to contact the TEZ, proceeding with operation"},
    };
    return rows;
}

// Each answer is a program run of its own, run apart.
class AdhocTriggerAnswer : public ::testing::TestWithParam<size_t> {};

TEST_P(AdhocTriggerAnswer, EndsByTheConsolesAnswerAndNeverStartsAJob) {
    const trigger_row& r = triggers()[GetParam()];
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    agent.set(r.plan);
    adhoc_run run(agent.port(), with_account({std::string("--operation=") + r.operation, "ORCL"}));
    run.join();
    EXPECT_TRUE(run.exited(r.code)) << r.name << run.text();
    EXPECT_TRUE(run.has(r.says)) << r.name << run.text();
    const ctl_messagep request = request_seen(agent);
    ASSERT_FALSE(request.isnull()) << r.name;
    // The trigger's request is marked initial_only, and no start_progress_pntar may follow.
    EXPECT_EQ(str(request->getstring(ctl_message::attr::initial_only)), "true") << r.name;
    EXPECT_TRUE(job_order(agent).isnull()) << r.name;
}

INSTANTIATE_TEST_SUITE_P(AdhocTrigger, AdhocTriggerAnswer, ::testing::Range<size_t>(0, triggers().size()),
                         [](const ::testing::TestParamInfo<size_t>& p) { return std::string(triggers()[p.param].name); });

// Each row is refused at exit code 152 before the program connects: an empty greetings list means
// the agent never heard from it.
TEST(AdhocCommandLine, RefusalsBeforeAnyRequest) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<const char*> says;
    } rows[] = {
        {"no operation",
         {},
         {"<12550>: Invalid or missing operation type.",
          "<12551>: Re-run program with the --help flag specified for a list of available options."}},
        {"restore without account", {"--operation=restore", "ORCL"}, {"Missing required authentication parameter(s)"}},
    };
    for (const auto& r : rows) {
        ctlpeer::agent agent;
        ASSERT_TRUE(agent.opened);
        adhoc_run run(agent.port(), r.args);
        run.join();
        EXPECT_TRUE(run.exited(152)) << r.name << run.text();
        for (const char* s : r.says) EXPECT_TRUE(run.has(s)) << r.name << run.text();
        std::lock_guard<std::mutex> hold(agent.m);
        EXPECT_TRUE(agent.greetings.empty()) << r.name;
    }
}

TEST(AdhocBrowse, TwoTargetsWarnOnceAndTheFirstIsBrowsed) {
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    // The operation word is accepted as "Browse", "BACKUP" and "backup" alike, and browse runs
    // here without the account options that restore needs.
    adhoc_run run(agent.port(), {"--operation=Browse", "ORCL", "DB2"});
    run.join();
    EXPECT_TRUE(run.exited(0)) << run.text();
    EXPECT_EQ(run.count("<12553>: Only one browse target can be specified at a time."), 1) << run.text();
    EXPECT_TRUE(run.has("Attempt to browse into Oracle database 'ORCL'")) << run.text();
    EXPECT_FALSE(run.has("'DB2'")) << run.text();
    // No items: the line and two line ends only.
    EXPECT_TRUE(run.has("<12552>: Browse response:\n\n")) << run.text();
    EXPECT_FALSE(run.has("<12552>: Browse response:\n\n\n")) << run.text();
    // A browse asks the console nothing.
    EXPECT_TRUE(request_seen(agent).isnull());
}

}  // namespace
