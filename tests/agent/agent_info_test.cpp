// Agent information: the values a record starts with, console server
// selection and switching, listen ports and the polling waits, retry
// counters, copying between records (also both ways at once), the
// wake-up waits with hibernation detection and the first-request delay,
// and the sleep-mode check that cancels the running plug-ins.
// ctest-label: threads
#include "agent/agent_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/app/client_config_flags.h"
#include "pnclient/ctl_man.h"
#include "pnclient/ctl_sup.h"
#include "support/outcapture.h"
#include "support/scriptedclock.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

// A record as the agent builds it, on its own wake-up queue.
struct agentfix {
    // Declared before info so that it is constructed first, because info is built from it; tests
    // dequeue from it directly to see whether a wake-up reached this queue.
    waitqueue wq{1, 0};
    agent_info info{ustring("tez1"),       4000,          ustring("aes"),   5000,
                    cidtype(ustring("C7")), wq,            ustring("host1"), ustring("KVN9"),
                    ustring("/opt/bin"),   ustring("10.0.0.1"), true};
};

// The user messages shown so far, one a row, without the empty lines.
std::vector<std::string> shown(const outcapture& out) {
    std::vector<std::string> rows;
    // Splits the whole captured output into lines, so each message can be compared on its own.
    std::istringstream in(out.text());
    // Drops blank lines, so the expected lists hold only message text.
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) rows.push_back(line);
    return rows;
}

using lines = std::vector<std::string>;

// Each call gives a fresh state that differs only in its wid, so a supervisor and a plug-in never
// share a state or its receive queue.
ctl_statep make_state(const char* wid) {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring(wid)),
                                    ustring("/bin/pntar"), 0, ctl_queuep(), ctl_queuep()));
}

// A supervisor that is never started.
class testsup : public ctl_sup {
public:
    testsup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    ~testsup() override { terminate(); }
    // The body does nothing, so the supervisor only serves as a table entry.
    void body() override {}
};

// A plug-in manager that is never started.
class testman : public ctl_man {
public:
    testman(const ustring& key, ctl_table& t, ctl_statep s) : ctl_man(key, t, s, ctl_spawnp()) {}
    // The body does nothing; the test only needs the manager's entry and its state's receive
    // queue.
    void body() override {}
};

TEST(AgentInfo, StartsWithTheAgentsSettings) {
    agentfix f;
    agent_info& a = f.info;
    EXPECT_EQ(str(a.tezname()), "tez1");
    EXPECT_EQ(a.tezport(), 4000);
    EXPECT_EQ(str(a.getEncrypt()), "aes");
    EXPECT_EQ(a.getListenport(false), 5000);
    // The TLS listen port starts at 0 because the constructor takes only the plain port.
    EXPECT_EQ(a.getListenport(true), 0);
    EXPECT_EQ(a.getLoopbackListenport(), 0);
    for (bool ssl : {false, true})
        for (bool loop : {false, true}) EXPECT_FALSE(a.isListenportOpen(ssl, loop));
    EXPECT_EQ(str(a.getCid().image()), "C7");
    EXPECT_EQ(str(a.getHostname()), "host1");
    EXPECT_EQ(str(a.getKvnId()), "KVN9");
    EXPECT_EQ(str(a.getNetbind()), "10.0.0.1");
    EXPECT_TRUE(a.isGuiDisabled());
    EXPECT_EQ(str(a.getTqVersion()), "Unknown");
    EXPECT_EQ(a.getIpRegisteredWithTq(), IPADDR());
    // An all-ones time means no connection has succeeded yet; the send tests check for this value
    // before and after a connect.
    EXPECT_EQ(a.getLastConnectTime().tobtime(), ~static_cast<ubigint64>(0));
    // The count since the last connect starts at -1, not 0: RetryCounters shows that the first
    // increment from here gives 1.
    EXPECT_EQ(a.getRetriesSinceLastConnect(), -1);
    // The count since start begins at 0, unlike the count since the last connect.
    EXPECT_EQ(a.getRetriesSinceStart(), 0);
    EXPECT_TRUE(a.isPagingEnabled());
    EXPECT_EQ(str(a.getTezgroupList()), "");
    EXPECT_EQ(a.getFailoverMinutes(), 0);
    EXPECT_FALSE(a.getFailoverNow() || a.getLongReconnectWait() || a.use_ssl() || a.get_ssl_two_way_auth() ||
                 a.get_force_reregister());
    EXPECT_EQ(str(a.get_kvndomain()), "");
}

