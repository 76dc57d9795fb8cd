// Installation discovery: oratab, the home's owner, the version, the RAC
// instance, the SBT library and the SID of a restore target.
#include <pwd.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/netsys.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

// Home that get_orahome_path returns when it ends up with an empty home, for example when the SID
// is empty and oratab gives no entry, or when the matching entry's home field is empty.
const char default_orahome[] = "/oracle/OraHome1";

// Both conversions go by byte length rather than by a terminating zero, so a zero byte inside the
// text survives into the std::string and first_refused can still see and refuse it.
ustring us(const std::string& s) { return ustring(s.c_str(), static_cast<int>(s.size())); }
std::string ss(const ustring& s) { return std::string(s.tostr(), static_cast<size_t>(s.bytelength())); }

// The lines of a text split at line feeds; with `keep_empty` false empty
// lines are dropped.
std::vector<std::string> lines_of(const ustring& text, bool keep_empty) {
    std::vector<std::string> lines;
    const std::string all = ss(text);
    size_t at = 0;
    // The test uses <= so that the piece after the last line feed is still taken. With keep_empty
    // true, "a\n\nb" gives "a", "", "b", "a\n" gives "a", "", and an empty text gives one empty
    // line. With keep_empty false these give "a", "b", then "a", then nothing.
    while (at <= all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (keep_empty || !line.empty()) lines.push_back(line);
        // Leaves before `at` would move past the end of the text; this is also how the loop ends.
        if (end == all.size()) break;
        at = end + 1;
    }
    return lines;
}

// Compares byte by byte with no trimming, so "VERSION " with a trailing blank does not equal
// "VERSION".
bool same_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The first byte of `text` that `ok` refuses (a NUL byte too), or -1 when
// there is none.
template <class Pred>
int first_refused(const std::string& text, Pred ok) {
    // The byte is returned as an unsigned value from 0 to 255, so a refused zero byte returns 0.
    // Callers therefore test for < 0 rather than for a false value.
    for (char c : text)
        if (!ok(static_cast<unsigned char>(c))) return static_cast<unsigned char>(c);
    return -1;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A text that may stand inside the double quotes of a connect command.
bool quotable_password(const ustring& text) {
    // Refuses only the double quote, carriage return and line feed, the characters that could
    // close the quoted password or end the connect line. An empty text passes, so emptiness has to
    // be checked separately, as get_oracle_version_by_select does first.
    return first_refused(ss(text), [](unsigned char c) { return c != '"' && c != '\r' && c != '\n'; }) < 0;
}

}  // namespace

const char pnoracle_util::oratab_path[] = "/etc/oratab";

// ---- oratab ----

bool pnoracle_util::oratab_sid_text(const ustring& text) {
    // Accepts letters, digits, '_', '$' and '#' only, so any blank, colon, slash or quote fails.
    // An empty text passes.
    return first_refused(ss(text), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c == '#'; }) <
           0;
}

bool pnoracle_util::parse_oratab(FILE* oratab, ustring& home, ustring& sid) {
    const ustring line = ustring::getline(oratab, true);
    Out->msg(output::SEV_DEBUG, "pnoracle_util::parse_oratab: oratab line: %s", line.tostr());
    const std::string text = ss(line);
    int colons = 0;
    size_t first = std::string::npos, second = std::string::npos;
    // Colons are counted only up to the first '#', so a trailing comment does not add fields. In
    // "orcl:/u01/db:N # note" there are 2 colons, with first = 4 and second = 12.
    for (size_t i = 0; i < text.size() && text[i] != '#'; ++i) {
        if (text[i] != ':') continue;
        ++colons;
        if (colons == 1) first = i;
        if (colons == 2) second = i;
    }
    // Blank lines and comment-only lines have no colon and are refused here, as is any line with 4
    // or more fields. With 3 colons, the third colon and what follows it are ignored.
    if (colons != 2 && colons != 3) return false;
    // The SID is everything before the first colon, untrimmed, so " orcl:..." fails the character
    // check because of its leading blank.
    sid = us(text.substr(0, first));
    if (!oratab_sid_text(sid)) {
        Out->msg(output::SEV_DEBUG, "Skipping oratab entry: %s", sid.tostr());
        // Only the SID is cleared; `home` is left as the caller passed it.
        sid = ustring("");
        return false;
    }
    // The home lies between the first two colons. For "orcl:/u01/db:N" this gives SID "orcl" and
    // home "/u01/db".
    home = us(text.substr(first + 1, second - first - 1));
    return true;
}

