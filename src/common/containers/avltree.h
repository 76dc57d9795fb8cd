// AVL tree: a height-balanced binary search tree over items keyed by an
// unsigned 64-bit number.
//
// AvlNode holds the balancing algorithms as static operations on a subtree
// given by its root pointer; Node is the item base class; avl_tree is the
// owning tree that callers use (the user-message output keeps the set of
// message codes it has already described in one).
//
// No locking inside: the owner serialises all use. Nodes and items come from
// the global operator new.
#pragma once

#include <cstdint>

namespace ortle {

// ---- types ----------------------------------------------------------------

// Search mode and comparison result.
enum cmp_t { MIN_CMP = -1, EQ_CMP = 0, MAX_CMP = 1 };
// Child side.
enum dir_t { LEFT = 0, RIGHT = 1 };
enum height_effect_t { HEIGHT_NOCHANGE = 0, HEIGHT_CHANGE = 1 };
enum balance_t { LEFT_HEAVY = -1, BALANCED = 0, RIGHT_HEAVY = 1 };

// Item base: a key and a virtual destructor. Callers derive their items
// from it or use it directly.
class Node {
public:
    explicit Node(unsigned long long key) : myKey(key) {}
    virtual ~Node() {}

    unsigned long long myKey;
};

// One node of the tree: an item it does not own, two subtrees and the
// balance (height of the right subtree minus height of the left).
class AvlNode {
public:
    // ---- construction ----
    // A leaf holding item (not owned), balance 0.
    explicit AvlNode(Node* item);
    // Deletes both subtrees recursively, never the item.
    virtual ~AvlNode();

    AvlNode(const AvlNode&) = delete;
    AvlNode& operator=(const AvlNode&) = delete;

    // ---- getters ----
    Node* Data() const { return myData; }
    unsigned long long Key() const { return myData->myKey; }
    short Bal() const { return myBal; }
    AvlNode* Subtree(dir_t dir) const { return mySubtree[dir]; }
    static dir_t Opposite(dir_t dir) { return dir == LEFT ? RIGHT : LEFT; }

    // ---- operations on a subtree ----
    // EQ_CMP: the item with key; MIN_CMP / MAX_CMP: the item with the
    // smallest / largest key (key ignored). Null when there is none.
    static Node* Search(unsigned long long key, AvlNode* root, cmp_t cmp = EQ_CMP);

    // Inserts item and returns null, or returns the item already holding
    // the same key (nothing changes; the caller keeps its item). change
    // says whether the subtree grew.
    static Node* Insert(Node* item, AvlNode*& root, int& change);

    // Removes the node of the item with key (or of the smallest / largest
    // item with MIN_CMP / MAX_CMP) and returns the item, which the caller
    // now owns; null when there is none. change says whether the subtree
    // became lower.
    static Node* Delete(unsigned long long key, AvlNode*& root, int& change, cmp_t cmp = EQ_CMP);

private:
    cmp_t Compare(unsigned long long key, cmp_t cmp) const;

    // Rebalancing; each returns whether the subtree became lower.
    static int RotateOnce(AvlNode*& root, dir_t dir);
    static int RotateTwice(AvlNode*& root, dir_t dir);
    static int ReBalance(AvlNode*& root);

    // Single rotations with the general balance formulas.
    static void RotateLeft(AvlNode*& root);
    static void RotateRight(AvlNode*& root);

    Node* myData;
    AvlNode* mySubtree[2];
    short myBal;
};

// Owning tree over items of class T (Node or derived from it, with a
// constructor from the key). Items inserted belong to the tree and are
// deleted with it.
template <class T>
class avl_tree {
public:
    // ---- construction ----
    avl_tree() : _root(nullptr) {}
    virtual ~avl_tree();

    avl_tree(const avl_tree&) = delete;
    avl_tree& operator=(const avl_tree&) = delete;

    // ---- operations ----
    // Makes T(id) and inserts it; returns the new item or, when the key is
    // present, deletes the new one and returns the present item.
    virtual T* insert(unsigned int id);
    // Null for a null item. Otherwise inserts it and returns null, or
    // returns the present item with the same key (item stays the caller's).
    virtual T* insert(T* item);
    // The item with key id, or null.
    virtual T* get(unsigned int id) { return static_cast<T*>(AvlNode::Search(id, _root, EQ_CMP)); }
    bool isdefined(unsigned int id) { return get(id) != nullptr; }
    // Removes and deletes the item with key id; false when there is none.
    bool remove(unsigned int id);

protected:
    AvlNode* _root;
};

template <class T>
avl_tree<T>::~avl_tree() {
    while (_root != nullptr) {
        int change = HEIGHT_NOCHANGE;
        Node* item = AvlNode::Delete(_root->Key(), _root, change, EQ_CMP);
        delete static_cast<T*>(item);
    }
}

template <class T>
T* avl_tree<T>::insert(unsigned int id) {
    T* item = new T(id);
    int change = HEIGHT_NOCHANGE;
    Node* present = AvlNode::Insert(item, _root, change);
    if (present != nullptr) {
        delete item;
        return static_cast<T*>(present);
    }
    return item;
}

template <class T>
T* avl_tree<T>::insert(T* item) {
    if (item == nullptr) return nullptr;
    int change = HEIGHT_NOCHANGE;
    return static_cast<T*>(AvlNode::Insert(item, _root, change));
}

template <class T>
bool avl_tree<T>::remove(unsigned int id) {
    int change = HEIGHT_NOCHANGE;
    Node* item = AvlNode::Delete(id, _root, change, EQ_CMP);
    if (item == nullptr) return false;
    delete static_cast<T*>(item);
    return true;
}

}  // namespace ortle

// Set of 32-bit codes (the user-message output's described message codes).
typedef ortle::avl_tree<ortle::Node> intobjtree;
