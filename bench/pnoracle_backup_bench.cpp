// The plug-in's cost per backup piece: 16, 32 and 64 pieces spread over 4
// SBT channels, everything in this process on loopback.
//
// The SBT library stand-in is one thread per channel speaking the library's
// frames: connect word, "hello", per piece "startpntar <piece>" (answered
// with the engine key), an engine run, "endpntar <key>", and "goodbye".
// Each engine run is a thread that calls the control listener with its
// key, takes the work order, sends its wrap-up and ends the link in order
// (shutdown_connection, waiting for the answer), as the archiving engine
// does before the library ends its piece.
//
// Ours ("pnoracle"): the backup job's SBT side. A fresh assist per backup
// (made before the span, with its SBT listener and one channel connection
// per channel already accepting) whose channels the benchmark's thread
// polls round-robin as the backup job's poll loop does: get_msg, and on
// "startpntar" create_new_workorder(target) and sbt_startpntar, on
// "endpntar" sbt_endpntar, until every channel has said goodbye. The
// receive wait of a poll is shortened to 1 ms by the channels' seam
// (1000 ms in the product). The engine runs are served by the plug-in's
// control listener and one manager each; a supervisor thread keeps the
// wrap-ups in the assist's summary and marks them on the run's state, as
// the plug-in's supervisor does. RMAN is not run: the job's one-second wait
// for RMAN after each pass is not in the span, nor anything before the
// first piece (command files, RMAN start) or after the last (final view).
//
// The peer ("echo"): the same library and engine threads against plain
// loopback servers that answer the same frames without any bookkeeping:
// each SBT frame with the plug-in's answer text, each control connection
// with a ready-made greeting answer and work order, and its shutdown with
// the answer. So x_echo is the peer's time over ours, and 1/x_echo what the
// plug-in's bookkeeping costs on top of the bare exchange.
//
// The span, on both sides: from starting the four library threads (each
// connects) to the last goodbye answered and every thread joined; reported
// per piece (pnoracle_ns, echo_ns).
//
// Each case runs with the plug-in's "nagle" option on (nagle:1, its
// default) and off (nagle:0, TCP_NODELAY on its listeners). With it on, a
// message the plug-in writes in several pieces waits for the peer's delayed
// acknowledgement (some 40 ms) before its second piece goes: the control
// channel writes each frame so. The stand-ins and the echo servers send
// each frame in one write on sockets without Nagle's wait, so that what
// waits is the plug-in alone.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/app/client_config_flags.h"
#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/sock.h"
#include "common/net/sslcontext.h"
#include "common/xml/xmldoc.h"
#include "peers/ctl_peers.h"
#include "pnclient/ctl_listen.h"
#include "pnclient/ctl_sup.h"
#include "pnclient/ctl_table.h"
#include "pnclient/sessionprogress.h"
#include "rman2/pnconnect.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/sockio.h"
#include "rman2/pnoracle_info.h"

#include <benchmark/benchmark.h>

