// Remote manager: the agent's manager of one session that runs elsewhere.
// The agent's control table keeps these by manager key, so that a peer
// greeting the agent's listener with that key joins the manager's session
// state. The table needs nothing of a remote manager but that state.
//
// Threads: `statep` is set at construction and not changed afterwards, so
// any thread holding a handle may read it.
#pragma once

#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "pnclient/ctl_state.h"

class ctl_remote : public countptr {
public:
    // ---- construction ----
    // The manager of the session whose state is `statep` (may be null).
    explicit ctl_remote(ctl_statep statep) : statep(statep) {}
    ~ctl_remote() override = default;

    // ---- getters ----
    ctl_statep get_statep() const { return statep; }

protected:
    ctl_statep statep;  // may be null

private:
    ctl_remote(const ctl_remote&) = delete;
    ctl_remote& operator=(const ctl_remote&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_remote, "ctl_remote")
};

class ctl_remotep : public refcounter<ctl_remote> {
public:
    ctl_remotep() = default;
    ctl_remotep(ctl_remote* p) : refcounter<ctl_remote>(p) {}
    ctl_remotep(const ctl_remotep& o) = default;
    ctl_remotep& operator=(const ctl_remotep& o) = default;
    ~ctl_remotep() override = default;

    PN_POOLED_ALLOC(ctl_remotep)
};
