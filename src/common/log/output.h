// User messages (Out): the one facility through which the system speaks to
// the user. Every message has a severity and an indentation level, is
// numbered from the message catalogue, passes or fails the threshold of its
// severity, and is written to the console (stdout or stderr), to the user
// log file behind a time stamp, counted, and optionally copied to a tee
// callback. One object exists per process, reached through the global Out.
//
// The log file (opening, banners, trailer with the counts, redirection of
// the trace log DB into it, rotation) lives in this class too; its members
// are in outputlog.cpp.
//
// Lines are assembled as data: the caller's format is applied to the
// caller's arguments first, and only then are the tool name, severity word,
// code, level marks and thread description put in front. The finished line
// is never used as a printf format.
//
// Threads: messages come from every thread. Thresholds, switches and the
// tool name are plain fields written during start-up and by option
// handlers. Counters are atomic. Console writes are serialised by `lock`,
// log-file work by `rotate_lock`, the tee by its own mutex; a message never
// holds two of them at once.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/containers/avltree.h"
#include "common/time/datetime.h"
#include "common/threads/mtex.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/time/timer.h"
#include "common/strings/ustring.h"

class output_xml;
class output_xmlp;
class xml_messagep;

class output {
public:
    // ---- types ----
    enum severitycode {
        SEV_FATAL = 0,
        SEV_ERR = 1,
        SEV_WARN = 2,
        SEV_INFO = 3,
        SEV_STD = 4,
        SEV_VERBOSE = 5,
        SEV_DEBUG = 6,
        SEV_STATS = 7,
    };
    static constexpr int numcodes = 8;
    // Header word per severity ("FATAL", "Error", ...; empty for the plain
    // severities) and whether the severity has a header line.
    static const char* const severity_header[numcodes];
    static const bool show_severity_header[numcodes];

    // Copy of every emitted line. The callback gets the finished line as
    // the single argument of the format "%s".
    typedef void (*tee_function)(void* priv, severitycode severity, int level, bool newline, const char* fmt,
                                 va_list ap);
    class tee_callback {
    public:
        tee_callback() : access_mutex(false) {}
        tee_callback(const tee_callback&) = delete;
        tee_callback& operator=(const tee_callback&) = delete;

        // Installs callback (null ends the copying); returns the previous
        // one and, when prev_priv is given, its private data.
        tee_function setup(tee_function callback, void* priv, void** prev_priv);
        // Calls the callback, if any, with one line at a time: a line that
        // another thread emits meanwhile waits for its turn; a line the
        // callback emits itself is not copied.
        void call(severitycode severity, int level, bool newline, const char* fmt, ...)
            __attribute__((format(printf, 5, 6)));

    private:
        mtex access_mutex;
        tee_function callback_p = nullptr;
        void* priv = nullptr;
    };

    // ---- construction ----
    // Thresholds 1 for FATAL to DEBUG, 0 for STATS; console and system-log
    // hook on; no log file; buffering on; rotation off.
    explicit output(ustring toolname);
    // The same, then the thresholds as by set().
    output(ustring toolname, int fatal, int error, int warn, int info, int std, int verbose, int debug);
    // Ends the redirection of DB and closes the log file with its trailer.
    virtual ~output();
    output(const output&) = delete;
    output& operator=(const output&) = delete;

    // ---- thresholds ----
    // A message of level L shows when L <= the entry of its severity; 0 = off.
    void set(int fatal, int error, int warn, int info, int std, int verbose, int debug);
    // Every severity up to and including `severity` at 1, the others 0; a
    // negative severity turns all off.
    void setVerbosity(int severity);
    void enable(severitycode severity, int level) { show[severity] = level; }
    void disable(severitycode severity) { show[severity] = 0; }
    bool is_enabled(severitycode severity, int level) const { return level <= show[severity]; }

    // ---- switches ----
    void set_toolname(ustring name);
    ustring get_toolname() const { return toolname; }
    void enable_stdout() { do_stdout = true; }
    void disable_stdout() { do_stdout = false; }
    void enable_print_thread_desc() { always_print_thread_desc = true; }
    void disable_print_thread_desc() { always_print_thread_desc = false; }
    bool is_thread_desc_enabled() const { return always_print_thread_desc; }
    void display_stderr_timestamp(bool on) { stderr_timestamp = on; }
    // With a log file open: switches it to unbuffered for good.
    void disable_buffering();

