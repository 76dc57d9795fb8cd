/*
 * Builds the plug-in's option set from one constexpr table. Small constexpr helpers fill one
 * pnoracle_option row per option, setting only the member pointer and default that match the row's
 * kind. The constructor walks that table and creates, for each row, the flag object of that kind,
 * bound to the matching member of this instance. It then registers the flag under its name and
 * aliases. set_defaults() and setupflags() then fill in values in a fixed order, and
 * read_agent_callport() reads a separate client option set only to copy out the agent's port.
 */
#include "rman2/pnoracle_config_flags.h"

#include "common/app/baseflag.h"
#include "common/app/client_config_flags.h"
#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

using F = pnoracle_config_flags;
using K = pnoracle_option;

// Wraps a fixed array so that a braced list such as {} or {"oracle_login"} can be passed by value
// to the constexpr helpers. Unnamed slots are value-initialised to null, so {} means no aliases,
// and {"oracle_login"} fills slot 0 and leaves the other three null. A list longer than
// max_aliases does not compile.
struct aliasnames {
    const char* names[K::max_aliases];
};

// Builds the part of a row that every kind shares. All four member pointers start null, the
// numeric defaults and bounds start at 0, and booldefault starts false, so each kind-specific
// helper overwrites only what its kind uses. The initialiser follows the struct's member order
// (kind, name, help, helplevel, units), which is why help comes before level here.
constexpr K row(K::kindtype kind, const char* name, int level, const char* help, const char* units,
                aliasnames aliases) {
    K r{kind, name, help, level, units, {nullptr, nullptr, nullptr, nullptr}, nullptr, nullptr, nullptr, nullptr,
        false, 0, 0, 0, ""};
    // Aliases are copied slot by slot because arrays cannot be assigned as a whole.
    for (int i = 0; i < K::max_aliases; ++i) r.aliases[i] = aliases.names[i];
    return r;
}

// For k_bool rows, the constructor reads only boolfield and booldefault, so these are the only two
// members set here.
constexpr K boolopt(const char* name, bool F::*field, bool dflt, int level, const char* help, const char* units,
                    aliasnames aliases) {
    K r = row(K::k_bool, name, level, help, units, aliases);
    r.boolfield = field;
    r.booldefault = dflt;
    return r;
}

// The bounds are stored exactly as given. Every intopt row in the table passes 0 and 0, except
// libobk_timeout, which passes 1 and 35791.
constexpr K intopt(const char* name, int F::*field, int dflt, int minval, int maxval, int level, const char* help,
                   const char* units, aliasnames aliases) {
    K r = row(K::k_int, name, level, help, units, aliases);
    r.intfield = field;
    r.intdefault = dflt;
    r.intmin = minval;
    r.intmax = maxval;
    return r;
}

// Shared by the three text kinds, which differ only in the kind tag and therefore in the flag
// class the constructor creates. textdefault stays a C string here and becomes a ustring only when
// the flag is constructed.
constexpr K textkind(K::kindtype kind, const char* name, ustring F::*field, const char* dflt, int level,
                     const char* help, const char* units, aliasnames aliases) {
    K r = row(kind, name, level, help, units, aliases);
    r.textfield = field;
    r.textdefault = dflt;
    return r;
}

constexpr K textopt(const char* name, ustring F::*field, const char* dflt, int level, const char* help,
                    const char* units, aliasnames aliases) {
    return textkind(K::k_text, name, field, dflt, level, help, units, aliases);
}

// The value is masked wherever options are shown or logged.
constexpr K maskedopt(const char* name, ustring F::*field, const char* dflt, int level, const char* help,
                      const char* units, aliasnames aliases) {
    return textkind(K::k_masked, name, field, dflt, level, help, units, aliases);
}

// workorder is the only row of this kind, so it is the only option built as a pathflag.
constexpr K pathopt(const char* name, ustring F::*field, const char* dflt, int level, const char* help,
                    const char* units, aliasnames aliases) {
    return textkind(K::k_path, name, field, dflt, level, help, units, aliases);
}

// Comma-separated values, appended at each setting.
constexpr K listopt(const char* name, stringlist F::*field, int level, const char* help, const char* units,
                    aliasnames aliases) {
    // No default is stored for lists. The constructor gives every list flag an empty ustring
    // default, so hostlist, the only list row, starts empty.
    K r = row(K::k_list, name, level, help, units, aliases);
    r.listfield = field;
    return r;
}