namespace {

// Calls `entry(home, sid)` for each entry of an open oratab until it
// answers false.
template <class Fn>
void each_entry(FILE* oratab, Fn entry) {
    // A refused line does not end the walk; only end of file or a read error does. Each call of
    // parse_oratab consumes one line.
    for (;;) {
        ustring home, sid;
        if (pnoracle_util::parse_oratab(oratab, home, sid)) {
            if (!entry(home, sid)) return;
        } else if (feof(oratab) || ferror(oratab)) {
            return;
        }
    }
}

}  // namespace

// Appends rather than replaces. The two lists stay paired by index in oratab order, and both stay
// unchanged when the file cannot be opened.
void pnoracle_util::get_oradata(stringlist& homes, stringlist& sids) {
    FILE* oratab = fopen(oratab_path, "r");
    if (oratab == nullptr) {
        Out->msg(output::SEV_ERR, "Couldn't open %s %d", oratab_path, errno);
        return;
    }
    each_entry(oratab, [&](const ustring& home, const ustring& sid) {
        homes.push_back(home);
        sids.push_back(sid);
        Out->msg(output::SEV_INFO, "Adding pair [ORA_HOME, ORA_SID],[%s,%s]", home.tostr(), sid.tostr());
        // Always true, so every accepted entry is collected.
        return true;
    });
    fclose(oratab);
}

