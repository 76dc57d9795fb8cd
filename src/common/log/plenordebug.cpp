#include "common/log/plenordebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/strings/ustring.h"
#include "common/time/timer.h"

exitcodes_t plenordebug::exitcode = EXIT_OK;
const char plenordebug::path[] = "/data01/plenordebug";

namespace {
// The file was found missing: no further attempts.
bool noplenordebug = false;
const char* filepath = plenordebug::path;
}  // namespace

plenordebug::plenordebug() {
    exitcode = static_cast<exitcodes_t>(999);
    noplenordebug = false;
}

plenordebug::~plenordebug() { msg(ustring::sprintf("End: Exit code %d", static_cast<int>(exitcode)).tostr()); }

void plenordebug::setpath(const char* p) {
    filepath = p != nullptr ? p : path;
    noplenordebug = false;
}

void plenordebug::msg(const char* line) {
    if (noplenordebug) return;
    // Only an existing regular file is appended to: this never creates one,
    // follows no link and never blocks on a FIFO put in its place.
    const int fd = open(filepath, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        noplenordebug = true;
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        noplenordebug = true;
        return;
    }
    std::string text = "[";
    text += timer::nowstring().tostr();
    char pid[32];
    snprintf(pid, sizeof pid, " %5d] ", static_cast<int>(getpid()));
    text += pid;
    text += line != nullptr ? line : "";
    text += '\n';
    // One write, so that lines of several processes do not interleave.
    const ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}
