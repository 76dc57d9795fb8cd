// The rotating server log: an append-only text log that rolls over by size
// into numbered copies ("<name>.001" newest) and remembers the sizes of
// the rolled copies, so that its lines can be read back by a byte offset
// that runs across all copies, oldest first. The trace log writes its error
// lines into one when an error log is set.
//
// A reader walks the whole log by starting at 0 and calling geterror with
// each returned end offset until it stops changing.
//
// Threads: no lock of its own; the trace log calls it under its output
// mutex.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

typedef uint64_t objoff_t;

class servlogfile {
public:
    // One copy found in the directory, ordered by its number.
    struct logf {
        ustring dirname;
        ustring fname;
        ustring ext;
        size_t extval = 0;
        bool doshift = false;  // extval below maxlogfiles
        bool operator<(const logf& o) const { return extval < o.extval; }
    };

    // ---- construction ----
    // Never rolls; keeps no history. The path must not be empty and the
    // file must open (both verified).
    explicit servlogfile(const ustring& pathname);
    // Rolls at maxlogbytes into at most maxlogfiles copies, with the history
    // read from the copies present.
    servlogfile(const ustring& pathname, unsigned maxlogbytes, unsigned maxlogfiles);
    virtual ~servlogfile();
    servlogfile(const servlogfile&) = delete;
    servlogfile& operator=(const servlogfile&) = delete;

    // ---- operations ----
    // Appends one formatted line (a newline added when it has none),
    // rolling first when the formatted text would pass the size limit.
    virtual void write(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
    virtual void fflush();
    // The line that begins at the global offset startoff, and in endoff the
    // offset just after it. At the end of a copy (or in a copy that is gone)
    // the text is empty and endoff is where the next copy begins.
    void geterror(objoff_t startoff, objoff_t& endoff, ustring& msg);

    // ---- getters and settings ----
    // Bytes in the current file and the copies of the history.
    objoff_t length() const { return totalbytes; }
    void setmaxlogbytes(int n) { maxlogbytes = n; }
    void setmaxlogfiles(int n) { maxlogfiles = n; }
    void setlogrolling(bool on) { rollingenabled = on; }

private:
    // Opens the file, or rolls it when a size limit is set.
    bool swap();
    void shiftfiles();
    // Our own copies: "<base>." and a number of any length, by number.
    std::vector<logf> getfiles() const;
    void updatehistory();
    void readhistory();
    // The file of history entry n counted from the oldest; empty for the
    // current file.
    ustring geterrorlogname(size_t n) const;
    void finderror(objoff_t startoff, objoff_t& filestartoff, ustring& fname, long& filelength) const;
    void writetext(const char* text, size_t len);

    const ustring pathname;
    safeint maxlogbytes;
    safeint maxlogfiles;
    FILE* f = nullptr;
    long currbytes = 0;
    objoff_t totalbytes = 0;
    char line[1024];
    std::vector<long> history;  // sizes of the rolled copies, newest first
    bool needhistory = false;
    objoff_t currhistoff = 0;
    bool rollingenabled = true;

    PN_POOLED_ALLOC_TAG(servlogfile, "servlogfile")
};
