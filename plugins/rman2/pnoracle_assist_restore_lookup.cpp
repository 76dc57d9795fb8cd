// The restore's lookup of its control-file pieces: a browse engine run of
// the job's backup in command-loop mode, registered like the per-piece
// runs, answers one listing per target and is cancelled at the end; the
// answers are flattened and one piece per database directory is chosen.
#include "rman2/pnoracle_assist_restore_lookup.h"

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/log/platerror.h"
#include "pnclient/arglist.h"
#include "pnclient/ctl_queue.h"
#include "pnclient/ctl_table.h"
#include "pnclient/workorder.h"
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_config_flags.h"

namespace {

using T = ctl_message::type;

const char piece_marker[] = "CONTROLFILE.";

bool tracing() { return (debug::xflag[14] & 0x8000) != 0; }

// The text without its trailing run of "/".
ustring without_trailing_slash(const ustring& text) {
    // Removes one "/" per pass and stops on empty text, so it never reads before the start. For
    // example, "dbs/ORCL//" becomes "dbs/ORCL", and "/" becomes empty.
    ustring out = text;
    while (out.bytelength() > 0 && out.tostr()[out.bytelength() - 1] == '/')
        out = out.substr(0, static_cast<size_t>(out.bytelength() - 1));
    return out;
}

// `text` is `elements` or ends in "/" and `elements`, letter case ignored.
bool ends_in_elements(const ustring& text, const ustring& elements) {
    if (text == elements) return true;
    const int n = elements.bytelength();
    const int m = text.bytelength();
    if (n == 0 || m <= n) return false;
    return text.tostr()[m - n - 1] == '/' && text.substr(static_cast<size_t>(m - n)) == elements;
}

// Whether `list` holds `path` byte for byte.
bool holds_exactly(const stringlist& list, const ustring& path) {
    for (int i = 0; i < list.size(); ++i)
        if (list[static_cast<size_t>(i)].equal(path)) return true;
    return false;
}

}  // namespace

// ---- reading the answer ----

void parse_xml_message(xml_messagep messp, stringlist& outlist, ustring& tmpstr) {
    if (messp.isnull()) return;
    const ustring& kind = messp->getcommand();
    if (kind == ustring("dir")) {
        // The directory's own path becomes the prefix handed to its children, so the caller's
        // `tmpstr` stays as it was. Each level adds one name, giving the file's full path below
        // the answer's element.
        ustring path = tmpstr / messp->getstring(ustring("name"));
        Out->msg(output::SEV_DEBUG, "parse_xml_message: dir: got %s", path.tostr());
        for (const xml_messagep& child : messp->children) parse_xml_message(child, outlist, path);
    } else if (kind == ustring("file")) {
        const ustring path = tmpstr / messp->getstring(ustring("name"));
        // A nonzero "internal" marks a hidden file, which is traced but never listed.
        if (messp->getint(ustring("internal")) != 0) {
            debug::msg("parse_xml_message: skipped hidden file: %s", path.tostr());
        } else {
            debug::msg("parse_xml_message: file: got %s", path.tostr());
            outlist.push_back(path);
        }
    }
}

void collect_browse_files(const xml_messagev& answer, int target, stringlist& files) {
    for (size_t k = 0; k < answer.size(); ++k) {
        const xml_messagep& element = answer[k];
        // Null entries and the ".system_info" element hold no piece and are passed over.
        if (element.isnull() || element->getstring(ustring("name")) == ustring(".system_info")) continue;
        Out->msg(output::SEV_DEBUG, "expand_targets: browse[%d][%d] = %s", target, static_cast<int>(k),
                 element->simage(ustring("\n"), true).tostr());
        // `found` starts empty for each element. Duplicates are checked against `files`, which
        // gathers every target's paths, so the same file listed under two targets is kept once.
        stringlist found;
        ustring prefix("");
        parse_xml_message(element, found, prefix);
        // Listings of several targets may overlap: each file once.
        for (int f = 0; f < found.size(); ++f)
            if (!holds_exactly(files, found[static_cast<size_t>(f)])) files.push_back(found[static_cast<size_t>(f)]);
    }
}

