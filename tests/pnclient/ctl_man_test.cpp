// The manager base: the loop that drains a session's receive queue, the
// dispatch of each kind to its handler, the answer on reply queues, and the
// request nothing served, logged and left unanswered. The child-process
// manager: relaying of reports, requests passed on to the child, the
// supervisor's wrap-up and ctl_man_exit (once), the time-outs after a
// cancel (a silent spawned child killed, a link of a child started
// elsewhere closed), keys, termination and destruction; and whole runs of
// the stand-in engine, started by the manager's own spawner, calling back
// to the control listener.
// ctest-label: threads
#include "pnclient/ctl_man.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/app/client_config_flags.h"
#include "common/log/exitcodes.h"
#include "common/net/sslcontext.h"
#include "peers/ctl_peers.h"
#include "pnclient/ctl_listen.h"
#include "pnclient/ctl_sup.h"
#include "pnclient/ctl_table.h"
#include "pnclient/sessionprogress.h"
#include "support/envscope.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/slowmachine.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;
using A = ctl_message::attr;

// Each state gets client C1, plug-in ora 1002, work order W1, program /bin/pntar, situation 0 and
// null queues. The tests read default_recv_queue and send_queue straight off the state, so they
// rely on the state having queues of its own even when null ones are passed.
ctl_statep make_state() {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring("W1")),
                                    ustring("/bin/pntar"), 0, ctl_queuep(), ctl_queuep()));
}

// With ack left false the message asks for no answer. Tests that check reply queues pass true,
// which marks it with set_response(true) as a request.
ctl_messagep make(T::message_type kind, bool ack = false) {
    ctl_messagep m(new ctl_message(T(kind)));
    if (ack) m->set_response(true);
    return m;
}

// A manager that serves nothing: its thread runs the base loop. waitsecs
// shortens the wait for the next message.
class bareman : public ctl_manbase {
public:
    // The wait is set after the base is built. The default of 60 s is long enough that a prompt
    // finish shows termination woke the loop. timedman passes 1 so its idle waits end quickly.
    bareman(ctl_table& t, ctl_statep s, int waitsecs = 60) : ctl_manbase(t, s) { dequeue_loop_waitsecs = waitsecs; }
    // wait() joins the thread while the derived part still exists, so body() never runs on a
    // half-destroyed object. Several tests never start a bareman, so wait() must also return when
    // no thread was started.
    ~bareman() override { wait(); }
    // The base loop runs unchanged, so the tests see the base's own dispatch, logging and
    // termination.
    void body() override { dequeue_loop(); }
};

// Every handler records its name; the result is `served`.
#define RECORD(name)                                      \
    bool process_##name(ctl_messagep, ctl_queuep) override { \
        seen.push_back(#name);                            \
        return served;                                    \
    }

// Each handler is overridden through RECORD, so process_message can be called directly on the test
// thread and its dispatch checked by handler name. body is empty because the manager is never
// started.
class recordman : public ctl_manbase {
public:
    recordman(ctl_table& t, ctl_statep s) : ctl_manbase(t, s) {}
    void body() override {}
    // Handler names in call order. Tests clear it before each message they dispatch.
    std::vector<std::string> seen;
    // Every handler returns this. Setting it false shows whether process_message passes a
    // handler's result through or overrides it.
    bool served = true;

    // RECORD(default) catches every kind that has no handler of its own. The dispatch test maps
    // such kinds to "default".
    RECORD(browse_contents) RECORD(list_snapup_contents) RECORD(sessionprogress) RECORD(status_wrapup_summary)
    RECORD(status_get) RECORD(cancel) RECORD(pause) RECORD(resume) RECORD(snapup) RECORD(restore)
    RECORD(validate) RECORD(perform_command_loop) RECORD(query_cache) RECORD(agent_status) RECORD(tez_status)
    RECORD(hfs_status) RECORD(activation) RECORD(adhoc_request) RECORD(plugin_list) RECORD(workorder_list)
    RECORD(workorder_status) RECORD(settings_get) RECORD(settings_change) RECORD(connect_notify)
    RECORD(recv_timeout_notify) RECORD(send_timeout_notify) RECORD(disconnect_notify)
    RECORD(subprocess_exit_notify) RECORD(shutdown_connection) RECORD(ctl_man_exit) RECORD(ctl_assist_exit)
    RECORD(ctl_remote_exit) RECORD(start_progress_pntar) RECORD(stop_progress_pntar)
    RECORD(workorder_progress) RECORD(remote_forward) RECORD(update_fc_status) RECORD(max_changed_date)
    RECORD(federate_clients) RECORD(cid_query) RECORD(secondary_session_ticket) RECORD(ctl_event)
    RECORD(ctl_request) RECORD(qsp_start_backup_session) RECORD(qsp_end_session)
    RECORD(qsp_start_recover_session) RECORD(qsp_abort_session) RECORD(qsp_update_session_progress)
    RECORD(qsp_set_log_options) RECORD(qsp_log_message) RECORD(default)
};
#undef RECORD

// Takes one message off q, waiting for it with patience; null when none came.
ctl_messagep take(const ctl_queuep& q, ctl_queuep* reply = nullptr) {
    // Waits up to patience_secs for one message. The reply queue is handed out only when the
    // caller asks for it.
    ctl_messagep m;
    ctl_queuep r;
    // Any result other than dequeued_ret (a time-out or a finished queue) gives a null message, so
    // callers test isnull instead of hanging.
    if (q->dequeue(m, r, patience_secs) != ctl_queue::dequeued_ret) return ctl_messagep();
    if (reply != nullptr) *reply = r;
    return m;
}

// Each test gets a fresh table and state, so messages and stored progress requests never carry
// over from one test to the next.
class CtlMan : public ::testing::Test {
protected:
    // Ends the manager's loop and joins it.
    void finish(bareman& man) {
        // Finishing the receive queue ends dequeue_loop. The tests show that messages already
        // queued are still dispatched first, so a progress request queued last can serve as a
        // marker.
        state->terminate_recv_queue(false);
        // Joins the manager's thread, so everything it logged or stored is visible once finish
        // returns.
        man.wait();
    }

    ctl_table table;
    ctl_statep state = make_state();
};

