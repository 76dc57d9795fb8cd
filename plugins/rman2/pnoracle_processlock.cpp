#include "rman2/pnoracle_processlock.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/os/uwrapper.h"
#include "common/threads/threadbase.h"

pnoracle_processlock::pnoracle_processlock(const ustring& path) : fd(0), obtained_lock(false), lockfilepath(path) {}

pnoracle_processlock::~pnoracle_processlock() {
    if (obtained_lock) deletelock();
}

void pnoracle_processlock::lock_init_unix(struct flock* lock, short type) {
    std::memset(lock, 0, sizeof *lock);
    lock->l_type = type;
    lock->l_whence = SEEK_SET;
    lock->l_start = 0;
    lock->l_len = 0;
}

bool pnoracle_processlock::checkandobtainlock() {
    // O_NONBLOCK: a FIFO planted in the lock directory must not hang the
    // open; it is refused below like any file that is not a regular one.
    const int f = uwrapper::uopen(lockfilepath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
    struct stat st;
    if (f < 0 || fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A lock file that cannot be had does not stop a job: it goes on
        // unlocked, and nothing is released later.
        if (f >= 0) ::close(f);
        if (Out) Out->msg(SEV_WARN, "Could not write process lock file '%s'", lockfilepath.tostr());
        return true;
    }
    struct flock lk;
    lock_init_unix(&lk, F_WRLCK);
    if (fcntl(f, F_SETLK, &lk) != 0) {
        // Another process holds it; this process holds none on the file, so
        // closing releases nothing.
        ::close(f);
        return false;
    }
    fd = f;
    obtained_lock = true;
    return true;
}

void pnoracle_processlock::deletelock() {
    if (lockfilepath.isempty()) return;
    debug::msg("Unlocking process lock file \"%s\"", lockfilepath.tostr());
    if (fd > 0) {
        struct flock lk;
        lock_init_unix(&lk, F_UNLCK);
        while (fcntl(fd, F_SETLK, &lk) != 0 && errno == EINTR) threadbase::threadsleep(1000);
        ::close(fd);
    }
    fd = 0;
    obtained_lock = false;
}
