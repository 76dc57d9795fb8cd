// ctest-label: threads
// The plug-in's supervisor. From the outside: the built program in the
// control-interface mode calls a stand-in agent, which sends it work orders
// and cancels or hangs up, and reads what comes back and how the process
// ends. In process: the exit-code rule, the combined progress for the
// agent, wrap-ups kept once, the refused second work order and the browse
// answer.
#include "rman2/pnoracle_ctl_sup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/log/exitcodes.h"
#include "peers/ctl_peers.h"
#include "peers/testbed.h"
#include "plugins/rman2/runflags_scope.h"
#include "pnclient/ctl_table.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/childrun.h"
#include "support/outcapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

// ---- the program against the stand-in agent ----

// The program running on a thread of its own; the test talks to it through
// the agent meanwhile.
class plugin_process : public background_program {
public:
    plugin_process(int agentport, int delaysecs) {
        start(PN_PNORACLE_PATH, {"--ignoreconfig", "--ctlinterface=W1", "--ctlcallport=" + std::to_string(agentport),
                                 "--afterfinalwrapupdelaysecs=" + std::to_string(delaysecs)});
    }
};

// A snapup work order for plug-in number pidnum and work order wid, from client C1. A number other
// than the program's own, such as 1054, makes it answer with a plugin mismatch.
ctl_messagep snapup(int pidnum, const char* wid) {
    ctl_messagep m(new ctl_message(T(T::snapup)));
    m->ctl_snapup_message(pidtype(pidnum), widtype(ustring(wid)));
    m->entercid(cidtype(ustring("C1")));
    return m;
}

// Copies the kinds under the agent's mutex, because the agent's own thread appends to them while
// the test reads.
std::vector<std::string> kinds_of(ctlpeer::agent& a) {
    std::lock_guard<std::mutex> hold(a.m);
    return a.kinds;
}

// The summary of a work order that produced nothing: all counts zero and exit code 157.
const char mismatch_summary[] = "Final summary generated subwork 0, cancelled/aborted 0, snapview 0, exitcode 157";

TEST(PluginProcess, ForeignWorkOrderRunsTheWholeRoadAndEndsWith157) {
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    plugin_process run(agent.port(), 0);
    ASSERT_TRUE(agent.send(snapup(1054, "W1")));
    // stop_progress_pntar is the last message of a job, so once it arrives the program can be
    // joined.
    EXPECT_TRUE(agent.waitfor([&] { return agent.has("stop_progress_pntar"); }));
    run.join();
    EXPECT_TRUE(run.exited(157)) << run.text();
    // These three messages, in this order, are all the agent receives.
    EXPECT_EQ(kinds_of(agent),
              (std::vector<std::string>{"start_progress_pntar", "status_wrapup_summary", "stop_progress_pntar"}));
    EXPECT_TRUE(run.has("Plugin mismatch")) << run.text();
    EXPECT_TRUE(run.has(mismatch_summary)) << run.text();

    // The lock is held to the end of the test while the recorded messages are read.
    std::lock_guard<std::mutex> hold(agent.m);
    ctl_messagep order;
    // The start message carries the received work order back, so its type, wid and plug-in number
    // can be compared with what was sent.
    ASSERT_TRUE(agent.first("start_progress_pntar")->get_arg_start_progress_pntar(order));
    EXPECT_EQ(order->gettype().ty, T::snapup);
    EXPECT_EQ(str(order->getwid().image(true)), "W1");
    EXPECT_EQ(order->getpid().number(), 1054);
    const ctl_messagep final_summary = agent.first("status_wrapup_summary");
    EXPECT_EQ(str(final_summary->getwid().image(true)), "W1");
    pidtype pid;
    widtype wid;
    ASSERT_TRUE(agent.first("stop_progress_pntar")->get_arg_stop_progress_pntar(pid, wid));
    EXPECT_EQ(pid.number(), 1054);
    EXPECT_EQ(str(wid.image(true)), "W1");
}

