// The thread that performs one job of the Oracle plug-in (pnoracle_assist),
// and the small helpers of its unit.
//
// The supervisor creates one assist per backup, restore or validate work
// order, starts it, may cancel it with terminate(), stores the engines'
// wrap-ups in its summary accumulator and, once the assist has posted
// ctl_assist_exit to the supervisor's queue, reads its counters and result
// code. The assist owns everything a job holds: its SBT listener and channel
// connections and the engine managers it registers.
//
// Threads: body() runs on the assist's own thread. The supervisor's thread
// calls terminate(), set_snapupcreatetime(), fills `summary` (which locks
// itself) and reads the accessors after ctl_assist_exit has arrived; every
// counter and code the body writes is written before it posts that message.
// `terminated` and `snapup_create_time` are atomic because the other thread
// writes them while the job runs.
//
// The listing of an earlier backup is kept apart from the thread: it takes
// the option set, the job's work order and the label list of the job as
// arguments, so that the thread's own members of that name hand them their
// fields.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/containers/assoc.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/safepool.h"
#include "common/net/sock.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"
#include "pnclient/ctl_man.h"
#include "pnclient/ctl_message.h"
#include "pnclient/ctl_spawn.h"
#include "pnclient/ctl_state.h"
#include "pnclient/plugin_summary_accum.h"
#include "pnclient/workorder.h"
#include "rman2/pnconnect.h"
#include "rman2/pnoracle_info.h"

class ctl_table;
class pnoracle_config_flags;
class pnoracle_info;

class pnoracle_assist : public threadbase {
public:
    // ---- constants ----
    // Slots of each channel array: channel numbers 0 to 254.
    static const int max_channels = 255;
    // The result codes the body sets itself (the jobs set the others).
    static const int errorcode_refused = 152;
    static const int errorcode_no_job = 157;
    // Refusals of the database locks a backup waits through before it
    // gives up (11 attempts in all).
    static const int max_lock_waits = 10;
    // What a job operation of a kind this program has no job for answers;
    // the body then ends the work order as one without a job.
    static const int job_absent = INT_MIN;

    // ---- test seams ----
    // Scripted job operations: each function that is set stands in for the
    // job operation of its name and returns the scripted result; one that
    // is not set leaves the assist's own operation in place. The job
    // functions may set the failure text and result code the assist reports.
    struct scripted_jobs {
        using jobfn = std::function<int(pnoracle_info& info, ustring& errstring, int& errorcode)>;
        jobfn snapup;
        jobfn restore;
        jobfn adhoc_request;
        std::function<stringlist(const stringlist& targets, stringlist& expanded)> expand_restore_targets;
        std::function<ctl_messagep(const ustring& target)> create_new_workorder;
        std::function<size_t(bool hidden, int& retcode, stringlist& dup_list)> make_snapview;
    };
    // REQUIRES: before start(); `jobs` outlives the thread (null: none).
    void set_scripted_jobs(const scripted_jobs* jobs) { scripted = jobs; }
    // How the jobs pause (between lock attempts, around opening and closing
    // channels, per ad-hoc pass); returns the previous function (null puts
    // the real sleep back).
    using sleepfn = void (*)(unsigned msecs);
    static sleepfn setsleepfn(sleepfn f);
    // The jobs' wait per pass of their channel loop (for RMAN's end, or the
    // ad-hoc job's pause) and their pauses around opening and closing
    // channels: 1000 ms (half of it after each ad-hoc channel opened).
    // Returns the previous value; a value below 1 is taken as 1.
    static unsigned int set_pass_wait_ms(unsigned int ms);
    static unsigned int pass_wait_ms();

    // ---- construction ----
    // Fields at their starting values, description "pnoracle_assist"; not
    // started. flags is the option set the jobs read (the supervisor passes
    // runflags); workorder may be null (get_worktype then gives none).
    pnoracle_assist(ctl_table& table, const pnoracle_config_flags& flags, ctl_messagep workorder);
    // Waits for the thread, then releases the members.
    ~pnoracle_assist() override;
    pnoracle_assist(const pnoracle_assist&) = delete;
    pnoracle_assist& operator=(const pnoracle_assist&) = delete;

    // ---- the thread ----
    // The job; its last act on every path is posting ctl_assist_exit once.
    void body() override;

    // ---- called from the supervisor's thread ----
    // Cancels the job: sets `terminated` and queues one SBT "cancel" on every
    // channel connection that is set, in both arrays.
    void terminate();
    // Takes the backup's creation time from a workorder_status whose single
    // sessionprogress child carries "snapctime"; anything else changes
    // nothing.
    void set_snapupcreatetime(ctl_messagep workorder_status);

