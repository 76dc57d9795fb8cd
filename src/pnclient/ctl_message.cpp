/*
 * Wraps an XML message as a control message whose kind is its command name and whose fields are
 * named attributes, and maps kinds and attribute values to their wire names. Constructors make a
 * new XML node or take one over; the enter/set methods write attributes as text, and the get
 * methods read them back and parse them. Message ids, routing keys and the sender records
 * (basic_message, ctl_request, ctl_event) are built on top of these attributes. Keys are written
 * by setkey into both the key and last_ctl_man_key attributes, and getkey reads or derives them.
 * Two counters are shared across the process: the initial-thread ordinal and the job number.
 */
#include "pnclient/ctl_message.h"

#include <cstdlib>
#include <limits>

#include "common/app/client_config_flags.h"
#include "common/app/uapp.h"
#include "common/files/hashcode.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/threads/threadbase.h"
#include "common/threads/threadvar.h"
#include "pnclient/proccntl.h"

// Tests one bit of a debug flag word. Every trace message in this file checks it first, so tracing
// costs nothing when the bit is clear.
bool ctl_message_trace() { return (debug::xflag[14] & 0x10) != 0; }

namespace {

// Wire names in value order; the tables are the protocol.
const char* const type_names[] = {
    "none", "error", "greeting", "browse_contents", "list_snapup_contents", "sessionprogress",
    "status_wrapup_summary", "status_get", "cancel", "pause", "resume", "snapup", "restore", "validate",
    "perform_command_loop", "workorder_received", "agent_status", "tez_status", "hfs_status", "activation",
    "adhoc_request", "plugin_list", "plugin", "plugin-description", "workorder_list", "workorder_status",
    "connect_notify", "recv_timeout_notify", "send_timeout_notify", "disconnect_notify",
    "subprocess_exit_notify", "shutdown_connection", "ctl_man_exit", "ctl_assist_exit",
    "start_progress_pntar", "stop_progress_pntar", "list_snapups", "query_cache", "progress_request",
    "progress_response", "dto_version_status", "dto_workorder_exchange", "dto_notify", "dto_signoff",
    "remote_forward", "update_fc_status", "ctl_remote_exit", "get_settings", "change_settings",
    "backint_start", "backint_end", "send_max_changed_date", "federate_clients", "cid_query",
    "secondary_session_ticket", "ctl_event", "ctl_request", "qsp_start_backup_session",
    "qsp_start_recover_session", "qsp_end_session", "qsp_abort_session", "qsp_update_session_progress",
    "qsp_set_log_options", "qsp_log_message", "end_of_mtype_enum",
};
// Both counts come from the table sizes, so the static_asserts stop the build if a row is added or
// removed without updating the expected total.
constexpr int type_count = static_cast<int>(sizeof type_names / sizeof type_names[0]);
static_assert(type_count == 65, "65 kinds");

// Row 14 and row 58 are both "errno", so image() of either value gives "errno". Looking that name
// up returns only one of the two values, so a name round trip does not always give back the value
// it started from.
const char* const attr_names[] = {
    "none", "error", "cid", "pid", "pidnum", "wid", "mid", "work", "path", "status", "description", "version",
    "processid", "ack", "errno", "errdesc", "ip", "warning_count", "error_count", "fatal_count", "last_connect",
    "connect_retries", "total_connect_retries", "allowadhocfileselection", "allowuserinitiatedsnapups", "count",
    "maxelems", "key", "cumlative_duration", "timestamp", "sessionid", "paused", "priority", "time", "ticket",
    "numbytes", "newbytes", "startUTC", "finishUTC", "errorcode", "exitcode", "errormessage", "errorrealm",
    "targetwid", "conn_key", "bytes", "estimatedbytes", "filename", "server_name", "id", "pluginname",
    "pid-ordinal", "exe", "interface", "desc", "sccrestore", "sccvalidate", "incomplete", "errno", "filesize",
    "msgver", "browsetimeout", "requestfrom", "targetCid", "phaseName", "type", "vcCid", "targetUUID", "port",
    "msgverres", "popup", "confirm", "inprogress", "checkbacksecs", "cancel", "ticketid", "initiator_agent_ip",
    "remote_agent_ip", "remote_agent_port", "client_id", "client_name", "remote_agent_cid", "backuponbattery",
    "backuponwireless", "notifycode", "notifystrarg", "max_changed_date", "max_message_size", "msgver2",
    "browseclientlogssubdir", "ignoresize", "supportbundle", "customaction", "env-locale-cs", "uninit",
    "orig_kvn_name", "catalogdirectives", "requestwid", "push_update_pre_restart", "inherit_dataset", "dornsid",
    "backuptime", "original_backuptime", "filter_label", "ctlport", "tez_version", "use-filters",
    "supports-filters", "last_ctl_man_key", "originapp", "trigger", "reason", "server_hostname",
    "client_hostname", "backup_type", "backup_level", "policy_backup", "policy_name", "media_pool",
    "attributes", "jobid", "browse_time", "retention_time", "saveset_name", "params", "param", "saveset_id",
    "device_type", "device_hostname", "device_path", "device_block_size", "device_fd", "bytes_done",
    "files_done", "recover_type", "cloneid", "saveset_time", "saveset_client", "saveset_size",
    "saveset_nclones", "total_bytes", "total_files", "log_level", "send_to_server", "log_message", "keepalive",
    "wget_precheck", "page_complete", "client_hotsname_list", "new_wid", "initial_only", "group_descr",
    "end_of_attr_enum",
};
constexpr int attr_count = static_cast<int>(sizeof attr_names / sizeof attr_names[0]);
static_assert(attr_count == 153, "153 attribute names");

// Wire name -> value, filled once in value order so that the later of two
// rows sharing a name wins.
class name_map {
public:
    // Each row is entered under its index, so a lookup of a name gives the position of that name
    // in the table.
    name_map(const char* const* names, int count) : map(32, true) {
        for (int i = 0; i < count; ++i) map.enter(ustring(names[i]), i);
    }
    // Any name that is not in the table maps to 1, the "error" row in both tables. Malformed or
    // unknown wire names therefore read as the error kind or attribute, never as "none".
    int value(const ustring& name) const {
        int v = 0;
        return map.lookup(name, v) ? v : 1;
    }

private:
    tassoc<ustring, int> map;
};

// Built on the first call, with C++ guaranteeing one-time static initialisation, and never
// deleted, so the returned reference stays valid for the rest of the process.
const name_map& type_map() {
    static const name_map* m = new name_map(type_names, type_count);
    return *m;
}

const name_map& attr_map() {
    static const name_map* m = new name_map(attr_names, attr_count);
    return *m;
}

// The next ordinal of a counter: returned, then advanced, 32 again after
// the largest value.
uint64_t next_ordinal(uint64_t& counter) {
    // Example: a counter at 32 returns 32 and becomes 33. A counter at the uint64 maximum returns
    // that maximum and restarts at 32, so values below 32 are never handed out after a wrap.
    const uint64_t r = counter;
    counter = r == std::numeric_limits<uint64_t>::max() ? 32 : r + 1;
    return r;
}

ustring attrname(const ctl_message::attr& a) { return a.image(); }

bool is_jobkind(ctl_message::type::message_type t) {
    return t == ctl_message::type::snapup || t == ctl_message::type::restore || t == ctl_message::type::validate;
}

}  // namespace

