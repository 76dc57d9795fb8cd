// The restore of one database from its control-file backup piece. RMAN
// runs once or twice: phase 1 restores the control file through one
// channel and lists the backups it knows (or, in the corruption and
// flashback forms, does the whole job with every channel); phase 2 restores
// and recovers the database with every channel up to the point in time the
// options name, or to the SCN that phase 1's listing shows. Each piece RMAN
// reads is fetched by an archiving-engine run of its own, registered here
// under the key the SBT library passes on to the engine.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_table.h"
#include "rman2/oraconnect.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_assist_cmdfiles.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// Result codes of a job.
enum : int {
    result_ok = 0,
    result_cancelled = 1,
    result_piece_failed = 2,
    result_rman_failed = 3,
    result_rman_wait = 4,
    result_files = 5,
    result_setinfo = 8,
    result_no_controlfile = 162,
    result_no_socket = -1,
};

// RMAN's exit code when a corruption check found corrupt blocks.
const int corruption_found = 5;

const char channel_placeholder[] = "CHANNELNUMNER_PLACEHOLDER";
const char log_start[] = "---\n";
// RMAN and the SBT library write these logs as the RMAN OS user.
const mode_t log_mode = 0640;

// A new log of ours at `path` holding `start`, given to the RMAN OS user.
bool create_log(const pnoracle_config_flags& flags, const ustring& path, const char* start) {
    return pnoracle_util::create_job_log(flags.storageapp_username, path, ustring(start), log_mode);
}

// Splits at every `sep`.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const std::string::size_type at = text.find(sep, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// An autobackup piece name, CONTROLFILE.<SID>.c-<dbid>-<YYYYMMDD>-<seq>.
struct piece_name {
    ustring server, dbid, restore_date;
    int sequence = 0;
};

piece_name read_piece_name(const ustring& tgt) {
    piece_name p;
    const std::vector<std::string> parts = split(tgt.tostdstr(), '.');
    if (parts.size() != 3 || !(ustring(parts[0].c_str()) == ustring("controlfile"))) return p;
    p.server = ustring(parts[1].c_str());
    const std::vector<std::string> fields = split(parts[2], '-');
    if (fields.empty() || !(ustring(fields[0].c_str()) == ustring("c"))) return p;
    if (fields.size() > 1) p.dbid = ustring(fields[1].c_str());
    if (fields.size() > 2) p.restore_date = ustring(fields[2].c_str());
    if (fields.size() > 3) p.sequence = static_cast<int>(std::strtol(fields[3].c_str(), nullptr, 16));
    Out->msg(output::SEV_INFO, "server = %s dbid = %s restore_date = %s seq = %d", p.server.tostr(), p.dbid.tostr(),
             p.restore_date.tostr(), p.sequence);
    return p;
}

}  // namespace

// One restore job's working values and its steps.
class restore_job {
public:
    restore_job(pnoracle_assist& assist, pnoracle_info& record)
        : a(assist), flags(assist.flags), info(record), input_channels(runflags.no_of_channels) {}
    // The channel count the job found, whatever way it returns.
    ~restore_job() { runflags.no_of_channels = input_channels; }
    restore_job(const restore_job&) = delete;
    restore_job& operator=(const restore_job&) = delete;

    int run();

private:
    // Connections of one phase into `slots`; false when one cannot be made.
    bool open_channels(pnconnectp* slots, int count);
    // Phase 1's files; 0 or the job's result.
    int write_phase1();
    // Phase 2's files; 0 or the job's result.
    int write_phase2();
    // Starts RMAN; false (with the job's code set) when it could not.
    bool start_rman(oraconnect& rman, bool phase2);
    // Serves the phase's channels until RMAN has ended; sets errorcode.
    void channel_loop(oraconnect& rman, bool phase2);
    // Passes the cancel on to every engine run of the job still registered.
    void cancel_engines();
    // Ends the job with `code` (its reason in errstring).
    int fail(int code, const ustring& why, bool log = true);

    pnoracle_assist& a;
    const pnoracle_config_flags& flags;
    pnoracle_info& info;
    const int input_channels;
    ustring tgt;
    ustring orasid;
    ustring version_of_target;  // the version the target's path named
    ustring fileprefix;
    piece_name piece;
    uid_t runas = static_cast<uid_t>(-1);
    int errorcode = 0;
    bool repair = false, check = false, flashback = false, plain = false;
};