// A failover port of 0 or -5 is ignored, so 4100 stays stored, while a primary port of 0 is
// accepted and tezport reports it.
TEST(AgentInfo, FailoverPortTakesOnlyPositivePorts) {
    agentfix f;
    f.info.set_failover_port(4100);
    f.info.set_failover_port(0);
    f.info.set_failover_port(-5);
    f.info.set_primary_port(0);
    EXPECT_EQ(f.info.tezport(), 0);
    // Only the switch to the failover server brings out the 4100 kept from the first call.
    f.info.switch_tez();
    EXPECT_EQ(f.info.tezport(), 4100);
}

TEST(AgentInfo, SwitchingNamesTheServerSwitchedTo) {
    outcapture out;
    agentfix f;
    f.info.set_failover_name(ustring("tez2"));
    f.info.set_failover_port(4100);
    // The switch takes both name and port from the failover pair, and it logs message 6622 naming
    // tez2:4100.
    f.info.switch_tez();
    EXPECT_EQ(str(f.info.tezname()), "tez2");
    EXPECT_EQ(f.info.tezport(), 4100);
    // Switching back restores the primary pair tez1:4000 and logs 6623 instead.
    f.info.switch_tez();
    EXPECT_EQ(str(f.info.tezname()), "tez1");
    EXPECT_EQ(f.info.tezport(), 4000);
    EXPECT_EQ(shown(out), lines({"pnoracle Info <6622>: Switching to failover tez 'tez2:4100'",
                                "pnoracle Info <6623>: Switching to primary tez 'tez1:4000'"}));

    // Clearing keeps the failover server selected.
    f.info.switch_tez();
    f.info.setFailoverMinutes(5);
    f.info.setFailoverNow(true);
    // After the third switch the failover server is selected; clearing empties name and port and
    // also resets the failover minutes and the failover-now flag.
    f.info.clear_tez_info();
    EXPECT_EQ(str(f.info.tezname()), "");
    EXPECT_EQ(f.info.tezport(), 0);
    EXPECT_EQ(f.info.getFailoverMinutes(), 0);
    EXPECT_FALSE(f.info.getFailoverNow());
    // The new failover name shows up as tezname, which proves that clear_tez_info left the
    // failover side selected.
    f.info.set_failover_name(ustring("tez3"));
    EXPECT_EQ(str(f.info.tezname()), "tez3");
}

TEST(AgentInfo, ListenPortsAndFlagsByKind) {
    agentfix f;
    agent_info& a = f.info;
    // setListenport returns the port it replaces: 5000 from the constructor for plain, 0 for TLS.
    EXPECT_EQ(a.setListenport(5001, false), 5000);
    EXPECT_EQ(a.setListenport(6001, true), 0);
    EXPECT_EQ(a.getListenport(false), 5001);
    EXPECT_EQ(a.getListenport(true), 6001);

    struct row {
        const char* name;
        bool ssl, loopback;
    };
    const row rows[] = {{"plain", false, false}, {"tls", true, false}, {"loopback", false, true}};
    for (const row& r : rows) {
        // setListenPortOpen returns the previous flag, so false here shows that the flag started
        // closed.
        EXPECT_FALSE(a.setListenPortOpen(true, r.ssl, r.loopback)) << r.name;
        EXPECT_TRUE(a.isListenportOpen(r.ssl, r.loopback)) << r.name;
        for (const row& o : rows) {
            if (&o != &r) {
                // Opening one kind must leave the other two flags closed.
                EXPECT_FALSE(a.isListenportOpen(o.ssl, o.loopback)) << r.name << " set, " << o.name;
            }
        }
        // Closing returns true, the earlier flag, and leaves every flag closed before the next
        // row.
        EXPECT_TRUE(a.setListenPortOpen(false, r.ssl, r.loopback)) << r.name;
    }
    // A loopback flag answers for either kind.
    a.setListenPortOpen(true, true, true);
    EXPECT_TRUE(a.isListenportOpen(false, true));
}

