/*
 * Runs one control link between two processes. Each message travels as a frame: a 4-byte
 * little-endian length, then the header and body that ctl_message_header builds for the agreed
 * version. A client link connects, sends its greeting, reads the answer and starts its receive
 * thread. A server link reads the peer's greeting, finds and claims the session its key names,
 * answers and starts its send thread; handshake then starts the other thread of the pair. The send
 * thread records reply queues in reply_pending, and the receive thread uses them to route answers;
 * any other message goes to the session's receive queue. terminate, wait and closesocket end the
 * link: the send queue is drained behind an end mark, and the socket is shut down rather than
 * closed while a thread may still be inside a socket call.
 */
#include "pnclient/ctl_connection.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include "common/app/buildinfo.h"
#include "common/app/client_config_flags.h"
#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/sockimpl.h"
#include "common/net/sslcertificate.h"
#include "pnclient/ctl_message_header.h"
#include "pnclient/ctl_table.h"
#include "pnclient/proccntl.h"

namespace {

// Every trace in this file is gated on bit 0 of debug::xflag[14], so trace text is built only
// while that bit is set.
bool tracing() { return (debug::xflag[14] & 0x1) != 0; }

// Failure reports to Out below are written only while the run stage reports an exit error.
bool exiterror() { return uapp::staging()->isExitError(); }

void debugline(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte buffer, which vsnprintf truncates when the text is longer, and passes
// the result to Out at debug severity; does nothing when there is no Out.
void debugline(const char* fmt, ...) {
    if (Out == nullptr) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Out->msg(SEV_DEBUG, "%s", buf);
}

// A null handle counts as closed, so callers need not test for null separately.
bool sockclosed(const tcpsockp& sockp) { return sockp.isnull() || sockp->isclosed(); }

}  // namespace

// This gate is checked before and after each blocking step. It fails once the run stage no longer
// allows RSTAGE_WRAPUP, or when the socket is null or closed; funcname only labels the trace.
bool ctl_connection::proceedokay(const tcpsockp& sockp, const ustring& funcname) {
    RunStage* stage = uapp::staging();
    if (!stage->canRun(RSTAGE_WRAPUP)) {
        if (tracing())
            debug::msg("%s::%s() Exiting due to run stage (%s)", "ctl_connection", funcname.tostr(),
                       stage->getRunStageImage().tostr());
        return false;
    }
    if (sockp.isnull()) {
        if (tracing()) debug::msg("%s::%s() Exiting due to nul sockp", "ctl_connection", funcname.tostr());
        return false;
    }
    if (sockp->isclosed()) {
        if (tracing()) debug::msg("%s::%s() Exiting due to closed sockp", "ctl_connection", funcname.tostr());
        return false;
    }
    return true;
}

// Returns true only when the whole frame went out (retcode 0). A short write sets retcode 1, 3 or
// 5 by how far it got, and an exception sets 10; failures are reported only under an exit error.
bool ctl_connection::lowsend(const tcpsockp& sockp, const ctl_messagep& mess, int version, bool outerrmsg,
                             int timeoutsecs) const {
    // These starting values are what the failure report prints for n and errno when an exception
    // skipped the send.
    int n = 1234;
    int err = 1234;
    int retcode = 0;
    const ustring fn("lowsend");
    if (!proceedokay(sockp, fn)) return true;
    // The check after the verify keeps a null message from being dereferenced, whatever the verify
    // itself does.
    debug::verify(!mess.isnull(), "mess != __null", __FILE__, __LINE__);
    if (mess.isnull()) return false;
    debug::verify(version > ctl_message_header::version_nul && version <= ctl_message_header::version_newest,
                  "ctl_message_version > ctl_message_header::version_nul && ctl_message_version <= "
                  "ctl_message_header::version_newest",
                  __FILE__, __LINE__);
    // The serialized text is what genheader splits into a header and a body for the version cast
    // from the int argument; when it cannot encipher the body, nothing is sent.
    const fileref text = mess->fimage(ustring(""), false);
    if (tracing())
        debug::msg("ctl_connection::lowsend sending maxsize=%d socket='%s' ssl=%d", max_ctl_message_size,
                   sockp->image().tostr(), sockp->is_ssl() ? 1 : 0);
    fileref header;
    fileref body;
    if (!ctl_message_header::genheader(text, header, body, static_cast<ctl_message_header::version>(version))) {
        if (tracing()) debug::msg("ctl_connection::lowsend() body cannot be enciphered, nothing sent");
        return false;
    }
    if (tracing()) debug::msg("ctl_connection::lowsend:\nsend:%s", mess->simage(ustring(""), false, false).tostr());
    // Checked again after framing, so a link that closed, or a run stage that moved on meanwhile,
    // gets nothing written.
    if (!proceedokay(sockp, fn)) return true;
    // Summed as long long so the sum cannot overflow int before the comparison; the 4-byte prefix
    // does not count toward the limit. For example, a 40-byte header and a 1000-byte body give
    // 1040, compared with max_ctl_message_size.
    const long long framesize = static_cast<long long>(header.size()) + body.size();
    if (framesize > max_ctl_message_size) {
        debugline("ctl_connection::lowsend() Message too large! (cursize = %lld, max message size = %d)", framesize,
                  max_ctl_message_size);
        return false;
    }
    try {
        unsigned char word[4];
        const unsigned int len = static_cast<unsigned int>(framesize);
        // Least significant byte first: 1040 (0x410) becomes 0x10, 0x04, 0x00, 0x00, the order
        // getmsglen reassembles.
        word[0] = static_cast<unsigned char>(len);
        word[1] = static_cast<unsigned char>(len >> 8);
        word[2] = static_cast<unsigned char>(len >> 16);
        word[3] = static_cast<unsigned char>(len >> 24);
        // The whole frame in one write: sent in pieces, with Nagle on, each
        // later piece waited for the peer's delayed acknowledgement.
        body.makecontiguous();
        // makecontiguous has made body.start() cover all bsize bytes, which the memcpy below
        // relies on.
        const int hsize = header.size();
        const int bsize = body.size();
        std::vector<unsigned char> frame(4 + static_cast<size_t>(hsize) + static_cast<size_t>(bsize));
        std::memcpy(frame.data(), word, 4);
        std::memcpy(frame.data() + 4, header.start(), static_cast<size_t>(hsize));
        if (bsize > 0) std::memcpy(frame.data() + 4 + hsize, body.start(), static_cast<size_t>(bsize));
        n = sockp->sendbytes(frame.data(), static_cast<int>(frame.size()), timeoutsecs);
        // errno is saved at once, before later calls can change it, for the report below.
        err = errno;
        if (n != static_cast<int>(frame.size())) {
            // Which part did not get out, as the traces have always told.
            if (n < 4) {
                // With hsize 40: n=2 gives retcode 1, n=30 gives 3, and n=100 gives 5.
                retcode = 1;
                if (tracing()) debug::msg("ctl_connection::lowsend() Unable to send message size!");
            } else if (n < 4 + hsize) {
                retcode = 3;
                if (tracing()) debug::msg("ctl_connection::lowsend() Unable to send message header!");
            } else {
                retcode = 5;
                if (tracing()) debug::msg("ctl_connection::lowsend() Unable to send message data!");
            }
        }
    } catch (...) {
        retcode = 10;
        if (tracing()) debug::msg("ctl_connection::lowsend() Caught exception while sending!");
    }
    // The severity is chosen by what went wrong: a closed socket is info; with outerrmsg it is an
    // internal error that prints the masked message; otherwise it is info without the text.
    if (retcode != 0 && exiterror() && Out != nullptr) {
        if (sockclosed(sockp))
            Out->msg(SEV_INFO, "<6668>Send CTL socket is closed (retcode=%d)", retcode);
        else if (outerrmsg)
            Out->msg(SEV_ERR, "<6666>INTERNAL: Unable to send CTL message (n=%d, retcode=%d, errno=%d): %s", n,
                     retcode, err, mess->simage(ustring(""), false, false).tostr());
        else
            Out->msg(SEV_INFO, "<6667>Unable to send CTL message (n=%d, retcode=%d, errno=%d)", n, retcode, err);
    }
    if (tracing()) debug::msg("ctl_connection::lowsend retcode=%d", retcode);
    return retcode == 0;
}

// Reads exactly 4 bytes and assembles them least significant first. msglen is reset to 0 first, so
// it reads 0 after a failed read. A length of 0 is refused, because a frame always holds a header.
bool ctl_connection::getmsglen(const tcpsockp& sockp, univuns& msglen, int timeoutsecs) {
    if (!proceedokay(sockp, ustring("getmsglen"))) return false;
    msglen = 0u;
    unsigned char word[4];
    const int got = sockp->recvbytes(word, 4, timeoutsecs);
    if (got == 4) {
        msglen = static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                 static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;
        if (msglen == 0u) {
            debugline("ctl_connection::getmsglen() recv message size too small even for header (%d)!", 0);
            return false;
        }
        if (tracing()) debug::msg("ctl_connection::getmsglen msglen=%u", static_cast<unsigned>(msglen));
        return true;
    }
    if (!proceedokay(sockp, ustring("getmsglen"))) debugline("ctl_connection::getmsglen() Unable to recv message size!");
    return false;
}

// Reads and throws away n bytes in chunks of at most 16384, so that the stream lines up with the
// next frame; it stops with false at the first short read. For example, 40000 bytes are read as
// 16384, 16384 and 7232.
bool ctl_connection::skipbytes(const tcpsockp& sockp, unsigned int n, int timeoutsecs) {
    char scratch[16384];
    while (n > 0) {
        const int want = n < sizeof scratch ? static_cast<int>(n) : static_cast<int>(sizeof scratch);
        if (sockp->recvbytes(scratch, want, timeoutsecs) != want) return false;
        n -= static_cast<unsigned int>(want);
    }
    return true;
}

void ctl_connection::reportrecvfailure(const tcpsockp& sockp) {
    // Nothing is reported outside an exit error; a null or closed socket gets only a debug line,
    // since a closed link explains the failure.
    if (!exiterror()) return;
    if (sockclosed(sockp))
        debugline("Recv socket is nul/closed");
    else if (Out != nullptr)
        Out->msg(SEV_ERR, "<6670>INTERNAL: Unable to receive CTL message");
}

// With messlen 0 it reads the length prefix itself and caps the length at the version-3 maximum. A
// nonzero messlen means the caller has read the prefix already and checked the length against its
// own limit. Returns null on any failure, and the buffer is freed on every path.
ctl_messagep ctl_connection::lowrecv(const tcpsockp& sockp, int timeoutsecs, unsigned int messlen) {
    bool failed = false;
    unsigned int msglen = messlen;
    if (msglen == 0) {
        univuns word;
        if (!getmsglen(sockp, word, timeoutsecs)) {
            failed = true;
        } else {
            msglen = word;
            // Without a link's limit the largest any version allows holds:
            // a peer may not make this process allocate at will.
            if (msglen > static_cast<unsigned int>(max_message_size_v3)) {
                debugline("ctl_connection::lowrecv() recv message size too large (%u)!", msglen);
                // The oversized payload is read and discarded so that a later read starts at a
                // frame boundary.
                skipbytes(sockp, msglen, timeoutsecs);
                reportrecvfailure(sockp);
                return ctl_messagep();
            }
        }
    }
    fileref buf;
    ctl_messagep result;
    if (!failed && proceedokay(sockp, ustring("lowrecv"))) {
        // The buffer is sized exactly to the announced length, which is at most the version-3
        // maximum on this path or the caller's limit.
        buf.initmem(msglen);
        const int got = sockp->recvbytes(buf.start(), static_cast<int>(msglen), timeoutsecs);
        if (got != static_cast<int>(msglen)) {
            if (tracing() && proceedokay(sockp, ustring("lowrecv")))
                debug::msg("ctl_connection::lowrecv() Unable to recv message header & data!");
            failed = true;
        }
    } else {
        failed = true;
    }
    // Checked once more after the read, so a link that closed or a run stage that ended meanwhile
    // yields no message.
    if (!failed && !proceedokay(sockp, ustring("lowrecv"))) failed = true;
    if (!failed) result = lowdata(buf);
    buf.free();
    if (!failed) return result;
    reportrecvfailure(sockp);
    return ctl_messagep();
}

// Uses the link's agreed limit, max_ctl_message_size, instead of the version maximum, then passes
// the length on so that lowrecv does not read a second prefix.
ctl_messagep ctl_connection::lowrecv_checksize(const tcpsockp& sockp, int timeoutsecs) const {
    univuns word;
    if (!getmsglen(sockp, word, timeoutsecs)) return ctl_messagep();
    const unsigned int len = word;
    if (len > static_cast<unsigned int>(max_ctl_message_size)) {
        debugline("ctl_connection::lowrecv_checksize() recv message size too large (%u)!", len);
        skipbytes(sockp, len, timeoutsecs);
        reportrecvfailure(sockp);
        return ctl_messagep();
    }
    return lowrecv(sockp, timeoutsecs, len);
}

// Turns one frame's payload into a message. The version from checkheader must be 1 to 3, and the
// body must start with '<'. data is freed on every path, and an invalid message is still returned
// so that callers can test valid().
ctl_messagep ctl_connection::lowdata(fileref& data) {
    if (data.isnull() || data.size() <= 0 || data.start() == nullptr) {
        if (tracing()) debug::msg("ctl_connection::lowdata() Received no data!");
        data.free();
        return ctl_messagep();
    }
    fileref body;
    const ctl_message_header::version v = ctl_message_header::checkheader(data, body, true);
    if (v < ctl_message_header::version_1 || v > ctl_message_header::version_3) {
        if (tracing()) debug::msg("ctl_connection::lowdata() Unknown ctl message version %d, ignoring message", v);
        data.free();
        return ctl_messagep();
    }
    if (body.size() == 0 || body[0] != '<') {
        if (Out != nullptr) Out->msg(SEV_ERR, "<8479>INTERNAL: Invalid CTL message. Missing '<'");
        body.free();
        data.free();
        return ctl_messagep();
    }
    ctl_messagep m;
    // Only in the pnagent tool, and only for bodies over large_message_size, the first parse is
    // partial, to learn the type; a browse_contents message is left partly parsed, and any other
    // type is parsed again in full from the same body.
    if (body.size() > large_message_size && uapp::app != nullptr && uapp::app->tool == uapp::tool_pnagent) {
        debugline("ctl_connection::lowdata attempting non-full parse of large message (size=%d)", body.size());
        m = new ctl_message(body, true, false);
        if (m->gettype().ty == ctl_message::type::browse_contents) {
            debugline("ctl_connection::lowdata IS browse message, leaving incomplete");
        } else {
            debugline("ctl_connection::lowdata NOT browse (is %s), doing full parse", m->gettype().image().tostr());
            m = new ctl_message(body, true, true);
        }
    } else {
        m = new ctl_message(body, true, true);
    }
    body.free();
    data.free();
    if (!m->valid()) {
        const ustring img = m->simage(ustring(""), false, false);
        if (Out != nullptr) Out->msg(SEV_ERR, "<6669>INTERNAL: Invalid CTL message. '%s'", img.tostr());
        if (tracing()) debug::msg("Invalid message '%s'", img.tostr());
        // Returned although invalid: the receive thread reports it and drops it.
        return m;
    }
    if (tracing() && DB != nullptr && DB->messages_on) {
        const ustring img = m->simage(ustring(""), false, false);
        // Texts over 32768 bytes are logged as their first 255 bytes, unless bit 0x10000 of
        // debug::xflag[15] asks for the whole text.
        if (img.bytelength() <= 32768 || (debug::xflag[15] & 0x10000) != 0)
            debug::msg("ctl_connection::lowdata:\nrecv:%s", img.tostr());
        else
            debug::msg("ctl_connection::lowdata: large message (%d bytes), truncated message in this logging.\nrecv:%s",
                       img.bytelength(), img.substr(0, 255).tostr());
    }
    return m;
}

// ---- the link's threads -------------------------------------------------------------------

namespace {

void warnline(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warnline(const char* fmt, ...) {
    if (Out == nullptr) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Out->msg(SEV_WARN, "%s", buf);
}

ustring stageimage() { return uapp::staging()->getRunStageImage(); }

// Marks a link's thread as inside its loop for as long as it lives.
class runningscope {
public:
    // The flag is cleared on every way out of the scope, early returns included; closesocket reads
    // it to learn whether a thread may be inside a socket call.
    explicit runningscope(safebool& f) : flag(f) { flag = true; }
    ~runningscope() { flag = false; }
    runningscope(const runningscope&) = delete;
    runningscope& operator=(const runningscope&) = delete;

private:
    safebool& flag;
};

// The masked text of a message for logs: passwords and tickets hidden.
ustring masked(const ctl_messagep& m) { return m.isnull() ? ustring("") : m->simage(ustring(""), false, false); }

}  // namespace

// Plain statics read where they are used: the send and receive loops read some on each pass, so a
// change reaches running links too.
int ctl_connection::send_dequeue_secs = 60;
int ctl_connection::shutdown_wait_msecs = 30000;
int ctl_connection::recv_pause_msecs = 10000;
int ctl_connection::thread_start_msecs = 300000;
int ctl_connection::reconnect_unit_msecs = 1000;
int ctl_connection::greeting_wait_secs = 300;
int ctl_connection::drain_wait_msecs = 30000;
// 1 means a single try; connect turns any value below 1 into 2147483647.
int ctl_connection::max_ctl_connect_attempts = 1;
// Counted in units of reconnect_unit_msecs: 20 × 1000 ms makes 20 seconds between connect
// attempts.
int ctl_connection::ctl_reconnect_interval = 20;

class ctl_connection::ctl_connection_send : public threadbase {
public:
    explicit ctl_connection_send(ctl_connection& c)
        : threadbase(ustring("ctl_connection_send")), conn(c), initialized(true, false) {}
    ~ctl_connection_send() override;
    void body() override;
    // The loop; false when there was no open socket to send on.
    bool do_loop();

