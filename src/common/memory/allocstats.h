// Memory statistics of the diagnostic modes: one record per class tag and
// kind (pool or heap) in a fixed table of 1024 slots, and the summary
// records of all tagged blocks, the heap, the pool chunks, the page-pool and
// direct mappings and the thread stacks. A record may carry a trigger that
// prints a line with a backtrace when an allocation leaves more bytes of its
// class in use than a limit.
//
// The table lives in static storage and takes no memory from the pools, so
// the allocator itself can record into it. Every update runs under the
// memory manager's statistics lock; readers outside it see plain values.
#pragma once

#include <cstddef>
#include <cstdio>

class allocstats {
public:
    // ---- types ----
    static constexpr int nslots = 1024;

    // ---- records ----
    static allocstats astats;        // "TOTAL": all tagged blocks
    static allocstats heapstats;     // "HEAP": tagged heap blocks
    static allocstats poolstats;     // "POOL": pool chunks
    static allocstats mappoolstats;  // "MAPPOOL": page-pool mappings
    static allocstats mapstats;      // "MAP": direct mappings
    static allocstats stackstats;    // "STACK": thread stacks
    static allocstats allstats;      // "ALLAREAS": all of them together

    // ---- the class table ----
    // The slot of a tag and kind, entering it in the first free slot of its
    // probe sequence. With every slot taken by other tags: "Cannot enter
    // allocstats!" on standard error and slot 0. REQUIRES: name lives for the
    // whole run (kept by pointer).
    static int find(const char* name, bool ispool);
    // Slot i (0..1023).
    static allocstats& slot(int i) { return cstats[i]; }

    // ---- operations ----
    // Counts an allocation of n bytes, and fires the trigger when it is armed
    // and the bytes in use exceed its value.
    void alloc(size_t n);
    // Counts a release of n bytes.
    void free(size_t n);
    // One report row under name ("ERROR" for an empty one).
    void writerow(FILE* f, const char* name) const;

    // ---- fields (zero at start) ----
    const char* classname = nullptr;
    bool ispool = false;
    double allocbytes = 0;
    double freebytes = 0;
    size_t maxbytes = 0;
    size_t inusebytes = 0;
    double alloccalls = 0;
    double freecalls = 0;
    double maxcalls = 0;
    size_t maxsize = 0;
    size_t remainingtriggers = 0;
    size_t triggervalue = 0;

private:
    static allocstats cstats[nslots];
};