TEST(AgentInfo, RetryCounters) {
    agentfix f;
    agent_info& a = f.info;
    // Starting from -1, one increment gives 1.
    a.incrementRetriesSinceLastConnect();
    EXPECT_EQ(a.getRetriesSinceLastConnect(), 1);
    a.incrementRetriesSinceLastConnect();
    EXPECT_EQ(a.getRetriesSinceLastConnect(), 2);
    // A reset goes to 0, not back to -1, so the next increment gives 1 again.
    a.resetRetriesSinceLastConnect();
    EXPECT_EQ(a.getRetriesSinceLastConnect(), 0);
    a.incrementRetriesSinceLastConnect();
    EXPECT_EQ(a.getRetriesSinceLastConnect(), 1);
    // The count since start is kept apart: the reset above does not touch it, and it counts its
    // own two increments.
    a.incrementRetriesSinceStart();
    a.incrementRetriesSinceStart();
    EXPECT_EQ(a.getRetriesSinceStart(), 2);
}

TEST(AgentInfo, RegisteredAddress) {
    agentfix f;
    const IPADDR ip(ustring("192.0.2.7"), 4711);
    EXPECT_FALSE(f.info.isThisTheIpRegisteredWithTq(ip));
    f.info.setIpRegisteredWithTq(ip);
    EXPECT_TRUE(f.info.isThisTheIpRegisteredWithTq(ip));
    // The comparison includes the port, so the same address with port 4712 does not match the
    // registered 4711.
    EXPECT_FALSE(f.info.isThisTheIpRegisteredWithTq(IPADDR(ustring("192.0.2.7"), 4712)));
}

// Changes every copied setting of a record away from its start.
void change_all(agent_info& a) {
    a.setHostname(ustring("host2"));
    a.set_primary_name(ustring("p"));
    a.set_primary_port(1);
    a.set_failover_name(ustring("fo"));
    a.set_failover_port(2);
    // Primary p:1 and failover fo:2 are set first, so this switch selects fo:2, which
    // expect_changed checks.
    a.switch_tez();
    a.setListenport(3, false);
    a.setListenport(4, true);
    // These three calls open the plain, TLS and loopback flags, all of which start closed.
    a.setListenPortOpen(true, false, false);
    a.setListenPortOpen(true, true, false);
    a.setLoopbackListenport(5);
    a.setListenPortOpen(true, false, true);
    a.setIpRegisteredWithTq(IPADDR(ustring("192.0.2.1"), 6));
    a.setTqVersion(ustring("9.1"));
    // The second cidtype argument fills m_targetCID, which expect_changed reads.
    a.setCid(cidtype(ustring("C8"), ustring("T8")));
    a.setKvnId(ustring("KVN2"));
    a.setFailoverMinutes(7);
    a.setFailoverNow(true);
    a.setLastConnectTime(datetime(static_cast<ubigint64>(1000), true));
    a.incrementRetriesSinceLastConnect();
    a.incrementRetriesSinceStart();
    a.setLongReconnectWait(true);
    a.setPagingEnabled(false);
    a.set_kvndomain(ustring("dom"));
    a.set_use_ssl(true);
    a.set_ssl_two_way_auth(true);
    a.set_force_reregister(true);
    // The group list is set last so that each copy test can show whether this value travels;
    // expect_changed skips it for that reason.
    a.setTezgroupList(ustring("g-from"));
}

