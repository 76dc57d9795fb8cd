// Summary accumulator: exit codes of runs and of the job, totals of the
// summary attributes, the session of the final summary, the view list and
// its order, the final wrap-up against a golden file, and a store that runs
// while another thread reads.
// ctest-label: threads
#include "pnclient/plugin_summary_accum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/outcapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;
using A = ctl_message::attr;
using acc_t = plugin_summary_accum;

// One engine run to be wrapped up. The defaults give a successful run (code 0, no warnings, errors
// or fatals) of one file under /data in realm pntar, so each test sets only the fields it checks.
struct run {
    std::string wid;
    int errorcode = 0;
    std::string realm = "pntar";
    std::string summary_attrs = "files=\"1\"";
    std::string root = "/data";
    std::string errorsummary = "warnings=\"0\" errors=\"0\" fatals=\"0\"";
    std::string start = "2024-03-01 10:00:00";
    std::string finish = "2024-03-01 11:00:00";
    // False leaves the SUMMARY element out, so the wrap-up carries only its attributes;
    // get_summary then gives null but still reports the run's exit code.
    bool with_summary = true;
    std::string extra_summary;  // more attributes on SUMMARY
};

// An engine's wrap-up: its SUMMARY holds the session (with host, build and
// dirstats) and the errorsummary, as the engine writes it.
ctl_messagep wrapup(const run& r) {
    std::string text = "<status_wrapup_summary wid=\"" + r.wid + "\" pid=\"tar\" pidnum=\"1001\" startUTC=\"" +
                       r.start + "\" finishUTC=\"" + r.finish + "\" errorcode=\"" + std::to_string(r.errorcode) +
                       "\" errorrealm=\"" + r.realm + "\" numbytes=\"100\" newbytes=\"50\">";
    // The session's workorderid and note both carry the run's wid, so a test can see whether the
    // final summary rewrote them to the agent's wid.
    if (r.with_summary)
        text += "<SUMMARY " + r.summary_attrs + r.extra_summary + "><session workorderid=\"" + r.wid +
                "\" path=\"acct1\" labelnum=\"4\" root=\"" + r.root + "\" note=\"" + r.wid +
                "\"><host name=\"db1\"/><build version=\"9.1\"/><dirstats dirs=\"2\" entries=\"7\"/></session>" +
                "<errorsummary " + r.errorsummary + "/></SUMMARY>";
    text += "</status_wrapup_summary>";
    // Parsed from text as an engine would send it; EXPECT rather than ASSERT because the helper
    // returns a value.
    ctl_messagep m(new ctl_message(ustring(text.c_str())));
    EXPECT_TRUE(m->valid()) << text;
    return m;
}

// The kind picks the pid kind, which decides how view entries are named; the key is read back
// unchanged from the final wrap-up.
ctl_messagep agent_workorder(int kind = pidtype::oracle_rman) {
    ctl_messagep m(new ctl_message(T(T::snapup)));
    m->entercidpidwid(cidtype(ustring("C7")), pidtype(pidtype::os_linux, static_cast<pidtype::pid_kind>(kind)),
                      widtype(ustring("AW1")));
    m->setkey(ustring("1002-AW1-C7"));
    return m;
}

// The final wrap-up with the usual arguments.
ctl_messagep final_summary(acc_t& acc, const char* view_wid = "none", int own = 0, bool force = false) {
    // The view wid "none" matches no stored run, so by default no run is taken as the view run;
    // the session id S-42 shows up as sessionid in the final session, and the fourth argument true
    // adds the plug-in's own counts.
    return acc.add_summaries(agent_workorder(), widtype(ustring(view_wid)), ustring("S-42"), false, own,
                             xml_messagep(), force);
}

// Returns null when there is no child, so the attr and child helpers below report "<no element>"
// instead of failing on a null pointer.
xml_messagep summary_of(const ctl_messagep& m) {
    EXPECT_EQ(m->mess->children.size(), 1u);
    return m->mess->children.empty() ? xml_messagep() : m->mess->children[0];
}

// Reads the unescaped value, so an attribute written as x&amp;y reads back as x&y.
std::string attr(const xml_messagep& x, const char* name) {
    if (x.isnull()) return "<no element>";
    if (!x->defined(ustring(name))) return "<absent>";
    return str(x->getstring(ustring(name)));
}

