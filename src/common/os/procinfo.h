// Host facts from the Linux /proc file system: small readers that each read
// one file in their constructor and keep what they need: load average,
// memory, virtual-memory counters, IP and TCP counters, uptime, the calling
// thread's memory use, the kernel version line, CPU ticks, disk and
// partition counters, network-interface counters and processor
// descriptions. Six of them add their figures to an XML document.
//
// A file that is missing or unreadable leaves a reader's figures 0 (or
// empty); no error is raised. Each reader reads its file once into one
// bounded buffer (less than 128 KiB); nothing is kept between readers.
//
// The readers take their files under `procinfo::root` ("/proc"), which
// tests point at a fixture directory; set it only while no reader runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"
#include "common/xml/xmldoc.h"

class procinfo {
public:
    // ---- seams ----
    // The directory the /proc files are read from.
    static const char* root;
    // The pause before netdev reads its file again, in milliseconds (1000).
    static unsigned netdevpausems;

    // Base of the readers: the file cut into items and a read cursor.
    class valueextractor {
    public:
        valueextractor() : index(0) {}
        virtual ~valueextractor() {}
        valueextractor(const valueextractor&) = delete;
        valueextractor& operator=(const valueextractor&) = delete;

        // Reads path (less than 128 KiB) into contents: with splithard cut
        // into words at blanks, tabs and line ends, else into lines; empty
        // items dropped. The cursor goes to 0. False, with contents empty,
        // when the file cannot be read or is too big.
        bool readfile(const char* path, bool splithard);
        // The item at the cursor, which moves on; empty past the end.
        ustring nextval();
        // The item before the cursor, which moves back to it; empty (the
        // cursor unmoved) when there is none.
        ustring lastval();
        // nextval() as a number (decimal for the integers); 0 past the end.
        double nextdouble();
        uint64_t nextuint64();
        int64_t nextint64();
        unsigned int nextuint();
        int nextint();
        // Searches from the cursor for an item equal to label (exact); when
        // found the cursor moves just past it and the result is true,
        // otherwise the cursor stays.
        bool positionafter(const ustring& label);
        // The same from `offset` on (the cursor is set there first).
        bool positionafter(const ustring& label, int offset);

        stringlist contents;
        int index;

    protected:
        // The file under root.
        static ustring procpath(const char* name);
        // A number and the unit word after it: times 1024 for "kB" (any
        // case).
        uint64_t nextbytes();

        PN_POOLED_ALLOC_TAG(valueextractor, "valueextractor")
    };

    // "/proc/loadavg".
    class loadavg : public valueextractor {
    public:
        loadavg();
        // An element "loadavg" under parent.
        void xml(xmlelement parent) const;

        double l1 = 0, l5 = 0, l15 = 0;
        uint64_t nrun = 0, nprocs = 0;
        pid_t lastpid = 0;

        PN_POOLED_ALLOC_TAG(loadavg, "loadavg")
    };

    // "/proc/meminfo": each figure after its label, in bytes (the huge-page
    // counts as numbers). Labels may come in any order; a figure whose
    // label is missing (HighTotal on 64-bit kernels) stays 0.
    class meminfo : public valueextractor {
    public:
        meminfo();
        ~meminfo() override {}
        // An element "memory" under parent.
        void xml(xmlelement parent) const;

        uint64_t memtotal = 0, memfree = 0, buffers = 0, cached = 0, swapcached = 0, active = 0, inactive = 0,
                 hightotal = 0, highfree = 0, lowtotal = 0, lowfree = 0, swaptotal = 0, swapfree = 0, dirty = 0,
                 writeback = 0, mapped = 0, slab = 0, commitlimit = 0, committed_as = 0, pagetables = 0,
                 vmalloctotal = 0, vmallocused = 0, vmallocchunk = 0, hugepages_total = 0, hugepages_free = 0,
                 hugepages_size = 0;