TEST_F(CtlMan, EveryKindReachesItsHandler) {
    // Kind value -> handler, as the dispatch table gives it.
    const std::map<int, std::string> handler = {
        {0, "default"}, {1, "default"}, {2, "default"}, {3, "browse_contents"}, {4, "list_snapup_contents"},
        {5, "sessionprogress"}, {6, "status_wrapup_summary"}, {7, "status_get"}, {8, "cancel"}, {9, "pause"},
        {10, "resume"}, {11, "snapup"}, {12, "restore"}, {13, "validate"}, {14, "perform_command_loop"},
        {15, "default"}, {16, "agent_status"}, {17, "tez_status"}, {18, "hfs_status"}, {19, "activation"},
        {20, "adhoc_request"}, {21, "plugin_list"}, {22, "default"}, {23, "default"}, {24, "workorder_list"},
        {25, "workorder_status"}, {26, "connect_notify"}, {27, "recv_timeout_notify"},
        {28, "send_timeout_notify"}, {29, "disconnect_notify"}, {30, "subprocess_exit_notify"},
        {31, "shutdown_connection"}, {32, "ctl_man_exit"}, {33, "ctl_assist_exit"}, {34, "start_progress_pntar"},
        {35, "stop_progress_pntar"}, {36, "default"}, {37, "query_cache"}, {39, "workorder_progress"},
        {40, "default"}, {41, "default"}, {42, "default"}, {43, "default"}, {44, "remote_forward"},
        {45, "update_fc_status"}, {46, "ctl_remote_exit"}, {47, "settings_get"}, {48, "settings_change"},
        {49, "default"}, {50, "default"}, {51, "max_changed_date"}, {52, "federate_clients"}, {53, "cid_query"},
        {54, "secondary_session_ticket"}, {55, "ctl_event"}, {56, "ctl_request"},
        {57, "qsp_start_backup_session"}, {58, "qsp_start_recover_session"}, {59, "qsp_end_session"},
        {60, "qsp_abort_session"}, {61, "qsp_update_session_progress"}, {62, "qsp_set_log_options"},
        {63, "qsp_log_message"}, {64, "default"},
    };
    // The manager is never started; process_message runs on the test thread, and served stays true
    // so every dispatch should return true.
    recordman man(table, state);
    for (const auto& row : handler) {
        // Each row must produce exactly one handler call, so the record of the previous row is
        // dropped first.
        man.seen.clear();
        // Kind 64 has the wire name "end_of_mtype_enum"; 0 "none".
        ctl_messagep m(new ctl_message(T(row.first)));
        // The row's value is streamed into each failure message, so a failing expectation names
        // the kind that went astray.
        EXPECT_TRUE(man.process_message(m, ctl_queuep())) << row.first;
        ASSERT_EQ(man.seen.size(), 1u) << row.first;
        EXPECT_EQ(man.seen[0], row.second) << row.first;
    }
    // An element name outside the catalogue reads as kind 1.
    man.seen.clear();
    // A message built from an element name that is not in the catalogue is dispatched as kind 1,
    // whose handler is the default.
    ctl_messagep odd(new ctl_message(ustring("no_such_kind"), ustring("1/2/3")));
    EXPECT_TRUE(man.process_message(odd, ctl_queuep()));
    EXPECT_EQ(man.seen, std::vector<std::string>{"default"});

    // A progress request is stored on the state and reaches no handler.
    man.seen.clear();
    // A progress request is not passed to any handler. process_message keeps it on the state and
    // still returns true.
    ctl_messagep pr = make(T::progress_request);
    EXPECT_TRUE(man.process_message(pr, ctl_queuep()));
    EXPECT_TRUE(man.seen.empty());
    // getWoProgress hands back stored requests in the order they were stored (see
    // TerminationWakesAnIdleLoopAndDrainsItFirst), so this reads pr itself.
    EXPECT_EQ(state->getWoProgress(), pr);
}

TEST_F(CtlMan, HandlerResultIsTheDispatchResult) {
    outcapture out;
    recordman man(table, state);
    // A handler that reports failure makes the dispatch fail, and the failure is logged with the
    // kind's number and name.
    man.served = false;
    EXPECT_FALSE(man.process_message(make(T::status_get), ctl_queuep()));
    EXPECT_TRUE(out.has("failed to process message type 7 status_get"));
}

TEST_F(CtlMan, BaseHandlersServeOnlyShutdown) {
    // A bareman keeps the base's handlers: shutdown_connection is taken silently with true, and
    // each kind listed below yields false.
    bareman man(table, state);
    outcapture out;
    EXPECT_TRUE(man.process_message(make(T::shutdown_connection), ctl_queuep()));
    EXPECT_EQ(out.text(), "");
    // The list includes the last enum value and kinds with handlers of their own in the base, so
    // the default path and named handlers are both covered.
    for (T::message_type k : {T::snapup, T::cancel, T::plugin, T::ctl_event, T::ctl_request, T::query_cache,
                              T::disconnect_notify, T::end_of_mtype_enum})
        EXPECT_FALSE(man.process_message(make(k), ctl_queuep())) << T(k).image().tostr();
}

TEST_F(CtlMan, NullAndInvalidMessagesAreRefused) {
    bareman man(table, state);
    outcapture out;
    // A null message is refused and logged before any dispatch.
    EXPECT_FALSE(man.process_message(ctl_messagep(), ctl_queuep()));
    EXPECT_TRUE(out.has("Null message encountered while processing!"));
    // Truncated XML builds a message that reports itself invalid; the valid() check guards the
    // premise of the test.
    ctl_messagep broken(new ctl_message(ustring("<snapup ack=")));
    ASSERT_FALSE(broken->valid());
    EXPECT_FALSE(man.process_message(broken, ctl_queuep()));
    EXPECT_TRUE(out.has("invalid message!"));

    // Without a state a progress request is still taken.
    bareman stateless(table, ctl_statep());
    EXPECT_TRUE(stateless.process_message(make(T::progress_request), ctl_queuep()));
}

TEST_F(CtlMan, UnservedKindIsLoggedAndTheLoopGoesOn) {
    outcapture out;
    bareman man(table, state);
    // Started, so the messages go through dequeue_loop on the manager's thread instead of direct
    // dispatch.
    man.start();
    ctl_messagep plugin = make(T::plugin);
    // The pluginname attribute is set so the logged error line, which quotes the message's XML,
    // can be recognized by it.
    plugin->enter(A::pluginname, ustring("rman"));
    ASSERT_EQ(state->enq_recv(plugin, ctl_queuep()), ctl_queue::enqueued_ret);
    ctl_messagep shutdown = make(T::shutdown_connection);
    ASSERT_EQ(state->enq_recv(shutdown, ctl_queuep()), ctl_queue::enqueued_ret);
    // Queued last: once finish returns and the request is stored, the loop has passed both earlier
    // messages.
    ctl_messagep pr = make(T::progress_request);
    ASSERT_EQ(state->enq_recv(pr, ctl_queuep()), ctl_queue::enqueued_ret);
    finish(man);

    const std::string text = out.text();
    EXPECT_NE(text.find("failed to process message type 22 plugin"), std::string::npos) << text;
    // The second log line quotes the unserved message's text after the number shown.
    EXPECT_NE(text.find("<6677>: Error processing CTL message \"<plugin"), std::string::npos) << text;
    EXPECT_NE(text.find("pluginname=\"rman\""), std::string::npos) << text;
    // Logged once each: the shutdown is taken silently.
    EXPECT_EQ(text.find("<6677>", text.find("<6677>") + 1), std::string::npos) << text;
    // The loop went on past the unserved message.
    EXPECT_EQ(state->getWoProgress(), pr);
    // Nothing was answered: none of them asked for an answer.
    EXPECT_EQ(state->send_queue->length(), 0);
}

TEST_F(CtlMan, UnservedRequestStaysUnanswered) {
    // The agent's status_get with ack="true" reaches a manager that does not
    // serve it: logged twice, dropped, and no answer on either reply queue
    // (its own, or the session's send queue toward the peer).
    outcapture out;
    bareman man(table, state);
    man.start();
    // A reply queue of the test's own. Both it and the session's send queue must stay empty.
    ctl_queuep mine(new ctl_queue(ustring("mine"), 1, 0));
    ctl_messagep asked = make(T::status_get, true);
    ASSERT_EQ(state->enq_recv(asked, mine), ctl_queue::enqueued_ret);
    // The element name is not in the catalogue, so this request is dispatched as kind 1. It asks
    // for an answer but comes with no reply queue.
    ctl_messagep frompeer(new ctl_message(ustring("no_such_kind"), ustring("77/1/40")));
    frompeer->set_response(true);
    ASSERT_EQ(state->enq_recv(frompeer, ctl_queuep()), ctl_queue::enqueued_ret);
    // Queued last: once it is stored the two requests have been dispatched.
    ctl_messagep pr = make(T::progress_request);
    ASSERT_EQ(state->enq_recv(pr, ctl_queuep()), ctl_queue::enqueued_ret);
    // finish drains all three messages before ending the loop, so the checks below see every
    // dispatch.
    finish(man);
    EXPECT_EQ(state->getWoProgress(), pr);

    EXPECT_EQ(mine->length(), 0);
    EXPECT_EQ(state->send_queue->length(), 0);
    const std::string text = out.text();
    EXPECT_NE(text.find("failed to process message type 7 status_get"), std::string::npos) << text;
    EXPECT_NE(text.find("<6677>: Error processing CTL message \"<status_get"), std::string::npos) << text;
    // The unknown element is logged under kind 1's name, "error", not under its own element name.
    EXPECT_NE(text.find("failed to process message type 1 error"), std::string::npos) << text;
    EXPECT_NE(text.find("<6677>: Error processing CTL message \"<no_such_kind"), std::string::npos) << text;
}

