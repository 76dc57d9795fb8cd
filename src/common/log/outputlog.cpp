// The user log file of output: opening with its header, closing with the
// trailer that carries the counts, message lines behind their time stamps,
// the trace log's redirection into the file, and rotation into numbered
// copies.
#include <cerrno>
#include <cstring>

#include "common/app/buildinfo.h"
#include "common/log/debug.h"
#include "common/records/direlem.h"
#include "common/log/output.h"
#include "common/files/upath.h"
#include "common/os/uwrapper.h"

namespace {

// The same dash text is used both as a literal joined into a numbered message and as the dashes
// array passed as an argument.
#define PN_DASH_LINE \
    "--------------------------------------------------------------------------------------------------------"
const char dashes[] = PN_DASH_LINE;
// 104 dashes plus the terminating zero give 105 bytes.
static_assert(sizeof dashes == 105, "a dash line is 104 dashes");

// Only exactly 1 takes the singular, so 0 gives "0 warnings".
const char* plural(int n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

// ------------------------------------------------------------ configuration

void output::set_logtimeopts(utar_flags_enums::logformat_type format, utar_flags_enums::logzone_type zone) {
    // Read by logstamp each time a line is stamped.
    logtimeformat = format;
    logtimezone = zone;
}

void output::setup_rotation(int bucket_count, int size_mb, pnduration interval) {
    // Taken under rotate_lock, which rotate_log_check also holds while it reads these values.
    condscope guard(rotate_lock, true);
    rotate_bucket_count = bucket_count;
    rotate_size_mb = size_mb;
    rotate_interval = interval;
}

void output::disable_buffering() {
    condscope guard(rotate_lock, true);
    if (logfile == nullptr) return;
    fflush(logfile);
    // Pending text is flushed before the stream is made unbuffered. buffering_enabled false also
    // makes each later reopening in internal_enable_logfile unbuffered.
    setvbuf(logfile, nullptr, _IONBF, 0);
    buffering_enabled = false;
}

void output::logstamp(double now, char* buf, int max) const {
    // With both options at their defaults, now is ignored and the current datetime's image is
    // used.
    if (logtimeformat == utar_flags_enums::lf_default && logtimezone == utar_flags_enums::lz_default) {
        snprintf(buf, static_cast<size_t>(max), "%s", datetime().image(false, false).tostr());
        return;
    }
    // Only lz_utc stays in UTC; every other zone setting is formatted as local time.
    const utar_flags_enums::logzone_type zone =
        logtimezone == utar_flags_enums::lz_utc ? utar_flags_enums::lz_utc : utar_flags_enums::lz_local;
    timer::timestring(now, buf, max, logtimeformat, zone);
}

void output::end_redirect() {
    // Takes trace output back out of the log, but only when it was redirected there.
    if (fixdebug_log && DB != nullptr) DB->redirect(static_cast<FILE*>(nullptr));
}

// ------------------------------------------------------------ open and close

bool output::enable_logfile(ustring fname, bool fixdebug, bool delete_on_close, bool short_header) {
    if (fname.isnull()) {
        msg(SEV_WARN, "No log filename specified.\n");
        return false;
    }
    bool result = false;
    ustring failed;
    {
        condscope guard(rotate_lock, true);
        // An open log is first closed with its END trailer; internal_disable_logfile returns true
        // whenever a file is open.
        if (logfile != nullptr && internal_disable_logfile(ustring("END"), short_header)) {
            end_redirect();
            fixdebug_log = false;
            fclose(logfile);
            logfile = nullptr;
            do_log = false;
        }
        // An empty name reopens the previous logfilename, while a null name was already rejected
        // above.
        if (!fname.isempty()) logfilename = fname;
        // The file is opened for appending, so an existing log keeps its earlier content.
        FILE* f = uwrapper::ufopen(logfilename, "at");
        if (f != nullptr)
            result = internal_enable_logfile(ustring("START"), f, fixdebug, delete_on_close, short_header);
        else
            failed = logfilename;
    }
    // Reported outside the lock: the message itself may want the log.
    if (!result && !failed.isnull()) msg(SEV_WARN, "Cannot create log %s", failed.tostr());
    return result;
}

bool output::disable_logfile(bool short_trailer) {
    ustring todelete;
    {
        condscope guard(rotate_lock, true);
        do_log = false;
        // do_log is already cleared when this returns false because no file was open.
        if (!internal_disable_logfile(ustring("END"), short_trailer)) return false;
        end_redirect();
        fixdebug_log = false;
        fclose(logfile);
        logfile = nullptr;
        // Only the path is kept here; the file is deleted after the lock is released, since the
        // messages reporting the deletion may write to the log.
        if (!logfilename.isempty() && delete_log) todelete = logfilename;
    }
    if (!todelete.isempty()) {
        msg(SEV_INFO, 3, "Deleting temporary log file %s", todelete.tostr());
        if (uwrapper::uunlink(todelete) != 0) msg(SEV_ERR, "Error deleting temporary log file %s", todelete.tostr());
    }
    return true;
}

bool output::internal_enable_logfile(const ustring& message, FILE* filep, bool fixdebug, bool delete_on_close,
                                     bool short_header) {
    // Must be set before the header, because write_logheader_record and translate_and_log_fmt
    // return at once when logfile is null.
    logfile = filep;
    const buildinfo build(toolname, 2);
    // Line buffering through logbuffer, unless disable_buffering turned buffering off earlier.
    if (buffering_enabled)
        setvbuf(logfile, logbuffer, _IOLBF, sizeof logbuffer);
    else
        setvbuf(logfile, nullptr, _IONBF, 0);

    // A short header writes nothing at all, not even the logheader record.
    if (!short_header) {
        write_logheader_record();
        // The dashes are part of the numbered text, not an argument of it.
        translate_and_log_fmt("<2817>\n" PN_DASH_LINE "\n");
        const ustring when = datetime().image(false, false);
        const ustring& cpu = build.processortype;
        // The bracket gains "-cpu" only for a known processor type. "%.999s" and "%.888s" mark the
        // message word and the time for parsefmt and are printed as plain "%s".
        if (!cpu.isempty() && !(cpu == ustring("Unknown")))
            translate_and_log_fmt("-----  %.999s %s log %.888s %s  [%s %s-%s]\n", message.tostr(), toolname.tostr(),
                                  when.tostr(), datetime::timeZone::pn_tzname.tostr(), build.appversion.tostr(),
                                  build.osname.tostr(), cpu.tostr());
        else
            translate_and_log_fmt("----- %.999s %s log %.888s %s  [%s %s]\n", message.tostr(), toolname.tostr(),
                                  when.tostr(), datetime::timeZone::pn_tzname.tostr(), build.appversion.tostr(),
                                  build.osname.tostr());
        translate_and_log_fmt("%s\n\n", dashes);
        fflush(logfile);
    }

    // Lines are accepted only once the header is complete.
    do_log = true;
    delete_log = delete_on_close;
    // Trace output goes into the same file.
    if (fixdebug && DB != nullptr) DB->redirect(logfile);
    fixdebug_log = fixdebug;
    return true;
}

bool output::internal_enable_logfile_with_shortheader(const ustring& message, FILE* filep, bool fixdebug,
                                                      bool delete_on_close) {
    return internal_enable_logfile(message, filep, fixdebug, delete_on_close, true);
}

bool output::internal_disable_logfile(const ustring& message, bool short_trailer) {
    if (logfile == nullptr) return false;
    // A short trailer writes nothing but still returns true, so the caller goes on to close the
    // file.
    if (short_trailer) return true;
    int warnings = 0, errors = 0, fatals = 0;
    get_total_counts(warnings, errors, fatals);
    const ustring when = datetime().image(false, false);
    translate_and_log_fmt("\n%s\n", dashes);
    // The plural words are passed as "%.999s" so that each can be handled as a nested message in
    // the XML records.
    translate_and_log_fmt("----- %.999s %s log %.888s %s  (%d %.999s, %d %.999s, %d %.999s)\n", message.tostr(),
                          toolname.tostr(), when.tostr(), datetime::timeZone::pn_tzname.tostr(), warnings,
                          plural(warnings, "warning", "warnings"), errors, plural(errors, "error", "errors"), fatals,
                          plural(fatals, "fatal error", "fatal errors"));
    translate_and_log_fmt("%s\n\n", dashes);
    fflush(logfile);
    return true;
}

// ------------------------------------------------------------------- writing

void output::tolog(severitycode severity, int level, int code, const ustring& text, va_list ap, const char* line) {
    // An unlocked first check skips the lock for a closed log; it is repeated under the lock
    // because another thread may close the log in between.
    if (!do_log) return;
    condscope guard(rotate_lock, true);
    if (!do_log || logfile == nullptr) return;
    const double now = timer::now();
    // The XML log record is written only for severities up to SEV_INFO, and before the text line.
    if (do_locxmls && severity <= SEV_INFO) write_line_records(code, severity, datetime().tobtime(), level, text, ap);
    // SEV_STD and SEV_DEBUG lines get no time stamp.
    if (severity != SEV_STD && severity != SEV_DEBUG) {
        char stamp[64];
        logstamp(now, stamp, sizeof stamp);
        check_write_error(fprintf(logfile, "%s ", stamp), log_output_error);
    }
    check_write_error(fputs(line, logfile), log_output_error);
    check_write_error(fflush(logfile), log_output_error);
    // The size check runs after every line.
    rotate_log_check();
}

void output::translate_and_log_fmt(const char* fmt, ...) {
    if (logfile == nullptr) return;
    const char* rest = fmt;
    // lookuperr splits a leading message code from the format; rest points at the text after it.
    const int code = debug::lookuperr(fmt, &rest, nullptr);
    ustring text(rest);
    va_list ap;
    if (do_locxmls) {
        // This va_list is started only for the XML pass; the printing pass below starts its own.
        va_start(ap, fmt);
        write_framing_records(code, text, ap);
        va_end(ap);
    }
    // The markers become plain "%s", because as real precisions they would cut strings at 999 or
    // 888 bytes.
    text = text.replace(ustring("%.999s"), ustring("%s")).replace(ustring("%.888s"), ustring("%s"));
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(logfile, text.tostr(), ap);
#pragma GCC diagnostic pop
    va_end(ap);
}

void output::logmsg(const char* fmt, ...) {
    // The lock is taken before do_log is read, unlike in tolog.
    condscope guard(rotate_lock, true);
    if (!do_log || logfile == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    check_write_error(vfprintf(logfile, fmt, ap), log_output_error);
#pragma GCC diagnostic pop
    va_end(ap);
    check_write_error(fflush(logfile), log_output_error);
    rotate_log_check();
}

// ------------------------------------------------------------------ rotation

ustring output::rotate_logfilepath(int bucket) const {
    // The extension counts only in the last path element.
    const ustring ext = logfilename.extension();
    // The base is the name without its extension. For example, if logfilename is "run.log" and the
    // extension is ".log", bucket 2 gives "run_2.log".
    const int baselen = logfilename.bytelength() - ext.bytelength();
    const ustring base = baselen > 0 ? logfilename.substr(0, static_cast<size_t>(baselen)) : ustring();
    return base + ustring::sprintf("_%d", bucket) + ext;
}

int output::rotate_calculate_bucket() const {
    // -1 means rotation is off: no file name, no size limit, or fewer than two buckets.
    if (logfilename.isempty() || rotate_size_mb <= 0 || rotate_bucket_count <= 1) return -1;
    int best = -1;
    unsigned oldest = 0;
    for (int b = 0; b < rotate_bucket_count; ++b) {
        const DIRELEM e(upath(rotate_logfilepath(b), upath::kind_unix), false, false);
        // The first bucket whose file cannot be examined is taken at once; otherwise the oldest
        // mtime wins, and a tie keeps the lower bucket.
        if (e.has_error()) return b;
        const unsigned m = e.mtime();
        if (best < 0 || m < oldest) {
            best = b;
            oldest = m;
        }
    }
    return best;
}

void output::rotate_log_check() {
    if (logfile == nullptr || !do_log || logfilename.isempty() || rotate_size_mb <= 0 || rotate_bucket_count <= 1)
        return;
    // The threshold is in MiB, so a rotate_size_mb of 10 rotates once the position reaches
    // 10485760 bytes.
    if (ftell(logfile) < static_cast<long>(rotate_size_mb) * 1048576L) return;
    const datetime now;
    // The interval is skipped while rotate_last_datetime still equals datetime(~0UL, false);
    // otherwise rotation waits until rotate_interval has passed since the last rotation.
    if (rotate_last_datetime != datetime(~0UL, false) && (now - rotate_last_datetime) < rotate_interval) return;

    end_redirect();
    // The time is recorded before the attempt, so a failed rotation also waits a full interval.
    rotate_last_datetime = now;
    if (!internal_disable_logfile(ustring("ROTATE"), false)) return;

    const ustring copy = rotate_logfilepath(rotate_next_bucket);
    // Any earlier copy in this bucket is removed before the rename.
    uwrapper::uunlink(copy);
    fclose(logfile);
    logfile = nullptr;
    const int renamed = uwrapper::urename(logfilename, copy);
    // Each errno is captured straight after its call, since the calls that follow may change it.
    const int renameerrno = errno;
    FILE* f = uwrapper::ufopen(logfilename, "at");
    const int openerrno = errno;
    // The new file keeps the trace redirection and delete-on-close settings, and opens with a
    // ROTATE header.
    if (f != nullptr) internal_enable_logfile(ustring("ROTATE"), f, fixdebug_log, delete_log, false);

    if (renamed != 0) {
        const ustring why = ustring::sprintf("Unable to rename log file '%s' to '%s' - %s", logfilename.tostr(),
                                             copy.tostr(), ustrerror(renameerrno).tostr());
        // The rename failure goes into the new log when one is open, and otherwise to stderr.
        if (logfile != nullptr)
            translate_and_log_fmt("%.999s\n", why.tostr());
        else
            check_write_error(fprintf(stderr, "%s\n", why.tostr()), log_output_error);
    } else if (logfile != nullptr) {
        // The bucket advances only after a successful rename with the log reopened.
        if (++rotate_next_bucket > rotate_bucket_count) rotate_next_bucket = 0;
    }
    if (f == nullptr)
        check_write_error(fprintf(stderr, "Cannot recreate log %s - %s\n", logfilename.tostr(),
                                  ustrerror(openerrno).tostr()),
                          log_output_error);
}

// ------------------------------------------------------ XML log record hooks
// write_logheader_record, write_line_records and write_framing_records are
// defined with the XML log records (output_xml.cpp).
