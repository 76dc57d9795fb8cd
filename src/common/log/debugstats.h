// Companions of the trace log's statistics: interval statistics of timed
// operations and the head of one binary debug record.
//
// Threads: an accumstat has no lock; each instance belongs to one user.
#pragma once

#include <cstddef>

#include "common/memory/safepool.h"

// Counts and times operations; every interval-th one, and any that took
// at least mintime seconds, is traced with the running average.
class accumstat {
public:
    // REQUIRES: interval > 0.
    accumstat(const char* msg, double mintime, int interval);

    // An operation starts.
    void start();
    // One ended after elapsed seconds.
    void add(double elapsed);
    void get(double& time, int& count, int& active) const;

    // Times one operation from construction to destruction.
    class scope {
    public:
        explicit scope(accumstat& s);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

        double start;
        accumstat& stat;
    };

    const char* msg;
    double mintime;
    int interval;
    double time = 0;
    int count = 0;
    int active = 0;

    PN_POOLED_ALLOC(accumstat)
};

// The fixed head of one binary record in "dbfile" (native byte order):
// then msglen bytes of text, then stacklen 8-byte return addresses.
struct dbrec {
    static constexpr const char* filename = "dbfile";
    static constexpr int maxstack = 64;

    double time;  // seconds
    int pid;
    int a[8];
    int msglen;
    int stacklen;
};
static_assert(sizeof(dbrec) == 56, "a record head is 56 bytes");
