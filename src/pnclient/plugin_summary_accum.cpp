/*
 * Keeps the last wrap-up summary of each archiving-engine run and derives from that collection
 * both the job's view list and its one final wrap-up summary. Each pass snapshots the table's
 * keys, looks up each wrap-up and runs it through accum_status_wrapup_summary_info, which widens
 * the time bounds, keeps the most severe exit code and hands back the run's summary element.
 * retrieve_xmls then splits that element into named parts, and xml_attr_add merges their
 * attributes into per-element totals. add_summaries rebuilds SUMMARY, session and errorsummary
 * from those totals, while create_snapview turns each accepted run's session into a view entry.
 */
#include "pnclient/plugin_summary_accum.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/app/runstage.h"
#include "common/containers/sortassoc.h"
#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

// Indexed by sumelem value, so the order here must match the enum: images[se_dirstats] is
// "dirstats".
const char* const images[] = {"none", "SUMMARY", "session", "host", "build", "dirstats", "errorsummary", "end_of_enum"};
constexpr int num_images = sizeof images / sizeof images[0];
// Adding an enum value without a name here, or a name without a value, fails the build.
static_assert(num_images == plugin_summary_accum::se_end_of_enum + 1, "one image per element");

// Guards the one-time filling of sumelem_image_mapping in sumelem_value.
std::once_flag mapping_once;

// The exit code of a run that finished but reported errors.
constexpr int exit_ok_with_errors = 170;
// The exit code for a failed run, and for a job whose runs all succeeded but whose errorsummary
// counts errors or fatals.
constexpr int exit_failed = 157;

// A datetime built from pntick::illegal marks a time bound that no run has set yet; isunset tests
// for exactly that marker.
datetime unset_time() { return datetime(static_cast<ubigint64>(pntick::illegal), false); }
bool isunset(const datetime& t) { return t.tobtime() == static_cast<ubigint64>(pntick::illegal); }

// Writes nothing while no output object exists.
void debugmsg(const char* fmt, const ustring& a) {
    if (Out != nullptr) Out->msg(output::SEV_DEBUG, fmt, a.tostr());
}

void debugline(const char* text) {
    if (Out != nullptr) Out->msg(output::SEV_DEBUG, "%s", text);
}

// A plain decimal number ("12", "-3", "1.40"): its value and the number of
// its decimals. Anything else (words, hex, exponents, NaN) is a text.
bool decimal_number(const ustring& text, double& value, int& decimals) {
    // Scans the text by hand first so that strtod only ever sees an optional sign, digits and at
    // most one point.
    const char* s = text.tostr();
    const char* p = s;
    if (*p == '+' || *p == '-') ++p;
    int digits = 0;
    while (isdigit(static_cast<unsigned char>(*p))) ++p, ++digits;
    decimals = 0;
    if (*p == '.') {
        ++p;
        while (isdigit(static_cast<unsigned char>(*p))) ++p, ++decimals;
    }
    // Any trailing character rejects the text: "1e3" stops at 'e' and "0x1F" stops at 'x'.
    if (digits + decimals == 0 || *p != '\0') return false;
    // Example: "1.40" gives value 1.4 and decimals 2, which xml_attr_add uses to print sums with
    // two decimals.
    value = strtod(s, nullptr);
    return std::isfinite(value);
}

}  // namespace

// Stays null until the first sumelem_value call fills it.
tassoc<ustring, int>* plugin_summary_accum::sumelem_image_mapping = nullptr;
bool plugin_summary_accum::sumelem_image_mapping_initialized = false;

// ---- construction -----------------------------------------------------------------

plugin_summary_accum::plugin_summary_accum() : wrapups(32, true) {}

plugin_summary_accum::~plugin_summary_accum() = default;

// ---- names and codes --------------------------------------------------------------

ustring plugin_summary_accum::sumelem_image(int value) {
    // Anything outside 0 to 7 gets the fixed name "unassigned", so callers never receive an empty
    // name.
    if (value < 0 || value >= num_images) {
        debug::msg("plugin_summary_accum::sumelem_image() value %d out of range", value);
        return ustring("unassigned");
    }
    return ustring(images[value]);
}

