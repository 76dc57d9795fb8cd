// Progress accumulator: records per sub-work-order, replaced by later
// reports, summed into the status for the agent's work order; incomplete
// reports and reports without an id; the running sum against a sum made
// afresh.
#include "pnclient/plugin_progress_accum.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/outcapture.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

// An engine's "workorder_status" for wid whose progress child counts
// kbytes processed, with the report's own byte value and file name. With
// datasent false the progress element lacks that part.
ctl_messagep status(const std::string& wid, int kbytes, int bytes = 0, const std::string& file = "",
                    bool datasent = true, const std::string& extra = "") {
    std::string text = "<workorder_status wid=\"" + wid + "\" pid=\"tar\" pidnum=\"1001\" startUTC=\"2024-01-01 00:00:00\">" +
                       "<sessionprogress time=\"" + std::to_string(kbytes) + "\" files=\"" + std::to_string(kbytes) +
                       "\" bytes=\"" + std::to_string(bytes) + "\" elapsed=\"2\" modfiles=\"1\" vmsize=\"900\"" +
                       " cputime=\"33\" terminated=\"1\" snapupid=\"5\"" +
                       (file.empty() ? "" : " filename=\"" + file + "\"") + extra + ">" +
                       "<dataprocessed kbytes=\"" + std::to_string(kbytes) + "\" percentreduced=\"50\"/>" +
                       (datasent ? "<datasent kbytes=\"1\" percentctrl=\"10\"/>" : "") +
                       "</sessionprogress></workorder_status>";
    ctl_messagep m(new ctl_message(ustring(text.c_str())));
    EXPECT_TRUE(m->valid()) << text;
    return m;
}

ctl_messagep agent_workorder() {
    ctl_messagep m(new ctl_message(T(T::snapup)));
    m->entercidpidwid(cidtype(ustring("C7")), pidtype(pidtype::os_linux, pidtype::oracle_rman), widtype(ustring("AW1")));
    return m;
}

std::string attr(const xml_messagep& x, const char* name) {
    if (!x->defined(ustring(name))) return "<absent>";
    return std::string(x->getrawstring(ustring(name)).tostr());
}

xml_messagep child(const xml_messagep& x, const char* name) { return x->getchild(ustring(name)); }

// The summed element.
xml_messagep sum(const plugin_progress_accum& acc, double* processed = nullptr) {
    double p = -1;
    xml_messagep x = acc.progress_xml(p);
    if (processed != nullptr) *processed = p;
    return x;
}

}  // namespace

TEST(ProgressAccum, SumsTheLastRecordOfEachSubWorkOrder) {
    plugin_progress_accum acc;
    acc.store_progressinfo(status("W#1", 1));
    acc.store_progressinfo(status("W#2", 2));
    double processed = 0;
    xml_messagep x = sum(acc, &processed);
    ASSERT_FALSE(x.isnull());
    // The sum begins from a cleared record, whose byte totals are 1.
    EXPECT_EQ(processed, 3073);
    EXPECT_EQ(attr(child(x, "dataprocessed"), "kbytes"), "3");
    // 1536 reduced bytes of 3073.
    EXPECT_EQ(attr(child(x, "dataprocessed"), "percentreduced"), "49.9837");
    EXPECT_EQ(attr(child(x, "datasent"), "kbytes"), "2");
    EXPECT_EQ(attr(x, "files"), "3");
    EXPECT_EQ(acc.subwid_count(), 2u);

    // A second report of 1 replaces its first; 2 keeps contributing.
    acc.store_progressinfo(status("W#1", 10));
    x = sum(acc, &processed);
    EXPECT_EQ(processed, 12 * 1024 + 1);
    EXPECT_EQ(attr(x, "files"), "12");
    EXPECT_EQ(acc.subwid_count(), 2u);
}