// ---- kinds and names ------------------------------------------------------------------
ustring ctl_message::type::image() const {
    // Rejects negative and too-large values alike. For example, 64 gives "end_of_mtype_enum" and
    // 65 gives "unassigned".
    if (ty < 0 || ty >= type_count) {
        if (ctl_message_trace()) debug::msg("ctl_message::type::image() value %d out of range", static_cast<int>(ty));
        return ustring("unassigned");
    }
    return ustring(type_names[ty]);
}

// Unknown names give 1 (error), as name_map::value does.
int ctl_message::type::value(const ustring& name) { return type_map().value(name); }

ustring ctl_message::attr::image() const {
    if (at < 0 || at >= attr_count) {
        if (ctl_message_trace()) debug::msg("ctl_message::attr::image() value %d out of range", static_cast<int>(at));
        return ustring("unassigned");
    }
    return ustring(attr_names[at]);
}

int ctl_message::attr::value(const ustring& name) { return attr_map().value(name); }

// ---- message ids ----------------------------------------------------------------------
uint64_t ctl_messageid::initial_thread_ordinal = 32;

ctl_messageid::ctl_messageid() { allocate_message_ordinal(); }

ctl_messageid::ctl_messageid(const ctl_messagep& m) {
    if (!m.isnull() && m->defined(ctl_message::attr::mid))
        mid = m->getstring(ctl_message::attr::mid);
    else
        allocate_message_ordinal();
}

// An id counts as empty when its text is empty or when equal('0') matches it. Messages that carry
// that placeholder id are treated like messages with no id at all.
bool ctl_messageid::isempty() const { return mid.isempty() || mid.equal('0'); }

// Draws from a single process-wide counter that starts at 32. It is used only when the calling
// thread has no threadbase object.
uint64_t ctl_messageid::allocate_initial_thread_ordinal() { return next_ordinal(initial_thread_ordinal); }