        PN_POOLED_ALLOC_TAG(meminfo, "meminfo")
    };

// The counters of /proc/vmstat, each named as its label.
#define PN_VMSTAT_FIELDS(X)                                                                                     \
    X(nr_dirty) X(nr_writeback) X(nr_unstable) X(nr_page_table_pages) X(nr_mapped) X(nr_slab) X(pgpgin)        \
    X(pgpgout) X(pswpin) X(pswpout) X(pgalloc_high) X(pgalloc_normal) X(pgalloc_dma) X(pgfree) X(pgactivate)     \
    X(pgdeactivate) X(pgfault) X(pgmajfault) X(pgrefill_high) X(pgrefill_normal) X(pgrefill_dma)                \
    X(pgsteal_high) X(pgsteal_normal) X(pgsteal_dma) X(pgscan_kswapd_high) X(pgscan_kswapd_normal)             \
    X(pgscan_kswapd_dma) X(pgscan_direct_high) X(pgscan_direct_normal) X(pgscan_direct_dma) X(pginodesteal)     \
    X(slabs_scanned) X(kswapd_steal) X(kswapd_inodesteal) X(pageoutrun) X(allocstall) X(pgrotated)

// The columns of /proc/net/snmp kept, by row: the member is the row's
// prefix joined to the column's name.
#define PN_SNMP_IP_FIELDS(X)                                                                                    \
    X(IP, Forwarding) X(IP, DefaultTTL) X(IP, InReceives) X(IP, InHdrErrors) X(IP, InAddrErrors)                 \
    X(IP, ForwDatagrams) X(IP, InUnknownProtos) X(IP, InDiscards) X(IP, InDelivers) X(IP, OutRequests)          \
    X(IP, OutDiscards) X(IP, OutNoRoutes) X(IP, ReasmTimeout) X(IP, ReasmReqds) X(IP, ReasmOKs)                 \
    X(IP, ReasmFails) X(IP, FragOKs) X(IP, FragFails) X(IP, FragCreates)
#define PN_SNMP_ICMP_FIELDS(X)                                                                                  \
    X(ICMP, InMsgs) X(ICMP, InErrors) X(ICMP, InDestUnreachs) X(ICMP, InTimeExcds) X(ICMP, InParmProbs)          \
    X(ICMP, InSrcQuenchs) X(ICMP, InRedirects) X(ICMP, InEchos) X(ICMP, InEchoReps) X(ICMP, InTimestamps)       \
    X(ICMP, InTimestampReps) X(ICMP, InAddrMasks) X(ICMP, InAddrMaskReps) X(ICMP, OutMsgs) X(ICMP, OutErrors)   \
    X(ICMP, OutDestUnreachs) X(ICMP, OutTimeExcds) X(ICMP, OutParmProbs) X(ICMP, OutSrcQuenchs)                 \
    X(ICMP, OutRedirects) X(ICMP, OutEchos) X(ICMP, OutEchoReps) X(ICMP, OutTimestamps)                         \
    X(ICMP, OutTimestampReps) X(ICMP, OutAddrMasks) X(ICMP, OutAddrMaskReps)
#define PN_SNMP_TCP_FIELDS(X)                                                                                   \
    X(TCP, RtoAlgorithm) X(TCP, RtoMin) X(TCP, RtoMax) X(TCP, MaxConn) X(TCP, ActiveOpens) X(TCP, PassiveOpens) \
    X(TCP, AttemptFails) X(TCP, EstabResets) X(TCP, CurrEstab) X(TCP, InSegs) X(TCP, OutSegs)                   \
    X(TCP, RetransSegs) X(TCP, InErrs) X(TCP, OutRsts)
#define PN_SNMP_UDP_FIELDS(X) X(UDP, InDatagrams) X(UDP, NoPorts) X(UDP, InErrors) X(UDP, OutDatagrams)

// The columns of the TcpExt rows of /proc/net/netstat kept.
#define PN_NETSTAT_FIELDS(X)                                                                                    \
    X(SyncookiesSent) X(SyncookiesRecv) X(SyncookiesFailed) X(EmbryonicRsts) X(PruneCalled) X(RcvPruned)        \
    X(OfoPruned) X(OutOfWindowIcmps) X(LockDroppedIcmps) X(ArpFilter) X(TW) X(TWRecycled) X(TWKilled)           \
    X(PAWSPassive) X(PAWSActive) X(PAWSEstab) X(DelayedACKs) X(DelayedACKLocked) X(DelayedACKLost)              \
    X(ListenOverflows) X(ListenDrops) X(TCPPrequeued) X(TCPDirectCopyFromBacklog) X(TCPDirectCopyFromPrequeue) \
    X(TCPPrequeueDropped) X(TCPHPHits) X(TCPHPHitsToUser) X(TCPPureAcks) X(TCPHPAcks) X(TCPRenoRecovery)        \
    X(TCPSackRecovery) X(TCPSACKReneging) X(TCPFACKReorder) X(TCPSACKReorder) X(TCPRenoReorder)                 \
    X(TCPTSReorder) X(TCPFullUndo) X(TCPPartialUndo) X(TCPDSACKUndo) X(TCPLossUndo) X(TCPLoss)                  \
    X(TCPLostRetransmit) X(TCPRenoFailures) X(TCPSackFailures) X(TCPLossFailures) X(TCPFastRetrans)             \
    X(TCPForwardRetrans) X(TCPSlowStartRetrans) X(TCPTimeouts) X(TCPRenoRecoveryFail) X(TCPSackRecoveryFail)    \
    X(TCPSchedulerFailed) X(TCPRcvCollapsed) X(TCPDSACKOldSent) X(TCPDSACKOfoSent) X(TCPDSACKRecv)              \
    X(TCPDSACKOfoRecv) X(TCPAbortOnSyn) X(TCPAbortOnData) X(TCPAbortOnClose) X(TCPAbortOnMemory)                \
    X(TCPAbortOnTimeout) X(TCPAbortOnLinger) X(TCPAbortFailed) X(TCPMemoryPressures)

#define PN_PROCINFO_MEMBER(name) uint64_t name = 0;
#define PN_PROCINFO_PREFIXED_MEMBER(prefix, name) uint64_t prefix##name = 0;