// With an empty SID, the first accepted entry's home is taken. With a matching SID, that entry's
// home is taken and also stored in runflags.orahome. Otherwise the RAC query below may still match
// by instance name. The home found also drives the lookup of the OS user when storageapp_username
// holds "<default>".
ustring pnoracle_util::get_orahome_path(ustring sid) {
    Out->msg(output::SEV_INFO, "pnoracle_util::get_orahome_path(par_ora_sid=%s) Entering", sid.tostr());
    ustring result;
    bool matched = false;
    ustring candidate;
    FILE* oratab = fopen(oratab_path, "r");
    if (oratab == nullptr) {
        Out->msg(output::SEV_ERR, "Couldn't open %s %d", oratab_path, errno);
    } else {
        each_entry(oratab, [&](const ustring& home, const ustring& entry_sid) {
            Out->msg(output::SEV_INFO, "parse_oratab: (SID): %s, ORACLE_HOME: %s", entry_sid.tostr(), home.tostr());
            // Set for every entry visited, so on a match it holds that entry's home. For a
            // nonempty SID without a match it is replaced further down.
            candidate = home;
            if (sid.isempty()) {
                matched = true;
                return false;
            }
            if (entry_sid == sid) {
                Out->msg(output::SEV_INFO, "Found Service Name (SID): %s ORACLE_HOME: %s", entry_sid.tostr(),
                         home.tostr());
                runflags.orahome = home;
                matched = true;
                return false;
            }
            // An ad-hoc request on a RAC node names an instance: ask each
            // home's database for its instance and unique name.
            if (!runflags.taskid.isempty() && runflags.rac_cluster) {
                // Set before each query and left at the last home tried, even when no entry
                // matches.
                runflags.orahome = home;
                ustring instance;
                if (!get_instance_name(instance)) {
                    Out->msg(output::SEV_DEBUG, "Cannot get instance name.");
                    return true;
                }
                Out->msg(output::SEV_DEBUG, "The database instance name is %s.", instance.tostr());
                // Two tests must pass: the instance name reported must equal the requested SID,
                // and then the oratab SID must equal the database unique name. For example, a
                // request for "orcl1" matches the line "orcl:/u01/db:N" when that home reports
                // instance "orcl1" and unique name "orcl".
                if (!(instance == sid)) return true;
                ustring unique;
                if (!get_database_unique_name(unique)) {
                    Out->msg(output::SEV_DEBUG, "Cannot get database unique name.");
                    return true;
                }
                Out->msg(output::SEV_INFO, "The database unique name is %s.", unique.tostr());
                if (entry_sid == unique) {
                    Out->msg(output::SEV_INFO, "Found Service Name (SID): %s ORACLE_HOME: %s", entry_sid.tostr(),
                             home.tostr());
                    matched = true;
                    return false;
                }
            }
            return true;
        });
        fclose(oratab);
    }
    // An unmatched SID never keeps the last oratab home; only runflags.oracle_home may stand in.
    // When that is empty too, the empty string is returned and the default home is not used.
    if (!sid.isempty() && !matched) {
        // Another database's home would run the tools against the wrong
        // database.
        candidate = runflags.oracle_home;
        if (candidate.isempty()) {
            Out->msg(output::SEV_ERR, "Oracle SID %s not found in %s", sid.tostr(), oratab_path);
            Out->msg(output::SEV_INFO, "pnoracle_util::get_orahome_path Exiting: %s", "");
            return ustring("");
        }
    }
    if (!candidate.isempty()) {
        result = candidate;
        // The placeholder is replaced by the owner of the home. On failure it stays "<default>",
        // because get_oracle_install_user assigns only on success.
        if (runflags.storageapp_username == ustring("<default>")) {
            if (get_oracle_install_user(candidate, runflags.storageapp_username))
                debug::msg("Found ora_home '%s' in %s , Oracle OS username is %s", candidate.tostr(), oratab_path,
                           runflags.storageapp_username.tostr());
            else
                Out->msg(output::SEV_ERR, "Could not determine Oracle OS username, by oracle home %s",
                         candidate.tostr());
        }
    }
    // Reached only when no home was chosen: an empty SID with no accepted entry or no readable
    // oratab, or a matched entry whose home field is empty.
    if (result.isempty()) {
        Out->msg(output::SEV_ERR, "Could not determine rman directory from oratab file (%s)", oratab_path);
        result = ustring(default_orahome);
    }
    Out->msg(output::SEV_INFO, "pnoracle_util::get_orahome_path Exiting: %s", result.tostr());
    return result;
}

bool pnoracle_util::get_oracle_install_user(const ustring& home, ustring& user) {
    if (home.isempty()) {
        Out->msg(output::SEV_INFO, "oracle home is empty, use default oracle user.");
        return false;
    }
    struct stat st;
    // stat follows symbolic links, so the owner reported is the owner of the directory the home
    // resolves to.
    if (stat(home.tostr(), &st) != 0) {
        Out->msg(output::SEV_ERR, "Could not determine Oracle OS username when calling stat function. Error is %s",
                 strerror(errno));
        return false;
    }
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // Fails both when the 16384-byte buffer is too small for the entry (getpwuid_r then returns
    // nonzero) and when the owning uid has no passwd entry (found stays null).
    if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    user = ustring(found->pw_name);
    Out->msg(output::SEV_INFO, "The oracle OS user for %s is : %s", home.tostr(), user.tostr());
    return true;
}

// ---- version ----

ustring pnoracle_util::add_oracle_version_letter(const ustring& major) {
    // Only these four majors gain a letter, by exact comparison. Any other value, such as "19",
    // comes back unchanged.
    static const struct {
        const char* major;
        const char* version;
    } letters[] = {{"11", "11g"}, {"10", "10g"}, {"9", "9i"}, {"8", "8i"}};
    for (const auto& row : letters)
        if (major.equal(ustring(row.major))) return ustring(row.version);
    return major;
}

