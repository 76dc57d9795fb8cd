// A benchmark against a peer (the library call a user would pick instead),
// both measured in the same run: every iteration runs some rounds of our
// code and as many of the peer's, each side timed on its own, so that load
// from elsewhere on the machine falls on both alike. The rounds of one side
// follow each other, so the switch between the sides costs either little.
// With several threads all of them finish one side before any starts the
// other (the wait is not timed), so each side meets only itself.
//
// Reported: the iteration time of our side (manual time), and per thread
// on average the counters
//   <ours>_ns, <peer>_ns  nanoseconds per item of each side;
//   x_<peer>              the peer's time / ours (above 1: we are faster).
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>

namespace peer {

// All threads of a run meet here between the two sides.
class barrier {
public:
    void wait(int threads) {
        if (threads == 1) return;
        unsigned gen = generation.load(std::memory_order_acquire);
        if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
            arrived.store(0, std::memory_order_relaxed);
            generation.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        while (generation.load(std::memory_order_acquire) == gen) sched_yield();
    }

private:
    std::atomic<int> arrived{0};
    std::atomic<unsigned> generation{0};
};

inline barrier& meeting() {
    static barrier b;
    return b;
}

// One round of ours() or theirs() does items items of work.
template <class Ours, class Theirs>
void run(benchmark::State& st, int rounds, int64_t items, const char* oursname, const char* theirsname, Ours ours,
         Theirs theirs) {
    using clock = std::chrono::steady_clock;
    barrier& b = meeting();
    double oursecs = 0, theirsecs = 0;
    for (auto _ : st) {
        b.wait(st.threads());
        clock::time_point t0 = clock::now();
        for (int r = 0; r < rounds; ++r) ours();
        clock::time_point t1 = clock::now();
        b.wait(st.threads());
        clock::time_point t2 = clock::now();
        for (int r = 0; r < rounds; ++r) theirs();
        clock::time_point t3 = clock::now();
        double o = std::chrono::duration<double>(t1 - t0).count();
        oursecs += o;
        theirsecs += std::chrono::duration<double>(t3 - t2).count();
        st.SetIterationTime(o);
    }
    double n = static_cast<double>(st.iterations()) * rounds * static_cast<double>(items);
    if (n == 0 || oursecs <= 0) return;
    auto avg = benchmark::Counter::kAvgThreads;
    st.counters[std::string(oursname) + "_ns"] = benchmark::Counter(oursecs * 1e9 / n, avg);
    st.counters[std::string(theirsname) + "_ns"] = benchmark::Counter(theirsecs * 1e9 / n, avg);
    st.counters[std::string("x_") + theirsname] = benchmark::Counter(theirsecs / oursecs, avg);
}

}  // namespace peer
