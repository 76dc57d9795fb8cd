// Directory elements: the path tests over each kind of object, and an
// element filled from the file system.
#include "common/records/direlem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/files/upath.h"
#include "common/records/dirrec_pack.h"

// Reads and sets what only the packed forms reach.
class direlem_testpeer {
public:
    // Reads the kind byte that only the packed form exposes.
    static int kind(const DIRELEM& e) { return e.kind; }
    // Narrows k to the unsigned char kind field; the tests stay within 0 to 21.
    static void setkind(DIRELEM& e, int k) { e.kind = static_cast<unsigned char>(k); }
    // Reads the percent sent; a new element holds -100.
    static int percentsent(const DIRELEM& e) { return e.percentsent; }
};

namespace {

using peer = direlem_testpeer;

// A scratch directory holding a file, a directory and links to them.
class DirelemTree : public ::testing::Test {
protected:
    // mkdtemp gives a fresh directory, so parallel runs do not collide. The links are relative,
    // and "dangling" points at "gone", which is never created.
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
    // Files and links go before the directories, since rmdir fails on a directory that still holds
    // entries; results are not checked.
    void TearDown() override {
        for (const char* n : {"file", "tofile", "todir", "dangling"}) unlink((root + "/" + n).c_str());
        rmdir((root + "/dir").c_str());
        rmdir(root.c_str());
    }
    // Builds a unix-kind path under the scratch root.
    upath at(const std::string& name) const { return upath(ustring(root + "/" + name), upath::kind_unix); }

