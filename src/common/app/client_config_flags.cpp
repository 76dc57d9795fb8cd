// The client option set: its option table and small helpers.
#include "common/app/client_config_flags.h"

#include "common/log/output.h"
#include "common/net/sock.h"
#include "common/os/hostinfo.h"

namespace {

// Group 0 marks an option that belongs to no operation group; add registers such options without a
// group or a tool.
constexpr int none = 0;
// Short names for the flaginfo groups. The table below combines them with |, as in account |
// restore, so that one option can belong to several groups.
constexpr int common = flaginfo::common;
constexpr int account = flaginfo::account;
constexpr int browse = flaginfo::browse;
constexpr int backup = flaginfo::backup;
constexpr int restore = flaginfo::restore;
constexpr int logging = flaginfo::logging;

}  // namespace

void client_config_flags::add(baseflag* f, const char* units, const char* env, int group,
                              std::initializer_list<const char*> aliases, int toolname) {
    // A null units leaves the flag's own unit word; a non-null one, even "", replaces it.
    if (units) f->units = ustring(units);
    // A null env is passed to enter as an empty name.
    const ustring envname(env ? env : "");
    // Only options with a group are registered with toolname; for group none the toolname argument
    // is ignored.
    if (group != none)
        uflags_ext::enter(f, envname, group, toolname);
    else
        uflags_ext::enter(f, envname);
    // Each alias is entered for the same flag object, so setting an alias writes the same bound
    // field.
    for (const char* a : aliases) enter_alias(f, ustring(a));
}

