// Builders and readers of the control messages for the agent's own
// administration (status of the agent, the console and the storage server,
// settings, activation, plug-in and work-order lists), for forwarding a
// message to another agent and federating clients, for the sessions of the
// other backup product (qsp_ kinds), and for the request and event records.
// Nothing here sends anything; each operation fills or reads one field
// group of one kind.
#include <exception>
#include <vector>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/uexception.h"
#include "pnclient/ctl_message.h"
#include "pnclient/workorder.h"

namespace {

using A = ctl_message::attr;

// Answer time of a forwarded request when the caller names a client
// instead of giving one.
constexpr int default_forward_timeoutsecs = 180;

// Debug word 27, bit 0x800: work-order receipts ask for no answer.
constexpr unsigned receipt_noack_bit = 0x800;

// Name of the work-order directive flag that holds the token. has_token_flag tests for it, and
// update_vsr_auth_token_remote_forward removes it before the work order adds a new one, so both
// must use this one spelling.
const char* const vsr_token_flag = "vsr-auth-token-key";

// Element names of parameter lists.
const char* const params_elem = "params";
// Element for the second parameter map of a recover response. Keeping it apart from "params" lets
// get_params find each map by its own name, since the reader takes only the first child with a
// given name.
const char* const ss_params_elem = "ss_params";

// "%ld" numbers travel signed and are read back as unsigned decimal.
long getlong(const ctl_message& m, A::message_attr a) {
    // Parses the attribute's text as base-10 unsigned 64-bit and narrows it to long with no range
    // check, so a stored "4096" comes back as 4096. Every long field of the qsp kinds is read
    // through here, while the writers pass the long straight to enter.
    return static_cast<long>(m.getstring(a).touint64(10));
}

// A non-empty map as one child element named name of "param" pairs.
void enter_params(ctl_message& m, const char* name, const strassoc& params) {
    // An empty map or a bodiless message adds no element, so the matching get_params finds nothing
    // and leaves the reader's map as passed. Each call appends one new child, so two calls with
    // the same name make two elements of which the reader sees only the first.
    if (params.size() == 0 || m.mess.isnull()) return;
    xml_messagep list(new xml_message(ustring(name)));
    // The iterator is bound to the new element; strassoc::iterate hands it each pair, which it
    // adds to that element before the element is attached to the message.
    ctl_message::paramlistiter it(list);
    params.iterate(&it);
    m.mess->children.push_back(list);
}

// The pairs of the first child named name; the map is left alone without
// one.
void get_params(const ctl_message& m, const char* name, strassoc& params) {
    // A message without a body reads as having no parameters. The output map is never cleared
    // here, so entries the caller already had stay unless populate_params changes them.
    if (m.mess.isnull()) return;
    const xml_messagep list = m.mess->getchild(ustring(name));
    if (!list.isnull()) ctl_message::populate_params(list->children, params);
}

// Optional fields: a text only when not empty, read only when present.
void enter_if_set(ctl_message& m, A::message_attr a, const ustring& value) {
    // Leaving the attribute out, rather than entering an empty text, is what lets get_if_set tell
    // "not given" apart and keep the reader's default.
    if (!value.isempty()) m.enter(a, value);
}

// Pairs with enter_if_set: an absent attribute leaves value exactly as the caller set it, so
// callers preset a default before reading.
void get_if_set(const ctl_message& m, A::message_attr a, ustring& value) {
    if (m.defined(a)) value = m.getstring(a);
}

// The three ids every qsp reader returns first, each from its own getter, mirroring entercidpidwid
// on the writing side.
void get_ids(const ctl_message& m, cidtype& cid, pidtype& pid, widtype& wid) {
    cid = m.getcid();
    pid = m.getpid();
    wid = m.getwid();
}

// The forwarded message: the first child of a forward request.
xml_messagep forwarded(const ctl_message& m) {
    // Returns a null handle for a bodiless message or one with no children;
    // get_req_arg_remote_forward treats that null as "nothing forwarded" and fails.
    if (m.mess.isnull() || m.mess->children.empty()) return xml_messagep();
    return m.mess->children[0];
}

// One log line shared by both catch clauses of the token update, so a uexception and a standard
// exception are reported alike and both end in a false result.
void log_token_update_exception() {
    debug::error("ctl_message::update_vsr_auth_token_remote_forward - Got an exception while updating the remote "
                 "forwarding message with the new token");
}

// Builds a temporary workorder view over the message and looks the flag up in the directives
// section for all tools. A non-empty value counts as present, so a flag given with an empty value
// counts as absent.
bool has_token_flag(const ctl_messagep& wo_message) {
    workorder wo(wo_message);
    return !wo.getflag(ustring(vsr_token_flag), 0, workorder::directives, uapp::tool_all).isempty();
}

}  // namespace

// ---- agent administration ------------------------------------------------------------------

void ctl_message::set_arg_agent_status() {
    // The status requests carry no fields: marking the message as wanting a response is their
    // whole content, and the matching set_res_ call clears that mark again.
    check_message_type(type::agent_status);
    set_response(true);
}

// The registered address and the listen port share one ip attribute through enterip, and
// get_res_agent_status splits them back with getip. Each counter and the last-connect time take
// their own attribute.
void ctl_message::set_res_agent_status(cidtype cid, ustring version, ustring registered_ip, int listenport,
                                       int warnings, int errors, int fatals, datetime last_connect,
                                       int retries_since_last_connect, int total_connect_retries) {
    check_message_type(type::agent_status);
    set_response(false);
    entercid(cid);
    enter(attr::version, version);
    enterip(attr::ip, registered_ip, listenport);
    enter(attr::warning_count, warnings);
    enter(attr::error_count, errors);
    enter(attr::fatal_count, fatals);
    enterdatetime(attr::last_connect, last_connect);
    enter(attr::connect_retries, retries_since_last_connect);
    enter(attr::total_connect_retries, total_connect_retries);
}

