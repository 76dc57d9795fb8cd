/*
 * Tests an intrusive red-black tree through inttree, a subclass that keeps an int after each
 * node's links, allocates nodes from the tree's pool and supplies comparison, images, payload swap
 * and deletion by overriding. Each test builds a tree and changes it with add, insert, remove,
 * replace or clear. It then checks the order with inorder and the red-black rules with checkrules,
 * which recomputes black heights from the root. nodedelete counts every record it frees in
 * deleted, so a test can tell which records the tree destroyed and which stayed with the caller.
 * The node-delay test changes the static maxnodes, sleeper hook and delay switch, which all trees
 * share, and restores them when it ends.
 */
#include "common/containers/redblacktree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/filetest.h"

namespace {

// A tree of ints, the value kept right after the node's links.
struct intnode : redblacktreenode {
    explicit intnode(int v) : value(v) {}
    // A search key outside any pool: links zero, no tree looked up.
    intnode(int v, bool) : redblacktreenode(false), value(v) {}
    // Read back by val through a static_cast from the base, so every node handed to this tree must
    // really be an intnode.
    int value;
};

class inttree : public redblacktree {
public:
    inttree() : redblacktree(sizeof(intnode)) {}
    // The destroyed guard keeps destroy to one call, since a second call is a verify failure, as
    // BrokenPreconditionsChangeNothing shows after its explicit destroy.
    ~inttree() override {
        if (!destroyed) destroy();
    }

    // The storage comes from the tree's pool, sized by sizeof(intnode) in the constructor, and
    // nodedelete gives it back with mempool::freepool.
    intnode* make(int v) { return new (pool) intnode(v); }
    bool add(int v) {
        intnode* n = make(v);
        // A refused equal key leaves the node with the caller, so add frees it here, which also
        // counts it in deleted.
        if (insert(n)) return true;
        nodedelete(n);
        return false;
    }
    static int val(const redblacktreenode* n) { return static_cast<const intnode*>(n)->value; }

    int nodecompare(const redblacktreenode& a, const redblacktreenode& b) const override {
        // Chained comparisons instead of a subtraction, so values far apart cannot overflow; for
        // example, a=3 and b=7 give -1.
        return val(&a) < val(&b) ? -1 : val(&a) > val(&b) ? 1 : 0;
    }
    ustring nodeimage(const redblacktreenode& n) const override { return ustring::sprintf("%d", val(&n)); }
    ustring nodegraphimage(const redblacktreenode& n) const override { return nodeimage(n); }
    // Swaps only the payloads, leaving each node's links and colour where they are.
    void nodeswap(redblacktreenode& a, redblacktreenode& b) const override {
        std::swap(static_cast<intnode&>(a).value, static_cast<intnode&>(b).value);
    }
    // deleted is mutable so that this const override can count.
    void nodedelete(const redblacktreenode* n) const override {
        ++deleted;
        mempool::freepool(const_cast<redblacktreenode*>(n));
    }

    // Checks the red-black rules below n; the black height, -1 when broken.
    int blackheight(const redblacktreenode* n) const {
        // nil counts as one black leaf, so the smallest result for a valid subtree is 1.
        if (n == nil) return 1;
        const redblacktreenode* l = n->getleft();
        const redblacktreenode* r = n->getright();
        // A red node with a red child breaks the rules.
        if (n->isred() && (l->isred() || r->isred())) return -1;
        if (l != nil && l->getparent() != n) return -1;
        if (r != nil && r->getparent() != n) return -1;
        const int hl = blackheight(l), hr = blackheight(r);
        // A single hl < 0 test is enough, because a broken right side gives hr = -1, which then
        // differs from any valid hl. Example: a black node with two nil children has hl = hr = 1
        // and returns 2.
        if (hl < 0 || hl != hr) return -1;
        return hl + (n->isblack() ? 1 : 0);
    }
    // A red root marks the whole tree as broken, even when the heights below it agree.
    int checkrules() const { return root->isblack() ? blackheight(root) : -1; }
    std::vector<int> inorder() const {
        std::vector<int> out;
        // getsuccessorof returns nullptr after the last node, which ends the loop.
        for (const redblacktreenode* n = getfirst(); n != nullptr; n = getsuccessorof(n)) out.push_back(val(n));
        return out;
    }

