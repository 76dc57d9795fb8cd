// The control table: registries whose keys ignore letter case, the browse
// manager search, posting through the supervisor, the listener's port, and
// the order in which destruction stops and releases what it holds.
// ctest-label: threads
#include "pnclient/ctl_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/app/client_config_flags.h"
#include "support/outcapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

// What the objects under test report, in order.
class eventlog {
public:
    // Entries come from the test thread and from supervisor and listener threads, so each access
    // holds the lock.
    void add(const std::string& s) {
        std::lock_guard<std::mutex> hold(m);
        v.push_back(s);
    }
    std::vector<std::string> get() const {
        // Returns a copy made under the lock, so the caller can compare it while other threads
        // still add.
        std::lock_guard<std::mutex> hold(m);
        return v;
    }

private:
    mutable std::mutex m;
    std::vector<std::string> v;
};

ctl_statep make_state(const widtype& wid, const pidtype& pid = pidtype(ustring("ora"), 1002),
                      const cidtype& cid = cidtype(ustring("C1"))) {
    // Null queues let the state create its own pair.
    return ctl_statep(new ctl_state(cid, pid, wid, ustring("/bin/pntar"), 0, ctl_queuep(), ctl_queuep()));
}

// A manager that is never started; its release is logged.
class testman : public ctl_man {
public:
    // With a null log, the release is not recorded.
    testman(const ustring& key, ctl_table& t, ctl_statep s, eventlog* l = nullptr)
        : ctl_man(key, t, s, ctl_spawnp()), log(l) {}
    ~testman() override {
        // This runs when the last reference is dropped, so the entry marks when the table let the
        // manager go.
        if (log != nullptr) log->add("manager released");
    }
    void body() override {}

private:
    eventlog* log;
};

// A supervisor whose loop drains its receive queue until it is finished.
class testsup : public ctl_sup {
public:
    testsup(const client_config_flags& f, ctl_table& t, ctl_statep s, eventlog* l) : ctl_sup(f, t, s), log(l) {}
    ~testsup() override {
        // terminate() comes first, so the loop has ended before the release is logged.
        terminate();
        if (log != nullptr) log->add("supervisor released");
    }
    void body() override {
        for (;;) {
            ctl_messagep m;
            ctl_queuep r;
            // Timeouts and dequeued messages just repeat the wait; only terminated_ret ends the
            // loop.
            if (statep->deq_recv(m, r, 1) == ctl_queue::terminated_ret) break;
        }
        if (log != nullptr) log->add("supervisor ended");
    }

private:
    eventlog* log;
};

// A listener that only announces itself started and waits to be stopped.
class testlisten : public ctl_listen {
public:
    testlisten(ctl_table& t, int p, eventlog* l) : ctl_listen(t, p, false), log(l) {}
    ~testlisten() override {
        terminate(true);
        if (log != nullptr) log->add("listener released");
    }
    void body() override {
        // Setting started is what get_listenport waits for before it reports the port.
        started.set();
        while (!being_terminated()) threadbase::threadsleep(5);
        if (log != nullptr) log->add("listener ended");
    }
    // Sets started without running the thread, so the port can be read with no live listener
    // thread.
    void announce() { started.set(); }

private:
    eventlog* log;
};

class testconn : public ctl_connection {
public:
    // A connection with no state and a default address, used only to log when it is released.
    testconn(ctl_table& t, eventlog* l) : ctl_connection(t, ctl_statep(), IPADDR(), false), log(l) {}
    ~testconn() override { log->add("connection released"); }

private:
    eventlog* log;
};

class CtlTable : public ::testing::Test {
protected:
    // Runs once before any test of this suite.
    static void SetUpTestSuite() { sock::catchSIGALRM(); }
};

TEST_F(CtlTable, ManagerKeysIgnoreLetterCase) {
    ctl_table table;
    ctl_statep s1 = make_state(widtype(ustring("W1")));
    ctl_manp m1(new testman(ustring("1002-W1-C1"), table, s1));
    table.enter_manager(ustring("1002-W1-C1"), m1);
    // Keys that differ only in letter case all find the same manager and its state.
    for (const char* k : {"1002-W1-C1", "1002-w1-c1", "1002-W1-c1"}) {
        EXPECT_EQ(table.lookup_manager(ustring(k)), m1) << k;
        EXPECT_EQ(table.lookup_manager_statep(ustring(k)), s1) << k;
    }
    EXPECT_TRUE(table.lookup_manager(ustring("1002-W2-C1")).isnull());
    EXPECT_TRUE(table.lookup_manager_statep(ustring("1002-W2-C1")).isnull());

    // Another case of the same key replaces the first, which is released.
    ctl_manp m2(new testman(ustring("1002-w1-c1"), table, ctl_statep()));
    // The entry differs from m1's key only in case, so it replaces m1. m1's count falls to 1, the
    // test's own handle. mankeys then reports the lower-case form, not the entered "1002-w1-C1".
    table.enter_manager(ustring("1002-w1-C1"), m2);
    EXPECT_EQ(m1->getrefcount(), 1);
    ASSERT_EQ(table.mankeys().size(), 1u);
    EXPECT_EQ(str(table.mankeys()[0]), "1002-w1-c1");
    // A manager without a state has none to give.
    EXPECT_TRUE(table.lookup_manager_statep(ustring("1002-W1-C1")).isnull());

    // An unknown key gives null and leaves the registry as it was.
    EXPECT_TRUE(table.remove_manager(ustring("nope")).isnull());
    EXPECT_EQ(table.mankeys().size(), 1u);
    EXPECT_EQ(table.remove_manager(ustring("1002-W1-C1")), m2);
    EXPECT_TRUE(table.mankeys().empty());
    // Once removed, only the test's handle holds m2.
    EXPECT_EQ(m2->getrefcount(), 1);
}

