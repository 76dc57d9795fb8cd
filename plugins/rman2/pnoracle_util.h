// What the plug-in knows of the local Oracle installation, and the files of
// an RMAN run. No Oracle client library is linked: everything is learnt
// from "/etc/oratab", the ELF header of the home's "bin/rman", and the
// output of "sqlplus" and "srvctl" run as child processes.
//
//   discovery   the home of a SID and its owner, the version and its
//               release letter, the RAC instance of this node, the SBT
//               library's name, the SID of a restore target;
//   tool runs   run_sql_command and the small queries built on it;
//   run files   the names of a run's files, the credential files that keep
//               the connect commands out of the command file, the run-as
//               user of every Oracle child, the removal of temporary files.
//   RMAN's results  the output and status of the newest RMAN session read
//               back through sqlplus, and the recovery SCN of an RMAN listing.
//
// The readers of tool output are separate functions without side effects
// beyond their log lines, so that they can be tried on any bytes.
//
// Threads: static operations without state of their own. They read and
// write `runflags` (orahome, storageapp_username) without a lock; the jobs
// call them from the single assist thread, one after the other. A tool run
// never touches the process's own standard input.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "common/files/fileref.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "pnclient/arglist.h"
#include "pnclient/ctl_message.h"
#include "rman2/pnoracle_info.h"

class pnspawn;
class pnoracle_config_flags;

// Reader of the first bytes of an executable: the ELF file header.
class pnoracle_elf_hdr {
public:
    // The 64-byte ELF64 file header, in file order.
    struct header {
        unsigned char e_ident[16];
        uint16_t e_type;
        uint16_t e_machine;
        uint32_t e_version;
        uint64_t e_entry;
        uint64_t e_phoff;
        uint64_t e_shoff;
        uint32_t e_flags;
        uint16_t e_ehsize;
        uint16_t e_phentsize;
        uint16_t e_phnum;
        uint16_t e_shentsize;
        uint16_t e_shnum;
        uint16_t e_shstrndx;
    };

    // ---- construction ----
    // Opens the file for reading; elf_file stays null when it cannot.
    explicit pnoracle_elf_hdr(const char* path);
    // Closes the file when open.
    ~pnoracle_elf_hdr();
    pnoracle_elf_hdr(const pnoracle_elf_hdr&) = delete;
    pnoracle_elf_hdr& operator=(const pnoracle_elf_hdr&) = delete;

    // ---- operations ----
    // Reads up to 64 bytes into elf_hdr (the rest stays zero), logs "Bytes
    // read from elf file %d" and copies class, type and machine. The count
    // of bytes read; 0 without an open file.
    int read_elf_hdr();
    // 64 for ELF class 2, 32 for class 1, -1 otherwise (also when fewer
    // than 5 bytes were read).
    int get_bitwidth() const;

    // ---- fields ----
    header elf_hdr;
    FILE* elf_file;
    uint16_t file_type;
    uint16_t arch;
    uint8_t bitwidth_fromelf;
};

class pnoracle_util {
public:
    // ---- installation discovery ----
    // The file that maps SIDs to Oracle homes.
    static const char oratab_path[];

    // Reads one line of an oratab stream: true with SID and home set when
    // it is an entry (2 or 3 colons before any "#", a SID of letters,
    // digits, "_", "$", "#" or empty); false otherwise (a SID with other
    // bytes is logged "Skipping oratab entry: %s" and emptied).
    static bool parse_oratab(FILE* oratab, ustring& home, ustring& sid);
    // Appends one home and one SID (same index) per entry of oratab_path;
    // nothing when it cannot be opened.
    static void get_oradata(stringlist& homes, stringlist& sids);
    // The Oracle home of `sid` from oratab_path (case ignored; in an
    // ad-hoc request on a RAC node an instance name is matched through the
    // database's unique name). An empty SID takes the first entry; no file
    // or no entry gives "/oracle/OraHome1". A SID that oratab does not list
    // gives the option oracle_home when that is set, else "Oracle SID %s
    // not found in /etc/oratab" and an empty result: the target fails
    // rather than run under another database's home. Sets runflags.orahome
    // to a matched home, and runflags.storageapp_username to the home's
    // owner while it holds "<default>".
    static ustring get_orahome_path(ustring sid);
    // The job's Oracle home for `sid` into runflags.orahome: the oracle_home
    // option when set, else oratab's home of the SID (empty when it has
    // none), each choice logged.
    static void choose_orahome(const ustring& sid);
    // True and the login name of the owner of `home`.
    static bool get_oracle_install_user(const ustring& home, ustring& user);
    // RAC instance (with rac_cluster), version and SBT library name of the
    // record's target: 0, or -1 when no version could be found.
    static int setinfo(pnoracle_info& info);
    // oracle_version from "sqlplus -V", else from the database: 0 or -1.
    static int get_oracle_version(pnoracle_info& info);
    // 0 and oracle_version set; a failed tool run's result; else -1.
    static int get_oracle_version_by_CLI(pnoracle_info& info);
    static int get_oracle_version_by_select(pnoracle_info& info);
    // "11" -> "11g", "10" -> "10g", "9" -> "9i", "8" -> "8i"; else as given.
    static ustring add_oracle_version_letter(const ustring& major);
    // target_instance: option instance_name, else the instance that srvctl
    // reports on this node (possibly empty); unchanged when srvctl fails.
    static void setracinst(pnoracle_info& info);
    // The database names srvctl lists; the list is replaced on success.
    static void get_racdbnames(stringlist& names);
    // The SID of a restore target path naming a control-file piece
    // ("[version/]SID/CONTROLFILE.<SID>..." or "CONTROLFILE.<SID>..."), or
    // "Error" when it names none. May shorten the path to the piece; sets
    // target_server, oracle_version, use_version, use_orasid.
    static ustring parse_sid(ustring& path, pnoracle_info& info);
    // The same path: short path names do not exist here.
    static ustring get_short_path(const ustring& path);
    // Six passes, each removing the run of one byte at both ends: tab, line
    // feed, blank, form feed, carriage return, vertical tab.
    static ustring strip_whitespace(const ustring& text);