void ctl_message::get_res_agent_status(cidtype& cid, ustring& version, ustring& registered_to_ip, int& listenport,
                                       int& warnings, int& errors, int& fatals, datetime& last_connect,
                                       int& retries_since_last_connect, int& total_connect_retries) const {
    // Unlike get_res_hfs_status, this reader makes no kind check before reading the attributes.
    cid = getcid();
    version = getstring(attr::version);
    getip(attr::ip, registered_to_ip, listenport);
    warnings = getint(attr::warning_count);
    errors = getint(attr::error_count);
    fatals = getint(attr::fatal_count);
    last_connect = getdatetime(attr::last_connect);
    retries_since_last_connect = getint(attr::connect_retries);
    total_connect_retries = getint(attr::total_connect_retries);
}

void ctl_message::set_arg_tez_status() {
    check_message_type(type::tez_status);
    set_response(true);
}

// The console's name and port share the ip attribute as in the agent status; the two permissions
// are written as booleans through enterb.
void ctl_message::set_res_tez_status(ustring tezname, int tezport, ustring tezversion, bool allow_adhoc_fileselection,
                                     bool allow_user_initiated_snapups) {
    check_message_type(type::tez_status);
    set_response(false);
    enterip(attr::ip, tezname, tezport);
    enter(attr::version, tezversion);
    enterb(attr::allowadhocfileselection, allow_adhoc_fileselection);
    enterb(attr::allowuserinitiatedsnapups, allow_user_initiated_snapups);
}

void ctl_message::get_res_tez_status(ustring& tezname, int& tezport, ustring& tezversion,
                                     bool& allow_adhoc_fileselection, bool& allow_user_initiated_snapups) const {
    getip(attr::ip, tezname, tezport);
    tezversion = getstring(attr::version);
    // Here true is passed as getbool's second argument, where the settings readers pass false.
    allow_adhoc_fileselection = getbool(attr::allowadhocfileselection, true);
    allow_user_initiated_snapups = getbool(attr::allowuserinitiatedsnapups, true);
}

void ctl_message::set_arg_hfs_status() {
    check_message_type(type::hfs_status);
    set_response(true);
}

// The storage server's address and port share the ip attribute; kvnpath travels in the path
// attribute, the same one the activation message uses for its domain.
void ctl_message::set_res_hfs_status(ustring hfsaddr, int hfsport, ustring kvnpath) {
    check_message_type(type::hfs_status);
    set_response(false);
    enterip(attr::ip, hfsaddr, hfsport);
    enter(attr::path, kvnpath);
}

// check_message_type's result is not tested here, so reading goes on whatever it finds.
void ctl_message::get_res_hfs_status(ustring& hfsaddr, int& hfsport, ustring& kvnpath) const {
    check_message_type(type::hfs_status);
    getip(attr::ip, hfsaddr, hfsport);
    kvnpath = getstring(attr::path);
}

void ctl_message::set_arg_get_settings() {
    check_message_type(type::get_settings);
    set_response(true);
}

// Writes both flags every time; the reader passes false as getbool's second argument for each.
void ctl_message::set_res_get_settings(bool backuponbattery, bool backuponwireless) {
    check_message_type(type::get_settings);
    enterb(attr::backuponbattery, backuponbattery);
    enterb(attr::backuponwireless, backuponwireless);
}

void ctl_message::get_res_get_settings(bool& backuponbattery, bool& backuponwireless) const {
    check_message_type(type::get_settings);
    backuponbattery = getbool(attr::backuponbattery, false);
    backuponwireless = getbool(attr::backuponwireless, false);
}

// Only the chosen setting's attribute is entered, so one message changes one setting. A ty
// matching neither value enters no attribute, and get_arg_change_settings then returns false for
// that message.
void ctl_message::set_arg_change_settings(agent_setting_type ty, bool setting) {
    check_message_type(type::change_settings);
    if (ty == attr_backuponbattery)
        enterb(attr::backuponbattery, setting);
    else if (ty == attr_backuponwireless)
        enterb(attr::backuponwireless, setting);
    // A change request asks for no answer, unlike the get_settings request.
    set_response(false);
}

bool ctl_message::get_arg_change_settings(agent_setting_type& ty, bool& setting) const {
    check_message_type(type::change_settings);
    // The battery attribute is tested first, so a message carrying both attributes reports only
    // the battery setting.
    if (defined(attr::backuponbattery)) {
        ty = attr_backuponbattery;
        setting = getbool(attr::backuponbattery, false);
        return true;
    }
    if (defined(attr::backuponwireless)) {
        ty = attr_backuponwireless;
        setting = getbool(attr::backuponwireless, false);
        return true;
    }
    return false;
}

// Picks the type text from the two flags, forceupdate first: forceupdate gives "update" with no
// uninit attribute, uninit alone gives "update" plus uninit=true, and neither gives "register".
// For example forceupdate=true with uninit=true yields "update", no uninit attribute and no answer
// asked for.
void ctl_message::ctl_activation_message(const ustring& tezaddr, int tezport, const ustring& kvndomain,
                                         const ustring& orig_kvn_name, bool uninit, bool forceupdate) {
    check_message_type(type::activation);
    if (forceupdate) {
        enter(attr::type, ustring("update"));
    } else if (uninit) {
        enterb(attr::uninit, true);
        enter(attr::type, ustring("update"));
    } else {
        enter(attr::type, ustring("register"));
    }
    // The console address goes in server_name and the domain in path; get_arg_activate reads these
    // same attributes back.
    enter(attr::orig_kvn_name, orig_kvn_name);
    enter(attr::server_name, tezaddr);
    enter(attr::port, tezport);
    enter(attr::path, kvndomain);
    // A forced update asks for no answer; register and uninit-update requests do.
    set_response(!forceupdate);
}

