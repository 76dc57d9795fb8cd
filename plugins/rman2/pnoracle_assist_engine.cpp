// Engine runs of a job: the work order of one backup piece, the control
// state and manager that an engine run calls back to (registered under the
// engine key, the piece's key with blanks made "_"), the final view's run
// that the plug-in spawns itself, and the winding up of a run.
//
// The engine reads flags in the order they stand, and an appended flag
// never replaces an earlier one of the same name: the order of the addflag
// calls below is part of what the engine is told.
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/memory/ortle.h"
#include "pnclient/arglist.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

using T = ctl_message::type;

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// The plug-in number of hidden Oracle backups on this platform (1054).
int hidden_oracle_pidnum() { return pidtype(pidtype::my_os, pidtype::oracle_rman_hidden).number(); }

// A flag of the agent directives, without plug-in number, default type.
void addflag(workorder& wo, const char* name, const ustring& value) {
    wo.addflag(ustring(name), value, 0, ustring());
}
void addflag(workorder& wo, const char* name, const char* value) { addflag(wo, name, ustring(value)); }

// The target list made the single entry `target`.
void settarget(workorder& wo, const ustring& target) {
    ortle::vector<ustring> targets;
    targets.push_back(target);
    wo.set_list(workorder::targetlist, targets);
}

// The sections of `wo` written into `message`, passwords kept; traced.
ctl_messagep merge(const workorder& wo, const ctl_messagep& message) {
    const ctl_messagep result = wo.create_workorder(message, false, workorder::mergetype::USE_MINE);
    if (tracing())
        debug::msg("pnoracle_assist::create_new_workorder - workorder %s",
                   result.isnull() ? "(none)" : result->simage(ustring("\n"), true, false).tostr());
    return result;
}

ctl_messagep new_message(T::message_type kind) { return ctl_messagep(new ctl_message(T(kind))); }

}  // namespace

// ---- work orders ----

ctl_messagep pnoracle_assist::create_new_workorder(ustring target) {
    if (original_workorderp.isnull()) return ctl_messagep();
    workorder wo(original_workorderp->clone(true));
    const pidtype pid = original_workorderp->getpid();
    const widtype wid = original_workorderp->getwid();
    const bool backup = get_worktype(ctl_messagep()) == T::snapup;

    const ctl_messagep message = new_message(backup ? T::snapup : T::restore);
    if (backup) {
        message->ctl_snapup_message(pid, wid);
        addflag(wo, "from-stdin", "true");
        addflag(wo, "check-stdin-path", "false");
        addflag(wo, "xmlunentitifykvnpaths", "true");
        addflag(wo, "hiddensnapup", "false");
        addflag(wo, "enable-filecache", "false");
        if (flags.vsrenabled) addflag(wo, "nocache", "true");
        wo.addflag(ustring("pidname"), ustring("Oracle"), pid.number(), ustring());
        addflag(wo, "delete_sessionticket", "false");
        settarget(wo, target);
        addflag(wo, "labelnum", "0");
    } else {
        message->ctl_restore_message(pid, wid);
        addflag(wo, "to-stdout", "true");
        addflag(wo, "incpartials", "true");
        if (!flags.target.isempty()) addflag(wo, "target", ustring());
        wo.addflag(ustring("pidname"), ustring("Oracle"), pid.number(), ustring());
        addflag(wo, "delete_sessionticket", "false");
        settarget(wo, target);
    }
    return merge(wo, message);
}

ctl_messagep pnoracle_assist::create_new_workorder(ustring fprefix, ustring fname, pnoracle_info info) {
    if (original_workorderp.isnull()) return ctl_messagep();
    const ustring target = fprefix / fname;
    if (get_worktype(ctl_messagep()) == T::snapup) {
        if (tracing()) debug::msg("redirecting snapup request to correct routine");
        return create_new_workorder(target);
    }
    workorder wo(original_workorderp->clone(true));
    const pidtype pid = original_workorderp->getpid();
    const ctl_messagep message = new_message(T::restore);
    message->ctl_restore_message(pid, original_workorderp->getwid());
    addflag(wo, "to-stdout", "true");
    if (!flags.target.isempty()) addflag(wo, "target", ustring());

    // Which earlier backup holds the piece; the engine decides when none does.
    ustring label, errtext;
    if (!pnoracle_util::find_backup_piece(info, label, original_workorderp, fname, fprefix, errtext, flags)) {
        Out->msg(output::SEV_INFO, "Backup piece not found !!");
        addflag(wo, "labelnum", "0");
        addflag(wo, "label", fname);
        addflag(wo, "incpartials", "true");
    } else if (!label.isempty()) {
        addflag(wo, "labelnum", label);
    }
    wo.addflag(ustring("pidname"), ustring("Oracle"), pid.number(), ustring());
    addflag(wo, "delete_sessionticket", "false");
    settarget(wo, target);
    return merge(wo, message);
}

