// The application frame: base class of every client program of the
// product, one object per process. Other code reaches the application only
// through uapp::app and the static members below.
#pragma once

#include "common/app/runstage.h"

class uapp {
public:
    // ---- types ----
    // The tool identity of each program of the client family; it selects
    // the options a program accepts and names its flag files.
    enum toolnames : int {
        tool_none = 0,
        tool_all = 1,  // wildcard in tool lists: every tool
        tool_pntar = 2,
        tool_pnscan = 3,
        tool_pnmgr = 4,
        tool_pnmaint = 5,
        tool_client = 6,
        tool_dorn = 7,
        tool_pnagent = 8,
        tool_pnscc = 9,
        tool_pnrunner = 10,
        tool_pnsql = 11,
        tool_pnexchange = 12,
        tool_pnoracle = 13,
        tool_keltofs = 14,
        tool_pnndmp = 15,
        tool_glaszenfs = 16,
        tool_pnlotus = 17,
        tool_pnexchangedb = 18,
        tool_zzzctlpluginzzz = 19,
        tool_pnvss = 20,
        tool_pnvcbimage = 21,
        tool_pnmoss = 22,
        tool_pnexvss = 23,
        tool_pnsqlvss = 24,
        tool_pndb2 = 25,
        tool_pnvmwfile = 26,
        tool_pncheck = 27,
        tool_vsrmaint = 28,
        tool_pnmossvss = 29,
        tool_exchglr = 30,
        tool_mossglr = 31,
        tool_sybase = 32,
        tool_update = 33,
        tool_pndto = 34,
        tool_pnmsgprint = 35,
        tool_sap = 36,
        tool_backint = 37,
        tool_hypervvss = 38,
        tool_hypervglr = 39,
        tool_pnmapi = 40,
        tool_vdrconvey = 41,
        tool_winclusterfs = 42,
        tool_qscomm = 43,
        tool_qsrpncomm = 44,
        tool_replication = 45,
        tool_vmquick = 46,
        tool_vmwsetimage = 47,
        tool_winvmglr = 48,
        tool_vcsbundle = 49,
        tool_appgauge = 50,
        tool_migrate = 51,
        tool_cloud = 52,
        tool_ostackdisk = 53,
        tool_pnsqltlr = 54,
        tool_tier = 55,
        tool_pnmsappagent = 56,
    };

    // ---- construction ----
    uapp(int argc, char** argv);
    // Clears uapp::app when it points to this object.
    virtual ~uapp();
    uapp(const uapp&) = delete;
    uapp& operator=(const uapp&) = delete;

    // ---- operations ----
    // The program's work; returns the process exit code.
    virtual int run() = 0;
    // The run-stage object of the application; the base returns
    // uapp::simple_staging.
    virtual RunStage& staging_object();

    // ---- process-wide ----
    // The application; null before start-up and after destruction.
    static uapp* app;
    // Run stage used when there is no application or it keeps the default
    // staging_object().
    static RunStage simple_staging;
    // app->staging_object() when an application exists, else simple_staging.
    static RunStage* staging();

    // ---- tool names ----
    // The program name of a tool; empty for tool_none, tool_all and values
    // outside the table.
    static ustring image(toolnames tool);
    // The tool whose program name equals the path's last element without
    // its extension, ignoring case; tool_none when no recognised name does
    // (a few programs have a name but are never identified by it).
    static toolnames tool_value(const ustring& path);

protected:
    int argc_;
    char** argv_;
};
