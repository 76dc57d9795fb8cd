/*
 * Builds the database plug-ins' option set from a table of hook rows, then adds the
 * error-downgrade option and the encryption defaults. Each row binds an option name, help text and
 * default to a stringlist member through a pointer-to-member. The constructor can therefore
 * register every hook in one loop, and a new hook needs only a member and a row. The option
 * objects write straight into those members, so the set must be fully built before any option
 * source is read.
 */
#include "pnclient/dbplugin_config_flags.h"

#include "common/app/baseflag.h"
#include "common/app/clientflagclasses.h"

namespace {

constexpr int hook_helplevel = 2;
constexpr int downgrade_helplevel = 13;

// One hook or clauses option: its name, its help text, its default and the
// list it fills. Its alias is the name with "_" for every "-".
struct hookrow {
    const char* name;
    const char* desc;
    const char* dflt;
    // A pointer to a stringlist member; the constructor resolves it against this, so each row
    // fills the member of the set being built.
    stringlist dbplugin_config_flags::*list;
};

// Script rows default to empty, and each clauses row defaults to a desc= clause naming its own
// hook; for example, run-at-end-clauses starts as desc=run-at-end.
const hookrow hooks[] = {
    {"run-at-start", "Run this script at start of plugin run", "", &dbplugin_config_flags::run_at_start},
    {"run-at-start-clauses", "Use these clauses for the run at start (--run-at-start) script", "desc=run-at-start",
     &dbplugin_config_flags::run_at_start_clauses},
    {"run-before-instance",
     "Run this script before any server instance processing starts (skip-on-error clause can be used)", "",
     &dbplugin_config_flags::run_before_instance},
    {"run-before-instance-clauses",
     "Use these clauses for the run before instance snapup/restore/validate (--run-before-instance) script",
     "desc=run-before-instance", &dbplugin_config_flags::run_before_instance_clauses},
    {"run-before-database",
     "Run this script before a database snapup/restore/validate starts (skip-on-error clause can be used)", "",
     &dbplugin_config_flags::run_before_database},
    {"run-before-database-clauses",
     "Use these clauses for the run before database snapup/restore/validate (--run-before-database) script",
     "desc=run-before-database", &dbplugin_config_flags::run_before_database_clauses},
    {"run-after-database", "Run this script after a database snapup/restore/validate ends", "",
     &dbplugin_config_flags::run_after_database},
    {"run-after-database-clauses",
     "Use these clauses for the run after db snapup/restore/validate (--run-after-database) script",
     "desc=run-after-database", &dbplugin_config_flags::run_after_database_clauses},
    {"run-after-instance", "Run this script after any server instance processing ends", "",
     &dbplugin_config_flags::run_after_instance},
    {"run-after-instance-clauses", "Use these clauses for the run after instance (--run-after-instance) script",
     "desc=run-after-instance", &dbplugin_config_flags::run_after_instance_clauses},
    {"run-at-end-for-each-database", "Run this script once for each database at end of plugin run", "",
     &dbplugin_config_flags::run_at_end_for_each_database},
    {"run-at-end-for-each-database-clauses",
     "Use these clauses for the run for each database at end (--run-at-end-for-each-database) script",
     "desc=run-at-end-for-each-database", &dbplugin_config_flags::run_at_end_for_each_database_clauses},
    {"run-at-end", "Run this script at end of plugin run", "", &dbplugin_config_flags::run_at_end},
    {"run-at-end-clauses", "Use these clauses for the run at end (--run-at-end) script", "desc=run-at-end",
     &dbplugin_config_flags::run_at_end_clauses},
};

}  // namespace

dbplugin_config_flags::dbplugin_config_flags() {
    for (const hookrow& h : hooks) {
        const ustring name(h.name);
        // this->*h.list yields the row's member, for example run_at_start for the first row, and
        // the option object fills that member.
        baseflag* f = new singlelistflag(this->*h.list, name, ustring(h.desc), true, hook_helplevel, ustring(h.dflt));
        uflags_ext::enter(f, ustring());
        // Adds the underscore alias: run-at-end-for-each-database also answers to
        // run_at_end_for_each_database. The downgrade option below gets no alias.
        enter_alias(f, name.replace('-', '_'));
    }
    uflags_ext::enter(new ignoreerrorsflag(ignoreerrors, ustring("downgrade-error-codes"),
                                           ustring("Downgrade specified error code(s) from error to warning"), true,
                                           downgrade_helplevel, ustring()),
                      ustring());
    // Runs after every option is registered. It leaves the hook lists alone, so their defaults
    // come from the option objects.
    set_defaults();
}

dbplugin_config_flags::~dbplugin_config_flags() = default;

void dbplugin_config_flags::set_defaults() {
    encrypt = "tls";
    encrypt_strength = "high";
}