ctl_messagep pnoracle_assist::create_new_workorder(ctl_messagep messp, int workseq, pnoracle_info info) {
    if (messp.isnull()) return ctl_messagep();
    workorder wo(messp->clone(true));
    const widtype subwid = info.wid.subwid(workseq);
    const bool backup = get_worktype(ctl_messagep()) == T::snapup;

    const ctl_messagep message = new_message(backup ? T::snapup : T::restore);
    if (backup) {
        message->ctl_snapup_message(info.pid, subwid);
        if (flags.setPartialForRmanHidden && info.pid.number() == hidden_oracle_pidnum()) {
            if (tracing())
                debug::msg("pnoracle_assist::create_new_workorder - hiddensnapup=true for pid=%d", info.pid.number());
            addflag(wo, "hiddensnapup", "true");
        }
    } else {
        if (!flags.target.isempty()) addflag(wo, "target", ustring());
        message->ctl_restore_message(info.pid, subwid);
    }
    // Fixed before the merge, so that the base's key does not fill it.
    message->getkey();
    if (tracing()) debug::msg("pnoracle_assist::create_new_workorder - new workorder seq:%d", workseq);
    return merge(wo, message);
}

// ---- registering and retiring runs ----

bool pnoracle_assist::hire_new_manager(ctl_messagep messp, ctl_manp& newguy, ustring& errdesc, bool is_makeview) {
    if (tracing()) debug::msg("pnoracle_assist::hire_new_manager start");
    if (messp.isnull()) {
        errdesc = ustring("Empty workorder message for target");
        return false;
    }
    const cidtype cid = messp->getcid();
    const pidtype pid = messp->getpid();
    const widtype wid = messp->getwid();
    const ustring key = sanify_string(messp->getkey());
    const ustring widimage = wid.image(true);
    const ustring pidimage = pid.imagex();

    const ctl_statep runstate(new ctl_state(cid, pid, widtype(sanify_string(widimage)), ustring(), 0, ctl_queuep(),
                                            ctl_queuep()));
    if (runstate.isnull()) {
        errdesc = ustring::sprintf("Unable to allocate state object for PID %s.", pidimage.tostr());
        return false;
    }
    if (terminated.load()) return false;

    int retcode = -1;
    ctl_spawnp spawner;
    if (is_makeview) {
        const int callport = table.get_listenport(flags.callbackporttimeoutsecs * 1000);
        if (callport < 0) {
            errdesc = ustring::sprintf("Unable to allocate callback port for PID %s.", pidimage.tostr());
            return false;
        }
        arglist args;
        args.exename(ustring("pntar"));
        args.flag(ustring("sysdir"), flags.sysdir, false, false);
        args.flag(ustring("bindir"), flags.bindir, false, false);
        args.flag(ustring("vardir"), flags.vardir, false, false);
        args.flag(ustring("ctlcallport"), callport);
        args.flag(ustring("ctlinterface"), key, false, false);
        // to_filename also turns a "/" of the id into "_": the log stays in vardir.
        const ustring logname =
            wid.to_filename(pidtype::none, -1) + ustring("-") + pidimage + ustring("-snapview_pntar.log");
        args.flag(ustring("logfile"), flags.vardir / logname, false, false);
        if (terminated.load()) return false;
        spawner = ctl_spawnp(new ctl_spawn(flags.bindir / ustring("pntar"), args, flags.vardir, runstate, nullptr,
                                           pnspawn::flags_autoclose_use_fds | pnspawn::flags_wait_input_idle |
                                               pnspawn::flags_stdio_no_inherit,
                                           pnspawn::priority::background));
        if (spawner.isnull()) {
            errdesc = ustring::sprintf("Unable to allocate spawn object for workorder %s (pid:%s).", widimage.tostr(),
                                       pidimage.tostr());
            return false;
        }
    }

    newguy = ctl_manp(new ctl_man(key, table, runstate, spawner));
    if (newguy.isnull()) {
        errdesc = ustring::sprintf("Unable to allocate manager object for workorder %s (pid:%s).", widimage.tostr(),
                                   pidimage.tostr());
        return false;
    }
    table.enter_manager(key, newguy);
    if (tracing()) debug::msg("pnoracle_assist::hire_new_manager() sending ctl_man progresswrapup to sup");
    newguy->set_progresswrapup_queue(table.get_sup_recvq());
    // For the final view the manager's thread starts the engine.
    newguy->start();

    if (is_makeview && !spawner->wait_for_spawn(static_cast<unsigned int>(flags.subprocesstimeoutsecs) * 1000)) {
        // The manager stays entered and running: the caller retires it.
        errdesc = ustring::sprintf("Timeout waiting on spawn for workorder %s (pid:%s).", widimage.tostr(),
                                   pidimage.tostr());
        return false;
    }

    if (tracing()) debug::msg("pnoracle_assist::hire_new_manager() calling post_to_plugin()");
    // Parked in the send queue until the engine calls back.
    const bool posted = newguy->post_to_plugin(messp, table.get_sup_recvq());
    if (tracing()) debug::msg("pnoracle_assist::hire_new_manager() post_to_plugin returned %d", posted ? 1 : 0);

    if (is_makeview) {
        if (spawner->wait_for_finish(retcode, static_cast<unsigned int>(flags.subprocesstimeoutsecs) * 5000)) {
            if (tracing()) debug::msg("pnoracle_assist::hire_new_manager sub-process spawn returned %d", retcode);
            if (retcode != 0)
                Out->msg(output::SEV_INFO, "Plugin exited with '%s'",
                         platerror(platerror::use_given, retcode).description().tostr());
        } else {
            Out->msg(output::SEV_ERR, "Timeout on wait for sub-process");
            errdesc = ustring::sprintf(
                "timeout on wait for snapview workorder %s (pid:%s). Please increase subprocess timeout using "
                "--[pnoracle]subprocesstimeoutsecs option and try again.",
                widimage.tostr(), pidimage.tostr());
        }
        // The engine is not killed: its end is waited for, however long.
        spawner->wait();
    }
    if (tracing()) debug::msg("pnoracle_assist::hire_new_manager done");
    return !is_makeview || retcode == 0;
}

