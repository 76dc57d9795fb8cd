// A control link between this process and a peer over local TCP or TLS.
// This part holds the link's frame I/O: writing one control message as a
// frame (length word, header, body; see ctl_message_header.h) and reading
// one back, with the size limit of the link's frame version, and the check
// made before every step that the socket and the program's run stage still
// allow traffic.
//
// A frame larger than the limit is never written, and one announced larger
// is refused and its bytes read past in small pieces, nothing allocated, so
// the stream stays in step for the next frame.
//
// Threads: the static operations keep no state. Within one link only its
// send thread (and the greeting, before that thread starts) sends, and
// receives on one socket come from one thread at a time.
#pragma once

#include "common/containers/univtypes.h"
#include "common/files/fileref.h"
#include "common/memory/countptr.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/net/sock.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_message.h"

class ctl_connection : public countptr {
public:
    // ---- size limits of the length word (header plus body) ----
    static constexpr int max_message_size_v2 = 10485760;
    static constexpr int max_message_size_v3 = 268435456;
    // Bodies above this size are parsed partially first by the agent.
    static constexpr int large_message_size = 5242880;

    // ---- construction ----
    // Not connected; frame version 1 with its limit.
    ctl_connection() = default;
    ~ctl_connection() override = default;

    // ---- frame I/O ----
    // Whether I/O may go on: the run stage still allows wrap-up work and
    // the socket is there and open.
    static bool proceedokay(const tcpsockp& sockp, const ustring& funcname);
    // Writes one frame in the given version (each send waits at most
    // timeoutsecs; 0 blocks). True when sent, or not sent because the socket
    // or run stage stopped it before the first byte; false on a failed
    // send, for a frame above max_ctl_message_size (nothing sent) and when
    // the body cannot be enciphered.
    bool lowsend(const tcpsockp& sockp, const ctl_messagep& mess, int ctl_message_version, bool outerrmsg,
                 int timeoutsecs) const;
    // Reads the length word; false for 0, a short read or a stopped socket.
    static bool getmsglen(const tcpsockp& sockp, univuns& msglen, int timeoutsecs);
    // Reads one frame (messlen: its length word, already read; 0: read it
    // here, refusing one above max_message_size_v3) and parses it; null on
    // failure. tcpsock::timeout passes to the caller.
    static ctl_messagep lowrecv(const tcpsockp& sockp, int timeoutsecs, unsigned int messlen);
    // As lowrecv, refusing (and reading past) a frame above
    // max_ctl_message_size.
    ctl_messagep lowrecv_checksize(const tcpsockp& sockp, int timeoutsecs) const;
    // Checks, deciphers and parses one received frame (without its length
    // word); data is empty afterwards. Null for a frame that fails its
    // header check or whose body is not XML; a body that begins with '<'
    // but does not parse gives a message that is not valid().
    static ctl_messagep lowdata(fileref& data);

    // ---- members ----
    // Frame version in use: 1 until the greeting agrees on another.
    int ctl_message_version = 1;
    // Largest frame (length word value) sent or accepted.
    int max_ctl_message_size = max_message_size_v2;

private:
    ctl_connection(const ctl_connection&) = delete;
    ctl_connection& operator=(const ctl_connection&) = delete;

    // Reads and drops n bytes in small pieces; false when the stream ended.
    static bool skipbytes(const tcpsockp& sockp, unsigned int n, int timeoutsecs);
    // The receive failure report (6670, or the closed-socket line).
    static void reportrecvfailure(const tcpsockp& sockp);

    PN_POOLED_ALLOC_TAG(ctl_connection, "ctl_connection")
};

class ctl_connectionp : public refcounter<ctl_connection> {
public:
    ctl_connectionp() = default;
    ctl_connectionp(ctl_connection* p) : refcounter<ctl_connection>(p) {}
    ctl_connectionp(const ctl_connectionp& o) = default;
    ctl_connectionp& operator=(const ctl_connectionp& o) = default;
    ~ctl_connectionp() override = default;

    PN_POOLED_ALLOC(ctl_connectionp)
};
