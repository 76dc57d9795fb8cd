// ctest-label: threads
// Backups of one database from the job's side, through the stand-ins: the
// stand-in RMAN runs the command file the job writes, the SBT library of
// each of its two channels announces the pieces, a stand-in engine per piece
// calls the job's control listener back and stores the piece, and the final
// view merges the pieces in one more engine run that the job starts itself.
// A stand-in supervisor keeps the engines' wrap-ups as the plug-in's does.
// The whole program backs up the same way and restores what it backed up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/app/client_config_flags.h"
#include "common/net/sock.h"
#include "common/net/sslcontext.h"
#include "common/xml/xmldoc.h"
#include "peers/ctl_peers.h"
#include "peers/testbed.h"
#include "pnclient/ctl_listen.h"
#include "pnclient/ctl_sup.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"
#include "plugins/rman2/runflags_scope.h"
#include "plugins/rman2/short_polls.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/childrun.h"
#include "support/envscope.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/ustring_text.h"
#include "support/casename.h"

namespace {

namespace fs = std::filesystem;
using T = ctl_message::type;

// A supervisor whose thread does nothing: the test's own thread takes its
// queue.
class idlesup : public ctl_sup {
public:
    // Hands the state straight to ctl_sup. With an empty body, nothing but serve_sup takes
    // messages from the state's queue.
    idlesup(const client_config_flags& f, ctl_table& t, ctl_statep s) : ctl_sup(f, t, s) {}
    // terminate runs in the derived destructor, while body still belongs to this class.
    ~idlesup() override { terminate(); }
    void body() override {}
};

// The option fields a backup job reads or changes, put back afterwards.
class jobflags {
public:
    // saved copies the fields once, at construction; f is the live runflags that the destructor
    // writes back into.
    jobflags() : f(runflags), saved(runflags) {}
    // Writes back only the fields listed in saved; other fields set in SetUp are left as the test
    // left them.
    ~jobflags() {
        f.bindir = saved.bindir;
        f.sysdir = saved.sysdir;
        f.oracle_home = saved.oracle_home;
        f.no_of_channels = saved.no_of_channels;
        f.backup_archive_log = saved.backup_archive_log;
        f.backup_database = saved.backup_database;
        f.delete_archive_log = saved.delete_archive_log;
        f.delete_all_archive_logs = saved.delete_all_archive_logs;
        f.backup_incr = saved.backup_incr;
        f.backup_incr_l0 = saved.backup_incr_l0;
        f.backup_incr_l1 = saved.backup_incr_l1;
        f.backup_incr_cum_l1 = saved.backup_incr_cum_l1;
        f.callbackporttimeoutsecs = saved.callbackporttimeoutsecs;
        f.wrapupprocesstimeoutsecs = saved.wrapupprocesstimeoutsecs;
        f.setPartialForRmanHidden = saved.setPartialForRmanHidden;
        f.vsrenabled = saved.vsrenabled;
        f.target = saved.target;
        f.nohistory = saved.nohistory;
    }
    // One snapshot per object: a copy would write the same snapshot back a second time, at its own
    // end.
    jobflags(const jobflags&) = delete;
    jobflags& operator=(const jobflags&) = delete;

private:
    pnoracle_config_flags& f;
    struct fields {
        // The list order differs from the declaration order. Members are still initialised in
        // declaration order, which is harmless because each one reads only o.
        explicit fields(const pnoracle_config_flags& o)
            : bindir(o.bindir), sysdir(o.sysdir), oracle_home(o.oracle_home), target(o.target),
              no_of_channels(o.no_of_channels), backup_incr(o.backup_incr),
              callbackporttimeoutsecs(o.callbackporttimeoutsecs), wrapupprocesstimeoutsecs(o.wrapupprocesstimeoutsecs),
              backup_archive_log(o.backup_archive_log), backup_database(o.backup_database),
              delete_archive_log(o.delete_archive_log), delete_all_archive_logs(o.delete_all_archive_logs),
              backup_incr_l0(o.backup_incr_l0), backup_incr_l1(o.backup_incr_l1),
              backup_incr_cum_l1(o.backup_incr_cum_l1), setPartialForRmanHidden(o.setPartialForRmanHidden),
              vsrenabled(o.vsrenabled), nohistory(o.nohistory) {}
        ustring bindir, sysdir, oracle_home, target;
        int no_of_channels, backup_incr, callbackporttimeoutsecs, wrapupprocesstimeoutsecs;
        bool backup_archive_log, backup_database, delete_archive_log, delete_all_archive_logs, backup_incr_l0,
            backup_incr_l1, backup_incr_cum_l1, setPartialForRmanHidden, vsrenabled, nohistory;
    };
    const fields saved;
};

// A file that is missing or empty gives an empty string; order_of relies on that.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text, fs::perms mode) {
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions are set.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// bin/pntar of the bed: the history and listing runs go to their stand-in
// (hist/ and list/, each answering from the files beside it), every other
// run (per piece, final view, browse) to the engine stand-in. A browse run
// (--internal) leaves its arguments, one a line, in browse.args.
void install_pntar(const peers::testbed& bed) {
    for (const char* d : {"hist", "list"}) {
        fs::create_directories(bed.root() + "/" + d);
        fs::copy_file(std::string(PN_TEST_SOURCE_DIR) + "/peers/pntar_history_peer.py",
                      bed.root() + "/" + d + "/pntar", fs::copy_options::overwrite_existing);
        fs::permissions(bed.root() + "/" + d + "/pntar", fs::perms(0755));
    }
    fs::copy_file(PN_ENGINE_PEER_PATH, bed.bin() + "/pn_engine_peer", fs::copy_options::overwrite_existing);
    write_text(bed.bin() + "/pntar",
               "#!/bin/sh\n"
               "for a in \"$@\"; do\n"
               "  case \"$a\" in\n"
               "    --history) exec " + bed.root() + "/hist/pntar \"$@\" ;;\n"
               "    --list) exec " + bed.root() + "/list/pntar \"$@\" ;;\n"
               "    --internal) printf '%s\\n' \"$0\" \"$@\" > " + bed.root() + "/browse.args ;;\n"
               "  esac\n"
               "done\n"
               "exec " + bed.bin() + "/pn_engine_peer \"$@\"\n",
               fs::perms(0755));
}

// The agent-directive flags of a work order image, as "name=value".
std::vector<std::string> flags_of(const ctl_messagep& m) {
    std::vector<std::string> out;
    // An order without an agent-directives section gives an empty list.
    workorder wo(m);
    const xml_messagep s = wo.get_section(workorder::agent_directives);
    if (s.isnull()) return out;
    for (const xml_messagep& f : s->children)
        out.push_back(str(f->getstring(ustring("name"))) + "=" + str(f->getstring(ustring("value"))));
    return out;
}

struct entry {
    std::string fullname;
    int labelnum;
    bool internal;
    // All three fields take part, so a merged old piece differs from a new one by its internal
    // flag alone.
    bool operator==(const entry& o) const {
        return fullname == o.fullname && labelnum == o.labelnum && internal == o.internal;
    }
};
// Prints "name|label|internal" in gtest's failure messages.
std::ostream& operator<<(std::ostream& os, const entry& e) {
    return os << e.fullname << "|" << e.labelnum << "|" << e.internal;
}

class BackupRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Library setup runs once for the suite, before any case builds messages or sockets.
        xmldoc::libinit();
        ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0);
    }
    void SetUp() override {
        // The previous values are kept so TearDown can set them back: the spawn start wait is
        // widened and the finish wait shortened.
        previous_start_wait = ctl_man::set_spawn_start_wait_ms(10000);
        previous_finish_wait = ctl_spawn::set_finish_wait_ms(200);
        oldpem = sslcontext::pempath;
        // An empty scratch directory as the certificate path.
        sslcontext::pempath = ustring(nocerts.dir.c_str());  // plain TCP
        supstate = ctl_statep(new ctl_state(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("SUP")),
                                            ustring(""), 0, ctl_queuep(), ctl_queuep()));
        // The idle supervisor has the table's supervisor role, and its state's queue receives what
        // the engines' runs send up.
        table.set_sup(ctl_supp(new idlesup(clientflags, table, supstate)));
        // The table holds the listener through ctl_listenp; the raw pointer is kept so TearDown
        // can terminate it.
        listener = new ctl_listen(table, 0, false);
        table.set_listen(ctl_listenp(listener));
        listener->start();
        // A port above 0 means the listener is bound before any engine is told where to call.
        ASSERT_GT(table.get_listenport(10000), 0);

        install_pntar(bed);
        fs::create_directories(orders());
        // Open to every user, so engine runs started under another user can write their orders
        // there; engine.log is 0666 for the same reason.
        fs::permissions(orders(), fs::perms(0777));
        write_text(bed.var() + "/engine.log", "", fs::perms(0666));

        runflags.bindir = ustring(bed.bin().c_str());
        runflags.sysdir = ustring(bed.etc().c_str());
        runflags.vardir = ustring(bed.var().c_str());
        runflags.oracle_home = ustring(bed.orahome().c_str());
        runflags.orahome = ustring();
        runflags.storageapp_username = ustring("<default>");
        runflags.no_of_channels = 2;
        runflags.backup_archive_log = true;
        runflags.backup_database = true;
        runflags.delete_archive_log = true;
        runflags.delete_all_archive_logs = false;
        runflags.backup_incr = 0;
        runflags.backup_incr_l0 = runflags.backup_incr_l1 = runflags.backup_incr_cum_l1 = false;
        runflags.callbackporttimeoutsecs = 10;
        runflags.subprocesstimeoutsecs = 30;
        runflags.wrapupprocesstimeoutsecs = 30;
        runflags.setPartialForRmanHidden = false;
        runflags.vsrenabled = false;
        runflags.target = ustring();
        runflags.nohistory = false;
        runflags.preserve_tmp_files = false;
        runflags.media_management_library = ustring();

        // The pump starts last, once the queue, table and options it reads are in place.
        pump = std::thread([this] { serve_sup(); });
    }
    void TearDown() override {
        // As the assist's body does after each database: channels that
        // never got a library stop accepting.
        if (!assist.isnull()) assist->close_socket();
        // The pump sees stop at its next dequeue timeout and ends, so join returns.
        stop = true;
        pump.join();
        // Each manager still in the table is removed, and its progress/wrap-up queue is replaced
        // by an empty one before the listener ends.
        for (const ustring& k : table.mankeys()) {
            const ctl_manp m = table.remove_manager(k);
            if (!m.isnull()) m->set_progresswrapup_queue(ctl_queuep());
        }
        listener->terminate(true);
        sslcontext::pempath = oldpem;
        ctl_man::set_spawn_start_wait_ms(previous_start_wait);
        ctl_spawn::set_finish_wait_ms(previous_finish_wait);
    }

    // The supervisor's part: wrap-ups kept once per run in the assist's
    // summary and marked on the run's state; the kinds that came, in order.
    void serve_sup() {
        const ctl_queuep q = supstate->default_recv_queue;
        while (!stop) {
            ctl_messagep m;
            ctl_queuep r;
            // The one-unit timeout lets the loop recheck stop. A timeout or null message takes no
            // lock.
            if (q->dequeue(m, r, 1) != ctl_queue::dequeued_ret || m.isnull()) continue;
            // The lock is shared with make_job and the drain case. While a case holds it, the pump
            // stops here after taking one message.
            std::lock_guard<std::mutex> hold(lock);
            kinds.push_back(str(m->gettype().image()));
            // Every kind is logged, but only wrap-up summaries are kept, and only once the assist
            // exists.
            if (m->gettype() != T(T::status_wrapup_summary) || assist.isnull()) continue;
            int code = 0;
            // Stored only when no summary for this work id exists yet, so a repeated wrap-up is
            // kept once.
            if (assist->summary.get_summary(m->getwid(), code).isnull()) assist->summary.store_status_wrapup_summary(m);
            const ctl_statep s = table.lookup_manager_statep(m->getkey());
            // Marks the run's state by its key, as check_manager reads wrapup_sent.
            if (!s.isnull()) s->set_wrapup_sent(true);
        }
    }
    int count(const std::string& kind) {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const std::string& k : kinds) n += k == kind;
        return n;
    }

    // The job of W1 with ORCL as its target, and the record of its one
    // database as the assist's body makes it.
    void make_job() {
        // A snapup of the target ORCL for client C1, plugin 1002, job W1.
        ctl_messagep order(new ctl_message(ustring(
            "<snapup><targetlist><path name=\"ORCL\"/></targetlist></snapup>")));
        order->entercidpidwid(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("W1")));
        // The pump reads assist, so it is set under the same lock.
        std::lock_guard<std::mutex> hold(lock);
        assist = pnoracle_assistp(new pnoracle_assist(table, runflags, order));
    }
    pnoracle_info database() const {
        // The same info the assist's body builds: W1, C1, hidden-RMAN process id, target ORCL.
        pnoracle_info info(runflags.bindir, runflags.vardir, runflags.sysdir, false);
        info.widpidcid(widtype(ustring("W1")), pidtype(pidtype::my_os, pidtype::oracle_rman_hidden),
                       cidtype(ustring("C1")));
        info.set_target(ustring("ORCL"));
        return info;
    }

    std::string orders() const { return bed.var() + "/orders"; }
    ctl_messagep order_of(const std::string& wid) const {
        const std::string text = read_text(orders() + "/" + wid + ".xml");
        // An empty file means no order, so callers can check for null instead of parsing nothing.
        if (text.empty()) return ctl_messagep();
        return ctl_messagep(new ctl_message(ustring(text.c_str())));
    }
    std::vector<entry> view_of(const ctl_messagep& m) const {
        std::vector<entry> out;
        workorder wo(m);
        const snapview_xml view(wo.get_snapview());
        for (int i = 0; i < view.entry_count(); ++i) {
            bool isfile = false, internal = false;
            ustring acnt, hextime, fullname;
            // -1 stays when get_entry fails; that failure is reported by the check just below.
            int labelnum = -1;
            EXPECT_TRUE(view.get_entry(i, isfile, acnt, labelnum, hextime, fullname, internal));
            out.push_back(entry{str(fullname), labelnum, internal});
        }
        return out;
    }
    // The rman stand-in's record of its real run.
    peers::peer_record rman_run() const {
        // The last rman record that has "command". When there is none, the default record with an
        // empty role comes back.
        peers::peer_record last;
        for (const peers::peer_record& r : bed.records())
            if (r.role == "rman" && r.has("command")) last = r;
        return last;
    }
    // The pieces the stand-in fed to engines, in the order they ended.
    std::vector<std::string> stored_pieces() const {
        std::vector<std::string> out;
        // The engine_exit values of that run, in recorded order: one per piece, ending in the
        // engine's exit code.
        for (const std::string& e : rman_run().all("engine_exit")) out.push_back(e);
        return out;
    }

    // bed comes first: the environment scopes below take its paths when they are built.
    peers::testbed bed;
    scratchdir nocerts;
    runflags_scope keepflags;
    jobflags keepjob;
    // Each scope sets its variable for the whole case, so every child the job starts sees the
    // bed's record, log, order directory and store.
    envscope record{"PN_PEER_RECORD", bed.record_file().c_str()};
    envscope enginelog{"PN_ENGINE_LOG", (bed.var() + "/engine.log").c_str()};
    envscope engineorders{"PN_ENGINE_ORDERS", orders().c_str()};
    envscope store{"PN_ENGINE_STORE", "1"};
    envscope pieces{"PN_PEER_PIECES", "2"};
    envscope libpath{"LD_LIBRARY_PATH", nullptr};
    envscope sid{"ORACLE_SID", nullptr};
    short_polls polls;
    client_config_flags clientflags;
    ctl_table table;
    ctl_statep supstate;
    ctl_listen* listener = nullptr;
    ustring oldpem;
    unsigned int previous_start_wait = 0;
    unsigned int previous_finish_wait = 0;
    outcapture out;

    std::mutex lock;
    pnoracle_assistp assist;
    std::vector<std::string> kinds;
    std::atomic<bool> stop{false};
    // Declared last, so it is destroyed first; TearDown has already joined it by then.
    std::thread pump;
};

