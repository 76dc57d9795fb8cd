/*
 * Starts rman as a child through pnspawn and keeps only the latest child in the_spawn, which wait
 * and the destructor act on. A check run gets pipes for its standard output and error, which are
 * read after the child ends and searched for RMAN's error marker. A real run returns as soon as
 * the child has started. get_browselist builds a header of display columns and adds one file
 * element per database, taken from the configured name or from the local Oracle data.
 */
#include "rman2/oraconnect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/containers/assoc.h"
#include "common/files/upath.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "pnclient/arglist.h"
#include "pnclient/pnspawn.h"
#include "pnclient/pnspawnpipe.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

// The marker searched for in the check run's output; its presence, not the child's exit status,
// decides whether the environment failure is reported.
const char error_stack[] = "ERROR MESSAGE";

// Marks the slot -1 after closing, so a later call or a later ownership check sees it as released.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The display columns of the browse list: order, title, the attribute of
// each file element that fills it.
const struct {
    const char* name;
    const char* xmltag;
} browse_columns[] = {{"Name", "name"}, {"Date", "date"}, {"Type", "type"}};

// Only the name varies; type, date text and the internal flag are the same for every database
// entry.
xml_messagep database_element(const ustring& name) {
    xml_messagep file(new xml_message(ustring("file")));
    file->enter(ustring("type"), ustring("db"));
    file->enter(ustring("name"), name);
    file->enter(ustring("date"), ustring("today"));
    file->enter(ustring("internal"), 0);
    return file;
}

}  // namespace

oraconnect::~oraconnect() { delete the_spawn; }

// Example: with phase2 false and check_rman_env false, the words are rman, log=<short path of
// rman_log1> and cmdfile=<short path of rman_cmd1>; with check_rman_env set, only rman and
// cmdfile=<short path of rman_quit>.
int oraconnect::run_rman_command(pnoracle_info& info, bool phase2, bool check_rman_env) {
    stringlist words;
    words.push_back(ustring("rman"));
    if (check_rman_env) {
        words.push_back(ustring("cmdfile=") + pnoracle_util::get_short_path(info.rman_quit));
    } else {
        const ustring& log = phase2 ? info.rman_log2 : info.rman_log1;
        const ustring& cmd = phase2 ? info.rman_cmd2 : info.rman_cmd1;
        words.push_back(ustring("log=") + pnoracle_util::get_short_path(log));
        words.push_back(ustring("cmdfile=") + pnoracle_util::get_short_path(cmd));
    }
    for (int i = 0; i < words.size(); ++i)
        Out->msg(output::SEV_DEBUG, "RMAN commandargs[%d]=%s", i, words[static_cast<size_t>(i)].tostr());
    Out->msg(output::SEV_INFO, "RMAN=%s", runflags.storageapp.tostr());

    std::vector<std::pair<ustring, ustring>> added;
    added.emplace_back(ustring("ORACLE_HOME"), runflags.orahome);
    // On a RAC cluster the target instance is used as the SID; otherwise the target server name
    // is.
    added.emplace_back(ustring("ORACLE_SID"), runflags.rac_cluster ? info.target_instance : info.target_server);
    if (!runflags.date_format.isempty()) added.emplace_back(ustring("NLS_DATE_FORMAT"), runflags.date_format);
    if (!runflags.lang_format.isempty()) added.emplace_back(ustring("NLS_LANG"), runflags.lang_format);
    // Oracle's lib directory goes ahead of the inherited value: orahome /u01/ora with an inherited
    // /usr/lib gives /u01/ora/lib:/usr/lib.
    const char* inherited = getenv("LD_LIBRARY_PATH");
    added.emplace_back(ustring("LD_LIBRARY_PATH"),
                       (runflags.orahome / ustring("lib")) + ":" + ustring(inherited != nullptr ? inherited : ""));
    // pnspawn adds these entries to the inherited environment and overwrites variables of the same
    // name (env_add_to_env_with_overwrite).
    assoc env;
    Out->msg(output::SEV_DEBUG, "rman environment variables:");
    for (const auto& e : added) {
        Out->msg(output::SEV_DEBUG, "    %s=%s", e.first.tostr(), e.second.tostr());
        env.enter(e.first, e.second);
    }

    // The test run's output comes back through pipes; a real run logs to
    // its "log=" file and shares the plug-in's standard output and error.
    unsigned long flags = pnspawn::flags_use_stdin | pnspawn::flags_autoclose_use_fds | pnspawn::flags_stdio_no_inherit;
    if (check_rman_env) flags |= pnspawn::flags_create_pipe_stdout | pnspawn::flags_create_pipe_stderr;
    // Only one child is tracked: the previous record is freed before the new one is made, so
    // wait() always refers to the latest start.
    delete the_spawn;
    the_spawn = new pnspawn(upath(runflags.storageapp, upath::kind_unix), arglist(words),
                            upath(runflags.vardir, upath::kind_unix), nullptr, flags);

    // When a run-as user is set, this phase's credential file is handed to that user before the
    // child starts; an empty name leaves ownership alone.
    const ustring user = pnoracle_util::change_spawnuser(the_spawn, runflags.storageapp_username);
    if (!user.isempty()) pnoracle_util::change_owner(phase2 ? info.rman_cred2 : info.rman_cred1, user);

    // The child's own standard input is /dev/null: the process's
    // descriptor 0 stays where it is.
    int fds[3] = {open("/dev/null", O_RDONLY | O_CLOEXEC), -1, -1};
    // If /dev/null cannot be opened, its errno becomes the result and no child is started.
    int result = fds[0] < 0 ? errno : 0;
    if (result == 0)
        result = the_spawn->spawn(env, pnspawn::env_add_to_env_with_overwrite, fds, pnspawn::priority::background,
                                  false);
    // Closes the /dev/null descriptor and logs the workorder id with the error text before
    // returning the code.
    if (result != 0) {
        close_fd(fds[0]);
        Out->msg(output::SEV_ERR, "Unable to execute rman for workorder:%s, spawn failed with %s",
                 info.wid.image(true).tostr(), platerror(platerror::use_given, result).description().tostr());
        return result;
    }
    // Only the check run blocks here until its output has been read; a real run is awaited later
    // through wait().
    if (check_rman_env) rman_environment_test_and_log(fds);
    return 0;
}

