// String lists: the ordered list of strings used for split results, option
// values with several entries, argument lists, file lists and text lines.
//
// A list that has never held anything has no storage at all; copying a list
// copies the element handles while the elements go on sharing their text.
// REQUIRES: external synchronization; only the destructor takes the storage
// out atomically.
#pragma once

#include <cstddef>
#include <vector>

#include "common/memory/ortle.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class upathlist;

// The storage of one list: a pooled vector of strings. Owned by exactly one
// stringlist.
class stringlistimpl : public std::vector<ustring, stlpoolalloc<ustring>> {
public:
    // Reserves room for one element.
    stringlistimpl();

    PN_POOLED_ALLOC(stringlistimpl)
};

class stringlist {
public:
    // ---- construction ----
    // Empty, no storage.
    stringlist() : impl(nullptr) {}
    // Always has storage afterwards.
    stringlist(const stringlist& other);
    explicit stringlist(const ortle::vector<ustring>& other);
    explicit stringlist(const upathlist& list);
    ~stringlist();

    // Replaces the elements with copies of `other`'s; the list has storage
    // afterwards, even when `other` has none.
    stringlist& operator=(const stringlist& other);
    // Appends copies of all of `other`'s elements.
    stringlist& operator+=(const stringlist& other);

    // ---- access ----
    int size() const;
    bool isempty() const { return size() == 0; }
    // Whether some element equals `s` under that element's own operator==
    // (for plain strings: ignoring case).
    bool contains(const ustring& s) const;
    // The element at `index`, assignable. Past the end (or without storage)
    // it traces and fails a verification, then hands out a fresh empty
    // string that is not shared with any other caller.
    ustring& operator[](size_t index) const;
    // First and last element; an empty string for an empty list.
    const ustring& front() const;
    const ustring& back() const;

    // ---- changes ----
    void push_back(const ustring& rhs);
    // Inserts before `position`; `position` == size() appends.
    // REQUIRES: position <= size().
    void insert(unsigned int position, const ustring& data);
    // Removes the last element; an empty list is left alone.
    void pop_back();
    // Destroys the elements, keeps the storage and its room.
    void clear();
    void reserve(size_t newSize);
    // Appends the text of every path, with "/" as separator.
    void append(const upathlist& list);

    // ---- conversions ----
    ortle::vector<ustring> getustringvector() const;
    // The first `maxCount` elements joined with `sep`, followed by " ..."
    // when elements were left out. REQUIRES: maxCount > 0.
    ustring image(char sep, size_t maxCount) const;
    // Trace lines: a title line, then one line per element.
    void dump(const ustring& title) const;

private:
    explicit stringlist(stringlistimpl* impl_) : impl(impl_) {}
    stringlistimpl* need();

    stringlistimpl* impl;
};
