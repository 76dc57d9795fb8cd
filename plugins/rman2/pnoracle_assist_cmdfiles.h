// The files that drive Oracle Recovery Manager in a job: the quit file of
// the environment test, the command file of a backup, and the two command
// files of a restore (phase 1 restores the control file or runs the
// corruption or flashback form; phase 2 restores and recovers the
// database). Each command file starts with the "@@" line of its credential
// file, allocates one sbt channel per SBT-library connection and hands each
// channel, in a "send" command, the settings the library needs to call back
// into this program.
//
// RMAN reads these texts as commands, and values go in unquoted: a value
// that could close a quoted string, end a command or start a line would
// let an option or a piece name change what RMAN does. So every value that
// a file is about to carry is checked by its kind first, and a file with a
// value that fails is not written at all:
//   SID and user names     oratab's characters (letters, digits, "_$#");
//   numbers                digits; sizes: digits, then K, M or G;
//   other texts            no quote, ";", CR or LF (passwords may hold ";");
//   restore and recover options  no CR or LF;
//   a piece's database id  digits, its date 8 digits;
//   pit_value              by pit_mode: SCN and sequence digits, restore
//                          point letters, digits and "_", time as a text.
// The refusal names the option (never its value: it may be a secret) and
// is logged at SEV_ERR; `errtext` gets the same words for the job's
// errstring.
//
// The files are created anew (an earlier file of the name is removed, a
// link is never followed) with mode 0600 and given to the RMAN OS user;
// the process's umask is not touched.
//
// Free functions for now, which become the helpers of the assist's job
// members: they take the options, the run record and the job's values as
// arguments and keep no state. Called on the assist thread;
// get_to_date_string reads the environment.
#pragma once

#include <sys/types.h>

#include "common/strings/ustring.h"
#include "rman2/pnoracle_info.h"

class pnoracle_config_flags;

namespace rman_cmdfiles {

// Values of one restore job that its command files carry.
struct restore_values {
    ustring orasid;                  // the SID, from the piece's path
    ustring dbid;                    // the piece name's database id
    ustring restore_date;            // the piece name's date, YYYYMMDD
    int oracle_sequence_number = 0;  // the piece name's sequence
    int port_number = 0;             // the SBT listening port
    int channels = 0;                // channels of the phase's run block
    ustring read_scn;                // phase 2: the SCN of the phase-1 log
};

// ---- texts ----
// Target connection: user, "/", the password in double quotes when set,
// " as sysbackup" with sysbackup_privilege; "/" alone for OS
// authentication.
ustring connect_string(const pnoracle_config_flags& flags);
// Catalog connection: rcat_username, "/", the password in double quotes
// when set, "@" and rcat_server when set.
ustring recovery_connect_string(const pnoracle_config_flags& flags);
// The object of a backup: "database plus archivelog", "archivelog all" or
// "database", with " delete all input" or " delete input" after the first
// two.
ustring db_str(const pnoracle_config_flags& flags);
// A blank, then the incremental level clause of backup_incr (1: level 0;
// 2: level 1, cumulative with backup_incr_cum_l1) when the database is
// backed up.
ustring inc_str(const pnoracle_config_flags& flags);
// "backup " and the set backup options, each followed by a blank.
ustring db_backupCommand(const pnoracle_config_flags& flags);
// "\"TO_DATE('<time>','<format>')\"": the format is date_format, else a
// non-empty NLS_DATE_FORMAT, else "MM DD YYYY HH24:MI:SS".
ustring get_to_date_string(const pnoracle_config_flags& flags, const ustring& time);
// Logs at SEV_INFO how RMAN connects to the database and, with
// use_recovery_catalog, to the catalog.
void log_connections(const pnoracle_config_flags& flags);

// ---- files ----
// Creates `path` anew for writing with `mode`, given to the RMAN OS user
// (runas_user of storageapp_username). The descriptor, or -1 with
// `errtext` set to the reason.
int create_run_file(const pnoracle_config_flags& flags, const ustring& path, mode_t mode, ustring& errtext);
// The quit file: the four bytes "quit". 0, or 5 ("failed to open rman
// quit command file").
int write_quit_file(const pnoracle_config_flags& flags, const ustring& path, ustring& errtext);
// The backup command file at `path`, its credential file at the record's
// rman_cred1; `sbt_port` is the SBT listening port, the control port the
// record's ctlcallport. Logs the connections. 0, or 5 for a refused value
// or a file that could not be written (nothing is left of it then).
int write_backup_cmdfile(const pnoracle_config_flags& flags, const pnoracle_info& info, int sbt_port,
                         const ustring& path, ustring& errtext);
// The phase-1 restore command file at `path` (credential file rman_cred1,
// with the catalog when use_recovery_catalog), in the form that
// recover_corrupted_blocks, run_validate and flashback_db choose, with
// `values.channels` channels. Logs the connections. 0; 162 when the SID,
// database id or date of the piece cannot go into RMAN's text; 5 for a
// refused option, a flashback mode outside 1 to 8 ("invalid flashback mode
// received." for 0, with two points for others) or a file not written.
int write_restore_cmdfile1(const pnoracle_config_flags& flags, const pnoracle_info& info, const restore_values& values,
                           const ustring& path, ustring& errtext);
// The phase-2 restore command file at `path` (credential file rman_cred2,
// never the catalog): the corruption-list recovery after a corruption
// check, else the database restore and recovery up to the point in time of
// pit_mode (mode 0: until_scn when set, else `values.read_scn` when found).
// 0, 162 for a bad SID, or 5 ("Unable to create command / controlfile" when
// the file cannot be made).
int write_restore_cmdfile2(const pnoracle_config_flags& flags, const pnoracle_info& info, const restore_values& values,
                           const ustring& path, ustring& errtext);

}  // namespace rman_cmdfiles
