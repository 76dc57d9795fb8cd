/*
 * Builds, writes, reads back and removes the one-line "reason:info" marker file that a process
 * leaves when it ends. Every constructor fills two fixed char fields through init(). The signal
 * and va_list constructors format their info with local helpers that neither allocate nor lock.
 * write() turns the fields into a stack buffer with image() and writes it through plain open,
 * write and close calls. The process-wide flags decide whether anything is written at all.
 * enable() works out the file path once, the first time breadcrumbs are switched on, and remove()
 * and exists() then act on that path.
 */
#include "common/log/breadcrumb.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/log/debug.h"
#include "common/log/uexception.h"
#include "common/os/filesys.h"
#include "common/os/unixid.h"

safebool breadcrumb::enabled;
safebool breadcrumb::written;
ustring breadcrumb::local_file_path;

namespace {

// Appends text to buf (capacity cap, always terminated); returns the new
// length. Used where formatting must not allocate or lock.
size_t append(char* buf, size_t at, size_t cap, const char* text) {
    while (*text != 0 && at + 1 < cap) buf[at++] = *text++;
    buf[at] = 0;
    return at;
}

// Turns v into decimal digits in a local array, least significant digit first, then reverses them.
// For v = -42, the digits come out as "24", the sign makes them "24-", and the reversal gives
// "-42".
size_t appendint(char* buf, size_t at, size_t cap, int v) {
    char digits[16];
    int n = 0;
    // The negation is done in unsigned arithmetic, so INT_MIN gives 2147483648 instead of
    // overflowing an int.
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) digits[n++] = '-';
    char text[16];
    for (int k = 0; k < n; ++k) text[k] = digits[n - 1 - k];
    text[n] = 0;
    return append(buf, at, cap, text);
}

}  // namespace

breadcrumb::breadcrumb(const char* r, const char* i) { init(r, i); }

breadcrumb::breadcrumb(int sig) {
    // The reason is set first, and init() leaves info empty, so the appends below build on an
    // empty field. For signal 9 the reason is "sigterm" and the info is "9 (", then the signal's
    // description, then ")".
    init(sig == SIGTERM || sig == SIGKILL ? "sigterm" : "sigother", nullptr);
    // strsignal may format into a shared buffer; the description table does not.
    const char* name = sigdescr_np(sig);
    // Each append stops at MAX_INFO - 1 bytes and always adds the terminator, so a long
    // description is cut rather than overflowing the field.
    size_t at = appendint(info, 0, MAX_INFO, sig);
    at = append(info, at, MAX_INFO, " (");
    at = append(info, at, MAX_INFO, name != nullptr ? name : "Unknown signal");
    append(info, at, MAX_INFO, ")");
}

breadcrumb::breadcrumb(const char* r, const char* f, va_list ap) {
    init(r, nullptr);
    if (f == nullptr) return;
    va_list cp;
    // Formatting a copy leaves the caller's ap unconsumed, so the caller can still use it
    // afterwards.
    va_copy(cp, ap);
    // Text longer than the field is cut to MAX_INFO - 1 characters by vsnprintf. A formatting
    // failure leaves the info empty.
    if (vsnprintf(info, MAX_INFO, f, cp) < 0) info[0] = 0;
    va_end(cp);
}

breadcrumb::breadcrumb(bool emptyisfail) { init(emptyisfail ? "node failed" : "unknown", nullptr); }

// "fatal:disk full" gives the reason "fatal" and the info "disk full". A text with no colon, such
// as "shutdown", is all reason, with empty info. ":x" and "" have an empty reason and fall back to
// emptyisfail.
breadcrumb::breadcrumb(const ustring& s, bool emptyisfail) {
    const std::string text(s.tostr());
    const size_t colon = text.find(':');
    const std::string r = text.substr(0, colon);
    if (r.empty()) {
        init(emptyisfail ? "node failed" : "unknown", nullptr);
        return;
    }
    // Only the first colon splits the text, so "a:b:c" gives the reason "a" and the info "b:c".
    init(r.c_str(), colon == std::string::npos ? "" : text.c_str() + colon + 1);
}

void breadcrumb::init(const char* r, const char* i) {
    // strncpy adds no terminator when the source fills the field, so the last byte is forced to 0.
    // A reason longer than 15 characters is cut to 15.
    strncpy(reason, r != nullptr ? r : "", MAX_REASON);
    reason[MAX_REASON - 1] = 0;
    if (i != nullptr) {
        strncpy(info, i, MAX_INFO);
        info[MAX_INFO - 1] = 0;
    } else {
        info[0] = 0;
    }
}

