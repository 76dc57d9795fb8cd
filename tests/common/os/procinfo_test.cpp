// Host facts from /proc: each reader over fixture files written in the
// kernel's layouts (older and newer), the cursor of the base reader, the
// size limit, the XML forms, and a look at the real /proc.
#include "common/os/procinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/os/memstats.h"
#include "common/xml/xmldoc.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"

namespace {

// A fixture /proc for one test: the readers read under it while it lives.
class fakeproc {
public:
    // Takes the current procinfo::root into prev before the body repoints it, and makes the net
    // subdirectory so tests can write net/dev, net/snmp and net/netstat with no further setup.
    fakeproc() : prev(procinfo::root) {
        mkdir(dir.path("net").c_str(), 0755);
        // root now points into dir's own path string, so it is valid only while this fixture
        // lives; every reader built during the test resolves its files under it.
        procinfo::root = dir.dir.c_str();
    }
    // The destructor body runs before the member dir is destroyed, so root is put back before the
    // path it pointed at goes away.
    ~fakeproc() { procinfo::root = prev; }
    // Each fixture restores root exactly once, when it ends, so copying is refused.
    fakeproc(const fakeproc&) = delete;
    fakeproc& operator=(const fakeproc&) = delete;

    // Other subdirectories are made by the test itself before a file is written into them, as
    // SmallReaders does for the thread's directory.
    void put(const std::string& name, const std::string& text) const { dir.put(name, text); }
    std::string path(const std::string& name) const { return dir.path(name); }

private:
    scratchdir dir;
    const char* prev;
};

// A parent element to hang the XML forms on.
class xmlparent {
public:
    // A document whose root element is host: each reader's xml method is handed that root, and
    // child then finds what it added by taking the first child of the given name.
    xmlparent() : doc(ustring("host")) {}
    xmlelement root() const { return doc.getroot(); }
    xmlelement child(const char* name) const { return doc.getroot().getfirstchild(ustring(name)); }

private:
    xmldoc doc;
};

// Values carrying kB are expected back in bytes, for example MemTotal as 16303412 × 1024, while
// HugePages_Total and HugePages_Free, which carry no unit, come back as plain counts.
const char* const meminfo64 =  // a 64-bit kernel: no HighTotal, HighFree, LowTotal, LowFree
    "MemTotal:       16303412 kB\n"
    "MemFree:         1403412 kB\n"
    "MemAvailable:   10101010 kB\n"
    "Buffers:          512000 kB\n"
    "Cached:          7000000 kB\n"
    "SwapCached:            8 kB\n"
    "Active:          6000000 kB\n"
    "Inactive:        5000000 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        2097000 kB\n"
    "Dirty:               100 kB\n"
    "PageTables:        30000 kB\n"  // before CommitLimit on newer kernels
    "CommitLimit:     9000000 kB\n"
    "Committed_AS:    8000000 kB\n"
    "HugePages_Total:       4\n"
    "HugePages_Free:        3\n"
    "Hugepagesize:       2048 kB\n";

// Builds a /proc/stat text with one aggregate cpu line and ncpu per-CPU lines, where CPU k has
// 10+k in the first column, 20+k in the third and 40+k in the fourth; for ncpu 8 the last line,
// cpu7, holds 17, 27 and 47.
std::string statfile(int ncpu) {
    std::string s = "cpu  100 2 30 400 5 6 7 8 0 0\n";
    for (int k = 0; k < ncpu; ++k) {
        s += "cpu" + std::to_string(k) + " " + std::to_string(10 + k) + " 1 " + std::to_string(20 + k) + " " +
             std::to_string(40 + k) + " 1 0 1 0 0 0\n";
    }
    // The counters after the cpu lines are found by their labels; of intr only the first number,
    // 123456, is expected to be kept.
    s += "intr 123456 1 2 3\nctxt 987654\nbtime 1700000000\nprocesses 4242\nprocs_running 3\nprocs_blocked 1\n";
    return s;
}

}  // namespace