// The agent directives the final view's order must end with, in this order.
const std::vector<std::string> makeview_flags = {
    "makeview=true",      "freezetimeout=0",       "freezemethod=none", "makeview_nosubsysteminfos=true",
    "makeview_pluginmerge=true", "xmlunentitifykvnpaths=true", "incpartials=true", "nocache=true",
};

TEST_F(BackupRun, TwoChannelsOneEngineRunPerPieceThenOneView) {
    make_job();
    pnoracle_info info = database();
    // assist_snapup runs RMAN and every per-piece engine on this thread before it returns.
    ASSERT_EQ(assist->assist_snapup(info), 0) << out.text();

    // Two pieces on each channel, the control file's autobackup on the
    // first: five engine runs, each of its own sub-order.
    const peers::peer_record r = rman_run();
    EXPECT_EQ(r.all("channel"), (std::vector<std::string>{"c0 done", "c1 done"})) << out.text();
    const std::vector<std::string> ends = stored_pieces();
    // Five engine runs: two pieces on each of the two channels and the control file's autobackup.
    ASSERT_EQ(ends.size(), 5u) << out.text();
    // Each value ends in the engine's exit code, " 0" for success.
    for (const std::string& e : ends) EXPECT_EQ(e.substr(e.size() - 2), " 0") << e;
    std::vector<std::string> targets;
    // Sub-orders W1#1 to W1#5, each written by its engine run, under plugin id 1054 with a single
    // target.
    for (int n = 1; n <= 5; ++n) {
        const ctl_messagep piece = order_of("W1#" + std::to_string(n));
        ASSERT_FALSE(piece.isnull()) << n;
        EXPECT_EQ(piece->getpid().number(), 1054);
        workorder wo(piece);
        ortle::vector<ustring> list;
        wo.get_list(workorder::targetlist, list, nullptr);
        ASSERT_EQ(list.size(), 1u);
        targets.push_back(str(list[0]));
    }
    std::sort(targets.begin(), targets.end());
    // After sorting, the control file comes first ('C' before 'O'). Its last 11 characters are
    // "YYYYMMDD-00", so the 8 from there give the date. For example, "...-20250106-00" gives
    // "20250106".
    const std::string date = targets[0].substr(targets[0].size() - 11, 8);
    EXPECT_EQ(targets, (std::vector<std::string>{"19/ORCL/CONTROLFILE.ORCL.c-1234567890-" + date + "-00",
                                                 "19/ORCL/ORCL_01c0pn_1_1", "19/ORCL/ORCL_01c1pn_1_1",
                                                 "19/ORCL/ORCL_02c0pn_1_1", "19/ORCL/ORCL_02c1pn_1_1"}));
    // Each library was answered with its run's key and each run retired.
    const std::vector<std::string> sbt = r.all("sbt");
    int keys = 0;
    for (const std::string& line : sbt) keys += line.find("< startpntar server 1054-W1#") != std::string::npos;
    EXPECT_EQ(keys, 5);
    EXPECT_TRUE(table.mankeys().empty());
    // The temporary files are gone; the channel logs start as made.
    EXPECT_FALSE(fs::exists(str(info.rman_cmd1)));
    EXPECT_FALSE(fs::exists(str(info.rman_quit)));
    EXPECT_FALSE(fs::exists(str(info.rman_cred1)));
    // The channel logs come from the template path, with the placeholder replaced by 0 and 1.
    for (int c = 0; c < 2; ++c) {
        const std::string log = str(info.pntar_log.replace(ustring("CHANNELNUMNER_PLACEHOLDER"),
                                                           ustring::sprintf("%d", c)));
        EXPECT_EQ(read_text(log), "---\n") << log;
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        // Each log keeps its first content, mode 0640 and the Oracle user as owner.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, bed.oracle_uid());
    }
    EXPECT_TRUE(fs::exists(str(info.rman_log1)));

    int retcode = 0;
    // The view run is started by the job itself as sub-order W1#0 and reports five entries.
    EXPECT_EQ(assist->make_snapview(false, retcode), 5u) << out.text();
    EXPECT_EQ(retcode, 0);
    EXPECT_TRUE(out.has("Creating manager for snapview"));
    const ctl_messagep view = order_of("W1#0");
    ASSERT_FALSE(view.isnull()) << out.text();
    std::vector<std::string> flags = flags_of(view);
    ASSERT_GE(flags.size(), makeview_flags.size());
    // Only the tail is compared, so directives earlier in the order are free.
    EXPECT_EQ(std::vector<std::string>(flags.end() - static_cast<long>(makeview_flags.size()), flags.end()),
              makeview_flags);
    std::vector<std::string> names;
    for (const entry& e : view_of(view)) {
        // Every entry is a piece of this backup, none merged from an earlier one.
        EXPECT_FALSE(e.internal) << e;
        names.push_back(e.fullname);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, targets);
    // Each run's manager repeats its wrap-up when it ends: six runs, kept once each.
    EXPECT_GE(count("status_wrapup_summary"), 6);
    EXPECT_EQ(assist->summary.status_wrapup_summary_count(), 6);
    EXPECT_TRUE(table.mankeys().empty());
}

