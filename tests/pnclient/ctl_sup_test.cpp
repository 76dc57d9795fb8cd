// The supervisor base: cancelling the registered managers, its own cancel,
// posting to itself and toward the parent, and terminate(), which tells the
// peer once, ends the loop after what is queued and joins the thread.
// ctest-label: threads
#include "pnclient/ctl_sup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/app/client_config_flags.h"
#include "pnclient/ctl_table.h"
#include "support/outcapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

ctl_statep make_state(const char* wid, int pidnum = 1002) {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), pidnum), widtype(ustring(wid)),
                                    ustring("/bin/pntar"), 0, ctl_queuep(), ctl_queuep()));
}

// A child manager that is never started.
class idleman : public ctl_man {
public:
    idleman(const ustring& key, ctl_table& t, ctl_statep s) : ctl_man(key, t, s, ctl_spawnp()) {}
    void body() override {}
};

// A table that records which keys the supervisor looked up.
class watchedtable : public ctl_table {
public:
    ctl_statep lookup_manager_statep(const ustring& key) const override {
        std::lock_guard<std::mutex> hold(m);
        looked.push_back(str(key));
        return ctl_table::lookup_manager_statep(key);
    }
    std::vector<std::string> lookups() const {
        std::lock_guard<std::mutex> hold(m);
        return looked;
    }

private:
    mutable std::mutex m;
    mutable std::vector<std::string> looked;
};

// A supervisor whose thread runs the base loop and records the kinds it
// is handed (status_get and pause; cancel keeps the base handler).
class loopsup : public ctl_sup {
public:
    loopsup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    ~loopsup() override { terminate(); }
    void body() override { dequeue_loop(); }
    bool process_status_get(ctl_messagep, ctl_queuep) override { return note("status_get"); }
    bool process_pause(ctl_messagep, ctl_queuep) override { return note("pause"); }
    std::vector<std::string> handled() const {
        std::lock_guard<std::mutex> hold(m);
        return seen;
    }

private:
    bool note(const char* k) {
        std::lock_guard<std::mutex> hold(m);
        seen.push_back(k);
        return true;
    }
    mutable std::mutex m;
    std::vector<std::string> seen;
};

// Every message left on q, by kind name.
std::vector<std::string> drain(const ctl_queuep& q) {
    std::vector<std::string> kinds;
    ctl_messagep m;
    ctl_queuep r;
    while (q->length() > 0 && q->dequeue(m, r, 1) == ctl_queue::dequeued_ret)
        kinds.push_back(str(m->gettype().image()));
    return kinds;
}

class CtlSup : public ::testing::Test {
protected:
    // Registers three managers, "k1" to "k3", with work orders W1 to W3.
    void three_managers(ctl_table& t) {
        const char* wids[] = {"W1", "W2", "W3"};
        for (int i = 0; i < 3; ++i) {
            states[i] = make_state(wids[i], 1000 + i);
            t.enter_manager(ustring::sprintf("k%d", i + 1), ctl_manp(new idleman(ustring("k"), t, states[i])));
        }
    }
    // The cancels queued on a manager's receive queue, checked as the
    // supervisor builds them.
    int cancels(int i) {
        int n = 0;
        ctl_messagep m;
        ctl_queuep r;
        while (states[i]->default_recv_queue->length() > 0 &&
               states[i]->default_recv_queue->dequeue(m, r, 1) == ctl_queue::dequeued_ret) {
            EXPECT_EQ(m->gettype().ty, T::cancel);
            EXPECT_TRUE(r.isnull());
            cidtype cid;
            pidtype pid;
            widtype wid, target;
            ustring from;
            EXPECT_TRUE(m->get_arg_cancel_by(cid, pid, wid, target, from));
            EXPECT_EQ(str(from), "pnagent");
            EXPECT_EQ(pid.pidnum, states[i]->pid().pidnum);
            EXPECT_EQ(str(target.image(true)), str(states[i]->wid().image(true)));
            ++n;
        }
        return n;
    }