plugin_summary_accum::sumelem plugin_summary_accum::sumelem_value(const ustring& name) {
    // Two threads asking first must not both fill the map.
    std::call_once(mapping_once, [] {
        // The mapping maps every name, including "none" and "end_of_enum", to its index.
        tassoc<ustring, int>* m = new tassoc<ustring, int>(32, true);
        for (int v = 0; v < num_images; ++v) m->enter(ustring(images[v]), v);
        sumelem_image_mapping = m;
        sumelem_image_mapping_initialized = true;
    });
    int v = se_none;
    // An unknown name leaves v untouched and returns se_none.
    if (!sumelem_image_mapping->lookup(name, v)) return se_none;
    return static_cast<sumelem>(v);
}

int plugin_summary_accum::exitcode_of(int wrapup_errorcode) {
    // Both success codes map to exit code 0.
    if (wrapup_errorcode == 10000 || wrapup_errorcode == 9850) return 0;
    // Example: 10003 becomes 153 and 10064 becomes 214.
    if (wrapup_errorcode >= 10001 && wrapup_errorcode <= 10064) return wrapup_errorcode - 9850;
    return exit_failed;
}

bool plugin_summary_accum::more_severe(int a, int b) {
    // Success ranks 0, finished-with-errors (170) ranks 1 and every other code ranks 2, so 157
    // beats 170 even though it is numerically smaller.
    auto rank = [](int c) { return c == 0 ? 0 : c == exit_ok_with_errors ? 1 : 2; };
    if (rank(a) != rank(b)) return rank(a) > rank(b);
    // Within rank 2 the larger code is worse; two equal ranks of 0 or 1 are never more severe.
    return rank(a) == 2 && a > b;
}

// ---- storing and looking up -------------------------------------------------------

void plugin_summary_accum::store_status_wrapup_summary(const ctl_messagep& wrapup) {
    if (wrapup.isnull()) return;
    // A second wrap-up for the same work-order id replaces the first, so each run counts once.
    wrapups.enter(wrapup->getwid(), wrapup);
}

xml_messagep plugin_summary_accum::get_summary(const widtype& wid, int& errorcode) const {
    ctl_messagep wrapup;
    if (!wrapups.lookup(wid, wrapup)) {
        debug::msg("plugin_summary_accum::get_summary() Can't find wrapup for wid '%s'", wid.image(true).tostr());
        return xml_messagep();
    }
    // Passing true as the view flag means the run's byte counts are never added; only its code and
    // summary element are used here.
    bool view = true;
    datetime start = unset_time(), finish = unset_time();
    ustring realm;
    int code = 0, newbytes = 0, numbytes = 0;
    xml_messagep summary;
    accum_status_wrapup_summary_info(wrapup, view, start, finish, realm, code, newbytes, numbytes, summary);
    // The caller's errorcode is overwritten only when the wrap-up reports an error; with a zero
    // error code it keeps the caller's value.
    if (wrapup->getint(ctl_message::attr::errorcode) != 0) errorcode = code;
    if (summary.isnull()) {
        debug::msg("plugin_summary_accum::get_summary() Can't find summary for wid '%s'", wid.image(true).tostr());
        return xml_messagep();
    }
    return summary;
}

// ---- taking in one wrap-up --------------------------------------------------------

