// The stand-in engine with a store replays its recorded transcript: pieces
// stored from standard input under their targets, read back to standard
// output by restore work orders, the final view kept and the store listed by
// a browse run. The test plays the plug-in's side of each run's call-back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/net/sock.h"
#include "common/net/sockimpl.h"
#include "common/xml/xmldoc.h"
#include "peers/ctl_peers.h"
#include "peers/testbed.h"
#include "pnclient/snapview_xml.h"
#include "pnclient/workorder.h"
#include "support/envscope.h"
#include "support/scratchdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using T = ctl_message::type;
using S = std::vector<std::string>;

// One entry of the final view a case sends; internal is true only when the third word on the view
// line is exactly "internal".
struct view_entry {
    std::string fullname;
    int labelnum = 0;
    bool internal = false;
};

// One run of the transcript.
struct engine_case {
    std::string name;
    std::string kind;
    // A target of "-" in the transcript is stored here as the empty string.
    std::string target;  // "" for none
    // Name and value pairs taken from the name=value words after the target, split at the first
    // '='.
    std::vector<std::pair<std::string, std::string>> flags;
    // Raw text of the stdin and stdout blocks, each content line ending in '\n'.
    std::string in, out;
    std::vector<view_entry> view;
    // Paths asked with list_snapup_contents, one per list line, sent in this order.
    S lists;
    // XML children expected in every answer to this case's listings.
    std::string listing;
    // Expected lines of the engine log, compared in exact order.
    S steps;
    int exit_code = 0;
};

// Starts with one empty case and appends another at each "---", so n separators give n + 1 cases.
// A "stdin:" or "stdout:" key opens a block, and the '|' lines after it are appended with their
// first two characters dropped: "| abc" adds "abc\n" and a bare "|" adds "\n".
std::vector<engine_case> read_cases(const std::string& path) {
    std::vector<engine_case> cases(1);
    std::istringstream in(peers::read_file(path));
    std::string* content = nullptr;
    for (std::string line; std::getline(in, line);) {
        engine_case& c = cases.back();
        if (line == "---") {
            cases.emplace_back();
            content = nullptr;
            continue;
        }
        if (!line.empty() && line[0] == '|') {
            if (content == nullptr) throw std::runtime_error("content line outside stdin/stdout: " + line);
            content->append(line.size() > 1 ? line.substr(2) : std::string());
            content->push_back('\n');
            continue;
        }
        // Any line that is not content closes the open block, blank and '#' comment lines
        // included.
        content = nullptr;
        if (line.empty() || line[0] == '#') continue;
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error("bad transcript line: " + line);
        const std::string key = line.substr(0, colon);
        // Skips the colon and the one character after it when there is one, so "exit: 2" gives "2"
        // and "stdin:" gives "".
        const std::string value = line.substr(colon + (line.size() > colon + 1 ? 2 : 1));
        std::istringstream words(value);
        if (key == "name") {
            c.name = value;
        } else if (key == "order") {
            // An order line reads as kind, then target, then flags.
            words >> c.kind >> c.target;
            if (c.target == "-") c.target.clear();
            for (std::string w; words >> w;) c.flags.emplace_back(w.substr(0, w.find('=')), w.substr(w.find('=') + 1));
        } else if (key == "stdin") {
            content = &c.in;
        } else if (key == "stdout") {
            content = &c.out;
        } else if (key == "view") {
            view_entry e;
            std::string hidden;
            words >> e.fullname >> e.labelnum >> hidden;
            e.internal = hidden == "internal";
            c.view.push_back(e);
        } else if (key == "list") {
            c.lists.push_back(value);
        } else if (key == "listing") {
            c.listing = value;
        } else if (key == "step") {
            c.steps.push_back(value);
        } else if (key == "exit") {
            // std::stoi throws on a value that is not a number, which aborts the test.
            c.exit_code = std::stoi(value);
        } else {
            throw std::runtime_error("unknown transcript key: " + key);
        }
    }
    return cases;
}