xml_messagep child(const xml_messagep& x, const char* name) {
    return x.isnull() ? xml_messagep() : x->getchild(ustring(name));
}

// The full names of the view's entries in order.
std::vector<std::string> entries(const snapview_xml& v) {
    // Entry order is the view's own, sorted or not as create_snapview was asked.
    std::vector<std::string> names;
    for (int i = 0; i < v.entry_count(); ++i) names.push_back(str(v.get_entry(i)->getstring(ustring("fullname"))));
    return names;
}

}  // namespace

// ---- codes ------------------------------------------------------------------------------

TEST(SummaryAccumCodes, WrapupCodesMapToExitCodes) {
    // The engine's code, the exit code it must map to, and whether the run is kept in the view
    // under the only-ok filter and under the ok-or-with-errors filter.
    struct row {
        int errorcode;
        int exitcode;
        bool only_ok;
        bool ok_or_with_errors;
    };
    // Codes 10000 and 9850 map to 0 and 10020 to 170; other codes in the table map to code minus
    // 9850, e.g. 10013 to 163 and 10064 to 214, while 10065, 12345 and -3 all map to 157.
    const std::vector<row> rows = {
        {10020, 170, false, true}, {10000, 0, true, true},    {9850, 0, true, true},
        {10013, 163, false, false}, {10064, 214, false, false}, {12345, 157, false, false},
        {10065, 157, false, false}, {-3, 157, false, false},
    };
    for (const row& r : rows) {
        acc_t acc;
        run one;
        one.wid = "W#1";
        one.errorcode = r.errorcode;
        acc.store_status_wrapup_summary(wrapup(one));
        // Preset to a value no mapping gives, so the test sees whether get_summary wrote the code.
        int code = -7;
        EXPECT_FALSE(acc.get_summary(widtype(ustring("W#1")), code).isnull());
        EXPECT_EQ(code, r.exitcode) << r.errorcode;
        EXPECT_EQ(acc.create_snapview(agent_workorder(), acc_t::ecf_only_exit_ok, false).entry_count(),
                  r.only_ok ? 1 : 0)
            << r.errorcode;
        EXPECT_EQ(acc.create_snapview(agent_workorder(), acc_t::ecf_ok_or_ok_with_errors, false).entry_count(),
                  r.ok_or_with_errors ? 1 : 0)
            << r.errorcode;
        // With every exit code allowed, each run is in the view whatever its code.
        EXPECT_EQ(acc.create_snapview(agent_workorder(), acc_t::ecf_allow_all_exit_codes, false).entry_count(), 1);
        // The final wrap-up carries the exit code as the agent reads it.
        ctl_messagep f = final_summary(acc);
        // The agent reads codes in the engine's range: 163 goes back out as 163 + 9850 = 10013,
        // while 0 stays 0.
        EXPECT_EQ(f->getint(A::errorcode), r.exitcode == 0 ? 0 : r.exitcode + 9850) << r.errorcode;
    }
}

TEST(SummaryAccumCodes, GetSummaryKeepsTheCallersCodeForASuccessfulRun) {
    acc_t acc;
    run ok;
    ok.wid = "W#1";
    acc.store_status_wrapup_summary(wrapup(ok));
    int code = -7;
    xml_messagep s = acc.get_summary(widtype(ustring("W#1")), code);
    ASSERT_FALSE(s.isnull());
    EXPECT_EQ(str(s->getcommand()), "SUMMARY");
    // A successful run leaves the caller's -7 untouched rather than writing 0.
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(acc.get_summary(widtype(ustring("W#2")), code).isnull());

    run bare;
    bare.wid = "W#3";
    bare.with_summary = false;
    bare.errorcode = 10013;
    acc.store_status_wrapup_summary(wrapup(bare));
    EXPECT_TRUE(acc.get_summary(widtype(ustring("W#3")), code).isnull());
    // With no SUMMARY the summary is null, yet the code 10013 is still mapped to 163.
    EXPECT_EQ(code, 163);
}

