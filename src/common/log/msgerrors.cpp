/*
 * Turns codes of the msgerrors enumeration into display names, user-facing sentences and back, and
 * renders a flag word as text. A table of enumerator names and a table of long sentences are
 * folded at compile time into arrays indexed by code, so name and sentence lookups are a range
 * check plus one array read. Parsing a name instead scans the name table in order. The image
 * functions chain fallbacks: sentence, then shown name, then the bare number. All tables are
 * constexpr and never written at run time.
 */
#include "common/log/msgerrors.h"

#include <cstdio>
#include <cstring>

namespace {

// One row per enumerator; only rows with shown set reach the display array, the rest can still be
// parsed by msgerrors_fromname.
struct errname {
    msgerrors code;
    const char* name;
    bool shown;  // the short display text uses this name
};

// Stringizing the enumerator keeps the name text identical to the identifier, e.g.
// PN_ERR(MSG_ERR_NONE, true) becomes {MSG_ERR_NONE, "MSG_ERR_NONE", true}.
#define PN_ERR(code, shown) {code, #code, shown}

// Every enumerator but the end marker. The reserved codes and the aliases
// are names only: the display text of a reserved code is its number, and
// the codes behind the aliases display under their first names.
constexpr errname kNames[] = {
    PN_ERR(MSG_ERR_MISC, true),
    PN_ERR(MSG_ERR_NONE, true),
    PN_ERR(MSG_ERR_UNNECESSARY, true),
    PN_ERR(MSG_ERR_INVALID_PARAMETERS, true),
    PN_ERR(MSG_ERR_CMD_FAIL, true),
    PN_ERR(MSG_ERR_AUTH_FAIL, true),
    PN_ERR(MSG_ERR_DUPLICATE, true),
    PN_ERR(MSG_ERR_NOT_USED, true),
    PN_ERR(MSG_ERR_IO_ERROR, true),
    PN_ERR(MSG_ERR_SYNC_FAIL, true),
    PN_ERR(MSG_ERR_RETRY, true),
    PN_ERR(MSG_ERR_REDIRECT, true),
    PN_ERR(MSG_ERR_SPLIT_BLK, true),
    PN_ERR(MSG_ERR_VERSION, true),
    PN_ERR(MSG_ERR_HFS_IP, true),
    PN_ERR(MSG_ERR_HFS_CONNECTION, true),
    PN_ERR(MSG_ERR_APP_PARAMETERS, true),
    PN_ERR(MSG_ERR_DISABLED, true),
    PN_ERR(MSG_ERR_NOT_PRESENT, true),
    PN_ERR(MSG_ERR_CORRUPT_DATA, true),
    PN_ERR(MSG_ERR_PRIV_FAIL, true),
    PN_ERR(MSG_ERR_ACCESSMODE, true),
    PN_ERR(MSG_ERR_ENTER_INCOMPLETE, true),
    PN_ERR(MSG_ERR_OFFLINE, true),
    PN_ERR(MSG_ERR_BADGETCHUNK, true),
    PN_ERR(MSG_ERR_NOTSTARTED, true),
    PN_ERR(MSG_ERR_NOPARITY, true),
    PN_ERR(MSG_ERR_NOOP, true),
    PN_ERR(MSG_ERR_NOTAVAILABLE, true),
    PN_ERR(MSG_ERR_NOTCONTROLLER, true),
    PN_ERR(MSG_ERR_PRIVATE, true),
    PN_ERR(MSG_ERR_SPLITNEEDED, true),
    PN_ERR(MSG_ERR_SPLITFAILED, true),
    PN_ERR(MSG_ERR_WAIT, true),
    PN_ERR(MSG_ERR_TIMEOUT, true),
    PN_ERR(MSG_ERR_AGAIN, true),
    PN_ERR(MSG_ERR_STRIPEFULL, true),
    PN_ERR(MSG_ERR_STRIPECREATE, true),
    PN_ERR(MSG_ERR_MISMATCH, true),
    PN_ERR(MSG_ERR_UNKNOWNNODE, true),
    PN_ERR(MSG_ERR_UNKNOWNDISK, true),
    PN_ERR(MSG_ERR_NODESTILLONLINE, true),
    PN_ERR(MSG_ERR_NODEDECOMMISSIONED, true),
    PN_ERR(MSG_ERR_DISKSTILLONLINE, true),
    PN_ERR(MSG_ERR_ALREADYSTARTED, true),
    PN_ERR(MSG_ERR_ALREADYMIGRATED, true),
    PN_ERR(MSG_ERR_NOT_SUPPORTED_YET, true),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_1, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_2, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_3, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_4, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_5, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_6, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_7, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_8, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_9, false),
    PN_ERR(MSG_ERR_APPLICATION_RESERVED_10, false),
    PN_ERR(MSG_ERR_FORWARD, true),
    PN_ERR(MSG_ERR_DOMAIN_NOT_FOUND, true),
    PN_ERR(MSG_ERR_KILLED, true),
    PN_ERR(MSG_ERR_DISKFULL, true),
    PN_ERR(MSG_ERR_NO_CHANGE, true),
    PN_ERR(MSG_ERR_NOT_STRIPE_OWNER, true),
    PN_ERR(MSG_ERR_READONLY, true),
    PN_ERR(MSG_ERR_LM_CONNECTION, true),
    PN_ERR(MSG_ERR_DB_CONNECTION, true),
    PN_ERR(MSG_ERR_USER_NOT_FOUND_INT, true),
    PN_ERR(MSG_ERR_USER_NOT_FOUND_EXT, true),
    PN_ERR(MSG_ERR_USER_DISABLED, true),
    PN_ERR(MSG_ERR_PSWD_INVALID, true),
    PN_ERR(MSG_ERR_RESOURCE_DENIED, true),
    PN_ERR(MSG_ERR_AUTH_TIMEOUT, true),
    PN_ERR(MSG_ERR_PAM_MODULE, true),
    PN_ERR(MSG_ERR_SESSION_TICKET, true),
    PN_ERR(MSG_ERR_ACCOUNT_NOT_FOUND, true),
    PN_ERR(MSG_ERR_BACKUPSINPROGRESS, true),
    PN_ERR(MSG_ERR_ALREADYSYNCING, true),
    PN_ERR(MSG_ERR_NODECHECKNOTDONE, true),
    PN_ERR(MSG_ERR_PPSUPDATEFAILED, true),
    PN_ERR(MSG_ERR_CONNECT_FAIL, true),
    PN_ERR(MSG_ERR_BADTRANSACTIONID, true),
    PN_ERR(MSG_ERR_TRANSACTIONIDTIMEOUT, true),
    PN_ERR(MSG_ERR_TRANSACTIONIDNOTFOUND, true),
    PN_ERR(MSG_ERR_SYNC_ALL, true),
    PN_ERR(MSG_ERR_UNKNOWNSTRIPE, true),
    PN_ERR(MSG_ERR_WRONGHFSCREATETIME, true),
    PN_ERR(MSG_ERR_ACTIVE, true),
    PN_ERR(MSG_ERR_SHUTDOWN, true),
    PN_ERR(MSG_ERR_EXCEPTION, true),
    PN_ERR(MSG_ERR_RECVFAILED, true),
    PN_ERR(MSG_ERR_SUSPENDED, true),
    PN_ERR(MSG_ERR_NODE_DOWN, true),
    PN_ERR(MSG_ERR_FORK_FAILED, true),
    PN_ERR(MSG_ERR_INPROGRESS, true),
    PN_ERR(MSG_ERR_NO_CHECKPOINT, true),
    PN_ERR(MSG_ERR_CDORN_FAILED, true),
    PN_ERR(MSG_ERR_NOTSTABLE, true),
    PN_ERR(MSG_ERR_NOTCONNECTED, true),
    PN_ERR(MSG_ERR_TRYAGAINLATER, true),
    PN_ERR(MSG_ERR_STRIPPEDHINTS, true),
    PN_ERR(MSG_ERR_HFSCHECKERRORS, true),
    PN_ERR(MSG_ERR_CHECKPOINTS, true),
    PN_ERR(MSG_ERR_STRIPECONVERSION, true),
    PN_ERR(MSG_ERR_GARBAGECOLLECT, true),
    PN_ERR(MSG_ERR_RESPONSETOOLARGE, true),
    PN_ERR(MSG_ERR_CHUNKTOOLARGE, true),
    PN_ERR(MSG_ERR_BADTIMESYNC, true),
    PN_ERR(MSG_ERR_CANCEL, true),
    PN_ERR(MSG_ERR_ROLLING_CHECK, true),
    PN_ERR(MSG_ERR_NONETWORKCONFIG, true),
    PN_ERR(MSG_ERR_BADCONFIGFILE, true),
    PN_ERR(MSG_ERR_GCTIMEOUT, true),
    PN_ERR(MSG_ERR_SCHEDULER_RUNNING, true),
    PN_ERR(MSG_ERR_VSR_ERROR, true),
    PN_ERR(MSG_ERR_VSR_KILLED, true),
    PN_ERR(MSG_ERR_LAST_BACKUP, true),
    PN_ERR(MSG_ERR_WKM_CONNECTION, true),
    PN_ERR(MSG_ERR_LOCKED, true),
    PN_ERR(MSG_ERR_ENFORCEVSRBACKUP, true),
    PN_ERR(MSG_ERR_ENTER_FAILED, false),
    PN_ERR(MSG_ERR_ENTER_SUCCEEDED, false),
    PN_ERR(MSG_ERR_ENTER_UNNECESSARY, false),
};

