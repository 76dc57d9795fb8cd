// The manager base: the loop that drains a session's receive queue, the
// dispatch of each kind to its handler, the answer on reply queues, and the
// error answer that a request nothing served gets.
// ctest-label: threads
#include "pnclient/ctl_man.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pnclient/ctl_table.h"
#include "support/outcapture.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;
using A = ctl_message::attr;

ctl_statep make_state() {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring("W1")),
                                    ustring("/bin/pntar"), 0, ctl_queuep(), ctl_queuep()));
}

ctl_messagep make(T::message_type kind, bool ack = false) {
    ctl_messagep m(new ctl_message(T(kind)));
    if (ack) m->set_response(true);
    return m;
}

// A manager that serves nothing: its thread runs the base loop. waitsecs
// shortens the wait for the next message.
class bareman : public ctl_manbase {
public:
    bareman(ctl_table& t, ctl_statep s, int waitsecs = 60) : ctl_manbase(t, s) { dequeue_loop_waitsecs = waitsecs; }
    ~bareman() override { wait(); }
    void body() override { dequeue_loop(); }
};

// Every handler records its name; the result is `served`.
#define RECORD(name)                                      \
    bool process_##name(ctl_messagep, ctl_queuep) override { \
        seen.push_back(#name);                            \
        return served;                                    \
    }

