// The user's script hooks of an Oracle job: what a script learns of the
// job, and which option lists each hook runs.
#include "common/log/output.h"
#include "pnclient/subscript.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"

namespace {

// Every hook runs through here. The job handles a failure that asks for
// the end of the process itself, so that the supervisor still reports it.
int run_hook(const pnoracle_config_flags& flags, const assoc& env, const stringlist& scripts,
             const stringlist& clauses) {
    if (scripts.isempty()) return subscript::none;
    const ustring tool = Out != nullptr ? Out->get_toolname() : ustring("");
    return subscript::runat(flags, env, scripts, clauses, tool, true);
}

}  // namespace

void pnoracle_assist::add_database_script_env(const ctl_messagep& messp, const ustring& target,
                                              assoc& add2env) const {
    add2env.enter(ustring("PLENOR_WORKORDERTYPE"), ctl_message::type(get_worktype(ctl_messagep())).image());
    if (!messp.isnull()) {
        const pidtype pid = messp->getpid();
        add2env.enter(ustring("PLENOR_CID"), messp->getcid().image());
        add2env.enter(ustring("PLENOR_PID"), pid.imagex());
        add2env.enter(ustring("PLENOR_PIDNUM"), ustring::sprintf("%d", pid.number()));
        add2env.enter(ustring("PLENOR_PIDNAME"), pid.name());
        add2env.enter(ustring("PLENOR_WID"), messp->getwid().image(true));
    }
    if (!target.isempty()) add2env.enter(ustring("PLENOR_TARGET"), target);
}

int pnoracle_assist::run_at_start_script(const ctl_messagep& messp) const {
    assoc env;
    add_database_script_env(messp, ustring(""), env);
    return run_hook(flags, env, flags.run_at_start, flags.run_at_start_clauses);
}

int pnoracle_assist::run_before_database_script(const ctl_messagep& messp, const ustring& target) const {
    assoc env;
    add_database_script_env(messp, target, env);
    return run_hook(flags, env, flags.run_before_database, flags.run_before_database_clauses);
}

int pnoracle_assist::run_after_database_script(const ctl_messagep& messp, const ustring& target) const {
    assoc env;
    add_database_script_env(messp, target, env);
    return run_hook(flags, env, flags.run_after_database, flags.run_after_database_clauses);
}

int pnoracle_assist::run_at_end_script(const ctl_messagep& messp) const {
    assoc env;
    add_database_script_env(messp, ustring(""), env);
    return run_hook(flags, env, flags.run_at_end, flags.run_at_end_clauses);
}
