// The object model of shared objects. An object that several owners share
// derives from countptr, which carries an atomic reference count, and travels
// in handles (refcounter.h): a handle adds a reference when it is made or
// copied and drops it when it is destroyed, cleared or reassigned; the last
// drop deletes the object. Shared objects are never deleted directly.
//
// Queue elements derive from component (two links and an ordering key);
// container adds the hooks of an owning collection and is the base of every
// thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/memory/safeint.h"
#include "common/memory/safepool.h"

class ustring;

// ---- graphable -----------------------------------------------------------
// Base of everything the object-graph dump can draw: any object writes
// itself and what it refers to as a Graphviz "dot" digraph, each object
// once. Classes that hold other objects override graphchildren and call
// graphchild for each; labels and colours are theirs to choose.
class graphable {
public:
    // The state of one dump: the stream and the objects already written.
    class graphcontext {
    public:
        explicit graphcontext(FILE* f);
        ~graphcontext();
        graphcontext(const graphcontext&) = delete;
        graphcontext& operator=(const graphcontext&) = delete;

        // True the first time g is seen in this dump (and marks it seen).
        bool firsttime(const graphable* g) const;

        FILE* f;

    private:
        class visited;
        visited* imp;
    };

    virtual ~graphable() = default;

    // Node name: "G" and the object's address.
    virtual void graphid(ustring& id) const;
    // Node label and fill colour.
    virtual void graphimage(ustring& image) const;
    virtual void graphcolor(ustring& color) const;
    // A whole digraph rooted at this object, entered from the node `root`.
    virtual void graph(FILE* f, const char* root) const;
    // This object's node, once per dump, after its children.
    virtual void graph(const graphcontext& ctx) const;
    // Edges to the objects this one refers to; none here.
    virtual void graphchildren(const graphcontext& ctx) const;
    // Writes the child (recursively) and the edge to it.
    virtual void graphchild(const graphcontext& ctx, const graphable* child, const char* color,
                            const char* label) const;
};

// ---- countptr ------------------------------------------------------------
// Created with count 0, owned by nobody until the first handle takes it.
// Thread-safe: any thread may add or drop references.
class countptr : public graphable {
public:
    countptr() = default;
    ~countptr() override = default;

    // Atomic increment; returns the new count.
    int addref() { return ++refcount; }
    // The first reference of a new object (count 0) that no other thread
    // can reach yet: the count becomes 1 without a locked increment.
    void firstref() { refcount.setunshared(1); }
    // Atomic decrement; returns the new count. At 0 the object deletes itself
    // through its virtual destructor; below 0 the error is logged and the
    // object left alone. Dropping the only reference deletes the object
    // without the decrement: nothing else can reach it any more.
    int delref();
    // Drops one reference unless it is the only one left: true when it did;
    // false, with nothing changed, when the caller's is the last, so that
    // the caller can choose where the object ends.
    bool delref_unless_last();
    int getrefcount() const { return refcount.value(); }

private:
    countptr(const countptr&) = delete;
    countptr& operator=(const countptr&) = delete;

    void delreferr(int count);

    safeint refcount;

    PN_POOLED_ALLOC(countptr)
};

// ---- component -----------------------------------------------------------
// An element of the system's queues: two links owned by the queue that holds
// it, and the ordering key of ordered queues.
class component : public countptr {
public:
    component() = default;
    ~component() override = default;

    // The ordering key. Classes queued in order override it; this version
    // fails a verification and returns 0.
    virtual int64_t ordinal();

    component* forward = nullptr;
    component* backward = nullptr;

    PN_HEAP_ALLOC(component)
};

// ---- container -----------------------------------------------------------
// Hooks of an owning collection; this version does nothing and returns false.
class container : public component {
public:
    container() = default;
    ~container() override = default;

    virtual bool callback(component* c);
    virtual bool newelem(int n);

    PN_POOLED_ALLOC(container)
};
