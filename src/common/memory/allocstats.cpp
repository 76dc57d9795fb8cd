/*
 * Keeps the allocation counters. An open-addressed table finds each tag's record by a string hash.
 * Each record sums bytes and calls, tracks peaks and can print a backtrace when its bytes in use
 * pass a trigger. writerow prints one record as a fixed-width report row.
 */
#include "common/memory/allocstats.h"

#include <cstring>

#include "common/log/debug.h"
#include "common/memory/safepool.h"

allocstats allocstats::astats;
allocstats allocstats::heapstats;
allocstats allocstats::poolstats;
allocstats allocstats::mappoolstats;
allocstats allocstats::mapstats;
allocstats allocstats::stackstats;
allocstats allocstats::allstats;
allocstats allocstats::cstats[nslots];

int allocstats::find(const char* name, bool ispool) {
    unsigned h = static_cast<unsigned>(strlen(name));
    // For "ab", h starts at the length 2, becomes 2*2 ^ 97 = 101, then 202 ^ 98 = 168. Probing
    // starts at slot 168 and moves forward one slot at a time, wrapping at 1024.
    for (const char* c = name; *c != '\0'; ++c) h = (h * 2) ^ static_cast<unsigned>(static_cast<signed char>(*c));
    const int first = static_cast<int>(h % nslots);
    for (int k = 0; k < nslots; ++k) {
        int i = (first + k) % nslots;
        allocstats& s = cstats[i];
        if (s.classname == nullptr) {
            s.classname = name;
            s.ispool = ispool;
            return i;
        }
        // The kind must match as well as the name, so a tag entered both as pool and as heap takes
        // two slots.
        if (s.ispool == ispool && strcmp(s.classname, name) == 0) return i;
    }
    fputs("Cannot enter allocstats!\n", stderr);
    return 0;
}

void allocstats::alloc(size_t n) {
    inusebytes += n;
    allocbytes += static_cast<double>(n);
    if (inusebytes > maxbytes) maxbytes = inusebytes;
    if (n > maxsize) maxsize = n;
    alloccalls += 1;
    // maxcalls is the peak number of outstanding allocations: 5 allocations and 2 frees make 3.
    if (alloccalls - freecalls > maxcalls) maxcalls = alloccalls - freecalls;
    if (remainingtriggers > 0 && inusebytes > triggervalue) {
        --remainingtriggers;
        lowmsg("allocstats::alloc DB:%p allocated %zu, remainingtriggers:%zu inusebytes:%zu > triggervalue:%zu",
               static_cast<void*>(DB), n, remainingtriggers, inusebytes, triggervalue);
        debug::printbacktrace(stderr);
    }
}

void allocstats::free(size_t n) {
    inusebytes -= n;
    freebytes += static_cast<double>(n);
    freecalls += 1;
}

void allocstats::writerow(FILE* f, const char* name) const {
    if (name == nullptr || name[0] == '\0') name = "ERROR";
    fprintf(f, "%-30s", name);
    // A long name gets its numbers on a line of their own, under a caret.
    if (strlen(name) > 29) fprintf(f, "...\n%-30s", "^");
    fputs(ispool ? "P" : "-", f);
    fprintf(f, " %13.0f %13.0f %11zu", allocbytes, freebytes, maxbytes);
    fprintf(f, " %11zu", inusebytes);
    fprintf(f, " %11.0f %11.0f %11.0f", alloccalls, freecalls, maxcalls);
    fprintf(f, " %11.0f", alloccalls - freecalls);
    fprintf(f, " %11.2f", alloccalls > 0 ? allocbytes / alloccalls : 0.0);
    fprintf(f, " %11zu\n", maxsize);
}