TEST(ValueExtractor, CursorAndConversions) {
    fakeproc p;
    // Read as words this text gives six entries, alpha, 12, -7, 3.5, kB and the largest uint64:
    // tab, double blank and empty line all separate, and no final newline is needed.
    p.put("words", "alpha 12\t-7\n3.5  kB\n\n18446744073709551615");
    procinfo::valueextractor v;
    ASSERT_TRUE(v.readfile(p.path("words").c_str(), true));
    EXPECT_EQ(v.contents.size(), 6);
    EXPECT_STREQ(v.lastval().tostr(), "");  // nothing read yet
    EXPECT_EQ(v.index, 0);
    EXPECT_STREQ(v.nextval().tostr(), "alpha");
    EXPECT_STREQ(v.lastval().tostr(), "alpha");
    // nextval hands back alpha but the cursor is expected to stay at 0; it is positionafter on the
    // next line that moves index to 1, just past the word it finds.
    EXPECT_EQ(v.index, 0);
    EXPECT_TRUE(v.positionafter(ustring("alpha")));
    // From index 1 the typed readers take one word each, 12, -7 and 3.5, leaving index at 4, the
    // kB entry.
    EXPECT_EQ(v.nextuint(), 12u);
    EXPECT_EQ(v.nextint(), -7);
    EXPECT_DOUBLE_EQ(v.nextdouble(), 3.5);
    EXPECT_FALSE(v.positionafter(ustring("KB")));  // exact, case-sensitive
    // A failed search leaves the cursor where it was.
    EXPECT_EQ(v.index, 4);
    // The second argument starts the search at entry 0 instead of the cursor, so alpha is found
    // again although index had passed it, and index goes back to 1.
    EXPECT_TRUE(v.positionafter(ustring("alpha"), 0));
    EXPECT_EQ(v.index, 1);
    // Searching on from 1 finds kB at entry 4, so index becomes 5 and nextuint64 reads the last
    // word, whose full 64-bit value must come back unclipped, leaving index at 6, one past the
    // end.
    EXPECT_TRUE(v.positionafter(ustring("kB")));
    EXPECT_EQ(v.nextuint64(), 18446744073709551615ull);
    EXPECT_STREQ(v.lastval().tostr(), "18446744073709551615");  // one past the end steps back
    // Setting index to the size, 6, makes further reads come back as 0 or an empty word instead of
    // failing.
    v.index = 6;
    EXPECT_EQ(v.nextint64(), 0);  // exhausted
    EXPECT_STREQ(v.nextval().tostr(), "");
    v.index = 8;
    EXPECT_STREQ(v.lastval().tostr(), "");  // more than one past the end

    // Read as lines the same file gives three entries, and a line keeps its inner blanks.
    ASSERT_TRUE(v.readfile(p.path("words").c_str(), false));
    EXPECT_EQ(v.contents.size(), 3);  // lines, the empty one dropped
    EXPECT_STREQ(v.contents[1].tostr(), "3.5  kB");
    // A failed read empties contents instead of keeping the three lines read before.
    EXPECT_FALSE(v.readfile(p.path("missing").c_str(), true));
    EXPECT_EQ(v.contents.size(), 0);
}

// 131072 bytes is 128 KiB: one byte less is accepted as a single word, that size exactly is
// refused.
TEST(ValueExtractor, FilesOf128KiBAreRefused) {
    fakeproc p;
    p.put("big", std::string(131072, 'x'));
    p.put("fits", std::string(131071, 'x'));
    procinfo::valueextractor v;
    tracecapture t;
    ASSERT_TRUE(v.readfile(p.path("fits").c_str(), true));
    EXPECT_EQ(v.contents.size(), 1);
    // The refusal also clears what the previous read left and writes a trace line naming the file.
    EXPECT_FALSE(v.readfile(p.path("big").c_str(), true));
    EXPECT_EQ(v.contents.size(), 0);
    EXPECT_TRUE(t.has("valueextractor::readfile file " + p.path("big") + " too big"));
}

