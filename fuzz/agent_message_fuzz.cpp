// Agent messages off the wire: the body is read as a message (from text and
// from a buffer), its ids, error number and ack flag are taken out, and its
// receive trace is masked. The masking is checked against the reader: what
// parses still parses once masked, into the same tree with every credential
// attribute's value "*****" and every other value as it was; and masking
// twice changes nothing more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"
#include "support/fuzz_text.h"
#include "pnclient/agent_message.h"

namespace {

// Name, attributes in key order (credential values as the mask), text and
// children, as one comparable text.
std::string canonical(const xml_message& m, bool masked) {
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const ustring& k : m.keys()) {
        std::string v = fuzz::bytes(m.getrawstring(k));
        if (masked && agent_message::is_credential_name(k)) v = "*****";
        attrs.emplace_back(fuzz::bytes(k), v);
    }
    std::sort(attrs.begin(), attrs.end());
    ustring value;
    m.getvalue().getdata(value);
    std::string out = "<" + fuzz::bytes(m.getcommand());
    for (const auto& a : attrs) out += "|" + a.first + "=" + a.second;
    out += ">" + fuzz::bytes(value);
    for (const xml_messagep& child : m.children) out += canonical(*child, masked);
    return out + "</>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ustring text = fuzz::text(data, size);
    fileref body;
    if (size > 0) body.initmem(data, size);

    agent_messagep fromtext(new agent_message(text, true));
    agent_messagep frombuffer(new agent_message(body, true));
    for (const agent_messagep& m : {fromtext, frombuffer}) {
        cidtype cid;
        pidtype pid;
        widtype wid;
        m->get_ids(cid, pid, wid);
        (void)m->get_error();
        (void)m->needs_ack();
        (void)m->listenfirst();
    }

    const ustring masked = agent_message::masked_image(body);
    fileref maskedbody;
    if (masked.bytelength() > 0) maskedbody.initmem(masked);
    if (fuzz::bytes(agent_message::masked_image(maskedbody)) != fuzz::bytes(masked)) std::abort();

    if (!fromtext->valid()) return 0;
    agent_messagep reread(new agent_message(masked, true));
    if (!reread->valid()) std::abort();
    if (canonical(*reread, false) != canonical(*fromtext, true)) std::abort();
    return 0;
}
