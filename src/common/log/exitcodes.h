// Exit codes: the fixed list of exit statuses that every program of the
// product ends with, and that its summaries and the management console
// report.
//
// 0 and 151 to 214 are the valid statuses; 186 to 199 are valid but have no
// name. The console numbers a valid status as the status plus 9850, except
// success, which goes out as 0. ExitCode answers everything about a status
// from one table; it is constant data, read by any thread without a lock.
#pragma once

#include "common/strings/ustring.h"

// ---- types ----
// The underlying type is fixed so that any int (a child's status, 1 from
// main, a console number gone wrong) can be held and classified.
enum exitcodes_t : int {
    EXIT_OK = 0,
    EXIT_AUTH_FAIL = 151,
    EXIT_BAD_FLAGS = 152,
    EXIT_LOCKED = 153,
    EXIT_LOCAL_PERMISSIONS = 154,
    EXIT_EXCLUDELIST = 155,
    EXIT_MOUNTTABLE = 156,
    EXIT_MISC = 157,
    EXIT_CONNECT = 158,
    EXIT_INCLUDELIST = 159,
    EXIT_OK_WITH_OPENFILES = 160,
    EXIT_RESTORE_FAIL = 161,
    EXIT_TARGETLIST = 162,
    EXIT_CANCELED = 163,
    EXIT_CRASHED = 164,
    EXIT_INVALIDTICKET = 165,
    EXIT_KILLED = 166,
    EXIT_SSL_ERROR = 167,
    EXIT_AUTH_NO_MACHINE = 168,
    EXIT_TEZCANCEL = 169,
    EXIT_OK_WITH_ERRORS = 170,
    EXIT_ABORT = 171,
    EXIT_SIGINT = 172,
    EXIT_SIGTERM = 173,
    EXIT_DUMPSTREAM = 174,
    EXIT_UNHANDLEDEXCEPTION = 175,
    EXIT_FATALSIGNAL = 176,
    EXIT_NO_ARCHIVES = 177,
    EXIT_DISKFULL = 178,
    EXIT_VSRBLOCKLIST = 179,
    EXIT_SCRIPTTIMEOUT = 180,
    EXIT_REJECT_WORKORDER = 181,
    EXIT_LIMIT_EXCEEDED = 182,
    EXIT_PROM_TO_FULL = 183,
    EXIT_QUOTA_HARD_LIMIT_EXCEEDED = 184,
    EXIT_QUOTA_SOFT_LIMIT_EXCEEDED = 185,
    EXIT_PLUGIN_ERROR_00 = 200,
    EXIT_PLUGIN_ERROR_01 = 201,
    EXIT_PLUGIN_ERROR_02 = 202,
    EXIT_PLUGIN_ERROR_03 = 203,
    EXIT_PLUGIN_ERROR_04 = 204,
    EXIT_PLUGIN_ERROR_05 = 205,
    EXIT_PLUGIN_ERROR_06 = 206,
    EXIT_PLUGIN_ERROR_07 = 207,
    EXIT_PLUGIN_ERROR_08 = 208,
    EXIT_PLUGIN_ERROR_09 = 209,
    EXIT_PLUGIN_ERROR_10 = 210,
    EXIT_PLUGIN_ERROR_11 = 211,
    EXIT_PLUGIN_ERROR_12 = 212,
    EXIT_PLUGIN_ERROR_13 = 213,
    EXIT_PLUGIN_ERROR_14 = 214,
};

class ExitCode {
public:
    ExitCode() = delete;

    // ---- names and texts ----
    // The symbol of a named code ("EXIT_MISC"); null for any other value.
    static const char* getSymbol(long code);
    // The description of a named code ("miscellaneous error"); null for any other value.
    static const char* getDescription(long code);
    // "%s/%u": the symbol and the code; the symbol "(other exit)" for a code not in the table.
    static ustring getExitCodeSymbolImage(exitcodes_t code);
    // The description; "other exit (%u)" with the code for a code not in the table.
    static ustring getExitDescription(exitcodes_t code);

    // ---- classification ----
    // True for 0 and for 151 to 214, named or not.
    static bool isValidExitCode(long code);
    // True for EXIT_OK only.
    static bool isOkayCode(exitcodes_t code);
    // True for EXIT_OK, EXIT_OK_WITH_ERRORS and EXIT_OK_WITH_OPENFILES.
    static bool isOkayWithExceptions(exitcodes_t code);
    // True for EXIT_CANCELED, EXIT_TEZCANCEL, EXIT_SIGINT, EXIT_SIGTERM and EXIT_LIMIT_EXCEEDED.
    static bool isCancelCode(exitcodes_t code);

    // ---- the console's numbering ----
    static constexpr int tqoffset = 9850;
    // 0 stays 0; another valid code becomes code + 9850; anything else the number of EXIT_MISC (10007).
    static int translateCodeToTQ(exitcodes_t code);
    // 10000 and 9850 give EXIT_OK; m - 9850 when that is a valid code other
    // than 0 gives it; anything else gives EXIT_MISC.
    static exitcodes_t translateCodeFromTQ(int m);
};