int oraconnect::wait(int& error_num, unsigned long timeout_ms) {
    if (the_spawn == nullptr) {
        error_num = 0;
        return -1;
    }
    return the_spawn->wait(error_num, timeout_ms);
}

void oraconnect::rman_environment_test_and_log(int* fds) {
    // The readers own the descriptors from here on and close them.
    pnspawnpipe* out = fds[1] >= 0 ? new pnspawnpipe(fds[1], ustring("stdout"), true, false) : nullptr;
    pnspawnpipe* err = fds[2] >= 0 ? new pnspawnpipe(fds[2], ustring("stderr"), true, false) : nullptr;
    // Cleared so the caller's array no longer names descriptors that the readers now own.
    fds[1] = fds[2] = -1;

    Out->msg(output::SEV_DEBUG, "oraconnect::rman_environment_test_and_log calling wait");
    int error_num = 0;
    // A nonzero wait result or error number is only logged; the output is read either way.
    const int waited = the_spawn->wait(error_num, 0);
    if (waited != 0 || error_num != 0)
        debug::msg("oraconnect::rman_environment_test_and_log back from wait error_num:%d wait_error:%d", error_num,
                   waited);
    ustring text;
    if (out != nullptr) {
        out->wait();
        debug::msg("oraconnect::rman_environment_test_and_log stdout_pipep back from wait.");
        out->data.getdata(text);
    }
    // Standard output is reported even when no pipe was made, so missing output gives the "Unable
    // to obtain" error; empty standard error is silent.
    report_test_output(text, true);
    if (err != nullptr) {
        err->wait();
        debug::msg("oraconnect::rman_environment_test_and_log stderr_pipep back from wait.");
        ustring errtext;
        err->data.getdata(errtext);
        report_test_output(errtext, false);
    }
    delete out;
    delete err;
}

void oraconnect::report_test_output(const ustring& text, bool is_stdout) {
    if (text.isempty()) {
        if (is_stdout) Out->msg(output::SEV_ERR, "Unable to obtain the RMAN log from the standard output.");
        return;
    }
    // Copied with its byte length, so the marker search covers the whole captured text.
    const std::string all(text.tostr(), static_cast<size_t>(text.bytelength()));
    if (all.find(error_stack) == std::string::npos) return;
    Out->msg(output::SEV_DEBUG, "oraconnect::rman_environment_test_and_log, Size of data = %d", text.bytelength());
    Out->msg(output::SEV_ERR, "Unable to start RMAN: check RMAN related environment parameters\n%s", text.tostr());
}

// Example: with si_dbname PROD, children holds the header and one file element named PROD, and 1
// is returned; otherwise there is one element per SID from get_oradata.
long oraconnect::get_browselist(xml_messagev& children) {
    children.clear();
    xml_messagep header(new xml_message(ustring("header")));
    int order = 0;
    for (const auto& c : browse_columns) {
        xml_messagep column(new xml_message(ustring("column")));
        // The pre-increment numbers the columns from 1: Name 1, Date 2, Type 3.
        column->enter(ustring("order"), ++order);
        column->enter(ustring("name"), ustring(c.name));
        column->enter(ustring("xmltag"), ustring(c.xmltag));
        column->enter(ustring("type"), ustring("string"));
        header->children.push_back(column);
    }
    // Counts the columns just added, so the value follows the table's length, currently 3.
    header->enter(ustring("numcolumns"), static_cast<int>(header->children.size()));
    children.push_back(header);

    if (!runflags.si_dbname.isempty()) {
        children.push_back(database_element(runflags.si_dbname));
        return 1;
    }
    stringlist homes, sids;
    pnoracle_util::get_oradata(homes, sids);
    long count = 0;
    for (int i = 0; i < sids.size(); ++i) {
        xml_messagep file = database_element(sids[static_cast<size_t>(i)]);
        Out->msg(output::SEV_INFO, "Adding to the browselist %s", file->simage(ustring("\n"), true).tostr());
        children.push_back(file);
        ++count;
    }
    Out->msg(output::SEV_INFO, "browse returning with %ld items", count);
    return count;
}
