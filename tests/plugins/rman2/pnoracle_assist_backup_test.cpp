// The deciding parts of a backup job: which options it refuses and what it
// tells RMAN to back up, the logs it creates, what RMAN's end makes of the
// job's code, and the final view with the makeview work order built from a
// scripted set of engine wrap-ups.
#include "rman2/pnoracle_assist_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pnclient/plugin_summary_accum.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_assist_cmdfiles.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/ustring_text.h"

namespace {

using T = ctl_message::type;

// ---- options ----

TEST(BackupChoice, OptionsDecideLevelObjectAndLink) {
    // Each row gives the option flags going in, then what choose_backup must return (0 taken, 7
    // refused), backup_incr and link afterwards, the RMAN backup line the options yield and the
    // refusal text. The rows show that level 0 sets backup_incr to 1 and level 1 (plain or
    // cumulative) sets it to 2. Link is false for a full or level-0 backup and true for level 1 or
    // logs alone.
    struct row {
        const char* name;
        bool archive, database, del, del_all, l0, l1, cum_l1;
        int result;
        int incr;  // backup_incr afterwards (it starts at 9: "unchanged" shows)
        bool link;
        const char* backup_line;  // "" when refused
        const char* says;         // the refusal
    } rows[] = {
        {"database and logs", true, true, true, false, false, false, false, 0, 9, false,
         "backup    database plus archivelog delete input;", ""},
        {"level 0", true, true, true, false, true, false, false, 0, 1, false,
         "backup    incremental level = 0  database plus archivelog delete input;", ""},
        {"level 1", false, true, false, false, false, true, false, 0, 2, true,
         "backup    incremental level = 1  database;", ""},
        {"cumulative level 1", false, true, false, false, false, false, true, 0, 2, true,
         "backup    incremental level = 1 cumulative  database;", ""},
        {"level 0 wins", false, true, false, false, true, true, true, 0, 1, false,
         "backup    incremental level = 0  database;", ""},
        {"logs alone link", true, false, false, true, false, false, false, 0, 9, true,
         "backup    archivelog all delete all input;", ""},
        {"nothing", false, false, false, false, false, false, false, 7, 9, false, "",
         "You must select atleast database or archivelogs for backup."},
        {"nothing at level 1", false, false, false, false, false, true, false, 7, 2, true, "",
         "You must select atleast database or archivelogs for backup."},
        {"delete unsaved logs", false, true, true, false, false, false, false, 7, 9, false, "",
         "You cannot delete the archivelogs unless you back them up."},
        {"delete all unsaved logs", false, true, false, true, false, false, false, 7, 9, false, "",
         "You cannot delete the archivelogs unless you back them up."},
    };
    // The "nothing at level 1" row is refused yet still ends with backup_incr 2 and link true, so
    // the level and link are set before the refusal is decided.
    for (const row& r : rows) {
        outcapture out;
        pnoracle_config_flags f;
        f.backup_archive_log = r.archive;
        f.backup_database = r.database;
        f.delete_archive_log = r.del;
        f.delete_all_archive_logs = r.del_all;
        f.backup_incr_l0 = r.l0;
        f.backup_incr_l1 = r.l1;
        f.backup_incr_cum_l1 = r.cum_l1;
        // Starting at 9, a value no choice writes, lets the rows that expect 9 prove choose_backup
        // left backup_incr alone.
        f.backup_incr = 9;
        // Link starts as the opposite of the expected value, so every row proves choose_backup
        // writes it rather than leaving it as it was.
        bool link = !r.link;
        // A taken choice must leave errtext exactly as it came in, which this marker shows.
        ustring errtext("untouched");
        EXPECT_EQ(backup_job::choose_backup(f, link, errtext), r.result) << r.name;
        EXPECT_EQ(f.backup_incr, r.incr) << r.name;
        EXPECT_EQ(link, r.link) << r.name;
        if (r.result == 0) {
            EXPECT_EQ(str(errtext), "untouched") << r.name;
            // Rebuilds the backup line from the same three helpers the command file uses, joined
            // by single blanks and closed with ';'. The wider gaps in the expected lines come from
            // the helpers' own padding, not from this format.
            const ustring line =
                ustring::sprintf("%s %s %s;", rman_cmdfiles::db_backupCommand(f).tostr(),
                                 rman_cmdfiles::inc_str(f).tostr(), rman_cmdfiles::db_str(f).tostr());
            EXPECT_EQ(str(line), r.backup_line) << r.name;
            // A taken choice prints nothing at all.
            EXPECT_EQ(out.text(), "") << r.name;
        } else {
            EXPECT_EQ(str(errtext), r.says) << r.name;
            // A refusal is both returned in errtext and printed with the "Error <0000>: " prefix.
            EXPECT_TRUE(out.has(std::string("Error <0000>: ") + r.says)) << out.text();
        }
    }
}

// ---- logs ----

TEST(BackupLogs, NewFileWithDashesAtLogModeNeverThroughALink) {
    // The logs are made in a scratch directory that is removed when the test ends.
    scratchdir d;
    outcapture out;
    pnoracle_config_flags f;
    f.storageapp_username = ustring("root");
    d.put("victim", "keep");
    // rman.log is made a link to victim, so create_log must put a new file in the link's place and
    // leave victim holding "keep".
    ASSERT_EQ(symlink(d.path("victim").c_str(), d.path("rman.log").c_str()), 0);
    // The old text is longer than "---\n", so an exact "---\n" afterwards shows the old content is
    // not kept.
    d.put("old.log", "old text that is longer");
    // Under umask 077 a plain create could not give group read, so ending at 0640 shows create_log
    // sets the mode itself.
    const mode_t old_mask = umask(077);
    EXPECT_TRUE(backup_job::create_log(f, d.upath("rman.log")));
    EXPECT_TRUE(backup_job::create_log(f, d.upath("old.log")));
    // The umask is restored before any check can fail, so later tests see the usual mask.
    umask(old_mask);
    for (const char* name : {"rman.log", "old.log"}) {
        struct stat st;
        // lstat, unlike stat, reports a link as a link, so S_ISREG proves the link was replaced
        // rather than followed.
        ASSERT_EQ(lstat(d.path(name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(d.get(name), "---\n") << name;
    }
    EXPECT_EQ(d.get("victim"), "keep");

    // errno is cleared first, so ENOENT afterwards can only come from the failed create in a
    // directory that does not exist.
    errno = 0;
    EXPECT_FALSE(backup_job::create_log(f, d.upath("no/such/dir.log")));
    EXPECT_EQ(errno, ENOENT);
    // A user the host does not know cannot own the log: none is left.
    f.storageapp_username = ustring("no_such_user_pn");
    EXPECT_FALSE(backup_job::create_log(f, d.upath("user.log")));
    // access failing with the file absent shows the half-made log was removed, not merely left
    // with the wrong owner.
    EXPECT_NE(access(d.path("user.log").c_str(), F_OK), 0);
}

TEST(BackupLogs, ChannelLogNamesAndPiecePrefix) {
    // The placeholder word in pntar_log is replaced by the channel number in decimal, e.g. channel
    // 12 gives "/v/W1-12.log".
    pnoracle_info info;
    info.pntar_log = ustring("/v/W1-CHANNELNUMNER_PLACEHOLDER.log");
    EXPECT_EQ(str(backup_job::channel_log_name(info, 0)), "/v/W1-0.log");
    EXPECT_EQ(str(backup_job::channel_log_name(info, 12)), "/v/W1-12.log");
    // piece_prefix is the target server followed by '/', with the Oracle version and '/' in front
    // once a version is set: "ORCL/" becomes "19/ORCL/".
    info.target_server = ustring("ORCL");
    EXPECT_EQ(str(backup_job::piece_prefix(info)), "ORCL/");
    info.oracle_version = ustring("19");
    EXPECT_EQ(str(backup_job::piece_prefix(info)), "19/ORCL/");
}

// ---- RMAN's end ----

TEST(BackupRmanEnd, PollResultsBecomeTheJobsCode) {
    // Each row is a wait result, the wait status and the job's error code before the poll, then
    // whether RMAN is over, the code after and the error text.
    struct row {
        const char* name;
        int result, status, before;
        bool over;
        int after;
        const char* errtext;
    } rows[] = {
        {"running", -1, -2, 0, false, 0, ""},
        {"running after a failed piece", -1, -2, 2, false, 2, ""},
        {"ended well", 0, 0, 0, true, 0, ""},
        {"ended well after a failed piece", 0, 0, 2, true, 2, ""},
        {"ended badly", 1, 0, 0, true, 3, "rman terminated abnormally - check the logs"},
        {"killed after a failed piece", 65545, 0, 2, true, 3, "rman terminated abnormally - check the logs"},
        {"no child", -1, 0, 0, true, 4, "rman wait exit with errorcode 0(0x0)"},
        {"wait failed", -1, 10, 0, true, 4, "rman wait exit with errorcode 10(0xa)"},
    };
    // From the rows: result -1 with status -2 means RMAN still runs and the code stays as it was.
    // Result 0 ends it and keeps the code, even an earlier 2. Any other result, e.g. 1 or 65545,
    // ends it with 3. Result -1 with any other status ends it with 4 and gives the status in
    // decimal and hex, so 10 shows as "10(0xa)".
    for (const row& r : rows) {
        const backup_job::rman_end end = backup_job::read_rman_end(r.result, r.status, r.before);
        EXPECT_EQ(end.over, r.over) << r.name;
        EXPECT_EQ(end.errorcode, r.after) << r.name;
        EXPECT_EQ(str(end.errtext), r.errtext) << r.name;
    }
}

// ---- the final view ----

// An engine's wrap-up of one piece, as the supervisor stores it.
ctl_messagep wrapup(const std::string& wid, const std::string& root, int errorcode) {
    // The label number is "4" followed by the last character of the wid, so "W1#1" gives 41 and
    // "W1#3" gives 43. Account acct1 and the errorcode come from the arguments.
    const std::string text =
        "<status_wrapup_summary wid=\"" + wid + "\" pid=\"Oracle RMAN\" pidnum=\"1054\" errorcode=\"" +
        std::to_string(errorcode) + "\" errorrealm=\"pntar\"><SUMMARY files=\"1\"><session workorderid=\"" + wid +
        "\" path=\"acct1\" labelnum=\"4" + wid.substr(wid.size() - 1) + "\" root=\"" + root +
        "\"/><errorsummary errors=\"0\"/></SUMMARY></status_wrapup_summary>";
    ctl_messagep m(new ctl_message(ustring(text.c_str())));
    // A text that fails to parse is reported here with the text itself, rather than as a puzzling
    // count further on.
    EXPECT_TRUE(m->valid()) << text;
    return m;
}

// The job's own snapup: key 1002-W1-C1, a single flag own=1 and target ORCL.
ctl_messagep job_order() {
    ctl_messagep m(new ctl_message(ustring(
        "<snapup key=\"1002-W1-C1\"><agent_directives><flag name=\"own\" value=\"1\" type=\"string\"/>"
        "</agent_directives><targetlist><path name=\"ORCL\"/></targetlist></snapup>")));
    // The ids are set after parsing; makeview_message derives its key "1002-W1#0" from them.
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("W1")));
    return m;
}

// One view entry in a form that can be compared and printed, so whole lists are checked with a
// single EXPECT_EQ.
struct entry {
    std::string fullname;
    std::string acnt;
    int labelnum;
    std::string hextime;
    bool internal;
    bool operator==(const entry& o) const {
        return fullname == o.fullname && acnt == o.acnt && labelnum == o.labelnum && hextime == o.hextime &&
               internal == o.internal;
    }
};
// Prints an entry with '|' between its fields, so a failing comparison shows which field differs.
std::ostream& operator<<(std::ostream& os, const entry& e) {
    return os << e.fullname << "|" << e.acnt << "|" << e.labelnum << "|" << e.hextime << "|" << e.internal;
}

// Reads every entry of the view in order. Each must be a file, and labelnum starts at -1 so a
// value get_entry did not fill is easy to spot.
std::vector<entry> entries(const snapview_xml& v) {
    std::vector<entry> out;
    for (int i = 0; i < v.entry_count(); ++i) {
        bool isfile = false, internal = false;
        ustring acnt, hextime, fullname;
        int labelnum = -1;
        EXPECT_TRUE(v.get_entry(i, isfile, acnt, labelnum, hextime, fullname, internal));
        EXPECT_TRUE(isfile);
        out.push_back(entry{str(fullname), str(acnt), labelnum, str(hextime), internal});
    }
    return out;
}

// Gives each agent directive as "name=value" in document order. With no such section the list is
// empty instead of failing.
std::vector<std::string> flag_names(const ctl_messagep& m) {
    workorder w(m);
    std::vector<std::string> names;
    const xml_messagep s = w.get_section(workorder::agent_directives);
    if (s.isnull()) return names;
    for (const xml_messagep& f : s->children)
        names.push_back(str(f->getstring(ustring("name"))) + "=" + str(f->getstring(ustring("value"))));
    return names;
}

// Three engine wrap-ups are stored for pieces a, b and c. Piece b carries errorcode 10010, and the
// tests show it is the piece left out of the view.
class FinalView : public ::testing::Test {
protected:
    FinalView() {
        summary.store_status_wrapup_summary(wrapup("W1#1", "19/ORCL/piece_a", 0));
        summary.store_status_wrapup_summary(wrapup("W1#2", "19/ORCL/piece_b", 10010));
        summary.store_status_wrapup_summary(wrapup("W1#3", "19/ORCL/piece_c", 0));
    }
    snapview_xml saved() const {
        // Builds a fresh snapview from the stored wrap-ups for the job's own order each time it is
        // called.
        return summary.create_snapview(job_order(), plugin_summary_accum::ecf_only_exit_ok, false);
    }

    plugin_summary_accum summary;
    outcapture out;
};

TEST_F(FinalView, PiecesThatEndedWellThenTheLinkedOnes) {
    // A new view is valid and holds no entries.
    snapview_xml view = backup_job::new_view();
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.entry_count(), 0);
    stringlist earlier, labels, dups;
    earlier.push_back(ustring("19/ORCL/old_1"));
    earlier.push_back(ustring("19/ORCL/old_2"));
    earlier.push_back(ustring("19/ORCL/old_3"));
    // Labels pair with the earlier pieces by position. "7x" is not a whole number, so old_2 is
    // skipped with a message, and 2 linked pieces are added.
    labels.push_back(ustring("7"));
    labels.push_back(ustring("7x"));
    labels.push_back(ustring("8"));
    // Two of the three saved pieces are taken; piece_b, the one with the nonzero errorcode, is
    // not.
    EXPECT_EQ(backup_job::take_saved_entries(saved(), earlier, view, dups), 2);
    EXPECT_TRUE(dups.isempty());
    EXPECT_EQ(backup_job::add_linked_pieces(view, ustring("acct1"), earlier, labels), 2);
    // The saved pieces come first with their own labels (41, 43). The linked pieces follow, marked
    // internal, under the account passed in.
    const std::vector<entry> want = {
        {"19/ORCL/piece_a", "acct1", 41, "", false},
        {"19/ORCL/piece_c", "acct1", 43, "", false},
        {"19/ORCL/old_1", "acct1", 7, "", true},
        {"19/ORCL/old_3", "acct1", 8, "", true},
    };
    EXPECT_EQ(entries(view), want);
    EXPECT_TRUE(out.has("The earlier backup's piece 19/ORCL/old_2 has no usable label number")) << out.text();
    // The view itself carries no account, expiry, server or label.
    ustring acnt("x"), server("x"), label("x");
    int expires = 5;
    bool mixed = true;
    view.get_attrs(acnt, expires, server, label, mixed);
    EXPECT_EQ(str(acnt), "x");
    EXPECT_EQ(expires, 5);
    EXPECT_TRUE(mixed);
}

TEST_F(FinalView, APieceOfTheLinkedBackupIsADuplicate) {
    snapview_xml view = backup_job::new_view();
    stringlist earlier, dups;
    // This name differs from the saved "19/ORCL/piece_c" only in case. It is still reported as a
    // duplicate, under the saved spelling, and the saved piece is still taken.
    earlier.push_back(ustring("19/orcl/PIECE_C"));
    EXPECT_EQ(backup_job::take_saved_entries(saved(), earlier, view, dups), 2);
    ASSERT_EQ(dups.size(), 1);
    EXPECT_EQ(str(dups[0]), "19/ORCL/piece_c");
}

TEST_F(FinalView, MakeviewOrderCarriesItsFlagsInOrderAndTheView) {
    // These flags lead every makeview order in this order, starting with the job's own own=1.
    const std::vector<std::string> always_head = {
        "own=1",
        "makeview=true",
        "freezetimeout=0",
        "freezemethod=none",
        "makeview_nosubsysteminfos=true",
        "makeview_pluginmerge=true",
        "xmlunentitifykvnpaths=true",
        "incpartials=true",
    };
    // Only the tail varies: hiddensnapup comes before nocache when hidden, and
    // backup-type=incremental_full comes after it when linked.
    struct row {
        const char* name;
        bool hidden, link;
        std::vector<std::string> tail;
    } rows[] = {
        {"plain", false, false, {"nocache=true"}},
        {"hidden", true, false, {"hiddensnapup=true", "nocache=true"}},
        {"linked", false, true, {"nocache=true", "backup-type=incremental_full"}},
        {"hidden and linked", true, true, {"hiddensnapup=true", "nocache=true", "backup-type=incremental_full"}},
    };
    for (const row& r : rows) {
        snapview_xml view = backup_job::new_view();
        stringlist none;
        // With no earlier pieces, a single empty list can serve both as the earlier list and as
        // the duplicate list.
        backup_job::take_saved_entries(saved(), none, view, none);
        ustring key;
        const ctl_messagep m = backup_job::makeview_message(job_order(), T::snapup, r.hidden, r.link, view, key);
        ASSERT_FALSE(m.isnull()) << r.name;
        std::vector<std::string> want = always_head;
        want.insert(want.end(), r.tail.begin(), r.tail.end());
        EXPECT_EQ(flag_names(m), want) << r.name;
        // Its own key, made before the job's attributes came in.
        EXPECT_EQ(str(key), "1002-W1#0") << r.name;
        // The key is the job's pid followed by its wid with "#0" added, so 1002 and W1 give
        // "1002-W1#0".
        EXPECT_EQ(str(m->getkey()), "1002-W1#0") << r.name;
        EXPECT_EQ(m->gettype().ty, T::snapup) << r.name;
        EXPECT_EQ(str(m->getwid().image(true)), "W1#0") << r.name;
        EXPECT_EQ(m->getpid().number(), 1002) << r.name;
        EXPECT_EQ(str(m->getcid().image()), "C1") << r.name;
        workorder w(m);
        const snapview_xml target(w.get_snapview());
        // The order carries a copy of the view with the same entries in the same order.
        EXPECT_EQ(entries(target), entries(view)) << r.name;
    }
    // The job's work order is not changed by it.
    const ctl_messagep job = job_order();
    ustring key;
    snapview_xml view = backup_job::new_view();
    backup_job::makeview_message(job, T::snapup, true, true, view, key);
    EXPECT_EQ(flag_names(job), std::vector<std::string>{"own=1"});
    EXPECT_EQ(str(job->getkey()), "1002-W1-C1");

    // Without a job order no message is made, and the key filled by the call before is cleared to
    // "".
    EXPECT_TRUE(backup_job::makeview_message(ctl_messagep(), T::snapup, false, false, view, key).isnull());
    EXPECT_EQ(str(key), "");
}

}  // namespace