TEST_F(CtlTable, ConnectionKeysIgnoreLetterCase) {
    eventlog log;
    ctl_table table;
    ctl_connectionp c(new testconn(table, &log));
    // Case folding also covers the hex letters of an address, but the port must match exactly.
    table.enter_connection(ustring("[FE80::1]:4000"), c);
    EXPECT_EQ(table.lookup_connection(ustring("[fe80::1]:4000")), c);
    EXPECT_TRUE(table.lookup_connection(ustring("[fe80::1]:4001")).isnull());
    EXPECT_TRUE(table.remove_connection(ustring("[fe80::1]:4001")).isnull());
    EXPECT_EQ(table.remove_connection(ustring("[Fe80::1]:4000")), c);
    EXPECT_TRUE(table.lookup_connection(ustring("[FE80::1]:4000")).isnull());
}

TEST_F(CtlTable, BrowseManagerSearch) {
    const pidtype ora(ustring("ora"), 1002), other(ustring("sql"), 1003);
    const cidtype plain(ustring("C1")), target(ustring("C1"), ustring("T9"));
    struct row {
        const char* name;
        widtype wid;
        pidtype pid;
        cidtype statecid;
        bool cancelled;
        cidtype asked;
        bool found;
    } rows[] = {
        {"browse session", widtype(ustring("Browse")), ora, plain, false, plain, true},
        {"any letter case", widtype(ustring("BROWSE")), ora, plain, false, plain, true},
        {"sub-order is another id", widtype(ustring("Browse#1")), ora, plain, false, plain, false},
        {"not a browse session", widtype(ustring("W1")), ora, plain, false, plain, false},
        {"another plug-in", widtype(ustring("Browse")), other, plain, false, plain, false},
        {"cancelled", widtype(ustring("Browse")), ora, plain, true, plain, false},
        {"target asked, state has none", widtype(ustring("Browse")), ora, plain, false, target, false},
        {"same target", widtype(ustring("Browse")), ora, target, false, target, true},
        {"target in another case", widtype(ustring("Browse")), ora, cidtype(ustring("C1"), ustring("t9")), false,
         target, false},
        {"state's target not asked for", widtype(ustring("Browse")), ora, target, false, plain, true},
    };
    // Each row gets a fresh table. A match needs the work order "Browse" in any letter case, the
    // asked plug-in and a state that is not cancelled. A target in the asked id must equal the
    // state's target exactly, case included. An asked id with no target accepts any state target.
    for (const row& r : rows) {
        ctl_table table;
        ctl_statep s = make_state(r.wid, r.pid, r.statecid);
        s->set_canceled(r.cancelled);
        ctl_manp m(new testman(ustring("k"), table, s));
        table.enter_manager(ustring("k"), m);
        // A manager without a state is passed over.
        table.enter_manager(ustring("nostate"), ctl_manp(new testman(ustring("nostate"), table, ctl_statep())));
        const ctl_manp got = table.get_available_browse_manager(ora, r.asked);
        EXPECT_EQ(!got.isnull(), r.found) << r.name;
        if (r.found) {
            EXPECT_EQ(got, m) << r.name;
        }
    }
}

TEST_F(CtlTable, WithoutSupervisorOrListener) {
    ctl_table table;
    ctl_messagep m(new ctl_message(T(T::status_get)));
    EXPECT_EQ(table.post_to_sup(m, ctl_queuep()), ctl_queue::null_ret);
    EXPECT_EQ(table.post_to_sendq(m, ctl_queuep()), ctl_queue::null_ret);
    EXPECT_TRUE(table.get_sup_sendq().isnull());
    EXPECT_TRUE(table.get_sup_recvq().isnull());
    EXPECT_FALSE(table.terminate_plugins());
    // With no listener, the call waits up to 500 and then gives -1.
    EXPECT_EQ(table.get_listenport(500), -1);
    EXPECT_TRUE(table.get_sup().isnull());
}