// Builds an id of the form "process/thread/ordinal", for example "1200/7/32". When the current
// thread has a threadbase, that object supplies both the thread number and a per-thread ordinal.
// Otherwise the OS thread id is paired with the shared initial-thread counter, so two ids from
// different threads can share an ordinal but not a thread part.
void ctl_messageid::allocate_message_ordinal() {
    const unsigned long procid = static_cast<unsigned long>(proccntl::get_current_process_id());
    threaddata* rec = threadvar::current();
    threadbase* thr = rec != nullptr ? rec->throbj : nullptr;
    unsigned long threadid;
    uint64_t ordinal;
    if (thr != nullptr) {
        threadid = static_cast<unsigned long>(thr->pid());
        ordinal = thr->allocate_thread_ordinal();
    } else {
        threadid = static_cast<unsigned long>(proccntl::get_current_thread_id());
        ordinal = allocate_initial_thread_ordinal();
    }
    // A zero ordinal is only traced and still used, so the resulting id ends in "/0".
    if (ordinal == 0 && ctl_message_trace()) debug::msg("ctl_messageid::allocate_message_ordinal Zero ordinal allocated");
    mid = ustring::sprintf("%lu/%lu/%lu", procid, threadid, static_cast<unsigned long>(ordinal));
}

// ---- keys -----------------------------------------------------------------------------
ctl_message::ctl_key::ctl_key(const ustring& k) : keyimage(k) {
    // Every ctl_key constructor asserts that the key text is not empty, so a key built from an
    // unset interface name or an empty derived key fails here.
    debug::verify(!keyimage.isempty(), "!keyimage.isempty()", __FILE__, __LINE__);
}

ctl_message::ctl_key::ctl_key(const client_config_flags& flags) : keyimage(flags.ctlinterface) {
    debug::verify(!keyimage.isempty(), "!keyimage.isempty()", __FILE__, __LINE__);
}

// Passes use_parent_wid as false, so the key always uses the wid's own image rather than its
// parent's.
ctl_message::ctl_key::ctl_key(const pidtype& pid, const widtype& wid, const cidtype& cid)
    : keyimage(ctl_message::getkey(pid, wid, false, cid)) {
    debug::verify(!keyimage.isempty(), "!keyimage.isempty()", __FILE__, __LINE__);
}

// Gives "<pidnumber>-<widimage>", then appends "-<cid>" only when the CID image is non-empty, not
// matched by equal('0'), and not cidtype::none. For example, pid number 5 with a wid image W gives
// "5-W", and "5-W-C" when a real CID image C is present.
ustring ctl_message::getkey(const pidtype& pid, const widtype& wid, bool use_parent_wid, const cidtype& cid) {
    ustring key = ustring::sprintf("%d-", pid.number()) + wid.image(!use_parent_wid);
    const ustring& main = cid.image();
    if (!main.isempty() && !main.equal('0') && cid != cidtype::none) key = key + ustring("-") + main;
    return key;
}

// Only pid kinds 16, 39 and 48 add the target CID taken from this message's own CID. Every other
// kind builds a key with no CID part.
ustring ctl_message::get_unique_key(const widtype& wid) const {
    const pidtype pid = getpid();
    const int kind = pid.kind();
    if (kind == 16 || kind == 39 || kind == 48)
        return getkey(pid, wid, false, cidtype(getcid().getCIDFrom(cidtype::kind_targetcid)));
    return getkey(pid, wid, false, cidtype::none);
}

// Not const: once a key is derived it is stored with setkey, so later calls return the stored key
// instead of deriving it again.
ustring ctl_message::getkey() {
    if (defined(attr::key)) {
        const ustring key = getstring(attr::key);
        // A stored key that disagrees with last_ctl_man_key is reported as an error but still
        // returned unchanged.
        if (defined(attr::last_ctl_man_key)) {
            const ustring last = getstring(attr::last_ctl_man_key);
            if (key != last && Out != nullptr)
                Out->msg(SEV_ERR, "Key from plug-in does not match key from plug-in manager ('%s' != '%s')",
                         key.tostr(), last.tostr());
        }
        return key;
    }
    ustring key;
    // The wid that feeds the derived key depends on the kind. Cancel keys on the job named in
    // targetwid, browse uses the fixed browse wid, and subprocess_exit_notify leaves the key
    // empty.
    switch (gettype().ty) {
        case type::cancel: key = get_unique_key(widtype(getstring(attr::targetwid))); break;
        case type::subprocess_exit_notify: break;
        case type::browse_contents: key = get_unique_key(widtype::browse); break;
        default: key = get_unique_key(getwid()); break;
    }
    if (Out != nullptr)
        Out->msg(SEV_DEBUG, "ctl_message::getkey making up my key for (%s) = '%s'", gettype().image().tostr(),
                 key.tostr());
    // An empty derived key is not stored, so the next call tries again to derive it.
    if (!key.isempty()) setkey(key);
    return key;
}

