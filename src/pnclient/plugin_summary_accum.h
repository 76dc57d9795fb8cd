// Summary accumulator: every archiving-engine run of a job ends with a
// "status_wrapup_summary" (start and finish, error realm and code, byte
// counts and a summary element). The accumulator keeps the last one per
// sub-work-order id and turns the collection into the job's two results:
//   - create_snapview: the view list of what the backup holds, from the runs
//     whose exit code passes a filter (the final "makeview" run is given it);
//   - add_summaries: the one final wrap-up summary for the agent's work
//     order: totals of the runs' SUMMARY, dirstats and errorsummary
//     attributes, one session element, the earliest start, the latest
//     finish and the most severe exit code with its realm.
//
// Elements of a run's summary are found by name anywhere in its tree:
// "SUMMARY", "session", "host", "build", "dirstats", "errorsummary".
//
// Threads: shared by the supervisor's thread (storing wrap-ups, single
// summaries, the final summary) and the job thread (the view). The table
// locks each operation; a pass takes the key list once at its start, so a
// wrap-up stored during a pass may or may not be seen by it. Stored
// messages are never changed: the final session element is a copy, and the
// host and build elements it holds are shared read-only with the store.
#pragma once

#include "common/containers/assoc.h"
#include "common/containers/tassoc.h"
#include "common/strings/ustring.h"
#include "common/time/datetime.h"
#include "common/xml/ctlids.h"
#include "common/xml/xml_message.h"
#include "pnclient/ctl_message.h"
#include "pnclient/snapview_xml.h"

class plugin_summary_accum {
public:
    // ---- types ----
    enum sumelem {
        se_none = 0,
        se_backstats_summary = 1,  // "SUMMARY": attributes totalled
        se_session = 2,            // "session": the final session, view entries
        se_host = 3,               // "host": copied under the final session
        se_build = 4,              // "build": copied under the final session
        se_dirstats = 5,           // "dirstats": attributes totalled
        se_errorsummary = 6,       // "errorsummary": attributes totalled
        se_end_of_enum = 7,
    };

    // Which runs the view takes, by exit code.
    enum exit_code_filters {
        ecf_only_exit_ok = 0,          // 0
        ecf_ok_or_ok_with_errors = 1,  // 0 or 170
        ecf_allow_all_exit_codes = 2,
    };

    // ---- construction ----
    plugin_summary_accum();
    ~plugin_summary_accum();
    plugin_summary_accum(const plugin_summary_accum&) = delete;
    plugin_summary_accum& operator=(const plugin_summary_accum&) = delete;

    // ---- storing and looking up ----
    // Enters the wrap-up under its work-order id, replacing what the id
    // held; an empty handle is ignored.
    void store_status_wrapup_summary(const ctl_messagep& wrapup);
    int status_wrapup_summary_count() const { return static_cast<int>(wrapups.size()); }
    // The summary element of one run; empty (with a trace line) without a
    // wrap-up or a summary. errorcode becomes the run's exit code when its
    // wrap-up carries a non-zero error code, and keeps its value otherwise.
    xml_messagep get_summary(const widtype& wid, int& errorcode) const;

    // ---- results ----
    // The final "status_wrapup_summary" for the agent's work order. The run
    // of snapview_wid (or one whose summary says snapview_stat) adds nothing
    // to the SUMMARY and dirstats totals and gives the session element,
    // which names the agent's work order and carries sessionid_string. With
    // also_add_own_total_counts the plug-in's own message counts join the
    // errorsummary. A non-zero own_errorcode replaces the runs' code;
    // force_own_errorcode makes it the code whatever it is. thirdpartyp,
    // when given, is appended to SUMMARY. Empty for an empty work order.
    ctl_messagep add_summaries(const ctl_messagep& workorder, const widtype& snapview_wid,
                               const ustring& sessionid_string, bool also_add_own_total_counts, int own_errorcode,
                               const xml_messagep& thirdpartyp, bool force_own_errorcode);
    // The view of the runs that pass the filter: a "file" entry per run's
    // session (account "path", "labelnum", full name "root", entified for
    // ndmp work orders). sort_targets orders the entries by root.
    // REQUIRES: a work order (an empty one fails a verification and gives
    // a bare view).
    snapview_xml create_snapview(const ctl_messagep& workorder, exit_code_filters exit_code_filter,
                                 bool sort_targets) const;

    // ---- names ----
    // The element name; "unassigned" (with a trace line) out of range.
    static ustring sumelem_image(int value);
    // The value of an element name; se_none when unknown.
    static sumelem sumelem_value(const ustring& name);

    // ---- codes ----
    // A wrap-up's error code as an exit code: 10000 and 9850 are 0, 10001
    // to 10064 are 151 to 214, anything else 157.
    static int exitcode_of(int wrapup_errorcode);
    // Whether exit code a is a worse outcome than b: any failure is worse
    // than 0, any other failure worse than 170 (finished with errors), and
    // of two failures the larger code.
    static bool more_severe(int a, int b);

    // ---- members ----
    // Last wrap-up per sub-work-order id; locks each operation.
    tassoc<widtype, ctl_messagep> wrapups;

    // Name -> value, made and filled on the first sumelem_value().
    static tassoc<ustring, int>* sumelem_image_mapping;
    static bool sumelem_image_mapping_initialized;

private:
    static constexpr int num_elems = se_end_of_enum;

    // Takes in one wrap-up: its summary element into summary; the view flag
    // set from the summary's snapview_stat (once set it stays); the earliest
    // start and latest finish; the most severe exit code with its realm;
    // unless the flag is set, its byte counts added.
    void accum_status_wrapup_summary_info(const ctl_messagep& wrapup, bool& dont_accum_bytes, datetime& start,
                                          datetime& finish, ustring& errorrealm, int& errorcode, int& newbytes,
                                          int& numbytes, xml_messagep& summary) const;
    // Each element of the summary's tree by its sumelem value (0 stays
    // empty); false for an empty summary.
    static bool retrieve_xmls(const xml_messagep& summary, xml_messagep (&elems)[num_elems]);
    // Adds the element's attributes to the total: numbers are summed with
    // the larger number of decimals, other texts keep the first one seen.
    static void xml_attr_add(assoc& total, const xml_messagep& element, bool log_new_names);
    // An element named by value with one attribute per entry of the total;
    // empty for a value without a name.
    static xml_messagep generate_elem(sumelem value, const assoc& total);
    // Sets every attribute whose decoded value equals search (any case) to
    // replacement.
    static void replace_attribute_values(const xml_messagep& element, const ustring& search,
                                         const ustring& replacement);
    // A copy of the run's session element naming the agent's work order,
    // with sessionid and the run's host, build and the dirstats total;
    // empty when the run has no session.
    static xml_messagep generate_session(const widtype& agent_wid, const ustring& sessionid_string,
                                         const xml_messagep (&elems)[num_elems], const assoc& dirstats_total);
    static xml_messagep generate_backstats_summary(const assoc& summary_total, const xml_messagep& session,
                                                   const xml_messagep& errorsummary);
    // Appends the view entry of one session element.
    static void add_view_entry(snapview_xml& view, const xml_messagep& session, int plugin_kind);
};
