// Control messages: every exchange on the control channel (plug-in and
// agent, plug-in and archiving engines, and the threads inside the plug-in)
// is one XML element whose name is the message kind. ctl_message wraps that
// element and gives it the protocol: a closed table of 65 kinds and 153
// attribute names, typed writers and readers of attribute values, the
// message id ("mid") by which an answer finds its request, the
// answer-wanted flag ("ack"), the routing key ("key") by which the control
// table finds the manager of a child process, and printable images in
// which passwords and session tickets are hidden.
//
// Values are stored escaped by the element (xml_message); every reader here
// decodes entities itself. Readers never fail on a missing attribute: they
// give 0, "", false or the stated default.
//
// Threads: a message has no lock of its own (the element's attribute map
// serialises single updates). It is built by one thread and handed to
// others through queues. Note that getkey() may write the key it makes up.
#pragma once

#include <cstdint>
#include <vector>

#include "common/containers/assoc.h"
#include "common/containers/tassoc.h"
#include "common/files/fileref.h"
#include "common/memory/countptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/time/datetime.h"
#include "common/xml/ctlids.h"
#include "common/xml/tversion.h"
#include "common/xml/xml_message.h"
#include "pnclient/plugin_catalog.h"

class client_config_flags;
class upath;
class ctl_message;
class ctl_messagep;

// ---- message id ---------------------------------------------------------------------
// "%lu/%lu/%lu": process id, thread id, ordinal. A thread started as a
// threadbase draws ordinals from its own counter (32, 33, ...); any other
// thread (the main thread) from the process-wide one.
class ctl_messageid {
public:
    // A new id.
    ctl_messageid();
    explicit ctl_messageid(const ustring& text) : mid(text) {}
    // The message's "mid" when present, else a new id.
    explicit ctl_messageid(const ctl_messagep& m);

    const ustring& image() const { return mid; }
    // "" and "0" are no id.
    bool isempty() const;
    bool operator==(const ctl_messageid& o) const { return mid == o.mid; }
    bool operator!=(const ctl_messageid& o) const { return !(mid == o.mid); }
    int operator~() const { return ~mid; }

    // The process-wide counter's next ordinal: returned, then advanced; it
    // goes on at 32 after the largest value. No lock: only the main thread
    // draws from it.
    static uint64_t allocate_initial_thread_ordinal();
    static uint64_t initial_thread_ordinal;

    ustring mid;

private:
    // Fills mid with a new id for the calling thread.
    void allocate_message_ordinal();
};

// ---- the message ----------------------------------------------------------------------
class ctl_message : public countptr {
public:
    // ---- kinds ----
    class type {
    public:
        enum message_type : int32_t {
            none = 0, error = 1, greeting = 2, browse_contents = 3, list_snapup_contents = 4,
            sessionprogress = 5, status_wrapup_summary = 6, status_get = 7, cancel = 8, pause = 9,
            resume = 10, snapup = 11, restore = 12, validate = 13, perform_command_loop = 14,
            workorder_received = 15, agent_status = 16, tez_status = 17, hfs_status = 18, activation = 19,
            adhoc_request = 20, plugin_list = 21, plugin = 22, plugin_description = 23, workorder_list = 24,
            workorder_status = 25, connect_notify = 26, recv_timeout_notify = 27, send_timeout_notify = 28,
            disconnect_notify = 29, subprocess_exit_notify = 30, shutdown_connection = 31, ctl_man_exit = 32,
            ctl_assist_exit = 33, start_progress_pntar = 34, stop_progress_pntar = 35, list_snapups = 36,
            query_cache = 37, progress_request = 38, progress_response = 39, dto_version_status = 40,
            dto_workorder_exchange = 41, dto_notify = 42, dto_signoff = 43, remote_forward = 44,
            update_fc_status = 45, ctl_remote_exit = 46, get_settings = 47, change_settings = 48,
            backint_start = 49, backint_end = 50, send_max_changed_date = 51, federate_clients = 52,
            cid_query = 53, secondary_session_ticket = 54, ctl_event = 55, ctl_request = 56,
            qsp_start_backup_session = 57, qsp_start_recover_session = 58, qsp_end_session = 59,
            qsp_abort_session = 60, qsp_update_session_progress = 61, qsp_set_log_options = 62,
            qsp_log_message = 63, end_of_mtype_enum = 64,
        };

        type() : ty(none) {}
        type(message_type t) : ty(t) {}
        explicit type(int v) : ty(static_cast<message_type>(v)) {}

        // The wire name; "unassigned" (and a trace line) outside 0-64.
        ustring image() const;
        // The kind of a wire name (exact bytes); 1 (error) when unknown.
        static int value(const ustring& name);
        int value() const { return ty; }
        bool operator==(const type& o) const { return ty == o.ty; }
        bool operator!=(const type& o) const { return ty != o.ty; }

        message_type ty;
    };