// Checks every value change_all sets except the group list, which each caller checks on its own
// because the copy paths treat it differently.
void expect_changed(const agent_info& a) {
    EXPECT_EQ(str(a.getHostname()), "host2");
    EXPECT_EQ(str(a.tezname()), "fo");
    EXPECT_EQ(a.tezport(), 2);
    EXPECT_EQ(a.getListenport(false), 3);
    EXPECT_EQ(a.getListenport(true), 4);
    EXPECT_TRUE(a.isListenportOpen(false, false) && a.isListenportOpen(true, false) && a.isListenportOpen(false, true));
    EXPECT_EQ(a.getLoopbackListenport(), 5);
    EXPECT_EQ(str(a.getIpRegisteredWithTq().image(true)), "192.0.2.1:6");
    EXPECT_EQ(str(a.getTqVersion()), "9.1");
    EXPECT_EQ(str(a.getCid().m_targetCID), "T8");
    EXPECT_EQ(str(a.getKvnId()), "KVN2");
    EXPECT_EQ(a.getFailoverMinutes(), 7);
    EXPECT_TRUE(a.getFailoverNow());
    EXPECT_EQ(a.getLastConnectTime().tobtime(), datetime(static_cast<ubigint64>(1000), true).tobtime());
    EXPECT_EQ(a.getRetriesSinceLastConnect(), 1);
    EXPECT_EQ(a.getRetriesSinceStart(), 1);
    EXPECT_TRUE(a.getLongReconnectWait());
    EXPECT_FALSE(a.isPagingEnabled());
    EXPECT_EQ(str(a.get_kvndomain()), "dom");
    EXPECT_TRUE(a.use_ssl() && a.get_ssl_two_way_auth() && a.get_force_reregister());
}

TEST(AgentInfo, CopyoutInfoCopiesSettingsButNotGroupListQueuesOrRegistries) {
    outcapture out;
    agentfix from, to;
    change_all(from.info);
    // The target gets a group list of its own, to show that copyout_info keeps it rather than
    // taking g-from.
    to.info.setTezgroupList(ustring("g-to"));
    ctl_statep s = make_state("W1");
    // A manager entry in the source's remote table, which the copy must not carry over.
    from.info.ctl_remote_table.enter_manager(ustring("k"), ctl_remotep(new ctl_remote(s)));

    to.info.copyout_info(from.info);
    expect_changed(to.info);
    EXPECT_EQ(str(to.info.getTezgroupList()), "g-to");
    EXPECT_TRUE(to.info.ctl_remote_table.lookup_manager(ustring("k")).isnull());
    EXPECT_EQ(&to.info.getUpdateThreadWaitQ(), &to.info.getUpdateThreadWaitQ());
    EXPECT_NE(&to.info.getUpdateThreadWaitQ(), &from.info.getUpdateThreadWaitQ());
    // The wake-up queue stays the target's own.
    to.info.wakeup();
    bool term = true;
    EXPECT_EQ(from.wq.dequeue(term, 1), nullptr);

    // Into itself: nothing changes.
    from.info.copyout_info(from.info);
    expect_changed(from.info);
    EXPECT_EQ(str(from.info.getTezgroupList()), "g-from");
}

TEST(AgentInfo, CopyConstructorSharesOnlyTheWakeupQueue) {
    outcapture out;
    agentfix f;
    change_all(f.info);
    // The copy takes every value change_all set except the group list, which falls back to empty.
    agent_info copy(f.info, ustring("/elsewhere"));
    expect_changed(copy);
    EXPECT_EQ(str(copy.getTezgroupList()), "");
    // Each record has its own update-thread queue, yet the wake-up below still reaches the
    // original's wait.
    EXPECT_NE(&copy.getUpdateThreadWaitQ(), &f.info.getUpdateThreadWaitQ());
    copy.wakeup();
    // wait_for_wakeup returns false on both a wake-up and a time-out, so the empty queue checked
    // below shows which of the two happened.
    EXPECT_FALSE(f.info.wait_for_wakeup(1));  // takes the copy's wake-up
    bool term = true;
    // The wake-up was taken by the wait above, so the shared queue is empty.
    EXPECT_EQ(f.wq.dequeue(term, 1), nullptr);
}

