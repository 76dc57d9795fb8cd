// Tests of block paths: building, components, parents and sub-paths. The
// normal form and the legal bytes are tested with the session tickets that
// use them.
#include <gtest/gtest.h>

#include <string>

#include "common/records/blkpath.h"
#include "support/ustring_text.h"

namespace {

TEST(BlkPathParts, Components) {
    const blkpath p(ustring("/a/b/c"));
    EXPECT_EQ(p.level(), 3);
    EXPECT_EQ(str(p.self().nm2str()), "c");
    EXPECT_EQ(str(p.parent().tostr()), "/a/b");
    const char* const children[] = {"", "a", "b", "c", ""};
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(str(p.child(i).nm2str()), children[i]) << i;
    EXPECT_TRUE(p.child(-1).isEmpty());
    const char* const subpaths[] = {"", "/a", "/a/b", "/a/b/c", ""};
    for (unsigned i = 0; i <= 4; ++i)
        EXPECT_EQ(str(p.subpath(i).tostr()), subpaths[i]) << i;

    EXPECT_EQ(str(blkpath(ustring("/a")).parent().tostr()), "");
    const blkpath empty;
    EXPECT_TRUE(empty.self().isEmpty());
    EXPECT_EQ(str(empty.parent().tostr()), "");
    EXPECT_EQ(str(empty.subpath(1).tostr()), "");
    EXPECT_EQ(empty.level(), 0);

    // A component longer than a name is cut to 63 bytes.
    const std::string longname(80, 'n');
    const blkpath deep(ustring(("/x/" + longname + "/y").c_str()));
    EXPECT_EQ(str(deep.child(2).nm2str()), longname.substr(0, 63));
}

TEST(BlkPathParts, AppendAndHash) {
    blkpath p;
    p.append("a");
    p.append(blkname("b"));
    p.append("/c//");
    p.append("");
    p.append(static_cast<const char*>(nullptr));
    EXPECT_EQ(str(p.tostr()), "/a/b/c");
    EXPECT_EQ(p.length(), 6);
    EXPECT_EQ(p.hash(), hashcode("/a/b/c", 6));
    // Doubled separators inside the text stay.
    EXPECT_EQ(str(blkpath(ustring("x//y")).tostr()), "/x//y");
    p.set("q");
    EXPECT_EQ(str(p.tostr()), "/q");
    p.set(nullptr);
    EXPECT_EQ(str(p.tostr()), "/q");
}

}  // namespace