namespace {

using T = ctl_message::type;
using clock_type = std::chrono::steady_clock;

constexpr int channels = 4;
// A backup that has not ended by then has lost a frame: the run is failed.
constexpr auto give_up = std::chrono::seconds(60);

// ---- plain sockets for the library stand-in and the echo servers ----

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One length-prefixed frame (host order, as the SBT channel and, for the
// sizes here, the control channel's length word are).
bool sendframe(int fd, const std::string& body) {
    const int32_t n = static_cast<int32_t>(body.size());
    std::string f(reinterpret_cast<const char*>(&n), 4);
    f += body;
    return writeall(fd, f.data(), f.size());
}

bool recvframe(int fd, std::string& body) {
    int32_t n = 0;
    if (!readall(fd, &n, 4) || n < 0 || n > (64 << 20)) return false;
    body.assign(static_cast<size_t>(n), '\0');
    return n == 0 || readall(fd, &body[0], static_cast<size_t>(n));
}

// A control message as one frame of the given version, length word first.
std::string ctlframe(const ctl_messagep& m, int version) {
    fileref h, b;
    ctl_message_header::genheader(m->fimage(ustring(""), false), h, b,
                                  static_cast<ctl_message_header::version>(version));
    ustring hu, bu;
    h.getdata(hu);
    if (b.size() > 0) b.getdata(bu);
    std::string f(hu.tostr(), static_cast<size_t>(hu.bytelength()));
    f.append(bu.tostr(), static_cast<size_t>(bu.bytelength()));
    const uint32_t n = static_cast<uint32_t>(f.size());
    const char w[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
    return std::string(w, 4) + f;
}

// ---- the engine run ----

ctl_messagep wrapup(const ustring& key, const ctl_messagep& order, const datetime& started) {
    sessionprogress progress;
    const xml_messagep summary = progress.genxml(static_cast<int>(time(nullptr)), 0, ustring(""));
    const xml_messagep session(new xml_message(ustring("session")));
    session->enter(ustring("path"), ustring("bench"));
    session->enter(ustring("labelnum"), 100);
    summary->children.push_back(session);
    ctl_messagep m(new ctl_message(T(T::status_wrapup_summary)));
    m->set_res_status_wrapup_summary(key, order->getcid(), order->getpid(), order->getwid(), started, datetime(),
                                     ustring("pntar"), 0, summary, nullptr, nullptr);
    m->set_response(false);
    return m;
}

// One frame in one write.
bool sendctl(const tcpsockp& s, const ctl_messagep& m, int version) {
    const std::string f = ctlframe(m, version);
    return s->sendbytes(f.data(), static_cast<int>(f.size()), 10) == static_cast<int>(f.size());
}

// Greets with the key, takes the work order, sends the wrap-up and ends
// the link in order; whether every step went through. Its socket sends at
// once (no Nagle wait), and each frame in one write, so that its own sends
// never wait for the peer's delayed acknowledgement.
bool engine_run(int ctlport, const std::string& key) {
    const datetime started;
    ctlpeer::engine e;
    if (!e.connect(ctlport)) return false;
    const int on = 1;
    ::setsockopt(e.s->getimpl()->getsocket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ctl_messagep greeting(new ctl_message(T(T::greeting)));
    greeting->set_req_arg_greeting(pidtype(ustring("pntar"), 1011), widtype(ustring("W-ENGINE")), ustring("19.1"), 4242,
                                   ustring(key.c_str()), 3, 268435456);
    if (!sendctl(e.s, greeting, 1)) return false;
    const ctl_messagep answer = e.recv(30);
    if (answer.isnull() || answer->gettype() != T(T::greeting)) return false;
    int msgver = 0, port = 0;
    answer->get_res_arg_greeting(msgver, port);
    const int version = msgver < 1 ? 1 : (msgver > 3 ? 3 : msgver);
    const ctl_messagep order = e.recv(30);
    if (order.isnull()) return false;
    if (!sendctl(e.s, wrapup(ustring(key.c_str()), order, started), version)) return false;
    ctl_messagep bye(new ctl_message(T(T::shutdown_connection)));
    bye->ctl_shutdown_connection_message();
    if (!sendctl(e.s, bye, version)) return false;
    for (;;) {
        const ctl_messagep m = e.recv(30);
        if (m.isnull()) return false;
        if (m->gettype() == T(T::shutdown_connection)) break;
    }
    e.close();
    return true;
}

// ---- the SBT library of one channel ----

// The text after the first two words of an answer ("startpntar server KEY").
std::string third_word(const std::string& text) {
    const size_t a = text.find(' ');
    const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
    return b == std::string::npos ? std::string() : text.substr(b + 1);
}

bool exchange(int fd, const std::string& text, const char* expect, std::string& answer) {
    if (!sendframe(fd, text) || !recvframe(fd, answer)) return false;
    return answer.compare(0, std::strlen(expect), expect) == 0;
}

bool library(int sbtport, int ctlport, int channel, int pieces) {
    const int fd = connect_loopback(sbtport);
    if (fd < 0) return false;
    const uint32_t word = 0;
    uint32_t accepted = 0;
    bool ok = writeall(fd, &word, 4) && readall(fd, &accepted, 4);
    const std::string id = "lib" + std::to_string(channel);
    std::string answer;
    ok = ok && exchange(fd, "hello " + id, "hello server", answer);
    for (int i = 0; ok && i < pieces; ++i) {
        const std::string piece = "c" + std::to_string(channel) + "p" + std::to_string(i);
        ok = exchange(fd, "startpntar " + id + " " + piece, "startpntar server ", answer);
        if (!ok) break;
        const std::string key = third_word(answer);
        bool ran = false;
        std::thread engine([&] { ran = engine_run(ctlport, key); });
        engine.join();
        ok = ran && exchange(fd, "endpntar " + id + " " + key, "endpntar server", answer);
    }
    ok = ok && exchange(fd, "goodbye " + id, "goodbye server", answer);
    ::close(fd);
    return ok;
}

// The four libraries of one backup, each with its share of the pieces;
// whether all got through.
bool libraries(int sbtport, int ctlport, int pieces) {
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < channels; ++c)
        ts.emplace_back([&, c] { good += library(sbtport, ctlport, c, pieces / channels) ? 1 : 0; });
    for (std::thread& t : ts) t.join();
    return good.load() == channels;
}

// ---- the plug-in's side ----

// A supervisor whose own thread does nothing: the bench's pump serves it.
class pumpsup : public ctl_sup {
public:
    pumpsup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    ~pumpsup() override { terminate(); }
    void body() override {}
};

class plugin_side {
public:
    // nagle: the plug-in's "nagle" option (true by default).
    explicit plugin_side(bool nagle) {
        // After the option set, whose making puts the option's default back.
        oldnagle = sock::nagle;
        sock::nagle = nagle;
        char templ[] = "/tmp/pnbenchXXXXXX";
        const char* d = ::mkdtemp(templ);
        dir = d == nullptr ? std::string() : d;
        oldpem = sslcontext::pempath;
        sslcontext::pempath = ustring(dir.c_str());  // no certificates: plain TCP
        runflags.vardir = runflags.sysdir = runflags.bindir = ustring(dir.c_str());
        runflags.setPartialForRmanHidden = false;
        runflags.vsrenabled = false;
        runflags.target = ustring();
        supstate = ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("SUP")), ustring(""),
                                            0, ctl_queuep(), ctl_queuep()));
        table.set_sup(ctl_supp(new pumpsup(clientflags, table, supstate)));
        listener = new ctl_listen(table, 0, false);
        table.set_listen(ctl_listenp(listener));
        listener->start();
        ctlport = table.get_listenport(10000);
        pump = std::thread([this] { serve_sup(); });
        info.pid = pidtype(pidtype::my_os, pidtype::oracle_rman_hidden);
        info.wid = widtype(ustring("W1"));
    }
    ~plugin_side() {
        stop = true;
        pump.join();
        for (const ustring& k : table.mankeys()) {
            const ctl_manp m = table.remove_manager(k);
            if (!m.isnull()) m->set_progresswrapup_queue(ctl_queuep());
        }
        listener->terminate(true);
        sslcontext::pempath = oldpem;
        sock::nagle = oldnagle;
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    plugin_side(const plugin_side&) = delete;
    plugin_side& operator=(const plugin_side&) = delete;

    // The job of a backup: its assist, listener and accepting channels.
    bool prepare() {
        ctl_messagep order(new ctl_message(ustring("<snapup><targetlist><path name=\"ORCL\"/></targetlist></snapup>")));
        order->entercidpidwid(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("W1")));
        {
            std::lock_guard<std::mutex> hold(lock);
            job = pnoracle_assistp(new pnoracle_assist(table, runflags, order));
        }
        if (!job->create_socket(0)) return false;
        for (int c = 0; c < channels; ++c) {
            ch[c] = pnconnectp(new pnconnect(job->get_servsock(), 0, getuid()));
            ch[c]->start();
        }
        return true;
    }