TEST_F(CtlMan, ServedRequestIsNotAnsweredByTheBase) {
    // A served request is the handler's to answer; so is a request that
    // came without a reply queue (only warned about).
    outcapture out;
    // Driven through dequeue_single on the test thread, one message per call, without starting the
    // manager.
    recordman man(table, state);
    ctl_queuep mine(new ctl_queue(ustring("mine"), 1, 0));
    // The request goes straight onto the receive queue with `mine` as its reply queue, bypassing
    // the state's posting methods.
    ASSERT_EQ(state->default_recv_queue->enqueue(make(T::status_get, true), mine), ctl_queue::enqueued_ret);
    // Enqueued without a reply queue: the base only warns about this, and the handler still runs.
    ASSERT_EQ(state->default_recv_queue->enqueue(make(T::pause, true)), ctl_queue::enqueued_ret);
    bool term = false;
    // A 1 s wait is enough because the message is already queued. true means a message was taken,
    // and term stays false because the queue is live.
    EXPECT_TRUE(man.dequeue_single(1, term));
    EXPECT_TRUE(man.dequeue_single(1, term));
    EXPECT_FALSE(term);
    EXPECT_EQ(man.seen, (std::vector<std::string>{"status_get", "pause"}));
    // A served request is the handler's to answer. The base put nothing on the reply queue.
    EXPECT_EQ(mine->length(), 0);
    EXPECT_TRUE(out.has("message needs ack, but received null response queue!"));

    man.served = false;
    // When the handler fails, a request without a reply queue gets no answer toward the peer
    // either.
    ASSERT_EQ(state->default_recv_queue->enqueue(make(T::pause, true)), ctl_queue::enqueued_ret);
    EXPECT_TRUE(man.dequeue_single(1, term));
    EXPECT_EQ(state->send_queue->length(), 0);
}

TEST_F(CtlMan, NullMessageOnALiveQueueIsAnError) {
    outcapture out;
    bareman man(table, state);
    // A null message on a queue that has not been finished.
    ASSERT_EQ(state->default_recv_queue->enqueue(ctl_messagep()), ctl_queue::enqueued_ret);
    bool term = false;
    // A null message on a live queue is logged, yet the step reports success, so the loop would go
    // on.
    EXPECT_TRUE(man.dequeue_single(60, term));
    EXPECT_FALSE(term);
    EXPECT_TRUE(out.has("<6676>: Null CTL message received on non-terminated queue"));
}

TEST_F(CtlMan, LoopEndsWhenItsQueueIsFinishedOrMissing) {
    {
        bareman man(table, state);
        // Finished before any dequeue: the step returns false with term set, which is how the loop
        // knows to stop.
        state->terminate_recv_queue(false);
        bool term = false;
        EXPECT_FALSE(man.dequeue_single(60, term));
        EXPECT_TRUE(term);
    }
    {
        outcapture out;
        ctl_statep noq = make_state();
        // The state keeps its send queue but loses its receive queue.
        noq->default_recv_queue.free();
        bareman man(table, noq);
        bool term = false;
        // With no receive queue the step fails without term, and logs instead.
        EXPECT_FALSE(man.dequeue_single(60, term));
        EXPECT_FALSE(term);
        EXPECT_TRUE(out.has("recv_queuep is null"));
    }
    {
        // With no state the step fails at once.
        bareman man(table, ctl_statep());
        bool term = false;
        EXPECT_FALSE(man.dequeue_single(60, term));
        // started and joined at once, since the loop has nothing to wait on.
        man.start();
        man.wait();  // the loop ends at once
    }
}

// A wait that brings nothing asks dequeue_loop_timedout whether to go on.
class timedman : public bareman {
public:
    // A 1 s idle wait, so the two time-outs below take about two seconds.
    timedman(ctl_table& t, ctl_statep s) : bareman(t, s, 1) {}
    // Returns true on the first time-out and false on the second. The loop therefore ends by
    // itself after exactly two idle waits, with no termination needed.
    bool dequeue_loop_timedout() override { return ++timeouts < 2; }
    // Atomic because it is incremented on the manager's thread and read on the test thread.
    std::atomic<int> timeouts{0};
};

TEST_F(CtlMan, IdleWaitAsksWhetherToGoOn) {
    // Started and joined without finishing the queue, so only a false from dequeue_loop_timedout
    // can end the loop.
    timedman man(table, state);
    man.start();
    man.wait();
    EXPECT_EQ(man.timeouts.load(), 2);
    // The base keeps waiting.
    bareman base(table, state);
    // The base's answer to an idle wait is true, so a plain manager waits until its queue is
    // finished.
    EXPECT_TRUE(base.dequeue_loop_timedout());
}

TEST_F(CtlMan, TerminationWakesAnIdleLoopAndDrainsItFirst) {
    // The loop waits 60 s per step: terminating must not wait that out.
    bareman man(table, state);
    man.start();
    ctl_messagep a = make(T::progress_request);
    ctl_messagep b = make(T::progress_request);
    ASSERT_EQ(state->enq_recv(a, ctl_queuep()), ctl_queue::enqueued_ret);
    ASSERT_EQ(state->enq_recv(b, ctl_queuep()), ctl_queue::enqueued_ret);
    finish(man);
    // Both requests queued before the termination were dispatched, and they come back in queue
    // order: a, then b.
    EXPECT_EQ(state->getWoProgress(), a);
    EXPECT_EQ(state->getWoProgress(), b);
}

TEST_F(CtlMan, EnqueueResponse) {
    outcapture out;
    bareman man(table, state);
    // A stand-alone queue that plays the requester's reply queue.
    ctl_queuep q(new ctl_queue(ustring("requester"), 1, 0));
    ctl_messagep answer = make(T::status_get);
    // The answer lands on q with a null reply queue, so an answer is never itself answered.
    EXPECT_TRUE(man.enqueue_response(answer, q));
    ctl_queuep rr;
    EXPECT_EQ(take(q, &rr), answer);
    EXPECT_TRUE(rr.isnull());

    // Each refusal is logged: a null answer, a null queue, and a queue that was finished.
    EXPECT_FALSE(man.enqueue_response(ctl_messagep(), q));
    EXPECT_TRUE(out.has("Received null response message while enquing!"));
    EXPECT_FALSE(man.enqueue_response(answer, ctl_queuep()));
    EXPECT_TRUE(out.has("Received null response queue while enquing!"));
    // Finished, so the enqueue below fails; the log line carries its return code.
    q->terminate(false);
    EXPECT_FALSE(man.enqueue_response(answer, q));
    EXPECT_TRUE(out.has("Enqueue returned 5! while enquing response"));
}