// Writes the same text to key and last_ctl_man_key, so a later getkey() finds the two equal and
// logs no mismatch. It returns false only when there is no XML node to write to.
bool ctl_message::setkey(const ustring& keyimage) {
    if (ctl_message_trace()) debug::msg("ctl_message::setkey mess:%d key:'%s'", mess.isnull() ? 0 : 1, keyimage.tostr());
    if (mess.isnull()) return false;
    mess->enter(attrname(attr::key), keyimage);
    if (defined(attr::last_ctl_man_key) && Out != nullptr)
        Out->msg(SEV_DEBUG, "ctl_message::setkey overwriting last_ctl_man_key (old:'%s' new:'%s')",
                 getstring(attr::last_ctl_man_key).tostr(), keyimage.tostr());
    mess->enter(attrname(attr::last_ctl_man_key), keyimage);
    return true;
}

uint32_t ctl_message::jobnumber = 0;

// Example: the first call uses n = 0 and gives "0-<hash of the message text>"; the counter then
// moves to 1. Because n is unsigned 32-bit, it wraps back to 0 after its maximum.
ustring ctl_message::generate_unique_key(const ctl_message& jobstarter) {
    const uint32_t n = jobnumber++;
    const hashcode h(jobstarter.fimage(ustring("\n"), true));
    return ustring::sprintf("%u-%s", n, h.image().tostr());
}

// ---- construction ---------------------------------------------------------------------
ctl_message::ctl_message(const type& kind) : mess(new xml_message(kind.image())) {
    entermid(ctl_messageid());
}

ctl_message::ctl_message(const type& kind, const ustring& message_id) : mess(new xml_message(kind.image())) {
    mess->enter(attrname(attr::mid), message_id);
}

ctl_message::ctl_message(const ustring& message_name, const ustring& message_id)
    : mess(new xml_message(message_name)) {
    mess->enter(attrname(attr::mid), message_id);
}

// Builds the node by parsing message text. The flags passed here differ from the fileref
// constructor only in the last argument.
ctl_message::ctl_message(const ustring& string_mess) : mess(new xml_message(string_mess, true, true, true, false)) {}

// The parse argument is ignored. The file is always handed to xml_message, and only
// construct_full_message changes how it is read.
ctl_message::ctl_message(const fileref& f_mess, bool parse, bool construct_full_message)
    : mess(new xml_message(f_mess, true, true, true, construct_full_message)) {
    (void)parse;
}

ctl_message::ctl_message(const xml_messagep& m) : mess(m) {
    // A null node is replaced by an empty "error" message, so mess is never null after this
    // constructor.
    if (mess.isnull()) mess = new xml_message(type(type::error).image());
}

// Copies only the identifying attributes (mid, cid/pid/wid and key), not any other attributes or
// children. A null source gives a node with an empty command name, which gettype() then reports as
// error.
ctl_message::ctl_message(const ctl_messagep& oldmess) {
    if (oldmess.isnull()) {
        mess = new xml_message(ustring(""));
        return;
    }
    mess = new xml_message(oldmess->gettype().image());
    take_attributes(oldmess);
}

ctl_message::~ctl_message() {
    if (ctl_message_trace()) debug::msg("ctl_message::~ctl_message");
    mess.free();
}

// A null node still produces an object, which the xml_messagep constructor turns into an empty
// error message.
ctl_messagep ctl_message::clone(bool copychildren) const {
    if (mess.isnull()) return ctl_messagep(new ctl_message(xml_messagep()));
    return ctl_messagep(new ctl_message(mess->clone(copychildren)));
}

// Appends to out without clearing it and skips null entries. The output can therefore be shorter
// than the input.
void ctl_message::to_ctlv(ortle::vector<ctl_messagep>& out, const ortle::vector<xml_messagep>& in) {
    for (const xml_messagep& x : in)
        if (!x.isnull()) out.push_back(ctl_messagep(new ctl_message(x)));
}

void ctl_message::to_xmlv(ortle::vector<xml_messagep>& out, const ortle::vector<ctl_messagep>& in) {
    for (const ctl_messagep& c : in)
        if (!c.isnull()) out.push_back(c->mess);
}

// Silently does nothing when either the child or this message's node is null.
void ctl_message::enterchild(const xml_messagep& child) {
    if (!child.isnull() && !mess.isnull()) mess->children.push_back(child);
}

void ctl_message::enterchild(const ctl_messagep& child) {
    if (!child.isnull()) enterchild(child->mess);
}

