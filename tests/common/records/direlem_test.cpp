// Directory elements: the path tests over each kind of object, and an
// element filled from the file system.
#include "common/records/direlem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files/upath.h"

namespace {

// A scratch directory holding a file, a directory and links to them.
class DirelemTree : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/direlem_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        FILE* f = fopen((root + "/file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("data", f);
        fclose(f);
        ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
        ASSERT_EQ(symlink("file", (root + "/tofile").c_str()), 0);
        ASSERT_EQ(symlink("dir", (root + "/todir").c_str()), 0);
        ASSERT_EQ(symlink("gone", (root + "/dangling").c_str()), 0);
    }
    void TearDown() override {
        for (const char* n : {"file", "tofile", "todir", "dangling"}) unlink((root + "/" + n).c_str());
        rmdir((root + "/dir").c_str());
        rmdir(root.c_str());
    }
    upath at(const std::string& name) const { return upath(ustring(root + "/" + name), upath::kind_unix); }

    std::string root;
};

TEST_F(DirelemTree, PathTestsPerKindOfObject) {
    struct row {
        const char* name;
        bool exists, file, dir_nofollow, dir_follow;
    };
    const row rows[] = {
        {"file", true, true, false, false},
        {"dir", true, false, true, true},
        {"missing", false, false, false, false},
        {"tofile", true, true, false, false},
        {"todir", true, false, false, true},
        {"dangling", true, false, false, false},
        {"file/below", false, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(DIRELEM::queryexists(at(r.name)), r.exists);
        EXPECT_EQ(DIRELEM::queryfileexists(at(r.name)), r.file);
        EXPECT_EQ(DIRELEM::querydirectoryexists(at(r.name), false), r.dir_nofollow);
        EXPECT_EQ(DIRELEM::querydirectoryexists(at(r.name), true), r.dir_follow);
    }
}

TEST(Direlem, EmptyPathNamesNothing) {
    upath empty;
    EXPECT_FALSE(DIRELEM::queryexists(empty));
    EXPECT_FALSE(DIRELEM::queryfileexists(empty));
    EXPECT_FALSE(DIRELEM::querydirectoryexists(empty, true));
}

TEST_F(DirelemTree, ElementFromThePath) {
    utimbuf t{1000000000, 1234567890};
    ASSERT_EQ(utime((root + "/file").c_str(), &t), 0);

    DIRELEM f(at("file"), false, true);
    EXPECT_FALSE(f.has_error());
    EXPECT_EQ(f.mtime(), 1234567890u);
    EXPECT_FALSE(f.is_directory());

    // Following the link examines the file; not following it, the link.
    DIRELEM viafollow(at("tofile"), false, true);
    EXPECT_EQ(viafollow.mtime(), 1234567890u);
    EXPECT_FALSE(viafollow.is_symlink());
    DIRELEM link(at("tofile"), false, false);
    EXPECT_FALSE(link.has_error());
    EXPECT_TRUE(link.is_symlink());

    DIRELEM d(at("dir"), false, true);
    EXPECT_FALSE(d.has_error());
    EXPECT_TRUE(d.is_directory());

    EXPECT_TRUE(DIRELEM(at("missing"), false, true).has_error());
    EXPECT_TRUE(DIRELEM(at("dangling"), false, true).has_error());
    EXPECT_FALSE(DIRELEM(at("dangling"), false, false).has_error());
}

}  // namespace
