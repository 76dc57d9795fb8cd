// Build facts of a program: its name, build date and time, product
// version, platform and processor. The user log's banner names the version,
// the system and the processor of the program that writes it.
#pragma once

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class buildinfo {
public:
    // ---- construction ----
    // The facts of this build; appversion selects the version text (see
    // get_version).
    explicit buildinfo(int appversion);
    buildinfo(const ustring& app, int appversion);

    // ---- operations ----
    void setappname(const ustring& name) { app = name; }
    void setversion(int appversion) { this->appversion = get_version(appversion); }
    // 0: "NO_VERSION"; 1: the release with patch level 0; 2: the release
    // with its patch level; any other: "VERSION_NOT_SET".
    static ustring get_version(int appversion);

    // ---- getters ----
    ustring getosname() const;
    ustring getosversion() const;
    // The machine field of uname; "Unknown" when uname fails.
    ustring getprocessortype() const;

    ustring app;
    ustring bdate;
    ustring btime;
    ustring appversion;
    ustring osname;
    ustring osversion;
    ustring processortype;

    PN_POOLED_ALLOC(buildinfo)
};
