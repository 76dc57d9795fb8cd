// Control table: the registry of one process's control-channel runtime.
// It holds the supervisor (the process's own manager thread), the control
// listener, the connections the listener accepted (by the peer's address
// image) and the managers of child processes (by manager key). Everything
// else finds these objects here: the listener files accepted connections, a
// new engine connection finds its manager's session state by the key in its
// greeting, job code posts to the supervisor and learns the listener's port,
// and the supervisor cancels every manager through it.
//
// Keys compare without regard to letter case, while the maps hash bytes:
// every key is folded to lower case before it enters a map or is looked up,
// so that "Key" and "KEY" find one entry. Listings give the folded keys.
//
// The application creates one table before these objects and destroys it
// last; the destructor shuts the runtime down in a fixed order (listener,
// supervisor, managers, connections).
//
// Threads: shared by every control-channel thread. Each map serialises its
// operations under its own mutex; objects leaving a map are released outside
// it. `sup` and `listen` are set at start-up, before the threads that read
// them start.
#pragma once

#include "common/containers/tassoc.h"
#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/xml/ctlids.h"
#include "pnclient/ctl_connection.h"
#include "pnclient/ctl_listen.h"
#include "pnclient/ctl_man.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_queue.h"
#include "pnclient/ctl_state.h"
#include "pnclient/ctl_sup.h"

class ctl_table {
public:
    // ---- types ----
    typedef tassoc<ustring, ctl_connectionp> sconnpassoc;
    typedef tassoc<ustring, ctl_manp> smanpassoc;

    // ---- construction ----
    // Empty: no supervisor, no listener, no entries.
    ctl_table();
    // Stops the listener and joins it, terminates the supervisor and joins
    // it, then releases the managers, the connections, the listener and the
    // supervisor, in that order.
    virtual ~ctl_table();

    // ---- supervisor and listener ----
    // Each replaces (and releases, without stopping) an earlier one, with a
    // warning.
    void set_sup(ctl_supp s);
    void set_listen(ctl_listenp l);
    ctl_supp get_sup() const { return sup; }
    // The supervisor's terminate() when there is one.
    void terminate_sup();
    // Cancels every registered manager through the supervisor; false
    // without one.
    bool terminate_plugins() const;
    // The listener's port, waiting up to msec milliseconds for it to start;
    // -1 without a listener or when it did not start in time.
    int get_listenport(int msec) const;

    // ---- managers ----
    ortle::vector<ustring> mankeys() const;
    // Registers or replaces.
    void enter_manager(const ustring& key, ctl_manp man);
    // Null when unknown.
    ctl_manp lookup_manager(const ustring& key) const;
    // The state of the manager under key; null when there is no such
    // manager or it has none.
    virtual ctl_statep lookup_manager_statep(const ustring& key) const;
    // Unregisters and returns the manager; null when unknown.
    ctl_manp remove_manager(const ustring& key);
    // The first manager (in map order) of a browse session for this plug-in
    // and client that is not cancelled; when cid has a target client id,
    // the state's must be the same bytes. Null when none.
    ctl_manp get_available_browse_manager(const pidtype& pid, const cidtype& cid) const;

    // ---- connections ----
    void enter_connection(const ustring& key, ctl_connectionp conn);
    ctl_connectionp lookup_connection(const ustring& key) const;
    ctl_connectionp remove_connection(const ustring& key);

    // ---- posting ----
    // Onto the supervisor's receive queue (its state's receive rule);
    // null_ret without a supervisor.
    ctl_queue::rettype post_to_sup(ctl_messagep mess, ctl_queuep reply);
    // Directly onto the supervisor's send queue (toward the agent) with the
    // given reply queue; null_ret without a supervisor or send queue.
    ctl_queue::rettype post_to_sendq(ctl_messagep mess, ctl_queuep reply);
    // The supervisor's queues; null without a supervisor.
    ctl_queuep get_sup_sendq() const;
    ctl_queuep get_sup_recvq() const;

    // The form in which keys enter and are looked up in the maps.
    static ustring foldkey(const ustring& key) { return key.lower(); }

private:
    ctl_table(const ctl_table&) = delete;
    ctl_table& operator=(const ctl_table&) = delete;

    ctl_supp sup;
    ctl_listenp listen;
    // Counted objects; owned here, never handed out as handles.
    sconnpassoc connections;
    smanpassoc managers;

    PN_HEAP_ALLOC(ctl_table)
};
