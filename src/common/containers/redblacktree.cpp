/*
 * Keeps a red-black tree whose nodes live in the tree's own memory pool and point at each other by
 * pool index; a node finds its tree through the pool's owner, so every node must come from that
 * pool. One sentinel node, nil, stands for every empty child and for the root's parent, and insert
 * and remove restore the red-black rules through the fix-up loops and the two rotations. Ordering,
 * value exchange, images and node deletion come from the tree's nodecompare, nodeswap, nodeimage
 * and nodedelete. Counters shared by all trees can slow inserts down once too many nodes exist.
 * destroy() must run before the destructor; clear() instead leaves an empty, usable tree.
 */
#include "common/containers/redblacktree.h"

#include "common/log/debug.h"
#include "common/threads/threadbase.h"

// Shared by every tree: insert adds one, remove subtracts one and teardown subtracts the tree's
// whole count. maxnodes is the threshold for the insert delay, which stays off until
// enablenodedelay.
safeint redblacktree::totalnodes;
int redblacktree::maxnodes = 15000000;
bool redblacktree::nodedelay = false;

namespace {

// Used for the insert delay; setsleeper replaces it and a null function restores this default.
redblacktree::sleepfunction sleeper = &threadbase::threadsleep;

// A broken precondition: reported with its expression text; the caller
// then leaves everything as it was.
bool check(bool cond, const char* expr, int line) {
    // Gives back cond, so callers can write if (check(...)) and return early. line is the caller's
    // line.
    if (!cond) debug::verify(false, expr, __FILE__, line);
    return cond;
}

}  // namespace

// ---------------------------------------------------------------- node

redblacktreenode::redblacktreenode() {
    // The tree is the owner of the pool this memory came from, so the node must be built with the
    // pool form of new.
    redblacktree* t = tree();
    // An ordinary node starts red with every link at nil, which is what insert expects. The first
    // node of a tree is the sentinel: it links to itself and is black, so leaves count as black.
    if (t->nil != nullptr) {
        const uint64_t s = t->inx(t->nil);
        leftinx = rightinx = parentinx = s;
        color = red;
    } else {
        const uint64_t self = t->inx(this);
        leftinx = rightinx = parentinx = self;
        color = black;
    }
}

// Zeroes the indexes and the colour without consulting any tree.
redblacktreenode::redblacktreenode(bool) : leftinx(0), rightinx(0), parentinx(0), color(0) {}

// A null result makes the new-expression yield null without running the constructor.
void* redblacktreenode::operator new(size_t n, mempool& pool) noexcept { return pool.alloc(n); }

// The language calls this only when a constructor run through the pool new throws.
void redblacktreenode::operator delete(void* p, mempool&) noexcept { mempool::freepool(p); }

redblacktree* redblacktreenode::tree() const { return static_cast<redblacktree*>(mempool::getowner(this)); }

// Links are stored as indexes; the tree turns them back into nodes.
redblacktreenode* redblacktreenode::getleft() const { return tree()->left(this); }
redblacktreenode* redblacktreenode::getright() const { return tree()->right(this); }
redblacktreenode* redblacktreenode::getparent() const { return tree()->parent(this); }

void redblacktreenode::setleft(redblacktreenode* left_) {
    // A null link is reported and the node is left unchanged; the same holds for the other setters
    // and copycolor.
    if (check(left_ != nullptr, "left_ != __null", __LINE__)) tree()->setleft(this, left_);
}

void redblacktreenode::setright(redblacktreenode* right_) {
    if (check(right_ != nullptr, "right_ != __null", __LINE__)) tree()->setright(this, right_);
}

void redblacktreenode::setparent(redblacktreenode* parent_) {
    if (check(parent_ != nullptr, "parent_ != __null", __LINE__)) tree()->setparent(this, parent_);
}

void redblacktreenode::copycolor(const redblacktreenode* other) {
    if (check(other != nullptr, "other != __null", __LINE__)) color = other->color;
}

int redblacktreenode::compare(const redblacktree* t, const redblacktreenode* other) const {
    return t->nodecompare(*this, *other);
}

bool redblacktreenode::operator<(const redblacktreenode& other) const { return compare(tree(), &other) < 0; }

bool redblacktreenode::operator==(const redblacktreenode& other) const { return compare(tree(), &other) == 0; }

