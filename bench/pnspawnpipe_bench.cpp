// Output pipe reader: 100 MiB of a child's text output (lines of 80 bytes)
// collected through the spawner's pipe and reader thread into memory,
// against the same output piped into `cat` that writes it to /dev/null.
// Both sides start the same producer (`cat` of one file), so the ratio
// shows what reading lines into a buffer costs over a plain pipe reader.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/containers/assoc.h"
#include "common/files/fileref.h"
#include "common/files/upath.h"
#include "pnclient/arglist.h"
#include "pnclient/pnspawn.h"
#include "support/peer.h"

namespace {

constexpr long long total = 100ll << 20;

// The input file, made once and removed at exit.
class inputfile {
public:
    inputfile() {
        char tmpl[] = "/tmp/pnspawnpipe_bench.XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) return;
        path = tmpl;
        std::string block;
        for (int i = 0; block.size() < (1u << 20); ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            line.resize(79, 'x');
            block += line + "\n";
        }
        block.resize(1u << 20);
        block.back() = '\n';
        for (long long at = 0; at < total; at += static_cast<long long>(block.size())) {
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        }
        close(fd);
    }
    ~inputfile() {
        if (!path.empty()) unlink(path.c_str());
    }
    std::string path;
};

const std::string& input() {
    static inputfile f;
    return f.path;
}

upath unixpath(const std::string& p) { return upath(ustring(p.c_str()), upath::kind_unix); }

void BM_pnspawnpipe_100MiB(benchmark::State& st) {
    const std::string& file = input();
    arglist cat;
    cat.exename(ustring("cat"));
    cat.preformated(ustring(file.c_str()));
    arglist shell;
    shell.exename(ustring("sh"));
    shell.preformated(ustring("-c"));
    shell.preformated(ustring(("cat '" + file + "' | cat > /dev/null").c_str()));
    assoc none;
    peer::run(
        st, 1, total, "pnspawnpipe", "cat_devnull",
        [&] {
            fileref out, err;
            pnspawn::run_and_wait(unixpath("/bin/cat"), cat, out, err);
            if (out.size() != total) st.SkipWithError("short output");
        },
        [&] { pnspawn::run_and_wait_nopipes(unixpath("/bin/sh"), shell, 0, none, pnspawn::env_use_parent_env); });
    st.SetBytesProcessed(st.iterations() * total);
}
BENCHMARK(BM_pnspawnpipe_100MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
