// Named pipes: one end of a FIFO special file. A pipe is made by name (by
// default in /tmp, under a name that no other pipe of the process shares),
// or an existing FIFO is given by path. An object that made the FIFO
// removes it again when it goes away; one given an existing FIFO leaves it
// in place.
//
// Connecting opens only a FIFO that belongs to the effective user, never
// through a link: something else standing at the path (a file, a device, a
// link, another user's FIFO) is refused.
//
// Threads: an object is used by one thread; the name counter is raised
// without a lock (with the thread id and the time it keeps names apart).
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/files/upath.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class namedpipe {
public:
    // ---- types ----
    enum direction {
        none = 0,
        inbound = 1,   // this side reads
        outbound = 2,  // this side writes
        duplex = 3,
    };

    // ---- construction ----
    // Makes the FIFO (mode 0700). pipename: absolute, the FIFO's path;
    // relative, joined to pipedir (empty: /tmp); empty, a unique name in
    // pipedir. Only inbound and outbound are legal. Failures are reported
    // to Out; the caller learns of them when connect() fails. The last
    // argument has no effect.
    namedpipe(direction direct, ustring pipedir, const ustring& pipename, unsigned long bufsize);
    // An existing FIFO at path; nothing is created here, so nothing is
    // removed at the end.
    namedpipe(direction direct, const upath& path);
    // Closes the open end, then removes the FIFO if this object made it.
    ~namedpipe();
    namedpipe(const namedpipe&) = delete;
    namedpipe& operator=(const namedpipe&) = delete;

    // ---- operations ----
    // Opens this object's end (writing for outbound, else reading); waits,
    // as FIFOs do, until the other end is opened. True when connected.
    bool connect();
    // Closes the open end (through its stream when there is one); the close
    // result, or -1 when nothing was open. forceerror has no effect.
    int disconnect(bool forceerror = false);

    // ---- getters ----
    const upath& path() const { return pipepath; }
    bool isconnected() const { return connected; }
    int filedescriptor() const { return pipedesc; }
    FILE* fid() const { return pipefid; }

    // Unique names made so far by this process.
    static int64_t pipeordinal;

private:
    direction pipedirect;
    upath pipepath;
    bool connected = false;
    int pipedesc = -1;
    FILE* pipefid = nullptr;
    bool createdpipe = false;

    PN_POOLED_ALLOC_TAG(namedpipe, "namedpipe")
};
