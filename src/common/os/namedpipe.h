// Named pipes: one end of a FIFO special file. An object that made the FIFO
// removes it again when it goes away; one given an existing FIFO leaves it
// in place.
//
// Only holding a pipe and letting it go exist so far: an agent message
// keeps the pipe handed to it until the message is released.
//
// Threads: an object is used by one thread.
#pragma once

#include <cstdio>

#include "common/files/upath.h"
#include "common/memory/safepool.h"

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
    // An existing FIFO at path; nothing is created here, so nothing is
    // removed at the end.
    namedpipe(direction direct, const upath& path);
    // Closes the open end, then removes the FIFO if this object made it.
    ~namedpipe();
    namedpipe(const namedpipe&) = delete;
    namedpipe& operator=(const namedpipe&) = delete;

    // ---- operations ----
    // Closes the open end (through its stream when there is one); the close
    // result, or -1 when nothing was open. forceerror has no effect.
    int disconnect(bool forceerror = false);

    // ---- getters ----
    const upath& path() const { return pipepath; }
    bool isconnected() const { return connected; }

private:
    // The end that connecting opens.
    [[maybe_unused]] direction pipedirect;
    upath pipepath;
    bool connected = false;
    int pipedesc = -1;
    FILE* pipefid = nullptr;
    bool createdpipe = false;

    PN_POOLED_ALLOC_TAG(namedpipe, "namedpipe")
};