    // The backup job's poll loop over the channels until each said goodbye;
    // whether every piece was registered and the loop ended in time.
    bool serve(int pieces) {
        int seq[channels] = {};
        ustring keys[channels];
        bool open[channels];
        for (bool& o : open) o = true;
        int left = channels;
        bool ok = true;
        const clock_type::time_point deadline = clock_type::now() + give_up;
        while (left > 0 && ok && clock_type::now() < deadline) {
            for (int c = 0; c < channels; ++c) {
                if (!open[c]) continue;
                const int code = job->get_msg(ch[c]);
                if (code == SBTSOCK_STARTPNTAR) {
                    // The library names its pieces so: the job prefixes the name.
                    const ustring target = ustring::sprintf("19/ORCL/c%dp%d", c, seq[c]++);
                    ok = job->sbt_startpntar(ch[c], job->create_new_workorder(target), pnoracle_info(info), ustring(),
                                             keys[c]);
                } else if (code == SBTSOCK_ENDPNTAR) {
                    job->sbt_endpntar(ch[c], keys[c]);
                } else if (code == SBTSOCK_GOODBYE) {
                    open[c] = false;
                    --left;
                }
            }
        }
        int started = 0;
        for (int n : seq) started += n;
        return ok && left == 0 && started == pieces;
    }

