/*
 * Tests a list of ustring elements, covering building, joining into one text, case-insensitive
 * lookup, insertion and removal, copies and appends. It also covers conversion from vectors and
 * path lists, and the dump to standard error. An out-of-range index is checked to log an error
 * through the debug log and hand back a scratch empty string, leaving the list as it was.
 */
#include "common/strings/stringlist.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "common/log/debug.h"
#include "common/files/upath.h"

namespace {

// Builds a list from C strings, one push_back each, keeping their order.
stringlist make(std::initializer_list<const char*> items) {
    stringlist l;
    for (const char* s : items) {
        l.push_back(ustring(s));
    }
    return l;
}

// Joins every element with commas. SIZE_MAX as the limit means no element is left out.
std::string joined(const stringlist& l) { return l.image(',', SIZE_MAX).tostdstr(); }

}  // namespace

// An empty list answers front and back with empty strings, and pop_back on it does nothing.
TEST(StringList, DefaultListIsEmptyEverywhere) {
    stringlist l;
    EXPECT_EQ(l.size(), 0);
    EXPECT_TRUE(l.isempty());
    EXPECT_TRUE(l.front().isempty());
    EXPECT_TRUE(l.back().isempty());
    // The join of no elements is a null string, not merely an empty one.
    EXPECT_TRUE(l.image(',', SIZE_MAX).isnull());
    EXPECT_FALSE(l.contains(ustring("a")));
    l.pop_back();
    EXPECT_EQ(l.size(), 0);
}

// The second argument of image caps how many elements are written. When elements are left out, "
// ..." follows the last one written, so a limit of 2 on three elements gives "a,b ...". A limit
// equal to the size adds no marker.
TEST(StringList, ImageJoinsAndMarksLeftOutElements) {
    const stringlist l = make({"a", "b", "c"});
    struct Case {
        size_t max;
        const char* want;
    } cases[] = {
        {SIZE_MAX, "a,b,c"},
        {3, "a,b,c"},
        {2, "a,b ..."},
        {1, "a ..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(l.image(',', c.max).tostdstr(), c.want) << c.max;
    }
    // Inner zero bytes of elements are kept.
    ustring inner;
    // alloc(3) hands out a three-byte buffer for the string, and memcpy fills it with a zero byte
    // in the middle.
    memcpy(inner.alloc(3), "x\0y", 3);
    stringlist z;
    z.push_back(inner);
    z.push_back(ustring("q"));
    const ustring img = z.image('/', SIZE_MAX);
    // Both sides are compared by byte length, since a C-string comparison would stop at the zero
    // byte.
    EXPECT_EQ(std::string(img.tostr(), img.bytelength()), std::string("x\0y/q", 5));
}

TEST(StringList, ContainsIgnoresCase) {
    const stringlist l = make({"a", "b"});
    // "B" finds "b", so contains compares without regard to case.
    EXPECT_TRUE(l.contains(ustring("B")));
    EXPECT_FALSE(l.contains(ustring("c")));
}

TEST(StringList, InsertPushPopClear) {
    stringlist l = make({"a"});
    l.insert(0, ustring("x"));
    EXPECT_EQ(joined(l), "x,a");
    // Inserting at index size() appends to the end, as this call shows.
    l.insert(2, ustring("y"));
    EXPECT_EQ(joined(l), "x,a,y");
    l.pop_back();
    EXPECT_EQ(joined(l), "x,a");
    EXPECT_EQ(l.front().tostdstr(), "x");
    EXPECT_EQ(l.back().tostdstr(), "a");
    l.clear();
    EXPECT_EQ(l.size(), 0);
    l.push_back(ustring("z"));
    EXPECT_EQ(joined(l), "z");
}

TEST(StringList, CopiesAreIndependentAndShareText) {
    stringlist a = make({"a", "b"});
    // The copy gets its own element array, so pushing onto b leaves a unchanged.
    stringlist b(a);
    b.push_back(ustring("c"));
    EXPECT_EQ(joined(a), "a,b");
    EXPECT_EQ(joined(b), "a,b,c");
    // Elements share their buffers with the original.
    EXPECT_EQ(a[0].tostr(), b[0].tostr());

    stringlist empty;
    b = empty;
    EXPECT_EQ(b.size(), 0);

    a = a;
    EXPECT_EQ(joined(a), "a,b");

    // Appending a list to itself doubles it exactly once: "a,b" becomes "a,b,a,b".
    a += a;
    EXPECT_EQ(joined(a), "a,b,a,b");
    stringlist c;
    c += stringlist();
    EXPECT_EQ(c.size(), 0);
}

TEST(StringList, IndexAssignsInRange) {
    stringlist l = make({"a", "b"});
    l[1] = ustring("B2");
    EXPECT_EQ(joined(l), "a,B2");
}

TEST(StringList, IndexPastEndTracesFailsAndHandsOutAFreshEmptyString) {
    stringlist l = make({"a"});
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    // An index past the end writes a message naming the index and the size to stderr and raises
    // debug::errors.
    ustring& bad = l[1];
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("stringlist::[] index 1 >= this->size() 1"), std::string::npos) << err;
    EXPECT_GT(debug::errors(), before);
    EXPECT_TRUE(bad.isempty());

    // A caller that writes through the result must not leak the text to the
    // next caller, nor into the list.
    bad = ustring("garbage");
    testing::internal::CaptureStderr();
    ustring& again = l[5];
    stringlist none;
    ustring& nostorage = none[0];
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(again.isempty());
    EXPECT_TRUE(nostorage.isempty());
    EXPECT_EQ(joined(l), "a");
}

TEST(StringList, VectorConversionsAndPathLists) {
    // The 2 passed to the constructor makes no elements, since two push_backs give a vector that
    // converts to exactly two entries.
    ortle::vector<ustring> v(2);
    v.push_back(ustring("p"));
    v.push_back(ustring("q"));
    const stringlist l(v);
    EXPECT_EQ(joined(l), "p,q");
    const ortle::vector<ustring> back = l.getustringvector();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].tostdstr(), "q");

    upathlist paths;
    paths.push_back(upath(ustring("/a/b/"), upath::kind_unix));
    paths.push_back(upath(ustring("c"), upath::kind_unix));
    // Each path converts to its text as written, with the trailing slash kept.
    const stringlist fromPaths(paths);
    EXPECT_EQ(joined(fromPaths), "/a/b/,c");
}

TEST(StringList, DumpWritesTitleAndElements) {
    const stringlist l = make({"a", "b"});
    testing::internal::CaptureStderr();
    // dump writes a title line with the given name, then each element in single quotes indented by
    // three spaces.
    l.dump(ustring("args"));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("-- dumping args stringlist --"), std::string::npos);
    EXPECT_NE(out.find("   'a'"), std::string::npos);
    EXPECT_NE(out.find("   'b'"), std::string::npos);
}
