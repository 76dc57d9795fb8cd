/*
 * Turns each printf-style message into one finished line and sends it to the console, the log
 * file, the tee callback and, for errors, the system log. A message passes its severity threshold
 * in `msg`, `msgnn`, `XmlMsg` or `Abort`, then `domsg` strips the leading catalogue code, counts
 * it per code through DB and may downgrade or suppress it. It then builds the prefix with
 * `append`, formats the caller's text with `vformat` into a fixed buffer and hands the result to
 * `toconsole`, `tolog` and `teeme`. The per-severity counters filled along the way feed
 * `get_total_counts` and the XML error summary.
 */
#include "common/log/output.h"

#include <cstring>
#include <string>

#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/app/runstage.h"
#include "common/threads/threadvar.h"
#include "common/app/uapp.h"
#include "common/os/uwrapper.h"
#include "common/xml/xml_message.h"

// Stays null until start-up assigns the process's output object.
output* Out = nullptr;

// Both tables are indexed by severitycode; STD, VERBOSE and DEBUG have no header word and take the
// other branches of domsg.
const char* const output::severity_header[output::numcodes] = {"FATAL", "Error", "Warning", "Info",
                                                                "",      "",      "",        "Stats"};
const bool output::show_severity_header[output::numcodes] = {true, true, true, true, false, false, false, true};

namespace {

// Size of the line buffer; a line is cut to linemax bytes before its line
// feed.
constexpr int linebuf = 4096;
// Keeps two bytes spare so a cut line still has room for a line feed and its terminating NUL: 4094
// bytes of text, '\n' at index 4094, NUL at 4095.
constexpr int linemax = linebuf - 2;

// The tools whose logs can carry translation records.
const char* const locxml_tools[] = {"pnagent",  "pnexchangedb", "pnexchange", "pnlotus", "pnmoss",     "pnndmp",
                                    "pnoracle", "pnrunner",     "pnsql",      "pntar",   "pnvcbimage", "pnvss",
                                    "glaszenfs", "pnexvss",     "pnsqlvss",   "rawclient", "pndb2",    "pnvmwfile"};

// Guards every `show` and `count` index, since a severity can arrive as any int.
bool validseverity(int severity) { return severity >= 0 && severity < output::numcodes; }

// "%.999s" marks a nested message text and "%.888s" a date-time for the
// translation records; both print as plain strings.
ustring replace_plenor_fmt_spec(const char* text) {
    ustring s(text);
    // A "%.999s" precision would cut a nested text at 999 characters; plain "%s" prints it whole.
    // The strstr check skips the copy-and-replace when the marker is absent.
    if (strstr(text, "%.999s") != nullptr) s = s.replace(ustring("%.999s"), ustring("%s"));
    if (strstr(text, "%.888s") != nullptr) s = s.replace(ustring("%.888s"), ustring("%s"));
    return s;
}

// Appends text to buf (holding n bytes) within linebuf - 1 bytes; returns
// the new length.
int append(char* buf, int n, const char* text) {
    // With n = 4090, room is 5: at most 5 bytes are copied and the NUL lands at index 4095, the
    // last byte of the buffer.
    const int room = linebuf - 1 - n;
    if (room <= 0) return n;
    const int len = static_cast<int>(strnlen(text, static_cast<size_t>(room)));
    memcpy(buf + n, text, static_cast<size_t>(len));
    buf[n + len] = 0;
    return n + len;
}

}  // namespace

// ------------------------------------------------------------- tee callback

output::tee_function output::tee_callback::setup(tee_function callback, void* p, void** prev_priv) {
    // Holding the mutex keeps the returned previous callback and its private data a matching pair.
    condscope guard(access_mutex, true);
    tee_function prev = callback_p;
    if (prev_priv != nullptr) *prev_priv = priv;
    // The release store pairs with the acquire load in call, so an unlocked reader never sees a
    // cleared callback as set.
    __atomic_store_n(&callback_p, callback, __ATOMIC_RELEASE);
    priv = p;
    return prev;
}