int pnoracle_util::release_from_banner(const ustring& output, const ustring& prefix, ustring& major) {
    const std::string text = ss(output);
    const size_t release = text.find("Release");
    if (release == std::string::npos) {
        Out->msg(output::SEV_DEBUG, "%sCould not locate the version in the sqlplus output. Exiting.", prefix.tostr());
        return -1;
    }
    // Skips "Release" and the one character after it. For "SQL*Plus: Release 19.0.0.0.0 -
    // Production", start points at "19", and the text up to the next dot gives "19".
    const size_t start = release + 8;
    std::string number;
    // When "Release" ends the text, the number stays empty and is refused below. Without any dot,
    // the number runs to the end of the text before trimming.
    if (start < text.size()) {
        const size_t dot = text.find('.', start);
        number = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    }
    number = ss(strip_whitespace(us(number)));
    // An empty number is no version either.
    if (number.empty()) {
        Out->msg(output::SEV_DEBUG, "%sCould not locate the version in the sqlplus output. Exiting.", prefix.tostr());
        return -1;
    }
    // Trimming removes only outer whitespace, so an inner letter is refused. For example, "Release
    // 19c.0" yields "19c", and 'c' is reported.
    if (const int bad = first_refused(number, is_digit); bad >= 0) {
        Out->msg(output::SEV_DEBUG, "%sThe value of the Oracle version '%s' contains the invalid character '%c'. Exiting.",
                 prefix.tostr(), number.c_str(), bad);
        return -1;
    }
    major = us(number);
    return 0;
}

int pnoracle_util::release_from_column(const ustring& output, const ustring& prefix, ustring& major) {
    const std::vector<std::string> lines = lines_of(output, false);
    // Blank lines were dropped, so for the usual header, dash line and value sequence, the value
    // is two lines after the line that reads exactly VERSION.
    size_t header = 0;
    while (header < lines.size() && !same_ignoring_case(lines[header], "VERSION")) ++header;
    // Needs both the dash line and the value line after the header. For lines "VERSION",
    // "----------", "19.0.0.0.0", header = 0 and 2 < 3 passes.
    if (header + 2 >= lines.size()) {
        Out->msg(output::SEV_DEBUG, "%sThe Oracle column name VERSION could not be found in the sqlplus output. Exiting.",
                 prefix.tostr());
        return -1;
    }
    const std::string& value = lines[header + 2];
    Out->msg(output::SEV_DEBUG, "%sChecking string '%s' to make sure it is a valid version.", prefix.tostr(),
             value.c_str());
    // The whole value line may hold only digits, dots and whitespace. Anything else, such as an
    // error text in that position, fails here.
    if (const int bad =
            first_refused(value, [](unsigned char c) { return c == '.' || is_digit(c) || std::isspace(c) != 0; });
        bad >= 0) {
        Out->msg(output::SEV_DEBUG,
                 "%sThe value of the Oracle column VERSION '%s' contains the invalid character '%c'. Exiting.",
                 prefix.tostr(), value.c_str(), bad);
        return -1;
    }
    // Only the part before the first dot is kept, trimmed. "19.0.0.0.0" gives "19", while "  .5"
    // gives an empty number, which is refused with a blank as the reported character.
    const std::string number = ss(strip_whitespace(us(value.substr(0, value.find('.')))));
    const int bad = first_refused(number, is_digit);
    if (bad >= 0 || number.empty()) {
        Out->msg(output::SEV_DEBUG, "%sThe Oracle version '%s' contains the invalid character '%c'. Exiting.",
                 prefix.tostr(), number.c_str(), bad >= 0 ? bad : ' ');
        return -1;
    }
    major = us(number);
    return 0;
}

