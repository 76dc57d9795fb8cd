// ctest-label: threads
// Engine runs of a job: the base work order of a piece (flags in the order
// the engine reads them, the job's sections kept, the single target), the
// per-piece order (hidden plug-in id, sub-order from the sequence, its key),
// the restore piece looked up in the job's view or the history, the
// registration of a run under its engine key and its retirement, the final
// view's run that the plug-in spawns itself, and the two manager helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plugins/rman2/assist_engine_bed.h"

namespace {

using namespace enginebed;
using S = std::vector<std::string>;

const S backup_flags = {"from-stdin=true",      "check-stdin-path=false", "xmlunentitifykvnpaths=true",
                        "hiddensnapup=false",   "enable-filecache=false", "pidname=Oracle",
                        "delete_sessionticket=false", "labelnum=0"};

S with(S base, size_t at, const std::string& flag) {
    base.insert(base.begin() + static_cast<long>(at), flag);
    return base;
}

class Engine : public Bed {};

TEST_F(Engine, BaseOrderOfAPiece) {
    struct row {
        const char* name;
        T::message_type kind;
        bool vsr;
        const char* target_option;
        S flags;
    } rows[] = {
        {"backup", T::snapup, false, "", backup_flags},
        {"backup, appliance", T::snapup, true, "", with(backup_flags, 5, "nocache=true")},
        {"restore", T::restore, false, "",
         {"to-stdout=true", "incpartials=true", "pidname=Oracle", "delete_sessionticket=false"}},
        {"restore, target option", T::restore, false, "ORCL",
         {"to-stdout=true", "incpartials=true", "target=", "pidname=Oracle", "delete_sessionticket=false"}},
    };
    for (const row& r : rows) {
        runflags.vsrenabled = r.vsr;
        runflags.target = ustring(r.target_option);
        // The job's own sections come along, its flags first.
        ctl_messagep job = order(r.kind, 1002, "W1");
        workorder jobview(job);
        jobview.addflag(ustring("no_of_channels"), ustring("3"), 1002, ustring(""));
        job = jobview.create_workorder(job, false, workorder::mergetype::USE_MINE);
        pnoracle_assist a(table, runflags, job);

        const ctl_messagep wo = a.create_new_workorder(ustring("19/ORCL/P1"));
        ASSERT_FALSE(wo.isnull()) << r.name;
        EXPECT_EQ(wo->gettype().ty, r.kind) << r.name;
        EXPECT_EQ(wo->getpid().number(), 1002) << r.name;
        EXPECT_EQ(str(wo->getwid().image(true)), "W1") << r.name;
        EXPECT_EQ(flags_of(wo), with(r.flags, 0, "no_of_channels=3")) << r.name;
        EXPECT_EQ(targets_of(wo), S{"19/ORCL/P1"}) << r.name;
        // Of the appended flags, pidname alone carries the job's plug-in number.
        workorder view(wo);
        for (const xml_messagep& f : view.get_section(workorder::agent_directives)->children) {
            const std::string name = str(f->getstring(ustring("name")));
            if (name == "no_of_channels") continue;
            EXPECT_EQ(f->defined(ustring("pidnum")), name == "pidname") << r.name << " " << name;
            if (name == "pidname") {
                EXPECT_EQ(f->getint(ustring("pidnum")), 1002) << r.name;
            }
        }
        // The job's order is left as it was.
        EXPECT_EQ(flags_of(job), S{"no_of_channels=3"}) << r.name;
    }
}

TEST_F(Engine, PieceOrderFollowsTheSequence) {
    struct row {
        const char* name;
        T::message_type kind;
        bool partial_hidden;
        pidtype piecepid;
        const char* target_option;
        const char* key1;
        S extra;  // after the base's flags
    } rows[] = {
        {"backup", T::snapup, false, pidtype(1054), "", "1054-W1#1", {}},
        {"backup, hidden partials", T::snapup, true, pidtype(1054), "", "1054-W1#1", {"hiddensnapup=true"}},
        {"hidden partials, other id", T::snapup, true, pidtype(1002), "", "1002-W1#1", {}},
        {"restore, target option", T::restore, false, pidtype(1054), "ORCL", "1054-W1#1", {"target="}},
    };
    for (const row& r : rows) {
        runflags.setPartialForRmanHidden = r.partial_hidden;
        runflags.target = ustring(r.target_option);
        pnoracle_assist a(table, runflags, order(r.kind, 1002, "W1"));
        const ctl_messagep base = a.create_new_workorder(ustring("19/ORCL/P1"));
        pnoracle_info info = piece_info();
        info.pid = r.piecepid;
        const ctl_messagep first = a.create_new_workorder(base, 1, info);
        const ctl_messagep second = a.create_new_workorder(base, 2, info);
        ASSERT_FALSE(first.isnull()) << r.name;
        EXPECT_EQ(first->gettype().ty, r.kind) << r.name;
        EXPECT_EQ(first->getpid().number(), r.piecepid.number()) << r.name;
        EXPECT_EQ(str(first->getwid().image(true)), "W1#1") << r.name;
        EXPECT_EQ(str(second->getwid().image(true)), "W1#2") << r.name;
        EXPECT_EQ(str(first->getkey()), r.key1) << r.name;
        EXPECT_NE(str(first->getkey()), str(second->getkey())) << r.name;
        S want = flags_of(base);
        for (const std::string& f : r.extra) want.push_back(f);
        EXPECT_EQ(flags_of(first), want) << r.name;
        EXPECT_EQ(targets_of(first), S{"19/ORCL/P1"}) << r.name;
    }
    pnoracle_assist a(table, runflags, order(T::snapup, 1002, "W1"));
    EXPECT_TRUE(a.create_new_workorder(ctl_messagep(), 1, piece_info()).isnull());
}

TEST_F(Engine, RestorePieceFromTheViewOrNotFound) {
    pnoracle_info info = piece_info();
    info.snapview_list.push_back(ustring("19/orcl/P1"));
    pnoracle_assist restore(table, runflags, order(T::restore, 1002, "W1"));

    // In the job's own view (another letter case): no history asked.
    runflags.nohistory = true;
    ctl_messagep wo = restore.create_new_workorder(ustring("19/ORCL"), ustring("P1"), info);
    EXPECT_EQ(flags_of(wo), (S{"to-stdout=true", "pidname=Oracle", "delete_sessionticket=false"}));
    EXPECT_EQ(targets_of(wo), S{"19/ORCL/P1"});
    EXPECT_FALSE(out.has("Backup piece not found !!"));

    // Nowhere (history switched off): the engine gets label and partials.
    runflags.target = ustring("ORCL");
    wo = restore.create_new_workorder(ustring("19/ORCL"), ustring("P2"), info);
    EXPECT_TRUE(out.has("Backup piece not found !!"));
    EXPECT_EQ(flags_of(wo), (S{"to-stdout=true", "target=", "labelnum=0", "label=P2", "incpartials=true",
                               "pidname=Oracle", "delete_sessionticket=false"}));
    EXPECT_EQ(wo->gettype().ty, T::restore);
    EXPECT_EQ(targets_of(wo), S{"19/ORCL/P2"});

    // A backup job takes the whole-target form.
    pnoracle_assist backup(table, runflags, order(T::snapup, 1002, "W1"));
    wo = backup.create_new_workorder(ustring("19/ORCL"), ustring("P3"), info);
    EXPECT_EQ(flags_of(wo), backup_flags);
    EXPECT_EQ(targets_of(wo), S{"19/ORCL/P3"});
}

TEST_F(Engine, RunIsRegisteredUnderItsKeyAndRetired) {
    struct row {
        const char* wid;
        const char* key;
    } rows[] = {{"W1", "1054-W1#1"}, {"W 1", "1054-W_1#1"}};
    for (const row& r : rows) {
        pnoracle_assistp a = assist(T::snapup, r.wid);
        const ctl_messagep piece =
            a->create_new_workorder(a->create_new_workorder(ustring("19/ORCL/P1")), 1, piece_info(r.wid));
        ctl_manp man;
        ustring why("unchanged");
        ASSERT_TRUE(a->hire_new_manager(piece, man, why, false)) << r.key;
        EXPECT_EQ(str(why), "unchanged");
        ASSERT_FALSE(man.isnull());
        EXPECT_TRUE(table.lookup_manager(ustring(r.key)) == man) << r.key;
        EXPECT_EQ(str(man->get_mykey()), r.key);
        const ctl_statep state = man->get_statep();
        EXPECT_EQ(str(state->wid().image(true)), std::string(r.key).substr(5)) << r.key;
        EXPECT_EQ(state->pid().number(), 1054);
        // The order waits for the engine in the state's send queue.
        EXPECT_EQ(state->send_queue->length(), 1);

        a->retire_manager(ustring(r.key), man, false, true);
        EXPECT_TRUE(table.lookup_manager(ustring(r.key)).isnull()) << r.key;
        // The ended session told the supervisor.
        EXPECT_EQ(at_sup(false), S{"ctl_man_exit"}) << r.key;
    }
}

TEST_F(Engine, RegistrationRefused) {
    pnoracle_assistp a = assist();
    ctl_manp man;
    ustring why;
    EXPECT_FALSE(a->hire_new_manager(ctl_messagep(), man, why, false));
    EXPECT_EQ(str(why), "Empty workorder message for target");

    // A cancelled job registers nothing and says nothing more.
    const ctl_messagep piece =
        a->create_new_workorder(a->create_new_workorder(ustring("19/ORCL/P1")), 1, piece_info());
    a->terminate();
    why = ustring("before");
    EXPECT_FALSE(a->hire_new_manager(piece, man, why, false));
    EXPECT_EQ(str(why), "before");
    EXPECT_TRUE(man.isnull());
    EXPECT_TRUE(table.mankeys().empty());
}

// A run's session that ends just as its engine links (a run retired right
// then): the link is not kept for nobody, so the engine learns of the end
// instead of waiting, linked, until the job ends. The session ends before
// the engine greets, or after the link has been announced to its manager
// but before the manager took the announcement.
class EndedSession : public Engine, public ::testing::WithParamInterface<bool> {};

TEST_P(EndedSession, LinkOfAnEndedSessionIsDropped) {
    const bool announced_first = GetParam();
    envscope silent("PN_ENGINE_SILENT", "300");
    const ustring key("1054-W1#1");
    const ctl_statep state(new ctl_state(cidtype(ustring("C1")), pidtype(1054), widtype(ustring("W1#1")),
                                         ustring(""), 0, ctl_queuep(), ctl_queuep()));
    const ctl_manp man(new ctl_man(key, table, state, ctl_spawnp()));
    table.enter_manager(key, man);
    ASSERT_TRUE(man->post_to_plugin(order(T::snapup, 1054, "W1#1"), ctl_queuep()));
    ctl_messagep end(new ctl_message(T(T::subprocess_exit_notify)));
    end->ctl_subprocess_exit_notify_message();
    ASSERT_EQ(state->enq_recv(end, ctl_queuep()), ctl_queue::enqueued_ret);
    if (!announced_first) {
        man->start();
        man->wait();
    }
    engineproc engine(str(key), ctlport);
    if (announced_first) {
        // The session's end, then the link's announcement, wait for the manager.
        const ctl_queuep q = state->default_recv_queue;
        for (int i = 0; i < 6000 && q->length() < 2; ++i) threadbase::threadsleep(20);
        ASSERT_EQ(q->length(), 2);
        man->start();
        man->wait();
    }
    ASSERT_TRUE(engine.wait());
    // It took its order (parked for it) and then lost the link.
    EXPECT_EQ(log.get("engine.log"), "recv snapup\nclosed\nexit 0\n");
    table.remove_manager(key);
}

INSTANTIATE_TEST_SUITE_P(Engine, EndedSession, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
    return std::string(p.param ? "announced_first" : "ended_first");
});