TEST_F(CtlMan, PostingThroughTheState) {
    bareman man(table, state);
    // A request posted without a reply queue is answered toward the peer.
    EXPECT_TRUE(man.post_to_recvq(make(T::status_get, true), ctl_queuep()));
    ctl_messagep m;
    ctl_queuep r;
    EXPECT_EQ(man.deq_recv(m, r, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(r, state->send_queue);
    // The send queue of a live state takes the message, and deq_send gets it back.
    EXPECT_TRUE(man.post_to_sendq(make(T::status_get), ctl_queuep()));
    EXPECT_EQ(man.deq_send(m, r, 1), ctl_queue::dequeued_ret);
    // Once the send queue is finished, posting to it fails.
    state->terminate_send_queue(false);
    EXPECT_FALSE(man.post_to_sendq(make(T::status_get), ctl_queuep()));

    outcapture out;
    // Without a state all four queue operations return null_ret, and each logs its own warning;
    // the warning texts are matched as they stand.
    bareman stateless(table, ctl_statep());
    EXPECT_EQ(stateless.enq_recv(make(T::status_get), ctl_queuep()), ctl_queue::null_ret);
    EXPECT_EQ(stateless.enq_send(make(T::status_get), ctl_queuep()), ctl_queue::null_ret);
    EXPECT_EQ(stateless.deq_recv(m, r, 1), ctl_queue::null_ret);
    EXPECT_EQ(stateless.deq_send(m, r, 1), ctl_queue::null_ret);
    EXPECT_FALSE(stateless.post_to_recvq(make(T::status_get), ctl_queuep()));
    for (const char* w : {"Null statep while placing message on recv queue!",
                          "Null statep while placing message on send_queue",
                          "null statep while removing message from recv_queue!",
                          "Null statep while removing message frmo send_queue!"})
        EXPECT_TRUE(out.has(w)) << w;
}

TEST_F(CtlMan, DescriptionAndTraces) {
    // The tests expect the trace lines below to appear with the trace switches that xflagscope
    // sets for this scope.
    xflagscope bits(14, 0x800);
    tracecapture trace;
    {
        // The description appends the state's work-order image to the class name; a stateless
        // manager has the bare name.
        bareman man(table, state);
        EXPECT_EQ(str(man.getdesc()), "ctl_manbase-" + str(state->wid().image(true)));
        bareman stateless(table, ctl_statep());
        EXPECT_EQ(str(stateless.getdesc()), "ctl_manbase");
        // Both handlers are reached by dispatch and both leave a trace line, along with the
        // dispatch's closing trace.
        man.process_message(make(T::qsp_log_message), ctl_queuep());
        man.process_message(make(T::snapup), ctl_queuep());
    }
    for (const char* t : {"ctl_manbase::ctl_manbase()", "ctl_manbase::process_qsp_log_message",
                          "ctl_manbase::process_snapup", "ctl_manbase::process_message() done",
                          "ctl_manbase::~ctl_manbase()"})
        EXPECT_TRUE(trace.has(t)) << t;
}

// ---- the child-process manager ------------------------------------------------------------

// A supervisor that is never started: what reaches it stays on its queue.
class quietsup : public ctl_sup {
public:
    // The supervisor is registered but never started, so what managers post to it waits on
    // supstate's receive queue for at_sup to read.
    quietsup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    void body() override {}
};

// Every message left on q, by kind name.
std::vector<std::string> kinds_on(const ctl_queuep& q, std::vector<ctl_messagep>* msgs = nullptr) {
    // Drains q while it reports messages, waiting 1 s per dequeue. A null message is recorded as
    // "(null)", and any failed dequeue stops the drain.
    std::vector<std::string> kinds;
    while (q->length() > 0) {
        ctl_messagep m;
        ctl_queuep r;
        if (q->dequeue(m, r, 1) != ctl_queue::dequeued_ret) break;
        // The messages are also handed out when msgs is given, so callers can inspect what was
        // relayed.
        kinds.push_back(m.isnull() ? std::string("(null)") : str(m->gettype().image()));
        if (msgs != nullptr) msgs->push_back(m);
    }
    return kinds;
}

// A wrap-up response whose ids match make_state's, with key "K" and the given exit code. Its
// remaining parts are empty or null.
ctl_messagep wrapup(int exitcode) {
    ctl_messagep w = make(T::status_wrapup_summary);
    w->set_res_status_wrapup_summary(ustring("K"), cidtype(ustring("C1")), pidtype(ustring("ora"), 1002),
                                     widtype(ustring("W1")), datetime(), datetime(), ustring(""), exitcode,
                                     xml_messagep(), nullptr, nullptr);
    return w;
}

class ChildMan : public ::testing::Test {
protected:
    void SetUp() override {
        // Each setter returns the previous value. These waits are static, so they are restored in
        // TearDown to keep them from leaking into other tests.
        previous_cancel_wait = ctl_man::set_cancel_wait_secs(1);
        previous_start_wait = ctl_man::set_spawn_start_wait_ms(patience_ms);
        previous_finish_wait = ctl_spawn::set_finish_wait_ms(200);
        supstate = make_state();
        // Registered with the table so that managers can post progress, forwards and ctl_man_exit
        // to it.
        table.set_sup(ctl_supp(new quietsup(flags, table, supstate)));
    }
    void TearDown() override {
        ctl_man::set_cancel_wait_secs(previous_cancel_wait);
        ctl_man::set_spawn_start_wait_ms(previous_start_wait);
        ctl_spawn::set_finish_wait_ms(previous_finish_wait);
    }
    // What reached the supervisor so far, by kind.
    std::vector<std::string> at_sup(std::vector<ctl_messagep>* msgs = nullptr) {
        return kinds_on(supstate->default_recv_queue, msgs);
    }
    // Whether the session's receive queue is finished (a message is refused).
    static bool recv_ended(const ctl_statep& st) {
        // Probes by enqueueing a pause: a finished queue answers terminated_ret. On a live queue
        // the probe leaves the pause behind.
        return st->enq_recv(make(T::pause), ctl_queuep()) == ctl_queue::terminated_ret;
    }

    client_config_flags flags;  // outlives the supervisor
    ctl_table table;
    ctl_statep supstate;
    ctl_statep state = make_state();
    // The queue that set_progresswrapup_queue relays reports to. It is drained by kinds_on after
    // each step.
    ctl_queuep relay = ctl_queuep(new ctl_queue(ustring("relay"), 1, 0));
    int previous_cancel_wait = 0;
    unsigned int previous_start_wait = 0;
    unsigned int previous_finish_wait = 0;
};

TEST_F(ChildMan, ReportsAreKeptAndRelayed) {
    struct row {
        const char* name;
        T::message_type kind;
        unsigned long situation;
        bool with_relay;
        bool result;
        const char* relayed;  // kind on the relay queue, "" for none
        bool to_child;        // also on the send queue
        bool kept;            // becomes the state's status
    };
    // For example, the slave row: sit_slave_plugin makes the status report fail, and nothing is
    // relayed or sent. The progress-run rows also send the report on to the child's send queue.
    const row rows[] = {
        {"status relayed", T::workorder_status, 0, true, true, "workorder_status", false, false},
        {"status without relay", T::workorder_status, 0, false, false, "", false, false},
        {"status of a progress run", T::workorder_status, ctl_state::sit_isprogress, true, true, "workorder_status",
         true, false},
        {"status of a slave session", T::workorder_status, ctl_state::sit_slave_plugin, true, false, "", false,
         false},
        {"progress: the state's status", T::sessionprogress, 0, true, true, "workorder_status", false, true},
        {"progress without relay", T::sessionprogress, 0, false, true, "", false, true},
        {"progress of a progress run", T::sessionprogress, ctl_state::sit_isprogress, true, true,
         "workorder_status", true, true},
        {"wrap-up", T::status_wrapup_summary, 0, true, true, "status_wrapup_summary", false, true},
        {"wrap-up without relay", T::status_wrapup_summary, 0, false, true, "", false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh state per row, so the row's situation bits, status and send queue start clean.
        ctl_statep st(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring("W1")),
                                    ustring(""), r.situation, ctl_queuep(), ctl_queuep()));
        // A null spawner, so no child is started.
        ctl_man man(ustring("Key-1"), table, st, ctl_spawnp());
        if (r.with_relay) {
            // Returns the relay queue it replaces, which is null for a new manager.
            EXPECT_TRUE(man.set_progresswrapup_queue(relay).isnull());
        }
        ctl_messagep m = make(r.kind);
        // The key stamp below is checked for every row, including rows whose dispatch fails.
        EXPECT_EQ(man.process_message(m, ctl_queuep()), r.result);
        // Stamped with the manager's key.
        EXPECT_EQ(str(m->get_last_ctl_man_key()), "Key-1");
        std::vector<ctl_messagep> relayed;
        const std::vector<std::string> kinds = kinds_on(relay, &relayed);
        if (*r.relayed == '\0') {
            EXPECT_TRUE(kinds.empty());
        } else {
            ASSERT_EQ(kinds, std::vector<std::string>{r.relayed});
            // Progress is not relayed as it came. The relay gets a new workorder_status built from
            // the session's status, which embeds a sessionprogress element.
            if (r.kind == T::sessionprogress) {
                // The session's status, carrying the progress, not the message itself.
                EXPECT_NE(relayed[0], m);
                EXPECT_NE(str(relayed[0]->simage(ustring(""), false, false)).find("<sessionprogress"),
                          std::string::npos);
            } else {
                EXPECT_EQ(relayed[0], m);
            }
        }
        EXPECT_EQ(st->send_queue->length(), r.to_child ? 1 : 0);
        // Whether the message became the state's status: true for progress and wrap-up reports,
        // false for workorder_status.
        EXPECT_EQ(st->wo_status() == m, r.kept);
    }
}

TEST_F(ChildMan, RequestsGoToTheChildAndProgressToTheSupervisor) {
    ctl_man man(ustring("K2"), table, state, ctl_spawnp());
    ctl_queuep mine(new ctl_queue(ustring("mine"), 1, 0));
    // Each request goes to the child's send queue as the same message and keeps the caller's reply
    // queue.
    for (T::message_type k : {T::pause, T::resume, T::browse_contents}) {
        ctl_messagep m = make(k, true);
        EXPECT_TRUE(man.process_message(m, mine)) << T(k).image().tostr();
        ctl_queuep r;
        EXPECT_EQ(take(state->send_queue, &r), m);
        EXPECT_EQ(r, mine);
    }
    // A snapup dispatched to the manager is refused; it does not reach the child this way.
    EXPECT_FALSE(man.process_message(make(T::snapup), ctl_queuep()));
    EXPECT_FALSE(state->canceled());

    // The cancel also arms the kill wait.
    EXPECT_TRUE(man.process_message(make(T::cancel), ctl_queuep()));
    EXPECT_TRUE(state->canceled());
    EXPECT_EQ(kinds_on(state->send_queue), std::vector<std::string>{"cancel"});

    EXPECT_TRUE(man.process_message(make(T::start_progress_pntar), ctl_queuep()));
    EXPECT_TRUE(man.process_message(make(T::stop_progress_pntar), ctl_queuep()));
    // The client id is set but, as the check below shows, left out of a forward from a session
    // that is not a slave session.
    man.set_client_id(ustring("client-9"));
    ctl_messagep fwd = make(T::remote_forward, true);
    EXPECT_TRUE(man.process_message(fwd, mine));
    std::vector<ctl_messagep> got;
    EXPECT_EQ(at_sup(&got), (std::vector<std::string>{"start_progress_pntar", "stop_progress_pntar", "remote_forward"}));
    // The forward carries the manager's key, so the supervisor can tell which manager sent it.
    EXPECT_EQ(str(got[2]->getstring(A::key)), "K2");
    // Only a slave session's forward carries the client id.
    EXPECT_EQ(str(got[2]->get_client_id()), "");

    outcapture out;
    // A table without a supervisor: each of these three kinds fails, and each logs its own line.
    ctl_table bare;  // no supervisor
    ctl_man orphan(ustring("K3"), bare, make_state(), ctl_spawnp());
    EXPECT_FALSE(orphan.process_message(make(T::start_progress_pntar), ctl_queuep()));
    EXPECT_FALSE(orphan.process_message(make(T::stop_progress_pntar), ctl_queuep()));
    EXPECT_FALSE(orphan.process_message(make(T::remote_forward), ctl_queuep()));
    for (const char* w : {"unable to post to sup while starting progress pntar",
                          "Unable to post to sup while stopping progress pntar",
                          "Unable to post remote forward message to sup"})
        EXPECT_TRUE(out.has(w)) << w;
}

TEST_F(ChildMan, SlaveSessionForwardCarriesTheClientId) {
    // sit_slave_plugin is the only difference from the fixture's state.
    ctl_statep slave(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring("W1")),
                                   ustring(""), ctl_state::sit_slave_plugin, ctl_queuep(), ctl_queuep()));
    ctl_man man(ustring("K4"), table, slave, ctl_spawnp());
    man.set_client_id(ustring("client-9"));
    EXPECT_TRUE(man.process_message(make(T::remote_forward), ctl_queuep()));
    std::vector<ctl_messagep> got;
    ASSERT_EQ(at_sup(&got), std::vector<std::string>{"remote_forward"});
    EXPECT_EQ(str(got[0]->get_client_id()), "client-9");
}

