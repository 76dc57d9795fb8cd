// Include sets: argument normalising, building with its refusals, the
// volume groups, and the matchers a tree walk asks.
#include "common/records/include.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/tracecapture.h"

namespace {

stringlist list(const std::vector<std::string>& v) {
    stringlist l;
    for (const std::string& s : v) l.push_back(ustring(s.c_str()));
    return l;
}

std::vector<std::string> items(const stringlist& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.size(); ++i) v.emplace_back(l[static_cast<size_t>(i)].tostr());
    return v;
}

upath up(const char* s) { return upath(s, upath::kind_unix); }

// Each row gives the arguments, what inspect_args should return and the list it should leave. Per
// the rows, a resolvable '..' is folded, and trailing slashes and a trailing '/.' are dropped. A
// duplicate after folding is removed: in row one '/a/b/../c/' becomes '/a/c', so the later '/a/c'
// goes. A lone '/' makes the call return false.
TEST(IncludeArgs, NormalisedAndDeduplicated) {
    struct row {
        std::vector<std::string> in;
        bool result;
        std::vector<std::string> out;
    } rows[] = {
        {{"/a/b/../c/", "/a/c", "x/."}, true, {"/a/c", "x"}},
        {{"/a/./b//", "a/../b", "../x"}, true, {"/a/./b", "b", "../x"}},  // "." stays inside; a leading ".." too
        {{"."}, true, {"."}},
        {{"/"}, false, {"/"}},
        {{"/A", "/a"}, true, {"/A", "/a"}},  // bytes decide what is a duplicate
        {{}, true, {}},
    };
    for (const row& r : rows) {
        stringlist args = list(r.in);
        bool dedup = true;
        // The row's input size is streamed so that a failing row can be told apart from the
        // others.
        EXPECT_EQ(include::inspect_args(args, dedup, false), r.result) << r.in.size();
        // dedup goes in true and the test expects it false after every row, including the row
        // where a duplicate was removed.
        EXPECT_FALSE(dedup);
        EXPECT_EQ(items(args), r.out);
    }
}

// A path ending in '..' is reported and ignored. As the only argument, the call returns false and
// leaves the list as it was. Next to a second argument, the entry is removed and the call returns
// true.
TEST(IncludeArgs, TrailingDotDotIsDropped) {
    outcapture oc;
    stringlist args = list({"/a/.."});
    bool dedup = false;
    EXPECT_FALSE(include::inspect_args(args, dedup, false));
    EXPECT_EQ(items(args), std::vector<std::string>{"/a/.."});
    EXPECT_TRUE(oc.has("Path \"/a/..\" ends in \"..\" -- ignored"));

    // dedup is false on this second call, and the expected list simply loses the '..' entry.
    args = list({"/a/..", "/b"});
    EXPECT_TRUE(include::inspect_args(args, dedup, false));
    EXPECT_EQ(items(args), std::vector<std::string>{"/b"});
}

// init refuses a mix of absolute and relative paths, judging each argument against the first, and
// builds no filesystem entry.
TEST(IncludeInit, MixedStylesAreRefused) {
    include inc(0);
    EXPECT_FALSE(inc.init(list({"/a", "b"}), false, nullptr, false, true));
    EXPECT_STREQ(inc.errmsg.tostr(),
                 "Path arguments must all be absolute or all relative (as indicated by first argument), but not both. "
                 "Argument 'b' does not match style of first argument '/a'.");
    EXPECT_EQ(inc.getNumFilesys(), 0u);

    // With several paths, dot or dot-dot is refused with a message that depends on the fifth
    // argument. The relative row fails on '..' as a whole argument, and the absolute row fails on
    // '..' inside '/b/../c'.
    struct row {
        std::vector<std::string> args;
        bool isbackup;
        const char* msg;
    } rows[] = {
        {{"a", ".."}, false, "Dot or dot dot relative directory paths are not currently implemented with multiple "
                             "source paths."},
        {{"/a", "/b/../c"}, true, "Dot or dot dot cannot be used anywhere in a directory path when multiple source "
                                  "paths are specified."},
    };
    for (const row& r : rows) {
        // Each row gets a fresh include so that no errmsg carries over from the row before.
        include i2(0);
        EXPECT_FALSE(i2.init(list(r.args), false, nullptr, false, r.isbackup));
        EXPECT_STREQ(i2.errmsg.tostr(), r.msg);
    }
}

