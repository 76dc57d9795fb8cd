#include "common/files/upath.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/log/debug.h"

namespace {

upath up(const char* text) { return upath(ustring(text), upath::kind_unix); }
std::string img(const upath& p) { return p.image(ustring("/"), false).tostdstr(); }

}  // namespace

TEST(Upath, ParseAndImage) {
    struct Case {
        const char* text;
        const char* image;
        int elems;
        bool absolute, root, empty;
        const char* last;
    } cases[] = {
        {"", "", 0, false, false, true, ""},
        {"/", "/", 0, true, true, false, ""},
        {"a/b", "a/b", 2, false, false, false, "b"},
        {"/a/b", "/a/b", 2, true, false, false, "b"},
        {"//a//b//", "/a/b/", 2, true, false, false, "b"},
        {"/usr/lib/x.so", "/usr/lib/x.so", 3, true, false, false, "x.so"},
        {"dir/", "dir/", 1, false, false, false, "dir"},
    };
    for (const Case& c : cases) {
        const upath p = up(c.text);
        EXPECT_EQ(img(p), c.image) << c.text;
        EXPECT_EQ(p.numelems(), c.elems) << c.text;
        EXPECT_EQ(p.is_absolute(), c.absolute) << c.text;
        EXPECT_EQ(p.isroot(), c.root) << c.text;
        EXPECT_EQ(p.isempty(), c.empty) << c.text;
        EXPECT_EQ(p.stripdir().tostdstr(), c.last) << c.text;
        EXPECT_EQ(p.kind(), upath::kind_unix);
    }
    EXPECT_EQ(up("/a/b/").image(ustring("\\")).tostdstr(), "\\a\\b\\");
}

TEST(Upath, RootAsElement) {
    const upath p(ustring("/a/b"), upath::kind_unix, true);
    EXPECT_EQ(p.numelems(), 3);
    EXPECT_EQ(p.get(0).tostdstr(), "/");
    EXPECT_EQ(p.get(2).tostdstr(), "b");
    EXPECT_EQ(p.get(3).tostdstr(), "");
    EXPECT_EQ(p.stripdir().tostdstr(), "b");
    EXPECT_EQ(upath(ustring("/"), upath::kind_unix, true).stripdir().tostdstr(), "/");
}

TEST(Upath, PopBack) {
    struct Case {
        const char* text;
        bool addsep;
        const char* want;
    } cases[] = {
        {"/a/b", false, "/a"},
        {"/a/b", true, "/a/"},
        {"/a/", false, "/"},
        {"a", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        upath p = up(c.text);
        p.pop_back(c.addsep);
        EXPECT_EQ(img(p), c.want) << c.text;
    }
}

TEST(Upath, Join) {
    struct Case {
        const char* left;
        const char* right;
        const char* want;
    } cases[] = {
        {"/x", "y/z", "/x/y/z"},
        {"/x/", "y/", "/x/y/"},
        {"/", "a", "/a"},
        {"", "b", "b"},
        {"a", "", "a"},
        {"/x", ".", "/x"},
        {"/x", "/y", "/x/y"},  // logged, then joined as relative
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const upath j = up(c.left) / up(c.right);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(img(j), c.want) << c.left << " / " << c.right;
        EXPECT_EQ(j.kind(), upath::kind_unix);
    }
    testing::internal::CaptureStderr();
    up("/x") / up("/y");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("upath_base::operator/() '/x' / '/y' - path to append is not relative"), std::string::npos)
        << err;
    EXPECT_EQ(img(up("/x") / ustring("f")), "/x/f");
}

TEST(Upath, ToAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    const std::string here(cwd);
    EXPECT_EQ(img(up("/a/b").to_absolute()), "/a/b");
    EXPECT_EQ(img(up("a/b").to_absolute()), (here == "/" ? "" : here) + "/a/b");
    EXPECT_TRUE(up("a").to_absolute().is_absolute());
}

TEST(Upath, PushBackRules) {
    upath p = up("");
    EXPECT_TRUE(p.push_back(ustring("/"), upath::elem_entry));
    EXPECT_TRUE(p.isroot());
    EXPECT_TRUE(p.push_back(ustring("a"), upath::elem_entry));
    EXPECT_EQ(img(p), "/a");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(p.push_back(ustring("/"), upath::elem_entry));
    EXPECT_FALSE(p.push_back(ustring(""), upath::elem_entry));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Attempt to added root element to non-empty path"), std::string::npos) << err;
    EXPECT_EQ(img(p), "/a");
}

TEST(Upath, CopiesAreIndependent) {
    upath a = up("/a/b");
    upath b(a);
    b.pop_back(false);
    upath c;
    c = a;
    a.pop_back(false);
    a.pop_back(false);
    EXPECT_EQ(img(a), "/");
    EXPECT_EQ(img(b), "/a");
    EXPECT_EQ(img(c), "/a/b");
    c = c;
    EXPECT_EQ(img(c), "/a/b");
}

TEST(Upath, UnbuiltKindFailsVerificationButStaysUsable) {
    const int before = debug::errors();
    testing::internal::CaptureStderr();
    upath w(ustring("C:\\x"), upath::kind_mapi);
    const std::string img1 = w.image(ustring("/")).tostdstr();
    testing::internal::GetCapturedStderr();
    EXPECT_GT(debug::errors(), before);
    EXPECT_EQ(img1, "");
    EXPECT_TRUE(w.isempty());
}
