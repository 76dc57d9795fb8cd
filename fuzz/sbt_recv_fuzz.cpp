// The SBT channel receiver on the wire: the bytes arrive on a connected
// socket pair and are received message by message until the receiver stops.
// Every delivered message is a frame whose length lay in 1..511 and holds
// the frame's text up to its first zero byte; the receiver stops at the
// first bad length, short frame or the end, and never reads past it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "rman2/pnconnect.h"
#include "support/fuzz_sockpair.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (sock::catchSIGPIPE(), true);
    (void)started;
    if (size > 100000) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread writer;
    fuzz::feed(fds[1], data, size, writer);
    {
        tcpsockimpl listener(tipaddr::none, 0, 0);
        tcpsockp conn(new tcpsock(new tcpsockimpl(fds[0], listener), false));
        conn->disable_autoclose();
        pnqueuep q(new pnqueue(1, 0));
        librecv receiver(conn, q);
        size_t pos = 0;
        while (receiver.recv_msg(5) == 37) {
            pnmessagep m;
            fuzz::require(!q->dequeue(m, 1));
            fuzz::require(pos + 4 <= size);
            int32_t len;
            std::memcpy(&len, data + pos, 4);
            fuzz::require(len >= 1 && len <= 511 && pos + 4 + static_cast<size_t>(len) <= size);
            const std::string frame(reinterpret_cast<const char*>(data + pos + 4), static_cast<size_t>(len));
            fuzz::require(std::string(m->image().tostr()) == std::string(frame.c_str()));
            pos += 4 + static_cast<size_t>(len);
        }
        pnmessagep rest;
        fuzz::require(q->dequeue(rest, 1));
        // The receiver stopped for good.
        fuzz::require(receiver.recv_msg(5) == 37);
        conn->close();
    }
    if (writer.joinable()) writer.join();
    ::close(fds[1]);
    return 0;
}