// Relative backup paths get '.' as their root and are prefixed with './'. Two paths count as two
// filesystems, and need_to_check is set.
TEST(IncludeInit, RelativeBackupGetsTheDotRoot) {
    include inc(0);
    ASSERT_TRUE(inc.init(list({"a", "b"}), false, nullptr, false, true));
    EXPECT_STREQ(inc.root.tostr(), ".");
    EXPECT_TRUE(inc.need_to_check);
    EXPECT_EQ(items(inc.incs), (std::vector<std::string>{"./a", "./b"}));
    EXPECT_EQ(inc.getNumFilesys(), 2u);
}

// Blank arguments, and '/' alone as a backup path, both leave incs empty. The same '/' given with
// a ustring in the third place, and the fifth argument left off, is kept. A single path becomes
// the root with its trailing slash dropped, and leq accepts that root but not its parent.
TEST(IncludeInit, SingleBlankAndRootSets) {
    include blank(0);
    EXPECT_TRUE(blank.init(list({" ", ""}), false, nullptr, false, true));
    EXPECT_FALSE(blank.need_to_check);
    EXPECT_EQ(blank.incs.size(), 0);

    include slash(0);
    EXPECT_TRUE(slash.init(list({"/"}), false, nullptr, false, true));
    EXPECT_EQ(slash.incs.size(), 0);

    include restore(0);
    EXPECT_TRUE(restore.init(list({"/"}), false, ustring(""), false));
    EXPECT_EQ(items(restore.incs), std::vector<std::string>{"/"});

    include one(0);
    EXPECT_TRUE(one.init(list({"/data/x/"}), false, nullptr, false, true));
    EXPECT_FALSE(one.need_to_check);
    EXPECT_STREQ(one.root.tostr(), "/data/x");
    EXPECT_TRUE(one.leq(up("/data/x")));
    EXPECT_FALSE(one.leq(up("/data")));
}

// With the second argument true, init checks each path on disk. A missing path is reported and
// skipped, and an existing one gains a trailing slash in incs and becomes the root. When no path
// exists, init fails.
TEST(IncludeInit, MissingPathsAreReportedUnderValidation) {
    scratchdir dir;
    const std::string there = dir.path("there");
    ASSERT_EQ(mkdir(there.c_str(), 0700), 0);
    // missing is never created, so it is absent for both inits below.
    const std::string missing = dir.path("missing");
    outcapture oc;
    include inc(0);
    ASSERT_TRUE(inc.init(list({there, missing}), true, nullptr, false, true));
    EXPECT_EQ(items(inc.incs), std::vector<std::string>{there + "/"});
    EXPECT_STREQ(inc.root.tostr(), there.c_str());
    EXPECT_TRUE(oc.has("Specified source path \"" + missing + "\" does not exist; ignored"));

    include none(0);
    EXPECT_FALSE(none.init(list({missing}), true, nullptr, false, true));
    EXPECT_STREQ(none.errmsg.tostr(), "All paths are invalid.");
}

TEST(IncludeInit, RestoreJoinsTheTarget) {
    scratchdir dir;
    ASSERT_EQ(mkdir(dir.path("x").c_str(), 0700), 0);
    std::string target = dir.path("");
    // dir.path("") ends in a separator, and dropping it lets target + "/x" carry a single slash.
    target.pop_back();
    include inc(0);
    // Each absolute argument is joined under target. Only x exists on disk, and the expectation
    // shows it gaining a trailing slash while y does not.
    ASSERT_TRUE(inc.init(list({"/x", "/y"}), false, ustring(target.c_str()), false));
    EXPECT_EQ(items(inc.incs), (std::vector<std::string>{target + "/x/", target + "/y"}));
}