#undef PN_ERR

// Derived from the array, so adding a row to kNames needs no other edit.
constexpr int kNameCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);

// Codes with no row in kLongTexts keep a null sentence and fall back to their name in
// msgerrors_longimage.
struct longtext {
    msgerrors code;
    const char* text;
};

// The sentences shown to users; the double blanks are the server's own.
constexpr longtext kLongTexts[] = {
    {MSG_ERR_NONE, "ok"},
    {MSG_ERR_AUTH_FAIL, "Authorization failure"},
    {MSG_ERR_DUPLICATE, "Duplicate entry: User or account already exists"},
    {MSG_ERR_VERSION, "Client/server accounting system version mismatch"},
    {MSG_ERR_HFS_IP, "Failed to resolve Plenor Server name"},
    {MSG_ERR_HFS_CONNECTION, "Cannot connect to Plenor dispatcher"},
    {MSG_ERR_DISABLED, "Account has been disabled by administrator"},
    {MSG_ERR_NOT_PRESENT, "Could not locate requested information  (Missing data?  Invalid parameters?)"},
    {MSG_ERR_PRIV_FAIL, "Insufficient privileges"},
    {MSG_ERR_NOT_SUPPORTED_YET, "Feature not implemented"},
    {MSG_ERR_DOMAIN_NOT_FOUND, "Invalid domain specified"},
    {MSG_ERR_LM_CONNECTION, "Cannot connect to login manager"},
    {MSG_ERR_DB_CONNECTION, "Cannot connect to external authentication database (or cannot find authorization information within database)"},
    {MSG_ERR_USER_NOT_FOUND_INT, "User not found in Plenor database"},
    {MSG_ERR_USER_NOT_FOUND_EXT, "User not found in the external authentication database"},
    {MSG_ERR_USER_DISABLED, "User is not enabled"},
    {MSG_ERR_PSWD_INVALID, "Authentication failure  (Invalid password?  User disabled?)"},
    {MSG_ERR_RESOURCE_DENIED, "User does not have access to requested resource (Is the external default user set up?)"},
    {MSG_ERR_AUTH_TIMEOUT, "Authentication timeout"},
    {MSG_ERR_PAM_MODULE, "Authentication failure  (Login manager/PAM configuration problem?)"},
    {MSG_ERR_ACCOUNT_NOT_FOUND, "Account not found in the Plenor database"},
    {MSG_ERR_CONNECT_FAIL, "Login not permitted by server (Server run-level restricting logins? Logins suspended?)"},
    {MSG_ERR_LAST_BACKUP, "Cannot delete client's last backup"},
    {MSG_ERR_WKM_CONNECTION, "Cannot connect to key manager"},
    {MSG_ERR_LOCKED, "Lock is already locked"},
    {MSG_ERR_ENFORCEVSRBACKUP, "Reject dorn only backup"},
};

