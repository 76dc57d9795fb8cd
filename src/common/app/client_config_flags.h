// The option set every client program shares: server and agent addresses
// and ports, the control interface, logging and output switches, the
// directories, encryption, streams and the identifiers of a run.
//
// The bound members are plain fields: options write them while text is
// parsed, the rest of the program reads and writes them directly after.
// Constructing the set reads six environment variables (HFSADDR, HFSPORT,
// ACPORT, ALPORT, TEZPORT, CLIOPERATION); a bad value there is an option
// error like a bad command-line value.
//
// Threads: no lock; the set is filled by one thread before others read it.
#pragma once

#include <cstdint>

#include "common/app/clientflagclasses.h"
#include "common/app/uapp.h"
#include "common/app/uflags_ext.h"
#include "common/containers/assoc.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"

// A ustring kept apart by type so that it is not replaced by accident.
class nonreplacable_ustring : public ustring {
public:
    using ustring::ustring;
    using ustring::operator=;
};

class client_config_flags : public uflags_ext {
public:
    enum restore_options_type {
        restore_none = 0,
        restore_original = 1,
        restore_single = 2,
        restore_multiple = 3,
        restore_invalid = 4,
    };
    enum view_type { view_raw = 0, view_plugin = 1, view_redirect = 2, view_filelist = 3, view_invalid = 4 };
    enum replicate_dst_option { same_destination = 0, vsr_to_dorn = 1, dorn_to_vsr = 2, destination_invalid = 3 };

    // Registers every option and stores its default (an environment value
    // replaces it at once).
    client_config_flags();
    ~client_config_flags() override;

    void set_defaults() { restoreoption = restore_none; }
    // Warns when more streams were asked for than recommended.
    void check_maxstreams() const;
    // An option value that may be a fraction: -N stands for numerator / N,
    // capped at fracmax when that is above 0; the result is at least min.
    static int fracflag(int flag, int numerator, int min, int fracmax);
    // Called once the log file name is settled.
    virtual void plugin_update_logfilename() {}

    // ---- configuration sources ----
    // Sets tool, takes the early options and the directories from the
    // command line (and with dolog the log file), then reads the flag
    // files, each overriding the earlier: <vardir>/plenor.cmd, ~/.plenor,
    // <vardir>/<tool>.cmd, ~/.<tool> (the home files not for the agent).
    // True when a file was read or files are to be ignored; false when
    // none was read and in version mode.
    bool read_config(uapp::toolnames tool, int argc, const char* const* argv, bool dolog);
    // Reads <vardir>/<tool>.cmd once more; true without reading when
    // files are ignored, the tool is no program or vardir is empty.
    bool read_tool_config_only(uapp::toolnames tool);
    // dir when given, else $HOME when set, else empty.
    static ustring users_homedir(const ustring& dir);
    // Settles the log file name and time options from the command line
    // and opens the log file.
    void parse_logfile(int argc, const char* const* argv);
    // Records the command line in the product's debug file.
    void logcommand() const;

    // ---- work-order flags ----
    using uflags::parsexml;
    // Applies a work order's <flag name= value= pidnum=/> elements meant
    // for the plug-in pidnum (0: all of them). A bad value is reported and
    // never ends the process; the result is then false. dbmsg only shows in
    // the parser trace (secret values masked).
    bool parsexml(const xml_messagev& flags, int pidnum, const ustring& dbmsg);
    // ---- client id and ticket files ----
    // Reads <vardir>/cid.bin: "address, client id, server id" lines, or
    // the client id alone. False when the file is missing or its values
    // are not a hexadecimal id, a blank-free address and a hexadecimal
    // server id (reported as corrupt; the values are kept).
    bool read_clientid(ustring& hfsid);
    static bool write_clientid(const ustring& hfsaddr, const ustring& cid, const ustring& vardir,
                               const ustring& hfsid);
    // filename is a ticket file, the ticket XML itself, or "@" and the
    // ticket in Base64. Sets the session id from the ticket unless it was
    // given explicitly. The ticket text never reaches a log.
    static bool read_ticket(const ustring& filename, ustring& ticket, ustring& hash, tsessionid& sessionid,
                            bool sessionid_isexplicit);
    // Writes the ticket line and the hash, readable by the owner only.
    static bool write_ticket(const ustring& filename, const ustring& ticket, const ustring& hash);

