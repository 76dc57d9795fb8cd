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

class client_config_flags;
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

    // ---- request and event records ----
    bool set_arg_ctl_request(const ctl_request& request);
    bool get_arg_ctl_request(ctl_request& request);
    bool set_res_ctl_event(const ctl_event& event);
    bool get_res_ctl_event(ctl_event& event);
    bool get_res_basic_message(basic_message& m) const;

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