    client_config_flags flags;
    ctl_statep states[3];
};

TEST_F(CtlSup, CancelAllReachesEveryManagerWithAState) {
    ctl_table table;
    three_managers(table);
    table.enter_manager(ustring("k0"), ctl_manp(new idleman(ustring("k0"), table, ctl_statep())));
    ctl_supp sup(new loopsup(flags, table, make_state("SUP")));
    table.set_sup(sup);
    EXPECT_TRUE(table.terminate_plugins());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cancels(i), 1) << i;
    EXPECT_EQ(sup->get_recv_queue()->length(), 0);
}

TEST_F(CtlSup, CancelOneByWorkOrderInAnyCase) {
    watchedtable table;
    three_managers(table);
    ctl_supp sup(new loopsup(flags, table, make_state("SUP")));
    const std::vector<std::string> keys = {str(table.mankeys()[0]), str(table.mankeys()[1]),
                                           str(table.mankeys()[2])};
    // The second manager in key order: the walk stops at it.
    const ctl_statep second = table.lookup_manager_statep(ustring(keys[1].c_str()));
    const std::vector<std::string> before = table.lookups();
    std::string wid = str(second->wid().image(true));
    for (char& c : wid) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    sup->cancel_all_plugins(ustring(wid.c_str()));
    std::vector<std::string> looked = table.lookups();
    looked.erase(looked.begin(), looked.begin() + static_cast<long>(before.size()));
    EXPECT_EQ(looked, (std::vector<std::string>{keys[0], keys[1]}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cancels(i), states[i] == second ? 1 : 0) << i;

    // An id no manager carries cancels nothing.
    sup->cancel_all_plugins(ustring("W9"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cancels(i), 0) << i;
}

TEST_F(CtlSup, RefusedCancelIsReportedAndTheOthersGoOn) {
    outcapture out;
    ctl_table table;
    three_managers(table);
    states[0]->terminate_recv_queue(false);
    ctl_supp sup(new loopsup(flags, table, make_state("SUP")));
    sup->cancel_all_plugins(ustring(""));
    EXPECT_TRUE(out.has("<6621>: CTL: Unable to cancel plug-in")) << out.text();
    EXPECT_TRUE(out.has("terminated_ret")) << out.text();
    EXPECT_EQ(cancels(1), 1);
    EXPECT_EQ(cancels(2), 1);
}

TEST_F(CtlSup, TerminateTellsThePeerOnceAndDispatchesWhatIsQueued) {
    ctl_table table;
    ctl_statep s = make_state("SUP");
    ctl_supp sup(new loopsup(flags, table, s));
    loopsup* ls = static_cast<loopsup*>(sup.operator->());
    ASSERT_EQ(sup->post_to_sup(ctl_messagep(new ctl_message(T(T::status_get))), ctl_queuep()),
              ctl_queue::enqueued_ret);
    ASSERT_EQ(sup->post_to_sup(ctl_messagep(new ctl_message(T(T::pause))), ctl_queuep()), ctl_queue::enqueued_ret);
    sup->start();
    sup->terminate();
    EXPECT_EQ(ls->handled(), (std::vector<std::string>{"status_get", "pause"}));
    EXPECT_EQ(drain(s->send_queue), std::vector<std::string>{"shutdown_connection"});
    // Both queues refuse from now on; a second terminate sends nothing more.
    EXPECT_EQ(sup->post_to_sup(ctl_messagep(new ctl_message(T(T::pause))), ctl_queuep()), ctl_queue::terminated_ret);
    EXPECT_EQ(sup->post_to_parent(ctl_messagep(new ctl_message(T(T::pause))), ctl_queuep()),
              ctl_queue::terminated_ret);
    sup->terminate();
    EXPECT_EQ(s->send_queue->length(), 0);
}

TEST_F(CtlSup, TerminateEndsTheLoopWhenTheShutdownWasAlreadyPerformed) {
    // The shutdown is recorded while the receive queue is still open:
    // terminate() must end the loop all the same instead of joining forever.
    ctl_table table;
    ctl_statep s = make_state("SUP");
    s->report_situation(ctl_state::sit_shutdown_performed, true);
    ctl_supp sup(new loopsup(flags, table, s));
    sup->start();
    sup->terminate();
    EXPECT_EQ(s->send_queue->length(), 0);
    EXPECT_EQ(sup->post_to_sup(ctl_messagep(new ctl_message(T(T::pause))), ctl_queuep()), ctl_queue::terminated_ret);
}

TEST_F(CtlSup, TerminateWithTheSendQueueAlreadyEnded) {
    ctl_table table;
    ctl_statep s = make_state("SUP");
    s->terminate_send_queue(false);
    ctl_supp sup(new loopsup(flags, table, s));
    sup->start();
    sup->terminate();
    EXPECT_EQ(s->send_queue->length(), 0);
    EXPECT_EQ((s->get_situation() & ctl_state::sit_shutdown_performed), 0u);
}

TEST_F(CtlSup, BaseCancelEndsTheLoopAfterWhatCameBefore) {
    ctl_table table;
    ctl_statep s = make_state("SUP");
    ctl_supp sup(new loopsup(flags, table, s));
    loopsup* ls = static_cast<loopsup*>(sup.operator->());
    sup->post_to_sup(ctl_messagep(new ctl_message(T(T::status_get))), ctl_queuep());
    ctl_messagep cancel(new ctl_message(T(T::cancel)));
    cancel->set_arg_cancel_by(s->pid(), s->wid(), ustring("pnagent"));
    sup->post_to_sup(cancel, ctl_queuep());
    sup->start();
    sup->wait();  // ends on its own
    EXPECT_EQ(ls->handled(), std::vector<std::string>{"status_get"});
    // terminate() still tells the peer.
    sup->terminate();
    EXPECT_EQ(drain(s->send_queue), std::vector<std::string>{"shutdown_connection"});
}

TEST_F(CtlSup, QueuesAndDefaults) {
    ctl_table table;
    ctl_statep s = make_state("SUP");
    ctl_supp sup(new loopsup(flags, table, s));
    EXPECT_EQ(sup->get_osprocess_exitcode(), -1);
    EXPECT_EQ(str(sup->getdesc()), "ctl_sup");
    EXPECT_EQ(sup->get_send_queue(), s->send_queue);
    EXPECT_EQ(sup->get_recv_queue(), s->default_recv_queue);
    EXPECT_EQ(&sup->get_flags(), &flags);
    ASSERT_EQ(sup->post_to_parent(ctl_messagep(new ctl_message(T(T::status_get))), ctl_queuep()),
              ctl_queue::enqueued_ret);
    EXPECT_EQ(drain(s->send_queue), std::vector<std::string>{"status_get"});
    // A request posted to the supervisor without a reply queue is answered
    // toward the agent.
    ctl_messagep req(new ctl_message(T(T::status_get)));
    req->set_response(true);
    ASSERT_EQ(sup->post_to_sup(req, ctl_queuep()), ctl_queue::enqueued_ret);
    ctl_messagep m;
    ctl_queuep r;
    ASSERT_EQ(s->deq_recv(m, r, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(r, s->send_queue);

    // Without a state: null queues, a refused cancel, and terminate() only
    // joins.
    ctl_supp bare(new loopsup(flags, table, ctl_statep()));
    EXPECT_TRUE(bare->get_send_queue().isnull());
    EXPECT_TRUE(bare->get_recv_queue().isnull());
    EXPECT_FALSE(bare->process_cancel(ctl_messagep(new ctl_message(T(T::cancel))), ctl_queuep()));
    bare->start();
    bare->terminate();
}

}  // namespace
