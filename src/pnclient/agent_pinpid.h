// The agent's registry of plug-in descriptions, one per agent information
// record: the descriptions in the order they were found, by plug-in name
// and by plug-in id, and the registered plug-in list. Filling and querying
// it is the agent's business; this holds the data and its lifetime.
//
// Threads: the two maps lock each operation themselves; `mut` (recursive)
// is the registry's own lock for the agent's operations that span members.
#pragma once

#include "common/containers/tassoc.h"
#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/threads/mtex.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"
#include "pnclient/pinpid_xml.h"

class agent_pinpid {
public:
    // ---- construction ----
    // Empty: no descriptions, no registered plug-in list.
    agent_pinpid();
    // Drops one reference of every description held.
    ~agent_pinpid();

    // ---- members (destroyed in reverse order) ----
    ortle::vector<pinpid_xmlp> pininfo;
    tassoc<ustring, pinpid_xmlp> pidnameinfo;
    tassoc<pidtype, pinpid_xmlp> pidinfo;
    // Null until the agent registers its plug-ins.
    xml_messagep registered_pluginlist;
    mtex mut;

private:
    agent_pinpid(const agent_pinpid&) = delete;
    agent_pinpid& operator=(const agent_pinpid&) = delete;

    PN_POOLED_ALLOC(agent_pinpid)
};