    // After the backup: the channels stopped, the listener closed, the job gone.
    void finish() {
        for (pnconnectp& c : ch) {
            if (c.isnull()) continue;
            c->close();
            c->wait();
            c.free();
        }
        job->close_socket();
        std::lock_guard<std::mutex> hold(lock);
        job.free();
    }

    int get_port() const { return job->get_port(); }

    int ctlport = 0;

private:
    // The supervisor's part for the engine runs.
    void serve_sup() {
        const ctl_queuep q = supstate->default_recv_queue;
        while (!stop) {
            ctl_messagep m;
            ctl_queuep r;
            if (q->dequeue(m, r, 1) != ctl_queue::dequeued_ret || m.isnull()) continue;
            if (m->gettype() != T(T::status_wrapup_summary)) continue;
            std::lock_guard<std::mutex> hold(lock);
            if (job.isnull()) continue;
            int code = 0;
            if (job->summary.get_summary(m->getwid(), code).isnull()) job->summary.store_status_wrapup_summary(m);
            const ctl_statep s = table.lookup_manager_statep(m->getkey());
            if (!s.isnull()) s->set_wrapup_sent(true);
        }
    }

    client_config_flags clientflags;  // outlives the supervisor
    bool oldnagle = true;
    std::string dir;
    ustring oldpem;
    ctl_table table;
    ctl_statep supstate;
    ctl_listen* listener = nullptr;  // owned by the table
    std::mutex lock;                 // job, between the pump and the bench
    pnoracle_assistp job;
    pnconnectp ch[channels];
    pnoracle_info info;
    std::atomic<bool> stop{false};
    std::thread pump;
};

// ---- the echo servers ----

class echo_side {
public:
    echo_side() {
        // The frames the control echo answers with, made as the plug-in's.
        ctl_messagep greeting(new ctl_message(T(T::greeting)));
        greeting->set_req_arg_greeting(pidtype(ustring("pntar"), 1011), widtype(ustring("W-ENGINE")), ustring("19.1"),
                                       4242, ustring("1054-W1#1"), 3, 268435456);
        ctl_messagep answer(new ctl_message(greeting));
        answer->set_res_arg_greeting(3, 0);
        greeting_answer = ctlframe(answer, 1);
        workorder = ctlframe(sample_workorder(), 3);
        ctl_messagep bye(new ctl_message(T(T::shutdown_connection)));
        bye->ctl_shutdown_connection_message();
        bye_answer = ctlframe(bye, 3);
        sbtfd = listen_loopback(sbtport);
        ctlfd = listen_loopback(ctlport);
        sbtloop = std::thread([this] { accept_loop(sbtfd, [this](int fd) { serve_sbt(fd); }); });
        ctlloop = std::thread([this] { accept_loop(ctlfd, [this](int fd) { serve_ctl(fd); }); });
    }
    ~echo_side() {
        ::shutdown(sbtfd, SHUT_RDWR);
        ::shutdown(ctlfd, SHUT_RDWR);
        sbtloop.join();
        ctlloop.join();
        ::close(sbtfd);
        ::close(ctlfd);
        std::unique_lock<std::mutex> hold(lock);
        // The servers of the last backup end with their clients.
        while (serving > 0) {
            hold.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hold.lock();
        }
    }
    echo_side(const echo_side&) = delete;
    echo_side& operator=(const echo_side&) = delete;

