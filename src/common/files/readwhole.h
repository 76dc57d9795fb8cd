// Reading a whole file into memory, for the readers of small text files
// (XML files, code-set descriptions) that parse the text in one pass.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/strings/ustring.h"

// Appends all bytes of the file to out; false when it cannot be opened or
// read (out then holds what was read before the failure).
inline bool readwholefile(const ustring& path, std::string& out) {
    int fd = open(path.tostr(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}