// Binary mode keeps the bytes exact, so the comparison with the expected stdout is byte for byte.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An unreadable or missing file yields an empty vector, which matches a case with no step lines.
S lines_of(const std::string& path) {
    S out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The work order of a case, as the plug-in sends it.
ctl_messagep order_of(const engine_case& c) {
    // Any kind other than snapup or restore is sent as perform_command_loop, the browse run.
    const T::message_type kind = c.kind == "snapup"    ? T::snapup
                                 : c.kind == "restore" ? T::restore
                                                       : T::perform_command_loop;
    ctl_messagep m(new ctl_message(T(kind)));
    // serve later reuses this pid and wid when it builds the cancel message.
    m->entercidpidwid(cidtype(ustring("C1")), pidtype(1054), widtype(ustring("W1#1")));
    workorder wo(m);
    for (const auto& f : c.flags) wo.addflag(ustring(f.first.c_str()), ustring(f.second.c_str()), 0, ustring());
    if (!c.target.empty()) {
        ortle::vector<ustring> targets;
        targets.push_back(ustring(c.target.c_str()));
        wo.set_list(workorder::targetlist, targets);
    }
    if (!c.view.empty()) {
        // A view is attached only when the case lists view entries.
        snapview_xml view(ustring("standin"), -1, ustring(""), ustring(""), false);
        for (const view_entry& e : c.view)
            view.add_entry(true, ustring("standin"), e.labelnum, ustring(""), ustring(e.fullname.c_str()), e.internal,
                           ustring());
        wo.set_snapview(view);
    }
    return wo.create_workorder(m, false, workorder::mergetype::USE_MINE);
}

// The children of an answer, each as one image.
S images(const ortle::vector<xml_messagep>& items) {
    S out;
    for (const xml_messagep& e : items) out.push_back(e->simage(ustring(""), true).tostdstr());
    return out;
}

class EnginePeer : public ::testing::Test {
protected:
    // Both libraries are set up once per suite, before any socket is opened.
    static void SetUpTestSuite() {
        xmldoc::libinit();
        ASSERT_EQ(sock::libinit(ustring("proprietary"), ustring(), ustring(), false), 0);
    }

    // Runs the stand-in for one case against this side of the call-back;
    // what it wrote on standard output, its exit status and the answers to
    // the listings asked.
    struct outcome {
        std::string out;
        int status = -1;
        std::vector<S> answers;
    };
    outcome run(const engine_case& c) {
        outcome o;
        // Port 0 lets the system pick a free port, which is passed to the engine as --ctlcallport.
        tcpsockp l = tcpsock::createrawserverp(tsocktype::tcp, 0, 0);
        EXPECT_TRUE(l->open(ustring("127.0.0.1")) && l->listen(1));
        // The input file is rewritten and the old log removed, so each case sees only its own
        // input and log lines.
        std::ofstream(dir.path("stdin"), std::ios::binary | std::ios::trunc) << c.in;
        ::unlink(dir.path("engine.log").c_str());
        const std::string a1 = "--ctlcallport=" + std::to_string(l->addr().getport());
        const std::string a2 = "--ctlinterface=K1";
        char* argv[] = {const_cast<char*>("pntar"), const_cast<char*>(a1.c_str()), const_cast<char*>(a2.c_str()),
                        nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, dir.path("stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, dir.path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        // The engine inherits environ, and with it the store and log variables set by the
        // fixture's envscope members.
        const int spawned = posix_spawn(&pid, PN_ENGINE_PEER_PATH, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(spawned, 0);
        if (spawned == 0) {
            serve(l, c, o);
            waitpid(pid, &o.status, 0);
            // A death by signal becomes 128 plus the signal number, so a crash cannot match an
            // expected exit code of 0.
            o.status = WIFEXITED(o.status) ? WEXITSTATUS(o.status) : 128 + WTERMSIG(o.status);
        }
        l->close();
        o.out = slurp(dir.path("stdout"));
        return o;
    }
    // The plug-in's side: greeting answered, work order sent, the listings
    // asked and the browse run cancelled, the link's end answered.
    void serve(const tcpsockp& l, const engine_case& c, outcome& o) {
        // The 30-second poll makes the case fail instead of hanging when the engine never
        // connects.
        pollfd p{l->getimpl()->getsocket(), POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) {
            ADD_FAILURE() << "the stand-in never called back";
            return;
        }
        IPADDR from;
        tcpsockp s = l->acceptp(from, nullptr, false);
        ASSERT_FALSE(s.isnull());
        const ctl_messagep greeting = ctlpeer::recvframe(s, 30);
        ASSERT_FALSE(greeting.isnull());
        EXPECT_EQ(greeting->getkey().tostdstr(), "K1");
        ctl_messagep answer(new ctl_message(greeting));
        answer->set_res_arg_greeting(3, 0);
        ASSERT_TRUE(ctlpeer::sendframe(s, answer, 1));
        const ctl_messagep order = order_of(c);
        ASSERT_TRUE(ctlpeer::sendframe(s, order, 3));
        // Each listing is asked and its answer read back before the next one is sent.
        for (const std::string& path : c.lists) {
            ctl_messagep ask(new ctl_message(T(T::list_snapup_contents)));
            ask->set_arg_list_snapup_contents(ustring(path.c_str()));
            ASSERT_TRUE(ctlpeer::sendframe(s, ask, 3));
            const ctl_messagep back = ctlpeer::recvframe(s, 30);
            ASSERT_FALSE(back.isnull());
            ASSERT_EQ(back->gettype(), T(T::list_snapup_contents));
            ustring answered;
            ortle::vector<xml_messagep> items;
            back->get_res_list_snapup_contents(answered, items);
            o.answers.push_back(images(items));
        }
        // Only the browse run is cancelled; snapup and restore runs are left to finish on their
        // own.
        if (c.kind == "perform_command_loop") {
            ctl_messagep cancel(new ctl_message(T(T::cancel)));
            cancel->set_arg_cancel(order->getpid(), order->getwid());
            ASSERT_TRUE(ctlpeer::sendframe(s, cancel, 3));
        }
        // Frames are drained until shutdown_connection arrives and is answered; a null frame, from
        // a timeout or a closed link, also ends the loop.
        for (ctl_messagep m; !(m = ctlpeer::recvframe(s, 30)).isnull();) {
            if (m->gettype() != T(T::shutdown_connection)) continue;
            ctl_messagep back(new ctl_message(m));
            back->set_response(false);
            ctlpeer::sendframe(s, back, 3);
            break;
        }
        s->close();
    }

    // Declared before the envscope members, so dir is built first and the store and log paths
    // point inside it.
    scratchdir dir;
    envscope store{"PN_ENGINE_STORE_DIR", dir.path("store").c_str()};
    envscope log{"PN_ENGINE_LOG", dir.path("engine.log").c_str()};
    envscope listing{"PN_ENGINE_LISTING", nullptr};
    envscope plain{"PN_ENGINE_STORE", nullptr};
};

TEST_F(EnginePeer, StoreAndReadReplaysTheTranscript) {
    const std::vector<engine_case> cases = read_cases(peers::fixture_path("engine_store.transcript"));
    // The count is exact, so a transcript that gains or loses a case must update this number.
    ASSERT_EQ(cases.size(), 8u);
    for (const engine_case& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = run(c);
        EXPECT_EQ(o.status, c.exit_code);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(lines_of(dir.path("engine.log")), c.steps);
        ASSERT_EQ(o.answers.size(), c.lists.size());
        if (c.lists.empty()) continue;
        // The expected text is wrapped in a root element so its children serialise the same way
        // the answered items do.
        const xml_messagep want(new xml_message(ustring(("<listing>" + c.listing + "</listing>").c_str()), true,
                                                false, false, false));
        for (const S& got : o.answers) EXPECT_EQ(got, images(want->children));
    }
    // Only the pieces and the view lie in the store; nothing escaped it.
    S top;
    // Only top-level names are checked; the separate "escape" check confirms nothing was written
    // outside the store.
    for (const auto& e : fs::directory_iterator(dir.path("store"))) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (S{"pieces", "view.xml"}));
    EXPECT_FALSE(fs::exists(dir.path("escape")));
}

}  // namespace
