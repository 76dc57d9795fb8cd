// Word scrambling against zlib's crc32, the check that a connection without
// scrambling computes over the same bytes: both touch every byte of a message
// once, so scrambling should cost no more than the CRC. Sizes from a small
// request to the largest data payload (65412 bytes) and beyond.
#include <benchmark/benchmark.h>

#include <vector>

#include <zlib.h>

#include "common/storage/munge.h"

namespace {

std::vector<char> bufferof(int64_t n) {
    std::vector<char> b(static_cast<size_t>(n));
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 + 7);
    return b;
}

void BM_munge_encrypt(benchmark::State& st) {
    std::vector<char> b = bufferof(st.range(0));
    int index = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(munge::encrypt(index++, b.data(), static_cast<int>(b.size())));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_zlib_crc32(benchmark::State& st) {
    std::vector<char> b = bufferof(st.range(0));
    for (auto _ : st) {
        benchmark::DoNotOptimize(
            crc32(0L, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

}  // namespace

BENCHMARK(BM_munge_encrypt)->Arg(56)->Arg(4096)->Arg(65412)->Arg(1 << 20);
BENCHMARK(BM_zlib_crc32)->Arg(56)->Arg(4096)->Arg(65412)->Arg(1 << 20);
