/*
 * Takes file locks for a list of database targets. It first takes one program-wide lock file,
 * retried up to max_attempts times, then one lock file per database name in the same directory.
 * Sleeps between tries go through a replaceable function held in an atomic.
 */
#include "rman2/pnoracle_multiprocesslock.h"

#include <unistd.h>

#include <atomic>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/threads/threadbase.h"

namespace {

std::atomic<pnoracle_multiprocesslock::sleepfn> sleeper{&threadbase::threadsleep};

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

}  // namespace

pnoracle_multiprocesslock::sleepfn pnoracle_multiprocesslock::setsleepfn(sleepfn f) {
    // A null argument restores threadbase::threadsleep, and the previous function is returned.
    return sleeper.exchange(f != nullptr ? f : &threadbase::threadsleep);
}

pnoracle_multiprocesslock::pnoracle_multiprocesslock(const stringlist& targets, const ustring& path)
    : m_targetlist(targets), m_path(path), m_processlockv(1) {}

pnoracle_multiprocesslock::~pnoracle_multiprocesslock() {}

bool pnoracle_multiprocesslock::valid_name(const ustring& name) {
    if (name.isempty()) return false;
    const char* p = name.tostr();
    for (int i = 0; i < name.bytelength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '$' || c == '#';
        if (!ok) return false;
    }
    return true;
}

ustring pnoracle_multiprocesslock::lockdir(const ustring& lockfiles) const {
    // The given directory is used only when it exists; otherwise the path given at construction is
    // used.
    if (!lockfiles.isempty() && access(lockfiles.tostr(), F_OK) == 0) return lockfiles;
    return m_path;
}

bool pnoracle_multiprocesslock::checkandobtainlock(const ustring& lockfiles) {
    // Every name is checked before any lock file is made, so one bad name takes no lock; the
    // allowed bytes keep each name a single file name, as ORCL gives .pnoracle_ORCL.lck.
    for (int i = 0; i < m_targetlist.size(); ++i) {
        if (!valid_name(m_targetlist[static_cast<size_t>(i)])) {
            if (Out) Out->msg(SEV_ERR, "Invalid database name '%s' for a lock file", m_targetlist[static_cast<size_t>(i)].tostr());
            return false;
        }
    }
    const ustring dir = lockdir(lockfiles);
    pnoracle_processlockp program(new pnoracle_processlock(dir / ustring(".pnoracle.lck")));
    // With max_attempts 3 there are up to three tries and two sleeps of retry_msecs before giving
    // up.
    for (int attempt = 1;; ++attempt) {
        if (program->checkandobtainlock()) break;
        if (Out) Out->msg(SEV_ERR, "pnoracle_multiprocesslock error: Could not obtain pnoracle lock");
        if (attempt >= max_attempts) {
            if (Out) Out->msg(SEV_ERR, "pnoracle_multiprocesslock error: Exceeded max retries pnoracle lock");
            return false;
        }
        sleeper.load()(retry_msecs);
    }
    bool answer = true;
    for (int i = 0; i < m_targetlist.size(); ++i) {
        const ustring& name = m_targetlist[static_cast<size_t>(i)];
        pnoracle_processlockp entry(new pnoracle_processlock(dir / (ustring(".pnoracle_") + name + ".lck")));
        // Stored before the attempt, so the entry whose lock failed is kept too, and entries
        // obtained earlier stay in the list after a failure.
        m_processlockv.push_back(entry);
        if (!entry->checkandobtainlock()) {
            answer = false;
            if (tracing()) debug::msg("Failed to acquire the processlock for db:%s", name.tostr());
            break;
        }
    }
    return answer;
}