    // ---- results, read by the supervisor after ctl_assist_exit ----
    // The kind of the work order; none without one. The argument is unused.
    ctl_message::type::message_type get_worktype(ctl_messagep unused) const;
    ctl_messagep get_original_workorderp() const { return original_workorderp; }
    ustring get_sessionid_string() const { return sessionid_string; }
    // Number of database targets of the job.
    uint64_t subworkorder_count() const { return expanded_targets_count; }
    uint64_t get_cancelled_or_aborted_targets_count() const { return cancelled_or_aborted_targets_count; }
    uint64_t get_snapview_targets_count() const { return snapview_targets_count; }
    uint64_t get_snapup_create_time() const { return snapup_create_time.load(); }
    bool is_aborted() const { return aborted; }
    bool is_terminated() const { return terminated.load(); }
    int get_errorcode() const { return errorcode; }

    // Posts a new ctl_assist_exit, keyed by the work order's wid with its
    // sub-order, to the supervisor's receive queue.
    void assist_exit() const;

    // ---- the user's script hooks ----
    // Each runs the hook's scripts with its clauses (none named: nothing
    // runs) and answers the runner's subscript::post_script_action. A
    // failing script under "exit-on-error" answers exit_this_process
    // instead of ending the process: the body then ends the job.
    //
    // The job described to a script, entered into add2env in order:
    // PLENOR_WORKORDERTYPE (the job's kind), PLENOR_CID, PLENOR_PID,
    // PLENOR_PIDNUM, PLENOR_PIDNAME, PLENOR_WID of `messp` (none of these
    // four without it), and PLENOR_TARGET when `target` is not empty.
    void add_database_script_env(const ctl_messagep& messp, const ustring& target, assoc& add2env) const;
    // Once, after the locks are held; no target.
    int run_at_start_script(const ctl_messagep& messp) const;
    // Before each database's job; skip_next_target skips the database.
    int run_before_database_script(const ctl_messagep& messp, const ustring& target) const;
    // After each database's job that neither failed under exit-on-errors
    // nor was cancelled.
    int run_after_database_script(const ctl_messagep& messp, const ustring& target) const;
    // Once, after the final view; no target.
    int run_at_end_script(const ctl_messagep& messp) const;

    // Wrap-ups of the job's engine runs; the supervisor stores them.
    plugin_summary_accum summary;

    // ---- SBT channels (pnoracle_assist_sbt.cpp) ----
    // Opens the SBT listener on 127.0.0.1 (port 0: one the system picks)
    // into servsock and port_number; false when it cannot be opened.
    bool create_socket(int port);
    // Closes the SBT listener; the channel connections stay in their slots.
    void close_socket();
    // The listener the channels accept on (null before create_socket), and
    // its port (0 before).
    const tcpsockp& get_servsock() const { return servsock; }
    int get_port() const { return port_number; }
    // The reason of the job's failure; empty while it has none.
    const ustring& get_errstring() const { return errstring; }
    // Polls one channel once: -1 when no message came within the channel's
    // receive wait (1000 ms, pnconnect::set_recv_wait_ms), else
    // the received command code (also for those answered here); the message
    // is left in pnmsg.
    int get_msg(pnconnectp pncon);
    // Fills slot i of `slots` (pncon or pncon1) with a new channel connection
    // on the listener for the run-as uid and starts it; the handle, or null
    // when none could be made. The slot is written under the slot lock, so
    // a cancel from the supervisor's thread never reads it half-written.
    pnconnectp open_channel(pnconnectp* slots, int i, uid_t runas);
    // The jobs' handling of a "startpntar" taken from pncon: the per-piece
    // work order built from the job's base work order of the piece with the
    // next sequence number and a copy of info, its run registered, and the
    // library answered with the engine key followed by answer_suffix (the
    // ad-hoc job's TLS setting; empty for the others). True with the engine
    // key in `key`. False when the registration failed: errstring holds the
    // reason and the library is told "cancel server"; the job sets its code.
    bool sbt_startpntar(const pnconnectp& pncon, const ctl_messagep& base, const pnoracle_info& info,
                        const ustring& answer_suffix, ustring& key);
    // The jobs' handling of an "endpntar" taken from pncon, whose parameter
    // is `key`: answered; the run is retired only when the key was handed
    // out on this channel and not yet ended (its engine stopped first when
    // it sent no wrap-up). Whether a run was retired.
    bool sbt_endpntar(const pnconnectp& pncon, const ustring& key);

