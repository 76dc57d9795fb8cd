/*
 * Reads Linux /proc files into small reader objects, one file per reader, parsed in its
 * constructor. Each constructor calls readfile to load its file into contents as words or lines,
 * then walks it with the shared cursor index through nextval, the number readers and
 * positionafter, storing figures in its members. Label-and-value files search each label from item
 * 0, so order and absent labels do not matter. Column tables go through readcolumns, which pairs a
 * row of names with the row of values after it, and line files (diskstats, net/dev, cpuinfo) cut
 * each line into words. The xml methods only format members already read.
 */
#include "common/os/procinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/app/uapp.h"
#include "common/log/debug.h"
#include "common/threads/threadbase.h"

// Every path a reader opens is built from this, e.g. "/proc" and "net/dev" give "/proc/net/dev".
const char* procinfo::root = "/proc";
// Read by netdev's constructor only when a counter looks torn; the pause blocks the constructing
// thread.
unsigned procinfo::netdevpausems = 1000;

namespace {

// A file that fills the whole buffer is refused, so a file of exactly 131072 bytes counts as too
// big.
constexpr size_t maxfile = 131072;

// A received byte count above this is taken for a counter caught while the
// kernel was updating it.
constexpr uint64_t implausiblebytes = 5000000000000000000ull;

// The words of one line, cut at blanks and tabs (runs as one).
stringlist words(const ustring& line) { return line.replace('\t', ' ').split(' ', true); }

// Decimal, with no error report: an empty or non-numeric word gives 0, and digits stop at the
// first other character, so "123kB" gives 123.
uint64_t touint64(const ustring& s) { return strtoull(s.tostr(), nullptr, 10); }

// The text without blanks, tabs and line ends at either end.
ustring trimmed(const ustring& s) {
    const char* t = s.tostr();
    // b and e close in from both ends; an empty or all-blank text ends with b equal to e and
    // yields an empty string.
    size_t b = 0, e = static_cast<size_t>(s.bytelength());
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(t[b])) ++b;
    while (e > b && blank(t[e - 1])) --e;
    return ustring(t + b, static_cast<int>(e - b));
}

// Word i of a list, empty past its end.
ustring word(const stringlist& w, int i) { return i < w.size() ? w[static_cast<size_t>(i)] : ustring(""); }

// One counter of a column table: its name in the file and its member.
template <class R>
struct column {
    const char* name;
    // A pointer to member, so one table can fill any uint64_t member of R through r.*member.
    uint64_t R::*member;
};

// A row of column names after `label`, then the same label and a row of
// values: each value goes to the member its column names. Rows whose label
// is missing leave their members as they are.
template <class R, size_t N>
void readcolumns(R& r, const char* label, const column<R> (&cols)[N]) {
    const ustring l(label);
    if (!r.positionafter(l)) return;
    // names is the index of the first column name; the second search starts just past the first
    // label and finds the value row's label.
    const int names = r.index;
    if (!r.positionafter(l)) return;
    const int values = r.index;
    // Names occupy names to values-2, since values-1 is the second label. Example: Udp:
    // InDatagrams NoPorts Udp: 5 7 gives names 1 and values 4; i runs 0 and 1, reading items 4 and
    // 5.
    for (int i = 0; names + i < values - 1; ++i) {
        const ustring& name = r.contents[static_cast<size_t>(names + i)];
        for (const column<R>& c : cols) {
            if (name.equal(ustring(c.name))) {
                // The cursor is set per value rather than read in sequence, so unkept columns are
                // skipped; afterwards it rests inside the value row, where the next readcolumns
                // call starts its search.
                r.index = values + i;
                r.*c.member = r.nextuint64();
                break;
            }
        }
    }
}

}  // namespace

// ---- valueextractor ----------------------------------------------------------

