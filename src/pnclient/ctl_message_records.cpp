// Builders and readers of the request and event records (kinds ctl_request
// and ctl_event): the sender's key, application and process travel with
// the record's id.
#include "pnclient/ctl_message.h"

bool ctl_message::set_arg_ctl_request(const ctl_request& request) {
    // The type is entered only after the basic fields succeed; otherwise the call returns false
    // without it.
    if (!enter_basic_message(request)) return false;
    enter(attr::type, static_cast<int>(request.requesttype));
    return true;
}

bool ctl_message::get_arg_ctl_request(ctl_request& request) {
    if (!check_message_type(type::ctl_request)) return false;
    const int id = getint(attr::type);
    // The assignment replaces the whole request, so the origin fields are filled after it, by
    // get_res_basic_message.
    request = ctl_request(ctl_key(getkey()), static_cast<ctl_request::requestID>(id));
    return get_res_basic_message(request);
}

bool ctl_message::set_res_ctl_event(const ctl_event& event) {
    if (!enter_basic_message(event)) return false;
    enter(attr::type, static_cast<int>(event.eventtype));
    enter(attr::trigger, event.trigger);
    enter(attr::status, event.status);
    return true;
}

bool ctl_message::get_res_ctl_event(ctl_event& event) {
    if (!check_message_type(type::ctl_event)) return false;
    const ustring status = getstring(attr::status);
    const ustring trigger = getstring(attr::trigger);
    const int id = getint(attr::type);
    // The event is built from key, type, trigger and status before its origin fields are filled,
    // for the same reason as the request.
    event = ctl_event(ctl_key(getkey()), static_cast<ctl_event::eventID>(id), trigger, status);
    return get_res_basic_message(event);
}

// This always returns true, so the getters fail only when the record has the wrong type.
bool ctl_message::get_res_basic_message(basic_message& m) const {
    m.originapp = getstring(attr::originapp);
    m.originprocid = getint(attr::processid);
    return true;
}