    mutable int deleted = 0;
};

// Both ends are inclusive, and from > to gives an empty vector.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(RedBlackTree, AscendingInsertsKeepTheRulesAndTheOrder) {
    inttree t;
    EXPECT_EQ(t.getfirst(), nullptr);
    EXPECT_EQ(t.getlast(), nullptr);
    // Ascending keys are the worst order for an unbalanced tree, so a positive black height shows
    // that the rebalancing held.
    for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(t.add(i));
    EXPECT_EQ(t.nodes(), 1000u);
    EXPECT_GT(t.checkrules(), 0);
    EXPECT_EQ(t.inorder(), range(1, 1000));
    EXPECT_EQ(inttree::val(t.getlast()), 1000);
    // Backwards by predecessors.
    int expect = 1000;
    for (const redblacktreenode* n = t.getlast(); n != nullptr; n = t.getpredecessorof(n)) {
        ASSERT_EQ(inttree::val(n), expect--);
    }
    // An expect of 0 means that exactly 1000 nodes were visited going backwards.
    EXPECT_EQ(expect, 0);
}

TEST(RedBlackTree, EqualInsertIsRefusedAndLeftToTheCaller) {
    inttree t;
    ASSERT_TRUE(t.add(5));
    intnode* dup = t.make(5);
    // The refused node is not deleted by the tree (deleted stays 0), so the test frees it itself
    // below.
    EXPECT_FALSE(t.insert(dup));
    EXPECT_EQ(t.nodes(), 1u);
    EXPECT_EQ(t.deleted, 0);
    t.nodedelete(dup);
}

TEST(RedBlackTree, RemovesKeepTheRules) {
    inttree t;
    // 7919 % 500 is 419, which shares no factor with 500, so i*7919 % 500 visits each of 0..499
    // once; i=1 gives 419 and i=2 gives 338.
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(t.add((i * 7919) % 500));  // a shuffled 0..499
    EXPECT_GT(t.checkrules(), 0);
    const int totalbefore = redblacktree::totalnodes.value();
    // The probe lives on the stack and serves only as the search key; its constructor skips the
    // pool.
    intnode probe(0, true);
    for (int i = 0; i < 500; i += 2) {
        probe.value = i;
        ASSERT_TRUE(t.remove(&probe)) << i;
        ASSERT_GT(t.checkrules(), 0) << "after removing " << i;
    }
    probe.value = 2;
    // 2 was removed in the loop, so a second removal reports false.
    EXPECT_FALSE(t.remove(&probe));
    EXPECT_EQ(t.nodes(), 250u);
    // totalnodes counts across all trees, so the test compares it with the value before and not
    // with an absolute number.
    EXPECT_EQ(redblacktree::totalnodes.value(), totalbefore - 250);
    std::vector<int> odd;
    for (int i = 1; i < 500; i += 2) odd.push_back(i);
    EXPECT_EQ(t.inorder(), odd);
    probe.value = 17;
    ASSERT_NE(t.lookup(&probe), nullptr);
    EXPECT_EQ(inttree::val(t.lookup(&probe)), 17);
}

TEST(RedBlackTree, ReplaceKeepsTheNodeAndDestroysTheNewRecord) {
    inttree t;
    ASSERT_TRUE(t.add(1));
    ASSERT_TRUE(t.add(2));
    intnode probe(2, true);
    const redblacktreenode* before = t.lookup(&probe);
    // Equal by order: the present node gets the new record's value.
    EXPECT_TRUE(t.replace(t.make(2)));
    EXPECT_EQ(t.lookup(&probe), before);
    EXPECT_EQ(t.deleted, 1);
    EXPECT_EQ(t.nodes(), 2u);
    // Absent: inserted.
    EXPECT_FALSE(t.replace(t.make(3)));
    EXPECT_EQ(t.nodes(), 3u);
}

TEST(RedBlackTree, ClearEmptiesAndTheTreeServesAgain) {
    inttree t;
    const int totalbefore = redblacktree::totalnodes.value();
    for (int i = 0; i < 300; ++i) t.add(i);
    t.clear();
    EXPECT_EQ(t.nodes(), 0u);
    // clear passes every node through nodedelete once.
    EXPECT_EQ(t.deleted, 300);
    EXPECT_EQ(redblacktree::totalnodes.value(), totalbefore);
    EXPECT_EQ(t.getfirst(), nullptr);
    EXPECT_TRUE(t.add(9));
    EXPECT_EQ(t.inorder(), std::vector<int>{9});
}

