// Atomic exchange of a pointer variable, on which handle assignment and
// release rest: only the thread that takes the old pointer out may drop the
// reference it stood for.
#pragma once

#include "common/memory/safeint.h"

// Replaces the pointer in p with replacement and returns the pointer it
// replaced (replacement itself when p already held it). When the exchange
// loses a race: with guaranteeSuccess it tries again, otherwise it gives up
// and returns null. REQUIRES: p 8-byte aligned.
template <class T>
T* gatedptr(T*& p, T* replacement, bool guaranteeSuccess) {
    static_assert(sizeof(T*) == 8, "the exchange is 8 bytes wide");
    for (;;) {
        T* cur = __atomic_load_n(&p, __ATOMIC_ACQUIRE);
        if (cur == replacement) return replacement;
        if (safeint::cmpxchg2(&p, &cur, &replacement)) return cur;
        if (!guaranteeSuccess) return nullptr;
    }
}
