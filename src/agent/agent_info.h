// Agent information: the client agent's record of its standing with the
// management console server. Which console server to talk to (a primary
// and a failover name and port, and which of the two is in use), the
// agent's own listen ports and whether they are open, the address it
// registered under, its client id and TLS settings, its reconnection
// counters, and two wake-up mechanisms: an interruptible sleep that also
// notices a hibernated machine, and the check that cancels the running
// plug-ins after the machine woke from sleep mode. It also owns the agent's
// control-channel registries: a control table, the table of remote managers
// and the registry of plug-in descriptions.
//
// The agent messages read it: the sender takes the console server from
// tezname() and tezport(), waits between connection attempts with
// wait_for_wakeup and counts attempts in the retry counters; the client
// registration reads the host name, listen ports, group list and paging
// setting.
//
// Threads: any agent thread may call any operation. `mut` (recursive, as
// operations call one another under it) guards every field except the
// three registries, which lock themselves, the two queues, which have their
// own locks, and the two sleep-mode times, which are atomic. The copy
// operations lock the two records in address order, so two records copied
// into each other at the same time cannot deadlock.
#pragma once

#include <atomic>

#include "agent/agent_ctl_table.h"
#include "common/containers/waitqueue.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/time/datetime.h"
#include "common/xml/ctlids.h"
#include "pnclient/agent_pinpid.h"
#include "pnclient/ctl_table.h"

class agent_info {
public:
    // ---- construction ----
    // The record of an agent's settings. `waitq_` is the creator's wake-up
    // queue: borrowed, it must outlive the record. `bindir_` is not used.
    agent_info(ustring tezname_, int tezport_, ustring encrypt_, int listenport_, cidtype cid_, waitqueue& waitq_,
               ustring hostname_, ustring kvnid_, ustring bindir_, ustring netbind_, bool disablegui_);
    // A record with its own registries, tables, lock and update-thread
    // queue, sharing only the wake-up queue of `info_`, filled by
    // copyout_info (so its group list starts empty). `bindir_` is not used.
    agent_info(const agent_info& info_, ustring bindir_);
    // Releases the members in reverse order; the wake-up queue stays.
    ~agent_info();

    // ---- copying between records ----
    // Every setting from `from` except the wake-up queue, the group list,
    // the update-thread queue, the registries and the lock. Nothing when
    // `from` is this record.
    void copyout_info(const agent_info& from);
    // The listen port of the kind `from` uses (TLS or plain) with its open
    // flag, and the loopback listen port with its open flag.
    void copyout_listen_info(const agent_info& from);
    // The TLS settings: domain, TLS flag, TLS listen port with its open
    // flag, two-way authentication.
    void copyout_SSL_info(const agent_info& from);
    // Those five fields back to empty, false, 0, false, false.
    void clear_SSL_info();

    // ---- console server selection ----
    // The server in use: the primary pair, or the failover pair after an
    // odd number of switch_tez calls.
    ustring tezname() const;
    int tezport() const;
    void set_primary_name(ustring name);
    void set_failover_name(ustring name);
    void set_primary_port(int port);
    // Only a port above 0 is stored; 0 or less keeps the old one.
    void set_failover_port(int port);
    // Both names empty, both ports 0, no failover minutes, no failover now;
    // the server in use stays selected.
    void clear_tez_info();
    // Toggles between primary and failover and says so (SEV_INFO). Does not
    // check that the server switched to is set.
    void switch_tez();

    // ---- listen ports ----
    int getListenport(bool use_ssl) const;
    // Returns the previous value.
    int setListenport(int iNewVal, bool use_ssl);
    // The loopback flag when `loopback`, else the TLS or the plain one.
    bool isListenportOpen(bool use_ssl, bool loopback) const;
    // Returns the previous value of the flag chosen the same way.
    bool setListenPortOpen(bool bNewVal, bool use_ssl, bool loopback);
    // Polls, every `sleep_quantum` ms (0 counts as 1) for at most
    // `milliseconds`, until the flag chosen by the current TLS setting and
    // `loopback` is set; false with a warning when it never was.
    bool wait_for_listenport_open(unsigned milliseconds, unsigned sleep_quantum, bool loopback);

    // ---- waits and wake-ups ----
    // Posts one empty element on the wake-up queue.
    void wakeup();
    // Waits for a wake-up or `milliseconds` (0: no limit). True when the
    // wait was ended by the termination of the wake-up queue, the order to
    // stop. A wait that lasted more than 600 s beyond its time-out means the
    // machine hibernated: it is announced and the first-request delay is
    // re-armed.
    bool wait_for_wakeup(int milliseconds);
    // Terminates the wake-up queue; the waiters it wakes get true.
    void terminate_wakeup_waits();
    // Once (and again after a hibernation): waits `milliseconds` before the
    // first work-order request. The wait's result; false when nothing was
    // delayed.
    bool delay_1st_work_request(int milliseconds);
    // Polls like wait_for_listenport_open until the control table has a
    // supervisor receive queue.
    bool wait_for_ctl_sup_recvq_allocation(unsigned milliseconds, unsigned sleep_quantum);

