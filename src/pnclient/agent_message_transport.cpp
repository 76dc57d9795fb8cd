// Agent messages on the wire: capsules, the optional cipher, the server's
// answers and the sending of whole messages, in pieces or as a binary
// transfer (see the exchange in agent_message.h).
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/time/timer.h"
#include "pnclient/agent_message.h"
#include "pnclient/ctl_message_header.h"

namespace {

// The body of the capsule that announces an enciphered one.
const char predata = 0x01;

// True only when the debug object exists and its message tracing is on; note() and the trace text
// in sendcapsule both depend on it.
bool tracing() { return DB != nullptr && DB->messages_on; }
bool showsverbose() { return Out != nullptr && Out->is_enabled(SEV_VERBOSE, 1); }
bool mayrun() { return uapp::staging()->canRun(RSTAGE_RUNNING); }

// Both overloads run a body through masked_image before turning it into text, so every message
// dump below goes through here instead of printing raw bytes.
std::string masked(const fileref& f) { return agent_message::masked_image(f).tostr(); }
std::string masked(const xml_message& m) {
    const fileref text = m.fimage(ustring("\n"), true);
    return masked(text);
}

// Appends one formatted line to a trace text that is only kept while
// trace messages are on.
void note(std::string& buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void note(std::string& buf, const char* fmt, ...) {
    // Returns before formatting when tracing is off, so callers can note every piece at little
    // cost; the buffer then stays empty, which sendcapsule relies on.
    if (!tracing()) return;
    va_list ap;
    va_start(ap, fmt);
    buf += ustring::sprintfva(fmt, ap).tostr();
    va_end(ap);
}

// A piece dump starts at the tag the piece begins inside, so that a
// credential value cut at the piece boundary is still masked.
std::string maskedpiece(const fileref& body, int index, int n) {
    // Scans back from the piece start. A '>' found first means the piece begins outside a tag, so
    // the dump starts at index. A '<' moves the start back to it. Example: body 'ab<pw x="s…' with
    // index 8 walks back to the '<' at 2 and dumps from 2.
    int from = index;
    for (int i = index - 1; i >= 0; --i) {
        const char c = body[i];
        if (c == '>') break;
        if (c == '<') {
            from = i;
            break;
        }
    }
    // The slice runs from `from` to the piece's end, so it is n plus the bytes walked back; with
    // no '<' or '>' before index, it is just the piece.
    return masked(body.makeslice(from, index + n - from));
}

// Who the server's error number is told to, and how loudly.
struct tez_notice {
    const char* type;  // of a "client" message
    int errno1;
    int errno2;
};

// Scanned in order; an entry matches when the sent message's type equals `type` and the error
// equals either of its numbers.
const tez_notice client_notices[] = {
    {"root-cert", TEZ_INVALID_MESSAGE, ROOT_CERT_SESSION_TICKET_DISABLED},
    {"status", TEZ_INVALID_MESSAGE, TEZ_UNDEFINED_REQUEST},
    {"networkconfig", TEZ_UNDEFINED_REQUEST, TEZ_NETWORKCONFIG_REQUEST_ERROR},
};

// Picks the severity for a server error number. A listed client type and number gives info. Either
// of the two secure/unsecure numbers on a non-client message gives a warning. Anything else,
// including an unlisted client message with those two numbers, gives an error.
void report_tez_error(const agent_message& sent, int err, const ustring& desc) {
    if (Out == nullptr) return;
    if (sent.getcommand().equal(xam_kind_image(XAM_CLIENT))) {
        const ustring type = sent.getstring(ustring("type"));
        for (const tez_notice& n : client_notices) {
            if (type.equal(ustring(n.type)) && (err == n.errno1 || err == n.errno2)) {
                Out->msg(SEV_INFO, "Received from TEZ %d:'%s'", err, desc.tostr());
                return;
            }
        }
    } else if (err == TEZ_ACCEPTS_UNSECURE_CLIENTS_ONLY || err == TEZ_ACCEPTS_SECURE_CLIENTS_ONLY) {
        Out->msg(SEV_WARN, "Received from TEZ %d:'%s'", err, desc.tostr());
        return;
    }
    Out->msg(SEV_ERR, "<5320>Received from TEZ#%d:%s", err, desc.tostr());
}

// The answer to a piece: parsed into ret, whose "continue" must come anew
// with every answer (an earlier one does not carry a later piece). False,
// with ret's status CR_ERROR, when the wait timed out: a server that does
// not answer has not taken the piece.
bool read_piece_answer(const tcpsockp& server, int acktimeoutsecs, agent_messagep& ret, const char* who,
                       const std::string& dbg) {
    fileref ans;
    try {
        ans = agent_message::recvcapsule(server, acktimeoutsecs);
    } catch (const tcpsock::timeout&) {
        // `who` only chooses the wording of the timeout messages: "sendp" for the body pieces,
        // anything else for the binary transfer.
        if (std::strcmp(who, "sendp") == 0) {
            debug::msg("agent_message::sendp caught timeout (%d seconds), debug buffer:\n%s", acktimeoutsecs,
                       dbg.c_str());
            if (Out != nullptr) Out->msg(SEV_WARN, "<6583>TCP timeout waiting for continue message (seconds %d)", acktimeoutsecs);
        } else {
            debug::msg("agent_message::send_binary_mess tcp timeout (%d seconds), debug buffer:\n%s", acktimeoutsecs,
                       dbg.c_str());
            if (Out != nullptr) Out->msg(SEV_WARN, "<6583>TCP timeout on receive send ack (seconds %d)", acktimeoutsecs);
        }
        ret->status = CR_ERROR;
        return false;
    }
    ret->remove(ustring("continue"));
    // A body that does not parse is only traced and true still comes back; the caller then finds
    // no continue and ends the send without CR_ERROR being set here.
    if (!ret->parse(ans, true)) {
        debug::msg("agent_message::%s ans2 didn't parse (size %d), debug buffer:\n%s", who, ans.size(), dbg.c_str());
        debug::msg("agent_message::%s ans2:\n%s", who, masked(ans).c_str());
    }
    return true;
}

// The piece loop of sendp: false when the send ends here (ret's status
// says why), true when the final answer is due.
bool sendpieces(const tcpsockp& server, const fileref& body, int acktimeoutsecs, agent_messagep& ret) {
    // Every full piece of piece_size bytes needs an answer with continue before the next goes.
    // Example: piece_size 1000 and 2500 bytes send 1000 (answered), 1000 (answered), then 500,
    // which is not answered and ends the loop.
    const int total = body.size();
    int index = 0;
    std::string dbg;
    for (int count = 0; index < total; ++count) {
        // The trace text covers one piece only, so a failure dump shows just the current piece's
        // steps.
        dbg.clear();
        // Checked before each piece: once the application stage no longer allows running, the send
        // stops with CR_ERROR, even after some pieces have gone.
        if (!mayrun()) {
            ret->status = CR_ERROR;
            return false;
        }
        const int n = std::min(agent_message::piece_size, total - index);
        const fileref piece = body.makeslice(index, n);
        note(dbg, "BEGIN count=%d, index=%d, size=%d\n", count, index, n);
        // Only the first and last pieces are dumped, unless a debug flag bit asks for every piece;
        // showsverbose already proves Out is set for the unguarded use.
        if (showsverbose() && (index == 0 || index + n == total || (debug::xflag[30] & 0x10000) != 0)) {
            debug::msg("agent_message::sendp\nvvvvvvvvvv split: vvvvvvvvvvv split.size:%d\n", n);
            Out->msg(SEV_VERBOSE, "%s", maskedpiece(body, index, n).c_str());
            debug::msg("agent_message::sendp\n^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n\n");
        }
        // Each piece is its own enciphered capsule, with timeout 0 handed to send_raw.
        if (!agent_message::sendcapsule(server, piece, true, 0)) {
            debug::msg("agent_message::sendp sendcapsule failed, debug buffer:\n%s", dbg.c_str());
            if (Out != nullptr) Out->msg(SEV_ERR, "<5060>Unable to send message");
            ret->status = CR_ERROR;
            return false;
        }
        index += n;
        note(dbg, "AFTER SEND sent=%d\n", index);
        // A shorter piece ends the body and is not answered.
        if (n < agent_message::piece_size) break;
        if (!read_piece_answer(server, acktimeoutsecs, ret, "sendp", dbg)) return false;
        // A missing continue ends the loop as if the body were complete and returns true, so sendp
        // still waits for the final answer when one is needed.
        if (!ret->defined(ustring("continue"))) {
            debug::msg("agent_message::sendp no continue, debug buffer:\n%s", dbg.c_str());
            debug::msg("agent_message::sendp continue NOT defined:\n%s", masked(*ret).c_str());
            break;
        }
        // Example: 2000 bytes with pieces of 1000 end after the second piece's answer with an
        // empty capsule; a failure to send it is only traced.
        if (index == total) {
            // A whole multiple of the piece size ends with an empty piece.
            if (!agent_message::sendcapsule(server, fileref(), true, 0))
                debug::msg("agent_message::sendp failed empty sendcapsule failed, debug buffer:\n%s", dbg.c_str());
            break;
        }
    }
    debug::msg("agent_mesage::sendp DONE too large loop");
    return true;
}

}  // namespace

// ---- capsules -------------------------------------------------------------------------

fileref agent_message::lowrecv(tcpsockp connp, int timeoutsecs) {
    // Reads one capsule: a 4-byte length in the host's byte order, then that many bytes. Every
    // failure returns an empty body, as does a zero length, so callers cannot tell them apart.
    // Failures other than a null or closed socket close the connection.
    fileref body;
    if (connp.isnull() || connp->isclosed()) {
        debug::msg("agent_message::lowrecv() Unable to read from tcpsockp.  nul:%d, closed:%d", connp.isnull() ? 1 : 0,
                   connp.isnull() ? 0 : 1);
        return body;
    }
    unsigned char lenbytes[4];
    if (connp->recvbytes(lenbytes, 4, timeoutsecs) != 4) {
        debug::msg("agent_message::lowrecv() Unable to recv message size!");
        connp->close();
        return body;
    }
    uint32_t n;
    std::memcpy(&n, lenbytes, 4);
    // An over-large length is refused before any memory is taken; its bytes stay unread in the
    // stream, which is why the connection is closed.
    if (n > static_cast<uint32_t>(max_message_size)) {
        debug::msg("agent_message::lowrecv() recv message size too large (%u)!", n);
        connp->close();
        return body;
    }
    // The allocation may fail without raising; the null start check below catches that case.
    body.initmemnoerr(static_cast<int>(n));
    if (n == 0) return body;
    // A short body leaves the stream inside a capsule: nothing after it
    // could be read as a capsule again.
    if (body.start() == nullptr ||
        connp->recvbytes(body.start(), static_cast<int>(n), timeoutsecs) != static_cast<int>(n)) {
        debug::msg("agent_message::lowrecv() Unable to recv message data!");
        connp->close();
        return fileref();
    }
    return body;
}

// Exactly one byte equal to predata; any longer or different body is data.
bool agent_message::obfuscated_premessage(const fileref& data) { return data.size() == 1 && data[0] == predata; }

// After an announcement capsule, the next capsule is read and deciphered and replaces it; other
// capsules are returned as received. A tcpsock::timeout from the socket is not caught here, so the
// callers that wait catch it themselves.
fileref agent_message::recvcapsule(tcpsockp server, int timeoutsecs) {
    fileref body;
    if (server.isdefined()) {
        body = lowrecv(server, timeoutsecs);
        if (obfuscated_premessage(body)) body = obfuscate(lowrecv(server, timeoutsecs), false);
        if (body.size() > 0) return body;
    }
    debug::msg("agent_message::recvcapsule capsule: server_avail:%d, ret.size=%d", server.isdefined() ? 1 : 0,
               body.size());
    return body;
}

// With the cipher flag clear, the body goes out raw as one capsule. Otherwise the one-byte predata
// capsule goes first, then the enciphered body, the order recvcapsule expects. True only if the
// last send succeeded; a failed announcement skips the body.
bool agent_message::sendcapsule(tcpsockp server, const fileref& data, bool bObfuscate, int timeoutsecs) {
    std::string tr;
    note(tr, "agent_message::sendcapsule capsule: sending message obfuscated=%d, %d, server avail?:%d\n",
         bObfuscate ? 1 : 0, data.size(), server.isdefined() ? 1 : 0);
    bool sent = false;
    if (server.isdefined() && !bObfuscate) {
        note(tr, "agent_message::sendcapsule sending message, old-style, size %d\n", data.size());
        sent = server->send_raw(data, timeoutsecs);
    } else if (server.isdefined()) {
        const fileref ciphered = obfuscate(data, true);
        // A null result for empty data is still sent after the announcement; only non-empty data
        // with a null result is held back.
        if (ciphered.isnull() && data.size() > 0) {
            // An unusable key: the body is not sent at all, in the clear or otherwise.
            note(tr, "agent_message::sendcapsule body cannot be enciphered, nothing sent\n");
        } else {
            fileref pre;
            pre.initmem(&predata, 1);
            note(tr, "agent_message::sendcapsule sending premessage, size %d\n", pre.size());
            if (server->send_raw(pre, timeoutsecs)) {
                note(tr, "agent_message::sendcapsule sending message, size %d\n", ciphered.size());
                sent = server->send_raw(ciphered, timeoutsecs);
            }
        }
    }
    // The collected trace is printed only when nothing went out, and only if tracing was on to
    // fill it.
    if (!sent && !tr.empty()) debug::msg("%s", tr.c_str());
    return sent;
}

// Both directions use the agent-message key; the fourth argument is true for data shorter than
// piece_size, judged on the size of the data given, enciphered or not.
fileref agent_message::obfuscate(const fileref& data, bool encode) {
    return ctl_message_header::obfuscate(data, encode, ctl_message_header::key_agent_message,
                                         data.size() < piece_size);
}

// ---- answers ----------------------------------------------------------------------------

agent_messagep agent_message::receive_message(tcpsockp server, int acktimeoutsecs) {
    // The answer is built into a new message whose status says how it ended. The exception is a
    // timeout, which returns a null pointer, so callers test isnull before reading status.
    agent_messagep ret(new agent_message());
    debug::msg("agent_message::receive_message needs_ack:%d", needs_ack() ? 1 : 0);
    if (server.isnull() || server->isclosed()) {
        ret->status = CR_NO_CONNECTION;
        if (Out != nullptr) Out->msg(SEV_VERBOSE, "     ^------ ERROR -----^");
        return ret;
    }
    if (!mayrun()) {
        ret->status = CR_ERROR;
        return ret;
    }
    debug::msg("agent_message::receive_message message sent, recv ack, timeout %d", acktimeoutsecs);
    fileref body;
    try {
        body = recvcapsule(server, acktimeoutsecs);
    } catch (const tcpsock::timeout&) {
        if (Out != nullptr) Out->msg(SEV_WARN, "<6584>TCP timeout on receive message (seconds %d)", acktimeoutsecs);
        return agent_messagep();
    }
    debug::msg("agent_message::receive_message after recv");
    printdebug(body);
    // An empty body covers both a zero-length capsule and every read failure in lowrecv.
    if (body.size() == 0) {
        if (Out != nullptr) Out->msg(SEV_ERR, "<5061>No response to message");
        ret->status = CR_ERROR;
        return ret;
    }
    // Decided by this request's pid and command, not by anything in the answer.
    if (get_pid().number() == pidtype::my_os + 4 && getcommand().equal(xam_kind_image(XAM_BROWSE))) {
        // The exchange plug-in's browse answers are its own data, XML or not.
        ret->value = body;
        ret->status = CR_RAW_MESSAGE;
        debug::msg("agent_message::receive_message raw message size %d", ret->size(0));
        return ret;
    }
    if (!ret->parse(body, true)) {
        const ustring text = ret->simage(ustring("\n"), true);
        if (Out != nullptr) Out->msg(SEV_ERR, "<5273>Invalid message. '%s'", text.tostr());
        debug::msg("agent_message::receive_message Invalid message '%s'", text.tostr());
        ret->status = CR_INVALID_MESSAGE;
        return ret;
    }
    // Only a positive errno is reported, and the answer still counts as CR_SUCCESS; callers see
    // the server's error only in its errno and errdesc fields.
    const int err = ret->assoc::ilookup(ustring("errno"));
    if (err > 0) report_tez_error(*this, err, ret->getstring(ustring("errdesc")));
    ret->status = CR_SUCCESS;
    return ret;
}

// ---- sending ------------------------------------------------------------------------------

agent_messagep agent_message::sendp(tcpsockp server) {
    // Sends this message and returns the server's answer. The steps run in order: an optional
    // greeting read, the body chosen by this message's status, one capsule or pieces, then the ack
    // when needs_ack. The status is CR_SUCCESS only when every step went through.
    agent_messagep ret(new agent_message());
    if (server.isnull() || server->isclosed()) {
        debug::msg("agent_message::sendp no server");
        ret->status = CR_NO_CONNECTION;
        return ret;
    }
    if (Out != nullptr) Out->msg(SEV_VERBOSE, "     v------------------v");
    // The ack timeout comes from this message's acktimeoutsecs field when present, otherwise from
    // a debug flag slot.
    const int acktimeoutsecs =
        defined(ustring("acktimeoutsecs")) ? assoc::ilookup(ustring("acktimeoutsecs")) : debug::xflag[9];
    // Setting this debug flag bit turns the greeting read off.
    const bool greetingflag = (debug::xflag[31] & 0x20) == 0;
    debug::msg("agent_message::sendp <%s> server->isclosed:%d, ssl:%d, listenfirst_flag:%d, listenfirst:%d",
               getcommand().tostr(), server->isclosed() ? 1 : 0, server->is_ssl() ? 1 : 0, greetingflag ? 1 : 0,
               listenfirst() ? 1 : 0);

    // On SSL connections whose message listens first, the server speaks first. Its greeting must
    // be received with success on a still-open socket, or sendp returns before sending anything.
    if (server->is_ssl() && greetingflag && listenfirst()) {
        debug::msg("agent_message::sendp listening first for server greeting message");
        ret = receive_message(server, acktimeoutsecs);
        if (ret.isnull() || ret->status != CR_SUCCESS) {
            if (Out != nullptr) Out->msg(SEV_ERR, "Failed to receive greeting message from server");
            debug::msg("agent_message::sendp ret_mess='%s'", ret.isnull() ? "NULL" : masked(*ret).c_str());
            return ret;
        }
        if (server->isclosed()) {
            if (Out != nullptr) Out->msg(SEV_ERR, "Socket closed after attempting to receive greeting message from server");
            debug::msg("agent_message::sendp ret_mess='%s'", masked(*ret).c_str());
            ret->status = CR_NO_CONNECTION;
            return ret;
        }
        if (Out != nullptr) Out->msg(SEV_VERBOSE, "Server greeting message: %s", masked(*ret).c_str());
    }

    fileref body;
    // The body follows this message's status. A raw message sends its value. A binary message
    // sends the closing tag after the value. Otherwise the unchanged input text is sent when there
    // is one, else a fresh image.
    if (status == CR_RAW_MESSAGE) {
        body = value;
    } else if (status == CR_BINARY_MESSAGE) {
        debug::msg("agent_message::sendp binary message contents for <%s>", getcommand().tostr());
        ret = send_binary_mess(server, acktimeoutsecs);
        // The binary transfer's last answer must carry continue and a success or binary status;
        // otherwise that answer is the result.
        if ((ret->status != CR_SUCCESS && ret->status != CR_BINARY_MESSAGE) || !ret->defined(ustring("continue"))) {
            debug::msg("agent_message::sendp binary message transmission failed for <%s>", getcommand().tostr());
            return ret;
        }
        // Only the closing tag remains; it passes through the size check below like any other
        // body.
        body.initmem(ustring::sprintf("</%s>", getcommand().tostr()));
        debug::msg("agent_message::sendp binary message sent, sending </%s>", getcommand().tostr());
    } else if (parsed_input.size() > 0) {
        debug::msg("agent_message::sendp using raw message image");
        body = parsed_input;
    } else {
        body = fimage(ustring(""), false);
    }

    // Bodies larger than a piece are not dumped whole here; sendpieces dumps their first and last
    // pieces instead.
    if (body.size() <= piece_size && showsverbose()) Out->msg(SEV_VERBOSE, "sent: %s", masked(body).c_str());
    debug::msg("agent_message::sendp about to send xmlsize:%d filerefsize:%d", size(0), body.size());
    // A body up to piece_size, a body exactly piece_size long included, goes as one capsule with
    // no answer awaited here; only larger ones are split.
    if (body.size() <= piece_size) {
        if (!sendcapsule(server, body, true, 0)) {
            if (Out != nullptr) Out->msg(SEV_ERR, "<5060>Unable to send message");
            ret->status = CR_ERROR;
            return ret;
        }
    } else {
        debug::msg("agent_message::sendp msg too large %d", body.size());
        if (!sendpieces(server, body, acktimeoutsecs, ret)) return ret;
    }

    // Without needs_ack the result is whatever message the earlier stages left in ret, forced to
    // CR_SUCCESS.
    if (needs_ack()) {
        ret = receive_message(server, acktimeoutsecs);
        if (ret.isnull() || ret->status != CR_SUCCESS) return ret;
        debug::msg("agent_message::sendp received <%s> ack", ret->getcommand().tostr());
    }
    debug::msg("agent_message::sendp finish");
    ret->status = CR_SUCCESS;
    if (Out != nullptr) Out->msg(SEV_VERBOSE, "     ^------------------^");
    return ret;
}

// There are three stages: the element without its value as one capsule, an answer that must carry
// continue, then the value in pieces, each answered with continue. The closing tag is left to
// sendp.
agent_messagep agent_message::send_binary_mess(tcpsockp server, int acktimeoutsecs) {
    agent_messagep ret(new agent_message());
    // The element with its attributes only; the value follows in pieces.
    xml_messagep head = clone(false);
    head->value.free();
    const fileref preamble = head->fimage(ustring(""), false);
    debug::msg("agent_message::send_binary_mess about to send preamble:\n%s", masked(preamble).c_str());
    // The preamble cannot be split, so one larger than a piece fails the transfer before anything
    // is sent.
    if (preamble.size() > piece_size) {
        debug::msg("agent_message::send_binary_mess preamble exceeds maxsize, bailing!");
        ret->status = CR_ERROR;
        return ret;
    }
    if (!sendcapsule(server, preamble, true, 0)) {
        if (Out != nullptr) Out->msg(SEV_ERR, "<5060>Unable to send message");
        ret->status = CR_ERROR;
        return ret;
    }
    debug::msg("agent_message::send_binary_mess preamble sent, receive send ack, timeout %d", acktimeoutsecs);
    fileref ans;
    try {
        ans = recvcapsule(server, acktimeoutsecs);
    } catch (const tcpsock::timeout&) {
        if (Out != nullptr) Out->msg(SEV_WARN, "<6583>TCP timeout on receive send ack (seconds %d)", acktimeoutsecs);
        ret->status = CR_ERROR;
        return ret;
    }
    debug::msg("agent_message::send_binary_mess after recv");
    if (showsverbose()) {
        debug::msg("agent_message::send_binary_mess recv:\n%s", masked(ans).c_str());
        printdebug(ans);
    }
    if (!ret->parse(ans, true)) debug::msg("agent_message::send_binary_mess ans2 didn't parse");
    // Without continue the parsed answer is returned as it stands; sendp treats the missing
    // continue as a failed transfer.
    if (!ret->defined(ustring("continue"))) {
        debug::msg("agent_message::send_binary_mess continue NOT defined:\n%s", masked(*ret).c_str());
        return ret;
    }

    // A non-contiguous value of size 0 is read until a short read ends it; a known size caps every
    // piece by what is left.
    const fileoffset total = value.size64();
    const bool sized = total > 0;
    const bool contig = value.contiguous();
    debug::msg("agent_message::send_binary_mess contig:%d, size:%s", contig ? 1 : 0, total.image().tostr());
    if (contig && !sized) {
        // An empty value in memory: no piece; the closing tag follows.
        debug::msg("agent_message::send_binary_mess empty value, no piece to send");
        return ret;
    }
    fileref buf;
    // Non-contiguous values are read into one reused buffer of piece_size bytes; each piece sliced
    // from it is sent before the next read overwrites it.
    if (!contig) buf.initmem(static_cast<size_t>(piece_size));
    const double started = timer::now();
    int64_t sent = 0;
    std::string dbg;
    for (int count = 0;; ++count) {
        if (!mayrun()) {
            ret->status = CR_ERROR;
            break;
        }
        // Example: 2500 bytes with piece_size 1000 give pieces of 1000, 1000 and 500; with an
        // unknown size each read asks for a full piece.
        int n = sized ? static_cast<int>(std::min<int64_t>(piece_size, total - sent)) : piece_size;
        note(dbg, "BEGIN count=%d, sent=%lld\n", count, static_cast<long long>(sent));
        fileref piece;
        bool done = false;
        if (contig) {
            piece = value.makeslice64(sent, n);
        } else {
            const long got = static_cast<long>(static_cast<ssize_t>(value.readfilenext(static_cast<size_t>(n), buf.start())));
            note(dbg, "AFTER READ readbytes=%ld, getsize=%s\n", got, total.image().tostr());
            // A full read becomes the piece. A short read is an error when the size was known, the
            // read failed, or the value reports an error. Otherwise it marks the last piece, and
            // zero bytes end the loop with nothing more sent.
            if (got == n) {
                piece = buf.makeslice(0, n);
            } else {
                debug::msg("agent_message::send_binary_mess DONE count=%d, readbytes=%ld, getsize=%s, m.iserror():%d, "
                           "sent=%lld",
                           count, got, total.image().tostr(), value.iserror(filebase::ERRCODE_WARN) ? 1 : 0,
                           static_cast<long long>(sent));
                if (got < 0 || sized || value.iserror(filebase::ERRCODE_WARN)) {
                    if (Out != nullptr) Out->msg(SEV_ERR, "Unable to send message");
                    ret->status = CR_ERROR;
                    break;
                }
                if (got == 0) break;
                n = static_cast<int>(got);
                piece = buf.makeslice(0, n);
                done = true;
            }
        }
        if (!sendcapsule(server, piece, true, 0)) {
            debug::msg("agent_message::send_binary_mess sendcapsule failed, debug buffer:\n%s", dbg.c_str());
            if (Out != nullptr) Out->msg(SEV_ERR, "Unable to send message");
            ret->status = CR_ERROR;
            break;
        }
        sent += n;
        note(dbg, "AFTER SEND sent=%lld\n", static_cast<long long>(sent));
        // Every piece here, the last one included, waits for an answer with continue, unlike the
        // final short piece in sendpieces.
        if (sized && sent >= total) done = true;
        if (!read_piece_answer(server, acktimeoutsecs, ret, "send_binary_mess", dbg)) break;
        if (!ret->defined(ustring("continue"))) {
            debug::msg("agent_message::send_binary_mess no continue defined, debug buffer:\n%s", dbg.c_str());
            debug::msg("agent_message::send_binary_mess continue NOT defined:\n%s", masked(*ret).c_str());
            break;
        }
        // Traces the first piece and every 500th after it.
        if (count % 500 == 0)
            debug::msg("agent_message::send_binary_mess (count=%d, index=%lld) debug buffer:\n%s", count,
                       static_cast<long long>(sent), dbg.c_str());
        if (done) {
            const double secs = timer::now() - started;
            // The rate is in kB per second, and zero when no time has been measured.
            debug::msg("agent_message::send_binary_mess DONE (%lld bytes, %f secs, %f kBps)",
                       static_cast<long long>(sent), secs, secs > 0 ? static_cast<double>(sent) / 1000 / secs : 0.0);
            break;
        }
        dbg.clear();
    }
    // The result is the last answer, or one with CR_ERROR; sendp needs continue in it before
    // sending the closing tag.
    return ret;
}
