#include "common/threads/umutexproc.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log/debug.h"

namespace {
// Owner only: the file carries no data, and a lock file others may write
// lets any local user hold the lock. Links are never followed, so the open
// cannot be turned onto another file.
constexpr mode_t lockfilemode = 0600;
}  // namespace

umutexproc::~umutexproc() {
    if (_lockf != -1) close(_lockf);
}

bool umutexproc::init(ustring name, bool& exist) {
    if (name.isempty()) {
        DB->msg("umutexproc invalid mutex name");
        return false;
    }
    int fd = open(name.tostr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, lockfilemode);
    if (fd == -1) {
        exist = true;
        fd = open(name.tostr(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, lockfilemode);
        if (fd == -1) {
            DB->msg("umutexproc create mutex failed error = %d", errno);
            return false;
        }
    }
    if (_lockf != -1) close(_lockf);
    _lockf = fd;
    // Kept only once opened, so that uninit() never deletes a file this
    // object could not open.
    _name = name;
    return true;
}

bool umutexproc::lock() {
    if (_lockf == -1) {
        DB->msg("umutexproc try to lock invalid mutex");
        return false;
    }
    if (lockf(_lockf, F_LOCK, 0) != 0) {
        DB->msg("umutexproc lock failed error = %d", errno);
        return false;
    }
    return true;
}

bool umutexproc::trylock() {
    if (_lockf == -1) {
        DB->msg("umutexproc try to lock invalid mutex");
        return false;
    }
    return lockf(_lockf, F_TLOCK, 0) == 0;
}

void umutexproc::unlock() {
    if (_lockf == -1) {
        DB->msg("umutexproc try to unlock invalid mutex");
        return;
    }
    if (lockf(_lockf, F_ULOCK, 0) != 0) DB->msg("umutexproc unlock failed error = %d", errno);
}

bool umutexproc::getstatus() {
    if (_lockf == -1) {
        DB->msg("umutexproc try to get status from invalid mutex");
        return false;
    }
    if (lockf(_lockf, F_TEST, 0) == 0) return false;
    return errno == EAGAIN || errno == EACCES;
}

bool umutexproc::stillnamed() const {
    if (_lockf == -1) return false;
    struct stat open_file, named;
    if (fstat(_lockf, &open_file) != 0 || lstat(_name.tostr(), &named) != 0) return false;
    return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void umutexproc::uninit() {
    bool heldelsewhere = getstatus();
    if (_lockf != -1) {
        close(_lockf);
        _lockf = -1;
    }
    if (!heldelsewhere && !_name.isempty()) unlink(_name.tostr());
    _name = ustring();
}