TEST_F(BackupRun, LevelOneLinksTheEarlierPieces) {
    runflags.backup_incr_l1 = true;
    write_text(bed.root() + "/hist/answer",
               "<history><snapup plugin=\"1002\" backuptype=\"full\" labelnum=\"7\"/></history>", fs::perms(0644));
    write_text(bed.root() + "/list/answer",
               "<listing><d name=\"19\"><d name=\"ORCL\"><f name=\"ORCL_01old\"/><f name=\"ORCL_02old\"/></d></d>"
               "</listing>",
               fs::perms(0644));
    make_job();
    pnoracle_info info = database();
    ASSERT_EQ(assist->assist_snapup(info), 0) << out.text();
    // The level-1 request is turned into backup_incr 2 during the snapup.
    EXPECT_EQ(runflags.backup_incr, 2);
    int retcode = 0;
    // Seven entries: the five new pieces and the two older ones from the listing.
    EXPECT_EQ(assist->make_snapview(false, retcode), 7u) << out.text();
    EXPECT_EQ(retcode, 0);
    const ctl_messagep view = order_of("W1#0");
    ASSERT_FALSE(view.isnull());
    EXPECT_EQ(flags_of(view).back(), "backup-type=incremental_full");
    const std::vector<entry> entries = view_of(view);
    ASSERT_EQ(entries.size(), 7u);
    for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(entries[i].internal) << entries[i];
    // The older pieces come last, with label 7 from history and marked internal.
    EXPECT_EQ(entries[5], (entry{"19/ORCL/ORCL_01old", 7, true}));
    EXPECT_EQ(entries[6], (entry{"19/ORCL/ORCL_02old", 7, true}));
}

