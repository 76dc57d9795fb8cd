/*
 * Creates, opens and closes the FIFO ends behind namedpipe. The naming constructor resolves a
 * path, makes the FIFO and records success in createdpipe, so the destructor unlinks only a FIFO
 * this object made; the path constructor makes nothing. connect checks the path with lstat, opens
 * it without following a link, and checks again on the open descriptor before keeping it.
 * disconnect closes through the stdio stream when there is one, else through the raw descriptor.
 */
#include "common/os/namedpipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "common/os/uwrapper.h"
#include "common/time/datetime.h"

int64_t namedpipe::pipeordinal = 0;

namespace {

void report(const char* fmt, const char* path, int err) __attribute__((format(printf, 1, 0)));
// fmt takes two %s: the path, then the error's description; messages go to Out when it exists,
// else to debug::error.
void report(const char* fmt, const char* path, int err) {
    const ustring why = platerror(platerror::use_given, err).description();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (Out != nullptr) {
        Out->msg(output::SEV_ERR, fmt, path, why.tostr());
    } else {
        debug::error(fmt, path, why.tostr());
    }
#pragma GCC diagnostic pop
}

// Something at path we may open: a FIFO of the effective user, not a link.
bool ourfifo(const struct stat& st) { return S_ISFIFO(st.st_mode) && st.st_uid == geteuid(); }

}  // namespace

namedpipe::namedpipe(direction direct, ustring pipedir, const ustring& pipename, unsigned long /*bufsize*/)
    : pipedirect(direct), pipepath(ustring(), upath::kind_unix) {
    // On an illegal direction the path stays empty and createdpipe false, so a later connect fails
    // at lstat and the destructor removes nothing.
    if (direct != inbound && direct != outbound) {
        const ustring empty = pipepath.image("/");
        if (Out != nullptr) {
            Out->msg(output::SEV_ERR, "Illegal direction specified in named pipe '%s' creation", empty.tostr());
        } else {
            debug::error("Illegal direction specified in named pipe '%s' creation", empty.tostr());
        }
        return;
    }
    if (pipedir.isempty()) pipedir = ustring("/tmp");
    if (!pipename.isempty()) {
        const upath name(pipename, upath::kind_unix);
        // An absolute name ignores pipedir.
        pipepath = name.is_absolute() ? name : upath(pipedir, upath::kind_unix) / name;
    } else {
        // Thread id, a per-process counter and the time without separators keep generated names
        // apart; the counter rises only for unnamed pipes.
        const ustring unique = ustring::sprintf("namedpipe-process%d-ordinal%ld-datetime%s.pipe", debug::currthread(),
                                                static_cast<long>(pipeordinal++),
                                                datetime().image_nosep(true).tostr());
        pipepath = upath(pipedir, upath::kind_unix) / unique;
    }
    const ustring p = pipepath.image("/");
    // createdpipe becomes true only when mkfifo itself succeeds.
    if (mkfifo(p.tostr(), 0700) == 0) {
        createdpipe = true;
    } else {
        // Whatever already stands there is not ours to remove.
        report("Unable to create named pipe '%s' because of '%s'", p.tostr(), errno);
    }
}

namedpipe::namedpipe(direction direct, const upath& path) : pipedirect(direct), pipepath(path) {}

namedpipe::~namedpipe() {
    disconnect(false);
    // The end is closed before the name is removed.
    if (createdpipe) uwrapper::uunlink(pipepath.image("/"));
}

bool namedpipe::connect() {
    const ustring p = pipepath.image("/");
    struct stat st;
    // lstat does not follow a link, so a link at the path is not seen as a FIFO and is refused
    // below.
    if (lstat(p.tostr(), &st) != 0) {
        report("Unable to open named pipe '%s' because of '%s'", p.tostr(), errno);
        return false;
    }
    if (!ourfifo(st)) {
        report("Unable to open named pipe '%s' because of '%s'", p.tostr(), EPERM);
        return false;
    }
    const bool write = pipedirect == outbound;
    // O_NOFOLLOW makes the open fail on a link; the open blocks until the other end is opened.
    const int fd = open(p.tostr(), (write ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        report("Unable to open named pipe '%s' because of '%s'", p.tostr(), errno);
        return false;
    }
    // Swapped between the look and the open: refused all the same.
    if (fstat(fd, &st) != 0 || !ourfifo(st)) {
        close(fd);
        report("Unable to open named pipe '%s' because of '%s'", p.tostr(), EPERM);
        return false;
    }
    pipedesc = fd;
    connected = true;
    // If fdopen fails, pipefid stays null and disconnect closes the descriptor directly.
    pipefid = fdopen(fd, write ? "w" : "r");
    return true;
}

int namedpipe::disconnect(bool /*forceerror*/) {
    int rc = -1;
    if (pipedesc >= 0) {
        const int fd = pipedesc;
        pipedesc = -1;
        // fclose also closes the descriptor, so only one of the two closes runs.
        if (pipefid != nullptr) {
            rc = fclose(pipefid);
            pipefid = nullptr;
        } else {
            rc = close(fd);
        }
    }
    connected = false;
    return rc;
}
