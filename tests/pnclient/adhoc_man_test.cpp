// ctest-label: threads
// Ad-hoc work-order requests over a real call-home to the stand-in agent:
// asking switched off, the local work order's fallback id, and the
// answers that are refused.
#include "pnclient/adhoc_man.h"

#include <gtest/gtest.h>

#include "common/app/client_config_flags.h"
#include "peers/ctl_peers.h"
#include "pnclient/ctl_callhome.h"
#include "pnclient/ctl_table.h"
#include "support/outcapture.h"
#include "support/slowmachine.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

class AdhocMan : public ::testing::Test {
protected:
    AdhocMan() {
        // Asking is on by default; the test of the switched-off case turns it off before calling.
        flags.send_adhoc_req = true;
        // The agent answers at once unless told to keep silent; a silent
        // one is given a short wait (silent() below).
        flags.adhoc_timeoutsecs = patience_secs;
    }
    // A silent agent never answers, so the request can only end when this timeout runs out; 2
    // seconds keeps that short, and false puts back the longer wait used while the agent answers.
    void silent(bool yes) { flags.adhoc_timeoutsecs = yes ? 2 : patience_secs; }
    // The agent's plan is set before the call-home is built, so the reply to the first request
    // already follows it.
    void call(const ctlpeer::plan& p) {
        agent.set(p);
        callhome = new ctl_callhome(table, state, IPADDR(ustring("127.0.0.1"), static_cast<unsigned>(agent.port())),
                                    ustring("1002-W1"), false);
    }
    // Only tests that called call() have a call-home to stop; terminating one that is already
    // terminated is what the unreachable-agent test relies on being harmless here.
    ~AdhocMan() override {
        if (!callhome.isnull()) callhome->terminate(true, false);
    }
    // A fresh snapup work order for pid 1002 with id COD-5; this is the id expected back when no
    // request goes out.
    workorderp local() const {
        ctl_messagep m(new ctl_message(T(T::snapup)));
        m->ctl_snapup_message(pidtype(1002), widtype(ustring("COD-5")));
        return workorderp(new workorder(m));
    }
    // The agent records the kinds it receives on its own thread, so the list is read under its
    // mutex.
    int requests_seen() {
        std::lock_guard<std::mutex> hold(agent.m);
        int n = 0;
        for (const std::string& k : agent.kinds) n += k == "adhoc_request" ? 1 : 0;
        return n;
    }

    outcapture out;
    client_config_flags flags;
    ctlpeer::agent agent;
    ctl_table table;
    ctl_statep state{new ctl_state(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("COD-5")), ustring(""), 0,
                                   ctl_queuep(), ctl_queuep())};
    ctl_callhomep callhome;
};

// With asking off the local work order comes back unchanged and the agent sees no request.
TEST_F(AdhocMan, SwitchedOffSendsNothingAndKeepsTheLocalId) {
    flags.send_adhoc_req = false;
    call(ctlpeer::plan());
    adhoc_man man(&flags);
    const ctl_messagep got = man.request_workorder(local(), *callhome);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(str(got->getwid().image(true)), "COD-5");
    EXPECT_TRUE(out.has("Not requesting a workorder from the TEZ")) << out.text();
    EXPECT_EQ(requests_seen(), 0);
    // A null work order is refused at once.
    EXPECT_TRUE(man.request_workorder(workorderp(), *callhome).isnull());
}

// One call-home serves three plans in turn: a work-order answer carries its tezjob J77; silence
// gives back the local work order under a new id starting "NAH-"; an echoed request is refused
// with null. All three requests reach the agent.
TEST_F(AdhocMan, AnswersOfTheConsole) {
    ctlpeer::plan same;
    same.adhoc = ctlpeer::adhoc_reply::workorder;
    ctlpeer::plan silent;
    silent.adhoc = ctlpeer::adhoc_reply::silence;
    ctlpeer::plan other_kind;  // the agent echoes the request back
    call(same);
    adhoc_man man(&flags);
    ctl_messagep got = man.request_workorder(local(), *callhome);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(str(got->mess->getstring(ustring("tezjob"))), "J77");

    agent.set(silent);
    this->silent(true);
    got = man.request_workorder(local(), *callhome);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(str(got->getwid().image(true)).substr(0, 4), "NAH-");
    EXPECT_TRUE(out.has("Unable to contact the TEZ, proceeding with operation")) << out.text();

    agent.set(other_kind);
    this->silent(false);
    EXPECT_TRUE(man.request_workorder(local(), *callhome).isnull());
    EXPECT_TRUE(out.has("received request acknowledgement instead")) << out.text();
    EXPECT_EQ(requests_seen(), 3);
}

// Maps each kind of answer to the code trigger_workorder returns: 0 for an accepted result, 157
// for a result with an error number or for a work order where a result was wanted, 158 when the
// agent stays silent.
TEST_F(AdhocMan, TriggerAnswersAndAWorkOrderInsteadOfAResult) {
    const struct {
        const char* name;
        ctlpeer::adhoc_reply how;
        int err;
        int code;
    } rows[] = {
        {"taken", ctlpeer::adhoc_reply::result, 0, 0},
        {"refused", ctlpeer::adhoc_reply::result, 9, 157},
        {"another kind", ctlpeer::adhoc_reply::workorder, 0, 157},
        {"silence", ctlpeer::adhoc_reply::silence, 0, 158},
    };
    call(ctlpeer::plan());
    adhoc_man man(&flags);
    for (const auto& r : rows) {
        ctlpeer::plan p;
        p.adhoc = r.how;
        p.adhoc_errno = r.err;
        agent.set(p);
        silent(r.how == ctlpeer::adhoc_reply::silence);
        EXPECT_EQ(man.trigger_workorder(local(), *callhome, ustring("")), r.code) << r.name << out.text();
    }
}

// A terminated call-home behaves like a silent agent: the request gives back the local work order
// under a new "NAH-" id, and trigger returns 158.
TEST_F(AdhocMan, UnreachableAgentGivesTheLocalWorkOrderUnderANewId) {
    // The call-home has given up: nothing can be queued any more.
    call(ctlpeer::plan());
    callhome->terminate(true, false);
    adhoc_man man(&flags);
    const ctl_messagep got = man.request_workorder(local(), *callhome);
    ASSERT_FALSE(got.isnull());
    EXPECT_EQ(str(got->getwid().image(true)).substr(0, 4), "NAH-");
    EXPECT_TRUE(out.has("Unable to contact the TEZ, proceeding with operation")) << out.text();
    EXPECT_EQ(man.trigger_workorder(local(), *callhome, ustring("")), 158);
}

}  // namespace
