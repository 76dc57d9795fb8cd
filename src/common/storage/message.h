// Storage-server messages and their code table.
//
// Every storage-server message carries a 16-bit code (messagecodes.h). The
// process-wide code table gives each code 0 to 480 its display name, fifteen
// class flags and an execution priority; the socket library builds it at its
// start (message::libinit) and frees it at its end (message::libterm).
//
// Threads: the table is built before the working threads start and freed
// after they end; in between any thread reads it without a lock.
#pragma once

#include <cstddef>

#include "common/containers/univtypes.h"
#include "common/memory/safepool.h"
#include "common/storage/messagecodes.h"
#include "common/strings/ustring.h"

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

// ---- storage-server message ------------------------------------------------------
class message {
public:
    // ---- the process-wide code table ----
    // Builds it once; a second call while built does nothing.
    static void libinit();
    // Frees it; a second call does nothing.
    static void libterm();
    // The code's name from the table; "UNKNOWN(code)" when the row has none.
    static ustring codeimage(messagecodes code);
};
