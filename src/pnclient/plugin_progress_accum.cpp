#include "pnclient/plugin_progress_accum.h"

#include <cctype>
#include <cmath>
#include <cstdint>

#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

// The members a sum carries.
double sessionprogress::* const summed[] = {
    &sessionprogress::stats_uptime,         &sessionprogress::stats_bytes_sent,
    &sessionprogress::stats_processed,      &sessionprogress::stats_filecount,
    &sessionprogress::stats_modifiedcount,  &sessionprogress::stats_new_bytes,
    &sessionprogress::stats_ctrlbytes,      &sessionprogress::stats_skipped,
    &sessionprogress::stats_hardlink,       &sessionprogress::stats_reducedbytes,
    &sessionprogress::stats_hashcachebytes, &sessionprogress::stats_filecachebytes,
    &sessionprogress::stats_ispresentbytes, &sessionprogress::stats_atombytes,
    &sessionprogress::stats_compbytes,      &sessionprogress::stats_dirbytes,
    &sessionprogress::stats_totalwait,      &sessionprogress::stats_msgcount,
};

static_assert(sizeof summed / sizeof summed[0] == plugin_progress_accum::summed_members, "one scale per member");

// Subtracting a record that was added leaves rounding dust where the true
// value is 0 (parts read from percentages are not whole numbers), and dust
// prints as "-0". Dust grows with the largest value a member has held, so
// what lies below a billionth of that (far below a printed digit of a
// percentage) counts as 0.
void settle(sessionprogress& p, const sessionprogress& before, const sessionprogress& added, double* scale) {
    for (size_t i = 0; i < sizeof summed / sizeof summed[0]; ++i) {
        double sessionprogress::*m = summed[i];
        scale[i] = std::fmax(scale[i], std::fmax(std::fabs(before.*m), std::fabs(added.*m)));
        if (std::fabs(p.*m) < std::fmax(1e-6, scale[i] * 1e-9)) p.*m = 0;
    }
}

bool finite(const sessionprogress& p) {
    for (double sessionprogress::*m : summed)
        if (!std::isfinite(p.*m)) return false;
    return true;
}

// A record with every counter 0, the byte totals too: what a sub-work-order
// that has not reported yet adds to the running sum.
sessionprogress nothing() {
    sessionprogress p;
    p.stats_bytes_sent = 0;
    p.stats_processed = 0;
    return p;
}

void debugmsg(const char* text) {
    if (Out != nullptr) Out->msg(output::SEV_DEBUG, "%s", text);
}

}  // namespace

// ---- construction -----------------------------------------------------------------

plugin_progress_accum::plugin_progress_accum()
    : created_time(),
      most_recent_utime(0),
      most_recent_filebytes_prog(0),
      running_sum(nothing()),
      scale() {}

plugin_progress_accum::~plugin_progress_accum() = default;

size_t plugin_progress_accum::subwid_hash::operator()(const widtype& wid) const {
    // FNV-1a over the ASCII letters folded to lower case; other bytes are
    // left out, so that ids equal up to case always meet.
    uint64_t h = 14695981039346656037ULL;
    const char* s = wid.wid.tostr();
    for (int i = 0, n = wid.wid.bytelength(); i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) continue;
        h = (h ^ static_cast<unsigned char>(tolower(c))) * 1099511628211ULL;
    }
    h = (h ^ static_cast<uint32_t>(wid.subwid_seqnum)) * 1099511628211ULL;
    return static_cast<size_t>(h);
}

// ---- storing ----------------------------------------------------------------------

void plugin_progress_accum::store_progressinfo(const ctl_messagep& status) {
    if (status.isnull() || status->gettype() != ctl_message::type::workorder_status) return;
    cidtype cid;
    pidtype pid;
    widtype wid;
    datetime start, finish;
    pnduration running(static_cast<ubigint64>(-1));
    ctl_messagep progress;
    bool wrapup = false;
    int exitcode = 0;
    ustring exitdesc, work;
    if (!status->get_res_workorder_status(cid, pid, wid, start, running, progress, wrapup, finish, exitcode,
                                          exitdesc, work) ||
        progress.isnull())
        return;
    most_recent_sessionprogress = progress;

    double bytes = 0, estimated = 0;
    ustring filename, server;
    datetime when;
    bool paused = false;
    xml_messagep element;
    if (!progress->get_res_sessionprogress(bytes, filename, estimated, server, when, paused, element)) return;
    store_progressinfo(wid, element);
}

