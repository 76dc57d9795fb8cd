// Per-thread values. threadvar is one POSIX thread key; its values are the
// per-thread records (threaddata) that the trace log creates when a thread
// registers with it and frees when the thread finishes. Other code reads a
// thread's number, description, recovery scopes and held read locks from
// its record.
//
// A record belongs to its thread: only that thread changes it, so nothing
// here is locked.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class threadbase;
class sigscope;
class buserrorscope;

// ---- the per-thread record ----
// Created by the trace log when its thread registers; see threadvar.
class threaddata {
public:
    threaddata();
    ~threaddata() = default;
    threaddata(const threaddata&) = delete;
    threaddata& operator=(const threaddata&) = delete;

    // The thread object's description, else altdesc.
    ustring getdesc() const;

    // ---- read locks held on reader/writer locks, oldest first ----
    void addreadlock(const void* mut);
    int getreadlocksize() const { return static_cast<int>(readvect.size()); }
    // Whether mut is held; searches from the newest entry and, with
    // remove, drops the entry found (a lock taken twice loses only its
    // newest entry).
    bool hasreadlock(const void* mut, bool remove);

    int sysnum = 0;              // kernel thread id
    int thrnum = 0;              // thread number
    threadbase* throbj = nullptr;  // null for a thread without object (main)
    ustring altdesc;             // description when there is no object
    char* state;                 // state text for the trace log; space at first
    char space[1] = {0};
    double lastcpu = 0;
    int lastcpu_checkord = 0;
    char* stackstart;            // near the top of the thread's stack
    const char* memclass = nullptr;  // allocation class tag in force
    fileref defaultfile;
    buserrorscope* buserrptr = nullptr;  // innermost open bus-error scope
    int errornest = 0;
    sigscope* sigscopeptr = nullptr;     // innermost open signal scope
    int lastsignal = 0;                  // last fatal signal seen here
    intptr_t dbval[32] = {};
    std::vector<const void*> readvect;
    bool had_interrupt = false;

    PN_POOLED_ALLOC_TAG(threaddata, "threaddata")
};

class threadvar {
public:
    // ---- types ----
    // The record of one thread (declared at namespace scope so that the
    // trace log's header can name it without including this one).
    using threaddata = ::threaddata;

    // ---- construction ----
    // Creates the key (no destructor function); a failure is verified.
    threadvar();
    // Frees the key's storage; the key itself stays with the process.
    ~threadvar();
    threadvar(const threadvar&) = delete;
    threadvar& operator=(const threadvar&) = delete;

    // ---- operations ----
    // The calling thread's value, or dflt when it has none.
    threaddata* get(threaddata* dflt) const;
    void set(threaddata* val);

    // ---- the thread registry ----
    // The key that holds the registered threads' records: the trace log
    // sets its own when it is built and clears it (null) when it goes.
    static void setregistry(threadvar* r);
    static threadvar* getregistry();
    // The calling thread's record in the registry; null when the thread
    // has none or there is no registry.
    static threaddata* current();

private:
    pthread_key_t* impl;

    PN_HEAP_ALLOC(threadvar)
};
