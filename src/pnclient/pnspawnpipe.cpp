#include "pnclient/pnspawnpipe.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/log/debug.h"

namespace {

// Trace word and bit of the reader's per-line lines.
constexpr int traceword = 30;
constexpr int tracebit = 0x20000;

bool tracing() { return (debug::xflag[traceword] & tracebit) != 0; }

int openfd(int filedesc, bool dodup) {
    if (filedesc < 0) return -1;
    return dodup ? dup(filedesc) : filedesc;
}

constexpr int readsize = 64 * 1024;

bool islineend(char c) { return c == '\n' || c == '\r'; }

}  // namespace

pnspawnpipe::pnspawnpipe(int filedesc, const ustring& message_tag_, bool donewline_, bool dodup)
    : threadbase(message_tag_.isempty() ? ustring("pnspawnpipe") : message_tag_),
      inpipe_fd_dup(openfd(filedesc, dodup)),
      message_tag(message_tag_),
      inpipe(nullptr),
      donewline(donewline_),
      started(0),
      reading(false) {
    debug::msg("pnspawn::pnspawn(%d, %s) fd:%d", filedesc, message_tag.tostr(), inpipe_fd_dup);
    if (inpipe_fd_dup >= 0) {
        inpipe = fdopen(inpipe_fd_dup, "r");
        // The descriptor is ours to close even when it cannot be read.
        if (inpipe == nullptr) {
            close(inpipe_fd_dup);
        } else {
            // Only the reader thread touches the stream; reads of a whole
            // pipe's worth spare the writer and the reader a switch per page.
            __fsetlocking(inpipe, FSETLOCKING_BYCALLER);
            setvbuf(inpipe, nullptr, _IOFBF, readsize);
        }
    }
    if (inpipe == nullptr) {
        data.initlist(0, true);
        started.signal(1000);
        return;
    }
    reading = true;
    start();
}

pnspawnpipe::~pnspawnpipe() {
    debug::msg("called pnspawnpipe::~pnspawnpipe");
    if (reading) {
        started.wait(1000);
        // Joined even when the thread was slow to announce itself: it uses
        // the members this destructor is about to release.
        wait();
    }
    debug::msg("pnspawnpipe::~pnspawnpipe done with pnspawnpipe::wait %s", message_tag.tostr());
    if (inpipe != nullptr) fclose(inpipe);
    inpipe = nullptr;
}

void pnspawnpipe::body() {
    debug::msg("pnspawnpipe::body %s", message_tag.tostr());
    data.initlist(0, true);
    started.signal(1000);
    if (inpipe != nullptr && inpipe_fd_dup >= 0) {
        readlines(inpipe, data, donewline, message_tag);
        debug::msg("pnspawnpipe::body EOF  %s", message_tag.tostr());
    }
    debug::msg("pnspawnpipe::body %s exiting", message_tag.tostr());
}

void pnspawnpipe::readlines(FILE* in, fileref& data, bool donewline, const ustring& tag) {
    char* line = nullptr;
    size_t room = 0;
    long long dropped = 0;
    const bool trace = tracing();
    for (;;) {
        if (trace) debug::msg("pnspawnpipe::body %s waiting for I/O", tag.tostr());
        const ssize_t got = getline(&line, &room, in);
        if (got <= 0) break;
        size_t n = static_cast<size_t>(got);
        if (islineend(line[n - 1])) --n;
        if (n > 0 && islineend(line[n - 1])) --n;
        if (trace) debug::msg("pnspawnpipe::body appending %d '%.*s'", static_cast<int>(n), static_cast<int>(n), line);
        // getline leaves room for its terminator behind the line: the added
        // line end goes there, so each line is one append.
        if (donewline) line[n++] = '\n';
        if (static_cast<long long>(data.size()) + static_cast<long long>(n) > INT_MAX) {
            dropped += static_cast<long long>(n);
            continue;
        }
        data.append(line, static_cast<int>(n));
    }
    free(line);
    if (dropped > 0) debug::msg("pnspawnpipe::body %s dropped %lld bytes beyond the buffer's limit", tag.tostr(), dropped);
}
