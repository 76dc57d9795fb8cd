// The run record of one database target of a job: the program's
// directories, the names of the RMAN command, quit, credential and log
// files and of the engine logs, the Oracle facts of the target (SID, RAC
// instance, version, SBT library), the ids under which the target's engine
// runs are registered, the target's work order, and the numbers that the
// job passes between its steps.
//
// A plain value: copied member by member. A copy shares the strings (whose
// text never changes) and the work-order message (a counted handle) with
// its source, so changing a field of a copy never changes the source.
//
// Threads: no lock; one thread uses a record at a time.
#pragma once

#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/ctlids.h"
#include "pnclient/ctl_message.h"

class pnoracle_info {
public:
    // ---- construction ----
    // Every text empty, default ids, no work order, the numbers at their
    // defaults (retcode -1, everything else 0 or false). A scratch record.
    pnoracle_info();
    // The three directories and the TLS flag; everything else as above.
    pnoracle_info(ustring bindir_, ustring vardir_, ustring sysdir_, bool ctlusessl_);
    pnoracle_info(const pnoracle_info& other) = default;
    ~pnoracle_info() = default;

    // ---- operations ----
    // target_server = target.
    void set_target(ustring target);
    // ctlcallport = port.
    void addcallport(int port);
    // A new handle to the target's work order; null when none was set.
    ctl_messagep get_workorderp() const;
    // The record shares the given message.
    void set_workorderp(ctl_messagep workorder);
    // Keeps the three ids and forms widpid: the wid image with its
    // sub-order number, "-", and the plug-in id's "<number>-<name>". Bytes
    // of the wid image other than letters, digits and "._#-" become "_":
    // the stem names files under vardir and must stay one name there.
    void widpidcid(const widtype& wid_, const pidtype& pid_, const cidtype& cid_);

    // ---- fields, in declared order ----
    ustring bindir;
    ustring vardir;
    ustring sysdir;
    ustring rman_cred1;
    ustring rman_cred2;
    ustring rman_cmd1;
    ustring rman_quit;
    ustring rman_cmd2;
    // Pattern of the engine logs; the channel jobs replace the placeholder.
    ustring pntar_log;
    ustring pntar_flag;  // filled by no step
    ustring rman_log1;
    ustring rman_log2;
    // Stem of the run's file names (see widpidcid).
    ustring widpid;
    // The SID of the pass (ad-hoc mode: option prefix).
    ustring target_server;
    ustring target_instance;
    ustring oracle_version;
    ustring media_management_library;
    cidtype cid;
    pidtype pid;
    widtype wid;
    ctl_messagep current_messagep;
    int ctlcallport;
    bool ctlusessl;
    int sessionid;
    int retcode;
    int mml_bitwidth;
    bool use_version;
    bool use_orasid;
    // Every non-hidden file path of the browsed backup (restore).
    stringlist snapview_list;
};
