// Fuzz target: an engine's "workorder_status" taken in by the progress
// accumulator. Whatever it holds, the status for the agent must come out
// readable, a repeated report must replace (not add to) its sub-work-order's
// record, and the summed element must read back as a complete record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fuzz_text.h"
#include "pnclient/ctl_message.h"
#include "pnclient/plugin_progress_accum.h"
#include "pnclient/sessionprogress.h"

namespace {

ctl_messagep agent_workorder() {
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::snapup)));
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(pidtype::os_linux, pidtype::oracle_rman),
                      widtype(ustring("AW1")));
    return m;
}

std::string summed(const plugin_progress_accum& acc) {
    double processed = 0;
    xml_messagep x = acc.progress_xml(processed);
    return x.isnull() ? std::string() : fuzz::bytes(x->simage(ustring(""), false));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ctl_messagep status(new ctl_message(fuzz::text(data, size)));
    if (!status->valid()) return 0;
    plugin_progress_accum acc;
    acc.store_progressinfo(status);
    const std::string once = summed(acc);
    acc.store_progressinfo(status);
    fuzz::require(summed(acc) == once);

    ctl_messagep answer = acc.workorder_status_progress_ctl(agent_workorder());
    fuzz::require(!answer.isnull());
    ctl_messagep again(new ctl_message(answer->simage(ustring(""), false, true)));
    fuzz::require(again->valid());
    if (acc.subwid_count() == 0) {
        fuzz::require(again->mess->children.empty());
        return 0;
    }
    xml_messagep progress;
    bool wrapup = true;
    fuzz::require(again->get_res_workorder_status(progress, wrapup) && !wrapup);
    int utime = 0;
    double bytes = 0;
    ustring file;
    fuzz::require(sessionprogress(progress, utime, bytes, file).stats_loaded);
    return 0;
}