int pnoracle_util::get_oracle_version_by_CLI(pnoracle_info& info) {
    const ustring prefix("pnoracle_util::get_oracle_version_by_CLI   ");
    Out->msg(output::SEV_DEBUG, "%sEntering.", prefix.tostr());
    ustring tool("sqlplus");
    stringlist args;
    args.push_back(tool);
    args.push_back(ustring("-V"));
    ustring input, output;
    // Needs no credentials, since "sqlplus -V" prints only the client's banner. A nonzero code
    // from the run is handed back unchanged, so it may be positive as well as -1.
    const int rc = run_sql_command(ustring(""), tool, args, input, output);
    if (rc != 0) {
        Out->msg(output::SEV_DEBUG, "%sThe sqlplus command failed with return code '%d'. Exiting.", prefix.tostr(), rc);
        return rc;
    }
    if (output.isempty()) {
        Out->msg(output::SEV_DEBUG, "%sThe sqlplus command returned no output. Exiting.", prefix.tostr());
        return -1;
    }
    ustring major;
    if (release_from_banner(output, prefix, major) != 0) return -1;
    info.oracle_version = add_oracle_version_letter(major);
    Out->msg(output::SEV_DEBUG, "%sExiting.", prefix.tostr());
    return 0;
}

int pnoracle_util::get_oracle_version_by_select(pnoracle_info& info) {
    const ustring prefix("pnoracle_util::get_oracle_version_by_select   ");
    Out->msg(output::SEV_DEBUG, "%sEntering.", prefix.tostr());
    if (runflags.oracle_username.isempty()) {
        Out->msg(output::SEV_DEBUG, "%sThe Oracle user name is not set. Exiting.", prefix.tostr());
        return -1;
    }
    if (runflags.oracle_password.isempty()) {
        Out->msg(output::SEV_DEBUG, "%sThe Oracle password is not set. Exiting.", prefix.tostr());
        return -1;
    }
    if (info.target_server.isempty() && info.target_instance.isempty()) {
        Out->msg(output::SEV_DEBUG, "%sThe Oracle SID is not set. Exiting.", prefix.tostr());
        return -1;
    }
    // On a RAC cluster the connect identifier is the instance, otherwise the server. With
    // rac_cluster set and only target_server filled, the chosen id is empty and the check below
    // refuses it.
    const ustring& connect_id = runflags.rac_cluster ? info.target_instance : info.target_server;
    // The texts are written into SQL*Plus's input: none of them may end the
    // connect command or start another one.
    if (!oratab_sid_text(runflags.oracle_username) || !oratab_sid_text(connect_id) || connect_id.isempty()) {
        Out->msg(output::SEV_WARN, "The Oracle user name or SID holds characters a connect command cannot take");
        return -1;
    }
    if (!quotable_password(runflags.oracle_password)) {
        Out->msg(output::SEV_WARN, "The Oracle password holds a double quote or a line end; it cannot be passed");
        return -1;
    }
    ustring tool("sqlplus");
    stringlist args;
    args.push_back(tool);
    args.push_back(ustring("/nolog"));
    // The password sits between double quotes, which is why quotable_password refused quotes and
    // line ends. The role is sysbackup when that privilege is configured, sysdba otherwise.
    ustring input = ustring::sprintf("connect %s/\"%s\"@%s as %s;\n select version from v$instance;\n quit;\n",
                                     runflags.oracle_username.tostr(), runflags.oracle_password.tostr(),
                                     connect_id.tostr(), runflags.sysbackup_privilege ? "sysbackup" : "sysdba");
    ustring output;
    const int rc = run_sql_command(ustring(""), tool, args, input, output);
    input.makeprivate();
    if (rc != 0) {
        Out->msg(output::SEV_DEBUG, "%sThe sqlplus command failed with return code '%d'. Exiting.", prefix.tostr(), rc);
        return rc;
    }
    if (output.isempty()) {
        Out->msg(output::SEV_DEBUG, "%sThe sqlplus command returned no output. Exiting.", prefix.tostr());
        return -1;
    }
    Out->msg(output::SEV_DEBUG, "%sThe sqlplus command output is:\n%s", prefix.tostr(), output.tostr());
    ustring major;
    if (release_from_column(output, prefix, major) != 0) return -1;
    info.oracle_version = add_oracle_version_letter(major);
    Out->msg(output::SEV_INFO, "Oracle version %s", info.oracle_version.tostr());
    Out->msg(output::SEV_DEBUG, "%sExiting.", prefix.tostr());
    return 0;
}