// The final view's message: the job's ids with sub-order 0.
ctl_messagep makeview_order() {
    ctl_messagep m(new ctl_message(T(T::snapup)));
    m->ctl_snapup_message(pidtype(1002), widtype(ustring("W1")).subwid(0));
    return m;
}

// An engine that ends well and one that fails: each run apart.
class FinalView : public Engine, public ::testing::WithParamInterface<const char*> {};

TEST_P(FinalView, FinalViewRunSpawnsTheEngine) {
    const std::string exit = GetParam();
    const bool result = exit == "0";
    ASSERT_EQ(symlink(PN_ENGINE_PEER_PATH, bin.path("pntar").c_str()), 0);
    envscope args("PN_ENGINE_ARGS", log.path("args").c_str());
    envscope code("PN_ENGINE_EXIT", exit.c_str());
    pnoracle_assistp a = assist();
    const ctl_messagep wo = makeview_order();
    const ustring key = wo->getkey();
    ctl_manp man;
    ustring why("No error");
    EXPECT_EQ(a->hire_new_manager(wo, man, why, true), result) << exit;
    EXPECT_EQ(str(why), "No error") << exit;
    EXPECT_EQ(out.has("Plugin exited with '"), !result) << out.text();
    // The run took its order and ended before the call returned.
    EXPECT_EQ(log.get("engine.log").substr(0, 12), "recv snapup\n") << exit;
    const std::string vardir = var.dir;
    // Argument 0 is the program's path, as the spawner gives it.
    EXPECT_EQ(log.get("args"), "argv 0 " + bin.path("pntar") + "\n"
                               "argv 1 --sysdir=\"" + vardir + "\"\n"
                               "argv 2 --bindir=\"" + bin.dir + "\"\n"
                               "argv 3 --vardir=\"" + vardir + "\"\n"
                               "argv 4 --ctlcallport=\"" + std::to_string(ctlport) + "\"\n"
                               "argv 5 --ctlinterface=\"" + str(key) + "\"\n"
                               "argv 6 --logfile=\"" + vardir + "/W1#0-1002-Oracle RMAN-snapview_pntar.log\"\n");
    ASSERT_FALSE(man.isnull());
    a->retire_manager(key, man, false, false);
    EXPECT_TRUE(table.mankeys().empty());
}

