// ctest-label: threads
// The assist thread's start: which work orders it refuses before any job
// (none, not ours, unreadable), the path of a kind without a job, the one
// ctl_assist_exit it posts on each of them, and what the supervisor's
// thread may call on it (cancel, creation time, kind).
#include "rman2/pnoracle_assist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/app/client_config_flags.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"
#include "plugins/rman2/runflags_scope.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/outcapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

// A supervisor that never runs: the test reads its receive queue.
class idlesup : public ctl_sup {
public:
    idlesup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    ~idlesup() override { terminate(); }
    void body() override {}
};

ctl_messagep order(T::message_type kind, int pidnum, const char* wid) {
    ctl_messagep m(new ctl_message(T(kind)));
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(pidnum), widtype(ustring(wid)));
    return m;
}

class Assist : public ::testing::Test {
protected:
    Assist() {
        const ctl_statep state(new ctl_state(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("SUP")),
                                             ustring(""), 0, ctl_queuep(), ctl_queuep()));
        sup = ctl_supp(new idlesup(flags, table, state));
        table.set_sup(sup);
    }
    // Runs the assist's body to its end; the keys of what it posted.
    std::vector<std::string> run(pnoracle_assist& a) {
        a.start();
        a.wait();
        std::vector<std::string> keys;
        ctl_messagep m;
        ctl_queuep r;
        const ctl_queuep q = sup->get_recv_queue();
        while (q->length() > 0 && q->dequeue(m, r, 1) == ctl_queue::dequeued_ret) {
            EXPECT_EQ(m->gettype().ty, T::ctl_assist_exit);
            EXPECT_TRUE(r.isnull());
            keys.push_back(str(m->getkey()));
        }
        return keys;
    }

    runflags_scope keep;
    client_config_flags flags;
    ctl_table table;
    ctl_supp sup;
    outcapture out;
};

TEST_F(Assist, EndsBeforeAnyJobWithOneExit) {
    struct row {
        const char* name;
        T::message_type kind;
        int pidnum;
        int code;
        const char* says;
    } rows[] = {
        {"hidden id", T::snapup, 1054, 152, "Plugin mismatch"},
        {"other plug-in", T::restore, 1001, 152, "Plugin mismatch"},
        {"snapup", T::snapup, 1002, 157, "pnoracle_assist:body - invalid request"},
        {"validate", T::validate, 1002, 157, "pnoracle_assist:body - invalid request"},
    };
    for (const row& r : rows) {
        out.clear();
        pnoracle_assist a(table, runflags, order(r.kind, r.pidnum, "W7#2"));
        EXPECT_EQ(run(a), std::vector<std::string>{"W7#2"}) << r.name;
        EXPECT_EQ(a.get_errorcode(), r.code) << r.name;
        EXPECT_TRUE(out.has(r.says)) << r.name << out.text();
        EXPECT_EQ(a.get_worktype(ctl_messagep()), r.kind) << r.name;
        EXPECT_EQ(a.get_cancelled_or_aborted_targets_count(), 0u) << r.name;
        EXPECT_EQ(a.get_snapview_targets_count(), 0u) << r.name;
        EXPECT_FALSE(a.is_aborted()) << r.name;
        // A refused plug-in id goes no further.
        EXPECT_EQ(out.has("invalid request"), r.code == 157) << r.name;
    }
}

TEST_F(Assist, NullWorkOrderStillPostsItsExit) {
    pnoracle_assist a(table, runflags, ctl_messagep());
    EXPECT_EQ(a.get_worktype(ctl_messagep()), T::none);
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_EQ(a.get_errorcode(), 152);
    EXPECT_TRUE(out.has("Cannot process null workorder"));
}

TEST_F(Assist, WorkOrderFlagsReachTheOptions) {
    ctl_messagep m = order(T::snapup, 1002, "W8");
    workorderp view(new workorder(m));
    ASSERT_TRUE(view->addflag(ustring("no_of_channels"), ustring("3"), 1002, ustring("")));
    const int before = runflags.no_of_channels;
    pnoracle_assist a(table, runflags, view->create_workorder(m, false, workorder::mergetype::USE_MINE));
    EXPECT_EQ(run(a).size(), 1u);
    EXPECT_EQ(runflags.no_of_channels, 3);
    runflags.no_of_channels = before;
}

TEST_F(Assist, CreationTimeFromProgressOnly) {
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W9"));
    auto status = [](const char* snapctime) {
        ctl_messagep s(new ctl_message(T(T::workorder_status)));
        ctl_messagep progress(new ctl_message(T(T::sessionprogress)));
        if (snapctime != nullptr) progress->enter(ustring("snapctime"), ustring(snapctime));
        s->enterchild(progress);
        return s;
    };
    a.set_snapupcreatetime(status("1700000000123"));
    EXPECT_EQ(a.get_snapup_create_time(), 1700000000123u);
    a.set_snapupcreatetime(status(nullptr));
    a.set_snapupcreatetime(ctl_messagep(new ctl_message(T(T::workorder_status))));
    a.set_snapupcreatetime(ctl_messagep());
    EXPECT_EQ(a.get_snapup_create_time(), 1700000000123u);
}

TEST_F(Assist, TerminateWithoutChannelsOnlyMarks) {
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W10"));
    EXPECT_FALSE(a.is_terminated());
    a.terminate();
    EXPECT_TRUE(a.is_terminated());
}

}  // namespace