int pnoracle_util::get_oracle_version(pnoracle_info& info) {
    Out->msg(output::SEV_DEBUG, "pnoracle_util:get_oracle_version    Entering.");
    // The banner route needs no credentials and is tried first. The select route needs user name,
    // password and SID.
    if (get_oracle_version_by_CLI(info) == 0) {
        Out->msg(output::SEV_INFO, "Oracle version %s", info.oracle_version.tostr());
        return 0;
    }
    Out->msg(output::SEV_DEBUG,
             "pnoracle_util:get_oracle_version    get_oracle_version_by_CLI() failed.  Trying "
             "get_oracle_version_by_select().");
    if (get_oracle_version_by_select(info) < 0) {
        Out->msg(output::SEV_DEBUG,
                 "pnoracle_util:get_oracle_version    get_oracle_version_by_select() failed. Exiting.");
        return -1;
    }
    Out->msg(output::SEV_INFO, "Oracle version %s", info.oracle_version.tostr());
    Out->msg(output::SEV_DEBUG, "pnoracle_util:get_oracle_version    Exiting.");
    return 0;
}

// ---- RAC ----

ustring pnoracle_util::instance_on_host(const ustring& output, const ustring& shorthost) {
    const std::string host = lower(ss(shorthost));
    // An empty host would be found in every line, so it returns at once.
    if (host.empty()) return ustring("");
    for (const std::string& line : lines_of(output, true)) {
        Out->msg(output::SEV_DEBUG, "database status:%s", line.c_str());
        // The case-insensitive substring test only preselects lines. For example, host "node1"
        // also finds a line ending in "node10", which the exact test on the last word then
        // rejects.
        if (lower(line).find(host) == std::string::npos) continue;
        std::vector<std::string> words;
        size_t at = 0;
        for (;;) {
            const size_t blank = line.find(' ', at);
            // Splits at single blanks, so runs of blanks give empty words, and a trailing blank
            // makes the last word empty, so no match.
            words.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
            if (blank == std::string::npos) break;
            at = blank + 1;
        }
        Out->msg(output::SEV_DEBUG, "hostname from srvctl:%s", words.back().c_str());
        // For "Instance orcl1 is running on node node1" with host "node1", the last word matches
        // and words[1], "orcl1", is returned.
        if (same_ignoring_case(words.back(), host)) return words.size() >= 2 ? us(words[1]) : ustring("");
    }
    return ustring("");
}

void pnoracle_util::setracinst(pnoracle_info& info) {
    // A configured instance name wins, and srvctl is not run.
    if (!runflags.instance_name.isempty()) {
        info.target_instance = runflags.instance_name;
        debug::msg("Ignoring SID! Using the specified instance name - %s", info.target_instance.tostr());
        return;
    }
    ustring tool("srvctl");
    stringlist args;
    for (const char* word : {"srvctl", "status", "database", "-d"}) args.push_back(ustring(word));
    args.push_back(info.target_server);
    ustring input, output;
    const int rc = run_sql_command(info.target_server, tool, args, input, output);
    std::string host = lower(ss(netsys::getcurrhostname()));
    // Lowercased and cut at the first dot, so "Node1.lan" becomes "node1".
    host = host.substr(0, host.find('.'));
    Out->msg(output::SEV_DEBUG, "getcurrhostname:%s", host.c_str());
    // On a failed srvctl run, target_instance keeps whatever it held before.
    if (rc != 0) return;
    info.target_instance = instance_on_host(output, us(host));
    debug::msg("oracle instance %s", info.target_instance.tostr());
}

void pnoracle_util::get_racdbnames(stringlist& names) {
    ustring tool("srvctl");
    stringlist args;
    for (const char* word : {"srvctl", "config", "database"}) args.push_back(ustring(word));
    ustring input, output;
    // The list is cleared only after a successful run, so a failure leaves the caller's names
    // untouched.
    if (run_sql_command(ustring(""), tool, args, input, output) != 0) return;
    names.clear();
    // Each nonempty output line is taken whole, untrimmed, as one database name.
    for (const std::string& line : lines_of(output, false)) {
        Out->msg(output::SEV_DEBUG, "database name:%s", line.c_str());
        names.push_back(us(line));
    }
}

