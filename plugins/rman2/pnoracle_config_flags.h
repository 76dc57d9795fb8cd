// The Oracle plug-in's option set: the options only pnoracle has (Oracle
// credentials, RMAN backup and restore parameters, SBT channel settings,
// time-outs, lock files, run modes, debugging switches) on top of the
// database-plug-in, account and client options it inherits.
//
// The program has exactly one instance, the global `runflags`, built during
// static initialisation (a bad HFSPORT ends the process there with 152) and
// read straight from its fields by every part of the plug-in. Values come,
// weakest first, from the registered defaults and the inherited options'
// environment variables, set_defaults(), the four flag files, the command
// line, setupflags()'s two fixed rules and, per job, the work order's flags
// followed by <vardir>/pnoracle.cmd read again (read_tool_config_only;
// vardir then ends in "clientlogs").
//
// One table (option_table()) lists the plug-in's own options: kind, name,
// field, default, help level, value word, aliases and help text. The
// constructor registers exactly that table, without environment variables.
//
// Threads: no lock. The main thread fills the set in setupflags() before
// any other thread exists; the job's thread applies the work order's flags
// before the job reads them; everyone else only reads.
#pragma once

#include <cstddef>

#include "common/app/uapp.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "pnclient/dbplugin_config_flags.h"

class pnoracle_config_flags;

// One row of the option table. Exactly one of the four field pointers is
// set, the one of the row's kind.
struct pnoracle_option {
    enum kindtype { k_bool, k_int, k_text, k_masked, k_path, k_list };
    static constexpr int max_aliases = 4;

    kindtype kind;
    const char* name;
    const char* help;
    int helplevel;
    const char* units;                   // null: the kind's own value word
    const char* aliases[max_aliases];    // null-padded
    bool pnoracle_config_flags::*boolfield;
    int pnoracle_config_flags::*intfield;
    ustring pnoracle_config_flags::*textfield;
    stringlist pnoracle_config_flags::*listfield;
    bool booldefault;
    int intdefault;
    int intmin;                          // checked only when intmax is not 0
    int intmax;
    const char* textdefault;             // text kinds; lists start empty
};

class pnoracle_config_flags : public dbplugin_config_flags {
public:
    // ---- types ----
    struct table_view {
        const pnoracle_option* rows;
        size_t count;
        const pnoracle_option* begin() const { return rows; }
        const pnoracle_option* end() const { return rows + count; }
    };

    // ---- construction ----
    // The inherited options, then every row of option_table().
    pnoracle_config_flags();
    ~pnoracle_config_flags() override;

    // The program's own defaults, over the environment of the inherited
    // options: no storage server address, port 27000, verbose 6, trace
    // messages off. Always true.
    bool set_defaults();
    // Called once at start-up: set_defaults(), the early options and the
    // four flag files (read_config), the whole command line, then vardir
    // made to end in "clientlogs" (reported as "vardir = %s") and verbose 0
    // for an ad-hoc restore. An option error ends the process with 152.
    void setupflags(uapp::toolnames tool, int argc, char** argv);
    // The agent's listening port for the command-line mode: reads only
    // pnagent.cmd in the directory above vardir into a separate client
    // option set; on success ctlcallport takes its acport, else the line
    // "Cannot find pnagent.cmd under vardir [%s]" is written and
    // ctlcallport stays. Returns whether the file was read.
    bool read_agent_callport();

    // ---- the option table ----
    static table_view option_table();

    // ---- fields, in the table's order (rows without a name are no
    // options) ----
    int pluginport = 0;
    int controlport = 0;
    ustring plugintmpdir;
    ustring appname;
    ustring labelnum;
    ustring sessionticket;
    ustring workorderfile;
    bool clearsessionticket = false;
    bool ntauthentication = false;
    bool browse = false;
    ustring oracle_server;
    bool sysbackup_privilege = false;
    ustring oracle_username;
    ustring oracle_password;
    ustring oracle_home;
    bool backup_archive_log = false;
    bool backup_database = false;
    bool delete_archive_log = false;
    bool delete_all_archive_logs = false;
    int backup_incr = 0;
    bool use_recovery_catalog = false;
    ustring rcat_server;
    ustring rcat_username;
    ustring rcat_password;
    stringlist storage;
    ustring storagedir;
    ustring storageapp;
    ustring storageapp_username;
    ustring orahome;
    bool peekqueue = false;
    bool redirectpluginstdio = false;
    bool debuginfo = false;
    ustring until_scn;
    ustring until_tag;
    bool is_snapup = false;
    ustring restore_option;
    ustring recover_option;
    bool only_restore_controlfile = false;
    bool preserve_tmp_files = false;
    ustring media_management_library;
    int mml_bitwidth = 0;
    ustring mml_dir;
    ustring test_read_rman_log;
    int subprocesstimeoutsecs = 0;
    int callbackporttimeoutsecs = 0;
    int snapupbrowsetimeoutsecs = 0;
    int aftercanceldelaysecs = 0;
    int afterfinalwrapupdelaysecs = 0;
    int wrapupprocesstimeoutsecs = 0;
    ustring codepage;
    bool alt_scn_match = false;
    bool show_dbsize = false;
    stringlist hostlist;
    ustring target;
    bool replicated = false;
    int no_of_channels = 0;
    ustring date_format;
    ustring lang_format;
    int thread_number = 0;
    int incarnation = 0;
    int pit_mode = 0;
    ustring pit_value;
    bool backup_incr_l0 = false;
    bool backup_incr_l1 = false;
    bool backup_incr_cum_l1 = false;
    bool backup_incr_lf = false;
    bool rac_cluster = false;
    ustring instance_name;
    bool nohistory = false;
    bool exit_on_errors = false;
    bool match_few_strings = false;
    bool recover_corrupted_blocks = false;
    bool recover_corrupted_blocks_validate = false;
    bool run_validate_logical = false;
    bool bRestorePIT = false;
    bool bFlashbackDB = false;
    bool run_at_start_pn_exit = false;
    bool run_at_end_pn_exit = false;
    bool database_open_resetlogs = false;
    bool turn_off_lookup_encryption = false;
    ustring backup_filesperset;
    ustring backup_maxsetsize;
    ustring channel_maxopenfiles;
    ustring taskid;
    ustring si_dbname;
    // The ad-hoc job's new name for the log file; main renames the log to
    // it after the application has ended.
    ustring adhoclogfile;
    ustring prefix;
    ustring sbtio_trace_level;
    int libobk_timeout = 0;
    ustring lockfiles;
    // The plug-in's own; the inherited netbind of the client options is not
    // read by this program.
    ustring netbind;
    bool setPartialForRmanHidden = false;
    ustring rman_command_id;
    ustring backup_section_size;
    ustring channel_maxpiecesize;
    ustring channel_format;
    ustring backup_tag;
    bool backup_skip_offline = false;
    bool backup_skip_readonly = false;
    bool backup_skip_inaccessible = false;

    PN_HEAP_ALLOC_TAG(pnoracle_config_flags, "pnoracle_config_flags")
};

// The program's one option set.
extern pnoracle_config_flags runflags;
