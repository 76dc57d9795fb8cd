/*
 * Implements the pnoracle application's start-up and its four run modes. The constructor sets up
 * the frame, output and options. run() fills missing defaults, logs the settings and hands control
 * to the one mode select_mode picks. The control-interface mode builds the control table,
 * supervisor and call-home, then waits for the supervisor. The ad-hoc mode hands the run to
 * cli_man, while browse and the log test only print. Alongside these sit helpers that mask secret
 * option values in the argument dump and that rename an ad-hoc log while rewriting the first line
 * naming it.
 */
#include "rman2/pnoracle_app.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/app/baseflag.h"
#include "common/log/exitcodes.h"
#include "common/log/output.h"
#include "common/net/netsys.h"
#include "common/os/uwrapper.h"
#include "common/xml/xml_message.h"
#include "pnclient/cli_man.h"
#include "pnclient/ctl_callhome.h"
#include "pnclient/ctl_table.h"
#include "rman2/oraconnect.h"
#include "rman2/pnoracle_ctl_sup.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

// Passed to initialize() by the constructor.
constexpr int app_version = 2;
// Replaces everything after the '=' of a secret option in the argument dump.
const char masked_value[] = "*****";

}  // namespace

// The command-line mode runs its operation through this program's own
// supervisor.
template <>
struct cli_supervisor<pnoracle_config_flags> {
    // Forwards unchanged, with the caller's table, to pnoracle_ctl_sup.
    static ctl_supp create_and_start_sup(const pidtype& pid, const widtype& wid, const pnoracle_config_flags& flags,
                                         ctl_table& table) {
        return pnoracle_ctl_sup::create_and_start_sup(pid, wid, flags, table);
    }
};

// Output is enabled at SEV_INFO before the argument dump so those lines appear, then lowered to
// SEV_STD; the options are parsed last.
pnoracle_app::pnoracle_app(const char* appname, int argc, char** argv) : uapp(argc, argv) {
    initialize(appname, app_version);
    runflags.appname = ustring(appname);
    Out->enable(output::SEV_INFO, 1);
    if (runflags.debuginfo) {
        Out->msg(output::SEV_INFO, "pnoracle_app::pnoracle_app");
        print_arguments();
    }
    Out->setVerbosity(output::SEV_STD);
    Out->set_toolname(ustring("pnoracle"));
    runflags.setupflags(tool_pnoracle, argc, argv);
}

pnoracle_app::~pnoracle_app() {
    if (Out) Out->msg(output::SEV_DEBUG, "pnoracle_app::~pnoracle_app");
}

void pnoracle_app::terminate() {
    Out->msg(output::SEV_DEBUG, "pnoracle_app::terminate");
    parent_exit_wait = true;
}

// Each test wins over all later ones: for example, browse given together with a task id yields
// mode_browse, and a control interface outranks both.
pnoracle_app::runmode pnoracle_app::select_mode(const pnoracle_config_flags& flags) {
    // The log test wins even over a control interface.
    if (!flags.test_read_rman_log.isempty()) return mode_rman_log_test;
    if (!flags.ctlinterface.isempty()) return mode_ctlinterface;
    if (flags.browse) return mode_browse;
    if (!flags.taskid.isempty()) return mode_adhoc;
    return mode_none;
}

ustring pnoracle_app::masked_argument(const char* word) {
    if (word == nullptr) return ustring();
    const char* eq = strchr(word, '=');
    // Words that do not start with '-' or that hold no '=' pass unchanged, for example "-v" or a
    // bare file name.
    if (word[0] != '-' || eq == nullptr) return ustring(word);
    const char* name = word;
    while (*name == '-') ++name;
    // A tool list "[pnoracle]" in front of the name.
    const char* close = strchr(name, ']');
    if (*name == '[' && close != nullptr && close < eq) name = close + 1;
    // An option-set suffix ":N" after it.
    const char* colon = strchr(name, ':');
    // Trace for "--[pnoracle]password:2=abc": the dashes are skipped, "[pnoracle]" is skipped
    // because its ']' lies before '=', and ":2" is cut, leaving the bare name "password".
    const char* end = colon != nullptr && colon < eq ? colon : eq;
    const ustring bare(name, static_cast<int>(end - name));

    bool secret = hiddenstringflag::is_password(bare);
    int matches = 0;
    // Only an unambiguous lookup (exactly one match) is consulted, so an abbreviation that fits
    // two options adds nothing beyond is_password.
    const baseflagp option = runflags.table.lookup(bare, matches);
    if (matches == 1 && (option->forceimage() || option->name.equal(ustring("sessionticket")))) secret = true;
    if (!secret) return ustring(word);
    // Keeps the word through its '=' and appends the mask, so the secret example becomes
    // "--[pnoracle]password:2=*****" when that name counts as secret.
    return ustring(word, static_cast<int>(eq + 1 - word)) + ustring(masked_value);
}

