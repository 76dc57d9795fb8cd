// Facts about this machine and the running program: processor count,
// memory, a rough speed figure, the host name and the effective user, as
// text lines, an XML element or an XML message; the path of the running
// program; and a process's name, start time and size from the process
// table (kelto_procinfo).
//
// Threads: the statics are plain values, set while options are parsed; the
// measured figures are cached without a lock (concurrent first
// measurements compute the same values).
#pragma once

#include <cstdint>
#include <iosfwd>

#include "common/containers/univtypes.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"
#include "common/xml/xmldoc.h"

class hostinfo {
public:
    // ---- construction ----
    // Measures the machine.
    hostinfo();
    // Reads what streamto wrote; the data-size limit is not in it (0).
    explicit hostinfo(std::istream& is);

    // ---- output ----
    // speed, memory, numprocs, host name and user, one to a line.
    void streamto(std::ostream& os) const;
    // A new element "host" of doc, attached nowhere, with the attributes
    // speed, memory, numprocs, name and osuser; the caller owns it.
    xmlelement xml(xmldoc* doc) const;
    // An XML message "host" with the same attributes.
    xml_messagep xmlmess() const;

    // ---- getters ----
    int totalmemory() const { return memory; }  // MiB
    int maxdatasize() const { return maxdata; }  // MiB
    int processorspeed() const { return speed; }
    int numprocessors() const { return numprocs; }
    const ustring& name() const { return hostname; }
    const ustring& osuser() const { return curruser; }

    // ---- statics ----
    // The absolute path of the running program file; empty (with an error
    // message) when it cannot be read. progname is not needed here.
    static ustring QueryBinPath(const ustring& progname);
    static bool QuerySystemIsClient() { return false; }
    static bool onbatterypower();
    static bool onwireless(const ustring& iface, int timeout) {
        (void)iface;
        (void)timeout;
        return false;
    }

    // Memory size in MiB that replaces the measured one when not 0 (the
    // "physicalRAM" option).
    static int physicalRAM;

private:
    univint speed;
    univint memory;
    univint maxdata;
    univint numprocs;
    ustring hostname;
    ustring curruser;

    PN_POOLED_ALLOC(hostinfo)
};

// A process's facts from /proc/<pid>/stat; all zero when the process is
// missing or its line cannot be read (a command name with a blank in it
// throws the fields after it out of line and is not read either).
class kelto_procinfo {
public:
    // The calling process.
    kelto_procinfo();
    explicit kelto_procinfo(long pid);

    // Takes the fields from the text of one stat line; false, with nothing
    // changed, when they are not all there.
    bool readstat(long pid, const char* line);

    int64_t pid = 0;
    ustring name;             // as the table shows it, parentheses included
    uint64_t starttime = 0;   // clock ticks after system boot
    int vmsize_mb = 0;

private:
    void init(long pid);

    PN_POOLED_ALLOC(kelto_procinfo)
};
