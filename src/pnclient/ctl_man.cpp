#include "pnclient/ctl_man.h"

#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

bool mantracing() { return (debug::xflag[14] & 0x800) != 0; }
bool childmantracing() { return (debug::xflag[14] & 0x1000) != 0; }

void warn(const char* text) {
    if (Out != nullptr) Out->msg(SEV_WARN, "%s", text);
}

}  // namespace

// ---- ctl_manbase ----------------------------------------------------------------------------

ctl_manbase::ctl_manbase(ctl_table& table_, ctl_statep statep_)
    : threadbase(statep_.isnull() ? ustring("ctl_manbase")
                                  : ustring("ctl_manbase-") + statep_->wid().image(true)),
      table(table_),
      statep(statep_),
      dequeue_loop_waitsecs(60) {
    if (mantracing()) debug::msg("ctl_manbase::ctl_manbase()");
}

ctl_manbase::~ctl_manbase() {
    if (mantracing()) debug::msg("ctl_manbase::~ctl_manbase()");
    statep.free();
}

ctl_queue::rettype ctl_manbase::enq_recv(ctl_messagep mess, ctl_queuep reply) {
    if (statep.isnull()) {
        warn("Null statep while placing message on recv queue!");
        return ctl_queue::null_ret;
    }
    return statep->enq_recv(mess, reply);
}

ctl_queue::rettype ctl_manbase::enq_send(ctl_messagep mess, ctl_queuep reply) {
    if (statep.isnull()) {
        warn("Null statep while placing message on send_queue");
        return ctl_queue::null_ret;
    }
    return statep->enq_send(mess, reply);
}

// ---- ctl_man --------------------------------------------------------------------------------

ctl_man::ctl_man(ustring mykey_, ctl_table& table_, ctl_statep statep_, ctl_spawnp spawnp_)
    : ctl_manbase(table_, statep_), spawnp(spawnp_), mykey(mykey_), terminated(false) {
    setdesc(ustring("ctl_man-") + mykey);
    if (statep.isnull()) {
        debug::error("ctl_man::ctl_man()2 null statep, terminating thread");
        terminated = true;
        return;
    }
    if (childmantracing())
        debug::msg("ctl_man::ctl_man()2 started up '%s' (%d)", mykey.tostr(), spawnp.isnull() ? 1 : 0);
}