TEST(ProgressAccum, SumCarriesNoEngineOnlyCountersAndTheLastReportsValues) {
    plugin_progress_accum acc;
    acc.store_progressinfo(status("W#1", 1, 111, "first"));
    acc.store_progressinfo(status("W#2", 2, 222, "a&amp;b"));
    xml_messagep x = sum(acc);
    EXPECT_EQ(attr(x, "vmsize"), "0");
    EXPECT_EQ(attr(x, "cputime"), "0");
    EXPECT_EQ(attr(x, "terminated"), "<absent>");
    EXPECT_EQ(attr(x, "snapupid"), "<absent>");
    EXPECT_EQ(attr(x, "time"), "2");
    EXPECT_EQ(attr(x, "bytes"), "222");
    EXPECT_EQ(attr(x, "filename"), "a&amp;b");
    EXPECT_EQ(acc.get_most_recent_filebytes(), 222);
}

// Refused reports leave the sum as it was (a complete element still sets the
// last time, bytes and file name, as any report does).
TEST(ProgressAccum, RefusedReportsLeaveTheSum) {
    struct row {
        const char* name;
        ctl_messagep report;
        const char* logged;
    };
    ctl_messagep other(new ctl_message(T(T::status_get)));
    ctl_messagep childless(new ctl_message(T(T::workorder_status)));
    // A count that is no finite number would stay in the running sum.
    ctl_messagep infinite = status("W#1", 7, 999, "late");
    infinite->mess->children[0]->getchild(ustring("datasent"))->enter(ustring("percentctrl"), ustring("inf"));
    ctl_messagep huge = status("W#2", 7, 999, "late");
    huge->mess->children[0]->getchild(ustring("dataprocessed"))->enter(ustring("kbytes"), ustring("1e306"));
    const std::vector<row> rows = {
        {"incomplete progress", status("W#1", 7, 999, "late", false), "Incomplete progress for wid 'W#1' ignored"},
        {"infinite part", infinite, "Progress for wid 'W#1' out of range, ignored"},
        {"too large a part", huge, "Progress for wid 'W#2' out of range, ignored"},
        {"another kind", other, nullptr},
        {"no progress child", childless, nullptr},
    };
    for (const row& r : rows) {
        outcapture out;
        plugin_progress_accum acc;
        acc.store_progressinfo(status("W#1", 1, 5, "good"));
        acc.store_progressinfo(r.report);
        double processed = 0;
        xml_messagep x = sum(acc, &processed);
        EXPECT_EQ(processed, 1025) << r.name;
        // 102.4 control bytes of 1025 sent.
        EXPECT_EQ(attr(child(x, "datasent"), "percentctrl"), "9.99") << r.name;
        if (r.logged != nullptr) {
            EXPECT_TRUE(out.has(r.logged)) << r.name << "\n" << out.text();
        }
    }
    // An element of another name is no progress.
    plugin_progress_accum acc;
    xml_messagep wrong(new xml_message(ustring("progress")));
    acc.store_progressinfo(widtype(ustring("W#1")), wrong);
    EXPECT_EQ(acc.subwid_count(), 0u);
}

TEST(ProgressAccum, ReportWithoutWidIsLoggedNotStoredButSetsTheLastValues) {
    outcapture out;
    plugin_progress_accum acc;
    acc.store_progressinfo(status("W#1", 1, 5, "one"));
    acc.store_progressinfo(status("", 4, 77, "nowid"));
    EXPECT_TRUE(out.has("plugin_progress_accum::store_progressinfo() No wid in message!")) << out.text();
    EXPECT_EQ(acc.subwid_count(), 1u);
    double processed = 0;
    xml_messagep x = sum(acc, &processed);
    EXPECT_EQ(processed, 1025);
    EXPECT_EQ(attr(x, "bytes"), "77");
    EXPECT_EQ(attr(x, "filename"), "nowid");
    EXPECT_EQ(attr(x, "time"), "4");
}