// Calls getkey() on the source, which may derive a key and store it on the source message as well
// as on this one.
void ctl_message::take_attributes(const ctl_messagep& oldmess) {
    if (oldmess.isnull()) return;
    entermid(oldmess->getmid());
    entercidpidwid(oldmess->getcid(), oldmess->getpid(), oldmess->getwid());
    setkey(oldmess->getkey());
}

// ---- kinds ----------------------------------------------------------------------------
ctl_message::type ctl_message::gettype() const {
    // A null node reads as none; a command name missing from the table reads as error, through
    // type::value.
    if (mess.isnull()) return type(type::none);
    return type(type::value(mess->getcommand()));
}

bool ctl_message::check_message_type(type::message_type expected) const {
    if (mess.isnull()) return false;
    if (gettype().ty == expected) return true;
    if (ctl_message_trace())
        debug::msg("ctl_message::check_message_type() expected '%s', but message is '%s'",
                   type(expected).image().tostr(), mess->getcommand().tostr());
    return false;
}

// ---- writing attributes ---------------------------------------------------------------
bool ctl_message::enter(const attr& a, const ustring& value) { return enter(a.image(), value); }

// Every typed enter overload ends here and reports false only when there is no node.
bool ctl_message::enter(const ustring& name, const ustring& value) {
    if (mess.isnull()) return false;
    mess->enter(name, value);
    return true;
}

bool ctl_message::enter(const attr& a, int v) { return enter(a, ustring::sprintf("%d", v)); }
bool ctl_message::enter(const attr& a, unsigned int v) { return enter(a, ustring::sprintf("%u", v)); }
bool ctl_message::enter(const attr& a, long v) { return enter(a, ustring::sprintf("%ld", v)); }
bool ctl_message::enter(const attr& a, unsigned long v) { return enter(a, ustring::sprintf("%lu", v)); }
bool ctl_message::enter(const attr& a, short v) { return enter(a, ustring::sprintf("%hd", v)); }
bool ctl_message::enter(const attr& a, unsigned short v) { return enter(a, ustring::sprintf("%hu", v)); }
// Without a digit count the value is rounded to a whole number, so 3.7 is stored as "4".
bool ctl_message::enter(const attr& a, double v) { return enter(a, ustring::sprintf("%.0f", v)); }
bool ctl_message::enter(const attr& a, double v, int digits) { return enter(a, ustring::sprintf("%.*f", digits, v)); }
bool ctl_message::enterb(const attr& a, bool v) { return enter(a, ustring(v ? "true" : "false")); }

bool ctl_message::enterdatetime(const attr& a, const datetime& v) { return enter(a, v.image(true, false)); }

bool ctl_message::enterduration(const attr& a, const pnduration& v) { return enter(a, v.image(false)); }

bool ctl_message::enterip(const attr& a, const ustring& addr, int port) {
    return enter(a, ustring::sprintf("%s:%d", addr.tostr(), port));
}

bool ctl_message::enterpid(const pidtype& pid) {
    // Uses short-circuit evaluation: if writing the name fails, the number is not written.
    return enter(attr::pid, pid.name()) && enter(attr::pidnum, pid.number());
}

bool ctl_message::enterwid(const widtype& wid) { return enter(attr::wid, wid.image(true)); }

// Only the main CID's success decides the result. The target CID, vc CID and target UUID parts are
// written as separate attributes only when present, and getcid() reassembles them from those
// attributes.
bool ctl_message::entercid(const cidtype& cid) {
    if (!enter(attr::cid, cid.image())) return false;
    if (cid.hasCID(cidtype::kind_targetcid)) enter(attr::targetcid, cid.getCIDFrom(cidtype::kind_targetcid));
    if (cid.hasCID(cidtype::kind_vccid)) enter(attr::vccid, cid.getCIDFrom(cidtype::kind_vccid));
    if (cid.hasCID(cidtype::kind_targetuuid)) enter(attr::targetuuid, cid.getCIDFrom(cidtype::kind_targetuuid));
    return true;
}

// The three calls are separate statements so all of them run even when an earlier one fails; &&
// would skip the later writes.
bool ctl_message::entercidpidwid(const cidtype& cid, const pidtype& pid, const widtype& wid) {
    const bool a = entercid(cid);
    const bool b = enterpid(pid);
    const bool c = enterwid(wid);
    return a && b && c;
}

bool ctl_message::entermid(const ctl_messageid& id) { return enter(attr::mid, id.image()); }
bool ctl_message::enter_requestwid(const widtype& wid) { return enter(attr::requestwid, wid.image(true)); }
bool ctl_message::enterticket(const ustring& t) { return enter(attr::ticket, t); }
bool ctl_message::entersessionid(const ustring& s) { return enter(attr::sessionid, s); }
bool ctl_message::enterdornsid(const ustring& s) { return enter(attr::dornsid, s); }
bool ctl_message::enter_last_ctl_man_key(const ustring& k) { return enter(attr::last_ctl_man_key, k); }

