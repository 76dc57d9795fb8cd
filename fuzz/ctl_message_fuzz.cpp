// Control message parser and readers: any text is parsed as a control
// message; a valid one is read through the key, id, address and kind
// readers, its masked image must show no password value, and its text must
// parse back to a message of the same kind, id and key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/strings/ustring.h"
#include "pnclient/ctl_message.h"

namespace {

// Every element below the root typed "password" shows "****".
bool masked(const xml_messagep& node, bool root) {
    if (!root && node->getstring(ustring("type")) == ustring("password") &&
        !node->getstring(ustring("value")).equal(ustring("****")))
        return false;
    for (const xml_messagep& c : node->children)
        if (!c.isnull() && !masked(c, false)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    ctl_messagep m(new ctl_message(ustring(in.c_str())));
    if (!m->valid()) return 0;
    const ctl_message::type kind = m->gettype();
    if (kind.value() < 0 || kind.value() > 64) std::abort();
    ustring addr;
    int port = 0;
    m->getip(ctl_message::attr::ip, addr, port);
    m->getcid();
    m->getpid();
    m->get_tez_version();
    m->getdatetime(ctl_message::attr::startUTC);
    const ustring key = m->getkey();
    const ustring shown = m->simage(ustring(""), false, false);
    ctl_messagep seen(new ctl_message(shown));
    if (!seen->valid() || !masked(seen->mess, true)) std::abort();
    if (seen->defined(ctl_message::attr::ticket) && !seen->get_ticket().equal(ustring("XXX"))) std::abort();
    const fileref text = m->fimage(ustring(""), false);
    ustring t;
    text.getdata(t);
    ctl_messagep back(new ctl_message(t));
    if (!back->valid()) std::abort();
    if (back->gettype() != kind) std::abort();
    if (!back->getmid().image().equal(m->getmid().image())) std::abort();
    if (!back->getstring(ctl_message::attr::key).equal(key)) std::abort();
    return 0;
}