TEST(PluginProcess, SecondWorkOrderIsRefusedAndTheEndWaitsAfterTheLastMessage) {
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    // A two-second end delay keeps the supervisor inside the first job while the second order
    // arrives.
    plugin_process run(agent.port(), 2);
    ASSERT_TRUE(agent.send(snapup(1054, "W1")));
    ASSERT_TRUE(agent.waitfor([&] { return agent.has("start_progress_pntar"); }));
    // The supervisor is busy with the first job for two seconds at least.
    ASSERT_TRUE(agent.send(snapup(1002, "W2")));
    EXPECT_TRUE(agent.waitfor([&] { return agent.has("stop_progress_pntar"); }));
    run.join();
    EXPECT_TRUE(run.exited(157)) << run.text();
    // The second order is refused with error 6677 and adds no summary of its own.
    EXPECT_TRUE(run.has("<6677>: Error processing CTL message \"<snapup ")) << run.text();
    EXPECT_EQ(occurrences(run.text(), mismatch_summary), 1) << run.text();
    EXPECT_EQ(kinds_of(agent),
              (std::vector<std::string>{"start_progress_pntar", "status_wrapup_summary", "stop_progress_pntar"}));
    std::lock_guard<std::mutex> hold(agent.m);
    // The agent reads the last message a little after it was posted.
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(run.ended - agent.received_at.back());
    EXPECT_GE(after.count(), 1900);
}

TEST(PluginProcess, CancelBeforeAWorkOrderEndsWith163AndSendsNothing) {
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    plugin_process run(agent.port(), 0);
    // A cancel with no job running ends the program with 163, and nothing is sent to the agent.
    ctl_messagep cancel(new ctl_message(T(T::cancel)));
    cancel->set_arg_cancel(pidtype(1002), widtype(ustring("W1")));
    ASSERT_TRUE(agent.send(cancel));
    run.join();
    EXPECT_TRUE(run.exited(163)) << run.text();
    EXPECT_TRUE(run.has("Cancel request received - no assistant")) << run.text();
    EXPECT_TRUE(kinds_of(agent).empty());
}

TEST(PluginProcess, AgentBrowseOfTheTopLevelListsTheDatabasesOfOratab) {
    // The run needs namespaces of its own; where they can't be had, the reason is given and the
    // test is skipped.
    const std::string refused = peers::namespace_refusal();
    if (!refused.empty()) GTEST_SKIP() << refused;
    peers::testbed bed;
    // Two oratab entries, one marked N and one Y; both are listed, so that field does not filter
    // the browse. @ROOT@ is expanded to the bed's root.
    bed.set_oratab(bed.expand("ORCL:@ROOT@/ora/19:N\nPROD:@ROOT@/ora/19:Y\n"));
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    peers::run_spec spec;
    spec.argv = {PN_PNORACLE_PATH, "--ignoreconfig", "--ctlinterface=W1",
                 "--ctlcallport=" + std::to_string(agent.port()), "--afterfinalwrapupdelaysecs=0"};
    spec.stdin_null = true;
    spec.private_etc = true;
    peers::run_result result;
    // bed.run blocks until the program ends, so it runs on a thread while the test plays the
    // agent.
    std::thread t([&] { result = bed.run(spec); });

    ctl_messagep request(new ctl_message(T(T::browse_contents)));
    // An empty path asks for the top level.
    request->set_arg_browse_contents(pidtype(1002), ustring(""));
    EXPECT_TRUE(agent.send(request));
    EXPECT_TRUE(agent.waitfor([&] { return agent.has("browse_contents"); }));
    // The cancel is what ends the run here, hence 163.
    ctl_messagep cancel(new ctl_message(T(T::cancel)));
    cancel->set_arg_cancel(pidtype(1002), widtype(ustring("W1")));
    EXPECT_TRUE(agent.send(cancel));
    t.join();
    EXPECT_EQ(result.status, 163) << result.out << result.err << result.refused;

    std::lock_guard<std::mutex> hold(agent.m);
    const ctl_messagep answer = agent.first("browse_contents");
    ASSERT_FALSE(answer.isnull());
    pidtype pid;
    ustring path;
    int maxelems = 0;
    ortle::vector<xml_messagep> items;
    xml_messagep header;
    answer->get_res_browse_contents(pid, path, maxelems, items, header);
    // maxelems equals the number of databases, 2, and the header gives three columns.
    EXPECT_EQ(maxelems, 2);
    // Three items on the wire: the header, then one per database.
    ASSERT_FALSE(header.isnull());
    EXPECT_EQ(header->getstring(ustring("numcolumns")).tostdstr(), "3");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->getstring(ustring("name")).tostdstr(), "ORCL");
    EXPECT_EQ(items[1]->getstring(ustring("name")).tostdstr(), "PROD");
}

