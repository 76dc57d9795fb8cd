// Plain session tickets.
#include "common/xml/sessionticket.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log/debug.h"
#include "common/xml/xmldoc.h"

namespace {

// The root element name, written by xml() and compared by the reader after passing through
// xmldoc::plenorname.
const char* const ticketname = "session-ticket";

// Null means now() reads posixtime::time(). setclock(nullptr) returns to that default.
sessionticket::clockfn clocksource = nullptr;

// Reads like convert::toul: 0 for an empty text or one that does not start with a number.
unsigned long scanul(const ustring& s) {
    unsigned long v = 0;
    if (s.isempty() || sscanf(s.tostr(), "%lu", &v) != 1)
        return 0;
    return v;
}

}  // namespace

void sessionticket::setclock(clockfn fn) { clocksource = fn; }

epoch_t sessionticket::now() { return clocksource != nullptr ? clocksource() : posixtime::time(); }

sessionticket::sessionticket()
    : _sessionid(0), _kvnid(0), _allowovertime(false), _validstarttime(0), _validendtime(0) {}

sessionticket::sessionticket(tsessionid sessionid, cidtype clientid, time_t kvnid, bool allowovertime,
                             const blkpath& path, const ustring& permissions, time_t validstarttime,
                             time_t validendtime)
    : _sessionid(sessionid),
      _clientid(clientid),
      _kvnid(kvnid),
      _allowovertime(allowovertime),
      _path(path),
      _permissions(permissions),
      _validstarttime(validstarttime),
      _validendtime(validendtime) {}

// Delegates to the default constructor first, so each early return leaves an all-empty ticket.
sessionticket::sessionticket(const ustring& ticketxml) : sessionticket() {
    xmldoc doc(ticketxml, true);
    if (!doc.isvalid()) {
        debug::msg("sessionticket::sessionticket Badly formed xml\n  %s", ticketxml.tostr());
        return;
    }
    xmlelement root = doc.getroot();
    if (!(xmldoc::plenorname(root.getname()) == ustring(ticketname))) {
        debug::msg("sessionticket::sessionticket bad name\n  %s", ticketxml.tostr());
        return;
    }

    ustring missing;
    // Numeric attributes must be integers and overtime a boolean. The others need only be present.
    // Only the first missing attribute is named.
    if (!root.isinteger("id"))
        missing = "missing attribute 'id'";
    else if (!root.isattribute("client-id"))
        missing = "missing attribute 'client-id'";
    else if (!root.isinteger("kvn-id"))
        missing = "missing attribute 'kvn-id'";
    else if (!root.isattribute("path"))
        missing = ustring::sprintf("missing attribute '%s'", "path");
    else if (!root.isattribute("permissions"))
        missing = "missing attribute 'permissions'";
    else if (!root.isbool("overtime"))
        missing = "missing attribute 'overtime'";
    else if (!root.isinteger("valid-time-start"))
        missing = "missing attribute 'valid-time-start'";
    else if (!root.isinteger("valid-time-end"))
        missing = "missing attribute 'valid-time-end'";
    if (!missing.isempty()) {
        debug::msg("sessionticket::sessionticket session ticket not complete %s\n  %s", missing.tostr(),
                   ticketxml.tostr());
        return;
    }

    _sessionid = scanul(root.getattribute("id"));
    _clientid = cidtype(root.getattribute("client-id"));
    _kvnid = static_cast<time_t>(scanul(root.getattribute("kvn-id")));
    _allowovertime = root.getboolattribute("overtime");
    _path = blkpath(root.getattribute("path"));
    _permissions = privilege(root.getattribute("permissions"));
    // Added after the names are read, so a ticket read from XML carries the enabled privilege even
    // when its text does not list it.
    _permissions.add(PRIV_ENABLED);
    _validstarttime = static_cast<time_t>(scanul(root.getattribute("valid-time-start")));
    _validendtime = static_cast<time_t>(scanul(root.getattribute("valid-time-end")));
}

ustring sessionticket::xml() const {
    xmldoc doc{ustring(ticketname)};
    xmlelement root = doc.getroot();
    root.setattribute("id", static_cast<unsigned long>(_sessionid));
    root.setattribute("client-id", _clientid.image());
    root.setattribute("kvn-id", static_cast<long>(_kvnid));
    root.setattribute("path", _path.tostr());
    root.setattribute("permissions", _permissions.image());
    root.setattribute("overtime", _allowovertime);
    root.setattribute("valid-time-start", static_cast<long>(_validstarttime));
    root.setattribute("valid-time-end", static_cast<long>(_validendtime));
    doc.setperline(0);
    return doc.image(0, false);
}

// The checks run in a fixed order and errordesc takes only the first failure. The kvn match is
// tested last, so a ticket outside its window reports the time even when the kvn also differs.
bool sessionticket::isvalid(const tkvnid& kvnid, ustring& errordesc) const {
    if (_sessionid == 0) {
        errordesc = "bad sessionid";
        return false;
    }
    if (_clientid.image().isempty()) {
        errordesc = "bad clientid";
        return false;
    }
    if (_path.length() == 0 || !_path.isLegal()) {
        errordesc = "bad path";
        return false;
    }
    if (_permissions.isempty()) {
        errordesc = "bad permissions";
        return false;
    }
    // The clock and the kvn time are both cut to their low 32 bits before comparing.
    time_t t = static_cast<time_t>(static_cast<uint32_t>(now()));
    if (t < _validstarttime) {
        errordesc = "bad start time";
        return false;
    }
    // Strictly after the end fails, so t equal to the end still passes.
    if (t > _validendtime) {
        errordesc = "bad end time";
        return false;
    }
    if (static_cast<time_t>(static_cast<uint32_t>(kvnid.time)) != _kvnid) {
        errordesc = ustring::sprintf("bad kvnid %lu != %s", static_cast<unsigned long>(_kvnid), kvnid.image().tostr());
        return false;
    }
    return true;
}

// Ignores the start time. At t equal to the end it already returns allowovertime, whereas
// isvalid() still accepts that second.
bool sessionticket::iscurrent() const {
    time_t t = static_cast<time_t>(static_cast<uint32_t>(now()));
    return t < _validendtime ? true : _allowovertime;
}

// The buffer holds the bytes of s and then key.data: for "abc" it has 3 + sizeof key.data bytes.
// For an empty s the first copy is skipped and the hash covers the key alone.
hashcode sessionticket::makehash(const ustring& s, const hashcode& key) const {
    std::vector<char> bytes(static_cast<size_t>(s.bytelength()) + sizeof key.data);
    if (s.bytelength() > 0)
        memcpy(bytes.data(), s.tostr(), static_cast<size_t>(s.bytelength()));
    memcpy(bytes.data() + s.bytelength(), key.data, sizeof key.data);
    return hashcode(bytes.data(), bytes.size());
}