// On a message of another kind returns false and leaves uninit untouched. Register and
// forced-update messages never enter the attribute, so they read through the false passed to
// getbool.
bool ctl_message::get_arg_activate(bool& uninit) const {
    if (!check_message_type(type::activation)) return false;
    uninit = getbool(attr::uninit, false);
    return true;
}

bool ctl_message::get_arg_activate(ustring& tezaddr, int& tezport, ustring& kvndomain, ustring& origkvnname) const {
    if (!check_message_type(type::activation)) return false;
    tezaddr = getstring(attr::server_name);
    tezport = getint(attr::port);
    kvndomain = getstring(attr::path);
    origkvnname = getstring(attr::orig_kvn_name);
    return true;
}

// Returns the raw type text, "register" or "update" as ctl_activation_message writes it, so the
// caller can tell the two kinds apart.
bool ctl_message::get_arg_activate_type(ustring& type_value) const {
    if (!check_message_type(type::activation)) return false;
    type_value = getstring(attr::type);
    return true;
}

// No kind check is made. When bit 0x800 of debug word 27 is set the receipt asks for no answer,
// otherwise it asks for one. The error code is always entered, the description only when not
// empty.
void ctl_message::ctl_workorder_received_message(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                                 int errcode, ustring errdesc) {
    set_response((debug::xflag[27] & receipt_noack_bit) == 0);
    entercidpidwid(cid, pid, wid);
    enter(attr::errno_attr, errcode);
    if (!errdesc.isempty()) enter(attr::errdesc, errdesc);
}

void ctl_message::set_arg_plugin_list() {
    check_message_type(type::plugin_list);
    set_response(true);
}

// The given vector replaces the children wholesale, dropping any already there. An empty list or
// bodiless message leaves the children untouched and returns false, though the response mark has
// already been cleared by then.
bool ctl_message::set_res_plugin_list(const ortle::vector<xml_messagep>& pluginlist) {
    check_message_type(type::plugin_list);
    set_response(false);
    if (pluginlist.empty() || mess.isnull()) return false;
    mess->children = pluginlist;
    return true;
}

// The output vector is cleared only after the body check, so on false it keeps its old contents.
// On success it holds one ctl_message per child, and zero children give an empty list with true.
bool ctl_message::get_res_plugin_list(ortle::vector<ctl_messagep>& pluginlist) const {
    check_message_type(type::plugin_list);
    if (mess.isnull()) return false;
    pluginlist.clear();
    to_ctlv(pluginlist, mess->children);
    return true;
}

// Returns true once the fields are entered; check_message_type's result is not used.
bool ctl_message::set_res_plugin(int id, ustring pluginname, bool sccrestore, bool sccvalidate) {
    check_message_type(type::plugin);
    enter(attr::id, id);
    enter(attr::pluginname, pluginname);
    enterb(attr::sccrestore, sccrestore);
    enterb(attr::sccvalidate, sccvalidate);
    return true;
}

bool ctl_message::get_res_plugin(int& id, ustring& pluginname, bool& sccrestore, bool& sccvalidate) const {
    check_message_type(type::plugin);
    id = getint(attr::id);
    pluginname = getstring(attr::pluginname);
    sccrestore = getbool(attr::sccrestore, false);
    sccvalidate = getbool(attr::sccvalidate, false);
    return true;
}

// Reader only: the description fields come from pid_ordinal, pid, interface_attr, exe and desc.
bool ctl_message::get_res_plugin_description(int& ordinal, ustring& pidname, ustring& interface_value, ustring& exe,
                                             ustring& desc) const {
    check_message_type(type::plugin_description);
    ordinal = getint(attr::pid_ordinal);
    pidname = getstring(attr::pid);
    interface_value = getstring(attr::interface_attr);
    exe = getstring(attr::exe);
    desc = getstring(attr::desc);
    return true;
}

void ctl_message::set_arg_workorder_list() {
    check_message_type(type::workorder_list);
    set_response(true);
}

// The count is entered as given and never compared with the list, while the reader verifies its
// count against the number of children, so callers pass list.size(). Children are cleared first so
// the list forms the whole body.
void ctl_message::set_res_workorder_list(int count, ortle::vector<ctl_messagep> list) {
    check_message_type(type::workorder_list);
    set_response(false);
    enter(attr::count, count);
    if (mess.isnull()) return;
    mess->children.clear();
    to_xmlv(mess->children, list);
    // Confirms to_xmlv turned each entry into exactly one child.
    debug::verify(list.size() == mess->children.size(), "list.size() == mess->children.size()", __FILE__, __LINE__);
}

// The count from getint is cast to unsigned, so a stored -1 becomes 4294967295 where unsigned int
// is 32 bits, and the verify below then fails.
bool ctl_message::get_res_workorder_list(unsigned int& count, ortle::vector<ctl_messagep>& list) const {
    if (!check_message_type(type::workorder_list)) return false;
    count = static_cast<unsigned int>(getint(attr::count));
    debug::verify(count == mess->children.size(), "count == mess->children.size()", __FILE__, __LINE__);
    list.clear();
    // The list is cleared, then filled from the children in their order.
    to_ctlv(list, mess->children);
    return true;
}

// The nested message is added as a child after the status; get_arg_update_fc_status returns the
// first child, so it must be the first child the message gets.
bool ctl_message::set_arg_update_fc_status(int status, const xml_messagep& nestedmsg) {
    if (!check_message_type(type::update_fc_status)) return false;
    enter(attr::status, status);
    enterchild(nestedmsg);
    return true;
}