TEST(PluginProcess, AgentGoneBeforeAWorkOrderEndsWith158) {
    ctlpeer::agent agent;
    ASSERT_TRUE(agent.opened);
    plugin_process run(agent.port(), 0);
    // Waits until the agent has answered the program's first message, so the hang-up comes after
    // the link is up.
    ASSERT_TRUE(agent.waitfor([&] { return agent.answered > 0; }));
    agent.hangup();
    run.join();
    // An agent lost before any work order ends the program with 158, and nothing is sent.
    EXPECT_TRUE(run.exited(158)) << run.text();
    EXPECT_TRUE(kinds_of(agent).empty());
}

// ---- the exit-code rule ----

TEST(ExitCodeRule, Table) {
    // Each row gives exitcode_rule the code so far, the work order's kind, three counts, an error
    // code and the ad-hoc mode, followed by the expected result.
    const struct row {
        const char* name;
        int current;
        T::message_type kind;
        uint64_t n, c, v;
        int e;
        bool adhoc;
        int code;
    } rows[] = {
        {"restore done", 0, T::restore, 1, 0, 0, 0, false, 0},
        {"restore failed", 0, T::restore, 1, 1, 0, 0, false, 157},
        {"one of two failed", 0, T::restore, 2, 1, 0, 0, false, 170},
        {"both failed", 0, T::restore, 2, 2, 0, 0, false, 1},
        {"no target", 0, T::restore, 0, 0, 0, 0, false, 157},
        {"snapup, none in view", 0, T::snapup, 1, 0, 0, 0, false, 157},
        {"snapup in view", 0, T::snapup, 1, 0, 1, 0, false, 0},
        {"ad-hoc snapup, counts", 0, T::snapup, 1, 0, 0, 0, true, 0},
        {"ad-hoc snapup failed", 0, T::snapup, 2, 1, 0, 0, true, 170},
        {"rman cancelled", 0, T::snapup, 1, 0, 1, 6, true, 163},
        {"with errors, none failed", 0, T::restore, 1, 0, 0, 170, false, 170},
        {"with errors, all failed", 0, T::restore, 2, 2, 0, 170, false, 1},
        {"validate refused", 0, T::validate, 1, 0, 0, 157, false, 0},
        {"validate, no target", 0, T::validate, 0, 0, 0, 157, false, 157},
        {"bad options", 0, T::restore, 1, 0, 0, 152, false, 0},
        {"cancel keeps 163", 163, T::restore, 1, 0, 0, 0, false, 163},
        {"cancel keeps 163 over 6", 163, T::snapup, 1, 1, 0, 6, false, 163},
    };
    // Worked rows for a restore: 1 with the second count 0 gives 0, 1 of 1 gives 157, 1 of 2 gives
    // 170, 2 of 2 gives 1, and 0 targets gives 157. A snapup with the third count 0 gives 157
    // unless ad hoc, and error 6 ad hoc gives 163. Error 170 stays unless all failed, validate
    // with a target turns 157 into 0, and 152 yields 0. A current 163 is kept in both rows.
    for (const row& r : rows)
        EXPECT_EQ(pnoracle_ctl_sup::exitcode_rule(r.current, r.kind, r.n, r.c, r.v, r.e, r.adhoc), r.code) << r.name;
}