    ctl_connection& conn;
    // Set once the loop's setup is done; startup_send waits up to thread_start_msecs for it.
    uevent initialized;
    // Set once the loop has ended (or never ran).
    uevent ended{true, false};

    PN_POOLED_ALLOC_TAG(ctl_connection_send, "ctl_connection_send")
};

class ctl_connection::ctl_connection_recv : public threadbase {
public:
    explicit ctl_connection_recv(ctl_connection& c)
        : threadbase(ustring("ctl_connection_recv")), conn(c), continuous_hiterrors(0), initialized(true, false) {}
    ~ctl_connection_recv() override;
    void body() override;
    // One message read, counting failures in a row and pausing from the
    // 11th on. tcpsock::timeout passes to the caller without counting.
    ctl_messagep safelowrecv(const tcpsockp& sockp, int timeoutsecs);

    ctl_connection& conn;
    // Counts null reads in a row that were not the end of the stream; any good message resets it
    // to 0.
    unsigned long continuous_hiterrors;
    uevent initialized;

    PN_POOLED_ALLOC_TAG(ctl_connection_recv, "ctl_connection_recv")
};

// ---- send thread ----------------------------------------------------------------------------

void ctl_connection::ctl_connection_send::body() {
    if (tracing()) debug::msg("ctl_connection_send::body");
    debug::verify(!conn.statep.isnull(), "!conn.statep.isnull()", __FILE__, __LINE__);
    // ended is set after this line whether or not the loop ran, so terminate does not spend
    // drain_wait_msecs on a thread that had nothing to send.
    const bool ret = conn.statep.isnull() ? false : do_loop();
    if (tracing()) debug::msg("ctl_connection_send::body exiting, do_loop ret %d", ret ? 1 : 0);
    ended.set();
}

// Each pass takes one message and its reply queue from the session's send queue. The loop ends on
// a null or closed socket, a terminated queue, null_ret, a timeout while terminating, a sent
// shutdown_connection, the run stage, or a drained end mark.
bool ctl_connection::ctl_connection_send::do_loop() {
    const ctl_statep st = conn.statep;
    // The running flag is set before initialized, so anyone who sees the thread as started also
    // sees it as possibly inside a socket call.
    runningscope running(conn.send_running);
    setdesc(ustring("ctl_conn_send-") + st->wid().image(true));
    initialized.set();
    if (conn.linkclosed()) return false;
    RunStage* stage = uapp::staging();
    // terminate's mark was taken: everything queued before it has gone.
    bool marked = false;
    while (stage->canRun(RSTAGE_WRAPUP) && !conn.sent_shutdown_message.is_set()) {
        // What came in while the mark was on its way still goes out; once
        // nothing is left the loop ends without waiting for more.
        if (marked && (st->send_queue.isnull() || st->send_queue->length() == 0)) {
            if (tracing()) debug::msg("ctl_connection_send::body terminating, nothing queued");
            break;
        }
        const int notifysecs = conn.send_timeoutsecs.value();
        // With send_timeoutsecs 15, each dequeue waits 15 s and every timeout posts a
        // notification; with 0 it waits send_dequeue_secs (60) and posts nothing.
        const int waitsecs = notifysecs > 0 ? notifysecs : send_dequeue_secs;
        ctl_messagep mess;
        ctl_queuep reply;
        const ctl_queue::rettype r = st->deq_send(mess, reply, waitsecs);
        if (tracing())
            debug::msg("ctl_connection::body after dequeue %s conn:%p timeoutsecs:%d", ctl_queue::rettype_image(r),
                       static_cast<void*>(&conn), waitsecs);
        if (notifysecs > 0 && r == ctl_queue::timeout_ret) {
            // The notification carries the time and how long it has been since last_send_time. It
            // goes onto the receive queue without a reply queue, so the session's reader takes it
            // like any other incoming message. It is posted before the socket checks below.
            ctl_messagep n(new ctl_message(ctl_message::type(ctl_message::type::send_timeout_notify)));
            const datetime now;
            n->ctl_send_timeout_notify_message(now, now - conn.last_send_time);
            const ctl_queue::rettype e = st->enq_recv(n, ctl_queuep());
            if (e != ctl_queue::enqueued_ret && tracing())
                debug::msg("ctl_connection_send::do_loop, send timeout notify enqueue ret %d!?", e);
        }
        if (conn.sockp.isnull()) {
            if (tracing()) debug::msg("ctl_connection_send::body, null socket");
            break;
        }
        if (conn.linkclosed()) {
            if (tracing()) debug::msg("ctl_connection_send::body, socket closed");
            break;
        }
        if (r == ctl_queue::terminated_ret) {
            if (tracing()) debug::msg("ctl_connection_send::body queue terminated, exiting loop");
            break;
        }
        if (r == ctl_queue::timeout_ret) {
            // conn_terminating is set by terminate before it queues its mark; without it, a
            // timeout just leads to another dequeue.
            if (conn.conn_terminating.value()) {
                if (tracing()) debug::msg("ctl_connection_send::body dequeue timeout - terminating");
                break;
            }
            if (tracing()) debug::msg("ctl_connection_send::body dequeue timeout - re-dequeue");
            continue;
        }
        if (r == ctl_queue::null_ret) {
            if (tracing()) debug::msg("ctl_connection_send::body null send queue?");
            break;
        }
        if (mess.isnull()) {
            // Also how terminate() wakes this thread.
            if (reply == conn.endmark) marked = true;
            if (tracing()) debug::msg("Null/empty message received on non-terminated queue");
            continue;
        }
        // The same foldkey is applied in deliver and in drop_reply_pending, so all three look up
        // one key for a message id.
        const ctl_messageid mid = mess->getmid();
        if (mid.isempty()) {
            if (Out != nullptr) Out->msg(SEV_ERR, "<6660>INTERNAL: CTL send has empty MID");
        } else {
            const ustring midkey = foldkey(mid.image());
            const bool wants_answer = mess->needs_ack();
            const bool is_shutdown = mess->gettype() == ctl_message::type(ctl_message::type::shutdown_connection);
            bool recorded = false;
            if (!reply.isnull()) {
                if (wants_answer) {
                    if (tracing())
                        debug::msg("ctl_connection_send::body reply_pending.enter(%s, %p)", mid.image().tostr(),
                                   static_cast<void*>(reply.operator->()));
                    // Entered before the frame is written, so that the answer
                    // cannot overtake it.
                    conn.reply_pending.enter(midkey, reply);
                    recorded = true;
                } else if (tracing()) {
                    debug::msg("ctl_connection_send::body NO reply :( (%s, %p)", mid.image().tostr(),
                               static_cast<void*>(reply.operator->()));
                }
            }
            // outerrmsg is false once shutdown_connection has been sent, so send failures after it
            // are not reported as internal errors.
            const bool sent = conn.lowsend(conn.sockp, mess, conn.ctl_message_version,
                                           !conn.sent_shutdown_message.is_set(), 0);
            if (sent) {
                if (is_shutdown) {
                    if (tracing()) debug::msg("ctl_connection_send::body() got shutdown_connection message");
                    // The loop condition now ends the loop, and wait() waits for the peer's
                    // shutdown_connection before it closes the socket.
                    conn.sent_shutdown_message.set();
                }
            } else {
                if (tracing()) debug::msg("Unable to send message \"%s\"", masked(mess).tostr());
                // No answer can come: the waiter is told now rather than
                // left waiting for one.
                if (recorded) conn.drop_reply_pending(midkey);
            }
        }
        // Updated for every message handled, whether or not it was sent, and even for one with an
        // empty MID; this is the base for the next send_timeout_notify.
        conn.last_send_time = datetime();
    }
    if (tracing())
        debug::msg("ctl_connection_send::do_loop ending loop, shutdown sent?%d %s",
                   conn.sent_shutdown_message.is_set() ? 1 : 0, stageimage().tostr());
    // true even when a break ended the loop: a socket did exist to send on.
    return true;
}

ctl_connection::ctl_connection_send::~ctl_connection_send() {
    if (tracing()) debug::msg("ctl_connection_send::~ctl_connection_send");
    // Joined before anything else: the loop must not run twice at once.
    wait();
    // After the join, the socket is closed unless the link is already closed. from_recv_thread is
    // false here, so a live reader leads to a shutdown instead of a close.
    if (!conn.linkclosed()) {
        if (tracing()) debug::msg("ctl_connection_send::~ctl_connection_send closing socket");
        conn.closesocket(false);
    }
    if (tracing()) debug::msg("ctl_connection_send::~ctl_connection_send done");
}

// ---- receive thread -------------------------------------------------------------------------

ctl_messagep ctl_connection::ctl_connection_recv::safelowrecv(const tcpsockp& sockp, int timeoutsecs) {
    // lowrecv_checksize applies the link's agreed size limit; a null result means any failure,
    // including a dropped oversized frame.
    ctl_messagep m = conn.lowrecv_checksize(sockp, timeoutsecs);
    if (!m.isnull()) {
        continuous_hiterrors = 0;
        return m;
    }
    // The end of the stream is no failure: the loop sees the link closed.
    if (conn.peerended()) return m;
    ++continuous_hiterrors;
    // The 11th null read in a row, and every one after it until a good message resets the count,
    // sleeps recv_pause_msecs (10 s by default) before the loop reads again.
    if (continuous_hiterrors > 10) {
        // A broken peer must not make this thread spin.
        warnline("<7405>Delaying receive CTL message for %d ms", recv_pause_msecs);
        threadbase::threadsleep(static_cast<unsigned>(recv_pause_msecs));
        warnline("<7406>Receive CTL message delay finished");
    }
    return m;
}

// Each pass copies the socket handle, ends on a null or closed link (posting disconnect_notify
// when enabled), reads one message within recv_timeoutsecs and delivers it by its MID. The loop
// stops after a shutdown_connection.
void ctl_connection::ctl_connection_recv::body() {
    if (tracing()) debug::msg("ctl_connection_recv::body");
    const ctl_statep st = conn.statep;
    if (st.isnull()) {
        setdesc(ustring("ctl_connection_recv - no state"));
        // Without a state there is nowhere to deliver; the error is shown unless the run is being
        // cancelled.
        if (!uapp::staging()->isExitCancel()) {
            if (Out != nullptr) Out->msg(SEV_ERR, "<6662>INTERNAL: CTL connection with no state");
            debug::bt_msg("ctl_connection::ctl_connection_recv::ctl_connection_recv - no statep");
        }
        return;
    }
    setdesc(ustring("ctl_conn_recv-") + st->wid().image(true));
    // Set only after the no-state exit, so recv_running is never set for a thread that will not
    // read.
    runningscope running(conn.recv_running);
    initialized.set();
    RunStage* stage = uapp::staging();
    for (;;) {
        if (!stage->canRun(RSTAGE_WRAPUP)) break;
        // The pass works on its own copy of the handle, even if conn.sockp is replaced during the
        // read.
        const tcpsockp sockp = conn.sockp;
        if (sockp.isnull()) {
            if (tracing()) debug::msg("ctl_connection_recv::body, null socket");
            break;
        }
        if (conn.linkclosed()) {
            if (tracing()) debug::msg("ctl_connection_recv::body, socket closed");
            // Enabled by enable_notify, and by startup_server for peers with a session of their
            // own and for sessions whose situation has sit_nah_greet; the notify carries the time
            // and the peer's address image from key().
            if (conn.peer_disconnect_notify_enabled.value()) {
                ctl_messagep n(new ctl_message(ctl_message::type(ctl_message::type::disconnect_notify)));
                n->set_arg_ctl_disconnect_notify_message(datetime(), conn.key());
                const ctl_queue::rettype e = st->enq_recv(n, ctl_queuep());
                if (e != ctl_queue::enqueued_ret && tracing())
                    debug::msg("ctl_connection_recv::body, disconnect notify enqueue ret %d!?", e);
            }
            break;
        }
        const int timeoutsecs = conn.recv_timeoutsecs.value();
        ctl_messagep m;
        try {
            m = safelowrecv(sockp, timeoutsecs);
        } catch (tcpsock::timeout&) {
            warnline("<6665>TCP receive timeout in CTL (seconds %d)", timeoutsecs);
            // A zero timeout gets only the warning; otherwise the notification carries the time
            // since last_recv_time.
            if (timeoutsecs != 0) {
                ctl_messagep n(new ctl_message(ctl_message::type(ctl_message::type::recv_timeout_notify)));
                const datetime now;
                n->ctl_recv_timeout_notify_message(now, now - conn.last_recv_time);
                const ctl_queue::rettype e = st->enq_recv(n, ctl_queuep());
                if (e != ctl_queue::enqueued_ret && tracing())
                    debug::msg("ctl_connection_recv::body, recv timeout notify enqueue ret %d!?", e);
            }
            continue;
        }
        if (m.isnull()) {
            if (tracing()) debug::msg("ctl_connection_recv::body, null message");
            continue;
        }
        // An invalid message is reported and dropped; its MID is not used, so a waiter for it gets
        // no answer from it.
        if (!m->valid()) {
            if (Out != nullptr) Out->msg(SEV_ERR, "<6663>INTERNAL: Invalid CTL message in send %s", masked(m).tostr());
            continue;
        }
        // Read before the message is handed on: another thread owns it then.
        const bool is_shutdown = m->gettype() == ctl_message::type(ctl_message::type::shutdown_connection);
        const ctl_messageid mid = m->getmid();
        if (mid.isempty()) {
            if (Out != nullptr) Out->msg(SEV_ERR, "<6664>INTERNAL: CTL received empty MID");
        } else {
            if (tracing()) debug::msg("ctl_connection_recv::body rec messsage midimage:%s", mid.image().tostr());
            conn.deliver(m, mid.image());
        }
        m.free();
        conn.last_recv_time = datetime();
        if (is_shutdown) {
            conn.received_shutdown_message.set();
            if (tracing()) debug::msg("ctl_connection_recv::body got shutdown_connection so exiting");
            break;
        }
    }
    if (tracing())
        debug::msg("ctl_connection_recv::body shutdown check %d, %d", conn.is_server ? 1 : 0,
                   conn.received_shutdown_message.is_set() ? 1 : 0);
    // Only a client link closes on a received shutdown_connection. from_recv_thread is true, so
    // this thread does not count itself as a live reader, and the socket is closed outright when
    // the send thread has ended.
    if (!conn.is_server && conn.received_shutdown_message.is_set() && !conn.linkclosed()) {
        if (tracing()) debug::msg("ctl_connection_recv::body closing socket from shutdown_connection message");
        conn.closesocket(true);
    }
    if (tracing()) debug::msg("ctl_connection_recv::body thread exiting");
}

ctl_connection::ctl_connection_recv::~ctl_connection_recv() {
    // Only joins: closing the socket is left to ctl_connection's wait and closesocket.
    wait();
    if (tracing()) debug::msg("ctl_connection_recv::~ctl_connection_recv done");
}

// An answer to a recorded request goes to the reply queue that the send thread recorded, and the
// entry is removed, so a second message with the same MID goes to the session's receive queue. A
// recorded null queue drops the message.
void ctl_connection::deliver(const ctl_messagep& m, const ustring& midimage) {
    ctl_queuep waiting;
    if (reply_pending.remove(foldkey(midimage), waiting)) {
        if (!waiting.isnull()) {
            const ctl_queue::rettype e = waiting->enqueue(m, ctl_queuep());
            if (tracing()) debug::msg("ctl_connection_recv::body, mid enqueue - q:%d", e);
            if (e != ctl_queue::enqueued_ret && tracing()) debug::msg("ctl_connection_recv::body, enqueue ret %d", e);
        }
        return;
    }
    if (tracing()) debug::msg("ctl_connection_recv::body, default enqueue");
    const ctl_queue::rettype e = statep->enq_recv(m, ctl_queuep());
    if (e != ctl_queue::enqueued_ret && tracing()) debug::msg("ctl_connection_recv::body, default enqueue ret %d", e);
}

void ctl_connection::closesocket(bool from_recv_thread) {
    if (sockclosed(sockp)) return;
    // Acquire: a thread seen as ended has finished its socket calls.
    const bool reader = recv_running.acquire() != 0 && !from_recv_thread;
    // Example: the receive thread calls this on its way out and the send thread has ended, so the
    // descriptor is closed at once; if the send thread is still running, the shutdown branch below
    // is taken.
    if (!reader && send_running.acquire() == 0) {
        sockp->close();
        return;
    }
    // A thread of the link may be inside a socket call: closing the
    // descriptor under it could hand the number to another file. The
    // connection is shut down instead, which ends a blocked call; the
    // descriptor is closed once the threads have ended (wait()).
    link_down = true;
    sockimpl* impl = sockp->getimpl();
    const int fd = impl != nullptr ? impl->getsocket() : 0;
    if (fd != 0) ::shutdown(fd, SHUT_RDWR);
}

void ctl_connection::keepsocketopen() {
    // Only before the link's first thread: the reader reads the setting.
    if (sendt == nullptr && recvt == nullptr && !sockp.isnull()) sockp->disable_autoclose();
}

// link_down covers a link that has been shut down but not yet closed.
bool ctl_connection::linkclosed() const { return sockclosed(sockp) || link_down.value(); }

// A one-byte peek that neither blocks nor consumes data. A result of 0 is the peer's orderly end;
// an error other than would-block or interrupt means a broken link. Both set link_down and return
// true, while data or no data yet returns false.
bool ctl_connection::peerended() {
    if (linkclosed()) return true;
    sockimpl* impl = sockp->getimpl();
    const int fd = impl != nullptr ? impl->getsocket() : 0;
    if (fd == 0) return true;
    char c;
    const ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    const int e = errno;
    if (r == 0 || (r < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR)) {
        link_down = true;
        return true;
    }
    return false;
}

void ctl_connection::drop_reply_pending(const ustring& midkey) {
    ctl_queuep waiting;
    // Terminating the reply queue wakes its waiter, such as a sendrecv caller, at once with a
    // terminated result.
    if (reply_pending.remove(midkey, waiting) && !waiting.isnull()) waiting->terminate(false);
}

// ---- construction and the link's life -------------------------------------------------------

ctl_connection::ctl_connection(ctl_table& table_, ctl_statep statep_, const IPADDR& connect_to_,
                               bool auto_terminate_queues_)
    : table(table_),
      is_server(false),
      statep(statep_),
      connect_to(connect_to_),
      auto_terminate_queues(auto_terminate_queues_) {
    // A client link has no socket until startup_client connects; its session is known from the
    // start.
    if (tracing()) debug::msg("ctl_connection::ctl_connection client state:%p", static_cast<void*>(statep.operator->()));
}

ctl_connection::ctl_connection(ctl_table& table_, const IPADDR& ip, tcpsockp sockp_, bool auto_terminate_queues_)
    : table(table_),
      is_server(true),
      connect_to(ip),
      sockp(sockp_),
      auto_terminate_queues(auto_terminate_queues_) {
    // A server link starts with the accepted socket; statep stays null until startup_send stores
    // the session that the greeting named.
    if (tracing()) debug::msg("ctl_connection::ctl_connection server");
}

ctl_connection::~ctl_connection() {
    if (tracing()) debug::msg("ctl_connection::~ctl_connection %s", stageimage().tostr());
    // The session's queues are terminated first, so that threads blocked on them wake before
    // terminate waits for those threads.
    if (auto_terminate_queues && !statep.isnull()) {
        statep->terminate_recv_queue(false);
        statep->terminate_send_queue(false);
    }
    terminate(true, false);
    // The thread objects are deleted only after terminate has joined them; their destructors join
    // again and, for the send thread, close the socket if it is still open.
    delete sendt;
    sendt = nullptr;
    delete recvt;
    recvt = nullptr;
    release_link();
    if (tracing()) debug::msg("ctl_connection::~ctl_connection done");
}

ustring ctl_connection::key() const {
    // With no socket the key is empty, and a warning is written.
    if (sockp.isnull()) {
        warnline("<6657>Internal: CTL key called on object which does not have a connection!");
        return ustring("");
    }
    return sockp->addr().image(true);
}

void ctl_connection::enable_notify(bool peer_disconnect, int recv_secs, int send_secs) {
    // Meant to be called before the threads start. A late call is only traced; the values are
    // still stored, and the loops read them on their next pass.
    if ((sendt != nullptr || recvt != nullptr) && tracing()) debug::msg("ctl_connection::enable_notify called late");
    peer_disconnect_notify_enabled = peer_disconnect;
    recv_timeoutsecs = recv_secs;
    send_timeoutsecs = send_secs;
}

// The socket argument is unused: the reader works on the member sockp. Waits up to
// thread_start_msecs (300 s) for the thread's setup; on a timeout it returns false, and the thread
// object is left running.
bool ctl_connection::startup_recv(tcpsockp) {
    debug::verify(!statep.isnull(), "!statep.isnull()", __FILE__, __LINE__);
    keepsocketopen();
    if (recvt != nullptr) {
        if (tracing()) debug::msg("ctl_connection::startup_recv recvt already allocated!?");
        delete recvt;
        recvt = nullptr;
    }
    recvt = new ctl_connection_recv(*this);
    recvt->start();
    if (recvt->initialized.wait_for_set(static_cast<unsigned long>(thread_start_msecs))) return true;
    if (tracing()) debug::msg("ctl_connection::startup_recv recvt did not successfully initialize!");
    return false;
}

bool ctl_connection::startup_send(ctl_statep lstatep, tcpsockp) {
    if (lstatep.isnull()) {
        if (tracing()) debug::msg("ctl_connection::startup_send unable to startup sendt!");
        return false;
    }
    if (sendt != nullptr) {
        if (tracing()) debug::msg("ctl_connection::startup_send sendt already allocated!?");
        delete sendt;
        sendt = nullptr;
    }
    keepsocketopen();
    sendt = new ctl_connection_send(*this);
    if (!statep.isnull() && tracing()) debug::msg("ctl_connection::startup_send statep already set!?");
    // The session is stored before start, so the new thread's first read of conn.statep sees it.
    statep = lstatep;
    sendt->start();
    if (sendt->initialized.wait_for_set(static_cast<unsigned long>(thread_start_msecs))) return true;
    if (tracing()) debug::msg("ctl_connection::startup_send sendt did not successfully initialize!");
    return false;
}

// The send thread is joined first so that queued messages leave before the socket goes. A sent
// shutdown_connection then waits up to shutdown_wait_msecs for the peer's. After the reader is
// joined, the second closesocket finds no live thread and closes the descriptor; the session claim
// is released last.
void ctl_connection::wait() {
    debug::verify(!sockp.isnull(), "!sockp.isnull()", __FILE__, __LINE__);
    if (sendt != nullptr) {
        if (tracing()) debug::msg("ctl_connection::wait() waiting for send thread to finish");
        sendt->wait();
    }
    if (linkclosed()) {
        if (tracing()) debug::msg("ctl_connection::wait() sockp is already closed!");
    } else {
        if (sent_shutdown_message.is_set()) {
            if (tracing()) debug::msg("ctl_connection::wait() shutdown message had been sent, waiting for recv");
            if (!received_shutdown_message.wait_for_set(static_cast<unsigned long>(shutdown_wait_msecs)) && tracing())
                debug::msg("ctl_connection::wait() didn't receive shutdown message");
        }
        if (tracing()) debug::msg("ctl_connection::wait() closing socket");
        closesocket(false);
    }
    if (recvt != nullptr) {
        if (tracing()) debug::msg("ctl_connection::wait() waiting for recv thread to finish");
        recvt->wait();
    }
    // Only shut down while a thread was inside a socket call.
    closesocket(false);
    release_link();
}

void ctl_connection::terminate(bool wait_for_threads_to_finish, bool terminate_reply_pending_queues) {
    if (tracing())
        debug::msg("ctl_connection::terminate(%d, %d) %s", wait_for_threads_to_finish ? 1 : 0,
                   terminate_reply_pending_queues ? 1 : 0, connect_to.image(true).tostr());
    // From here on, a dequeue timeout ends the send loop instead of leading to another wait.
    conn_terminating = true;
    // The mark wakes the send thread from its dequeue at once and comes to
    // it behind everything queued before this call, which therefore leaves
    // before the socket is closed below (or by wait()).
    if (sendt != nullptr && !sendt->ended.is_set() && !statep.isnull() && !statep->send_queue.isnull() &&
        statep->send_queue->enqueue(ctl_messagep(), endmark) == ctl_queue::enqueued_ret &&
        !sendt->ended.wait_for_set(static_cast<unsigned long>(drain_wait_msecs))) {
        // The peer reads nothing: the send blocked under it is ended, so
        // that neither this call nor wait() hangs on it.
        if (tracing())
            debug::msg("ctl_connection::terminate() queued messages still not sent after %d ms", drain_wait_msecs);
        closesocket(false);
    }
    if (terminate_reply_pending_queues) {
        // The keys are copied first and each is removed on its own; an entry that deliver took
        // meanwhile fails the remove and is skipped.
        const ortle::vector<ustring> keys = reply_pending.keys();
        if (tracing()) debug::msg("ctl_connection::terminate() terminating %d return queues", static_cast<int>(keys.size()));
        for (size_t i = 0; i < keys.size(); ++i) {
            ctl_queuep q;
            if (!reply_pending.remove(keys[i], q) || q.isnull()) continue;
            if (tracing())
                debug::msg("ctl_connection::terminate() terminating return queue '%s' '%s'", keys[i].tostr(),
                           q->image().tostr());
            q->terminate(false);
        }
    }
    // A client link that never connected has no socket to close or threads to wait on.
    if (sockp.isnull()) {
        if (tracing()) debug::msg("ctl_connection::terminate() sockp is null!");
        return;
    }
    if (wait_for_threads_to_finish) wait();
    if (linkclosed()) {
        if (tracing()) debug::msg("ctl_connection::terminate() sockp is already closed!");
    } else {
        if (tracing()) debug::msg("ctl_connection::terminate() closing socket");
        closesocket(false);
    }
    if (tracing()) debug::msg("ctl_connection::terminate() finished");
}

// ---- settings agreed by the greeting --------------------------------------------------------

void ctl_connection::set_protocol_version(int message_version) {
    // Values below 1 are ignored; larger ones are clamped to the newest known version, so a peer's
    // 5 with newest 3 sets 3.
    if (message_version < 1) return;
    if (message_version > ctl_message_header::version_newest) {
        debugline("received version %d greater than known highest version %d, using known highest", message_version,
                  static_cast<int>(ctl_message_header::version_newest));
        message_version = ctl_message_header::version_newest;
    }
    if (message_version != ctl_message_version) {
        if (Out != nullptr)
            Out->msg(SEV_INFO, "<10684>Setting ctl message version to %d (from %d)", message_version,
                     ctl_message_version);
        ctl_message_version = message_version;
    }
}

void ctl_connection::set_mess_maxsize(int maxsize) { apply_maxsize(statep, maxsize); }

// Below version 3, the version-2 limit holds whatever maxsize says. From version 3 on, maxsize is
// used, or the version-3 default when it is below 1. The limit applies both to this link's frames
// and to what the session's queue accepts.
void ctl_connection::apply_maxsize(const ctl_statep& st, int maxsize) {
    int size = max_message_size_v2;
    if (ctl_message_version >= 3) {
        if (maxsize < 1) {
            debugline("ctl_connection::set_mess_maxsize using default maxsize for version %d", 3);
            size = max_message_size_v3;
        } else {
            if (maxsize != max_message_size_v3) debugline("ctl_connection::set_mess_maxsize maxsize non-default");
            size = maxsize;
        }
    }
    if (Out != nullptr) Out->msg(SEV_INFO, "Setting ctl max message size to %d", size);
    if (st.isnull()) {
        if (Out != nullptr) Out->msg(SEV_ERR, "Internal CTL error: unable to set max message size");
        return;
    }
    max_ctl_message_size = size;
    st->set_max_enqueue_msgsize(size);
}

// ---- connecting -----------------------------------------------------------------------------

tcpsockp ctl_connection::connect(const IPADDR& addr, bool use_ssl, const ustring& socket_bindaddr) {
    // Tries up to max_ctl_connect_attempts times and returns the first open socket, or null. It
    // gives up early once the run stage no longer allows RSTAGE_RUNNING.
    const tsocktype type = use_ssl ? tsocktype::ssl : tsocktype::tcp;
    if (tracing()) debug::msg("ctl_connection::connect to ip='%s', use_ssl:%d", addr.image(true).tostr(), use_ssl ? 1 : 0);
    // This rewrites the static itself, so every later connect also uses the unbounded count.
    if (max_ctl_connect_attempts < 1) max_ctl_connect_attempts = 2147483647;
    debug::verify(ctl_reconnect_interval > 0, "ctl_reconnect_interval > 0", __FILE__, __LINE__);
    if (ctl_reconnect_interval <= 0) return tcpsockp();
    const int attempts = max_ctl_connect_attempts;
    if (tracing())
        debug::msg("ctl_connection::connect attempting to connect to '%s' (socktype='%s') a maximum of %d time(s), with "
                   "%d second(s) between attempts",
                   addr.image(true).tostr(), type.image().tostr(), attempts, ctl_reconnect_interval);
    // The agent's certificate is checked whenever this host has
    // certificates to check it with; a loopback peer needs the chain alone.
    const bool verify = use_ssl && sslcertificate().has_certificates(false);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!uapp::staging()->canRun(RSTAGE_RUNNING)) return tcpsockp();
        if (attempt > 1) debugline("ctl_connection::connect attempt %d", attempt);
        tcpsockp s = tcpsock::createrawclientp(type, addr, 0);
        if (!s.isnull()) {
            // The connect timeout is taken from debug::xflag[9].
            s->setconntimeout(static_cast<double>(debug::xflag[9]));
            if (use_ssl) s->set_SSL_conn_opts(true, true, verify);
            bool opened = false;
            try {
                opened = s->open(socket_bindaddr);
            } catch (tcpsock::timeout&) {
                opened = false;
            }
            if (opened) {
                if (attempt > 1)
                    debugline("ctl_connection::connect successfully connected to '%s' in %d attempts.",
                              addr.image(true).tostr(), attempt);
                return s;
            }
            // A socket that failed to open is closed before the next try.
            s->close();
        }
        // With 3 attempts and a 20 s interval, the tries come at about 0, 20 and 40 s; there is no
        // sleep after the last one.
        if (attempt < attempts) {
            debugline("ctl_connection::connect cannot connect (channel=%p), sleeping %d seconds.",
                      static_cast<void*>(s.isnull() ? nullptr : s.operator->()), ctl_reconnect_interval);
            uapp::sleep(static_cast<unsigned>(ctl_reconnect_interval) * static_cast<unsigned>(reconnect_unit_msecs));
        }
    }
    return tcpsockp();
}