// Hangs child directly below this node: left when it compares smaller, right otherwise, so equal
// keys go right. The chosen slot must be nil, or nothing changes. Sets no parent link and does no
// rebalancing.
void redblacktreenode::append(const redblacktree* t, redblacktreenode* child) {
    redblacktree* tt = const_cast<redblacktree*>(t);
    if (child->compare(t, this) < 0) {
        if (!check(getleft() == t->nil, "getleft() == t->nil", __LINE__)) return;
        tt->setleft(this, child);
    } else {
        if (!check(getright() == t->nil, "getright() == t->nil", __LINE__)) return;
        tt->setright(this, child);
    }
}

// Exchanges the two nodes' values through nodeswap and gives back newvalue, now holding this
// node's old value; a null argument gives null.
redblacktreenode* redblacktreenode::swapvalue(redblacktreenode* newvalue) {
    if (!check(newvalue != nullptr, "newvalue != __null", __LINE__)) return nullptr;
    tree()->nodeswap(*this, *newvalue);
    return newvalue;
}

ustring redblacktreenode::image() const {
    const redblacktree* t = tree();
    // The sentinel is named nil rather than passed to nodeimage.
    auto name = [t](const redblacktreenode* n) { return n == t->nil ? ustring("nil") : t->nodeimage(*n); };
    return ustring::sprintf("left=%s right=%s parent=%s color=%s", name(getleft()).tostr(),
                            name(getright()).tostr(), name(getparent()).tostr(), isred() ? "red" : "black");
}

ustring redblacktreenode::image(const redblacktree* t) const { return t->nodeimage(*this); }

ustring redblacktreenode::graphimage(const redblacktree* t) const { return t->nodegraphimage(*this); }

// ---------------------------------------------------------------- tree

redblacktree::redblacktree(int elemsize) : mempoolowner("redblacktree-mp", static_cast<size_t>(elemsize)) {
    // The sentinel must exist before root can point at it; root == nil means empty.
    makesentinel();
    root = nil;
}

redblacktree::~redblacktree() {
    // Both checks report a tree deleted without destroy() having emptied it.
    debug::verify(destroyed, "destroyed", __FILE__, __LINE__);
    debug::verify(nodecount == 0, "nodecount == 0", __FILE__, __LINE__);
}

void redblacktree::makesentinel() {
    nil = nullptr;
    // The constructor sees no sentinel yet and links the node to itself.
    nil = new (pool) redblacktreenode();
}

redblacktreenode* redblacktree::find(const redblacktreenode* key) const {
    // Null when the tree has been torn down (no sentinel).
    if (key == nullptr || nil == nullptr) return nullptr;
    // A repeated lookup of the same key returns the cached node at once. insert, remove and
    // teardown reset the cache, because they can move values between nodes or free them.
    if (lastfind != nullptr && nodecompare(*key, *lastfind) == 0) return lastfind;
    redblacktreenode* x = root;
    while (x != nil) {
        const int c = nodecompare(*key, *x);
        if (c == 0) {
            lastfind = x;
            return x;
        }
        // Example: a key smaller than the root's goes left, then follows right links while it is
        // larger, until equal or nil.
        x = c < 0 ? left(x) : right(x);
    }
    return nullptr;
}

bool redblacktree::insert(redblacktreenode* x) {
    if (!check(x != nullptr, "x != __null", __LINE__)) return false;
    if (!check(!destroyed, "! destroyed", __LINE__)) return false;
    redblacktreenode* y = nil;
    // Walks down to the nil slot where x belongs, with y its would-be parent. An equal key returns
    // false before anything is counted; x stays unlinked and the caller's.
    for (redblacktreenode* n = root; n != nil;) {
        const int c = nodecompare(*x, *n);
        if (c == 0) return false;
        y = n;
        n = c < 0 ? left(n) : right(n);
    }

    // A brake on memory growth: one millisecond per thousandth of maxnodes
    // that all trees together hold above it.
    if (nodedelay && totalnodes.value() > maxnodes && maxnodes >= 1000) {
        // Shared by every tree; only a new highest delay is logged.
        static int maxsleepms = 0;
        const int sleepms = (totalnodes.value() - maxnodes) / (maxnodes / 1000);
        if (sleepms > maxsleepms) {
            debug::msg("redblacktree totalnodes=%d sleepms=%d", totalnodes.value(), sleepms);
            maxsleepms = sleepms;
        }
        sleeper(static_cast<unsigned>(sleepms));
    }

    // An index at or above 1 << 21 is rejected before x is counted or linked.
    if (!check(pool.getinx(x) < (1u << 21), "pool.getinx(x) < (1 << 21)", __LINE__)) return false;

    setparent(x, y);
    ++totalnodes;
    ++nodecount;
    if (y == nil) {
        root = x;
    } else if (nodecompare(*x, *y) < 0) {
        setleft(y, x);
    } else {
        setright(y, x);
    }
    // A new node is red, so only a red parent can break the rules; the fix-up repairs that.
    insertfixup(x);
    lastfind = nullptr;
    return true;
}

