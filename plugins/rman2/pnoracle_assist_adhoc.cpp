// The ad-hoc request job: a user's own RMAN session loads the SBT library
// with the task id in its send command. The job writes the port file that
// the library's channels find the plug-in by, serves those channels (one
// engine run per piece, as in a backup or restore), and at the end asks the
// database how the user's RMAN run ended. It neither writes RMAN files nor
// starts RMAN.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_table.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_info.h"
#include "rman2/pnoracle_util.h"

namespace {

using T = ctl_message::type;
using steady = std::chrono::steady_clock;

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// The job's results (the table of the job's codes).
const int result_hire_failed = 2;
const int result_rman_failed = 3;
const int result_not_started = 5;
const int result_rman_cancelled = 6;
const int result_aborted = -1;
// The RMAN status query's code of a cancelled run.
const int rman_status_cancelled = 4;
const int max_workorder_length = 256;

bool write_bytes(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

ustring getenv_text(const char* name) {
    const char* value = getenv(name);
    return ustring(value != nullptr ? value : "");
}

}  // namespace

ustring adhoc_name_part(const ustring& text) {
    std::string out(text.tostr(), static_cast<size_t>(text.bytelength()));
    for (char& c : out) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '#' || c == '-';
        if (!ok) c = '_';
    }
    return ustring(out.c_str(), static_cast<int>(out.size()));
}

bool write_port_file(const ustring& path, const taskfile_rec& rec) {
    // vardir may be writable by others: a name taken is tried again under
    // the next one, never opened.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const ustring tmp = path + ustring::sprintf(".%d.%d.tmp", static_cast<int>(getpid()), attempt);
        const int fd = ::open(tmp.tostr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // The library runs as the Oracle user: whatever the umask, it may read.
        bool ok = ::fchmod(fd, 0644) == 0 && write_bytes(fd, reinterpret_cast<const char*>(&rec), sizeof rec);
        ok = ::close(fd) == 0 && ok;
        if (ok && ::rename(tmp.tostr(), path.tostr()) == 0) return true;
        ::unlink(tmp.tostr());
        return false;
    }
    return false;
}