void output::tee_callback::call(severitycode severity, int level, bool newline, const char* fmt, ...) {
    if (__atomic_load_n(&callback_p, __ATOMIC_ACQUIRE) == nullptr) return;
    // The callback's own lines are not copied again. (Unhooking it while it
    // ran did that too, but lost every line another thread wrote meanwhile;
    // such a line now waits for its turn.)
    static thread_local bool calling = false;
    // Returning here also keeps a message emitted from inside the callback from trying to take
    // access_mutex again on the same thread.
    if (calling) return;
    condscope guard(access_mutex, true);
    // Read again under the mutex, because setup may have cleared the callback between the unlocked
    // check and taking the lock.
    tee_function cb = callback_p;
    if (cb == nullptr) return;
    calling = true;
    va_list ap;
    va_start(ap, fmt);
    cb(priv, severity, level, newline, fmt, ap);
    va_end(ap);
    calling = false;
}

// ------------------------------------------------------------- construction

output::output(ustring name)
    : lock(false), rotate_lock(false), rotate_interval(1, 0, 0, 0), rotate_last_datetime(~0UL, false) {
    for (int i = 0; i < numcodes; ++i) {
        // STATS starts off; the other severities show level-1 messages.
        show[i] = i == SEV_STATS ? 0 : 1;
        count[i] = 0;
    }
    memset(logbuffer, 0, sizeof logbuffer);
    set_toolname(name);
}

output::output(ustring name, int fatal, int error, int warn, int info, int std, int verbose, int debug)
    : output(name) {
    set(fatal, error, warn, info, std, verbose, debug);
}

output::~output() {
    end_redirect();
    // Ended already: closing must not end it a second time.
    fixdebug_log = false;
    // False asks for the full trailer rather than the short one.
    disable_logfile(false);
}

// --------------------------------------------------------------- thresholds

void output::set(int fatal, int error, int warn, int info, int std, int verbose, int debug) {
    show[SEV_FATAL] = fatal;
    show[SEV_ERR] = error;
    show[SEV_WARN] = warn;
    show[SEV_INFO] = info;
    show[SEV_STD] = std;
    show[SEV_VERBOSE] = verbose;
    show[SEV_DEBUG] = debug;
    // STATS is always turned off here, whatever the other arguments are.
    show[SEV_STATS] = 0;
}

void output::setVerbosity(int severity) {
    // For example, severity 3 turns on FATAL through INFO and turns off STD and everything after
    // it.
    for (int i = 0; i < numcodes; ++i) show[i] = i <= severity ? 1 : 0;
}

// ----------------------------------------------------------------- switches

bool output::enable_locxmls(const ustring& name) {
    for (const char* tool : locxml_tools)
        if (name == ustring(tool)) return true;
    return false;
}

void output::set_toolname(ustring name) {
    toolname = name;
    // Both conditions are needed: the tool name must match one of the listed tools exactly, and
    // the environment variable must compare equal to "true".
    do_locxmls = enable_locxmls(name) && uwrapper::ugetenv(ustring("QZT_LOG_L10N")) == ustring("true");
}

// ----------------------------------------------------------------- messages

void output::msg(severitycode severity, const char* fmt, ...) {
    // Messages without a level count as level 1; checking here avoids va_start for filtered
    // messages, and domsg checks again.
    if (!validseverity(severity) || 1 > show[severity]) return;
    va_list ap;
    va_start(ap, fmt);
    domsg(severity, 1, true, fmt, ap, false);
    va_end(ap);
}

void output::msgnn(severitycode severity, const char* fmt, ...) {
    if (!validseverity(severity) || 1 > show[severity]) return;
    va_list ap;
    va_start(ap, fmt);
    domsg(severity, 1, false, fmt, ap, false);
    va_end(ap);
}

void output::msg(severitycode severity, int level, const char* fmt, ...) {
    if (!validseverity(severity) || level > show[severity]) return;
    va_list ap;
    va_start(ap, fmt);
    domsg(severity, level, true, fmt, ap, false);
    va_end(ap);
}

void output::msgnn(severitycode severity, int level, const char* fmt, ...) {
    if (!validseverity(severity) || level > show[severity]) return;
    va_list ap;
    va_start(ap, fmt);
    domsg(severity, level, false, fmt, ap, false);
    va_end(ap);
}

void output::XmlMsg(severitycode severity, const char* fmt, ...) {
    if (!validseverity(severity) || 1 > show[severity]) return;
    va_list ap;
    va_start(ap, fmt);
    domsg(severity, 1, true, fmt, ap, true);
    va_end(ap);
}