// An invalid version is not written and returns false, so the attribute stays absent rather than
// holding bad text.
bool ctl_message::enter_tez_version(const tversion& v) {
    if (!v.isvalid()) return false;
    return enter(attr::tez_version, v.image());
}

bool ctl_message::enter_inherit_dataset(bool v) { return enterb(attr::inherit_dataset, v); }
bool ctl_message::set_client_name(const ustring& n) { return enter(attr::client_name, n); }
bool ctl_message::set_client_id(const ustring& id) { return enter(attr::client_id, id); }
bool ctl_message::set_initiator_agent_ip(const ustring& ip) { return enter(attr::initiator_agent_ip, ip); }

// Only snapup, restore and validate messages accept this attribute; any other kind is refused with
// false.
bool ctl_message::enter_customaction_attr(const ustring& action) {
    if (!is_jobkind(gettype().ty)) {
        if (ctl_message_trace())
            debug::msg("ctl_message::enter_customaction_attr Invalid ctl_message type to enter custom_action attribute");
        return false;
    }
    return enter(attr::customaction, action);
}

// Refused with false unless the message kind is send_max_changed_date.
bool ctl_message::set_max_changed_date(const ustring& date) {
    if (gettype().ty != type::send_max_changed_date) return false;
    return enter(attr::max_changed_date, date);
}

bool ctl_message::set_response(bool wants_answer) { return enterb(attr::ack, wants_answer); }

// The record's kind must match this message's kind. The key goes through setkey, so
// last_ctl_man_key is overwritten too, and the result ignores whether the three writes succeeded.
bool ctl_message::enter_basic_message(const basic_message& m) {
    if (gettype().ty != m.messtype) return false;
    setkey(m.senderkey.image());
    enter(attr::originapp, m.originapp);
    enter(attr::processid, ustring::sprintf("%d", m.originprocid));
    return true;
}

// ---- reading attributes ---------------------------------------------------------------
bool ctl_message::defined(const attr& a) const { return !mess.isnull() && mess->defined(a.image()); }

ustring ctl_message::getstring(const attr& a) const {
    if (mess.isnull()) return ustring();
    // Raw attribute text is passed through convert_xmlstring before it is returned. A null node
    // returns an empty string, and so does a missing attribute if getrawstring gives empty text
    // for it.
    return xml_message::convert_xmlstring(mess->getrawstring(a.image()));
}

// getint and getdouble return 0 when there is no node, so an absent node cannot be told apart from
// a stored zero.
int ctl_message::getint(const attr& a) const { return mess.isnull() ? 0 : mess->assoc::ilookup(a.image()); }

double ctl_message::getdouble(const attr& a) const { return mess.isnull() ? 0 : mess->assoc::dlookup(a.image()); }

bool ctl_message::getbool(const attr& a, bool default_value) const {
    return mess.isnull() ? default_value : mess->getbool(a.image(), default_value);
}

datetime ctl_message::getdatetime(const attr& a) const { return datetime(getstring(a)); }

pnduration ctl_message::getduration(const attr& a) const { return pnduration(getstring(a)); }

// Splits at the last colon, so "::1:80" gives address "::1" and port 80. Text with no colon is all
// address and port 0, ":80" gives an empty address, a trailing colon gives port 0, and a
// non-numeric port gives 0 through strtol. Only empty text returns false.
bool ctl_message::getip(const attr& a, ustring& addr, int& port) const {
    const ustring text = getstring(a);
    if (text.isempty()) return false;
    const char* s = text.tostr();
    const int len = text.bytelength();
    int p = -1;
    for (int i = len - 1; i >= 0; --i)
        if (s[i] == ':') {
            p = i;
            break;
        }
    if (p < 0) {
        addr = text;
        port = 0;
        return true;
    }
    addr = p == 0 ? ustring("") : text.substr(0, p);
    port = p + 1 < len ? static_cast<int>(strtol(s + p + 1, nullptr, 10)) : 0;
    return true;
}

pidtype ctl_message::getpid() const { return pidtype(getstring(attr::pid), getint(attr::pidnum)); }
widtype ctl_message::getwid() const { return widtype(getstring(attr::wid)); }
widtype ctl_message::getrequestwid() const { return widtype(getstring(attr::requestwid)); }

