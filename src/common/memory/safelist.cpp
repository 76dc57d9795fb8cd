#include "common/memory/safelist.h"

#include <cpuid.h>

#include <new>

#include "common/os/cpumodel.h"
#include "common/threads/mtex.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"

bool safelist::inited = false;
bool safelist::use_mutex = true;

namespace {
bool hascmpxchg16b() {
#if defined(__x86_64__) || defined(__i386__)
    // The lists may start before CPU's constructor has run.
    CPU.initialize();
    return (static_cast<unsigned>(CPU.feature_information_ecx) & bit_CMPXCHG16B) != 0;
#else
    return false;
#endif
}
}  // namespace

void safelist::classinit() {
    if (__atomic_load_n(&inited, __ATOMIC_ACQUIRE)) return;
    __atomic_store_n(&use_mutex, !hascmpxchg16b(), __ATOMIC_RELAXED);
    __atomic_store_n(&inited, true, __ATOMIC_RELEASE);
}

bool safelist::mutexmode() {
    classinit();
    return __atomic_load_n(&use_mutex, __ATOMIC_RELAXED);
}

void safelist::setmutexmode(bool on) {
    __atomic_store_n(&use_mutex, on, __ATOMIC_RELAXED);
    __atomic_store_n(&inited, true, __ATOMIC_RELEASE);
}

void safelist::init() {
    header* h = hdr();
    h->gen = 0;
    h->ptr = nullptr;
    mut = nullptr;
}

void safelist::push(elem* e) {
    if (e == nullptr) {
        lowbterror("safelist assert failed (%s) %s, %d", "e != NULL", __FILE__, __LINE__);
        return;
    }
    header* h = hdr();
    if (!mutexmode()) {
        header o, n;
        do {
            o.gen = __atomic_load_n(&h->gen, __ATOMIC_ACQUIRE);
            o.ptr = __atomic_load_n(&h->ptr, __ATOMIC_ACQUIRE);
            // A pop that saw e at the head before e was taken may still
            // read its link; the generation fails that pop's exchange.
            __atomic_store_n(&e->link, o.ptr, __ATOMIC_RELAXED);
            n.gen = static_cast<uint32_t>(o.gen + 1);
            n.ptr = e;
        } while (!safeint::cmpxchg4(h, &o, &n));
        return;
    }
    if (getmut() == nullptr) allocmut();
    mtex* m = getmut();
    if (m) m->lock();
    e->link = h->ptr;
    h->ptr = e;
    if (m) m->unlock();
}

safelist::elem* safelist::pop() {
    header* h = hdr();
    if (!mutexmode()) {
        header o, n;
        for (;;) {
            // ptr before gen: a gen read after ptr that still matches at the
            // exchange proves ptr's link was read while ptr was the head.
            o.ptr = __atomic_load_n(&h->ptr, __ATOMIC_ACQUIRE);
            o.gen = __atomic_load_n(&h->gen, __ATOMIC_ACQUIRE);
            if (o.ptr == nullptr) return nullptr;
            n.gen = static_cast<uint32_t>(o.gen + 1);
            n.ptr = __atomic_load_n(&o.ptr->link, __ATOMIC_RELAXED);
            if (safeint::cmpxchg4(h, &o, &n)) return o.ptr;
        }
    }
    mtex* m = getmut();
    if (m == nullptr) return nullptr;  // never pushed in this mode
    m->lock();
    elem* e = h->ptr;
    if (e) h->ptr = e->link;
    m->unlock();
    return e;
}

safelist::elem* safelist::first() {
    header* h = hdr();
    if (!mutexmode()) return __atomic_load_n(&h->ptr, __ATOMIC_ACQUIRE);
    mtex* m = getmut();
    if (m == nullptr) return nullptr;
    m->lock();
    elem* e = h->ptr;
    m->unlock();
    return e;
}

void safelist::allocmut() {
    if (!mutexmode() || getmut() != nullptr) return;
    void* p = safepoolalloc(sizeof(mtex), "mtex", sizeof(mtex), false);
    mtex* m = new (p) mtex(false);
    // Two first pushes may race; the loser gives its mutex back.
    mtex* expected = nullptr;
    if (!__atomic_compare_exchange_n(&mut, &expected, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        m->~mtex();
        safepoolfree(m, sizeof(mtex), "mtex", false);
    }
}

void safelist::freemut() {
    if (!mutexmode()) return;
    mtex* m = __atomic_exchange_n(&mut, static_cast<mtex*>(nullptr), __ATOMIC_ACQ_REL);
    if (m == nullptr) return;
    m->~mtex();
    safepoolfree(m, sizeof(mtex), "mtex", false);
}
