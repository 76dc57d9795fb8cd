// Signed session tickets.
#include "common/xml/securesessionticket.h"

#include <cstdio>

#include "common/log/debug.h"
#include "common/strings/utfhelp.h"
#include "common/xml/xmldoc.h"

namespace {

// Names of the XML form.
const char* const n_root = "secure_st_connection";
const char* const n_version = "version";
const char* const n_session = "session_ticket";
const char* const n_payload = "payload";
const char* const n_plenor = "plenor_payload";
const char* const n_signatures = "signatures";
const char* const n_metadata = "signature_metadata";

// Attributes each element must define. element_complete tests them in this order, so the trace
// line names the first one missing by this order. The values are then read by their own literal
// names.
const ustring session_attrs[] = {"serial_number", "client_id", "client_ip",
                                 "server_ip",     "valid_time_start", "valid_time_end"};
const ustring payload_attrs[] = {"version", "id", "kvn_id", "path", "permissions", "overtime"};
const ustring signature_attrs[] = {"signer_id",      "signature",     "auth_key_id",
                                   "auth_algorithm", "auth_key_size", "hash_algorithm"};

// The number of entries of an attribute array, taken from its type, so the length passed to
// element_complete always matches the list.
template <size_t N>
constexpr unsigned count(const ustring (&)[N]) {
    return static_cast<unsigned>(N);
}

}  // namespace

// sscanf stops at the first non-digit, so "12abc" gives 12. "abc" matches nothing and gives 0, as
// does an empty text.
uint64_t convert::toul(const ustring& s) {
    unsigned long v = 0;
    if (s.isempty() || sscanf(s.tostr(), "%lu", &v) != 1)
        return 0;
    return v;
}

uint64_t convert::toull(const ustring& s) { return toul(s); }

// Every member starts at zero or false, so each early return leaves isxmlvalid() false and the
// facts invalid. The checks run in this order: the root name, the version attribute, then the
// session, payload and signature elements.
securesessionticket::securesessionticket(const ustring& ticketxml)
    : valid(false),
      xmlvalid(false),
      sstversion(0),
      serialnumber(0),
      validstarttime(0),
      validendtime(0),
      payloadversion(0),
      sessionid(0),
      kvnid(0),
      allowovertime(false) {
    // XML text is UTF-8; other bytes would not survive writing the ticket
    // (the writer turns them into other characters), so they are refused.
    if (!utfhelp::is_valid_utf8(ticketxml.tostr(), static_cast<size_t>(ticketxml.bytelength()))) {
        debug::msg("securesessionticket::securesessionticket text is not UTF-8");
        return;
    }
    xml_messagep root(new xml_message(ticketxml, true, true, false, true));
    if (!root->valid()) {
        debug::msg("securesessionticket::securesessionticket invalid xml=%s", ticketxml.tostr());
        return;
    }
    if (root->getcommand() != ustring(n_root)) {
        debug::msg("securesessionticket::securesessionticket root element is %s not %s", root->getcommand().tostr(),
                   n_root);
        return;
    }
    if (!root->defined(n_version)) {
        debug::msg("securesessionticket::securesessionticket %s attribute is missing", n_version);
        return;
    }

    // Looks up one child by name and logs that name when it is absent, so each missing element
    // gives one trace line before the caller returns.
    auto child = [](const xml_messagep& parent, const char* name) {
        xml_messagep c = parent->getchild(name);
        if (c.isnull())
            debug::msg("securesessionticket::securesessionticket %s element is missing", name);
        return c;
    };
    xml_messagep st = child(root, n_session);
    if (st.isnull() || !element_complete(st, session_attrs, count(session_attrs)))
        return;
    xml_messagep payload = child(root, n_payload);
    if (payload.isnull())
        return;
    xml_messagep pp = child(payload, n_plenor);
    if (pp.isnull() || !element_complete(pp, payload_attrs, count(payload_attrs)))
        return;
    xml_messagep sigs = child(root, n_signatures);
    if (sigs.isnull())
        return;
    xml_messagep meta = child(sigs, n_metadata);
    if (meta.isnull() || !element_complete(meta, signature_attrs, count(signature_attrs)))
        return;

    // Reached only when every element and attribute was present. Only presence was tested, so a
    // session id that is not a number reads as 0 below and check() then rejects it as a bad
    // session id.
    xmlvalid = true;
    sstversion = root->ulookup(n_version);
    serialnumber = st->ulookup("serial_number");
    payloadversion = pp->ulookup("version");
    clientid = cidtype(st->getstring("client_id"));
    clientip = st->getstring("client_ip");
    serverip = st->getstring("server_ip");
    validstarttime = static_cast<time_t>(convert::toul(st->getstring("valid_time_start")));
    validendtime = static_cast<time_t>(convert::toul(st->getstring("valid_time_end")));
    sessionid = convert::toull(pp->getstring("id"));
    kvnid = static_cast<time_t>(convert::toul(pp->getstring("kvn_id")));
    fullpath = blkpath(pp->getstring("path"));
    privileges = privilege(pp->getstring("permissions"));
    allowovertime = pp->getbool("overtime", false);
    signerid = meta->getstring("signer_id");
    sign = meta->getstring("signature");
    keyid = meta->getstring("auth_key_id");
    signalgorithm = meta->getstring("auth_algorithm");
    keysize = meta->getstring("auth_key_size");
    hashalgorithm = meta->getstring("hash_algorithm");
    // valid is fixed here, with the clock read once. isvalid() only returns it, so a ticket whose
    // start lay in the future when it was read stays invalid after that start has passed.
    valid = check();
}

