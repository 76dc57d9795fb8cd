/*
 * Carries out uapp's start-up, shut-down, guarded run and cancel, and maps tool values to program
 * names and back. initialize derives apptag and calls initialize_default, which runs the steps in
 * a fixed order: signal blocking, the memory manager (whose init step also records the application
 * and reads the memory mode), build data, TLS, logging and XML. saferun wraps run() and turns an
 * escaping exception into an exit code kept in plenordebug::exitcode. cancel moves the current run
 * stage toward termination and sets cancel_event, which sleep waits on. The tool table is indexed
 * by toolnames, and a compile-time check keeps one row per enumerator.
 */
#include "common/app/uapp.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/log/debug.h"
#include "common/log/plenordebug.h"
#include "common/net/sock.h"
#include "common/strings/stringlist.h"
#include "common/threads/threadbase.h"
#include "common/time/timer.h"
#include "common/xml/xmldoc.h"

namespace {

// Rows whose recognised is false still give a name to image, but tool_value skips them.
struct toolrow {
    const char* name;
    bool recognised;  // whether tool_value answers this name
};

// Indexed by uapp::toolnames.
constexpr toolrow tooltable[] = {
    {"", false},           {"", false},          {"pntar", true},          {"pnscan", true},
    {"pnmgr", true},       {"pnmaint", true},    {"rawclient", true},      {"dorn", true},
    {"pnagent", true},     {"pnscc", true},      {"pnrunner", true},       {"pnsql", true},
    {"pnexchange", true},  {"pnoracle", true},   {"keltofs", true},        {"pnndmp", true},
    {"glaszenfs", true},   {"pnlotus", true},    {"pnexchangedb", true},   {"zzzctlpluginzzz", true},
    {"pnvss", true},       {"pnvcbimage", true}, {"pnmoss", true},         {"pnexvss", true},
    {"pnsqlvss", true},    {"pndb2", true},      {"pnvmwfile", true},      {"pncheck", true},
    {"vsrmaint", true},    {"pnmossvss", true},  {"pnexchglr", true},      {"pnmossglr", true},
    {"pnsybase", true},    {"pnupdate", true},   {"pndto", true},          {"pnmsgprint", false},
    {"pnsap", true},       {"backint", false},   {"pnhypervvss", true},    {"pnhypervglr", true},
    {"pnmapi", true},      {"vdrconvey", true},  {"pnwinclusterfs", false}, {"pnqscomm", true},
    {"qsrpncomm", true},   {"pnrepl", true},     {"vmquick", true},        {"vmwsetimage", true},
    {"pnwinvmglr", false}, {"vcsbundle", true},  {"appgauge", true},       {"pnmigrate", true},
    {"pncloud", true},     {"ostackdisk", true}, {"pnsqltlr", true},       {"pntier", true},
    {"pnmsappagent", true},
};
constexpr int ntools = sizeof(tooltable) / sizeof(tooltable[0]);
// A new enumerator past tool_pnmsappagent fails this check until a row is added for it.
static_assert(ntools == uapp::tool_pnmsappagent + 1, "one row per tool");

}  // namespace

uapp* uapp::app = nullptr;
bool uapp::fd3open = false;
RunStage uapp::simple_staging;
uapp::global_initialization_check uapp::global_init_check_obj;
uevent uapp::cancel_event(true, false);