class IncludeSet : public ::testing::Test {
protected:
    // Both entries keep their trailing slashes in incs with the fifth argument false, as the first
    // test below checks.
    void SetUp() override { ASSERT_TRUE(inc.init(list({"/data/x/", "/home/"}), false, nullptr, false, false)); }
    include inc{0};
};

// leq holds for a path at an entry or on the way to one, compared without case. '/data' and
// '/DATA' lead to '/data/x/', while '/dat' is not a whole element and '/data/x/y' lies below the
// entry.
TEST_F(IncludeSet, LeqIgnoresCase) {
    EXPECT_EQ(items(inc.incs), (std::vector<std::string>{"/data/x/", "/home/"}));
    EXPECT_TRUE(inc.leq(up("/data")));
    EXPECT_FALSE(inc.leq(up("/dat")));
    EXPECT_TRUE(inc.leq(up("/DATA")));
    EXPECT_TRUE(inc.leq(up("/data/x")));
    EXPECT_FALSE(inc.leq(up("/data/x/y")));
}

// exact with true matches an entry itself, again ignoring case, while '/data' is only on the way
// to one.
TEST_F(IncludeSet, ExactIgnoresCaseToo) {
    EXPECT_TRUE(inc.exact(up("/data/x"), true));
    EXPECT_TRUE(inc.exact(up("/HOME"), true));
    EXPECT_FALSE(inc.exact(up("/data"), true));
}

// match and pathmatch report a distance in d: positive below an entry, 0 at it and negative above
// it. '/data/x/f' is 1 below '/data/x/' and '/data' is 2 above it. With both '/data/x/' and
// '/data/' in the set, the test expects 4 for '/data/x/y'.
TEST_F(IncludeSet, MatchersMeasureTheDistance) {
    include two(0);
    ASSERT_TRUE(two.init(list({"/data/x/", "/data/"}), false, nullptr, false, false));
    int d = 0;
    EXPECT_TRUE(two.match(up("/data/x/y"), true, d, false));
    EXPECT_EQ(d, 4);

    EXPECT_TRUE(inc.pathmatch(up("/data/x/f"), false, d, false));
    EXPECT_EQ(d, 1);
    EXPECT_TRUE(inc.match(up("/data/x/f"), false, d, false));
    EXPECT_EQ(d, 1);
    // On the way to an include path.
    EXPECT_TRUE(inc.match(up("/data"), true, d, false));
    EXPECT_EQ(d, -2);
    // Case counts here.
    EXPECT_FALSE(inc.pathmatch(up("/DATA/x/f"), false, d, false));
    // A failed pathmatch leaves d at -99999.
    EXPECT_EQ(d, -99999);
    EXPECT_FALSE(inc.match(up("/var/f"), false, d, false));
}

// A set of one entry matches any path unless the last argument is true. Unforced, d is -99999;
// forced, the entry itself gives 0.
TEST(IncludeMatch, OneEntryMatchesEverythingUnlessForced) {
    include one(0);
    ASSERT_TRUE(one.init(list({"/data/x"}), false, nullptr, false, false));
    int d = 0;
    EXPECT_TRUE(one.match(up("/elsewhere"), false, d, false));
    EXPECT_EQ(d, -99999);
    EXPECT_TRUE(one.pathmatch(up("/elsewhere"), true, d, false));
    EXPECT_EQ(d, -99999);
    EXPECT_FALSE(one.match(up("/elsewhere"), false, d, true));
    EXPECT_TRUE(one.pathmatch(up("/data/x"), false, d, true));
    EXPECT_EQ(d, 0);
}

