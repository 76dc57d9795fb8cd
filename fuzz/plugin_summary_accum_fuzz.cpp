// Fuzz target: an engine's "status_wrapup_summary" taken in by the summary
// accumulator, twice (as two runs), then combined. Whatever the wrap-up
// holds, the final wrap-up must write and read back with its one SUMMARY
// child and times that are real times, and every view built from it must be
// a valid view.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/fuzz_text.h"
#include "pnclient/ctl_message.h"
#include "pnclient/plugin_summary_accum.h"

namespace {

ctl_messagep agent_workorder(int kind) {
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::snapup)));
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(pidtype::os_linux, static_cast<pidtype::pid_kind>(kind)),
                      widtype(ustring("AW1")));
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ctl_messagep wrapup(new ctl_message(fuzz::text(data, size)));
    if (!wrapup->valid()) return 0;
    plugin_summary_accum acc;
    acc.store_status_wrapup_summary(wrapup);
    // The same wrap-up once more under another sub-work-order.
    ctl_messagep second = wrapup->clone(true);
    second->enterwid(widtype(ustring("other#2")));
    acc.store_status_wrapup_summary(second);

    int code = 0;
    acc.get_summary(wrapup->getwid(), code);
    for (int kind : {static_cast<int>(pidtype::oracle_rman), static_cast<int>(pidtype::ndmp)}) {
        for (bool sorted : {false, true}) {
            snapview_xml view = acc.create_snapview(agent_workorder(kind), plugin_summary_accum::ecf_allow_all_exit_codes,
                                                    sorted);
            fuzz::require(view.valid());
        }
    }

    ctl_messagep final_summary =
        acc.add_summaries(agent_workorder(pidtype::oracle_rman), wrapup->getwid(), ustring("S1"), false, 0,
                          xml_messagep(), false);
    fuzz::require(!final_summary.isnull());
    ctl_messagep back(new ctl_message(final_summary->simage(ustring(""), false, true)));
    fuzz::require(back->valid());
    xml_messagep summary;
    back->get_res_status_wrapup_summary(summary);
    fuzz::require(!summary.isnull() && fuzz::bytes(summary->getcommand()) == "SUMMARY");
    for (ctl_message::attr a : {ctl_message::attr::startUTC, ctl_message::attr::finishUTC}) {
        const std::string t = fuzz::bytes(back->getstring(a));
        fuzz::require(t != "IllegalValue");
    }
    return 0;
}