void plugin_summary_accum::accum_status_wrapup_summary_info(const ctl_messagep& wrapup, bool& dont_accum_bytes,
                                                            datetime& start, datetime& finish, ustring& errorrealm,
                                                            int& errorcode, int& newbytes, int& numbytes,
                                                            xml_messagep& summary) const {
    if (wrapup.isnull()) return;
    datetime run_start = unset_time(), run_finish = unset_time();
    ustring run_realm;
    int run_exitcode = 0, run_errorcode = 0, run_newbytes = 0, run_numbytes = 0;
    wrapup->get_res_status_wrapup_summary(run_start, run_finish, run_realm, run_exitcode, run_errorcode, run_newbytes,
                                          run_numbytes, summary, nullptr, nullptr);
    // The flag is only ever raised: a caller that passed true, or an earlier run that set it,
    // keeps it set even if this summary lacks snapview_stat.
    if (!dont_accum_bytes) dont_accum_bytes = !summary.isnull() && summary->getbool(ustring("snapview_stat"), false);

    // A time the run did not report (or that did not parse) is no bound.
    if (!isunset(run_start) && (isunset(start) || run_start < start)) start = run_start;
    // Example: runs finishing at 10:05 and 10:02 leave finish at 10:05, whichever is taken in
    // first.
    if (!isunset(run_finish) && (isunset(finish) || run_finish > finish)) finish = run_finish;

    // The job's code is that of its worst run, whatever order they came in;
    // a success code with a realm names the realm while nothing failed.
    if (run_errorcode != 0) {
        // A run with error code 0 never touches errorcode or realm.
        const int code = exitcode_of(run_errorcode);
        // With codes 170 then 157, 157 replaces 170 and brings its realm along; a later 170 does
        // not undo that. An equal code fills the realm only while none is known yet.
        if (more_severe(code, errorcode) || (code == errorcode && errorrealm.isempty())) {
            errorcode = code;
            errorrealm = run_realm;
        }
    }

    // Counts from the wire are kept from wrapping around.
    auto add = [](int& total, int more) {
        // Summing in 64 bits and clamping keeps wire values from wrapping: 2147483000 plus 1000
        // gives 2147483647.
        const long long s = static_cast<long long>(total) + more;
        total = s > 2147483647LL ? 2147483647 : s < -2147483647LL - 1 ? -2147483647 - 1 : static_cast<int>(s);
    };
    if (!dont_accum_bytes) {
        add(newbytes, run_newbytes);
        add(numbytes, run_numbytes);
    }
}

// ---- elements of a summary --------------------------------------------------------

bool plugin_summary_accum::retrieve_xmls(const xml_messagep& summary, xml_messagep (&elems)[num_elems]) {
    // Every slot is cleared first, so a false return or a missing element leaves empty handles
    // rather than stale ones.
    for (xml_messagep& e : elems) e = xml_messagep();
    if (summary.isnull()) return false;
    strxmlpassoc table(32, true);
    xml_message::flatten_elements(summary, table, true);
    // Slot 0 (se_none) is never filled; only the six named elements are looked up.
    for (int v = se_backstats_summary; v <= se_errorsummary; ++v) {
        const ustring n = sumelem_image(v);
        // Removing each found element leaves the table holding only the names no slot asked for,
        // which are reported below.
        if (!table.remove(n, elems[v]))
            debugmsg("plugin_summary_accum::retrieve_xmls() Element %s not found", n);
    }
    for (const ustring& left : table.keys()) debugmsg("plugin_summary_accum::retrieve_xmls() Element %s unknown", left);
    return true;
}

void plugin_summary_accum::xml_attr_add(assoc& total, const xml_messagep& element, bool log_new_names) {
    if (element.isnull()) return;
    for (const ustring& n : element->keys()) {
        // Values are compared and summed in decoded form.
        const ustring value = xml_message::convert_xmlstring(element->getrawstring(n));
        ustring old;
        // The first value seen for a name is taken as it is, text or number.
        if (!total.lookup(n, old)) {
            if (log_new_names) debugmsg("xml_attr_add(): xml attribute %s not previously defined", n);
            total.enter(n, value);
            continue;
        }
        // Only numbers add up; a text keeps the first one seen.
        double a = 0, b = 0;
        int da = 0, db = 0;
        // When either side is not a plain decimal number the earlier value stays, so "abc"
        // followed by "5" keeps "abc".
        if (!decimal_number(old, a, da) || !decimal_number(value, b, db)) continue;
        const double sum = a + b;
        // The sum keeps the larger precision: "1.40" plus "2" gives "3.40". A sum that is not
        // finite leaves the old value in place.
        if (std::isfinite(sum)) total.enter(n, tostr(sum, da > db ? da : db));
    }
}

