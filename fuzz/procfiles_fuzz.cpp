// Fuzz target: the /proc readers. The bytes stand for every file they read
// (through their /proc root), then each reader's XML form is written.
// Nothing may crash; figures of nonsense are merely nonsense.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/os/memstats.h"
#include "common/os/procinfo.h"
#include "common/xml/xmldoc.h"

namespace {

// mkdtemp rewrites the trailing XXXXXX in place, so this must stay a writable array; after setup
// it holds the real directory name that every reader uses as its root.
char scratch[] = "/tmp/procfiles_fuzz.XXXXXX";

// Each listed file gets the same input bytes, and removescratch unlinks exactly these names, so a
// file added here is also cleaned up.
const char* const files[] = {"loadavg", "meminfo", "vmstat", "net/snmp", "net/netstat", "uptime", "version",
                             "stat", "diskstats", "net/dev", "cpuinfo"};

// The directory is named by the calling thread's id (thread 4242 gives scratch/4242/status), so
// setup, put and cleanup only agree when run on the same thread.
std::string statusfile() {
    return std::string(scratch) + "/" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "/status";
}

// Files are unlinked before their directories because rmdir fails on a directory that is not
// empty.
void removescratch() {
    for (const char* f : files) unlink((std::string(scratch) + "/" + f).c_str());
    const std::string status = statusfile();
    unlink(status.c_str());
    rmdir(status.substr(0, status.rfind('/')).c_str());
    rmdir((std::string(scratch) + "/net").c_str());
    rmdir(scratch);
}

void setup() {
    // The static initializer runs once per process, so the directory, its cleanup hook and the
    // root switch are set up a single time.
    static const bool done = [] {
        if (mkdtemp(scratch) == nullptr) abort();
        mkdir((std::string(scratch) + "/net").c_str(), 0700);
        const std::string status = statusfile();
        mkdir(status.substr(0, status.rfind('/')).c_str(), 0700);
        atexit(removescratch);
        // Once root points at the scratch directory, the readers below read the fuzzed copies
        // instead of the live files.
        procinfo::root = scratch;
        procinfo::netdevpausems = 0;
        return true;
    }();
    (void)done;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    // Every reader gets the same bytes, so a single input is tried against all the formats at
    // once.
    for (const char* f : files) put(std::string(scratch) + "/" + f, data, size);
    put(statusfile(), data, size);

    xmldoc doc(ustring("host"));
    const xmlelement root = doc.getroot();
    procinfo::loadavg().xml(root);
    procinfo::meminfo().xml(root);
    procinfo::uptime().xml(root);
    procinfo::version().xml(root);
    procinfo::stat().xml(root);
    procinfo::netdev().xml(root);
    const procinfo::vmstat vm;
    const procinfo::netsnmp snmp;
    const procinfo::netstat ns;
    const procinfo::procstatus ps;
    const procinfo::diskstats ds;
    const procinfo::cpuinfo ci;
    for (const procinfo::cpuinfo::cpu& c : ci.cpus_) c.dump();
    const memstats m;
    // memused above memtotal is treated as a crash, so memstats must keep this order even for
    // nonsense figures.
    if (m.memused > m.memtotal) abort();
    doc.image(0, false);
    return 0;
}
