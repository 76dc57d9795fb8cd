// Readers of the message catalogue: any text that parses as a control
// message is read through every reader of sessions, jobs, progress,
// browsing and ad-hoc requests, whatever its kind (lenient readers must
// cope with a kind they were not written for), then scrubbed as an ad-hoc
// work order; a scrubbed backup or restore holds no password flag in its
// directives or free-form sections and no ticket.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/files/upath.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_message.h"

namespace {

bool has_password_flag(const xml_messagep& section) {
    if (section.isnull()) return false;
    for (const xml_messagep& f : section->children)
        if (!f.isnull() && f->getstring(ustring("type")) == ustring("password")) return true;
    return false;
}

void read_everything(const ctl_message& m) {
    pidtype pid;
    widtype wid, target;
    cidtype cid;
    ustring s1, s2, s3, s4;
    int i1 = 0, i2 = 0, i3 = 0, i4 = 0;
    bool b1 = false, b2 = false, b3 = false, b4 = false;
    datetime t1, t2;
    pnduration d;
    xml_messagep x;
    ctl_messagep c;
    ortle::vector<xml_messagep> v;
    unsigned long u1 = 0, u2 = 0;
    double r1 = 0, r2 = 0;
    upath p;

    m.get_req_arg_greeting(pid, wid, s1, i1, s2, i2, i3);
    m.get_res_arg_greeting(i1, i2);
    m.get_arg_ctl_disconnect_notify_message(t1, s1);
    m.getVmware(x);
    m.get_arg_cancel(cid, pid, wid, target);
    m.get_arg_cancel_by(cid, pid, wid, target, s1);
    m.get_arg_cancel_reason(i1);
    m.get_arg_start_progress_pntar(c);
    m.get_arg_stop_progress_pntar(pid, wid);
    m.get_arg_workorder_status(pid, wid);
    m.get_res_workorder_status(x, b1);
    m.get_res_workorder_status(cid, pid, wid, t1, d, c, b1, t2, i1, s1, s2);
    m.get_res_sessionprogress(r1, s1, r2, s2, t1, b1, x);
    m.get_res_sessionprogress(x);
    m.is_keepalive_sessionprogress();
    m.get_res_status_wrapup_summary(x);
    m.get_res_status_wrapup_summary(t1, t2, s1, i1, i2, i3, i4, x, &u1, &u2);
    m.get_arg_push_update_pre_restart(b1);
    m.get_arg_browse_type(s1);
    m.get_arg_browse_contents(pid, s1);
    m.get_arg_browse_contents(pid, s1, i1);
    m.get_arg_browse_contents(pid, s1, i1, b1, b2, v);
    m.get_arg_browse_contents(pid, s1, i1, b1, b2, v, b3, b4);
    m.get_arg_browse_contents(pid, p, i1, b1, b2, v);
    m.get_arg_browse_contents_logs(s1, b1, b2, b3);
    m.get_res_browse_contents(pid, s1, i1, v, x);
    m.get_res_browse_contents(pid, s1, i1, v);
    m.get_res_browse_contents_logs(v, s1);
    m.get_res_list_snapups(v);
    m.get_res_list_snapup_contents(s1, v);
    m.get_cache_target_list(v);
    m.get_res_adhoc_request(i1, s1, s2, s3);
    m.get_res_trigger_adhoc_request(i1, s1, s2, s3, s4);
    m.get_res_generic_adhoc_request(b1, s1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    ctl_messagep m(new ctl_message(ustring(in.c_str())));
    if (!m->valid()) return 0;
    read_everything(*m);
    const ctl_message::type kind = m->gettype();
    ctl_message::scrub_adhoc_workorder(m, true);
    if (kind.ty == ctl_message::type::snapup || kind.ty == ctl_message::type::restore) {
        if (has_password_flag(m->mess->getchild(ustring("directives")))) std::abort();
        if (has_password_flag(m->mess->getchild(ustring("free-form")))) std::abort();
        if (!m->get_ticket().isempty()) std::abort();
    }
    return 0;
}