TEST_F(BackupRun, LevelOneWithoutAnEarlierBackupFails) {
    runflags.backup_incr_l1 = true;
    // The history run ends with 1, so no earlier full backup is found.
    write_text(bed.root() + "/hist/exit", "1", fs::perms(0644));
    make_job();
    pnoracle_info info = database();
    // The job returns 5 before any RMAN run for the backup.
    EXPECT_EQ(assist->assist_snapup(info), 5);
    const char says[] =
        "An incremental backup was requested but there is no previous full backup.  Please perform a full backup "
        "before any subsequent full backups.";
    EXPECT_TRUE(out.has(says)) << out.text();
    // RMAN was never started for the backup.
    EXPECT_TRUE(rman_run().role.empty());
}

TEST_F(BackupRun, RmanFailureAndAFailedViewRun) {
    envscope rmanexit{"PN_PEER_EXIT", "1"};
    make_job();
    pnoracle_info info = database();
    // The failure shows as 3, both as the return value and as the job's error code.
    EXPECT_EQ(assist->assist_snapup(info), 3);
    EXPECT_EQ(assist->get_errorcode(), 3);

    // The pieces were stored all the same; their view's run fails.
    envscope viewexit{"PN_ENGINE_MAKEVIEW_EXIT", "157"};
    int retcode = 0;
    EXPECT_EQ(assist->make_snapview(false, retcode), 0u);
    // The view run ends with 157; the job reports 152 and no entries.
    EXPECT_EQ(retcode, 152);
    EXPECT_TRUE(out.has("Unable to successfully process snapview workorder because of No error")) << out.text();
    EXPECT_TRUE(table.mankeys().empty());
}