TEST_F(ChildMan, ShutdownIsAnsweredAndEndsTheSendQueue) {
    ctl_man man(ustring("K5"), table, state, ctl_spawnp());
    ctl_messagep req = make(T::shutdown_connection, true);
    // true even without a reply queue: the answer goes onto the session's send queue.
    EXPECT_TRUE(man.process_message(req, ctl_queuep()));
    ctl_messagep answer = take(state->send_queue);
    // The answer is the request itself with needs_ack cleared, so the peer does not answer it
    // again.
    ASSERT_EQ(answer, req);
    EXPECT_FALSE(answer->needs_ack());
    // Answering the shutdown also finished the send queue.
    EXPECT_FALSE(man.post_to_plugin(make(T::pause), ctl_queuep()));  // the send queue is finished
}

TEST_F(ChildMan, ConnectNotifyFindsTheLink) {
    outcapture out;
    ctl_man man(ustring("K6"), table, state, ctl_spawnp());
    ctl_messagep n = make(T::connect_notify);
    // The connection key names no connection in the table, so the lookup fails and the dispatch
    // returns false.
    n->ctl_connect_notify_message(ustring("127.0.0.1:5555"));
    EXPECT_FALSE(man.process_message(n, ctl_queuep()));
    EXPECT_TRUE(out.has("ctl_connection object '127.0.0.1:5555' not found"));
}

