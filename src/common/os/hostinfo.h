// Facts about this machine and the running program.
//
// Threads: the statics are plain values, set while options are parsed.
#pragma once

#include "common/strings/ustring.h"

class hostinfo {
public:
    // Memory size in MiB that replaces the measured one when not 0 (the
    // "physicalRAM" option).
    static int physicalRAM;

    // The absolute path of the running program file; empty (with an error
    // message) when it cannot be read. progname is not needed here.
    static ustring QueryBinPath(const ustring& progname);
};
