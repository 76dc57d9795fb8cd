/*
 * Keeps the agent's connection record: the console server's primary and failover addresses and
 * which one is in use, the plain, TLS and loopback listen ports with their open flags, the TLS
 * settings, the reconnect counters and the times around a detected sleep. Fields are read and
 * written under `mut` through condscope, except the two sleep-mode times, which are atomics set by
 * detected_sleep_mode_wakeup and consumed by process_power_mode_event. A copy between two records
 * locks both mutexes through pairscope. The shared wait queue carries wake-ups: wakeup posts a
 * token that wait_for_wakeup takes, and terminate_wakeup_waits ends the waits. The poll helper
 * backs the waits for a listen port and for the supervisor's receive queue.
 */
#include "agent/agent_info.h"

#include <algorithm>
#include <functional>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/memory/countptr.h"
#include "common/threads/threadbase.h"
#include "common/time/timer.h"

namespace {

// Never-connected marker of last_connect.
constexpr ubigint64 noconnect = ~static_cast<ubigint64>(0);

// A wait this much longer than its time-out means the machine hibernated.
constexpr double hibernate_slack_secs = 600;

}  // namespace

// ---- construction -----------------------------------------------------------------------------

agent_info::agent_info(ustring tezname_, int tezport_, ustring encrypt_, int listenport_, cidtype cid_,
                       waitqueue& waitq_, ustring hostname_, ustring kvnid_, ustring /*bindir_*/, ustring netbind_,
                       bool disablegui_)
    : hostname(hostname_),
      waitq(waitq_),
      primary_tezname(tezname_),
      primary_tezport(tezport_),
      failover_tezname(""),
      failover_tezport(0),
      use_primary(true),
      encrypt(encrypt_),
      listenport(listenport_),
      listenport_open(false),
      loopbacklistenport(0),
      loopbacklistenport_open(false),
      netbind(netbind_),
      disablegui(disablegui_),
      tezversion("Unknown"),
      cid(cid_),
      kvnid(kvnid_),
      failover_mins(0),
      failover_now(false),
      last_connect(noconnect),
      retries_since_last_connect(-1),
      total_retries_since_start(0),
      long_reconnect_wait(false),
      paging_enabled(true),
      tezgrouplist(""),
      have_sent_1st_work_request(false),
      m_updateThreadWaitQ(1, 0),
      time_before_sleepmode(0),
      time_after_sleepmode(0),
      wub_kvndomain(""),
      using_ssl(false),
      ssl_listenport(0),
      ssl_listenport_open(false),
      ssl_auth_two_way(false),
      force_reregister(false) {}

// Delegates with blank values so that the new record shares the source's wait queue, which as a
// reference can only be bound here; copyout_info then fills in the remaining fields.
agent_info::agent_info(const agent_info& info_, ustring /*bindir_*/)
    : agent_info(ustring(""), 0, ustring(""), 0, cidtype(), info_.waitq, ustring(""), ustring(""), ustring(""),
                 ustring(""), false) {
    copyout_info(info_);
}

agent_info::~agent_info() = default;

// std::less gives a total order even on unrelated pointers, so copies A into B and B into A lock
// the same mutex first and two threads copying opposite ways cannot deadlock.
agent_info::pairscope::pairscope(const agent_info& a, const agent_info& b) {
    // One global order for every pair, whichever way round it is copied.
    const bool afirst = std::less<const agent_info*>()(&a, &b);
    first = afirst ? &a.mut : &b.mut;
    second = afirst ? &b.mut : &a.mut;
    first->lock();
    second->lock();
}

// Unlocks in the reverse order of locking.
agent_info::pairscope::~pairscope() {
    second->unlock();
    first->unlock();
}

// ---- copying between records ------------------------------------------------------------------