    // ---- attribute names ----
    class attr {
    public:
        enum message_attr : int32_t {
            none = 0, error = 1, cid = 2, pid = 3, pidnum = 4, wid = 5, mid = 6, work = 7, path = 8, status = 9,
            description = 10, version = 11, processid = 12, ack = 13, errno_attr = 14, errdesc = 15, ip = 16,
            warning_count = 17, error_count = 18, fatal_count = 19, last_connect = 20, connect_retries = 21,
            total_connect_retries = 22, allowadhocfileselection = 23, allowuserinitiatedsnapups = 24,
            count = 25, maxelems = 26, key = 27, cumlative_duration = 28, timestamp = 29, sessionid = 30,
            paused = 31, priority = 32, time = 33, ticket = 34, numbytes = 35, newbytes = 36, startUTC = 37,
            finishUTC = 38, errorcode = 39, exitcode = 40, errormessage = 41, errorrealm = 42, targetwid = 43,
            conn_key = 44, progressbytes = 45, estimatedbytes = 46, filename = 47, server_name = 48, id = 49,
            pluginname = 50, pid_ordinal = 51, exe = 52, interface_attr = 53, desc = 54, sccrestore = 55,
            sccvalidate = 56, incomplete = 57, errno_browse = 58, filesize = 59, message_version = 60,
            browsetimeout = 61, requestfrom = 62, targetcid = 63, phasename = 64, type = 65, vccid = 66,
            targetuuid = 67, port = 68, message_version_response = 69, popup = 70, confirm = 71,
            inprogress = 72, checkbacksecs = 73, cancel = 74, ticketid = 75, initiator_agent_ip = 76,
            remote_agent_ip = 77, remote_agent_port = 78, client_id = 79, client_name = 80,
            remote_agent_cid = 81, backuponbattery = 82, backuponwireless = 83, notifycode = 84,
            notifystrarg = 85, max_changed_date = 86, max_message_size = 87, message_version2 = 88,
            browseclientlogssubdir = 89, ignoresize = 90, supportbundle = 91, customaction = 92,
            envlocalecs = 93, uninit = 94, orig_kvn_name = 95, catalogdirectives = 96, requestwid = 97,
            push_update_pre_restart = 98, inherit_dataset = 99, dornsid = 100, backuptime = 101,
            original_backuptime = 102, filter_label = 103, ctlport = 104, tez_version = 105,
            use_filters = 106, supports_filters = 107, last_ctl_man_key = 108, originapp = 109,
            trigger = 110, reason = 111, server_hostname = 112, client_hostname = 113, backup_type = 114,
            backup_level = 115, policy_backup = 116, policy_name = 117, media_pool = 118, attributes = 119,
            jobid = 120, browse_time = 121, retention_time = 122, saveset_name = 123, params = 124,
            param = 125, saveset_id = 126, device_type = 127, device_hostname = 128, device_path = 129,
            device_block_size = 130, device_fd = 131, bytes_done = 132, files_done = 133, recover_type = 134,
            cloneid = 135, saveset_time = 136, saveset_client = 137, saveset_size = 138,
            saveset_nclones = 139, total_bytes = 140, total_files = 141, log_level = 142,
            send_to_server = 143, log_message = 144, keepalive = 145, wget_precheck = 146,
            page_complete = 147, client_hostname_list = 148, new_wid = 149, initial_only = 150,
            group_descr = 151, end_of_attr_enum = 152,
        };

        attr() : at(none) {}
        attr(message_attr a) : at(a) {}
        explicit attr(int v) : at(static_cast<message_attr>(v)) {}

        // The wire name; "unassigned" (and a trace line) outside 0-152.
        ustring image() const;
        // The value of a wire name (exact bytes); 1 when unknown. "errno"
        // gives 58: the later row of a shared name wins.
        static int value(const ustring& name);
        int value() const { return at; }
        bool operator==(const attr& o) const { return at == o.at; }
        bool operator!=(const attr& o) const { return at != o.at; }

        message_attr at;
    };

    // ---- routing key of a child-process session ----
    class ctl_key {
    public:
        // Each verifies that the key is not empty (and goes on when it is).
        explicit ctl_key(const ustring& keyimage);
        // The key given on the command line (option ctlinterface).
        explicit ctl_key(const client_config_flags& flags);
        ctl_key(const pidtype& pid, const widtype& wid, const cidtype& cid);
        const ustring& image() const { return keyimage; }

        ustring keyimage;
    };

    // ---- sender records ----
    class basic_message {
    public:
        // originapp from the running application's build facts (empty
        // without one), originprocid the current process.
        basic_message(const type& kind, const ctl_key& key);
        virtual ~basic_message() = default;
        // "mess: type='%s', key='%s', originapp='%s', originprocid='%s'".
        virtual ustring image() const;
        // A new message of this record's kind, null when it cannot be filled.
        virtual ctl_messagep getmessage() const = 0;

        type::message_type messtype;
        ctl_key senderkey;
        ustring originapp;
        int originprocid;
    };

    class ctl_request : public basic_message {
    public:
        enum requestID : int { first_request_id = 0, last_request_id = 1 };
        // No id lies between the two markers, so every id is reported; the
        // record keeps the id given.
        ctl_request(const ctl_key& key, requestID id);
        // The record a ctl_request message carries.
        explicit ctl_request(const ctl_messagep& m);
        ~ctl_request() override = default;
        // "request: ID=%d (%s) %s".
        ustring image() const override;
        ctl_messagep getmessage() const override;
        // Always empty: there are no request kinds yet.
        static ustring request_image(requestID id);

        requestID requesttype;
    };

    class ctl_event : public basic_message {
    public:
        enum eventID : int { first_event_id = 0, target_completed = 1, backup_replicated = 2, last_event_id = 3 };
        // An id other than 1 or 2 is reported; the record keeps it.
        ctl_event(const ctl_key& key, eventID id, const ustring& trigger, const ustring& status);
        // The record a ctl_event message carries.
        explicit ctl_event(const ctl_messagep& m);
        ~ctl_event() override = default;
        // "event: ID=%d (%s), trigger='%s' status='%s' %s".
        ustring image() const override;
        ctl_messagep getmessage() const override;
        // "target_completed", "backup_replicated"; empty for other ids.
        static ustring event_image(eventID id);

        eventID eventtype;
        ustring trigger;
        ustring status;
    };

    // One federated client.
    struct client_data {
        ustring ip;
        int port = 0;
        cidtype cid;
        ustring status;
        ustring token;
    };

    // Handed to a string map's iterate(): appends one "param" child with
    // "key" and "value" per visited pair.
    class paramlistiter : public tassoc<ustring, ustring>::iterator {
    public:
        explicit paramlistiter(const xml_messagep& m) : mess(m) {}
        ~paramlistiter() override = default;
        void callback(const ustring& name, const ustring& value) override;

