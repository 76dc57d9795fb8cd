// Framed receives off the wire: the bytes arrive on a connected socket pair
// and are read as frames (a 4-byte length, then that many bytes) until the
// connection ends or a frame is refused. Every frame delivered is as long
// as its length said, within the message size limit, and holds the bytes
// that followed its length; a refused length closes the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "support/fuzz_sockpair.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (sock::catchSIGPIPE(), message::libinit(), true);
    (void)started;
    if (size > 300000) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // What the pair does not hold at once is written beside the reader.
    std::thread writer;
    fuzz::feed(fds[1], data, size, writer);

    tcpsockimpl listener(tipaddr::none, 0, 0);
    tcpsockimpl* conn = new tcpsockimpl(fds[0], listener);
    size_t pos = 0;
    for (;;) {
        fileref frame;
        IPADDR from;
        const int n = conn->recvfrom(frame, 0, from);
        if (n <= 0) {
            // A refused length closes; a receive a signal cut short (the
            // fuzzer's own timer) only ends the run.
            if (n < 0) fuzz::require(conn->isclosed() || errno == EINTR);
            break;
        }
        fuzz::require(pos + 4 + static_cast<size_t>(n) <= size);
        int32_t len;
        std::memcpy(&len, data + pos, 4);
        fuzz::require(len == n && message::checkmaxmessagesize(static_cast<tmessagesize>(n)));
        fuzz::require(frame.size() == n &&
                      std::memcmp(frame.start(), data + pos + 4, static_cast<size_t>(n)) == 0);
        pos += 4 + static_cast<size_t>(n);
    }
    // The reader may stop early: closing its end ends the writer.
    delete conn;
    if (writer.joinable()) writer.join();
    ::close(fds[1]);
    return 0;
}