// ---- greeting -------------------------------------------------------------------------------

namespace {

bool isgreeting(const ctl_messagep& m) {
    // Null, invalid and non-greeting messages are all rejected alike.
    return !m.isnull() && m->valid() && m->gettype() == ctl_message::type(ctl_message::type::greeting);
}

// Peers that greet as these kinds are not runs of a registered manager:
// each gets a session of its own, served by the supervisor.
bool ownsessionpeer(const pidtype& pid) {
    // Compared by number with SCC and with dto_import.
    return pid.number() == pidtype::SCC.number() || pid.number() == static_cast<int>(pidtype::dto_import);
}

}  // namespace

// Capped at max_greeting_size; because the length goes on to lowrecv, lowrecv's own version-3 cap
// is not applied a second time.
ctl_messagep ctl_connection::recv_greeting(const tcpsockp& sockp, int timeoutsecs) {
    univuns word;
    if (!getmsglen(sockp, word, timeoutsecs)) return ctl_messagep();
    const unsigned int len = word;
    if (len > max_greeting_size) {
        // Nothing that large is a greeting: the bytes are not read.
        debugline("ctl_connection greeting too large (%u bytes), closing %s", len, sockp->image().tostr());
        return ctl_messagep();
    }
    return lowrecv(sockp, timeoutsecs, len);
}