void agent_info::copyout_info(const agent_info& from) {
    // Copying a record onto itself returns early, because pairscope would otherwise lock the same
    // mutex twice.
    if (&from == this) return;
    pairscope hold(*this, from);
    hostname = from.hostname;
    primary_tezname = from.primary_tezname;
    primary_tezport = from.primary_tezport;
    failover_tezname = from.failover_tezname;
    failover_tezport = from.failover_tezport;
    use_primary = from.use_primary;
    encrypt = from.encrypt;
    listenport = from.listenport;
    listenport_open = from.listenport_open;
    loopbacklistenport = from.loopbacklistenport;
    loopbacklistenport_open = from.loopbacklistenport_open;
    registered_ip = from.registered_ip;
    netbind = from.netbind;
    disablegui = from.disablegui;
    tezversion = from.tezversion;
    cid = from.cid;
    kvnid = from.kvnid;
    failover_mins = from.failover_mins;
    failover_now = from.failover_now;
    last_connect = from.last_connect;
    retries_since_last_connect = from.retries_since_last_connect;
    total_retries_since_start = from.total_retries_since_start;
    long_reconnect_wait = from.long_reconnect_wait;
    paging_enabled = from.paging_enabled;
    have_sent_1st_work_request = from.have_sent_1st_work_request;
    // The sleep-mode times are atomics, which have no copy assignment, so they move by load and
    // store.
    time_before_sleepmode.store(from.time_before_sleepmode.load());
    time_after_sleepmode.store(from.time_after_sleepmode.load());
    wub_kvndomain = from.wub_kvndomain;
    using_ssl = from.using_ssl;
    ssl_listenport = from.ssl_listenport;
    ssl_listenport_open = from.ssl_listenport_open;
    ssl_auth_two_way = from.ssl_auth_two_way;
    force_reregister = from.force_reregister;
}

// Only the listen port of the kind the source uses is copied, TLS when from.using_ssl is set and
// plain otherwise; the loopback port is always copied, and using_ssl itself is left as it is.
void agent_info::copyout_listen_info(const agent_info& from) {
    if (&from == this) return;
    pairscope hold(*this, from);
    if (from.using_ssl) {
        ssl_listenport = from.ssl_listenport;
        ssl_listenport_open = from.ssl_listenport_open;
    } else {
        listenport = from.listenport;
        listenport_open = from.listenport_open;
    }
    loopbacklistenport = from.loopbacklistenport;
    loopbacklistenport_open = from.loopbacklistenport_open;
}

void agent_info::copyout_SSL_info(const agent_info& from) {
    if (&from == this) return;
    pairscope hold(*this, from);
    wub_kvndomain = from.wub_kvndomain;
    using_ssl = from.using_ssl;
    ssl_listenport = from.ssl_listenport;
    ssl_listenport_open = from.ssl_listenport_open;
    ssl_auth_two_way = from.ssl_auth_two_way;
}

void agent_info::clear_SSL_info() {
    condscope hold(mut, true);
    wub_kvndomain = ustring("");
    using_ssl = false;
    ssl_listenport = 0;
    ssl_listenport_open = false;
    ssl_auth_two_way = false;
}

// ---- console server selection -----------------------------------------------------------------

ustring agent_info::tezname() const {
    condscope hold(mut, true);
    return use_primary ? primary_tezname : failover_tezname;
}

int agent_info::tezport() const {
    condscope hold(mut, true);
    return use_primary ? primary_tezport : failover_tezport;
}

void agent_info::set_primary_name(ustring name) {
    condscope hold(mut, true);
    primary_tezname = name;
}

void agent_info::set_failover_name(ustring name) {
    condscope hold(mut, true);
    failover_tezname = name;
}

void agent_info::set_primary_port(int port) {
    condscope hold(mut, true);
    primary_tezport = port;
}

void agent_info::set_failover_port(int port) {
    // A port of zero or less is ignored and the earlier one stays.
    if (port <= 0) return;
    condscope hold(mut, true);
    failover_tezport = port;
}