cidtype ctl_message::getcid() const {
    // Mirrors entercid: the sub-CIDs stored as separate attributes are put back into the returned
    // CID.
    cidtype cid(getstring(attr::cid));
    if (defined(attr::targetcid)) cid.setCIDFrom(cidtype::kind_targetcid, getstring(attr::targetcid));
    if (defined(attr::vccid)) cid.setCIDFrom(cidtype::kind_vccid, getstring(attr::vccid));
    if (defined(attr::targetuuid)) cid.setCIDFrom(cidtype::kind_targetuuid, getstring(attr::targetuuid));
    return cid;
}

ctl_messageid ctl_message::getmid() const { return ctl_messageid(getstring(attr::mid)); }
ustring ctl_message::get_ticket() const { return getstring(attr::ticket); }

// ticket is always set. sessionid is preferred over ticketid, and when neither attribute exists
// the result is false and ticketid is left unchanged.
bool ctl_message::get_ticket(ustring& ticketid, ustring& ticket) const {
    ticket = getstring(attr::ticket);
    if (defined(attr::sessionid)) {
        ticketid = getstring(attr::sessionid);
        return true;
    }
    if (defined(attr::ticketid)) {
        ticketid = getstring(attr::ticketid);
        return true;
    }
    return false;
}

ustring ctl_message::get_conn_key() const { return getstring(attr::conn_key); }
ustring ctl_message::get_client_name() const { return getstring(attr::client_name); }
ustring ctl_message::get_client_id() const { return getstring(attr::client_id); }
ustring ctl_message::get_initiator_agent_ip() const { return getstring(attr::initiator_agent_ip); }
ustring ctl_message::get_last_ctl_man_key() const { return getstring(attr::last_ctl_man_key); }
ustring ctl_message::get_dornsid() const { return getstring(attr::dornsid); }
tversion ctl_message::get_tez_version() const { return tversion(getstring(attr::tez_version)); }
int ctl_message::get_agent_message_version() const { return getint(attr::message_version); }

// Reads from the same three job kinds that enter_customaction_attr writes to; any other kind gives
// an empty string.
ustring ctl_message::get_customaction_attr() const {
    if (!is_jobkind(gettype().ty)) {
        if (ctl_message_trace())
            debug::msg("ctl_message::get_customaction_attr Invalid ctl_message type to access custom_action attribute");
        return ustring();
    }
    return getstring(attr::customaction);
}

// Returns false, leaving out unchanged, for any kind other than status_wrapup_summary.
bool ctl_message::get_backuptime(ustring& out) const {
    if (gettype().ty != type::status_wrapup_summary) return false;
    out = getstring(attr::backuptime);
    return true;
}

// Returns false, leaving out unchanged, unless the kind is send_max_changed_date.
bool ctl_message::get_max_changed_date(ustring& out) const {
    if (gettype().ty != type::send_max_changed_date) return false;
    out = getstring(attr::max_changed_date);
    return true;
}

// ---- images ---------------------------------------------------------------------------
fileref ctl_message::image(bool showkids, const ustring& indent, const ustring& sep, bool doindent) const {
    if (mess.isnull()) return fileref();
    return mess->image(showkids, indent, sep, doindent);
}

fileref ctl_message::fimage(const ustring& sep, bool doindent) const {
    if (mess.isnull()) return fileref();
    return mess->fimage(sep, doindent);
}

// Masking is done on a deep clone, so the message itself keeps its real ticket and password
// values. Only the text returned here is masked.
ustring ctl_message::simage(const ustring& sep, bool doindent, bool show_passwords) const {
    if (mess.isnull()) return ustring();
    if (show_passwords) return mess->simage(sep, doindent);
    // Session tickets are credentials: never in a log, whatever the debug
    // switches say.
    xml_messagep copy = mess->clone(true);
    if (copy->defined(attrname(attr::ticket))) copy->enter(attrname(attr::ticket), ustring("XXX"));
    hide_passwords(copy);
    return copy->simage(sep, doindent);
}

void ctl_message::dump(const ustring& notes) const {
    if (!mess.isnull()) mess->dump(notes);
}

int ctl_message::size(int level) const { return mess.isnull() ? 0 : mess->size(level); }

void ctl_message::hide_passwords() {
    if (!mess.isnull()) hide_passwords(mess);
}

// Checks the children at each level, replacing the value of any child whose "type" attribute is
// "password" with "****", and recurses into children that have children of their own.
void ctl_message::hide_passwords(xml_messagep& node) {
    if (node.isnull()) return;
    for (xml_messagep& child : node->children) {
        if (child.isnull()) continue;
        if (child->getstring(ustring("type")) == ustring("password"))
            child->enter(ustring("value"), ustring("****"));
        if (!child->children.empty()) hide_passwords(child);
    }
}

