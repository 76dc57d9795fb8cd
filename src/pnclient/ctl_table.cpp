/*
 * Implements the control table's registry: the supervisor and listener slots, plus two maps of
 * managers and connections. Every map operation passes the key through foldkey() first, so callers
 * may use any letter case. Calls that act through the supervisor copy its handle into a local
 * first, so the supervisor stays counted for the whole call. The destructor stops the listener and
 * then the supervisor before it drains the maps, and it releases the two slots last.
 */
#include "pnclient/ctl_table.h"

#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

// Gates every trace message in this file, so tracing costs one flag test when it is off.
bool tabletracing() { return (debug::xflag[14] & 0x8) != 0; }

// Finds the first browse manager free for a plug-in and client. Runs under
// the managers map's lock, so it only reads states.
class ctl_manp_iter : public tassoc<ustring, ctl_manp>::iterator {
public:
    // Keeps references to pid and cid, not copies, so the iterator must not outlive the arguments
    // given to get_available_browse_manager.
    ctl_manp_iter(const pidtype& p, const cidtype& c) : pid(p), cid(c) {}
    ~ctl_manp_iter() override = default;

    // Called once per map entry; after the first match every later entry returns at once. When cid
    // has a target client id, a state without one or with different bytes is skipped; without one,
    // any client matches. The state must also be a browse session for the same plug-in and not
    // cancelled.
    void callback(const ustring& key, const ctl_manp& man) override {
        (void)key;
        if (!found.isnull() || man.isnull()) return;
        const ctl_statep s = man->get_statep();
        if (s.isnull()) return;
        if (cid.hasCID(cidtype::kind_targetcid)) {
            const cidtype scid = s->cid();
            if (!scid.hasCID(cidtype::kind_targetcid)) return;
            if (!scid.getCIDFrom(cidtype::kind_targetcid).equal(cid.getCIDFrom(cidtype::kind_targetcid))) return;
        }
        if (!(s->wid() == widtype::browse)) return;
        if (!(s->pid() == pid) || s->canceled()) return;
        found = man;
    }

    const pidtype& pid;
    const cidtype& cid;
    // Null until a match; the caller reads it after iterate() returns.
    ctl_manp found;
};

}  // namespace

ctl_table::ctl_table() : connections(32, true), managers(32, true) {
    if (tabletracing()) debug::msg("ctl_table::ctl_table()");
}

ctl_table::~ctl_table() {
    if (tabletracing()) debug::msg("ctl_table::~ctl_table()");
    // The listener is terminated first and the supervisor second, both before either map is
    // drained.
    if (!listen.isnull()) listen->terminate(true);
    terminate_sup();
    // Entries leave their map before they are released, so that a
    // destructor that reaches the table again finds the map unlocked.
    ustring key;
    ctl_manp man;
    while (managers.pop(key, man)) man.free();
    ctl_connectionp conn;
    while (connections.pop(key, conn)) conn.free();
    listen.free();
    sup.free();
}

// ---- supervisor and listener ---------------------------------------------------------------

void ctl_table::set_sup(ctl_supp s) {
    // Replacing only warns: the assignment releases the old supervisor without terminating it.
    // When Out is null, the warning is dropped and the replacement still happens.
    if (!sup.isnull() && Out != nullptr) Out->msg(SEV_WARN, "<6691>CTL: SUP is being overwritten!");
    sup = s;
}

void ctl_table::set_listen(ctl_listenp l) {
    if (!listen.isnull() && Out != nullptr) Out->msg(SEV_WARN, "<6692>CTL: LISTEN is being overwritten!");
    listen = l;
}

void ctl_table::terminate_sup() {
    // The local copy holds a count on the supervisor while terminate() joins its thread.
    ctl_supp s = sup;
    if (s.isnull()) return;
    if (tabletracing()) debug::msg("ctl_table::terminate_sup() starting");
    s->terminate();
    if (tabletracing()) debug::msg("ctl_table::terminate_sup() finished");
}

bool ctl_table::terminate_plugins() const {
    if (tabletracing()) debug::msg("ctl_table::terminate_plugins");
    ctl_supp s = sup;
    if (s.isnull()) return false;
    s->cancel_all_plugins(ustring(""));
    return true;
}

// Returns -1 without calling getport; otherwise getport decides, waiting up to msec.
int ctl_table::get_listenport(int msec) const {
    ctl_listenp l = listen;
    if (l.isnull()) return -1;
    return l->getport(msec);
}

// ---- managers ---------------------------------------------------------------------------------

ortle::vector<ustring> ctl_table::mankeys() const { return managers.keys(); }

