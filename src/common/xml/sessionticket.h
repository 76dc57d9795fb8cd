// Plain session tickets: one client may work with one storage-server node
// under a session id, within a time window, below one path, with a set of
// privileges. Its XML form is one empty element "session-ticket"; both the
// reader and the writer use the libxml2 document wrapper (xmldoc).
//
// A value object; nothing throws. A text that is not a complete ticket
// leaves every member empty, after one trace line.
#pragma once

#include <ctime>

#include "common/records/blkpath.h"
#include "common/xml/ctlids.h"
#include "common/time/datetime.h"
#include "common/files/hashcode.h"
#include "common/records/privilege.h"
#include "common/memory/safepool.h"
#include "common/records/tkvnid.h"
#include "common/strings/ustring.h"

class sessionticket {
public:
    // ---- construction ----
    // Every member zero or empty.
    sessionticket();
    // The privileges are read from their names as they are.
    sessionticket(tsessionid sessionid, cidtype clientid, time_t kvnid, bool allowovertime, const blkpath& path,
                  const ustring& permissions, time_t validstarttime, time_t validendtime);
    // Reads the XML form; the enabled privilege is always added.
    explicit sessionticket(const ustring& ticketxml);

    // ---- operations ----
    // The XML form with its declaration; attributes in the order id,
    // client-id, kvn-id, path, permissions, overtime, valid-time-start,
    // valid-time-end.
    ustring xml() const;
    // Whether the ticket is usable on the node kvnid now; on failure
    // errordesc names the first reason ("bad sessionid", "bad clientid",
    // "bad path", "bad permissions", "bad start time", "bad end time",
    // "bad kvnid ..."). Both ends of the window count as inside it.
    bool isvalid(const tkvnid& kvnid, ustring& errordesc) const;
    // Before the end of the window; afterwards whether overtime is allowed.
    bool iscurrent() const;
    // SHA-1 of the bytes of s followed by the 20 bytes of key.
    hashcode makehash(const ustring& s, const hashcode& key) const;

    // ---- getters ----
    tsessionid sessionid() const { return _sessionid; }
    const cidtype& clientid() const { return _clientid; }
    time_t kvnid() const { return _kvnid; }
    bool allowovertime() const { return _allowovertime; }
    const blkpath& path() const { return _path; }
    const privilege& permissions() const { return _permissions; }
    time_t validstarttime() const { return _validstarttime; }
    time_t validendtime() const { return _validendtime; }

    // ---- clock ----
    // Current time in Unix seconds (posixtime::time by default); tests set
    // another source. REQUIRES: set before other threads use tickets.
    typedef epoch_t (*clockfn)();
    static void setclock(clockfn fn);
    static epoch_t now();

private:
    tsessionid _sessionid;
    cidtype _clientid;
    time_t _kvnid;
    bool _allowovertime;
    blkpath _path;
    privilege _permissions;
    time_t _validstarttime;
    time_t _validendtime;

    PN_POOLED_ALLOC(sessionticket)
};
