// Stand-in for one run of the archiving engine pntar: it shows how it was
// started and, when it is given a control listener to call back to, speaks
// the control channel as a run does: greet with its manager's key, take the
// work order, report, send its wrap-up and end with a chosen code.
//
// Output on standard output, one line each, in this order:
//   argv <i> <argument>     every argument as received, argv[0] included
//   option <name> <value>   every "--name=value" or "--name" argument, the
//                           value with one enclosing pair of quotes taken
//                           off, as the engine's option parser reads it
// Its own options (it reads them after printing):
//   --standin-sleep=S       sleeps S seconds before it ends (a kill ends it);
//                           not with a control channel
//   --standin-exit=N        ends with status N (0 without it)
//
// Control channel: with both --ctlcallport=<port> and --ctlinterface=<key>
// it connects to 127.0.0.1:<port> (plain TCP), greets with <key>, waits for
// the greeting's answer and then for the work order (the first message
// after it, of any kind). Then, by switches from the environment:
//   PN_ENGINE_SILENT=S      sends nothing more and ignores what comes,
//                           cancel included, for S seconds or until the
//                           link closes (a manager's cancel and kill tests)
//   PN_ENGINE_PROGRESS=N    sends N sessionprogress reports (1)
//   PN_ENGINE_STATUS=N      then N workorder_status reports (1)
//   PN_ENGINE_COUNTS=F,B    files and bytes in the reports and the wrap-up
//                           (0,0)
//   PN_ENGINE_HOLD=S        then waits up to S seconds for a cancel (0)
//   PN_ENGINE_HOLD_MATCH=T  holds only a run whose first target holds T
//   PN_ENGINE_EXIT=N        the wrap-up's code and the exit status
//                           (--standin-exit's value, or 0)
//   PN_ENGINE_LOG=<file>    appends one line per step: "recv <kind>",
//                           "sent <kind>", "closed", "exit <code>"
//   PN_ENGINE_ARGS=<file>   writes the "argv" lines there as well (for a run
//                           whose standard output goes nowhere)
//   PN_ENGINE_TARGETS=<file> appends "target <t>" per target of the work order
//   PN_ENGINE_ORDERS=<dir>  writes the work order's XML image to
//                           <dir>/<work-order id>.xml (every run)
//   PN_ENGINE_MAKEVIEW_EXIT=N  the code of a run whose work order carries
//                           makeview = "true" (in place of PN_ENGINE_EXIT)
//   PN_ENGINE_STORE=1       a work order with from-stdin = "true" makes the
//                           run read its standard input to the end and count
//                           the bytes as processed (the piece it is fed)
//   PN_ENGINE_STORE_DIR=<dir>  a store that the runs of a test share: a
//                           work order with from-stdin = "true" keeps its
//                           standard input (read as with PN_ENGINE_STORE) as
//                           <dir>/pieces/<target>; one with to-stdout =
//                           "true" writes that file to its standard output
//                           and counts its bytes (nothing, and "missing
//                           <target>" logged, when the store lacks it); a
//                           makeview run keeps the view it received as
//                           <dir>/view.xml. A target that is absolute or
//                           holds a ".." element is kept nowhere ("refused
//                           <target>"). With a store, the argv and option
//                           lines stay off standard output, which may carry
//                           a piece (PN_ENGINE_ARGS still has them).
// The wrap-up's summary holds a session element (account "standin", label
// number 100 + the sub-order number, root = the work order's first target),
// from which the plug-in's summary builds the backup view.
// A work order of kind perform_command_loop (a browse run) enters the
// command loop instead of the reports above: every list_snapup_contents is
// answered with the children of the root element of the XML file
// PN_ENGINE_LISTING (none when it does not parse); without that file, from
// the store: the entries of its final view, or every stored piece when it
// has no view, as nested "dir" elements down to one "file" element per
// entry (internal = "1" on a hidden one), the whole store whatever the path
// asked. Logged as
// "recv list_snapup_contents <path>"; a cancel ends the loop with the
// wrap-up. PN_ENGINE_LOOP_STALL=S lets
// the run wait S seconds after that cancel before it answers (a kill ends
// it sooner).
// A cancel read while holding is answered with the wrap-up for code 163
// (cancelled), and the run ends with 163. Otherwise the wrap-up
// (status_wrapup_summary) carries the code of PN_ENGINE_EXIT and the run
// ends with it. After its wrap-up the run asks for the link's orderly end
// (shutdown_connection, waiting up to 120 s for the answer), so that its
// manager has taken the wrap-up before the run's exit is reported. A call-back that finds no listener, no greeting answer or
// no work order is reported on standard error; the run then ends as it
// would without a control channel.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/log/debug.h"
#include "common/log/exitcodes.h"
#include "common/memory/memman.h"
#include "peers/ctl_peers.h"
#include "pnclient/sessionprogress.h"
#include "pnclient/snapview_xml.h"
#include "pnclient/workorder.h"

