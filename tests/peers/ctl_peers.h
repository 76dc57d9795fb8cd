// Stand-in control-channel peers on 127.0.0.1: an agent that takes the
// plug-in's call-home greeting and answers it as planned (a version, a
// port to move to, silence, or a close), keeps what the plug-in sends, can
// send the plug-in work orders and cancels and can hang up, and answers an
// ad-hoc work-order request as planned (a work order, a result, silence);
// and an engine run that calls the plug-in's control listener with a
// manager's key.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files/fileref.h"
#include "common/net/ipaddr.h"
#include "common/net/sock.h"
#include "common/net/sockimpl.h"
#include "pnclient/ctl_connection.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_message_header.h"

namespace ctlpeer {

// Writes one frame of m in the given version; false when it did not go out.
inline bool sendframe(const tcpsockp& s, const ctl_messagep& m, int version) {
    fileref h, b;
    if (!ctl_message_header::genheader(m->fimage(ustring(""), false), h, b,
                                       static_cast<ctl_message_header::version>(version)))
        return false;
    ustring hu, bu;
    h.getdata(hu);
    if (b.size() > 0) b.getdata(bu);
    std::string frame(hu.tostr(), static_cast<size_t>(hu.bytelength()));
    frame.append(bu.tostr(), static_cast<size_t>(bu.bytelength()));
    const unsigned len = static_cast<unsigned>(frame.size());
    const unsigned char word[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                   static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    return s->sendbytes(word, 4, 10) == 4 && s->sendbytes(frame.data(), static_cast<int>(frame.size()), 10) ==
                                                 static_cast<int>(frame.size());
}

// The next frame as a message; null on time-out, close or a bad frame.
inline ctl_messagep recvframe(const tcpsockp& s, int secs) {
    try {
        return ctl_connection::lowrecv(s, secs, 0);
    } catch (tcpsock::timeout&) {
        return ctl_messagep();
    }
}

inline void shut(const tcpsockp& s) {
    if (s.isnull()) return;
    sockimpl* impl = s->getimpl();
    if (impl != nullptr && impl->getsocket() != 0) ::shutdown(impl->getsocket(), SHUT_RDWR);
}

// How the agent answers an adhoc_request (for the management console).
enum class adhoc_reply {
    echo,       // the request itself comes back, as every other request
    workorder,  // a snapup (restore for a restore request) of the same mid
    result,     // an adhoc_request result: adhoc_errno, adhoc_errdesc, adhoc_new_wid
    silence,    // no answer at all
};

// How the agent treats each call.
struct plan {
    int msgverres = 3;  // answer's version
    int ctlport = 0;    // 0: none named
    bool silent = false;          // never answers the greeting
    bool close_after = false;     // closes right after answering
    bool answer_requests = true;  // answers requests that want one
    adhoc_reply adhoc = adhoc_reply::echo;
    // workorder: its wid ("": the request's own); with adhoc_as_requestwid
    // the request's wid goes into requestwid instead and the wid is
    // adhoc_wid.
    std::string adhoc_wid;
    bool adhoc_as_requestwid = false;
    int adhoc_errno = 0;
    std::string adhoc_errdesc;
    std::string adhoc_new_wid;
};

// The console's answer to an adhoc_request under plan p; null: none. A
// work order carries an attribute "tezjob" of the console's own and a
// directives section that the plug-in's own replaces.
inline ctl_messagep adhoc_answer(const ctl_messagep& request, const plan& p) {
    using T = ctl_message::type;
    switch (p.adhoc) {
        case adhoc_reply::echo: {
            ctl_messagep back(new ctl_message(request));
            back->set_response(false);
            return back;
        }
        case adhoc_reply::silence:
            return ctl_messagep();
        case adhoc_reply::result: {
            ctl_messagep back(new ctl_message(request));
            back->set_res_adhoc_request(p.adhoc_errno, ustring("request"), ustring(p.adhoc_errno ? "failed" : "ok"),
                                        ustring(p.adhoc_errdesc.c_str()));
            if (!p.adhoc_new_wid.empty()) back->enter(ctl_message::attr::new_wid, ustring(p.adhoc_new_wid.c_str()));
            back->set_response(false);
            return back;
        }
        case adhoc_reply::workorder:
            break;
    }
    const bool restore = request->getstring(ctl_message::attr::type) == ustring("restore");
    // Made with the request's mid: a new one would take an ordinal meant for
    // the program's main thread.
    ctl_messagep wo(
        new ctl_message(T(restore ? T::restore : T::snapup), request->getstring(ctl_message::attr::mid)));
    wo->enterpid(request->getpid());
    const widtype asked = request->getwid();
    if (p.adhoc_as_requestwid) {
        wo->enterwid(widtype(ustring(p.adhoc_wid.c_str())));
        wo->enter_requestwid(asked);
    } else {
        wo->enterwid(p.adhoc_wid.empty() ? asked : widtype(ustring(p.adhoc_wid.c_str())));
    }
    wo->enter(ustring("tezjob"), ustring("J77"));
    xml_messagep directives(new xml_message(ustring("directives")));
    xml_messagep flag(new xml_message(ustring("flag")));
    flag->enter(ustring("name"), ustring("console-only"));
    flag->enter(ustring("value"), ustring("1"));
    directives->children.push_back(flag);
    wo->enterchild(directives);
    wo->set_response(false);
    return wo;
}

class agent {
public:
    explicit agent(tsocktype kind = tsocktype::tcp) {
        l = tcpsock::createrawserverp(kind, 0, 0);
        if (kind == tsocktype::ssl) l->set_SSL_conn_opts(true, true, false);
        opened = l->open(ustring("127.0.0.1")) && l->listen(8);
        if (opened) t = std::thread([this] { run(); });
    }
    ~agent() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> g(m);
            stopping = true;
            shut(current);
        }
        cv.notify_all();
        shut(l);
        if (t.joinable()) t.join();
        l->close();
    }
    int port() const { return static_cast<int>(l->addr().getport()); }
    void set(const plan& p) {
        std::lock_guard<std::mutex> g(m);
        how = p;
    }
    // Waits until pred holds (under the agent's lock) or limit_ms pass. The
    // bounds here are ones a much slower machine still meets: each wait
    // ends as soon as its event comes.
    bool waitfor(const std::function<bool()>& pred, int limit_ms = 120000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(limit_ms), pred);
    }
    // Sends m to the plug-in on the current call, once its greeting has
    // been answered (waiting up to limit_ms for that); false without a call.
    bool send(const ctl_messagep& msg, int limit_ms = 120000) {
        tcpsockp c;
        int v = 1;
        {
            std::unique_lock<std::mutex> g(m);
            if (!cv.wait_for(g, std::chrono::milliseconds(limit_ms), [this] { return answered > 0 || stopping; }))
                return false;
            c = current;
            v = version;
        }
        if (c.isnull()) return false;
        std::lock_guard<std::mutex> hold(sendm);
        return sendframe(c, msg, v);
    }
    // Ends the current call from the agent's side, as an agent that goes
    // away does.
    void hangup() {
        std::lock_guard<std::mutex> g(m);
        shut(current);
    }
    // The first message of that kind received, or null; under the lock.
    ctl_messagep first(const std::string& kind) const {
        for (size_t i = 0; i < kinds.size(); ++i)
            if (kinds[i] == kind) return received[i];
        return ctl_messagep();
    }
    bool has(const std::string& kind) const { return !first(kind).isnull(); }
    // Under the lock, or after waitfor.
    std::vector<ctl_messagep> greetings;
    std::vector<std::string> kinds;        // messages after the greeting
    std::vector<int> frameversions;        // of each such message
    std::vector<ctl_messagep> received;    // the messages themselves
    std::vector<std::chrono::steady_clock::time_point> received_at;
    int answered = 0;                      // greetings answered
    bool opened = false;
    std::mutex m;