namespace {

struct memmoderow {
    const char* word;
    int bits;
};
// init applies only the first row whose word matches, ignoring case; "STATSREPEAT" sets two bits
// at once.
constexpr memmoderow memmodes[] = {
    {"STATS", memman::mode_stats},
    {"CHECK", memman::mode_check},
    {"PAGE", memman::mode_page},
    {"PROT", memman::mode_prot},
    {"FIXED", memman::mode_fixed},
    {"STATSREPEAT", memman::mode_stats | memman::mode_statsrepeat},
};

bool startswith(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The trigger's class name must outlive every allocation it watches.
char* triggerclass = nullptr;

}  // namespace

// ---- construction ----------------------------------------------------------
uapp::uapp() : uapp(tool_none, 0, 0, nullptr) {}

uapp::uapp(int argc, char** argv) : uapp(tool_none, 0, argc, argv) {}

uapp::uapp(toolnames tool, int appversion, int argc, char** argv)
    : tool(tool), argc(argc), argv(argv), builddata(appversion) {}

// The delegated constructor leaves the tool as tool_none, so appname must be given for apptag to
// be non-empty.
uapp::uapp(const char* appname, int appversion, int argc, char** argv) : uapp(tool_none, appversion, argc, argv) {
    initialize(appname, appversion);
}

uapp::uapp(const char* appname, int appversion) : uapp(tool_none, appversion, 0, nullptr) {
    initialize(appname, appversion);
}

// Out goes first, then the socket and XML libraries; app is cleared only when it still points to
// this object.
uapp::~uapp() {
    terminatelogging();
    terminatessl();
    xmldoc::libterm();
    terminateevp();
    if (app == this) app = nullptr;
}

// ---- start-up ----------------------------------------------------------------
void uapp::initialize(const char* appname, int appversion) {
    // With a null appname, image(tool) is used, which is empty for tool_none. A name such as
    // "bin/pntar.exe" gives the apptag "pntar".
    const ustring name = appname != nullptr ? ustring(appname) : image(tool);
    apptag = name.stripdir().stripext();
    initialize_default(name.tostr(), appversion, true, true);
}

void uapp::initialize_default(const char* appname, int appversion, bool blocksignalstothreads,
                              bool initializexmldoc) {
    // When initialize_default is called directly, apptag falls back to appname exactly as given.
    if (apptag.isempty()) apptag = ustring(appname);
    if (blocksignalstothreads) initsignalblocking();
    initmemman(appname);
    initbuilddata(ustring(appname), appversion);
    initssl();
    initlogging(ustring(appname), true, output::SEV_WARN);
    if (initializexmldoc) initxmldoc();
}

void uapp::initsignalblocking() { threadbase::block_signals_to_threads(); }

void uapp::initmemman(const char* appname) {
    int mode = 0;
    ustring trigger;
    // init fills in the mode and the trigger text; the trigger is armed only after the manager has
    // been started with the mode.
    init(mode, trigger);
    m.initialize(mode, appname);
    set_memman_trigger(trigger);
}

void uapp::init(int& memmode, ustring& trigger) {
    // From here on, staging() asks this object rather than simple_staging.
    app = this;
    // F_GETFL returns -1 when descriptor 3 is not open.
    fd3open = fcntl(3, F_GETFL) != -1;

    const double now = timer::now();
    const long whole = static_cast<long>(now);
    // The seed mixes the pid, the whole seconds and the milliseconds; at now = 1000.25 these are
    // 1000 and 250.
    srand(static_cast<unsigned>(getpid() ^ whole ^ static_cast<long>((now - static_cast<double>(whole)) * 1000.0)));

    catchfatal();
    setvbuf(stderr, nullptr, _IONBF, 0);

    const char* env = getenv("MEMMAN");
    ustring mode = env != nullptr ? ustring(env) : ustring();
    // Arguments override the environment, and a later argument overrides an earlier one; 9 and 16
    // are the lengths of "--memman=" and "--memmantrigger=".
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        const char* a = argv[i];
        if (a == nullptr) continue;
        if (startswith(a, "--MEMMAN=") || startswith(a, "--memman=")) mode = ustring(a + 9);
        if (startswith(a, "--memmantrigger=")) trigger = ustring(a + 16);
    }

    // A word that matches no row, such as "FAST", leaves memmode at 0 after the message.
    memmode = 0;
    if (mode.isempty()) return;
    fprintf(stderr, "Found MEMMAN=%s\n", mode.tostr());
    for (const memmoderow& row : memmodes) {
        if (strcasecmp(mode.tostr(), row.word) == 0) {
            memmode |= row.bits;
            return;
        }
    }
    fprintf(stderr, "Bad memory mode: %s\n", mode.tostr());
}

