/*
 * Builds the text images of the exceptions. The base object captures the call stack with backtrace
 * when it is built and prints one address per line. unix_exception adds an errno message,
 * named_exception adds its name, and server_exception prints only its response-code name.
 */
#include "common/log/uexception.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// strerror is not thread-safe; the GNU strerror_r gives a text either way.
ustring errtext(int e) {
    char buf[256];
    buf[0] = 0;
    const char* s = strerror_r(e, buf, sizeof buf);
    return ustring(s != nullptr ? s : buf);
}

}  // namespace

// backtrace stores at most maxstack entries. A negative count is set to zero so that the copy and
// image loops do nothing.
uexception::uexception() { n = backtrace(stack, maxstack); if (n < 0) n = 0; }

// Only the n captured entries are copied; slots past n are never read.
uexception::uexception(const uexception& other) : n(other.n) {
    memcpy(stack, other.stack, sizeof(void*) * static_cast<size_t>(n));
}

uexception& uexception::operator=(const uexception& other) {
    n = other.n;
    memcpy(stack, other.stack, sizeof(void*) * static_cast<size_t>(n));
    return *this;
}

ustring uexception::image() {
    ustring out;
    const int pid = static_cast<int>(getpid());
    for (int i = 0; i < n; ++i) {
        char line[64];
        snprintf(line, sizeof line, "[%d] | %016lx\n", pid, reinterpret_cast<unsigned long>(stack[i]));
        out += line;
    }
    return out;
}

unix_exception::unix_exception() : errval(errno) { errstr = errtext(errval); }

unix_exception::unix_exception(int e) : errval(e) { errstr = errtext(errval); }

bool unix_exception::ioerror() const { return errval == EIO || errval == ENOSPC || errval == EROFS; }

ustring unix_exception::image() { return ustring("Unix exception ") + errstr + "\n" + uexception::image(); }

ustring named_exception::image() { return name + " exception\n" + uexception::image(); }

ustring server_exception::image() {
    ustring name = msgerrors_image(msgerror);
    ustring out("server_exception(");
    out += name;
    out += ")";
    return out;
}
