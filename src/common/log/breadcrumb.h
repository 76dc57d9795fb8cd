// A breadcrumb: the one-line marker file ("reason:info") that a dying
// process leaves so that whoever restarts it can tell why it ended (a fatal
// error, a failed assertion, memory exhaustion, a signal). Writing is off
// until enable(true); only the first breadcrumb of a process is written.
//
// Writing allocates nothing (a fixed buffer, then open, write and close),
// so it works inside a fatal-signal handler and when memory is exhausted.
//
// Threads: enabled and written are atomic flags; two threads failing at the
// same moment may both write, and the second text then replaces the first.
#pragma once

#include <cstdarg>

#include "common/memory/safeint.h"
#include "common/strings/ustring.h"

class breadcrumb {
public:
    enum { MAX_REASON = 16, MAX_INFO = 110, MAX_BUFFER = 128 };

    // ---- construction (none writes anything) ----
    // reason r, info i (empty when i is null); each cut to its field.
    breadcrumb(const char* r, const char* i);
    // "sigterm" for SIGTERM and SIGKILL, else "sigother"; the info is
    // "%d (%s)" with the signal's number and name. Safe in a signal handler.
    explicit breadcrumb(int sig);
    // Reason r, info f formatted with ap (cut to its field; allocates
    // nothing).
    breadcrumb(const char* r, const char* f, va_list ap) __attribute__((format(printf, 3, 0)));
    // "node failed" when emptyisfail, else "unknown"; no info.
    explicit breadcrumb(bool emptyisfail);
    // Reads a breadcrumb's text back: the reason before the first ':', the
    // info after it. A text without a reason (empty, or ':' first) is
    // breadcrumb(emptyisfail).
    breadcrumb(const ustring& s, bool emptyisfail);

    // ---- operations ----
    // Writes "reason:info" to the breadcrumb file (created or truncated,
    // mode 0444) when breadcrumbs are enabled and none was written yet by
    // this process.
    void write() const;
    // "reason:info".
    ustring image() const;
    // The same into buf (at most len bytes with the terminator); returns its
    // length.
    unsigned long image(char* buf, unsigned long len) const;
    // Removes the file; nothing while breadcrumbs are off.
    void remove() const;
    // Whether the file can be read; false while breadcrumbs are off.
    bool exists() const;
    // Switches breadcrumbs on or off for the process; returns the previous
    // setting. Switching on works out the file's path.
    static bool enable(bool on);

    const char* getreason() const { return reason; }
    const char* getinfo() const { return info; }
    bool isunknown() const;
    bool isshutdown() const;
    bool isexit() const;
    bool isobjcheck() const;
    bool issigterm() const;
    bool issigother() const;
    bool isnodefail() const;
    bool isoom() const;
    bool isassertion() const;
    bool isfatal() const;
    static bool isenabled() { return enabled.value(); }

    // ---- process-wide state ----
    static safebool enabled;
    static safebool written;
    // The file written; empty until breadcrumbs are enabled.
    static ustring local_file_path;

private:
    void init(const char* r, const char* i);
    bool is(const char* word) const;
    // The file in the home directory of the user "admin".
    static void setpath();

    char reason[MAX_REASON];
    char info[MAX_INFO];
};
