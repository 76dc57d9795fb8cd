/*
 * Updates safedouble with compare-and-exchange loops that reread the value and retry until no
 * other thread changed it.
 */
#include "common/memory/safeint.h"

double safedouble::set(double d) noexcept {
    for (;;) {
        double old = value();
        if (safeint::cmpxchg2(&n, &old, &d)) return old;
    }
}

double safedouble::operator+=(double d) noexcept {
    for (;;) {
        double old = value();
        double sum = old + d;
        if (safeint::cmpxchg2(&n, &old, &sum)) return sum;
    }
}
