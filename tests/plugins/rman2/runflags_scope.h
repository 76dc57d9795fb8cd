// Test aid: puts back, at the end of a test, the fields of the plug-in's
// option set that the Oracle utilities read or write.
#pragma once

#include "rman2/pnoracle_config_flags.h"

// Copies the listed fields of the global runflags when built and writes them back when destroyed,
// so a test may change any of them and later tests still see the values from before. Copying is
// disabled so that one snapshot is put back exactly once.
class runflags_scope {
public:
    runflags_scope() : saved(snapshot()) {}
    ~runflags_scope() { restore(saved); }
    runflags_scope(const runflags_scope&) = delete;
    runflags_scope& operator=(const runflags_scope&) = delete;

private:
    // Only these twenty fields are saved and put back; a test that changes any other field of
    // runflags leaves that change in place after the scope ends.
    struct fields {
        ustring orahome, oracle_home, vardir, storageapp_username, codepage, taskid, instance_name,
            media_management_library, oracle_username, oracle_password, storageapp, date_format, lang_format,
            si_dbname;
        bool preserve_tmp_files, rac_cluster, sysbackup_privilege, match_few_strings;
        int subprocesstimeoutsecs, mml_bitwidth;
    };
    static fields snapshot() {
        const pnoracle_config_flags& f = runflags;
        // Aggregate initialisation fills the members in declaration order, so this list must keep
        // the order of fields: fourteen strings, then the four flags, then the two numbers.
        return fields{f.orahome,        f.oracle_home,   f.vardir,           f.storageapp_username,
                      f.codepage,       f.taskid,        f.instance_name,    f.media_management_library,
                      f.oracle_username, f.oracle_password, f.storageapp, f.date_format,
                      f.lang_format,    f.si_dbname,     f.preserve_tmp_files, f.rac_cluster,
                      f.sysbackup_privilege, f.match_few_strings, f.subprocesstimeoutsecs, f.mml_bitwidth};
    }
    // Writes each field back by name, so unlike snapshot() the order of these assignments does not
    // matter.
    static void restore(const fields& s) {
        pnoracle_config_flags& f = runflags;
        f.orahome = s.orahome;
        f.oracle_home = s.oracle_home;
        f.vardir = s.vardir;
        f.storageapp_username = s.storageapp_username;
        f.codepage = s.codepage;
        f.taskid = s.taskid;
        f.instance_name = s.instance_name;
        f.media_management_library = s.media_management_library;
        f.oracle_username = s.oracle_username;
        f.oracle_password = s.oracle_password;
        f.storageapp = s.storageapp;
        f.date_format = s.date_format;
        f.lang_format = s.lang_format;
        f.si_dbname = s.si_dbname;
        f.match_few_strings = s.match_few_strings;
        f.preserve_tmp_files = s.preserve_tmp_files;
        f.rac_cluster = s.rac_cluster;
        f.sysbackup_privilege = s.sysbackup_privilege;
        f.subprocesstimeoutsecs = s.subprocesstimeoutsecs;
        f.mml_bitwidth = s.mml_bitwidth;
    }
    fields saved;
};
