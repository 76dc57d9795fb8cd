/*
 * Answers every question about an exit status from one constant table of named codes, each row
 * holding a symbol, a description and two flags. A compile-time check keeps the rows strictly
 * ascending so findrow can binary-search them, and every lookup by code gets null for a code
 * without a row. Validity is decided by range instead, so unnamed codes inside the range are valid
 * but have no symbol or description. The console translation adds or removes tqoffset around that
 * range check.
 */
#include "common/log/exitcodes.h"

#include <cstdio>

namespace {

// The two flags feed isOkayWithExceptions and isCancelCode directly; a code absent from the table
// has neither.
struct exitrow {
    exitcodes_t code;
    const char* symbol;
    const char* description;
    bool okaywithexceptions;  // the run finished; the log tells what went wrong
    bool cancel;              // the run was stopped from outside or by a limit
};

// Ascending by code.
constexpr exitrow kExitRows[] = {
    {EXIT_OK, "EXIT_OK", "success", true, false},
    {EXIT_AUTH_FAIL, "EXIT_AUTH_FAIL", "login failed - logins disabled or invalid user-id or password", false, false},
    {EXIT_BAD_FLAGS, "EXIT_BAD_FLAGS", "invalid command line flag(s)", false, false},
    {EXIT_LOCKED, "EXIT_LOCKED", "lock error - process already running or error creating local lock file", false, false},
    {EXIT_LOCAL_PERMISSIONS, "EXIT_LOCAL_PERMISSIONS", "local file permissions error", false, false},
    {EXIT_EXCLUDELIST, "EXIT_EXCLUDELIST", "error processing exclude list", false, false},
    {EXIT_MOUNTTABLE, "EXIT_MOUNTTABLE", "cannot read local mount table", false, false},
    {EXIT_MISC, "EXIT_MISC", "miscellaneous error", false, false},
    {EXIT_CONNECT, "EXIT_CONNECT", "cannot establish connection with server (possible network or DNS failure)", false, false},
    {EXIT_INCLUDELIST, "EXIT_INCLUDELIST", "error processing include list", false, false},
    {EXIT_OK_WITH_OPENFILES, "EXIT_OK_WITH_OPENFILES", "completed with only open file errors", true, false},
    {EXIT_RESTORE_FAIL, "EXIT_RESTORE_FAIL", "restore failed", false, false},
    {EXIT_TARGETLIST, "EXIT_TARGETLIST", "error in source or target list", false, false},
    {EXIT_CANCELED, "EXIT_CANCELED", "externally cancelled", false, true},
    {EXIT_CRASHED, "EXIT_CRASHED", "internal failure", false, false},
    {EXIT_INVALIDTICKET, "EXIT_INVALIDTICKET", "invalid session ticket issued by server administrator", false, false},
    {EXIT_KILLED, "EXIT_KILLED", "session cancelled by Server", false, false},
    {EXIT_SSL_ERROR, "EXIT_SSL_ERROR", "error initializing or using encrypted socket connection", false, false},
    {EXIT_AUTH_NO_MACHINE, "EXIT_AUTH_NO_MACHINE", "login failed - no machine specified for snapup", false, false},
    {EXIT_TEZCANCEL, "EXIT_TEZCANCEL", "externally cancelled by Administrator", false, true},
    {EXIT_OK_WITH_ERRORS, "EXIT_OK_WITH_ERRORS", "completed with errors, client log should be examined", true, false},
    {EXIT_ABORT, "EXIT_ABORT", "externally aborted by INT or TERM signals", false, false},
    {EXIT_SIGINT, "EXIT_SIGINT", "externally cancelled by INT signal", false, true},
    {EXIT_SIGTERM, "EXIT_SIGTERM", "externally cancelled by TERM signal", false, true},
    {EXIT_DUMPSTREAM, "EXIT_DUMPSTREAM", "error occurred while processing DUMP stream", false, false},
    {EXIT_UNHANDLEDEXCEPTION, "EXIT_UNHANDLEDEXCEPTION", "unhandled exception", false, false},
    {EXIT_FATALSIGNAL, "EXIT_FATALSIGNAL", "fatal signal", false, false},
    {EXIT_NO_ARCHIVES, "EXIT_NO_ARCHIVES", "no matching backups selected", false, false},
    {EXIT_DISKFULL, "EXIT_DISKFULL", "operation failed because target server is full", false, false},
    {EXIT_VSRBLOCKLIST, "EXIT_VSRBLOCKLIST", "error processing vsr block list", false, false},
    {EXIT_SCRIPTTIMEOUT, "EXIT_SCRIPTTIMEOUT", "script terminated due to timeout", false, false},
    {EXIT_REJECT_WORKORDER, "EXIT_REJECT_WORKORDER", "workorder rejected", false, false},
    {EXIT_LIMIT_EXCEEDED, "EXIT_LIMIT_EXCEEDED", "hard limit exceeded", false, true},
    {EXIT_PROM_TO_FULL, "EXIT_PROM_TO_FULL", "completed with backup, promoted to full", false, false},
    {EXIT_QUOTA_HARD_LIMIT_EXCEEDED, "EXIT_QUOTA_HARD_LIMIT_EXCEEDED", "size of backup source exceeds the hard limit", false, false},
    {EXIT_QUOTA_SOFT_LIMIT_EXCEEDED, "EXIT_QUOTA_SOFT_LIMIT_EXCEEDED", "size of backup source exceeds the soft limit", false, false},
    {EXIT_PLUGIN_ERROR_00, "EXIT_PLUGIN_ERROR_00", "plugin error 00", false, false},
    {EXIT_PLUGIN_ERROR_01, "EXIT_PLUGIN_ERROR_01", "plugin error 01", false, false},
    {EXIT_PLUGIN_ERROR_02, "EXIT_PLUGIN_ERROR_02", "plugin error 02", false, false},
    {EXIT_PLUGIN_ERROR_03, "EXIT_PLUGIN_ERROR_03", "plugin error 03", false, false},
    {EXIT_PLUGIN_ERROR_04, "EXIT_PLUGIN_ERROR_04", "plugin error 04", false, false},
    {EXIT_PLUGIN_ERROR_05, "EXIT_PLUGIN_ERROR_05", "plugin error 05", false, false},
    {EXIT_PLUGIN_ERROR_06, "EXIT_PLUGIN_ERROR_06", "plugin error 06", false, false},
    {EXIT_PLUGIN_ERROR_07, "EXIT_PLUGIN_ERROR_07", "plugin error 07", false, false},
    {EXIT_PLUGIN_ERROR_08, "EXIT_PLUGIN_ERROR_08", "plugin error 08", false, false},
    {EXIT_PLUGIN_ERROR_09, "EXIT_PLUGIN_ERROR_09", "plugin error 09", false, false},
    {EXIT_PLUGIN_ERROR_10, "EXIT_PLUGIN_ERROR_10", "plugin error 10", false, false},
    {EXIT_PLUGIN_ERROR_11, "EXIT_PLUGIN_ERROR_11", "plugin error 11", false, false},
    {EXIT_PLUGIN_ERROR_12, "EXIT_PLUGIN_ERROR_12", "plugin error 12", false, false},
    {EXIT_PLUGIN_ERROR_13, "EXIT_PLUGIN_ERROR_13", "plugin error 13", false, false},
    {EXIT_PLUGIN_ERROR_14, "EXIT_PLUGIN_ERROR_14", "plugin error 14", false, false},
};

constexpr int kExitRowCount = static_cast<int>(sizeof kExitRows / sizeof kExitRows[0]);

// Strict ascent also rules out a code listed twice, which would leave one of its rows unreachable
// by findrow.
constexpr bool rowsascend() {
    for (int i = 1; i < kExitRowCount; ++i)
        if (kExitRows[i].code <= kExitRows[i - 1].code) return false;
    return true;
}
static_assert(rowsascend(), "exit-code rows must ascend");

// Lower-bound search: lo ends at the first row whose code is not below the key, and that row
// counts only if its code equals the key. Example: 190 stops at EXIT_PLUGIN_ERROR_00 (200), which
// does not match, so the result is null.
const exitrow* findrow(long code) {
    int lo = 0, hi = kExitRowCount;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (kExitRows[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < kExitRowCount && kExitRows[lo].code == code ? &kExitRows[lo] : nullptr;
}

// The range runs from the first to the last named code other than 0; the unnamed 186 to 199 fall
// inside it.
constexpr int kFirstValid = 151;
constexpr int kLastValid = 214;

}  // namespace

// The strings returned are the table's literals, valid for the whole run; callers must not free
// them.
const char* ExitCode::getSymbol(long code) {
    const exitrow* r = findrow(code);
    return r ? r->symbol : nullptr;
}

const char* ExitCode::getDescription(long code) {
    const exitrow* r = findrow(code);
    return r ? r->description : nullptr;
}

// Example: 157 gives "EXIT_MISC/157" and 190 gives "(other exit)/190". A negative code prints as
// its unsigned value, so -1 shows as 4294967295. 64 bytes hold the longest symbol, the slash and
// ten digits.
ustring ExitCode::getExitCodeSymbolImage(exitcodes_t code) {
    const char* sym = getSymbol(code);
    char buf[64];
    snprintf(buf, sizeof buf, "%s/%u", sym ? sym : "(other exit)", static_cast<unsigned>(code));
    return ustring(buf);
}

// 40 bytes hold the fallback text with any ten-digit unsigned value.
ustring ExitCode::getExitDescription(exitcodes_t code) {
    if (const char* d = getDescription(code)) return ustring(d);
    char buf[40];
    snprintf(buf, sizeof buf, "other exit (%u)", static_cast<unsigned>(code));
    return ustring(buf);
}

bool ExitCode::isValidExitCode(long code) { return code == EXIT_OK || (code >= kFirstValid && code <= kLastValid); }

bool ExitCode::isOkayCode(exitcodes_t code) { return code == EXIT_OK; }

// Only rows flagged okaywithexceptions count, so unnamed valid codes give false.
bool ExitCode::isOkayWithExceptions(exitcodes_t code) {
    const exitrow* r = findrow(code);
    return r && r->okaywithexceptions;
}

// Only rows flagged cancel count; EXIT_ABORT, EXIT_KILLED and unnamed codes give false.
bool ExitCode::isCancelCode(exitcodes_t code) {
    const exitrow* r = findrow(code);
    return r && r->cancel;
}

// Example: 160 gives 10010, the unnamed but valid 190 gives 10040, and an out-of-range value such
// as 1 gives 10007, the number of EXIT_MISC.
int ExitCode::translateCodeToTQ(exitcodes_t code) {
    if (code == EXIT_OK) return 0;
    return isValidExitCode(code) ? code + tqoffset : EXIT_MISC + tqoffset;
}

// Example: 10007 gives EXIT_MISC (157). A console 0 gives -9850, which is not valid, so it also
// maps to EXIT_MISC. 9850 gives 0, which passes isValidExitCode and comes back as EXIT_OK.
exitcodes_t ExitCode::translateCodeFromTQ(int m) {
    // Success goes out as 0 but the console reports it back as 10000.
    if (m == 10000) return EXIT_OK;
    long c = static_cast<long>(m) - tqoffset;  // long: m may be near INT_MIN
    if (isValidExitCode(c)) return static_cast<exitcodes_t>(c);
    return EXIT_MISC;
}