    // ---- messages (printf-style; the format may begin with "<code>" or
    // "{code}") ----
    void msg(severitycode severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void msgnn(severitycode severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void msg(severitycode severity, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void msgnn(severitycode severity, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    // As msg, written with the stream's own write (the XML build facts).
    void XmlMsg(severitycode severity, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // A FATAL line at level 0 (shown even when FATAL is off, no line feed
    // added), then ends the run stage with EXIT_ABORT. Returns.
    void Abort(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // ---- counts ----
    // Messages shown under the severity (the downgraded one for errors on
    // the downgrade list).
    int get_count(severitycode severity) const { return count[severity].value(); }
    // warnings = WARN + DB warnings; errors = FATAL + DB errors + ERR;
    // fatals = FATAL.
    void get_total_counts(int& warnings, int& errors, int& fatals) const;
    // Element "errorsummary" with warnings, errors, fatals and, when
    // exitcode >= 0, exitcode; children for per-code counts.
    xml_messagep get_errorsummary_xml(int exitcode) const;
    // When a log write failed: an error message naming the log, true.
    bool report_write_errors();

    tee_callback teeme;

    // ---- log file (outputlog.cpp) ----
    // Opens fname for appending (an empty name reopens the last path),
    // closing an open file first with its END trailer. fixdebug: DB writes
    // into the file; delete_on_close: a temporary file; short_header: no
    // trailer for the old file and no header for the new one.
    bool enable_logfile(ustring fname, bool fixdebug, bool delete_on_close, bool short_header);
    // Closes the log file; false when none is open.
    bool disable_logfile(bool short_trailer);
    // The open log file's stream; null when none is open.
    FILE* getlogfile() const { return logfile; }
    bool log_ison() const { return do_log; }
    void set_logtimeopts(utar_flags_enums::logformat_type format, utar_flags_enums::logzone_type zone);
    void set_logfilename(ustring name) { logfilename = name; }
    ustring get_logfilename() const { return logfilename; }
    // Writes the formatted text into the file as is (no code, no stamp).
    void logmsg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Rotation: the file moves to a numbered copy once it holds size_mb
    // MiB and at least interval has passed since the last rotation.
    void setup_rotation(int bucket_count, int size_mb, pnduration interval);
    // The path of copy number bucket: "x/name_3.log" for "x/name.log".
    ustring rotate_logfilepath(int bucket) const;
    // The first copy number 0..count-1 that does not exist, else the
    // oldest; -1 when rotation is off.
    int rotate_calculate_bucket() const;

    // Takes over an open stream and writes the header with banner word
    // `message`. REQUIRES: rotate_lock held.
    virtual bool internal_enable_logfile(const ustring& message, FILE* filep, bool fixdebug, bool delete_on_close,
                                         bool short_header);
    // Writes the trailer with word `message` (unless short_trailer); does
    // not close. False when no file is open. REQUIRES: rotate_lock held.
    virtual bool internal_disable_logfile(const ustring& message, bool short_trailer);
    // As internal_enable_logfile without a header.
    virtual bool internal_enable_logfile_with_shortheader(const ustring& message, FILE* filep, bool fixdebug,
                                                          bool delete_on_close);

    // ---- localisation records ----
    // The tool writes XML translation records when it is one of the listed
    // tools and QZT_LOG_L10N is "true" (any case).
    static bool enable_locxmls(const ustring& toolname);
    // Turn a format and its arguments into records (output_xml.cpp).
    void parsefmt(const ustring& msg, int msgid, va_list ap, output_xml& xmllogline,
                  std::vector<output_xmlp>& msg_list);
    void write_translation_xmls(output_xml& xmllogline, std::vector<output_xmlp>& msg_list);

    // ---- switches set directly by option handlers ----
    bool do_stdout = true;
    bool stderr_timestamp = false;

private:
    // One message: threshold, code, assembly, counting, destinations.
    void domsg(severitycode severity, int level, bool newline, const char* fmt, va_list ap, bool xml_string)
        __attribute__((format(printf, 5, 0)));
    // Formats fmt with ap into line behind its first n bytes, cut to the
    // buffer; returns the new length.
    static int vformat(char* line, int n, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
    void toconsole(severitycode severity, const char* line, bool xml_string);
    void tolog(severitycode severity, int level, int code, const ustring& text, va_list ap, const char* line);
    // A framing text (banner, trailer) into the file. REQUIRES: rotate_lock.
    void translate_and_log_fmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Moves the file to its next copy when it is due. REQUIRES: rotate_lock.
    void rotate_log_check();
    // The stamp in front of log lines.
    void logstamp(double now, char* buf, int max) const;
    void end_redirect();
    // Hooks of the XML log records, called under rotate_lock: the logheader
    // record that starts every file, the records in front of one message
    // line, and those of a framing text.
    void write_logheader_record();
    void write_line_records(int code, severitycode severity, ubigint64 ticks, int level, const ustring& text,
                            va_list ap);
    void write_framing_records(int code, const ustring& text, va_list ap);

    static void check_write_error(int result, bool& flag) {
        if (result < 0 && !flag) flag = true;
    }

    FILE* logfile = nullptr;
    int show[numcodes];
    safeint count[numcodes];
    bool do_syslog = true;
    bool do_log = false;
    bool delete_log = false;
    bool fixdebug_log = false;
    bool log_output_error = false;
    bool std_output_error = false;
    ustring logfilename;
    utar_flags_enums::logformat_type logtimeformat = utar_flags_enums::lf_default;
    utar_flags_enums::logzone_type logtimezone = utar_flags_enums::lz_default;
    bool do_locxmls = false;
    ustring toolname;
    mtex lock;
    bool always_print_thread_desc = false;
    bool buffering_enabled = true;
    char logbuffer[128];
    mtex rotate_lock;
    int rotate_bucket_count = 0;
    int rotate_size_mb = 0;
    pnduration rotate_interval;
    int rotate_next_bucket = 0;
    datetime rotate_last_datetime;
    intobjtree processed_msgids;

    PN_POOLED_ALLOC_TAG(output, "output")
};

// Severity names usable without the class prefix.
constexpr output::severitycode SEV_FATAL = output::SEV_FATAL;
constexpr output::severitycode SEV_ERR = output::SEV_ERR;
constexpr output::severitycode SEV_WARN = output::SEV_WARN;
constexpr output::severitycode SEV_INFO = output::SEV_INFO;
constexpr output::severitycode SEV_STD = output::SEV_STD;
constexpr output::severitycode SEV_VERBOSE = output::SEV_VERBOSE;
constexpr output::severitycode SEV_DEBUG = output::SEV_DEBUG;
constexpr output::severitycode SEV_STATS = output::SEV_STATS;

// The process's message output; null before start-up and after logging ends.
extern output* Out;
