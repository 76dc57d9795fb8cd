// Host facts from the Linux /proc file system: small readers that each read
// one file in their constructor and keep what they need. So far the kernel
// version line, which the CPU-time accounting reads to learn whether
// per-process CPU time is available, and the memory figures, which memstats
// condenses for the page memory mode.
#pragma once

#include <cstdint>

#include "common/memory/safepool.h"
#include "common/strings/stringlist.h"
#include "common/strings/ustring.h"

class procinfo {
public:
    // Base of the readers: the file cut into items and a read cursor.
    class valueextractor {
    public:
        valueextractor() : index(0) {}
        virtual ~valueextractor() {}
        valueextractor(const valueextractor&) = delete;
        valueextractor& operator=(const valueextractor&) = delete;

        // Reads path (less than 128 KiB) into contents: with splithard cut
        // into words at blanks, tabs and line ends, else into lines; empty
        // items dropped. False, with contents empty, when the file cannot be
        // read or is too big.
        bool readfile(const char* path, bool splithard);
        // The item at the cursor, which moves on; empty past the end.
        ustring nextval();
        // nextval() as a decimal number; 0 past the end.
        uint64_t nextuint64();
        // Searches from the cursor for an item equal to label (exact); when
        // found the cursor moves just past it and the result is true,
        // otherwise the cursor stays.
        bool positionafter(const ustring& label);

        stringlist contents;
        int index;

        PN_POOLED_ALLOC_TAG(valueextractor, "valueextractor")
    };

    // "/proc/meminfo": each figure after its label, in bytes (the huge-page
    // counts as numbers). A label that is missing leaves the cursor where it
    // was, so its figure is read from there.
    class meminfo : public valueextractor {
    public:
        meminfo();
        ~meminfo() override {}

        uint64_t memtotal = 0, memfree = 0, buffers = 0, cached = 0, swapcached = 0, active = 0, inactive = 0,
                 hightotal = 0, highfree = 0, lowtotal = 0, lowfree = 0, swaptotal = 0, swapfree = 0, dirty = 0,
                 writeback = 0, mapped = 0, slab = 0, commitlimit = 0, committed_as = 0, pagetables = 0,
                 vmalloctotal = 0, vmallocused = 0, vmallocchunk = 0, hugepages_total = 0, hugepages_free = 0,
                 hugepages_size = 0;

    private:
        // A number and the unit word after it: times 1024 for "kB" (any case).
        uint64_t nextbytes();

        PN_POOLED_ALLOC_TAG(meminfo, "meminfo")
    };

    // "/proc/version": its first line, empty when it cannot be read.
    class version : public valueextractor {
    public:
        version();
        ~version() override {}

        ustring versionstring;

        PN_POOLED_ALLOC_TAG(version, "version")
    };
};