void pnoracle_assist::retire_manager(ustring ctlinterface, const ctl_manp& oldguy, bool wait_wrapup,
                                     bool force_terminate) {
    if (!oldguy.isnull()) {
        const ctl_statep runstate = oldguy->get_statep();
        if (wait_wrapup && !runstate.isnull()) {
            if (tracing()) debug::msg("wrapup_sent before check is %d", runstate->wrapup_sent() ? 1 : 0);
            // Callers ask for this only once the wrap-up has been seen.
            while (!runstate->wrapup_sent()) threadbase::threadsleep(200);
            if (tracing())
                Out->msg(output::SEV_DEBUG, "wrapup_sent after check is %d", runstate->wrapup_sent() ? 1 : 0);
        }
        if (force_terminate && !runstate.isnull()) {
            ctl_messagep notify(new ctl_message(T(T::subprocess_exit_notify)));
            notify->ctl_subprocess_exit_notify_message();
            runstate->enq_recv(notify, ctl_queuep());
        }
        if (tracing()) debug::msg("pnoracle_assist::retire_manager() waiting for manager to finish");
        oldguy->wait();
        if (tracing()) debug::msg("pnoracle_assist::retire_manager() manager finished");
        if (tracing()) debug::msg("pnoracle_assist::retire_manager() reseting ctl_man progresswrapup sending");
        oldguy->set_progresswrapup_queue(ctl_queuep());
    }
    table.remove_manager(ctlinterface);
}
