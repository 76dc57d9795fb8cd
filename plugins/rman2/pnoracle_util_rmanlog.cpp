// RMAN's results: the output and status of the newest RMAN session, read
// back from the database, and the SCN up to which the backups listed in an
// RMAN log can recover.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/log/output.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

const char status_where[] = " where COMMAND_ID='%s'";
const char output_sql[] =
    "connect / as sysdba;\n"
    "                  select output from v$rman_output where SESSION_STAMP=(select SESSION_STAMP from "
    "v$rman_status where RECID=(select max(RECID) from v$rman_status %s));\n"
    "                  select RECID,COMMAND_ID,status as \"Summary\" from v$rman_status where RECID=(select "
    "max(RECID) from v$rman_status %s);\n"
    "                  quit;\n";

// Texts of the RMAN listing that the SCN scan looks for.
const char datafile_header[] = "Type Ckp SCN";
const char datafile_header_few[] = "Ckp SCN";
const char archived_list[] = "List of Archived Logs in backup set";
const char archived_header[] = "Thrd Seq     Low SCN    Low Time  Next SCN   Next Time";
const char archived_left[] = "Thrd Seq     Low SCN";
const char archived_right[] = "Next SCN   Next Time";

// The longest piece of a line read at once, line end included.
constexpr size_t line_piece = 2047;

ustring us(const std::string& s) { return ustring(s.c_str(), static_cast<int>(s.size())); }
std::string ss(const ustring& s) { return std::string(s.tostr(), static_cast<size_t>(s.bytelength())); }

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// Every non-overlapping `from` replaced by `to`, left to right.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A command id that can stand between the quotes of the where clause.
bool plain_command_id(const std::string& id) {
    for (char c : id) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (!std::isalnum(b) && c != '_' && c != '.' && c != ':' && c != '-') return false;
    }
    return true;
}