TEST(ProgressAccum, StatusForTheAgent) {
    plugin_progress_accum acc;
    ctl_messagep order = agent_workorder();

    // Before any report: the status without a progress child.
    EXPECT_TRUE(acc.progress_ctl().isnull());
    ctl_messagep m = acc.workorder_status_progress_ctl(order);
    ASSERT_FALSE(m.isnull());
    EXPECT_EQ(m->gettype(), T(T::workorder_status));
    EXPECT_EQ(m->mess->children.size(), 0u);
    EXPECT_TRUE(m->defined(ctl_message::attr::startUTC));
    EXPECT_TRUE(m->defined(ctl_message::attr::cumlative_duration));
    EXPECT_TRUE(acc.workorder_status_progress_ctl(ctl_messagep()).isnull());

    // The engine's bytes count when they are larger than the sum.
    acc.store_progressinfo(status("W#1", 1, 4096));
    acc.store_progressinfo(status("W#2", 2, 500000));
    m = acc.workorder_status_progress_ctl(order);
    EXPECT_EQ(str(m->getwid().image(true)), "AW1");
    EXPECT_EQ(str(m->getcid().image()), "C7");
    EXPECT_EQ(m->getpid().number(), 1002);
    EXPECT_EQ(str(m->getstring(ctl_message::attr::ack)), "false");
    EXPECT_FALSE(m->defined(ctl_message::attr::finishUTC));
    EXPECT_FALSE(m->defined(ctl_message::attr::exitcode));
    ASSERT_EQ(m->mess->children.size(), 1u);
    xml_messagep p = m->mess->children[0];
    EXPECT_EQ(str(p->getcommand()), "sessionprogress");
    EXPECT_EQ(attr(p, "bytes"), "500000");
    EXPECT_EQ(attr(p, "vmsize"), "0");
    EXPECT_EQ(attr(p, "cputime"), "0");
    EXPECT_EQ(attr(child(p, "dataprocessed"), "kbytes"), "3");
    EXPECT_EQ(attr(p, "paused"), "0");

    // The sum's bytes count when they are larger than the engine's.
    acc.store_progressinfo(status("W#2", 2, 10));
    p = acc.workorder_status_progress_ctl(order)->mess->children[0];
    EXPECT_EQ(attr(p, "bytes"), "3073");
}

// The running sum equals the sum of the stored records made afresh, over
// many replacements.
TEST(ProgressAccum, RunningSumMatchesAFreshSum) {
    plugin_progress_accum acc;
    srand(7);
    std::vector<int> last(20, 0);
    for (int i = 0; i < 400; ++i) {
        const int sub = rand() % 20;
        const int kb = rand() % 5000;
        last[sub] = kb;
        acc.store_progressinfo(status("W#" + std::to_string(sub), kb));
    }
    double expected = 0, processed = 0;
    for (int kb : last) expected += kb * 1024.0;
    xml_messagep x = sum(acc, &processed);
    EXPECT_EQ(processed, expected + 1);
    EXPECT_EQ(attr(x, "files"), std::to_string(static_cast<long>(expected / 1024)));
}

// Parts read from percentages are not whole bytes: taking them out again in
// another order than they went in leaves rounding dust, which must not
// print as "-0".
TEST(ProgressAccum, ReplacedRecordsLeaveNoRoundingDust) {
    plugin_progress_accum acc;
    auto third = [](const std::string& wid, int kb) {
        ctl_messagep m = status(wid, kb);
        m->mess->children[0]->getchild(ustring("dataprocessed"))->enter(ustring("percentreduced"), ustring("33.3333"));
        return m;
    };
    acc.store_progressinfo(third("W#1", 3));
    acc.store_progressinfo(third("W#2", 7));
    acc.store_progressinfo(third("W#3", 11));
    for (const char* wid : {"W#3", "W#2", "W#1"}) acc.store_progressinfo(third(wid, 0));
    xml_messagep x = sum(acc);
    EXPECT_EQ(attr(child(x, "dataprocessed"), "kbytes"), "0");
    EXPECT_EQ(attr(child(x, "dataprocessed"), "percentreduced"), "0.0000");
    EXPECT_EQ(attr(x, "modfilebytes"), "0");
    EXPECT_EQ(attr(x, "files"), "0");
}
