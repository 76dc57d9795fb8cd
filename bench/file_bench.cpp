// File access against what a user would write instead, on 1 MiB in a file
// under /tmp: a concatenation of 256 parts written with file::write (one
// writev per 1024 parts) against copying the parts into one block and one
// pwrite; a whole file read through the disk container against an
// ifstream read into a string.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files/file.h"
#include "common/files/fileref.h"

namespace {

constexpr int total = 1024 * 1024;
constexpr int parts = 256;

// A scratch file of the run, removed at its end.
struct scratch {
    scratch() {
        char t[] = "/tmp/file_benchXXXXXX";
        const int fd = mkstemp(t);
        if (fd < 0) abort();
        ::close(fd);
        path = t;
        std::ofstream(path, std::ios::binary) << std::string(total, 'q');
    }
    ~scratch() { unlink(path.c_str()); }
    std::string path;
};
const scratch& target() {
    static scratch s;
    return s;
}

std::vector<std::string> pieces() {
    std::vector<std::string> res;
    for (int i = 0; i < parts; ++i) res.emplace_back(total / parts, static_cast<char>('a' + i % 26));
    return res;
}

void BM_write_gathered(benchmark::State& st) {
    fileref c;
    c.initcat(parts);
    for (const std::string& p : pieces()) {
        fileref m;
        m.initmem(p.data(), p.size());
        c.append(m);
    }
    file f;
    if (!f.open(ustring(target().path), O_WRONLY)) abort();
    for (auto _ : st) benchmark::DoNotOptimize(f.write(c, 0));
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_write_copythenpwrite(benchmark::State& st) {
    const std::vector<std::string> ps = pieces();
    const int fd = ::open(target().path.c_str(), O_WRONLY);
    for (auto _ : st) {
        std::vector<char> out(total);
        size_t at = 0;
        for (const std::string& p : ps) {
            memcpy(out.data() + at, p.data(), p.size());
            at += p.size();
        }
        benchmark::DoNotOptimize(pwrite(fd, out.data(), out.size(), 0));
    }
    ::close(fd);
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_readwhole_initdisk(benchmark::State& st) {
    const ustring path(target().path);
    for (auto _ : st) {
        fileref f;
        f.initdisk(path, true, false);
        ustring s;
        f.getdata(s);
        benchmark::DoNotOptimize(s.tostr());
    }
    st.SetBytesProcessed(st.iterations() * total);
}

void BM_readwhole_ifstream(benchmark::State& st) {
    for (auto _ : st) {
        std::ifstream in(target().path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string s = ss.str();
        benchmark::DoNotOptimize(s.data());
    }
    st.SetBytesProcessed(st.iterations() * total);
}

}  // namespace

BENCHMARK(BM_write_gathered);
BENCHMARK(BM_write_copythenpwrite);
BENCHMARK(BM_readwhole_initdisk);
BENCHMARK(BM_readwhole_ifstream);
