// A platform error as a value: an error code, where it came from, and its
// description text. A code is an errno value, a process exit code, or (with
// bit 0x10000 set) the number of the signal that ended a child process.
//
// A value belongs to the thread that made it.
#pragma once

#include "common/strings/ustring.h"

class platerror {
public:
    // ---- types ----
    enum error_source {
        use_current = 0,      // the current errno
        use_current_net = 1,  // the current network error (errno here as well)
        use_given = 2,        // given by the caller
        use_clib = 3,         // a C-library result
    };
    // A code with this bit set: the process ended by signal (code & ~signalbit).
    static constexpr long signalbit = 0x10000;

    // ---- construction ----
    // The code is -1 for use_given, else the current errno.
    explicit platerror(error_source source);
    platerror(error_source source, long code) : error_code(code), m_eSource(source) {}
    virtual ~platerror() {}

    // ---- getters ----
    long get_error_code() const { return error_code; }
    unsigned long get_uerror_code() const { return static_cast<unsigned long>(error_code); }
    error_source source() const { return m_eSource; }

    // "Signal %ld exit - <name>" for a signal code, "code %lu: <exit
    // description>" for 0 and 151 to 214, else "code %ld: <errno text>"
    // ("No error description string" when the system has none).
    virtual ustring description() const;

private:
    long error_code;
    const error_source m_eSource;
};