int pnoracle_assist::assist_restore(pnoracle_info& info) {
    restore_job job(*this, info);
    return job.run();
}

int restore_job::fail(int code, const ustring& why, bool log) {
    a.errstring = why;
    if (log) Out->msg(output::SEV_ERR, "%s", why.tostr());
    return code;
}

bool restore_job::open_channels(pnconnectp* slots, int count) {
    for (int i = 0; i < count; ++i) {
        if (a.open_channel(slots, i, runas).isnull()) return false;
    }
    return true;
}

int restore_job::run() {
    tgt = info.target_server;
    a.errorcode = 0;
    a.errstring = ustring();
    repair = flags.recover_corrupted_blocks && !flags.recover_corrupted_blocks_validate;
    check = flags.recover_corrupted_blocks && flags.recover_corrupted_blocks_validate;
    flashback = !flags.recover_corrupted_blocks && flags.bFlashbackDB;
    plain = !repair && !check && !flashback;

    // ---- setup ----
    if (flags.pit_mode != 0 && flags.pit_value.isempty() && !(flags.bFlashbackDB && flags.pit_mode == 7))
        return fail(result_files, ustring("Specify a value for Point In Time Recovery!"));
    if (input_channels < 1 || input_channels > pnoracle_assist::max_channels)
        return fail(result_files, ustring::sprintf("RMAN channels: %d cannot be served; 1 to %d can", input_channels,
                                                   pnoracle_assist::max_channels));
    if (!a.create_socket(0)) return fail(result_no_socket, ustring("Could not create socket"), false);
    // A plain restore reads its control file through one channel.
    if (plain) runflags.no_of_channels = 1;

    orasid = pnoracle_util::parse_sid(tgt, info);
    // Discovery below may set the record's version from the database; the
    // pieces keep the one the backup was filed under.
    version_of_target = info.use_version ? info.oracle_version : ustring();

    pnoracle_util::choose_orahome(orasid);
    if (flags.orahome.isempty())
        // Another database's home would run RMAN against the wrong installation.
        return fail(result_files, ustring::sprintf("Oracle SID %s not found in /etc/oratab", orasid.tostr()), false);
    runflags.storageapp = flags.orahome / ustring("bin/rman");
    if (flags.storageapp_username.lower() == ustring("<default>")) {
        ustring user;
        if (pnoracle_util::get_oracle_install_user(flags.orahome, user))
            runflags.storageapp_username = user;
        else
            Out->msg(output::SEV_INFO, "Could not determine Oracle DB OS username");
    }

    // Made once RMAN's user is known: only that user's library may connect.
    runas = pnoracle_util::runas_uid(flags.storageapp_username);
    if (!open_channels(a.pncon, flags.no_of_channels))
        return fail(result_no_socket, ustring("Cannot create socket connection object"));

    if (info.pid.number() == pidtype(pidtype::my_os, pidtype::oracle_rman_hidden).number())
        pnoracle_util::createfilenames_with_oracle_pid(info);
    else
        pnoracle_util::createfilenames(info);
    if (pnoracle_util::setinfo(info) == -1)
        return fail(result_setinfo, ustring::sprintf("Could not determine the Oracle version of %s", orasid.tostr()),
                    false);
    if (a.terminated.load()) {
        a.errorcode = result_cancelled;
        return result_cancelled;
    }

    const int written = write_phase1();
    if (written != 0) return written;

    // ---- phase 1 ----
    oraconnect rman1;
    if (!start_rman(rman1, false)) return errorcode;
    channel_loop(rman1, false);
    if (a.terminated.load()) {
        // RMAN has ended: the restore stops here, cancelled.
        pnoracle_util::deletetmpfiles(info);
        a.close_socket();
        return result_cancelled;
    }
    if (errorcode != 0 || repair || flashback) {
        pnoracle_util::deletetmpfiles(info);
        a.close_socket();
        return errorcode;
    }

    // ---- phase 2 ----
    runflags.no_of_channels = input_channels;
    if (!open_channels(a.pncon1, flags.no_of_channels))
        return fail(result_no_socket, ustring("Cannot create socket connection object"));
    pnoracle_assist::pause(pnoracle_assist::pass_wait_ms());
    if (!flags.only_restore_controlfile) {
        const int written2 = write_phase2();
        if (written2 != 0) return written2;
        if (a.terminated.load()) {
            pnoracle_util::deletetmpfiles(info);
            return result_cancelled;
        }
        oraconnect rman2;
        if (!start_rman(rman2, true)) return errorcode;
        channel_loop(rman2, true);
        if (a.terminated.load()) errorcode = result_cancelled;
    }
    pnoracle_util::deletetmpfiles(info);
    if (tracing()) debug::msg("pnoracle_assist::assist_restore - Exiting with errorcode %d", errorcode);
    return errorcode;
}