TEST_F(BackupRun, AQueueThatDoesNotDrainFailsTheViewWhichIsStillMade) {
    // One piece on one channel, and the control file's autobackup.
    envscope onepiece{"PN_PEER_PIECES", "1"};
    // With one channel and PN_PEER_PIECES 1 there are two pieces: the data piece and the control
    // file.
    runflags.no_of_channels = 1;
    make_job();
    pnoracle_info info = database();
    ASSERT_EQ(assist->assist_snapup(info), 0) << out.text();

    // The supervisor is stuck: it holds at most one message, the other
    // stays queued, and the view waits for it no longer.
    runflags.wrapupprocesstimeoutsecs = 0;
    int retcode = 0;
    size_t entries = 0;
    {
        // The lock stops the pump after it has taken at most one of the two queued messages, so
        // the other one stays queued while make_snapview runs.
        std::lock_guard<std::mutex> hold(lock);
        for (int i = 0; i < 2; ++i)
            supstate->default_recv_queue->enqueue(ctl_messagep(new ctl_message(T(T::status_get))));
        entries = assist->make_snapview(false, retcode);
    }
    EXPECT_EQ(retcode, 152);
    EXPECT_TRUE(out.has("Failed to consolidate backup on Plenor server")) << out.text();
    // The two pieces are still counted and the view's order is written, though the result is 152.
    EXPECT_EQ(entries, 2u) << out.text();
    EXPECT_FALSE(order_of("W1#0").isnull()) << out.text();
}

// ---- the whole program ----

// The program in the control-interface mode against the stand-in agent,
// with the bed as its installation: one work order, then its end.
class BackupProcess : public ::testing::Test {
protected:
    BackupProcess() {
        // The bed is installed in the constructor, so the member scopes already point at a
        // complete tree.
        install_pntar(bed);
        fs::create_directories(orders());
        fs::permissions(orders(), fs::perms(0777));
        write_text(bed.var() + "/engine.log", "", fs::perms(0666));
    }
    // The last run's child directory goes with the fixture.
    ~BackupProcess() override { removechilddir(result); }