securesessionticket::securesessionticket(uint32_t sstversion_, uint32_t serialnumber_, cidtype clientid_,
                                         ustring clientip_, ustring serverip_, time_t validstarttime_,
                                         time_t validendtime_, uint32_t payloadversion_, tsessionid sessionid_,
                                         time_t kvnid_, const blkpath& path_, const ustring& privileges_,
                                         bool allowovertime_, ustring signerid_, ustring sign_, ustring keyid_,
                                         ustring signalgorithm_, ustring keysize_, ustring hashalgorithm_)
    : valid(false),
      xmlvalid(false),
      sstversion(sstversion_),
      serialnumber(serialnumber_),
      clientid(clientid_),
      clientip(clientip_),
      serverip(serverip_),
      validstarttime(validstarttime_),
      validendtime(validendtime_),
      payloadversion(payloadversion_),
      sessionid(sessionid_),
      kvnid(kvnid_),
      fullpath(path_),
      privileges(privileges_),
      allowovertime(allowovertime_),
      signerid(signerid_),
      sign(sign_),
      keyid(keyid_),
      signalgorithm(signalgorithm_),
      keysize(keysize_),
      hashalgorithm(hashalgorithm_) {
    // Here xmlvalid follows check(): a failed check leaves both flags false, unlike the XML
    // reader, where xmlvalid can be true with the facts invalid.
    if (check()) {
        valid = true;
        xmlvalid = true;
    }
}

// Returns at the first missing name, so at most one trace line is written.
bool securesessionticket::element_complete(const xml_messagep& elem, const ustring* attrs, unsigned size) const {
    for (unsigned i = 0; i < size; ++i) {
        if (!elem->defined(attrs[i])) {
            debug::msg("securesessionticket::element_complete %s attribute is missing", attrs[i].tostr());
            return false;
        }
    }
    return true;
}

bool securesessionticket::check() const {
    const char* fail = nullptr;
    // now() is cut to its low 32 bits before it is compared with the window, as kvn times are in
    // isvalid().
    time_t now = static_cast<time_t>(static_cast<uint32_t>(sessionticket::now()));
    // The tests run in order and only the first failure is reported. A start equal to the end
    // passes, and the end is not compared with now.
    if (sstversion != 2)
        fail = "bad session ticket version";
    else if (payloadversion != 1)
        fail = "bad plenor payload version";
    else if (sessionid == 0)
        fail = "bad sessionid";
    else if (clientid.image().isempty())
        fail = "bad clientid";
    else if (fullpath.length() == 0 || !fullpath.isLegal())
        fail = "bad path";
    else if (privileges.isempty())
        fail = "bad permissions";
    else if (now < validstarttime)
        fail = "bad start time";
    else if (validendtime < validstarttime)
        fail = "bad end time";
    if (fail != nullptr) {
        debug::msg("securesessionticket::isvalid %s", fail);
        return false;
    }
    return true;
}

bool securesessionticket::isvalid(const tkvnid& kvn) const {
    // Both sides are compared in their low 32 bits: a kvn time of 4294967301 becomes 5 and matches
    // a kvnid of 5. A match returns the stored result of check(). A mismatch is false whatever
    // that result was.
    if (static_cast<time_t>(static_cast<uint32_t>(kvn.time)) == kvnid)
        return valid;
    debug::msg("securesessionticket::isvalid bad kvnid %s does not match %lu", kvn.image().tostr(),
               static_cast<unsigned long>(kvnid));
    return false;
}

