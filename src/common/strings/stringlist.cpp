/*
 * Implements a string list that allocates its storage only on demand. Every change goes through
 * need() or reserve(), which create the stringlistimpl when impl is null. Readers treat null
 * storage as an empty list. Assigning or copying always builds fresh storage holding copies of the
 * other list's elements. Missing elements are served from placeholders: a shared, read-only empty
 * string for front() and back(), and an emptied per-thread string for operator[].
 */
#include "common/strings/stringlist.h"

#include <cstring>

#include "common/log/debug.h"
#include "common/files/upath.h"

// Each new storage starts with room for one element.
stringlistimpl::stringlistimpl() { reserve(1); }

namespace {

// Returned by front() and back() when there is no element; read-only.
const ustring& noelement() {
    static const ustring none;
    return none;
}

// Handed out by operator[] when there is no element at the index. Emptied at
// every hand-out so that a caller who assigns through it leaves nothing for
// the next caller; per thread so that no two threads write the same string.
ustring& scratchelement() {
    thread_local ustring scratch;
    scratch = ustring();
    return scratch;
}

}  // namespace

// operator= allocates storage even when other has none, which is why a copy always has storage.
stringlist::stringlist(const stringlist& other) : impl(nullptr) { *this = other; }

stringlist::stringlist(const ortle::vector<ustring>& other) : impl(nullptr) {
    // reserve() creates the storage through need(), so impl is non-null in the loop below, even
    // for an empty input vector.
    reserve(other.size());
    for (const ustring& s : other) {
        impl->push_back(s);
    }
}

// An empty path list leaves the new list without storage, since only push_back() creates it.
stringlist::stringlist(const upathlist& list) : impl(nullptr) { append(list); }

stringlist::~stringlist() {
    // Takes the pointer out and nulls it in one atomic step before deleting the storage.
    stringlistimpl* old = __atomic_exchange_n(&impl, nullptr, __ATOMIC_ACQ_REL);
    delete old;
}

stringlistimpl* stringlist::need() {
    if (impl == nullptr) {
        impl = new stringlistimpl();
    }
    return impl;
}

stringlist& stringlist::operator=(const stringlist& other) {
    if (&other == this) {
        return *this;
    }
    // The old storage is deleted first; the self-assignment check above guarantees other does not
    // use it.
    delete impl;
    impl = nullptr;
    stringlistimpl* fresh = new stringlistimpl();
    if (other.impl != nullptr) {
        fresh->reserve(other.impl->size());
        fresh->insert(fresh->end(), other.impl->begin(), other.impl->end());
    }
    impl = fresh;
    return *this;
}

stringlist& stringlist::operator+=(const stringlist& other) {
    if (other.isempty()) {
        return *this;
    }
    need();
    // Appending a list to itself must copy the original elements only.
    const size_t n = other.impl->size();
    // n is read once, so appending [a,b] to itself gives [a,b,a,b].
    for (size_t i = 0; i < n; ++i) {
        impl->push_back((*other.impl)[i]);
    }
    return *this;
}

int stringlist::size() const {
    if (impl == nullptr) {
        return 0;
    }
    const size_t retval = impl->size();
    // The count must fit an int before it is narrowed; anything above 2147483647 fails the
    // verification.
    PN_VERIFY(retval <= 2147483647);
    return static_cast<int>(retval);
}

bool stringlist::contains(const ustring& s) const {
    if (impl == nullptr) {
        return false;
    }
    for (const ustring& e : *impl) {
        if (e == s) {
            return true;
        }
    }
    return false;
}

// The method is const but hands out an assignable element, because only the storage pointer is
// const here, not the elements.
ustring& stringlist::operator[](size_t index) const {
    if (impl == nullptr) {
        return scratchelement();
    }
    const size_t mysize = impl->size();
    if (index >= mysize) {
        debug::msg("stringlist::[] index %ld >= this->size() %ld", static_cast<long>(index),
                   static_cast<long>(mysize));
        PN_VERIFY(index < mysize);
        return scratchelement();
    }
    return (*impl)[index];
}

const ustring& stringlist::front() const {
    if (impl == nullptr || impl->empty()) {
        return noelement();
    }
    return impl->front();
}

const ustring& stringlist::back() const {
    if (impl == nullptr || impl->empty()) {
        return noelement();
    }
    return impl->back();
}

void stringlist::push_back(const ustring& rhs) { need()->push_back(rhs); }

void stringlist::insert(unsigned int position, const ustring& data) {
    need();
    // Out-of-range positions are a caller error; keep memory safe by appending.
    const size_t pos = position > impl->size() ? impl->size() : position;
    // For example, insert(5, s) on a 3-element list lands at position 3, the end.
    impl->insert(impl->begin() + static_cast<std::ptrdiff_t>(pos), data);
}

void stringlist::pop_back() {
    if (impl != nullptr && !impl->empty()) {
        impl->pop_back();
    }
}

void stringlist::clear() {
    if (impl != nullptr) {
        impl->clear();
    }
}

// This also creates the storage when there is none.
void stringlist::reserve(size_t newSize) { need()->reserve(newSize); }

void stringlist::append(const upathlist& list) {
    for (const upath& p : list) {
        push_back(p.image(ustring("/"), false));
    }
}

ortle::vector<ustring> stringlist::getustringvector() const {
    ortle::vector<ustring> v(1);
    if (impl != nullptr) {
        v.reserve(impl->size());
        v.insert(v.end(), impl->begin(), impl->end());
    }
    return v;
}

ustring stringlist::image(char sep, size_t maxCount) const {
    if (impl == nullptr || impl->empty()) {
        return ustring();
    }
    const size_t count = impl->size();
    // A count of 0 is outside the contract; treat it as one element.
    size_t n = maxCount < count ? maxCount : count;
    if (n == 0) {
        n = 1;
    }
    // The length is n elements plus n-1 separators plus 4 for " ...". For ["ab","c","d"] with ','
    // and maxCount 2 it is 2+1+1+4 = 8, giving "ab,c ...".
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        len += static_cast<size_t>((*impl)[i].bytelength()) + (i + 1 < n ? 1 : 0);
    }
    const bool cut = n < count;
    if (cut) {
        len += 4;
    }
    // For example, a single empty element gives length 0 and an empty result without allocating,
    // while ["",""] gives ",".
    if (len == 0) {
        return ustring();
    }
    ustring res;
    // The buffer is filled with exactly len bytes below.
    char* p = res.alloc(static_cast<int>(len));
    for (size_t i = 0; i < n; ++i) {
        const ustring& e = (*impl)[i];
        const int el = e.bytelength();
        if (el > 0) {
            memcpy(p, e.tostr(), static_cast<size_t>(el));
            p += el;
        }
        if (i + 1 < n) {
            *p++ = sep;
        }
    }
    if (cut) {
        memcpy(p, " ...", 4);
    }
    return res;
}

void stringlist::dump(const ustring& title) const {
    // The title line is traced even for a list without storage.
    debug::msg("-- dumping %s stringlist --", title.tostr());
    if (impl == nullptr) {
        return;
    }
    for (const ustring& e : *impl) {
        debug::msg("   '%s'", e.tostr());
    }
}