TEST_F(ChildMan, SessionEndPostsTheWrapupThenTheExitOnce) {
    for (bool with_wrapup : {true, false}) {
        SCOPED_TRACE(with_wrapup ? "with a wrap-up" : "without one");
        ctl_statep st = make_state();
        ctl_man man(ustring("K7"), table, st, ctl_spawnp());
        man.set_progresswrapup_queue(relay);
        // Runs on its own thread. The two ending notices below make the loop stop by itself, so
        // wait() needs no termination.
        man.start();
        if (with_wrapup) {
            // With a wrap-up posted first, the supervisor gets it before ctl_man_exit. Without
            // one, only the exit arrives.
            ASSERT_TRUE(man.post_to_manager(wrapup(0), ctl_queuep()));
        }
        ASSERT_TRUE(man.post_to_manager(make(T::workorder_status), ctl_queuep()));
        // A lost link and the child's exit report both end the session.
        ASSERT_TRUE(man.post_to_manager(make(T::disconnect_notify), ctl_queuep()));
        st->enq_recv(make(T::subprocess_exit_notify), ctl_queuep());
        // Joins the manager's thread once the session has ended by itself.
        man.wait();
        std::vector<ctl_messagep> got;
        const std::vector<std::string> want =
            with_wrapup ? std::vector<std::string>{"status_wrapup_summary", "ctl_man_exit"}
                        : std::vector<std::string>{"ctl_man_exit"};
        EXPECT_EQ(at_sup(&got), want);
        // The exit notice carries the manager's key.
        EXPECT_EQ(str(got.back()->getstring(A::key)), "K7");
        EXPECT_TRUE(recv_ended(st));
        // The relay got the wrap-up (when posted) and the workorder_status: 2 in the first case, 1
        // in the second.
        EXPECT_EQ(kinds_on(relay).size(), with_wrapup ? 2u : 1u);
        // Posting after the end fails.
        EXPECT_FALSE(man.post_to_manager(make(T::pause), ctl_queuep()));
    }
}

TEST_F(ChildMan, LostLinkOfASpawnedChildWaitsForTheExitReport) {
    // A spawner that never runs: the manager is not started.
    arglist args;
    // A spawner that is built but never run, since the manager is not started.
    ctl_spawnp sp(new ctl_spawn(ustring("/bin/true"), args, ustring(""), state, nullptr, 0, pnspawn::priority::normal));
    // Shortens the manager's wait for the spawner; the fixture restores the value afterwards.
    ctl_man::set_spawn_start_wait_ms(10);
    ctl_man man(ustring("K8"), table, state, sp);
    // With a spawner, a lost link alone does not end the session: nothing reaches the supervisor
    // and nothing is requeued.
    EXPECT_TRUE(man.process_message(make(T::disconnect_notify), ctl_queuep()));
    EXPECT_TRUE(at_sup().empty());
    EXPECT_EQ(state->default_recv_queue->length(), 0);
    // The child's exit report is what ends it, with a single ctl_man_exit.
    EXPECT_TRUE(man.process_message(make(T::subprocess_exit_notify), ctl_queuep()));
    EXPECT_EQ(at_sup(), std::vector<std::string>{"ctl_man_exit"});
}

TEST_F(ChildMan, SlaveSessionWrapupIsNotForwarded) {
    outcapture out;
    ctl_statep slave(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring("W1")),
                                   ustring(""), ctl_state::sit_slave_plugin | ctl_state::sit_wrapup_sent,
                                   ctl_queuep(), ctl_queuep()));
    ctl_man man(ustring("K9"), table, slave, ctl_spawnp());
    EXPECT_TRUE(man.process_message(wrapup(0), ctl_queuep()));
    // Cleanup clears the wrap-up-sent mark and logs the line below, yet the supervisor is sent
    // only the exit notice, not the wrap-up.
    EXPECT_TRUE(man.exit_cleanup());
    EXPECT_TRUE(out.has("Sending wrapup message to initiator agent"));
    EXPECT_FALSE(slave->wrapup_sent());
    EXPECT_EQ(at_sup(), std::vector<std::string>{"ctl_man_exit"});
}

TEST_F(ChildMan, TerminateStopsPostingAndWakesTheLoop) {
    ctl_man man(ustring("K10"), table, state, ctl_spawnp());
    // Accepted before termination; this pause is the one message left on the send queue below.
    EXPECT_TRUE(man.post_to_plugin(make(T::pause), ctl_queuep()));
    // After terminate, posting in either direction and cancelling all fail.
    EXPECT_TRUE(man.terminate());
    EXPECT_FALSE(man.post_to_plugin(make(T::pause), ctl_queuep()));
    EXPECT_FALSE(man.post_to_manager(make(T::pause), ctl_queuep()));
    EXPECT_FALSE(man.do_cancel(ustring("x")));
    // Termination put one null message on the receive queue, the wake-up for a waiting loop.
    EXPECT_EQ(kinds_on(state->default_recv_queue), std::vector<std::string>{"(null)"});
    EXPECT_EQ(state->send_queue->length(), 1);

    // Without a state the manager is terminated from the start.
    tracecapture trace;
    // Both constructors trace that a null state terminates the thread from the start. The spawning
    // one also leaves no process id.
    ctl_man stateless(ustring("K11"), table, ctl_statep(), ctl_spawnp());
    EXPECT_FALSE(stateless.post_to_plugin(make(T::pause), ctl_queuep()));
    EXPECT_TRUE(trace.has("ctl_man::ctl_man()2 null statep, terminating thread"));
    ctl_man stateless2(ustring("K12"), table, ctl_statep(), pnspawn::priority::normal);
    EXPECT_TRUE(trace.has("ctl_man::ctl_man() null statep, terminating thread"));
    EXPECT_EQ(stateless2.get_procid(), -1);
}

TEST_F(ChildMan, DoCancelOnlySendsTheCancel) {
    ctl_man man(ustring("K13"), table, state, ctl_spawnp());
    // The cancel names its sender and targets the session's work order. The state is not marked as
    // cancelled, unlike a cancel dispatched to the manager.
    EXPECT_TRUE(man.do_cancel(ustring("pnagent")));
    ctl_messagep c = take(state->send_queue);
    ASSERT_FALSE(c.isnull());
    cidtype cid;
    pidtype pid;
    widtype wid, target;
    ustring from;
    EXPECT_TRUE(c->get_arg_cancel_by(cid, pid, wid, target, from));
    EXPECT_EQ(str(from), "pnagent");
    EXPECT_EQ(str(target.image(true)), str(state->wid().image(true)));
    EXPECT_FALSE(state->canceled());
}

TEST_F(ChildMan, KeysAndDescription) {
    ctl_manp man(new ctl_man(ustring("Key-A"), table, state, ctl_spawnp()));
    EXPECT_EQ(str(man->getdesc()), "ctl_man-Key-A");
    // Registered under Key-A, so key changes below also rekey the table.
    table.enter_manager(ustring("Key-A"), man);
    {
        tracecapture trace;
        xflagscope bits(14, 0x1000);
        // Keys compare without regard to case, so "KEY-a" is the same key: the change returns true
        // and nothing changes.
        EXPECT_TRUE(man->change_mykey(ustring("KEY-a")));
        EXPECT_TRUE(trace.has("ctl_man::change_mykey given same key, no change necessary"));
    }
    EXPECT_EQ(str(man->get_mykey()), "Key-A");
    // The table entry moves with the key, and table lookups ignore case too.
    EXPECT_TRUE(man->change_mykey(ustring("Key-B")));
    EXPECT_EQ(str(man->get_mykey()), "Key-B");
    EXPECT_TRUE(table.lookup_manager(ustring("Key-A")).isnull());
    EXPECT_EQ(table.lookup_manager(ustring("key-b")), man);
    // Not registered: the key changes all the same, and that is logged
    // without trace bits.
    tracecapture trace;
    table.remove_manager(ustring("Key-B"));
    // Unregistered: the call returns false and logs, but the manager's own key still changes.
    EXPECT_FALSE(man->change_mykey(ustring("Key-C")));
    EXPECT_TRUE(trace.has("ctl_man::change_mykey cannot find ctl_man for key 'Key-B'"));
    EXPECT_EQ(str(man->get_mykey()), "Key-C");
    EXPECT_TRUE(table.lookup_manager(ustring("Key-C")).isnull());
}

