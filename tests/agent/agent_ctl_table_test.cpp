// The agent's control table: its registry of remote managers beside the
// base table's own managers, the session state it gives for a greeting
// key, its trace lines, and what its destruction releases.
// ctest-label: threads
#include "agent/agent_ctl_table.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pnclient/ctl_man.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

namespace {

// What the objects under test report, in order.
class eventlog {
public:
    void add(const std::string& s) {
        std::lock_guard<std::mutex> hold(m);
        v.push_back(s);
    }
    std::vector<std::string> get() const {
        std::lock_guard<std::mutex> hold(m);
        return v;
    }

private:
    mutable std::mutex m;
    std::vector<std::string> v;
};

ctl_statep make_state(const char* wid) {
    return ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring(wid)),
                                    ustring("/bin/pntar"), 0, ctl_queuep(), ctl_queuep()));
}

// A remote manager whose release is logged.
class testremote : public ctl_remote {
public:
    testremote(ctl_statep s, eventlog* l) : ctl_remote(s), log(l) {}
    ~testremote() override { log->add("remote manager released"); }

private:
    eventlog* log;
};

// A child-process manager of the base table, never started.
class testman : public ctl_man {
public:
    testman(const ustring& key, ctl_table& t, ctl_statep s, eventlog* l = nullptr)
        : ctl_man(key, t, s, ctl_spawnp()), log(l) {}
    ~testman() override {
        if (log != nullptr) log->add("manager released");
    }
    void body() override {}

private:
    eventlog* log;
};

TEST(AgentCtlTable, RegistryOfRemoteManagers) {
    agent_ctl_table table;
    EXPECT_TRUE(table.mankeys().empty());

    ctl_remotep a(new ctl_remote(make_state("WA")));
    table.enter_manager(ustring("1002-WA-C1"), a);
    EXPECT_EQ(a->getrefcount(), 2);
    for (const char* k : {"1002-WA-C1", "1002-wa-c1"}) EXPECT_EQ(table.lookup_manager(ustring(k)), a) << k;
    EXPECT_TRUE(table.lookup_manager(ustring("1002-WB-C1")).isnull());

    // Removing an unknown key gives null and changes nothing.
    EXPECT_TRUE(table.remove_manager(ustring("nope")).isnull());
    ASSERT_EQ(table.mankeys().size(), 1u);
    EXPECT_EQ(a->getrefcount(), 2);

    // Entering twice keeps the second; the first loses the table's reference.
    ctl_remotep b(new ctl_remote(make_state("WB")));
    table.enter_manager(ustring("1002-wa-C1"), b);
    EXPECT_EQ(a->getrefcount(), 1);
    EXPECT_EQ(table.lookup_manager(ustring("1002-WA-C1")), b);
    ASSERT_EQ(table.mankeys().size(), 1u);
    EXPECT_EQ(str(table.mankeys()[0]), "1002-wa-c1");

    EXPECT_EQ(table.remove_manager(ustring("1002-WA-C1")), b);
    EXPECT_EQ(b->getrefcount(), 1);
    EXPECT_TRUE(table.mankeys().empty());
    EXPECT_TRUE(table.lookup_manager(ustring("1002-WA-C1")).isnull());
}