private:
    void run() {
        for (;;) {
            IPADDR from;
            tcpsockp c = l->acceptp(from, nullptr, false);
            if (c.isnull()) break;
            // Closed here alone, never by a receive that sees the end while
            // the test thread sends.
            c->disable_autoclose();
            plan p;
            {
                std::lock_guard<std::mutex> g(m);
                if (stopping) break;
                current = c;
                p = how;
            }
            serve(c, p);
            {
                std::lock_guard<std::mutex> g(m);
                current.free();
            }
            std::lock_guard<std::mutex> hold(sendm);
            c->close();
        }
    }
    void serve(const tcpsockp& c, const plan& p) {
        ctl_messagep g = recvframe(c, 120);
        if (g.isnull()) return;
        {
            std::lock_guard<std::mutex> hold(m);
            greetings.push_back(g);
        }
        cv.notify_all();
        if (p.silent) {
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [this] { return stopping; });
            return;
        }
        ctl_messagep answer(new ctl_message(g));
        answer->set_res_arg_greeting(p.msgverres, p.ctlport);
        {
            std::lock_guard<std::mutex> hold(sendm);
            if (!sendframe(c, answer, 1) || p.close_after) return;
        }
        const int v = p.msgverres < 1 ? 1 : (p.msgverres > 3 ? 3 : p.msgverres);
        {
            std::lock_guard<std::mutex> hold(m);
            version = v;
            ++answered;
        }
        cv.notify_all();
        for (;;) {
            ctl_messagep msg = recvframe(c, 300);
            if (msg.isnull()) return;
            {
                std::lock_guard<std::mutex> hold(m);
                kinds.push_back(msg->gettype().image().tostr());
                frameversions.push_back(v);
                received.push_back(msg);
                received_at.push_back(std::chrono::steady_clock::now());
            }
            cv.notify_all();
            if (p.answer_requests && msg->needs_ack()) {
                ctl_messagep back;
                if (msg->gettype().ty == ctl_message::type::adhoc_request) {
                    // The console's answer follows the plan of the moment.
                    plan now;
                    {
                        std::lock_guard<std::mutex> hold(m);
                        now = how;
                    }
                    back = adhoc_answer(msg, now);
                } else {
                    back = new ctl_message(msg);
                    back->set_response(false);
                }
                if (back.isnull()) continue;
                std::lock_guard<std::mutex> hold(sendm);
                sendframe(c, back, v);
            }
        }
    }

    tcpsockp l;
    tcpsockp current;
    plan how;
    int version = 1;  // frame version of the current call
    std::mutex sendm;  // one frame at a time on the socket
    bool stopping = false;
    std::condition_variable cv;
    std::thread t;
};

// One engine run calling the control listener.
class engine {
public:
    bool connect(int port) {
        s = tcpsock::createrawclientp(tsocktype::tcp, IPADDR(ustring("127.0.0.1"), static_cast<unsigned>(port)), 0);
        return !s.isnull() && s->open(ustring(""));
    }
    bool greet(const ustring& key, const pidtype& pid = pidtype(ustring("pntar"), 1011)) {
        ctl_messagep g(new ctl_message(ctl_message::type(ctl_message::type::greeting)));
        g->set_req_arg_greeting(pid, widtype(ustring("W-ENGINE")), ustring("19.1"), 4242, key, 3, 268435456);
        return sendframe(s, g, 1);
    }
    ctl_messagep recv(int secs = 120) { return recvframe(s, secs); }
    void close() {
        if (!s.isnull()) s->close();
    }
    ~engine() { close(); }

    tcpsockp s;
};

}  // namespace ctlpeer