// ---- in process ----

// A supervisor whose thread is not started: the test calls its handlers
// and reads its send queue, as the agent's link would.
class InProcess : public ::testing::Test {
protected:
    // delay is initialised with the old runflags value before this body sets it to 0, and the
    // destructor puts that value back. This lets the end of a job pass without waiting while
    // leaving runflags as found.
    InProcess() {
        runflags.afterfinalwrapupdelaysecs = 0;
        // A state for plug-in oracle_rman and work order W1 with no queues. The supervisor's
        // thread is not started, so the tests call its handlers themselves.
        const ctl_statep state(new ctl_state(cidtype(ustring()), pidtype(pidtype::my_os, pidtype::oracle_rman),
                                             widtype(ustring("W1")), ustring(""), 0, ctl_queuep(), ctl_queuep()));
        sup = new pnoracle_ctl_sup(runflags, table, state);
        supp = ctl_supp(sup);
        // The table is given the handle; supp and sup name the same supervisor.
        table.set_sup(supp);
    }
    ~InProcess() override { runflags.afterfinalwrapupdelaysecs = delay; }

    // What the supervisor sent toward the agent so far.
    std::vector<ctl_messagep> sent() {
        std::vector<ctl_messagep> out;
        ctl_messagep m;
        ctl_queuep r;
        const ctl_queuep q = sup->get_send_queue();
        while (q->length() > 0 && q->dequeue(m, r, 1) == ctl_queue::dequeued_ret) out.push_back(m);
        return out;
    }
    // The assist's job is over once its exit message waits in the queue.
    void wait_for_assist() {
        // Waits for the assist's job, then expects exactly one message, its exit, in the receive
        // queue before process_ctl_assist_exit is called by hand.
        sup->get_assist()->wait();
        ASSERT_EQ(sup->get_recv_queue()->length(), 1);
    }

    const int delay = runflags.afterfinalwrapupdelaysecs;
    outcapture out;
    ctl_table table;
    pnoracle_ctl_sup* sup;
    ctl_supp supp;
};

// One engine's progress for wid, with the given kbytes processed and snapctime 1700; the other
// figures are fixed.
ctl_messagep engine_status(const char* wid, int kbytes) {
    const std::string text = std::string("<workorder_status wid=\"") + wid +
                             "\" pid=\"tar\" pidnum=\"1001\" startUTC=\"2024-01-01 00:00:00\">"
                             "<sessionprogress time=\"1\" files=\"1\" bytes=\"0\" elapsed=\"2\" snapctime=\"1700\">"
                             "<dataprocessed kbytes=\"" +
                             std::to_string(kbytes) + "\" percentreduced=\"50\"/><datasent kbytes=\"1\"/>"
                             "</sessionprogress></workorder_status>";
    return ctl_messagep(new ctl_message(ustring(text.c_str())));
}

// One engine's wrap-up summary for wid, with error code 0 and a single session.
ctl_messagep engine_wrapup(const char* wid) {
    const std::string text = std::string("<status_wrapup_summary wid=\"") + wid +
                             "\" pid=\"tar\" pidnum=\"1001\" startUTC=\"2024-03-01 10:00:00\" "
                             "finishUTC=\"2024-03-01 11:00:00\" errorcode=\"0\" errorrealm=\"pntar\">"
                             "<SUMMARY files=\"1\"><session workorderid=\"" +
                             wid + "\" path=\"a\" labelnum=\"4\" root=\"/r\"/></SUMMARY></status_wrapup_summary>";
    return ctl_messagep(new ctl_message(ustring(text.c_str())));
}