int pnoracle_assist::assist_adhoc_request(pnoracle_info& info) {
    errorcode = 0;
    const T::message_type kind = get_worktype(ctl_messagep());
    const widtype wid = original_workorderp->getwid();
    const ustring widtext = wid.image(true);

    // ---- preparation ----
    // A command-line run that got no work order from the agent made up a
    // "NAH-" id: the console knows nothing of this job.
    if (wid.isnah()) {
        Out->msg(output::SEV_ERR, "Could not get adhoc workorder, ctlcallport or --acport=%d may be not correct.",
                 flags.ctlcallport);
        return result_not_started;
    }
    if (!create_socket(0)) {
        Out->msg(output::SEV_ERR, "You cannot create server socket.");
        return result_aborted;
    }
    const int callport = table.get_listenport(flags.callbackporttimeoutsecs * 1000);
    if (callport < 0) {
        Out->msg(output::SEV_ERR, "Unable to allocate callback port.");
        return result_not_started;
    }
    info.addcallport(callport);

    taskfile_rec rec;
    std::memset(&rec, 0, sizeof rec);
    if (widtext.bytelength() >= max_workorder_length) {
        Out->msg(output::SEV_ERR, "Work order length [%d] equals or exceeds max length [%d].", widtext.bytelength(),
                 max_workorder_length);
        return result_not_started;
    }
    rec.to_pnoracle_port_number = port_number;
    rec.ctlcallport = info.ctlcallport;
    std::memcpy(rec.tez_workorder, widtext.tostr(), static_cast<size_t>(widtext.bytelength()));
    Out->msg(output::SEV_INFO,
             "pnoracle_assist::assist_adhoc_request tmpComm.to_pnoracle_port_number=%d, ctlcallport=%d, "
             "tez_workorder=%s",
             rec.to_pnoracle_port_number, rec.ctlcallport, rec.tez_workorder);
    // The file stays after the job: the library may still be reading it.
    const ustring portfile = flags.vardir + "/taskid." + adhoc_name_part(flags.taskid) + ".port";
    if (!write_port_file(portfile, rec))
        Out->msg(output::SEV_INFO, "pnoracle_assist::assist_adhoc_request portfile write failed");

    const ustring env_sid = getenv_text("ORACLE_SID");
    const ustring env_home = getenv_text("ORACLE_HOME");
    Out->msg(output::SEV_INFO,
             "pnoracle_assist::assist_adhoc_request env ORACLE_SID=%s, env ORACLE_HOME=%s, oracle_home=%s",
             env_sid.tostr(), env_home.tostr(), flags.oracle_home.tostr());
    if (!flags.oracle_home.isempty())
        runflags.orahome = flags.oracle_home;
    else if (!env_home.isempty())
        runflags.orahome = env_home;
    else
        runflags.orahome = pnoracle_util::get_orahome_path(env_sid);
    // RMAN's user is known before any channel opens: the user's RMAN runs
    // as the home's owner, and only root and that user's library may
    // connect.
    if (flags.storageapp_username == ustring("<default>") &&
        !pnoracle_util::get_oracle_install_user(flags.orahome, runflags.storageapp_username))
        Out->msg(output::SEV_INFO, "Could not determine Oracle DB OS username");

    const int channels = flags.no_of_channels < max_channels ? flags.no_of_channels : max_channels;
    const uid_t runas = pnoracle_util::runas_uid(flags.storageapp_username);
    for (int i = 0; i < channels; ++i) {
        if (open_channel(pncon, i, runas).isnull()) {
            Out->msg(output::SEV_ERR, "Cannot create socket connection object");
            return result_aborted;
        }
        pause(pass_wait_ms() / 2);
    }

    ustring databaseStatus;
    if (!pnoracle_util::get_database_status(databaseStatus) || databaseStatus == ustring("ERROR")) {
        errstring = ustring("Cannot get database status or database does not start.");
        Out->msg(output::SEV_ERR, "%s", errstring.tostr());
        return result_not_started;
    }

    const ustring version_str = info.oracle_version.isempty() ? ustring("") : info.oracle_version + "/";
    const ustring fileprefix =
        info.target_server.equal(ustring("/")) ? version_str : version_str + info.target_server + "/";
    info.set_workorderp(create_new_workorder(env_sid));

    // ---- the channels, until every one has said goodbye ----
    // With the TLS setting the engine runs call back with.
    const ustring suffix = ustring(" --ctlusessl=") + (info.ctlusessl ? "true" : "false");
    ustring rmanLogFile;
    bool all_channels_done = false;
    int done_channels = 0;
    int pass = 0;
    steady::time_point last_heard = steady::now();
    while (done_channels < channels) {
        for (int i = 0; i < channels; ++i) {
            if (terminated.load()) {
                Out->msg(output::SEV_INFO, "Job canceled by TEZ.");
                return result_aborted;
            }
            const int cmd = get_msg(pncon[i]);
            if (cmd == -1) continue;
            last_heard = steady::now();
            if (cmd == SBTSOCK_STARTPNTAR) {
                const ustring piece = pnmsg->getparm();
                const ctl_messagep base = kind == T::snapup ? create_new_workorder(fileprefix + piece)
                                                            : create_new_workorder(fileprefix, piece, info);
                Out->msg(output::SEV_INFO, "create_new_workorder: %d", man_sequence);
                ustring key;
                if (!sbt_startpntar(pncon[i], base, info, suffix, key)) {
                    if (tracing()) debug::msg("pnoracle_assist::assist_adhoc_request - hire failed: %s", errstring.tostr());
                    errorcode = result_hire_failed;
                    break;
                }
                if (tracing()) debug::msg("pnoracle_assist::assist_adhoc_request - answered startpntar %s", key.tostr());
            } else if (cmd == SBTSOCK_ENDPNTAR) {
                sbt_endpntar(pncon[i], pnmsg->getparm());
                if (tracing()) debug::msg("pnoracle_assist::assist_adhoc_request - answered endpntar");
            } else if (cmd == SBTSOCK_GOODBYE) {
                ++done_channels;
                debug::msg("pnoracle_assist::assist_adhoc_request - goodbye from channel %d", i);
                if (pnmsg->getparm() == ustring("AllChannelsDone")) {
                    all_channels_done = true;
                    debug::msg("pnoracle_assist::assist_adhoc_request - AllChannelsDone");
                }
            }
        }
        Out->msg(output::SEV_INFO, "Waited %d second(s) for job done, done_channels=%d", pass++, done_channels);
        pause(pass_wait_ms());
        if (all_channels_done) {
            rmanLogFile = flags.vardir + "/" + adhoc_name_part(widtext) + "-taskid-" + adhoc_name_part(flags.taskid) +
                          "-rman.log";
            if (done_channels < channels)
                Out->msg(output::SEV_WARN,
                         "The value of parameter --no_of_channels is %d, which is greater than real allocated "
                         "channel(s) %d",
                         channels, done_channels);
            break;
        }
        // A channel that never comes (more channels asked than RMAN
        // allocated, a library that died) would keep the job forever.
        const int limit = flags.adhoc_timeoutsecs;
        if (done_channels > 0 && limit > 0 && steady::now() - last_heard >= std::chrono::seconds(limit)) {
            Out->msg(output::SEV_WARN,
                     "No SBT channel has spoken for %d second(s) since a goodbye; %d of %d channel(s) said goodbye",
                     limit, done_channels, channels);
            break;
        }
    }

    // ---- how the user's RMAN run ended ----
    // A database in NOMOUNT has no record of it to ask.
    if (!(databaseStatus == ustring("NOMOUNT"))) {
        const int rmanStatus = pnoracle_util::get_rman_log_and_status(rmanLogFile, flags.rman_command_id);
        if (rmanStatus == rman_status_cancelled) {
            errorcode = result_rman_cancelled;
            errstring = ustring::sprintf("rman cancelled by user. errorcode is %d", result_rman_cancelled);
        } else if (rmanStatus != 0) {
            errorcode = result_rman_failed;
            errstring = ustring::sprintf("rman failed. errorcode is %d", result_rman_failed);
        }
    }
    return errorcode;
}