bool restore_piece_dir(const ustring& path, ustring& dir) {
    // A negative position means the marker is absent. Example: for "dbs/ORCL/CONTROLFILE.1", `at`
    // is 9, the text before it is "dbs/ORCL/", and `dir` ends as "dbs/ORCL".
    const int at = path.contains(ustring(piece_marker));
    if (at < 0) return false;
    dir = without_trailing_slash(path.substr(0, static_cast<size_t>(at)));
    // substr takes a length of 0 as "to the end".
    if (at == 0) dir = ustring("");
    return true;
}

bool restore_piece_matches(const ustring& path, const stringlist& targets) {
    ustring dir;
    if (!restore_piece_dir(path, dir)) return false;
    // With no targets given, any control-file piece is accepted.
    if (targets.isempty()) return true;
    for (int i = 0; i < targets.size(); ++i) {
        // Trimming makes a target written as "ORCL/" compare the same as "ORCL".
        const ustring target = without_trailing_slash(targets[static_cast<size_t>(i)]);
        // A directory ORCL2 is not the database ORCL: whole elements only.
        if (ends_in_elements(dir, target) || ends_in_elements(path, target)) return true;
    }
    return false;
}

void choose_restore_pieces(const stringlist& paths, const stringlist& targets, stringlist& pieces) {
    for (int i = 0; i < paths.size(); ++i) {
        const ustring& path = paths[static_cast<size_t>(i)];
        Out->msg(output::SEV_DEBUG, "Checking : %s", path.tostr());
        if (!restore_piece_matches(path, targets)) continue;
        ustring dir;
        // The result needs no check: restore_piece_matches already proved the marker is present.
        restore_piece_dir(path, dir);
        bool taken = false;
        // Compares against every piece chosen so far, including any `pieces` held before this
        // call. The first path seen for a directory therefore wins, in the order of `paths`.
        for (int k = 0; !taken && k < pieces.size(); ++k) {
            ustring other;
            // ustring's == ignores letter case.
            taken = restore_piece_dir(pieces[static_cast<size_t>(k)], other) && other == dir;
        }
        if (taken) continue;
        pieces.push_back(path);
        debug::msg("\tRestoring backup piece %s", path.tostr());
    }
}

// ---- the lookup ----

stringlist pnoracle_assist::expand_restore_targets(ctl_messagep messp, const stringlist& targets,
                                                   stringlist& expanded) {
    // Paths from all targets gather here, each target answered by its own listing from the same
    // engine.
    stringlist files;
    for (int i = 0; i < targets.size(); ++i) {
        const ustring& target = targets[static_cast<size_t>(i)];
        Out->msg(output::SEV_DEBUG, "Calling browse_snapup for target: %s", target.tostr());
        xml_messagev answer;
        // The count is not used. A failed or timed-out browse leaves `answer` empty, so that
        // target adds nothing.
        browse_snapup(messp, target, answer);
        collect_browse_files(answer, i, files);
    }
    // `expanded` receives the chosen pieces, while the caller also gets every file seen.
    choose_restore_pieces(files, targets, expanded);
    // The engine is cancelled only after the last target. browse_snapup starts it once and reuses
    // it for the later targets.
    stop_browse_pntar();
    return files;
}

