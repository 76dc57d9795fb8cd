// The debug trace log (DB): the developers' log of the whole system. It
// writes time-stamped lines that name the writing thread, the numbered
// information, warning and error lines with their catalogue codes, and the
// failed verifications; it keeps the thread registry, the downgrade list of
// error codes and the 32 trace words.
//
// The writing members are static so that call sites may use DB->msg(...)
// before the object exists and after it is gone: they look at DB themselves
// and, while it is null, write the bare text to standard error.
//
// Threads: any thread writes lines. Output to the destinations is
// serialised by a recursive mutex; the tee callback runs outside it under
// its own mutex. DB is read without a lock: it is set once at start-up and
// cleared once at the end.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <map>
#include <vector>

#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/threads/mtex.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/threads/threadvar.h"
#include "common/time/timer.h"
#include "common/strings/ustring.h"

class threadbase;
class terrormap;
class errorcountmaptype;
class xml_messagep;
class servlogfile;

class debug {
public:
    // ---- types ----
    // Line flags, passed to the line writer and to the tee callback.
    enum lineflags { lf_error = 1, lf_errorlog = 2, lf_stamped = 4, lf_memory = 8 };

    // The trace log's file: a stream it was given (not owned), or a file it
    // opened by name, which it keeps unbuffered and rolls at a size limit
    // into numbered copies ("<name>.001" newest).
    class logfile {
    public:
        // On a given stream (not null); never rolls.
        explicit logfile(FILE* stream);
        // Opens the file for appending; maxbytes 0 means no rolling.
        explicit logfile(const ustring& name, int maxbytes = 0, int maxfiles = 1);
        virtual ~logfile();
        logfile(const logfile&) = delete;
        logfile& operator=(const logfile&) = delete;

        // Writes one finished line. On an own file, a line of 4096 bytes or
        // more gets the overflow marker in front, and a line with inner
        // newlines is written as several lines, each with the first one's
        // time-and-thread prefix.
        void write(const char* text, size_t len);
        void fflush();
        // Opens the own file, or rolls it when a size limit is set. False
        // when the file cannot be opened.
        bool swap();

        const ustring filename;  // "unknown" for a given stream
        const bool redirected;   // the file is our own
        bool logisout = false;   // the stream is the log file of Out
        bool rollingenabled;
        safeint maxlogbytes;
        safeint maxlogfiles;
        FILE* f = nullptr;
        unsigned long nbytes = 0;

    private:
        void writeown(const char* text, size_t len);
        void put(const char* p, size_t n);
        // Moves the numbered copies one up, removes those at or past the
        // limit, and moves the current file to ".001" (read-only).
        void shiftfiles();

        PN_POOLED_ALLOC_TAG(logfile, "logfile")
    };

    // One line kept in memory; the list is newest first.
    struct memelem {
        ustring msg;
        memelem* link = nullptr;
    };

    typedef void (*tee_function)(void* priv, unsigned long flags, const char* format, va_list args);
    // Copy of every line to a callback. The callback receives the finished
    // line as the single argument of the format "%s".
    class tee_callback {
    public:
        tee_callback() : access_mutex(false) {}
        // Installs cb (null ends the copying); returns the previous callback
        // and, when prev_priv is given, its priv.
        tee_function setup(tee_function cb, void* priv, void** prev_priv);
        // Calls the callback, if any, with the line; a line written from
        // inside the callback is not copied again.
        void call(unsigned long flags, const char* line);

    private:
        mtex access_mutex;
        tee_function callback_p = nullptr;
        void* priv = nullptr;
    };

    // ---- construction ----
    // Builds the one trace log: trace words zeroed, the calling thread
    // registered under desc. debugfile has no effect.
    debug(const ustring& desc, bool debugfile, bool threadprint, bool messages_on);
    virtual ~debug();
    debug(const debug&) = delete;
    debug& operator=(const debug&) = delete;