bool ctl_message::get_arg_update_fc_status(int& status, xml_messagep& nestedmsg) const {
    if (!check_message_type(type::update_fc_status)) return false;
    status = getint(attr::status);
    // No children gives a null handle rather than a failure; the call still returns true.
    nestedmsg = mess->children.empty() ? xml_messagep() : mess->children[0];
    return true;
}

// The same kind carries the query and its answer: the answering agent enters its own cid as text
// through image().
bool ctl_message::set_res_arg_cid_query(const cidtype& my_cid) {
    if (!check_message_type(type::cid_query)) return false;
    enter(attr::remote_agent_cid, my_cid.image());
    return true;
}

bool ctl_message::get_res_arg_cid_query(cidtype& remote_cid) const {
    if (!check_message_type(type::cid_query)) return false;
    // An unanswered query lacks the attribute and yields false with remote_cid unchanged;
    // otherwise the text is parsed back into a cidtype.
    if (!defined(attr::remote_agent_cid)) return false;
    remote_cid = cidtype(getstring(attr::remote_agent_cid));
    return true;
}

// The key and the three ids travel together; no response mark is set here.
void ctl_message::set_res_secondary_session_ticket(const ustring& key, cidtype cid, pidtype pid, widtype wid) {
    check_message_type(type::secondary_session_ticket);
    setkey(key);
    entercidpidwid(cid, pid, wid);
}

// errdesc is reset to empty first, but haderr is written only when errno_browse is present, so the
// caller presets it. The code is read from errno_browse, not errno_attr.
void ctl_message::get_res_error(int& haderr, ustring& errdesc) const {
    errdesc = ustring("");
    if (defined(attr::errno_browse)) haderr = getint(attr::errno_browse);
    if (defined(attr::errdesc)) errdesc = getstring(attr::errdesc);
}

// Looks for a child element "token" with a "value" attribute; if either is missing it returns
// false and leaves session unchanged.
bool ctl_message::get_res_token(ustring& session) const {
    if (mess.isnull()) return false;
    const xml_messagep token = mess->getchild(ustring("token"));
    if (token.isnull() || !token->defined(ustring("value"))) return false;
    session = token->getstring(ustring("value"));
    return true;
}

// ---- forwarding and federation ---------------------------------------------------------------

bool ctl_message::set_req_arg_remote_forward(ctl_messagep requestp, const ustring& remote_agent_ip,
                                             const int& remote_agent_port, const ustring& client_hostname_list,
                                             bool needs_ack, int ack_timeoutsecs) {
    // Same as the plain form plus the client host list, entered only after the base call succeeds,
    // so a failed call adds nothing from this overload.
    if (!set_req_arg_remote_forward(requestp, remote_agent_ip, remote_agent_port, needs_ack, ack_timeoutsecs))
        return false;
    enter(attr::client_hostname_list, client_hostname_list);
    return true;
}

bool ctl_message::set_req_arg_remote_forward(ctl_messagep requestp, const ustring& remote_agent_ip,
                                             const int& remote_agent_port, bool needs_ack, int ack_timeoutsecs) {
    // A message of another kind fails before anything is touched.
    if (!check_message_type(type::remote_forward)) return false;
    // A forward of nothing would only be refused by the far reader.
    if (requestp.isnull() || requestp->mess.isnull()) return false;
    // get_req_arg_remote_forward takes child 0 as the forwarded message, so the forward must be
    // built on a message with no children yet.
    enterchild(requestp);
    enter(attr::remote_agent_ip, remote_agent_ip);
    enter(attr::remote_agent_port, remote_agent_port);
    // The answer timeout travels in the browsetimeout attribute, which the reader hands back as
    // ack_timeoutsecs.
    enter(attr::browsetimeout, ack_timeoutsecs);
    // needs_ack decides whether the forward itself asks for an answer.
    set_response(needs_ack);
    return true;
}

bool ctl_message::set_req_arg_remote_forward(ctl_messagep requestp, const ustring& remote_agent_ip,
                                             const int& remote_agent_port, bool needs_ack, const ustring& client_id) {
    // A caller naming a client gets the 180-second default timeout. The overall result is then
    // set_client_id's, so the forward is already built when that step returns false.
    if (!set_req_arg_remote_forward(requestp, remote_agent_ip, remote_agent_port, needs_ack,
                                    default_forward_timeoutsecs))
        return false;
    return set_client_id(client_id);
}

bool ctl_message::get_req_arg_remote_forward(ctl_messagep& requestp, ustring& remote_agent_ip, int& remote_agent_port,
                                             ustring& client_hostname_list, int& ack_timeoutsecs) const {
    if (!get_req_arg_remote_forward(requestp, remote_agent_ip, remote_agent_port, ack_timeoutsecs)) return false;
    client_hostname_list = getstring(attr::client_hostname_list);
    return true;
}

bool ctl_message::get_req_arg_remote_forward(ctl_messagep& requestp, ustring& remote_agent_ip, int& remote_agent_port,
                                             int& ack_timeoutsecs) const {
    if (!check_message_type(type::remote_forward)) return false;
    // A forward with no child fails, tracing the cause when ctl_message_trace() is on; requestp is
    // left untouched.
    const xml_messagep child = forwarded(*this);
    if (child.isnull()) {
        if (ctl_message_trace()) debug::msg("ctl_message::get_req_arg_remote_forward no forwarded message");
        return false;
    }
    // requestp becomes a new ctl_message wrapping the child element, and the address, port and
    // timeout come from the outer message.
    requestp = new ctl_message(child);
    remote_agent_ip = getstring(attr::remote_agent_ip);
    remote_agent_port = getint(attr::remote_agent_port);
    ack_timeoutsecs = getint(attr::browsetimeout);
    return true;
}

