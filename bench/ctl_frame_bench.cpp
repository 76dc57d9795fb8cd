// Control frames on loopback: a version-3 round trip (message written,
// enciphered and framed, echoed, read, deciphered and parsed) against the
// same bytes sent as a plain length-prefixed block and read back, through
// the same echo peer. Bodies of 1 KiB, 64 KiB and 10 MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/net/sock.h"
#include "pnclient/ctl_connection.h"
#include "pnclient/ctl_table.h"
#include "support/peer.h"
#include "support/sockio.h"

namespace {

// A connected pair: our socket object, and an echo peer on a thread that
// sends every length-prefixed block straight back.
class echopair {
public:
    echopair() {
        tcpsockp l = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        l->open(ustring("127.0.0.1"));
        l->listen(1);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(l->addr().getport()));
        std::thread connector([&] { (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); });
        IPADDR peeraddr;
        sockp = l->acceptp(peeraddr, nullptr, false);
        connector.join();
        // The echo answers at once; our side sends as the socket layer does.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        l->close();
        echo = std::thread([this] {
            std::vector<char> buf;
            for (;;) {
                uint32_t len = 0;
                if (!readall(fd, &len, 4)) return;
                buf.resize(len);
                if (!readall(fd, buf.data(), len) || !writeall(fd, &len, 4) || !writeall(fd, buf.data(), len)) return;
            }
        });
    }
    ~echopair() {
        sockp->close();
        ::shutdown(fd, SHUT_RDWR);
        echo.join();
        ::close(fd);
    }

    tcpsockp sockp;
    int fd = -1;
    std::thread echo;
};

void BM_ctl_frame_v3_roundtrip(benchmark::State& st) {
    const int bodysize = static_cast<int>(st.range(0));
    echopair pair;
    ctl_table table;
    ctl_connection conn(table, ctl_statep(), IPADDR(), false);
    conn.ctl_message_version = 3;
    conn.max_ctl_message_size = ctl_connection::max_message_size_v3;
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::sessionprogress)));
    m->enter(ctl_message::attr::desc, ustring(std::string(static_cast<size_t>(bodysize), 'x').c_str()));
    const fileref text = m->fimage(ustring(""), false);
    std::vector<char> back(static_cast<size_t>(text.size()));
    std::vector<char> plainframe(4 + static_cast<size_t>(text.size()));
    const int rounds = bodysize >= (1 << 20) ? 1 : 20;
    peer::run(
        st, rounds, 1, "ctl_v3", "lenprefix_echo",
        [&] {
            if (!conn.lowsend(pair.sockp, m, 3, true, 0)) st.SkipWithError("send failed");
            ctl_messagep r = conn.lowrecv_checksize(pair.sockp, 0);
            if (r.isnull() || !r->valid()) st.SkipWithError("receive failed");
        },
        [&] {
            // Length and text in one write, as a user's framing would send them.
            const uint32_t len = static_cast<uint32_t>(text.size());
            std::memcpy(plainframe.data(), &len, 4);
            std::memcpy(plainframe.data() + 4, text.start(), text.size());
            pair.sockp->sendbytes(plainframe.data(), static_cast<int>(plainframe.size()), 0);
            uint32_t got = 0;
            pair.sockp->recvbytes(&got, 4, 0);
            pair.sockp->recvbytes(back.data(), static_cast<int>(got), 0);
        });
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * rounds * bodysize);
}

BENCHMARK(BM_ctl_frame_v3_roundtrip)->Arg(1024)->Arg(65536)->Arg(10 << 20)->UseManualTime();

}  // namespace