// use_primary is left as it is, so a later switch_tez still alternates from the side now in use.
void agent_info::clear_tez_info() {
    condscope hold(mut, true);
    primary_tezname = ustring("");
    failover_tezname = ustring("");
    primary_tezport = 0;
    failover_tezport = 0;
    failover_mins = 0;
    failover_now = false;
}

// The message names the server being switched to, read before the flag flips.
void agent_info::switch_tez() {
    condscope hold(mut, true);
    if (use_primary) {
        if (Out) Out->msg(SEV_INFO, "<6622>Switching to failover tez '%s:%d'", failover_tezname.tostr(), failover_tezport);
        use_primary = false;
    } else {
        if (Out) Out->msg(SEV_INFO, "<6623>Switching to primary tez '%s:%d'", primary_tezname.tostr(), primary_tezport);
        use_primary = true;
    }
}

// ---- listen ports -----------------------------------------------------------------------------

int agent_info::getListenport(bool use_ssl) const {
    condscope hold(mut, true);
    return use_ssl ? ssl_listenport : listenport;
}

// Returns the port that was replaced.
int agent_info::setListenport(int iNewVal, bool use_ssl) {
    condscope hold(mut, true);
    int& port = use_ssl ? ssl_listenport : listenport;
    const int old = port;
    port = iNewVal;
    return old;
}

bool agent_info::isListenportOpen(bool use_ssl, bool loopback) const {
    condscope hold(mut, true);
    if (loopback) return loopbacklistenport_open;
    return use_ssl ? ssl_listenport_open : listenport_open;
}

// The loopback flag wins over use_ssl: with loopback set, only loopbacklistenport_open changes.
bool agent_info::setListenPortOpen(bool bNewVal, bool use_ssl, bool loopback) {
    condscope hold(mut, true);
    bool& flag = loopback ? loopbacklistenport_open : (use_ssl ? ssl_listenport_open : listenport_open);
    const bool old = flag;
    flag = bNewVal;
    return old;
}

// The condition is checked before every sleep, and the time is spent in slices of at most one
// quantum: 1000 ms with a quantum of 300 sleeps 300, 300, 300 and 100. The result is a final
// check, so a condition that became true in the last slice still counts; 0 ms makes just that one
// check.
template <class Cond>
bool agent_info::poll(unsigned milliseconds, unsigned sleep_quantum, Cond cond) {
    // A quantum of 0 would never use the time up.
    const unsigned quantum = std::max(sleep_quantum, 1u);
    while (milliseconds != 0) {
        if (cond()) break;
        const unsigned slice = std::min(quantum, milliseconds);
        threadbase::threadsleep(slice);
        milliseconds -= slice;
    }
    return cond();
}

// The poll reads use_ssl() on every pass, so a TLS switch during the wait is followed.
bool agent_info::wait_for_listenport_open(unsigned milliseconds, unsigned sleep_quantum, bool loopback) {
    // The TLS setting is read again on every pass: it may change meanwhile.
    if (poll(milliseconds, sleep_quantum, [&] { return isListenportOpen(use_ssl(), loopback); })) return true;
    if (Out) Out->msg(SEV_WARN, "<8659>No %sloopback listen port opened, continuing anyway", loopback ? "" : "non-");
    return false;
}

// ---- waits and wake-ups -----------------------------------------------------------------------

void agent_info::wakeup() { waitq.enqueue(new container()); }

// Takes the wake-up token off the queue if one came and returns whether the queue was terminated.
bool agent_info::wait_for_wakeup(int milliseconds) {
    const double start = timer::now();
    bool terminated = false;
    component* e = waitq.dequeue(terminated, milliseconds);
    if (e != nullptr && dynamic_cast<container*>(e) != nullptr) delete e;
    const double lasted = timer::now() - start;
    // The time-out counts in whole seconds here: 5000 ms allows 5 + 600 = 605 s. A longer wait
    // means the machine slept, and clearing the flag makes the next delay_1st_work_request wait
    // again.
    if (lasted > milliseconds / 1000 + hibernate_slack_secs) {
        if (Out) Out->msg(SEV_INFO, "<7188>wakeup after hibernate detected.");
        condscope hold(mut, true);
        have_sent_1st_work_request = false;
    }
    return terminated;
}