        xml_messagep mess;
    };

    // ---- construction ----
    // A new element named by the kind, with a new "mid".
    explicit ctl_message(const type& kind);
    ctl_message(const type& kind, const ustring& message_id);
    // Named by the text (no kind check).
    ctl_message(const ustring& message_name, const ustring& message_id);
    // Parses XML text; the caller reads valid().
    explicit ctl_message(const ustring& string_mess);
    // Parses a buffer (always: parse has no effect); construct_full_message
    // copies everything out of the buffer.
    ctl_message(const fileref& f_mess, bool parse, bool construct_full_message);
    // Shares the element; a null handle gives an element "error".
    explicit ctl_message(const xml_messagep& m);
    // The answer to oldmess: its kind's name, then take_attributes(oldmess).
    // A null handle gives an element with an empty name.
    explicit ctl_message(const ctl_messagep& oldmess);
    ~ctl_message() override;

    ctl_messagep clone(bool copychildren) const;
    static void to_ctlv(ortle::vector<ctl_messagep>& out, const ortle::vector<xml_messagep>& in);
    static void to_xmlv(ortle::vector<xml_messagep>& out, const ortle::vector<ctl_messagep>& in);
    // Appends the element, shared; null handles are ignored.
    void enterchild(const xml_messagep& child);
    void enterchild(const ctl_messagep& child);
    // mid, the client, plug-in and work-order ids and the key of oldmess
    // (reading its key can make one up and store it there).
    void take_attributes(const ctl_messagep& oldmess);

    // ---- kinds ----
    type gettype() const;
    // On a mismatch a trace line and false.
    bool check_message_type(type::message_type expected) const;
    bool valid() const { return !mess.isnull() && mess->valid(); }

    // ---- writing attributes (each replaces an earlier value) ----
    bool enter(const attr& a, const ustring& value);
    bool enter(const ustring& name, const ustring& value);
    bool enter(const attr& a, const char* value) { return enter(a, ustring(value)); }
    bool enter(const attr& a, int value);
    bool enter(const attr& a, unsigned int value);
    bool enter(const attr& a, long value);
    bool enter(const attr& a, unsigned long value);
    bool enter(const attr& a, short value);
    bool enter(const attr& a, unsigned short value);
    // "%.0f"; with digits that many decimals.
    bool enter(const attr& a, double value);
    bool enter(const attr& a, double value, int digits);
    bool enterb(const attr& a, bool value);
    // UTC "%04d-%02d-%02d %02d:%02d:%02d", "NullValue" for 0.
    bool enterdatetime(const attr& a, const datetime& value);
    // "%02u:%02u:%02u" in total hours.
    bool enterduration(const attr& a, const pnduration& value);
    bool enterip(const attr& a, const ustring& addr, int port);
    bool enterpid(const pidtype& pid);
    bool enterwid(const widtype& wid);
    bool entercid(const cidtype& cid);
    bool entercidpidwid(const cidtype& cid, const pidtype& pid, const widtype& wid);
    bool entermid(const ctl_messageid& id);
    bool enter_requestwid(const widtype& wid);
    bool enterticket(const ustring& ticket);
    bool clear_ticket(const ustring& ticket) { return enterticket(ticket); }
    bool entersessionid(const ustring& sessionid);
    bool enterdornsid(const ustring& dornsid);
    bool enter_last_ctl_man_key(const ustring& key);
    // Only a valid version is written.
    bool enter_tez_version(const tversion& version);
    bool enter_inherit_dataset(bool value);
    bool set_client_name(const ustring& name);
    bool set_client_id(const ustring& id);
    bool set_initiator_agent_ip(const ustring& ip);
    // Only on snapup, restore and validate.
    bool enter_customaction_attr(const ustring& action);
    // Only on send_max_changed_date.
    bool set_max_changed_date(const ustring& date);
    bool set_response(bool wants_answer);
    // "key" and "last_ctl_man_key" both become keyimage.
    bool setkey(const ustring& keyimage);
    // Only when the message's kind is the record's.
    bool enter_basic_message(const basic_message& m);

    // ---- reading attributes ----
    bool defined(const attr& a) const;
    // Entities decoded; "" when absent.
    ustring getstring(const attr& a) const;
    int getint(const attr& a) const;
    double getdouble(const attr& a) const;
    bool getbool(const attr& a, bool default_value) const;
    datetime getdatetime(const attr& a) const;
    pnduration getduration(const attr& a) const;
    // Address before the last ':', port after it; false (outputs
    // untouched) when the attribute is absent or empty.
    bool getip(const attr& a, ustring& addr, int& port) const;
    pidtype getpid() const;
    widtype getwid() const;
    widtype getrequestwid() const;
    cidtype getcid() const;
    ctl_messageid getmid() const;
    ustring get_ticket() const;
    // ticketid from "sessionid", else "ticketid"; false when neither.
    bool get_ticket(ustring& ticketid, ustring& ticket) const;
    ustring get_conn_key() const;
    ustring get_client_name() const;
    ustring get_client_id() const;
    ustring get_initiator_agent_ip() const;
    ustring get_last_ctl_man_key() const;
    ustring get_dornsid() const;
    tversion get_tez_version() const;
    int get_agent_message_version() const;
    ustring get_customaction_attr() const;
    bool get_backuptime(ustring& out) const;
    bool get_max_changed_date(ustring& out) const;
    bool needs_ack() const { return getbool(attr::ack, false); }