void ctl_table::enter_manager(const ustring& key, ctl_manp man) {
    if (tabletracing()) debug::msg("ctl_table::enter_manager(%s)", key.tostr());
    // Holding a count on the replaced manager here means enter() never drops its last count while
    // the map is locked.
    ctl_manp old;
    managers.lookup(foldkey(key), old);
    managers.enter(foldkey(key), man);
    // `old` releases a replaced manager here, outside the map's lock.
}

ctl_manp ctl_table::lookup_manager(const ustring& key) const {
    if (tabletracing()) debug::msg("ctl_table::lookup_manager(%s)", key.tostr());
    return managers.lookup(foldkey(key));
}

// The manager is found under the map's lock, and its state is then read from the local handle
// outside that lock.
ctl_statep ctl_table::lookup_manager_statep(const ustring& key) const {
    if (tabletracing()) debug::msg("ctl_table::lookup_manager_statep(%s)", key.tostr());
    const ctl_manp man = managers.lookup(foldkey(key));
    if (man.isnull()) return ctl_statep();
    return man->get_statep();
}

ctl_manp ctl_table::remove_manager(const ustring& key) {
    if (tabletracing()) debug::msg("ctl_table::remove_manager(%s)", key.tostr());
    // man stays null when the key is absent; the miss is only traced, and the caller learns of it
    // through the null.
    ctl_manp man;
    if (!managers.remove(foldkey(key), man) && tabletracing())
        debug::msg("ctl_table::remove_manager() could not find key '%s'", key.tostr());
    return man;
}

// Scans the whole map under its lock. The first match wins, so when several browse managers are
// free, map order decides which one is returned.
ctl_manp ctl_table::get_available_browse_manager(const pidtype& pid, const cidtype& cid) const {
    ctl_manp_iter it(pid, cid);
    managers.iterate(&it);
    return it.found;
}

// ---- connections ------------------------------------------------------------------------------

void ctl_table::enter_connection(const ustring& key, ctl_connectionp conn) {
    if (tabletracing()) debug::msg("ctl_table::enter_connection(%s)", key.tostr());
    // As in enter_manager, the replaced connection is held in old so that its release happens
    // after the map's lock is dropped.
    ctl_connectionp old;
    connections.lookup(foldkey(key), old);
    connections.enter(foldkey(key), conn);
}

ctl_connectionp ctl_table::lookup_connection(const ustring& key) const {
    if (tabletracing()) debug::msg("ctl_table::lookup_connection(%s)", key.tostr());
    return connections.lookup(foldkey(key));
}

ctl_connectionp ctl_table::remove_connection(const ustring& key) {
    if (tabletracing()) debug::msg("ctl_table::remove_connection(%s)", key.tostr());
    ctl_connectionp conn;
    if (!connections.remove(foldkey(key), conn) && tabletracing())
        debug::msg("ctl_table::remove_connection() could not find key '%s'", key.tostr());
    return conn;
}

// ---- posting ----------------------------------------------------------------------------------

ctl_queue::rettype ctl_table::post_to_sup(ctl_messagep mess, ctl_queuep reply) {
    // The local copy keeps the supervisor alive for the post; null_ret tells the caller that
    // nothing was queued.
    ctl_supp s = sup;
    if (s.isnull()) {
        if (tabletracing()) debug::msg("ctl_table::post_to_sup no sup queue");
        return ctl_queue::null_ret;
    }
    return s->post_to_sup(mess, reply);
}

// Unlike post_to_sup, this skips the supervisor's receive rule and enqueues straight onto its
// state's send queue. A missing supervisor or a missing send queue each yields null_ret.
ctl_queue::rettype ctl_table::post_to_sendq(ctl_messagep mess, ctl_queuep reply) {
    ctl_supp s = sup;
    if (s.isnull()) return ctl_queue::null_ret;
    ctl_queuep q = s->get_send_queue();
    if (q.isnull()) return ctl_queue::null_ret;
    return q->enqueue(mess, reply);
}

// Returns a null handle, not an error, when no supervisor is set; the queue itself is also null
// when the supervisor has no state.
ctl_queuep ctl_table::get_sup_sendq() const {
    ctl_supp s = sup;
    if (s.isnull()) {
        if (tabletracing()) debug::msg("ctl_table::get_sup_sendq() sup is null!");
        return ctl_queuep();
    }
    return s->get_send_queue();
}

// Same rule as get_sup_sendq, for the receive queue.
ctl_queuep ctl_table::get_sup_recvq() const {
    ctl_supp s = sup;
    if (s.isnull()) {
        if (tabletracing()) debug::msg("ctl_table::get_sup_recvq() sup is null!");
        return ctl_queuep();
    }
    return s->get_recv_queue();
}