// The job's code is its worst run's, with that run's realm, in either order
// of runs.
TEST(SummaryAccumCodes, MostSevereRunWinsWhateverTheOrder) {
    struct row {
        const char* name;
        int first, second;
        int exitcode;
        const char* realm;
    };
    // The first code goes to the run of realm "first", the second to "second"; the expected realm
    // names the run whose code wins.
    const std::vector<row> rows = {
        {"failure and success", 10013, 10000, 163, "first"},
        {"failure and finished with errors", 10013, 10020, 163, "first"},
        {"finished with errors and success", 10020, 10000, 170, "first"},
        {"two failures: the larger", 10007, 10013, 163, "second"},
        {"unknown code is a failure", 12345, 10020, 157, "first"},
        {"no code and a failure", 0, 10013, 163, "second"},
    };
    for (const row& r : rows) {
        for (bool swapped : {false, true}) {
            acc_t acc;
            run a, b;
            a.wid = "W#1";
            b.wid = "W#2";
            a.errorcode = r.first;
            a.realm = "first";
            b.errorcode = r.second;
            b.realm = "second";
            // Swapping only the wids changes which run has the lower wid while the store order
            // stays, so the winner must not depend on either order.
            if (swapped) std::swap(a.wid, b.wid);
            acc.store_status_wrapup_summary(wrapup(a));
            acc.store_status_wrapup_summary(wrapup(b));
            ctl_messagep f = final_summary(acc);
            EXPECT_EQ(f->getint(A::errorcode), r.exitcode + 9850) << r.name << " swapped " << swapped;
            EXPECT_EQ(str(f->getstring(A::errorrealm)), r.realm) << r.name << " swapped " << swapped;
        }
    }
    // more_severe(a, b) is true only when a is worse: any code beats 0, the failure 151 beats
    // finished-with-errors 170, and equal codes are not more severe.
    EXPECT_TRUE(acc_t::more_severe(170, 0));
    EXPECT_TRUE(acc_t::more_severe(151, 170));
    EXPECT_FALSE(acc_t::more_severe(170, 151));
    EXPECT_FALSE(acc_t::more_severe(163, 163));
}

TEST(SummaryAccumCodes, OwnCodeErrorsAndForcedCode) {
    struct row {
        const char* name;
        int run_errorcode;
        const char* errorsummary;
        int own;
        bool force;
        int exitcode;
        const char* realm;
    };
    // With code 0, one fatal or two errors alone still make the job fail with 157.
    const char* fatal = "errors=\"0\" fatals=\"1\"";
    const char* errors = "errors=\"2\" fatals=\"0\"";
    // An empty realm means the attribute is present but empty; after a forced 0 it is absent. An
    // own code replaces the runs' code, even a failure, yet the run's realm stays.
    const std::vector<row> rows = {
        {"fatals with code 0", 0, fatal, 0, false, 157, ""},
        {"errors with code 0", 0, errors, 0, false, 157, ""},
        {"errors beside a failure keep it", 10013, errors, 0, false, 163, "pntar"},
        {"own code replaces", 0, fatal, 160, false, 160, ""},
        {"own code replaces a failure", 10013, errors, 172, false, 172, "pntar"},
        {"forced 0 despite errors", 10013, errors, 0, true, 0, "<absent>"},
        {"forced own code", 10020, errors, 182, true, 182, "pntar"},
        // A success code still names its realm.
        {"success realm with own code", 10000, "errors=\"0\"", 163, false, 163, "ok-realm"},
    };
    for (const row& r : rows) {
        acc_t acc;
        run one;
        one.wid = "W#1";
        one.errorcode = r.run_errorcode;
        one.errorsummary = r.errorsummary;
        // Only the success row gets its own realm, to show that a run with code 10000 still
        // supplies the realm when an own code is set.
        if (r.run_errorcode == 10000) one.realm = "ok-realm";
        acc.store_status_wrapup_summary(wrapup(one));
        ctl_messagep f = final_summary(acc, "none", r.own, r.force);
        // Same mapping as the agent reads it: 157 becomes 10007, 0 stays 0.
        const int expected = r.exitcode == 0 ? 0 : r.exitcode + 9850;
        EXPECT_EQ(f->getint(A::errorcode), expected) << r.name;
        EXPECT_EQ(attr(f->mess, "errorrealm"), r.realm) << r.name;
    }
}

// ---- the final summary --------------------------------------------------------------------