TEST_F(ChildMan, SubprocessTimeoutSendsACancelThenTheSessionEnds) {
    // A child started elsewhere, silent: after the time-out it gets a
    // cancel; after the kill wait the manager ends the session.
    tracecapture trace;
    ctl_man man(ustring("K14"), table, state, ctl_spawnp());
    // The 1 s time-out with no spawner: the first idle wait sends a cancel to the silent child.
    EXPECT_TRUE(man.set_subprocess_timeout_secs(1));
    man.start();
    ctl_messagep c = take(state->send_queue);
    ASSERT_FALSE(c.isnull());
    EXPECT_EQ(c->gettype(), T(T::cancel));
    EXPECT_TRUE(state->canceled());
    // The 1 s cancel wait from SetUp follows. With nothing to kill, the manager ends the session
    // and posts only ctl_man_exit.
    man.wait();  // the loop ends by itself
    EXPECT_TRUE(trace.has("ctl_man::dequeue_loop_timeout INTERNAL missing ctl_spawn for Plugin"));
    EXPECT_EQ(at_sup(), std::vector<std::string>{"ctl_man_exit"});
    EXPECT_FALSE(man.was_kill_sent());
}

// After a cancel a child started elsewhere (by the SBT library) that stays
// silent loses its link: closing it is all the manager can do to it.
TEST_F(ChildMan, SilentLinkedChildIsDisconnectedAfterACancel) {
    // Static, like the listener's other settings. The long wait keeps a slow greeting from failing
    // the test.
    ctl_connection::greeting_wait_secs = 300;
    // The table owns the listener through set_listen; port 0 lets the system choose the port that
    // get_listenport reports.
    ctl_listen* l = new ctl_listen(table, 0, false);
    table.set_listen(ctl_listenp(l));
    l->start();
    const int port = table.get_listenport(10000);
    ASSERT_GT(port, 0);
    // The key the engine greets with below, so its connection binds to this manager's session.
    ctl_manp man(new ctl_man(ustring("1011-W1-C1"), table, state, ctl_spawnp()));
    table.enter_manager(ustring("1011-W1-C1"), man);
    man->set_progresswrapup_queue(relay);
    man->start();
    // Posted before any connection: the work order waits on the send queue and reaches the engine
    // right after the greeting's answer.
    ASSERT_TRUE(man->post_to_plugin(make(T::snapup), ctl_queuep()));

    ctlpeer::engine e;
    ASSERT_TRUE(e.connect(port));
    ASSERT_TRUE(e.greet(ustring("1011-W1-C1")));
    ASSERT_FALSE(e.recv().isnull());  // the greeting's answer
    ctl_messagep parked = e.recv();
    ASSERT_FALSE(parked.isnull());
    EXPECT_EQ(parked->gettype(), T(T::snapup));

    // Dispatched to the manager, which sends the cancel on to the linked engine and starts the 1 s
    // cancel wait.
    ASSERT_TRUE(man->post_to_manager(make(T::cancel), ctl_queuep()));
    ctl_messagep c = e.recv();
    ASSERT_FALSE(c.isnull());
    EXPECT_EQ(c->gettype(), T(T::cancel));
    // Silence: the link closes.
    EXPECT_TRUE(e.recv(20).isnull());
    man->wait();  // the loop ends by itself
    EXPECT_EQ(at_sup(), std::vector<std::string>{"ctl_man_exit"});
    // No connection is left registered in the table once the link has closed.
    EXPECT_TRUE(table.lookup_connection(ustring("")).isnull());
    // Unregisters the manager and drops its relay queue before the fixture's members are
    // destroyed.
    table.remove_manager(ustring("1011-W1-C1"));
    man->set_progresswrapup_queue(ctl_queuep());
}

// After a cancel a silent spawned child is killed.
TEST_F(ChildMan, SilentSpawnedChildIsKilledAfterACancel) {
    outcapture out;
    // The work order W9 and the engine peer's program path, so that this manager spawns the engine
    // itself.
    ctl_statep st(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("pntar"), 1011), widtype(ustring("W9")),
                                ustring(PN_ENGINE_PEER_PATH), 0, ctl_queuep(), ctl_queuep()));
    // The engine is told to sleep far beyond the 1 s cancel wait, so it never answers the cancel.
    st->args.flag(ustring("standin-sleep"), 120);
    // The spawning constructor starts the child, so its process id is set before the loop runs.
    ctl_manp man(new ctl_man(ustring("K15"), table, st, pnspawn::priority::normal));
    ASSERT_NE(man->get_procid(), 0);
    man->start();
    ASSERT_TRUE(man->post_to_manager(make(T::cancel), ctl_queuep()));
    // After the cancel wait the silent child is killed. The expected exit code and log number are
    // matched as they stand.
    man->wait();  // the loop ends by itself
    EXPECT_TRUE(man->was_kill_sent());
    EXPECT_TRUE(out.has("6678")) << out.text();
    EXPECT_TRUE(out.has("CTL: Unable to cancel timed-out Plugin:")) << out.text();
    EXPECT_EQ(st->exitcode(), 9 + 0x10000);
    EXPECT_EQ(at_sup(), std::vector<std::string>{"ctl_man_exit"});
    // Releasing the last reference waits for the spawner, which finished when the child died.
    man.free();  // waits for the spawner, which has finished
}

// ---- whole runs of the stand-in engine ---------------------------------------------------

// The plug-in's side of an engine run: the control listener, the manager
// (with its own spawner of the stand-in) registered under the run's key,
// relaying to `relay`, and the work order parked before the run connects.
class EngineRun : public ChildMan {
protected:
    void SetUp() override {
        ChildMan::SetUp();
        oldpem = sslcontext::pempath;
        // An empty directory as the certificate path makes the link plain TCP, per the comment;
        // the old path is restored in TearDown.
        sslcontext::pempath = ustring(nocerts.dir.c_str());  // plain TCP
        listener = new ctl_listen(table, 0, false);
        table.set_listen(ctl_listenp(listener));
        listener->start();
        port = table.get_listenport(10000);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        // The manager is unregistered, its relay dropped and its reference released before the
        // listener is terminated. The shortened waits are restored last, by ChildMan's TearDown.
        if (!man.isnull()) {
            table.remove_manager(ustring(key));
            man->set_progresswrapup_queue(ctl_queuep());
            man.free();
        }
        listener->terminate(true);
        sslcontext::pempath = oldpem;
        ChildMan::TearDown();
    }