    // Runs the program for the work order of `targets`; `during` runs on the
    // test's thread while the job goes on. The program's exit code.
    int run(const std::vector<std::string>& targets, const std::function<void()>& during = {}) {
        return run_with(agent, targets, during);
    }
    // The same for a work order of `kind` and `wid`.
    int run_with(ctlpeer::agent& agent, const std::vector<std::string>& targets,
                 const std::function<void()>& during = {}, T::message_type kind = T::snapup,
                 const std::string& wid = "W1") {
        // Each run starts from a fresh result, so text() shows only this run.
        removechilddir(result);
        result = childrun();
        EXPECT_TRUE(agent.opened);
        const std::vector<std::string> args{
            "--ignoreconfig", "--ctlinterface=" + wid, "--ctlcallport=" + std::to_string(agent.port()),
            "--afterfinalwrapupdelaysecs=0", "--bindir=" + bed.bin(), "--sysdir=" + bed.etc(),
            "--vardir=" + bed.var(), "--oracle_home=" + bed.orahome(), "--no_of_channels=2"};
        // The program runs on its own thread while this one sends the order. The thread captures
        // by reference and is joined before returning.
        std::thread program([&] { result = runprogram(bed.pnoracle(), args); });
        ctl_messagep order(new ctl_message(T(kind)));
        order->entercidpidwid(cidtype(ustring("C1")), pidtype(1002), widtype(ustring(wid.c_str())));
        workorderp view(new workorder(order));
        ortle::vector<ustring> list;
        for (const std::string& t : targets) list.push_back(ustring(t.c_str()));
        view->set_list(workorder::targetlist, list);
        // The order is sent as a work order that holds only the given targets.
        EXPECT_TRUE(agent.send(view->create_workorder(order, false, workorder::mergetype::USE_MINE)));
        if (during) during();
        // Waits up to 120000 for the program's last message. The join follows even when the wait
        // fails.
        agent.waitfor([&] { return agent.has("stop_progress_pntar"); }, 120000);
        program.join();
        // A run ended by a signal gives -1.
        return WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
    }
    std::string text() const { return result.out + result.err; }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
    std::vector<std::string> kinds() {
        // The agent fills kinds on its own thread, so a copy is taken under its mutex.
        std::lock_guard<std::mutex> hold(agent.m);
        return agent.kinds;
    }
    std::string orders() const { return bed.var() + "/orders"; }
    std::vector<peers::peer_record> rman_runs() const {
        // Only records with "command". The record file grows over the whole case, so a restore
        // after a backup lists the backup's run first.
        std::vector<peers::peer_record> out;
        for (const peers::peer_record& r : bed.records())
            if (r.role == "rman" && r.has("command")) out.push_back(r);
        return out;
    }

    peers::testbed bed;
    envscope record{"PN_PEER_RECORD", bed.record_file().c_str()};
    envscope enginelog{"PN_ENGINE_LOG", (bed.var() + "/engine.log").c_str()};
    envscope engineorders{"PN_ENGINE_ORDERS", orders().c_str()};
    envscope store{"PN_ENGINE_STORE", "1"};
    envscope pieces{"PN_PEER_PIECES", "2"};
    envscope libpath{"LD_LIBRARY_PATH", nullptr};
    envscope sid{"ORACLE_SID", nullptr};
    // The same short polling the in-process fixtures use, passed to the program through the
    // environment.
    envscope polls{short_polls_name, short_polls_value};
    ctlpeer::agent agent;
    childrun result;
};

TEST_F(BackupProcess, BackupOfOneDatabaseEndsWithZero) {
    ASSERT_EQ(run({"ORCL"}), 0) << text();
    const std::vector<std::string> k = kinds();
    ASSERT_FALSE(k.empty());
    EXPECT_EQ(k.front(), "start_progress_pntar");
    // The program opens progress once, and sends one wrap-up summary for the whole job.
    EXPECT_EQ(std::count(k.begin(), k.end(), "start_progress_pntar"), 1);
    EXPECT_GE(std::count(k.begin(), k.end(), "workorder_status"), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), "status_wrapup_summary"), 1);
    EXPECT_EQ(k.back(), "stop_progress_pntar");
    // The final view holds five entries and its run ended with 0.
    EXPECT_TRUE(has("snapview 5, exitcode 0")) << text();

    // The final view: the job's id with sub-order 0, one entry per piece.
    const std::string image = read_text(orders() + "/W1#0.xml");
    ASSERT_FALSE(image.empty()) << text();
    const ctl_messagep view(new ctl_message(ustring(image.c_str())));
    const std::vector<std::string> flags = flags_of(view);
    ASSERT_GE(flags.size(), makeview_flags.size());
    EXPECT_EQ(std::vector<std::string>(flags.end() - static_cast<long>(makeview_flags.size()), flags.end()),
              makeview_flags);
    workorder wo(view);
    EXPECT_EQ(snapview_xml(wo.get_snapview()).entry_count(), 5);

    // Nothing of the run's temporary files is left; its logs are.
    int logs = 0;
    // Walks the whole var tree: no RMAN .txt command files and no ORCL-*.tmp files may be left.
    for (const auto& e : fs::recursive_directory_iterator(bed.var())) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0 &&
                     name.find("RMAN") != std::string::npos)
            << name;
        EXPECT_FALSE(name.compare(0, 5, "ORCL-") == 0 && name.size() > 4 &&
                     name.compare(name.size() - 4, 4, ".tmp") == 0)
            << name;
        if (name.find("RMANORCL") != std::string::npos && name.find(".log") != std::string::npos) ++logs;
    }
    // At least three logs whose name holds "RMANORCL".
    EXPECT_GE(logs, 3);  // RMAN's and the two channels'
}