    // ---- keys ----
    // "%d-" of the plug-in number, the work-order id (with its sub-order
    // unless use_parent_wid), and "-" and the client id when one is set.
    static ustring getkey(const pidtype& pid, const widtype& wid, bool use_parent_wid, const cidtype& cid);
    ustring get_unique_key(const widtype& wid) const;
    // "key" when present; else one made up by kind and stored.
    ustring getkey();
    // "%u-%s": a process-wide job number and the SHA-1 of the job
    // starter's indented image.
    static ustring generate_unique_key(const ctl_message& jobstarter);

    // ---- images ----
    fileref image(bool showkids, const ustring& indent, const ustring& sep, bool doindent) const;
    fileref fimage(const ustring& sep, bool doindent) const;
    // For logs: unless show_passwords, a copy with the ticket shown "XXX"
    // and every password value "****".
    ustring simage(const ustring& sep, bool doindent, bool show_passwords) const;
    void dump(const ustring& notes) const;
    int size(int level) const;
    void hide_passwords();
    // Every child below node (not node itself) typed "password" gets the
    // value "****".
    static void hide_passwords(xml_messagep& node);

    // ---- parameter lists ----
    // Enters (key, value) of each element until the end or a null handle.
    static void populate_params(const ortle::vector<xml_messagep>& params, strassoc& out);

    // ---- catalogue: sessions, jobs, progress, browsing, ad-hoc requests ----
    // One operation per field group of a kind, called on a message already
    // created with its kind. set_arg_/set_req_arg_ fill a request,
    // set_res_/set_res_arg_ an answer, get_arg_/get_res_ read them, and the
    // operations named after a kind fill a message outside a request and
    // answer pair. The kind test of each is one of:
    //   strict  - another kind (or no element): nothing read or written, false;
    //   lenient - a mismatch only writes the kind test's trace line;
    //   none    - no test.
    // Readers never fail on a missing attribute (0, "", false or the stated
    // default). Builders that take elements append them shared; a vector of
    // elements replaces the whole child list (builders) or receives it
    // (readers). Item-count mismatches of browse answers are logged
    // verifications, never exceptions.

    // Sessions, notifications and exits (none unless said).
    // Lenient. msgver is message_version capped at 2, msgver2 the full
    // version; no ack.
    void set_req_arg_greeting(const pidtype& pid, const widtype& wid, const ustring& version, int procid,
                              const ustring& key, int message_version, int max_message_size);
    // Lenient. message_version: msgver2 when present, else msgver;
    // max_message_size 0 when absent.
    void get_req_arg_greeting(pidtype& pid, widtype& wid, ustring& version, int& procid, ustring& mankey,
                              int& message_version, int& max_message_size) const;
    // Lenient. ack "true"; ctlport only when above 0.
    void set_res_arg_greeting(int message_version_response, int ctlport);
    // Lenient. ctlport 0 when absent.
    void get_res_arg_greeting(int& message_version_response, int& ctlport) const;
    void ctl_connect_notify_message(const ustring& conn_key);
    void set_arg_ctl_disconnect_notify_message(datetime timestamp, const ustring& conn_key);
    void get_arg_ctl_disconnect_notify_message(datetime& timestamp, ustring& conn_key) const;
    // duration: how long the link has been idle.
    void ctl_recv_timeout_notify_message(datetime timestamp, pnduration duration);
    void ctl_send_timeout_notify_message(datetime timestamp, pnduration duration);
    void ctl_subprocess_exit_notify_message();
    // ack "true"; its answer ack "false".
    void ctl_shutdown_connection_message();
    void set_res_ctl_shutdown_connection_message();
    // The key of the session that ends.
    void ctl_ctl_man_exit_message(const ustring& key);
    void ctl_assist_exit_message(const ustring& key);
    void ctl_remote_exit_message(const ustring& key);

    // Work orders and job control.
    // Lenient, each for its own kind: pid and wid.
    void ctl_snapup_message(const pidtype& pid, const widtype& wid);
    void ctl_restore_message(const pidtype& pid, const widtype& wid);
    void ctl_validate_message(const pidtype& pid, const widtype& wid);
    void ctl_status_get_message(const pidtype& pid, const widtype& wid);
    // Lenient: msgver.
    void set_arg_snapup_msgver(int message_version);
    void set_arg_restore_msgver(int message_version);
    // Lenient: appends targets.
    void set_arg_snapup_targets(xml_messagep targets);
    // On snapup, restore and validate only: the first "vmware" child, null
    // when none; other kinds leave vmware alone.
    void getVmware(xml_messagep& vmware) const;
    // Lenient. wid and targetwid both name the target, with its sub-order.
    void set_arg_cancel(const pidtype& pid, const widtype& target_wid);
    // Lenient. requestfrom only when request_from is not empty.
    void set_arg_cancel_by(const pidtype& pid, const widtype& target_wid, const ustring& request_from);
    // For pause and resume; no kind test.
    void set_arg_pause_resume_by(const pidtype& pid, const widtype& target_wid, const ustring& request_from);
    // Fills every output; true only when targetwid is present.
    bool get_arg_cancel(cidtype& cid, pidtype& pid, widtype& this_wid, widtype& target_wid) const;
    // request_from is left alone when requestfrom is absent.
    bool get_arg_cancel_by(cidtype& cid, pidtype& pid, widtype& this_wid, widtype& target_wid,
                           ustring& request_from) const;
    // False when reason is absent.
    bool get_arg_cancel_reason(int& cancel_reason) const;
    // Strict. The work order's element becomes the only child; true when it
    // is a snapup or restore (appended for other kinds too). A null work
    // order: nothing changes, false.
    bool set_arg_start_progress_pntar(ctl_messagep workorder);
    // Strict. False unless there is exactly one child.
    bool get_arg_start_progress_pntar(ctl_messagep& workorder) const;
    // Strict.
    bool set_arg_stop_progress_pntar(const pidtype& pid, const widtype& wid);
    bool get_arg_stop_progress_pntar(pidtype& pid, widtype& wid) const;