    // ---- readers of tool output (no side effects but log lines) ----
    // Whether every byte of `text` may stand in an oratab SID.
    static bool oratab_sid_text(const ustring& text);
    // The major release of "sqlplus -V" output ("Release 11.2..." -> "11"):
    // 0, or -1 with its reason logged behind `prefix`.
    static int release_from_banner(const ustring& output, const ustring& prefix, ustring& major);
    // The major release from a "VERSION" column: 0 or -1 (logged).
    static int release_from_column(const ustring& output, const ustring& prefix, ustring& major);
    // The value two lines below the line `header` (case ignored), white
    // space stripped: true, or false when the header or the value is
    // missing.
    static bool column_value(const ustring& output, const ustring& header, ustring& value);
    // "NOMOUNT" (output holds STARTED), "MOUNTED", "OPEN", else "ERROR".
    static ustring state_from_status(const ustring& output);
    // The instance that srvctl status output places on `shorthost`.
    static ustring instance_on_host(const ustring& output, const ustring& shorthost);
    // The standard input of the RMAN status query: the output lines and the
    // status row of the newest RMAN session, of `command_id` when one is
    // given. An id with bytes other than letters, digits and "_.:-" is
    // dropped with a warning: it would become part of the SQL text.
    static ustring rman_status_sql(const ustring& command_id);
    // Rewrites the status query's output for the log and gives its code:
    // every RUNNING reads COMPLETED; beside "RMAN-03099" (a cancel) every
    // ERRORS and FAILED reads CANCELLD and the code is 4; else FAILED or
    // ERRORS give 3, anything else 0.
    static int rewrite_rman_status(ustring& output);
    // The SCN up to which the backups an RMAN listing shows can recover:
    // the next SCN after the newest archived log when that reaches beyond
    // the newest data-file checkpoint, else that checkpoint; empty when the
    // listing has neither. Reads the stream to its end. `alt_match` reads
    // the same lines (match-few-strings widens the data-file header).
    static ustring max_scn_in_listing(FILE* log, bool alt_match);

    // ---- tool runs ----
    // Runs "bin/<tool>" of runflags.orahome as the RMAN OS user with
    // ORACLE_HOME, LD_LIBRARY_PATH and (when `sid` is set) ORACLE_SID, feeds
    // `input` on its standard input (/dev/null without one), and hands back
    // its standard output. A tool still running after 5 x
    // subprocesstimeoutsecs seconds is killed. 0 when the tool was started
    // (whatever its exit status); -1 when it could not be or its input was
    // not delivered.
    static int run_sql_command(const ustring& sid, ustring& tool, stringlist& args, ustring& input,
                               ustring& output);
    static bool get_instance_name(ustring& name);
    static bool get_database_unique_name(ustring& name);
    // "NOMOUNT", "MOUNTED", "OPEN" or "ERROR"; false when the run failed or
    // printed nothing.
    static bool get_database_status(ustring& state);

    // ---- RMAN's results ----
    // Asks the database for the output and status of the newest RMAN
    // session (of `command_id` when given) and, with a file name, saves the
    // rewritten output there. 0 success, 1 the sqlplus run failed, 2 it
    // printed nothing (nothing saved then), 3 RMAN failed or reported
    // errors, 4 RMAN was cancelled.
    static int get_rman_log_and_status(const ustring& file, const ustring& command_id);
    // max_scn_in_listing over a log file; empty (and an error line) when
    // the file cannot be opened.
    static ustring get_max_scn_from_rman_log(const ustring& file, bool alt_match);