    // "/proc/vmstat": each counter after its label, in any order; missing
    // ones (many on newer kernels) stay 0.
    class vmstat : public valueextractor {
    public:
        vmstat();

        PN_VMSTAT_FIELDS(PN_PROCINFO_MEMBER)

        PN_POOLED_ALLOC_TAG(vmstat, "vmstat")
    };

    // "/proc/net/snmp": the IP, ICMP, TCP and UDP counters. Each row is a
    // line of column names and a line of values; a value is taken by its
    // column's name, so kernels that add columns read the same. A column a
    // kernel lacks stays 0.
    class netsnmp : public valueextractor {
    public:
        netsnmp();

        PN_SNMP_IP_FIELDS(PN_PROCINFO_PREFIXED_MEMBER)
        PN_SNMP_ICMP_FIELDS(PN_PROCINFO_PREFIXED_MEMBER)
        PN_SNMP_TCP_FIELDS(PN_PROCINFO_PREFIXED_MEMBER)
        PN_SNMP_UDP_FIELDS(PN_PROCINFO_PREFIXED_MEMBER)

        PN_POOLED_ALLOC_TAG(netsnmp, "netsnmp")
    };

    // "/proc/net/netstat": the TCP extension counters (the "TcpExt:" rows),
    // taken by column name as in netsnmp.
    class netstat : public valueextractor {
    public:
        netstat();

        PN_NETSTAT_FIELDS(PN_PROCINFO_MEMBER)

        PN_POOLED_ALLOC_TAG(netstat, "netstat")
    };

#undef PN_PROCINFO_MEMBER
#undef PN_PROCINFO_PREFIXED_MEMBER

    // "/proc/uptime": seconds since boot and idle seconds.
    class uptime : public valueextractor {
    public:
        uptime();
        // An element "uptime" under parent.
        void xml(xmlelement parent) const;

        double uptimesecs = 0, idlesecs = 0;

        PN_POOLED_ALLOC_TAG(uptime, "uptime")
    };

    // "/proc/<tid>/status" of the calling thread: its memory use in bytes.
    class procstatus : public valueextractor {
    public:
        procstatus();