xml_messagep plugin_summary_accum::generate_elem(sumelem value, const assoc& total) {
    const ustring n = sumelem_image(value);
    // sumelem_image returns a non-empty name for every int, so this branch returns early only if
    // that function changes.
    if (n.isempty()) return xml_messagep();
    xml_messagep e(new xml_message(n));
    for (const ustring& k : total.keys()) e->enter(k, total.lookup(k));
    return e;
}

void plugin_summary_accum::replace_attribute_values(const xml_messagep& element, const ustring& search,
                                                    const ustring& replacement) {
    if (element.isnull()) return;
    for (const ustring& k : element->keys()) {
        if (xml_message::convert_xmlstring(element->getrawstring(k)) == search) element->enter(k, replacement);
    }
}

xml_messagep plugin_summary_accum::generate_session(const widtype& agent_wid, const ustring& sessionid_string,
                                                    const xml_messagep (&elems)[num_elems],
                                                    const assoc& dirstats_total) {
    // Built from the totals over every run, not from the chosen run's own dirstats element.
    const xml_messagep dirstats = generate_elem(se_dirstats, dirstats_total);
    if (elems[se_session].isnull()) return xml_messagep();
    // Works on a copy, so the stored wrap-up's session element is never changed by the edits
    // below.
    xml_messagep session = elems[se_session]->clone(false);
    // Read before the rename below, which may rewrite this very attribute to the agent's id.
    const widtype run_wid(session->getstring(ustring("workorderid")));
    session->enter(ustring("sessionid"), sessionid_string);
    // The run's id names the agent's work order from now on. Without an id
    // there is nothing to rename (an empty search would hit every empty
    // attribute).
    const ustring run_image = run_wid.image(true);
    if (!run_image.isempty()) replace_attribute_values(session, run_image, agent_wid.image(true));
    // Children are appended in the order host, build, dirstats; missing ones are skipped. Host and
    // build are shared with the store, not copied.
    for (const xml_messagep& child : {elems[se_host], elems[se_build], dirstats})
        if (!child.isnull()) session->children.push_back(child);
    return session;
}

xml_messagep plugin_summary_accum::generate_backstats_summary(const assoc& summary_total,
                                                              const xml_messagep& session,
                                                              const xml_messagep& errorsummary) {
    xml_messagep summary = generate_elem(se_backstats_summary, summary_total);
    // SUMMARY holds the session first, then errorsummary; add_summaries may append a third-party
    // element after them.
    for (const xml_messagep& child : {session, errorsummary})
        if (!child.isnull()) summary->children.push_back(child);
    return summary;
}

// ---- the final summary ------------------------------------------------------------

