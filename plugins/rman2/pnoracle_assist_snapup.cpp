// The backup of one database: RMAN runs the command file the job writes,
// its sbt channels call back through the SBT listener, and every backup
// piece the library announces is stored by an archiving-engine run of its
// own, registered here under the key the library passes to the engine.
#include <sys/types.h>

#include <cerrno>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/ctl_table.h"
#include "rman2/oraconnect.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_assist_backup.h"
#include "rman2/pnoracle_assist_cmdfiles.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// The plug-in number of hidden Oracle backups, whose run files are named
// as the visible plug-in's would be.
const int oracle_rman_hidden_number = 1054;

}  // namespace

int pnoracle_assist::assist_snapup(pnoracle_info& info) {
    using namespace backup_job;
    errorcode = 0;
    errstring = ustring();
    const ustring sid = info.target_server;

    // ---- what to back up ----
    // The job changes the program's options themselves: later databases and
    // the final view read them.
    const int refused = choose_backup(runflags, link_to_last_backup, errstring);
    if (refused != result_ok) return refused;
    const int channels = flags.no_of_channels;
    if (channels < 0 || channels > max_channels) {
        errstring = ustring::sprintf("RMAN channels: %d cannot be served; 0 to %d can", channels, max_channels);
        Out->msg(output::SEV_ERR, "%s", errstring.tostr());
        return result_options;
    }

    // ---- the SBT listener ----
    if (!create_socket(0)) {
        errstring = ustring("Could not create socket");
        return result_no_socket;
    }

    // ---- Oracle home, RMAN and its user ----
    pnoracle_util::choose_orahome(sid);
    if (flags.orahome.isempty()) {
        // Another database's home would run RMAN against the wrong
        // installation.
        errstring = ustring::sprintf("Oracle SID %s not found in /etc/oratab", sid.tostr());
        return result_files;
    }
    runflags.storageapp = flags.orahome / ustring("bin/rman");
    if (flags.storageapp_username.lower() == ustring("<default>")) {
        ustring user;
        if (pnoracle_util::get_oracle_install_user(flags.orahome, user))
            runflags.storageapp_username = user;
        else
            Out->msg(output::SEV_INFO, "Could not determine Oracle DB OS username");
    }

    // ---- one connection per channel ----
    // Made once RMAN's user is known: only that user's library may connect.
    const uid_t runas = pnoracle_util::runas_uid(flags.storageapp_username);
    for (int i = 0; i < channels; ++i) {
        if (open_channel(pncon, i, runas).isnull()) {
            Out->msg(output::SEV_ERR, "Cannot create socket connection object");
            errstring = ustring("Cannot create socket connection object");
            return result_no_socket;
        }
    }

    if (terminated.load()) {
        errorcode = result_cancelled;
        return result_cancelled;
    }

    // ---- run files and Oracle facts ----
    if (info.pid.number() == oracle_rman_hidden_number)
        pnoracle_util::createfilenames_with_oracle_pid(info);
    else
        pnoracle_util::createfilenames(info);
    if (pnoracle_util::setinfo(info) == -1) {
        errorcode = result_setinfo;
        errstring = ustring::sprintf("Could not determine the Oracle version of %s", sid.tostr());
        return result_setinfo;
    }
    const ustring fileprefix = piece_prefix(info);

    for (int i = 0; i < channels; ++i) {
        const ustring log = channel_log_name(info, i);
        if (!create_log(flags, log))
            Out->msg(output::SEV_ERR, "failed to open pntar log file %s errno %d", log.tostr(), errno);
    }
    if (!create_log(flags, info.rman_log1)) {
        errstring = ustring("failed to open rman log file");
        Out->msg(output::SEV_ERR, "%s", errstring.tostr());
        return result_files;
    }

    // ---- the earlier backup a level 1 or archive-log backup links to ----
    if (link_to_last_backup) {
        const bool full_only = flags.backup_incr_cum_l1 && flags.backup_database;
        stringlist labels;
        ustring errdesc;
        if (!pnoracle_util::get_last_snapup(original_workorderp, sid, labels, info.oracle_version, errdesc, flags,
                                            full_only)) {
            errstring = ustring(
                "An incremental backup was requested but there is no previous full backup.  Please perform a full "
                "backup before any subsequent full backups.");
            Out->msg(output::SEV_ERR, "%s", errstring.tostr());
            return result_files;
        }
        bool located = false;
        for (int i = 0; i < labels.size() && !located; ++i) {
            const ustring& label = labels[static_cast<size_t>(i)];
            if (tracing()) debug::msg("Last Label is %s", label.tostr());
            located = snapup_check_content(flags, original_workorderp, sid, label, snapup_list, snapup_label_list,
                                           errdesc);
            if (located) full_snapup_label = label;
        }
        if (!located) {
            errstring = ustring(
                "An incremental backup was requested but a previous full backup could not be located.  Please "
                "perform a full backup before any subsequent incremental backups.");
            Out->msg(output::SEV_ERR, "%s", errstring.tostr());
            return result_files;
        }
        if (tracing()) debug::msg("Full snap list contains %s", snapup_list.image(',', 64).tostr());
    }

    info.set_workorderp(create_new_workorder(sid));
    if (terminated.load()) {
        errorcode = result_cancelled;
        return result_cancelled;
    }

    // ---- RMAN's files ----
    int written = rman_cmdfiles::write_quit_file(flags, info.rman_quit, errstring);
    if (written != 0) return written;
    const int callport = table.get_listenport(flags.callbackporttimeoutsecs * 1000);
    if (callport < 0) {
        errstring = ustring("Unable to allocate callback port.");
        Out->msg(output::SEV_ERR, "%s", errstring.tostr());
        return result_files;
    }
    info.addcallport(callport);
    written = rman_cmdfiles::write_backup_cmdfile(flags, info, port_number, info.rman_cmd1, errstring);
    if (written != 0) return written;

    // ---- RMAN ----
    oraconnect rman;
    if (rman.run_rman_command(info, false, true) != 0) {
        errstring = ustring("Could not spawn RMAN to test RMAN environment.");
        Out->msg(output::SEV_ERR, "%s", errstring.tostr());
        errorcode = result_files;
        return result_files;
    }
    if (rman.run_rman_command(info, false, false) != 0) {
        errstring = ustring("Could not spawn RMAN.");
        Out->msg(output::SEV_ERR, "%s", errstring.tostr());
        errorcode = result_files;
        return result_files;
    }

    // ---- the channels, until RMAN ends ----
    bool temporaries_gone = false;
    for (;;) {
        for (int c = 0; c < channels && !terminated.load(); ++c) {
            const int code = get_msg(pncon[c]);
            if (code == SBTSOCK_STARTPNTAR) {
                // RMAN has read its files by the time a piece starts.
                if (!temporaries_gone) pnoracle_util::deletetmpfiles(info);
                temporaries_gone = true;
                const ustring target = fileprefix + pnmsg->getparm();
                Out->msg(output::SEV_INFO, "create_new_workorder: %d", man_sequence);
                ustring key;
                const bool hired =
                    sbt_startpntar(pncon[c], create_new_workorder(target), pnoracle_info(info), ustring(), key);
                if (tracing())
                    debug::msg("pnoracle_assist::assist_snapup -  hire_new_manager returns %d\n", hired ? 1 : 0);
                if (!hired) {
                    // errstring holds the reason; the rest of this pass
                    // waits.
                    errorcode = result_piece_failed;
                    break;
                }
            } else if (code == SBTSOCK_ENDPNTAR) {
                const ustring key = pnmsg->getparm();
                if (sbt_endpntar(pncon[c], key) && tracing())
                    debug::msg("pnoracle_assist::assist_snapup - Retired ctl_man %s", key.tostr());
            }
        }
        int status = 0;
        const int waited = rman.wait(status, pass_wait_ms());
        const rman_end end = read_rman_end(waited, status, errorcode);
        if (tracing()) debug::msg("pnoracle_assist: wait for rman returned ret %d errorcode %d", waited, end.errorcode);
        if (!end.over) continue;
        if (end.errorcode != errorcode || !end.errtext.isempty()) {
            errorcode = end.errorcode;
            errstring = end.errtext;
        }
        if (errorcode == result_rman_wait) Out->msg(output::SEV_DEBUG, "rman wait exit with errorcode %d", errorcode);
        break;
    }
    pnoracle_util::deletetmpfiles(info);
    return errorcode;
}