void output::Abort(const char* fmt, ...) {
    // Level 0 passes any threshold that is not negative, and setting FATAL to 1 also lets later
    // level-1 FATAL messages through.
    show[SEV_FATAL] = 1;
    va_list ap;
    va_start(ap, fmt);
    domsg(SEV_FATAL, 0, false, fmt, ap, false);
    va_end(ap);
    RunStage* stage = uapp::staging();
    // Termination is started first and the stage is then marked final; Abort still returns to its
    // caller.
    stage->startTermination(EXIT_ABORT, ustring("Fatal error encountered"), true);
    stage->setStageFinal(ustring("Fatal error encountered"), true);
}

void output::domsg(severitycode severity, int level, bool newline, const char* fmt, va_list ap, bool xml_string) {
    if (!validseverity(severity) || level > show[severity]) return;
    // A null format is treated as an empty message.
    if (fmt == nullptr) fmt = "";

    std::string levstr;
    // Level 3 gives "- - ", one mark per level above 1.
    for (int i = 1; i < level; ++i) levstr += "- ";

    const char* rest = fmt;
    bool interim = false;
    // rest points past any leading "<code>" or "{code}"; interim is true for the brace form, and a
    // format without a code gives a negative code.
    const int code = debug::lookuperr(fmt, &rest, &interim);
    const ustring text = replace_plenor_fmt_spec(rest);

    std::string threaddesc;
    if (severity == SEV_DEBUG || always_print_thread_desc) {
        threadvar::threaddata* rec = threadvar::current();
        if (rec != nullptr) {
            const ustring desc = rec->getdesc();
            if (!desc.isempty()) threaddesc = std::string("[") + desc.tostr() + "] ";
        }
    }

    // The prefix is plain data in front of the caller's formatted text.
    char line[linebuf];
    line[0] = 0;
    int n = 0;
    severitycode shown = severity;
    if (show_severity_header[severity]) {
        int c = 0;
        char errcode[24] = "";
        if (code >= 0) {
            int dbcode = code;
            if (severity == SEV_FATAL || severity == SEV_ERR) {
                // A FATAL or ERR code on DB's ignore list is shown and counted as a warning.
                if (DB != nullptr && DB->find_ignerr_code(dbcode)) {
                    shown = SEV_WARN;
                    c = DB->inc_warncount(code);
                } else if (DB != nullptr) {
                    c = DB->inc_errorcount(code);
                }
            } else if (severity == SEV_WARN && DB != nullptr) {
                c = DB->inc_warncount(code);
            }
            // Code 42 prints as "<0042>", or as "{0042}" for an interim code.
            snprintf(errcode, sizeof errcode, interim ? "{%04d}" : "<%04d>", code);
        }
        const int limit = DB != nullptr ? DB->max_identical() : 0;
        // With a limit of 3, the third occurrence of a code gets the note below, and later ones
        // are counted under their shown severity but not written. When there is no code, c stays 0
        // and nothing is suppressed.
        if (limit >= 1 && c > limit) {
            ++count[shown];
            return;
        }
        n = append(line, n, toolname.tostr());
        n = append(line, n, " ");
        n = append(line, n, severity_header[shown]);
        n = append(line, n, " ");
        n = append(line, n, errcode);
        n = append(line, n, ": ");
        n = append(line, n, levstr.c_str());
        n = append(line, n, threaddesc.c_str());
        // The caller's text is formatted after the prefix, so the prefix never acts as a format.
        n = vformat(line, n, text.tostr(), ap);
        if (limit >= 1 && c == limit) {
            char note[128];
            snprintf(note, sizeof note, " - Message reported %d times, further occurences will be suppressed.", c);
            n = append(line, n, note);
        }
    } else if (severity == SEV_DEBUG) {
        char stamp[64];
        // DEBUG lines carry a time stamp in the log's format and zone instead of a header.
        timer::timestring(timer::now(), stamp, sizeof stamp, logtimeformat, logtimezone);
        n = append(line, n, stamp);
        n = append(line, n, " ");
        n = append(line, n, threaddesc.c_str());
        n = append(line, n, " ");
        n = vformat(line, n, text.tostr(), ap);
    } else {
        n = vformat(line, n, text.tostr(), ap);
    }

    ++count[shown];

    if (n > linemax) {
        n = linemax;
        line[n] = 0;
    }
    // The check looks at the format, not the formatted result. n is at most linemax here, so the
    // added line feed still fits.
    if (newline && text.last() != '\n') {
        line[n++] = '\n';
        line[n] = 0;
    }

    if (do_stdout) toconsole(shown, line, xml_string);
    tolog(shown, level, code, text, ap, line);
    // The line is passed as data through "%s", so any '%' characters in it are not interpreted.
    teeme.call(shown, level, newline, "%s", line);

    // Uses the severity after downgrading, so downgraded errors do not reach the system log.
    if (do_syslog && (shown == SEV_FATAL || shown == SEV_ERR) && DB != nullptr) {
        ustring sys = ustring(severity_header[shown]) + ustring(": ") + ustring(line);
        sys = sys.replace(ustring("FATAL"), ustring("fatal")).replace(ustring("ERROR"), ustring("error"));
        DB->dosyslog(sys);
    }
}