    // Progress and results.
    // Lenient: ack "true", pid, wid.
    void set_arg_workorder_status(pidtype pid, widtype wid);
    // Lenient. True only when both wid and pid are present.
    bool get_arg_workorder_status(pidtype& pid, widtype& wid) const;
    // Lenient; the kind test's result. finishUTC, exitcode and
    // errormessage only when wrapup_sent; sessionstats is appended.
    bool set_res_workorder_status(cidtype cid, pidtype pid, widtype wid, datetime startUTC, pnduration running_time,
                                  ctl_messagep sessionstats, bool wrapup_sent, datetime finishUTC, int exitcode,
                                  ustring exitdesc, ustring workvalue);
    // No kind test. wrapup_sent: finishUTC is present; false (sessionprogress
    // unchanged) unless there is exactly one child.
    bool get_res_workorder_status(xml_messagep& sessionprogress, bool& wrapup_sent) const;
    // Lenient; the kind test's result, false too unless there is exactly one
    // child. Without finishUTC: finishUTC illegal, exitcode 0, exitdesc
    // unchanged. Every output is filled.
    bool get_res_workorder_status(cidtype& cid, pidtype& pid, widtype& wid, datetime& startUTC,
                                  pnduration& running_time, ctl_messagep& sessionstats, bool& wrapup_sent,
                                  datetime& finishUTC, int& exitcode, ustring& exitdesc, ustring& workvalue) const;
    // Lenient. A given sessionprogress element becomes this message's own
    // element (shared: the caller's element gets the fields) and keeps this
    // message's mid. bytes only when 0 or more, filename only when not empty.
    void set_res_sessionprogress(double progressbytes, const ustring& filename, double estimated_byte_size,
                                 const ustring& server_name, const datetime& time_of_stat, bool paused,
                                 xml_messagep sessionprogress, bool is_dummy_keepalive);
    // Strict. sessionprogress is the message's own element.
    bool get_res_sessionprogress(double& progressbytes, ustring& filename, double& estimated_byte_size,
                                 ustring& server_name, datetime& time_of_stat, bool& paused,
                                 xml_messagep& sessionprogress) const;
    bool get_res_sessionprogress(xml_messagep& sessionprogress) const;
    // Strict: the keepalive flag.
    bool is_keepalive_sessionprogress() const;
    // Lenient. errorcode: 0 for 0, the code plus 9850 for 151 to 214, else
    // 10007; exitcode: the result class 20, 21 or 22. errormessage and
    // errorrealm only for a failure; backuptime when given,
    // original_backuptime when given and not 0.
    void set_res_status_wrapup_summary(const ustring& key, cidtype cid, pidtype pid, widtype wid, datetime start,
                                       datetime finish, ustring errorrealm, int error_exitcode, xml_messagep status,
                                       const unsigned long* backuptimep, const unsigned long* original_backuptimep);
    // Lenient. The only child; null unless there is exactly one.
    void get_res_status_wrapup_summary(xml_messagep& status_childelem) const;
    // Lenient. The child as above, then the fields; a given backuptimep
    // gets 0 when absent, a given original_backuptimep 0 when absent.
    void get_res_status_wrapup_summary(datetime& start, datetime& finish, ustring& errorrealm, int& exitcode,
                                       int& errorcode, int& newbytes, int& numbytes, xml_messagep& status_childelem,
                                       unsigned long* backuptimep, unsigned long* original_backuptimep) const;
    // Lenient.
    void set_arg_push_update_pre_restart();
    void get_arg_push_update_pre_restart(bool& isprerestartphase) const;
    // Lenient. type "progress", ack "yes" or "no", phaseName cut to 8
    // characters.
    void ctl_progress_message(const cidtype& cid, const pidtype& pid, const widtype& wid, ustring phasename,
                              bool ack);