// The answer reuses the forward message: its children are cleared so the response becomes child 0
// in place of the forwarded request, the result code goes in errno_attr, and the response mark is
// cleared.
bool ctl_message::set_res_arg_remote_forward(int resultcode, const ctl_messagep& responsep) {
    if (!check_message_type(type::remote_forward)) return false;
    enter(attr::errno_attr, resultcode);
    mess->children.clear();
    enterchild(responsep);
    set_response(false);
    return true;
}

// Reads only the result code; the response child is not returned here.
bool ctl_message::get_res_arg_remote_forward(int& resultcode) {
    if (!check_message_type(type::remote_forward)) return false;
    resultcode = getint(attr::errno_attr);
    return true;
}

// False for a null message, a message of another kind or a forward without a child; otherwise true
// only when the forwarded work order carries the token flag with a non-empty value.
bool ctl_message::isWorkorderTokenbased(const ctl_messagep& messp) {
    if (messp.isnull()) return false;
    ctl_messagep requestp;
    ustring ip;
    int port = 0, timeoutsecs = 0;
    if (!messp->get_req_arg_remote_forward(requestp, ip, port, timeoutsecs)) return false;
    return has_token_flag(requestp);
}

// Looks for a "snapup" child, then a "restore" child, directly under this message; any other body
// is refused with false. The flag must already be present: it is removed, a new one is added with
// the given token, and the result is addvsrauthtokenflag's.
bool ctl_message::update_vsr_auth_token_remote_forward(const ustring& vsrtoken) {
    try {
        xml_messagep child;
        if (!mess.isnull()) {
            child = mess->getchild(ustring("snapup"));
            if (child.isnull()) child = mess->getchild(ustring("restore"));
        }
        if (child.isnull()) {
            debug::info("ctl_message::update_vsr_auth_token_remote_forward - received wrong type of workorder for token ");
            return false;
        }
        // The view shares the child: its changes are this message's.
        workorder wo(ctl_messagep(new ctl_message(child)));
        if (wo.getflag(ustring(vsr_token_flag), 0, workorder::directives, uapp::tool_all).isempty()) {
            debug::msg("ctl_message::update_vsr_auth_token_remote_forward - Did not find vsr-auth-token-key flag in "
                       "directives section");
            return false;
        }
        // Removal comes before the add, so if addvsrauthtokenflag fails the old flag is already
        // gone from the shared child.
        wo.removeflag(ustring(vsr_token_flag));
        if (wo.addvsrauthtokenflag(vsrtoken)) {
            debug::msg("ctl_message::update_vsr_auth_token_remote_forward - Updated the workorder with the new token");
            return true;
        }
        debug::error("ctl_message::update_vsr_auth_token_remote_forward - Error: Not able to update the workorder with "
                     "the new token");
        debug::error("ctl_message::update_vsr_auth_token_remote_forward - Error: Not able to update the workorder with "
                     "the new auth token");
        return false;
    } catch (const uexception&) {
        log_token_update_exception();
    } catch (const std::exception&) {
        log_token_update_exception();
    }
    return false;
}

// The first step of federation records only this agent's ip as the initiator.
bool ctl_message::set_req_arg_federate_clients(const ustring& my_ip) {
    if (!check_message_type(type::federate_clients)) return false;
    set_initiator_agent_ip(my_ip);
    return true;
}

// Builds the request from an earlier message: its ids are copied, the type is "request" and an
// answer is asked for. One "client" child per entry is appended in order after any existing
// children, the port written in decimal (443 becomes "443"), with status and token empty for the
// answering side.
bool ctl_message::set_req_arg_federate_clients(const ctl_messagep& oldmess, std::vector<client_data>& client_list) {
    if (!check_message_type(type::federate_clients)) return false;
    if (oldmess.isnull()) return false;
    entercidpidwid(oldmess->getcid(), oldmess->getpid(), oldmess->getwid());
    enter(attr::type, ustring("request"));
    set_response(true);
    for (const client_data& c : client_list) {
        xml_messagep client(new xml_message(ustring("client")));
        client->enter(ustring("ip"), c.ip);
        client->enter(ustring("port"), ustring::sprintf("%d", c.port));
        client->enter(ustring("cid"), c.cid.image());
        client->enter(ustring("status"), ustring(""));
        client->enter(ustring("token"), ustring(""));
        mess->children.push_back(client);
    }
    return true;
}

// Matches ids to clients by position: entry i updates child i, so the list keeps the order the
// clients were added, and a length mismatch logs an error and changes nothing. A null child is
// skipped but still uses up its id.
bool ctl_message::set_req_arg_federate_clients(const std::vector<cidtype>& client_cid_list) {
    if (!check_message_type(type::federate_clients)) return false;
    if (client_cid_list.size() != mess->children.size()) {
        Out->msg(SEV_ERR, "CID list size doesn't match the client list size!");
        return false;
    }
    for (size_t i = 0; i < client_cid_list.size(); ++i) {
        const xml_messagep& client = mess->children[i];
        if (client.isnull()) continue;
        // An id text of "cid_query_error" or "error" sets the client's status to error and
        // "timeout" sets it to timeout, both leaving its cid as it was; any other text replaces
        // the cid.
        const ustring& id = client_cid_list[i].image();
        // ustring equality ignores case.
        if (id == ustring("cid_query_error") || id == ustring("error"))
            client->enter(ustring("status"), ustring("error"));
        else if (id == ustring("timeout"))
            client->enter(ustring("status"), ustring("timeout"));
        else
            client->enter(ustring("cid"), id);
    }
    return true;
}

