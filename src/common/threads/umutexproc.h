// A lock shared between processes: an exclusive lockf lock on a lock file.
// It excludes other processes only; threads of one process share it.
// The system releases the lock when the descriptor is closed, so a process
// that dies never leaves it taken.
//
// Lifecycle: unopened -> init() -> lock()/trylock()/unlock() any number of
// times -> uninit() or destruction. Failures are results and trace lines;
// nothing throws. Not for use by several threads at once.
#pragma once

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class umutexproc {
public:
    // ---- construction ----
    umutexproc() = default;
    // Closes the descriptor when open; the lock file stays.
    ~umutexproc();
    umutexproc(const umutexproc&) = delete;
    umutexproc& operator=(const umutexproc&) = delete;

    // Opens the lock file `name`, creating it (mode 0600 before the umask)
    // when it does not exist. Sets exist to true when the file could not be
    // created anew (it was there already) and leaves it alone otherwise. A
    // symbolic link at `name` is not followed: init fails. False for an
    // empty name or when the file cannot be opened.
    bool init(ustring name, bool& exist);

    // ---- locking ----
    // Waits for the lock; true when taken.
    bool lock();
    // Takes the lock only when free; true when taken.
    bool trylock();
    void unlock();
    // True when another process holds the lock.
    bool getstatus();
    // True when the name still leads to the open file. A holder's uninit()
    // may remove the file while another process waits on it; a lock then
    // taken on the removed file excludes nobody.
    bool stillnamed() const;

    // ---- destruction ----
    // Closes the descriptor and deletes the lock file unless another process
    // holds the lock; empties the name.
    void uninit();

    const ustring& name() const { return _name; }

private:
    ustring _name;
    void* _locker = nullptr;  // unused
    int _lockf = -1;          // descriptor of the lock file, -1 when none

    PN_HEAP_ALLOC(umutexproc)
};
