// Agent messages: the client registration and the certificate and
// network-configuration requests, which describe the client host from the
// agent information, and the client's own address toward the console
// server.
#include "agent/agent_info.h"
#include "common/app/buildinfo.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/os/hostinfo.h"
#include "pnclient/agent_message.h"
#include "pnclient/laptop.h"
#include "pnclient/ping.h"

namespace {

// Source of the version and OS name sent in the registration and root-certificate requests.
buildinfo agentbuild() { return buildinfo(ustring("pnagent"), 2); }

// "1" when the host reports a client operating system, else "0".
const char* isclientos() { return hostinfo::QuerySystemIsClient() ? "1" : "0"; }

}  // namespace

// Reads two records: reginfo supplies the host name, group list and server name, and it is the one
// whose paging gets switched off; globalinfo supplies the listen state.
void agent_message::msg_client(const ustring& type, const ustring& description, const ustring& kvndomain,
                               const stringlist& kvnacl, agent_info& reginfo, agent_info& globalinfo,
                               bool bExplicitNameSpecified, const IPADDR& regip, bool init_or_uninit_option,
                               const ustring& cert_serial_number) {
    const buildinfo build = agentbuild();
    enter("ack", "yes");
    enter("type", type);
    enter("version", build.appversion);
    add_hostname(reginfo.getHostname(), !bExplicitNameSpecified);
    const bool global_ssl = globalinfo.use_ssl();
    // The port kind follows globalinfo's TLS setting, while wubport is always the plain port. For
    // example, with TLS on, an open TLS port 8443 and plain port 8080 send listenport 8443 and
    // wubport 8080.
    if (globalinfo.isListenportOpen(global_ssl, false)) {
        add_ipaddr(regip);
        enter("listenport", globalinfo.getListenport(global_ssl));
        enter("wubport", globalinfo.getListenport(false));
    } else if (!init_or_uninit_option) {
        if (Out != nullptr)
            Out->msg(SEV_INFO, "<5621>Listen port not opened, IP/Port not sent to TEZ, browsing disabled for this client");
        reginfo.setPagingEnabled(false);
    }
    enter("os_type", build.getosname());
    enter("isclientos", isclientos());
    const ustring profile = laptop().GetProfile();
    if (!profile.isempty()) enter("profile", profile);
    if (!description.isnull()) enter("description", description);
    if (!kvndomain.isempty()) enter("kvndomain", kvndomain);
    const ustring groups = reginfo.getTezgroupList();
    if (!groups.isempty()) enter("tezgroup", groups);
    const ustring tezname = reginfo.tezname();
    if (!tezname.isempty()) enter("tezaddr", tezname);
    // Every entry of the list is joined with commas into one field.
    if (!kvnacl.isempty()) enter("kvnacl", kvnacl.image(',', static_cast<size_t>(kvnacl.size())));
    // "1" when bit 0x80 of debug::xflag[31] is set, otherwise "2".
    enter("secure-st-version", (debug::xflag[31] & 0x80) != 0 ? "1" : "2");
    if (!cert_serial_number.isempty()) enter("csn", cert_serial_number);
    enter("ack", "yes");
}

void agent_message::msg_client_root_cert_request(agent_info& reginfo, const ustring& kvndomain, const IPADDR& regip) {
    const buildinfo build = agentbuild();
    enter("type", "root-cert");
    enter("ack", "yes");
    enter("bestalg", "rsa");
    enter("isclientos", isclientos());
    enter("version", build.appversion);
    enter("os_type", build.getosname());
    const ustring tezname = reginfo.tezname();
    if (!tezname.isempty()) enter("tezaddr", tezname);
    if (!kvndomain.isempty()) enter("kvndomain", kvndomain);
    add_hostname(reginfo.getHostname(), false);
    add_ipaddr(regip);
}

void agent_message::msg_client_networkconfig_request(agent_info& reginfo, const IPADDR& regip) {
    enter("type", "networkconfig");
    enter("ack", "yes");
    add_hostname(reginfo.getHostname(), false);
    add_ipaddr(regip);
}

// Unlike the other requests, the address here is found by probing the server rather than passed
// in.
void agent_message::msg_client_certificate_status(agent_info& reginfo, const ustring& root_serial,
                                                  const ustring& cert_serial) {
    enter("type", "status");
    enter("ack", "yes");
    enter("rsn", root_serial);
    enter("csn", cert_serial);
    add_hostname(reginfo.getHostname(), false);
    add_ipaddr(reginfo);
}

void agent_message::add_ipaddr(const agent_info& reginfo) { add_ipaddr(resolve_client_ip(reginfo)); }

// The probe's local address is the netbind setting, else the registered address when it resolved,
// else none. On a reply, returns the local address the probe used with port 0; on failure, logs
// the reason and returns a default IPADDR.
IPADDR agent_message::resolve_client_ip(const agent_info& reginfo) {
    ustring local = reginfo.getNetbind();
    if (local.isempty()) {
        // Before the first registration there is no address to send from:
        // the probe goes out unbound.
        const IPADDR registered = reginfo.getIpRegisteredWithTq();
        if (registered.isResolved()) local = registered.image(false);
    }
    const ustring target = reginfo.tezname();
    const ping probe(target.tostr(), local.tostr());
    if (probe.QueryResponseOK()) {
        debug::msg("agent_message::resolve_client_ip ping to TEZ %s:%s using local IP:%s was successful",
                   target.tostr(), probe.QueryTargetIP().tostr(), probe.QueryLocalIP().tostr());
        return IPADDR(tipaddr(static_cast<unsigned>(probe.QueryLocalIPNumeric())), 0);
    }
    if (Out != nullptr)
        Out->msg(SEV_INFO, "agent_message::resolve_client_ip ping to TEZ %s:%s using local IP:%s failed, %s",
                 target.tostr(), probe.QueryTargetIP().tostr(), local.tostr(), probe.QueryErrorExplanation().tostr());
    return IPADDR();
}
