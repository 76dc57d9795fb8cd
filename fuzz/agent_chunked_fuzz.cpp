// The sending side against a fuzzed console server: the first byte picks
// what is sent (a body of one capsule, bodies in pieces that need
// "continue" answers, binary transfers of a value in memory, empty or not;
// with or without a final answer), the rest is everything the server
// answers. Whatever the answers, the send ends with an outcome a send can
// give, and never hangs: the stream's end ends every wait.
#include <cstdint>
#include <string>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "pnclient/agent_message.h"
#include "support/fuzz_sockpair.h"
#include "support/fuzz_text.h"

namespace {

struct send_row {
    xam_status mode;
    int size;
    bool ack;
};

const send_row send_rows[] = {
    {CR_RAW_MESSAGE, 100, true},      {CR_RAW_MESSAGE, 32000, true},   {CR_RAW_MESSAGE, 32001, true},
    {CR_RAW_MESSAGE, 64000, true},    {CR_RAW_MESSAGE, 64000, false},  {CR_BINARY_MESSAGE, 40000, true},
    {CR_BINARY_MESSAGE, 0, true},     {CR_BINARY_MESSAGE, 32000, false}, {CR_SUCCESS, 0, true},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (sock::catchSIGPIPE(), message::libinit(), true);
    (void)started;
    if (size < 1 || size > 300000) return 0;
    const send_row& row = send_rows[data[0] % (sizeof send_rows / sizeof send_rows[0])];
    agent_messagep m(new agent_message(ustring("workorder")));
    m->enter("ack", row.ack ? "yes" : "no");
    m->enter("password", "fuzz-secret");
    if (row.size > 0) {
        fileref v;
        v.initmem(std::string(static_cast<size_t>(row.size), 'v'));
        m->value = v;
    }
    m->status = row.mode;

    fuzz::sockpair pair(data + 1, size - 1, true);
    if (!pair.ok()) return 0;
    agent_messagep ans = m->sendp(pair.agent);
    fuzz::require(ans.isdefined());
    const xam_status st = ans->status;
    fuzz::require(st == CR_SUCCESS || st == CR_ERROR || st == CR_NO_CONNECTION || st == CR_INVALID_MESSAGE ||
                  st == CR_BINARY_MESSAGE);
    return 0;
}