// Reads only the type text, so a request and its answer can be told apart before the client list
// is parsed.
bool ctl_message::get_arg_federate_clients(ustring& ty) const {
    if (!check_message_type(type::federate_clients)) return false;
    ty = getstring(attr::type);
    return true;
}

// type is written even when false is returned later. No children, or any child that is null or
// lacks ip or port, fails before anything is added, because the first loop checks every child
// before the second appends. The output list is appended to, not cleared.
bool ctl_message::get_arg_federate_clients(ustring& type, std::vector<client_data>& client_data_list) const {
    if (!check_message_type(type::federate_clients)) return false;
    type = getstring(attr::type);
    if (mess->children.empty()) return false;
    for (const xml_messagep& client : mess->children) {
        if (client.isnull() || client->getstring(ustring("ip")).isempty() ||
            client->getstring(ustring("port")).isempty())
            return false;
    }
    for (const xml_messagep& client : mess->children) {
        client_data c;
        c.ip = client->getstring(ustring("ip"));
        // The port text is converted with toint; cid, status and token are read even when empty,
        // as the builder enters status and token empty.
        c.port = client->getstring(ustring("port")).toint();
        c.cid = cidtype(client->getstring(ustring("cid")));
        c.status = client->getstring(ustring("status"));
        c.token = client->getstring(ustring("token"));
        client_data_list.push_back(c);
    }
    return true;
}

// ---- sessions of the other backup product ---------------------------------------------------

bool ctl_message::set_arg_qsp_start_backup_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                                   const ustring& server_hostname, const ustring& client_hostname,
                                                   int backup_type, int backup_level, bool policy_backup,
                                                   const ustring& policy_name, const ustring& media_pool,
                                                   const strassoc& params, const ustring& jobid,
                                                   const long* browse_time, const long* retention_time,
                                                   const ustring& saveset_name) {
    // Required fields are always entered; jobid and saveset_name only when not empty, and the two
    // times only when their pointers are non-null, so a null pointer means "not given".
    if (!check_message_type(type::qsp_start_backup_session)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::server_hostname, server_hostname);
    enter(attr::client_hostname, client_hostname);
    enter(attr::backup_type, backup_type);
    enter(attr::backup_level, backup_level);
    enterb(attr::policy_backup, policy_backup);
    enter(attr::policy_name, policy_name);
    enter(attr::media_pool, media_pool);
    enter_if_set(*this, attr::jobid, jobid);
    if (browse_time != nullptr) enter(attr::browse_time, *browse_time);
    if (retention_time != nullptr) enter(attr::retention_time, *retention_time);
    enter_if_set(*this, attr::saveset_name, saveset_name);
    // The extra parameters go in a "params" child, added last and only when the map has entries.
    enter_params(*this, params_elem, params);
    return true;
}

bool ctl_message::get_arg_qsp_start_backup_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& server_hostname,
                                                   ustring& client_hostname, int& backup_type, int& backup_level,
                                                   bool& policy_backup, ustring& policy_name, ustring& media_pool,
                                                   strassoc& params, ustring& jobid, long* browse_time,
                                                   long* retention_time, ustring& saveset_name) const {
    if (!check_message_type(type::qsp_start_backup_session)) return false;
    get_ids(*this, cid, pid, wid);
    server_hostname = getstring(attr::server_hostname);
    client_hostname = getstring(attr::client_hostname);
    backup_type = getint(attr::backup_type);
    backup_level = getint(attr::backup_level);
    policy_backup = getbool(attr::policy_backup, false);
    policy_name = getstring(attr::policy_name);
    media_pool = getstring(attr::media_pool);
    get_if_set(*this, attr::jobid, jobid);
    // A time is written only when the caller gave a pointer and the message carries the attribute,
    // so the caller's value survives otherwise; both go through getlong.
    if (browse_time != nullptr && defined(attr::browse_time)) *browse_time = getlong(*this, attr::browse_time);
    if (retention_time != nullptr && defined(attr::retention_time))
        *retention_time = getlong(*this, attr::retention_time);
    get_if_set(*this, attr::saveset_name, saveset_name);
    get_params(*this, params_elem, params);
    return true;
}

bool ctl_message::set_res_qsp_start_backup_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                                   const ustring& saveset_id, int device_type,
                                                   const ustring& device_hostname, const ustring& device_path,
                                                   int device_block_size, int device_fd, const strassoc& params,
                                                   int errorcode, const ustring& errormessage) {
    // Every answer field, errorcode and errormessage included, is entered unconditionally.
    if (!check_message_type(type::qsp_start_backup_session)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::saveset_id, saveset_id);
    enter(attr::device_type, device_type);
    enter(attr::device_hostname, device_hostname);
    enter(attr::device_path, device_path);
    enter(attr::device_block_size, device_block_size);
    enter(attr::device_fd, device_fd);
    enter(attr::errorcode, errorcode);
    enter(attr::errormessage, errormessage);
    enter_params(*this, params_elem, params);
    return true;
}

bool ctl_message::get_res_qsp_start_backup_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& saveset_id,
                                                   int& device_type, ustring& device_hostname, ustring& device_path,
                                                   int& device_block_size, int& device_fd, strassoc& params,
                                                   int& errorcode, ustring& errormessage) const {
    if (!check_message_type(type::qsp_start_backup_session)) return false;
    get_ids(*this, cid, pid, wid);
    saveset_id = getstring(attr::saveset_id);
    device_type = getint(attr::device_type);
    device_hostname = getstring(attr::device_hostname);
    device_path = getstring(attr::device_path);
    device_block_size = getint(attr::device_block_size);
    device_fd = getint(attr::device_fd);
    errorcode = getint(attr::errorcode);
    errormessage = getstring(attr::errormessage);
    get_params(*this, params_elem, params);
    return true;
}

