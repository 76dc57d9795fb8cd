// Pool allocator against glibc malloc/free for small blocks of 16, 64 and
// 256 bytes, on one thread and on eight:
//   pairs: 1000 times a block taken and given straight back;
//   batch: 1000 blocks taken, then all given back.
// Each iteration runs 50 rounds of each allocator (see support/peer.h); x_glibc is
// glibc's time / the pool's (above 1: the pool is faster), pool_ns and
// glibc_ns the time per block (taken and given back) in one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/memory/safepool.h"
#include "support/peer.h"

namespace {

constexpr int blocks = 1000;
constexpr int rounds = 50;  // about a millisecond of each side per iteration

struct pooled {
    static void* take(size_t n) { return safepoolalloc(n, "bench", n, false); }
    static void give(void* p, size_t n) { safepoolfree(p, n, "bench", false); }
};

struct glibc {
    static void* take(size_t n) { return malloc(n); }
    static void give(void* p, size_t) { free(p); }
};

template <class A>
void pairs(size_t n) {
    for (int i = 0; i < blocks; ++i) {
        void* p = A::take(n);
        static_cast<char*>(p)[0] = 1;
        benchmark::DoNotOptimize(p);
        A::give(p, n);
    }
}

template <class A>
void batch(size_t n) {
    void* held[blocks];
    for (void*& p : held) {
        p = A::take(n);
        static_cast<char*>(p)[0] = 1;
    }
    benchmark::DoNotOptimize(held);
    for (void* p : held) A::give(p, n);
}

void finish(benchmark::State& st) {
    // The extra threads end with the run, as a thread of the threads layer
    // does; the first one is the main thread and keeps its cache.
    if (st.thread_index() != 0) safepoolthreadend();
}

void BM_pool_pairs(benchmark::State& st) {
    size_t n = static_cast<size_t>(st.range(0));
    peer::run(st, rounds, blocks, "pool", "glibc", [n] { pairs<pooled>(n); }, [n] { pairs<glibc>(n); });
    finish(st);
}

void BM_pool_batch(benchmark::State& st) {
    size_t n = static_cast<size_t>(st.range(0));
    peer::run(st, rounds, blocks, "pool", "glibc", [n] { batch<pooled>(n); }, [n] { batch<glibc>(n); });
    finish(st);
}

}  // namespace

BENCHMARK(BM_pool_pairs)->Arg(16)->Arg(64)->Arg(256)->Threads(1)->Threads(8)->UseManualTime();
BENCHMARK(BM_pool_batch)->Arg(16)->Arg(64)->Arg(256)->Threads(1)->Threads(8)->UseManualTime();