INSTANTIATE_TEST_SUITE_P(Engine, FinalView, ::testing::Values("0", "157"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string("exit_") + p.param;
                         });

TEST_F(Engine, FinalViewRunWithoutAnEngineTimesOut) {
    runflags.subprocesstimeoutsecs = 1;
    pnoracle_assistp a = assist();
    const ctl_messagep wo = makeview_order();
    const ustring key = wo->getkey();
    ctl_manp man;
    ustring why;
    EXPECT_FALSE(a->hire_new_manager(wo, man, why, true));
    EXPECT_EQ(str(why), "Timeout waiting on spawn for workorder W1#0 (pid:1002-Oracle RMAN).");
    // Left entered for the caller to retire.
    ASSERT_FALSE(man.isnull());
    EXPECT_TRUE(table.lookup_manager(key) == man);
    a->retire_manager(key, man, false, false);
    EXPECT_TRUE(table.mankeys().empty());
}

TEST_F(Engine, ManagerHelpers) {
    const ctl_statep state(new ctl_state(cidtype(ustring("C1")), pidtype(1054), widtype(ustring("W1#1")), ustring(""),
                                         0, ctl_queuep(), ctl_queuep()));
    const ctl_manp man(new ctl_man(ustring("1054-W1#1"), table, state, ctl_spawnp()));
    EXPECT_FALSE(check_manager(man));
    state->set_wrapup_sent(true);
    EXPECT_TRUE(check_manager(man));
    EXPECT_TRUE(check_manager(ctl_manp(new ctl_man(ustring("K"), table, ctl_statep(), ctl_spawnp()))));

    // The stop goes to the manager itself, wanting no answer.
    force_terminate(man);
    ctl_messagep m;
    ctl_queuep reply;
    ASSERT_EQ(state->deq_recv(m, reply, 1), ctl_queue::dequeued_ret);
    EXPECT_EQ(m->gettype().ty, T::shutdown_connection);
    EXPECT_FALSE(m->needs_ack());
    EXPECT_TRUE(reply.isnull());
    force_terminate(ctl_manp());  // nothing to stop
}

}  // namespace