ctl_messagep ctl_connection::get_greeting_message(const tcpsockp& sockp) {
    try {
        // A timeout becomes a null message with a warning; any other exception passes to the
        // caller.
        return recv_greeting(sockp, greeting_wait_secs);
    } catch (tcpsock::timeout&) {
        warnline("<6661>TCP timeout on greeting CTL receive (seconds %d)", greeting_wait_secs);
    }
    return ctl_messagep();
}

bool ctl_connection::get_ssl_flag() const {
    const ctl_supp sup = table.get_sup();
    // False with no supervisor, and after disable_usessl has been called; otherwise the
    // supervisor's ctlusessl flag decides.
    if (sup.isnull() || disable_usessl_called) return false;
    const bool use = sup->get_flags().ctlusessl;
    if (tracing()) debug::msg("ctl_connection::get_ssl_flag ctlusessl:%d", use ? 1 : 0);
    return use;
}

bool ctl_connection::begin_greeting(const tcpsockp& s) {
    // Recorded under greetmut, so that cancel_greeting can shut this socket down. It refuses once
    // cancelled, so no greeting starts after a cancel, including in the reconnect made by
    // startup_client.
    condscope hold(&greetmut, true);
    if (greeting_cancelled) return false;
    greetsock = s;
    return true;
}