bool ctl_message::set_arg_qsp_start_recover_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                                    const ustring& server_hostname, const ustring& client_hostname,
                                                    int recover_type, const ustring& saveset_id,
                                                    const strassoc& params, const ustring& cloneid,
                                                    const ustring& jobid) {
    // cloneid and jobid are entered only when not empty, so get_arg_qsp_start_recover_session
    // keeps the caller's values for those it does not find.
    if (!check_message_type(type::qsp_start_recover_session)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::server_hostname, server_hostname);
    enter(attr::client_hostname, client_hostname);
    enter(attr::recover_type, recover_type);
    enter(attr::saveset_id, saveset_id);
    enter_if_set(*this, attr::cloneid, cloneid);
    enter_if_set(*this, attr::jobid, jobid);
    enter_params(*this, params_elem, params);
    return true;
}

bool ctl_message::get_arg_qsp_start_recover_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& server_hostname,
                                                    ustring& client_hostname, int& recover_type, ustring& saveset_id,
                                                    strassoc& params, ustring& cloneid, ustring& jobid) const {
    if (!check_message_type(type::qsp_start_recover_session)) return false;
    get_ids(*this, cid, pid, wid);
    server_hostname = getstring(attr::server_hostname);
    client_hostname = getstring(attr::client_hostname);
    recover_type = getint(attr::recover_type);
    saveset_id = getstring(attr::saveset_id);
    get_if_set(*this, attr::cloneid, cloneid);
    get_if_set(*this, attr::jobid, jobid);
    get_params(*this, params_elem, params);
    return true;
}

bool ctl_message::set_res_qsp_start_recover_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                                    const strassoc& ss_params, int device_type,
                                                    const ustring& device_hostname, const ustring& device_path,
                                                    int device_block_size, int device_fd, const strassoc& params,
                                                    const ustring& saveset_id, const ustring& saveset_name,
                                                    long saveset_time, const ustring& saveset_client,
                                                    long saveset_size, int saveset_nclones, int errorcode,
                                                    const ustring& errormessage) {
    // Unlike the backup answer this one carries the saveset's details and two maps: ss_params in
    // its own element and params in "params", each only when not empty.
    if (!check_message_type(type::qsp_start_recover_session)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::device_type, device_type);
    enter(attr::device_hostname, device_hostname);
    enter(attr::device_path, device_path);
    enter(attr::device_block_size, device_block_size);
    enter(attr::device_fd, device_fd);
    enter(attr::saveset_id, saveset_id);
    enter(attr::saveset_name, saveset_name);
    enter(attr::saveset_time, saveset_time);
    enter(attr::saveset_client, saveset_client);
    enter(attr::saveset_size, saveset_size);
    enter(attr::saveset_nclones, saveset_nclones);
    enter(attr::errorcode, errorcode);
    enter(attr::errormessage, errormessage);
    enter_params(*this, ss_params_elem, ss_params);
    enter_params(*this, params_elem, params);
    return true;
}

bool ctl_message::get_res_qsp_start_recover_session(cidtype& cid, pidtype& pid, widtype& wid, strassoc& ss_params,
                                                    int& device_type, ustring& device_hostname, ustring& device_path,
                                                    int& device_block_size, int& device_fd, strassoc& params,
                                                    ustring& saveset_id, ustring& saveset_name, long& saveset_time,
                                                    ustring& saveset_client, long& saveset_size, int& saveset_nclones,
                                                    int& errorcode, ustring& errormessage) const {
    if (!check_message_type(type::qsp_start_recover_session)) return false;
    get_ids(*this, cid, pid, wid);
    device_type = getint(attr::device_type);
    device_hostname = getstring(attr::device_hostname);
    device_path = getstring(attr::device_path);
    device_block_size = getint(attr::device_block_size);
    device_fd = getint(attr::device_fd);
    saveset_id = getstring(attr::saveset_id);
    saveset_name = getstring(attr::saveset_name);
    // saveset_time and saveset_size are longs and come back through getlong.
    saveset_time = getlong(*this, attr::saveset_time);
    saveset_client = getstring(attr::saveset_client);
    saveset_size = getlong(*this, attr::saveset_size);
    saveset_nclones = getint(attr::saveset_nclones);
    errorcode = getint(attr::errorcode);
    errormessage = getstring(attr::errormessage);
    get_params(*this, ss_params_elem, ss_params);
    get_params(*this, params_elem, params);
    return true;
}

// The ss_params map is stored in the "params" element here, and get_arg_qsp_end_session reads it
// from that same element, so the pair agrees. Byte and file counts are longs.
bool ctl_message::set_arg_qsp_end_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                          const ustring& session_type, const strassoc& ss_params, long bytes_done,
                                          long files_done) {
    if (!check_message_type(type::qsp_end_session)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::type, session_type);
    enter(attr::bytes_done, bytes_done);
    enter(attr::files_done, files_done);
    enter_params(*this, params_elem, ss_params);
    return true;
}

bool ctl_message::get_arg_qsp_end_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& session_type,
                                          strassoc& ss_params, long& bytes_done, long& files_done) const {
    if (!check_message_type(type::qsp_end_session)) return false;
    get_ids(*this, cid, pid, wid);
    session_type = getstring(attr::type);
    bytes_done = getlong(*this, attr::bytes_done);
    files_done = getlong(*this, attr::files_done);
    get_params(*this, params_elem, ss_params);
    return true;
}

// The answer repeats the session type next to the error fields.
bool ctl_message::set_res_qsp_end_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                          const ustring& session_type, const strassoc& params, int errorcode,
                                          const ustring& errormessage) {
    if (!check_message_type(type::qsp_end_session)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::type, session_type);
    enter(attr::errorcode, errorcode);
    enter(attr::errormessage, errormessage);
    enter_params(*this, params_elem, params);
    return true;
}

