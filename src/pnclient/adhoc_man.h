// Ad-hoc work-order requests: an operation started on the command line asks
// the management console server (the TEZ), through the agent's control
// link, for the work order it should run. The locally built work order goes
// out as an adhoc_request; the server answers with its own work order of
// the same id. A server that cannot be reached in time never fails the
// operation: it runs on the local work order under a fresh ad-hoc id. A
// trigger asks the server to issue a work order itself and only reports
// how that went; nothing runs locally.
//
// Threads: runs on the caller's thread. The call-home's receive thread puts
// the answer into the reply queue by the request's message id; the caller
// waits on that queue for at most adhoc-timeoutsecs seconds.
#pragma once

#include "common/strings/ustring.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_queue.h"
#include "pnclient/workorder.h"

class client_config_flags;
class ctl_callhome;

class adhoc_man {
public:
    // ---- construction ----
    // flags is borrowed; send-adhoc-request and adhoc-timeoutsecs are read
    // from it. A null one is traced and means "do not ask the server".
    explicit adhoc_man(client_config_flags* flags);

    // ---- operations ----
    // The work order to run: the server's answer (a snapup or restore whose
    // wid, or else requestwid, is the local one), or the local work order
    // (its own wid when asking is switched off, a new "NAH-" wid when the
    // server could not be reached or stayed silent). Null when the answer
    // was wrong: a foreign work order, an error, a bare acknowledgement or
    // another kind.
    ctl_messagep request_workorder(workorderp wop, ctl_callhome& callhome);
    // 0 when the server took the trigger; 157 when its answer reported an
    // error or was of another kind; 158 when it could not be reached or gave
    // no answer in time.
    int trigger_workorder(workorderp wop, ctl_callhome& callhome, const ustring& policy_group);

private:
    adhoc_man(const adhoc_man&) = delete;
    adhoc_man& operator=(const adhoc_man&) = delete;

    // The reply queue of one request, named after the request's key.
    static ctl_queuep reply_queue(ctl_messagep& request);
    // A copy of the local work order as a message, passwords kept.
    static ctl_messagep local_message(const workorderp& wop);
    // Gives local a new ad-hoc wid; traced with who is doing it.
    static void reset_wid(const ctl_messagep& local, const char* who);
    int timeoutsecs() const;

    client_config_flags* flags;
};
