// Storage-server messages: one request to, or answer from, the storage
// server, and the process-wide code table that names every message code.
//
// A message is a fixed header of three parts, MSGHEAD (16 bytes), MSGBODY
// (40) and, when MSGFLAG_EXTRA is set, MSGEXTRA (38), followed on the wire
// by an optional data payload. The parts are packed little-endian records
// sent as they lie in memory. The counted object `msg` holds one message;
// the handle `message` shares it between threads and queues. The socket
// layer frames messages on its connections: it checks their sizes against
// the process-wide limit kept here, writes and reads the header parts and
// traces messages with image() and ximage().
//
// Every code 0 to 480 has a row in the code table: its display name,
// fifteen class flags and an execution priority. The socket library builds
// the table at its start (message::libinit) and frees it at its end
// (message::libterm).
//
// Threads: the table is built before the working threads start and freed
// after they end; in between any thread reads it without a lock. Handles
// may be copied, assigned and destroyed by several threads at once (the
// count is atomic, the pointer is swapped in and out atomically); the
// message they share REQUIRES external synchronization. The size limits are
// atomic words, read and written by every socket thread without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/containers/univtypes.h"
#include "common/files/fileref.h"
#include "common/files/hashcode.h"
#include "common/log/msgerrors.h"
#include "common/memory/countptr.h"
#include "common/memory/safepool.h"
#include "common/net/ipaddr.h"
#include "common/net/ipaddr4.h"
#include "common/storage/messagecodes.h"
#include "common/storage/tnodeid.h"
#include "common/storage/tstripeid.h"
#include "common/strings/ustring.h"
#include "common/time/datetime.h"

// ---- one row of the code table ---------------------------------------------
class staticmessageinfo {
public:
    // ---- construction ----
    // The default row of code 0.
    staticmessageinfo() : staticmessageinfo(0) {}
    // The default row of code n: named "UNKNOWN(n)", priority 0, and of the
    // flags only needslogin.
    explicit staticmessageinfo(int n);
    // A named row with its flags in the order of the fields below; the
    // priority is 31 for an out-of-band code, else 26 for an accounting
    // code, else 0.
    staticmessageinfo(const char* image, bool isclientmessage, bool isclientsupportmessage, bool ismanagemessage,
                      bool iscontrollermessage, bool isupdatemessage, bool isparitydatamessage,
                      bool iswaitforstripetosyncmessage, bool issyncstripemessage, bool issyncmessage,
                      bool iscondsyncmessage, bool bigreadmessage, bool needslogin, bool isoobmessage,
                      bool isaccountingmessage, bool isvalidwhenfreezing);
    staticmessageinfo(const staticmessageinfo&) = default;
    staticmessageinfo& operator=(const staticmessageinfo&) = default;

    // ---- fields ----
    ustring image;  // the code's name
    univuns priority;
    // Classes of the messages of this code.
    univbool isclientmessage;               // client requests
    univbool isclientsupportmessage;        // client support
    univbool ismanagemessage;               // management
    univbool iscontrollermessage;           // handled by the controller
    univbool isupdatemessage;               // table updates
    univbool isparitydatamessage;           // parity data
    univbool iswaitforstripetosyncmessage;  // wait for the stripe to be in sync
    univbool issyncstripemessage;           // stripe synchronisation
    univbool issyncmessage;                 // synchronised
    univbool iscondsyncmessage;             // conditionally synchronised
    univbool bigreadmessage;                // large reads
    univbool needslogin;                    // requires a login
    univbool isoobmessage;                  // out of band
    univbool isaccountingmessage;           // accounting
    univbool isvalidwhenfreezing;           // allowed while the server freezes

    PN_POOLED_ALLOC(staticmessageinfo)
};

// ---- the table ----------------------------------------------------------------
class staticmessageinfolist {
public:
    // Rows 0 to lastcode.
    static constexpr int lastcode = LAST_COMMAND_VALUE;

    constexpr staticmessageinfolist() : messageinfo(nullptr) {}
    staticmessageinfolist(const staticmessageinfolist&) = delete;
    staticmessageinfolist& operator=(const staticmessageinfolist&) = delete;
    // Frees the table if it is still built.
    ~staticmessageinfolist() { term(); }

    // Builds the table; does nothing when it is built.
    void init();
    // Frees the table; does nothing when it is not built.
    void term();