TEST(RedBlackTree, WalkOrdersAndSkipsSubtrees) {
    inttree t;
    // This order gives 4 at the root, 2 and 6 below it and 1, 3, 5 and 7 as leaves, which is the
    // shape the pre- and postorder expectations rely on.
    for (int v : {4, 2, 6, 1, 3, 5, 7}) t.add(v);
    struct collect : redblacktree::visitor {
        std::vector<int> seen;
        int skip = -1;
        int starts = 0, ends = 0;
        bool visit(redblacktreenode* x, redblacktree::traversals, int) override {
            seen.push_back(inttree::val(x));
            // Returning true tells the walk to skip the subtree under x.
            return inttree::val(x) == skip;
        }
        void start(redblacktree::traversals) override { ++starts; }
        void end(redblacktree::traversals) override { ++ends; }
    };
    collect in;
    t.walk(in, redblacktree::walkinorder);
    EXPECT_EQ(in.seen, range(1, 7));
    EXPECT_EQ(in.starts, 1);
    EXPECT_EQ(in.ends, 1);
    collect post;
    t.walk(post, redblacktree::walkpostorder);
    EXPECT_EQ(post.seen, (std::vector<int>{1, 3, 2, 5, 7, 6, 4}));
    collect pre;
    pre.skip = 2;  // its subtree (1, 3) is skipped, the walk goes on
    t.walk(pre, redblacktree::walkpreorder);
    EXPECT_EQ(pre.seen, (std::vector<int>{4, 2, 6, 5, 7}));
}

TEST(RedBlackTree, PrintIndentsByDepthAndImageNamesNeighbours) {
    inttree t;
    for (int v : {2, 1, 3}) t.add(v);
    char* buf = nullptr;
    size_t len = 0;
    // POSIX open_memstream fills buf and len when the stream is closed, so both are read only
    // after fclose.
    FILE* f = open_memstream(&buf, &len);
    t.print(f);
    fclose(f);
    // Each level of depth adds two spaces of indent.
    EXPECT_EQ(std::string(buf, len), "2\n  1\n  3\n");
    free(buf);
    intnode probe(1, true);
    // Leaf 1 has nil on both sides, 2 as its parent, and is red.
    EXPECT_EQ(std::string(t.lookup(&probe)->image().tostr()), "left=nil right=nil parent=2 color=red");
}

TEST(RedBlackTree, BrokenPreconditionsChangeNothing) {
    inttree t;
    t.add(1);
    // verifyfailures counts the checks that failed inside the lambda; each bad call fails one and
    // returns false or nullptr without changing the tree.
    EXPECT_EQ(verifyfailures([&] { EXPECT_FALSE(t.insert(nullptr)); }), 1);
    EXPECT_EQ(verifyfailures([&] { EXPECT_EQ(t.getsuccessorof(nullptr), nullptr); }), 1);
    EXPECT_EQ(verifyfailures([&] { EXPECT_FALSE(t.replace(nullptr)); }), 1);
    EXPECT_EQ(t.nodes(), 1u);
    t.destroy();
    EXPECT_EQ(verifyfailures([&] { t.destroy(); }), 1);
}

int lastsleep = -1;
// Records the requested delay instead of sleeping, so the test runs fast and can read the value.
void recordsleep(unsigned ms) { lastsleep = static_cast<int>(ms); }

TEST(RedBlackTree, InsertDelayGrowsWithTheNodesAboveTheLimit) {
    // The sleeper is static and is reset to nullptr at the end of the test.
    redblacktree::setsleeper(&recordsleep);
    const int savedmax = redblacktree::maxnodes;
    // Nodes of other trees of this program count too: start from none.
    ASSERT_EQ(redblacktree::totalnodes.value(), 0);
    {
        inttree t;
        redblacktree::enablenodedelay(1000);
        for (int i = 0; i < 1000; ++i) t.add(i);
        EXPECT_EQ(lastsleep, -1);  // at the limit: no delay
        tracedby([&] {  // each new longest delay is traced
            for (int i = 1000; i < 3000; ++i) t.add(i);
        });
        // The reset makes the next check see only the delay of that single add.
        lastsleep = -1;
        tracedby([&] { t.add(3000); });
        EXPECT_EQ(lastsleep, 2000);  // 2000 above 1000: 2000 ms
        lastsleep = -1;
        redblacktree::disablenodedelay();
        t.add(3001);
        EXPECT_EQ(lastsleep, -1);
        // A limit below 1000 would divide by zero: refused.
        EXPECT_EQ(verifyfailures([] { redblacktree::enablenodedelay(999); }), 1);
        // The refused call leaves the delay off, as disablenodedelay set it.
        EXPECT_FALSE(redblacktree::nodedelay);
    }
    // maxnodes is static, so other tests would see the limit set here if it were not restored.
    redblacktree::maxnodes = savedmax;
    redblacktree::setsleeper(nullptr);
}

}  // namespace