void ctl_connection::end_greeting() {
    condscope hold(&greetmut, true);
    // After this, cancel_greeting has no socket to shut down; it only sets the flag.
    greetsock.free();
}

void ctl_connection::cancel_greeting() {
    condscope hold(&greetmut, true);
    // The flag stays set, so every later begin_greeting on this link fails.
    greeting_cancelled = true;
    if (greetsock.isnull()) return;
    // Shut down, not closed: the greeting thread still reads the descriptor.
    sockimpl* impl = greetsock->getimpl();
    const int fd = impl != nullptr ? impl->getsocket() : 0;
    if (fd != 0) ::shutdown(fd, SHUT_RDWR);
}

void ctl_connection::release_link() {
    // holds_link is cleared here, and the session's claim is released only when that set call
    // reports true, which pairs it with the claim made in startup_server.
    if (holds_link.set(false) && !statep.isnull()) statep->release_link();
}

bool ctl_connection::handshake(ctl_messagep greeting_message, const ustring& key, int message_version, int ctlport,
                               const ustring& socket_bindaddr) {
    debugline("ctl_connection::handshake");
    // A link makes its threads once; a second handshake is refused.
    if (sendt != nullptr || recvt != nullptr) {
        if (tracing()) debug::msg("ctl_connection::handshake() Object already allocated/started!");
        return false;
    }
    bool ok = false;
    // On a server, startup_server has started the send thread, and the reader is started here
    // without waiting for its setup. On a client, startup_client has started the reader, and the
    // send thread is started here.
    if (is_server) {
        ok = startup_server(sockp, greeting_message, ctlport);
        if (ok) {
            keepsocketopen();
            recvt = new ctl_connection_recv(*this);
            recvt->start();
        }
    } else {
        ok = startup_client(sockp, key, greeting_message, message_version, get_ssl_flag(), socket_bindaddr);
        if (ok) {
            sendt = new ctl_connection_send(*this);
            sendt->start();
        }
    }
    if (tracing())
        debug::msg("ctl_connection::handshake() Socket info:  %s", sockp.isnull() ? "nul" : sockp->image().tostr());
    return ok;
}