int restore_job::write_phase1() {
    for (int i = 0; i < input_channels; ++i) {
        const ustring log = info.pntar_log.replace(ustring(channel_placeholder), ustring::sprintf("%d", i));
        if (!create_log(flags, log, log_start)) Out->msg(output::SEV_ERR, "failed to open pntar log file");
    }
    if (!create_log(flags, info.rman_log1, log_start)) return fail(result_files, ustring("failed to open rman log file"));
    // Both files stand, empty, before the piece is read: the command file
    // is written only once the whole text is known.
    ustring errtext;
    for (const ustring& path : {info.rman_cmd1, info.rman_quit}) {
        const int fd = rman_cmdfiles::create_run_file(flags, path, 0600, errtext);
        if (fd < 0)
            return fail(result_files, ustring(path == info.rman_cmd1 ? "failed to open rman command file"
                                                                     : "failed to open rman quit command file"));
        close(fd);
    }

    piece = read_piece_name(tgt);
    if (piece.dbid.isempty() || piece.restore_date.isempty()) {
        info.retcode = result_no_controlfile;
        return fail(result_no_controlfile, ustring::sprintf("Can't restore from non-control file %s", tgt.tostr()));
    }
    int rc = rman_cmdfiles::write_quit_file(flags, info.rman_quit, errtext);
    if (rc != 0) return fail(rc, errtext, false);

    fileprefix = version_of_target.isempty() ? ustring() : version_of_target + "/";
    const int callport = a.table.get_listenport(flags.callbackporttimeoutsecs * 1000);
    if (callport < 0) return fail(result_files, ustring("Unable to allocate callback port."));
    info.addcallport(callport);
    if (info.use_orasid) fileprefix += info.target_server + "/";

    rman_cmdfiles::restore_values values;
    values.orasid = orasid;
    values.dbid = piece.dbid;
    values.restore_date = piece.restore_date;
    values.oracle_sequence_number = piece.sequence;
    values.port_number = a.port_number;
    values.channels = flags.no_of_channels;
    rc = rman_cmdfiles::write_restore_cmdfile1(flags, info, values, info.rman_cmd1, errtext);
    if (rc == result_no_controlfile) info.retcode = result_no_controlfile;
    if (rc != 0) return fail(rc, errtext, false);
    return 0;
}

int restore_job::write_phase2() {
    // A corruption check's second run writes no listing to read.
    const bool listing = !flags.recover_corrupted_blocks;
    if (!create_log(flags, info.rman_log2, listing ? log_start : "")) {
        errorcode = result_files;
        return fail(result_files, ustring("Unable to create command / controlfile"), false);
    }
    rman_cmdfiles::restore_values values;
    values.orasid = orasid;
    values.port_number = a.port_number;
    values.channels = flags.no_of_channels;
    if (listing) {
        values.read_scn = pnoracle_util::get_max_scn_from_rman_log(info.rman_log1, false);
        if (values.read_scn.isempty() && flags.alt_scn_match)
            values.read_scn = pnoracle_util::get_max_scn_from_rman_log(info.rman_log1, true);
        if (tracing()) debug::msg("Read SCN %s", values.read_scn.tostr());
    }
    ustring errtext;
    const int rc = rman_cmdfiles::write_restore_cmdfile2(flags, info, values, info.rman_cmd2, errtext);
    if (rc != 0) {
        errorcode = rc;
        return fail(rc, errtext, false);
    }
    return 0;
}

