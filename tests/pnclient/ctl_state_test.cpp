// Control session states: their queues and the reply queue each message
// carries, the one shutdown request, the status answer, the work value,
// phases, the progress list, and situation bits changed from two threads.
// ctest-label: threads
#include "pnclient/ctl_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;
using A = ctl_message::attr;

// The fixed client, plug-in and work order ids that every state in this file is built from; the
// queue names and status strings checked below come from W.
const cidtype C(ustring("C1"));
const pidtype P(ustring("ora"), 1002);
const widtype W(ustring("W100#3"));

// Null send and receive queues make the constructor create its own pair, named after the work
// order; non-null ones are used as the same queue objects.
ctl_statep make_state(ctl_queuep send = ctl_queuep(), ctl_queuep recv = ctl_queuep()) {
    return ctl_statep(new ctl_state(C, P, W, ustring("/bin/pntar"), 0, send, recv));
}

// The response flag set here decides whether enq_send and enq_recv attach a reply queue to the
// message.
ctl_messagep request(bool wants_answer) {
    ctl_messagep m(new ctl_message(T(T::workorder_status)));
    m->set_response(wants_answer);
    return m;
}

// The reply queue that came with the next message of a queue.
ctl_queuep reply_of(const ctl_queuep& q) {
    ctl_messagep m;
    ctl_queuep reply;
    // A failed dequeue is recorded as a test failure, and the still default-constructed reply is
    // returned, so the caller's check on it fails as well.
    EXPECT_EQ(q->dequeue(m, reply, 1), ctl_queue::dequeued_ret);
    return reply;
}

// The prefixes "send-" and "recv-" are put before the work order image; two states built from the
// same given queues share those objects.
TEST(CtlState, NewQueuesAreNamedAfterTheWorkOrderGivenOnesShared) {
    ctl_statep s = make_state();
    EXPECT_EQ(str(s->send_queue->image()), "send-W100#3");
    EXPECT_EQ(str(s->default_recv_queue->image()), "recv-W100#3");
    EXPECT_EQ(str(s->wid().image(true)), "W100#3");
    EXPECT_EQ(str(s->exepath()), "/bin/pntar");

    ctl_queuep send(new ctl_queue(ustring("sup-send"), 1, 0)), recv(new ctl_queue(ustring("sup-recv"), 1, 0));
    ctl_statep a = make_state(send, recv), b = make_state(send, recv);
    EXPECT_EQ(a->send_queue, send);
    EXPECT_EQ(b->default_recv_queue, recv);
    a->enq_send(request(false), ctl_queuep());
    // The message enqueued through a sits on the shared queue object, so b sees the same length of
    // 1.
    EXPECT_EQ(send->length(), 1);
}

TEST(CtlState, ReplyQueueOfEachMessage) {
    ctl_statep s = make_state();
    ctl_queuep mine(new ctl_queue(ustring("mine"), 1, 0));
    tracecapture trace;
    xflagscope bits(14, 0x4);

    // Received request: the answer goes back to this peer unless someone
    // else waits for it.
    EXPECT_EQ(s->enq_recv(request(true), ctl_queuep()), ctl_queue::enqueued_ret);
    // With no reply queue given, a received request that wants an answer gets the state's own send
    // queue attached, so the answer goes back out to the peer.
    EXPECT_EQ(reply_of(s->default_recv_queue), s->send_queue);
    s->enq_recv(request(true), mine);
    EXPECT_EQ(reply_of(s->default_recv_queue), mine);
    // Sent request: only a given reply queue travels.
    s->enq_send(request(true), ctl_queuep());
    // On the send side no default is put in, so the reply stays null.
    EXPECT_TRUE(reply_of(s->send_queue).isnull());
    s->enq_send(request(true), mine);
    EXPECT_EQ(reply_of(s->send_queue), mine);
    // No answer wanted: no reply queue, and a trace line for one given.
    s->enq_recv(request(false), mine);
    EXPECT_TRUE(reply_of(s->default_recv_queue).isnull());
    // The trace text is matched word for word, so changing the message in ctl_state breaks these
    // checks.
    EXPECT_TRUE(trace.has("ctl_state::enq_recv() don't need an ack, but was given a response queue!"));
    s->enq_send(request(false), mine);
    EXPECT_TRUE(reply_of(s->send_queue).isnull());
    EXPECT_TRUE(trace.has("ctl_state::enq_send() don't need an ack, but was given a response queue!"));

    // Without queues nothing is queued.
    s->send_queue = ctl_queuep();
    // With both handles null, every enqueue and dequeue returns null_ret; only deq_recv's trace
    // line is checked here.
    s->default_recv_queue = ctl_queuep();
    ctl_messagep m;
    ctl_queuep r;
    EXPECT_EQ(s->enq_send(request(true), mine), ctl_queue::null_ret);
    EXPECT_EQ(s->enq_recv(request(true), mine), ctl_queue::null_ret);
    EXPECT_EQ(s->deq_send(m, r, 1), ctl_queue::null_ret);
    EXPECT_EQ(s->deq_recv(m, r, 1), ctl_queue::null_ret);
    EXPECT_TRUE(trace.has("ctl_state::deq_recv() null default_recv_queue!"));
    EXPECT_TRUE(s->terminate_send_queue(false));
}