ctl_messagep plugin_summary_accum::add_summaries(const ctl_messagep& workorder, const widtype& snapview_wid,
                                                 const ustring& sessionid_string, bool also_add_own_total_counts,
                                                 int own_errorcode, const xml_messagep& thirdpartyp,
                                                 bool force_own_errorcode) {
    if (workorder.isnull()) return ctl_messagep();
    // The agent's id replaces the run ids inside the session element and names the final result.
    const widtype agent_wid = workorder->getwid();
    datetime start = unset_time(), finish = unset_time();
    ustring realm;
    int errorcode = 0, newbytes = 0, numbytes = 0;
    assoc summary_total, dirstats_total, errorsummary_total;
    xml_messagep session_elems[num_elems];

    // A wrap-up stored after this snapshot is not seen by this pass; a key whose lookup fails is
    // skipped.
    const ortle::vector<widtype> keys = wrapups.keys();
    if (Out != nullptr)
        Out->msg(output::SEV_DEBUG, "sum_wrapups() %d wrapups, %d wrapup keys, snapview_wid %s",
                 status_wrapup_summary_count(), static_cast<int>(keys.size()), snapview_wid.image(true).tostr());
    for (size_t i = 0; i < keys.size(); ++i) {
        ctl_messagep wrapup;
        if (!wrapups.lookup(keys[i], wrapup)) continue;
        // Starts true for the run named by snapview_wid; accum_status_wrapup_summary_info may also
        // raise it from snapview_stat.
        bool view = keys[i] == snapview_wid;
        xml_messagep summary;
        accum_status_wrapup_summary_info(wrapup, view, start, finish, realm, errorcode, newbytes, numbytes, summary);
        if (summary.isnull()) continue;
        xml_messagep elems[num_elems];
        if (!retrieve_xmls(summary, elems)) {
            debugline("plugin_summary_accum::add_summaries() Unable to retrieve xmls");
        } else {
            // The first run's attribute names are expected to be new, so only later runs log names
            // that were not seen before.
            const bool log_new = i != 0;
            // The view run only lists what the others saved: its counts
            // would count the backup twice.
            if (!view) {
                xml_attr_add(summary_total, elems[se_backstats_summary], log_new);
                xml_attr_add(dirstats_total, elems[se_dirstats], log_new);
            }
            xml_attr_add(errorsummary_total, elems[se_errorsummary], log_new);
        }
        // The view run's session names the final backup; without one the
        // first run that has a session stands for the job.
        if (view || session_elems[se_session].isnull())
            for (int e = 0; e < num_elems; ++e) session_elems[e] = elems[e];
    }
    // Made once every run is taken in, so that its dirstats are the job's,
    // not those of the runs that happened to come before the chosen one.
    const xml_messagep session = generate_session(agent_wid, sessionid_string, session_elems, dirstats_total);

    if (also_add_own_total_counts && Out != nullptr) {
        RunStage stage;
        // -1 stands for an okay exit; otherwise the stage's exit code is passed to the error
        // summary.
        const int own_exit = stage.isExitOkay() ? -1 : static_cast<int>(stage.getExitCode());
        xml_attr_add(errorsummary_total, Out->get_errorsummary_xml(own_exit), true);
    }
    const xml_messagep errorsummary = generate_elem(se_errorsummary, errorsummary_total);

    // A non-zero own code always wins. With no own code and no failing run, errorsummary counts
    // can still mark the job failed: errors="3" yields 157.
    if (own_errorcode != 0) {
        errorcode = own_errorcode;
    } else if (errorcode == 0) {
        const ustring errors("errors"), fatals("fatals");
        if ((errorsummary_total.defined(errors) && errorsummary_total.dlookup(errors) > 0) ||
            (errorsummary_total.defined(fatals) && errorsummary_total.dlookup(fatals) > 0))
            errorcode = exit_failed;
    }
    // Forcing applies the own code even when it is 0, which clears any code the runs gave.
    if (force_own_errorcode) errorcode = own_errorcode;

    const xml_messagep final_summary = generate_backstats_summary(summary_total, session, errorsummary);
    // Appended last, after the session and errorsummary children.
    if (!thirdpartyp.isnull()) final_summary->children.push_back(thirdpartyp);

    // With no run to take them from, the summary spans the moment it is made.
    const datetime now;
    // Without a run that reported times, both bounds become the same moment.
    if (isunset(start)) start = now;
    if (isunset(finish)) finish = now;

    ctl_messagep result(new ctl_message(ctl_message::type(ctl_message::type::status_wrapup_summary)));
    // Key, cid and pid come from the agent's work order, so the result answers that order and not
    // any run's.
    result->set_res_status_wrapup_summary(workorder->getkey(), workorder->getcid(), workorder->getpid(), agent_wid,
                                          start, finish, realm, errorcode, final_summary, nullptr, nullptr);
    return result;
}

// ---- the view ---------------------------------------------------------------------