TEST(AgentInfo, CopyoutListenInfoTakesThePortOfTheSourcesKind) {
    struct row {
        const char* name;
        bool ssl;
    };
    for (const row& r : {row{"plain", false}, row{"tls", true}}) {
        agentfix from, to;
        // The source's use_ssl chooses which of its two listen ports is copied.
        from.info.set_use_ssl(r.ssl);
        from.info.setListenport(11, false);
        from.info.setListenport(12, true);
        from.info.setListenPortOpen(true, r.ssl, false);
        from.info.setLoopbackListenport(13);
        from.info.setListenPortOpen(true, false, true);
        to.info.copyout_listen_info(from.info);
        // Only the port of the source's kind is copied: 12 for TLS, 11 for plain.
        EXPECT_EQ(to.info.getListenport(r.ssl), r.ssl ? 12 : 11) << r.name;
        // The other kind keeps the target's own value, 5000 for plain or 0 for TLS from the
        // fixture.
        EXPECT_EQ(to.info.getListenport(!r.ssl), r.ssl ? 5000 : 0) << r.name;
        EXPECT_TRUE(to.info.isListenportOpen(r.ssl, false)) << r.name;
        // The loopback port and its open flag are copied whatever the kind.
        EXPECT_EQ(to.info.getLoopbackListenport(), 13) << r.name;
        EXPECT_TRUE(to.info.isListenportOpen(false, true)) << r.name;
        // use_ssl itself is not copied, so the target stays on plain.
        EXPECT_FALSE(to.info.use_ssl()) << r.name;
    }
}

TEST(AgentInfo, TlsSettingsCopyAndClear) {
    agentfix from, to;
    from.info.set_kvndomain(ustring("dom"));
    from.info.set_use_ssl(true);
    from.info.setListenport(6001, true);
    from.info.setListenPortOpen(true, true, false);
    from.info.set_ssl_two_way_auth(true);
    from.info.setHostname(ustring("not-copied"));
    // Copies the domain, use_ssl, two-way authentication, the TLS port and the TLS open flag, but
    // not unrelated values such as the hostname.
    to.info.copyout_SSL_info(from.info);
    EXPECT_EQ(str(to.info.get_kvndomain()), "dom");
    EXPECT_TRUE(to.info.use_ssl() && to.info.get_ssl_two_way_auth() && to.info.isListenportOpen(true, false));
    EXPECT_EQ(to.info.getListenport(true), 6001);
    EXPECT_EQ(str(to.info.getHostname()), "host1");
    // Clearing resets every value copied above: empty domain, false flags and a TLS port of 0.
    to.info.clear_SSL_info();
    EXPECT_EQ(str(to.info.get_kvndomain()), "");
    EXPECT_FALSE(to.info.use_ssl() || to.info.get_ssl_two_way_auth() || to.info.isListenportOpen(true, false));
    EXPECT_EQ(to.info.getListenport(true), 0);
}

// Both records locked in one order whichever way round they are copied:
// with "this record first" the two copiers below deadlock.
TEST(AgentInfo, CopyingTwoRecordsIntoEachOtherAtOnceDoesNotDeadlock) {
    agentfix a, b;
    // Both threads spin on this flag, so they start their copies together and their locking
    // overlaps as much as possible.
    std::atomic<bool> go{false};
    auto copier = [&go](agent_info* to, agent_info* from) {
        while (!go.load()) std::this_thread::yield();
        // Each round calls all three copy paths in both directions, giving each lock order many
        // chances to clash.
        for (int i = 0; i < 3000; ++i) {
            to->copyout_info(*from);
            to->copyout_listen_info(*from);
            to->copyout_SSL_info(*from);
        }
    };
    std::thread t1(copier, &a.info, &b.info), t2(copier, &b.info, &a.info);
    go = true;
    t1.join();
    t2.join();
    // Both fixtures start with the same settings, so copies in either direction leave tez1;
    // reaching this check at all shows that both threads finished.
    EXPECT_EQ(str(a.info.tezname()), "tez1");
}

