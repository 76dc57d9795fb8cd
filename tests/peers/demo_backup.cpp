// One simulated backup, shown as it goes: a throw-away Oracle installation
// (the test bed with its stand-in rman, sqlplus and srvctl), the stand-in
// engine as its pntar, the stand-in agent that hands the plug-in its work
// order, and the plug-in itself in its control-interface mode. The database
// ORCL is backed up over two RMAN channels, several pieces each; the
// progress the agent receives is printed as it comes, then the job's final
// summary, the plug-in's exit code and the path of its log file.
//
// Usage: pn_demo_backup <pnoracle> <pn_engine_peer> <log directory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/debug.h"
#include "common/memory/memman.h"
#include "common/net/sock.h"
#include "pnclient/workorder.h"
#include "peers/ctl_peers.h"
#include "peers/testbed.h"

namespace {

namespace fs = std::filesystem;
using T = ctl_message::type;

const int pieces_per_channel = 3;

// The plug-in, run to its end: its exit code, or -1.
int run_plugin(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> words = args;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The plug-in's own lines go to its log file; the demo shows what
        // the agent sees.
        if (freopen("/dev/null", "w", stdout) == nullptr || freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string attr(const xml_messagep& x, const char* name) {
    return x.isnull() || !x->defined(ustring(name)) ? std::string("-") : x->getstring(ustring(name)).tostdstr();
}

// One line per message the agent received.
void show(const std::string& kind, const ctl_messagep& m) {
    if (kind == "workorder_status" && !m->mess->children.empty()) {
        const xml_messagep progress = m->mess->children[0];
        std::printf("progress: files %s, kbytes processed %s\n", attr(progress, "files").c_str(),
                    attr(progress->getchild(ustring("dataprocessed")), "kbytes").c_str());
    } else {
        std::printf("agent received: %s\n", kind.c_str());
    }
    std::fflush(stdout);
}

int demo(const std::string& pnoracle, const std::string& engine, const std::string& logdir) {
    peers::testbed bed;
    fs::copy_file(engine, bed.bin() + "/pntar", fs::copy_options::overwrite_existing);
    fs::permissions(bed.bin() + "/pntar", fs::perms(0755));
    fs::create_directories(logdir);
    const std::string logfile = fs::absolute(logdir).string() + "/pnoracle-demo.log";
    fs::remove(logfile);
    setenv("PN_PEER_RECORD", bed.record_file().c_str(), 1);
    setenv("PN_PEER_PIECES", std::to_string(pieces_per_channel).c_str(), 1);
    setenv("PN_ENGINE_STORE", "1", 1);
    setenv("PN_ENGINE_COUNTS", "1,0", 1);
    setenv("PN_PEER_PIECE_LINES", "40000", 1);  // about 1 MB per piece
    unsetenv("ORACLE_SID");
    unsetenv("LD_LIBRARY_PATH");

    std::printf("test bed: %s (stand-in Oracle home %s)\n", bed.root().c_str(), bed.orahome().c_str());
    ctlpeer::agent agent;
    if (!agent.opened) {
        std::fprintf(stderr, "the stand-in agent could not listen\n");
        return 2;
    }
    std::printf("stand-in agent listening on 127.0.0.1:%d\n", agent.port());
    std::printf("backup of ORCL: 2 channels, %d pieces each and the control file\n", pieces_per_channel);
    std::fflush(stdout);

    const std::vector<std::string> args{
        pnoracle, "--ignoreconfig", "--ctlinterface=W1", "--ctlcallport=" + std::to_string(agent.port()),
        "--afterfinalwrapupdelaysecs=0", "--bindir=" + bed.bin(), "--sysdir=" + bed.etc(), "--vardir=" + bed.var(),
        "--oracle_home=" + bed.orahome(), "--no_of_channels=2", "--logfile=" + logfile};
    int exitcode = -1;
    std::thread program([&] { exitcode = run_plugin(args); });

    ctl_messagep order(new ctl_message(T(T::snapup)));
    order->entercidpidwid(cidtype(ustring("C1")), pidtype(1002), widtype(ustring("W1")));
    workorderp view(new workorder(order));
    ortle::vector<ustring> targets;
    targets.push_back(ustring("ORCL"));
    view->set_list(workorder::targetlist, targets);
    if (!agent.send(view->create_workorder(order, false, workorder::mergetype::USE_MINE)))
        std::fprintf(stderr, "the plug-in did not call the agent\n");

    // The agent's messages as they come, until the plug-in has ended.
    size_t shown = 0;
    std::atomic<bool> ended{false};
    std::thread watcher([&] {
        program.join();
        ended = true;
    });
    for (bool last = false; !last;) {
        last = ended.load();
        std::vector<std::pair<std::string, ctl_messagep>> fresh;
        {
            std::lock_guard<std::mutex> hold(agent.m);
            for (; shown < agent.kinds.size(); ++shown) fresh.emplace_back(agent.kinds[shown], agent.received[shown]);
        }
        for (const auto& f : fresh) show(f.first, f.second);
        if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    watcher.join();

    ctl_messagep summary;
    {
        std::lock_guard<std::mutex> hold(agent.m);
        summary = agent.first("status_wrapup_summary");
    }
    std::printf("\njob summary:\n%s\n",
                summary.isnull() ? "(none received)" : summary->simage(ustring("\n"), true, false).tostr());
    std::printf("exit code: %d\n", exitcode);
    std::printf("log file: %s\n", logfile.c_str());
    return exitcode == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <pnoracle> <pn_engine_peer> <log directory>\n", argv[0]);
        return 2;
    }
    memman mm;
    mm.initialize(0, argv[0]);
    DB = new debug(ustring("pn_demo_backup"), false, false, false);
    sock::libinit(ustring("proprietary"), ustring(), ustring(), false);
    return demo(fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string(), argv[3]);
}
