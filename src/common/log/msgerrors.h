// Response codes and the flag word of storage-server messages.
//
// An answer from the storage server carries its response code (msgerrors)
// in the one-byte `found` field of the message body; the body's 32-bit
// `flags` word holds single flags, a priority field, a data-pad field and a
// thread field. This file names the codes (short and long texts, both ways)
// and gives the flag word its compact text form ("ARX:L:7"). The tables are
// constant data, read by any thread without a lock.
#pragma once

#include "common/strings/ustring.h"

// ---- types ----
// Fixed underlying type: a code read off the wire may be any byte value.
enum msgerrors : int {
    MSG_ERR_MISC = 0,
    MSG_ERR_NONE = 1,
    MSG_ERR_UNNECESSARY = 2,
    MSG_ERR_INVALID_PARAMETERS = 3,
    MSG_ERR_CMD_FAIL = 4,
    MSG_ERR_AUTH_FAIL = 5,
    MSG_ERR_DUPLICATE = 6,
    MSG_ERR_NOT_USED = 7,
    MSG_ERR_IO_ERROR = 8,
    MSG_ERR_SYNC_FAIL = 9,
    MSG_ERR_RETRY = 10,
    MSG_ERR_REDIRECT = 11,
    MSG_ERR_SPLIT_BLK = 12,
    MSG_ERR_VERSION = 13,
    MSG_ERR_HFS_IP = 14,
    MSG_ERR_HFS_CONNECTION = 15,
    MSG_ERR_APP_PARAMETERS = 16,
    MSG_ERR_DISABLED = 17,
    MSG_ERR_NOT_PRESENT = 18,
    MSG_ERR_CORRUPT_DATA = 19,
    MSG_ERR_PRIV_FAIL = 20,
    MSG_ERR_ACCESSMODE = 21,
    MSG_ERR_ENTER_INCOMPLETE = 22,
    MSG_ERR_OFFLINE = 23,
    MSG_ERR_BADGETCHUNK = 24,
    MSG_ERR_NOTSTARTED = 25,
    MSG_ERR_NOPARITY = 26,
    MSG_ERR_NOOP = 27,
    MSG_ERR_NOTAVAILABLE = 28,
    MSG_ERR_NOTCONTROLLER = 29,
    MSG_ERR_PRIVATE = 30,
    MSG_ERR_SPLITNEEDED = 31,
    MSG_ERR_SPLITFAILED = 32,
    MSG_ERR_WAIT = 33,
    MSG_ERR_TIMEOUT = 34,
    MSG_ERR_AGAIN = 35,
    MSG_ERR_STRIPEFULL = 36,
    MSG_ERR_STRIPECREATE = 37,
    MSG_ERR_MISMATCH = 38,
    MSG_ERR_UNKNOWNNODE = 39,
    MSG_ERR_UNKNOWNDISK = 40,
    MSG_ERR_NODESTILLONLINE = 41,
    MSG_ERR_NODEDECOMMISSIONED = 42,
    MSG_ERR_DISKSTILLONLINE = 43,
    MSG_ERR_ALREADYSTARTED = 44,
    MSG_ERR_ALREADYMIGRATED = 45,
    MSG_ERR_NOT_SUPPORTED_YET = 46,
    MSG_ERR_APPLICATION_RESERVED_1 = 47,
    MSG_ERR_APPLICATION_RESERVED_2 = 48,
    MSG_ERR_APPLICATION_RESERVED_3 = 49,
    MSG_ERR_APPLICATION_RESERVED_4 = 50,
    MSG_ERR_APPLICATION_RESERVED_5 = 51,
    MSG_ERR_APPLICATION_RESERVED_6 = 52,
    MSG_ERR_APPLICATION_RESERVED_7 = 53,
    MSG_ERR_APPLICATION_RESERVED_8 = 54,
    MSG_ERR_APPLICATION_RESERVED_9 = 55,
    MSG_ERR_APPLICATION_RESERVED_10 = 56,
    MSG_ERR_FORWARD = 57,
    MSG_ERR_DOMAIN_NOT_FOUND = 58,
    MSG_ERR_KILLED = 59,
    MSG_ERR_DISKFULL = 60,
    MSG_ERR_NO_CHANGE = 61,
    MSG_ERR_NOT_STRIPE_OWNER = 62,
    MSG_ERR_READONLY = 63,
    MSG_ERR_LM_CONNECTION = 64,
    MSG_ERR_DB_CONNECTION = 65,
    MSG_ERR_USER_NOT_FOUND_INT = 66,
    MSG_ERR_USER_NOT_FOUND_EXT = 67,
    MSG_ERR_USER_DISABLED = 68,
    MSG_ERR_PSWD_INVALID = 69,
    MSG_ERR_RESOURCE_DENIED = 70,
    MSG_ERR_AUTH_TIMEOUT = 71,
    MSG_ERR_PAM_MODULE = 72,
    MSG_ERR_SESSION_TICKET = 73,
    MSG_ERR_ACCOUNT_NOT_FOUND = 74,
    MSG_ERR_BACKUPSINPROGRESS = 75,
    MSG_ERR_ALREADYSYNCING = 76,
    MSG_ERR_NODECHECKNOTDONE = 77,
    MSG_ERR_PPSUPDATEFAILED = 78,
    MSG_ERR_CONNECT_FAIL = 79,
    MSG_ERR_BADTRANSACTIONID = 80,
    MSG_ERR_TRANSACTIONIDTIMEOUT = 81,
    MSG_ERR_TRANSACTIONIDNOTFOUND = 82,
    MSG_ERR_SYNC_ALL = 83,
    MSG_ERR_UNKNOWNSTRIPE = 84,
    MSG_ERR_WRONGHFSCREATETIME = 85,
    MSG_ERR_ACTIVE = 86,
    MSG_ERR_SHUTDOWN = 87,
    MSG_ERR_EXCEPTION = 88,
    MSG_ERR_RECVFAILED = 89,
    MSG_ERR_SUSPENDED = 90,
    MSG_ERR_NODE_DOWN = 91,
    MSG_ERR_FORK_FAILED = 92,
    MSG_ERR_INPROGRESS = 93,
    MSG_ERR_NO_CHECKPOINT = 94,
    MSG_ERR_CDORN_FAILED = 95,
    MSG_ERR_NOTSTABLE = 97,
    MSG_ERR_NOTCONNECTED = 98,
    MSG_ERR_TRYAGAINLATER = 99,
    MSG_ERR_STRIPPEDHINTS = 100,
    MSG_ERR_HFSCHECKERRORS = 101,
    MSG_ERR_CHECKPOINTS = 102,
    MSG_ERR_STRIPECONVERSION = 103,
    MSG_ERR_GARBAGECOLLECT = 104,
    MSG_ERR_RESPONSETOOLARGE = 105,
    MSG_ERR_CHUNKTOOLARGE = 106,
    MSG_ERR_BADTIMESYNC = 107,
    MSG_ERR_CANCEL = 108,
    MSG_ERR_ROLLING_CHECK = 109,
    MSG_ERR_NONETWORKCONFIG = 110,
    MSG_ERR_BADCONFIGFILE = 111,
    MSG_ERR_GCTIMEOUT = 112,
    MSG_ERR_SCHEDULER_RUNNING = 113,
    MSG_ERR_VSR_ERROR = 114,
    MSG_ERR_VSR_KILLED = 115,
    MSG_ERR_LAST_BACKUP = 116,
    MSG_ERR_WKM_CONNECTION = 117,
    MSG_ERR_LOCKED = 118,
    MSG_ERR_ENFORCEVSRBACKUP = 119,
    LAST_MSG_ERR_VALUE = 120,

