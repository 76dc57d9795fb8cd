/*
 * Turns a platform error code into one line of text. A code with the signal bit gives the signal
 * number and the system's name for it. A code the exit-code table accepts gives its exit
 * description. Any other code gives the C library's error text.
 */
#include "common/log/platerror.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/log/exitcodes.h"

platerror::platerror(error_source source) : error_code(source == use_given ? -1 : errno), m_eSource(source) {}

ustring platerror::description() const {
    char buf[512];
    if ((error_code & signalbit) != 0) {
        const long sig = error_code & ~signalbit;
        // Numbers outside the system's signals have no name.
        const char* name = (sig > 0 && sig < NSIG) ? strsignal(static_cast<int>(sig)) : nullptr;
        if (name != nullptr && name[0] != 0)
            snprintf(buf, sizeof buf, "Signal %ld exit - %s", sig, name);
        else
            snprintf(buf, sizeof buf, "Signal %ld exit", sig);
        return ustring(buf);
    }
    if (ExitCode::isValidExitCode(error_code)) {
        ustring d = ExitCode::getExitDescription(static_cast<exitcodes_t>(error_code));
        snprintf(buf, sizeof buf, "code %lu: %s", static_cast<unsigned long>(error_code), d.tostr());
        return ustring(buf);
    }
    char ebuf[256];
    ebuf[0] = 0;
    const char* s = nullptr;
    // Codes that do not fit an int never reach strerror_r and get the fallback text.
    if (error_code >= -2147483647L && error_code <= 2147483647L)
        s = strerror_r(static_cast<int>(error_code), ebuf, sizeof ebuf);
    if (s == nullptr || s[0] == 0) s = "No error description string";
    snprintf(buf, sizeof buf, "code %ld: %s", error_code, s);
    return ustring(buf);
}
