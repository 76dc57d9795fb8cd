/*
 * Tests element pools and the page mapping beneath them. A pool owner gives each pool a name and
 * an element size, and elements are cut from 4096-byte pages. Each element has an index from 1
 * that getptr turns back into its address, and getowner finds the owner from an element's address
 * alone. A freed element is the next handed out, and clear gives the pages back only when no
 * element is out. The page tests map and unmap through safemmap, and the last test runs a child in
 * which every mapping fails, so the parent can count the page pool's attempts in its output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/memory/memman.h"
#include "common/memory/mempool.h"
#include "support/childrun.h"
#include "support/filetest.h"

namespace {
size_t pageoffset(const void* p) { return reinterpret_cast<uintptr_t>(p) % 4096; }
}  // namespace

TEST(ElementPool, FortyByteElementsAndTheirIndexes) {
    mempoolowner o("nodes", 40);
    mempool& pool = o.pool;
    // The first element sits 16 bytes into its page, and 102 elements of 40 bytes fill the
    // remaining 4080.
    EXPECT_EQ(pool.getperpage(), 102u);
    EXPECT_EQ(pool.getelemsize(), 40u);
    void* first = pool.alloc(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pageoffset(first), 16u);
    // Indexes start at 1; 0 stands for null, both ways.
    EXPECT_EQ(pool.getinx(first), 1u);
    EXPECT_EQ(mempool::getowner(first), &o);

    // Three pages' worth: every index maps back to its element.
    std::vector<void*> out{first};
    // 250 elements need three pages, since two hold only 204.
    for (int i = 1; i < 250; ++i) out.push_back(pool.alloc(40));
    std::set<size_t> indexes;
    for (void* p : out) {
        ASSERT_NE(p, nullptr);
        size_t inx = pool.getinx(p);
        EXPECT_EQ(pool.getptr(inx), p);
        EXPECT_EQ(mempool::getowner(p), &o);
        indexes.insert(inx);
    }
    EXPECT_EQ(indexes.size(), 250u);
    EXPECT_EQ(*indexes.begin(), 1u);
    EXPECT_LE(*indexes.rbegin(), 3u * 102u);  // three pages
    EXPECT_EQ(pool.getinx(nullptr), 0u);
    EXPECT_EQ(pool.getptr(0), nullptr);
    // Index 307 lies just past the three pages' 306 elements.
    EXPECT_EQ(pool.getptr(3 * 102 + 1), nullptr);  // beyond the pages
    EXPECT_EQ(pool.outcount(), 250);

    for (void* p : out) mempool::freepool(p);
    EXPECT_EQ(pool.outcount(), 0);
    // With nothing out, clear gives the pages back without a verification failure, and index 1
    // then maps to null.
    EXPECT_EQ(verifyfailures([&] { pool.clear(); }), 0);
    EXPECT_EQ(pool.getptr(1), nullptr);
}

TEST(ElementPool, AFreedElementComesBackNext) {
    mempoolowner o("nodes", 24);
    void* a = o.pool.alloc(0);
    void* b = o.pool.alloc(0);
    o.pool.free(a);
    // The element freed last is handed out first.
    EXPECT_EQ(o.pool.alloc(0), a);
    mempool::freepool(b);
    EXPECT_EQ(o.pool.alloc(24), b);
    o.pool.free(nullptr);
    // Freeing null through either call changes no count.
    mempool::freepool(nullptr);
    EXPECT_EQ(o.pool.outcount(), 2);
    o.pool.free(a);
    o.pool.free(b);
    o.pool.clear();
}

TEST(ElementPool, VerificationsGuardTheirLimits) {
    mempoolowner o("nodes", 40);
    void* p = o.pool.alloc(0);
    // A size above the element size fails one verification but still hands out an element, index
    // 2, which stays out.
    EXPECT_EQ(verifyfailures([&] { EXPECT_NE(o.pool.alloc(41), nullptr); }), 1);  // chksize too large
    o.pool.free(p);
    // With an element out, clear() fails its verification and keeps the
    // pages, so the element stays valid.
    EXPECT_EQ(verifyfailures([&] { o.pool.clear(); }), 1);
    EXPECT_NE(o.pool.getptr(1), nullptr);
    // Freeing index 2 leaves nothing out, so the second clear passes.
    o.pool.free(o.pool.getptr(2));
    EXPECT_EQ(verifyfailures([&] { o.pool.clear(); }), 0);

    for (size_t size : {2048u, 5000u}) {
        mempoolowner* big = nullptr;
        // Element sizes of 2048 and 5000 are refused at construction with one verification
        // failure, and such a pool hands out nothing.
        EXPECT_EQ(verifyfailures([&] { big = new mempoolowner("big", size); }), 1) << size;
        EXPECT_EQ(big->pool.alloc(0), nullptr) << size;
        delete big;
    }
    // getowner on null counts a verification failure and gives null.
    EXPECT_EQ(verifyfailures([] { EXPECT_EQ(mempool::getowner(nullptr), nullptr); }), 1);
}

TEST(SafeMmap, SinglePagesComeZeroedFromThePagePool) {
    auto* p = static_cast<char*>(safemmap(4096, "page"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pageoffset(p), 0u);
    p[0] = 'x';
    p[4095] = 'y';
    safeunmap(p, 4096, "page");
    auto* q = static_cast<char*>(safemmap(4096, "page"));
    EXPECT_EQ(q, p);  // the page list is LIFO
    EXPECT_EQ(q[0], 0);
    // A single page comes back zeroed even after being written.
    EXPECT_EQ(q[4095], 0);
    safeunmap(q, 4096, "page");

    // A three-page request is usable up to its last byte.
    auto* big = static_cast<char*>(safemmap(3 * 4096, "big"));
    ASSERT_NE(big, nullptr);
    big[3 * 4096 - 1] = 1;
    safeunmap(big, 3 * 4096, "big");
}

// Switches the page pool off for the rest of its process.
TEST(SafeMmapChild, NoMappingsThenSinglePages) {
    PN_CHILD_ONLY();
    memman::setretrywait(0);
    // Every mapping now fails; the old function is kept so it can be put back.
    memman::mapfn old = memman::setmapalloc([](size_t) -> void* { return nullptr; });
    mempoolowner o("starved", 40);
    // What this writes on standard error is the parent's to check.
    const int before = debug::errors();
    // The request fails with null, one counted error and no element out.
    void* p = o.pool.alloc(0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(debug::errors() - before, 1);
    EXPECT_EQ(o.pool.outcount(), 0);
    memman::setmapalloc(old);
    // The page pool stays off: single pages are mapped one by one.
    p = o.pool.alloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(o.pool.getinx(p), 1u);
    o.pool.free(p);
    o.pool.clear();
}

TEST(SafeMmap, ThePagePoolGivesUpAfterFiveAttempts) {
    childrun r = runchild("SafeMmapChild.NoMappingsThenSinglePages");
    EXPECT_TRUE(r.exitedok()) << r.out << r.err;
    EXPECT_EQ(occurrences(r.err, "WARN: memman::safemmap low on memory, wait and retry allocate pagepool trypoolincr="),
              4)
        << r.err;
    // The page pool asks for 262144 bytes at a time. Four warnings come before the one line saying
    // it gave up, five attempts in all.
    EXPECT_NE(r.err.find("trypoolincr=262144\n"), std::string::npos);
    EXPECT_EQ(occurrences(r.err, "safemmap cannot allocate new pagepool size=262144 classname=starved\n"), 1);
    // Single pages are then tried: five waits and retries, then a final failure line and the
    // pool's assertion on the null page.
    EXPECT_EQ(occurrences(r.err, "safemmap wait and retry classname=starved mmap(4096) => 0xffffffffffffffff"), 5);
    EXPECT_EQ(occurrences(r.err, "safemmap classname=starved mmap(4096) => 0xffffffffffffffff\n"), 1);
    EXPECT_NE(r.err.find("assert error (t != __null)"), std::string::npos);
    removechilddir(r);
}
