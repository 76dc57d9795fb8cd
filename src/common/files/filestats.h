// Per-descriptor I/O statistics of `file`: calls, bytes and seconds of
// each kind of transfer, counted while file::enablestats is set and
// written on request to the text file "filestatfile" in the current
// directory. Each report resets the counters, so the next one shows only
// what came after it. With statistics off every hook returns at once.
//
// Threads: the registry has its own lock; each kind's counters are
// updated and reported under that kind's mutex.
#pragma once

#include <cstdio>

#include "common/containers/tassoc.h"
#include "common/files/file.h"
#include "common/memory/safepool.h"
#include "common/memory/scalar.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"

class filestats {
public:
    // ---- types ----
    enum kinds { read = 0, write = 1, append = 2, mapread = 3, mapwrite = 4, mapcopy = 5, lastkind = 6 };

    // The counters of one kind.
    class opstats {
    public:
        opstats() : mut(false) {}
        mtex mut;
        ustring image;  // the kind's label
        double calls = 0;
        double bytes = 0;
        double secs = 0;
    };

    // The counters of one descriptor.
    class fstats {
    public:
        explicit fstats(const ustring& name);
        ustring name;  // as given to open or create
        opstats stat[lastkind];

        PN_POOLED_ALLOC(fstats)
    };

    // ---- hooks of file ----
    // The current time in seconds when statistics are on, else 0.
    static double starttime();
    // Registers an opened descriptor under its name.
    static void initstats(const ustring& name, int fd);
    // Counts one transfer of res bytes that began at start; nothing for an
    // unregistered descriptor or res <= 0.
    static void addstats(kinds kind, int fd, long res, double start, fileoffset offset);
    // Forgets a descriptor being closed.
    static void endstats(int fd);

    // ---- report ----
    // One line per descriptor and kind, "<time> <name> <label> <calls>
    // <bytes> <seconds>", appended to "filestatfile" (truncated at the
    // first report of the process); the counters restart from 0.
    static void showstats();

    // The labels, in kind order: "read", "writ", "apnd", "mprd", "mpwr", "mpcp".
    static const char* const labels[lastkind];

private:
    static tassoc<scalar<int>, fstats*>& registry();
    static FILE* filestatfile;
};