bool ctl_connection::handshake(fileref greeting, const ustring& key, int message_version, int ctlport) {
    debugline("ctl_connection::handshake");
    if (sendt != nullptr || recvt != nullptr) {
        if (tracing()) debug::msg("ctl_connection::handshake() Object already allocated/started!");
        return false;
    }
    ctl_messagep m;
    // A greeting already read as a raw payload is parsed by lowdata, which frees it; an empty one
    // leaves m null, so startup_server reads the greeting from the socket.
    if (!greeting.isnull() && greeting.size() > 0) m = lowdata(greeting);
    return handshake(m, key, message_version, ctlport, ustring(""));
}

bool ctl_connection::startup_client(tcpsockp& sendsock, const ustring& key, ctl_messagep greeting_to_send,
                                    int message_version, bool use_ssl, const ustring& socket_bindaddr) {
    // Connects, greets and reads the answer, then follows a port change, sets the version and size
    // limit, and starts the receive thread.
    debugline("ctl_connection::startup_client client state:%p", static_cast<void*>(statep.operator->()));
    if (statep.isnull()) {
        if (tracing()) debug::msg("ctl_connection::startup_client statep not set!?");
        return false;
    }
    tcpsockp s = connect(connect_to, use_ssl, socket_bindaddr);
    if (sockclosed(s)) {
        if (Out != nullptr)
            Out->msg(SEV_ERR, "<6658>Unable to connect to %s for CTL messages", connect_to.image(true).tostr());
        return false;
    }
    // When cancelled already, the socket is closed and nothing is sent.
    if (!begin_greeting(s)) {
        s->close();
        return false;
    }
    // handshake passes the member sockp here, so the link holds the socket from this point and
    // terminate can close it during the greeting.
    sendsock = s;
    ctl_messagep greeting = greeting_to_send;
    if (greeting.isnull()) {
        greeting = new ctl_message(ctl_message::type(ctl_message::type::greeting));
        // The greeting carries the session's pid and wid, the build version, this process's id,
        // the key, message version 3 and the version-3 size limit.
        greeting->set_req_arg_greeting(statep->pid(), statep->wid(), buildinfo::get_version(2),
                                       proccntl::get_current_process_id(), key, 3, max_message_size_v3);
    }
    // A message_version of 0 means the link's current version.
    const int version = message_version != 0 ? message_version : ctl_message_version;
    bool failed = !lowsend(s, greeting, version, true, 0) || sockclosed(s);
    ctl_messagep answer;
    if (!failed) {
        try {
            answer = recv_greeting(s, greeting_wait_secs);
        } catch (tcpsock::timeout&) {
            // A cancelled greeting's socket was shut down under the read.
            condscope hold(&greetmut, true);
            if (!greeting_cancelled)
                warnline("<6659>TCP timeout on greeting CTL ACK receive (seconds %d)", greeting_wait_secs);
            failed = true;
        }
    }
    end_greeting();
    // The greeting socket is already out of cancel_greeting's reach; a failed send or read, or an
    // answer that is not a greeting, closes it.
    if (failed || !isgreeting(answer)) {
        s->close();
        return false;
    }
    int msgverres = 0;
    int ctlport = 0;
    answer->get_res_arg_greeting(msgverres, ctlport);
    if (tracing())
        debug::msg("ctl_connection::startup_client ctlport:%d connect_to:%d", ctlport, static_cast<int>(connect_to.getport()));
    // Example: connect_to uses port 5000 and the answer names 5001, so the link reconnects to
    // localhost:5001 with SSL and no bind address. An answer of 0, or of the same port, keeps this
    // socket.
    if (ctlport > 0 && ctlport != static_cast<int>(connect_to.getport())) {
        s->close();
        // Only ever to this host: the port comes from the peer.
        connect_to = IPADDR(IPADDR::localhost.addr, static_cast<unsigned>(ctlport));
        debugline("ctl_connection::startup_client calling startup_client again with a different IPADDR/PORT(%s)",
                  connect_to.image(true).tostr());
        return startup_client(sendsock, key, greeting_to_send, message_version, true, ustring(""));
    }
    set_protocol_version(msgverres);
    // With 0, the default for the agreed version applies: the version-3 limit from version 3 on,
    // the version-2 limit below it.
    set_mess_maxsize(0);
    if (startup_recv(sendsock)) return true;
    if (tracing()) debug::msg("ctl_connection::startup_client recvt did not successfully initialize!");
    return false;
}

