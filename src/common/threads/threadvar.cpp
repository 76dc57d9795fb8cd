/*
 * Implements the per-thread record's description and read-lock bookkeeping, and wraps one POSIX
 * key whose per-thread values are these records. A single registry pointer, stored with release
 * and read with acquire, lets current() find the calling thread's record from any code.
 */
#include "common/threads/threadvar.h"

#include "common/log/debug.h"
#include "common/threads/threadbase.h"

threaddata::threaddata() : state(space) {
    // A thread seldom holds more read locks at once.
    readvect.reserve(5);
    // Only the address matters: the constructor runs on the thread's stack,
    // so its own frame marks where that stack was in use.
    stackstart = static_cast<char*>(__builtin_frame_address(0));
}

ustring threaddata::getdesc() const {
    return throbj != nullptr ? throbj->getdesc() : altdesc;
}

void threaddata::addreadlock(const void* mut) { readvect.push_back(mut); }

bool threaddata::hasreadlock(const void* mut, bool remove) {
    for (auto it = readvect.rbegin(); it != readvect.rend(); ++it) {
        if (*it != mut) continue;
        // A reverse iterator's base() points one past its element, so std::next(it).base() is that
        // element itself: with readvect {A, B, A}, removing A erases the last entry and leaves {A,
        // B}.
        if (remove) readvect.erase(std::next(it).base());
        return true;
    }
    return false;
}

threadvar::threadvar() {
    impl = static_cast<pthread_key_t*>(safepoolalloc(sizeof(pthread_key_t), "threadvarimpl", sizeof(pthread_key_t), false));
    if (pthread_key_create(impl, nullptr) != 0) PN_VERIFY(false);
}

threadvar::~threadvar() { safepoolfree(impl, sizeof(pthread_key_t), "threadvarimpl", false); }

threadvar::threaddata* threadvar::get(threaddata* dflt) const {
    auto* v = static_cast<threaddata*>(pthread_getspecific(*impl));
    return v != nullptr ? v : dflt;
}

void threadvar::set(threaddata* val) { pthread_setspecific(*impl, val); }

namespace {
threadvar* registry = nullptr;
}  // namespace

void threadvar::setregistry(threadvar* r) { __atomic_store_n(&registry, r, __ATOMIC_RELEASE); }

threadvar* threadvar::getregistry() { return __atomic_load_n(&registry, __ATOMIC_ACQUIRE); }

threaddata* threadvar::current() {
    // Acquire pairs with setregistry's release, so a key seen here is fully built.
    threadvar* r = __atomic_load_n(&registry, __ATOMIC_ACQUIRE);
    return r != nullptr ? r->get(nullptr) : nullptr;
}
