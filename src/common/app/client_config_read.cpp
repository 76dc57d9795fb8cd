// Where the client options come from: the early command-line options, the
// install directories, the log file and the flag files.
#include <strings.h>

#include <cstdlib>

#include "common/app/client_config_flags.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/plenordebug.h"
#include "common/os/hostinfo.h"
#include "common/strings/encodings.h"
#include "common/time/datetime.h"

namespace {

// The text before the last "/"; empty when there is none.
ustring parentof(const ustring& path) {
    // Keeps the first `slash` bytes, so "/opt/x/bin/tool" gives "/opt/x/bin". A path whose only
    // slash is its first byte also gives an empty text.
    const int slash = path.rfind('/');
    return slash < 0 ? ustring() : ustring(path.tostr(), slash);
}

// The text after the last "/" (all of it when there is none).
ustring lastelement(const ustring& path) {
    // With no slash, slash is -1 (the case parentof tests), so +1 starts at byte 0 and the whole
    // path comes back.
    const int slash = path.rfind('/');
    return ustring(path.tostr() + slash + 1);
}

}  // namespace

// A given directory wins. Otherwise HOME is used, and a set-but-empty HOME counts as unset.
ustring client_config_flags::users_homedir(const ustring& dir) {
    if (!dir.isempty()) return dir;
    const char* home = getenv("HOME");
    return home != nullptr && *home != 0 ? ustring(home) : ustring();
}

// Returns true when any config file parsed or config files are ignored, and false for --version.
// The early options are parsed first because they decide whether files are read at all.
bool client_config_flags::read_config(uapp::toolnames t, int argc, const char* const* argv, bool dolog) {
    tool = t;
    for (const char* early : {"plenoronly", "uflagsdebug", "ignoreconfig", "version"})
        parse(argc, argv, ustring(early));
    // --version implies skipping every config file.
    if (version) ignoreconfig = true;
    parse(argc, argv, ustring("sysdir"));

    // Without an install layout, both directories hang off the home directory.
    const ustring home = users_homedir(ustring());
    bindir = home;
    vardir = home / ustring(".plenordata");

    // An installed program lies in <top>/bin*: its files are in <top>/var
    // and <top>/etc.
    const ustring path = hostinfo::QueryBinPath(progname);
    const ustring dir = parentof(path);
    const ustring top = parentof(dir);
    // Only the first three letters are compared, case-blind, so "bin", "BIN" and "bin64" all
    // qualify. For "/opt/p/bin64/pntar", top is "/opt/p", giving bindir "/opt/p/bin" and vardir
    // "/opt/p/var".
    if (!path.isempty() && strncasecmp(lastelement(dir).tostr(), "bin", 3) == 0) {
        bindir = top / ustring("bin");
        vardir = top / ustring("var");
        sysdir = top / ustring("etc");
    }
    // Parsed after the guess, so a command-line vardir overrides it.
    parse(argc, argv, ustring("vardir"));

    if (dolog) parse_logfile(argc, argv);
    // Recorded before the files are read, so a log file named only inside a file is opened at the
    // end.
    const bool nolog = logfilename.isempty();
    if (version) return false;

    debug::msg("Config: VARDIR=%s, HOMEDIR=%s\n", vardir.tostr(), home.tostr());
    if (ignoreconfig) {
        if (Out) Out->msg(output::SEV_INFO, "Ignoring config files");
        return true;
    }

    // The files are read in this order: shared plenor.cmd, ~/.plenor, <vardir>/<tool>.cmd, then
    // ~/.<tool>. The agent skips both home files.
    const bool agent = tool == uapp::tool_pnagent;
    const ustring toolname = uapp::image(tool);
    bool result = false;
    if (!vardir.isempty()) {
        // A bad line in the file the agent shares with every program is
        // counted, not fatal to the agent.
        const bool keep = exit_on_error;
        if (agent) exit_on_error = false;
        result = parsefile(vardir / ustring("plenor.cmd"));
        // Restored even when the parse failed, so later files keep the caller's error mode.
        exit_on_error = keep;
    }
    if (!agent && !home.isempty() && parsefile(home / ustring(".plenor"))) result = true;
    // Only a specific tool, beyond tool_all, has its own .cmd file.
    if (tool > uapp::tool_all && !vardir.isempty() && parsefile(vardir / (toolname + ".cmd"))) result = true;
    if (!agent && !home.isempty() && parsefile(home / (ustring(".") + toolname))) result = true;

    // Opens the log only if none was opened from the command line and a config file then supplied
    // a name.
    if (nolog && !logfilename.isempty() && Out) Out->enable_logfile(logfilename, false, false, false);
    return result;
}

bool client_config_flags::read_tool_config_only(uapp::toolnames t) {
    // Nothing to read counts as success: config files ignored, no specific tool, or no vardir.
    if (ignoreconfig || t == uapp::tool_none || t == uapp::tool_all || vardir.isempty()) return true;
    return parsefile(vardir / (uapp::image(t) + ".cmd"));
}

void client_config_flags::parse_logfile(int argc, const char* const* argv) {
    const ustring toolname = uapp::image(tool);
    // pntar applies a locale override first, before any log file name is formed.
    if (tool == uapp::tool_pntar) {
        parse(argc, argv, ustring("localeoverride"));
        if (isexplicit(ustring("localeoverride"))) encodings::set_env_locale_cs(envlangoverride);
    }
    parse(argc, argv, ustring("logfile"));
    bool generated = false;
    if (tool == uapp::tool_pntar && !isexplicit(ustring("logfile"))) {
        parse(argc, argv, ustring("create"));
        if (isexplicit(ustring("create"))) {
            ustring stamp;
            // ':', '-' and '/' are dropped and spaces become '_'. The name is
            // "<tool>-<stamp>-<thread>.log", with the thread padded to five digits, so thread 42
            // gives "00042".
            for (const char* c = datetime().image(false, false).tostr(); *c != 0; ++c) {
                if (*c == ':' || *c == '-' || *c == '/') continue;
                stamp += *c == ' ' ? '_' : *c;
            }
            logfilename = vardir / ustring::sprintf("%s-%s-%05d.log", toolname.tostr(), stamp.tostr(),
                                                    debug::currthread());
            generated = true;
        }
    }
    // --logfile given without a value falls back to <vardir>/<tool>.log.
    if (logfilename.isempty() && isexplicit(ustring("logfile")) && !toolname.isempty())
        logfilename = vardir / (toolname + ".log");
    plugin_update_logfilename();

    parse(argc, argv, ustring("logtimeformat"));
    parse(argc, argv, ustring("logtimezone"));
    if (Out) Out->set_logtimeopts(logtimeformat, logtimezone);
    if (DB) DB->set_logtimeopts(logtimeformat, logtimezone);

    if (!logfilename.isempty() && Out) {
        Out->enable_logfile(logfilename, !generated, generated, false);
        if (!generated) Out->msg(output::SEV_INFO, "Logging to %s", logfilename.tostr());
        // If the log could not be turned on, the name is cleared so later checks see no log.
        if (!Out->log_ison()) logfilename = ustring();
    }
}

void client_config_flags::logcommand() const {
    plenordebug::msg(ustring::sprintf("Run: %s", commandline().tostr()).tostr());
}
