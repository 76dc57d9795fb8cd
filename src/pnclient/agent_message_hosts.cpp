// Agent messages: the client host's names and addresses, the work-order
// request with its host list, and the certificate-signing request.
#include <cstdlib>

#include "common/files/fileref.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/netsys.h"
#include "pnclient/agent_message.h"

namespace {

// Null in either seam means the system's own call is used; the setters below only swap these
// pointers, so a test must reset them to null when it is done.
agent_message::canonicalnamefn canonical_seam = nullptr;
agent_message::resolvefn resolver_seam = nullptr;

ustring canonicalname() { return canonical_seam != nullptr ? canonical_seam() : netsys::getcanonicalhostname(); }

// All entries joined with sep (an empty list gives an empty text).
ustring joined(const stringlist& list, char sep) {
    // The empty list is handled apart, so image is only asked for one or more entries.
    return list.isempty() ? ustring("") : list.image(sep, static_cast<size_t>(list.size()));
}

// A decimal part of a dotted address: digits only, at most 255.
bool addresspart(const ustring& part) {
    // Each character must be a decimal digit. Leading zeros pass, so "0255" is accepted.
    const int n = part.bytelength();
    if (n == 0) return false;
    int value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = part.tostr()[i];
        if (c < '0' || c > '9') return false;
        // The value stops growing once it passes 255, so a long run of digits cannot overflow. For
        // "300": 3, then 30, then 300, which fails the final test.
        if (value <= 255) value = value * 10 + (c - '0');
    }
    return value <= 255;
}

}  // namespace

void agent_message::set_canonical_name_seam(canonicalnamefn fn) { canonical_seam = fn; }
void agent_message::set_resolver_seam(resolvefn fn) { resolver_seam = fn; }

IPADDR agent_message::resolve_tez(const ustring& name, unsigned port) {
    return resolver_seam != nullptr ? resolver_seam(name, port) : IPADDR(name, port);
}

// ---- names and addresses ---------------------------------------------------------------

void agent_message::add_hostname(const ustring& usHostname, bool bGenerateList) {
    // "hostname" is always entered, even when it is empty; only the list part depends on
    // bGenerateList.
    enter("hostname", usHostname);
    if (!bGenerateList) return;
    const ustring canonical = canonicalname();
    if (!canonical.isempty()) {
        const ustring lower = canonical.lower();
        // A loopback name says nothing about the host to the server.
        if (lower.contains(ustring("localhost")) != 0) enter("fqhostname", lower);
    }
    // Entries with a ':' are taken as IPv6 literals and skipped. Every other entry, IPv4 literals
    // included, becomes a "DNSname" child.
    for (int i = 0; i < hostnamelist.size(); ++i) {
        const ustring& entry = hostnamelist[static_cast<size_t>(i)];
        if (entry.hasChar(':')) {
            debug::msg("agent_message::add_hostname IPv6 address %s filtered out.", entry.tostr());
            continue;
        }
        // The child is handed to an xml_messagep in children, which then holds it.
        auto* child = new xml_message(ustring("DNSname"));
        child->entervalue(entry);
        children.push_back(xml_messagep(child));
    }
}

void agent_message::add_ipaddr(const IPADDR& regip) {
    // Only the address counts: an empty address with a port is still empty.
    if (regip.getaddr() == IPADDR::none.getaddr()) return;
    enter("ipaddr", regip.image(false));
}

bool agent_message::isipaddr(const ustring& ipaddr) {
    const stringlist parts = ipaddr.split('.');
    // The dotted form needs exactly four parts, so "10.0.0" and "1.2.3.4.5" fall through to the
    // ':' test.
    if (parts.size() == 4) {
        bool all = true;
        for (int i = 0; i < 4 && all; ++i) all = addresspart(parts[static_cast<size_t>(i)]);
        if (all) return true;
    }
    return ipaddr.hasChar(':');
}

