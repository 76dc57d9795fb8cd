// AVL tree: the balancing algorithms on subtrees.
#include "common/containers/avltree.h"

#include <algorithm>

namespace ortle {

// A new node starts balanced, with no children, and points at item without taking it over.
AvlNode::AvlNode(Node* item) : myData(item), mySubtree{nullptr, nullptr}, myBal(BALANCED) {}

// Deletion recurses through both subtrees; the node's data object is not deleted here.
AvlNode::~AvlNode() {
    delete mySubtree[LEFT];
    delete mySubtree[RIGHT];
}

// In EQ_CMP mode, MAX_CMP means the key is larger (go right) and MIN_CMP means it is smaller. In
// MIN_CMP or MAX_CMP mode the key is ignored, and the walk goes left or right until that child is
// missing, so it ends at the smallest or largest node.
cmp_t AvlNode::Compare(unsigned long long key, cmp_t cmp) const {
    switch (cmp) {
    case EQ_CMP: {
        unsigned long long mine = myData->myKey;
        if (mine < key) return MAX_CMP;
        if (mine > key) return MIN_CMP;
        return EQ_CMP;
    }
    case MIN_CMP:
        return mySubtree[LEFT] != nullptr ? MIN_CMP : EQ_CMP;
    case MAX_CMP:
        return mySubtree[RIGHT] != nullptr ? MAX_CMP : EQ_CMP;
    }
    return EQ_CMP;
}

Node* AvlNode::Search(unsigned long long key, AvlNode* root, cmp_t cmp) {
    while (root != nullptr) {
        cmp_t result = root->Compare(key, cmp);
        if (result == EQ_CMP) return root->myData;
        root = root->mySubtree[result == MIN_CMP ? LEFT : RIGHT];
    }
    return nullptr;
}

// Returns nullptr after inserting, or the data already held under the key, which leaves the tree
// unchanged. change tells the caller whether this subtree grew taller.
Node* AvlNode::Insert(Node* item, AvlNode*& root, int& change) {
    if (root == nullptr) {
        root = new AvlNode(item);
        change = HEIGHT_CHANGE;
        return nullptr;
    }
    cmp_t result = root->Compare(item->myKey, EQ_CMP);
    if (result == EQ_CMP) {
        change = HEIGHT_NOCHANGE;
        return root->myData;
    }
    dir_t dir = result == MIN_CMP ? LEFT : RIGHT;
    Node* present = Insert(item, root->mySubtree[dir], change);
    if (present != nullptr) return present;

    int increase = result * change;
    root->myBal = static_cast<short>(root->myBal + increase);
    // A grown subtree either tilts this node (height grows) or is mended by
    // a rotation, after which the height is as before.
    change = (increase != 0 && root->myBal != 0) ? 1 - ReBalance(root) : HEIGHT_NOCHANGE;
    return nullptr;
}

// Returns the removed data, or nullptr when nothing matches, in which case no balance is touched.
// With cmp MIN_CMP the key is ignored and the subtree's smallest node is removed.
Node* AvlNode::Delete(unsigned long long key, AvlNode*& root, int& change, cmp_t cmp) {
    if (root == nullptr) {
        change = HEIGHT_NOCHANGE;
        return nullptr;
    }
    Node* found = nullptr;
    int decrease = 0;
    cmp_t result = root->Compare(key, cmp);
    if (result != EQ_CMP) {
        dir_t dir = result == MIN_CMP ? LEFT : RIGHT;
        found = Delete(key, root->mySubtree[dir], change, cmp);
        if (found == nullptr) return nullptr;
        decrease = result * change;
    } else {
        found = root->myData;
        AvlNode* left = root->mySubtree[LEFT];
        AvlNode* right = root->mySubtree[RIGHT];
        if (left == nullptr && right == nullptr) {
            delete root;
            root = nullptr;
            change = HEIGHT_CHANGE;
            return found;
        }
        if (left == nullptr || right == nullptr) {
            AvlNode* gone = root;
            root = left != nullptr ? left : right;
            // The children are detached first so the destructor does not free the subtree that has
            // just moved up.
            gone->mySubtree[LEFT] = gone->mySubtree[RIGHT] = nullptr;
            delete gone;
            change = HEIGHT_CHANGE;
            return found;
        }
        // Two subtrees: the node stays and takes over its in-order successor.
        root->myData = Delete(key, root->mySubtree[RIGHT], decrease, MIN_CMP);
    }

    root->myBal = static_cast<short>(root->myBal - decrease);
    // A node that ends up balanced has lost height. One that is now tilted by one keeps its
    // height, and ReBalance returns no change without rotating. A tilt of two rotates, and the
    // rotation reports whether the height shrank.
    if (decrease == 0)
        change = HEIGHT_NOCHANGE;
    else if (root->myBal != 0)
        change = ReBalance(root);
    else
        change = HEIGHT_CHANGE;
    return found;
}

int AvlNode::RotateOnce(AvlNode*& root, dir_t dir) {
    dir_t other = Opposite(dir);
    AvlNode* oldRoot = root;
    // A balanced child (only after a deletion) leaves the height unchanged.
    int heightChange = oldRoot->mySubtree[other]->myBal == 0 ? HEIGHT_NOCHANGE : HEIGHT_CHANGE;

    root = oldRoot->mySubtree[other];
    oldRoot->mySubtree[other] = root->mySubtree[dir];
    root->mySubtree[dir] = oldRoot;

    // The child that rises moves its balance one step toward dir. The old root takes the opposite
    // of that balance, which holds for the tilts of two that ReBalance passes in.
    if (dir == LEFT)
        root->myBal = static_cast<short>(root->myBal - 1);
    else
        root->myBal = static_cast<short>(root->myBal + 1);
    oldRoot->myBal = static_cast<short>(-root->myBal);
    return heightChange;
}

int AvlNode::RotateTwice(AvlNode*& root, dir_t dir) {
    dir_t other = Opposite(dir);
    AvlNode* oldRoot = root;
    AvlNode* oldOther = oldRoot->mySubtree[other];

    root = oldOther->mySubtree[dir];
    oldRoot->mySubtree[other] = root->mySubtree[dir];
    root->mySubtree[dir] = oldRoot;
    oldOther->mySubtree[dir] = root->mySubtree[other];
    root->mySubtree[other] = oldOther;

    // b is the balance of the grandchild that rose. With b = 1 the left node gets -1 and the right
    // gets 0. With b = -1 the left gets 0 and the right gets 1. With b = 0 both get 0.
    short b = root->myBal;
    root->mySubtree[LEFT]->myBal = static_cast<short>(-std::max<short>(b, 0));
    root->mySubtree[RIGHT]->myBal = static_cast<short>(-std::min<short>(b, 0));
    root->myBal = 0;
    return HEIGHT_CHANGE;
}

// Rotates only past LEFT_HEAVY or RIGHT_HEAVY. When the taller child leans the other way, a double
// rotation is needed, because a single one would leave the tree unbalanced.
int AvlNode::ReBalance(AvlNode*& root) {
    if (root->myBal < LEFT_HEAVY) {
        if (root->mySubtree[LEFT]->myBal == RIGHT_HEAVY) return RotateTwice(root, RIGHT);
        return RotateOnce(root, RIGHT);
    }
    if (root->myBal > RIGHT_HEAVY) {
        if (root->mySubtree[RIGHT]->myBal == LEFT_HEAVY) return RotateTwice(root, LEFT);
        return RotateOnce(root, LEFT);
    }
    return HEIGHT_NOCHANGE;
}

void AvlNode::RotateLeft(AvlNode*& root) {
    AvlNode* o = root;
    AvlNode* r = o->mySubtree[RIGHT];
    o->mySubtree[RIGHT] = r->mySubtree[LEFT];
    r->mySubtree[LEFT] = o;
    root = r;
    // The balances here are updated for any starting values. Example: o at 2 and r at 1 both end
    // at 0.
    o->myBal = static_cast<short>(o->myBal - 1 - std::max<short>(r->myBal, 0));
    r->myBal = static_cast<short>(r->myBal - 1 + std::min<short>(o->myBal, 0));
}

void AvlNode::RotateRight(AvlNode*& root) {
    AvlNode* o = root;
    AvlNode* l = o->mySubtree[LEFT];
    o->mySubtree[LEFT] = l->mySubtree[RIGHT];
    l->mySubtree[RIGHT] = o;
    root = l;
    // Mirror of RotateLeft. Example: o at -2 and l at -1 both end at 0.
    o->myBal = static_cast<short>(o->myBal + 1 - std::min<short>(l->myBal, 0));
    l->myBal = static_cast<short>(l->myBal + 1 + std::max<short>(o->myBal, 0));
}

}  // namespace ortle
