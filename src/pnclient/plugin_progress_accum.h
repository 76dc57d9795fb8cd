// Progress accumulator: one job runs many archiving-engine sessions, each
// under its own sub-work-order id, and each reports its progress in
// "workorder_status" messages; the agent expects progress for the one work
// order it sent. The accumulator keeps the last progress record of every
// sub-work-order and builds, on each report, one "workorder_status" for the
// agent's work order carrying the sum over all of them.
//
// The sum is kept running: a new record replaces the old one of its
// sub-work-order by subtracting that one and adding itself, so a report
// costs the same with 10 000 sub-work-orders as with 10. A sub-work-order
// that stopped reporting keeps contributing its last record.
//
// Three values of the last complete report (its time, byte value and file
// name) go out with every sum, from whichever sub-work-order it came.
//
// Threads: used by the supervisor's thread alone; nothing here has a lock.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/time/datetime.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"
#include "pnclient/ctl_message.h"
#include "pnclient/sessionprogress.h"

class plugin_progress_accum {
public:
    // ---- types ----
    // State of a sub-work-order. Stored entries carry is_progress; the other
    // values name states this table does not record.
    enum objstate { is_none = 0, is_progress = 1, is_wrapup = 2, is_error = 3 };

    class subwid_info {
    public:
        subwid_info() : istate(is_none) {}
        subwid_info(objstate s, const sessionprogress& p) : istate(s), info(p) {}

        objstate istate;
        sessionprogress info;

        PN_POOLED_ALLOC(subwid_info)
    };

    // Table keys: the order of a hash table of ids plays no part here, so
    // the ids are hashed over all their bytes (the product's string hash
    // looks at a few bytes only, and sub-work-order ids differ little),
    // letter case ignored as the ids compare.
    struct subwid_hash {
        size_t operator()(const widtype& wid) const;
    };

    // ---- construction ----
    // Empty; created_time is now.
    plugin_progress_accum();
    ~plugin_progress_accum();
    plugin_progress_accum(const plugin_progress_accum&) = delete;
    plugin_progress_accum& operator=(const plugin_progress_accum&) = delete;

    // ---- storing ----
    // Takes the progress child of one "workorder_status" answer. Messages of
    // other kinds, statuses without a progress child and unreadable
    // progress messages are ignored; a readable progress child becomes the
    // last message even when its record is then refused.
    void store_progressinfo(const ctl_messagep& status);
    // Stores one "sessionprogress" element (any case) under the id,
    // replacing the id's earlier record. An element that lacks one of its
    // three parts, or whose counts are no finite numbers or would take the
    // sum out of range, is logged and ignored (the earlier record stays); an
    // empty id is logged and nothing is stored, though a complete element
    // still sets the last time, bytes and file name.
    void store_progressinfo(const widtype& wid, const xml_messagep& element);

    // ---- the sum ----
    // The summed progress as a "sessionprogress" element, with the last
    // report's time, bytes and file name; processed receives the sum's
    // processed bytes. Empty (processed untouched) while nothing is stored.
    xml_messagep progress_xml(double& processed) const;
    // The summed progress as a "sessionprogress" control message whose
    // bytes are the larger of the summed processed bytes and the last
    // engine's bytes. Empty while nothing is stored.
    ctl_messagep progress_ctl() const;
    // The "workorder_status" answer for the agent's work order: its ids,
    // the start time of this accumulator, the running time and the summed
    // progress as its child (no child while nothing is stored). Empty for
    // an empty work order.
    ctl_messagep workorder_status_progress_ctl(const ctl_messagep& workorder) const;

    double get_most_recent_filebytes() const { return most_recent_filebytes_prog; }
    // The number of sub-work-orders stored.
    size_t subwid_count() const { return subwid_data.size(); }

    // ---- members ----
    const datetime created_time;
    // Last record per sub-work-order.
    std::unordered_map<widtype, subwid_info, subwid_hash> subwid_data;
    // The progress child of the last "workorder_status" received.
    ctl_messagep most_recent_sessionprogress;
    int most_recent_utime;
    double most_recent_filebytes_prog;
    ustring most_recent_cur_file;

    // The number of counters a sum carries.
    static constexpr int summed_members = 18;

private:
    // The sum of every stored record (from 0: the cleared record's byte
    // totals are added when the sum is written).
    sessionprogress running_sum;
    // Per summed counter, the largest magnitude it has held: the measure
    // of the rounding dust a replacement can leave.
    double scale[summed_members];
};