TEST(SummaryAccumFinal, TotalsSumNumbersWithTheirDecimalsAndKeepTexts) {
    // Captures whatever the accumulator logs; no line of it is checked here.
    outcapture out;
    acc_t acc;
    run a, b;
    a.wid = "W#1";
    b.wid = "W#2";
    // Numbers add keeping the decimals they were written with: bytes 2.50 + 1 gives 3.50 and ratio
    // 1.4 + 1.4 gives 2.8, while texts such as kind keep one run's value and only appears in run b
    // alone.
    a.summary_attrs = "files=\"10\" ratio=\"1.4\" kind=\"full\" bytes=\"2.50\"";
    b.summary_attrs = "files=\"5\" ratio=\"1.4\" kind=\"incr\" bytes=\"1\" only=\"x&amp;y\"";
    acc.store_status_wrapup_summary(wrapup(a));
    acc.store_status_wrapup_summary(wrapup(b));
    xml_messagep s = summary_of(final_summary(acc));
    EXPECT_EQ(attr(s, "files"), "15");
    EXPECT_EQ(attr(s, "ratio"), "2.8");
    EXPECT_EQ(attr(s, "bytes"), "3.50");
    // Which text comes first depends on the table's order: one of the two.
    const std::string kind = attr(s, "kind");
    EXPECT_TRUE(kind == "full" || kind == "incr") << kind;
    EXPECT_EQ(attr(s, "only"), "x&y");
    EXPECT_EQ(attr(child(s, "errorsummary"), "warnings"), "0");
    // dirstats inside the session: the totals of every run.
    EXPECT_EQ(attr(child(child(s, "session"), "dirstats"), "dirs"), "4");
}

// The view run W#9 supplies the session but its summary attributes are left out: files is 10 + 5 =
// 15, not 1015, while warnings sum over all three runs, 1 + 2 + 4 = 7.
TEST(SummaryAccumFinal, ViewRunGivesTheSessionAndAddsOnlyItsErrors) {
    acc_t acc;
    run a, b, view;
    a.wid = "W#1";
    b.wid = "W#2";
    view.wid = "W#9";
    a.summary_attrs = "files=\"10\"";
    b.summary_attrs = "files=\"5\"";
    view.summary_attrs = "files=\"1000\"";
    a.errorsummary = "warnings=\"1\"";
    b.errorsummary = "warnings=\"2\"";
    view.errorsummary = "warnings=\"4\"";
    view.root = "/view";
    for (const run& r : {a, b, view}) acc.store_status_wrapup_summary(wrapup(r));
    xml_messagep s = summary_of(final_summary(acc, "W#9"));
    EXPECT_EQ(attr(s, "files"), "15");
    EXPECT_EQ(attr(child(s, "errorsummary"), "warnings"), "7");
    xml_messagep session = child(s, "session");
    EXPECT_EQ(attr(session, "root"), "/view");
    EXPECT_EQ(attr(session, "workorderid"), "AW1");
    EXPECT_EQ(attr(session, "note"), "AW1");
    EXPECT_EQ(attr(session, "sessionid"), "S-42");
    EXPECT_EQ(attr(child(session, "host"), "name"), "db1");
    EXPECT_EQ(attr(child(session, "build"), "version"), "9.1");
    // Each run's dirstats has entries 7, and the result 14 counts only the two runs that are not
    // the view run.
    EXPECT_EQ(attr(child(session, "dirstats"), "entries"), "14");

    // A summary that says it is the view counts as the view run.
    acc_t marked;
    view.wid = "W#3";
    view.extra_summary = " snapview_stat=\"true\"";
    for (const run& r : {a, b, view}) marked.store_status_wrapup_summary(wrapup(r));
    s = summary_of(final_summary(marked));
    EXPECT_EQ(attr(s, "files"), "15");
    EXPECT_EQ(attr(child(s, "session"), "root"), "/view");

    // The stored session is left as it was.
    int code = 0;
    // The final summary rewrote a copy: the stored session keeps its own workorderid and gains no
    // sessionid.
    xml_messagep stored = child(marked.get_summary(widtype(ustring("W#3")), code), "session");
    EXPECT_EQ(attr(stored, "workorderid"), "W#3");
    EXPECT_EQ(attr(stored, "sessionid"), "<absent>");
}