TEST(MemInfo, SixtyFourBitKernelWithoutHighMemory) {
    fakeproc p;
    p.put("meminfo", meminfo64);
    const procinfo::meminfo m;
    EXPECT_EQ(m.memtotal, 16303412ull * 1024);
    EXPECT_EQ(m.memfree, 1403412ull * 1024);
    EXPECT_EQ(m.buffers, 512000ull * 1024);
    EXPECT_EQ(m.cached, 7000000ull * 1024);
    // The figures after the missing labels are those of their own labels.
    EXPECT_EQ(m.hightotal + m.highfree + m.lowtotal + m.lowfree, 0u);
    EXPECT_EQ(m.swaptotal, 2097148ull * 1024);
    EXPECT_EQ(m.swapfree, 2097000ull * 1024);
    EXPECT_EQ(m.dirty, 100u * 1024);
    EXPECT_EQ(m.pagetables, 30000u * 1024);
    EXPECT_EQ(m.commitlimit, 9000000ull * 1024);
    EXPECT_EQ(m.committed_as, 8000000ull * 1024);
    // VmallocTotal is not in the fixture, so it stays 0.
    EXPECT_EQ(m.vmalloctotal, 0u);
    EXPECT_EQ(m.hugepages_total, 4u);
    EXPECT_EQ(m.hugepages_free, 3u);
    // Hugepagesize carries kB and is scaled like the memory figures, 2048 × 1024.
    EXPECT_EQ(m.hugepages_size, 2048u * 1024);

    // memstats reads the same file under the fake root and derives memused as total minus free,
    // here 16303412 − 1403412 = 14900000 kB.
    const memstats s;
    EXPECT_EQ(s.memtotal, m.memtotal);
    EXPECT_EQ(s.memfree, m.memfree);
    EXPECT_EQ(s.memused, m.memtotal - m.memfree);
    EXPECT_EQ(s.membuffers, m.buffers);

    // The memory element carries total, used and swapfree in bytes; used is 14900000 × 1024 =
    // 15257600000.
    xmlparent x;
    m.xml(x.root());
    const xmlelement e = x.child("memory");
    EXPECT_EQ(e.getubigintattribute("total"), 16303412ull * 1024);
    EXPECT_EQ(e.getubigintattribute("used"), (16303412ull - 1403412) * 1024);
    EXPECT_EQ(e.getubigintattribute("swapfree"), 2097000ull * 1024);
}

// With MemFree above MemTotal, 20 kB against 10 kB, memused is expected to be 0 rather than the
// wrapped result of an unsigned subtraction.
TEST(MemInfo, MoreFreeThanTotalIsNoneUsed) {
    fakeproc p;
    p.put("meminfo", "MemTotal: 10 kB\nMemFree: 20 kB\n");
    const memstats s;
    EXPECT_EQ(s.memused, 0u);
    p.put("meminfo", "MemTotal: 20\nMemFree: 5 bytes\n");  // no kB: taken as is
    const memstats t;
    // The unit word bytes after 5 is not scaled either, so memused is 20 − 5 = 15.
    EXPECT_EQ(t.memtotal, 20u);
    EXPECT_EQ(t.memused, 15u);
}

// No meminfo is written to the fake root, so every figure stays 0 instead of failing or showing
// the host's.
TEST(MemInfo, MissingFileLeavesZeros) {
    fakeproc p;
    const memstats s;
    EXPECT_EQ(s.memtotal + s.memfree + s.memused + s.membuffers, 0u);
}

TEST(NetDev, JoinedAndSeparateCountsReadTheSame) {
    fakeproc p;
    const std::string header =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    // The two header lines are passed over; eth0 has its first count joined to the colon and eth1
    // has it apart, eth2 with only three counts is expected to be left out, and lo's first count,
    // above 2^32, needs a 64-bit field.
    p.put("net/dev", header +
                         "  eth0:123 4 5 6 0 0 0 0 789 10 11 12 0 0 0 0\n"
                         "  eth1: 123 4 5 6 0 0 0 0 789 10 11 12 0 0 0 0\n"
                         "  eth2: 1 2 3\n"
                         "    lo: 4708986862  427533    0    0    0     0          0         0 4708986862  427533    "
                         "0    0    0     0       0          0\n");
    const procinfo::netdev n;
    ASSERT_EQ(n.interface.size(), 3u);
    const procinfo::netdev::stats& a = n.interface[0];
    const procinfo::netdev::stats& b = n.interface[1];
    EXPECT_STREQ(a.name.tostr(), "eth0");
    EXPECT_STREQ(b.name.tostr(), "eth1");
    // For both spellings the first four counts of a row land in s->in and the ninth to twelfth in
    // s->out; the zero columns between them are not checked.
    for (const procinfo::netdev::stats* s : {&a, &b}) {
        EXPECT_EQ(s->in.bytes, 123u);
        EXPECT_EQ(s->in.packets, 4u);
        EXPECT_EQ(s->in.errs, 5u);
        EXPECT_EQ(s->in.dropped, 6u);
        EXPECT_EQ(s->out.bytes, 789u);
        EXPECT_EQ(s->out.packets, 10u);
        EXPECT_EQ(s->out.errs, 11u);
        EXPECT_EQ(s->out.dropped, 12u);
    }
    EXPECT_STREQ(n.interface[2].name.tostr(), "lo");
    EXPECT_EQ(n.interface[2].in.bytes, 4708986862ull);

    xmlparent x;
    // The netdev element gets one interface child per entry, in file order, with the name and
    // counts as attributes such as transBytes and recvDrop.
    n.xml(x.root());
    xmlelementlist list;
    x.child("netdev").getchildren(list, ustring("interface"));
    ASSERT_EQ(list.length(), 3u);
    EXPECT_STREQ(list[1].getattribute("name").tostr(), "eth1");
    EXPECT_EQ(list[1].getubigintattribute("transBytes"), 789u);
    EXPECT_EQ(list[1].getuintattribute("recvDrop"), 6u);
}

