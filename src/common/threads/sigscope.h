// Recovery scopes for the fatal-signal handler. A thread that opens a scope
// arms its jump point; when a fatal signal hits the thread inside it, the
// handler jumps back there (value 1) instead of ending the process:
//
//     sigscope s;
//     if (sigsetjmp(s.env, 1) == 0) { ...risky work... } else { ...recovered... }
//
// A buserrorscope catches SIGBUS only (it wins over an open sigscope) and
// first unlocks the mutexes registered as taken inside it, so that a bus
// error on a mapped file does not leave them held; ioerror() then turns the
// jump into an input/output error.
//
// Scopes live on the stack of their thread and nest strictly; the innermost
// one of each kind is kept in the thread's record (a thread without a record
// keeps none). Nothing here is locked.
#pragma once

#include <setjmp.h>

#include "common/memory/safepool.h"

class mtex;

class sigscope {
public:
    // Becomes the calling thread's innermost signal scope.
    sigscope();
    // Makes the previous scope the innermost again.
    ~sigscope();
    sigscope(const sigscope&) = delete;
    sigscope& operator=(const sigscope&) = delete;

    // Called by the fatal-signal handler: jumps to env with the value 1.
    [[noreturn]] void handle();

    sigjmp_buf env;
    sigscope* save;  // the scope that was innermost before this one

    PN_HEAP_ALLOC(sigscope)
};

class buserrorscope {
public:
    enum { MAXSTACK = 10 };

    // Becomes the calling thread's innermost bus-error scope.
    buserrorscope();
    // Makes the previous scope the innermost again; every mutex pushed
    // must have been popped.
    ~buserrorscope();
    buserrorscope(const buserrorscope&) = delete;
    buserrorscope& operator=(const buserrorscope&) = delete;

    // ---- mutexes taken inside the scope ----
    // Pushes mut on the calling thread's innermost scope and returns that
    // scope; null when the thread has none open.
    static buserrorscope* pushmutcheck(mtex* mut);
    // As pushmutcheck (the pointer form of the interface).
    static buserrorscope* pushmut(mtex* mut);
    // Pops mut from scope when scope is not null.
    static void popmut(buserrorscope* scope, mtex* mut);
    // A push past MAXSTACK is refused (verified) and only counted, so that
    // it can never write past the stack; the matching pop takes the count
    // back.
    void pushmutaux(mtex* mut);
    // Pushes and pops must nest: mut must be the newest entry.
    void popmutaux(mtex* mut);
    int depth() const { return sp; }

    // ---- recovery ----
    // Called by the fatal-signal handler for SIGBUS: unlocks the stacked
    // mutexes newest first, leaves the stack empty and jumps to env with
    // the value 1.
    [[noreturn]] void handle();
    // Throws unix_exception for EIO.
    [[noreturn]] static void ioerror();

    // Bus-error scopes open in the whole process.
    static int totalcount;

    sigjmp_buf env;
    buserrorscope* save;  // the scope that was innermost before this one

private:
    mtex* stack[MAXSTACK];
    int sp;
    int overflow;  // pushes refused because the stack was full

    PN_HEAP_ALLOC(buserrorscope)
};
