// Byte-container utilities against what a user would write instead, on
// 64 KiB: flattening a concatenation of 16 parts (makecontiguous against a
// memcpy of each part into one block), XOR (xorit against a byte loop) and
// zero tests (bufallzeros and numzeros against a byte loop and memcmp with
// a zero block).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/files/fileref.h"

namespace {

// 64 KiB split into 16 parts of 4096 bytes each.
constexpr int total = 64 * 1024;
constexpr int parts = 16;

std::vector<std::string> pieces() {
    std::vector<std::string> res;
    // Part i is filled with 'a' + i, so the parts run from 'a' to 'p'.
    for (int i = 0; i < parts; ++i) res.emplace_back(total / parts, static_cast<char>('a' + i));
    return res;
}

void BM_flatten_makecontiguous(benchmark::State& st) {
    fileref c;
    c.initcat(parts);
    for (const std::string& p : pieces()) {
        fileref m;
        m.initmem(p.data(), p.size());
        c.append(m);
    }
    for (auto _ : st) {
        // f is assigned from the concatenation on every round, so each round flattens starting
        // from c rather than from the previous round's result.
        fileref f = c;
        f.makecontiguous();
        benchmark::DoNotOptimize(f.start());
    }
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_flatten_memcpy(benchmark::State& st) {
    const std::vector<std::string> ps = pieces();
    for (auto _ : st) {
        // The block is allocated inside the loop, so this side pays for an allocation on each
        // round as well as for the copies.
        std::vector<char> out(total);
        size_t at = 0;
        for (const std::string& p : ps) {
            memcpy(out.data() + at, p.data(), p.size());
            at += p.size();
        }
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_xor_xorit(benchmark::State& st) {
    fileref dst;
    dst.initmem(std::string(total, 'x').data(), total);
    const std::string src(total, 'y');
    for (auto _ : st) {
        // Each round XORs the same source again, so the contents alternate between two states
        // while the work per round stays the same.
        dst.xorit(0, src.data(), total);
        benchmark::DoNotOptimize(dst.start());
    }
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_xor_byteloop(benchmark::State& st) {
    std::string dst(total, 'x');
    const std::string src(total, 'y');
    for (auto _ : st) {
        char* d = &dst[0];
        // DoNotOptimize on the pointer and ClobberMemory after the loop keep the compiler from
        // dropping or hoisting the byte loop.
        benchmark::DoNotOptimize(d);
        for (int i = 0; i < total; ++i) d[i] ^= src[static_cast<size_t>(i)];
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * total);
}

const std::vector<char>& zeros() {
    // One shared all-zero block, so every zero test scans the full 64 KiB without stopping early.
    static const std::vector<char> z(total, 0);
    return z;
}

void BM_zero_bufallzeros(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(filebase::bufallzeros(zeros().data(), total));
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_zero_numzeros(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(filebase::numzeros(zeros().data(), total, true));
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_zero_byteloop(benchmark::State& st) {
    for (auto _ : st) {
        const char* p = zeros().data();
        benchmark::DoNotOptimize(p);
        int i = 0;
        while (i < total && p[i] == 0) ++i;
        benchmark::DoNotOptimize(i);
    }
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_zero_memcmp(benchmark::State& st) {
    // A second, separate zero block, so memcmp compares two distinct buffers over their whole
    // length.
    static const std::vector<char> other(total, 0);
    for (auto _ : st) benchmark::DoNotOptimize(memcmp(zeros().data(), other.data(), total) == 0);
    st.SetBytesProcessed(st.iterations() * total);
}

}  // namespace

BENCHMARK(BM_flatten_makecontiguous);
BENCHMARK(BM_flatten_memcpy);
BENCHMARK(BM_xor_xorit);
BENCHMARK(BM_xor_byteloop);
BENCHMARK(BM_zero_bufallzeros);
BENCHMARK(BM_zero_numzeros);
BENCHMARK(BM_zero_byteloop);
BENCHMARK(BM_zero_memcmp);
