#include "pnclient/ctl_listen.h"

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

bool listentracing() { return (debug::xflag[14] & 0x400) != 0; }

}  // namespace

ctl_listen::ctl_listen(ctl_table& table_, int listen_on_port, bool testmode_)
    : threadbase(ustring("ctl_listen")),
      table(table_),
      testmode(testmode_),
      port(listen_on_port),
      max_pending_conn(128),
      started(true, false),
      received_terminate(false) {}

ctl_listen::~ctl_listen() { mainsock.free(); }

bool ctl_listen::being_terminated() const {
    if (!uapp::staging()->canRun(RSTAGE_WRAPUP)) return true;
    return received_terminate.value();
}

void ctl_listen::terminate(bool exitwait) {
    if (listentracing()) debug::msg("  **************** ctl_listen::terminate  ****************** ");
    if (Out != nullptr) Out->msg(SEV_VERBOSE, "Terminating CTL listen thread");
    // The exchange lets one of two racing callers do the work.
    if (!received_terminate.value() && started.wait_for_set(1000) && !received_terminate.set(true)) {
        if (listentracing()) debug::msg("ctl_listen::terminate");
        if (listentracing()) debug::msg("Kicking listen thread");
        kick();
        if (listentracing()) debug::msg("Closing listen sock");
        if (!mainsock.isnull()) mainsock->close();
        kick();
        if (exitwait) {
            if (listentracing()) debug::msg("Waiting for listen thread");
            wait();
        }
    }
    if (listentracing()) debug::msg("done with ctl_listen wait");
}

bool ctl_listen::waitforstarted(int msec) { return started.wait_for_set(msec < 0 ? 0 : static_cast<unsigned long>(msec)); }

int ctl_listen::getport(int msec) { return waitforstarted(msec) ? port : -1; }

bool ctl_listen::isopen() const { return !mainsock.isnull() && !mainsock->isclosed(); }