        uint64_t vmsize = 0, vmrss = 0;

        PN_POOLED_ALLOC_TAG(procstatus, "procstatus")
    };

    // "/proc/version": its first line, empty when it cannot be read.
    class version : public valueextractor {
    public:
        version();
        ~version() override {}
        // An element "version" under parent: the line as "kernel", and the
        // program's release under the program's name when it runs as an
        // application.
        void xml(xmlelement parent) const;

        ustring versionstring;

        PN_POOLED_ALLOC_TAG(version, "version")
    };

    // "/proc/stat": CPU ticks (entry 0 the whole machine, then one per CPU,
    // as long as "cpu0", "cpu1"... follow one another) and counters.
    class stat : public valueextractor {
    public:
        class cputicks {
        public:
            uint64_t userticks = 0, niceticks = 0, systicks = 0, idleticks = 0, iowaitticks = 0, hardirqticks = 0,
                     softirqticks = 0;

            PN_POOLED_ALLOC_TAG(cputicks, "cputicks")
        };

        stat();
        // An element "stat" under parent.
        void xml(xmlelement parent) const;

        ortle::vector<cputicks> cpus;
        uint64_t interrupts = 0, switches = 0;
        time_t boottime = 0;
        uint64_t nforks = 0;
        uint32_t procs_running = 0, procs_blocked = 0;

    private:
        cputicks nextticks();

        PN_POOLED_ALLOC_TAG(stat, "stat")
    };

    // "/proc/diskstats": whole disks (lines of 14 words or more) and
    // partitions (shorter lines); RAM disks, floppies, CD drives, MD and
    // other pseudo-devices are skipped by their major numbers.
    class diskstats : public valueextractor {
    public:
        class disk_io {
        public:
            ustring name;
            uint32_t major = 0, minor = 0;
            uint64_t reads_completed = 0, reads_merged = 0, sectors_read = 0, time_reading = 0,
                     writes_completed = 0, writes_merged = 0, sectors_written = 0, time_writing = 0,
                     io_inprogress = 0, io_time = 0, weighted_io_time = 0;
            // Bytes per sector, asked of the device; 512 when it cannot be.
            uint16_t sector_size = 512;

            PN_POOLED_ALLOC_TAG(disk_io, "disk_io")
        };
        class partition_io {
        public:
            ustring name;
            uint32_t major = 0, minor = 0;
            uint64_t reads_issued = 0, sectors_read = 0, writes_issued = 0, sectors_written = 0;

            PN_POOLED_ALLOC_TAG(partition_io, "partition_io")
        };

        diskstats();

        ortle::vector<disk_io> disks;
        ortle::vector<partition_io> partitions;

        PN_POOLED_ALLOC_TAG(diskstats, "diskstats")
    };

    // "/proc/net/dev": the counters of each interface. When the file
    // cannot be read, one entry with an empty name and all counters 0.
    class netdev : public valueextractor {
    public:
        class packetinfo {
        public:
            uint64_t bytes = 0, packets = 0;
            uint32_t errs = 0, dropped = 0;
        };
        class stats {
        public:
            ustring name;
            packetinfo in, out;

            PN_POOLED_ALLOC_TAG(stats, "netdev::stats")
        };

        netdev();
        // An element "netdev" under parent with one "interface" per entry.
        void xml(xmlelement parent) const;

        ortle::vector<stats> interface;

    private:
        void readall();

        PN_POOLED_ALLOC_TAG(netdev, "netdev")
    };

    // "/proc/cpuinfo": one record per "processor" block.
    class cpuinfo : public valueextractor {
    public:
        class cpu {
        public:
            ustring vendorid;
            int cpufamily = 0, model = 0;
            ustring modelname;
            double cpumhz = 0;
            int cpucores = 0;

            // One trace line with every field.
            void dump() const;

            PN_POOLED_ALLOC_TAG(cpu, "cpuinfo::cpu")
        };

        cpuinfo();

        ortle::vector<cpu> cpus_;

        PN_POOLED_ALLOC_TAG(cpuinfo, "cpuinfo")
    };
};