// Declared before runflags, in the same file, so that it is complete when
// runflags is built.
constexpr pnoracle_option options[] = {
    intopt("pluginport", &F::pluginport, 28002, 0, 0, 2, "Port number to connect to agent on", "n", {}),
    intopt("controlport", &F::controlport, 28002, 0, 0, 2, "Port number to connect to agent on", "n", {}),
    textopt("appname", &F::appname, "", 2, "Name of app to run", nullptr, {}),
    textopt("labelnum", &F::labelnum, "", 13, "Snapup label", nullptr, {}),
    textopt("sessionticket", &F::sessionticket, "", 12, "name of session ticket file", "format", {}),
    pathopt("workorder", &F::workorderfile, "", 12, "File containing Management console-supplied work request", "FILE", {}),
    boolopt("ntauthentication", &F::ntauthentication, true, 2, "Use NT authentication with Oracle server", nullptr, {}),
    boolopt("browse", &F::browse, false, 2, "browse from command line", nullptr, {}),
    textopt("oracle_server", &F::oracle_server, "", 2, "Oracle server", nullptr, {}),
    boolopt("sysbackup_privilege", &F::sysbackup_privilege, false, 2, "SYSBACKUP privilege", nullptr, {}),
    textopt("oracle_username", &F::oracle_username, "", 2, "Oracle username", nullptr, {"oracle_login"}),
    maskedopt("oracle_password", &F::oracle_password, "", 2, "Oracle password", nullptr, {}),
    textopt("oracle_home", &F::oracle_home, "", 2, "Oracle Home Directory Path", nullptr, {}),
    boolopt("backup_archive_log", &F::backup_archive_log, true, 2, "Backup Archive Log with Database", nullptr, {}),
    boolopt("backup_database", &F::backup_database, true, 2, "Backup Database", nullptr, {}),
    boolopt("delete_archive_log", &F::delete_archive_log, true, 2, "Delete Archive Log After Backup", nullptr, {}),
    boolopt("delete-all-archivelogs", &F::delete_all_archive_logs, false, 2, "Delete archivelogs from all locations", nullptr, {}),
    intopt("backup_incr", &F::backup_incr, 0, 0, 0, 20, "Incremental Backup ", nullptr, {}),
    boolopt("use_recovery_catalog", &F::use_recovery_catalog, false, 2, "Use recovery catalog", nullptr, {}),
    textopt("rcat_server", &F::rcat_server, "", 2, "Recovery Catalog server", nullptr, {}),
    textopt("rcat_username", &F::rcat_username, "", 2, "Recovery Catalog username", nullptr, {}),
    maskedopt("rcat_password", &F::rcat_password, "", 2, "Recovery Catalog password", nullptr, {}),
    textopt("storageapp", &F::storageapp, "", 2, "RMAN path", nullptr, {}),
    textopt("storageapp_username", &F::storageapp_username, "<default>", 2, "OS username under which to run RMAN", nullptr, {}),
    textopt("orahome", &F::orahome, "", 2, "Oracle Home Directory", nullptr, {}),
    boolopt("peekqueue", &F::peekqueue, true, 13, "Peek into plugin queue before removing elements", nullptr, {}),
    boolopt("redirectpluginstdio", &F::redirectpluginstdio, false, 13, "Sub-plugin stdout&stderr redirect to files", nullptr, {}),
    boolopt("debuginfo", &F::debuginfo, false, 13, "Give debug info output", nullptr, {}),
    textopt("until_scn", &F::until_scn, "", 2, "scn number to restore until", nullptr, {}),
    textopt("until_tag", &F::until_tag, "", 2, "tag to restore until", nullptr, {}),
    textopt("restore_option", &F::restore_option, "", 13, "Option(s) string to append to restore command", nullptr, {"restore-option"}),
    textopt("recover_option", &F::recover_option, "", 13, "Option(s) string to append to recover command", nullptr, {"recover-option"}),
    boolopt("only_restore_controlfile", &F::only_restore_controlfile, false, 2, "Only restore the control file", nullptr, {"only-restore-controlfile", "only_restore_control_file", "only-restore-control-file"}),
    boolopt("preserve_tmp_files", &F::preserve_tmp_files, false, 13, "Don't delete the temporary files on exit", nullptr, {"preserve-tmp-files"}),
    textopt("media_management_library", &F::media_management_library, "", 2, "Path (typically relative) to the media management library", nullptr, {"media-management-library"}),
    intopt("mml_bitwidth", &F::mml_bitwidth, 0, 0, 0, 2, "Media management library bitwidth (32-bit/64-bit)", "bits", {"mml-bitwidth"}),
    textopt("mml_dir", &F::mml_dir, "", 2, "Media management library directory", nullptr, {"mml-dir"}),
    textopt("test_read_rman_log", &F::test_read_rman_log, "", 20, "find max SCN from rman log", nullptr, {}),
    intopt("subprocesstimeoutsecs", &F::subprocesstimeoutsecs, 30, 0, 0, 13, "Seconds before spawn of subprocess times out", "seconds", {}),
    intopt("callbackporttimeoutsecs", &F::callbackporttimeoutsecs, 10, 0, 0, 13, "Seconds before wait for callport times out", "seconds", {}),
    intopt("snapupbrowsetimeoutsecs", &F::snapupbrowsetimeoutsecs, 30, 0, 0, 13, "Seconds before a snapup browse times out", "seconds", {}),
    intopt("afterfinalwrapupdelaysecs", &F::afterfinalwrapupdelaysecs, 5, 0, 0, 13, "Delay in seconds after final wrapup is sent", "seconds", {}),
    intopt("wrapupprocesstimeoutsecs", &F::wrapupprocesstimeoutsecs, 3600, 0, 0, 13, "Timeout in seconds for wrapup messages to be processed", "seconds", {}),
    textopt("codepage", &F::codepage, "", 13, "Codepage used by Oracle", nullptr, {}),
    boolopt("alt-scn-match", &F::alt_scn_match, true, 13, "Alternate match method for SCN", nullptr, {}),
    boolopt("show_dbsize", &F::show_dbsize, false, 2, "Find the size of all local databases", nullptr, {}),
    listopt("hostlist", &F::hostlist, 2, "Local hostname", "FSLIST", {}),
    textopt("target", &F::target, "", 20, "target machine for restore", nullptr, {}),
    boolopt("replicated", &F::replicated, false, 13, "Restoring from a replicated server", nullptr, {}),
    intopt("no_of_channels", &F::no_of_channels, 0, 0, 0, 20, "Total no. of RMAN channels for backup/restore", "n", {}),
    textopt("date_format", &F::date_format, "", 2, "NLS_DATE_FORMAT", nullptr, {}),
    textopt("lang_format", &F::lang_format, "", 2, "NLS_LANG", nullptr, {}),
    intopt("thread_number", &F::thread_number, 1, 0, 0, 2, "Thread number to be used with until_log", "n", {}),
    intopt("incarnation", &F::incarnation, 0, 0, 0, 2, "Database incarnation number", "n", {}),
    intopt("pit_mode", &F::pit_mode, 0, 0, 0, 20, "point in time recovery mode", "n", {}),
    textopt("pit_value", &F::pit_value, "", 20, "value for point in time recovery", nullptr, {}),
    boolopt("backup_incr_l0", &F::backup_incr_l0, false, 2, "Incremental Backup Level 0", nullptr, {}),
    boolopt("backup_incr_l1", &F::backup_incr_l1, false, 2, "Differential Incremental Backup Level 1", nullptr, {}),
    boolopt("backup_incr_cum_l1", &F::backup_incr_cum_l1, false, 2, "Cumulative Incremental Backup Level 1", nullptr, {}),
    boolopt("backup_incr_lf", &F::backup_incr_lf, true, 20, "Full Backup", nullptr, {}),
    boolopt("rac_cluster", &F::rac_cluster, false, 13, "Oracle RAC setup", nullptr, {}),
    textopt("instance_name", &F::instance_name, "", 13, "RAC database instance name", nullptr, {}),
    boolopt("nohistory", &F::nohistory, false, 20, "Do not restore from partial backups", nullptr, {}),
    boolopt("exit-on-errors", &F::exit_on_errors, false, 2, "Exit a multiple target backup/restore when any one backup/restore fails", nullptr, {}),
    boolopt("match-few-strings", &F::match_few_strings, false, 13, "Match only few strings to find the correct scn from control file", nullptr, {}),
    boolopt("recover_corrupted_blocks", &F::recover_corrupted_blocks, false, 20, "Recover Corrupt Blocks only", nullptr, {}),
    boolopt("run_validate", &F::recover_corrupted_blocks_validate, false, 20, "Run Backup validate", nullptr, {}),
    boolopt("run_validate_logical", &F::run_validate_logical, false, 20, "Run Backup logical validate", nullptr, {}),
    boolopt("restore_pit", &F::bRestorePIT, true, 20, "Run Restore Point-in-time", nullptr, {}),
    boolopt("flashback_db", &F::bFlashbackDB, false, 20, "Run Flashback Database", nullptr, {}),
    boolopt("run_at_start_pn_exit", &F::run_at_start_pn_exit, false, 2, "Exits pnoracle in case of prescript failure", nullptr, {}),
    boolopt("run_at_end_pn_exit", &F::run_at_end_pn_exit, false, 2, "Exits pnoracle in case of postscript failure", nullptr, {}),
    boolopt("database_open_resetlogs", &F::database_open_resetlogs, true, 2, "Open database with Resetlogs after restore and recovery", nullptr, {}),
    boolopt("turn-off-lookup-encryption", &F::turn_off_lookup_encryption, false, 13, "Turn off transport encryption for the engine runs that look up earlier backups", nullptr, {}),
    textopt("backup_filesperset", &F::backup_filesperset, "", 2, "RMAN Filesperset parameter for Backup", nullptr, {}),
    textopt("backup_maxsetsize", &F::backup_maxsetsize, "", 2, "RMAN Maxsetsize parameter for Backup", nullptr, {}),
    textopt("channel_maxopenfiles", &F::channel_maxopenfiles, "", 2, "RMAN Maxopenfiles parameter for Channel", nullptr, {}),
    textopt("taskid", &F::taskid, "", 2, "RMAN taskid in send", nullptr, {}),
    textopt("si_dbname", &F::si_dbname, "", 2, "RAC Single Instance DBname", nullptr, {}),
    textopt("prefix", &F::prefix, "", 2, "RMAN --prefix option in send", nullptr, {}),
    textopt("sbtio_trace_level", &F::sbtio_trace_level, "", 2, "RMAN trace level option", nullptr, {}),
    intopt("libobk_timeout", &F::libobk_timeout, 1, 1, 35791, 13, "Media Management library socket timeout in minutes", "minutes", {}),
    textopt("lockfiles", &F::lockfiles, "", 20, "Provide lockfiles location", nullptr, {}),
    textopt("netbind", &F::netbind, "", 2, "Force association with this network address rather than OS autoselection.", nullptr, {}),
    boolopt("setPartialForRmanHidden", &F::setPartialForRmanHidden, false, 13, "Set RMAN Hidden Backup partial flag", nullptr, {}),
    textopt("rman_command_id", &F::rman_command_id, "", 13, "RMAN Command Id", nullptr, {}),
    textopt("backup_section_size", &F::backup_section_size, "", 2, "RMAN Section Size parameter for Backup", nullptr, {}),
    textopt("channel_maxpiecesize", &F::channel_maxpiecesize, "", 2, "RMAN Maxpiecesize parameter for Channel", nullptr, {}),
    textopt("channel_format", &F::channel_format, "%d_%U", 2, "RMAN Format parameter for Channel", nullptr, {}),
    textopt("backup_tag", &F::backup_tag, "", 2, "RMAN Tag parameter for Backup", nullptr, {}),
    boolopt("backup_skip_offline", &F::backup_skip_offline, false, 2, "RMAN Skip Offline parameter for Backup", nullptr, {}),
    boolopt("backup_skip_readonly", &F::backup_skip_readonly, false, 2, "RMAN Skip Readonly parameter for Backup", nullptr, {}),
    boolopt("backup_skip_inaccessible", &F::backup_skip_inaccessible, false, 2, "RMAN Skip Inaccessible parameter for Backup", nullptr, {}),
};