void plugin_progress_accum::store_progressinfo(const widtype& wid, const xml_messagep& element) {
    if (element.isnull() || !(element->getcommand() == ustring("sessionprogress"))) return;
    const sessionprogress record(element, most_recent_utime, most_recent_filebytes_prog, most_recent_cur_file);
    if (!record.stats_loaded) {
        // A report that lacks a part says nothing of its session's counters:
        // the last good record of that session stays in the sum.
        if (Out != nullptr)
            Out->msg(output::SEV_DEBUG,
                     "plugin_progress_accum::store_progressinfo() Incomplete progress for wid '%s' ignored",
                     wid.image(true).tostr());
        return;
    }
    if (wid.isempty() || wid.image(true).isempty()) {
        debugmsg("plugin_progress_accum::store_progressinfo() No wid in message!");
        return;
    }
    auto at = subwid_data.find(wid);
    // A new sub-work-order replaces a zero record.
    const sessionprogress replaced = at != subwid_data.end() ? at->second.info : nothing();
    sessionprogress next = running_sum - replaced + record;
    if (!finite(next)) {
        // An infinite or NaN count would stay in the running sum for good.
        if (Out != nullptr)
            Out->msg(output::SEV_DEBUG,
                     "plugin_progress_accum::store_progressinfo() Progress for wid '%s' out of range, ignored",
                     wid.image(true).tostr());
        return;
    }
    settle(next, running_sum, record, scale);
    running_sum = next;
    if (at != subwid_data.end())
        at->second = subwid_info(is_progress, record);
    else
        subwid_data.emplace(wid, subwid_info(is_progress, record));
}

// ---- the sum ----------------------------------------------------------------------

xml_messagep plugin_progress_accum::progress_xml(double& processed) const {
    const size_t n = subwid_data.size();
    if (n == 0) return xml_messagep();
    if (Out != nullptr)
        Out->msg(output::SEV_DEBUG, "plugin_progress_accum::progress_xml() have %d subwids", static_cast<int>(n));
    // The sum begins from a cleared record, whose byte totals are 1.
    const sessionprogress total = sessionprogress() + running_sum;
    processed = total.stats_processed;
    return total.genxml(most_recent_utime, most_recent_filebytes_prog, most_recent_cur_file);
}

ctl_messagep plugin_progress_accum::progress_ctl() const {
    double progressbytes = 0;
    xml_messagep element = progress_xml(progressbytes);
    if (element.isnull()) return ctl_messagep();
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::sessionprogress)));
    if (most_recent_sessionprogress.isnull()) {
        debugmsg("plugin_progress_accum::progress_ctl() Haven't received any progress messages yet!");
        return m;
    }
    double bytes = 0, estimated = 0;
    ustring filename, server;
    datetime when;
    bool paused = false;
    xml_messagep last;
    if (!most_recent_sessionprogress->get_res_sessionprogress(bytes, filename, estimated, server, when, paused, last))
        return m;
    if (bytes > progressbytes) progressbytes = bytes;
    // The agent's pause request is ours to report, not the engine's.
    paused = DB != nullptr && DB->check_pause_request();
    m->set_res_sessionprogress(progressbytes, filename, estimated, server, when, paused, element, false);
    return m;
}

ctl_messagep plugin_progress_accum::workorder_status_progress_ctl(const ctl_messagep& workorder) const {
    if (workorder.isnull()) return ctl_messagep();
    const cidtype cid = workorder->getcid();
    const widtype wid = workorder->getwid();
    const pidtype pid = workorder->getpid();
    const ctl_messagep progress = progress_ctl();
    ctl_messagep m(new ctl_message(ctl_message::type(ctl_message::type::workorder_status)));
    m->set_arg_workorder_status(pid, wid);
    const datetime now;
    if (!m->set_res_workorder_status(cid, pid, wid, created_time, now - created_time, progress, false,
                                     datetime(static_cast<epoch_t>(0)), 0, ustring(), ustring()))
        debugmsg("plugin_progress_accum::workorder_status_progress() Unable to set_res_workorder_status()?!");
    return m;
}