    // The row of `code`; codes above lastcode, and negative ones, read the
    // row of lastcode. Before init() a verification fails and the answer is
    // the default row of no code: priority 0, needslogin only, and an empty
    // name, which the name lookups show as "UNKNOWN(code)".
    const staticmessageinfo& operator[](int code) const;

private:
    staticmessageinfo* messageinfo;  // lastcode + 1 rows; null until built
};

// ---- header parts -----------------------------------------------------------------
// The first 16 bytes on the wire.
struct __attribute__((packed)) MSGHEAD {
    // Check word over what follows the header, filled by the sending socket
    // layer: a CRC-32, or on a scrambled connection the XOR of the
    // scrambled words.
    univuns crc;
    univuns serial;
    univdbl sequence;  // a whole number, printed "%.0f"

    PN_POOLED_ALLOC(MSGHEAD)
};

// The next 40 bytes. The meanings of auxfield1, offset and size depend on
// the command and are the storage server's. Every field has an alignment of
// 1, so the record has no gaps without being marked packed (the hash code
// cannot be).
struct MSGBODY {
    MSGBODY() : found(0), kind(0), hash() {}

    univint auxfield1;
    // Single flags, the priority field, the data-pad field and the thread
    // field (msgerrors.h).
    univuns flags;
    univuns16 command;  // messagecodes
    uint8_t found;      // the answer's response code (msgerrors)
    uint8_t kind;       // receive outcome; set by the socket layer when a receipt fails
    hashcode hash;      // what the request or answer concerns
    univint offset;
    univint size;

    // The data-pad field: how many zero bytes (0 to 3) the sender appended
    // to make the data a multiple of 4; the receiver drops them.
    void setdatapad(unsigned n) {
        flags = (flags & ~static_cast<uint32_t>(MSGFLAG_DATAPAD_MASK)) | (n & 3u) << 18;
    }
    unsigned getdatapad() const { return (flags & static_cast<uint32_t>(MSGFLAG_DATAPAD_MASK)) >> 18; }
    void clrdatapad() { setdatapad(0); }

    PN_POOLED_ALLOC(MSGBODY)
};

// The last 38 bytes, on the wire only when MSGFLAG_EXTRA is set: how a
// message travels between the server's nodes.
struct __attribute__((packed)) MSGEXTRA {
    tstripeid stripeid;         // the stripe the message is addressed to
    tstripeid target_stripeid;  // the one it is finally meant for: a proxy message when they differ
    tnodeid srcnodeid;          // the originating node; `none` in a new message
    IPADDR4 srcnodeip;
    univint srcthreadid;        // thread number at the origin
    tstripeid forward_to;

    PN_POOLED_ALLOC(MSGEXTRA)
};

static_assert(sizeof(MSGHEAD) == 16 && sizeof(MSGBODY) == 40 && sizeof(MSGEXTRA) == 38,
              "the header parts are wire records");
static_assert(alignof(MSGHEAD) == 1 && alignof(MSGBODY) == 1 && alignof(MSGEXTRA) == 1,
              "the header parts may lie at any offset of a frame");

// Local bookkeeping, never sent.
struct MSGINFO {
    time_t sendtime = 0;
    int connection = -1;
    IPADDR addr;  // the peer's address, filled on receipt

    PN_POOLED_ALLOC(MSGINFO)
};

// ---- one message ----------------------------------------------------------------
// Shared through message handles; the last handle deletes it.
class msg : public countptr {
public:
    msg() = default;
    ~msg() override { data.free(); }

    MSGINFO info;
    MSGHEAD head;
    MSGBODY body;
    MSGEXTRA extra;
    fileref data;  // the payload; empty in a new message

    PN_POOLED_ALLOC_TAG(msg, "msg")
};

// Byte counts of messages and of their data, as the size limits compare them.
typedef uint32_t tmessagesize;

// What a statistics hook of a message counts; the codes between the two
// named ones are the storage server's.
enum msgstatcodes : int {
    mstat_none = 0,
    mstat_addhashmultiple = 8,
};

// ---- storage-server message handle ---------------------------------------------------
class message {
public:
    // Bytes of the header parts on the wire, without and with MSGEXTRA.
    static constexpr tmessagesize headsize = sizeof(MSGHEAD) + sizeof(MSGBODY);
    static constexpr tmessagesize extraheadsize = headsize + sizeof(MSGEXTRA);
    // The data-size maximum a process starts with.
    static constexpr tmessagesize defaultmaxdatasize = 65412;
    // How long a change of the maximum lets both maxima pass, in seconds.
    static constexpr epoch_t changewindow = 300;

