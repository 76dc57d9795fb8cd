// Small owners and a container whose storage comes from the pools:
//   ortle::vector      a standard vector with pooled element storage;
//   ortle::shared_ptr  a shared owner with its own atomically counted
//                      control block (no countptr base needed);
//   ortle::auto_ptr    a sole owner that deletes its object.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "common/memory/safeint.h"
#include "common/memory/safepool.h"

namespace ortle {

// ---- vector --------------------------------------------------------------
// REQUIRES: T declares the pooled allocation set (stlclassname).
template <class T>
class vector : public std::vector<T, stlpoolalloc<T>> {
    using base = std::vector<T, stlpoolalloc<T>>;

public:
    vector() = default;
    // Empty, with room for at least initialcapacity elements.
    explicit vector(size_t initialcapacity) { base::reserve(initialcapacity); }
    vector(const vector&) = default;
    vector& operator=(const vector&) = default;
    ~vector() = default;

    PN_POOLED_ALLOC_TAG(vector, "vector")
};

// ---- shared_ptr control blocks -------------------------------------------
namespace impl_details {

// count: the number of shared_ptrs sharing the block.
class control {
public:
    control() : count(1) {}
    virtual ~control() = default;
    virtual void* deleter() { return nullptr; }

    safeint count;
};

// Owns a separately allocated object and deletes it with the block.
template <class T>
class separate_control : public control {
public:
    explicit separate_control(T* p) : p(p) {}
    ~separate_control() override { delete p; }

protected:
    T* p;
};

// The object lives inside the block.
template <class T>
class combined_control : public control {
public:
    template <class... A>
    explicit combined_control(A&&... a) : obj(std::forward<A>(a)...) {}
    T* get() { return &obj; }

private:
    T obj;
};

// A separate object released by a deleter object instead of delete.
template <class T, class D>
class custom_del_control : public separate_control<T> {
public:
    custom_del_control(T* p, D d) : separate_control<T>(p), d(d) {}
    ~custom_del_control() override {
        d(this->p);
        this->p = nullptr;  // the base must not delete it again
    }
    void* deleter() override { return &d; }

private:
    D d;
};

}  // namespace impl_details

// Deleter for objects made with new[].
template <class T>
struct array_deleter {
    void operator()(T* p) const { delete[] p; }
};

// ---- shared_ptr ----------------------------------------------------------
// The block pointer is taken out with an atomic exchange on release, so two
// threads resetting the same shared_ptr cannot release a block twice.
// Copying one shared_ptr object while another thread resets it is not
// protected.
template <class T>
class shared_ptr {
public:
    shared_ptr() : ptr(nullptr), c(nullptr) {}
    explicit shared_ptr(T* p) : ptr(nullptr), c(nullptr) {
        if (p != nullptr) do_reset(p, new impl_details::separate_control<T>(p));
    }
    template <class D>
    shared_ptr(T* p, D d) : ptr(nullptr), c(nullptr) {
        do_reset(p, new impl_details::custom_del_control<T, D>(p, d));
    }
    shared_ptr(const shared_ptr& o) : ptr(o.ptr), c(o.c) {
        if (c != nullptr) ++c->count;
    }
    ~shared_ptr() { reset(); }

    shared_ptr& operator=(const shared_ptr& o) {
        if (o.c == c) return *this;
        if (o.c != nullptr) ++o.c->count;
        do_reset(o.ptr, o.c);
        return *this;
    }

    T& operator*() const { return *ptr; }
    T* operator->() const { return ptr; }
    T* get() const { return ptr; }
    long use_count() const { return c != nullptr ? c->count.value() : 0; }
    bool unique() const { return use_count() == 1; }
    explicit operator bool() const { return ptr != nullptr; }

    // Drops this owner's share; the last one deletes the object.
    void reset() {
        release(take());
        ptr = nullptr;
    }
    void swap(shared_ptr& o) {
        std::swap(ptr, o.ptr);
        std::swap(c, o.c);
    }

private:
    // Installs p with its block (already counting this owner).
    void do_reset(T* p, impl_details::control* block) {
        impl_details::control* old = take();
        c = block;
        release(old);
        ptr = p;
    }
    // Takes the block pointer out, leaving null.
    impl_details::control* take() {
        for (;;) {
            impl_details::control* cur = __atomic_load_n(&c, __ATOMIC_ACQUIRE);
            if (cur == nullptr) return nullptr;
            if (safeint::cmpxchg(reinterpret_cast<void**>(&c), cur, nullptr)) return cur;
        }
    }
    static void release(impl_details::control* block) {
        if (block != nullptr && --block->count == 0) delete block;
    }

    T* ptr;
    impl_details::control* c;
};

// ---- auto_ptr ------------------------------------------------------------
// Sole owner: its destructor deletes the object with the object's own
// operator delete.
template <class T>
class auto_ptr {
public:
    explicit auto_ptr(T* p = nullptr) : ptr(p) {}
    ~auto_ptr() { delete ptr; }
    auto_ptr(const auto_ptr&) = delete;
    auto_ptr& operator=(const auto_ptr&) = delete;

    T& operator*() const { return *ptr; }
    T* operator->() const { return ptr; }
    T* get() const { return ptr; }
    // Gives up ownership without deleting.
    T* release() {
        T* p = ptr;
        ptr = nullptr;
        return p;
    }
    // Deletes the object held, then owns `p`.
    void reset(T* p = nullptr) {
        if (p == ptr) return;
        T* old = ptr;
        ptr = p;
        delete old;
    }

private:
    T* ptr;
};

}  // namespace ortle
