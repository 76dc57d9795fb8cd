#include "rman2/pnoracle_assist.h"

#include <cstdlib>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/xml/ctlids.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_config_flags.h"

namespace {

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// The SBT command that tells a channel's library to give up.
pnmessagep cancel_message() { return pnmessagep(new pnmessage(SBTSOCK_CANCEL, ustring("server"), ustring())); }

}  // namespace

ustring sanify_string(const ustring& str) { return str.replace(' ', '_'); }

void showstat(bool isnull, const char* name) {
    if (!tracing()) return;
    if (isnull)
        debug::msg("pnoracle_assist::pnoracle_assist - %s is NULL", name);
    else
        debug::msg("pnoracle_assist::pnoracle_assist - %s is not NULL", name);
}

pnoracle_assist::pnoracle_assist(ctl_table& table_, const pnoracle_config_flags& flags_, ctl_messagep workorder)
    : threadbase(ustring("pnoracle_assist")),
      table(table_),
      flags(flags_),
      original_workorderp(workorder),
      expanded_targets_count(0),
      cancelled_or_aborted_targets_count(0),
      snapview_targets_count(0),
      snapup_create_time(0),
      terminated(false),
      aborted(false),
      errorcode(0),
      port_number(0),
      man_sequence(1),
      link_to_last_backup(false) {}

pnoracle_assist::~pnoracle_assist() {
    if (tracing()) debug::msg("~pnoracle_assist()");
    // body() works on the members: it must be over before they go.
    wait();
}

void pnoracle_assist::assist_exit() const {
    const widtype wid = original_workorderp.isnull() ? widtype() : original_workorderp->getwid();
    const ctl_messagep mess(new ctl_message(ctl_message::type(ctl_message::type::ctl_assist_exit)));
    mess->ctl_assist_exit_message(wid.image(true));
    table.post_to_sup(mess, ctl_queuep());
}

void pnoracle_assist::terminate() {
    terminated.store(true);
    if (tracing()) debug::msg("pnoracle_assist::terminate() set terminated!");
    const pnmessagep pn_msg = cancel_message();
    // Every slot, not only the first no_of_channels: the job changes that
    // option while it runs, and a slot once set stays set.
    for (int i = 0; i < max_channels; ++i) {
        if (!pncon[i].isnull()) {
            const int retval = pncon[i]->enqueue_send_msg(pn_msg);
            if (tracing())
                debug::msg("pnoracle_assist::terminate() - pncon[%d]->enqueue_send_msg(pn_msg) retval: %d", i, retval);
        }
        if (!pncon1[i].isnull()) {
            const int retval = pncon1[i]->enqueue_send_msg(pn_msg);
            if (tracing())
                debug::msg("pnoracle_assist::terminate() - pncon1[%d]->enqueue_send_msg(pn_msg) retval: %d", i,
                           retval);
        }
    }
}

ctl_message::type::message_type pnoracle_assist::get_worktype(ctl_messagep) const {
    if (original_workorderp.isnull()) return ctl_message::type::none;
    return original_workorderp->gettype().ty;
}

void pnoracle_assist::set_snapupcreatetime(ctl_messagep workorder_status) {
    if (workorder_status.isnull()) return;
    xml_messagep progress;
    bool wrapup_sent = false;
    if (!workorder_status->get_res_workorder_status(progress, wrapup_sent) || progress.isnull()) return;
    if (!progress->defined(ustring("snapctime"))) return;
    snapup_create_time.store(progress->getstring(ustring("snapctime")).touint64());
}

void pnoracle_assist::body() {
    if (tracing()) debug::msg("Starting pnoracle_assist::body()");
    if (original_workorderp.isnull()) {
        // Nothing to read: the supervisor still learns that the job is over.
        Out->msg(output::SEV_ERR, "Cannot process null workorder");
        errorcode = errorcode_refused;
        assist_exit();
        return;
    }
    Out->msg(output::SEV_DEBUG, "workorder: %s",
             original_workorderp->simage(ustring("\n"), true, false).tostr());

    // ---- the work order must be ours ----
    const pidtype pid = original_workorderp->getpid();
    const pidtype this_plugin(pidtype::my_os, pidtype::oracle_rman);
    if (pid.number() != this_plugin.number()) {
        errorcode = errorcode_refused;
        Out->msg(output::SEV_ERR, "Plugin mismatch");
        assist_exit();
        return;
    }

    // ---- its lists, and its flags into the options ----
    stringlist targets;
    stringlist excludes;
    stringlist includes;
    const workorderp view(new workorder(original_workorderp));
    if (view->parse(pid.number(), targets, excludes, includes, runflags) != 0 || view->has_error()) {
        Out->msg(output::SEV_ERR, "Error found in workorder!");
        errorcode = errorcode_refused;
        assist_exit();
        return;
    }

    // ---- the job of the kind ----
    // No kind has a job yet: every work order ends as one without a job.
    Out->msg(output::SEV_ERR, "pnoracle_assist:body - invalid request");
    errorcode = errorcode_no_job;
    assist_exit();
}
