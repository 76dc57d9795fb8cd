// Answers of the console server: the first byte picks the message that was
// sent (client requests of several types, a work-order message, a browse
// of the exchange plug-in kind and of another), the rest is the stream of
// the server's answer. The answer is read and classified; its status is
// one that reading an answer can give, and a raw answer holds the body.
#include <cstdint>

#include "common/net/sock.h"
#include "common/storage/message.h"
#include "pnclient/agent_message.h"
#include "support/fuzz_sockpair.h"
#include "support/fuzz_text.h"

namespace {

struct sent_row {
    const char* command;
    const char* type;
    int pidnum;
};

const sent_row sent_rows[] = {
    {"client", "status", -1},      {"client", "networkconfig", -1}, {"client", "root-cert", -1},
    {"client", "register", -1},    {"workorder", "started", 1002},  {"browse", "", 1004},
    {"browse", "workorders", 1002},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (sock::catchSIGPIPE(), message::libinit(), true);
    (void)started;
    if (size < 1 || size > 300000) return 0;
    const sent_row& row = sent_rows[data[0] % (sizeof sent_rows / sizeof sent_rows[0])];
    agent_message sent{ustring(row.command)};
    if (*row.type != '\0') sent.enter("type", row.type);
    if (row.pidnum >= 0) sent.aenter(pidtype(row.pidnum));

    fuzz::sockpair pair(data + 1, size - 1, false);
    if (!pair.ok()) return 0;
    agent_messagep ans = sent.receive_message(pair.agent, 0);
    fuzz::require(ans.isdefined());
    const xam_status st = ans->status;
    fuzz::require(st == CR_SUCCESS || st == CR_ERROR || st == CR_INVALID_MESSAGE || st == CR_RAW_MESSAGE);
    if (st == CR_RAW_MESSAGE) fuzz::require(row.pidnum == 1004 && ans->getvalue().size() > 0);
    if (st == CR_SUCCESS) (void)ans->simage(ustring("\n"), true);
    return 0;
}