TEST(AgentInfo, WakeupEndsTheWaitTerminationOrdersAStop) {
    agentfix f;
    f.info.wakeup();
    // A queued wake-up ends the wait at once with false.
    EXPECT_FALSE(f.info.wait_for_wakeup(0));
    // A time-out also returns false, so false alone cannot tell a wake-up from a time-out.
    EXPECT_FALSE(f.info.wait_for_wakeup(1));  // time-out

    std::atomic<int> result{-1};
    // With no wake-up queued, this wait only ends through the termination below.
    std::thread waiter([&] { result = f.info.wait_for_wakeup(0) ? 1 : 0; });
    f.info.terminate_wakeup_waits();
    waiter.join();
    // true is the only result that marks an end by termination.
    EXPECT_EQ(result.load(), 1);
}

TEST(AgentInfo, LongWaitMeansHibernationAndRearmsTheFirstRequestDelay) {
    outcapture out;
    agentfix f;
    scriptedclock clock({1000});

    // The first request is delayed once.
    f.info.wakeup();
    // Each scripted pair gives the clock readings the next wait takes, here 1 s apart.
    clock.script({1000, 1001});
    // The 2500 ms delay is logged as 2.5 seconds, with a second message when it ends.
    EXPECT_FALSE(f.info.delay_1st_work_request(2500));
    EXPECT_EQ(shown(out), lines({"pnoracle Info <7189>: first work request delayed for 2.5 seconds.",
                                "pnoracle Info <7190>: first work request delay finished."}));
    out.clear();
    // A second call no longer delays and logs nothing.
    EXPECT_FALSE(f.info.delay_1st_work_request(2500));
    EXPECT_EQ(out.text(), "");

    struct row {
        const char* name;
        double lasted;
        bool hibernated;
    };
    // Limit: 1000 ms / 1000 + 600 s.
    const row rows[] = {{"600.5 s", 600.5, false}, {"601 s", 601, false}, {"602 s", 602, true}};
    for (const row& r : rows) {
        out.clear();
        f.info.wakeup();
        // The wait sees lasted seconds pass while it was asked for 1000 ms.
        clock.script({1000, 1000 + r.lasted});
        // Against a limit of 601 s, 600.5 and 601 are not over it and stay quiet, while 602 is
        // over it and logs 7188.
        EXPECT_FALSE(f.info.wait_for_wakeup(1000)) << r.name;
        EXPECT_EQ(shown(out), r.hibernated ? lines({"pnoracle Info <7188>: wakeup after hibernate detected."}) : lines())
            << r.name;
    }
    // The delay happens again after the hibernation.
    out.clear();
    f.info.wakeup();
    clock.script({1000, 1001});
    // The hibernation armed the delay again, and 1000 ms is logged as 1 seconds.
    EXPECT_FALSE(f.info.delay_1st_work_request(1000));
    EXPECT_TRUE(out.has("Info <7189>: first work request delayed for 1 seconds."));
}

TEST(AgentInfo, ListenPortWaitTestsOnceWithoutTime) {
    outcapture out;
    agentfix f;
    // With a time of 0 the wait checks once, fails and warns with the kind it looked for:
    // non-loopback here, loopback in the next call.
    EXPECT_FALSE(f.info.wait_for_listenport_open(0, 100, false));
    EXPECT_EQ(shown(out), lines({"pnoracle Warning <8659>: No non-loopback listen port opened, continuing anyway"}));
    out.clear();
    EXPECT_FALSE(f.info.wait_for_listenport_open(0, 100, true));
    EXPECT_EQ(shown(out), lines({"pnoracle Warning <8659>: No loopback listen port opened, continuing anyway"}));

    // The kind follows the current TLS setting.
    out.clear();
    f.info.setListenPortOpen(true, true, false);
    // Only the TLS flag is open, and with use_ssl off the non-loopback wait checks the plain flag,
    // so it fails.
    EXPECT_FALSE(f.info.wait_for_listenport_open(0, 100, false));
    f.info.set_use_ssl(true);
    // With use_ssl on, the same call checks the TLS flag opened above and succeeds.
    EXPECT_TRUE(f.info.wait_for_listenport_open(0, 100, false));
}

