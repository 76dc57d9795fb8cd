#include "pnclient/ctl_spawn.h"

#include "common/app/uapp.h"
#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/net/sslcertificate.h"
#include "common/time/datetime.h"
#include "common/xml/ctlids.h"
#include "pnclient/agent_message.h"
#include "pnclient/ctl_message.h"

bool ctl_spawn_trace() { return (debug::xflag[14] & 0x40) != 0; }

std::atomic<unsigned int> ctl_spawn::finish_wait_ms(ctl_spawn::default_finish_wait_ms);

namespace {

// The engine calls back over TLS when this host has the control channel's
// certificate files.
void add_ctlusessl(arglist& args) {
    if (!sslcertificate().has_certificates(true)) return;
    if (ctl_spawn_trace()) debug::msg("ctl_spawn::ctl_spawn adding ctlusessl flag");
    args.flag(ustring("ctlusessl"), ustring("true"), false, false);
}

upath unixpath(const ustring& text) { return upath(text, upath::kind_unix); }

void copyfds(int (&to)[3], const int* from) {
    for (int i = 0; i < 3; ++i) to[i] = from != nullptr ? from[i] : -1;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------

ctl_spawn::ctl_spawn(const ustring& exepath, const arglist& args, const ustring& exedir, ctl_statep statep_,
                     int* fdsp, unsigned long flags, pnspawn::priority run_priority_)
    : threadbase(ustring("ctl_spawn")),
      statep(statep_),
      spawned(true, false),
      finished(true, false),
      return_code(-1),
      run_priority(run_priority_),
      body_done(false) {
    copyfds(pnspawn_fds.fds, fdsp);
    if (statep.isnull()) {
        debug::error("ctl_spawn::ctl_spawn Missing state for spawn, unable to spawn");
        return;
    }
    arglist cmdline;
    cmdline.append_list(args);
    add_ctlusessl(cmdline);
    processp.reset(new pnspawn(unixpath(exepath), cmdline, unixpath(exedir), nullptr, flags));
    if (ctl_spawn_trace()) debug::msg("ctl_spawn::ctl_spawn starting");
}

ctl_spawn::ctl_spawn(ctl_statep statep_, pnspawn::priority run_priority_)
    : threadbase(ustring("ctl_spawn")),
      statep(statep_),
      spawned(true, false),
      finished(true, false),
      return_code(-1),
      run_priority(run_priority_),
      body_done(false) {
    copyfds(pnspawn_fds.fds, nullptr);
    if (statep.isnull()) {
        debug::error("ctl_spawn::ctl_spawn Missing state for spawn, unable to spawn");
        return;
    }
    const ustring exepath = statep->exepath();
    statep->args.exename(exepath.stripdir());
    add_ctlusessl(statep->args);
    // Both bits mean nothing to the spawner on this platform; they pass on
    // as the session asks.
    const unsigned long flags = statep->dontwackwack()
                                    ? (pnspawn::flags_dont_inherit_handles | pnspawn::flags_dont_wack_wack_exepath)
                                    : pnspawn::flags_dont_inherit_handles;
    processp.reset(new pnspawn(unixpath(exepath), statep->args, unixpath(ustring("")), nullptr, flags));
    if (ctl_spawn_trace()) debug::msg("ctl_spawn::ctl_spawn starting pid:%d", pid());
}

ctl_spawn::~ctl_spawn() {
    // With the thread's own reference, a started body has always got to its
    // end by now; the wait is for a spawner that never ran.
    if (!body_done.load()) finished.wait_for_set(finish_wait_ms.load());
    // The thread may still be setting "finished" and on its way out of
    // threadbase; this joins it (nothing to do when it never ran, or when
    // it ends this object itself).
    threadbase::wait();
    const int retcode = finished.is_set() ? return_code : -1;
    if (ctl_spawn_trace()) debug::msg("ctl_spawn::~ctl_spawn finishing, retcode %d", retcode);
}

unsigned int ctl_spawn::set_finish_wait_ms(unsigned int ms) { return finish_wait_ms.exchange(ms); }

// ---- the thread's reference -----------------------------------------------------------------

void ctl_spawn::start() {
    addref();
    threadbase::start();
    // No thread came up (logged by threadbase): the reference comes back
    // here. The caller's own handle keeps the object alive.
    if (getthreadid() < 0) delref();
}

void ctl_spawn::body() {
    const bool ran = run();
    // Given back before "finished" is set, so that an owner that waits for
    // it always finds the thread's reference gone: the owners' last handle
    // then ends the object and joins this thread. When the owners let go
    // while the child ran, the object ends with the thread (detach_action),
    // which nobody joins.
    body_done.store(true);
    if (!delref_unless_last()) detach();
    if (ran) finished.set();
}

void ctl_spawn::detach_action() { delref(); }  // the last reference: deletes

// ---- operations -----------------------------------------------------------------------------

bool ctl_spawn::wait_for_spawn(unsigned int timeout_ms) { return spawned.wait_for_set(timeout_ms); }

bool ctl_spawn::wait_for_finish(int& retcode, unsigned int timeout_ms) {
    if (!finished.wait_for_set(timeout_ms)) return false;
    retcode = return_code;
    return true;
}

int ctl_spawn::killit() {
    if (ctl_spawn_trace()) debug::msg("ctl_spawn::killit");
    // Before the start the spawner's thread still writes the process id.
    if (processp.get() == nullptr || !spawned.is_set()) return -1;
    return processp->kill(true);
}

int ctl_spawn::get_procid() {
    if (processp.get() == nullptr || !spawned.is_set()) return -1;
    return processp->get_procid();
}

int ctl_spawn::get_stdio_fd(int file_no) {
    if (file_no < 0 || file_no > 2 || !spawned.is_set()) return -1;
    return pnspawn_fds.fds[file_no];
}

bool ctl_spawn::same_user_as(const ustring& user) {
    if (processp.get() == nullptr) return false;
    return processp->user_as(user, pnspawn::runas_user_and_group);
}

// ---- thread body ----------------------------------------------------------------------------

bool ctl_spawn::run() {
    const bool trace = ctl_spawn_trace();
    if (processp.get() == nullptr) {
        if (trace) debug::msg("ctl_spawn::body called with no pnspawn");
        return false;
    }
    const widtype wid = statep.isnull() ? widtype() : statep->wid();
    const ustring widimage = wid.image(true);
    const ustring exeimage = processp->get_executable_path().image(ustring("/"));
    output* log = statep.isnull() ? nullptr : statep->LogALG;
    if (log != nullptr) {
        log->msg(SEV_INFO, "Executable : %s", exeimage.tostr());
        // Masked: the command line may carry passwords.
        log->msg(SEV_INFO, "Args       : %s", processp->get_arglist().image(' ', true).tostr());
    }
    ustring realm = ustring("Tool ") + uapp::image(uapp::tool_pnagent);
    ustring errmsg;
    int status;

    const int e = processp->spawn(pnspawn_fds.fds, run_priority, false);
    if (e != 0) {
        if (Out != nullptr)
            Out->msg(SEV_ERR, "<6684>Unable to execute plugin (%s) for workorder %s, spawn failed with %s",
                     exeimage.tostr(), widimage.tostr(), platerror(platerror::use_given, e).description().tostr());
        errmsg = ustring("Unable to execute plugin");
        status = e;
    } else {
        spawned.set();
        const int procid = processp->get_procid();
        const bool browse = wid == widtype::browse;
        if (Out != nullptr) {
            if (browse)
                Out->msg(SEV_INFO, "<6685>Browse process %d (%s) started", procid, exeimage.tostr());
            else
                Out->msg(SEV_INFO, "<6686>Process %d (%s) for workorder %s started", procid, exeimage.tostr(),
                         widimage.tostr());
        }
        if (trace) {
            debug::msg("ctl_spawn::body main workorder control thread started\n");
            debug::msg("ctl_spawn::body() waiting");
        }
        int error_num = 0;
        status = processp->wait(error_num, 0);
        const ustring statusdesc = platerror(platerror::use_given, status).description();
        const ustring waitdesc = platerror(platerror::use_given, error_num).description();
        errmsg = statusdesc;
        if (Out != nullptr) {
            if (browse)
                Out->msg(SEV_INFO, "<6687>Browse process %d (%s) finished (%s)", procid, exeimage.tostr(),
                         statusdesc.tostr());
            else
                Out->msg(SEV_INFO, "<6688>Process %d (%s) finished (%s)", procid, exeimage.tostr(),
                         statusdesc.tostr());
        }
        if (trace)
            debug::msg("ctl_spawn::body() after wait '%s', process '%s'", waitdesc.tostr(), statusdesc.tostr());
        if (!statep.isnull()) statep->set_finishUTC(datetime());
        if (error_num != 0) {
            if (Out != nullptr)
                Out->msg(SEV_WARN, "<6689>CTL workorder \"%s\" wait returned '%s'", widimage.tostr(),
                         waitdesc.tostr());
            if (log != nullptr)
                log->msg(SEV_WARN, "Workorder \"%s\" wait returned '%s'", widimage.tostr(), waitdesc.tostr());
            realm += ustring(" wait");
        } else {
            realm = ustring("Plugin ") + (statep.isnull() ? pidtype() : statep->pid()).imagex();
            if (status != 0) {
                if (Out != nullptr)
                    Out->msg(SEV_WARN, "<6690>CTL workorder \"%s\" non-zero exit status '%s'", widimage.tostr(),
                             statusdesc.tostr());
                if (log != nullptr)
                    log->msg(SEV_WARN, "Workorder \"%s\" non-zero exit status '%s'", widimage.tostr(),
                             statusdesc.tostr());
            }
        }
        if (!statep.isnull()) statep->set_exitdesc(statusdesc);
    }

    if (!statep.isnull()) statep->set_exitcode(status);
    if (log != nullptr) {
        agent_message record(ustring("workorder_finished"));
        record.msg_workorder_finished(wid, statep->pid(), statep->startUTC(), statep->finishUTC(), status, errmsg,
                                      realm);
        log->msg(SEV_INFO, "%s", record.simage(ustring("\n"), false).tostr());
    }
    return_code = status;
    if (!statep.isnull()) {
        ctl_messagep notify(new ctl_message(ctl_message::type(ctl_message::type::subprocess_exit_notify)));
        notify->ctl_subprocess_exit_notify_message();
        statep->enq_recv(notify, ctl_queuep());
    } else if (trace) {
        debug::msg("ctl_spawn::body, no state!");
    }
    return true;
}
