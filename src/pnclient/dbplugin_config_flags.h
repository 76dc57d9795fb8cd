// Options shared by the database plug-ins: the user's script hooks and the
// message codes downgraded from error to warning, on top of the account
// and client options. The plug-in's own option class derives from it, and
// its one global instance carries the hooks to the code that runs them.
//
// A hook is a script to run at one point of a plug-in run: its list holds
// the script's file name, then the script's arguments. Its clauses list
// says how to run it (a description, a time-out, ...) and always starts
// with the hook's own "desc=" clause. Each setting of a hook or clauses
// option replaces the earlier one; every option is a comma-separated list
// (quotes respected) and may be given under its name or with "_" for "-".
// Hooks may come from any option source: flag files, option strings, the
// command line or a work order's flags.
//
// Building the set also makes transport encryption "tls" at strength
// "high" the values before any option source is read.
//
// Threads: as every option set, filled by one thread before others read.
#pragma once

#include "common/app/flags_account.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"

class dbplugin_config_flags : public flags_account {
public:
    // ---- construction ----
    // Registers the hook options and "downgrade-error-codes", then
    // set_defaults().
    dbplugin_config_flags();
    ~dbplugin_config_flags() override;

    // encrypt "tls", encrypt_strength "high"; the option objects are left
    // as they are.
    void set_defaults();

    // ---- hooks: script and arguments, and its clauses ----
    stringlist run_at_start;
    stringlist run_at_start_clauses;
    stringlist run_before_instance;
    stringlist run_before_instance_clauses;
    stringlist run_before_database;
    stringlist run_before_database_clauses;
    stringlist run_after_database;
    stringlist run_after_database_clauses;
    stringlist run_after_instance;
    stringlist run_after_instance_clauses;
    stringlist run_at_end_for_each_database;
    stringlist run_at_end_for_each_database_clauses;
    stringlist run_at_end;
    stringlist run_at_end_clauses;
    // Message codes written as warnings; each setting adds to the list and
    // hands the whole list to the trace log.
    stringlist ignoreerrors;

    PN_HEAP_ALLOC_TAG(dbplugin_config_flags, "dbplugin_config_flags")
};