client_config_flags::client_config_flags() {
    // "flagfile" is entered by name alone, in the common group and for every tool, before any
    // other option.
    uflags_ext::enter(ustring("flagfile"), common, uapp::tool_all);

    // Each flag is created with new and handed to the table through add; this constructor keeps no
    // pointer to it. The field reference is what parsing later writes.
    add(new stringflag(hfsaddr, "server",
                       "Specify the Plenor server IP address or fully qualified hostname.             (HFSADDR)", 2, ""),
        "IPADDR", "HFSADDR", account, {"hfsaddr"});
    add(new stringflag(catalog_address, "catalog-address", "Catalog server address", 30, ""), "NAME", nullptr, common,
        {});
    add(new intflag(hfsport, "hfsport", "Plenor server port number.         HFSPORT", 13, 27000, 0, 65535), "PORT",
        "HFSPORT", account, {});
    // Besides "acport", the alias "listenport" and the environment variable ACPORT also set
    // agentlistenport.
    add(new intflag(agentlistenport, "acport", "Client agent port number.          ACPORT", 13, 28002, 0, 65535),
        "PORT", "ACPORT", account, {"listenport"});
    add(new intflag(agentlocalport, "agentlocalport", "Client agent local port number.    ALPORT", 13, 0, 0, 65535),
        "PORT", "ALPORT", account, {});
    add(new intflag(tezport, "tezport", "Port number for Management Console Server.                  TEZPORT", 13,
                    28001, 0, 65535),
        "PORT", "TEZPORT", account, {});
    add(new boolflag(forceaddr, "forceaddr", "Force use of HFSADDR:HFSPORT", 13, false), nullptr, nullptr, account, {});
    // The version switch is in the common group; read_config reports false when it is set.
    add(new boolflag(version, "version", "Display build version.", 2, false), nullptr, nullptr, common, {});
    add(new stringflag(encodings, "encodings", "Character encodings.", 13, ""), "NAME", nullptr, common, {});
    add(new enumflag<restore_options_type>(restoreoption, "restore-destination",
                                           "Specify the type of restore to perform. Values for TYPE are none, "
                                           "original, single, or multiple.",
                                           2, restore_invalid),
        "TYPE", nullptr, restore, {"restore-option"});
    // logfilename is bound here, but the log file is opened only through parse_logfile.
    add(new logflag(logfilename, "logfile", "Specify the full path and file name of the log file.", 2, ""), "FILE",
        nullptr, logging, {"log"});
    add(new enumflag<utar_flags_enums::logformat_type>(logtimeformat, "logtimeformat",
                                                       "Specify date format for logs (default, iso).", 2,
                                                       utar_flags_enums::lf_default),
        "FORMAT", nullptr, logging, {"logfmt"});
    add(new enumflag<utar_flags_enums::logzone_type>(
            logtimezone, "logtimezone", "Specify the time zone for log timestamps (default, local, gmt/utc).", 2,
            utar_flags_enums::lz_default),
        "ZONE", nullptr, logging, {"logzone"});
    // The empty units string gives "verbose" an empty unit word rather than the verbflag's own;
    // the alias "v" reaches the same field.
    add(new verbflag(verbose, "verbose",
                     "Enable all status and warning messages.  Set verboseness level by specifying -verbose=N, where "
                     "N is the level of verbosity.",
                     2, 0),
        "", nullptr, logging, {"v"});
    add(new verbflag(info, "informationals", "Set informational level.", 2, 0), "", nullptr, logging, {});
    add(new outmodflag(quiet, "quiet", "Suppress informational and warning messages.", 2, false), nullptr, nullptr,
        logging, {});
    add(new outmodflag(noinfo, "noinformationals", "Disable all status messages.", 2, false), nullptr, nullptr,
        logging, {});
    add(new outmodflag(nowarnings, "nowarnings", "Disable warning messages.", 2, false), nullptr, nullptr, logging,
        {});
    add(new outmodflag(nostdout, "nostdout", "Disable output to standard output (stdout).", 2, false), nullptr,
        nullptr, logging, {});
    add(new outmodflag(showtimestamp, "showtimestamp",
                       "Display date/time stamp with standard error (stderr) messages.", 13, false),
        nullptr, nullptr, logging, {});
    add(new outmodflag(debug_messages, "debug", "Turn on debugging messages.", 21, false), nullptr, nullptr, logging,
        {"pizza"});
    add(new intflag(rotatelogsize, "rotatelogsize", "Rotation size in megabytes of the log file.", 13, 0, 0, 0), "MB",
        nullptr, logging, {});
    add(new intflag(rotatelogcount, "rotatelogcount", "Rotation count of logfile. (0..count-1 logfiles)", 13, 10, 0,
                    0),
        "N", nullptr, logging, {});
    // This option sits in two groups at once, account and restore, and so does encrypt-strength
    // below.
    add(new encryptflag(encrypt, "encrypt", "Encryption type. (proprietary, tcp, ssl, sslverify, tls, tls-sa)", 13,
                        "proprietary"),
        "NAME", nullptr, account | restore, {});
    add(new stringflag(encrypt_strength, "encrypt-strength",
                       "Encryption strength on TLS connection to datastore nodes. (cleartext, medium, high)", 13,
                       "medium"),
        "NAME", nullptr, account | restore, {});
    add(new boolflag(nat, "nat", "Specify when KVN used Network Address Translation (NAT).", 13, false), nullptr,
        nullptr, account, {});
    add(new pathflag(bindir, "bindir", "Directory that contains the Plenor binary files.", 13, ""), "PATH", nullptr,
        common, {});
    add(new boolflag(syslog, "syslog", "Send log messages to the server.", 13, true), nullptr, nullptr, logging, {});
    // This is the only option here limited to one tool (tool_exchglr) inside a group; outside that
    // tool, group filtering leaves it out.
    add(new intflag(browse_filter_threshold_value, "browse_filter_threshold_value",
                    "Minimum number of entries that activates the browse filter", 2, 10000, 0, 0),
        "entries", nullptr, browse, {}, uapp::tool_exchglr);
    add(new pathflag(vardir, "vardir", "Local cache directory.", 13, ""), "PATH", nullptr, common, {"cachedir"});
    add(new pathflag(sysdir, "sysdir", "Directory that contains the Plenor system files.", 13, ""), "PATH", nullptr,
        common, {});
    add(new stringflag(format, "format", "Display format (XML).", 12, ""), "KIND", nullptr, logging, {});
    add(new boolflag(ignoreconfig, "ignoreconfig", "Do not read any configuration files while parsing options.", 13,
                     false),
        nullptr, nullptr, common, {"noconfig"});
    add(new boolflag(balance_connections, "balance-connections", "Use active connection load balancing.", 13, true),
        nullptr, nullptr, account, {});
    // The accounting-query switches have no group, so add enters them without a group or tool.
    add(new boolflag(incpartials, "incpartials", "Include partial backups in accounting system queries.", 13, false),
        nullptr, nullptr, none, {});
    add(new boolflag(incexpired, "incexpired", "Include expired backups in accounting system queries.", 13, false),
        nullptr, nullptr, none, {});
    add(new boolflag(incallsealstates, "incallsealstates",
                     "include all backups no matter what its seal state is in accounting queries.", 13, false),
        nullptr, nullptr, none, {});
    add(new boolflag(hunt_connections, "hunt-connections", "Backward-compatibility: Hunt for a server data node.", 13,
                     false),
        nullptr, nullptr, none, {});
    add(new stringflag(worktickethash, "worktickethash", "Session ticket hash.", 13, ""), "NAME", nullptr,
        backup | restore, {});
    add(new singlelistflag(ignore_workorder_section, "ignore-workorder-section",
                           "Do not parse the specified workorder section(s).", true, 13, ""),
        nullptr, nullptr, account, {"ignore_workorder_section"});
    add(new boolflag(send_adhoc_req, "send-adhoc-request",
                     "Send an adhoc request message to the TEZ when invoked from the command line.", 13, true),
        nullptr, nullptr, backup | restore, {});
    add(new intflag(adhoc_timeoutsecs, "adhoc-timeoutsecs",
                    "Number of seconds that an adhoc request message, to the managment console, waits for a response "
                    "before the operation times out.",
                    13, 180, 0, 0),
        "SECS", nullptr, backup | restore, {});
    add(new stringflag(ctlinterface, "ctlinterface", "If non-empty use CTL interface specified in plug-in.", 12, ""),
        "NAME", nullptr, common, {});
    add(new intflag(ctlcallport, "ctlcallport", "Port for plug-in to call back to parent on.", 12, 28002, 0, 65535),
        "PORT", nullptr, common, {});
    add(new boolflag(ctlusessl, "ctlusessl", "Use TLS/SSL for CTL connection.", 13, false), nullptr, nullptr, common,
        {});
    add(new stringflag(ctlcallip, "ctlcallip", "IP address for CTL interface call back.", 13, ""), "IPADDR", nullptr,
        common, {});
    add(new boolflag(xdrctl, "xdrctl", "Use an XDR format for the CTL connection.", 13, false), nullptr, nullptr,
        common, {});
    add(new intflag(max_ctl_connect_attempts, "max-ctl-connect-attempts",
                    "Maximum number of attempts to connect to the parent CTL process.", 20, 1, 0, 0),
        "N", nullptr, none, {});
    add(new intflag(ctl_reconnect_interval, "ctl-reconnect-interval",
                    "Number of seconds to wait in between attempts to connect via CTL.", 20, 20, 1, 2147483647),
        "seconds", nullptr, none, {});
    add(new boolflag(redirrestore, "test-redirect",
                     "Re-direct backup path to restore to different destination location.", 13, false),
        nullptr, nullptr, none, {});
    add(new enumflag<view_type>(dataview, "view", "For listing the contents of a backup.", 13, view_invalid), "NAME",
        nullptr, none, {});
    add(new boolflag(nouserinfo, "nouserinfo", "Suppress getting user ID and group ID mapping.", 22, false), nullptr,
        nullptr, none, {});
    add(new stringflag(versionoverride, "overrideversion", "Override build version in XML.", 22, ""), "NAME", nullptr,
        none, {});
    add(new boolflag(tryagain, "tryagain", "Wait and try again later.", 2, true), nullptr, nullptr, none, {});
    add(new intflag(conntimeout, "conntimeout", "Socket connect timeout.", 23, 5, 0, 0), "SECONDS", nullptr, none, {});
    // This flag writes sock::nagle, a value outside this object, so parsing it changes socket
    // behaviour for the whole process.
    add(new boolflag(sock::nagle, "nagle", "Enable/disable TCP socket nagling.", 23, true), nullptr, nullptr, none, {});
    add(new intflag(sockbufsize, "sockbufsize", "Client TCP socket buffer size.", 23, 0, 0, 0), "N", nullptr, none,
        {});
    add(new intflag(servbufsize, "servbufsize", "Server TCP socket buffer size.", 23, 0, 0, 0), "N", nullptr, none,
        {});
    // This flag likewise writes hostinfo::physicalRAM directly; the lowercase alias "physicalram"
    // sets the same value.
    add(new intflag(hostinfo::physicalRAM, "physicalRAM", "Size of physical RAM.", 23, 0, 0, 0), "MB", nullptr, none,
        {"physicalram"});
    add(new intflag(threadstacksize, "threadstacksize", "Default thread stack size (KB).", 23, 0, 0, 0), "KB", nullptr,
        none, {});
    add(new boolflag(singleconn, "singleconn", "Make a single connection.", 23, false), nullptr, nullptr, none, {});
    add(new boolflag(parallel, "parallel", "Backup multiple directories in parallel.", 13, false), nullptr, nullptr,
        backup | restore, {});
    add(new paralleltypeflag(parallel_type, "parallel-type",
                             "Backup multiple directories in parallel by type grouping. (by-target, by-volume)", 13, 1,
                             0, 0),
        "TYPE", nullptr, backup | restore, {});
    add(new stringflag(hostname, "hostname", "Name of the client machine. (Deprecated)", 11, ""), "NAME", nullptr,
        none, {});
    // clientid starts as "0"; read_clientid later replaces it with the id found in cid.bin.
    add(new stringflag(clientid, "clientid", "Client ID.", 13, "0"), "N", nullptr, none, {"cid"});
    add(new stringflag(workorderid, "workorderid", "Work order ID. (Deprecated)", 11, ""), "N", nullptr, none,
        {"wid"});
    add(new longlongflag(sessionid, "sessionid", "Session ID. (Deprecated)", 11, 0), "N", nullptr, none, {"sid"});
    add(new listflag(pluginflag, "pluginflag", "Not used in pntar.", false, 11, ""), "FLAG=VALUE", nullptr, none, {});
    add(new boolflag(plenoronly, "plenoronly", "Plenor field engineering mode.", 30, false), nullptr, nullptr, common,
        {});
    // localeoverride is registered in the common group for tool_pntar only.
    add(new stringflag(envlangoverride, "localeoverride", "Use to override the LANG setting.", 30, ""), "NAME",
        nullptr, common, {}, uapp::tool_pntar);
    add(new boolflag(vsrenabled, "vsr", "Vessra is enabled.", 13, false), nullptr, nullptr, backup, {});
    add(new intflag(vsrindex, "vsr-index", "Index of vsrconfig element in vsr_info atomic in persistent store.", 13, 0,
                    0, 254),
        "N", nullptr, backup, {});
    // The Vessra token uses hiddenstringflag; error() masks the value of a secret flag while it is
    // being applied.
    add(new hiddenstringflag(vsrauthtoken, "vsr-auth-token-key", "Authentication token for the Vessra server.", 13,
                             ""),
        "NAME", nullptr, none, {});
    // maxstreams accepts values above max_recommended_streams; check_maxstreams only warns about
    // them. The alias "parallel-pool" sets the same field.
    add(new intflag(maxstreams, "max-streams", "Maximum number of concurrent streams or channels.", 13, 1, 1, 128),
        "N", nullptr, backup | restore, {"parallel-pool"});
    add(new intflag(vsrmaxfiles, "vsr-max-files",
                    "Maximum number of files supported in a single backup to a Vessra system.", 13, 1000, 0, 0),
        "N", nullptr, backup, {});
    add(new boolflag(fipsenable, "fipsenable", "Enable/disable FIPS mode", 13, true), nullptr, nullptr, common, {});
    add(new stringflag(media_in, "media-in", "Read data from the media specified by this XML stream description.", 2,
                       ""),
        "NAME", nullptr, none, {});
    add(new stringflag(media_out, "media-out", "Write data to the media specified by this XML stream description.",
                       2, ""),
        "NAME", nullptr, none, {});
    add(new enumflag<replicate_dst_option>(destination_data, "destination-data",
                                           "Replication data destination storage space. (same, vsr, pnds).", 2,
                                           same_destination),
        "NAME", nullptr, none, {});
    // The CLIOPERATION environment variable and the alias "op" both set operation_type.
    add(new stringflag(operation_type, "operation",
                       "Specify the operation to perform. Values for TYPE are browse, backup, or restore.", 2, ""),
        "TYPE", "CLIOPERATION", common, {"op"});

    // The debug words keep what an earlier set or the command line gave them.
    for (int i = 0; i < 32; ++i) {
        // Each debug word takes the current debug::xflag[i] as its default, so building a second
        // set does not reset it. Example: i = 5 gives the option name "x05".
        debugflag* x = new debugflag(debug::xflag[i], ustring::sprintf("x%02d", i), "Internal Debug flag.", 30,
                                     debug::xflag[i]);
        x->units = ustring("N");
        // The debug words are entered with no environment name and no group.
        uflags_ext::enter(x, ustring());
    }

    // The registered default of restore-destination, restore_invalid, is replaced here by
    // restore_none, the value set_defaults also sets.
    restoreoption = restore_none;
    worktickethash = ustring();
    // sessionid is reset after registration, so the field ends at 0 whatever value it held before.
    sessionid = 0;
    // show_helplevel is set only after all options have been entered.
    show_helplevel = 9;
    plenoronly = false;
}