    std::string root;
};

// queryexists is true for the dangling link, so it checks the entry itself. queryfileexists
// follows links. querydirectoryexists finds "todir" only when asked to follow. A path below a
// regular file exists in no form.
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

// A default upath counts as existing in no form.
TEST(Direlem, EmptyPathNamesNothing) {
    upath empty;
    EXPECT_FALSE(DIRELEM::queryexists(empty));
    EXPECT_FALSE(DIRELEM::queryfileexists(empty));
    EXPECT_FALSE(DIRELEM::querydirectoryexists(empty, true));
}

TEST_F(DirelemTree, ElementFromThePath) {
    // utime sets access time 1000000000 and modification time 1234567890; only the second is read
    // back.
    utimbuf t{1000000000, 1234567890};
    ASSERT_EQ(utime((root + "/file").c_str(), &t), 0);

    // The third constructor argument chooses following links: true follows them.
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

    // A missing target is an error only when following, so "dangling" fails with true and succeeds
    // with false.
    EXPECT_TRUE(DIRELEM(at("missing"), false, true).has_error());
    EXPECT_TRUE(DIRELEM(at("dangling"), false, true).has_error());
    EXPECT_FALSE(DIRELEM(at("dangling"), false, false).has_error());
}

// ---- the record ------------------------------------------------------------------

TEST(DirelemRecord, NewElementIsABlankUnixObject) {
    // A new element is kind 1 with a zero hash, attr 0, percent sent -100 and an empty unix-kind
    // path.
    DIRELEM e;
    EXPECT_EQ(peer::kind(e), 1);
    EXPECT_TRUE(e.file_hash() == hashcode::zero);
    EXPECT_EQ(e.attr(), 0);
    EXPECT_EQ(peer::percentsent(e), -100);
    EXPECT_FALSE(e.is_root() || e.is_mapi() || e.is_atomic() || e.is_reparsePoint() || e.has_error());
    EXPECT_TRUE(e.name().isempty());
    EXPECT_TRUE(e.fullpath().isempty());
    EXPECT_EQ(e.fullpath().kind(), upath::kind_unix);
    EXPECT_EQ(e.upath_kind(), upath::kind_unix);

    // zero(false) resets kind and percent sent to 0 and leaves no path kind.
    e.zero(false);
    EXPECT_EQ(peer::kind(e), 0);
    EXPECT_EQ(peer::percentsent(e), 0);
    EXPECT_EQ(e.upath_kind(), upath::kind_none);
}

// Each stat-number setter raises kind 0 or 1 to 2 and leaves kinds 3, 4, 9 and 21 as they were.
TEST(DirelemRecord, StatSettersMakeUnixObjectsKindTwoOnly) {
    struct row {
        const char* name;
        void (*set)(DIRELEM&);
    };
    const row rows[] = {
        {"device", [](DIRELEM& e) { e.set_device_number(7); }},
        {"inode", [](DIRELEM& e) { e.set_inode_number(7); }},
        {"links", [](DIRELEM& e) { e.set_hard_links(7); }},
        {"rdev", [](DIRELEM& e) { e.set_unix_rdev(7); }},
        {"inode64", [](DIRELEM& e) { e.set_inode_number64(7); }},
    };
    for (const row& r : rows) {
        for (int from : {0, 1, 3, 4, 9, 21}) {
            SCOPED_TRACE(std::string(r.name) + " from kind " + std::to_string(from));
            DIRELEM e;
            peer::setkind(e, from);
            r.set(e);
            EXPECT_EQ(peer::kind(e), from <= 1 ? 2 : from);
        }
    }
}

// set_stdin(true) turns kind 4 into 3 and marks a fifo without accurate metadata. set_stdin(false)
// clears the fifo mark but kind stays 3.
TEST(DirelemRecord, StandardInputTurnsNtfsIntoFat) {
    DIRELEM e;
    peer::setkind(e, 4);
    e.set_stdin(true);
    EXPECT_EQ(peer::kind(e), 3);
    EXPECT_TRUE(e.is_fifo());
    EXPECT_FALSE(e.has_accurate_metadata());
    e.set_stdin(false);
    EXPECT_EQ(peer::kind(e), 3);
    EXPECT_FALSE(e.is_fifo());
}

// set_attr keeps only its own bits: all ones give 0x17 on a plain element. The flags set
// beforehand make up 0xe8, and set_attr(0) leaves them. platform_specific_attrs keeps the full
// 32-bit value.
TEST(DirelemRecord, PlatformAttributesTakeOnlyTheirBits) {
    DIRELEM e;
    e.set_is_symlink();
    e.set_internal(true);
    e.skip_this_file(true);
    e.set_extended_attr();
    e.set_attr(0xffffffff);
    EXPECT_EQ(e.attr(), 0xff);
    EXPECT_EQ(e.platform_specific_attrs(), 0xffffffffu);
    e.set_attr(0);
    EXPECT_EQ(e.attr(), 0xe8);

    DIRELEM plain;
    plain.set_attr(0xffffffff);
    EXPECT_EQ(plain.attr(), 0x17);
}

TEST(DirelemRecord, ProtectionText) {
    DIRELEM e;
    e.set_unix_attributes(0100640, 0, 0);
    EXPECT_STREQ(e.protection().tostr(), "-rw-r-----");
    e.set_unix_attributes(0040751, 0, 0);
    e.set_is_directory(true);
    EXPECT_STREQ(e.protection().tostr(), "drwxr-x--x");
    e.set_is_symlink();  // a link wins over the directory bit
    e.set_unix_attributes(0120777, 0, 0);
    EXPECT_STREQ(e.protection().tostr(), "lrwxrwxrwx");
}

// set_inode_number64 splits 0x100000002: inode_number reports the low half, 2, and unix_rdev the
// high half, 1. It also makes the element kind 2.
TEST(DirelemRecord, SixtyFourBitInodeAndTheRdevOfASpecialFile) {
    DIRELEM e;
    e.set_inode_number64(0x100000002ull);
    EXPECT_EQ(e.inode_number(), 2);
    EXPECT_EQ(e.unix_rdev(), 1u);
    EXPECT_EQ(e.inode_number64(), 0x100000002ull);
    EXPECT_EQ(peer::kind(e), 2);
    // Without the 64-bit-inode record the 32-bit inode counts.
    EXPECT_EQ(e.qzttar_inode_number64(), 2);

    // For a character device, the rdev set directly stays 0x0103 and only the low inode half, 5,
    // is reported.
    DIRELEM dev;
    dev.set_unix_attributes(S_IFCHR | 0600, 0, 0);
    dev.set_unix_rdev(0x0103);
    dev.set_inode_number64(0x100000005ull);
    EXPECT_EQ(dev.unix_rdev(), 0x0103u);
    EXPECT_EQ(dev.inode_number(), 5);
}

// A stat buffer of the given type, size, inode and rdev.
struct stat statof(unsigned mode, off_t size, ino_t ino, dev_t rdev, nlink_t nlink = 1) {
    // Zeroing first leaves every field not set below at 0. Every row shares the mtime 1234567890.
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = mode;
    st.st_size = size;
    st.st_ino = ino;
    st.st_rdev = rdev;
    st.st_nlink = nlink;
    st.st_mtime = 1234567890;
    return st;
}

// Only the read-only file and the directory come out kind 1. The fifo reports size 0 despite 512.
// attr starts from 0x80 and adds 0x01 for mode 0444, 0x10 for the directory and 0x40 for the
// socket.
TEST(DirelemRecord, FilledFromStatBuffers) {
    struct row {
        const char* name;
        struct stat st;
        int kind;
        int64_t size;
        unsigned attr;
        uint64_t inode64;  // qzttar_inode_number64
        unsigned rdev;
    };
    const row rows[] = {
        {"fifo of 512", statof(S_IFIFO | 0644, 512, 10, 0), 2, 0, 0x80, 10, 0},
        {"two links", statof(S_IFREG | 0644, 99, 11, 0, 2), 2, 99, 0x80, 11, 0},
        {"read-only file", statof(S_IFREG | 0444, 5, 12, 0), 1, 5, 0x81, 12, 0},
        {"socket", statof(S_IFSOCK | 0755, 0, 13, 0), 2, 0, 0xc0, 13, 0},
        {"directory", statof(S_IFDIR | 0755, 4096, 14, 0), 1, 4096, 0x90, 14, 0},
        {"file past 32-bit inodes", statof(S_IFREG | 0644, 1, 0x100000002ull, 0), 2, 1, 0x80, 0x100000002ull, 1},
        {"device past 32-bit inodes", statof(S_IFCHR | 0600, 0, 0x100000007ull, 0x0501), 2, 0, 0x80, 7, 0x0501},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        DIRELEM e;
        EXPECT_TRUE(e.initialize(r.st, true));
        EXPECT_EQ(peer::kind(e), r.kind);
        EXPECT_EQ(e.file_size(), r.size);
        EXPECT_EQ(e.computed_file_size(), r.size);
        EXPECT_EQ(e.attr(), r.attr);
        EXPECT_EQ(static_cast<uint64_t>(e.qzttar_inode_number64()), r.inode64);
        EXPECT_EQ(e.unix_rdev(), r.rdev);
        EXPECT_EQ(e.mtime(), 1234567890u);
    }
}

TEST(DirelemRecord, ExtendedTimes) {
    DIRELEM e;
    epoch_t c, a;
    unsigned f;
    unsigned long m64, c64, a64;
    // No extended times until set_ext_times; its flags come back unchanged.
    EXPECT_FALSE(e.get_ext_times(c, a, f));
    e.set_ext_times(100, 200, 3);
    ASSERT_TRUE(e.get_ext_times(c, a, f));
    EXPECT_EQ(c, 100u);
    EXPECT_EQ(a, 200u);
    EXPECT_EQ(f, 3u);
    // With modification time 0, get_ext64_times reports failure and writes zeros to all three
    // outputs.
    EXPECT_FALSE(e.get_ext64_times(m64, c64, a64));  // modification time 0
    EXPECT_EQ(m64 + c64 + a64, 0u);
    e.set_mtime(300);
    ASSERT_TRUE(e.get_ext64_times(m64, c64, a64));
    EXPECT_EQ(m64, wintime(300));
    EXPECT_EQ(c64, wintime(100));

    // A directory keeps no access time.
    DIRELEM d;
    // Even when given 200, a directory reports access time 0.
    d.set_is_directory(true);
    d.set_ext_times(100, 200, 0);
    ASSERT_TRUE(d.get_ext_times(c, a, f));
    EXPECT_EQ(a, 0u);

    DIRELEM w;
    // Times given in wintime form come back from get_ext_times as epoch seconds: 20 and 30.
    w.set_ext64_times(wintime(10), wintime(20), wintime(30));
    ASSERT_TRUE(w.get_ext_times(c, a, f));
    EXPECT_EQ(c, 20u);
    EXPECT_EQ(a, 30u);
}

TEST(DirelemRecord, CopiesShareRecordsAndZeroKeepsThemOnRequest) {
    DIRELEM e;
    e.set_name(ustring("n"));
    e.set_backuptag(ustring("tag"));
    e.set_unix_attributes(0100600, 5, 6);
    // The copy sees the original's backup tag, uid and name.
    DIRELEM c(e);
    ustring tag;
    EXPECT_TRUE(c.get_backuptag(tag));
    EXPECT_STREQ(tag.tostr(), "tag");
    EXPECT_EQ(c.unix_uid(), 5u);
    EXPECT_STREQ(c.name().tostr(), "n");

    // zero(true) clears fields such as uid but keeps records like the tag. zero(false) drops them
    // too, on the copy only; the original keeps its tag.
    c.zero(true);
    EXPECT_TRUE(c.get_backuptag(tag));
    EXPECT_EQ(c.unix_uid(), 0u);
    c.zero(false);
    EXPECT_FALSE(c.get_backuptag(tag));
    EXPECT_TRUE(e.get_backuptag(tag));
}

TEST(DirelemRecord, RecentIsWithinThirtyDays) {
    // 0 counts as recent. 2592000 seconds is thirty days, so 2591000 before now is inside the
    // window and 100 seconds past it is outside.
    EXPECT_TRUE(DIRELEM::is_recent(0));
    const epoch_t now = static_cast<epoch_t>(time(nullptr));
    EXPECT_TRUE(DIRELEM::is_recent(now - 2591000));
    EXPECT_FALSE(DIRELEM::is_recent(now - 2592000 - 100));
}

TEST(DirelemRecord, NamesSortByteWise) {
    // Byte order puts "B" (0x42) before "a" (0x61), so "Banana" sorts first.
    DIRELEMp a(new DIRELEM), b(new DIRELEM);
    a->set_name(ustring("apple"));
    b->set_name(ustring("Banana"));
    EXPECT_TRUE(DIRELEMp::compare_names(b, a));
    EXPECT_FALSE(DIRELEMp::compare_names(a, b));
}

TEST(DirelemRecord, NameTruncationAndCleaning) {
    struct row {
        const char* name;
        int max;
        const char* want;
    };
    const row rows[] = {
        {"averyveryverylongname.txt", 10, "averyv.txt"},
        {"short.txt", 10, "short.txt"},
        {"name.twelvebytes", 10, "name.twelv"},  // the extension does not fit: dropped
        {"noextensionatall", 5, "noext"},
    };
    // truncate_file_name keeps the extension when it fits: max 10 leaves the 6-byte stem "averyv"
    // plus ".txt". An extension too long for max is cut with the rest.
    for (const row& r : rows) {
        DIRELEM e;
        e.set_name(ustring(r.name));
        EXPECT_STREQ(e.truncate_file_name(r.max).tostr(), r.want) << r.name;
    }
    EXPECT_STREQ(DIRELEM::normalize_path(ustring("a:b/c?")).tostr(), "a_b_c_");
    EXPECT_STREQ(DIRELEM::normalize_path(ustring("\\/:*?\"<>|x")).tostr(), "_________x");
}

}  // namespace