TEST_F(InProcess, TwoEnginesProgressBecomesOneStatusForTheAgentsWorkOrder) {
    // Progress before a job is kept, and nothing goes out.
    EXPECT_TRUE(sup->process_workorder_status(engine_status("W1#7", 4), ctl_queuep()));
    EXPECT_TRUE(sent().empty());

    // Accepting the job sends exactly one start_progress_pntar.
    ASSERT_TRUE(sup->process_snapup(snapup(1002, "W1"), ctl_queuep()));
    std::vector<ctl_messagep> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]->gettype().ty, T::start_progress_pntar);

    // Each engine report, W1#1 and W1#2, is answered with one combined status under the agent's
    // W1.
    EXPECT_TRUE(sup->process_workorder_status(engine_status("W1#1", 10), ctl_queuep()));
    EXPECT_TRUE(sup->process_workorder_status(engine_status("W1#2", 5), ctl_queuep()));
    s = sent();
    // One combined status per report, never a second start.
    ASSERT_EQ(s.size(), 2u);
    for (const ctl_messagep& m : s) {
        EXPECT_EQ(m->gettype().ty, T::workorder_status);
        EXPECT_EQ(str(m->getwid().image(true)), "W1");
    }
    ASSERT_EQ(s[1]->mess->children.size(), 1u);
    const xml_messagep processed = s[1]->mess->children[0]->getchild(ustring("dataprocessed"));
    ASSERT_FALSE(processed.isnull());
    // The combined kbytes sum every report so far, including the one before the job: 4 + 10 + 5 =
    // 19.
    EXPECT_EQ(str(processed->getrawstring(ustring("kbytes"))), "19");
    // The engines' snapctime reaches the assist.
    EXPECT_EQ(sup->get_assist()->get_snapup_create_time(), 1700u);
    wait_for_assist();
}