// The nesting and attribute names are the ones the XML constructor demands: session_ticket,
// payload/plenor_payload and signatures/signature_metadata under the root.
ustring securesessionticket::xml(bool noheader) const {
    xmldoc doc{ustring(n_root)};
    xmlelement root = doc.getroot();
    root.setattribute(n_version, sstversion);

    xmlelement st = root.createchild(n_session);
    st.setattribute("client_id", clientid.image());
    st.setattribute("client_ip", clientip);
    st.setattribute("serial_number", serialnumber);
    st.setattribute("server_ip", serverip);
    st.setattribute("valid_time_end", static_cast<unsigned long>(validendtime));
    st.setattribute("valid_time_start", static_cast<unsigned long>(validstarttime));

    xmlelement pp = root.createchild(n_payload).createchild(n_plenor);
    pp.setattribute("kvn_id", static_cast<unsigned long>(kvnid));
    pp.setattribute("id", static_cast<unsigned long>(sessionid));
    pp.setattribute("overtime", allowovertime);
    pp.setattribute("path", fullpath.tostr());
    pp.setattribute("permissions", privileges.image());
    pp.setattribute("version", payloadversion);

    xmlelement meta = root.createchild(n_signatures).createchild(n_metadata);
    meta.setattribute("signer_id", signerid);
    meta.setattribute("signature", sign);
    meta.setattribute("auth_key_id", keyid);
    meta.setattribute("auth_algorithm", signalgorithm);
    meta.setattribute("auth_key_size", keysize);
    meta.setattribute("hash_algorithm", hashalgorithm);

    doc.setperline(0);
    return doc.image(0, noheader);
}

ustring securesessionticket::getsessionticket2sign() const {
    // Writes the full ticket without a header and reparses it. It then imports only the session
    // and payload subtrees into a fresh root, which has no version attribute and no signatures.
    xmldoc full(xml(true), true);
    xmldoc part{ustring(n_root)};
    xmlelement root = full.getroot();
    xmlelement proot = part.getroot();
    proot.appendchild(part.importelement(root.getfirstchild(n_session), true));
    proot.appendchild(part.importelement(root.getfirstchild(n_payload), true));
    ustring text = part.image(0, true);

    // Drop the line ends and the indentation after them.
    ustring out;
    const char* s = text.tostr();
    int n = text.bytelength();
    int from = 0;
    bool skipping = false;
    // Drops each '\n' and any spaces that follow it; other spaces are kept. For "<a>\n
    // <b/>\n</a>": at the first '\n' (i=3) "<a>" is appended, the spaces are skipped, and from
    // becomes 6 at '<'. The next '\n' (i=10) appends "<b/>", and from becomes 11. The tail gives
    // "<a><b/></a>".
    for (int i = 0; i < n; ++i) {
        bool drop = s[i] == '\n' || (skipping && s[i] == ' ');
        if (drop) {
            if (!skipping && i > from)
                out += ustring(s + from, i - from);
            skipping = true;
        } else if (skipping) {
            skipping = false;
            from = i;
        }
    }
    // Appends the text after the last line end, unless the text ends while spaces or line ends are
    // still being dropped.
    if (!skipping && n > from)
        out += ustring(s + from, n - from);
    return out;
}

sessionticket securesessionticket::convert2sessionticket() const {
    // A copy, so this ticket's own privileges are not changed by adding the enabled privilege.
    privilege p = privileges;
    p.add(PRIV_ENABLED);
    // The window starts now, with its length kept, so that a skew between
    // the issuer's clock and ours does not matter. A window that has ended
    // is kept as it is: moving it would let an expired ticket live again.
    const time_t now = static_cast<time_t>(static_cast<uint32_t>(sessionticket::now()));
    time_t start = validstarttime, end = validendtime;
    // With a start of 100 and an end of 160: at now=120 the window becomes 120..180. At now=200
    // the end is before now, and 100..160 is returned unchanged.
    if (end >= now) {
        start = now;
        end = now + (validendtime - validstarttime);
    }
    return sessionticket(sessionid, clientid, kvnid, allowovertime, fullpath, p.image(), start, end);
}
