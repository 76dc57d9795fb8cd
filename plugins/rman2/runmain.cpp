// The process entry of pnoracle.
#include <cstdlib>

#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "common/net/sock.h"
#include "common/os/uwrapper.h"
#include "common/xml/xml_message.h"
#include "pnclient/agent_message.h"
#include "pnclient/obk_setting.h"
#include "pnclient/pnspawn.h"
#include "rman2/error_message.h"
#include "rman2/pnconnect.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_app.h"
#include "rman2/pnoracle_config_flags.h"

namespace {

// Test seam for the tests that run the program itself: PNORACLE_TEST_POLL_MS
// (1 to 1000) shortens the jobs' one-second polls of their channels and of
// RMAN, their pauses around the channels and the one-second polls for a
// tool's end (time limits still count whole seconds). Anything else keeps
// them.
void take_test_poll_wait() {
    const char* text = getenv("PNORACLE_TEST_POLL_MS");
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    const long ms = strtol(text, &end, 10);
    if (*end != '\0' || ms < 1 || ms > 1000) return;
    pnconnect::set_recv_wait_ms(static_cast<int>(ms));
    pnoracle_assist::set_pass_wait_ms(static_cast<unsigned int>(ms));
    pnspawn::set_wait_poll_ms(static_cast<unsigned int>(ms));
}

int mainapp(int argc, char** argv, char**) {
    const char* name = argv != nullptr && argv[0] != nullptr ? argv[0] : "pnoracle";
    pnoracle_app app(name, argc, argv);

    if (runflags.version) {
        if (runflags.format == ustring("xml")) {
            const xml_messagep facts = app.builddata.xmlmess();
            Out->XmlMsg(output::SEV_STD, "%s\n", facts->simage(ustring("\n"), false).tostr());
        } else {
            Out->msg(output::SEV_STD, "%s\n", app.builddata.info().tostr());
        }
        return 0;
    }

    runflags.logcommand();
    // A malformed key setting is refused at start-up rather than at the
    // first enciphered frame (each one names itself when loaded).
    const bool ctlkey = ctl_message_obk().bytes() != nullptr;
    const bool agentkey = agent_message_obk().bytes() != nullptr;
    if (!ctlkey || !agentkey) return EXIT_BAD_FLAGS;
    if (sock::libinit(runflags.encrypt, runflags.sysdir, runflags.encrypt_strength, false) != 0) {
        Out->msg(output::SEV_ERR, "Unable to initialize socket library");
        return EXIT_SSL_ERROR;
    }
    if (!runflags.vardir.isempty()) {
        if (uwrapper::uchdir(runflags.vardir) == 0)
            debug::msg("Changed current directory to %s", runflags.vardir.tostr());
        else
            debug::msg("Error changing current directory to %s", runflags.vardir.tostr());
    }

    take_test_poll_wait();
    debug::msg("pnoracle: calling pnoracle.run");
    const int rc = app.run();
    debug::msg("pnoracle: done %d", rc);
    debug::msg("pnoracle returning with exitcode %d", rc);
    return rc;
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    uwrapper::InitLocaleSettings(ustring());
    const int exitcode = guarded_mainapp(mainapp, argc, argv, envp);
    // The application and with it the log are closed by now.
    if (!runflags.taskid.isempty() && !runflags.logfilename.isempty() && !runflags.adhoclogfile.isempty())
        pnoracle_app::rename_adhoc_log(runflags.logfilename, runflags.adhoclogfile);
    return exitcode;
}