// The next piece of a line (at most line_piece bytes, with its line end
// when it has one); false at end of file. NUL bytes are kept.
bool read_piece(FILE* in, std::string& line) {
    line.clear();
    int c;
    while (line.size() < line_piece && (c = getc(in)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

// A line of at most two bytes, line end included: it ends a list.
bool short_line(const std::string& line) { return line.size() <= 2; }

// The leading decimal digits as a number (white space skipped first); 0
// when there are none. A number beyond 64 bits is garbled and reads as 0.
unsigned long long scn_value(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    unsigned long long value = 0;
    bool any = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        if (value > (~0ULL - digit) / 10) return 0;
        value = value * 10 + digit;
        any = true;
    }
    return any ? value : 0;
}

// The checkpoint SCN of a data-file row: the text 5 bytes after the type
// word, up to the next blank. False when there is none.
bool checkpoint_candidate(const std::string& line, std::string& candidate) {
    size_t at = line.find("Full");
    if (at == std::string::npos) at = line.find("Incr");
    if (at == std::string::npos) return false;
    const size_t start = at + 5;
    if (start > line.size()) return false;
    const size_t blank = line.find(' ', start);
    if (blank == std::string::npos) return false;
    candidate = line.substr(start, blank - start);
    return true;
}

// A row split at blanks, a run counting as one; a row that begins with a
// blank gets one blank as its first piece.
std::vector<std::string> row_pieces(const std::string& row) {
    std::vector<std::string> pieces;
    size_t at = 0;
    if (!row.empty() && row[0] == ' ') pieces.emplace_back(" ");
    while (at < row.size()) {
        while (at < row.size() && row[at] == ' ') ++at;
        if (at >= row.size()) break;
        const size_t end = row.find(' ', at);
        const size_t stop = end == std::string::npos ? row.size() : end;
        pieces.push_back(row.substr(at, stop - at));
        at = stop;
    }
    return pieces;
}

}  // namespace

// ---- status of the newest RMAN session ----

ustring pnoracle_util::rman_status_sql(const ustring& command_id) {
    const std::string id = ss(command_id);
    std::string where;
    if (!id.empty() && !plain_command_id(id)) {
        // The id goes into SQL text: one that could end the quoted literal
        // is not used at all.
        Out->msg(output::SEV_WARN,
                 "The RMAN command id '%s' holds characters other than letters, digits and \"_.:-\"; the status of "
                 "the newest RMAN session of any command is read",
                 command_id.tostr());
    } else if (!id.empty()) {
        where = ss(ustring::sprintf(status_where, id.c_str()));
    }
    return ustring::sprintf(output_sql, where.c_str(), where.c_str());
}

int pnoracle_util::rewrite_rman_status(ustring& output) {
    std::string text = ss(output);
    replace_all(text, "RUNNING", "COMPLETED");
    int code = 0;
    if (has(text, "RMAN-03099")) {
        // A cancelled session: its failure and errors are the cancel's.
        replace_all(text, "ERRORS", "CANCELLD");
        replace_all(text, "FAILED", "CANCELLD");
        code = 4;
    } else if (has(text, "FAILED") || has(text, "ERRORS")) {
        code = 3;
    }
    output = us(text);
    return code;
}

int pnoracle_util::get_rman_log_and_status(const ustring& file, const ustring& command_id) {
    const char name[] = "pnoracle_util::get_rman_log_and_status";
    const bool logging = !file.isempty();
    ustring input = rman_status_sql(command_id);
    if (logging) Out->msg(output::SEV_DEBUG, "%s The sqlplusin is: %s", name, input.tostr());
    ustring tool("sqlplus");
    stringlist args;
    args.push_back(tool);
    args.push_back(ustring("/nolog"));
    ustring output;
    const int rc = run_sql_command(ustring(""), tool, args, input, output);
    if (rc != 0) {
        Out->msg(output::SEV_DEBUG, "%s   The sqlplus command failed with return code '%d'. Exiting.", name, rc);
        return 1;
    }
    if (logging) Out->msg(output::SEV_DEBUG, "%s The sqlplusout is: %s", name, output.tostr());
    if (output.isempty()) {
        Out->msg(output::SEV_DEBUG, "%s   The sqlplus command returned no output. Exiting.", name);
        return 2;
    }
    const int code = rewrite_rman_status(output);
    if (logging) {
        FILE* saved = fopen(file.tostr(), "w+");
        if (saved != nullptr) {
            fwrite(output.tostr(), 1, static_cast<size_t>(output.bytelength()), saved);
            fclose(saved);
        }
    }
    return code;
}

// ---- recovery SCN of an RMAN listing ----

ustring pnoracle_util::max_scn_in_listing(FILE* log, bool alt_match) {
    // The alternative match reads the same lines: the option
    // match-few-strings is what widens the data-file header.
    (void)alt_match;
    const bool few = runflags.match_few_strings;
    std::string best_text;
    unsigned long long best = 0;
    std::string low_text, next_text;
    bool in_datafiles = false, in_archived = false, archived_ended = false;
    std::string last_row;
    std::string line;
    while (read_piece(log, line)) {
        if (few && has(line, datafile_header_few)) in_datafiles = true;
        if (short_line(line)) in_datafiles = false;
        if (has(line, datafile_header)) in_datafiles = true;
        std::string candidate;
        if (in_datafiles && checkpoint_candidate(line, candidate)) {
            const unsigned long long value = scn_value(candidate);
            if (value > best) {
                best = value;
                best_text = candidate;
            }
        }

        if (has(line, archived_list)) {
            if (!read_piece(log, line)) break;
            if (has(line, archived_header)) in_archived = true;
        }
        if (has(line, archived_left) && has(line, archived_right)) in_archived = true;

        // RMAN lists the logs of a set in sequence order: the last row is
        // the newest log.
        while (in_archived) {
            std::string row;
            if (read_piece(log, row) && !short_line(row)) {
                last_row = row;
                continue;
            }
            in_archived = false;
            archived_ended = true;
        }
        if (!archived_ended) continue;
        archived_ended = false;
        // A list without rows leaves its dash line as the last row.
        if (last_row.size() < 4 || has(last_row, "----")) continue;
        std::string row = last_row;
        while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
        const std::vector<std::string> pieces = row_pieces(row);
        if (pieces.size() < 6) continue;
        if (low_text.empty() || scn_value(low_text) < scn_value(pieces[3])) {
            low_text = pieces[3];
            next_text = pieces[5];
        }
    }
    if (scn_value(low_text) > best) return us(next_text);
    return us(best_text);
}

ustring pnoracle_util::get_max_scn_from_rman_log(const ustring& file, bool alt_match) {
    FILE* log = fopen(file.tostr(), "r");
    if (log == nullptr) {
        Out->msg(output::SEV_ERR, "pnoracle_app::get_max_scn_from_rman_log  File not Found %s", file.tostr());
        return ustring("");
    }
    const ustring scn = max_scn_in_listing(log, alt_match);
    fclose(log);
    return scn;
}
