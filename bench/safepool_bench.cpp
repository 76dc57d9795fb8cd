// Pool allocator against glibc malloc/free for small objects: each round
// takes a batch of blocks of one size and gives them back.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/memory/safepool.h"

namespace {
constexpr int batch = 64;

void BM_Pool(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    void* held[batch];
    for (auto _ : state) {
        for (void*& p : held) {
            p = safepoolalloc(n, "bench", n, false);
            static_cast<char*>(p)[0] = 1;
        }
        benchmark::DoNotOptimize(held);
        for (void* p : held) safepoolfree(p, n, "bench", false);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_Malloc(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    void* held[batch];
    for (auto _ : state) {
        for (void*& p : held) {
            p = malloc(n);
            static_cast<char*>(p)[0] = 1;
        }
        benchmark::DoNotOptimize(held);
        for (void* p : held) free(p);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
}  // namespace

BENCHMARK(BM_Pool)->RangeMultiplier(2)->Range(16, 256)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Malloc)->RangeMultiplier(2)->Range(16, 256)->Threads(1)->Threads(8)->UseRealTime();