constexpr int kLongCount = static_cast<int>(sizeof kLongTexts / sizeof kLongTexts[0]);

// Display names and long texts indexed by code, built from the rows above.
struct bycode {
    // Both arrays span codes 0 to LAST_MSG_ERR_VALUE - 1; a row whose code lies outside that range
    // makes the constant evaluation below fail to compile instead of writing past the array.
    const char* name[LAST_MSG_ERR_VALUE];
    const char* longtext[LAST_MSG_ERR_VALUE];
};

// The value-initialised b leaves every unlisted slot null, which is how reserved codes and aliases
// end up with no display name and print as numbers.
constexpr bycode buildbycode() {
    bycode b{};
    for (int i = 0; i < kNameCount; ++i)
        if (kNames[i].shown) b.name[kNames[i].code] = kNames[i].name;
    for (int i = 0; i < kLongCount; ++i) b.longtext[kLongTexts[i].code] = kLongTexts[i].text;
    return b;
}

// Built once during compilation, so lookups never depend on the order of static initialisation.
constexpr bycode kByCode = buildbycode();

// Counts shown rows per code; because at most one may exist, the order of kNames never decides
// which name a code displays under.
constexpr bool shownonce() {
    int shown[LAST_MSG_ERR_VALUE] = {};
    for (int i = 0; i < kNameCount; ++i)
        if (kNames[i].shown && ++shown[kNames[i].code] > 1) return false;
    return true;
}
static_assert(shownonce(), "a code has one display name");

