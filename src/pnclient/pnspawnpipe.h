// Output pipe reader: a thread that reads one pipe of a child process line
// by line into a memory buffer until every copy of the pipe's write end is
// closed (normally when the child ends). Nothing is written anywhere else.
//
// Each line loses its line end ("\n", "\r", or two of them such as "\r\n")
// and, with `donewline`, gets one "\n" back, so "a\r\nb\n" collects as
// "a\nb\n" with it and as "ab" without it. Lines are read whole, whatever
// their length, NUL bytes included.
//
// Constructed means started. The reader owns the descriptor it reads (the
// caller's, or its duplicate) and closes it when destroyed.
//
// Threads: the stream and `data` belong to the reader thread while it runs;
// the creator reads `data` only after wait() (or the destructor) has joined
// it. Nothing is locked.
#pragma once

#include <cstdio>

#include "common/files/fileref.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"
#include "common/threads/mtex.h"
#include "common/threads/threadbase.h"

class pnspawnpipe : public threadbase {
public:
    // ---- construction ----
    // Reads `filedesc`, or with `dodup` a duplicate of it, and starts the
    // thread, described `message_tag` ("pnspawnpipe" when empty). Without a
    // descriptor to read (negative, or one that cannot be duplicated or
    // opened) no thread starts and `data` stays empty.
    pnspawnpipe(int filedesc, const ustring& message_tag, bool donewline_, bool dodup);
    // Joins the thread (blocking until end of file on the pipe), then
    // closes the descriptor read.
    ~pnspawnpipe() override;
    pnspawnpipe(const pnspawnpipe&) = delete;
    pnspawnpipe& operator=(const pnspawnpipe&) = delete;

    // ---- operations ----
    // The reading loop; runs on the reader thread.
    void body() override;

    // Appends the lines of `in` to `data` until end of file or a read
    // error, each without its line end and, with `donewline`, followed by
    // "\n". A line that would take the buffer past its 2 GiB limit is
    // dropped (and traced once at the end) while the stream is still read
    // to its end, so the writer never blocks. `tag` names the reader in
    // trace lines.
    static void readlines(FILE* in, fileref& data, bool donewline, const ustring& tag);

    // ---- getters ----
    // The descriptor read; -1 when there is none.
    int descriptor() const { return inpipe_fd_dup; }
    // Whether a reader thread was started.
    bool isreading() const { return reading; }

    // The text read so far. REQUIRES: the thread has been joined.
    fileref data;

private:
    const int inpipe_fd_dup;
    const ustring message_tag;
    FILE* inpipe;  // null when the descriptor could not be opened
    bool donewline;
    // Posted (1000 times) by the thread once it runs and `data` exists.
    semaphore started;
    bool reading;

    PN_POOLED_ALLOC_TAG(pnspawnpipe, "pnspawnpipe")
};
