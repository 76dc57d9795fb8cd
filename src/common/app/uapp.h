// The application frame: base class of every client program of the
// product, one object per process. The program's own class derives from
// uapp, supplies run(), is constructed with uapp(argc, argv) and then calls
// initialize(appname, version). Other code reaches the application only
// through uapp::app and the static members below.
//
// Start-up order (initialize_default): signals blocked for later threads;
// the application recorded, the random generator seeded, the fatal-signal
// handlers installed, stderr unbuffered, the memory mode read (MEMMAN,
// "--memman=", "--memmantrigger=") and the memory manager started; build
// facts; the TLS library; the trace log DB, then Out; the XML library.
// Shut-down (destructor): Out, the TLS and socket libraries, the XML
// library, then the members, the memory manager last (it ends DB).
//
// Threads: start-up and shut-down run on the main thread while no other
// thread exists; sleep and cancel may be called from any thread.
#pragma once

#include "common/app/buildinfo.h"
#include "common/app/runstage.h"
#include "common/log/output.h"
#include "common/memory/memman.h"
#include "common/threads/mtex.h"
#include "common/strings/ustring.h"

class uapp {
public:
    // ---- types ----
    // The tool identity of each program of the client family; it selects
    // the options a program accepts and names its flag files.
    enum toolnames : int {
        tool_none = 0,
        tool_all = 1,  // wildcard in tool lists: every tool
        tool_pntar = 2,
        tool_pnscan = 3,
        tool_pnmgr = 4,
        tool_pnmaint = 5,
        tool_client = 6,
        tool_dorn = 7,
        tool_pnagent = 8,
        tool_pnscc = 9,
        tool_pnrunner = 10,
        tool_pnsql = 11,
        tool_pnexchange = 12,
        tool_pnoracle = 13,
        tool_keltofs = 14,
        tool_pnndmp = 15,
        tool_glaszenfs = 16,
        tool_pnlotus = 17,
        tool_pnexchangedb = 18,
        tool_zzzctlpluginzzz = 19,
        tool_pnvss = 20,
        tool_pnvcbimage = 21,
        tool_pnmoss = 22,
        tool_pnexvss = 23,
        tool_pnsqlvss = 24,
        tool_pndb2 = 25,
        tool_pnvmwfile = 26,
        tool_pncheck = 27,
        tool_vsrmaint = 28,
        tool_pnmossvss = 29,
        tool_exchglr = 30,
        tool_mossglr = 31,
        tool_sybase = 32,
        tool_update = 33,
        tool_pndto = 34,
        tool_pnmsgprint = 35,
        tool_sap = 36,
        tool_backint = 37,
        tool_hypervvss = 38,
        tool_hypervglr = 39,
        tool_pnmapi = 40,
        tool_vdrconvey = 41,
        tool_winclusterfs = 42,
        tool_qscomm = 43,
        tool_qsrpncomm = 44,
        tool_replication = 45,
        tool_vmquick = 46,
        tool_vmwsetimage = 47,
        tool_winvmglr = 48,
        tool_vcsbundle = 49,
        tool_appgauge = 50,
        tool_migrate = 51,
        tool_cloud = 52,
        tool_ostackdisk = 53,
        tool_pnsqltlr = 54,
        tool_tier = 55,
        tool_pnmsappagent = 56,
    };

    // Marks that static initialisation has run: a program started without
    // its global constructors must not run.
    class global_initialization_check {
    public:
        global_initialization_check() : initialization_magic(magic) {}
        // True when the constructor has run; otherwise the lines saying so go
        // to Out, DB and stderr, and the result is false.
        bool check() const;

        static constexpr int magic = 0x12a5345a;
        int initialization_magic;
    };

    // ---- construction ----
    // tool_none, no command line, build version 0.
    uapp();
    // The form the plug-in uses; tool_none, build version 0.
    uapp(int argc, char** argv);
    uapp(toolnames tool, int appversion, int argc, char** argv);
    // These two run initialize(appname, appversion) themselves.
    uapp(const char* appname, int appversion, int argc, char** argv);
    uapp(const char* appname, int appversion);
    // The shut-down; clears uapp::app.
    virtual ~uapp();
    uapp(const uapp&) = delete;
    uapp& operator=(const uapp&) = delete;