TEST(NetDev, UnreadableFileAndImplausibleCounts) {
    fakeproc p;
    {
        const procinfo::netdev n;  // no file: one empty entry
        ASSERT_EQ(n.interface.size(), 1u);
        EXPECT_TRUE(n.interface[0].name.isempty());
        EXPECT_EQ(n.interface[0].in.bytes + n.interface[0].out.bytes, 0u);
    }
    // A count caught mid-update is read again after the pause; the second
    // reading stands whatever it holds.
    p.put("net/dev", "h\nh\neth0: 6000000000000000000 1 0 0 0 0 0 0 2 3 0 0 0 0 0 0\n");
    // netdevpausems is process-wide: it is 0 only around this construction so the second reading
    // is taken at once, and it is put back before any assertion can end the test early.
    const unsigned prevpause = procinfo::netdevpausems;
    procinfo::netdevpausems = 0;
    const procinfo::netdev n;
    procinfo::netdevpausems = prevpause;
    ASSERT_EQ(n.interface.size(), 1u);
    // 6000000000000000000 fits in 64 bits, so it comes back exactly as written.
    EXPECT_EQ(n.interface[0].in.bytes, 6000000000000000000ull);
}

TEST(Stat, EightCpus) {
    fakeproc p;
    p.put("stat", statfile(8));
    const procinfo::stat s;
    // Nine entries: the aggregate line at index 0, then cpu0 to cpu7 at 1 to 8.
    ASSERT_EQ(s.cpus.size(), 9u);
    EXPECT_EQ(s.cpus[0].userticks, 100u);
    EXPECT_EQ(s.cpus[0].softirqticks, 7u);
    // Entry 8 is cpu7: 10 + 7 = 17 and 40 + 7 = 47.
    EXPECT_EQ(s.cpus[8].userticks, 17u);
    EXPECT_EQ(s.cpus[8].idleticks, 47u);
    EXPECT_EQ(s.interrupts, 123456u);
    EXPECT_EQ(s.switches, 987654u);
    EXPECT_EQ(s.boottime, static_cast<time_t>(1700000000));
    EXPECT_EQ(s.nforks, 4242u);
    EXPECT_EQ(s.procs_running, 3u);
    EXPECT_EQ(s.procs_blocked, 1u);

    xmlparent x;
    // The stat element names the aggregate figures cpuUser, cpuIdleTask and so on, and each CPU's
    // with the number from its own line.
    s.xml(x.root());
    const xmlelement e = x.child("stat");
    EXPECT_EQ(e.getubigintattribute("cpuUser"), 100u);
    EXPECT_EQ(e.getubigintattribute("cpuIdleTask"), 400u);
    for (int k = 0; k < 8; ++k) {
        const std::string c = "cpu" + std::to_string(k);
        EXPECT_EQ(e.getubigintattribute((c + "User").c_str()), static_cast<uint64_t>(10 + k)) << c;
        EXPECT_EQ(e.getubigintattribute((c + "Sys").c_str()), static_cast<uint64_t>(20 + k)) << c;
        EXPECT_TRUE(e.isattribute((c + "Nice").c_str())) << c;
        EXPECT_TRUE(e.isattribute((c + "IdleTask").c_str())) << c;
    }
    // Per-CPU attributes follow the file's cpu0 to cpu7, not the cpus index, so no cpu8 attribute
    // exists.
    EXPECT_FALSE(e.isattribute("cpu8User"));
    EXPECT_EQ(e.getubigintattribute("ctxt"), 987654u);
    EXPECT_EQ(e.getubigintattribute("btime"), 1700000000u);
    EXPECT_EQ(e.getubigintattribute("processes"), 4242u);
}