    // As uflags::error, with the value of the secret being applied masked.
    void error(const ustring& text) override;

    ustring hfsaddr;
    ustring catalog_address;
    int hfsport = 0;
    int agentlistenport = 0;
    int agentlocalport = 0;
    int tezport = 0;
    bool nat = false;
    bool forceaddr = false;
    ustring encrypt;
    ustring encrypt_strength;
    bool version = false;
    ustring format;
    bool singleconn = false;
    ustring encodings;
    restore_options_type restoreoption = restore_none;
    ustring hostname;
    nonreplacable_ustring ctlinterface;
    int ctlcallport = 0;
    bool ctlusessl = false;
    ustring ctlcallip;
    bool xdrctl = false;
    int max_ctl_connect_attempts = 0;
    int ctl_reconnect_interval = 0;
    ustring operation_type;
    ustring logfilename;
    utar_flags_enums::logformat_type logtimeformat = utar_flags_enums::lf_default;
    utar_flags_enums::logzone_type logtimezone = utar_flags_enums::lz_default;
    int verbose = 0;
    bool quiet = false;
    bool debug_messages = false;
    bool showtimestamp = false;
    int rotatelogsize = 0;
    int rotatelogcount = 0;
    ustring sysdir;
    ustring bindir;
    ustring vardir;
    bool ignoreconfig = false;
    bool syslog = false;
    bool hunt_connections = false;
    stringlist ignore_workorder_section;
    bool send_adhoc_req = false;
    int adhoc_timeoutsecs = 0;
    bool vsrenabled = false;
    int vsrindex = 0;
    ustring vsrauthtoken;
    int maxstreams = 0;
    const int max_recommended_streams = 10;
    int vsrmaxfiles = 0;
    bool fipsenable = false;
    replicate_dst_option destination_data = same_destination;
    ustring media_in;
    ustring media_out;
    bool redirrestore = false;
    view_type dataview = view_invalid;
    int browse_filter_threshold_value = 0;
    bool nouserinfo = false;
    ustring versionoverride;
    bool balance_connections = false;
    bool incpartials = false;
    bool incexpired = false;
    bool incallsealstates = false;
    bool tryagain = false;
    int conntimeout = 0;
    int sockbufsize = 0;
    int servbufsize = 0;
    int threadstacksize = 0;
    bool parallel = false;
    int parallel_type = 0;
    bool bExplicitNameSpecified = false;
    ustring clientid;
    tsessionid sessionid = 0;
    ustring workorderid;
    ustring worktickethash;
    cidtype cid;
    stringlist pluginflag;
    ustring envlangoverride;
    assoc srcdstlist;
    ustring netbind;
    bool noinfo = false;
    bool nostdout = false;
    bool nowarnings = false;
    int info = 0;
    uapp::toolnames tool = uapp::tool_none;

private:
    // The value of a secret flag while it is applied; error() masks it.
    ustring applying_secret;

    // Registers one option with its unit word, environment variable,
    // operation group (0: none) and aliases.
    void add(baseflag* f, const char* units, const char* env, int group, std::initializer_list<const char*> aliases,
             int toolname = uapp::tool_all);

    PN_POOLED_ALLOC(client_config_flags)
};

template <>
const enumflag_base::dictionary& enumflag<client_config_flags::restore_options_type>::dict();
template <>
const enumflag_base::dictionary& enumflag<client_config_flags::view_type>::dict();
template <>
const enumflag_base::dictionary& enumflag<client_config_flags::replicate_dst_option>::dict();