// ---- parameter lists ------------------------------------------------------------------
void ctl_message::paramlistiter::callback(const ustring& name, const ustring& value) {
    if (mess.isnull()) return;
    xml_messagep p(new xml_message(attrname(attr::param)));
    p->enter(ustring("key"), name);
    p->enter(ustring("value"), value);
    mess->children.push_back(p);
}

// Stops at the first null entry, so any parameters after it are not copied into out.
void ctl_message::populate_params(const ortle::vector<xml_messagep>& params, strassoc& out) {
    for (const xml_messagep& p : params) {
        if (p.isnull()) break;
        out.enter(p->getstring(ustring("key")), p->getstring(ustring("value")));
    }
}

// ---- sender records -------------------------------------------------------------------
ctl_message::basic_message::basic_message(const type& kind, const ctl_key& key)
    : messtype(kind.ty),
      senderkey(key),
      originapp(uapp::app != nullptr ? uapp::app->builddata.app : ustring()),
      originprocid(proccntl::get_current_process_id()) {}

ustring ctl_message::basic_message::image() const {
    return ustring::sprintf("mess: type='%s', key='%s', originapp='%s', originprocid='%s'",
                            type(messtype).image().tostr(), senderkey.image().tostr(), originapp.tostr(),
                            ustring::sprintf("%d", originprocid).tostr());
}

// Accepts only ids strictly between first_request_id and last_request_id; either bound itself
// fails the verify.
ctl_message::ctl_request::ctl_request(const ctl_key& key, requestID id)
    : basic_message(type(type::ctl_request), key), requesttype(id) {
    if (!(id > first_request_id && id < last_request_id))
        debug::verify(false, "!\"ctl_request::ctor invalid request type\"", __FILE__, __LINE__);
}

// Starts from placeholder values (no kind when m is null, empty pid/wid/cid key,
// first_request_id), which get_arg_ctl_request is expected to overwrite from the message.
ctl_message::ctl_request::ctl_request(const ctl_messagep& m)
    : basic_message(m.isnull() ? type(type::none) : m->gettype(),
                    ctl_key(pidtype::none, widtype::none, cidtype::none)),
      requesttype(first_request_id) {
    if (m.isnull() || !m->get_arg_ctl_request(*this))
        debug::verify(false, "!\"ctl_request::ctor bad message\"", __FILE__, __LINE__);
}

ustring ctl_message::ctl_request::image() const {
    return ustring::sprintf("request: ID=%d (%s) %s", static_cast<int>(requesttype),
                            request_image(requesttype).tostr(), basic_message::image().tostr());
}

// Gives a null pointer when the request cannot be written into the new message.
ctl_messagep ctl_message::ctl_request::getmessage() const {
    ctl_messagep m(new ctl_message(type(messtype)));
    if (!m->set_arg_ctl_request(*this)) return ctl_messagep();
    return m;
}

ustring ctl_message::ctl_request::request_image(requestID id) {
    (void)id;
    return ustring();
}

// Only target_completed and backup_replicated pass the check; any other event id fails the verify.
ctl_message::ctl_event::ctl_event(const ctl_key& key, eventID id, const ustring& trig, const ustring& stat)
    : basic_message(type(type::ctl_event), key), eventtype(id), trigger(trig), status(stat) {
    if (id != target_completed && id != backup_replicated)
        debug::verify(false, "!\"ctl_event::ctor invalid event type\"", __FILE__, __LINE__);
}

ctl_message::ctl_event::ctl_event(const ctl_messagep& m)
    : basic_message(m.isnull() ? type(type::none) : m->gettype(),
                    ctl_key(pidtype::none, widtype::none, cidtype::none)),
      eventtype(first_event_id) {
    if (m.isnull() || !m->get_res_ctl_event(*this))
        debug::verify(false, "!\"ctl_event::ctor bad message\"", __FILE__, __LINE__);
}

ustring ctl_message::ctl_event::image() const {
    return ustring::sprintf("event: ID=%d (%s), trigger='%s' status='%s' %s", static_cast<int>(eventtype),
                            event_image(eventtype).tostr(), trigger.tostr(), status.tostr(),
                            basic_message::image().tostr());
}

// As with ctl_request::getmessage, a failed write gives a null pointer rather than a partly filled
// message.
ctl_messagep ctl_message::ctl_event::getmessage() const {
    ctl_messagep m(new ctl_message(type(messtype)));
    if (!m->set_res_ctl_event(*this)) return ctl_messagep();
    return m;
}

// Gives names only for the two accepted event ids and an empty string for any other id.
ustring ctl_message::ctl_event::event_image(eventID id) {
    if (id == target_completed || id == backup_replicated) {
        static const char* const names[] = {"first_event_id", "target_completed", "backup_replicated",
                                            "last_event_id"};
        return ustring(names[id]);
    }
    return ustring();
}