TEST(DiskStats, DisksPartitionsAndSkippedMajors) {
    fakeproc p;
    // Each row is major, minor, name, then counts; rows with major 11 or 1 are expected to be
    // skipped, a full row is a disk and a four-count row a partition, and the bare 8 at the end
    // yields nothing.
    p.put("diskstats",
          "   8       0 pnfixturedisk 1 2 3 4 5 6 7 8 9 10 11\n"
          "  11       0 sr0 1 2 3 4 5 6 7 8 9 10 11\n"
          "   8       1 pnfixturedisk1 21 22 23 24\n"
          " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 10 11 0 0 0 0 0 0\n"
          "   1       0 ram0 0 0 0 0 0 0 0 0 0 0 0\n"
          "   8\n");
    const procinfo::diskstats d;
    ASSERT_EQ(d.disks.size(), 2u);
    const procinfo::diskstats::disk_io& a = d.disks[0];
    EXPECT_STREQ(a.name.tostr(), "pnfixturedisk");
    EXPECT_EQ(a.major, 8u);
    EXPECT_EQ(a.minor, 0u);
    // Disk counts map by position: first to reads_completed, fourth to time_reading, fifth to
    // writes_completed, ninth to io_inprogress and eleventh to weighted_io_time.
    EXPECT_EQ(a.reads_completed, 1u);
    EXPECT_EQ(a.time_reading, 4u);
    EXPECT_EQ(a.writes_completed, 5u);
    EXPECT_EQ(a.io_inprogress, 9u);
    EXPECT_EQ(a.weighted_io_time, 11u);
    EXPECT_EQ(a.sector_size, 512u);  // no such device
    EXPECT_STREQ(d.disks[1].name.tostr(), "nvme0n1");
    EXPECT_EQ(d.disks[1].major, 259u);
    // The four-count row fills reads_issued from its first count and sectors_written from its
    // fourth.
    ASSERT_EQ(d.partitions.size(), 1u);
    EXPECT_STREQ(d.partitions[0].name.tostr(), "pnfixturedisk1");
    EXPECT_EQ(d.partitions[0].minor, 1u);
    EXPECT_EQ(d.partitions[0].reads_issued, 21u);
    EXPECT_EQ(d.partitions[0].sectors_written, 24u);
}

TEST(NetSnmp, ColumnsAreTakenByName) {
    fakeproc p;
    // An older kernel's Icmp row, and a newer one's with columns added in
    // the middle and at the end.
    const std::string older =
        "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards "
        "InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs "
        "FragFails FragCreates\n"
        "Ip: 2 64 428115 1 2 3 4 5 428115 424954 6 7 8 9 10 11 12 13 14\n"
        "Icmp: InMsgs InErrors InDestUnreachs InTimeExcds\n"
        "Icmp: 402 1 2 3\n"
        "IcmpMsg: InType0 OutType8\n"
        "IcmpMsg: 200 200\n"
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets CurrEstab InSegs "
        "OutSegs RetransSegs InErrs OutRsts\n"
        "Tcp: 1 200 120000 -1 50 60 1 2 3 1000 2000 3 0 4\n"
        "Udp: InDatagrams NoPorts InErrors OutDatagrams\n"
        "Udp: 70 1 0 71\n";
    // Each protocol has a row of column names followed by a row of values; in the newer Icmp row
    // InCsumErrors sits before InDestUnreachs, so reading by position would give 99 instead of 2,
    // and columns added at a row's end, such as OutTransmits, are expected to be ignored.
    const std::string newer =
        "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams InUnknownProtos InDiscards "
        "InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs "
        "FragFails FragCreates OutTransmits\n"
        "Ip: 2 64 428115 1 2 3 4 5 428115 424954 6 7 8 9 10 11 12 13 14 424954\n"
        "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs InTimeExcds\n"
        "Icmp: 402 1 99 2 3\n"
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets CurrEstab InSegs "
        "OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
        "Tcp: 1 200 120000 -1 50 60 1 2 3 1000 2000 3 0 4 0\n"
        "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
        "Udp: 70 1 0 71 0 0\n";
    // Each pass overwrites net/snmp and builds a fresh reader, so both layouts are checked against
    // the same figures.
    for (const std::string* text : {&older, &newer}) {
        p.put("net/snmp", *text);
        const procinfo::netsnmp s;
        EXPECT_EQ(s.IPForwarding, 2u);
        EXPECT_EQ(s.IPInReceives, 428115u);
        EXPECT_EQ(s.IPFragCreates, 14u);
        EXPECT_EQ(s.ICMPInMsgs, 402u);
        EXPECT_EQ(s.ICMPInDestUnreachs, 2u);
        EXPECT_EQ(s.ICMPInTimeExcds, 3u);
        EXPECT_EQ(s.ICMPOutMsgs, 0u);  // no such column here
        EXPECT_EQ(s.TCPRtoMax, 120000u);
        EXPECT_EQ(s.TCPOutRsts, 4u);
        EXPECT_EQ(s.UDPInDatagrams, 70u);
        EXPECT_EQ(s.UDPOutDatagrams, 71u);
    }
}