TEST_F(CtlTable, PostingThroughTheSupervisor) {
    outcapture out;
    client_config_flags flags;
    ctl_table table;
    ctl_statep s = make_state(widtype(ustring("SUP")));
    ctl_supp sup(new testsup(flags, table, s, nullptr));
    // Once the supervisor is set, the table's queue getters return that supervisor state's queues.
    table.set_sup(sup);
    EXPECT_EQ(table.get_sup_sendq(), s->send_queue);
    EXPECT_EQ(table.get_sup_recvq(), s->default_recv_queue);

    // The receive rule: an answer wanted without a reply queue goes back
    // out through the send queue.
    ctl_messagep ask(new ctl_message(T(T::status_get)));
    ask->set_response(true);
    EXPECT_EQ(table.post_to_sup(ask, ctl_queuep()), ctl_queue::enqueued_ret);
    ctl_messagep got;
    ctl_queuep reply;
    ASSERT_EQ(s->default_recv_queue->dequeue(got, reply, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(got, ask);
    // Posting through the table follows the state's receive rule: the reply queue becomes the
    // supervisor's send queue.
    EXPECT_EQ(reply, s->send_queue);

    // Straight onto the send queue, with the reply queue given.
    ctl_queuep mine(new ctl_queue(ustring("mine"), 1, 0));
    EXPECT_EQ(table.post_to_sendq(ask, mine), ctl_queue::enqueued_ret);
    ASSERT_EQ(s->send_queue->dequeue(got, reply, 1), ctl_queue::dequeued_ret);
    // post_to_sendq keeps the given reply queue rather than choosing one.
    EXPECT_EQ(reply, mine);

    // terminate_plugins cancels each registered manager.
    ctl_statep a = make_state(widtype(ustring("WA"))), b = make_state(widtype(ustring("WB")));
    table.enter_manager(ustring("a"), ctl_manp(new testman(ustring("a"), table, a)));
    table.enter_manager(ustring("b"), ctl_manp(new testman(ustring("b"), table, b)));
    // Each registered manager receives one cancel from "pnagent" on its receive queue.
    EXPECT_TRUE(table.terminate_plugins());
    for (const ctl_statep& st : {a, b}) {
        ASSERT_EQ(st->default_recv_queue->dequeue(got, reply, 1), ctl_queue::dequeued_ret);
        EXPECT_EQ(got->gettype(), T(T::cancel));
        EXPECT_EQ(str(got->getstring(ctl_message::attr::requestfrom)), "pnagent");
    }

    // The first set_sup logs nothing; only replacing an existing supervisor prints the overwrite
    // message.
    EXPECT_FALSE(out.has("6691"));
    table.set_sup(ctl_supp(new testsup(flags, table, make_state(widtype(ustring("SUP2"))), nullptr)));
    EXPECT_TRUE(out.has("6691") && out.has("CTL: SUP is being overwritten!"));
}

TEST_F(CtlTable, ListenPortOnceStarted) {
    ctl_table table;
    testlisten* l = new testlisten(table, 4711, nullptr);
    table.set_listen(ctl_listenp(l));
    // Before started is set, the 50 wait runs out and -1 comes back. After announce(), a wait of 0
    // returns 4711 at once.
    EXPECT_EQ(table.get_listenport(50), -1);  // registered, not yet started
    l->announce();
    EXPECT_EQ(table.get_listenport(0), 4711);
    outcapture out;
    table.set_listen(ctl_listenp(new testlisten(table, 0, nullptr)));
    // Replacing a registered listener prints its own overwrite message.
    EXPECT_TRUE(out.has("6692") && out.has("CTL: LISTEN is being overwritten!"));
}

TEST_F(CtlTable, DestructionStopsListenerThenSupervisorThenReleasesManagersThenConnections) {
    eventlog log;
    client_config_flags flags;
    ctl_statep s = make_state(widtype(ustring("SUP")));
    {
        ctl_table table;
        ctl_listenp l(new testlisten(table, 0, &log));
        table.set_listen(l);
        l->start();
        ctl_supp sup(new testsup(flags, table, s, &log));
        table.set_sup(sup);
        sup->start();
        table.enter_manager(ustring("m"), ctl_manp(new testman(ustring("m"), table, make_state(widtype(ustring("W"))), &log)));
        table.enter_connection(ustring("c"), ctl_connectionp(new testconn(table, &log)));
        // The test drops its own handles, so the table's references are the last ones and the
        // releases happen inside the table's destructor.
        l.free();
        sup.free();
    }
    const std::vector<std::string> want = {"listener ended",      "supervisor ended",  "manager released",
                                           "connection released", "listener released", "supervisor released"};
    // Both threads stop first, listener before supervisor. Managers are released before
    // connections, and the listener and supervisor objects are released last.
    EXPECT_EQ(log.get(), want);
    // The supervisor told its peer.
    ctl_messagep m;
    ctl_queuep r;
    // s is declared outside the block, so its send queue outlives the table and still holds the
    // shutdown request queued by terminate().
    ASSERT_EQ(s->send_queue->dequeue(m, r, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(m->gettype(), T(T::shutdown_connection));
}

}  // namespace