    // ---- sleep mode ----
    // Stores when the machine went to sleep and when it woke (seconds since
    // the epoch).
    void detected_sleep_mode_wakeup(double before, double after);
    // When stored times show a completed sleep, cancels the running
    // plug-ins (SEV_INFO) and forgets the times, so one sleep cancels once;
    // the result of ctl_table::terminate_plugins then, else false.
    bool process_power_mode_event();

    // ---- accessors, each one field under the lock ----
    ustring getHostname() const;
    void setHostname(const ustring& h);
    ustring getEncrypt() const;
    void setPagingEnabled(bool b);
    bool isPagingEnabled() const;
    IPADDR getIpRegisteredWithTq() const;
    void setIpRegisteredWithTq(const IPADDR& ip);
    bool isThisTheIpRegisteredWithTq(const IPADDR& ip) const;
    int getLoopbackListenport() const;
    void setLoopbackListenport(int port);
    cidtype getCid() const;
    void setCid(const cidtype& c);
    ustring getTqVersion() const;
    void setTqVersion(ustring v);
    ustring getKvnId() const;
    void setKvnId(const ustring& id);
    int getFailoverMinutes() const;
    void setFailoverMinutes(int mins);
    bool getFailoverNow() const;
    void setFailoverNow(bool b);
    int getRetriesSinceStart() const;
    void incrementRetriesSinceStart();
    // -1 before the first attempt; the first failure makes it 1, each
    // further failure adds 1, a successful connection resets it to 0.
    int getRetriesSinceLastConnect() const;
    void incrementRetriesSinceLastConnect();
    void resetRetriesSinceLastConnect();
    ustring getTezgroupList() const;
    void setTezgroupList(ustring list);
    // All 64 bits set until the first successful connection.
    datetime getLastConnectTime() const;
    void setLastConnectTime(const datetime& t);
    bool getLongReconnectWait() const;
    void setLongReconnectWait(bool b);
    ustring getNetbind() const;
    bool isGuiDisabled() const;
    waitqueue& getUpdateThreadWaitQ() { return m_updateThreadWaitQ; }
    bool use_ssl() const;
    void set_use_ssl(bool b);
    bool get_ssl_two_way_auth() const;
    void set_ssl_two_way_auth(bool b);
    ustring get_kvndomain() const;
    void set_kvndomain(const ustring& d);
    bool get_force_reregister() const;
    void set_force_reregister(bool b);

    // ---- the agent's registries (each locks itself) ----
    agent_pinpid pinpid;
    ctl_table ctl_info_table;
    agent_ctl_table ctl_remote_table;

private:
    agent_info(const agent_info&) = delete;
    agent_info& operator=(const agent_info&) = delete;

    // Holds both records' locks, the lower address first.
    class pairscope {
    public:
        pairscope(const agent_info& a, const agent_info& b);
        ~pairscope();
        pairscope(const pairscope&) = delete;
        pairscope& operator=(const pairscope&) = delete;

    private:
        const mtex* first;
        const mtex* second;
    };

    // Polls `cond` as the two polling waits do.
    template <class Cond>
    static bool poll(unsigned milliseconds, unsigned sleep_quantum, Cond cond);

    recursive_mutex mut;
    ustring hostname;
    waitqueue& waitq;  // borrowed
    ustring primary_tezname;
    int primary_tezport;
    ustring failover_tezname;
    int failover_tezport;
    bool use_primary;
    ustring encrypt;
    int listenport;
    bool listenport_open;
    int loopbacklistenport;
    bool loopbacklistenport_open;
    IPADDR registered_ip;
    ustring netbind;
    bool disablegui;
    ustring tezversion;
    cidtype cid;
    ustring kvnid;
    int failover_mins;
    bool failover_now;
    datetime last_connect;
    int retries_since_last_connect;
    int total_retries_since_start;
    bool long_reconnect_wait;
    bool paging_enabled;
    ustring tezgrouplist;
    bool have_sent_1st_work_request;
    waitqueue m_updateThreadWaitQ;
    // Written by whoever notices the sleep, read by the power-event check.
    std::atomic<double> time_before_sleepmode;
    std::atomic<double> time_after_sleepmode;
    ustring wub_kvndomain;
    bool using_ssl;
    int ssl_listenport;
    bool ssl_listenport_open;
    bool ssl_auth_two_way;
    bool force_reregister;

    PN_HEAP_ALLOC(agent_info)
};