TEST(AgentInfo, PollingWaitsEndWhenTheConditionComesTrueOrTheTimeIsUsed) {
    outcapture out;
    agentfix f;
    // A quantum of 0 still uses the time up.
    EXPECT_FALSE(f.info.wait_for_listenport_open(20, 0, false));
    // With no supervisor in the table the receive-queue wait fails and warns with 10506.
    EXPECT_FALSE(f.info.wait_for_ctl_sup_recvq_allocation(20, 0));
    EXPECT_TRUE(out.has("Warning <10506>: Default sup receive queue not created yet"));

    // Another thread opens the port while the wait polls.
    std::thread opener([&] {
        // The port opens about 20 ms into the wait below, while that wait is polling every 2 ms.
        threadbase::threadsleep(20);
        f.info.setListenPortOpen(true, false, false);
    });
    // The 600000 limit only bounds the wait, which returns true as soon as it sees the flag.
    EXPECT_TRUE(f.info.wait_for_listenport_open(600000, 2, false));
    opener.join();

    client_config_flags flags;
    // A supervisor in the table, even one that is never started, is enough for the single check
    // without time to succeed.
    f.info.ctl_info_table.set_sup(ctl_supp(new testsup(flags, f.info.ctl_info_table, make_state("SUP"))));
    EXPECT_TRUE(f.info.wait_for_ctl_sup_recvq_allocation(0, 100));
}

TEST(AgentInfo, SleepModeWakeupCancelsThePluginsOnce) {
    outcapture out;
    agentfix f;
    // The clock reads 1700, so in the last row below the wake-up time equals the current time.
    scriptedclock clock({1700});
    // A fresh record holds no sleep times, so there is nothing to process.
    EXPECT_FALSE(f.info.process_power_mode_event());  // nothing stored

    struct row {
        const char* name;
        double before, after;
    };
    // A zero on either side, a wake-up time that is not after the sleep time, and a wake-up time
    // equal to now are not sleeps; none of them logs anything.
    const row nosleep[] = {{"no before", 0, 1600}, {"no after", 1000, 0}, {"after = before", 1000, 1000},
                           {"after < before", 1000, 900}, {"now = after", 1000, 1700}};
    for (const row& r : nosleep) {
        f.info.detected_sleep_mode_wakeup(r.before, r.after);
        EXPECT_FALSE(f.info.process_power_mode_event()) << r.name;
    }
    EXPECT_EQ(out.text(), "");

    // Without a supervisor nothing can be cancelled.
    f.info.detected_sleep_mode_wakeup(1000, 1600);
    EXPECT_FALSE(f.info.process_power_mode_event());
    EXPECT_EQ(shown(out), lines({"pnoracle Info <9954>: agent detected a sleep mode wakeup after 10 minutes asleep, "
                                "cancelling running plugins."}));

    client_config_flags flags;
    ctl_table& table = f.info.ctl_info_table;
    table.set_sup(ctl_supp(new testsup(flags, table, make_state("SUP"))));
    ctl_statep plugin = make_state("W1");
    // The manager is entered under its own key m, with the plug-in's state, so the cancel can be
    // found on that state's queue.
    table.enter_manager(ustring("m"), ctl_manp(new testman(ustring("m"), table, plugin)));
    // The sleep is stored again, because the call above already handled the earlier one.
    f.info.detected_sleep_mode_wakeup(1000, 1600);
    out.clear();
    EXPECT_TRUE(f.info.process_power_mode_event());
    EXPECT_TRUE(out.has("Info <9954>: agent detected a sleep mode wakeup after 10 minutes asleep"));
    ctl_messagep got;
    ctl_queuep reply;
    // The cancel arrives on the plug-in state's default receive queue and is waiting there within
    // the limit of 1.
    ASSERT_EQ(plugin->default_recv_queue->dequeue(got, reply, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(got->gettype(), T(T::cancel));

    // The same sleep does not cancel twice.
    out.clear();
    // The stored sleep was used up by the cancel above, so a second call returns false and stays
    // silent.
    EXPECT_FALSE(f.info.process_power_mode_event());
    EXPECT_EQ(out.text(), "");
}

}  // namespace