class recordman : public ctl_manbase {
public:
    recordman(ctl_table& t, ctl_statep s) : ctl_manbase(t, s) {}
    void body() override {}
    std::vector<std::string> seen;
    bool served = true;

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

// Takes one message off q, waiting up to 5 s; null when none came.
ctl_messagep take(const ctl_queuep& q, ctl_queuep* reply = nullptr) {
    ctl_messagep m;
    ctl_queuep r;
    if (q->dequeue(m, r, 5) != ctl_queue::dequeued_ret) return ctl_messagep();
    if (reply != nullptr) *reply = r;
    return m;
}

class CtlMan : public ::testing::Test {
protected:
    // Ends the manager's loop and joins it.
    void finish(bareman& man) {
        state->terminate_recv_queue(false);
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
    recordman man(table, state);
    for (const auto& row : handler) {
        man.seen.clear();
        // Kind 64 has the wire name "end_of_mtype_enum"; 0 "none".
        ctl_messagep m(new ctl_message(T(row.first)));
        EXPECT_TRUE(man.process_message(m, ctl_queuep())) << row.first;
        ASSERT_EQ(man.seen.size(), 1u) << row.first;
        EXPECT_EQ(man.seen[0], row.second) << row.first;
    }
    // An element name outside the catalogue reads as kind 1.
    man.seen.clear();
    ctl_messagep odd(new ctl_message(ustring("no_such_kind"), ustring("1/2/3")));
    EXPECT_TRUE(man.process_message(odd, ctl_queuep()));
    EXPECT_EQ(man.seen, std::vector<std::string>{"default"});

    // A progress request is stored on the state and reaches no handler.
    man.seen.clear();
    ctl_messagep pr = make(T::progress_request);
    EXPECT_TRUE(man.process_message(pr, ctl_queuep()));
    EXPECT_TRUE(man.seen.empty());
    EXPECT_EQ(state->getWoProgress(), pr);
}

TEST_F(CtlMan, HandlerResultIsTheDispatchResult) {
    outcapture out;
    recordman man(table, state);
    man.served = false;
    EXPECT_FALSE(man.process_message(make(T::status_get), ctl_queuep()));
    EXPECT_TRUE(out.has("failed to process message type 7 status_get"));
}

TEST_F(CtlMan, BaseHandlersServeOnlyShutdown) {
    bareman man(table, state);
    outcapture out;
    EXPECT_TRUE(man.process_message(make(T::shutdown_connection), ctl_queuep()));
    EXPECT_EQ(out.text(), "");
    for (T::message_type k : {T::snapup, T::cancel, T::plugin, T::ctl_event, T::ctl_request, T::query_cache,
                              T::disconnect_notify, T::end_of_mtype_enum})
        EXPECT_FALSE(man.process_message(make(k), ctl_queuep())) << T(k).image().tostr();
}

TEST_F(CtlMan, NullAndInvalidMessagesAreRefused) {
    bareman man(table, state);
    outcapture out;
    EXPECT_FALSE(man.process_message(ctl_messagep(), ctl_queuep()));
    EXPECT_TRUE(out.has("Null message encountered while processing!"));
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
    man.start();
    ctl_messagep plugin = make(T::plugin);
    plugin->enter(A::pluginname, ustring("rman"));
    ASSERT_EQ(state->enq_recv(plugin, ctl_queuep()), ctl_queue::enqueued_ret);
    ctl_messagep shutdown = make(T::shutdown_connection);
    ASSERT_EQ(state->enq_recv(shutdown, ctl_queuep()), ctl_queue::enqueued_ret);
    ctl_messagep pr = make(T::progress_request);
    ASSERT_EQ(state->enq_recv(pr, ctl_queuep()), ctl_queue::enqueued_ret);
    finish(man);

    const std::string text = out.text();
    EXPECT_NE(text.find("failed to process message type 22 plugin"), std::string::npos) << text;
    EXPECT_NE(text.find("<6677>: Error processing CTL message \"<plugin"), std::string::npos) << text;
    EXPECT_NE(text.find("pluginname=\"rman\""), std::string::npos) << text;
    // Logged once each: the shutdown is taken silently.
    EXPECT_EQ(text.find("<6677>", text.find("<6677>") + 1), std::string::npos) << text;
    // The loop went on past the unserved message.
    EXPECT_EQ(state->getWoProgress(), pr);
    // Nothing was answered: none of them asked for an answer.
    EXPECT_EQ(state->send_queue->length(), 0);
}

TEST_F(CtlMan, UnservedRequestGetsAnErrorAnswer) {
    bareman man(table, state);
    man.start();
    // Handed in with a reply queue of its own, and through the state's
    // receive rule without one (the answer then goes to the peer).
    ctl_queuep mine(new ctl_queue(ustring("mine"), 1, 0));
    ctl_messagep asked = make(T::plugin, true);
    ASSERT_EQ(state->enq_recv(asked, mine), ctl_queue::enqueued_ret);
    ctl_messagep frompeer(new ctl_message(ustring("no_such_kind"), ustring("77/1/40")));
    frompeer->set_response(true);
    ASSERT_EQ(state->enq_recv(frompeer, ctl_queuep()), ctl_queue::enqueued_ret);

    struct expect {
        ctl_queuep q;
        std::string kind;
        std::string mid;
    };
    for (const expect& e : {expect{mine, "plugin", str(asked->getmid().image())},
                            expect{state->send_queue, "no_such_kind", "77/1/40"}}) {
        ctl_queuep replyofreply;
        ctl_messagep answer = take(e.q, &replyofreply);
        ASSERT_FALSE(answer.isnull()) << e.kind;
        EXPECT_EQ(str(answer->mess->getcommand()), e.kind);
        EXPECT_EQ(str(answer->getmid().image()), e.mid);
        EXPECT_FALSE(answer->needs_ack());
        EXPECT_EQ(str(answer->getstring(A::ack)), "false");
        int err = 0;
        ustring desc;
        answer->get_res_error(err, desc);
        EXPECT_EQ(err, 1);
        EXPECT_EQ(str(desc), "Unsupported request: " + e.kind);
        EXPECT_TRUE(replyofreply.isnull());
    }
    finish(man);
    EXPECT_EQ(mine->length(), 0);
    EXPECT_EQ(state->send_queue->length(), 0);
}

TEST_F(CtlMan, ServedRequestIsNotAnsweredByTheBase) {
    // A served request is the handler's to answer; so is a request that
    // came without a reply queue (only warned about).
    outcapture out;
    recordman man(table, state);
    ctl_queuep mine(new ctl_queue(ustring("mine"), 1, 0));
    ASSERT_EQ(state->default_recv_queue->enqueue(make(T::status_get, true), mine), ctl_queue::enqueued_ret);
    ASSERT_EQ(state->default_recv_queue->enqueue(make(T::pause, true)), ctl_queue::enqueued_ret);
    bool term = false;
    EXPECT_TRUE(man.dequeue_single(1, term));
    EXPECT_TRUE(man.dequeue_single(1, term));
    EXPECT_FALSE(term);
    EXPECT_EQ(man.seen, (std::vector<std::string>{"status_get", "pause"}));
    EXPECT_EQ(mine->length(), 0);
    EXPECT_TRUE(out.has("message needs ack, but received null response queue!"));

    man.served = false;
    ASSERT_EQ(state->default_recv_queue->enqueue(make(T::pause, true)), ctl_queue::enqueued_ret);
    EXPECT_TRUE(man.dequeue_single(1, term));
    EXPECT_EQ(state->send_queue->length(), 0);
}

TEST_F(CtlMan, NullMessageOnALiveQueueIsAnError) {
    outcapture out;
    bareman man(table, state);
    ASSERT_EQ(state->default_recv_queue->enqueue(ctl_messagep()), ctl_queue::enqueued_ret);
    bool term = false;
    EXPECT_TRUE(man.dequeue_single(60, term));
    EXPECT_FALSE(term);
    EXPECT_TRUE(out.has("<6676>: Null CTL message received on non-terminated queue"));
}

TEST_F(CtlMan, LoopEndsWhenItsQueueIsFinishedOrMissing) {
    {
        bareman man(table, state);
        state->terminate_recv_queue(false);
        bool term = false;
        EXPECT_FALSE(man.dequeue_single(60, term));
        EXPECT_TRUE(term);
    }
    {
        outcapture out;
        ctl_statep noq = make_state();
        noq->default_recv_queue.free();
        bareman man(table, noq);
        bool term = false;
        EXPECT_FALSE(man.dequeue_single(60, term));
        EXPECT_FALSE(term);
        EXPECT_TRUE(out.has("recv_queuep is null"));
    }
    {
        bareman man(table, ctl_statep());
        bool term = false;
        EXPECT_FALSE(man.dequeue_single(60, term));
        man.start();
        man.wait();  // the loop ends at once
    }
}

// A wait that brings nothing asks dequeue_loop_timedout whether to go on.
class timedman : public bareman {
public:
    timedman(ctl_table& t, ctl_statep s) : bareman(t, s, 1) {}
    bool dequeue_loop_timedout() override { return ++timeouts < 2; }
    std::atomic<int> timeouts{0};
};

TEST_F(CtlMan, IdleWaitAsksWhetherToGoOn) {
    timedman man(table, state);
    man.start();
    man.wait();
    EXPECT_EQ(man.timeouts.load(), 2);
    // The base keeps waiting.
    bareman base(table, state);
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
    EXPECT_EQ(state->getWoProgress(), a);
    EXPECT_EQ(state->getWoProgress(), b);
}

TEST_F(CtlMan, EnqueueResponse) {
    outcapture out;
    bareman man(table, state);
    ctl_queuep q(new ctl_queue(ustring("requester"), 1, 0));
    ctl_messagep answer = make(T::status_get);
    EXPECT_TRUE(man.enqueue_response(answer, q));
    ctl_queuep rr;
    EXPECT_EQ(take(q, &rr), answer);
    EXPECT_TRUE(rr.isnull());

    EXPECT_FALSE(man.enqueue_response(ctl_messagep(), q));
    EXPECT_TRUE(out.has("Received null response message while enquing!"));
    EXPECT_FALSE(man.enqueue_response(answer, ctl_queuep()));
    EXPECT_TRUE(out.has("Received null response queue while enquing!"));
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
    EXPECT_TRUE(man.post_to_sendq(make(T::status_get), ctl_queuep()));
    EXPECT_EQ(man.deq_send(m, r, 1), ctl_queue::dequeued_ret);
    state->terminate_send_queue(false);
    EXPECT_FALSE(man.post_to_sendq(make(T::status_get), ctl_queuep()));

    outcapture out;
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

// A child manager that is never started: posting reaches its session.
class childman : public ctl_man {
public:
    childman(ctl_table& t, ctl_statep s) : ctl_man(ustring("k1"), t, s, ctl_spawnp()) {}
    void body() override {}
};

TEST_F(CtlMan, CancelGoesToTheChildOnlyWithAState) {
    childman man(table, state);
    EXPECT_TRUE(man.do_cancel(ustring("1002-Oracle RMAN")));
    ctl_messagep m;
    ctl_queuep r;
    ASSERT_EQ(man.deq_send(m, r, 1), ctl_queue::dequeued_ret);
    EXPECT_TRUE(r.isnull());
    cidtype cid;
    pidtype pid;
    widtype wid, target;
    ustring from;
    ASSERT_TRUE(m->get_arg_cancel_by(cid, pid, wid, target, from));
    EXPECT_EQ(str(from), "1002-Oracle RMAN");
    EXPECT_EQ(pid.number(), 1002);
    EXPECT_EQ(str(target.image(true)), "W1");
    state->terminate_send_queue(false);
    EXPECT_FALSE(man.do_cancel(ustring("x")));

    outcapture out;
    childman stateless(table, ctl_statep());
    EXPECT_FALSE(stateless.do_cancel(ustring("x")));
    EXPECT_FALSE(stateless.post_to_plugin(make(T::snapup), ctl_queuep()));
}

TEST_F(CtlMan, DescriptionAndTraces) {
    xflagscope bits(14, 0x800);
    tracecapture trace;
    {
        bareman man(table, state);
        EXPECT_EQ(str(man.getdesc()), "ctl_manbase-" + str(state->wid().image(true)));
        bareman stateless(table, ctl_statep());
        EXPECT_EQ(str(stateless.getdesc()), "ctl_manbase");
        man.process_message(make(T::qsp_log_message), ctl_queuep());
        man.process_message(make(T::snapup), ctl_queuep());
    }
    for (const char* t : {"ctl_manbase::ctl_manbase()", "ctl_manbase::process_qsp_log_message",
                          "ctl_manbase::process_snapup", "ctl_manbase::process_message() done",
                          "ctl_manbase::~ctl_manbase()"})
        EXPECT_TRUE(trace.has(t)) << t;
}

}  // namespace