TEST(NetStat, TcpExtColumnsByName) {
    fakeproc p;
    p.put("net/netstat",
          "TcpExt: SyncookiesSent SyncookiesRecv BeyondWindow TCPHPHits TCPMemoryPressures\n"
          "TcpExt: 1 2 77 4 5\n"
          "IpExt: InNoRoutes\nIpExt: 9\n");
    // BeyondWindow sits between the wanted columns, so TCPHPHits must come from the column named
    // for it, 4, not from the third value, 77; TCPPrequeued has no column and stays 0.
    const procinfo::netstat n;
    EXPECT_EQ(n.SyncookiesSent, 1u);
    EXPECT_EQ(n.SyncookiesRecv, 2u);
    EXPECT_EQ(n.TCPHPHits, 4u);
    EXPECT_EQ(n.TCPMemoryPressures, 5u);
    EXPECT_EQ(n.TCPPrequeued, 0u);
}

TEST(VmStat, CountersAfterTheirLabelsInAnyOrder) {
    fakeproc p;
    p.put("vmstat", "nr_free_pages 5\nnr_writeback 12\nnr_dirty 11\npgpgin 100\npgpgout 200\npgfault 7\n"
                    "pgmajfault 8\npgrotated 99\n");
    // nr_writeback comes before nr_dirty in the fixture, so each counter is expected to be found
    // by its label rather than by its line.
    const procinfo::vmstat v;
    EXPECT_EQ(v.nr_dirty, 11u);
    EXPECT_EQ(v.nr_writeback, 12u);
    EXPECT_EQ(v.pgpgin, 100u);
    EXPECT_EQ(v.pgfault, 7u);
    EXPECT_EQ(v.pgmajfault, 8u);
    EXPECT_EQ(v.pgrotated, 99u);
    EXPECT_EQ(v.nr_unstable + v.nr_slab + v.pgalloc_high, 0u);  // not written by this kernel
}

TEST(SmallReaders, LoadUptimeStatusVersion) {
    fakeproc p;
    p.put("loadavg", "9.05 8.43 10.18 13/245 3578\n");
    p.put("uptime", "12720.82 26982.27\n");
    p.put("version", "  Linux version 6.1.0-test (gcc) #1 SMP  \nsecond line\n");
    // The status fixture goes under a directory named after the calling thread's id from gettid,
    // made here before the file is written.
    const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    mkdir(p.path(tid).c_str(), 0755);
    p.put(tid + "/status", "Name:\tx\nVmPeak:\t 9 kB\nVmSize:\t    3896 kB\nVmRSS:\t    2036 kB\n");

    const procinfo::loadavg l;
    EXPECT_DOUBLE_EQ(l.l1, 9.05);
    EXPECT_DOUBLE_EQ(l.l15, 10.18);
    // The fourth field, 13/245, is split at the slash into nrun and nprocs.
    EXPECT_EQ(l.nrun, 13u);
    EXPECT_EQ(l.nprocs, 245u);
    EXPECT_EQ(l.lastpid, 3578);
    const procinfo::uptime u;
    EXPECT_DOUBLE_EQ(u.uptimesecs, 12720.82);
    EXPECT_DOUBLE_EQ(u.idlesecs, 26982.27);
    const procinfo::procstatus s;
    // VmPeak is passed over; VmSize and VmRSS come in bytes, 3896 × 1024 and 2036 × 1024.
    EXPECT_EQ(s.vmsize, 3896u * 1024);
    EXPECT_EQ(s.vmrss, 2036u * 1024);
    const procinfo::version v;
    // Only the first line is kept, with its leading and trailing blanks untouched.
    EXPECT_STREQ(v.versionstring.tostr(), "  Linux version 6.1.0-test (gcc) #1 SMP  ");

    xmlparent x;
    l.xml(x.root());
    u.xml(x.root());
    v.xml(x.root());
    // Load attributes keep the file's own spelling, 9.05, and percentRunning holds the raw 13/245
    // text.
    EXPECT_STREQ(x.child("loadavg").getattribute("one").tostr(), "9.05");
    EXPECT_STREQ(x.child("loadavg").getattribute("percentRunning").tostr(), "13/245");
    EXPECT_EQ(x.child("loadavg").getintattribute("lastpid"), 3578);
    EXPECT_STREQ(x.child("uptime").getattribute("sys").tostr(), "12720.82");
    EXPECT_STREQ(x.child("uptime").getattribute("idle").tostr(), "26982.27");
    // In XML the version text has the blanks at both ends trimmed.
    EXPECT_STREQ(x.child("version").getattribute("kernel").tostr(), "Linux version 6.1.0-test (gcc) #1 SMP");
}

