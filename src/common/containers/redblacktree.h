// Red-black tree: an intrusive, ordered tree whose node records live in an
// element pool of the tree's own and link to each other by 21-bit pool
// indexes, so that a node header costs 8 bytes. A subclass supplies the
// node record (redblacktreenode followed by its value), the ordering, the
// display of nodes, the exchange of two nodes' values and the destruction
// of a node.
//
// Every link is set: a missing child or parent is the tree's black sentinel
// nil, the pool's first element. A node finds its tree from its address
// alone (the pool's owner is the tree).
//
// A process-wide node count can slow inserting threads down once all trees
// together hold more than maxnodes nodes (the insert delay, off unless
// enabled).
//
// Threads: a tree has no lock; its owner serialises all access. The node
// count of all trees is atomic; the delay settings are plain values.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/memory/mempool.h"
#include "common/memory/safeint.h"
#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class redblacktree;

// The 8-byte head of every node record. No virtual operations: the record
// of a subclass begins with it.
class redblacktreenode {
public:
    enum redblackcolor { red = 0, black = 1 };

    // Finds its tree from its address: red with every link to the tree's
    // sentinel, or, while the sentinel itself is being made, black with
    // every link to itself.
    redblacktreenode();
    // The whole word 0.
    explicit redblacktreenode(bool);

    // Node records come from the tree's pool; null (and nothing
    // constructed) when the pool has no room.
    static void* operator new(size_t n, mempool& pool) noexcept;
    static void operator delete(void* p, mempool& pool) noexcept;

    // ---- links (through the node's own tree) ----
    redblacktreenode* getleft() const;
    redblacktreenode* getright() const;
    redblacktreenode* getparent() const;
    // A null argument is refused (verified) and changes nothing.
    void setleft(redblacktreenode* left_);
    void setright(redblacktreenode* right_);
    void setparent(redblacktreenode* parent_);

    bool isred() const { return color == red; }
    bool isblack() const { return color == black; }
    void setred() { color = red; }
    void setblack() { color = black; }
    void copycolor(const redblacktreenode* other);

    // ---- order ----
    int compare(const redblacktree* t, const redblacktreenode* other) const;
    bool operator<(const redblacktreenode& other) const;
    bool operator==(const redblacktreenode& other) const;
    bool operator!=(const redblacktreenode& other) const { return !(*this == other); }

    // Makes child the left child when child < this, else the right one. The
    // place must be free (verified; otherwise nothing changes).
    void append(const redblacktree* t, redblacktreenode* child);
    // Exchanges the two values through the tree; returns newvalue.
    redblacktreenode* swapvalue(redblacktreenode* newvalue);

    // ---- display ----
    // "left=%s right=%s parent=%s color=%s"; neighbours by the tree's
    // nodeimage, "nil" for the sentinel.
    ustring image() const;
    ustring image(const redblacktree* t) const;
    ustring graphimage(const redblacktree* t) const;

    // The tree this record lives in.
    redblacktree* tree() const;

private:
    friend class redblacktree;

    uint64_t leftinx : 21;
    uint64_t rightinx : 21;
    uint64_t parentinx : 21;
    uint64_t color : 1;
};

class redblacktree : public mempoolowner {
public:
    // ---- types ----
    enum traversals { walkpreorder = 1, walkinorder = 2, walkpostorder = 4 };

    // Called by walk: start, one visit per node and traversal bit, end. A
    // visit that gives true skips the rest of that node's subtree.
    class visitor {
    public:
        virtual ~visitor() = default;
        virtual bool visit(redblacktreenode* x, traversals t, int depth) = 0;
        virtual void start(traversals t) = 0;
        virtual void end(traversals t) = 0;
    };

    // ---- construction ----
    // A node pool of elemsize-byte records and the sentinel.
    explicit redblacktree(int elemsize);
    // REQUIRES: destroy() was called (verified, as is that no node is left).
    virtual ~redblacktree();
    redblacktree(const redblacktree&) = delete;
    redblacktree& operator=(const redblacktree&) = delete;