    // ---- trace lines ----
    // Writes the line when DB is null, messages are on, or fmt begins with '|'.
    static void msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void vamsg(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
    // As msg, then a backtrace.
    static void bt_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // With messages on (or DB null): keeps the finished line (at most 4095
    // bytes) in memory instead of writing it.
    static void memmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    // Writes the kept lines, newest first, and empties the list.
    void memflush();
    // Writes "| %016lx" for each of at most 100 return addresses of the caller.
    static void printbacktrace(FILE* f);
    // Trace lines "| %016lx": crashpc first when given, then the return
    // addresses, then "dbval[%d]=%016lx %ld" for the thread's non-zero
    // debug values. Written even with messages off.
    static void dobacktrace(char* crashpc);

    // ---- destinations ----
    // A stream: lines go there instead of standard error. Null: back to
    // standard error.
    void redirect(FILE* stream);
    // Lines go to a file of our own by that name, rolled at maxlogbytes.
    void redirect(const ustring& filename);
    void setmaxlogbytes(int n);
    void setmaxlogfiles(int n);
    void setlogrolling(bool on);
    void setstreamflush(bool on) { flushstreams = on; }
    bool isredirected() const { return redirected; }

    // ---- line decoration ----
    void set_logtimeopts(utar_flags_enums::logformat_type format, utar_flags_enums::logzone_type zone);
    // "{P<tag>} " before the thread.
    void setnodetag(const ustring& tag);
    // "{<name>} " before the thread.
    void setnodename(const ustring& name);
    // The state text after the thread; the pointer must stay valid.
    void setthrstate(const char* state) { thrstate = state != nullptr ? state : ""; }
    const char* getthrstate() const { return thrstate; }

    // ---- threads ----
    // Registers the calling thread (thr itself) as "<parent>.<desc>".
    void definethread(threadbase* thr, const ustring& parent, const ustring& desc, bool quiet);
    // Ends the calling thread's registration; harmless without one.
    void finishthread(bool quiet);
    // The kernel thread id of the caller.
    static int currthread();

    // ---- numbered lines (written whatever messages_on says) ----
    // The code of a text: a leading "<n>" (or "{n}", interim) is cut off and
    // taken as the code; else the catalogue code of the whole text (also
    // tried without its newlines); else 0. *msgp gets the text to print.
    // 0 without DB.
    static int lookuperr(const char* m, const char** msgp, bool* interim);
    static void info(const char* m, ...) __attribute__((format(printf, 1, 2)));
    // The catalogue text of code as the format.
    static void info(int code, ...);
    // "<%04d> %s%s": code, kind word, text.
    static void infomessage(int code, const char* errorkind, const char* errmessage, ...)
        __attribute__((format(printf, 3, 4)));
    static void warn(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void warn(int code, ...);
    static void error(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void bt_error(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void bt_errorpc(char* crashpc, const char* m, ...) __attribute__((format(printf, 2, 3)));
    // Ends the process (status 1) when exitonfatal is set or DB is null.
    static void fatal(const char* m, ...) __attribute__((format(printf, 1, 2)));
    static void bt_fatal(const char* m, ...) __attribute__((format(printf, 1, 2)));
    // With a backtrace; ends the process (status 1, as a fatal error) when
    // exitoninternal is set or DB is null.
    static void internal(const char* m, ...) __attribute__((format(printf, 1, 2)));

    // ---- downgrade list: error codes written as warnings ----
    // Each entry must be decimal; others are reported and skipped.
    void enter_ignore_code(const stringlist& codes);
    // Appends only codes not yet listed; returns the entries appended.
    stringlist enter_ignerr_if_not_exist(const stringlist& codes);
    // Removes every occurrence of each code.
    void remove_ignerr_code(const stringlist& codes);
    bool find_ignerr_code(int& code) const;

    // ---- counts ----
    // Per-code counting with a repeat limit (0 = none).
    void set_trackerrorcount(bool trackerrors, int max_identical_msgs);
    // The code's new count; 0 while counting is off.
    int inc_errorcount(int code);
    int inc_warncount(int code);
    int number_of_errors(int code);
    // The counted codes joined by ", " in the count map's listing order,
    // each as "%d", or "%d(%d)" with its count when above 1 ("13, 40(3)").
    ustring error_counts_image();
    // The per-code error (or, with warnings, warning) counts as (code,
    // count) in the count map's listing order; empty while counting is off
    // or DB is null.
    static std::vector<std::pair<int, int>> code_counts(bool warnings);
    // Error and warning lines written by DB since it was built; 0 while DB
    // is null (lines written then are not counted).
    static int errors();
    static int warnings();
    int max_identical() const { return max_identical_msg; }
    void setexitonfatal(bool on) { exitonfatal = on; }
    void setexitoninternal(bool on) { exitoninternal = on; }

    // ---- verification ----
    // A failed condition writes "assert error (%s), %s line %d" as an
    // internal error with a backtrace and returns; only for a source file on
    // the exception list it writes "assert exception (...)" as an error and
    // throws server_exception with the listed code.
    static void verify(bool cond, const char* expr, const char* file, int line);
    // A failed condition writes the formatted text as an internal error.
    static void verify(bool cond, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The exception list, by file name without directory.
    bool addsrcfileexception(const ustring& filename, int err);
    bool delsrcfileexception(const ustring& filename);
    // The listed code, or MSG_ERR_NONE.
    int srcfileexceptionallowed(const ustring& filename);

    // ---- hooks ----
    // Hooks of a server-message sender that another program may supply; this
    // program has none, so they do nothing.
    void servlog(ustring kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void servlog(ustring kind, xml_messagep m1, xml_messagep m2, bool ack, bool endmsg);
    void dstservlog(ustring kind, xml_messagep m1, xml_messagep m2, bool ack, bool endmsg);
    void dosyslog(const ustring& text) { (void)text; }

    // ---- default log names (nothing here uses them) ----
    static const char defserverlogname[];  // "dorn.log"
    static const char deferrorlogname[];   // "err.log"
    static ustring serverlogname() { return ustring(defserverlogname); }
    static ustring errorlogname() { return ustring(deferrorlogname); }

    // ---- the catalogue arrays (see msgcatalog.h) ----
    static const char* const* const errorlist1;
    static const char* const* const errorlist2;

    // ---- test level (nothing here sets it) ----
    int testlevel() const { return dblevel; }
    void settestlevel(int level) { dblevel = level; }

    // ---- trace words ----
    // Words 0-31 ("x00" to "x31"); call sites test single bits. Zeroed when
    // the trace log is built.
    static int xflag[32];

    // ---- the error log: error lines also go to a rolling file ----
    // Replaces the error log by a servlogfile of that name (25 MiB, 1000
    // copies).
    void errorlog(const ustring& filename);
    // The line at the global offset start and the offset after it; without
    // an error log end = start and an empty text.
    void geterror(uint64_t start, uint64_t& end, ustring& msg);
    // The bytes ever written to the error log; all ones without one.
    uint64_t errloglength();

    // ---- statistics and test aids (debugstats.cpp) ----
    // A request to pause progress; nothing in this program makes one.
    class pause_t {
    public:
        enum { r_undefined = 0, r_disabled = 1, r_enabled = 2 };
        explicit pause_t(double max_pause);
        static double now();
        void request_enable();
        void request_disable();
        bool enabled() const { return state == r_enabled; }
        bool changed() const { return was_changed; }
        void reset_changed() { was_changed = false; }
        double max_seconds() const { return max_pause; }
        double lifetime() const { return now() - starttime; }
        bool expired() const { return max_pause > 0 && lifetime() > max_pause; }

        double max_pause;
        int state = r_undefined;
        bool was_changed = false;
        const double starttime;

        PN_POOLED_ALLOC_TAG(pause_t, "pause_t")
    };
    // The ranking of filelog's texts by score.
    class topfiletree;

    // Hash tracing, by the hash's fifth 32-bit word.
    static void trace(const hashcode& h);
    static void untrace(const hashcode& h);
    static bool traced(const hashcode& h);
    // Samples every hash whose fifth word lies below percent hundredths of
    // a percent of the word range; 0 and 10000 sample all.
    static void traceall(unsigned int percent);
    static void untraceall();

    // Traces the text and ranks it by score; the maxfiles highest stay.
    void filelog(double score, int maxfiles, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // The kept texts, highest score first, inside a "filestats" element.
    fileref get_topfiles(int maxfiles, int threshold);

    // Counters of mapped files.
    void openfile(int size);
    void closefile(int size);
    void filereport();

    bool check_pause_request();
    void delete_pause_request();

    // Test data: a buffer of 32-bit words all holding one random value, and
    // its hash; at most maxcount calls give one. With reuse every call
    // repeats the first one's words and hash. REQUIRES: maxsize >= 4
    // (otherwise false).
    bool randchunk(fileref& data, hashcode& hash, int maxcount, int minsize, int maxsize, bool reuse);
    // Narrows, by halving, the region in which two buffers differ; 1 with
    // lb and ub set, 0 for size 0, -1 for a size that cannot be searched.
    static int memdiffbounds(const char* buf1, const char* buf2, int size, int& lb, int& ub);
    // One binary record (time, pid, the eight values, the text, the
    // caller's return addresses) appended to "dbfile" in the current
    // directory.
    static void binmsg(const char* msg, int a0 = 0, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0,
                       int a6 = 0, int a7 = 0);

    static int topfiles_insertions;
    static int topfiles_candidates;
    static double topfiles_lowest;

    // ---- switches ----
    bool messages_on;
    bool threadprint;
    bool coredumponexit = false;

    tee_callback teeme;

    // The file-system classification's record of its mount-point decisions,
    // one line each; each scan of the mount table empties it.
    fileref mount_point_info;

protected:
    // Registers the calling thread with its own record.
    void enterthread(threadbase* thr, const ustring& altdesc, int defthrnum, bool quiet);
    // The catalogue text of a code.
    static const char* geterrmsg(int code);
    // Ends the process, with a core image when coredumponexit is set.
    void exitnow(int status);
    // exit(status) after flushing every stream.
    [[noreturn]] static void endprocess(int status);
    static void countwarning();
    // A value outside low..high: the error "<name> value = ... out of
    // range ..." and ok false.
    void rangecheck_error(bool& ok, const char* name, unsigned long value, unsigned long low, unsigned long high,
                          bool hex);
    bool rangecheck(bool& ok, const char* name, unsigned long value, unsigned long low, unsigned long high,
                    bool hex);

private:
    // Frees the ranking and the pause request (debugstats.cpp).
    void endstats();
    // Builds the wording -> code map from the catalogue.
    void errorinit();
    static void domsg(int flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    static void numbered(int flags, const char* text);
    // An information line: "<%04d> " and the expanded text.
    static void writeinfo(int code, const std::string& text);
    static void dowarning(int code, const char* text);
    static void doerror_low(bool bt, char* crashpc, const char* m, va_list ap, const char* kind)
        __attribute__((format(printf, 3, 0)));
    static void fatal_low(bool bt, const char* m, va_list ap) __attribute__((format(printf, 2, 0)));
    // Decorates a finished text and writes it to every destination.
    void writeline(int flags, const char* text);
    ustring threaddesc();

    int max_identical_msg = 0;
    std::vector<int> ignore_err_code;
    utar_flags_enums::logformat_type logtimeformat = utar_flags_enums::lf_default;
    utar_flags_enums::logzone_type logtimezone = utar_flags_enums::lz_default;
    bool track_errorcount = false;
    // Guards the two count maps' existence and makes each increment one
    // step; each map also has its own mutex.
    mtex countmutex;
    errorcountmaptype* errorcountmap = nullptr;
    errorcountmaptype* warncountmap = nullptr;
    threadvar thrvar;
    bool exitonfatal = false;
    bool exitoninternal = false;
    double timeadjust = 0;
    bool redirected = false;
    logfile* f = nullptr;
    ustring nodetag;
    recursive_mutex mut;  // serialises output to the destinations
    const char* thrstate = "";
    bool flushstreams = false;
    memelem* memlist = nullptr;
    int errorcount1 = 0;  // entries of each catalogue array
    int errorcount2 = 0;
    terrormap* errormap = nullptr;
    int dblevel = 0;
    int maxlogbytes = 26214400;
    int maxlogfiles = 100;
    safeint errcnt;   // error lines written, from 0
    safeint warncnt;  // warning lines written, from 0
    mtex srcfileexceptionmutex;
    std::map<ustring, int> srcfilesallowed;
    servlogfile* errlog = nullptr;
    // Statistics and test aids.
    bool hashinit = false;
    hashcode hashvalue;
    pause_t* pause_request = nullptr;
    mtex filemutex;
    mtex pausemutex;
    // Mapped-file counters, under filemutex; bytes in 64 bits, as a process
    // may map more than 2 GiB in all.
    long long curfilecount = 0, maxfilecount = 0, curbytecount = 0, maxbytecount = 0;
    int randcount = 0;
    mtex topfilesmutex;
    topfiletree* topfiles = nullptr;

    PN_HEAP_ALLOC_TAG(debug, "debug")
};

extern debug* DB;

// Verification of a condition with its text as written in the source.
#define PN_VERIFY(cond) debug::verify(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
