// RMAN's quit and command files: their texts, the checks of the values
// they carry, and their creation.
#include "rman2/pnoracle_assist_cmdfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace rman_cmdfiles {

namespace {

const char channel_placeholder[] = "CHANNELNUMNER_PLACEHOLDER";
// The point-in-time date format that date_format falls back to when option date_format is empty
// and NLS_DATE_FORMAT is unset or empty; it holds no byte that kind::text refuses.
const char default_date_format[] = "MM DD YYYY HH24:MI:SS";
// The marker in info.pntar_log that channel_log replaces with a channel's number, so that each
// channel gets a log name of its own.
const int file_mode = 0600;

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// ---- value checks ----

enum class kind { sid, name, number, size, text, secret, free, point, date8 };

// Pairs a kind with the wording of its refusal; rule_of looks the wording up, while fits holds the
// test itself, so a changed test needs its wording changed here too.
struct kind_rule {
    kind k;
    const char* rule;  // what the refusal says of the value
};

// One row for each of the nine enumerators of kind.
const kind_rule kind_rules[] = {
    {kind::sid, "a SID of letters, digits, \"_\", \"$\" and \"#\" is expected"},
    {kind::name, "only letters, digits, \"_\", \"$\" and \"#\" may stand in it"},
    {kind::number, "a number (digits only) is expected"},
    {kind::size, "a size (digits, then K, M or G if any, blanks allowed before it) is expected"},
    {kind::text, "it may hold no quote, \";\" or line break"},
    {kind::secret, "it may hold no quote or line break"},
    {kind::free, "it may hold no line break"},
    {kind::point, "a restore point name of letters, digits and \"_\" is expected"},
    {kind::date8, "a date of 8 digits (YYYYMMDD) is expected"},
};

// A linear search of kind_rules; the empty result is reached only for a kind with no row.
const char* rule_of(kind k) {
    for (const kind_rule& r : kind_rules)
        if (r.k == k) return r.rule;
    return "";
}

// True for an empty string, so each kind that must not be empty tests that itself in fits. The
// cast to unsigned char keeps bytes above 127 from reaching the ctype predicates as negative ints,
// which they do not accept.
bool all_of(const std::string& v, int (*pred)(int)) {
    for (char c : v)
        if (pred(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// SID and user-name bytes; isalnum follows the current C locale.
int is_name_byte(int c) { return std::isalnum(c) || c == '_' || c == '$' || c == '#'; }
int is_point_byte(int c) { return std::isalnum(c) || c == '_'; }

bool holds_any(const std::string& v, const char* bytes) { return v.find_first_of(bytes) != std::string::npos; }

// True when `v` may go into an RMAN command text as a value of kind `k`; value_checks::run calls
// it for each value it has been given.
bool fits(kind k, const std::string& v) {
    switch (k) {
    case kind::sid:
        return !v.empty() && all_of(v, is_name_byte);
    case kind::name:
        // An empty name passes, unlike a SID: an empty oracle_username gives the "/" of OS
        // authentication in connect_string.
        return all_of(v, is_name_byte);
    case kind::number:
        return !v.empty() && all_of(v, isdigit);
    // Traced: "2 G" loses the "G", then its trailing blank, leaving "2", which passes; "G" alone
    // leaves "", which fails; "2GG" leaves "2G", which fails the digit test. Lower-case units pass
    // too.
    case kind::size: {
        // RMAN's own forms: "2048", "2G", "2 G".
        std::string digits = v;
        if (!digits.empty() && std::strchr("KMGkmg", digits.back()) != nullptr) {
            digits.pop_back();
            while (!digits.empty() && digits.back() == ' ') digits.pop_back();
        }
        return !digits.empty() && all_of(digits, isdigit);
    }
    case kind::text:
        // Refuses both quote kinds, ";", CR and LF, so the value can neither close the quoted
        // string it sits in nor end the command or the line.
        return !holds_any(v, "'\";\r\n");
    case kind::secret:
        // The same as kind::text except that ";" is allowed.
        return !holds_any(v, "'\"\r\n");
    case kind::free:
        return !holds_any(v, "\r\n");
    case kind::point:
        return !v.empty() && all_of(v, is_point_byte);
    case kind::date8:
        // Only length and digits are tested, so "99999999" passes.
        return v.size() == 8 && all_of(v, isdigit);
    }
    // Reached only when `k` holds a value outside the enumerators.
    return false;
}

// The values one file is about to carry, checked before anything is
// written.
class value_checks {
public:
    // `what` names the value in the refusal ("option backup_tag", "the
    // SID"); `code` is the job's result when it fails.
    void add(const char* what, kind k, const ustring& value, int code = 5) {
        // Entries are checked in the order they are added. `what` is kept as a bare pointer, so it
        // must outlive run; the callers pass literals or date_format's literal names.
        entries.push_back(entry{what, k, value, code});
    }
    // Only a value that is set is written, and so checked.
    void add_set(const char* what, kind k, const ustring& value) {
        // An empty value is never checked; callers use this where an empty option leads to nothing
        // being written.
        if (!value.isempty()) add(what, k, value);
    }
    // 0, or the code of the first value that fails, logged and in errtext.
    int run(ustring& errtext) const {
        // Stops at the first entry that fails, so the order of the add calls decides which code
        // the job gets: in write_restore_cmdfile1 a bad SID yields 162 even when a password is
        // refused as well.
        for (const entry& e : entries) {
            // The length comes from bytelength rather than from a scan for a NUL.
            if (fits(e.k, std::string(e.value.tostr(), static_cast<size_t>(e.value.bytelength())))) continue;
            // Names the option and the rule that was broken, never the value, which may be a
            // password.
            errtext = ustring::sprintf("The value of %s cannot go into an RMAN command: %s", e.what, rule_of(e.k));
            Out->msg(output::SEV_ERR, "%s", errtext.tostr());
            return e.code;
        }
        return 0;
    }

private:
    // One value waiting to be checked, with the job's result code for its failure.
    struct entry {
        const char* what;
        kind k;
        ustring value;
        int code;
    };
    std::vector<entry> entries;
};

// The connection values; the catalog's only when it is connected.
void check_connections(value_checks& checks, const pnoracle_config_flags& flags, bool catalog) {
    // Added even when empty: an empty name or secret passes.
    checks.add("option oracle_username", kind::name, flags.oracle_username);
    checks.add("option oracle_password", kind::secret, flags.oracle_password);
    // The catalog values are checked only when the file connects to the catalog; phase 2 passes
    // false here.
    if (!catalog) return;
    checks.add("option rcat_username", kind::name, flags.rcat_username);
    checks.add("option rcat_password", kind::secret, flags.rcat_password);
    checks.add("option rcat_server", kind::text, flags.rcat_server);
}

// The values of every channel's allocate and send commands.
void check_channels(value_checks& checks, const pnoracle_config_flags& flags, const pnoracle_info& info) {
    // Each of these is written into every channel's allocate or send command. pntar_log is checked
    // before channel_log's replacement, which brings in only digits.
    checks.add("option mml_dir", kind::text, flags.mml_dir);
    checks.add("option media_management_library", kind::text, info.media_management_library);
    checks.add("option channel_format", kind::text, flags.channel_format);
    // Checked only when set, because trace_clause writes the fixed level 2 when the option is
    // empty.
    checks.add_set("option sbtio_trace_level", kind::number, flags.sbtio_trace_level);
    checks.add("option sysdir", kind::text, info.sysdir);
    checks.add("option bindir", kind::text, info.bindir);
    checks.add("option vardir", kind::text, info.vardir);
    checks.add("the channel log name", kind::text, info.pntar_log);
}

// The format of a point-in-time date, and the name it goes under in a
// refusal.
ustring date_format(const pnoracle_config_flags& flags, const char** what) {
    // `what` names the source the format came from: the option, or NLS_DATE_FORMAT once the option
    // is empty, so the refusal points at the right place.
    if (what != nullptr) *what = "option date_format";
    if (!flags.date_format.isempty()) return flags.date_format;
    const char* env = getenv("NLS_DATE_FORMAT");
    if (what != nullptr) *what = "NLS_DATE_FORMAT";
    // A set but empty variable counts as unset and falls through to the default.
    if (env != nullptr && *env != '\0') return ustring(env);
    return ustring(default_date_format);
}

// ---- texts ----

ustring library_path(const pnoracle_config_flags& flags, const pnoracle_info& info) {
    // Joins mml_dir and the library name with ustring's operator/ and passes the result through
    // get_short_path; the outcome becomes SBT_LIBRARY in every allocate line.
    return pnoracle_util::get_short_path(flags.mml_dir / info.media_management_library);
}

ustring channel_log(const pnoracle_info& info, int channel) {
    // For example, channel 3 puts "3" where the marker stands in the log name.
    return info.pntar_log.replace(ustring(channel_placeholder), ustring::sprintf("%d", channel));
}

ustring trace_clause(const pnoracle_config_flags& flags) {
    // The user's sbtio_trace_level, checked as a number by check_channels, or level 2 when none is
    // set.
    if (!flags.sbtio_trace_level.isempty()) return ustring::sprintf(" trace %s;\n", flags.sbtio_trace_level.tostr());
    return ustring::sprintf(" trace %d;\n", 2);
}

// What closes a send command: the library's socket time-out when it is not
// the default minute.
ustring send_end(const pnoracle_config_flags& flags) {
    // Closes the single-quoted argument list of a send command. A libobk_timeout of 1 adds
    // nothing; 5 adds ` "--libobk_timeout=5"` before the closing `';`.
    if (flags.libobk_timeout == 1) return ustring("';\n");
    return ustring::sprintf(" \"--libobk_timeout=%d\"';\n", flags.libobk_timeout);
}

// For SID ORCL this gives 'CONTROLFILE.ORCL.%F'. "%F" is passed as an argument, so sprintf copies
// it untouched instead of reading it as a conversion.
ustring autobackup_format(const ustring& sid) {
    return ustring::sprintf("set controlfile autobackup format for device type sbt to '%s%c%s%c%s';\n", "CONTROLFILE",
                            '.', sid.tostr(), '.', "%F");
}

// Writes `channels` allocate and send pairs, named c0, c1 and so on; a count of 0 gives an empty
// text. Each channel's cache prefix is the SID plus "_c" plus its number.
ustring backup_channels(const pnoracle_config_flags& flags, const pnoracle_info& info, int channels, int sbt_port) {
    const ustring lib = library_path(flags, info);
    const char* tls = info.ctlusessl ? "true" : "false";
    // A pointer into info.target_server, valid while `info` is.
    const char* sid = info.target_server.tostr();
    ustring text;
    for (int i = 0; i < channels; ++i) {
        text += ustring::sprintf("allocate channel c%d type sbt PARMS=\"SBT_LIBRARY=%s\" format '%s' ", i, lib.tostr(),
                                 flags.channel_format.tostr());
        // Both options are optional; when set they have already been checked as a number and as a
        // size.
        if (!flags.channel_maxopenfiles.isempty())
            text += ustring::sprintf("maxopenfiles = %s ", flags.channel_maxopenfiles.tostr());
        if (!flags.channel_maxpiecesize.isempty())
            text += ustring::sprintf("maxpiecesize = %s ", flags.channel_maxpiecesize.tostr());
        text += trace_clause(flags);
        // Every argument is double-quoted inside the single-quoted list that send_end closes. The
        // checks refuse quotes in these values, so no value can end the list early.
        text += ustring::sprintf(
            "send  channel 'c%d' '\"--libport=%d\" \"--force-expires\" \"--ctlusessl=%s\" "
            "\"--cacheprefix=%s_c%d\" \"--sysdir=%s\" \"--bindir=%s\" \"--vardir=%s\" "
            "\"--logfile=%s\" \"--ctlcallport=%d\"",
            i, sbt_port, tls, sid, i, info.sysdir.tostr(), info.bindir.tostr(), info.vardir.tostr(),
            channel_log(info, i).tostr(), info.ctlcallport);
        text += send_end(flags);
    }
    return text;
}

// A restore's channels; phase 1 writes "send" with two blanks after it,
// phase 2 with one.
ustring restore_channels(const pnoracle_config_flags& flags, const pnoracle_info& info, const restore_values& v,
                         bool phase2) {
    // Unlike backup_channels, this writes no maxopenfiles, maxpiecesize or --force-expires, and
    // takes the SID and the port from `v`.
    const ustring lib = library_path(flags, info);
    const char* tls = info.ctlusessl ? "true" : "false";
    const char* send = phase2 ? "send channel" : "send  channel";
    ustring text;
    for (int i = 0; i < v.channels; ++i) {
        // The line ends without a blank after the format; trace_clause starts with one.
        text += ustring::sprintf("allocate channel c%d type sbt PARMS=\"SBT_LIBRARY=%s\" format '%s'", i, lib.tostr(),
                                 flags.channel_format.tostr());
        text += trace_clause(flags);
        text += ustring::sprintf(
            "%s 'c%d' '\"--libport=%d\" \"--ctlusessl=%s\" \"--cacheprefix=%s_c%d\" "
            "\"--sysdir=%s\" \"--bindir=%s\" \"--vardir=%s\" \"--logfile=%s\" "
            "\"--ctlcallport=%d\"",
            send, i, v.port_number, tls, v.orasid.tostr(), i, info.sysdir.tostr(), info.bindir.tostr(),
            info.vardir.tostr(), channel_log(info, i).tostr(), info.ctlcallport);
        text += send_end(flags);
    }
    return text;
}

ustring target_line(const pnoracle_config_flags& flags) {
    // The connect string goes inside single quotes; connect_string puts the password in double
    // quotes inside them.
    return ustring::sprintf("connect target '%s';", connect_string(flags).tostr());
}

ustring catalog_line(const pnoracle_config_flags& flags) {
    return ustring::sprintf("connect catalog '%s';", recovery_connect_string(flags).tostr());
}

// The flashback command of pit_mode, with the pit_value check its clause
// needs; false with the mode's error logged when there is none.
struct flashback_mode {
    // The pit_mode value the row serves.
    int mode;
    const char* clause;
    // False for modes 2, 3 and 8, whose values flashback_line adds in its own switch, and for mode
    // 7, which carries none.
    bool appends_value;  // " " + pit_value follows the clause
    // The kind that pit_value is checked against; the row of mode 7 is never used for a check.
    kind value_kind;
};

// Mode values are unique, so the lookup in flashback_line matches at most one row.
const flashback_mode flashback_modes[] = {
    {1, "TO SCN", true, kind::number},
    {2, "TO SEQUENCE ", false, kind::number},
    {3, "TO TIME = ", false, kind::text},
    {4, "TO RESTORE POINT", true, kind::point},
    {5, "TO BEFORE SCN", true, kind::number},
    {6, "TO BEFORE SEQUENCE", true, kind::number},
    {7, "TO BEFORE RESETLOGS", false, kind::free},  // carries no value
    {8, "TO BEFORE TIME = ", false, kind::text},
};

// Builds "flashback database <clause>;\n" into `line` and adds the checks of what it wrote to
// `checks`; the caller runs them. On a mode with no row it sets errtext and returns false.
bool flashback_line(const pnoracle_config_flags& flags, value_checks& checks, ustring& line, ustring& errtext) {
    const flashback_mode* found = nullptr;
    // The loop has no break; with unique modes the last match is the only one.
    for (const flashback_mode& m : flashback_modes)
        if (m.mode == flags.pit_mode) found = &m;
    if (found == nullptr) {
        errtext =
            ustring(flags.pit_mode == 0 ? "invalid flashback mode received." : "invalid flashback mode received..");
        Out->msg(output::SEV_ERR, "%s", errtext.tostr());
        return false;
    }
    ustring clause(found->clause);
    switch (found->mode) {
    case 2:
        // For example, pit_value 42 and thread_number 1 give "TO SEQUENCE 42 THREAD 1".
        clause += flags.pit_value + ustring::sprintf(" THREAD %d", flags.thread_number);
        break;
    case 3:
    case 8: {
        const char* what = nullptr;
        // The format goes into the text through get_to_date_string, so it is checked here under
        // the name date_format reports. pit_value is checked as text at the common step below.
        const ustring format = date_format(flags, &what);
        checks.add(what, kind::text, format);
        clause += get_to_date_string(flags, flags.pit_value);
        break;
    }
    default:
        // For example, mode 1 with pit_value 1234 gives "TO SCN 1234".
        if (found->appends_value) clause += ustring(" ") + flags.pit_value;
        break;
    }
    // Mode 7 writes no value, so no check is added for it.
    if (found->mode != 7) checks.add("option pit_value", found->value_kind, flags.pit_value);
    line = ustring("flashback database ") + clause + ";\n";
    return true;
}

// The point-in-time line of a database restore; empty when there is none.
ustring until_line(const pnoracle_config_flags& flags, const restore_values& v, value_checks& checks) {
    // Each case adds the check of what it writes; the caller runs the checks before writing
    // anything.
    const ustring& value = flags.pit_value;
    switch (flags.pit_mode) {
    case 1:
        checks.add("option pit_value", kind::number, value);
        return ustring::sprintf("set until scn %s;\n", value.tostr());
    case 3: {
        const char* what = nullptr;
        const ustring format = date_format(flags, &what);
        checks.add("option pit_value", kind::text, value);
        checks.add(what, kind::text, format);
        // The time and the format sit inside a single-quoted TO_DATE within double quotes; both
        // are checked as text, which refuses both quote kinds.
        return ustring::sprintf("set until time \"TO_DATE ('%s','%s') \" ;\n", value.tostr(), format.tostr());
    }
    case 2:
        checks.add("option pit_value", kind::number, value);
        return ustring::sprintf("set until SEQUENCE %s thread %d;\n", value.tostr(), flags.thread_number);
    case 4:
        checks.add("option pit_value", kind::point, value);
        return ustring::sprintf("set until restore point %s;\n", value.tostr());
    // Modes other than 1 to 4, including 5 to 8, fall through to the SCN lines below.
    default:
        break;
    }
    // A recovery SCN the user names wins over the one the listing shows.
    if (flags.pit_mode == 0 && !flags.until_scn.isempty()) {
        checks.add("option until_scn", kind::number, flags.until_scn);
        return ustring::sprintf("set until scn %s;\n", flags.until_scn.tostr());
    }
    // No SCN at all gives no until line, so the recovery runs without a limit.
    if (v.read_scn.isempty()) return ustring();
    checks.add("the SCN read from the RMAN log", kind::number, v.read_scn);
    return ustring::sprintf("set until scn %s;\n", v.read_scn.tostr());
}

// ---- files ----

// Writes one command file: the credential part (when `target` is set),
// then `body`. Nothing is left of the files on a failure.
int write_file(const pnoracle_config_flags& flags, const ustring& path, const ustring& credfile, const ustring& target,
               const ustring& catalog, const ustring& body, const char* open_failure, const char* open_errtext,
               ustring& errtext) {
    // Takes the place of a file of the same name; on every failure path `path` is unlinked. An
    // empty `target` leaves out the credential part, as the quit file does.
    ustring why;
    const int fd = create_run_file(flags, path, file_mode, why);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "w");
    if (file == nullptr) {
        // fdopen did not take the descriptor, so it is closed here before the unlink.
        if (fd >= 0) {
            close(fd);
            unlink(path.tostr());
        }
        Out->msg(output::SEV_ERR, "%s", open_failure);
        errtext = ustring(open_errtext);
        return 5;
    }
    // The credential part comes before the body. On failure the file is closed and removed; this
    // path sets errtext but logs nothing.
    if (!target.isempty() && pnoracle_util::write_credentials(file, credfile, target, catalog) != 0) {
        fclose(file);
        unlink(path.tostr());
        errtext = ustring::sprintf("Could not open Oracle credential file \"%s\"", credfile.tostr());
        return 5;
    }
    // A short write counts as a failure just as an error does.
    bool ok =
        fwrite(body.tostr(), 1, static_cast<size_t>(body.bytelength()), file) == static_cast<size_t>(body.bytelength());
    // The flush result is combined after the write, so that any failed step fails the whole; errno
    // is saved before fclose can change it.
    ok = fflush(file) == 0 && ok;
    const int err = errno;
    // fclose runs even after a failure, so the stream is always released.
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        unlink(path.tostr());
        // The credential file is removed too when a credential part was asked for.
        if (!target.isempty()) unlink(credfile.tostr());
        errtext = ustring::sprintf("Could not write \"%s\" (errno=%d)", path.tostr(), err);
        Out->msg(output::SEV_ERR, "%s", errtext.tostr());
        return 5;
    }
    return 0;
}

}  // namespace

// ---- texts ----

ustring connect_string(const pnoracle_config_flags& flags) {
    // Examples: no user and no password give "/"; user scott with password x gives `scott/"x"`,
    // followed by " as sysbackup" when sysbackup_privilege is set.
    ustring text = flags.oracle_username + "/";
    if (!flags.oracle_password.isempty()) text += ustring("\"") + flags.oracle_password + "\"";
    if (flags.sysbackup_privilege) text += " as sysbackup";
    return text;
}

ustring recovery_connect_string(const pnoracle_config_flags& flags) {
    // Example: rcat with password y on server cat gives `rcat/"y"@cat`.
    ustring text = flags.rcat_username + "/";
    if (!flags.rcat_password.isempty()) text += ustring("\"") + flags.rcat_password + "\"";
    if (!flags.rcat_server.isempty()) text += ustring("@") + flags.rcat_server;
    return text;
}

ustring db_str(const pnoracle_config_flags& flags) {
    // Without backup_archive_log the deletion options are ignored and the object is just
    // "database".
    if (!flags.backup_archive_log) return ustring("database");
    ustring text(flags.backup_database ? "database plus archivelog" : "archivelog all");
    // delete_all_archive_logs wins over delete_archive_log when both are set.
    if (flags.delete_all_archive_logs)
        text += " delete all input";
    else if (flags.delete_archive_log)
        text += " delete input";
    return text;
}

ustring inc_str(const pnoracle_config_flags& flags) {
    // Always at least one blank, so the caller's format keeps its words apart.
    ustring text(" ");
    if (!flags.backup_database) return text;
    // backup_incr 1 gives "  incremental level = 0 "; a value other than 1 or 2 adds no level,
    // which leaves a full backup.
    if (flags.backup_incr == 1)
        text += " incremental level = 0 ";
    else if (flags.backup_incr == 2)
        text += flags.backup_incr_cum_l1 ? " incremental level = 1 cumulative " : " incremental level = 1 ";
    return text;
}

// Each set option ends in a blank so the next can follow; the values were checked by
// write_backup_cmdfile beforehand.
ustring db_backupCommand(const pnoracle_config_flags& flags) {
    ustring text("backup ");
    if (!flags.backup_filesperset.isempty())
        text += ustring::sprintf("filesperset = %s ", flags.backup_filesperset.tostr());
    if (!flags.backup_maxsetsize.isempty())
        text += ustring::sprintf("maxsetsize = %s ", flags.backup_maxsetsize.tostr());
    if (!flags.backup_section_size.isempty())
        text += ustring::sprintf("section size = %s ", flags.backup_section_size.tostr());
    if (!flags.backup_tag.isempty()) text += ustring::sprintf("tag = '%s' ", flags.backup_tag.tostr());
    if (flags.backup_skip_inaccessible) text += "skip inaccessible ";
    if (flags.backup_skip_offline) text += "skip offline ";
    if (flags.backup_skip_readonly) text += "skip readonly ";
    return text;
}

ustring get_to_date_string(const pnoracle_config_flags& flags, const ustring& time) {
    // Does no checking itself; flashback_line and until_line add the checks of the time and the
    // format they write.
    return ustring("\"TO_DATE('") + time + "','" + date_format(flags, nullptr) + "')\"";
}

void log_connections(const pnoracle_config_flags& flags) {
    if (!flags.oracle_username.isempty())
        Out->msg(output::SEV_INFO, "RMAN is connecting to the Oracle DB as the DB user '%s'",
                 flags.oracle_username.tostr());
    else
        Out->msg(output::SEV_INFO, "RMAN is connecting to the Oracle DB using OS authentication.");
    if (flags.sysbackup_privilege) Out->msg(output::SEV_INFO, "RMAN is connecting to the Oracle DB as sysbackup.");
    // Catalog lines only with use_recovery_catalog, matching the catalog_line that the files get.
    if (!flags.use_recovery_catalog) return;
    if (!flags.rcat_username.isempty())
        Out->msg(output::SEV_INFO, "RMAN is connecting to the RMAN catalog as the DB user '%s'",
                 flags.rcat_username.tostr());
    else
        Out->msg(output::SEV_INFO, "RMAN is connecting to the RMAN catalog using OS authentication.");
}

// ---- files ----

int create_run_file(const pnoracle_config_flags& flags, const ustring& path, mode_t mode, ustring& errtext) {
    // An earlier file of the name (or a link put in its place) goes; the
    // exclusive create then makes sure the file is a new one of ours.
    unlink(path.tostr());
    // O_EXCL fails if a file appeared after the unlink, O_NOFOLLOW refuses a symbolic link as the
    // last component, and O_CLOEXEC keeps the descriptor out of any program started later.
    const int fd = open(path.tostr(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        // errno is read while the arguments are evaluated, before sprintf runs, so it is still the
        // open's.
        errtext = ustring::sprintf("Could not create \"%s\" (errno=%d)", path.tostr(), errno);
        Out->msg(output::SEV_ERR, "%s", errtext.tostr());
        return -1;
    }
    // The mode is set again: the umask may have taken bits from it.
    if (!pnoracle_util::give_file(fd, path, pnoracle_util::runas_user(flags.storageapp_username), mode)) {
        // On failure the descriptor is closed and the new file removed, so the caller gets -1 and
        // no file; this path does not log.
        close(fd);
        unlink(path.tostr());
        errtext = ustring::sprintf("Could not give \"%s\" to the RMAN OS user", path.tostr());
        return -1;
    }
    return fd;
}

int write_quit_file(const pnoracle_config_flags& flags, const ustring& path, ustring& errtext) {
    // The same message serves as both the log line and errtext.
    return write_file(flags, path, ustring(), ustring(), ustring(), ustring("quit"),
                      "failed to open rman quit command file", "failed to open rman quit command file", errtext);
}

int write_backup_cmdfile(const pnoracle_config_flags& flags, const pnoracle_info& info, int sbt_port,
                         const ustring& path, ustring& errtext) {
    log_connections(flags);
    // Extra debug lines of the backup options, shown only when tracing() is on.
    if (tracing()) {
        debug::msg("channel_maxopenfiles = %s", flags.channel_maxopenfiles.tostr());
        debug::msg("channel_maxpiecesize = %s", flags.channel_maxpiecesize.tostr());
        debug::msg("backup_filesperset = %s", flags.backup_filesperset.tostr());
        debug::msg("backup_section_size = %s", flags.backup_section_size.tostr());
        debug::msg("backup_maxsetsize = %s", flags.backup_maxsetsize.tostr());
        debug::msg("channel_format = %s", flags.channel_format.tostr());
        debug::msg("backup_tag = %s", flags.backup_tag.tostr());
        debug::msg("backup_skip_inaccessible = %d", flags.backup_skip_inaccessible ? 1 : 0);
        debug::msg("backup_skip_offline = %d", flags.backup_skip_offline ? 1 : 0);
        debug::msg("backup_skip_readonly = %d", flags.backup_skip_readonly ? 1 : 0);
    }
    value_checks checks;
    // The SID is checked first, so a bad SID is the refusal reported ahead of any option.
    checks.add("the SID", kind::sid, info.target_server);
    check_connections(checks, flags, flags.use_recovery_catalog);
    check_channels(checks, flags, info);
    checks.add_set("option channel_maxopenfiles", kind::number, flags.channel_maxopenfiles);
    checks.add_set("option channel_maxpiecesize", kind::size, flags.channel_maxpiecesize);
    checks.add_set("option backup_filesperset", kind::number, flags.backup_filesperset);
    checks.add_set("option backup_maxsetsize", kind::size, flags.backup_maxsetsize);
    checks.add_set("option backup_section_size", kind::size, flags.backup_section_size);
    checks.add_set("option backup_tag", kind::text, flags.backup_tag);
    // All values are checked before any text is built or any file is created, so a refusal leaves
    // nothing on disk.
    const int refused = checks.run(errtext);
    if (refused != 0) return refused;

    ustring body("run {\n");
    body += "configure controlfile autobackup on;\n";
    body += autobackup_format(info.target_server);
    body += backup_channels(flags, info, flags.no_of_channels, sbt_port);
    // Blanks pile up: with no options and a full database backup, this gives "backup
    // database;".
    body +=
        ustring::sprintf("%s %s %s;\n", db_backupCommand(flags).tostr(), inc_str(flags).tostr(), db_str(flags).tostr());
    body += "}\n";
    const ustring catalog = flags.use_recovery_catalog ? catalog_line(flags) : ustring();
    return write_file(flags, path, info.rman_cred1, target_line(flags), catalog, body,
                      "failed to open rman command file", "failed to open rman command file", errtext);
}

int write_restore_cmdfile1(const pnoracle_config_flags& flags, const pnoracle_info& info, const restore_values& values,
                           const ustring& path, ustring& errtext) {
    log_connections(flags);
    // The four forms exclude one another: recover_corrupted_blocks chooses repair or check by
    // recover_corrupted_blocks_validate, and flashback applies only without it.
    const bool repair = flags.recover_corrupted_blocks && !flags.recover_corrupted_blocks_validate;
    const bool check = flags.recover_corrupted_blocks && flags.recover_corrupted_blocks_validate;
    const bool flashback = !flags.recover_corrupted_blocks && flags.bFlashbackDB;
    const bool plain = !repair && !check && !flashback;

    value_checks checks;
    // The SID, database id and date come from the piece's name.
    checks.add("the SID", kind::sid, values.orasid, 162);
    if (plain) {
        // Only the plain form writes the database id and the date, so only it checks them.
        checks.add("the database id of the control-file piece", kind::number, values.dbid, 162);
        checks.add("the date of the control-file piece", kind::date8, values.restore_date, 162);
    }
    check_connections(checks, flags, flags.use_recovery_catalog);
    check_channels(checks, flags, info);

    ustring head, body("run {\n");
    if (plain) {
        // The head goes before "run {", so set dbid and the autobackup format come outside the run
        // block.
        head = ustring::sprintf("set dbid=%s;\n", values.dbid.tostr()) + autobackup_format(values.orasid);
    }
    body += restore_channels(flags, info, values, false);
    if (repair) {
        body += "recover corruption list;\n}\n";
    } else if (check) {
        body +=
            flags.run_validate_logical ? "backup validate check logical database;\n" : "backup validate database;\n";
        body += "}\n";
    } else if (flashback) {
        ustring line;
        // flashback_line has set errtext already; no checks have run and no file exists yet.
        if (!flashback_line(flags, checks, line, errtext)) return 5;
        body += line + "}\n";
        // The open comes after the closing brace, outside the run block.
        if (flags.database_open_resetlogs) body += "alter database open resetlogs;\n";
    } else {
        // The date format is fixed to YYYYMMDD here, matching the 8-digit check of restore_date.
        body += ustring::sprintf(
            "restore controlfile from autobackup MAXSEQ=%d until time = "
            "\"TO_DATE('%s','YYYYMMDD')\";\n",
            values.oracle_sequence_number, values.restore_date.tostr());
        // The mount and the closing brace come before "list backup", which runs outside the block.
        body += "startup mount;\n}\nlist backup;\n";
    }
    // The checks run only now, because flashback_line adds its checks while the body is being
    // built; nothing has been written yet.
    const int refused = checks.run(errtext);
    if (refused != 0) return refused;

    ustring catalog;
    if (flags.use_recovery_catalog) {
        if (tracing()) debug::msg("pnoracle_assist::assist_restore - using recovery catalog");
        catalog = catalog_line(flags);
    }
    return write_file(flags, path, info.rman_cred1, target_line(flags), catalog, head + body,
                      "failed to open rman command file", "failed to open rman command file", errtext);
}

int write_restore_cmdfile2(const pnoracle_config_flags& flags, const pnoracle_info& info, const restore_values& values,
                           const ustring& path, ustring& errtext) {
    value_checks checks;
    checks.add("the SID", kind::sid, values.orasid, 162);
    // Phase 2 never connects to the catalog, so the catalog's values are not checked for it.
    check_connections(checks, flags, false);
    check_channels(checks, flags, info);

    ustring head, body("run {\n");
    body += restore_channels(flags, info, values, true);
    // The repair form has no head and no point in time.
    if (flags.recover_corrupted_blocks) {
        body += "recover corruption list;\n}\n";
    } else {
        // The incarnation reset goes before "run {", outside the block.
        if (flags.incarnation > 0) head = ustring::sprintf("reset database to incarnation %d;\n", flags.incarnation);
        if (flags.debuginfo) {
            Out->msg(output::SEV_INFO, "runflags.until_scn = %s", flags.until_scn.tostr());
            Out->msg(output::SEV_INFO, "          read_scn = %s", values.read_scn.tostr());
        }
        // until_line adds the pit_value or SCN checks to `checks` as it writes the line.
        body += until_line(flags, values, checks);
        ustring restore("restore database");
        // restore_option and recover_option are appended as they stand; kind::free lets them hold
        // quotes and ";" but no line break.
        if (!flags.restore_option.isempty()) restore += ustring(" ") + flags.restore_option;
        body += ustring::sprintf("%s;\n", restore.tostr());
        ustring recover("recover database");
        if (!flags.until_tag.isempty()) recover += ustring(" from tag ") + flags.until_tag;
        if (!flags.recover_option.isempty()) recover += ustring(" ") + flags.recover_option;
        body += ustring::sprintf("%s;\n", recover.tostr());
        body += "}\n";
        if (flags.database_open_resetlogs) body += "alter database open resetlogs;\n";
        // Added after the text is built; the order of adding decides only which refusal comes
        // first, since run precedes the write.
        checks.add_set("option restore_option", kind::free, flags.restore_option);
        checks.add_set("option until_tag", kind::text, flags.until_tag);
        checks.add_set("option recover_option", kind::free, flags.recover_option);
    }
    const int refused = checks.run(errtext);
    if (refused != 0) return refused;
    // rman_cred2 with no catalog line, and failure messages of its own for a file that cannot be
    // opened.
    return write_file(flags, path, info.rman_cred2, target_line(flags), ustring(), head + body,
                      "Unable to create command / controlfile for controlfile restore",
                      "Unable to create command / controlfile", errtext);
}

}  // namespace rman_cmdfiles