// pathequal compares exactly, and filematch accepts a path under a directory given with its slash.
// dirmatch holds when either directory contains the other. In both filematch and dirmatch, 'bc'
// does not match 'b', since the compare goes by whole elements.
TEST(IncludeMatch, TextTests) {
    EXPECT_TRUE(include::pathequal("/a/b", "/a/b"));
    EXPECT_FALSE(include::pathequal("/a/b", "/A/b"));
    EXPECT_TRUE(include::filematch("/a/b/c", "/a/b/"));
    EXPECT_FALSE(include::filematch("/a/bc", "/a/b"));
    EXPECT_TRUE(include::dirmatch("/a/", "/a/b/"));
    EXPECT_TRUE(include::dirmatch("/a/b/c/", "/a/b/"));
    EXPECT_FALSE(include::dirmatch("/a/bc/", "/a/b"));
    EXPECT_FALSE(include::dirmatch("/x/", "/a/b/"));
}

// Built with 2 instead of 0, the set is grouped by first path element, and '/data/b' moves next to
// '/data/a'. Each group records its offset into incs and its count, here 0 and 2 for '/data', then
// 2 and 1 for '/home'.
TEST(IncludeVolumes, GroupedByFirstElement) {
    include inc(2);
    ASSERT_TRUE(inc.init(list({"/data/a", "/home/u", "/data/b"}), false, nullptr, false, false));
    ASSERT_EQ(inc.incs_num_volumes(), 2);
    EXPECT_EQ(items(inc.incs), (std::vector<std::string>{"/data/a", "/data/b", "/home/u"}));
    EXPECT_EQ(inc.volume_list[0].incs_offset, 0);
    EXPECT_EQ(inc.volume_list[0].num_paths, 2);
    EXPECT_EQ(inc.volume_list[1].incs_offset, 2);
    EXPECT_EQ(inc.volume_list[1].num_paths, 1);
    // volpaths stays empty here, while the traced build in the next test fills it.
    EXPECT_EQ(inc.volume_list[1].volpaths.size(), 0);

    // For a path inside a group, volumematch fills the group's offset and count, clears parent and
    // names the group; '/home/u/f' lands in group 1.
    int o = -1, n = -1;
    bool parent = true;
    ustring vol;
    EXPECT_TRUE(inc.volumematch(up("/home/u/f"), o, n, parent, vol));
    EXPECT_EQ(o, 2);
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(parent);
    EXPECT_STREQ(vol.tostr(), "/home");
    // The short form, given only the path, answers whether any group holds it.
    EXPECT_FALSE(inc.volumematch(up("/var/x")));

    // With groups, pathmatch gives 0 at an entry, and leq accepts '/' and '/home' but not '/var'.
    int d = 0;
    EXPECT_TRUE(inc.pathmatch(up("/data/b"), false, d, false));
    EXPECT_EQ(d, 0);
    EXPECT_FALSE(inc.pathmatch(up("/var/b/f"), false, d, false));
    EXPECT_TRUE(inc.leq(up("/")));
    EXPECT_TRUE(inc.leq(up("/home")));
    EXPECT_FALSE(inc.leq(up("/var")));
    EXPECT_FALSE(inc.exact(up("/var/x"), false));
    EXPECT_TRUE(inc.exact(up("/home/u"), false));
}

// With the scoped flag on, init traces its final root and state and dumps the set. Each group also
// keeps its volume path, so volpaths has one entry where the untraced build above had none.
TEST(IncludeVolumes, TraceSwitchDumpsTheSetAndKeepsGroupPaths) {
    tracecapture tc;
    xflagscope on(30, 0x400);
    include inc(2);
    ASSERT_TRUE(inc.init(list({"/data/a", "/home/u"}), false, nullptr, false, false));
    EXPECT_EQ(inc.volume_list[0].volpaths.size(), 1);
    EXPECT_TRUE(tc.has("include::init() final root:'/', need_to_check=1, valid=1"));
    EXPECT_TRUE(tc.has("0: volName='/data'"));
    EXPECT_TRUE(tc.has("---- [end]Dumping includes class ---"));
}

}  // namespace