int output::vformat(char* line, int n, const char* fmt, va_list ap) {
    const int room = linebuf - 1 - n;
    if (room <= 0) return n;
    va_list cp;
    // Formatting works on a copy so that ap is left unused for tolog, which formats the same
    // arguments again.
    va_copy(cp, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The size room + 1 allows room characters plus the NUL; r is the length the full text would
    // have had.
    const int r = vsnprintf(line + n, static_cast<size_t>(room) + 1, fmt, cp);
#pragma GCC diagnostic pop
    va_end(cp);
    if (r < 0) {
        line[n] = 0;
        return n;
    }
    // With n = 100 and a 5000-character text, room is 3995, so the result is 4095.
    return r > room ? n + room : n + r;
}

void output::toconsole(severitycode severity, const char* line, bool xml_string) {
    // The lock keeps lines from different threads from interleaving on the console.
    condscope guard(lock, true);
    // STD and VERBOSE lines go to stdout; every other severity goes to stderr.
    if (severity == SEV_STD || severity == SEV_VERBOSE) {
        // check_write_error only records failures in std_output_error; a failed write does not
        // stop the remaining steps.
        check_write_error(xml_string ? fprintf(stdout, "%s", line) : uwrapper::ufprintf_console(stdout, "%s", line),
                          std_output_error);
        check_write_error(fflush(stdout), std_output_error);
        return;
    }
    if (stderr_timestamp) {
        char stamp[64];
        logstamp(timer::now(), stamp, sizeof stamp);
        check_write_error(uwrapper::ufprintf_console(stderr, "%s ", stamp), std_output_error);
    }
    check_write_error(xml_string ? fprintf(stderr, "%s", line) : uwrapper::ufprintf_console(stderr, "%s", line),
                      std_output_error);
    check_write_error(fflush(stderr), std_output_error);
}

// ------------------------------------------------------------------- counts

void output::get_total_counts(int& warnings, int& errors, int& fatals) const {
    warnings = count[SEV_WARN].value() + debug::warnings();
    // FATAL messages are counted in both errors and fatals.
    errors = count[SEV_FATAL].value() + debug::errors() + count[SEV_ERR].value();
    fatals = count[SEV_FATAL].value();
}

xml_messagep output::get_errorsummary_xml(int exitcode) const {
    int warnings = 0, errors = 0, fatals = 0;
    get_total_counts(warnings, errors, fatals);
    xml_messagep summary(new xml_message(ustring("errorsummary")));
    summary->enter(ustring("warnings"), warnings);
    summary->enter(ustring("errors"), errors);
    summary->enter(ustring("fatals"), fatals);
    if (exitcode >= 0) summary->enter(ustring("exitcode"), exitcode);
    // Per-code children; none while per-code counting is off.
    for (bool warnings : {false, true}) {
        for (const auto& [code, count] : debug::code_counts(warnings)) {
            xml_messagep child(new xml_message(ustring(warnings ? "warning" : "error")));
            child->enter(ustring("code"), code);
            child->enter(ustring("count"), count);
            summary->children.push_back(child);
        }
    }
    return summary;
}

bool output::report_write_errors() {
    if (!log_output_error) return false;
    // This report goes through msg like any other error message, so it is counted and shown as an
    // ERR message.
    msg(SEV_ERR, "One or more I/O error occurred writing to log file %s", logfilename.tostr());
    return true;
}
