// The progress accumulator over a job of 10 000 sub-work-orders that each
// report 10 times (100 000 reports, in rounds over all sub-work-orders; and
// the same number of reports from 10 sub-work-orders),
// against what a user would write instead: the last record per
// sub-work-order in a std::map, the sum made afresh over the map on every
// report. Both sides read each report and build the status for the agent
// the same way; only keeping the sum differs.
//
// Reported (see support/peer.h): accum_ns and map_resum_ns, nanoseconds per
// report; x_map_resum, the map's time / ours (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "pnclient/ctl_message.h"
#include "pnclient/plugin_progress_accum.h"
#include "pnclient/sessionprogress.h"
#include "support/peer.h"

namespace {

// Every run makes 100 000 reports.
constexpr int total_reports = 100000;

ctl_messagep status(int sub) {
    const std::string kb = std::to_string(1 + sub % 977);
    const std::string text = "<workorder_status wid=\"W1#" + std::to_string(sub) +
                             "\" pid=\"tar\" pidnum=\"1001\" startUTC=\"2024-01-01 00:00:00\">"
                             "<sessionprogress time=\"5\" files=\"12\" bytes=\"4096\" elapsed=\"9\" modfiles=\"2\""
                             " vmsize=\"300\" cputime=\"1\" filename=\"/u01/oradata/users01.dbf\">"
                             "<dataprocessed kbytes=\"" + kb + "\" percentreduced=\"33.3333\" percentinfcache=\"25\""
                             " percentinhcache=\"12.5\" percentispresent=\"10\" percentnew=\"5\"/>"
                             "<datasent kbytes=\"" + kb + "\" percentctrl=\"10\" percentatomic=\"50\""
                             " percentcomposite=\"25\" percentdir=\"1\"/></sessionprogress></workorder_status>";
    return ctl_messagep(new ctl_message(ustring(text.c_str())));
}

ctl_messagep agent_workorder() {
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::snapup)));
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(pidtype::os_linux, pidtype::oracle_rman),
                      widtype(ustring("AW1")));
    return m;
}

// The plain alternative, reading and answering as the accumulator does.
class map_resum {
public:
    void store(const ctl_messagep& st) {
        cidtype cid;
        pidtype pid;
        widtype wid;
        datetime start, finish;
        pnduration running(static_cast<ubigint64>(-1));
        ctl_messagep progress;
        bool wrapup = false;
        int exitcode = 0;
        ustring exitdesc, work;
        if (!st->get_res_workorder_status(cid, pid, wid, start, running, progress, wrapup, finish, exitcode, exitdesc,
                                          work))
            return;
        last = progress;
        xml_messagep element;
        if (!progress->get_res_sessionprogress(element)) return;
        sessionprogress record(element, utime, bytes, file);
        if (record.stats_loaded) records[wid.image(true).tostr()] = record;
    }
    ctl_messagep answer(const ctl_messagep& order) const {
        sessionprogress sum;
        for (const auto& r : records) sum += r.second;
        ctl_messagep p(new ctl_message(ctl_message::type(ctl_message::type::sessionprogress)));
        double lastbytes = 0, estimated = 0;
        ustring filename, server;
        datetime when;
        bool paused = false;
        xml_messagep element;
        last->get_res_sessionprogress(lastbytes, filename, estimated, server, when, paused, element);
        p->set_res_sessionprogress(sum.stats_processed > lastbytes ? sum.stats_processed : lastbytes, filename,
                                   estimated, server, when, false, sum.genxml(utime, bytes, file), false);
        ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::workorder_status)));
        m->set_arg_workorder_status(order->getpid(), order->getwid());
        const datetime now;
        m->set_res_workorder_status(order->getcid(), order->getpid(), order->getwid(), created, now - created, p, false,
                                    datetime(static_cast<epoch_t>(0)), 0, ustring(), ustring());
        return m;
    }

private:
    std::map<std::string, sessionprogress> records;
    ctl_messagep last;
    int utime = 0;
    double bytes = 0;
    ustring file;
    datetime created;
};

void BM_progress_reports(benchmark::State& st) {
    const int subwids = static_cast<int>(st.range(0));
    const int reports_each = total_reports / subwids;
    std::vector<ctl_messagep> statuses;
    statuses.reserve(subwids);
    for (int i = 0; i < subwids; ++i) statuses.push_back(status(i));
    const ctl_messagep order = agent_workorder();
    size_t answered = 0;

    peer::run(
        st, 1, static_cast<int64_t>(subwids) * reports_each, "accum", "map_resum",
        [&] {
            plugin_progress_accum acc;
            for (int r = 0; r < reports_each; ++r)
                for (const ctl_messagep& s : statuses) {
                    acc.store_progressinfo(s);
                    answered += acc.workorder_status_progress_ctl(order)->mess->children.size();
                }
        },
        [&] {
            map_resum plain;
            for (int r = 0; r < reports_each; ++r)
                for (const ctl_messagep& s : statuses) {
                    plain.store(s);
                    answered += plain.answer(order)->mess->children.size();
                }
        });
    benchmark::DoNotOptimize(answered);
}

// 10 000 sub-work-orders reporting 10 times each; 10 sub-work-orders
// reporting 10 000 times each show that a report costs the same.
BENCHMARK(BM_progress_reports)->Arg(10000)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