TEST(AgentCtlTable, GreetingKeyFindsTheRemoteManagersStateOnly) {
    agent_ctl_table table;
    // The framework asks through the base table.
    const ctl_table& base = table;

    ctl_statep remote = make_state("WR");
    table.enter_manager(ustring("remote"), ctl_remotep(new ctl_remote(remote)));
    const int before = remote->getrefcount();
    {
        const ctl_statep got = base.lookup_manager_statep(ustring("REMOTE"));
        EXPECT_EQ(got, remote);
        // The caller owns one more reference; the manager handle is gone.
        EXPECT_EQ(remote->getrefcount(), before + 1);
    }
    EXPECT_EQ(remote->getrefcount(), before);

    // A key only the base table's own managers know gives null, and the
    // two registries never see each other's entries.
    ctl_statep child = make_state("WC");
    table.ctl_table::enter_manager(ustring("child"), ctl_manp(new testman(ustring("child"), table, child)));
    EXPECT_TRUE(base.lookup_manager_statep(ustring("child")).isnull());
    EXPECT_TRUE(table.lookup_manager(ustring("child")).isnull());
    EXPECT_TRUE(base.lookup_manager(ustring("remote")).isnull());
    ASSERT_EQ(base.mankeys().size(), 1u);
    EXPECT_EQ(str(base.mankeys()[0]), "child");
    ASSERT_EQ(table.mankeys().size(), 1u);
    EXPECT_EQ(str(table.mankeys()[0]), "remote");

    // Unknown keys and a remote manager without a state give null.
    EXPECT_TRUE(base.lookup_manager_statep(ustring("nobody")).isnull());
    table.enter_manager(ustring("stateless"), ctl_remotep(new ctl_remote(ctl_statep())));
    EXPECT_TRUE(base.lookup_manager_statep(ustring("stateless")).isnull());
}

TEST(AgentCtlTable, TraceLinesUnderTheirSwitch) {
    tracecapture trace;
    const std::vector<std::string> lines = {
        "agent_ctl_table::agent_ctl_table()",
        "agent_ctl_table::enter_manager(K1)",
        "agent_ctl_table::lookup_manager(K1)",
        "agent_ctl_table::lookup_manager_statep(K1)",
        "agent_ctl_table::remove_manager(K2)",
        "agent_ctl_table::remove_manager() could not find key 'K2'",
        "agent_ctl_table::remove_manager(K1)",
        "agent_ctl_table::~agent_ctl_table()",
    };
    const auto exercise = [] {
        agent_ctl_table table;
        table.enter_manager(ustring("K1"), ctl_remotep(new ctl_remote(make_state("W"))));
        table.lookup_manager(ustring("K1"));
        table.lookup_manager_statep(ustring("K1"));
        table.remove_manager(ustring("K2"));
        table.remove_manager(ustring("K1"));
    };
    {
        xflagscope off(14, 0x7);
        exercise();
        EXPECT_FALSE(trace.has("agent_ctl_table::")) << trace.text();
    }
    trace.clear();
    {
        xflagscope on(14, 0x8);
        exercise();
    }
    const std::string text = trace.text();
    size_t at = 0;
    for (const std::string& l : lines) {
        const size_t found = text.find(l + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << text;
        at = found + l.size();
    }
    // The base table's own lines come too: it is built and torn down.
    EXPECT_TRUE(trace.has("ctl_table::ctl_table()\n") && trace.has("ctl_table::~ctl_table()\n"));
}

TEST(AgentCtlTable, DestructionReleasesRemoteManagersBeforeTheBaseTables) {
    eventlog log;
    ctl_remotep kept(new testremote(make_state("W1"), &log));
    {
        agent_ctl_table table;
        table.enter_manager(ustring("kept"), kept);
        table.enter_manager(ustring("dropped"), ctl_remotep(new testremote(make_state("W2"), &log)));
        table.ctl_table::enter_manager(ustring("child"),
                                       ctl_manp(new testman(ustring("child"), table, make_state("W3"), &log)));
    }
    const std::vector<std::string> want = {"remote manager released", "manager released"};
    EXPECT_EQ(log.get(), want);
    EXPECT_EQ(kept->getrefcount(), 1);
}

TEST(AgentCtlTable, ManyThreadsEnterLookUpAndRemove) {
    agent_ctl_table table;
    ctl_statep shared = make_state("W");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&table, &shared, t] {
            for (int i = 0; i < 200; ++i) {
                const ustring key = ustring::sprintf("k%d", (t * 7 + i) % 10);
                table.enter_manager(key, ctl_remotep(new ctl_remote(shared)));
                const ctl_statep s = table.lookup_manager_statep(key);
                if (!s.isnull()) {
                    EXPECT_EQ(s, shared);
                }
                table.remove_manager(key);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int k = 0; k < 10; ++k) table.remove_manager(ustring::sprintf("k%d", k));
    EXPECT_TRUE(table.mankeys().empty());
    EXPECT_EQ(shared->getrefcount(), 1);
}

}  // namespace
