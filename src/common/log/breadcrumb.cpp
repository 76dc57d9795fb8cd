#include "common/log/breadcrumb.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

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

size_t appendint(char* buf, size_t at, size_t cap, int v) {
    char digits[16];
    int n = 0;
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
    init(sig == SIGTERM || sig == SIGKILL ? "sigterm" : "sigother", nullptr);
    // strsignal may format into a shared buffer; the description table does not.
    const char* name = sigdescr_np(sig);
    size_t at = appendint(info, 0, MAX_INFO, sig);
    at = append(info, at, MAX_INFO, " (");
    at = append(info, at, MAX_INFO, name != nullptr ? name : "Unknown signal");
    append(info, at, MAX_INFO, ")");
}

void breadcrumb::init(const char* r, const char* i) {
    strncpy(reason, r != nullptr ? r : "", MAX_REASON);
    reason[MAX_REASON - 1] = 0;
    if (i != nullptr) {
        strncpy(info, i, MAX_INFO);
        info[MAX_INFO - 1] = 0;
    } else {
        info[0] = 0;
    }
}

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

void breadcrumb::write() const {
    if (!enabled.value() || written.value()) return;
    char buf[MAX_BUFFER];
    const unsigned long len = image(buf, sizeof buf);
    const int fd = open(local_file_path.tostr(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (fd < 0) return;
    const ssize_t n = ::write(fd, buf, len);
    (void)n;
    close(fd);
    written = true;
}

bool breadcrumb::issigterm() const { return strcmp(reason, "sigterm") == 0; }
bool breadcrumb::issigother() const { return strcmp(reason, "sigother") == 0; }
