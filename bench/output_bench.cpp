// User messages: a message below its threshold (dropped before any work)
// against one that is assembled, counted and written to the log file behind
// its time stamp, with the console switched off.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

// Out for "pnoracle" with a log file in a scratch directory; standard
// messages shown, verbose ones not.
class logsetup {
public:
    logsetup() {
        char tmpl[] = "/tmp/output_bench.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir = tmpl;
        prevdb = DB;
        DB = new debug(ustring("main"), false, false, false);
        Out = new output(ustring("pnoracle"));
        Out->setVerbosity(SEV_STD);
        Out->disable_stdout();
        Out->enable_logfile(ustring((dir + "/pnoracle.log").c_str()), false, false, true);
    }
    ~logsetup() {
        delete Out;
        Out = nullptr;
        delete DB;
        DB = prevdb;
        if (!dir.empty()) {
            const int rc = std::system(("rm -rf " + dir).c_str());
            (void)rc;
        }
    }

private:
    std::string dir;
    debug* prevdb = nullptr;
};

void BM_output_filtered(benchmark::State& st) {
    logsetup s;
    for (auto _ : st) Out->msg(SEV_VERBOSE, "skipped %s %d", "text", 42);
}
BENCHMARK(BM_output_filtered);

void BM_output_logged(benchmark::State& st) {
    logsetup s;
    const output::severitycode sev = st.range(0) == 0 ? SEV_STD : SEV_WARN;
    for (auto _ : st) Out->msg(sev, "<5062>written %s %d", "text", 42);
}
BENCHMARK(BM_output_logged)->Arg(0)->Arg(1);

}  // namespace