    // ---- creation and sharing ----
    // A null handle; its first use (other than ximage) fills it with a
    // NO_MESSAGE.
    message() : base(nullptr) {}
    // A new message of that code; a code of 0x10000 or more fails a
    // verification and gives a NO_MESSAGE.
    explicit message(messagecodes command);
    // Shares o's message; a copy of a null handle is null.
    message(const message& o);
    // Shares o's message and releases the one held before.
    message& operator=(const message& o);
    ~message();

    // A new message with copies of the header parts, sharing the payload
    // (none with copydata false); null for a null handle.
    message copy(bool copydata) const;
    // Fills a null handle with a new NO_MESSAGE. Safe against other threads
    // filling the same handle: one message wins, the others are released.
    void checkbase() const;

    // ---- direct access (each fills a null handle first) ----
    MSGINFO& info() { return checked()->info; }
    const MSGINFO& info() const { return checked()->info; }
    MSGHEAD& head() { return checked()->head; }
    const MSGHEAD& head() const { return checked()->head; }
    MSGBODY& body() { return checked()->body; }
    const MSGBODY& body() const { return checked()->body; }
    MSGEXTRA& extra() { return checked()->extra; }
    const MSGEXTRA& extra() const { return checked()->extra; }
    fileref& data() { return checked()->data; }
    const fileref& data() const { return checked()->data; }
    bool isnull() const { return __atomic_load_n(&base, __ATOMIC_ACQUIRE) == nullptr; }
    uint32_t serial() const { return head().serial; }
    // The body's auxiliary value, read and written as unsigned.
    uint32_t getauxfield1() const { return static_cast<uint32_t>(static_cast<int32_t>(body().auxfield1)); }
    void setauxfield1(uint32_t value) { body().auxfield1 = static_cast<int32_t>(value); }

    // ---- flags and codes ----
    void setflag(msgflags f) { body().flags = body().flags | static_cast<uint32_t>(f); }
    void clearflag(msgflags f) { body().flags = body().flags & ~static_cast<uint32_t>(f); }
    // Every bit of f is set.
    bool isflagset(msgflags f) const {
        return (body().flags & static_cast<uint32_t>(f)) == static_cast<uint32_t>(f);
    }
    uint32_t getflagsword() const { return body().flags; }
    // Sets or clears the bits of flag; true when all of them were set before.
    bool assignflag(msgflags flag, bool on);
    // The MSGFLAG_STILLWORKING flag; returns its earlier state.
    bool setworkingstatus(bool working) { return assignflag(MSGFLAG_STILLWORKING, working); }
    // The thread field, bits 20 to 31. A number outside 0 to 4095 fails a
    // verification and leaves the flags unchanged.
    void setthread(int thread);
    int getthread() const { return msgflags_thread(body().flags); }
    void setpriority(msgpriority pri) { body().flags = msgflags_withpriority(body().flags, pri); }
    msgpriority getpriority() const { return msgflags_priority(body().flags); }

    messagecodes requestcode() const { return static_cast<messagecodes>(static_cast<uint16_t>(body().command)); }
    // A code of 0x10000 or more fails a verification and sets NO_MESSAGE.
    void setrequestcode(messagecodes command);
    msgerrors responsecode() const { return static_cast<msgerrors>(body().found); }
    // Marks the message an answer (MSGFLAG_REPLY) with that response code.
    void setresponse(msgerrors code);

    // Answered MSG_ERR_NONE and received whole.
    bool isgoodresponse() const;
    // A good answer, or one of the answers that are normal for their
    // command: HASH_IS_PRESENT with MSG_ERR_MISC (not present), ADD_HASH_DATA
    // with MSG_ERR_UNNECESSARY, ADD_COMP_DATA with MSG_ERR_ENTER_INCOMPLETE.
    bool isnormalresponse() const;
    // Addressed to another stripe than the one it is meant for.
    bool isproxymessage() const { return extra().stripeid != extra().target_stripeid; }
    // The client's own work items that never reach a server; with
    // throttled_msgs_only, only those that count against the throttle.
    bool isclientinternalmessage(bool throttled_msgs_only) const;