    int sbtport = 0;
    int ctlport = 0;

private:
    // A piece's work order as the plug-in makes it.
    static ctl_messagep sample_workorder() {
        ctl_table table;
        ctl_messagep order(new ctl_message(ustring("<snapup><targetlist><path name=\"ORCL\"/></targetlist></snapup>")));
        order->entercidpidwid(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("W1")));
        pnoracle_assist job(table, runflags, order);
        pnoracle_info info;
        info.pid = pidtype(pidtype::my_os, pidtype::oracle_rman_hidden);
        info.wid = widtype(ustring("W1"));
        return job.create_new_workorder(job.create_new_workorder(ustring("19/ORCL/c0p0")), 1, info);
    }
    static int listen_loopback(int& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return fd;
        port = ntohs(a.sin_port);
        return fd;
    }
    template <class Serve>
    void accept_loop(int lfd, Serve serve) {
        for (;;) {
            const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            {
                std::lock_guard<std::mutex> hold(lock);
                ++serving;
            }
            std::thread([this, fd, serve] {
                serve(fd);
                ::close(fd);
                std::lock_guard<std::mutex> hold(lock);
                --serving;
            }).detach();
        }
    }
    // The connect word answered, then every frame with the plug-in's answer.
    void serve_sbt(int fd) {
        const uint32_t acceptword = 0x3000000d;
        uint32_t word = 0;
        if (!readall(fd, &word, 4) || !writeall(fd, &acceptword, 4)) return;
        std::string text;
        while (recvframe(fd, text)) {
            const std::string cmd = text.substr(0, text.find(' '));
            if (cmd == "startpntar") {
                if (!sendframe(fd, "startpntar server 1054-W1#" + std::to_string(++keys))) return;
            } else if (!sendframe(fd, cmd + " server") || cmd == "goodbye") {
                return;
            }
        }
    }
    // Greeting: answer and work order; wrap-up: nothing; shutdown: answer.
    void serve_ctl(int fd) {
        std::string frame;
        if (!recvframe(fd, frame)) return;
        const std::string both = greeting_answer + workorder;
        if (!writeall(fd, both.data(), both.size())) return;
        if (!recvframe(fd, frame) || !recvframe(fd, frame)) return;
        if (!writeall(fd, bye_answer.data(), bye_answer.size())) return;
        while (recvframe(fd, frame)) {
        }
    }

    std::string greeting_answer, workorder, bye_answer;
    int sbtfd = -1, ctlfd = -1;
    std::atomic<int> keys{0};
    std::mutex lock;
    int serving = 0;
    std::thread sbtloop, ctlloop;
};

// ---- the benchmark ----

bool started_up = false;
FILE* tracefile = nullptr;

void start_up() {
    if (started_up) return;
    // The trace log goes to a file, as the plug-in's does, not to the terminal.
    if (DB != nullptr) {
        tracefile = std::tmpfile();
        if (tracefile != nullptr) DB->redirect(tracefile);
    }
    // The plug-in's user messages; its information lines (one per engine
    // run) would mix with the benchmark's table.
    if (Out == nullptr) {
        Out = new output(ustring("pnoracle"));
        Out->setVerbosity(output::SEV_WARN);
    }
    xmldoc::libinit();
    sock::libinit(ustring("proprietary"), ustring(), ustring(), false);
    started_up = true;
}

void BM_BackupPieces4Channels(benchmark::State& st) {
    start_up();
    const int pieces = static_cast<int>(st.range(0));
    const bool nagle = st.range(1) != 0;
    const int previous_wait = pnconnect::set_recv_wait_ms(1);
    double oursecs = 0, theirsecs = 0;
    {
        plugin_side ours(nagle);
        echo_side theirs;
        for (auto _ : st) {
            if (!ours.prepare()) {
                st.SkipWithError("no SBT listener");
                break;
            }
            const clock_type::time_point t0 = clock_type::now();
            bool libs_ok = false;
            std::thread libs([&] { libs_ok = libraries(ours.get_port(), ours.ctlport, pieces); });
            const bool served = ours.serve(pieces);
            libs.join();
            const clock_type::time_point t1 = clock_type::now();
            ours.finish();
            const clock_type::time_point t2 = clock_type::now();
            const bool echoed = libraries(theirs.sbtport, theirs.ctlport, pieces);
            const clock_type::time_point t3 = clock_type::now();
            if (!served || !libs_ok || !echoed) {
                st.SkipWithError(!echoed ? "the echo run failed" : "the plug-in's run failed");
                break;
            }
            const double o = std::chrono::duration<double>(t1 - t0).count();
            oursecs += o;
            theirsecs += std::chrono::duration<double>(t3 - t2).count();
            st.SetIterationTime(o);
        }
    }
    pnconnect::set_recv_wait_ms(previous_wait);
    const double n = static_cast<double>(st.iterations()) * pieces;
    if (n == 0 || oursecs <= 0) return;
    st.counters["pnoracle_ns"] = benchmark::Counter(oursecs * 1e9 / n);
    st.counters["echo_ns"] = benchmark::Counter(theirsecs * 1e9 / n);
    st.counters["x_echo"] = benchmark::Counter(theirsecs / oursecs);
}
BENCHMARK(BM_BackupPieces4Channels)
    ->ArgNames({"pieces", "nagle"})
    ->ArgsProduct({{16, 32, 64}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
