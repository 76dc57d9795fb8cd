// Database lock files. Two jobs must not work on the same database at once,
// and every job is a process of its own, so a job holds a POSIX record lock
// (fcntl) on one empty file per database while it runs. The locks exclude
// other processes only: a process may always take again a lock it holds,
// and the system drops them when the process ends. The files stay on disk;
// only the locks come and go.
//
// A lock file is opened without following a symbolic link, with mode 0660
// under the process's umask, and must be a regular file. One that cannot be
// opened so (a link or other non-file in its place included) is warned of
// and the job goes on without that lock: a lock file never stops a job.
//
// Threads: one object is used by one thread (the job's).
#pragma once

#include <fcntl.h>

#include "common/memory/countptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class pnoracle_processlock : public countptr {
public:
    // ---- construction ----
    // Nothing is opened yet.
    explicit pnoracle_processlock(const ustring& lockfilepath);
    // Releases the lock when it is held.
    ~pnoracle_processlock() override;
    pnoracle_processlock(const pnoracle_processlock&) = delete;
    pnoracle_processlock& operator=(const pnoracle_processlock&) = delete;

    // ---- operations ----
    // Opens the file (creating it empty) and asks for a write lock over the
    // whole file without waiting. True when the lock is held, and when the
    // file cannot be opened ("Could not write process lock file '%s'",
    // holds() stays false); false when another process holds it. A refused
    // descriptor is closed at once: the process holds no lock on that file
    // through it.
    bool checkandobtainlock();
    // Fills a lock description of `type` for the whole file, however long.
    static void lock_init_unix(struct flock* lock, short type);
    // Releases the lock (retried every second while interrupted) and closes
    // the descriptor; the file stays.
    void deletelock();

    // ---- getters ----
    bool holds() const { return obtained_lock; }
    const ustring& path() const { return lockfilepath; }

private:
    int fd;              // the open lock file; 0 = none
    bool obtained_lock;  // the lock is held through fd
    const ustring lockfilepath;

    PN_HEAP_ALLOC(pnoracle_processlock)
};

typedef refcounter<pnoracle_processlock> pnoracle_processlockp;
typedef ortle::vector<pnoracle_processlockp> pnoracle_processlockpv;
