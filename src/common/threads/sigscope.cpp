/*
 * Links each recovery scope into its thread's record while it lives and restores the previous one
 * when it ends, so the save pointers form a per-thread stack. handle() jumps back to the scope's
 * sigsetjmp point. A bus-error scope also keeps a small stack of mutexes, pushed and popped around
 * locked regions, and unlocks whatever remains before it jumps.
 */
#include "common/threads/sigscope.h"

#include <errno.h>

#include "common/log/debug.h"
#include "common/threads/mtex.h"
#include "common/threads/threadvar.h"
#include "common/log/uexception.h"

// Changed with atomic adds, since scopes open and close in many threads at once.
int buserrorscope::totalcount = 0;

// ---- sigscope ------------------------------------------------------------

sigscope::sigscope() : save(nullptr) {
    // A thread without a record links nothing, and the destructor then restores nothing.
    if (threaddata* td = threadvar::current()) {
        save = td->sigscopeptr;
        td->sigscopeptr = this;
    }
}

sigscope::~sigscope() {
    if (threaddata* td = threadvar::current()) td->sigscopeptr = save;
}

void sigscope::handle() {
    DB->msg("sigscope::handle");
    siglongjmp(env, 1);
}

// ---- buserrorscope -------------------------------------------------------

buserrorscope::buserrorscope() : save(nullptr), stack{}, sp(0), overflow(0) {
    __atomic_add_fetch(&totalcount, 1, __ATOMIC_SEQ_CST);
    if (threaddata* td = threadvar::current()) {
        save = td->buserrptr;
        td->buserrptr = this;
    }
}

buserrorscope::~buserrorscope() {
    if (threaddata* td = threadvar::current()) td->buserrptr = save;
    PN_VERIFY(sp == 0);
    __atomic_sub_fetch(&totalcount, 1, __ATOMIC_SEQ_CST);
}

buserrorscope* buserrorscope::pushmutcheck(mtex* mut) {
    threaddata* td = threadvar::current();
    // With no open scope, the null result makes the matching popmut do nothing.
    if (td == nullptr || td->buserrptr == nullptr) return nullptr;
    td->buserrptr->pushmutaux(mut);
    return td->buserrptr;
}

buserrorscope* buserrorscope::pushmut(mtex* mut) { return pushmutcheck(mut); }

void buserrorscope::popmut(buserrorscope* scope, mtex* mut) {
    if (scope != nullptr) scope->popmutaux(mut);
}

void buserrorscope::pushmutaux(mtex* mut) {
    PN_VERIFY(sp < MAXSTACK);
    if (sp >= MAXSTACK) {
        ++overflow;
        return;
    }
    stack[sp++] = mut;
}

void buserrorscope::popmutaux(mtex* mut) {
    // Pops nest, so the refused pushes are the newest and come off first.
    if (overflow > 0) {
        --overflow;
        return;
    }
    PN_VERIFY(sp > 0);
    if (sp <= 0) return;
    --sp;
    PN_VERIFY(stack[sp] == mut);
}

void buserrorscope::handle() {
    DB->msg("buserrorscope::handle unlockcount=%d", sp);
    // Newest first, the reverse of the order in which the mutexes were taken.
    while (sp > 0) {
        --sp;
        stack[sp]->unlock();
        stack[sp] = nullptr;
    }
    overflow = 0;
    siglongjmp(env, 1);
}

void buserrorscope::ioerror() { throw unix_exception(EIO); }
