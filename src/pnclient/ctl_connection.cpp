#include "pnclient/ctl_connection.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "pnclient/ctl_message_header.h"

namespace {

bool tracing() { return (debug::xflag[14] & 0x1) != 0; }

bool exiterror() { return uapp::staging()->isExitError(); }

void debugline(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debugline(const char* fmt, ...) {
    if (Out == nullptr) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    Out->msg(SEV_DEBUG, "%s", buf);
}

bool sockclosed(const tcpsockp& sockp) { return sockp.isnull() || sockp->isclosed(); }

}  // namespace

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

bool ctl_connection::lowsend(const tcpsockp& sockp, const ctl_messagep& mess, int version, bool outerrmsg,
                             int timeoutsecs) const {
    int n = 1234;
    int err = 1234;
    int retcode = 0;
    const ustring fn("lowsend");
    if (!proceedokay(sockp, fn)) return true;
    debug::verify(!mess.isnull(), "mess != __null", __FILE__, __LINE__);
    if (mess.isnull()) return false;
    debug::verify(version > ctl_message_header::version_nul && version <= ctl_message_header::version_newest,
                  "ctl_message_version > ctl_message_header::version_nul && ctl_message_version <= "
                  "ctl_message_header::version_newest",
                  __FILE__, __LINE__);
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
    if (!proceedokay(sockp, fn)) return true;
    const long long framesize = static_cast<long long>(header.size()) + body.size();
    if (framesize > max_ctl_message_size) {
        debugline("ctl_connection::lowsend() Message too large! (cursize = %lld, max message size = %d)", framesize,
                  max_ctl_message_size);
        return false;
    }
    try {
        unsigned char word[4];
        const unsigned int len = static_cast<unsigned int>(framesize);
        word[0] = static_cast<unsigned char>(len);
        word[1] = static_cast<unsigned char>(len >> 8);
        word[2] = static_cast<unsigned char>(len >> 16);
        word[3] = static_cast<unsigned char>(len >> 24);
        n = sockp->sendbytes(word, 4, timeoutsecs);
        err = errno;
        if (n != 4) {
            retcode = 1;
            if (tracing()) debug::msg("ctl_connection::lowsend() Unable to send message size!");
        }
        if (retcode == 0 && !proceedokay(sockp, fn)) retcode = 2;
        if (retcode == 0) {
            n = sockp->sendbytes(header.start(), header.size(), timeoutsecs);
            err = errno;
            if (n != header.size()) {
                retcode = 3;
                if (tracing()) debug::msg("ctl_connection::lowsend() Unable to send message header!");
            }
        }
        if (retcode == 0 && !proceedokay(sockp, fn)) retcode = 4;
        if (retcode == 0 && body.size() > 0) {
            body.makecontiguous();
            n = sockp->sendbytes(body.start(), body.size(), timeoutsecs);
            err = errno;
            if (n != body.size()) {
                retcode = 5;
                if (tracing()) debug::msg("ctl_connection::lowsend() Unable to send message data!");
            }
        }
    } catch (...) {
        retcode = 10;
        if (tracing()) debug::msg("ctl_connection::lowsend() Caught exception while sending!");
    }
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
    if (!exiterror()) return;
    if (sockclosed(sockp))
        debugline("Recv socket is nul/closed");
    else if (Out != nullptr)
        Out->msg(SEV_ERR, "<6670>INTERNAL: Unable to receive CTL message");
}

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
                skipbytes(sockp, msglen, timeoutsecs);
                reportrecvfailure(sockp);
                return ctl_messagep();
            }
        }
    }
    fileref buf;
    ctl_messagep result;
    if (!failed && proceedokay(sockp, ustring("lowrecv"))) {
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
    if (!failed && !proceedokay(sockp, ustring("lowrecv"))) failed = true;
    if (!failed) result = lowdata(buf);
    buf.free();
    if (!failed) return result;
    reportrecvfailure(sockp);
    return ctl_messagep();
}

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
        return m;
    }
    if (tracing() && DB != nullptr && DB->messages_on) {
        const ustring img = m->simage(ustring(""), false, false);
        if (img.bytelength() <= 32768 || (debug::xflag[15] & 0x10000) != 0)
            debug::msg("ctl_connection::lowdata:\nrecv:%s", img.tostr());
        else
            debug::msg("ctl_connection::lowdata: large message (%d bytes), truncated message in this logging.\nrecv:%s",
                       img.bytelength(), img.substr(0, 255).tostr());
    }
    return m;
}