// The second call adds nothing: after the one shutdown request, both queues answer terminated_ret.
// The request needs an ack and has a non-empty message id, but no reply queue travels with it.
TEST(CtlState, ShutdownQueuesOneRequestAndEndsBothQueues) {
    ctl_statep s = make_state();
    s->shutdown_connection();
    s->shutdown_connection();
    EXPECT_NE(s->get_situation() & ctl_state::sit_shutdown_performed, 0u);
    ctl_messagep m;
    ctl_queuep reply;
    ASSERT_EQ(s->deq_send(m, reply, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(m->gettype(), T(T::shutdown_connection));
    EXPECT_TRUE(m->needs_ack());
    EXPECT_FALSE(m->getmid().isempty());
    EXPECT_TRUE(reply.isnull());
    // Both queues are terminated: the request was the only message.
    EXPECT_EQ(s->deq_send(m, reply, 1), ctl_queue::terminated_ret);
    EXPECT_EQ(s->deq_recv(m, reply, 1), ctl_queue::terminated_ret);
    // A message enqueued after termination is refused with terminated_ret.
    EXPECT_EQ(s->enq_recv(request(false), ctl_queuep()), ctl_queue::terminated_ret);
}

TEST(CtlState, ARefusedShutdownRequestIsTriedAgain) {
    ctl_statep s = make_state();
    tracecapture trace;
    xflagscope bits(14, 0x4);
    // A size limit of 1 makes the shutdown enqueue return too_large_ret; because
    // sit_shutdown_performed stays clear, the next shutdown_connection call tries again.
    s->set_max_enqueue_msgsize(1);
    s->shutdown_connection();
    EXPECT_EQ(s->get_situation() & ctl_state::sit_shutdown_performed, 0u);
    EXPECT_TRUE(trace.has("after shutdown enqueue too_large_ret"));
    // A link that comes up again brings a new send queue; the request
    // goes there.
    trace.clear();
    s->send_queue = new ctl_queue(ustring("send-again"), 1, 0);
    s->shutdown_connection();
    // No "already enqueued" trace shows that the refused attempt did not count as queued.
    EXPECT_FALSE(trace.has("Shutdown request already enqueued"));
    EXPECT_EQ(s->send_queue->length(), 1);
    EXPECT_NE(s->get_situation() & ctl_state::sit_shutdown_performed, 0u);
}

TEST(CtlState, StatusAnswerCarriesExitFactsOnlyWhenFinished) {
    ctl_statep s = make_state();
    // 86400 seconds is one day after the epoch, which gives "1970-01-02 00:00:00". The finish at
    // 90000 is 3600 seconds later, which gives "01:00:00".
    s->set_startUTC(datetime(static_cast<epoch_t>(86400)));
    s->set_finishUTC(datetime(static_cast<epoch_t>(90000)));
    s->set_exitcode(163);
    s->set_exitdesc(ustring("cancelled"));
    s->set_wo_status(ctl_messagep(new ctl_message(T(T::sessionprogress))));
    // The backup bit is what makes the work attribute "snapup".
    s->report_situation(ctl_state::sit_backup, true);

    ctl_messagep running = s->get_workorder_status();
    EXPECT_EQ(running->gettype(), T(T::workorder_status));
    EXPECT_EQ(str(running->getstring(A::ack)), "false");
    EXPECT_EQ(str(running->getstring(A::startUTC)), "1970-01-02 00:00:00");
    EXPECT_EQ(str(running->getstring(A::work)), "snapup");
    EXPECT_EQ(str(running->getstring(A::wid)), "W100#3");
    EXPECT_EQ(str(running->getstring(A::cid)), "C1");
    // While the state is not finished, the cumulative duration is present, and finish time, exit
    // code and error message are left out.
    EXPECT_TRUE(running->defined(A::cumlative_duration));
    EXPECT_FALSE(running->defined(A::finishUTC));
    EXPECT_FALSE(running->defined(A::exitcode));
    EXPECT_FALSE(running->defined(A::errormessage));
    ASSERT_EQ(running->mess->children.size(), 1u);
    EXPECT_EQ(str(running->mess->children[0]->getcommand()), "sessionprogress");

    // Only after set_finished(true) do the three exit facts appear, taken from the values set
    // above.
    s->set_finished(true);
    ctl_messagep done = s->get_workorder_status();
    EXPECT_EQ(str(done->getstring(A::finishUTC)), "1970-01-02 01:00:00");
    EXPECT_EQ(done->getint(A::exitcode), 163);
    EXPECT_EQ(str(done->getstring(A::errormessage)), "cancelled");
}

TEST(CtlState, WorkValueAndANewStatesFacts) {
    ctl_statep s = make_state();
    EXPECT_EQ(str(s->workvalue()), "none");
    s->report_situation(ctl_state::sit_backup, true);
    EXPECT_EQ(str(s->workvalue()), "snapup");
    s->report_situation(ctl_state::sit_restore, true);
    // Backup is still set here, so with both bits set the value is "restore".
    EXPECT_EQ(str(s->workvalue()), "restore");
    s->report_situation(ctl_state::sit_backup, false);
    EXPECT_TRUE(s->is_restore());
    EXPECT_FALSE(s->is_backup());

    // A new state's finish time is the epoch, and every other fact is empty, zero or false.
    EXPECT_EQ(str(s->finishUTC().image(true, false)), "1970-01-01 00:00:00");
    EXPECT_EQ(s->exitcode(), 0);
    EXPECT_EQ(str(s->exitdesc()), "");
    EXPECT_TRUE(s->tezwid().isempty());
    EXPECT_TRUE(s->get_workorder().isnull());
    EXPECT_FALSE(s->did_agent_start_progress_pntar());
    EXPECT_EQ(s->args.size(), 0u);
    const datetime before;
    // startUTC is taken at construction: a default datetime made afterwards differs from it by at
    // most 5 seconds.
    EXPECT_LE((before - s->startUTC()).seconds(), 5u);
}

TEST(CtlState, PhasesCountUpAndDownWhileWaiting) {
    ctl_statep s = make_state();
    // Reading with false does not advance the phase: the next true call still gives 1, and each
    // further true call gives one more.
    EXPECT_EQ(s->get_phase(false), 1);
    EXPECT_EQ(s->get_phase(true), 1);
    EXPECT_EQ(s->get_phase(true), 2);
    EXPECT_EQ(s->get_phase(true), 3);
    s->set_interlock_wait(true);
    // While the interlock wait is set, the values are negative and grow in size (-2, -3, -4).
    // Clearing the wait restarts the count at 1 and also clears sit_interlock_wait.
    EXPECT_EQ(s->get_phase(true), -2);
    EXPECT_EQ(s->get_phase(true), -3);
    EXPECT_EQ(s->get_phase(true), -4);
    s->set_interlock_wait(false);
    EXPECT_EQ(s->get_phase(true), 1);
    EXPECT_EQ(s->get_situation() & ctl_state::sit_interlock_wait, 0u);
}

TEST(CtlState, ProgressListIsFirstInFirstOutAndWakesTheUpdateThread) {
    ctl_statep s = make_state();
    EXPECT_TRUE(s->getWoProgress().isnull());
    waitqueue wake(1, 0);
    s->setUpdateThreadWaitQ(&wake);
    ctl_messagep a(new ctl_message(T(T::progress_request))), b(new ctl_message(T(T::progress_request)));
    s->setWoProgress(a);
    s->setWoProgress(b);
    // The progress list gives the oldest message first and returns null once it is empty.
    EXPECT_EQ(s->getWoProgress(), a);
    EXPECT_EQ(s->getWoProgress(), b);
    EXPECT_TRUE(s->getWoProgress().isnull());
    // Each setWoProgress call put one entry on the wait queue; the test owns the dequeued entries
    // and deletes them.
    for (int i = 0; i < 2; ++i) {
        bool terminated = false;
        component* e = wake.dequeue(terminated, 100);
        ASSERT_NE(e, nullptr);
        delete e;
    }
    // The wait queue is detached before `wake` leaves scope, so the state keeps no pointer to a
    // destroyed local.
    s->setUpdateThreadWaitQ(nullptr);
}

TEST(CtlState, SituationBitsFromTwoThreadsAreNotLost) {
    ctl_statep s = make_state();
    // Each thread sets and clears its own bit 2000 times and leaves it set only on the last pass
    // (i == 1999). A write to the shared situation word that lost the other thread's bit would
    // fail the checks below.
    auto flip = [&s](ctl_state::situations bit) {
        for (int i = 0; i < 2000; ++i) {
            s->report_situation(bit, true);
            s->report_situation(bit, i == 1999);
        }
    };
    std::thread one(flip, ctl_state::sit_cancelled);
    std::thread two(flip, ctl_state::sit_wrapup_sent);
    one.join();
    two.join();
    EXPECT_TRUE(s->canceled());
    EXPECT_TRUE(s->wrapup_sent());
    // No thread touched the finished bit, so it stays clear.
    EXPECT_FALSE(s->finished());
}

}  // namespace