bool procinfo::valueextractor::readfile(const char* path, bool splithard) {
    // Cleared first, so every failing return below leaves contents empty and the cursor at 0.
    contents.clear();
    index = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buf(maxfile);
    size_t got = 0;
    bool ok = true;
    // Loops until end of file (read returns 0), an error, or a full buffer; a short read just
    // continues.
    while (got < maxfile) {
        const ssize_t n = read(fd, buf.data() + got, maxfile - got);
        // A read interrupted by a signal is retried instead of failing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok) return false;
    // A full buffer means the end may not have been reached, so the file is refused rather than
    // parsed cut short.
    if (got == maxfile) {
        debug::error("valueextractor::readfile file %s too big", path);
        return false;
    }
    size_t start = 0;
    // i equal to got feeds a virtual line end, so a last item without a trailing newline is still
    // kept. Example with splithard: "a  b" gives a and b; the empty item between the two blanks is
    // dropped by the i > start check.
    for (size_t i = 0; i <= got; ++i) {
        const char c = i < got ? buf[i] : '\n';
        // Without splithard only the newline cuts, so lines keep their blanks, tabs and any
        // carriage return.
        const bool sep = c == '\n' || (splithard && (c == ' ' || c == '\t' || c == '\r'));
        if (!sep) continue;
        if (i > start) contents.push_back(ustring(buf.data() + start, static_cast<int>(i - start)));
        start = i + 1;
    }
    return true;
}

ustring procinfo::valueextractor::nextval() {
    // Past either end the cursor does not move, so repeated calls at the end keep returning empty.
    if (index < 0 || index >= contents.size()) return ustring("");
    return contents[static_cast<size_t>(index++)];
}

ustring procinfo::valueextractor::lastval() {
    // index may equal size here, which returns the last item; right after nextval this returns
    // that same item again.
    if (index < 1 || index > contents.size()) return ustring("");
    return contents[static_cast<size_t>(--index)];
}

// strtod of an empty string gives 0, which is how the number readers give 0 past the end; text
// after the number is ignored.
double procinfo::valueextractor::nextdouble() { return strtod(nextval().tostr(), nullptr); }

uint64_t procinfo::valueextractor::nextuint64() { return strtoull(nextval().tostr(), nullptr, 10); }

int64_t procinfo::valueextractor::nextint64() { return strtoll(nextval().tostr(), nullptr, 10); }

unsigned int procinfo::valueextractor::nextuint() {
    return static_cast<unsigned int>(strtoul(nextval().tostr(), nullptr, 10));
}

int procinfo::valueextractor::nextint() { return static_cast<int>(strtol(nextval().tostr(), nullptr, 10)); }

bool procinfo::valueextractor::positionafter(const ustring& label) {
    // A negative cursor starts the search at 0; the first equal item wins.
    for (int i = index < 0 ? 0 : index; i < contents.size(); ++i) {
        if (contents[static_cast<size_t>(i)].equal(label)) {
            index = i + 1;
            return true;
        }
    }
    return false;
}

bool procinfo::valueextractor::positionafter(const ustring& label, int offset) {
    // When label is missing the cursor stays at offset, unlike the one-argument form, which leaves
    // it where it was.
    index = offset;
    return positionafter(label);
}

ustring procinfo::valueextractor::procpath(const char* name) { return ustring::sprintf("%s/%s", root, name); }

uint64_t procinfo::valueextractor::nextbytes() {
    const uint64_t n = nextuint64();
    // The unit word is always consumed, so this suits only figures followed by a unit; a figure
    // without one would swallow the next item. Example: MemTotal: 16384 kB gives 16777216.
    return strcasecmp(nextval().tostr(), "kB") == 0 ? n * 1024 : n;
}

// ---- loadavg -------------------------------------------------------------------

procinfo::loadavg::loadavg() {
    // The file is one line, e.g. 0.52 0.58 0.59 2/345 12345, so splitting on blanks gives five
    // words read in order.
    if (!readfile(procpath("loadavg").tostr(), true)) return;
    l1 = nextdouble();
    l5 = nextdouble();
    l15 = nextdouble();
    ustring running, total;
    // Example: 2/345 splits into running 2 and total 345.
    nextval().split(running, total, false, '/');
    nrun = touint64(running);
    nprocs = touint64(total);
    lastpid = static_cast<pid_t>(nextint());
}

void procinfo::loadavg::xml(xmlelement parent) const {
    xmlelement e = parent.createchild("loadavg");
    e.setattribute("one", l1, 2);
    e.setattribute("five", l5, 2);
    e.setattribute("fifteen", l15, 2);
    // The two counts as text, e.g. 2/345, not a computed share.
    e.setattribute("percentRunning", ustring::sprintf("%lu/%lu", static_cast<unsigned long>(nrun),
                                                      static_cast<unsigned long>(nprocs)));
    e.setattribute("lastpid", static_cast<int32_t>(lastpid));
}

// ---- meminfo -------------------------------------------------------------------

procinfo::meminfo::meminfo() {
    if (!readfile(procpath("meminfo").tostr(), true)) return;
    struct field {
        const char* label;
        uint64_t meminfo::*member;
        bool bytes;
    };
    // bytes marks figures followed by a unit word; the huge-page counts have none, and reading
    // them with nextbytes would consume the next label.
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
    // Each label is looked for in the whole file: kernels differ in which
    // labels they write and in what order, and a figure must never be read
    // from the words of another.
    for (const field& f : fields) {
        if (positionafter(ustring(f.label), 0)) this->*f.member = f.bytes ? nextbytes() : nextuint64();
    }
}

void procinfo::meminfo::xml(xmlelement parent) const {
    xmlelement e = parent.createchild("memory");
    e.setattribute("total", static_cast<unsigned long long>(memtotal));
    // A torn or made-up file may show more free than total.
    e.setattribute("used", static_cast<unsigned long long>(memtotal > memfree ? memtotal - memfree : 0));
    e.setattribute("free", static_cast<unsigned long long>(memfree));
    e.setattribute("buffers", static_cast<unsigned long long>(buffers));
    e.setattribute("cached", static_cast<unsigned long long>(cached));
    e.setattribute("swaptotal", static_cast<unsigned long long>(swaptotal));
    e.setattribute("swapfree", static_cast<unsigned long long>(swapfree));
}

// ---- vmstat, netsnmp, netstat -------------------------------------------------------

procinfo::vmstat::vmstat() {
    if (!readfile(procpath("vmstat").tostr(), true)) return;
    // As in meminfo: every label anywhere in the file, missing ones 0.
#define PN_VMSTAT_READ(name) \
    if (positionafter(ustring(#name), 0)) name = nextuint64();
    // Expands to one test per counter, e.g. if (positionafter(ustring("pgfault"), 0)) pgfault =
    // nextuint64();
    PN_VMSTAT_FIELDS(PN_VMSTAT_READ)
#undef PN_VMSTAT_READ
}

procinfo::netsnmp::netsnmp() {
    if (!readfile(procpath("net/snmp").tostr(), true)) return;
// Each entry pairs the column name with the prefixed member, e.g. {"Forwarding",
// &netsnmp::IPForwarding}.
#define PN_SNMP_COLUMN(prefix, name) {#name, &netsnmp::prefix##name},
    // Static, so each table is built once and shared by all netsnmp objects.
    static const column<netsnmp> ip[] = {PN_SNMP_IP_FIELDS(PN_SNMP_COLUMN)};
    static const column<netsnmp> icmp[] = {PN_SNMP_ICMP_FIELDS(PN_SNMP_COLUMN)};
    static const column<netsnmp> tcp[] = {PN_SNMP_TCP_FIELDS(PN_SNMP_COLUMN)};
    static const column<netsnmp> udp[] = {PN_SNMP_UDP_FIELDS(PN_SNMP_COLUMN)};
#undef PN_SNMP_COLUMN
    // The rows appear in this order; each search starts where the last
    // one ended.
    readcolumns(*this, "Ip:", ip);
    readcolumns(*this, "Icmp:", icmp);
    readcolumns(*this, "Tcp:", tcp);
    readcolumns(*this, "Udp:", udp);
}

procinfo::netstat::netstat() {
    if (!readfile(procpath("net/netstat").tostr(), true)) return;
#define PN_NETSTAT_COLUMN(name) {#name, &netstat::name},
    static const column<netstat> cols[] = {PN_NETSTAT_FIELDS(PN_NETSTAT_COLUMN)};
#undef PN_NETSTAT_COLUMN
    // Only the first pair of TcpExt: rows is read.
    readcolumns(*this, "TcpExt:", cols);
}

// ---- uptime, procstatus, version -------------------------------------------------------

procinfo::uptime::uptime() {
    // E.g. 12345.67 54321.00: seconds since boot, then idle seconds.
    if (!readfile(procpath("uptime").tostr(), true)) return;
    uptimesecs = nextdouble();
    idlesecs = nextdouble();
}

void procinfo::uptime::xml(xmlelement parent) const {
    xmlelement e = parent.createchild("uptime");
    e.setattribute("sys", uptimesecs, 2);
    e.setattribute("idle", idlesecs, 2);
}

procinfo::procstatus::procstatus() {
    // The gettid system call gives the kernel thread id, so each thread reads its own entry; for
    // the main thread it equals the process id.
    const ustring path = ustring::sprintf("%s/%d/status", root, static_cast<int>(syscall(SYS_gettid)));
    if (!readfile(path.tostr(), true)) return;
    // Both searches start at 0, so their order in the file does not matter; the values carry a kB
    // unit and come out in bytes.
    if (positionafter(ustring("VmSize:"), 0)) vmsize = nextbytes();
    if (positionafter(ustring("VmRSS:"), 0)) vmrss = nextbytes();
}

procinfo::version::version() {
    // Read as lines, so the whole first line, blanks included, becomes the string.
    if (readfile(procpath("version").tostr(), false)) versionstring = nextval();
}

void procinfo::version::xml(xmlelement parent) const {
    xmlelement e = parent.createchild("version");
    // trimmed drops blanks at both ends, including a carriage return that line mode keeps.
    e.setattribute("kernel", trimmed(versionstring));
    const uapp* app = uapp::app;
    // The second attribute is written only when an application object exists and has a name, which
    // becomes the attribute's name.
    if (app != nullptr && !app->builddata.app.isempty())
        e.setattribute(app->builddata.app.tostr(), buildinfo::get_version(1));
}

// ---- stat ---------------------------------------------------------------------------------

procinfo::stat::cputicks procinfo::stat::nextticks() {
    // Seven counters in the order of a cpu line; the cursor must stand just after a cpu label.
    cputicks t;
    t.userticks = nextuint64();
    t.niceticks = nextuint64();
    t.systicks = nextuint64();
    t.idleticks = nextuint64();
    t.iowaitticks = nextuint64();
    t.hardirqticks = nextuint64();
    t.softirqticks = nextuint64();
    return t;
}

procinfo::stat::stat() {
    if (!readfile(procpath("stat").tostr(), true)) return;
    // The aggregate line comes first; its label is matched exactly, so cpu0 is not taken for it.
    positionafter(ustring("cpu"));
    cpus.push_back(nextticks());
    // Each cpuN search starts where the previous ticks ended, so the loop stops at the first gap;
    // e.g. cpu0 and cpu2 without cpu1 give only the aggregate and cpu0.
    for (unsigned k = 0; positionafter(ustring::sprintf("cpu%u", k)); ++k) cpus.push_back(nextticks());
    // The counters as in meminfo: anywhere in the file, missing ones 0.
    if (positionafter(ustring("intr"), 0)) interrupts = nextuint64();
    if (positionafter(ustring("ctxt"), 0)) switches = nextuint64();
    if (positionafter(ustring("btime"), 0)) boottime = static_cast<time_t>(nextint());
    if (positionafter(ustring("processes"), 0)) nforks = nextuint64();
    if (positionafter(ustring("procs_running"), 0)) procs_running = nextuint();
    if (positionafter(ustring("procs_blocked"), 0)) procs_blocked = nextuint();
}

void procinfo::stat::xml(xmlelement parent) const {
    xmlelement e = parent.createchild("stat");
    for (size_t k = 0; k < cpus.size(); ++k) {
        const cputicks& t = cpus[k];
        // Entry 0 is the aggregate and entry k is cpu(k-1); e.g. k 1 gives cpu0User, cpu0Nice,
        // cpu0Sys and cpu0IdleTask.
        const ustring prefix = k == 0 ? ustring("cpu") : ustring::sprintf("cpu%u", static_cast<unsigned>(k - 1));
        const struct {
            const char* suffix;
            uint64_t value;
        } attrs[] = {{"User", t.userticks}, {"Nice", t.niceticks}, {"Sys", t.systicks}, {"IdleTask", t.idleticks}};
        for (const auto& a : attrs)
            e.setattribute((prefix + ustring(a.suffix)).tostr(), static_cast<unsigned long long>(a.value));
    }
    e.setattribute("ctxt", static_cast<unsigned long long>(switches));
    e.setattribute("btime", static_cast<long long>(boottime));
    e.setattribute("processes", static_cast<unsigned long long>(nforks));
}

// ---- diskstats ------------------------------------------------------------------------------

namespace {

// RAM disks, floppies, IDE and CD drives, MD and other pseudo-devices.
bool skippedmajor(uint32_t major) {
    // A linear search; any major not listed is kept.
    static const uint32_t skipped[] = {1, 2, 3, 9, 11, 22, 33, 34, 56, 57, 88, 89, 90, 91};
    for (uint32_t m : skipped) {
        if (m == major) return true;
    }
    return false;
}

// The block device's sector size, 512 when it cannot be asked.
uint16_t sectorsize(const ustring& name) {
    // Only a name directly under /dev: the name comes from a file.
    if (name.isempty() || name.find(0, '/') >= 0 || name.equal(ustring("..")) || name.equal(ustring(".")))
        return 512;
    const ustring path = ustring("/dev/") + name;
    const int fd = open(path.tostr(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 512;
    int size = -1;
    struct ::stat st;
    // The ioctl is asked only of a block device; any failure, or another kind of node at that
    // path, leaves size -1.
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKSSZGET, &size) != 0) size = -1;
    close(fd);
    // Anything outside 1 to 65535 does not fit the uint16_t field and falls back to 512.
    return size > 0 && size <= 65535 ? static_cast<uint16_t>(size) : 512;
}

}  // namespace

procinfo::diskstats::diskstats() {
    // Read as lines, each then split into words, so one line describes one device.
    if (!readfile(procpath("diskstats").tostr(), false)) return;
    for (int i = 0; i < contents.size(); ++i) {
        const stringlist w = words(contents[static_cast<size_t>(i)]);
        // Fewer than three words gives no name, so the line is skipped.
        if (w.size() < 3) continue;
        const uint32_t major = static_cast<uint32_t>(touint64(w[0]));
        if (skippedmajor(major)) continue;
        const uint32_t minor = static_cast<uint32_t>(touint64(w[1]));
        // Short lines are partitions in the seven-word form (major, minor, name, four counters);
        // word() turns missing counters into 0.
        if (w.size() < 14) {
            partition_io p;
            p.name = w[2];
            p.major = major;
            p.minor = minor;
            p.reads_issued = touint64(word(w, 3));
            p.sectors_read = touint64(word(w, 4));
            p.writes_issued = touint64(word(w, 5));
            p.sectors_written = touint64(word(w, 6));
            partitions.push_back(p);
            continue;
        }
        disk_io d;
        d.name = w[2];
        d.major = major;
        d.minor = minor;
        // Eleven counters from words 3 to 13 in file order; the 14-word check keeps every index in
        // range, and later words are ignored.
        uint64_t disk_io::*const counters[] = {
            &disk_io::reads_completed, &disk_io::reads_merged,    &disk_io::sectors_read,  &disk_io::time_reading,
            &disk_io::writes_completed, &disk_io::writes_merged, &disk_io::sectors_written, &disk_io::time_writing,
            &disk_io::io_inprogress,    &disk_io::io_time,       &disk_io::weighted_io_time,
        };
        int at = 3;
        for (uint64_t disk_io::*c : counters) d.*c = touint64(w[static_cast<size_t>(at++)]);
        // Opens the device node once per disk line, so this reader touches /dev as well as the
        // proc file.
        d.sector_size = sectorsize(d.name);
        disks.push_back(d);
    }
}

// ---- netdev ----------------------------------------------------------------------------------

procinfo::netdev::netdev() {
    readall();
    for (const stats& s : interface) {
        // One implausible receive count triggers one pause and a full reread; the reread is kept
        // whatever it shows, so the constructor sleeps at most once.
        if (s.in.bytes > implausiblebytes) {
            threadbase::threadsleep(netdevpausems);
            readall();
            break;
        }
    }
}

void procinfo::netdev::readall() {
    interface.clear();
    if (!readfile(procpath("net/dev").tostr(), false)) {
        // A single empty entry rather than none, so xml still writes one interface.
        interface.push_back(stats());
        return;
    }
    // Items 0 and 1 are the two header lines.
    for (int i = 2; i < contents.size(); ++i) {
        const stringlist w = words(contents[static_cast<size_t>(i)]);
        if (w.size() < 1) continue;
        ustring name, first;
        // The name ends at the colon; whatever follows it in the same word is the first count.
        w[0].split(name, first, false, ':');
        // "eth0:123 ..." when the count is wide enough to touch the colon,
        // "eth0: 123 ..." otherwise.
        const bool joined = !first.isempty();
        // Twelve counts are needed (0 to 11); when the colon word stands alone the counts start
        // one word later, so one more word is required.
        if (w.size() < (joined ? 12 : 13)) continue;
        const int base = joined ? 0 : 1;  // the word of the received bytes
        // Maps count k to its word. Example: eth0: 100 5 0 0 0 0 0 0 200 7 0 0 gives at(0) from
        // w[1] = 100 and at(8) from w[9] = 200; the joined eth0:100 form takes at(0) from first
        // and at(8) from w[8].
        auto at = [&](int k) { return touint64(k == 0 && joined ? first : w[static_cast<size_t>(base + k)]); };
        stats s;
        s.name = name;
        s.in.bytes = at(0);
        s.in.packets = at(1);
        s.in.errs = static_cast<uint32_t>(at(2));
        s.in.dropped = static_cast<uint32_t>(at(3));
        // Counts 4 to 7 are skipped; the transmit side begins at count 8.
        s.out.bytes = at(8);
        s.out.packets = at(9);
        s.out.errs = static_cast<uint32_t>(at(10));
        s.out.dropped = static_cast<uint32_t>(at(11));
        interface.push_back(s);
    }
}

void procinfo::netdev::xml(xmlelement parent) const {
    xmlelement e = parent.createchild("netdev");
    for (const stats& s : interface) {
        xmlelement i = e.createchild("interface");
        i.setattribute("name", s.name);
        i.setattribute("recvBytes", static_cast<unsigned long long>(s.in.bytes));
        i.setattribute("recvPackets", static_cast<unsigned long long>(s.in.packets));
        i.setattribute("recvErrs", s.in.errs);
        i.setattribute("recvDrop", s.in.dropped);
        i.setattribute("transBytes", static_cast<unsigned long long>(s.out.bytes));
        i.setattribute("transPackets", static_cast<unsigned long long>(s.out.packets));
        i.setattribute("transErrs", s.out.errs);
        i.setattribute("transDrop", s.out.dropped);
    }
}

// ---- cpuinfo ---------------------------------------------------------------------------------

void procinfo::cpuinfo::cpu::dump() const {
    DB->msg("vendorid=%s, cpufamily=%d, model=%d, modelname=%s, cpumhz=%f, cpucores=%d", vendorid.tostr(),
            cpufamily, model, modelname.tostr(), cpumhz, cpucores);
}

namespace {

// A cpuinfo line as key and value, both without surrounding blanks; the
// value runs to the end of the line (a model name may hold a colon).
void keyvalue(const ustring& line, ustring& key, ustring& value) {
    // Tabs and carriage returns become blanks so trimmed removes the padding, e.g. cpu MHz, two
    // tabs, then : 2400.000 gives key cpu MHz and value 2400.000.
    const ustring l = line.replace('\t', ' ').replace('\r', ' ');
    ustring k, v;
    l.split(k, v, false, ':');
    key = trimmed(k);
    value = trimmed(v);
}

}  // namespace

procinfo::cpuinfo::cpuinfo() {
    if (!readfile(procpath("cpuinfo").tostr(), false)) return;
    const ustring processor("processor");
    // readfile has already dropped blank lines, so blocks are told apart only by their processor
    // lines.
    int i = 0;
    while (i < contents.size()) {
        ustring key, value;
        keyvalue(contents[static_cast<size_t>(i++)], key, value);
        // Lines before the first processor line, and leftovers of a block ended early, are skipped
        // here.
        if (!(key == processor)) continue;
        cpu c;
        while (i < contents.size()) {
            keyvalue(contents[static_cast<size_t>(i)], key, value);
            // The next block's "processor" line starts that block.
            if (key == processor) break;
            // The line is consumed only after the processor check, so the next block's first line
            // is left for the outer loop.
            ++i;
            // A line with an empty value ends the block early; its remaining lines are passed over
            // by the outer loop until the next processor line.
            if (value.isempty()) break;
            if (key == ustring("vendor_id"))
                c.vendorid = value;
            else if (key == ustring("cpu family"))
                c.cpufamily = atoi(value.tostr());
            else if (key == ustring("model"))
                c.model = atoi(value.tostr());
            else if (key == ustring("model name"))
                c.modelname = value;
            else if (key == ustring("cpu MHz"))
                c.cpumhz = strtod(value.tostr(), nullptr);
            else if (key == ustring("cpu cores"))
                c.cpucores = atoi(value.tostr());
        }
        // Kept even when none of the keys appeared, so each processor line yields exactly one
        // record.
        cpus_.push_back(c);
    }
}