// ---- the run record ----

int pnoracle_util::setinfo(pnoracle_info& info) {
    // Runs before the version query because, on RAC, get_oracle_version_by_select connects through
    // target_instance.
    if (runflags.rac_cluster) setracinst(info);
    if (get_oracle_version(info) == -1) return -1;
    // runflags.orahome must already be set, for example by choose_orahome; otherwise the path is
    // relative.
    const ustring rman = runflags.orahome / ustring("bin/rman");
    pnoracle_elf_hdr elf(rman.tostr());
    // At least 5 bytes are needed for the ELF class byte at offset 4. A missing or short file
    // leaves `automatic` at -1.
    const int automatic = elf.read_elf_hdr() >= 5 ? elf.get_bitwidth() : -1;
    if (runflags.media_management_library.isempty()) {
        // An explicit bitwidth wins, then the one read from rman, then 64. For example, with no
        // setting and a 64-bit rman the library is "libobk_plenor64.so"; with a 32-bit rman it is
        // "libobk_plenor.so".
        info.mml_bitwidth = runflags.mml_bitwidth != 0 ? runflags.mml_bitwidth : automatic != -1 ? automatic : 64;
        info.media_management_library =
            info.mml_bitwidth == 32 ? ustring("libobk_plenor.so")
                                    : ustring::sprintf("libobk_plenor%d.so", info.mml_bitwidth);
    } else {
        info.media_management_library = runflags.media_management_library;
    }
    Out->msg(output::SEV_INFO, "MML set to %s", info.media_management_library.tostr());
    return 0;
}

ustring pnoracle_util::parse_sid(ustring& path, pnoracle_info& info) {
    static const std::string marker = "CONTROLFILE.";
    debug::msg("Parsing the target SID: %s", path.tostr());
    // Both flags are reset before any check, so even the "Error" return leaves them false.
    info.use_version = false;
    info.use_orasid = false;
    std::string text = ss(path);
    const size_t at = text.find(marker);
    if (at == std::string::npos) {
        Out->msg(output::SEV_ERR, "Incorrect format file specified for restore: %s", path.tostr());
        // The error is reported as this literal text in place of a SID, so callers must compare
        // against it.
        return ustring("Error");
    }
    // With a prefix, "orcl/CONTROLFILE.orcl.1" gives use_orasid and cuts the text at the marker.
    // "11g/orcl/CONTROLFILE.ORCL.1" also sets use_version and oracle_version "11g", and keeps the
    // text after the second slash. In both cases `path` is rewritten to the shortened text.
    if (at > 0) {
        const size_t slash = text.find('/');
        const std::string first = text.substr(0, slash);
        const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
        info.use_orasid = true;
        const size_t slash2 = rest.find('/');
        if (slash2 != std::string::npos) {
            info.use_version = true;
            const std::string second = rest.substr(0, slash2);
            info.oracle_version = us(first);
            info.target_server = us(second);
            text = rest.substr(slash2 + 1);
            debug::msg("parse_sid: instance %s target %s", first.c_str(), second.c_str());
        } else {
            info.target_server = us(first);
            text = text.substr(at);
            debug::msg("parse_sid: no instance name target %s", first.c_str());
        }
        path = us(text);
    }
    // The SID follows the marker in the piece name, wherever the piece
    // name now starts.
    const size_t piece = text.find(marker);
    std::string sid;
    if (piece != std::string::npos) {
        sid = text.substr(piece + marker.size());
        // The SID runs from the marker to the next dot, or to the end. "CONTROLFILE.ORCL.1" gives
        // "ORCL".
        sid = sid.substr(0, sid.find('.'));
    }
    // Whatever the prefix assigned, target_server ends as the SID taken from the piece name.
    info.target_server = us(sid);
    Out->msg(output::SEV_INFO, "Parsed the target SID: %s", sid.c_str());
    return us(sid);
}