TEST(SummaryAccumFinal, NoWrapupsGiveABareSummaryWithValidTimes) {
    acc_t acc;
    // Without a work order there is nothing to address the wrap-up to, so the result is null.
    EXPECT_TRUE(acc.add_summaries(ctl_messagep(), widtype(), ustring(), false, 0, xml_messagep(), false).isnull());
    ctl_messagep f = final_summary(acc);
    ASSERT_FALSE(f.isnull());
    EXPECT_EQ(f->gettype(), T(T::status_wrapup_summary));
    EXPECT_EQ(str(f->getwid().image(true)), "AW1");
    EXPECT_EQ(str(f->getkey()), "1002-AW1-C7");
    EXPECT_EQ(f->getint(A::errorcode), 0);
    // Both times must be real "YYYY-MM-DD HH:MM:SS" stamps of 19 characters, even though no run
    // supplied one.
    for (A a : {A::startUTC, A::finishUTC}) {
        const std::string t = str(f->getstring(a));
        EXPECT_NE(t, "IllegalValue");
        EXPECT_NE(t, "NullValue");
        EXPECT_EQ(t.size(), 19u) << t;
    }
    xml_messagep s = summary_of(f);
    EXPECT_EQ(str(s->getcommand()), "SUMMARY");
    // With no runs the SUMMARY has no attributes and holds only an empty errorsummary.
    EXPECT_TRUE(s->keys().empty());
    ASSERT_EQ(s->children.size(), 1u);
    EXPECT_EQ(str(s->children[0]->getcommand()), "errorsummary");
    EXPECT_TRUE(s->children[0]->keys().empty());

    // The plug-in's own counts, and a third-party element after them.
    xml_messagep third(new xml_message(ustring("thirdparty")));
    outcapture out;
    // With the plug-in's own counts asked for, the errorsummary gains an errors count of 0, and
    // the third-party element follows it.
    s = summary_of(acc.add_summaries(agent_workorder(), widtype(), ustring(), true, 0, third, false));
    ASSERT_EQ(s->children.size(), 2u);
    EXPECT_EQ(attr(s->children[0], "errors"), "0");
    EXPECT_EQ(str(s->children[1]->getcommand()), "thirdparty");
}

TEST(SummaryAccumFinal, TimesSpanTheRuns) {
    acc_t acc;
    run a, b, c;
    a.wid = "W#1";
    b.wid = "W#2";
    c.wid = "W#3";
    a.start = "2024-03-01 09:00:00";
    a.finish = "2024-03-01 09:30:00";
    b.start = "2024-03-01 10:00:00";
    b.finish = "2024-03-01 12:00:00";
    // A start that does not parse and an empty finish must leave the other runs' bounds alone: the
    // earliest start and the latest finish remain.
    c.start = "not a time";  // a run that reports no time bounds nothing
    c.finish = "";
    for (const run& r : {a, b, c}) acc.store_status_wrapup_summary(wrapup(r));
    ctl_messagep f = final_summary(acc);
    EXPECT_EQ(str(f->getstring(A::startUTC)), "2024-03-01 09:00:00");
    EXPECT_EQ(str(f->getstring(A::finishUTC)), "2024-03-01 12:00:00");
}

// ---- the golden file ----------------------------------------------------------------------

namespace {

// Same names, same attributes (as sets, "mid" left out: it is new for
// every message), same children in order.
void expect_same_tree(const xml_messagep& want, const xml_messagep& got, const std::string& where) {
    // ASSERT here returns only from this helper; the caller checks HasFailure to learn about it.
    ASSERT_FALSE(got.isnull()) << where;
    const std::string here = where + "/" + str(want->getcommand());
    EXPECT_EQ(str(got->getcommand()), str(want->getcommand())) << where;
    auto attrs = [](const xml_messagep& x) {
        std::set<std::string> s;
        for (const ustring& k : x->keys())
            if (str(k) != "mid") s.insert(str(k) + "=" + str(x->getrawstring(k)));
        return s;
    };
    EXPECT_EQ(attrs(got), attrs(want)) << here;
    ASSERT_EQ(got->children.size(), want->children.size()) << here;
    // Children are compared by position, so their order is part of what the golden file fixes.
    for (size_t i = 0; i < want->children.size(); ++i) expect_same_tree(want->children[i], got->children[i], here);
}

}  // namespace