void pnoracle_app::print_arguments() const {
    Out->msg(output::SEV_INFO, "argc = %d", argc);
    for (int i = 0; i < argc && argv != nullptr; ++i)
        Out->msg(output::SEV_INFO, "argv[%d]=%s", i, masked_argument(argv[i]).tostr());
}

void pnoracle_app::set_runtime_defaults() {
    // Each default applies only when the option was left empty; storageapp becomes
    // orahome/bin/rman, and mml_dir becomes lib beside bindir's get_dotdot.
    if (runflags.hostname.isempty()) runflags.hostname = netsys::getcurrhostname();
    if (runflags.storageapp.isempty())
        runflags.storageapp = runflags.orahome / ustring("bin") / ustring("rman");
    if (runflags.mml_dir.isempty()) runflags.mml_dir = runflags.bindir.get_dotdot() / ustring("lib");
}

int pnoracle_app::run() {
    set_runtime_defaults();
    const pnoracle_config_flags& f = runflags;
    Out->msg(output::SEV_VERBOSE, "appname:'%s'", f.appname.tostr());
    Out->msg(output::SEV_VERBOSE, "bindir:'%s'", f.bindir.tostr());
    Out->msg(output::SEV_VERBOSE, "vardir:'%s'", f.vardir.tostr());
    Out->msg(output::SEV_VERBOSE, "sysdir:'%s'", f.sysdir.tostr());
    Out->msg(output::SEV_VERBOSE, "hostname:'%s'", f.hostname.tostr());
    Out->msg(output::SEV_VERBOSE, "orahome: '%s'", f.orahome.tostr());
    Out->msg(output::SEV_VERBOSE, "storageapp: '%s'", f.storageapp.tostr());
    Out->msg(output::SEV_VERBOSE, "mml_dir:'%s'", f.mml_dir.tostr());
    Out->msg(output::SEV_VERBOSE, "taskid:'%s'", f.taskid.tostr());
    Out->msg(output::SEV_VERBOSE, "netbind: '%s'", f.netbind.tostr());
    Out->msg(output::SEV_VERBOSE, "adhoc-timeoutsecs:'%d'", f.adhoc_timeoutsecs);
    Out->msg(output::SEV_VERBOSE, "rman_command_id: '%s'", f.rman_command_id.tostr());
    Out->msg(output::SEV_VERBOSE, "oracle_home: '%s'", f.oracle_home.tostr());
    Out->msg(output::SEV_VERBOSE, "storageapp_username: '%s'", f.storageapp_username.tostr());
    if (f.debuginfo) print_arguments();

    const runmode mode = select_mode(f);
    // The log test returns before the client id is logged and before the switch runs.
    if (mode == mode_rman_log_test) return run_rman_log_test();

    Out->msg(output::SEV_VERBOSE, "cid:%s", f.clientid.tostr());
    // Stays EXIT_MISC unless a mode sets it; mode_none gives EXIT_BAD_FLAGS.
    int exitcode = EXIT_MISC;
    switch (mode) {
        case mode_ctlinterface:
            exitcode = run_ctlinterface();
            break;
        case mode_browse:
            exitcode = run_browse();
            break;
        case mode_adhoc:
            exitcode = run_adhoc();
            break;
        case mode_rman_log_test:  // ended above
            break;
        case mode_none:
            Out->msg(output::SEV_ERR, "Oracle plugin must be started with ctl interface specification");
            exitcode = EXIT_BAD_FLAGS;
            break;
    }
    Out->msg(output::SEV_DEBUG, "pnoracle_app::run() returning %d", exitcode);
    return exitcode;
}

int pnoracle_app::run_ctlinterface() {
    int exitcode = EXIT_MISC;
    // Torn down in reverse order: call-home, state, supervisor, ids, and
    // last the table, which stops the listener and releases the
    // supervisor and with it the assist.
    ctl_table table;
    const pidtype pid(pidtype::my_os, pidtype::oracle_rman);
    const widtype wid(runflags.ctlinterface);
    ctl_supp supp = pnoracle_ctl_sup::create_and_start_sup(pid, wid, runflags, table);
    const IPADDR agent(IPADDR::localhost.addr, static_cast<unsigned>(runflags.ctlcallport));
    const cidtype cid(runflags.clientid);
    // The call-home shares the supervisor's queues: what the agent sends
    // lands in the supervisor's receive queue, and what the supervisor
    // posts to its send queue goes to the agent.
    ctl_statep state(new ctl_state(cid, pid, wid, ustring(""), 0, table.get_sup_sendq(), table.get_sup_recvq()));
    ctl_callhomep callhome(new ctl_callhome(table, state, agent, runflags.ctlinterface, false));
    // With a null supervisor there is nothing to wait on, and the exit code stays EXIT_MISC.
    if (!supp.isnull()) {
        Out->msg(output::SEV_DEBUG, "waiting on sup object");
        supp->wait();
        exitcode = supp->get_osprocess_exitcode();
    } else {
        Out->msg(output::SEV_DEBUG, "empty sup object!");
    }
    // The call-home is terminated before the explicit frees; the table goes last, at scope end.
    callhome->terminate(true, false);
    Out->msg(output::SEV_DEBUG, "back from callhome object terminate");
    callhome.free();
    state.free();
    supp.free();
    return exitcode;
}

