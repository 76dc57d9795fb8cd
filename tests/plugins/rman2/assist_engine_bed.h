// Test aid: the control-channel side of a job's engine runs. A table with a
// supervisor that never runs (the test reads its receive queue) and a plain
// TCP control listener, an assist of a backup work order on it, the option
// fields the engine runs read (put back afterwards), and the stand-in engine
// started the way the SBT library starts it: with the engine key and the
// control port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/app/client_config_flags.h"
#include "common/net/sock.h"
#include "common/net/sslcontext.h"
#include "common/xml/xmldoc.h"
#include "pnclient/ctl_listen.h"
#include "pnclient/ctl_sup.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/envscope.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"
#include "support/ustring_text.h"

extern char** environ;

namespace enginebed {

using T = ctl_message::type;

// A supervisor that never runs: what reaches it stays on its queue.
class idlesup : public ctl_sup {
public:
    idlesup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    ~idlesup() override { terminate(); }
    void body() override {}
};

// The job's work order: kind, plug-in number, work-order id.
inline ctl_messagep order(T::message_type kind, int pidnum, const char* wid) {
    ctl_messagep m(new ctl_message(T(kind)));
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(pidnum), widtype(ustring(wid)));
    return m;
}

// The agent-directive flags of a work order, as "name=value", in order.
inline std::vector<std::string> flags_of(const ctl_messagep& m) {
    std::vector<std::string> out;
    if (m.isnull()) return out;
    workorder wo(m);
    const xml_messagep s = wo.get_section(workorder::agent_directives);
    if (s.isnull()) return out;
    for (const xml_messagep& f : s->children)
        out.push_back(str(f->getstring(ustring("name"))) + "=" + str(f->getstring(ustring("value"))));
    return out;
}

inline std::vector<std::string> targets_of(const ctl_messagep& m) {
    std::vector<std::string> out;
    workorder wo(m);
    ortle::vector<ustring> list;
    wo.get_list(workorder::targetlist, list, nullptr);
    for (const ustring& t : list) out.push_back(str(t));
    return out;
}

// The option fields the engine runs read, put back at the end.
class optscope {
public:
    optscope() : f(runflags), saved(f) {}
    ~optscope() {
        f.setPartialForRmanHidden = saved.setPartialForRmanHidden;
        f.vsrenabled = saved.vsrenabled;
        f.nohistory = saved.nohistory;
        f.target = saved.target;
        f.sysdir = saved.sysdir;
        f.bindir = saved.bindir;
        f.vardir = saved.vardir;
        f.subprocesstimeoutsecs = saved.subprocesstimeoutsecs;
        f.callbackporttimeoutsecs = saved.callbackporttimeoutsecs;
    }
    optscope(const optscope&) = delete;
    optscope& operator=(const optscope&) = delete;

private:
    struct fields {
        explicit fields(const pnoracle_config_flags& o)
            : setPartialForRmanHidden(o.setPartialForRmanHidden),
              vsrenabled(o.vsrenabled),
              nohistory(o.nohistory),
              target(o.target),
              sysdir(o.sysdir),
              bindir(o.bindir),
              vardir(o.vardir),
              subprocesstimeoutsecs(o.subprocesstimeoutsecs),
              callbackporttimeoutsecs(o.callbackporttimeoutsecs) {}
        bool setPartialForRmanHidden, vsrenabled, nohistory;
        ustring target, sysdir, bindir, vardir;
        int subprocesstimeoutsecs, callbackporttimeoutsecs;
    };
    pnoracle_config_flags& f;
    const fields saved;
};