TEST(SummaryAccumFinal, CompleteFinalSummaryEqualsTheGoldenFile) {
    acc_t acc;
    run a, b, view;
    a.wid = "W#1";
    b.wid = "W#2";
    view.wid = "W#9";
    // W#1 and W#2 are plain runs and W#9 is the view run; W#2 finishes with errors (10020), so the
    // file holds that run's exit code and realm.
    a.summary_attrs = "files=\"10\" bytes=\"4096\" ratio=\"1.4\" type=\"full\"";
    b.summary_attrs = "files=\"5\" bytes=\"1024\" ratio=\"1.4\" type=\"full\"";
    view.summary_attrs = "files=\"15\" bytes=\"5120\"";
    a.errorsummary = "warnings=\"1\" errors=\"0\" fatals=\"0\"";
    b.errorsummary = "warnings=\"2\" errors=\"0\" fatals=\"0\"";
    view.errorsummary = "warnings=\"0\" errors=\"0\" fatals=\"0\"";
    a.start = "2024-03-01 09:00:00";
    b.finish = "2024-03-01 12:00:00";
    view.start = "2024-03-01 12:00:01";
    view.finish = "2024-03-01 12:05:00";
    b.errorcode = 10020;
    b.realm = "pntar";
    view.root = "/backup/final";
    for (const run& r : {a, b, view}) acc.store_status_wrapup_summary(wrapup(r));
    ctl_messagep f = final_summary(acc, "W#9");

    // PN_TEST_SOURCE_DIR is supplied by the build, so the fixture is read from the source tree
    // whatever the working directory is.
    const std::string path = PN_TEST_SOURCE_DIR "/pnclient/fixtures/final_wrapup_summary.xml";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    xml_messagep want(new xml_message(ustring(text.str().c_str()), true, true, true, false));
    ASSERT_TRUE(want->valid()) << path;
    expect_same_tree(want, f->mess, "");
    // On any difference the whole produced message is printed, so it can be set beside the golden
    // file.
    if (HasFailure()) ADD_FAILURE() << "written: " << str(f->simage(ustring(""), false, false));
}

// ---- the view -----------------------------------------------------------------------------

TEST(SummaryAccumView, EntriesSortedByRoot) {
    acc_t acc;
    // Sorted as plain text, "/a" and "/b" come before "C:" because '/' is lower than 'C'.
    const char* roots[] = {"/b", "C:", "/a"};
    for (int i = 0; i < 3; ++i) {
        run r;
        r.wid = "W#" + std::to_string(i + 1);
        r.root = roots[i];
        acc.store_status_wrapup_summary(wrapup(r));
    }
    snapview_xml v = acc.create_snapview(agent_workorder(), acc_t::ecf_only_exit_ok, true);
    EXPECT_EQ(entries(v), (std::vector<std::string>{"/a", "/b", "C:"}));
    // Each output starts at the opposite of its expected value, so the test sees get_entry set it.
    bool isfile = false, internal = true;
    ustring acnt, hextime, fullname;
    int labelnum = -1;
    // The account and label come from the session's path and labelnum attributes.
    ASSERT_TRUE(v.get_entry(0, isfile, acnt, labelnum, hextime, fullname, internal));
    EXPECT_TRUE(isfile);
    EXPECT_EQ(str(acnt), "acct1");
    EXPECT_EQ(labelnum, 4);
    EXPECT_FALSE(internal);
    // Unsorted, every run is still there.
    EXPECT_EQ(acc.create_snapview(agent_workorder(), acc_t::ecf_only_exit_ok, false).entry_count(), 3);
}