void uapp::set_memman_trigger(const ustring& trigger) {
    if (trigger.isempty()) return;
    // "Foo,t,3,100" arms class Foo as a pool with count 3 and value 100. Any second item but "t"
    // or "T" means not a pool, and strtoul turns a non-number into 0.
    const stringlist items = trigger.rawsplit(ustring(","), false);
    if (items.size() != 4) {
        fprintf(stderr, "uapp::set_memman_trigger(trigger:'%s') not a valid trigger\n", trigger.tostr());
        return;
    }
    const bool ispool = strcasecmp(items[1].tostr(), "t") == 0;
    const size_t count = strtoul(items[2].tostr(), nullptr, 10);
    const size_t value = strtoul(items[3].tostr(), nullptr, 10);
    fprintf(stderr, "uapp::set_memman_trigger calling memman::set_trigger(%s, %d, %zu, %zu)\n", items[0].tostr(),
            ispool ? 1 : 0, count, value);
    // The previous copy is freed, and the new name is duplicated so that it outlives the ustring
    // list.
    free(triggerclass);
    triggerclass = strdup(items[0].tostr());
    memman::set_trigger(triggerclass, ispool, count, value);
}

void uapp::initbuilddata(const ustring& appname, int appversion) {
    builddata.setappname(appname);
    builddata.setversion(appversion);
}

void uapp::initssl() {
    // Error strings, algorithms, no configuration file; the TLS context
    // itself comes later from the socket library.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    BIO_sock_init();
}

void uapp::initlogging(const ustring& appname, bool threadprint, output::severitycode severity) {
    // DB comes before Out. coredumponexit reads apptag, so apptag has to be set before this runs.
    DB = new debug(appname, false, threadprint, true);
    DB->coredumponexit = iscoredumpallowed();
    Out = new output(appname);
    Out->setVerbosity(severity);
}

void uapp::initxmldoc() {
    // The XML library's own allocations are made with tracking off; afterwards tracking is set to
    // true whatever it was before.
    memman::enabled = false;
    xmldoc::libinit();
    memman::enabled = true;
}

// ---- shut-down -----------------------------------------------------------------
void uapp::terminatelogging() {
    // DB is not deleted here.
    delete Out;
    Out = nullptr;
}

// The TLS library frees its own tables at process exit; only the socket
// library has something to end.
void uapp::terminatessl() { sock::libterm(); }

void uapp::terminatexmldoc() { xmldoc::libterm(); }

void uapp::terminateevp() {}

// ---- the run -----------------------------------------------------------------
RunStage& uapp::staging_object() { return simple_staging; }

RunStage* uapp::staging() { return app != nullptr ? &app->staging_object() : &simple_staging; }

int uapp::saferun(bool rethrow_exception) {
    // Cleared first, so a code left from an earlier run is not returned.
    plenordebug::exitcode = EXIT_OK;
    // cancel starts the termination with EXIT_ABORT, and run() is still called afterwards.
    if (!global_init_check_obj.check()) cancel(EXIT_ABORT);
    if (!check_64bit_formatting()) return EXIT_MISC;
    try {
        plenordebug::exitcode = static_cast<exitcodes_t>(run());
    } catch (const std::exception& e) {
        // Only a code run() set before throwing is kept; the assignment from run() itself never
        // happened.
        if (plenordebug::exitcode == EXIT_OK) plenordebug::exitcode = EXIT_UNHANDLEDEXCEPTION;
        logexception("Unhandled Std Exception in %s", e.what());
        // A bare throw passes on the original exception object.
        if (rethrow_exception) throw;
    } catch (...) {
        if (plenordebug::exitcode == EXIT_OK) plenordebug::exitcode = EXIT_UNHANDLEDEXCEPTION;
        logexception("Unhandled Exception");
        if (rethrow_exception) throw;
    }
    return plenordebug::exitcode;
}

void uapp::logexception(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const ustring text = ustring::sprintfva(fmt, ap);
    va_end(ap);
    if (DB != nullptr) debug::error("%s", text.tostr());
    if (Out != nullptr) Out->msg(output::SEV_ERR, "%s", text.tostr());
    // The console copies are written only when neither log exists; each stream is written and
    // flushed separately.
    if (DB != nullptr || Out != nullptr) return;
    if (stderr != nullptr) {
        fprintf(stderr, "%s\n", text.tostr());
        fflush(stderr);
    }
    if (stdout != nullptr) {
        fprintf(stdout, "%s\n", text.tostr());
        fflush(stdout);
    }
}

