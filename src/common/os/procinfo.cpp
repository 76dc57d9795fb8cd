#include "common/os/procinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "common/log/debug.h"

namespace {
constexpr size_t maxfile = 131072;
}  // namespace

bool procinfo::valueextractor::readfile(const char* path, bool splithard) {
    contents.clear();
    index = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buf(maxfile);
    size_t got = 0;
    bool ok = true;
    while (got < maxfile) {
        const ssize_t n = read(fd, buf.data() + got, maxfile - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok) return false;
    if (got == maxfile) {
        debug::error("valueextractor::readfile file %s too big", path);
        return false;
    }
    size_t start = 0;
    for (size_t i = 0; i <= got; ++i) {
        const char c = i < got ? buf[i] : '\n';
        const bool sep = c == '\n' || (splithard && (c == ' ' || c == '\t' || c == '\r'));
        if (!sep) continue;
        if (i > start) contents.push_back(ustring(buf.data() + start, static_cast<int>(i - start)));
        start = i + 1;
    }
    return true;
}

ustring procinfo::valueextractor::nextval() {
    if (index < 0 || index >= contents.size()) return ustring("");
    return contents[static_cast<size_t>(index++)];
}

procinfo::version::version() {
    if (readfile("/proc/version", false)) versionstring = nextval();
}