namespace {

using T = ctl_message::type;

// One enclosing pair of double or single quotes comes off.
std::string unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

int number(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

int envnumber(const char* name, int otherwise) {
    const char* v = std::getenv(name);
    return v == nullptr || *v == '\0' ? otherwise : number(v);
}

std::string envtext(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// Appends one line to PN_ENGINE_LOG, when set.
void record(const std::string& line) {
    const char* path = std::getenv("PN_ENGINE_LOG");
    if (path == nullptr || *path == '\0') return;
    FILE* f = std::fopen(path, "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

std::string kind(const ctl_messagep& m) { return m->gettype().image().tostr(); }

// ---- the store (PN_ENGINE_STORE_DIR) ----

// Where the store keeps the piece of `target`; "" for a target that would
// leave the store.
std::string piece_file(const std::string& store, const std::string& target) {
    if (target.empty() || target[0] == '/') return std::string();
    for (std::string::size_type from = 0;;) {
        const std::string::size_type slash = target.find('/', from);
        if (target.compare(from, slash == std::string::npos ? std::string::npos : slash - from, "..") == 0)
            return std::string();
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return store + "/pieces/" + target;
}

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put <= 0) return false;
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// The entries the store lists: those of its final view, or every stored
// piece (in name order) when no makeview run kept one; (full name, hidden).
std::vector<std::pair<std::string, bool>> store_entries(const std::string& store) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, bool>> entries;
    const std::string view = store + "/view.xml";
    std::error_code ec;
    if (fs::exists(view, ec)) {
        const snapview_xml v{ustring(view.c_str())};
        for (int i = 0; i < v.entry_count(); ++i) {
            bool isfile = false, internal = false;
            ustring acnt, hextime, fullname;
            int labelnum = -1;
            if (v.get_entry(i, isfile, acnt, labelnum, hextime, fullname, internal))
                entries.emplace_back(fullname.tostdstr(), internal);
        }
        return entries;
    }
    const fs::path pieces = store + "/pieces";
    for (fs::recursive_directory_iterator it(pieces, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) entries.emplace_back(it->path().lexically_relative(pieces).generic_string(), false);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The listing of the store's entries: a "dir" element per path element, a
// "file" element per entry.
ortle::vector<xml_messagep> store_listing(const std::string& store) {
    ortle::vector<xml_messagep> top;
    for (const auto& entry : store_entries(store)) {
        ortle::vector<xml_messagep>* level = &top;
        std::string::size_type from = 0;
        for (std::string::size_type slash; (slash = entry.first.find('/', from)) != std::string::npos;
             from = slash + 1) {
            const std::string name = entry.first.substr(from, slash - from);
            xml_messagep dir;
            for (const xml_messagep& e : *level)
                if (e->getcommand().tostdstr() == "dir" && e->getstring(ustring("name")).tostdstr() == name) dir = e;
            if (dir.isnull()) {
                dir = new xml_message(ustring("dir"));
                dir->enter(ustring("name"), ustring(name.c_str()));
                level->push_back(dir);
            }
            level = &dir->children;
        }
        const xml_messagep file(new xml_message(ustring("file")));
        file->enter(ustring("name"), ustring(entry.first.substr(from).c_str()));
        if (entry.second) file->enter(ustring("internal"), 1);
        level->push_back(file);
    }
    return top;
}

// Writes the work order's targets, one "target <t>" line each, to
// PN_ENGINE_TARGETS when set (what a per-piece run was told to save).
void record_targets(const ctl_messagep& m) {
    const char* path = std::getenv("PN_ENGINE_TARGETS");
    if (path == nullptr || *path == '\0') return;
    ortle::vector<ustring> targets;
    workorder wo(m);
    wo.get_list(workorder::targetlist, targets, nullptr);
    FILE* f = std::fopen(path, "a");
    if (f == nullptr) return;
    for (const ustring& t : targets) std::fprintf(f, "target %s\n", t.tostr());
    std::fclose(f);
}

class run {
public:
    run(int port_, const std::string& key_, int exitcode_) : port(port_), key(key_), exitcode(exitcode_) {
        const char* counts = std::getenv("PN_ENGINE_COUNTS");
        if (counts != nullptr) std::sscanf(counts, "%lf,%lf", &progress.stats_filecount, &progress.stats_processed);
        progress.stats_bytes_sent = progress.stats_processed;
    }

    // The run's exit status; `failedcall` when the call-back failed before
    // the work order came.
    static constexpr int failedcall = -1;
    int go() {
        if (!e.connect(port)) return failed("no control listener on port " + std::to_string(port));
        if (!e.greet(ustring(key.c_str()))) return failed("greeting not sent");
        ctl_messagep answer = e.recv(120);
        if (answer.isnull() || answer->gettype() != T(T::greeting)) return failed("greeting not answered");
        int msgver = 0, ctlport = 0;
        answer->get_res_arg_greeting(msgver, ctlport);
        version = msgver < 1 ? 1 : (msgver > 3 ? 3 : msgver);
        workorder = e.recv(120);
        if (workorder.isnull()) return failed("no work order");
        record("recv " + kind(workorder));
        record_targets(workorder);
        take_order();

        if (workorder->gettype() == T(T::perform_command_loop)) return command_loop();

        const int silent = envnumber("PN_ENGINE_SILENT", -1);
        if (silent >= 0) {
            // Reads and drops whatever comes until the time is up or the link closes.
            const time_t until = time(nullptr) + silent;
            while (time(nullptr) < until) {
                ctl_messagep m = e.recv(static_cast<int>(until - time(nullptr)) + 1);
                if (m.isnull()) {
                    if (time(nullptr) < until) record("closed");
                    break;
                }
                record("recv " + kind(m));
            }
            return finish(exitcode);
        }

        for (int i = envnumber("PN_ENGINE_PROGRESS", 1); i > 0; --i) send(progressreport());
        for (int i = envnumber("PN_ENGINE_STATUS", 1); i > 0; --i) send(statusreport());
        const int hold = hold_secs();
        if (hold > 0) {
            const time_t until = time(nullptr) + hold;
            while (time(nullptr) < until) {
                ctl_messagep m = e.recv(static_cast<int>(until - time(nullptr)) + 1);
                if (m.isnull()) break;
                record("recv " + kind(m));
                if (m->gettype() == T(T::cancel)) return wrapup(EXIT_CANCELED);
            }
        }
        return wrapup(exitcode);
    }

private:
    // Keeps the work order where the test reads it, learns its target and
    // kind, and takes in the piece it is fed.
    void take_order() {
        const workorderp order(new ::workorder(workorder));
        ortle::vector<ustring> targets;
        if (order->get_list(::workorder::targetlist, targets, nullptr) && !targets.empty()) target = targets[0].tostr();
        const bool makeview = order->getflag(ustring("makeview"), 0, ::workorder::none, uapp::tool_none) == "true";
        if (makeview) exitcode = envnumber("PN_ENGINE_MAKEVIEW_EXIT", exitcode);
        const char* dir = std::getenv("PN_ENGINE_ORDERS");
        if (dir != nullptr && *dir != '\0') {
            const std::string path = std::string(dir) + "/" + workorder->getwid().image(true).tostr() + ".xml";
            if (FILE* f = std::fopen(path.c_str(), "w")) {
                const ustring text = workorder->simage(ustring("\n"), true, false);
                std::fwrite(text.tostr(), 1, static_cast<size_t>(text.bytelength()), f);
                std::fclose(f);
            }
        }
        const std::string store = envtext("PN_ENGINE_STORE_DIR");
        if ((envnumber("PN_ENGINE_STORE", 0) == 1 || !store.empty()) &&
            order->getflag(ustring("from-stdin"), 0, ::workorder::none, uapp::tool_none) == "true")
            take_piece(store);
        if (store.empty()) return;
        if (order->getflag(ustring("to-stdout"), 0, ::workorder::none, uapp::tool_none) == "true") give_piece(store);
        if (makeview) {
            const ustring view = order->get_snapview();
            std::error_code ec;
            std::filesystem::create_directories(store, ec);
            if (FILE* f = std::fopen((store + "/view.xml").c_str(), "w")) {
                std::fwrite(view.tostr(), 1, static_cast<size_t>(view.bytelength()), f);
                std::fclose(f);
            }
        }
    }
    // Reads the piece fed on standard input to the end, counting it, and
    // keeps it in the store when there is one.
    void take_piece(const std::string& store) {
        FILE* kept = nullptr;
        if (!store.empty()) {
            const std::string path = piece_file(store, target);
            if (path.empty()) {
                record("refused " + target);
            } else {
                std::error_code ec;
                std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
                kept = std::fopen(path.c_str(), "wb");
            }
        }
        char buf[4096];
        double bytes = 0;
        for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
            bytes += static_cast<double>(n);
            if (kept != nullptr) std::fwrite(buf, 1, static_cast<size_t>(n), kept);
        }
        if (kept != nullptr) std::fclose(kept);
        progress.stats_processed = progress.stats_bytes_sent = bytes;
    }
    // Writes the stored piece of the target to standard output, counting
    // it; then the output ends, so that its reader sees the piece whole
    // while the run goes on with its reports.
    void give_piece(const std::string& store) {
        const std::string path = piece_file(store, target);
        FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
        if (path.empty()) record("refused " + target);
        else if (f == nullptr) record("missing " + target);
        double bytes = 0;
        if (f != nullptr) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
                if (!write_all(1, buf, n)) break;
                bytes += static_cast<double>(n);
            }
            std::fclose(f);
        }
        progress.stats_processed = progress.stats_bytes_sent = bytes;
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
    }
    // ---- the browse run's command loop ----
    int command_loop() {
        for (;;) {
            ctl_messagep m = e.recv(120);
            if (m.isnull()) return finish(exitcode);
            if (m->gettype() == T(T::list_snapup_contents)) {
                record("recv list_snapup_contents " + m->getstring(ctl_message::attr::path).tostdstr());
                ctl_messagep back(new ctl_message(m));
                back->set_res_list_snapup_contents(listing());
                if (ctlpeer::sendframe(e.s, back, version)) record("sent list_snapup_contents");
                continue;
            }
            record("recv " + kind(m));
            if (m->gettype() == T(T::cancel)) {
                const int stall = envnumber("PN_ENGINE_LOOP_STALL", 0);
                if (stall > 0) ::sleep(static_cast<unsigned>(stall));
                return wrapup(exitcode);
            }
        }
    }
    // PN_ENGINE_HOLD, for the runs PN_ENGINE_HOLD_MATCH picks.
    int hold_secs() const {
        const char* match = std::getenv("PN_ENGINE_HOLD_MATCH");
        if (match != nullptr && *match != '\0') {
            ::workorder order(workorder);
            ortle::vector<ustring> targets;
            order.get_list(::workorder::targetlist, targets, nullptr);
            if (targets.empty() || targets[0].tostdstr().find(match) == std::string::npos) return 0;
        }
        return envnumber("PN_ENGINE_HOLD", 0);
    }
    static ortle::vector<xml_messagep> listing() {
        ortle::vector<xml_messagep> items;
        const char* path = std::getenv("PN_ENGINE_LISTING");
        if (path == nullptr || *path == '\0') {
            const std::string store = envtext("PN_ENGINE_STORE_DIR");
            return store.empty() ? items : store_listing(store);
        }
        FILE* f = std::fopen(path, "rb");
        if (f == nullptr) return items;
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        xml_messagep root(new xml_message(ustring(text.c_str()), true, false, false, false));
        if (!root.isnull()) items = root->children;
        return items;
    }

    int failed(const std::string& why) {
        std::fprintf(stderr, "pn_engine_peer: %s\n", why.c_str());
        return failedcall;
    }
    // Sends the wrap-up, then ends the link in order; the exit status.
    int wrapup(int code) {
        send(wrapupreport(code));
        ctl_messagep bye(new ctl_message(T(T::shutdown_connection)));
        bye->ctl_shutdown_connection_message();
        if (ctlpeer::sendframe(e.s, bye, version)) record("sent shutdown_connection");
        for (;;) {
            ctl_messagep m = e.recv(120);
            if (m.isnull()) break;
            record("recv " + kind(m));
            if (m->gettype() == T(T::shutdown_connection)) break;
        }
        return finish(code);
    }
    int finish(int code) {
        e.close();
        record("exit " + std::to_string(code));
        return code;
    }
    void send(const ctl_messagep& m) {
        m->set_response(false);
        if (ctlpeer::sendframe(e.s, m, version)) record("sent " + kind(m));
    }
    xml_messagep counts() const { return progress.genxml(static_cast<int>(time(nullptr)), 0, ustring("")); }

    ctl_messagep progressreport() const {
        ctl_messagep m(new ctl_message(T(T::sessionprogress)));
        m->set_res_sessionprogress(progress.stats_processed, ustring(""), progress.stats_processed, ustring(""),
                                   datetime(), false, counts(), false);
        return m;
    }
    ctl_messagep statusreport() const {
        ctl_messagep m(new ctl_message(T(T::workorder_status)));
        ctl_messagep stats(new ctl_message(counts()));
        m->set_res_workorder_status(workorder->getcid(), workorder->getpid(), workorder->getwid(), started,
                                    datetime() - started, stats, false, datetime(), 0, ustring(""), ustring(""));
        return m;
    }
    ctl_messagep wrapupreport(int code) const {
        ctl_messagep m(new ctl_message(T(T::status_wrapup_summary)));
        const xml_messagep summary = counts();
        const xml_messagep session(new xml_message(ustring("session")));
        session->enter(ustring("path"), ustring("standin"));
        const widtype wid = workorder->getwid();
        session->enter(ustring("labelnum"), 100 + (wid.issubwid() ? wid.subwid_seqnum : 0));
        session->enter(ustring("root"), ustring(target.c_str()));
        summary->children.push_back(session);
        m->set_res_status_wrapup_summary(ustring(key.c_str()), workorder->getcid(), workorder->getpid(),
                                         workorder->getwid(), started, datetime(), ustring("pntar"), code, summary,
                                         nullptr, nullptr);
        return m;
    }

    const int port;
    const std::string key;
    int exitcode;
    std::string target;
    const datetime started;
    sessionprogress progress;
    ctlpeer::engine e;
    int version = 1;
    ctl_messagep workorder;
};

}  // namespace

// The plug-in starts its engine runs ten steps below its own priority (and
// RMAN's library starts them at RMAN's); on a busy machine that leaves the
// stand-in almost no processor time. It goes back to its parent's priority
// where the system allows that (a privileged test run).
static void take_parent_priority() {
    errno = 0;
    const int parent = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getppid()));
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, parent);
}