bool uapp::check_64bit_formatting() const {
    // The value is above 2^32, so a conversion that truncates to 32 bits fails the round trips.
    const long number = 12345678901234L;
    bool ok = true;
    const char* skipstdio = getenv("PNAPP_AVOID_64BIT_STDIO_CHECK");
    // The check runs when the variable is unset or empty; any other value skips it.
    if (skipstdio == nullptr || *skipstdio == 0) {
        char buf[64];
        long back = 0;
        snprintf(buf, sizeof buf, "%ld", number);
        if (sscanf(buf, "%ld", &back) != 1 || back != number) ok = false;
        unsigned long hexback = 0;
        snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(number));
        if (sscanf(buf, "%lx", &hexback) != 1 || hexback != static_cast<unsigned long>(number)) ok = false;
    }
    const char* skipustring = getenv("PNAPP_AVOID_64BIT_USTRING_CHECK");
    if (skipustring == nullptr || *skipustring == 0) {
        // The string library's own base-10 and base-16 round trips.
        if (static_cast<long>(tostr(number, 10).toint64(10)) != number) ok = false;
        if (static_cast<long>(tostr(number, 16).toint64(16)) != number) ok = false;
    }
    // The failure is reported only once Out exists; the result is returned either way.
    if (!ok && Out != nullptr) Out->msg(output::SEV_ERR, "This environment is unable to format and/or parse 64-bit integers.");
    return ok;
}

bool uapp::iscoredumpallowed() const {
    const char* names = getenv("NOSIGHANDLERS");
    // NOSIGHANDLERS="pntar,PNSCAN" with the apptag "pnscan" gives true. An empty apptag never
    // matches.
    if (names == nullptr || *names == 0 || apptag.isempty()) return false;
    const stringlist items = ustring(names).split(',', true);
    for (int i = 0; i < items.size(); ++i) {
        if (strcasecmp(items[static_cast<size_t>(i)].tostr(), apptag.tostr()) == 0) return true;
    }
    return false;
}

bool uapp::global_initialization_check::check() const {
    // Static storage is zero before its constructor runs, so 0 differs from magic when global
    // constructors were skipped.
    if (initialization_magic == magic) return true;
    const char* lines[] = {"The global constructors of this application have not been called",
                           "This application cannot be run in this environment"};
    // Each line goes to stderr always, and also to Out and DB when they exist.
    for (const char* line : lines) {
        if (Out != nullptr) Out->msg(output::SEV_FATAL, "%s", line);
        if (DB != nullptr) debug::msg("%s", line);
        fprintf(stderr, "%s\n", line);
    }
    return false;
}

// ---- cancel ------------------------------------------------------------------
bool uapp::sleep(unsigned ms) { return cancel_event.wait_for_set(ms == 0 ? static_cast<unsigned long>(uevent::infinite_timeout) : ms); }

void uapp::cancel(int cancel_request_code) {
    // With the base staging, a cancel code moves to wrap-up and any other code moves to final.
    staging()->startTermination(static_cast<exitcodes_t>(cancel_request_code), ustring("uapp cancel"), false);
    cancel_event.set();
}

// ---- tool names --------------------------------------------------------------
ustring uapp::image(toolnames tool) {
    // 0 (tool_none), 1 (tool_all) and values at or past the table size give an empty name;
    // tool_pntar gives "pntar".
    if (tool < tool_pntar || tool >= ntools) return ustring();
    return ustring(tooltable[tool].name);
}

uapp::toolnames uapp::tool_value(const ustring& path) {
    // "bin/pnsql.exe" becomes "pnsql" and maps to tool_pnsql. "backint" gives tool_none even
    // though image(tool_backint) returns that name.
    const ustring name = path.stripdir().stripext();
    for (int t = tool_pntar; t < ntools; ++t) {
        if (tooltable[t].recognised && name == ustring(tooltable[t].name)) return static_cast<toolnames>(t);
    }
    return tool_none;
}