    // ---- run files and credentials ----
    // The eight file names of a run under vardir, from widpid, the SID in
    // target_server, the calling thread's id and the codepage option.
    static void createfilenames(pnoracle_info& info);
    // The same names as a run under the visible Oracle plug-in id would
    // have; the record's ids and widpid are unchanged afterwards.
    static void createfilenames_with_oracle_pid(pnoracle_info& info);
    // Writes the connect commands (cmd2 may be empty) into a new credential
    // file, created exclusively at 0600 without following a link, given to
    // the RMAN OS user (unless bit 1 of x20) and set to 0400, and writes
    // "@@<its base name>" into the command file. 0; 5 when no credential
    // file could be made ("Could not open Oracle credential file \"%s\""):
    // a secret never goes into the command file.
    static int write_credentials(FILE* cmdfile, const ustring& credfile, const ustring& cmd1, const ustring& cmd2);
    // Gives the file to the user's uid and primary gid, mode 0400.
    static void change_owner(const ustring& file, const ustring& user);
    // The user the Oracle children run as, from the storageapp_username
    // option: "<default>" stands for "oracle".
    static ustring runas_user(const ustring& storageapp_username);
    // The uid of that user, whose SBT library may connect besides root;
    // (uid_t)-1 (root alone), with a warning, when the user is unknown here.
    static uid_t runas_uid(const ustring& storageapp_username);
    // Creates the job log `path` anew holding `start` at `mode`, given to
    // that user, never following a link (a file or link left in the name
    // goes first). False with errno set by the failing call; no file is
    // left then.
    static bool create_job_log(const ustring& storageapp_username, const ustring& path, const ustring& start,
                               mode_t mode);
    // Gives an open file to `user` (when not empty) and sets `mode`: true,
    // or false with the failure logged.
    static bool give_file(int fd, const ustring& file, const ustring& user, mode_t mode);
    // The run-as user set on the child: "<default>" tries "oracle" only,
    // any other name itself. Empty when none was asked or it could not be
    // set; in the latter case the child refuses to start.
    static ustring change_spawnuser(pnspawn* child, const ustring& user);
    // Removes the command and quit files (unless preserve_tmp_files) and
    // the credential files (always); never a log.
    static void deletetmpfiles(pnoracle_info& info);
    // A text fit to be part of a file name under vardir: bytes other than
    // letters, digits and "._#-$" become "_".
    static ustring name_part(const ustring& text);
    // Writes all of `text` to a file, again after an interruption; false on
    // any other failure or a write that makes no progress.
    static bool write_all(int fd, const ustring& text);

    // ---- archiving engine runs ----
    // Options handed to the engine in a flag file: name and value, in order.
    typedef std::vector<std::pair<ustring, ustring>> flagpairs;
    // Writes the entries with a value, one `--name="value"` line each, into
    // a new file under `dir`, created exclusively at 0600 without following
    // a link, and sets `path` to it. Account names, passwords and session
    // tickets go this way so that no other local user can read them from
    // the engine's command line. A value that one such line cannot carry
    // as it is (a double quote, a line break, a line longer than the
    // engine's flag-file lines) is refused rather than cut or split into
    // another option. False with `why` set; no file is left then.
    static bool write_flagfile(const ustring& dir, const flagpairs& entries, ustring& path, ustring& why);
    // Runs bindir/pntar on `args` to its end and collects its output. A run
    // still going after five times subprocesstimeoutsecs (at least one
    // second each) is killed. The engine's exit status; -2 when it was
    // killed; 1 when it could not be started.
    static int run_engine(const pnoracle_config_flags& flags, const arglist& args, fileref& out, fileref& err);

    // ---- backup history ----
    // The label numbers of the backups of version/target, newest first,
    // from one history query of the engine with the work order's account
    // and session ticket. With full_only the incremental backups are left
    // out. True with the labels appended (possibly none, when every backup
    // was skipped); false with `errtext` set.
    static bool get_last_snapup(const ctl_messagep& workorder, const ustring& target, stringlist& labels,
                                const ustring& version, ustring& errtext, const pnoracle_config_flags& flags,
                                bool bFullBkOnly);
    // Where a restore piece version/target is to come from: true when the
    // restore's own view (the record's snapview_list, case ignored) holds
    // it, `labelnum` untouched; true with `labelnum` set to the newest
    // backup of it in the history; false when the history has none, is
    // switched off (nohistory) or the query failed (`errtext`).
    static bool find_backup_piece(pnoracle_info info, ustring& labelnum, const ctl_messagep& workorder,
                                  const ustring& target, const ustring& version, ustring& errtext,
                                  const pnoracle_config_flags& flags);
    // Reads the engine's history answer (no side effects but trace lines):
    // one XML document whose root's children are the backups, newest
    // first, the first of them made by the Oracle plug-in. As
    // get_last_snapup.
    static bool read_history(const fileref& answer, const ustring& target, bool full_only, stringlist& labels,
                             ustring& errtext);
};