void redblacktree::insertfixup(redblacktreenode* x) {
    // A red parent is never the root (the root is black), so the grandparent g exists. With a red
    // uncle, recolouring moves the problem two levels up; with a black uncle, an inner x is first
    // rotated to the outer side, then one rotation at the grandparent ends the loop.
    while (x != root && parent(x)->isred()) {
        redblacktreenode* p = parent(x);
        redblacktreenode* g = parent(p);
        if (p == left(g)) {
            redblacktreenode* y = right(g);
            if (y->isred()) {
                p->setblack();
                y->setblack();
                g->setred();
                x = g;
            } else {
                if (x == right(p)) {
                    x = p;
                    rotateleft(x);
                }
                parent(x)->setblack();
                parent(parent(x))->setred();
                rotateright(parent(parent(x)));
            }
        } else {
            redblacktreenode* y = left(g);
            if (y->isred()) {
                p->setblack();
                y->setblack();
                g->setred();
                x = g;
            } else {
                if (x == left(p)) {
                    x = p;
                    rotateright(x);
                }
                parent(x)->setblack();
                parent(parent(x))->setred();
                rotateleft(parent(parent(x)));
            }
        }
    }
    // Recolouring can leave the root red; it is always made black last.
    root->setblack();
}

// x's right child y rises into x's place, x becomes y's left child and y's old left subtree
// becomes x's right subtree. In-order sequence is unchanged.
void redblacktree::rotateleft(redblacktreenode* x) {
    if (!check(x != nil, "x != nil", __LINE__)) return;
    if (!check(right(x) != nil, "x->getright() != nil", __LINE__)) return;
    redblacktreenode* y = right(x);
    setright(x, left(y));
    if (left(y) != nil) setparent(left(y), x);
    setparent(y, parent(x));
    // x was the root, so y becomes the root.
    if (parent(x) == nil) {
        root = y;
    } else if (x == left(parent(x))) {
        setleft(parent(x), y);
    } else {
        setright(parent(x), y);
    }
    setleft(y, x);
    setparent(x, y);
}

// Mirror of rotateleft: y's left child x rises and y becomes x's right child.
void redblacktree::rotateright(redblacktreenode* y) {
    if (!check(y != nil, "y != nil", __LINE__)) return;
    if (!check(left(y) != nil, "y->getleft() != nil", __LINE__)) return;
    redblacktreenode* x = left(y);
    setleft(y, right(x));
    if (right(x) != nil) setparent(right(x), y);
    setparent(x, parent(y));
    if (parent(y) == nil) {
        root = x;
    } else if (y == right(parent(y))) {
        setright(parent(y), x);
    } else {
        setleft(parent(y), x);
    }
    setright(x, y);
    setparent(y, x);
}

// With no equal node, inserts newvalue and returns false whatever insert did. Otherwise the found
// node takes the new value in place, keeping the tree's shape. newvalue, now carrying the old
// value, is deleted, and true is returned.
bool redblacktree::replace(redblacktreenode* newvalue) {
    if (!check(newvalue != nullptr, "newvalue != __null", __LINE__)) return false;
    redblacktreenode* z = find(newvalue);
    if (z == nullptr) {
        insert(newvalue);
        return false;
    }
    nodeswap(*z, *newvalue);
    nodedelete(newvalue);
    return true;
}

