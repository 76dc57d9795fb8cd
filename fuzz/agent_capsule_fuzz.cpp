// Capsules off the wire: the input is what the console server sends, read
// body by body (plain, or premessage and enciphered capsule) until the
// stream ends or the reader gives up. No body exceeds the capsule limit
// (one zero byte more when deciphered), and a refused length or a short
// capsule leaves the socket closed.
#include <cstdint>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "pnclient/agent_message.h"
#include "support/fuzz_sockpair.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (sock::catchSIGPIPE(), message::libinit(), true);
    (void)started;
    if (size > 300000) return 0;
    fuzz::sockpair pair(data, size, false);
    if (!pair.ok()) return 0;
    for (int i = 0; i < 64 && !pair.agent->isclosed(); ++i) {
        const fileref body = agent_message::recvcapsule(pair.agent, 0);
        fuzz::require(body.size() <= agent_message::max_message_size + 1);
    }
    return 0;
}