void plugin_summary_accum::add_view_entry(snapview_xml& view, const xml_messagep& session, int plugin_kind) {
    const ustring acnt = session->getstring(ustring("path"));
    const int labelnum = session->getint(ustring("labelnum"));
    const ustring raw_volume = session->getstring(ustring("root"));
    debug::msg("plugin_summary_accum::create_snapview: Original fullname string for <view> message is \"%s\"",
               raw_volume.tostr());
    ustring fullname = raw_volume;
    // Only ndmp and qsrpncomm work orders are entified, and only roots that begin with '/'; every
    // other root goes into the view as read.
    if ((plugin_kind == pidtype::ndmp || plugin_kind == pidtype::qsrpncomm) && raw_volume.first() == '/') {
        fullname = ndmp_entify_volume(raw_volume);
        debug::msg("plugin_summary_accum::create_snapview: Entified fullname string for <view> message is \"%s\"",
                   fullname.tostr());
    }
    view.add_entry(true, acnt, labelnum, ustring(), fullname, false, ustring());
}

snapview_xml plugin_summary_accum::create_snapview(const ctl_messagep& workorder, exit_code_filters exit_code_filter,
                                                   bool sort_targets) const {
    // Verification failure is reported, but a release build still returns the bare view just
    // below.
    debug::verify(!workorder.isnull(), "!original_workorder.isnull()", __FILE__, __LINE__);
    snapview_xml view(ustring(), -1, ustring(), ustring(), false);
    if (workorder.isnull()) return view;
    const int plugin_kind = workorder->getpid().kind();

    const ortle::vector<widtype> keys = wrapups.keys();
    if (Out != nullptr)
        Out->msg(output::SEV_DEBUG, "plugin_summary_accum::create_snapview() %d wrapups, %d wrapup keys",
                 status_wrapup_summary_count(), static_cast<int>(keys.size()));
    // Collects sessions keyed by root so that they can be added in root order after the loop.
    sortassoc<xml_messagep> sorted(true);
    for (const widtype& key : keys) {
        ctl_messagep wrapup;
        if (!wrapups.lookup(key, wrapup)) continue;
        // True here so the run's byte counts are never added; the time bounds and counts are
        // thrown away and only code and summary decide placement.
        bool view_flag = true;
        datetime start = unset_time(), finish = unset_time();
        ustring realm;
        int code = 0, newbytes = 0, numbytes = 0;
        xml_messagep summary;
        accum_status_wrapup_summary_info(wrapup, view_flag, start, finish, realm, code, newbytes, numbytes, summary);
        if (summary.isnull()) continue;

        bool placed = false;
        switch (exit_code_filter) {
            // code is the run's exit code from exitcode_of, or 0 when its wrap-up reported no
            // error.
            case ecf_only_exit_ok: placed = code == 0; break;
            case ecf_ok_or_ok_with_errors: placed = code == 0 || code == exit_ok_with_errors; break;
            case ecf_allow_all_exit_codes: placed = true; break;
        }
        if (!placed) {
            if (Out != nullptr)
                Out->msg(output::SEV_DEBUG,
                         "plugin_summary_accum::create_snapview() Not placing wid '%s' in snapview, errorcode %d "
                         "(0x%x)",
                         key.image(true).tostr(), code, static_cast<unsigned>(code));
            continue;
        }
        xml_messagep elems[num_elems];
        // On failure every slot stays empty, so the session check below skips the run.
        if (!retrieve_xmls(summary, elems))
            debugline("plugin_summary_accum::create_snapview() Unable to retrieve xmls");
        const xml_messagep& session = elems[se_session];
        if (session.isnull()) continue;
        if (sort_targets)
            sorted.enter(session->getstring(ustring("root")), session, false);
        else
            add_view_entry(view, session, plugin_kind);
    }
    // Entries are added only after every run is collected, in the order the sorted table gives
    // back.
    if (sort_targets) {
        ortle::vector<xml_messagep> sessions;
        sorted.getvalues(sessions, true);
        for (const xml_messagep& s : sessions) add_view_entry(view, s, plugin_kind);
    }
    return view;
}