client_config_flags::~client_config_flags() = default;

void client_config_flags::check_maxstreams() const {
    // No warning is given when Out is null. Example: maxstreams 16 against the recommended 10
    // warns but keeps 16.
    if (maxstreams > max_recommended_streams && Out)
        Out->msg(output::SEV_WARN,
                 "<0000> You requested %d concurrent streams. The recommended maximum number of concurrent streams is "
                 "%d.",
                 maxstreams, max_recommended_streams);
}

// A non-negative flag passes through uncapped; only the min floor applies. Examples with numerator
// 100: flag -4 gives 25; with fracmax 20, it gives 20; with min 30, it gives 30, because the floor
// is applied after the cap.
int client_config_flags::fracflag(int flag, int numerator, int min, int fracmax) {
    int result = flag;
    if (flag < 0) {
        // -INT_MIN does not fit; any such divisor gives 0 anyway.
        result = flag == -2147483647 - 1 ? 0 : numerator / -flag;
        if (fracmax > 0 && result > fracmax) result = fracmax;
    }
    return result < min ? min : result;
}

template <>
const enumflag_base::dictionary& enumflag<client_config_flags::restore_options_type>::dict() {
    // The numbers equal the restore_options_type enumerators; restore_invalid has no word, so text
    // can never select it.
    static const dictionary d{{ustring("none"), 0}, {ustring("original"), 1}, {ustring("single"), 2},
                              {ustring("multiple"), 3}};
    return d;
}

template <>
const enumflag_base::dictionary& enumflag<client_config_flags::view_type>::dict() {
    // The words map onto view_raw through view_filelist in enumerator order; view_invalid, the
    // field's default, has no word.
    static const dictionary d{{ustring("raw"), 0}, {ustring("plugin"), 1}, {ustring("redirect"), 2},
                              {ustring("filelist"), 3}};
    return d;
}

template <>
const enumflag_base::dictionary& enumflag<client_config_flags::replicate_dst_option>::dict() {
    // By enumerator value, "pnds" selects vsr_to_dorn (1) and "vsr" selects dorn_to_vsr (2);
    // destination_invalid has no word.
    static const dictionary d{{ustring("same"), 0}, {ustring("pnds"), 1}, {ustring("vsr"), 2}};
    return d;
}