size_t pnoracle_assist::browse_snapup(ctl_messagep messp, const ustring& path, xml_messagev& browse_list) {
    // With no message there is nothing to build the engine from, so nothing is listed.
    if (messp.isnull()) return 0;
    // The engine is started on the first call only; later calls find the manager set and reuse it.
    if (browse_manager.isnull()) {
        if (!subprocess.isnull() && tracing())
            debug::msg("pnoracle_assist::browse_snapup() subprocess spawnp object already exists!");
        if (create_browse_pntar(messp, ustring("browse_pntar")) && tracing())
            debug::msg("pnoracle_assist::browse_snapup() subprocess successful created");
    }
    // Creation failed, so there is no engine to ask.
    if (browse_manager.isnull()) return 0;

    const ctl_messagep request(new ctl_message(T(T::list_snapup_contents)));
    request->set_arg_list_snapup_contents(path);
    // Each request gets a queue of its own, on which the one answer is awaited.
    const ctl_queuep reply(new ctl_queue(ustring("pnoracle_assist-list_snapup"), 1, 0));
    const bool posted = browse_manager->post_to_plugin(request, reply);
    if (tracing()) debug::msg("pnoracle_assist::browse_snapup() post_to_plugin returned %d", posted ? 1 : 0);
    if (!posted) return 0;

    if (tracing())
        debug::msg("pnoracle_assist::browse_snapup() dequeuing response on queue %s", reply->image().tostr());
    ctl_messagep answer;
    ctl_queuep unused;
    // Waits at most `snapupbrowsetimeoutsecs`. Any return other than a dequeued message, or an
    // empty message, gives 0 with `browse_list` untouched.
    const ctl_queue::rettype got = reply->dequeue(answer, unused, flags.snapupbrowsetimeoutsecs);
    if (tracing())
        debug::msg("pnoracle_assist::browse_snapup() received response %s on queue %s",
                   ctl_queue::rettype_image(got), reply->image().tostr());
    if (got != ctl_queue::dequeued_ret || answer.isnull()) return 0;
    // An error answer (another kind) lists nothing.
    if (answer->gettype() != T(T::list_snapup_contents)) return 0;
    ustring answered_path;
    answer->get_res_list_snapup_contents(answered_path, browse_list);
    return browse_list.size();
}

bool pnoracle_assist::create_browse_pntar(ctl_messagep messp, const ustring& subwidsuffix) {
    const cidtype cid = messp->getcid();
    const pidtype pid = messp->getpid();
    // Both the work-order id and the key get "#" plus the suffix, so the engine is registered
    // apart from the job's own key.
    const widtype browse_wid(messp->getwid().image(true) + "#" + subwidsuffix);
    const ustring key = messp->getkey() + "#" + subwidsuffix;
    const ustring pidimage = pid.imagex();

    if (!state.isnull() && tracing())
        debug::msg("pnoracle_assist::create_browse_pntar() state object already allocated for PID %s.",
                   pidimage.tostr());
    // Replaces any state held from before with one for the browse run's ids.
    state = ctl_statep(new ctl_state(cid, pid, browse_wid, ustring(), 0, ctl_queuep(), ctl_queuep()));
    if (state.isnull()) {
        Out->msg(output::SEV_ERR, "Unable to allocate state object for PID %s.", pidimage.tostr());
        return false;
    }

    arglist args;
    args.exename(ustring("pntar"));
    args.flag(ustring("internal"));
    args.flag(ustring("sysdir"), flags.sysdir, false, false);
    args.flag(ustring("bindir"), flags.bindir, false, false);
    args.flag(ustring("vardir"), flags.vardir, false, false);

    // The browse engine waits nine times as long for the port as a piece's.
    const int callport = table.get_listenport(flags.callbackporttimeoutsecs * 9000);
    // A negative value means no port could be had within the wait.
    if (callport < 0) {
        Out->msg(output::SEV_ERR, "Unable to allocate callback port for PID %s.", pidimage.tostr());
        return false;
    }
    args.flag(ustring("ctlcallport"), callport);
    args.flag(ustring("ctlinterface"), key, false, false);
    // Cancellation is checked between steps so that no engine is spawned for a job already ending.
    if (terminated.load()) return false;

    // The engine's log goes to the var directory, named after the browse work order.
    args.flag(ustring("logfile"), flags.vardir / (browse_wid.to_filename(pid, -1) + ".log"), false, false);
    int fds[3] = {-1, -1, -1};
    const unsigned long spawnflags =
        pnspawn::flags_autoclose_use_fds | pnspawn::flags_wait_input_idle | pnspawn::flags_stdio_no_inherit;
    if (terminated.load()) return false;

    const ustring widimage = browse_wid.image(true);
    subprocess = ctl_spawnp(new ctl_spawn(flags.bindir / ustring("pntar"), args, ustring(), state, fds, spawnflags,
                                          pnspawn::priority::background));
    if (subprocess.isnull()) {
        Out->msg(output::SEV_ERR, "Unable to allocate spawn object for workorder %s (pid:%s).", widimage.tostr(),
                 pidimage.tostr());
        return false;
    }
    // The manager binds the key, table, state and process. Entering it under the key lets the
    // engine's calls on the callback port reach it.
    browse_manager = ctl_manp(new ctl_man(key, table, state, subprocess));
    if (browse_manager.isnull()) {
        Out->msg(output::SEV_ERR, "Unable to allocate manager object for workorder %s (pid:%s).", widimage.tostr(),
                 pidimage.tostr());
        return false;
    }
    table.enter_manager(key, browse_manager);
    // The manager's thread starts the engine.
    browse_manager->start();
    // The timeout is given in seconds and passed in milliseconds.
    if (!subprocess->wait_for_spawn(static_cast<unsigned int>(flags.subprocesstimeoutsecs) * 1000)) {
        Out->msg(output::SEV_ERR, "Timeout waiting on spawn for workorder %s (pid:%s).", widimage.tostr(),
                 pidimage.tostr());
        return false;
    }

    // The engine lists the job's backup: its work order without targets.
    workorder wo(original_workorderp->clone(true));
    wo.set_list(workorder::targetlist, ortle::vector<ustring>());
    if (flags.turn_off_lookup_encryption) {
        Out->msg(output::SEV_INFO, "Turning off encryption for lookup pntars.");
        wo.addflag(ustring("encrypt"), ustring("proprietary"), 0, ustring());
    } else {
        Out->msg(output::SEV_INFO, "Encryption settings used for lookup pntars.");
    }
    const ctl_messagep loop(new ctl_message(T(T::perform_command_loop)));
    // Its own key first: the merge fills only what the message lacks, and
    // the job's key would route the engine's messages to the supervisor.
    loop->setkey(key);
    const ctl_messagep order = wo.create_workorder(loop, false, workorder::mergetype::USE_MINE);
    // No reply queue is given: the command loop's outcome is not awaited, and the post's result is
    // only traced.
    const bool posted = browse_manager->post_to_plugin(order, ctl_queuep());
    if (tracing()) debug::msg("pnoracle_assist::create_browse_pntar() post_to_plugin returned %d", posted ? 1 : 0);
    return true;
}