ustring pnoracle_util::get_short_path(const ustring& path) { return path; }

ustring pnoracle_util::strip_whitespace(const ustring& text) {
    ustring result = text;
    // Each listed character gets its own strip pass, in the order shown.
    for (char c : {'\t', '\n', ' ', '\f', '\r', '\v'}) result = result.strip(ustring::STRIP_BOTH, c);
    return result;
}

// ---- ELF header ----

pnoracle_elf_hdr::pnoracle_elf_hdr(const char* path)
    : elf_hdr(), elf_file(fopen(path, "rb")), file_type(0), arch(0), bitwidth_fromelf(0) {}

// The file may not have opened, so close only a handle that exists.
pnoracle_elf_hdr::~pnoracle_elf_hdr() {
    if (elf_file != nullptr) fclose(elf_file);
}

// The file is never rewound, so this reads the header only on the first call; a second call would
// read on from byte 64. A file that could not be opened yields 0, which setinfo treats as
// unreadable.
int pnoracle_elf_hdr::read_elf_hdr() {
    if (elf_file == nullptr) return 0;
    // Zeroed first, so after a short read the fields not reached hold zero rather than stale
    // bytes.
    unsigned char raw[64] = {};
    const int got = static_cast<int>(fread(raw, 1, sizeof raw, elf_file));
    Out->msg(output::SEV_DEBUG, "Bytes read from elf file %d", got);
    // Field by field at the file's offsets: the record's own layout has no
    // padding to rely on.
    std::memcpy(elf_hdr.e_ident, raw, 16);
    std::memcpy(&elf_hdr.e_type, raw + 16, 2);
    std::memcpy(&elf_hdr.e_machine, raw + 18, 2);
    std::memcpy(&elf_hdr.e_version, raw + 20, 4);
    std::memcpy(&elf_hdr.e_entry, raw + 24, 8);
    std::memcpy(&elf_hdr.e_phoff, raw + 32, 8);
    std::memcpy(&elf_hdr.e_shoff, raw + 40, 8);
    std::memcpy(&elf_hdr.e_flags, raw + 48, 4);
    std::memcpy(&elf_hdr.e_ehsize, raw + 52, 2);
    std::memcpy(&elf_hdr.e_phentsize, raw + 54, 2);
    std::memcpy(&elf_hdr.e_phnum, raw + 56, 2);
    std::memcpy(&elf_hdr.e_shentsize, raw + 58, 2);
    std::memcpy(&elf_hdr.e_shnum, raw + 60, 2);
    std::memcpy(&elf_hdr.e_shstrndx, raw + 62, 2);
    file_type = elf_hdr.e_type;
    arch = elf_hdr.e_machine;
    // e_ident[4] is the ELF class byte, which counts only when the read reached it.
    bitwidth_fromelf = got >= 5 ? elf_hdr.e_ident[4] : 0;
    return got;
}

// Class 2 means 64-bit and class 1 means 32-bit. Anything else, including 0 from an unread header,
// gives -1.
int pnoracle_elf_hdr::get_bitwidth() const {
    if (bitwidth_fromelf == 2) return 64;
    if (bitwidth_fromelf == 1) return 32;
    return -1;
}

void pnoracle_util::choose_orahome(const ustring& sid) {
    // Without a configured home, oratab decides, and the OS user may be looked up there too. A
    // configured oracle_home is used as is, with no oratab or owner lookup.
    if (runflags.oracle_home.isempty()) {
        Out->msg(output::SEV_INFO, "Getting the oracle_home for %s", sid.tostr());
        runflags.orahome = get_orahome_path(sid);
        Out->msg(output::SEV_INFO, "runflags.orahome=%s", runflags.orahome.tostr());
    } else {
        runflags.orahome = runflags.oracle_home;
        Out->msg(output::SEV_INFO, "Exact Oracle SID: [%s]  and HOME [%s] were specified", sid.tostr(),
                 runflags.orahome.tostr());
    }
}