    // ---- per-piece engine runs (pnoracle_assist_engine.cpp) ----
    // Base work order of a piece whose target is given whole.
    ctl_messagep create_new_workorder(ustring target);
    // Base work order of a restore piece named by prefix and file name.
    ctl_messagep create_new_workorder(ustring fprefix, ustring fname, pnoracle_info info);
    // The per-piece work order with sub-work-order number workseq.
    ctl_messagep create_new_workorder(ctl_messagep messp, int workseq, pnoracle_info info);
    // Registers the run of messp (and, for a makeview, spawns the engine);
    // false with the reason in errdesc.
    bool hire_new_manager(ctl_messagep messp, ctl_manp& newguy, ustring& errdesc, bool is_makeview);
    // Winds the run registered under ctlinterface up.
    void retire_manager(ustring ctlinterface, const ctl_manp& oldguy, bool wait_wrapup, bool force_terminate);

    // ---- jobs (pnoracle_assist_snapup.cpp, pnoracle_assist_snapview.cpp) ----
    // The backup of one database: 0, 1 when cancelled, else a failure code
    // with its reason in errstring.
    int assist_snapup(pnoracle_info& info);
    // The final view of a backup: the number of entries of the new view;
    // retcode may be set to a failure code.
    size_t make_snapview(bool hidden, int& retcode);
    // Length of the supervisor's receive queue.
    int wait_sup_recvq() const;

    // ---- the ad-hoc job (pnoracle_assist_adhoc.cpp) ----
    // An ad-hoc RMAN session's request: as assist_snapup.
    int assist_adhoc_request(pnoracle_info& info);

    // ---- restore (pnoracle_assist_restore_lookup.cpp, pnoracle_assist_restore.cpp) ----
    // The control-file pieces to restore: every target is listed, in its
    // own request, by one browse engine run of the job's backup, and the
    // first piece of each database directory that names a target as its
    // last path elements (case ignored; every piece without targets) goes
    // into `expanded`. The browse engine is stopped before the return. The
    // answer is every visible file the engine listed, in order.
    stringlist expand_restore_targets(ctl_messagep messp, const stringlist& targets, stringlist& expanded);
    // One listing of `path` by the browse engine, started on the first
    // call: the number of answer elements put into browse_list (replacing
    // its content); 0 when none came (browse_list then as it was).
    size_t browse_snapup(ctl_messagep messp, const ustring& path, xml_messagev& browse_list);
    // Starts the browse engine in command-loop mode under the job's key
    // with "#" and subwidsuffix, and hands it the job's work order without
    // targets. False when it could not be started (or the job is
    // cancelled); a manager that waited in vain for the start stays set.
    bool create_browse_pntar(ctl_messagep messp, const ustring& subwidsuffix);
    // Cancels the browse engine and waits for its end (killed when it does
    // not end in five times subprocesstimeoutsecs): its exit code, or -1
    // when none was started or it had to be killed.
    int stop_browse_pntar();
    // The restore of one database from its control-file piece (the record's
    // target_server): 0, 1 when cancelled, 2 a refused piece run, 3 RMAN
    // failed, 4 waiting for RMAN failed, 5 a setup step or value failed, 8
    // no Oracle version found, 162 no usable control-file piece, -1 no SBT
    // listener or channel; every failure's reason in errstring.
    int assist_restore(pnoracle_info& info);
    // One restore's working values and phases (pnoracle_assist_restore.cpp).
    friend class restore_job;

private:
    // Sleeps ms through the sleep seam.
    static void pause(unsigned int ms);
    // ---- the body's steps ----
    // The job operations through the scripted seam when it has them.
    int run_job(ctl_message::type::message_type kind, bool adhoc, pnoracle_info& info);
    stringlist run_expand_restore_targets(const stringlist& targets, stringlist& expanded);
    ctl_messagep run_create_new_workorder(const ustring& target);
    size_t run_make_snapview(bool hidden, int& retcode);
    // After a pass: the listener and every channel connection closed.
    void close_channels(ctl_message::type::message_type kind, bool adhoc, int result);
    // A hook's script asked to end the process: the job ends here instead,
    // every database counted cancelled.
    void end_by_script();
    // The body after the work order has been read.
    void run_work_order(const workorderp& view, const stringlist& targets);

    ctl_table& table;
    const pnoracle_config_flags& flags;
    const ctl_messagep original_workorderp;
    ustring sessionid_string;
    uint64_t expanded_targets_count;
    uint64_t cancelled_or_aborted_targets_count;
    uint64_t snapview_targets_count;
    std::atomic<uint64_t> snapup_create_time;
    std::atomic<bool> terminated;
    bool aborted;  // no step sets it
    // Control session and engine spawner of an engine run the assist drives
    // itself (browse, ad-hoc, final view).
    ctl_statep state;
    ctl_spawnp subprocess;
    ctl_manp browse_manager;
    int errorcode;
    ustring errstring;  // the failing job's reason
    // Piece paths of the earlier backup an incremental one links to, and the
    // label number of each at the same index.
    stringlist snapup_list;
    stringlist snapup_label_list;
    ustring full_snapup_label;
    pnmessagep pnmsg;
    tcpsockp servsock;  // the SBT listener
    // Channel connections by channel number; a slot once set keeps its
    // handle until the assist goes. pncon1 serves a restore's second run.
    pnconnectp pncon[max_channels];
    pnconnectp pncon1[max_channels];
    // Guards the slot writes against terminate()'s reads on another thread.
    mtex slots_mut;
    int port_number;
    stringlist dup_list;
    int man_sequence;
    bool link_to_last_backup;
    const scripted_jobs* scripted = nullptr;