int pnoracle_assist::stop_browse_pntar() {
    // The result is -1 when no engine was ever spawned.
    int result = -1;
    if (subprocess.isnull()) return result;
    if (tracing()) debug::msg("pnoracle_assist::stop_browse_pntar sending cancel");
    const ctl_messagep cancel(new ctl_message(T(T::cancel)));
    // The cancel is addressed to the browse run's own process and work-order ids held in `state`.
    cancel->set_arg_cancel(state->pid(), state->wid());
    if (!browse_manager.isnull()) browse_manager->post_to_plugin(cancel, ctl_queuep());

    int retcode = 0;
    // Waits five times the spawn timeout, in milliseconds. For example, 60 seconds gives 300000
    // ms, or five minutes.
    if (subprocess->wait_for_finish(retcode, static_cast<unsigned int>(flags.subprocesstimeoutsecs) * 5000)) {
        if (tracing()) debug::msg("pnoracle_assist::stop_browse_pntar sub-process spawn returned %d", retcode);
        // The engine's exit code becomes the result, so 0 means a normal exit.
        result = retcode;
        if (retcode != 0)
            Out->msg(output::SEV_INFO, "Browse plugin exited with '%s'",
                     platerror(platerror::use_given, retcode).description().tostr());
    } else {
        Out->msg(output::SEV_ERR, "Timeout on wait for sub-process");
        // The join below would otherwise wait as long as the engine hangs.
        subprocess->killit();
    }
    // Reached on both branches, so the process is reaped whether it exited or was killed.
    subprocess->wait();
    if (tracing()) debug::msg("pnoracle_assist::stop_browse_pntar done");
    return result;
}