bool restore_job::start_rman(oraconnect& rman, bool phase2) {
    if (tracing()) debug::msg("pnoracle_assist::assist_restore -  calling rman_command");
    if (!phase2 && rman.run_rman_command(info, false, true) != 0) {
        errorcode = fail(result_files, ustring("Could not spawn RMAN to test RMAN environment."));
        return false;
    }
    if (rman.run_rman_command(info, phase2, false) != 0) {
        errorcode = fail(result_files, ustring("Could not spawn RMAN."));
        return false;
    }
    if (tracing()) debug::msg("pnoracle_assist::assist_restore -  return from rman_command");
    return true;
}

void restore_job::cancel_engines() {
    const ustring requester = info.pid.imagex();
    for (const pnoracle_assist::handed_key& handed : a.handed_keys) {
        const ctl_manp manager = a.table.lookup_manager(handed.key);
        if (manager.isnull()) continue;
        if (tracing()) debug::msg("pnoracle_assist::assist_restore - cancel to ctl_man %s", handed.key.tostr());
        manager->do_cancel(requester);
    }
}

void restore_job::channel_loop(oraconnect& rman, bool phase2) {
    pnconnectp* const slots = phase2 ? a.pncon1 : a.pncon;
    bool cancel_sent = false;
    for (;;) {
        for (int c = 0; c < flags.no_of_channels && !a.terminated.load(); ++c) {
            const int code = a.get_msg(slots[c]);
            if (code == SBTSOCK_STARTPNTAR) {
                // RMAN has read its files by the time a piece starts.
                pnoracle_util::deletetmpfiles(info);
                const ustring name = a.pnmsg->getparm();
                if (phase2)
                    Out->msg(output::SEV_INFO, "target = %s", (fileprefix + name).tostr());
                else
                    Out->msg(output::SEV_INFO, "create_new_workorder2: %d", a.man_sequence);
                const ctl_messagep base = a.create_new_workorder(fileprefix, name, pnoracle_info(info));
                ustring key;
                const bool hired = a.sbt_startpntar(slots[c], base, pnoracle_info(info), ustring(), key);
                Out->msg(output::SEV_INFO, "pnoracle_assist::assist_restore -  hire_new_manager returns %d\n",
                         hired ? 1 : 0);
                if (!hired) {
                    // errstring holds the reason; RMAN is polled next.
                    errorcode = result_piece_failed;
                    break;
                }
                if (tracing())
                    debug::msg(phase2 ? "pnoracle_assist::assist_restore - pncon1[%d]->enqueue_send_msg(pn_msg) %s"
                                      : "pnoracle_assist::assist_restore - pncon[%d]->enqueue_send_msg(pn_msg) %s",
                               c, key.tostr());
            } else if (code == SBTSOCK_ENDPNTAR) {
                const ustring key = a.pnmsg->getparm();
                if (a.sbt_endpntar(slots[c], key) && phase2 && tracing())
                    Out->msg(output::SEV_DEBUG, "pnoracle_assist::assist_restore - Retired ctl_man %s", key.tostr());
            }
        }
        if (a.terminated.load() && !cancel_sent) {
            // Once per phase; RMAN itself is waited for to its end.
            cancel_engines();
            cancel_sent = true;
        }
        int status = 0;
        const int waited = rman.wait(status, pnoracle_assist::pass_wait_ms());
        if (phase2 && tracing())
            debug::msg("pnoracle_assist: wait for rman returned ret %d errorcode %d", waited, errorcode);
        if (waited == 0) {
            if (tracing())
                debug::msg(phase2 ? "pnoracle_assist::assist_restore - rman done errorcode %d "
                                  : "pnoracle_assist::assist_restore - rman done errorcode %d",
                           phase2 ? errorcode : status);
            return;
        }
        if (waited > 0) {
            if (!phase2 && check && waited == corruption_found) {
                Out->msg(output::SEV_INFO, "pnoracle_assist::assist_restore - corrupted block validation done %d",
                         waited);
                return;
            }
            if (tracing())
                debug::msg(phase2 ? "pnoracle_assist::assist_restore - rman completed with errors"
                                  : "pnoracle_assist::assist_restore - rman terminated abnormally");
            errorcode = result_rman_failed;
            a.errstring = ustring("rman terminated abnormally - check the logs");
            return;
        }
        if (status != -2) {
            errorcode = result_rman_wait;
            a.errstring = ustring::sprintf("rman wait exit with errorcode %d(0x%x)", status, status);
            Out->msg(output::SEV_DEBUG, "rman exiting with errorcode %d", errorcode);
            return;
        }
    }
}