    // ---- start-up ----
    // apptag becomes appname without directory and extension (null:
    // image(tool)), then initialize_default with the full name.
    void initialize(const char* appname, int appversion);
    // The whole start-up sequence, in order.
    void initialize_default(const char* appname, int appversion, bool blocksignalstothreads,
                            bool initializexmldoc);
    // The steps, callable one by one.
    void initsignalblocking();
    // init, then the memory manager with the mode, then the trigger.
    void initmemman(const char* appname);
    // Records the application, seeds rand, installs the fatal-signal
    // handlers, unbuffers stderr and reads the memory mode and trigger text.
    void init(int& memmode, ustring& trigger);
    // "class,t|f,count,value": arms the memory manager's trigger on that
    // class; other texts are reported on stderr. Empty: nothing.
    void set_memman_trigger(const ustring& trigger);
    void initbuilddata(const ustring& appname, int appversion);
    void initssl();
    // Creates DB and then Out for appname.
    void initlogging(const ustring& appname, bool threadprint, output::severitycode severity);
    // The XML library, started with the memory manager's tracking off.
    void initxmldoc();

    // ---- shut-down steps ----
    // Deletes Out; DB stays.
    void terminatelogging();
    void terminatessl();
    void terminatexmldoc();
    void terminateevp();

    // ---- the run ----
    // The program's work; returns the process exit code.
    virtual int run() = 0;
    // The run-stage object of the application; the base returns
    // uapp::simple_staging.
    virtual RunStage& staging_object();
    // run() guarded: an escaping exception gives 175 (unless run() had set a
    // code) and a log line, and is thrown on with rethrow_exception. 157
    // without running when 64-bit formatting is broken.
    int saferun(bool rethrow_exception);
    // Formats the text to DB (error) and Out (SEV_ERR); with neither, to
    // stderr and stdout.
    static void logexception(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // Whether 64-bit numbers survive printf/scanf and the string library's
    // own conversions (PNAPP_AVOID_64BIT_STDIO_CHECK and
    // PNAPP_AVOID_64BIT_USTRING_CHECK skip either half).
    bool check_64bit_formatting() const;
    // True when NOSIGHANDLERS, split at commas, names apptag (any case):
    // then only SIGQUIT is caught and a core dump is allowed at exit.
    bool iscoredumpallowed() const;
    static void binary() {}

    // ---- signals ----
    // Installs the fatal-signal handler for SIGQUIT and, unless core dumps
    // are allowed, for SIGILL, SIGFPE, SIGSEGV, SIGABRT, SIGXFSZ and SIGBUS.
    // The handler writes a stack dump and a backtrace; after SIGQUIT the
    // process goes on, after the others it ends with EXIT_FATALSIGNAL.
    static void catchfatal();
    // Unless core dumps are allowed: unblocks every signal of the calling
    // thread and installs the interrupt handler for SIGINT and SIGTERM
    // (cancel; a second one ends the run stage) and SIGUSR1 and SIGUSR2
    // (debug messages on and off). Returns whether it stepped back.
    static bool catchinterrupt();

    // ---- cancel ----
    // Waits ms milliseconds (0: without limit) or until the process is
    // cancelled; true when cancelled. Retry loops pause with it.
    static bool sleep(unsigned ms);
    // Starts the run stage's termination with the code, then wakes every
    // sleeper for good.
    static void cancel(int cancel_request_code);

    // ---- process-wide ----
    // The application; null before start-up and after destruction.
    static uapp* app;
    // Whether descriptor 3 was open when the process started.
    static bool fd3open;
    // Run stage used when there is no application or it keeps the default
    // staging_object().
    static RunStage simple_staging;
    // app->staging_object() when an application exists, else simple_staging.
    static RunStage* staging();
    static global_initialization_check global_init_check_obj;
    // Set by cancel, never reset.
    static uevent cancel_event;

    // ---- tool names ----
    // The program name of a tool; empty for tool_none, tool_all and values
    // outside the table.
    static ustring image(toolnames tool);
    // The tool whose program name equals the path's last element without
    // its extension, ignoring case; tool_none when no recognised name does
    // (a few programs have a name but are never identified by it).
    static toolnames tool_value(const ustring& path);

    // ---- fields ----
    const toolnames tool;
    int argc;
    char** argv;
    // Declared first of the objects: destroyed last, it ends DB.
    memman m;
    buildinfo builddata;
    // Program name without directory and extension (matched against
    // NOSIGHANDLERS).
    ustring apptag;
};