// Used only by set_defaults(). The storage server port and the verbosity are inherited fields that
// have no row in the option table.
constexpr int default_hfsport = 27000;
constexpr int default_verbose = 6;

}  // namespace

// options is constant-initialised, so the complete table is ready before this object's dynamic
// initialisation runs the constructor that walks it.
pnoracle_config_flags runflags;

// The row count is derived with sizeof, so adding or removing a row needs no other edit. The view
// points into the static table and stays valid for the whole run.
pnoracle_config_flags::table_view pnoracle_config_flags::option_table() {
    return table_view{options, sizeof options / sizeof options[0]};
}

// Each flag is bound through the row's member pointer (this->*field) to a member of this object,
// so parsing writes straight into the instance's fields. Because the global runflags is the
// instance built this way, every part of the plug-in reads parsed values directly from its fields.
pnoracle_config_flags::pnoracle_config_flags() {
    for (const pnoracle_option& o : options) {
        const ustring name(o.name);
        const ustring help(o.help);
        baseflag* f = nullptr;
        switch (o.kind) {
            case K::k_bool:
                f = new boolflag(this->*o.boolfield, name, help, o.helplevel, o.booldefault);
                break;
            case K::k_int:
                f = new intflag(this->*o.intfield, name, help, o.helplevel, o.intdefault, o.intmin, o.intmax);
                break;
            case K::k_text:
                f = new stringflag(this->*o.textfield, name, help, o.helplevel, ustring(o.textdefault));
                break;
            case K::k_masked:
                f = new hiddenstringflag(this->*o.textfield, name, help, o.helplevel, ustring(o.textdefault));
                break;
            case K::k_path:
                f = new pathflag(this->*o.textfield, name, help, o.helplevel, ustring(o.textdefault));
                break;
            case K::k_list:
                // Every list flag gets the same fixed arguments: true and an empty default. The
                // helplevel still comes from the row.
                f = new listflag(this->*o.listfield, name, help, true, o.helplevel, ustring());
                break;
        }
        // The flag is first registered under its primary name with an empty second argument. Its
        // aliases are entered afterwards against the same flag object, so only_restore_controlfile
        // and its three aliases all set one boolfield.
        uflags_ext::enter(f, ustring());
        for (const char* alias : o.aliases)
            if (alias != nullptr) enter_alias(f, ustring(alias));
        // A null units leaves the flag class's own value word in place. The timeout rows, for
        // example, replace it with "seconds".
        if (o.units != nullptr) f->units = ustring(o.units);
    }
}

