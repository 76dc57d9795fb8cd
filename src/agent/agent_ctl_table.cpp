#include "agent/agent_ctl_table.h"

#include "common/log/debug.h"

namespace {

bool tabletracing() { return (debug::xflag[14] & 0x8) != 0; }

}  // namespace

agent_ctl_table::agent_ctl_table() : remote_managers(32, true) {
    if (tabletracing()) debug::msg("agent_ctl_table::agent_ctl_table()");
}

agent_ctl_table::~agent_ctl_table() {
    if (tabletracing()) debug::msg("agent_ctl_table::~agent_ctl_table()");
    // Entries leave the map before they are released, so that a destructor
    // that reaches the table again finds the map unlocked.
    ustring key;
    ctl_remotep man;
    while (remote_managers.pop(key, man)) man.free();
}

void agent_ctl_table::enter_manager(const ustring& key, ctl_remotep manp) {
    if (tabletracing()) debug::msg("agent_ctl_table::enter_manager(%s)", key.tostr());
    ctl_remotep old;
    remote_managers.lookup(foldkey(key), old);
    remote_managers.enter(foldkey(key), manp);
    // `old` releases a replaced manager here, outside the map's lock.
}

ctl_remotep agent_ctl_table::lookup_manager(const ustring& key) const {
    if (tabletracing()) debug::msg("agent_ctl_table::lookup_manager(%s)", key.tostr());
    return remote_managers.lookup(foldkey(key));
}

ctl_remotep agent_ctl_table::remove_manager(const ustring& key) {
    if (tabletracing()) debug::msg("agent_ctl_table::remove_manager(%s)", key.tostr());
    ctl_remotep man;
    if (!remote_managers.remove(foldkey(key), man) && tabletracing())
        debug::msg("agent_ctl_table::remove_manager() could not find key '%s'", key.tostr());
    return man;
}

ortle::vector<ustring> agent_ctl_table::mankeys() const { return remote_managers.keys(); }

ctl_statep agent_ctl_table::lookup_manager_statep(const ustring& key) const {
    if (tabletracing()) debug::msg("agent_ctl_table::lookup_manager_statep(%s)", key.tostr());
    // The manager handle lives only for this call; the caller owns the
    // state reference it is given.
    const ctl_remotep man = remote_managers.lookup(foldkey(key));
    if (man.isnull()) return ctl_statep();
    return man->get_statep();
}
