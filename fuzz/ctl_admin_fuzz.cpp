// Readers of agent administration, forwarding, federation, the other
// product's sessions and the request and event records: any text that
// parses as a control message is read through every one of them, whatever
// its kind, then has a forwarded storage token replaced. A forward request
// is read only with a forwarded message; a refused client list appends
// nothing; a replaced token leaves a message that still parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/strings/ustring.h"
#include "pnclient/ctl_message.h"

namespace {

void read_administration(const ctl_message& m) {
    cidtype cid;
    pidtype pid;
    widtype wid;
    ustring s1, s2, s3, s4, s5;
    // Every reader below writes into these same scratch outputs, so each call may start from
    // values left by the one before it. Nothing checks them; only that each reader copes with any
    // message kind.
    int i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0, i6 = 0;
    unsigned int u = 0;
    bool b1 = false, b2 = false;
    datetime t;
    xml_messagep x;
    ortle::vector<ctl_messagep> v;
    // ty starts from a real setting so that get_arg_change_settings has a defined value to
    // overwrite or leave as it is.
    ctl_message::agent_setting_type ty = ctl_message::attr_backuponbattery;

    m.get_res_agent_status(cid, s1, s2, i1, i2, i3, i4, t, i5, i6);
    m.get_res_tez_status(s1, i1, s2, b1, b2);
    m.get_res_hfs_status(s1, i1, s2);
    m.get_res_get_settings(b1, b2);
    m.get_arg_change_settings(ty, b1);
    m.get_arg_activate(b1);
    m.get_arg_activate(s1, i1, s2, s3);
    m.get_arg_activate_type(s1);
    m.get_res_plugin_list(v);
    m.get_res_plugin(i1, s1, b1, b2);
    m.get_res_plugin_description(i1, s1, s2, s3, s4);
    m.get_res_workorder_list(u, v);
    m.get_arg_update_fc_status(i1, x);
    m.get_res_arg_cid_query(cid);
    m.get_res_error(i1, s5);
    m.get_res_token(s1);
}

void read_other_sessions(const ctl_message& m) {
    cidtype cid;
    pidtype pid;
    widtype wid;
    ustring s1, s2, s3, s4, s5, s6, s7;
    int i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0;
    long l1 = 0, l2 = 0, l3 = 0, l4 = 0;
    bool b1 = false;
    strassoc p1(8, false), p2(8, false);

    // The same reader runs once with the two optional long outputs and once with nullptr, so that
    // both paths are reached.
    m.get_arg_qsp_start_backup_session(cid, pid, wid, s1, s2, i1, i2, b1, s3, s4, p1, s5, &l1, &l2, s6);
    m.get_arg_qsp_start_backup_session(cid, pid, wid, s1, s2, i1, i2, b1, s3, s4, p1, s5, nullptr, nullptr, s6);
    m.get_res_qsp_start_backup_session(cid, pid, wid, s1, i1, s2, s3, i2, i3, p1, i4, s4);
    m.get_arg_qsp_start_recover_session(cid, pid, wid, s1, s2, i1, s3, p1, s4, s5);
    // p1 and p2 are separate maps here, because this reader takes two of them in one call.
    m.get_res_qsp_start_recover_session(cid, pid, wid, p1, i1, s1, s2, i2, i3, p2, s3, s4, l1, s5, l2, i4, i5, s7);
    m.get_arg_qsp_end_session(cid, pid, wid, s1, p1, l1, l2);
    m.get_res_qsp_end_session(cid, pid, wid, s1, p1, i1, s2);
    m.get_arg_qsp_abort_session(cid, pid, wid, s1);
    m.get_arg_qsp_update_session_progress(cid, pid, wid, l1, l2, l3, l4);
    m.get_arg_qsp_set_log_options(cid, pid, wid, i1);
    m.get_arg_qsp_log_message(cid, pid, wid, b1, i1, s1);
}

void read_forwarding(ctl_message& m) {
    ctl_messagep req;
    ustring ip, hosts, type;
    int port = 0, timeout = 0, code = 0;
    // The forward reader must succeed exactly when the message is of kind remote_forward and its
    // root has at least one child. For example, a remote_forward with no children must return
    // false, and so must any other kind that does have children.
    const bool has_child = !m.mess->children.empty();
    const bool is_forward = m.gettype().ty == ctl_message::type::remote_forward;
    const bool ok = m.get_req_arg_remote_forward(req, ip, port, hosts, timeout);
    if (ok != (is_forward && has_child)) std::abort();
    // A successful read must also hand back the forwarded message itself.
    if (ok && req.isnull()) std::abort();
    m.get_req_arg_remote_forward(req, ip, port, timeout);
    m.get_res_arg_remote_forward(code);
    // The static token check takes a message pointer, so a new ctl_message is built around the
    // same parsed tree.
    ctl_message::isWorkorderTokenbased(ctl_messagep(new ctl_message(m.mess)));

    std::vector<ctl_message::client_data> clients;
    // A refused client list must leave clients empty.
    if (!m.get_arg_federate_clients(type, clients) && !clients.empty()) std::abort();
    m.get_arg_federate_clients(type);
}

void read_records(ctl_message& m) {
    // The request and event start from key "k", the first request id and target_completed, so that
    // the readers have set fields to overwrite.
    ctl_message::ctl_request rq(ctl_message::ctl_key(ustring("k")), ctl_message::ctl_request::first_request_id);
    ctl_message::ctl_event ev(ctl_message::ctl_key(ustring("k")), ctl_message::ctl_event::target_completed,
                              ustring(""), ustring(""));
    m.get_arg_ctl_request(rq);
    m.get_res_ctl_event(ev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    ctl_messagep m(new ctl_message(ustring(in.c_str())));
    // Text that does not parse ends the run; every step below needs a valid message.
    if (!m->valid()) return 0;
    read_administration(*m);
    read_other_sessions(*m);
    read_forwarding(*m);
    read_records(*m);
    // After a token is replaced, the message's image is parsed again and must still be valid. If
    // nothing was replaced, this check is skipped.
    if (m->update_vsr_auth_token_remote_forward(ustring("fuzz-token"))) {
        ctl_messagep back(new ctl_message(ustring(m->simage(ustring(""), false, true).tostr())));
        if (!back->valid()) std::abort();
    }
    return 0;
}