    // Starts the run with the switches already in the environment.
    void start_run() {
        engine = ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002),
                                          widtype(ustring("W77")), ustring(PN_ENGINE_PEER_PATH), 0, ctl_queuep(),
                                          ctl_queuep()));
        // The engine is told the key to greet with and the listener's port to call back to.
        engine->args.flag(ustring("ctlinterface"), ustring(key), false, false);
        engine->args.flag(ustring("ctlcallport"), port);
        // Entered in the table under the same key so the engine's greeting binds to this session.
        man = ctl_manp(new ctl_man(ustring(key), table, engine, pnspawn::priority::normal));
        table.enter_manager(ustring(key), man);
        man->set_progresswrapup_queue(relay);
        man->start();
        // The work order names the session's plug-in and work order. Posted before the engine
        // connects, it is the first thing the engine receives.
        ctl_messagep wo = make(T::snapup);
        wo->ctl_snapup_message(engine->pid(), engine->wid());
        ASSERT_TRUE(man->post_to_plugin(wo, ctl_queuep()));
    }
    // The engine's own record of its steps.
    std::string steps() const { return log.get("engine.log"); }

    // Matches the state's plug-in number, work order and client id, and is used for the greeting,
    // the table entry and the manager.
    const char* const key = "1002-W77-C1";
    scratchdir nocerts, log;
    // Declared after `log`, so the scratch directory exists when its path is taken. The variable
    // is set for the fixture's lifetime and is seen by the spawned engine.
    envscope logenv{"PN_ENGINE_LOG", log.path("engine.log").c_str()};
    ustring oldpem;
    ctl_listen* listener = nullptr;  // owned by the table
    int port = 0;
    ctl_statep engine;
    ctl_manp man;
};

// The counts of the sessionprogress element a report carries.
void counts_of(const xml_messagep& sp, double& files, double& bytes) {
    // Parses the progress element and discards the running time, byte count and current name; only
    // the file and processed counts are kept.
    int utime = 0;
    double filebytes = 0;
    ustring cur;
    sessionprogress rec(sp, utime, filebytes, cur);
    files = rec.stats_filecount;
    bytes = rec.stats_processed;
}

TEST_F(EngineRun, ReportsReachTheSupervisorAndTheRunEnds) {
    // The engine reports 7 files and 2048 bytes and exits with 170. Both values reappear in the
    // relayed status and the wrap-up.
    envscope counts("PN_ENGINE_COUNTS", "7,2048");
    envscope code("PN_ENGINE_EXIT", "170");
    start_run();
    // No termination: the engine's exit ends the session, and the loop stops by itself.
    man->wait();  // the run's exit ends the session

    // The parked work order came first, on connect.
    EXPECT_EQ(steps(),
              "recv snapup\nsent sessionprogress\nsent workorder_status\nsent status_wrapup_summary\n"
              "sent shutdown_connection\nrecv shutdown_connection\nexit 170\n");

    // Relayed: the state's status for the progress report, the engine's
    // status as it came, and the wrap-up.
    std::vector<ctl_messagep> relayed;
    ASSERT_EQ(kinds_on(relay, &relayed),
              (std::vector<std::string>{"workorder_status", "workorder_status", "status_wrapup_summary"}));
    xml_messagep sp;
    bool wrapped = true;
    // The first relay is the session's status built from the progress report. Its wrapped flag is
    // false because the run had not wrapped up yet.
    ASSERT_TRUE(relayed[0]->get_res_workorder_status(sp, wrapped));
    EXPECT_FALSE(wrapped);
    double files = 0, bytes = 0;
    counts_of(sp, files, bytes);
    EXPECT_EQ(files, 7);
    EXPECT_EQ(bytes, 2048);
    // That status carries the session's work order, W77.
    EXPECT_EQ(str(relayed[0]->getwid().image(true)), str(engine->wid().image(true)));
    // The engine's own reports pass through the manager, which stamps them.
    EXPECT_EQ(str(relayed[1]->get_last_ctl_man_key()), key);
    EXPECT_EQ(str(relayed[2]->get_last_ctl_man_key()), key);

    // The supervisor: the wrap-up, then the manager's exit, once each.
    std::vector<ctl_messagep> got;
    ASSERT_EQ(at_sup(&got), (std::vector<std::string>{"status_wrapup_summary", "ctl_man_exit"}));
    // The wrap-up's error and exit codes derived from the engine's 170 are matched as the test
    // fixes them; the state keeps 170 itself.
    EXPECT_EQ(got[0]->getint(A::errorcode), 170 + 9850);
    EXPECT_EQ(got[0]->getint(A::exitcode), 20);
    xml_messagep status;
    got[0]->get_res_status_wrapup_summary(status);
    counts_of(status, files, bytes);
    EXPECT_EQ(files, 7);
    EXPECT_EQ(str(got[1]->getstring(A::key)), key);
    EXPECT_EQ(engine->exitcode(), 170);
    EXPECT_FALSE(man->was_kill_sent());
}

TEST_F(EngineRun, CancelledRunSendsItsWrapupAndEndsCancelled) {
    // The engine holds for patience_secs and sends no progress, so its only report before the
    // cancel is a workorder_status.
    envscope hold("PN_ENGINE_HOLD", std::to_string(patience_secs).c_str());
    envscope quiet("PN_ENGINE_PROGRESS", "0");
    // A cancel wait long enough that the engine answers the cancel before any kill.
    ctl_man::set_cancel_wait_secs(patience_secs);  // the run answers well before
    start_run();
    // The cancel goes through the manager once the run has reported.
    ctl_messagep status = take(relay);
    ASSERT_FALSE(status.isnull());
    EXPECT_EQ(status->gettype(), T(T::workorder_status));
    ASSERT_TRUE(man->post_to_manager(make(T::cancel), ctl_queuep()));
    // The engine answers with its wrap-up and shutdown and then exits, which ends the session.
    man->wait();
    EXPECT_TRUE(engine->canceled());
    EXPECT_EQ(steps(),
              "recv snapup\nsent workorder_status\nrecv cancel\nsent status_wrapup_summary\n"
              "sent shutdown_connection\nrecv shutdown_connection\nexit 163\n");
    std::vector<ctl_messagep> got;
    ASSERT_EQ(at_sup(&got), (std::vector<std::string>{"status_wrapup_summary", "ctl_man_exit"}));
    // The wrap-up and the state carry the cancelled exit code, and no kill was needed.
    EXPECT_EQ(got[0]->getint(A::errorcode), EXIT_CANCELED + 9850);
    EXPECT_EQ(engine->exitcode(), EXIT_CANCELED);
    EXPECT_FALSE(man->was_kill_sent());
}

TEST_F(EngineRun, SilentRunIsKilledAfterACancel) {
    outcapture out;
    // The engine stays silent for 120 s, far beyond the 1 s cancel wait from the fixture.
    envscope silent("PN_ENGINE_SILENT", "120");
    start_run();
    // The cancel must reach a connected run: wait for its link.
    ASSERT_TRUE(eventually([&] { return engine->linked(); }));
    ASSERT_TRUE(man->post_to_manager(make(T::cancel), ctl_queuep()));
    // After the cancel wait the manager kills the engine; the loop then ends with only
    // ctl_man_exit at the supervisor.
    man->wait();
    EXPECT_TRUE(man->was_kill_sent());
    EXPECT_TRUE(out.has("6678")) << out.text();
    EXPECT_TRUE(out.has("CTL: Unable to cancel timed-out Plugin:1002-ora Workorder:W77, killing process")) << out.text();
    // The kill shows in the state's exit code, matched as the test fixes it.
    EXPECT_EQ(engine->exitcode(), 9 + 0x10000);
    // Killed: no wrap-up, no exit line of its own.
    EXPECT_EQ(steps(), "recv snapup\nrecv cancel\n");
    EXPECT_EQ(at_sup(), std::vector<std::string>{"ctl_man_exit"});
}

}  // namespace
