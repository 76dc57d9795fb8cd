// ctest-label: threads

#include "common/memory/countptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/memory/gatedptr.h"
#include "common/memory/ortle.h"
#include "common/memory/refcounter.h"
#include "common/memory/scalar.h"
#include "common/strings/ustring.h"

namespace {

// A counted object that counts its own deletions.
std::atomic<int> deleted{0};

class tracked : public countptr {
public:
    explicit tracked(int v = 0) : v(v) {}
    ~tracked() override { ++deleted; }
    int v;

    PN_POOLED_ALLOC(tracked)
};

// A handle class the way the system declares them.
class trackedp : public refcounter<tracked> {
public:
    trackedp() = default;
    trackedp(tracked* p) : refcounter<tracked>(p) {}
    trackedp(const trackedp& o) = default;
    trackedp& operator=(const trackedp& o) = default;
    ~trackedp() override = default;

    PN_POOLED_ALLOC(trackedp)
};

class Handles : public testing::Test {
protected:
    void SetUp() override { deleted = 0; }
};

// ---- handles -------------------------------------------------------------

TEST_F(Handles, CopiesCountAndTheLastDropDeletesOnce) {
    tracked* obj = new tracked;
    EXPECT_EQ(obj->getrefcount(), 0);
    {
        trackedp a(obj);
        EXPECT_EQ(obj->getrefcount(), 1);
        {
            trackedp b(a);
            EXPECT_EQ(obj->getrefcount(), 2);
            trackedp* heap = new trackedp(b);  // handles themselves come from the pools
            EXPECT_EQ(obj->getrefcount(), 3);
            delete heap;
        }
        EXPECT_EQ(obj->getrefcount(), 1);
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

TEST_F(Handles, AssignmentKeepsCountsRight) {
    tracked* x = new tracked(1);
    tracked* y = new tracked(2);
    trackedp a(x), b(x), c(y);
    trackedp& self = a;

    a = self;  // self-assignment
    EXPECT_EQ(x->getrefcount(), 2);
    a = b;  // same object
    EXPECT_EQ(x->getrefcount(), 2);

    a = c;  // moves a to y
    EXPECT_EQ(x->getrefcount(), 1);
    EXPECT_EQ(y->getrefcount(), 2);
    EXPECT_EQ(a->v, 2);

    b = trackedp();  // null drops the last reference of x
    EXPECT_TRUE(b.isnull());
    EXPECT_FALSE(b.isdefined());
    EXPECT_EQ(deleted, 1);

    b.free();  // on a null handle: nothing
    a.free();
    EXPECT_TRUE(a.isnull());
    EXPECT_EQ(y->getrefcount(), 1);
    c.free();
    EXPECT_EQ(deleted, 2);
}

TEST_F(Handles, CompareHeldPointers) {
    tracked* x = new tracked;
    trackedp a(x), b(x), c(new tracked), n1, n2;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != c);
    EXPECT_TRUE(n1 == n2);
    EXPECT_TRUE(a == x);
    EXPECT_TRUE(c != x);
    EXPECT_TRUE(n1 == static_cast<tracked*>(nullptr));
    EXPECT_EQ(a.getimpl(), x);
    EXPECT_EQ(&*a, x);
}

TEST_F(Handles, ExtraReleaseIsLoggedAndLeavesTheObjectAlone) {
    tracked* obj = new tracked;
    testing::internal::CaptureStderr();
    EXPECT_EQ(obj->delref(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    char want[80];
    snprintf(want, sizeof want, "too many delrefs count=-1 this=%p", static_cast<void*>(obj));
    EXPECT_NE(err.find(want), std::string::npos) << err;
    EXPECT_NE(err.find("| "), std::string::npos) << "backtrace expected: " << err;
    EXPECT_EQ(deleted, 0);
    delete obj;
}

TEST_F(Handles, ConcurrentCopiesAndReplacementsReleaseEachObjectOnce) {
    constexpr int nthreads = 4, rounds = 2000;
    trackedp shared(new tracked);
    trackedp contested;
    std::atomic<int> made{1};
    std::vector<std::thread> ts;
    for (int t = 0; t < nthreads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                trackedp copy(shared);  // copies of one object
                if (i % 2 == 0) {
                    ++made;
                    contested = trackedp(new tracked);  // replaced by several threads at once
                } else {
                    contested.free();
                }
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(shared->getrefcount(), 1);
    contested.free();
    shared.free();
    EXPECT_EQ(deleted, made);
}

TEST_F(Handles, DropUnlessLastLeavesTheLastReferenceToItsHolder) {
    tracked* obj = new tracked;
    trackedp a(obj);
    obj->addref();  // a second holder without a handle
    EXPECT_TRUE(obj->delref_unless_last());
    EXPECT_EQ(obj->getrefcount(), 1);
    EXPECT_FALSE(obj->delref_unless_last());
    EXPECT_EQ(obj->getrefcount(), 1);
    EXPECT_EQ(deleted, 0);
}

// Two holders let go at once, one of them through delref_unless_last: the
// object is deleted exactly once, by whichever turns out to be last.
TEST_F(Handles, DropUnlessLastRacingTheOtherHolder) {
    // 2000 objects, let go of in rounds of 20 by both holders starting
    // together. The other holder is one thread for all rounds: a thread per
    // object, or a hand-over per object, costs far more than the race
    // itself on a busy machine.
    constexpr int rounds = 100, perround = 20;
    tracked* objs[perround];
    std::unique_ptr<trackedp> others[perround];
    std::atomic<int> ready{0};     // the round the other holder waits for
    std::atomic<int> round{0};     // the round in which it may let go
    std::atomic<int> started{0};   // the round it has begun
    std::atomic<int> released{0};  // the last round it has finished
    // Waits until n reaches r: spins a while (the other side is usually
    // about to get there), then gives the processor up between looks.
    auto until = [](const std::atomic<int>& n, int r) {
        for (int spins = 0; n.load() < r; ++spins)
            if (spins > 20000) std::this_thread::yield();
    };
    std::thread t([&] {
        for (int r = 1; r <= rounds; ++r) {
            ready = r;
            until(round, r);
            started = r;
            // Every other round from the far end, so that each holder
            // comes first on some objects and the two meet on others.
            for (int k = 0; k < perround; ++k) others[r % 2 == 0 ? k : perround - 1 - k]->free();
            released = r;
        }
    });
    for (int r = 1; r <= rounds; ++r) {
        for (int k = 0; k < perround; ++k) {
            objs[k] = new tracked;
            others[k].reset(new trackedp(objs[k]));
            objs[k]->addref();
        }
        until(ready, r);
        round = r;
        until(started, r);
        for (tracked* obj : objs) {
            if (!obj->delref_unless_last()) {
                EXPECT_EQ(obj->getrefcount(), 1);
                obj->delref();
            }
        }
        until(released, r);
        EXPECT_EQ(deleted, r * perround);
    }
    t.join();
}

TEST(GatedPtr, ExchangesAndReturnsThePrevious) {
    int a = 0, b = 0;
    int* p = &a;
    EXPECT_EQ(gatedptr(p, &a, false), &a);  // already there
    EXPECT_EQ(p, &a);
    EXPECT_EQ(gatedptr(p, &b, false), &a);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(gatedptr(p, static_cast<int*>(nullptr), true), &b);
    EXPECT_EQ(p, nullptr);
}

// ---- component and container ----------------------------------------------

TEST(Component, BaseOrdinalFailsVerificationAndContainerHooksRefuse) {
    container* c = new container;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c->ordinal(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("assert error (false)"), std::string::npos) << err;
    EXPECT_EQ(c->forward, nullptr);
    EXPECT_EQ(c->backward, nullptr);
    EXPECT_FALSE(c->callback(c));
    EXPECT_FALSE(c->newelem(1));
    c->addref();
    EXPECT_EQ(c->delref(), 0);  // deleted through the virtual destructor
}

// ---- scalar --------------------------------------------------------------

TEST(Scalar, HashIsTheComplementOfTheLow32Bits) {
    EXPECT_EQ(~scalar<int>(5), 4294967290u);
    EXPECT_EQ(~scalar<int>(0), 0xFFFFFFFFu);
    EXPECT_EQ(~scalar<int>(-1), 0u);
    EXPECT_EQ(~scalar<long long>(0x700000005LL), 4294967290u);
    EXPECT_EQ(~scalar<const void*>(reinterpret_cast<const void*>(0x1200000010)), ~0x10u);
}

TEST(Scalar, ValueSemantics) {
    scalar<int> a(5), b(5), c(6);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    c = 5;
    EXPECT_TRUE(a == c);
    *c.getptr() = 7;
    EXPECT_EQ(static_cast<int>(c), 7);

    tracked t(9);
    scalar<tracked*> s(&t);
    EXPECT_EQ(s->v, 9);
    EXPECT_TRUE(scalar<int>() == scalar<int>(0));
}

// ---- ortle ---------------------------------------------------------------

TEST(OrtleVector, InitialCapacityReservesWithoutElements) {
    ortle::vector<scalar<int>> v(10);
    EXPECT_TRUE(v.empty());
    EXPECT_GE(v.capacity(), 10u);
    for (int i = 0; i < 20; ++i) v.push_back(i);
    ortle::vector<scalar<int>> w(v);
    EXPECT_EQ(w.size(), 20u);
    EXPECT_EQ(static_cast<int>(w[19]), 19);
    auto* heap = new ortle::vector<scalar<int>>(3);
    EXPECT_GE(heap->capacity(), 3u);
    delete heap;
}

struct plain {
    static int alive;
    plain() { ++alive; }
    ~plain() { --alive; }
};
int plain::alive = 0;

TEST(OrtleSharedPtr, LastOwnerReleases) {
    {
        ortle::shared_ptr<plain> a(new plain);
        EXPECT_TRUE(a.unique());
        ortle::shared_ptr<plain> b(a), c;
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_FALSE(c);
        c = b;
        c = c;
        EXPECT_EQ(a.use_count(), 3);
        EXPECT_EQ(c.get(), a.get());
        a.reset();
        EXPECT_FALSE(a);
        EXPECT_EQ(a.use_count(), 0);
        EXPECT_EQ(b.use_count(), 2);
        b.swap(a);
        EXPECT_TRUE(a);
        EXPECT_FALSE(b);
        c = b;  // assigning an empty one drops c's share
        EXPECT_TRUE(a.unique());
        EXPECT_EQ(plain::alive, 1);
    }
    EXPECT_EQ(plain::alive, 0);
}

TEST(OrtleSharedPtr, ArrayDeleterReleasesTheArray) {
    {
        ortle::shared_ptr<plain> a(new plain[3], ortle::array_deleter<plain>());
        ortle::shared_ptr<plain> b(a);
        EXPECT_EQ(plain::alive, 3);
        a.reset();
        EXPECT_EQ(plain::alive, 3);
    }
    EXPECT_EQ(plain::alive, 0);  // ASan flags a plain delete of an array
}

TEST(OrtleAutoPtr, DeletesWhatItOwns) {
    deleted = 0;
    {
        ortle::auto_ptr<tracked> a(new tracked(4));
        EXPECT_EQ(a->v, 4);
        ortle::auto_ptr<tracked> b(new tracked);
        delete b.release();
        EXPECT_EQ(b.get(), nullptr);
    }
    EXPECT_EQ(deleted, 2);
}

}  // namespace

// ---- the object graph dump ----

namespace {

// A node that refers to others by plain pointers, as the containers do.
class graphnode : public graphable {
public:
    std::vector<const graphable*> kids;
    void graphchildren(const graphcontext& ctx) const override {
        for (const graphable* k : kids) graphchild(ctx, k, "blue", "kid");
    }
};

std::string dump(const graphable& g) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    g.graph(f, "root");
    fclose(f);
    std::string out(buf, len);
    ::free(buf);
    return out;
}

std::string idof(const graphable& g) {
    ustring id;
    g.graphid(id);
    return id.tostr();
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(GraphDump, LoneObjectIsOneWhiteUnknownNode) {
    const graphable lone;
    const std::string id = idof(lone);
    EXPECT_EQ(id.rfind("G0x", 0), 0u) << id;
    EXPECT_EQ(dump(lone), "digraph G {\n\troot -> " + id + ";\n\t" + id +
                              " [label=\"???\",style=filled,color=white];\n}\n");
}

TEST(GraphDump, SharedChildIsOneNodeWithTwoEdges) {
    graphnode a, b;
    const graphable shared;
    graphnode top;
    a.kids = {&shared};
    b.kids = {&shared};
    top.kids = {&a, &b};
    const std::string out = dump(top);
    EXPECT_EQ(occurrences(out, "\t" + idof(shared) + " [label="), 1u) << out;
    EXPECT_EQ(occurrences(out, " -> " + idof(shared) + " [label=\"kid\", color=blue];"), 2u) << out;
    // Children come before their parents; the edge after the child's node.
    EXPECT_LT(out.find("\t" + idof(shared) + " [label="), out.find("\t" + idof(a) + " [label=")) << out;
}

TEST(GraphDump, CycleEnds) {
    graphnode a, b;
    a.kids = {&b};
    b.kids = {&a};
    const std::string out = dump(a);
    EXPECT_EQ(occurrences(out, "[label=\"???\""), 2u) << out;
    EXPECT_EQ(occurrences(out, "[label=\"kid\""), 2u) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "}\n");
}