stringlist agent_message::remove_ipv6oripv4(const stringlist& hostname_list, bool bNeedIPV4) {
    stringlist kept;
    for (int i = 0; i < hostname_list.size(); ++i) {
        const ustring& entry = hostname_list[static_cast<size_t>(i)];
        bool keep = true;
        if (isipaddr(entry)) {
            const IPADDR a(entry, 0);
            // With bNeedIPV4 only literals for which isv4mapped() holds are kept; otherwise these
            // are the ones dropped, along with global and link- or site-local IPv6. Names are
            // never dropped.
            keep = bNeedIPV4 ? a.isv4mapped()
                             : !a.isv4mapped() && !a.isv6global() && !a.isv6_link_or_site_local();
        }
        if (keep) kept.push_back(entry);
    }
    return kept;
}

// Each entry is compared with the whole output so far, so the cost grows with the square of the
// list length. The first spelling of a repeated entry is the one kept.
stringlist agent_message::dedup_hostname_list(const stringlist& hostname_list) {
    stringlist out;
    for (int i = 0; i < hostname_list.size(); ++i) {
        const ustring& entry = hostname_list[static_cast<size_t>(i)];
        if (!out.contains(entry)) out.push_back(entry);
    }
    return out;
}

// ---- builders --------------------------------------------------------------------------

void agent_message::msg_workorder_request(const ustring& hostname, bool bSendHostlist, bool bNeedIPV4,
                                          const ustring& bindHostname, bool bBindToken) {
    enter("type", "request");
    enter("ack", "yes");
    // The bind path returns early: no "hostname" element and no host lists go out, only the bind
    // name.
    if (bBindToken && !bindHostname.isempty() && !bindHostname.equal('.')) {
        enter("client_hostname_list", bindHostname);
        debug::msg("agent_message::msg_workorder_request() bind IP vstoken request procedure, bindHostname = %s",
                   bindHostname.tostr());
        return;
    }
    // The order is allhostnamelist, then hostnamelist, then this host's name. Since deduplication
    // keeps first occurrences, an entry from the earlier lists wins over a later repeat.
    stringlist list(allhostnamelist);
    list += hostnamelist;
    if (!hostname.isempty()) {
        add_hostname(hostname, bSendHostlist);
        list.push_back(hostname);
    } else {
        if (Out != nullptr) Out->msg(SEV_WARN, "<5436>Hostname unknown");
        const ustring current = netsys::getcurrhostname();
        add_hostname(current, bSendHostlist);
        list.push_back(current);
    }
    // Duplicates are removed before the family filter runs.
    const stringlist filtered = remove_ipv6oripv4(dedup_hostname_list(list), bNeedIPV4);
    const ustring image = joined(filtered, ',');
    enter("client_hostname_list", image);
    debug::msg("agent_message::msg_workorder_request() Legacy vstoken request procedure, client_hostname_list = %s,  "
               "allhostnamelist = %s, hostnamelist = %s",
               image.tostr(), joined(allhostnamelist, ',').tostr(), joined(hostnamelist, ',').tostr());
}

void agent_message::msg_client_csr(const ustring& certificate_request_file, const ustring& alg) {
    enter("type", "csr");
    enter("ack", "yes");
    enter("alg", alg);
    fileref disk;
    disk.initdisk(certificate_request_file, true, false);
    ustring text;
    // The data is read only when the file opened without error. The check is repeated afterwards
    // so that a read failure is caught too.
    if (!disk.iserror(filebase::ERRCODE_WARN)) disk.getdata(text);
    // A file that could not be read whole is not sent in part.
    const bool failed = disk.iserror(filebase::ERRCODE_WARN);
    disk.free();
    // On failure "type", "ack" and "alg" are already entered and stay in the message. Only "csr"
    // is left out.
    if (failed) {
        debug::msg("agent_message::msg_client_csr cannot open signing request '%s'",
                   certificate_request_file.tostr());
        return;
    }
    enter("csr", text);
}