// One failure per case, run apart: each is a whole backup.
struct failure_row {
    const char* name;
    std::vector<std::string> targets;
    const char* switch_name;
    const char* switch_value;
    int code;
    const char* says;
};

const std::vector<failure_row>& failures() {
    // With two targets, only PROD fails; the exit code is 170 rather than 157.
    static const std::vector<failure_row> rows = {
        {"rman fails", {"ORCL"}, "PN_PEER_EXIT", "1", 157,
         "Snapup of ORCL aborted due to rman terminated abnormally - check the logs"},
        {"one of two fails", {"ORCL", "PROD"}, "PN_PEER_EXIT_SIDS", "PROD=1", 170,
         "Snapup of PROD aborted due to rman terminated abnormally - check the logs"},
        {"view run fails", {"ORCL"}, "PN_ENGINE_MAKEVIEW_EXIT", "157", 157,
         "Unable to successfully process snapview workorder because of No error"},
    };
    return rows;
}

class BackupFailure : public BackupProcess, public ::testing::WithParamInterface<size_t> {};

TEST_P(BackupFailure, FailuresAndTheirExitCodes) {
    const failure_row& r = failures()[GetParam()];
    // The row's variable is set for the whole run and unset afterwards.
    envscope sw{r.switch_name, r.switch_value};
    EXPECT_EQ(run(r.targets), r.code) << r.name << "\n" << text();
    EXPECT_TRUE(has(r.says)) << r.name << "\n" << text();
}

std::string failure_name(const ::testing::TestParamInfo<size_t>& p) {
    return case_name(failures()[p.param].name);
}

INSTANTIATE_TEST_SUITE_P(BackupProcess, BackupFailure, ::testing::Range<size_t>(0, failures().size()), failure_name);

TEST_F(BackupProcess, CancelWhileThePiecesAreStored) {
    // Held engine runs keep the pieces in storing while the cancel arrives.
    envscope hold{"PN_ENGINE_HOLD", "60"};
    const int code = run({"ORCL"}, [&] {
        // The first workorder_status shows the pieces' runs have started; the cancel names plugin
        // 1002 and job W1.
        ASSERT_TRUE(agent.waitfor([&] { return agent.has("workorder_status"); }, 60000));
        ctl_messagep cancel(new ctl_message(T(T::cancel)));
        cancel->set_arg_cancel(pidtype(1002), widtype(ustring("W1")));
        ASSERT_TRUE(agent.send(cancel));
    });
    // A cancelled job exits with 163.
    EXPECT_EQ(code, 163) << text();
    EXPECT_TRUE(has("Cancel request received")) << text();
    // Each channel's library was told, in the frame of "cancel server".
    const std::vector<peers::peer_record> runs = rman_runs();
    ASSERT_EQ(runs.size(), 1u);
    int cancels = 0;
    // A "<" line is an answer from the job to the library: one cancel per channel.
    for (const std::string& line : runs[0].all("sbt")) cancels += line.find("< cancel server") != std::string::npos;
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(runs[0].all("channel"), (std::vector<std::string>{"c0 cancelled", "c1 cancelled"}));
    // The closing pair still went out.
    const std::vector<std::string> k = kinds();
    ASSERT_GE(k.size(), 2u);
    EXPECT_EQ(k[k.size() - 2], "status_wrapup_summary");
    EXPECT_EQ(k.back(), "stop_progress_pntar");
}

// Lines of a recorded text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    // getline drops each '\n'; a trailing newline adds no empty last line.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int starting(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// "<piece> <digest>" values of one key over the runs, as piece -> digest.
std::map<std::string, std::string> digests(const std::vector<peers::peer_record>& runs, const std::string& key) {
    // Each value is split at its first space, for example "P1 abc" gives P1 -> abc. A later run's
    // value for the same piece replaces an earlier one.
    std::map<std::string, std::string> out;
    for (const peers::peer_record& r : runs)
        for (const std::string& v : r.all(key)) out[v.substr(0, v.find(' '))] = v.substr(v.find(' ') + 1);
    return out;
}