TEST(CpuInfo, ProcessorBlocks) {
    fakeproc p;
    // Three processor blocks: the first ends with an empty power management value and a blank
    // line, the second spells its key VENDOR_ID in capitals and has no model name, and the third
    // follows with no blank line and has a model name holding further colons.
    p.put("cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 79\n"
          "model name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\ncpu MHz\t\t: 2399.998\ncpu cores\t: 4\n"
          "power management:\n\n"
          "processor\t: 1\nVENDOR_ID\t: AuthenticAMD\ncpu family\t: 23\nmodel\t\t: 1\ncpu cores\t: 8\n"
          "processor\t: 2\nmodel name\t: odd: with a colon\n");
    tracecapture t;
    const procinfo::cpuinfo c;
    ASSERT_EQ(c.cpus_.size(), 3u);
    EXPECT_STREQ(c.cpus_[0].vendorid.tostr(), "GenuineIntel");
    EXPECT_EQ(c.cpus_[0].cpufamily, 6);
    EXPECT_EQ(c.cpus_[0].model, 79);
    EXPECT_STREQ(c.cpus_[0].modelname.tostr(), "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
    EXPECT_DOUBLE_EQ(c.cpus_[0].cpumhz, 2399.998);
    EXPECT_EQ(c.cpus_[0].cpucores, 4);
    // Ended by the next "processor" line, not by an empty value.
    EXPECT_STREQ(c.cpus_[1].vendorid.tostr(), "AuthenticAMD");
    EXPECT_EQ(c.cpus_[1].cpufamily, 23);
    EXPECT_EQ(c.cpus_[1].cpucores, 8);
    // A value is split from its key at the first colon only, so the rest keeps its colons.
    EXPECT_STREQ(c.cpus_[2].modelname.tostr(), "odd: with a colon");
    // dump traces each field as name=value; the absent model name prints empty and the unset
    // cpumhz with six decimals.
    c.cpus_[1].dump();
    EXPECT_TRUE(t.has("vendorid=AuthenticAMD, cpufamily=23, model=1, modelname=, cpumhz=0.000000, cpucores=8"));
}

TEST(RealProc, ReadersFindTheHost) {
    // No fakeproc here, so the readers use the unchanged root and read the host itself; only
    // plausible bounds are checked, since the figures differ from host to host.
    const procinfo::meminfo m;
    EXPECT_GT(m.memtotal, 0u);
    const procinfo::stat s;
    // At least two entries: the aggregate line plus one CPU.
    EXPECT_GE(s.cpus.size(), 2u);
    EXPECT_GT(s.boottime, 0);
    const procinfo::netdev n;
    bool lo = false;
    for (const procinfo::netdev::stats& i : n.interface) lo = lo || i.name.equal(ustring("lo"));
    EXPECT_TRUE(lo);
    const procinfo::procstatus st;
    EXPECT_GT(st.vmrss, 0u);
    const procinfo::uptime u;
    EXPECT_GT(u.uptimesecs, 0.0);
    const procinfo::version v;
    // rfind from position 0 tests that the text starts with Linux.
    EXPECT_EQ(std::string(v.versionstring.tostr()).rfind("Linux", 0), 0u);
    const procinfo::loadavg l;
    EXPECT_GT(l.nprocs, 0u);
    const procinfo::cpuinfo c;
    EXPECT_FALSE(c.cpus_.empty());
}
