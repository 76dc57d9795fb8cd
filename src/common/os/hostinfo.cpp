/*
 * Measures this machine for hostinfo and reads one process's stat line for kelto_procinfo. The
 * default constructor measures speed and processor count only while the speed cache still holds 0,
 * re-reads memory and the data-size limit every time, and copies these into the object with the
 * host name and effective user. A hostinfo can also be rebuilt from the text streamto writes, or
 * rendered as an XML element or message. kelto_procinfo opens /proc/<pid>/stat and leaves the
 * parsing to readstat.
 */
#include "common/os/hostinfo.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <istream>
#include <ostream>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/net/netsys.h"
#include "common/os/unixid.h"
#include "common/os/uwrapper.h"
#include "common/time/timer.h"

int hostinfo::physicalRAM = 0;

namespace {

// Measured once per process.
int hostmachspeed = 0;
int hostnumprocs = 0;
// Measured by every construction.
int hostmaxdata = 0;
int hosttotmem = 0;

// Caps at INT_MAX, so a very small timer difference, which gives a huge quotient, cannot overflow
// the conversion to int.
int clampint(double v) { return v >= INT_MAX ? INT_MAX : static_cast<int>(v); }

void measurespeed() {
    // sysconf gives -1 on error; any count below 1 is taken as one processor.
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    hostnumprocs = n < 1 ? 1 : static_cast<int>(n);
    // A figure without unit: how finely two readings of the timer differ.
    double e = -timer::now();
    e += timer::now();
    if (e > 0) {
        // Example: e = 0.001 gives 2 / 0.01 = 200, truncated and times 100, so 20000.
        hostmachspeed = clampint(std::trunc(2.0 / (e * 10.0)) * 100);
        return;
    }
    // Two equal readings give no difference, so a second pair is taken; if it is also zero, the
    // figure is 200.
    e = -timer::now();
    e += timer::now();
    hostmachspeed = e > 0 ? clampint(std::trunc(2.0 / e) * 100) : 200;
}

void measurememory() {
    if (hostinfo::physicalRAM != 0) {
        hosttotmem = hostinfo::physicalRAM;
    } else {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pagesize = sysconf(_SC_PAGESIZE);
        // Dividing the page size by 1024 first keeps the product small; e.g. 4194304 pages of 4096
        // bytes gives 4194304 * 4 / 1024 = 16384 MiB.
        hosttotmem = pages > 0 && pagesize > 0 ? static_cast<int>(pages * (pagesize / 1024) / 1024) : 0;
    }
    struct rlimit rl;
    // The limit is in bytes and becomes MiB; an unlimited limit, or a failed call (which is also
    // flagged through debug::verify), falls back to total memory.
    if (getrlimit(RLIMIT_DATA, &rl) != 0) {
        hostmaxdata = hosttotmem;
        debug::verify(false, "false", __FILE__, __LINE__);
    } else if (rl.rlim_cur == RLIM_INFINITY) {
        hostmaxdata = hosttotmem;
    } else {
        hostmaxdata = static_cast<int>(rl.rlim_cur / (1024 * 1024));
    }
    // Too small to be true: a sane default for both.
    if (hosttotmem <= 15) {
        hosttotmem = 2048;
        hostmaxdata = 2048;
    }
}

}  // namespace

hostinfo::hostinfo() {
    // Speed and processor count are measured only while hostmachspeed is 0; memory is measured
    // again on each construction.
    if (hostmachspeed == 0) measurespeed();
    measurememory();
    speed = hostmachspeed;
    numprocs = hostnumprocs;
    memory = hosttotmem;
    maxdata = hostmaxdata;
    hostname = netsys::getcurrhostname();
    // "unknown" stays only when no user name is found for the effective uid.
    curruser = ustring("unknown");
    const ustring user = unixid::getuser(static_cast<unsigned int>(geteuid()));
    if (!user.isempty()) curruser = user;
}

// Reads the three numbers in the order streamto writes them; maxdata is not in the stream and
// stays 0.
hostinfo::hostinfo(std::istream& is) {
    int s = 0, m = 0, n = 0;
    is >> s >> m >> n;
    speed = s;
    memory = m;
    numprocs = n;
    maxdata = 0;
    // After a failed number read, the host name and user are not read and keep their defaults.
    if (is.fail()) return;
    hostname.read(is);
    curruser.read(is);
}

// Writes no data-size line and no newline after the user, matching what the stream constructor
// reads.
void hostinfo::streamto(std::ostream& os) const {
    os << static_cast<int>(speed) << std::endl;
    os << static_cast<int>(memory) << std::endl;
    os << static_cast<int>(numprocs) << std::endl;
    hostname.write(os);
    os << std::endl;
    curruser.write(os);
}

xmlelement hostinfo::xml(xmldoc* doc) const {
    xmlelement e = doc->createelement("host");
    e.setattribute("speed", static_cast<int32_t>(speed));
    e.setattribute("memory", static_cast<int32_t>(memory));
    e.setattribute("numprocs", static_cast<int32_t>(numprocs));
    e.setattribute("name", hostname);
    e.setattribute("osuser", curruser);
    return e;
}

xml_messagep hostinfo::xmlmess() const {
    xml_messagep m(new xml_message(ustring("host")));
    m->enter(ustring("speed"), static_cast<int>(speed));
    m->enter(ustring("memory"), static_cast<int>(memory));
    m->enter(ustring("numprocs"), static_cast<int>(numprocs));
    m->enter(ustring("name"), hostname);
    m->enter(ustring("osuser"), curruser);
    return m;
}

// Always answers false, with a debug message.
bool hostinfo::onbatterypower() {
    if (Out != nullptr) Out->msg(output::SEV_DEBUG, "hostinfo::onbatterypower returning %d", 0);
    return false;
}

ustring hostinfo::QueryBinPath(const ustring& /*progname*/) {
    std::vector<char> buf(4096);
    // readlink does not add a terminating NUL, so the length it returns is passed to ustring
    // explicitly.
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
        const int err = errno;
        if (Out) Out->msg(output::SEV_ERR, "Failed to read symlink /proc/self/exe: %s", ustrerror(err).tostr());
        return ustring();
    }
    // A result that fills the whole buffer may have been cut short.
    if (static_cast<size_t>(n) == buf.size()) debug::msg("hostinfo::QueryBinPath returning possibly truncated path");
    return ustring(buf.data(), static_cast<int>(n));
}

// ---- kelto_procinfo ----

kelto_procinfo::kelto_procinfo() { init(static_cast<long>(getpid())); }

kelto_procinfo::kelto_procinfo(long p) { init(p); }

// A missing process leaves every field at its default.
void kelto_procinfo::init(long p) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", p);
    FILE* f = fopen(path, "r");
    if (f == nullptr) return;
    // One line; its fields end well within this.
    char line[4096];
    const size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    // fread read at most one byte less than the buffer, so this terminator always fits.
    line[n] = 0;
    readstat(p, line);
}

// Skips the pid, takes the command as one blank-free word, skips fields 3 to 21, then reads field
// 22 (start time) and field 23 (virtual size in bytes).
bool kelto_procinfo::readstat(long p, const char* line) {
    char comm[256];
    unsigned long start = 0, vsize = 0;
    const int got = sscanf(line,
                           "%*d %255s %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %*u %*u "
                           "%lu %lu",
                           comm, &start, &vsize);
    if (got != 3) return false;
    pid = p;
    name = ustring(comm);
    starttime = start;
    // Shifting by 20 turns bytes into MiB, e.g. 3221225472 >> 20 = 3072.
    vmsize_mb = static_cast<int>(vsize >> 20);
    return true;
}