    // Answers to store requests use the first three codes under these names.
    MSG_ERR_ENTER_FAILED = 0,
    MSG_ERR_ENTER_SUCCEEDED = 1,
    MSG_ERR_ENTER_UNNECESSARY = 2,
};

// Bits of the body's flag word. Bits 10-11, 18-19 and 20-31 are fields.
enum msgflags : int {
    MSGFLAG_NONE = 0,
    MSGFLAG_NOACK = 1,
    MSGFLAG_NOREDIRECT = 2,
    MSGFLAG_NODEBROADCAST = 4,
    MSGFLAG_STRIPEBROADCAST = 8,
    MSGFLAG_COMPRESSED = 16,
    MSGFLAG_STILLWORKING = 32,
    MSGFLAG_REPLY = 64,
    MSGFLAG_NODATA = 128,
    MSGFLAG_RECVERROR = 256,
    MSGFLAG_EXTRA = 512,
    MSGFLAG_PRIORITY_MASK = 3072,
    MSGFLAG_NODATACRC = 4096,
    MSGFLAG_NOWAITING = 8192,
    MSGFLAG_MULTIPART = 16384,
    MSGFLAG_AUTH = 32768,
    MSGFLAG_UNUSED = 65536,
    MSGFLAG_TUNNEL_SEND = 131072,
    MSGFLAG_DATAPAD_MASK = 786432,
    MSGFLAG_THREAD_MASK = -1048576,
};

enum msgpriority : int {
    MSGPRI_LOW = 0,
    MSGPRI_NORMAL = 1,
    MSGPRI_HIGH = 2,
    MSGPRI_COUNT = 3,
};

// ---- response codes ----
// The enumerator's name of a code that has one on display (0-46 and
// 57-119; "MSG_ERR_NONE" for 1, not its alias); null for the reserved codes
// 47-56, for 96, for 120 and above and for negative values.
const char* msgerrors_name(int code);
// The code of an enumerator's name, aliases and reserved names included;
// false when the name is none of them (the comparison is exact).
bool msgerrors_fromname(const char* name, msgerrors& code);
// The long text of a code that has one; null otherwise.
const char* msgerrors_longtext(int code);

// The short display text: the name, or "error (%d)" with the number.
ustring msgerrors_image(msgerrors code);
// The long display text: the sentence, or the short display text.
ustring msgerrors_longimage(msgerrors code);

// ---- flag word fields ----
// Priority field: the priority plus one; 0 (never set) reads as normal.
inline msgpriority msgflags_priority(unsigned word) {
    unsigned field = (word & static_cast<unsigned>(MSGFLAG_PRIORITY_MASK)) >> 10;
    return field == 0 ? MSGPRI_NORMAL : static_cast<msgpriority>(field - 1);
}
inline unsigned msgflags_withpriority(unsigned word, msgpriority pri) {
    return (word & ~static_cast<unsigned>(MSGFLAG_PRIORITY_MASK)) | ((static_cast<unsigned>(pri) + 1u) & 3u) << 10;
}
// Thread field: a thread number 0 to 4095.
inline int msgflags_thread(unsigned word) { return static_cast<int>(word >> 20); }

// The compact text of a flag word: one letter per single flag in bit order
// (MSGFLAG_MULTIPART has none), ":L", ":N" or ":H" for the priority, then
// ":%d" with `extrathreadid` when MSGFLAG_EXTRA is set (the origin's thread
// number from the message's extra header), else with the thread field.
ustring msgflags_image(unsigned word, int extrathreadid);