// Returns the length without the terminator. With a MAX_BUFFER buffer nothing is ever cut: at most
// 15 reason bytes, plus ':', plus 109 info bytes, is 125 bytes, which is less than 128.
unsigned long breadcrumb::image(char* buf, unsigned long len) const {
    if (buf == nullptr || len == 0) return 0;
    size_t at = append(buf, 0, len, reason);
    at = append(buf, at, len, ":");
    return append(buf, at, len, info);
}

ustring breadcrumb::image() const {
    char buf[MAX_BUFFER];
    image(buf, sizeof buf);
    return ustring(buf);
}

// Only the first successful write of the process takes effect. If the open fails, written stays
// false, so a later breadcrumb can still try.
void breadcrumb::write() const {
    if (!enabled.value() || written.value()) return;
    char buf[MAX_BUFFER];
    const unsigned long len = image(buf, sizeof buf);
    // O_TRUNC replaces whatever an earlier process left in the file. The 0444 mode applies only
    // when the file is newly created.
    const int fd = open(local_file_path.tostr(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, buf, len);
    (void)n;
    close(fd);
    // This is set even when the write itself wrote fewer bytes, or none.
    written = true;
}

bool breadcrumb::enable(bool on) {
    const bool old = enabled.value();
    enabled = on;
    // The path is worked out only when breadcrumbs go from off to on. Switching on again while
    // already on keeps the current path.
    if (on && !old) setpath();
    debug::msg("breadcrumb::enable newval=%d oldval=%d", on ? 1 : 0, old ? 1 : 0);
    return old;
}

// "~admin/autorestart" splits into the user "admin" and the rest "autorestart". With a home of
// /home/admin the path becomes "/home/admin/autorestart". If the user is not found, the path stays
// the literal template.
void breadcrumb::setpath() {
    const std::string tmpl = "~admin/autorestart";
    std::string path = tmpl;
    if (!tmpl.empty() && tmpl[0] == '~') {
        const size_t slash = tmpl.find('/');
        const std::string user = tmpl.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        const std::string rest = slash == std::string::npos ? std::string() : tmpl.substr(slash + 1);
        const unixpasswd pw = user.empty() ? unixpasswd() : unixpasswd(user);
        // A uid of (unsigned)-1 means the lookup found no such user.
        if (pw.uid_ != static_cast<unsigned int>(-1)) {
            std::string home(pw.home_.tostr());
            // The slash is added only when missing, so a home given as "/" gives "/autorestart"
            // and not "//autorestart".
            if (home.empty() || home.back() != '/') home += '/';
            path = home + rest;
        }
    }
    local_file_path = ustring(path);
}

// Exceptions thrown while removing are logged and swallowed, so callers never see them.
void breadcrumb::remove() const {
    if (!enabled.value()) return;
    debug::msg("breadcrumb::remove path=%s", local_file_path.tostr());
    try {
        filesys::rm(local_file_path);
    } catch (uexception& e) {
        debug::msg("breadcrumb::remove exception %s", e.image().tostr());
    } catch (...) {
        debug::msg("breadcrumb::remove exception");
    }
}

// Any exception counts as "not there" and is logged.
bool breadcrumb::exists() const {
    if (!enabled.value()) return false;
    try {
        return filesys::access(local_file_path, R_OK);
    } catch (uexception& e) {
        debug::msg("breadcrumb::access exception %s", e.image().tostr());
    } catch (...) {
        debug::msg("breadcrumb::access exception");
    }
    return false;
}

// An exact, case-sensitive match against the stored reason. It compares the reason as it was cut
// to 15 characters.
bool breadcrumb::is(const char* word) const { return strcmp(reason, word) == 0; }
bool breadcrumb::isunknown() const { return is("unknown"); }
bool breadcrumb::isshutdown() const { return is("shutdown"); }
bool breadcrumb::isexit() const { return is("exit"); }
bool breadcrumb::isobjcheck() const { return is("objcheck"); }
bool breadcrumb::issigterm() const { return is("sigterm"); }
bool breadcrumb::issigother() const { return is("sigother"); }
bool breadcrumb::isnodefail() const { return is("node failed"); }
bool breadcrumb::isoom() const { return is("memory"); }
bool breadcrumb::isassertion() const { return is("assertion"); }
bool breadcrumb::isfatal() const { return is("fatal"); }
