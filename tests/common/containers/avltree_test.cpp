/*
 * Tests the AVL tree through the typed wrapper `avl_tree<T>` and the raw static `AvlNode` Insert,
 * Search and Delete with MIN, MAX and EQ modes. After inserts and removes, `check_tree` rewalks
 * the tree to confirm key order, each node's recorded balance and the AVL bound.
 * `expect_avl_height` then compares the measured height against the height limit. `counted` items
 * record their destruction in `g_deleted`, so tests can show which items the tree deletes, and
 * that each is deleted exactly once.
 */
#include "common/containers/avltree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <vector>

using ortle::AvlNode;
using ortle::Node;

namespace {

// Item that records how often each key was destroyed.
std::map<unsigned long long, int> g_deleted;

// Each destruction bumps the count for its key.
struct counted : Node {
    explicit counted(unsigned long long key) : Node(key) {}
    ~counted() override { ++g_deleted[myKey]; }
};

// Tree with its root in view for the shape checks.
template <class T>
struct probe_tree : ortle::avl_tree<T> {
    // Exposes the protected root so shape checks can walk the tree.
    AvlNode* root() const { return this->_root; }
};

struct shape {
    int height = 0;
    int count = 0;
};

// Walks a subtree checking order, recorded balances and the AVL bound.
shape check_subtree(AvlNode* n, unsigned long long lo, unsigned long long hi) {
    // An empty subtree has height 0 and count 0; a leaf then has height 1.
    if (n == nullptr) return {};
    EXPECT_GE(n->Key(), lo);
    EXPECT_LE(n->Key(), hi);
    // The guard stops the left bound wrapping to the maximum key when the key is 0.
    shape l = check_subtree(n->Subtree(ortle::LEFT), lo, n->Key() == 0 ? 0 : n->Key() - 1);
    shape r = check_subtree(n->Subtree(ortle::RIGHT), n->Key() + 1, hi);
    // The recorded balance is right height minus left height, so a node whose only child is on the
    // right holds 1.
    EXPECT_EQ(n->Bal(), r.height - l.height) << "key " << n->Key();
    EXPECT_LE(std::abs(r.height - l.height), 1) << "key " << n->Key();
    return {std::max(l.height, r.height) + 1, l.count + r.count + 1};
}

shape check_tree(AvlNode* root) { return check_subtree(root, 0, ~0ULL); }

// Smallest possible height of a tree holding n nodes is ceil(log2(n+1));
// an AVL tree stays below 1.45 log2(n+2).
void expect_avl_height(const shape& s) {
    // For 600 nodes, log2(602) ≈ 9.234, and 1.4405 × 9.234 − 0.3277 ≈ 12.97. That truncates to 12,
    // so the height may be at most 13.
    double bound = 1.4405 * std::log2(s.count + 2.0) - 0.3277;
    EXPECT_LE(s.height, static_cast<int>(bound) + 1) << "count " << s.count;
}

class AvlTreeTest : public ::testing::Test {
protected:
    // Counts are reset so each test sees only its own deletions.
    void SetUp() override { g_deleted.clear(); }
};

// Inserting by key creates the item and returns nullptr when the key is new. On a duplicate it
// returns the present item and deletes the one it just made.
TEST_F(AvlTreeTest, DuplicateInsertReturnsPresentItem) {
    probe_tree<counted> t;
    EXPECT_EQ(t.get(5), nullptr);
    EXPECT_FALSE(t.isdefined(5));

    counted* first = t.insert(5u);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(t.insert(5u), first);
    EXPECT_EQ(g_deleted[5], 1) << "the second, uninserted item is deleted";
    EXPECT_EQ(check_tree(t.root()).count, 1);
    EXPECT_EQ(t.get(5), first);

    // A caller's own item with a present key stays the caller's.
    counted* mine = new counted(5);
    // A caller-made duplicate is neither inserted nor deleted; the caller must free it.
    EXPECT_EQ(t.insert(mine), first);
    EXPECT_EQ(g_deleted[5], 1);
    EXPECT_EQ(check_tree(t.root()).count, 1);
    delete mine;

    counted* other = new counted(6);
    EXPECT_EQ(t.insert(other), nullptr);
    EXPECT_EQ(t.get(6), other);
    // A null item inserts nothing and also yields nullptr.
    EXPECT_EQ(t.insert(static_cast<counted*>(nullptr)), nullptr);
}

// Rotations during ascending inserts of 1..7 must yield the perfect tree of height 3, with every
// balance 0.
TEST_F(AvlTreeTest, AscendingSevenIsPerfect) {
    probe_tree<Node> t;
    for (unsigned k = 1; k <= 7; ++k) t.insert(k);
    shape s = check_tree(t.root());
    EXPECT_EQ(s.height, 3);
    EXPECT_EQ(s.count, 7);
    std::vector<AvlNode*> stack{t.root()};
    while (!stack.empty()) {
        AvlNode* n = stack.back();
        stack.pop_back();
        if (n == nullptr) continue;
        EXPECT_EQ(n->Bal(), 0) << "key " << n->Key();
        stack.push_back(n->Subtree(ortle::LEFT));
        stack.push_back(n->Subtree(ortle::RIGHT));
    }
}

// Inserts then removes keys in the order given by the row, checking shape
// and contents as it goes.
struct order_case {
    const char* name;
    std::vector<unsigned> insert_order;
    std::vector<unsigned> remove_order;
};

std::vector<unsigned> ascending(unsigned n) {
    std::vector<unsigned> v(n);
    std::iota(v.begin(), v.end(), 1u);
    return v;
}
std::vector<unsigned> descending(unsigned n) {
    std::vector<unsigned> v = ascending(n);
    std::reverse(v.begin(), v.end());
    return v;
}
std::vector<unsigned> shuffled(unsigned n, unsigned seed) {
    std::vector<unsigned> v = ascending(n);
    std::mt19937 rng(seed);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}
// 1, n, 2, n-1, ...: removes from both ends towards the middle.
std::vector<unsigned> zigzag(unsigned n) {
    std::vector<unsigned> v;
    for (unsigned lo = 1, hi = n; lo <= hi; ++lo, --hi) {
        v.push_back(lo);
        if (lo != hi) v.push_back(hi);
    }
    return v;
}

// Runs 600 keys through six insert and remove orderings. Full shape checks run only every 37th
// step and at the halfway point, to bound the cost.
TEST_F(AvlTreeTest, StaysBalancedOverInsertsAndRemoves) {
    const unsigned n = 600;
    const std::vector<order_case> cases = {
        {"ascending/ascending", ascending(n), ascending(n)},
        {"descending/ascending", descending(n), ascending(n)},
        {"ascending/descending", ascending(n), descending(n)},
        {"random/random", shuffled(n, 1), shuffled(n, 2)},
        {"random/zigzag", shuffled(n, 3), zigzag(n)},
        {"zigzag/random", zigzag(n), shuffled(n, 4)},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        g_deleted.clear();
        probe_tree<counted> t;
        for (size_t i = 0; i < c.insert_order.size(); ++i) {
            ASSERT_NE(t.insert(c.insert_order[i]), nullptr);
            if (i % 37 == 0) expect_avl_height(check_tree(t.root()));
        }
        shape full = check_tree(t.root());
        EXPECT_EQ(full.count, static_cast<int>(n));
        expect_avl_height(full);

        for (size_t i = 0; i < c.remove_order.size(); ++i) {
            unsigned k = c.remove_order[i];
            ASSERT_TRUE(t.remove(k)) << "key " << k;
            EXPECT_FALSE(t.isdefined(k));
            EXPECT_FALSE(t.remove(k));
            // After i + 1 removals, n − i − 1 nodes remain.
            if (i % 37 == 0 || i + 1 == n / 2) {
                shape s = check_tree(t.root());
                EXPECT_EQ(s.count, static_cast<int>(n - i - 1));
                expect_avl_height(s);
            }
            if (i + 1 == n / 2) {
                // Halfway: exactly the keys not yet removed are found.
                std::vector<bool> gone(n + 1, false);
                for (size_t j = 0; j <= i; ++j) gone[c.remove_order[j]] = true;
                for (unsigned key = 1; key <= n; ++key) EXPECT_EQ(t.isdefined(key), !gone[key]) << key;
            }
        }
        // Once every key is removed the root is null, and each item was deleted exactly once by
        // `remove`.
        EXPECT_EQ(t.root(), nullptr);
        for (unsigned key = 1; key <= n; ++key) EXPECT_EQ(g_deleted[key], 1) << key;
    }
}

// Uses the raw node API on keys 10, 20, …, 500. `Insert` returns nullptr for a new key and reports
// the height change through its last argument.
TEST_F(AvlTreeTest, MinMaxSearchAndDelete) {
    AvlNode* root = nullptr;
    std::vector<unsigned> keys = shuffled(50, 7);
    std::vector<Node> items;
    items.reserve(keys.size());
    for (unsigned k : keys) {
        items.emplace_back(k * 10ULL);
        int change = 0;
        ASSERT_EQ(AvlNode::Insert(&items.back(), root, change), nullptr);
    }
    EXPECT_EQ(AvlNode::Search(0, root, ortle::MIN_CMP)->myKey, 10u);
    EXPECT_EQ(AvlNode::Search(0, root, ortle::MAX_CMP)->myKey, 500u);
    EXPECT_EQ(AvlNode::Search(250, root, ortle::EQ_CMP)->myKey, 250u);
    EXPECT_EQ(AvlNode::Search(255, root, ortle::EQ_CMP), nullptr);

    int change = 0;
    // MIN and MAX deletes return the removed extreme item. A missed EQ delete returns nullptr and
    // leaves `change` at `HEIGHT_NOCHANGE`.
    EXPECT_EQ(AvlNode::Delete(0, root, change, ortle::MIN_CMP)->myKey, 10u);
    EXPECT_EQ(AvlNode::Delete(0, root, change, ortle::MAX_CMP)->myKey, 500u);
    EXPECT_EQ(AvlNode::Delete(255, root, change, ortle::EQ_CMP), nullptr);
    EXPECT_EQ(change, ortle::HEIGHT_NOCHANGE);
    EXPECT_EQ(AvlNode::Search(0, root, ortle::MIN_CMP)->myKey, 20u);
    EXPECT_EQ(AvlNode::Search(0, root, ortle::MAX_CMP)->myKey, 490u);
    shape s = check_tree(root);
    EXPECT_EQ(s.count, 48);
    expect_avl_height(s);

    // Nodes never own their items: the items here live in the vector.
    delete root;

    root = nullptr;
    // On an empty tree, both Search and Delete return nullptr.
    EXPECT_EQ(AvlNode::Search(0, root, ortle::MIN_CMP), nullptr);
    EXPECT_EQ(AvlNode::Delete(0, root, change, ortle::MIN_CMP), nullptr);
}

// Removing the inner key 4 keeps the same root node, which now carries the successor key 5.
TEST_F(AvlTreeTest, DeletingInnerNodeKeepsNodeAndTakesSuccessor) {
    probe_tree<Node> t;
    for (unsigned k = 1; k <= 7; ++k) t.insert(k);
    AvlNode* root = t.root();
    ASSERT_EQ(root->Key(), 4u);
    ASSERT_TRUE(t.remove(4));
    EXPECT_EQ(t.root(), root);
    EXPECT_EQ(root->Key(), 5u);
    EXPECT_EQ(check_tree(t.root()).count, 6);
}

TEST_F(AvlTreeTest, KeysAreFullSixtyFourBits) {
    // Ids are zero-extended: no 32-bit id reaches keys at or above 2^32.
    AvlNode* root = nullptr;
    // Both 0x100000005 and 5 must be found separately, and the all-ones key must be the maximum.
    Node big(0x100000005ULL), small(5), top(~0ULL);
    int change = 0;
    AvlNode::Insert(&big, root, change);
    AvlNode::Insert(&small, root, change);
    AvlNode::Insert(&top, root, change);
    EXPECT_EQ(AvlNode::Search(5, root), &small);
    EXPECT_EQ(AvlNode::Search(0x100000005ULL, root), &big);
    EXPECT_EQ(AvlNode::Search(0, root, ortle::MAX_CMP), &top);
    delete root;
}

// Destroying the tree deletes every item once, including one the caller allocated: 200 + 1 = 201
// keys.
TEST_F(AvlTreeTest, DestructionDeletesEachItemOnce) {
    {
        probe_tree<counted> t;
        for (unsigned k : shuffled(200, 11)) t.insert(k);
        t.insert(new counted(1000));
    }
    EXPECT_EQ(g_deleted.size(), 201u);
    for (const auto& kv : g_deleted) EXPECT_EQ(kv.second, 1) << kv.first;
}

}  // namespace