bool redblacktree::remove(const redblacktreenode* key) {
    redblacktreenode* z = find(key);
    if (z == nullptr) return false;
    // y is the node that leaves the tree: z itself when z has at most one child, else z's in-order
    // successor, which has no left child.
    redblacktreenode* y = (left(z) == nil || right(z) == nil) ? z : successor(z);
    if (!check(y != nil && y != nullptr, "y != nil && y != __null", __LINE__)) return false;
    // x is y's only child or nil; it moves up into y's slot.
    redblacktreenode* x = left(y) != nil ? left(y) : right(y);
    if (!check(x != nullptr, "x != __null", __LINE__)) return false;

    // Sets the sentinel's parent when x is nil: the fix-up climbs from it.
    setparent(x, parent(y));
    if (parent(y) == nil) {
        root = x;
    } else if (y == left(parent(y))) {
        setleft(parent(y), x);
    } else {
        setright(parent(y), x);
    }
    // z keeps its place and takes y's value; y leaves with the removed one.
    if (y != z) nodeswap(*z, *y);
    // Unlinking a red node keeps every black height; unlinking a black one shortens one path, and
    // the fix-up repairs that starting from x.
    if (y->isblack()) removefixup(x);

    // The node freed is y, which after the swap holds the removed value.
    nodedelete(y);
    --totalnodes;
    --nodecount;
    lastfind = nullptr;
    return true;
}

void redblacktree::removefixup(redblacktreenode* x) {
    // x carries one extra black, and w is its sibling. A red sibling is rotated so that the
    // sibling is black. When both of w's children are black, w turns red and the extra black moves
    // up. Otherwise the far child of w is made red if needed by a rotation at w. A last rotation
    // at the parent then absorbs the extra black, and x = root ends the loop.
    while (x != root && x->isblack()) {
        redblacktreenode* p = parent(x);
        if (x == left(p)) {
            redblacktreenode* w = right(p);
            if (w->isred()) {
                w->setblack();
                p->setred();
                rotateleft(p);
                w = right(parent(x));
            }
            if (left(w)->isblack() && right(w)->isblack()) {
                w->setred();
                x = parent(x);
            } else {
                if (right(w)->isblack()) {
                    left(w)->setblack();
                    w->setred();
                    rotateright(w);
                    w = right(parent(x));
                }
                w->copycolor(parent(x));
                parent(x)->setblack();
                right(w)->setblack();
                rotateleft(parent(x));
                x = root;
            }
        } else {
            redblacktreenode* w = left(p);
            if (w->isred()) {
                w->setblack();
                p->setred();
                rotateright(p);
                w = left(parent(x));
            }
            if (right(w)->isblack() && left(w)->isblack()) {
                w->setred();
                x = parent(x);
            } else {
                if (left(w)->isblack()) {
                    right(w)->setblack();
                    w->setred();
                    rotateleft(w);
                    w = left(parent(x));
                }
                w->copycolor(parent(x));
                parent(x)->setblack();
                left(w)->setblack();
                rotateright(parent(x));
                x = root;
            }
        }
    }
    // Ends a red x, or the root, as black, which absorbs the extra black.
    x->setblack();
}

redblacktreenode* redblacktree::minimum(redblacktreenode* x) const {
    while (left(x) != nil) x = left(x);
    return x;
}

redblacktreenode* redblacktree::maximum(redblacktreenode* x) const {
    while (right(x) != nil) x = right(x);
    return x;
}

// Example: for a node without a right subtree, climbs while coming up from a right child; the
// first ancestor reached from a left child follows next. Past the largest node the result is nil.
redblacktreenode* redblacktree::successor(const redblacktreenode* x) const {
    if (!check(x != nil, "x != t->nil", __LINE__)) return nil;
    if (right(x) != nil) return minimum(right(x));
    redblacktreenode* y = parent(x);
    while (y != nil && x == right(y)) {
        x = y;
        y = parent(y);
    }
    return y;
}

// Mirror of successor: the largest node of the left subtree, or the first ancestor reached from a
// right child.
redblacktreenode* redblacktree::predecessor(const redblacktreenode* x) const {
    if (!check(x != nil, "x != t->nil", __LINE__)) return nil;
    if (left(x) != nil) return maximum(left(x));
    redblacktreenode* y = parent(x);
    while (y != nil && x == left(y)) {
        x = y;
        y = parent(y);
    }
    return y;
}

