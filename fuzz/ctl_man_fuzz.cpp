// Manager dispatch: any text parsed as a control message goes through a
// manager that serves nothing, by way of its session's receive queue with a
// reply queue. The loop must go on, and nothing is answered: an unserved
// request is logged and dropped.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/log/debug.h"
#include "common/strings/ustring.h"
#include "pnclient/ctl_man.h"
#include "pnclient/ctl_table.h"

namespace {

class bareman : public ctl_manbase {
public:
    bareman(ctl_table& t, ctl_statep s) : ctl_manbase(t, s) {}
    void body() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The event and request handlers read their records only when tracing.
    debug::xflag[14] |= 0x800;
    std::string in(reinterpret_cast<const char*>(data), size);
    ctl_messagep m(new ctl_message(ustring(in.c_str())));
    ctl_table table;
    ctl_statep state(new ctl_state(cidtype(ustring("C1")), pidtype(ustring("ora"), 1002), widtype(ustring("W1")),
                                   ustring("/bin/pntar"), 0, ctl_queuep(), ctl_queuep()));
    bareman man(table, state);
    ctl_queuep reply(new ctl_queue(ustring("reply"), 1, 0));
    if (state->default_recv_queue->enqueue(m, reply) != ctl_queue::enqueued_ret) return 0;
    bool terminated = false;
    if (!man.dequeue_single(1, terminated) || terminated) std::abort();

    if (reply->length() != 0) std::abort();
    if (state->send_queue->length() != 0) std::abort();
    return 0;
}