int main(int argc, char** argv) {
    take_parent_priority();
    int exitcode = 0;
    int sleepsecs = 0;
    int callport = 0;
    std::string key;
    // With a store, standard output may carry a piece.
    const bool quiet = !envtext("PN_ENGINE_STORE_DIR").empty();
    if (!quiet)
        for (int i = 0; i < argc; ++i) std::printf("argv %d %s\n", i, argv[i]);
    const char* argsfile = std::getenv("PN_ENGINE_ARGS");
    if (argsfile != nullptr && *argsfile != '\0') {
        if (FILE* f = std::fopen(argsfile, "w")) {
            for (int i = 0; i < argc; ++i) std::fprintf(f, "argv %d %s\n", i, argv[i]);
            std::fclose(f);
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 2, "--") != 0) continue;
        const std::string::size_type eq = arg.find('=');
        const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const std::string value = eq == std::string::npos ? std::string() : unquote(arg.substr(eq + 1));
        if (!quiet) std::printf("option %s %s\n", name.c_str(), value.c_str());
        if (name == "standin-exit") exitcode = number(value);
        if (name == "standin-sleep") sleepsecs = number(value);
        if (name == "ctlcallport") callport = number(value);
        if (name == "ctlinterface") key = value;
    }
    std::fflush(stdout);
    if (callport > 0 && !key.empty()) {
        // As the program starts: the memory manager, then the trace log
        // (quiet; errors go to standard error), which the manager's end
        // destroys.
        memman mm;
        mm.initialize(0, argv[0]);
        DB = new debug(ustring("pn_engine_peer"), false, false, false);
        int code = 0;
        {
            run r(callport, key, envnumber("PN_ENGINE_EXIT", exitcode));
            code = r.go();
        }
        if (code != run::failedcall) return code;
    }
    while (sleepsecs > 0) sleepsecs = static_cast<int>(::sleep(static_cast<unsigned>(sleepsecs)));
    return exitcode;
}