void agent_info::terminate_wakeup_waits() { waitq.terminate(); }

// Waits only while no first work request has been sent, and returns false at once otherwise; after
// the wait the flag is set whether or not the wait was cut short.
bool agent_info::delay_1st_work_request(int milliseconds) {
    {
        condscope hold(mut, true);
        if (have_sent_1st_work_request) return false;
    }
    if (Out) Out->msg(SEV_INFO, "<7189>first work request delayed for %g seconds.", milliseconds / 1000.0);
    // Not under the lock: the wait may be long.
    const bool result = wait_for_wakeup(milliseconds);
    if (Out) Out->msg(SEV_INFO, "<7190>first work request delay finished.");
    condscope hold(mut, true);
    have_sent_1st_work_request = true;
    return result;
}

// Polls the control table until its supervisor receive queue exists or the time is used up.
bool agent_info::wait_for_ctl_sup_recvq_allocation(unsigned milliseconds, unsigned sleep_quantum) {
    if (poll(milliseconds, sleep_quantum, [&] { return !ctl_info_table.get_sup_recvq().isnull(); })) return true;
    if (Out) Out->msg(SEV_WARN, "<10506>Default sup receive queue not created yet");
    return false;
}

// ---- sleep mode -------------------------------------------------------------------------------

void agent_info::detected_sleep_mode_wakeup(double before, double after) {
    // Stored without `mut`; process_power_mode_event picks the pair up later.
    time_before_sleepmode.store(before);
    time_after_sleepmode.store(after);
}

bool agent_info::process_power_mode_event() {
    double before = time_before_sleepmode.load();
    double after = time_after_sleepmode.load();
    const double now = timer::now();
    debug::msg("agent_info::process_power_mode_event before=%f str='%s'", before, timer::timestring(before).tostr());
    debug::msg("agent_info::process_power_mode_event after=%f str='%s'", after, timer::timestring(after).tostr());
    debug::msg("agent_info::process_power_mode_event diff=%f str='%s'", now - after,
               timer::elapsedstring(now - after).tostr());
    // Acts only when both times are set and in order, before < after < now; e.g. before 1000 and
    // after 4600 report 60 minutes asleep.
    if (before == 0 || after == 0 || after <= before || now <= after) return false;
    if (Out)
        Out->msg(SEV_INFO, "<9954>agent detected a sleep mode wakeup after %g minutes asleep, cancelling running plugins.",
                 (after - before) / 60);
    // This sleep is dealt with: a later check cancels again only for a new
    // one. Times stored meanwhile by a newer detection stay.
    time_before_sleepmode.compare_exchange_strong(before, 0);
    time_after_sleepmode.compare_exchange_strong(after, 0);
    // The result is that of terminate_plugins.
    return ctl_info_table.terminate_plugins();
}

// ---- accessors --------------------------------------------------------------------------------

#define PN_AGENT_INFO_GET(TYPE, NAME, FIELD) \
    TYPE agent_info::NAME() const {           \
        condscope hold(mut, true);            \
        return FIELD;                         \
    }
// Each generated accessor takes `mut` for its one read or write, so a getter returns a value
// consistent with concurrent setters.
#define PN_AGENT_INFO_SET(TYPE, NAME, FIELD) \
    void agent_info::NAME(TYPE v) {           \
        condscope hold(mut, true);            \
        FIELD = v;                            \
    }

