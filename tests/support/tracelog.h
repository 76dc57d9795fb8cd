// A trace log of a test's own, in place of the process's one while it lives.
//
// Test programs start like the application: test_main builds the process's
// trace log (DB) before any test runs. A test that needs a fresh one (its
// own counts, its own destinations) takes an owntracelog; its end puts the
// process's trace log and thread registry back.
#pragma once

#include "common/log/debug.h"
#include "common/strings/ustring.h"
#include "common/threads/threadvar.h"

class owntracelog {
public:
    owntracelog(const char* desc, bool threadprint, bool messages_on)
        : prev(DB), prevregistry(threadvar::getregistry()) {
        DB = new debug(ustring(desc), false, threadprint, messages_on);
    }
    ~owntracelog() { end(); }
    owntracelog(const owntracelog&) = delete;
    owntracelog& operator=(const owntracelog&) = delete;

    debug* get() const { return DB; }
    // Destroys the test's trace log now; harmless when repeated.
    void end() {
        if (done) return;
        done = true;
        debug* mine = DB;
        DB = prev;
        delete mine;
        threadvar::setregistry(prevregistry);
    }

private:
    debug* prev;
    threadvar* prevregistry;
    bool done = false;
};

// Makes DB null while it lives, as before the trace log is built.
class notracelog {
public:
    notracelog() : prev(DB) { DB = nullptr; }
    ~notracelog() { DB = prev; }
    notracelog(const notracelog&) = delete;
    notracelog& operator=(const notracelog&) = delete;

private:
    debug* prev;
};
