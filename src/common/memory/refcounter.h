// Handles: small value objects that own one counted reference to an object
// derived from countptr. A handle class is named after the class it holds
// with a p appended (xml_messagep holds an xml_message) and derives from
// refcounter over that class.
//
// Replacing or clearing one handle from two threads at once cannot release an
// object twice: the old pointer is taken out with an atomic exchange. Copying
// a handle while another thread drops the last reference of the same object
// is not protected.
#pragma once

#include "common/memory/gatedptr.h"
#include "common/memory/safepool.h"

template <class T>
class refcounter {
public:
    refcounter() : impl(nullptr) {}
    // Holds p, adding a reference when p is not null.
    refcounter(T* p) : impl(p) {
        if (impl != nullptr) impl->addref();
    }
    refcounter(const refcounter& o) : impl(o.impl) {
        if (impl != nullptr) impl->addref();
    }
    // Takes over o's reference (o must be the caller's alone, such as a
    // temporary); o is left null. No atomic operation.
    refcounter(refcounter&& o) noexcept : impl(o.impl) { o.impl = nullptr; }
    // Nothing else may use a handle while it is destroyed, so the reference
    // is dropped without the exchange that free() needs.
    virtual ~refcounter() {
        if (impl != nullptr) impl->delref();
    }

    // Holding the same object already costs no atomic operation.
    refcounter& operator=(const refcounter& o) {
        T* n = o.impl;
        if (&o == this || n == __atomic_load_n(&impl, __ATOMIC_RELAXED)) return *this;
        if (n != nullptr) n->addref();
        T* old = gatedptr(impl, n, true);
        if (old != nullptr) old->delref();
        return *this;
    }

    // As the copy, with o's reference taken over instead of a new one.
    refcounter& operator=(refcounter&& o) noexcept {
        if (&o == this) return *this;
        T* n = o.impl;
        o.impl = nullptr;
        T* old = gatedptr(impl, n, true);
        if (old == n) {
            if (n != nullptr) n->delref();  // held it already: o's reference is one too many
        } else if (old != nullptr) {
            old->delref();
        }
        return *this;
    }

    // Holds p (not null), adding a reference, without the exchange of an
    // assignment. REQUIRES: the handle is null and no other thread can
    // reach it (a handle inside an object under construction).
    void adopt(T* p) {
        impl = p;
        p->addref();
    }

    // As adopt, for a new object that nothing refers to yet and no other
    // thread can reach: its first reference, without an atomic operation.
    void adoptnew(T* p) {
        impl = p;
        p->firstref();
    }

    // Drops the reference and leaves the handle null.
    void free() {
        T* old = gatedptr(impl, static_cast<T*>(nullptr), true);
        if (old != nullptr) old->delref();
    }

    bool isnull() const { return impl == nullptr; }
    bool isdefined() const { return impl != nullptr; }

    // The held object; no check for null.
    T* operator->() const { return impl; }
    T& operator*() const { return *impl; }
    T* getimpl() const { return impl; }

    bool operator==(const refcounter& o) const { return impl == o.impl; }
    bool operator!=(const refcounter& o) const { return impl != o.impl; }
    bool operator==(const T* p) const { return impl == p; }
    bool operator!=(const T* p) const { return impl != p; }

private:
    T* impl;

    PN_POOLED_ALLOC_TAG(refcounter, "refcounter")
};