    // ---- the subclass's node operations ----
    // Negative, 0, positive as a orders before, with, after b.
    virtual int nodecompare(const redblacktreenode& a, const redblacktreenode& b) const = 0;
    virtual ustring nodeimage(const redblacktreenode& n) const = 0;
    virtual ustring nodegraphimage(const redblacktreenode& n) const = 0;
    // Exchanges the two nodes' values, never their links or colours.
    virtual void nodeswap(redblacktreenode& a, redblacktreenode& b) const = 0;
    // Destroys the record's value and returns it to the pool.
    virtual void nodedelete(const redblacktreenode* n) const = 0;

    // ---- operations ----
    // Links in a record the caller made (links nil, red). False, with
    // nothing changed and x still the caller's, when an equal node is in.
    bool insert(redblacktreenode* x);
    // An equal node takes newvalue's value and newvalue (now holding the
    // old one) is destroyed: true. Otherwise newvalue is inserted: false.
    bool replace(redblacktreenode* newvalue);
    // Removes and destroys the node equal to key; false when none is.
    bool remove(const redblacktreenode* key);
    const redblacktreenode* lookup(const redblacktreenode* key) const { return find(key); }

    const redblacktreenode* getfirst() const;
    const redblacktreenode* getlast() const;
    // Null at the end (and, after a verification line, for null).
    const redblacktreenode* getsuccessorof(const redblacktreenode* x) const;
    const redblacktreenode* getpredecessorof(const redblacktreenode* x) const;

    void walk(visitor& v, traversals t);
    uint64_t nodes() const { return nodecount; }
    // 1000 below the indexes that 21 bits can address.
    bool isalmostfull() const { return nodecount > 2096152; }

    // Destroys every node and gives the pool's pages back; usable again.
    void clear();
    // The same without a new sentinel; once, before the owner deletes the
    // tree (the node operations cannot run from the base destructor).
    void destroy();

    // One line per node in preorder, two blanks per level; through DB
    // when f is null.
    void print(FILE* f);
    // Writes nothing: the tree is not drawn.
    void graph(FILE*) {}

    // ---- the insert delay (all trees) ----
    // Switches it on; maxnodes_ above 0 sets the threshold. A threshold
    // below 1000 would make the delay's divisor 0: refused (verified), the
    // delay stays as it was.
    static void enablenodedelay(int maxnodes_);
    static void disablenodedelay();

    // How an insert sleeps; tests record the delay instead of sleeping.
    typedef void (*sleepfunction)(unsigned ms);
    static void setsleeper(sleepfunction f);

    static safeint totalnodes;
    static int maxnodes;
    static bool nodedelay;

protected:
    friend class redblacktreenode;

    redblacktreenode* find(const redblacktreenode* key) const;

    redblacktreenode* root;
    mutable redblacktreenode* lastfind = nullptr;
    uint64_t nodecount = 0;
    bool destroyed = false;
    redblacktreenode* nil = nullptr;

private:
    redblacktreenode* ptr(uint64_t inx) const { return static_cast<redblacktreenode*>(pool.getptr(inx)); }
    uint64_t inx(const redblacktreenode* n) const { return pool.getinx(n); }
    redblacktreenode* left(const redblacktreenode* n) const { return ptr(n->leftinx); }
    redblacktreenode* right(const redblacktreenode* n) const { return ptr(n->rightinx); }
    redblacktreenode* parent(const redblacktreenode* n) const { return ptr(n->parentinx); }
    void setleft(redblacktreenode* n, const redblacktreenode* l) { n->leftinx = inx(l); }
    void setright(redblacktreenode* n, const redblacktreenode* r) { n->rightinx = inx(r); }
    void setparent(redblacktreenode* n, const redblacktreenode* p) { n->parentinx = inx(p); }

    void makesentinel();
    void rotateleft(redblacktreenode* x);
    void rotateright(redblacktreenode* y);
    void insertfixup(redblacktreenode* x);
    void removefixup(redblacktreenode* x);
    redblacktreenode* minimum(redblacktreenode* x) const;
    redblacktreenode* maximum(redblacktreenode* x) const;
    redblacktreenode* successor(const redblacktreenode* x) const;
    redblacktreenode* predecessor(const redblacktreenode* x) const;
    void walk(visitor& v, traversals t, int depth, redblacktreenode* x);
    void destroynodes(redblacktreenode* x);
    void print(FILE* f, redblacktreenode* x, int depth);
    // destroy() without the check: shared with clear().
    void teardown();

    PN_POOLED_ALLOC_TAG(redblacktree, "redblacktree")
};