// One letter per single flag, by bit; 0 for the fields and for the flag
// that has no letter.
constexpr char kFlagLetters[18] = {'A', 'N', 'B', 'S', 'P', 'W', 'R', 'D', 'E', 'X', 0, 0, 'C', 'T', 0, 'U', 'M', 'F'};
// Indexed by msgflags_priority(word) in msgflags_image, one letter per priority value.
constexpr char kPriorityLetters[MSGPRI_COUNT] = {'L', 'N', 'H'};

}  // namespace

// Returns null for negative or out-of-range codes as well as for codes without a shown name, such
// as the reserved ones.
const char* msgerrors_name(int code) {
    return code >= 0 && code < LAST_MSG_ERR_VALUE ? kByCode.name[code] : nullptr;
}

// Matches exactly and case-sensitively against every row, reserved codes and aliases included, so
// it accepts names that msgerrors_name never returns. On failure code is left untouched.
bool msgerrors_fromname(const char* name, msgerrors& code) {
    if (name == nullptr) return false;
    for (const errname& n : kNames) {
        if (strcmp(n.name, name) == 0) {
            code = n.code;
            return true;
        }
    }
    return false;
}

// Null for out-of-range codes and for every code missing from kLongTexts.
const char* msgerrors_longtext(int code) {
    return code >= 0 && code < LAST_MSG_ERR_VALUE ? kByCode.longtext[code] : nullptr;
}

// A code without a shown name prints as its number, e.g. -3 gives "error (-3)"; 32 bytes hold the
// prefix plus any int.
ustring msgerrors_image(msgerrors code) {
    if (const char* n = msgerrors_name(code)) return ustring(n);
    char buf[32];
    snprintf(buf, sizeof buf, "error (%d)", static_cast<int>(code));
    return ustring(buf);
}

// Prefers the sentence, then the name, then the number, so it always returns some text.
ustring msgerrors_longimage(msgerrors code) {
    if (const char* t = msgerrors_longtext(code)) return ustring(t);
    return msgerrors_image(code);
}

// Produces "letters:priority:thread". For example, with bits 0 and 3 set, a priority index of 1
// and thread 7, the result is "AS:N:7". At most 15 letters, two colons, one priority letter and an
// int fit in the 48-byte buffer.
ustring msgflags_image(unsigned word, int extrathreadid) {
    char buf[48];
    int n = 0;
    // Letters come out in bit order, not alphabetically; bits 10, 11 and 14 have a zero letter and
    // bits above 17 are never examined, so they leave no trace.
    for (int bit = 0; bit < 18; ++bit)
        if (kFlagLetters[bit] != 0 && (word & (1u << bit)) != 0) buf[n++] = kFlagLetters[bit];
    buf[n++] = ':';
    buf[n++] = kPriorityLetters[msgflags_priority(word)];
    // When the MSGFLAG_EXTRA bit is set, the thread number is the caller's extrathreadid instead
    // of the value msgflags_thread decodes from the word.
    int thread = (word & static_cast<unsigned>(MSGFLAG_EXTRA)) != 0 ? extrathreadid : msgflags_thread(word);
    // Writes after the letters already placed, so the remaining size is sizeof buf - n, and
    // snprintf supplies the terminating null.
    snprintf(buf + n, sizeof buf - n, ":%d", thread);
    return ustring(buf);
}