    // ---- engine keys of the SBT channels (pnoracle_assist_sbt.cpp) ----
    // One entry per "startpntar" answered with a key and not yet ended by
    // its "endpntar": the channel it was handed out on, and the key.
    struct handed_key {
        pnconnectp channel;
        ustring key;
        PN_POOLED_ALLOC(handed_key)
    };
    ortle::vector<handed_key> handed_keys;
    // Removes the entry of key on pncon; false when there is none.
    bool take_handed_key(const pnconnectp& pncon, const ustring& key);

    PN_POOLED_ALLOC_TAG(pnoracle_assist, "pnoracle_assist")
};

// True when the manager's engine has sent its wrap-up, or when the manager
// has no session state.
bool check_manager(ctl_manp man);
// Tells a manager whose engine sent no wrap-up to stop.
void force_terminate(ctl_manp old_guy);

class pnoracle_assistp : public refcounter<pnoracle_assist> {
public:
    pnoracle_assistp() = default;
    pnoracle_assistp(pnoracle_assist* p) : refcounter<pnoracle_assist>(p) {}
    pnoracle_assistp(const pnoracle_assistp& o) = default;
    pnoracle_assistp& operator=(const pnoracle_assistp& o) = default;
    ~pnoracle_assistp() override = default;
};

// With bit 0x8000 of debug word 14 set, a trace line saying whether the
// member `name` is null.
void showstat(bool isnull, const char* name);

// A copy of `str` with every blank replaced by "_": run-file stems, engine
// keys and the other names the job builds from ids that may hold blanks.
ustring sanify_string(const ustring& str);

// ---- the ad-hoc job's files (pnoracle_assist_adhoc.cpp) ----
// A copy of `text` fit to be part of a file name in vardir: every byte other
// than a letter, a digit or one of "._#-" becomes "_". The task id and the
// work-order id come from the command line and the console, and each name
// built from them must stay one file in vardir.
ustring adhoc_name_part(const ustring& text);
// The port file's one record, as the ad-hoc SBT library reads it: host byte
// order, the id text NUL-ended and zero-filled.
struct taskfile_rec {
    int32_t sbtsession_cnt;
    int32_t pntar_log_index;
    int32_t to_pnoracle_port_number;
    int32_t ctlcallport;
    char tez_workorder[256];
};
static_assert(sizeof(taskfile_rec) == 272, "the SBT library reads 272 bytes");
// Writes `rec` to a new file beside `path` (created exclusively, without
// following a link, mode 0644) and renames it over `path`, so that a reader
// never sees half a record and a link under the name is replaced, not
// followed. False, with no file left behind, when any step fails.
bool write_port_file(const ustring& path, const taskfile_rec& rec);

// Lists one backup (by label number with use_labelnum, else by label) with
// one run of the archiving engine in list mode, with the account options
// and the work order's session ticket in an owner-only flag file that is
// removed after the run. True when the engine ended with 0: its XML
// listing is then parsed into `snap_list` (a new element when null; a
// listing that does not parse is left as far as it went). False, with a
// warning and `snap_list` as it was, when the engine failed, was killed
// after five times subprocesstimeoutsecs or could not be started.
bool get_snapup_list(const pnoracle_config_flags& flags, const ctl_messagep& workorder, const ustring& label,
                     xml_messagep& snap_list, bool use_labelnum);

// Collects the pieces that the backup `full_labelnum` holds for the
// database `target`: true when at least one was found, each path appended
// to `snapup_list` and the label number to `snapup_label_list` at the same
// index. False with `errdesc` = "Unable to browse snapup" when the listing
// run failed; false without a word when the backup holds no piece of the
// target. A false result appends nothing.
bool snapup_check_content(const pnoracle_config_flags& flags, const ctl_messagep& workorder, const ustring& target,
                          const ustring& full_labelnum, stringlist& snapup_list, stringlist& snapup_label_list,
                          ustring& errdesc);

// Reads a listing (no side effects but trace lines): below the root, the
// first path component, then the database directories, then the pieces.
// Every piece under a directory named like `target` (case ignored) is
// appended as "component/directory/piece", with `labelnum` beside it. True
// when a matching directory held at least one piece.
bool collect_snapup_pieces(const xml_messagep& listing, const ustring& target, const ustring& labelnum,
                           stringlist& snapup_list, stringlist& snapup_label_list);
