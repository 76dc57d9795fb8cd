#include "common/os/procinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/log/debug.h"

namespace {
constexpr size_t maxfile = 131072;
}  // namespace

bool procinfo::valueextractor::readfile(const char* path, bool splithard) {
    contents.clear();
    index = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buf(maxfile);
    size_t got = 0;
    bool ok = true;
    while (got < maxfile) {
        const ssize_t n = read(fd, buf.data() + got, maxfile - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok) return false;
    if (got == maxfile) {
        debug::error("valueextractor::readfile file %s too big", path);
        return false;
    }
    size_t start = 0;
    for (size_t i = 0; i <= got; ++i) {
        const char c = i < got ? buf[i] : '\n';
        const bool sep = c == '\n' || (splithard && (c == ' ' || c == '\t' || c == '\r'));
        if (!sep) continue;
        if (i > start) contents.push_back(ustring(buf.data() + start, static_cast<int>(i - start)));
        start = i + 1;
    }
    return true;
}

ustring procinfo::valueextractor::nextval() {
    if (index < 0 || index >= contents.size()) return ustring("");
    return contents[static_cast<size_t>(index++)];
}

procinfo::version::version() {
    if (readfile("/proc/version", false)) versionstring = nextval();
}

uint64_t procinfo::valueextractor::nextuint64() {
    return strtoull(nextval().tostr(), nullptr, 10);
}

bool procinfo::valueextractor::positionafter(const ustring& label) {
    for (int i = index < 0 ? 0 : index; i < contents.size(); ++i) {
        if (contents[static_cast<size_t>(i)].equal(label)) {
            index = i + 1;
            return true;
        }
    }
    return false;
}

uint64_t procinfo::meminfo::nextbytes() {
    uint64_t n = nextuint64();
    return strcasecmp(nextval().tostr(), "kB") == 0 ? n * 1024 : n;
}

procinfo::meminfo::meminfo() {
    if (!readfile("/proc/meminfo", true)) return;
    struct field {
        const char* label;
        uint64_t meminfo::*member;
        bool bytes;
    };
    static const field fields[] = {
        {"MemTotal:", &meminfo::memtotal, true},         {"MemFree:", &meminfo::memfree, true},
        {"Buffers:", &meminfo::buffers, true},           {"Cached:", &meminfo::cached, true},
        {"SwapCached:", &meminfo::swapcached, true},     {"Active:", &meminfo::active, true},
        {"Inactive:", &meminfo::inactive, true},         {"HighTotal:", &meminfo::hightotal, true},
        {"HighFree:", &meminfo::highfree, true},         {"LowTotal:", &meminfo::lowtotal, true},
        {"LowFree:", &meminfo::lowfree, true},           {"SwapTotal:", &meminfo::swaptotal, true},
        {"SwapFree:", &meminfo::swapfree, true},         {"Dirty:", &meminfo::dirty, true},
        {"Writeback:", &meminfo::writeback, true},       {"Mapped:", &meminfo::mapped, true},
        {"Slab:", &meminfo::slab, true},                 {"CommitLimit:", &meminfo::commitlimit, true},
        {"Committed_AS:", &meminfo::committed_as, true}, {"PageTables:", &meminfo::pagetables, true},
        {"VmallocTotal:", &meminfo::vmalloctotal, true}, {"VmallocUsed:", &meminfo::vmallocused, true},
        {"VmallocChunk:", &meminfo::vmallocchunk, true}, {"HugePages_Total:", &meminfo::hugepages_total, false},
        {"HugePages_Free:", &meminfo::hugepages_free, false}, {"Hugepagesize:", &meminfo::hugepages_size, true},
    };
    for (const field& f : fields) {
        positionafter(ustring(f.label));
        this->*f.member = f.bytes ? nextbytes() : nextuint64();
    }
}
