// Host facts from the Linux /proc file system: small readers that each read
// one file in their constructor and keep what they need. Only the kernel
// version line exists so far; the CPU-time accounting reads it to learn
// whether per-process CPU time is available.
#pragma once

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

        stringlist contents;
        int index;

        PN_POOLED_ALLOC_TAG(valueextractor, "valueextractor")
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