const redblacktreenode* redblacktree::getfirst() const {
    // Null for an empty tree and for a torn-down one.
    if (nil == nullptr || root == nil) return nullptr;
    return minimum(root);
}

const redblacktreenode* redblacktree::getlast() const {
    if (nil == nullptr || root == nil) return nullptr;
    return maximum(root);
}

const redblacktreenode* redblacktree::getsuccessorof(const redblacktreenode* x) const {
    if (!check(x != nullptr, "x != __null", __LINE__)) return nullptr;
    redblacktreenode* s = successor(x);
    // The public forms turn nil into null.
    return s == nil ? nullptr : s;
}

const redblacktreenode* redblacktree::getpredecessorof(const redblacktreenode* x) const {
    if (!check(x != nullptr, "x != __null", __LINE__)) return nullptr;
    redblacktreenode* s = predecessor(x);
    return s == nil ? nullptr : s;
}

void redblacktree::walk(visitor& v, traversals t) {
    // start and end run even for a torn-down tree, which has no nodes to visit.
    v.start(t);
    if (nil != nullptr) walk(v, t, 0, root);
    v.end(t);
}

// t may combine the three orders. A true result from a pre-order or in-order visit skips the rest
// of that node's subtree; the walk continues at its parent. The post-order result is ignored.
void redblacktree::walk(visitor& v, traversals t, int depth, redblacktreenode* x) {
    if (x == nil) return;
    if ((t & walkpreorder) != 0 && v.visit(x, walkpreorder, depth)) return;
    walk(v, t, depth + 1, left(x));
    if ((t & walkinorder) != 0 && v.visit(x, walkinorder, depth)) return;
    walk(v, t, depth + 1, right(x));
    if ((t & walkpostorder) != 0) v.visit(x, walkpostorder, depth);
}

// Post-order, so a node is deleted only after its children.
void redblacktree::destroynodes(redblacktreenode* x) {
    if (x == nil) return;
    destroynodes(left(x));
    destroynodes(right(x));
    nodedelete(x);
}

// After this nil is null, so find, getfirst, walk and print return at once until a sentinel is
// made again.
void redblacktree::teardown() {
    destroynodes(root);
    // Takes this tree's nodes out of the total shared by all trees.
    totalnodes -= static_cast<int>(nodecount);
    nodecount = 0;
    lastfind = nullptr;
    pool.free(nil);
    nil = nullptr;
    root = nullptr;
    pool.clear();
}

void redblacktree::clear() {
    if (!check(!destroyed, "! destroyed", __LINE__)) return;
    teardown();
    // A fresh sentinel makes the tree usable again, unlike destroy.
    makesentinel();
    root = nil;
}

void redblacktree::destroy() {
    if (!check(!destroyed, "! destroyed", __LINE__)) return;
    teardown();
    // Final: insert, clear and destroy are refused afterwards, and the destructor expects this
    // flag.
    destroyed = true;
}

void redblacktree::print(FILE* f) {
    if (nil != nullptr) print(f, root, 0);
}

// Pre-order with two spaces of indent per depth; a null f sends the lines to the debug trace.
void redblacktree::print(FILE* f, redblacktreenode* x, int depth) {
    if (x == nil) return;
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    const ustring image = nodeimage(*x);
    if (f != nullptr) {
        fprintf(f, "%s%s\n", indent.c_str(), image.tostr());
    } else {
        debug::msg("%s%s", indent.c_str(), image.tostr());
    }
    print(f, left(x), depth + 1);
    print(f, right(x), depth + 1);
}

void redblacktree::enablenodedelay(int maxnodes_) {
    // Zero or less keeps the current threshold; 1 to 999 is refused, which keeps maxnodes / 1000
    // above zero. The setting is static, so it covers all trees.
    if (!check(maxnodes_ <= 0 || maxnodes_ >= 1000, "maxnodes_ <= 0 || maxnodes_ >= 1000", __LINE__)) return;
    if (maxnodes_ > 0) maxnodes = maxnodes_;
    nodedelay = true;
}

void redblacktree::disablenodedelay() { nodedelay = false; }

void redblacktree::setsleeper(sleepfunction f) { sleeper = f != nullptr ? f : &threadbase::threadsleep; }