TEST_F(InProcess, RepeatedWrapUpIsStoredOnceAndTheEndSendsTheClosingPair) {
    // A wrap-up before any job is an error.
    EXPECT_FALSE(sup->process_status_wrapup_summary(engine_wrapup("W1#1"), ctl_queuep()));
    ASSERT_TRUE(sup->process_snapup(snapup(1002, "W1"), ctl_queuep()));
    EXPECT_TRUE(sup->process_status_wrapup_summary(engine_wrapup("W1#1"), ctl_queuep()));
    EXPECT_TRUE(sup->process_status_wrapup_summary(engine_wrapup("W1#1"), ctl_queuep()));
    EXPECT_TRUE(sup->process_status_wrapup_summary(engine_wrapup("W1#2"), ctl_queuep()));
    // W1#1 sent twice counts once, and W1#2 is the second.
    EXPECT_EQ(sup->get_assist()->summary.status_wrapup_summary_count(), 2);
    // A second work order of any kind is refused while the job runs.
    EXPECT_FALSE(sup->process_restore(snapup(1002, "W9"), ctl_queuep()));
    EXPECT_FALSE(sup->process_validate(snapup(1002, "W9"), ctl_queuep()));

    wait_for_assist();
    ASSERT_TRUE(sup->process_ctl_assist_exit(ctl_messagep(), ctl_queuep()));
    // With no snapview recorded the job ends with 157, as in the snapup row of ExitCodeRule.
    EXPECT_EQ(sup->get_osprocess_exitcode(), 157);
    // A cancel still queued behind the end keeps the code the agent got.
    EXPECT_TRUE(sup->process_cancel(ctl_messagep(), ctl_queuep()));
    EXPECT_EQ(sup->get_osprocess_exitcode(), 157);
    std::vector<std::string> kinds;
    for (const ctl_messagep& m : sent()) kinds.push_back(str(m->gettype().image()));
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"start_progress_pntar", "status_wrapup_summary", "stop_progress_pntar"}));
    // The loop ends once the queue is drained.
    ctl_messagep m;
    ctl_queuep r;
    // The assist's exit message is still queued, because the handler was called directly; after
    // it, the queue reports terminated.
    EXPECT_EQ(sup->get_recv_queue()->dequeue(m, r, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(sup->get_recv_queue()->dequeue(m, r, 1), ctl_queue::terminated_ret);
}

TEST_F(InProcess, LostAgentDuringAJobCancelsIt) {
    ASSERT_TRUE(sup->process_snapup(snapup(1002, "W1"), ctl_queuep()));
    // A disconnect without a message stands for the agent's own link; during a job it terminates
    // the assist.
    ASSERT_TRUE(sup->process_disconnect_notify(ctl_messagep(), ctl_queuep()));
    const pnoracle_assistp assist = sup->get_assist();
    ASSERT_FALSE(assist.isnull());
    EXPECT_TRUE(assist->is_terminated());
    wait_for_assist();
    ASSERT_TRUE(sup->process_ctl_assist_exit(ctl_messagep(), ctl_queuep()));
    // The lost agent becomes exit code 163.
    EXPECT_EQ(sup->get_osprocess_exitcode(), 163);
    // Once the job is over a hang-up changes nothing.
    EXPECT_TRUE(sup->process_disconnect_notify(ctl_messagep(), ctl_queuep()));
    EXPECT_EQ(sup->get_osprocess_exitcode(), 163);
}

TEST_F(InProcess, HangUpOfAPeerWithASessionOfItsOwnIsNotTheAgent) {
    // An SCC or dto_import peer's link is one the listener filed in the
    // table; its departure reaches the supervisor with that link's key.
    const ustring key("127.0.0.1:40123");
    // The peer's connection is entered under its address key before its disconnect arrives.
    table.enter_connection(key, ctl_connectionp(new ctl_connection(table, ctl_statep(), IPADDR(), false)));
    ASSERT_TRUE(sup->process_snapup(snapup(1002, "W1"), ctl_queuep()));
    ctl_messagep gone(new ctl_message(T(T::disconnect_notify)));
    gone->set_arg_ctl_disconnect_notify_message(datetime(), key);
    ASSERT_TRUE(sup->process_disconnect_notify(gone, ctl_queuep()));
    // The handler drops that key's entry from the table, leaves the job running and logs no lost
    // agent.
    EXPECT_TRUE(table.lookup_connection(key).isnull());
    const pnoracle_assistp assist = sup->get_assist();
    ASSERT_FALSE(assist.isnull());
    EXPECT_FALSE(assist->is_terminated());
    EXPECT_FALSE(out.has("Connection to the agent lost"));
    wait_for_assist();
    ASSERT_TRUE(sup->process_ctl_assist_exit(ctl_messagep(), ctl_queuep()));
    // The job ends by its own rule, not with the cancel code.
    EXPECT_NE(sup->get_osprocess_exitcode(), 163);
}

TEST_F(InProcess, BrowseBelowTheTopOrForAnotherPluginGetsNoItems) {
    const struct {
        int pidnum;
        const char* path;
        const char* says;
    } rows[] = {
        {1002, "ORCL", "Attempt to browse into Oracle database 'ORCL'"},
        {1001, "", "Plugin mismatch 1 versus 2"},
    };
    for (const auto& r : rows) {
        ctl_messagep request(new ctl_message(T(T::browse_contents)));
        request->set_arg_browse_contents(pidtype(r.pidnum), ustring(r.path));
        // Each request gets its own reply queue, where the answer is read back.
        const ctl_queuep reply(new ctl_queue(ustring("reply"), 1, 0));
        EXPECT_TRUE(sup->process_browse_contents(request, reply)) << r.path;
        EXPECT_TRUE(out.has(r.says)) << out.text();
        ctl_messagep answer;
        ctl_queuep none;
        ASSERT_EQ(reply->dequeue(answer, none, 1), ctl_queue::dequeued_ret);
        pidtype pid;
        ustring path;
        int maxelems = 0;
        ortle::vector<xml_messagep> items;
        answer->get_res_browse_contents(pid, path, maxelems, items);
        // maxelems -1 with no items is the refusal; the log text shows which case caused it.
        EXPECT_EQ(maxelems, -1) << r.path;
        EXPECT_TRUE(items.empty()) << r.path;
    }
}

}  // namespace
