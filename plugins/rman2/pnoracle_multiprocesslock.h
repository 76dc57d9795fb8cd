// The set of database locks one job holds (see pnoracle_processlock.h).
// While it collects them a process holds the program-wide lock file
// ".pnoracle.lck", so two processes never collect overlapping sets at the
// same time; every lock request is non-blocking, so they never wait on each
// other either. The database files are ".pnoracle_<name>.lck", in the
// `lockfiles` directory when it exists, else in the fallback directory.
//
// Threads: lives on the stack of the job's thread, which alone uses it.
#pragma once

#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "rman2/pnoracle_processlock.h"

class pnoracle_multiprocesslock {
public:
    // ---- types ----
    // How the program-wide lock waits between attempts.
    using sleepfn = void (*)(unsigned msecs);

    // ---- construction ----
    // Keeps both by reference: the caller keeps them alive.
    pnoracle_multiprocesslock(const stringlist& targets, const ustring& path);
    // Releases every database lock held.
    ~pnoracle_multiprocesslock();
    pnoracle_multiprocesslock(const pnoracle_multiprocesslock&) = delete;
    pnoracle_multiprocesslock& operator=(const pnoracle_multiprocesslock&) = delete;

    // ---- operations ----
    // True when the program-wide lock was held (at most 5 attempts, 200 ms
    // apart) and every database's lock was obtained. The locks obtained
    // stay held while the object lives, also after a refusal; a repeated
    // call takes the held ones again at once. A database name that is not
    // a valid SID is refused before anything is locked.
    bool checkandobtainlock(const ustring& lockfiles);

    // ---- getters ----
    // The lock directory a call with `lockfiles` uses.
    ustring lockdir(const ustring& lockfiles) const;
    // Letters, digits, "_", "$" and "#", at least one: what can name a
    // database in oratab, and so never leaves the lock directory.
    static bool valid_name(const ustring& name);
    size_t entries() const { return m_processlockv.size(); }

    // ---- test seam ----
    // Replaces the wait between attempts; returns the previous function.
    static sleepfn setsleepfn(sleepfn f);

    static const int max_attempts = 5;
    static const unsigned retry_msecs = 200;

private:
    const stringlist& m_targetlist;
    const ustring& m_path;
    pnoracle_processlockpv m_processlockv;
};