// The backup of ORCL, then its restore: the engine stand-in keeps every piece
// in its store, the final view tells the browse run what the backup holds,
// and RMAN reads back through the per-piece runs what it wrote.
TEST_F(BackupProcess, RestoreOfTheBackedUpDatabase) {
    envscope storedir{"PN_ENGINE_STORE_DIR", (bed.var() + "/store").c_str()};
    envscope date{"PN_PEER_DATE", "20250106"};
    // With this date and sequence the control file is named
    // CONTROLFILE.ORCL.c-1234567890-20250106-1f.
    envscope sequence{"PN_PEER_CF_SEQ", "1f"};
    ASSERT_EQ(run({"ORCL"}), 0) << text();
    ASSERT_EQ(rman_runs().size(), 1u);
    // The digests of what the backup fed to the engines, one per piece.
    const std::map<std::string, std::string> written = digests(rman_runs(), "fed_sha1");
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written.count("CONTROLFILE.ORCL.c-1234567890-20250106-1f"), 1u);
    // The browse run lists what the final view names.
    EXPECT_TRUE(fs::exists(bed.var() + "/store/view.xml"));

    // Emptied so that the browse steps found later come from the restore alone.
    std::ofstream(bed.var() + "/engine.log", std::ios::trunc).close();
    // A new agent for the restore; run_with checks that it is open.
    ctlpeer::agent again;
    ASSERT_EQ(run_with(again, {"ORCL"}, {}, T::restore, "W2"), 0) << text();
    {
        std::lock_guard<std::mutex> hold(again.m);
        ASSERT_GE(again.kinds.size(), 2u);
        EXPECT_EQ(again.kinds[again.kinds.size() - 2], "status_wrapup_summary");
        EXPECT_EQ(again.kinds.back(), "stop_progress_pntar");
    }

    // The browse run: its command line, an order without targets, one
    // listing for the target, then its cancel.
    const std::vector<std::string> args = lines_of(read_text(bed.root() + "/browse.args"));
    // Eight lines: $0 and the seven arguments of the browse run.
    ASSERT_EQ(args.size(), 8u) << read_text(bed.root() + "/browse.args");
    EXPECT_EQ(args[0], bed.bin() + "/pntar");
    EXPECT_EQ(args[1], "--internal");
    EXPECT_EQ(args[2], "--sysdir=\"" + bed.etc() + "\"");
    EXPECT_EQ(args[3], "--bindir=\"" + bed.bin() + "\"");
    // The browse run's vardir is the bed's client-log directory, not var.
    EXPECT_EQ(args[4], "--vardir=\"" + bed.clientlogs() + "\"");
    EXPECT_EQ(args[5].compare(0, 15, "--ctlcallport=\""), 0) << args[5];
    // The browse run's control interface ends in "#browse_pntar", with the closing quote.
    const std::string key_suffix = "#browse_pntar\"";
    EXPECT_EQ(args[6].compare(0, 16, "--ctlinterface=\""), 0) << args[6];
    EXPECT_TRUE(args[6].size() > key_suffix.size() &&
                args[6].compare(args[6].size() - key_suffix.size(), key_suffix.size(), key_suffix) == 0)
        << args[6];
    EXPECT_EQ(args[7].compare(0, 11, "--logfile=\""), 0) << args[7];
    // Its order carries the job's id (the pieces' have sub-orders).
    const std::string browse = read_text(orders() + "/W2.xml");
    ASSERT_FALSE(browse.empty());
    const ctl_messagep loop(new ctl_message(ustring(browse.c_str())));
    EXPECT_EQ(loop->gettype().ty, T::perform_command_loop);
    {
        workorder wo(loop);
        ortle::vector<ustring> list;
        wo.get_list(workorder::targetlist, list, nullptr);
        EXPECT_TRUE(list.empty());
    }
    const std::vector<std::string> steps = lines_of(read_text(bed.var() + "/engine.log"));
    const std::vector<std::string> browsing{"recv perform_command_loop", "recv list_snapup_contents ORCL",
                                            "sent list_snapup_contents", "recv cancel"};
    auto at = steps.begin();
    // Each search starts at the last match, so the steps must appear in this order.
    for (const std::string& step : browsing) {
        at = std::find(at, steps.end(), step);
        EXPECT_NE(at, steps.end()) << step << "\n" << read_text(bed.var() + "/engine.log");
    }

    // Phase 1 through one channel, phase 2 through both.
    const std::vector<peers::peer_record> runs = rman_runs();
    // The backup's run and the two restore phases.
    ASSERT_EQ(runs.size(), 3u) << text();
    const std::vector<std::string> one = lines_of(runs[1].get("cmdfile"));
    ASSERT_GE(one.size(), 2u);
    EXPECT_TRUE(holds(one, "set dbid=1234567890;"));
    EXPECT_TRUE(holds(one, "restore controlfile from autobackup MAXSEQ=31 until time = "
                           "\"TO_DATE('20250106','YYYYMMDD')\";"))
        << runs[1].get("cmdfile");
    EXPECT_TRUE(holds(one, "startup mount;"));
    EXPECT_EQ(one[one.size() - 2], "}");
    EXPECT_EQ(one.back(), "list backup;");
    EXPECT_EQ(starting(one, "allocate channel"), 1);
    EXPECT_EQ(starting(one, "send  channel 'c0'"), 1);
    EXPECT_EQ(runs[1].all("channel"), (std::vector<std::string>{"c0 done"}));
    const std::vector<std::string> two = lines_of(runs[2].get("cmdfile"));
    ASSERT_GE(two.size(), 2u);
    EXPECT_EQ(starting(two, "allocate channel"), 2);
    EXPECT_EQ(starting(two, "send channel 'c"), 2);
    EXPECT_TRUE(holds(two, "set until scn 2600;")) << runs[2].get("cmdfile");
    EXPECT_TRUE(holds(two, "restore database;"));
    EXPECT_TRUE(holds(two, "recover database;"));
    EXPECT_EQ(two[two.size() - 2], "}");
    EXPECT_EQ(two.back(), "alter database open resetlogs;");
    EXPECT_EQ(runs[2].all("channel"), (std::vector<std::string>{"c0 done", "c1 done"}));
    for (const peers::peer_record& r : runs) EXPECT_EQ(r.get("exit"), "0");

    // Every piece came back as it was written.
    const std::map<std::string, std::string> read =
        digests(std::vector<peers::peer_record>(runs.begin() + 1, runs.end()), "read_sha1");
    EXPECT_EQ(read, written);
    for (const peers::peer_record& r : std::vector<peers::peer_record>(runs.begin() + 1, runs.end()))
        for (const std::string& n : r.all("read")) EXPECT_NE(n.substr(n.rfind(' ')), " 0") << n;
}

}  // namespace
