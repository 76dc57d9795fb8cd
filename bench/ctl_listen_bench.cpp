// 64 engine runs greeting the control listener at once, each bound to its
// own manager's session (greeting answered), against the same 64 clients
// exchanging a greeting-sized block with a plain accept-and-echo loop on
// loopback, the least a listener can do.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "common/net/sock.h"
#include "common/net/sockimpl.h"
#include "pnclient/ctl_connection.h"
#include "pnclient/ctl_listen.h"
#include "pnclient/ctl_message_header.h"
#include "pnclient/ctl_table.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int engines = 64;

// Each round registers this many managers and starts this many concurrent client threads; the
// plain echo benchmark uses the same count of clients.
class idleman : public ctl_man {
public:
    // A manager with an empty body, entered in the table only so that the listener finds a session
    // for a greeting's key and answers it.
    idleman(const ustring& key, ctl_table& t, ctl_statep s) : ctl_man(key, t, s, ctl_spawnp()) {}
    void body() override {}
};

// Builds one control frame: genheader splits the message image into header and body at version_1,
// both are joined, and a four-byte length goes first, lowest byte first, so a 300-byte frame
// starts with 0x2C 0x01 0x00 0x00.
std::string frameof(const ctl_messagep& m) {
    fileref h, b;
    ctl_message_header::genheader(m->fimage(ustring(""), false), h, b, ctl_message_header::version_1);
    ustring hu, bu;
    h.getdata(hu);
    if (b.size() > 0) b.getdata(bu);
    std::string f(hu.tostr(), static_cast<size_t>(hu.bytelength()));
    f.append(bu.tostr(), static_cast<size_t>(bu.bytelength()));
    const unsigned n = static_cast<unsigned>(f.size());
    const char w[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
    return std::string(w, 4) + f;
}

// The greeting request that carries the manager key; the listener binds the connection to the
// manager entered under that key.
std::string greeting(const std::string& key) {
    ctl_messagep g(new ctl_message(ctl_message::type(ctl_message::type::greeting)));
    g->set_req_arg_greeting(pidtype(ustring("pntar"), 1011), widtype(ustring("W")), ustring("19.1"), 1,
                            ustring(key.c_str()), 3, 268435456);
    return frameof(g);
}

// One client: connects, sends its bytes, waits for an answer's length word
// and body; true when one came.
bool call(int port, const std::string& bytes) {
    tcpsockp s = tcpsock::createrawclientp(tsocktype::tcp, IPADDR(ustring("127.0.0.1"), static_cast<unsigned>(port)), 0);
    if (s.isnull() || !s->open(ustring(""))) return false;
    if (s->sendbytes(bytes.data(), static_cast<int>(bytes.size()), 10) != static_cast<int>(bytes.size())) return false;
    unsigned char w[4];
    if (s->recvbytes(w, 4, 30) != 4) return false;
    // Decodes the length word in the same lowest-byte-first order that frameof writes it.
    const int n = w[0] | w[1] << 8 | w[2] << 16 | w[3] << 24;
    std::string body(static_cast<size_t>(n), '\0');
    const bool ok = s->recvbytes(&body[0], n, 30) == n;
    s->close();
    return ok;
}

// The listener starts on port 0, and get_listenport returns the port it was given; the managers
// entered in earlier rounds stay in the table.
void BM_ListenerBinds64Engines(benchmark::State& state) {
    ctl_table table;
    ctl_listen* l = new ctl_listen(table, 0, false);
    table.set_listen(ctl_listenp(l));
    l->start();
    const int port = table.get_listenport(10000);
    int round = 0;
    for (auto _ : state) {
        // Making states, managers and frames is kept out of the measured time; only the 64
        // concurrent greetings are timed.
        state.PauseTiming();
        std::vector<std::string> frames;
        for (int i = 0; i < engines; ++i) {
            // The round number keeps keys unique across iterations, for example "k0-5" then
            // "k1-5", so no greeting names a manager already entered.
            const std::string key = "k" + std::to_string(round) + "-" + std::to_string(i);
            ctl_statep s(new ctl_state(cidtype(ustring("C")), pidtype(ustring("pntar"), 1011), widtype(ustring(key.c_str())),
                                       ustring(""), 0, ctl_queuep(), ctl_queuep()));
            table.enter_manager(ustring(key.c_str()), ctl_manp(new idleman(ustring(key.c_str()), table, s)));
            frames.push_back(greeting(key));
        }
        ++round;
        state.ResumeTiming();
        std::vector<std::thread> ts;
        int bound = 0;
        // Each thread writes only its own byte here; vector<bool> would pack the flags into shared
        // bits.
        std::vector<char> ok(engines, 0);
        for (int i = 0; i < engines; ++i) ts.emplace_back([&, i] { ok[static_cast<size_t>(i)] = call(port, frames[static_cast<size_t>(i)]); });
        for (auto& t : ts) t.join();
        for (char c : ok) bound += c;
        if (bound != engines) state.SkipWithError("not every engine was bound");
    }
    l->terminate(true);
}
BENCHMARK(BM_ListenerBinds64Engines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainEcho64Clients(benchmark::State& state) {
    tcpsockp l = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
    l->open(ustring("127.0.0.1"));
    // A backlog of 128 lets all 64 simultaneous connects queue while the single accept loop hands
    // each one to its own thread.
    l->listen(128);
    const int port = static_cast<int>(l->addr().getport());
    std::thread server([&] {
        for (;;) {
            IPADDR from;
            tcpsockp c = l->acceptp(from, nullptr, false);
            if (c.isnull()) break;
            // Each accepted connection reads one length word and body and sends both straight
            // back, the least a listener can do before answering.
            std::thread([c] {
                unsigned char w[4];
                if (c->recvbytes(w, 4, 30) != 4) return;
                const int n = w[0] | w[1] << 8 | w[2] << 16 | w[3] << 24;
                std::string body(static_cast<size_t>(n), '\0');
                if (c->recvbytes(&body[0], n, 30) != n) return;
                c->sendbytes(w, 4, 10);
                c->sendbytes(body.data(), n, 10);
            }).detach();
        }
    });
    // Every client sends the same greeting bytes; no manager is entered here, so the key only sets
    // the frame's size.
    const std::string frame = greeting("plain");
    for (auto _ : state) {
        std::vector<std::thread> ts;
        for (int i = 0; i < engines; ++i) ts.emplace_back([&] { call(port, frame); });
        for (auto& t : ts) t.join();
    }
    sockimpl* impl = l->getimpl();
    // Shutting the listening socket down is meant to make acceptp return null, which ends the
    // server loop before it is joined.
    if (impl != nullptr) ::shutdown(impl->getsocket(), SHUT_RDWR);
    server.join();
    l->close();
}
BENCHMARK(BM_PlainEcho64Clients)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
