// Engine spawner thread: starts one archiving-engine run of a control
// session, waits for it, records its end in the session state and tells the
// session's manager. Its manager (ctl_man) owns it through ctl_spawnp; a
// manager of a run started elsewhere has none.
#pragma once

#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/threads/threadbase.h"

class ctl_spawn : public threadbase {
public:
    ctl_spawn() : threadbase(ustring("ctl_spawn")) {}
    ~ctl_spawn() override = default;

private:
    ctl_spawn(const ctl_spawn&) = delete;
    ctl_spawn& operator=(const ctl_spawn&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_spawn, "ctl_spawn")
};

class ctl_spawnp : public refcounter<ctl_spawn> {
public:
    ctl_spawnp() = default;
    ctl_spawnp(ctl_spawn* p) : refcounter<ctl_spawn>(p) {}
    ctl_spawnp(const ctl_spawnp& o) = default;
    ctl_spawnp& operator=(const ctl_spawnp& o) = default;
    ~ctl_spawnp() override = default;

    PN_POOLED_ALLOC(ctl_spawnp)
};