pnoracle_config_flags::~pnoracle_config_flags() = default;

// setupflags() calls this before read_config() and parse(), so these are the weakest values the
// program sets itself, and any file or command-line setting overrides them. DB is tested before
// use so that a missing debug object is skipped rather than dereferenced.
bool pnoracle_config_flags::set_defaults() {
    hfsaddr = ustring();
    hfsport = default_hfsport;
    verbose = default_verbose;
    if (DB) DB->messages_on = false;
    return true;
}

// The order of these three calls decides precedence: program defaults, then read_config() (passed
// true), then the whole command line, with each later source overriding the earlier ones.
void pnoracle_config_flags::setupflags(uapp::toolnames t, int argc, char** argv) {
    set_defaults();
    read_config(t, argc, argv, true);
    parse(argc, argv, ustring());

    const ustring logs("clientlogs");
    // vardir is made to end in clientlogs. If stripdir() already yields clientlogs it is kept as
    // it is; otherwise clientlogs is appended and the path is rebuilt with '/' separators. For
    // example, /var/app becomes /var/app/clientlogs, while /var/app/clientlogs stays unchanged.
    upath dir(vardir, upath::kind_unix);
    if (dir.stripdir() != logs) vardir = (dir / logs).image(ustring("/"));
    // Out is tested because the output object may not exist yet at this stage of start-up.
    if (Out) Out->msg(output::SEV_INFO, "vardir = %s", vardir.tostr());

    // This runs after parsing, so it wins over any verbose setting from files or the command line.
    // A non-empty taskid combined with an operation_type of restore forces verbose to 0.
    if (!taskid.isempty() && operation_type == ustring("restore")) verbose = 0;
}

// Uses a separate client_config_flags object, so nothing read from the agent's file reaches this
// object except ctlcallport. Its vardir is the parent of this one, which after setupflags() is the
// directory above clientlogs; for example, /var/app/clientlogs gives /var/app.
bool pnoracle_config_flags::read_agent_callport() {
    client_config_flags agent;
    agent.vardir = upath(vardir, upath::kind_unix).parentdir().image(ustring("/"));
    // Reads only the agent tool's configuration into the separate object. On success only
    // agentlistenport is copied over.
    if (agent.read_tool_config_only(uapp::tool_pnagent)) {
        ctlcallport = agent.agentlistenport;
        return true;
    }
    // On failure ctlcallport keeps whatever value it already had, and the caller learns of the
    // failure only from the false return. The message is skipped when Out does not exist.
    if (Out) Out->msg(output::SEV_INFO, "Cannot find pnagent.cmd under vardir [%s]", agent.vardir.tostr());
    return false;
}