    // Browsing and lists. Every browse message carries wid "Browse".
    // Lenient: ack "true", pid, wid, path.
    void set_arg_browse_contents(const pidtype& pid, const ustring& path);
    void set_arg_browse_contents(const pidtype& pid, const ustring& path, int message_version);
    void set_arg_browse_contents(const pidtype& pid, const ustring& path,
                                 const ortle::vector<xml_messagep>& remote_items);
    void set_arg_browse_type(const ustring& type_value);
    // No kind test.
    void set_arg_browse_contents_logs(const pidtype& pid, const cidtype& cid, const ustring& file,
                                      bool browseclientlogssubdir, bool ignoresize, bool supportbundle);
    // Strict; false unless wid is "Browse".
    bool get_arg_browse_type(ustring& type_value) const;
    // Strict; pid always, path only when wid is "Browse".
    bool get_arg_browse_contents(pidtype& pid, ustring& path) const;
    // Strict; all three read, the result is whether wid is "Browse".
    bool get_arg_browse_contents(pidtype& pid, ustring& path, int& timeoutsecs) const;
    bool get_arg_browse_contents(pidtype& pid, ustring& path, int& timeoutsecs, bool& canceled, bool& confirmed,
                                 ortle::vector<xml_messagep>& flags) const;
    // supports_filters: the console's version is at least 7.1.0-0.
    bool get_arg_browse_contents(pidtype& pid, ustring& path, int& timeoutsecs, bool& canceled, bool& confirmed,
                                 ortle::vector<xml_messagep>& flags, bool& supports_filters,
                                 bool& use_filters) const;
    // The path's elements with their entities decoded one by one; false
    // when one decodes to a separator or a dot element.
    bool get_arg_browse_contents(pidtype& pid, upath& path, int& timeoutsecs, bool& canceled, bool& confirmed,
                                 ortle::vector<xml_messagep>& flags) const;
    // Lenient.
    bool get_arg_browse_contents_logs(ustring& file, bool& useclientlogs, bool& ignoresize,
                                      bool& supportbundle) const;
    // Lenient. The items replace the children; their count must be
    // maxelems, maxelems + 1 (a header) or maxelems -1 (verified).
    void set_res_browse_contents(const pidtype& pid, const ustring& path, const int& maxelems, bool incomplete,
                                 int errcode, const ortle::vector<xml_messagep>& browse_items, const ustring& errdesc,
                                 unsigned int version, ustring langcs, bool path_supports_filters,
                                 const ustring& filter_label, const ustring& wget_precheck, bool page_complete);
    void set_res_browse_contents_inprogress(const pidtype& pid, const ustring& path, int checkback_seconds,
                                            ustring description);
    void set_res_browse_contents_popup(const pidtype& pid, const ustring& path, const ustring& text);
    void set_res_browse_contents_file(const pidtype& pid, const ustring& path, const int& maxelems, int filesize,
                                      const xml_messagep& filexml);
    // The directives' element becomes the only child.
    void set_res_browse_contents_requestflags(const pidtype& pid, const ustring& path,
                                              const plugin_catalog::directives& flags);
    // Lenient. A "header" child goes to smartbrowse_header and is left out
    // of browse_items; the item count is verified against maxelems.
    void get_res_browse_contents(pidtype& pid, ustring& path, int& maxelems, ortle::vector<xml_messagep>& browse_items,
                                 xml_messagep& smartbrowse_header) const;
    void get_res_browse_contents(pidtype& pid, ustring& path, int& maxelems,
                                 ortle::vector<xml_messagep>& browse_items) const;
    void get_res_browse_contents_logs(ortle::vector<xml_messagep>& browse_items, ustring& pathstr) const;
    // Lenient.
    void set_arg_list_snapups();
    void set_res_list_snapups(const ortle::vector<xml_messagep>& snapup_items);
    void get_res_list_snapups(ortle::vector<xml_messagep>& snapup_items) const;
    void set_arg_list_snapup_contents(const ustring& path);
    void set_res_list_snapup_contents(const ortle::vector<xml_messagep>& snapup_items);
    // path only when present.
    void get_res_list_snapup_contents(ustring& path, ortle::vector<xml_messagep>& snapup_items) const;
    void set_cache_target_list(const ortle::vector<xml_messagep>& target_items);
    void get_cache_target_list(ortle::vector<xml_messagep>& target_items) const;

    // Ad-hoc requests.
    // Lenient. A snapup becomes a "request", a restore a "restore": its ids,
    // key and sections are taken over. Any other work order: logged, nothing
    // more written.
    void set_arg_adhoc_request(const ctl_messagep& ctl_wo);
    // As above with initial_only "true" (written first) and, for a snapup,
    // group_descr when policy_group is not empty.
    void set_arg_trigger_adhoc_request(const ctl_messagep& ctl_wo, const ustring& policy_group);
    // Lenient. snapset only when not empty; children appended in order.
    void set_arg_adhoc_request(const pidtype& pid, const widtype& wid, const ustring& key,
                               const ortle::vector<xml_messagep>& children, const ustring& snapset);
    // Lenient. A "load" child for handler holding params.
    void ctl_generic_adhoc_request_message(const ustring& handler, const xml_messagep& params);
    // Lenient.
    void set_res_adhoc_request(int error, const ustring& type_text, const ustring& status, const ustring& errdesc);
    // Strict, after clearing the outputs: each field only when present.
    bool get_res_adhoc_request(int& haderr, ustring& type_text, ustring& status, ustring& errdesc) const;
    bool get_res_trigger_adhoc_request(int& haderr, ustring& type_text, ustring& status, ustring& errdesc,
                                       ustring& new_wid) const;
    // Strict, after clearing. True when a "result" child exists; rejected
    // when its value is exactly "rejected", with its reason in errdesc.
    bool get_res_generic_adhoc_request(bool& rejected, ustring& errdesc) const;
    // Cleans a work order (snapup, restore, or an ad-hoc request not from
    // the scc plug-in) in place before it travels: dornsid from the session
    // ticket when unset, password flags of directives and freeform, the
    // ticket, "id" flags (and "ap" with tqPrePelloran) removed; a single
    // work order inside an "echo" child is scrubbed too.
    static void scrub_adhoc_workorder(const ctl_messagep& messp, bool tqPrePelloran);

    // ---- request and event records ----
    bool set_arg_ctl_request(const ctl_request& request);
    bool get_arg_ctl_request(ctl_request& request);
    bool set_res_ctl_event(const ctl_event& event);
    bool get_res_ctl_event(ctl_event& event);
    bool get_res_basic_message(basic_message& m) const;

    // ---- catalogue: agent administration, forwarding, other sessions ----
    // The rest of the kinds, with the naming rule, kind tests (strict,
    // lenient, none) and reading defaults of the catalogue above. Count
    // mismatches of work-order lists are logged verifications, never
    // exceptions.

    // The one setting a change_settings request changes.
    enum agent_setting_type : int { attr_backuponbattery = 0, attr_backuponwireless = 1 };