// Reads or uses the greeting, finds the session by its key, claims it, answers with the version
// and ctlport, sets the size limit, starts the send thread and posts connect_notify to the
// session.
bool ctl_connection::startup_server(tcpsockp requestorsock, ctl_messagep previously_read_greeting, int ctlport) {
    if (sockclosed(requestorsock)) return false;
    ctl_messagep greeting = previously_read_greeting;
    if (greeting.isnull()) greeting = get_greeting_message(requestorsock);
    if (!isgreeting(greeting)) return false;
    pidtype pid;
    widtype wid;
    ustring version;
    int procid = 0;
    ustring mankey;
    int peerversion = 0;
    int maxsize = 0;
    // Fills the locals from the greeting: pid, wid, build version, process id, the session key,
    // the peer's message version and its size limit.
    greeting->get_req_arg_greeting(pid, wid, version, procid, mankey, peerversion, maxsize);
    if (tracing())
        debug::msg("ctl_connection::startup_server pid:%s wid:%s mankey:%s peer message version:%d",
                   pid.imagex().tostr(), wid.image(true).tostr(), mankey.tostr(), peerversion);
    // Every peer names a registered session: the key is what a child of
    // this program was given, and a local process without it is no peer.
    ctl_statep session = table.lookup_manager_statep(mankey);
    // The key must still name a registered session. Such a peer then gets a new state whose
    // receive queue is the supervisor's, with a wid built from the pid image and the process id,
    // for example "<pid>-1234".
    if (!session.isnull() && ownsessionpeer(pid)) {
        if (tracing()) debug::msg("ctl_connection::startup_server found SCC plugin");
        // Its messages go to the supervisor; without one there is nobody to
        // serve them.
        const ctl_queuep suprecv = table.get_sup_recvq();
        session.free();
        if (!suprecv.isnull()) {
            const widtype own(ustring::sprintf("%s-%d", pid.imagex().tostr(), procid));
            session = new ctl_state(cidtype(), pid, own, ustring(""), 0, ctl_queuep(), suprecv);
            peer_disconnect_notify_enabled = true;
        }
    }
    if (session.isnull()) {
        if (tracing())
            debug::msg("ctl_connection::startup_server(%s) can't find/allocate statep for '%s'",
                       requestorsock->image().tostr(), mankey.tostr());
        return false;
    }
    // A session talks to one peer: a second greeting for it is an intruder
    // or a confused run, and must not take the first one's messages.
    if (!session->claim_link()) {
        if (Out != nullptr)
            Out->msg(SEV_INFO, "CTL greeting from %s refused: session '%s' is connected already",
                     requestorsock->image().tostr(), mankey.tostr());
        return false;
    }
    // Sessions with the sit_nah_greet bit in their situation are also told when the link drops.
    if ((session->get_situation() & ctl_state::sit_nah_greet) != 0) peer_disconnect_notify_enabled = true;
    set_protocol_version(peerversion);
    // The answer reuses the received greeting object, filled with this side's version and ctlport.
    greeting->set_res_arg_greeting(ctl_message_version, ctlport);
    bool started = lowsend(requestorsock, greeting, ctl_message_version, true, 0) && !sockclosed(requestorsock);
    if (started) {
        if (tracing())
            debug::msg("ctl_connection::startup_server ctlport:%d is_ssl:%d", ctlport, requestorsock->is_ssl() ? 1 : 0);
        // A nonzero ctlport tells the client to reconnect at that port, and only an SSL socket is
        // kept as the link; a plain one fails after the answer has been sent.
        if (ctlport != 0 && !requestorsock->is_ssl()) started = false;
    }
    if (!started) {
        session->release_link();
        return false;
    }
    // Marks this link as the owner of the session's claim, which release_link gives back.
    holds_link = true;
    // The limit is set before the send thread starts, which reads it: the
    // parked work order already leaves under the agreed limit.
    apply_maxsize(session, maxsize);
    // startup_send stores the session as statep and waits for the send thread's setup.
    const bool sending = startup_send(session, requestorsock);
    if (sending && !sockclosed(requestorsock)) {
        ctl_messagep notify(new ctl_message(ctl_message::type(ctl_message::type::connect_notify)));
        // The notify carries this link's key, the peer's address image, so that the session's
        // manager can tell which link arrived.
        notify->ctl_connect_notify_message(key());
        const ctl_queue::rettype e = session->enq_recv(notify, ctl_queuep());
        if (e == ctl_queue::enqueued_ret) {
            if (tracing()) debug::msg("ctl_connection::startup_server queues connect_notify");
        } else if (tracing()) {
            debug::msg("ctl_connection::startup_server unable to queue connect_notify for mankey:%s connkey:%s (state:%d)",
                       mankey.tostr(), key().tostr(), static_cast<int>(e));
        }
        // The session has ended meanwhile (its manager takes nothing more):
        // no one would ever take this link, so it fails and is dropped.
        if (e == ctl_queue::terminated_ret) return false;
    }
    return sending;
}