TEST(SummaryAccumView, VolumeNamesOfNdmpWorkOrders) {
    struct row {
        int kind;
        const char* root;
        const char* fullname;
    };
    // For ndmp and qsrpncomm a root with slashes becomes "_2F"/"_5F" escapes with the trailing
    // slash dropped, yet "vol_1" with no slash stays as it is; oracle_rman keeps the root
    // unchanged.
    const std::vector<row> rows = {
        {pidtype::ndmp, "/vol/vol_1/", "_2Fvol_2Fvol_5F1"},
        {pidtype::qsrpncomm, "/vol/vol_1/", "_2Fvol_2Fvol_5F1"},
        {pidtype::ndmp, "vol_1", "vol_1"},
        {pidtype::oracle_rman, "/vol/vol_1/", "/vol/vol_1/"},
    };
    for (const row& r : rows) {
        acc_t acc;
        run one;
        one.wid = "W#1";
        one.root = r.root;
        acc.store_status_wrapup_summary(wrapup(one));
        snapview_xml v = acc.create_snapview(agent_workorder(r.kind), acc_t::ecf_only_exit_ok, false);
        EXPECT_EQ(entries(v), std::vector<std::string>{r.fullname}) << r.kind << " " << r.root;
    }
}

TEST(SummaryAccumView, LaterWrapupOfARunReplacesTheEarlier) {
    acc_t acc;
    run first, second;
    first.wid = second.wid = "W#1";
    first.root = "/first";
    second.root = "/second";
    acc.store_status_wrapup_summary(wrapup(first));
    acc.store_status_wrapup_summary(wrapup(second));
    // A null wrap-up is ignored, so the count stays 1 after two wrap-ups of the same wid.
    acc.store_status_wrapup_summary(ctl_messagep());
    EXPECT_EQ(acc.status_wrapup_summary_count(), 1);
    EXPECT_EQ(entries(acc.create_snapview(agent_workorder(), acc_t::ecf_only_exit_ok, false)),
              std::vector<std::string>{"/second"});
    // Without a work order: a bare view.
    EXPECT_EQ(acc.create_snapview(ctl_messagep(), acc_t::ecf_only_exit_ok, false).entry_count(), 0);
}

TEST(SummaryAccumNames, ImagesAndValues) {
    EXPECT_EQ(str(acc_t::sumelem_image(acc_t::se_errorsummary)), "errorsummary");
    // Values outside the table, above or below it, give "unassigned".
    EXPECT_EQ(str(acc_t::sumelem_image(8)), "unassigned");
    EXPECT_EQ(str(acc_t::sumelem_image(-1)), "unassigned");
    EXPECT_EQ(acc_t::sumelem_value(ustring("dirstats")), acc_t::se_dirstats);
    // The element name SUMMARY maps to se_backstats_summary; a name not in the table gives
    // se_none.
    EXPECT_EQ(acc_t::sumelem_value(ustring("SUMMARY")), acc_t::se_backstats_summary);
    EXPECT_EQ(acc_t::sumelem_value(ustring("nothing")), acc_t::se_none);
    EXPECT_TRUE(acc_t::sumelem_image_mapping_initialized);
}

// ---- two threads --------------------------------------------------------------------------

// The supervisor stores wrap-ups while the job thread builds views and
// summaries: every pass sees a consistent table, and the last one sees all.
TEST(SummaryAccumThreads, StoringWhileAnotherThreadReads) {
    acc_t acc;
    constexpr int runs = 200;
    std::vector<ctl_messagep> made;
    for (int i = 0; i < runs; ++i) {
        run r;
        r.wid = "W#" + std::to_string(i);
        r.root = "/r" + std::to_string(i);
        made.push_back(wrapup(r));
    }
    std::thread supervisor([&] {
        for (const ctl_messagep& m : made) acc.store_status_wrapup_summary(m);
    });
    int last_count = 0;
    bool shrank = false;
    while (true) {
        // The count is read before the view is built: once it equals runs, every store has already
        // happened, so that last pass must see all 200 entries.
        const bool done = acc.status_wrapup_summary_count() == runs;
        snapview_xml v = acc.create_snapview(agent_workorder(), acc_t::ecf_only_exit_ok, true);
        // Stores only add runs, so a view with fewer entries than the previous pass, or a null
        // final summary, means a pass saw a torn table.
        if (v.entry_count() < last_count) shrank = true;
        last_count = v.entry_count();
        ctl_messagep f = final_summary(acc);
        if (f.isnull()) shrank = true;
        if (done) break;
    }
    supervisor.join();
    EXPECT_FALSE(shrank);
    EXPECT_EQ(last_count, runs);
    // Each run has files 1, so the final summary totals 200.
    EXPECT_EQ(attr(summary_of(final_summary(acc)), "files"), std::to_string(runs));
}