// Always EXIT_OK; the SCN is only printed.
int pnoracle_app::run_rman_log_test() {
    const ustring& file = runflags.test_read_rman_log;
    Out->msg(output::SEV_INFO, "Testing log file read log filename=%s", file.tostr());
    const ustring scn = pnoracle_util::get_max_scn_from_rman_log(file, false);
    Out->msg(output::SEV_INFO, "max_scn = %s", scn.tostr());
    return EXIT_OK;
}

int pnoracle_app::run_browse() {
    Out->msg(output::SEV_INFO, "Browsing started ...");
    xml_messagev list;
    oraconnect connection;
    connection.get_browselist(list);
    // Every element, the header first: the count that get_browselist
    // returns leaves the header out.
    for (size_t i = 0; i < list.size(); ++i)
        Out->msg(output::SEV_INFO, "Browse entry[%d]: %s", static_cast<int>(i),
                 list[i]->simage(ustring("\n"), true).tostr());
    return EXIT_OK;
}

int pnoracle_app::run_adhoc() {
    // The agent's own port is needed where the RAC set-up runs the request
    // through the agent.
    if (runflags.rac_cluster || !runflags.si_dbname.isempty()) runflags.read_agent_callport();
    Out->msg(output::SEV_INFO, "adhoc_request use ctlcallport[%d]", runflags.ctlcallport);
    // Must be set before cli_man is constructed, since cli_man receives runflags.
    runflags.send_adhoc_req = true;
    int exitcode = EXIT_MISC;
    {
        cli_man cli(&runflags, tool_pnoracle, pidtype::oracle_rman, pidtype::my_os, widtype::createTqCodWid(), true,
                    false);
        exitcode = cli.run();
        Out->msg(output::SEV_INFO, "adhoc_request cli.run return code[%d]", exitcode);
    }
    return exitcode;
}

bool pnoracle_app::rename_adhoc_log(const ustring& logfile, const ustring& newname) {
    // This rename failing is the only false result; every later failure returns true and leaves
    // the renamed log as it was.
    if (uwrapper::urename(logfile, newname) != 0) return false;
    const std::string oldtext(logfile.tostr(), static_cast<size_t>(logfile.bytelength()));
    const std::string newtext(newname.tostr(), static_cast<size_t>(newname.bytelength()));
    std::ifstream in(newname.tostr(), std::ios::binary);
    if (!in) return true;
    // Whole lines: the old name is found however long its line is.
    std::string before;
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // getline sets eof when the last line has no '\n', so a newline is put back only where the
        // file had one, keeping the bytes exact.
        const bool ended = !in.eof();
        if (line.find(oldtext) != std::string::npos) {
            // Each search resumes after the inserted text, so a new name containing the old one is
            // not replaced again: old "a.log", new "a.log.1", match at 0, next search from 7.
            for (size_t at = line.find(oldtext); at != std::string::npos; at = line.find(oldtext, at + newtext.size()))
                line.replace(at, oldtext.size(), newtext);
            before += line;
            if (ended) before += '\n';
            found = true;
            break;
        }
        before += line;
        if (ended) before += '\n';
    }
    if (!found) return true;
    // Everything after the first matching line is read raw and copied unchanged.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();

    struct stat st;
    // The log's mode is taken here and copied onto the temporary file by fchmod.
    if (::stat(newname.tostr(), &st) != 0) return true;
    // Beside the log, created exclusively: the directory may be shared.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const ustring tmp = newname + ustring::sprintf(".%d.%d.tmp", static_cast<int>(getpid()), attempt);
        const int fd = ::open(tmp.tostr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return true;
        }
        const std::string all = before + rest;
        size_t done = 0;
        bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
        // Partial writes continue from where they stopped and EINTR retries; a zero or failed
        // write ends the loop with ok false.
        while (ok && done < all.size()) {
            const ssize_t n = ::write(fd, all.data() + done, all.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        ok = ::close(fd) == 0 && ok;
        // On any failure the temporary file is removed and the renamed log is kept; on success
        // rename replaces the log in one step.
        if (!ok || ::rename(tmp.tostr(), newname.tostr()) != 0) ::unlink(tmp.tostr());
        return true;
    }
    return true;
}