    // Agent administration (lenient unless said).
    // Requests of agent_status, tez_status, hfs_status, get_settings,
    // plugin_list and workorder_list: ack "true".
    void set_arg_agent_status();
    // ack "false"; ip is registered_ip:listenport.
    void set_res_agent_status(cidtype cid, ustring version, ustring registered_ip, int listenport, int warnings,
                              int errors, int fatals, datetime last_connect, int retries_since_last_connect,
                              int total_connect_retries);
    // No kind test.
    void get_res_agent_status(cidtype& cid, ustring& version, ustring& registered_to_ip, int& listenport,
                              int& warnings, int& errors, int& fatals, datetime& last_connect,
                              int& retries_since_last_connect, int& total_connect_retries) const;
    void set_arg_tez_status();
    void set_res_tez_status(ustring tezname, int tezport, ustring tezversion, bool allow_adhoc_fileselection,
                            bool allow_user_initiated_snapups);
    // No kind test; both flags default to true.
    void get_res_tez_status(ustring& tezname, int& tezport, ustring& tezversion, bool& allow_adhoc_fileselection,
                            bool& allow_user_initiated_snapups) const;
    void set_arg_hfs_status();
    void set_res_hfs_status(ustring hfsaddr, int hfsport, ustring kvnpath);
    void get_res_hfs_status(ustring& hfsaddr, int& hfsport, ustring& kvnpath) const;
    void set_arg_get_settings();
    // No ack.
    void set_res_get_settings(bool backuponbattery, bool backuponwireless);
    void get_res_get_settings(bool& backuponbattery, bool& backuponwireless) const;
    // Writes the one setting named by ty (none for another value), then
    // ack "false".
    void set_arg_change_settings(agent_setting_type ty, bool setting);
    // The battery setting when present, else the wireless one; false when
    // neither is there.
    bool get_arg_change_settings(agent_setting_type& ty, bool& setting) const;
    // type "update" when forceupdate or uninit (uninit "true" only
    // without forceupdate), else "register"; ack is !forceupdate.
    void ctl_activation_message(const ustring& tezaddr, int tezport, const ustring& kvndomain,
                                const ustring& orig_kvn_name, bool uninit, bool forceupdate);
    // Strict.
    bool get_arg_activate(bool& uninit) const;
    bool get_arg_activate(ustring& tezaddr, int& tezport, ustring& kvndomain, ustring& origkvnname) const;
    bool get_arg_activate_type(ustring& type_value) const;
    // No kind test. ack "true" ("false" with bit 0x800 of debug word 27);
    // errdesc only when not empty.
    void ctl_workorder_received_message(const cidtype& cid, const pidtype& pid, const widtype& wid, int errcode,
                                        ustring errdesc);
    void set_arg_plugin_list();
    // ack "false"; an empty list leaves the children and gives false.
    bool set_res_plugin_list(const ortle::vector<xml_messagep>& pluginlist);
    // False without element.
    bool get_res_plugin_list(ortle::vector<ctl_messagep>& pluginlist) const;
    bool set_res_plugin(int id, ustring pluginname, bool sccrestore, bool sccvalidate);
    bool get_res_plugin(int& id, ustring& pluginname, bool& sccrestore, bool& sccvalidate) const;
    bool get_res_plugin_description(int& ordinal, ustring& pidname, ustring& interface_value, ustring& exe,
                                    ustring& desc) const;
    void set_arg_workorder_list();
    // The list replaces the children; its length must match (verified).
    void set_res_workorder_list(int count, ortle::vector<ctl_messagep> list);
    // Strict; count must match the children (verified).
    bool get_res_workorder_list(unsigned int& count, ortle::vector<ctl_messagep>& list) const;
    // Strict. The nested message is appended; the reader gives the first
    // child, null when there is none.
    bool set_arg_update_fc_status(int status, const xml_messagep& nestedmsg);
    bool get_arg_update_fc_status(int& status, xml_messagep& nestedmsg) const;
    // Strict. The main id only is written; reading replaces every part.
    bool set_res_arg_cid_query(const cidtype& my_cid);
    bool get_res_arg_cid_query(cidtype& remote_cid) const;
    void set_res_secondary_session_ticket(const ustring& key, cidtype cid, pidtype pid, widtype wid);
    // Any kind. errdesc "" first; haderr only when errno is present.
    void get_res_error(int& haderr, ustring& errdesc) const;
    // Any kind: the value of the first "token" child; false without one.
    bool get_res_token(ustring& session) const;

    // Forwarding and federation (strict unless said). A forward request
    // carries the forwarded message as its first child; without one (or
    // with a null request to forward) the operations refuse.
    bool set_req_arg_remote_forward(ctl_messagep requestp, const ustring& remote_agent_ip,
                                    const int& remote_agent_port, const ustring& client_hostname_list,
                                    bool needs_ack, int ack_timeoutsecs);
    bool set_req_arg_remote_forward(ctl_messagep requestp, const ustring& remote_agent_ip,
                                    const int& remote_agent_port, bool needs_ack, int ack_timeoutsecs);
    // With the default answer time of 180 s, then client_id.
    bool set_req_arg_remote_forward(ctl_messagep requestp, const ustring& remote_agent_ip,
                                    const int& remote_agent_port, bool needs_ack, const ustring& client_id);
    bool get_req_arg_remote_forward(ctl_messagep& requestp, ustring& remote_agent_ip, int& remote_agent_port,
                                    ustring& client_hostname_list, int& ack_timeoutsecs) const;
    bool get_req_arg_remote_forward(ctl_messagep& requestp, ustring& remote_agent_ip, int& remote_agent_port,
                                    int& ack_timeoutsecs) const;
    // The response becomes the only child.
    bool set_res_arg_remote_forward(int resultcode, const ctl_messagep& responsep);
    bool get_res_arg_remote_forward(int& resultcode);
    // A forward request whose work order carries the storage appliance's
    // token flag in its directives.
    static bool isWorkorderTokenbased(const ctl_messagep& messp);
    // No kind test. Replaces that token in the forwarded snapup or restore
    // (in place); every failure is logged and gives false.
    bool update_vsr_auth_token_remote_forward(const ustring& vsrtoken);
    bool set_req_arg_federate_clients(const ustring& my_ip);
    // ids of oldmess, type "request", ack "true", one "client" child per
    // client with empty status and token.
    bool set_req_arg_federate_clients(const ctl_messagep& oldmess, std::vector<client_data>& client_list);
    // One id per client child, in order: the words "cid_query_error",
    // "error" and "timeout" set its status, anything else its cid. A list
    // of another length changes nothing and gives false.
    bool set_req_arg_federate_clients(const std::vector<cidtype>& client_cid_list);
    bool get_arg_federate_clients(ustring& ty) const;
    // False, appending nothing, without clients or when one lacks its
    // address or port.
    bool get_arg_federate_clients(ustring& type, std::vector<client_data>& client_data_list) const;

