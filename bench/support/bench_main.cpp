// Benchmark entry point: starts the process the way the application does
// (memory manager initialised, then the trace log), so pooled releases are
// recycled as in the product instead of being ignored as during start-up.
#include <benchmark/benchmark.h>

#include "common/log/debug.h"
#include "common/memory/memman.h"
#include "common/strings/ustring.h"

int main(int argc, char** argv) {
    memman mm;
    mm.initialize(0, argv[0]);
    DB = new debug(ustring("main"), false, false, true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
