// The client agent's control table: the framework's control table (its
// supervisor, listener, connections and child-process managers) plus a
// second registry, the agent's remote managers by manager key. A peer that
// greets the agent's listener with a key joins the session of the remote
// manager registered under it: the framework asks lookup_manager_statep,
// which this table answers from the remote managers alone.
//
// The manager operations here take and give remote managers and hide the
// base table's same-named ones, which work on its own child-process
// managers; the two registries never mix. Keys ignore letter case as in
// the base table (folded with ctl_table::foldkey).
//
// Threads: shared as the base table is. `remote_managers` serialises each
// operation under its own mutex; a handle that leaves it is released
// outside it. A look-up followed by use of the state is not atomic with a
// concurrent removal: the handles handed out keep their objects alive.
#pragma once

#include "agent/ctl_remote.h"
#include "common/containers/tassoc.h"
#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_state.h"
#include "pnclient/ctl_table.h"

class agent_ctl_table : public ctl_table {
public:
    // ---- types ----
    typedef tassoc<ustring, ctl_remotep> sremotepassoc;

    // ---- construction ----
    // The empty base table and no remote managers.
    agent_ctl_table();
    // Releases every remote manager, then shuts the base table down
    // (listener, supervisor, managers, connections).
    ~agent_ctl_table() override;

    // ---- remote managers ----
    // Registers, or replaces the handle stored under the key.
    void enter_manager(const ustring& key, ctl_remotep manp);
    // Null when unknown.
    ctl_remotep lookup_manager(const ustring& key) const;
    // Unregisters and returns the handle; null when unknown.
    ctl_remotep remove_manager(const ustring& key);
    // The keys of the remote managers, in the map's order.
    ortle::vector<ustring> mankeys() const;
    // The session state of the remote manager under the key; null when
    // there is none (the base table's own managers are not consulted).
    ctl_statep lookup_manager_statep(const ustring& key) const override;

private:
    agent_ctl_table(const agent_ctl_table&) = delete;
    agent_ctl_table& operator=(const agent_ctl_table&) = delete;

    // Counted objects; the table holds one reference to each.
    sremotepassoc remote_managers;

    PN_HEAP_ALLOC(agent_ctl_table)
};
