// Signed session tickets (version 2): the facts of a plain ticket plus the
// client's and server's addresses, a serial number, a payload version and
// the signature with its metadata, as one XML document with the root
// "secure_st_connection". The ticket is read (always with the line-oriented
// XML parser), checked for completeness and facts, written back, reduced to
// the canonical text the signature covers, and converted into a plain
// ticket.
//
// The signature is carried, not verified: the storage server verifies it.
// Nothing here may be taken as leave to grant access locally.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/records/blkpath.h"
#include "common/xml/ctlids.h"
#include "common/records/privilege.h"
#include "common/memory/safepool.h"
#include "common/xml/sessionticket.h"
#include "common/records/tkvnid.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

// Numbers from text as sscanf "%lu" reads them; 0 for an empty text or one
// without a number.
class convert {
public:
    static uint64_t toul(const ustring& s);
    static uint64_t toull(const ustring& s);
};

class securesessionticket {
public:
    // ---- construction ----
    // Reads the XML form. An incomplete text leaves isxmlvalid() false; a
    // complete one with bad facts leaves isxmlvalid() true and the facts
    // invalid. One trace line names the first problem.
    explicit securesessionticket(const ustring& ticketxml);
    // From fields (privileges from their names); valid and well formed when
    // check() passes.
    securesessionticket(uint32_t sstversion_, uint32_t serialnumber_, cidtype clientid_, ustring clientip_,
                        ustring serverip_, time_t validstarttime_, time_t validendtime_, uint32_t payloadversion_,
                        tsessionid sessionid_, time_t kvnid_, const blkpath& path_, const ustring& privileges_,
                        bool allowovertime_, ustring signerid_, ustring sign_, ustring keyid_, ustring signalgorithm_,
                        ustring keysize_, ustring hashalgorithm_);

    // ---- checks ----
    // The text held every element and attribute of the form.
    bool isxmlvalid() const { return xmlvalid; }
    // The facts passed check() and the ticket names the node kvn. Says
    // nothing about the signature.
    bool isvalid(const tkvnid& kvn) const;
    // The facts: versions 2 and 1, a session id, a client id, a legal path,
    // some privileges, a start not in the future and an end not before the
    // start. A trace line names the first failure.
    bool check() const;
    // elem defines all `size` names of attrs; else a trace line names the
    // first one missing.
    bool element_complete(const xml_messagep& elem, const ustring* attrs, unsigned size) const;

    // ---- forms ----
    ustring xml(bool noheader) const;
    // The root with the session and payload elements on one line, without
    // the root's version and without the signatures.
    ustring getsessionticket2sign() const;
    // A plain ticket with the same facts, the enabled privilege added, and a
    // window of the same length starting now; a window that has already
    // ended is kept as it is.
    sessionticket convert2sessionticket() const;

    // ---- getters ----
    uint32_t getversion() const { return sstversion; }
    uint32_t getserialnumber() const { return serialnumber; }
    const cidtype& getclientid() const { return clientid; }
    time_t getvalidstarttime() const { return validstarttime; }
    time_t getvalidendtime() const { return validendtime; }
    uint32_t getpayloadversion() const { return payloadversion; }
    tsessionid getsessionid() const { return sessionid; }
    time_t getkvnid() const { return kvnid; }
    const blkpath& getpath() const { return fullpath; }
    const privilege& getprivileges() const { return privileges; }
    bool getallowovertime() const { return allowovertime; }
    const ustring& getsignature() const { return sign; }

private:
    bool valid;
    bool xmlvalid;
    uint32_t sstversion;
    uint32_t serialnumber;
    cidtype clientid;
    ustring clientip;
    ustring serverip;
    time_t validstarttime;
    time_t validendtime;
    uint32_t payloadversion;
    tsessionid sessionid;
    time_t kvnid;
    blkpath fullpath;
    privilege privileges;
    bool allowovertime;
    ustring signerid;
    ustring sign;
    ustring keyid;
    ustring signalgorithm;
    ustring keysize;
    ustring hashalgorithm;

    PN_POOLED_ALLOC(securesessionticket)
};