    // ---- the code table's row of the command ----
    // The code's name; "UNKNOWN(code)" when the row has none.
    ustring image() const;
    unsigned execpriority() const;
    bool isclientmessage() const;
    bool isclientsupportmessage() const;
    bool ismanagemessage() const;
    bool isparitydatamessage() const;
    bool iswaitforstripetosyncmessage() const;
    bool issyncstripemessage() const;
    bool issyncmessage() const;
    bool iscondsyncmessage() const;
    bool bigreadmessage() const;
    bool needslogin() const;
    bool isoobmessage() const;
    bool isaccountingmessage() const;
    bool isvalidwhenfreezing() const;
    // The row's flag; when set, each inconsistency found (the row is also a
    // wait-for-stripe-sync or a manage code, the message is NOREDIRECT) is
    // written as an error line.
    bool iscontrollermessage() const;
    // The row's flag; when set without the controller flag, an error line.
    bool isupdatemessage() const;

    // ---- text forms ----
    // err_image of the response code.
    ustring found_image() const;
    // The flag word's letters, priority and thread: ":N:0", "ARX:L:7".
    ustring flags() const;
    // One trace line; "null message" for a null handle, which stays null.
    ustring ximage() const;

    // ---- statistics hooks ----
    // Kept for the storage server's message statistics, which this program
    // does not gather: they do nothing (a null handle stays null).
    void startstat(msgstatcodes) const {}
    void endstat(msgstatcodes) const {}
    static void dumpstats() {}
    static void clearstats() {}

    // ---- size limits (process-wide) ----
    static tmessagesize maxmessagedatasize() { return mmaxmessagedatasize.load(); }
    // Sets the maximum, unchecked; a change window (below) lets messages
    // under the old one still pass.
    static void setmaxmessagedatasize(tmessagesize size) { mmaxmessagedatasize.store(size); }
    // Whether a message of that data size may travel: up to the maximum,
    // or, while a change window is open, up to the window's maximum. The
    // first such check after the window's end closes it.
    static bool checkmaxmessagedatasize(tmessagesize size);
    // Whether a message of that whole size (header parts with MSGEXTRA
    // included) may travel.
    static bool checkmaxmessagesize(tmessagesize size);
    // Opens a change window of 300 seconds in which data sizes up to the
    // larger of newsize and the current maximum pass; false (nothing
    // changes) while another window is open.
    static bool changingmaxmessagedatasize(tmessagesize newsize);

    // Current time in Unix seconds for the change window (posixtime::now by
    // default); tests set another source. REQUIRES: set before other
    // threads check sizes.
    typedef epoch_t (*clockfn)();
    static void setclock(clockfn fn);

    // ---- the process-wide code table ----
    // Builds it once; a second call while built does nothing.
    static void libinit();
    // Frees it; a second call does nothing.
    static void libterm();
    // The code's name from the table; "UNKNOWN(code)" when the row has none.
    static ustring codeimage(messagecodes code);

    // ---- response codes ----
    // The code's name ("MSG_ERR_NONE"), or "error (%d)" for the reserved
    // codes 47-56, for codes without a name and for 120 and above.
    static ustring err_image(msgerrors code) { return msgerrors_image(code); }
    // The sentence users see for the codes that have one, else err_image.
    static ustring err_longimage(msgerrors code) { return msgerrors_longimage(code); }

private:
    // The message, after filling a null handle.
    msg* checked() const {
        checkbase();
        return __atomic_load_n(&base, __ATOMIC_ACQUIRE);
    }
    const staticmessageinfo& row() const;
    // Drops one reference of m, deleting it at the last.
    static void release(msg* m);

    mutable msg* base;  // swapped atomically; null in a null handle

    static std::atomic<tmessagesize> mmaxmessagedatasize;
    static std::atomic<tmessagesize> fluxmaxmessagedatasize;  // 0 while no window is open
    static std::atomic<epoch_t> fluxendtime;                  // 0 while no window is open

    PN_POOLED_ALLOC(message)
};

// Messages whose priority field says high or low from the start.
class highprioritymessage : public message {
public:
    // A NO_MESSAGE of high priority.
    highprioritymessage() { setpriority(MSGPRI_HIGH); }
    explicit highprioritymessage(messagecodes command) : message(command) { setpriority(MSGPRI_HIGH); }
};

class lowprioritymessage : public message {
public:
    // A NO_MESSAGE of low priority.
    lowprioritymessage() { setpriority(MSGPRI_LOW); }
    explicit lowprioritymessage(messagecodes command) : message(command) { setpriority(MSGPRI_LOW); }
};