bool ctl_message::get_res_qsp_end_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& session_type,
                                          strassoc& params, int& errorcode, ustring& errormessage) const {
    if (!check_message_type(type::qsp_end_session)) return false;
    get_ids(*this, cid, pid, wid);
    session_type = getstring(attr::type);
    errorcode = getint(attr::errorcode);
    errormessage = getstring(attr::errormessage);
    get_params(*this, params_elem, params);
    return true;
}

// Only the ids and the reason text travel.
bool ctl_message::set_arg_qsp_abort_session(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                            const ustring& reason) {
    if (!check_message_type(type::qsp_abort_session)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::reason, reason);
    return true;
}

bool ctl_message::get_arg_qsp_abort_session(cidtype& cid, pidtype& pid, widtype& wid, ustring& reason) const {
    if (!check_message_type(type::qsp_abort_session)) return false;
    get_ids(*this, cid, pid, wid);
    reason = getstring(attr::reason);
    return true;
}

// All four counters are entered every time as longs, and the reader returns each through getlong.
bool ctl_message::set_arg_qsp_update_session_progress(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                                      long bytes_done, long total_bytes, long files_done,
                                                      long total_files) {
    if (!check_message_type(type::qsp_update_session_progress)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::bytes_done, bytes_done);
    enter(attr::total_bytes, total_bytes);
    enter(attr::files_done, files_done);
    enter(attr::total_files, total_files);
    return true;
}

bool ctl_message::get_arg_qsp_update_session_progress(cidtype& cid, pidtype& pid, widtype& wid, long& bytes_done,
                                                      long& total_bytes, long& files_done, long& total_files) const {
    if (!check_message_type(type::qsp_update_session_progress)) return false;
    get_ids(*this, cid, pid, wid);
    bytes_done = getlong(*this, attr::bytes_done);
    total_bytes = getlong(*this, attr::total_bytes);
    files_done = getlong(*this, attr::files_done);
    total_files = getlong(*this, attr::total_files);
    return true;
}

bool ctl_message::set_arg_qsp_set_log_options(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                              int log_level) {
    // The log level travels as an int next to the session ids.
    if (!check_message_type(type::qsp_set_log_options)) return false;
    entercidpidwid(cid, pid, wid);
    enter(attr::log_level, log_level);
    return true;
}

bool ctl_message::get_arg_qsp_set_log_options(cidtype& cid, pidtype& pid, widtype& wid, int& log_level) const {
    if (!check_message_type(type::qsp_set_log_options)) return false;
    get_ids(*this, cid, pid, wid);
    log_level = getint(attr::log_level);
    return true;
}

bool ctl_message::set_arg_qsp_log_message(const cidtype& cid, const pidtype& pid, const widtype& wid,
                                          bool send_to_server, int log_level, const ustring& log_message) {
    // send_to_server is written through enterb, and the reader passes false as getbool's second
    // argument.
    if (!check_message_type(type::qsp_log_message)) return false;
    entercidpidwid(cid, pid, wid);
    enterb(attr::send_to_server, send_to_server);
    enter(attr::log_level, log_level);
    enter(attr::log_message, log_message);
    return true;
}

bool ctl_message::get_arg_qsp_log_message(cidtype& cid, pidtype& pid, widtype& wid, bool& send_to_server,
                                          int& log_level, ustring& log_message) const {
    if (!check_message_type(type::qsp_log_message)) return false;
    get_ids(*this, cid, pid, wid);
    send_to_server = getbool(attr::send_to_server, false);
    log_level = getint(attr::log_level);
    log_message = getstring(attr::log_message);
    return true;
}

// ---- request and event records ---------------------------------------------------------------
// The sender's key, application and process travel with the record's id.

bool ctl_message::set_arg_ctl_request(const ctl_request& request) {
    // A false result from enter_basic_message stops the call before the type is added; the request
    // id is stored as its integer value.
    if (!enter_basic_message(request)) return false;
    enter(attr::type, static_cast<int>(request.requesttype));
    return true;
}

// Rebuilds the request from the message key and the stored integer, cast straight to requestID
// with no range check, then fills the origin fields through get_res_basic_message.
bool ctl_message::get_arg_ctl_request(ctl_request& request) {
    if (!check_message_type(type::ctl_request)) return false;
    const int id = getint(attr::type);
    request = ctl_request(ctl_key(getkey()), static_cast<ctl_request::requestID>(id));
    return get_res_basic_message(request);
}

// The event id goes in the type attribute as an int, with trigger and status as their own
// attributes.
bool ctl_message::set_res_ctl_event(const ctl_event& event) {
    if (!enter_basic_message(event)) return false;
    enter(attr::type, static_cast<int>(event.eventtype));
    enter(attr::trigger, event.trigger);
    enter(attr::status, event.status);
    return true;
}

// Status and trigger are read first because ctl_event takes them in its constructor; the id is
// cast to eventID with no range check.
bool ctl_message::get_res_ctl_event(ctl_event& event) {
    if (!check_message_type(type::ctl_event)) return false;
    const ustring status = getstring(attr::status);
    const ustring trigger = getstring(attr::trigger);
    const int id = getint(attr::type);
    event = ctl_event(ctl_key(getkey()), static_cast<ctl_event::eventID>(id), trigger, status);
    return get_res_basic_message(event);
}

// Returns true with no kind check; the origin application comes from originapp and the process id
// from processid.
bool ctl_message::get_res_basic_message(basic_message& m) const {
    m.originapp = getstring(attr::originapp);
    m.originprocid = getint(attr::processid);
    return true;
}
