/*
 * Writes trace and numbered lines to standard error. Trace lines are formatted into a buffer and
 * given a trailing newline. Numbered lines carry a kind prefix, and lines from error, fatal,
 * bt_error and internal add to errcnt. verify turns a failed condition into an internal error with
 * a backtrace. DB, errcnt and xflag are process-wide; errcnt is atomic.
 */
#include "debug.h"

#include <execinfo.h>

#include <atomic>
#include <cstring>

debug* DB = nullptr;
int debug::xflag[32] = {};

namespace {
std::atomic<int> errcnt{0};
constexpr int maxbacktrace = 100;
}  // namespace

void debug::domsg(int /*flags*/, const char* fmt, va_list ap) {
    // Format first, then write: the text is never used as a format again.
    char buf[4096];
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(buf, sizeof buf, fmt, cp);
    va_end(cp);
    // Uses the buffer only when the whole text fit: vsnprintf returns the full length, so a
    // 5000-character text gives n 5000 and is written straight from ap, which is still unused
    // because the formatting above used a copy.
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        size_t len = static_cast<size_t>(n);
        // An empty text becomes a lone newline; n below the buffer size leaves room for the added
        // byte.
        if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';
        fwrite(buf, 1, len, stderr);
    } else {
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
    }
    fflush(stderr);
}

void debug::vamsg(const char* fmt, va_list ap) { domsg(4, fmt, ap); }

void debug::msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    domsg(4, fmt, ap);
    va_end(ap);
}

void debug::bt_msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    domsg(4, fmt, ap);
    va_end(ap);
    printbacktrace(stderr);
}

void debug::printbacktrace(FILE* f) {
    void* addrs[maxbacktrace];
    int n = backtrace(addrs, maxbacktrace);
    for (int i = 0; i < n; ++i) fprintf(f, "| %016lx\n", reinterpret_cast<unsigned long>(addrs[i]));
    fflush(f);
}

static void numbered(const char* kind, const char* m, va_list ap, bool bt, bool counts = true) {
    char text[4096];
    vsnprintf(text, sizeof text, m, ap);
    // info and warn pass counts false, so errors() counts only fatal, error, bt_error and internal
    // lines.
    if (counts) ++errcnt;
    if (kind[0])
        fprintf(stderr, "%s: <%04d> %s\n", kind, counts ? 1 : 0, text);
    else
        fprintf(stderr, "<0000> %s\n", text);
    if (bt) debug::printbacktrace(stderr);
    fflush(stderr);
}

void debug::info(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    numbered("", m, ap, false, false);
    va_end(ap);
}

void debug::warn(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    numbered("WARN", m, ap, false, false);
    va_end(ap);
}

void debug::fatal(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    numbered("FATAL ERROR", m, ap, false);
    va_end(ap);
}

void debug::error(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    numbered("ERROR", m, ap, false);
    va_end(ap);
}

void debug::bt_error(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    numbered("ERROR", m, ap, true);
    va_end(ap);
}

void debug::internal(const char* m, ...) {
    va_list ap;
    va_start(ap, m);
    numbered("INTERNAL ERROR", m, ap, true);
    va_end(ap);
}

void debug::verify(bool cond, const char* expr, const char* file, int line) {
    if (cond) return;
    char text[1024];
    snprintf(text, sizeof text, "assert error (%s), %s line %d", expr, file, line);
    internal("%s", text);
}

int debug::errors() { return errcnt.load(); }