    // Sessions of the other backup product: strict, ids first. "%ld"
    // numbers read back as unsigned decimal; optional fields (empty texts,
    // null pointers) are neither written nor, when absent, read. Parameter
    // maps travel as a "params" (or "ss_params") child of "param" pairs;
    // an empty map writes none and an absent one leaves the map alone.
    bool set_arg_qsp_start_backup_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                          const ustring& server_hostname, const ustring& client_hostname,
                                          int backup_type, int backup_level, bool policy_backup,
                                          const ustring& policy_name, const ustring& media_pool,
                                          const strassoc& params, const ustring& jobid, const long* browse_time,
                                          const long* retention_time, const ustring& saveset_name);
    bool get_arg_qsp_start_backup_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& server_hostname,
                                          ustring& client_hostname, int& backup_type, int& backup_level,
                                          bool& policy_backup, ustring& policy_name, ustring& media_pool,
                                          strassoc& params, ustring& jobid, long* browse_time, long* retention_time,
                                          ustring& saveset_name) const;
    bool set_res_qsp_start_backup_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                          const ustring& saveset_id, int device_type, const ustring& device_hostname,
                                          const ustring& device_path, int device_block_size, int device_fd,
                                          const strassoc& params, int errorcode, const ustring& errormessage);
    bool get_res_qsp_start_backup_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& saveset_id,
                                          int& device_type, ustring& device_hostname, ustring& device_path,
                                          int& device_block_size, int& device_fd, strassoc& params, int& errorcode,
                                          ustring& errormessage) const;
    bool set_arg_qsp_start_recover_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                           const ustring& server_hostname, const ustring& client_hostname,
                                           int recover_type, const ustring& saveset_id, const strassoc& params,
                                           const ustring& cloneid, const ustring& jobid);
    bool get_arg_qsp_start_recover_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& server_hostname,
                                           ustring& client_hostname, int& recover_type, ustring& saveset_id,
                                           strassoc& params, ustring& cloneid, ustring& jobid) const;
    bool set_res_qsp_start_recover_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                           const strassoc& ss_params, int device_type,
                                           const ustring& device_hostname, const ustring& device_path,
                                           int device_block_size, int device_fd, const strassoc& params,
                                           const ustring& saveset_id, const ustring& saveset_name, long saveset_time,
                                           const ustring& saveset_client, long saveset_size, int saveset_nclones,
                                           int errorcode, const ustring& errormessage);
    bool get_res_qsp_start_recover_session(cidtype& cid, pidtype& pid, widtype& wid, strassoc& ss_params,
                                           int& device_type, ustring& device_hostname, ustring& device_path,
                                           int& device_block_size, int& device_fd, strassoc& params,
                                           ustring& saveset_id, ustring& saveset_name, long& saveset_time,
                                           ustring& saveset_client, long& saveset_size, int& saveset_nclones,
                                           int& errorcode, ustring& errormessage) const;
    // ss_params travel as "params".
    bool set_arg_qsp_end_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                 const ustring& session_type, const strassoc& ss_params, long bytes_done,
                                 long files_done);
    bool get_arg_qsp_end_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& session_type, strassoc& ss_params,
                                 long& bytes_done, long& files_done) const;
    bool set_res_qsp_end_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                 const ustring& session_type, const strassoc& params, int errorcode,
                                 const ustring& errormessage);
    bool get_res_qsp_end_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& session_type, strassoc& params,
                                 int& errorcode, ustring& errormessage) const;
    bool set_arg_qsp_abort_session(const cidtype& cid, const pidtype& pid, const widtype& wid, const ustring& reason);
    bool get_arg_qsp_abort_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& reason) const;
    bool set_arg_qsp_update_session_progress(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                             long bytes_done, long total_bytes, long files_done, long total_files);
    bool get_arg_qsp_update_session_progress(cidtype& cid, pidtype& pid, widtype& wid, long& bytes_done,
                                             long& total_bytes, long& files_done, long& total_files) const;
    bool set_arg_qsp_set_log_options(const cidtype& cid, const pidtype& pid, const widtype& wid, int log_level);
    bool get_arg_qsp_set_log_options(cidtype& cid, pidtype& pid, widtype& wid, int& log_level) const;
    bool set_arg_qsp_log_message(const cidtype& cid, const pidtype& pid, const widtype& wid, bool send_to_server,
                                 int log_level, const ustring& log_message);
    // send_to_server defaults to false.
    bool get_arg_qsp_log_message(cidtype& cid, pidtype& pid, widtype& wid, bool& send_to_server, int& log_level,
                                 ustring& log_message) const;

    // ---- members ----
    xml_messagep mess;

    // Process-wide job counter of generate_unique_key.
    static uint32_t jobnumber;

private:
    ctl_message(const ctl_message&) = delete;
    ctl_message& operator=(const ctl_message&) = delete;

    PN_POOLED_ALLOC_TAG(ctl_message, "ctl_message")
};

class ctl_messagep : public refcounter<ctl_message> {
public:
    ctl_messagep() = default;
    ctl_messagep(ctl_message* p) : refcounter<ctl_message>(p) {}
    ctl_messagep(const ctl_messagep& o) = default;
    ctl_messagep& operator=(const ctl_messagep& o) = default;
    ~ctl_messagep() override = default;

    PN_POOLED_ALLOC(ctl_messagep)
};

// Trace switch of control messages: bit 0x10 of debug word 14.
bool ctl_message_trace();