PN_AGENT_INFO_GET(ustring, getHostname, hostname)
PN_AGENT_INFO_SET(const ustring&, setHostname, hostname)
PN_AGENT_INFO_GET(ustring, getEncrypt, encrypt)
PN_AGENT_INFO_SET(bool, setPagingEnabled, paging_enabled)
PN_AGENT_INFO_GET(bool, isPagingEnabled, paging_enabled)
PN_AGENT_INFO_GET(IPADDR, getIpRegisteredWithTq, registered_ip)
PN_AGENT_INFO_SET(const IPADDR&, setIpRegisteredWithTq, registered_ip)
PN_AGENT_INFO_GET(int, getLoopbackListenport, loopbacklistenport)
PN_AGENT_INFO_SET(int, setLoopbackListenport, loopbacklistenport)
PN_AGENT_INFO_GET(cidtype, getCid, cid)
PN_AGENT_INFO_SET(const cidtype&, setCid, cid)
PN_AGENT_INFO_GET(ustring, getTqVersion, tezversion)
PN_AGENT_INFO_SET(ustring, setTqVersion, tezversion)
PN_AGENT_INFO_GET(ustring, getKvnId, kvnid)
PN_AGENT_INFO_SET(const ustring&, setKvnId, kvnid)
PN_AGENT_INFO_GET(int, getFailoverMinutes, failover_mins)
PN_AGENT_INFO_SET(int, setFailoverMinutes, failover_mins)
PN_AGENT_INFO_GET(bool, getFailoverNow, failover_now)
PN_AGENT_INFO_SET(bool, setFailoverNow, failover_now)
PN_AGENT_INFO_GET(int, getRetriesSinceStart, total_retries_since_start)
PN_AGENT_INFO_GET(int, getRetriesSinceLastConnect, retries_since_last_connect)
PN_AGENT_INFO_GET(ustring, getTezgroupList, tezgrouplist)
PN_AGENT_INFO_SET(ustring, setTezgroupList, tezgrouplist)
PN_AGENT_INFO_GET(datetime, getLastConnectTime, last_connect)
PN_AGENT_INFO_SET(const datetime&, setLastConnectTime, last_connect)
PN_AGENT_INFO_GET(bool, getLongReconnectWait, long_reconnect_wait)
PN_AGENT_INFO_SET(bool, setLongReconnectWait, long_reconnect_wait)
PN_AGENT_INFO_GET(ustring, getNetbind, netbind)
PN_AGENT_INFO_GET(bool, isGuiDisabled, disablegui)
PN_AGENT_INFO_GET(bool, use_ssl, using_ssl)
PN_AGENT_INFO_SET(bool, set_use_ssl, using_ssl)
PN_AGENT_INFO_GET(bool, get_ssl_two_way_auth, ssl_auth_two_way)
PN_AGENT_INFO_SET(bool, set_ssl_two_way_auth, ssl_auth_two_way)
PN_AGENT_INFO_GET(ustring, get_kvndomain, wub_kvndomain)
PN_AGENT_INFO_SET(const ustring&, set_kvndomain, wub_kvndomain)
PN_AGENT_INFO_GET(bool, get_force_reregister, force_reregister)
PN_AGENT_INFO_SET(bool, set_force_reregister, force_reregister)

#undef PN_AGENT_INFO_GET
#undef PN_AGENT_INFO_SET

bool agent_info::isThisTheIpRegisteredWithTq(const IPADDR& ip) const {
    condscope hold(mut, true);
    return ip == registered_ip;
}

void agent_info::incrementRetriesSinceStart() {
    condscope hold(mut, true);
    ++total_retries_since_start;
}

void agent_info::incrementRetriesSinceLastConnect() {
    condscope hold(mut, true);
    // The first failure counts 1, not 0: -1 only means "no attempt yet".
    retries_since_last_connect = retries_since_last_connect < 0 ? 1 : retries_since_last_connect + 1;
}

// After a successful connect the count reads 0, unlike the -1 that means no attempt has been made
// yet.
void agent_info::resetRetriesSinceLastConnect() {
    condscope hold(mut, true);
    retries_since_last_connect = 0;
}