// A child process of the stand-in engine; killed if still running at the end.
class engineproc {
public:
    engineproc(const std::string& key, int port) {
        const std::string a1 = "--ctlcallport=" + std::to_string(port);
        const std::string a2 = "--ctlinterface=" + key;
        char* argv[] = {const_cast<char*>("pntar"), const_cast<char*>(a1.c_str()), const_cast<char*>(a2.c_str()),
                        nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, PN_ENGINE_PEER_PATH, &fa, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~engineproc() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    engineproc(const engineproc&) = delete;
    engineproc& operator=(const engineproc&) = delete;
    // Whether it ended within limit_ms (a bound a much slower machine still
    // meets; the wait ends with the engine).
    bool wait(int limit_ms = 120000) {
        for (int i = 0; i < limit_ms / 20 && !ended; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                ended = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ended;
    }
    pid_t pid = -1;
    int status = -1;
    bool ended = false;
};

// Table, supervisor, control listener and a backup assist of job W1.
class Bed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xmldoc::libinit();
        ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0);
    }
    void SetUp() override {
        previous_start_wait = ctl_man::set_spawn_start_wait_ms(500);
        previous_finish_wait = ctl_spawn::set_finish_wait_ms(200);
        oldpem = sslcontext::pempath;
        sslcontext::pempath = ustring(nocerts.dir.c_str());  // plain TCP
        supstate = ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("SUP")), ustring(""),
                                            0, ctl_queuep(), ctl_queuep()));
        table.set_sup(ctl_supp(new idlesup(clientflags, table, supstate)));
        listener = new ctl_listen(table, 0, false);
        table.set_listen(ctl_listenp(listener));
        listener->start();
        ctlport = table.get_listenport(10000);
        ASSERT_GT(ctlport, 0);
        runflags.vardir = ustring(var.dir.c_str());
        runflags.sysdir = ustring(var.dir.c_str());
        runflags.bindir = ustring(bin.dir.c_str());
        runflags.subprocesstimeoutsecs = 30;
        runflags.callbackporttimeoutsecs = 10;
        runflags.setPartialForRmanHidden = false;
        runflags.vsrenabled = false;
        runflags.target = ustring();
    }
    void TearDown() override {
        for (const ustring& k : table.mankeys()) {
            // Its destructor ends the loop and joins the thread.
            const ctl_manp m = table.remove_manager(k);
            if (!m.isnull()) m->set_progresswrapup_queue(ctl_queuep());
        }
        listener->terminate(true);
        sslcontext::pempath = oldpem;
        ctl_man::set_spawn_start_wait_ms(previous_start_wait);
        ctl_spawn::set_finish_wait_ms(previous_finish_wait);
    }
    // The job's assist, of kind and plug-in number.
    pnoracle_assistp assist(T::message_type kind = T::snapup, const char* wid = "W1") {
        return pnoracle_assistp(new pnoracle_assist(table, runflags, order(kind, 1002, wid)));
    }
    // The database record of the job's pieces: hidden Oracle id, the job's wid.
    static pnoracle_info piece_info(const char* wid = "W1") {
        pnoracle_info info;
        info.pid = pidtype(pidtype::my_os, pidtype::oracle_rman_hidden);
        info.wid = widtype(ustring(wid));
        return info;
    }
    // Kinds of what reached the supervisor so far; with `mark`, every wrap-up
    // marks its run's state as the plug-in's supervisor does.
    std::vector<std::string> at_sup(bool mark) {
        std::vector<std::string> kinds;
        const ctl_queuep q = supstate->default_recv_queue;
        while (q->length() > 0) {
            ctl_messagep m;
            ctl_queuep r;
            if (q->dequeue(m, r, 1) != ctl_queue::dequeued_ret || m.isnull()) break;
            kinds.push_back(str(m->gettype().image()));
            if (mark && m->gettype() == T(T::status_wrapup_summary)) {
                const ctl_statep s = table.lookup_manager_statep(m->getkey());
                if (!s.isnull()) s->set_wrapup_sent(true);
            }
        }
        return kinds;
    }
    // Waits up to limit_ms for a kind to reach the supervisor (marking
    // wrap-ups); whether it came.
    bool wait_sup(const std::string& kind, int limit_ms = 120000) {
        for (int i = 0; i < limit_ms / 20; ++i) {
            for (const std::string& k : at_sup(true)) seen.push_back(k);
            for (const std::string& k : seen)
                if (k == kind) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The assist's trace lines (and its debug messages), set before any
    // thread starts.
    xflagscope trace{14, 0x8000};
    scratchdir nocerts, var, bin, log;
    envscope logenv{"PN_ENGINE_LOG", log.path("engine.log").c_str()};
    optscope keep;
    client_config_flags clientflags;  // outlives the supervisor
    ctl_table table;
    ctl_statep supstate;
    ctl_listen* listener = nullptr;  // owned by the table
    int ctlport = 0;
    ustring oldpem;
    std::vector<std::string> seen;
    unsigned int previous_start_wait = 0;
    unsigned int previous_finish_wait = 0;
    outcapture out;
};

}  // namespace enginebed
