// SHA-1 through lowhash with each engine (our own block transform, the
// OpenSSL engine) against a plain one-shot EVP SHA-1, the call a user would
// write instead, on a 64-byte name and a 1 MiB buffer.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <string>

#include "common/files/hashcode.h"

namespace {

const std::string& input(int64_t size) {
    static const std::string small(64, 's');
    static const std::string large(1 << 20, 'L');
    return size == 64 ? small : large;
}

void run_engine(benchmark::State& st, lowhash::sha1* (*factory)()) {
    const std::string& data = input(st.range(0));
    hashcode h;
    for (auto _ : st) {
        lowhash::sha1* engine = factory();
        engine->update(data.data(), static_cast<unsigned int>(data.size()));
        engine->result(h);
        delete engine;
        benchmark::DoNotOptimize(h.data);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}

void BM_sha1_intel(benchmark::State& st) { run_engine(st, &lowhash::init_intel); }
void BM_sha1_openssl_engine(benchmark::State& st) { run_engine(st, &lowhash::init_openssl); }

void BM_sha1_evp_oneshot(benchmark::State& st) {
    const std::string& data = input(st.range(0));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : st) {
        EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(data.size()));
}

}  // namespace

BENCHMARK(BM_sha1_intel)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_sha1_openssl_engine)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_sha1_evp_oneshot)->Arg(64)->Arg(1 << 20);
