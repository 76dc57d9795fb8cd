/*
 * Tests of the filesys helpers and of file, each run in a fresh directory under /tmp that the Tmp
 * fixture makes and removes. Files are set up and checked with plain POSIX calls and streams (put,
 * get, lookup, exists), so expectations do not depend on the code under test. Failures of filesys
 * calls are checked through thrown, which reduces a unix_exception to its errno. One test runs in
 * a child process that gives up root, so permission refusals can be seen even when the suite runs
 * as root.
 */
#include "common/os/filesys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/files/fileref.h"
#include "common/log/uexception.h"
#include "common/xml/xmldoc.h"

namespace {

// A fresh directory under /tmp for each test, removed afterwards.
class Tmp : public testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX of this writable array in place; the test does not run if it
    // fails.
    void SetUp() override {
        char t[] = "/tmp/filesysXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override {
        // Owner rights are restored first because tests leave directories without write or search
        // rights for their owner, which rm -rf could not empty; a failed cleanup is reported as a
        // test failure.
        std::string cmd = "chmod -R u+rwx " + dir + " 2>/dev/null; rm -rf " + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string p(const std::string& name) const { return dir + "/" + name; }
    ustring u(const std::string& name) const { return ustring(p(name)); }

    std::string dir;
};

// Binary mode with trunc writes embedded zero bytes unchanged and replaces any earlier content.
void put(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A path that cannot be opened yields an empty string.
std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat leaves links unfollowed, so a link is examined itself; a missing path gives a zeroed
// record with st_mode 0, which exists reads as absent.
struct stat lookup(const std::string& path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

bool exists(const std::string& path) { return lookup(path).st_mode != 0; }

// The errno of the unix_exception that f throws; 0 when it throws none.
template <class F>
int thrown(F f) {
    try {
        f();
    } catch (unix_exception& e) {
        return e.get_errno();
    }
    return 0;
}

}  // namespace

// Each case gives a full st_mode and its expected text; for example 0104755 is a regular file
// (0100000) with set-user-id (04000) and 0755 rights, giving -rwsr-xr-x, and set-user-id without
// owner execute shows S, as in 0106644.
TEST(Filesys, ModeStrings) {
    struct Case {
        mode_t mode;
        const char* text;
    } cases[] = {
        {040755, "drwxr-xr-x"}, {0104755, "-rwsr-xr-x"}, {0101644, "-rw-r--r-T"}, {0120777, "lrwxrwxrwx"},
        {010644, "?rw-r--r--"}, {0102755, "-rwxr-sr-x"}, {0106644, "-rwSr-Sr--"}, {041777, "drwxrwxrwt"},
        {0100000, "----------"},
    };
    for (const Case& c : cases) EXPECT_STREQ(filesys::modestring(c.mode).tostr(), c.text) << std::oct << c.mode;
}

TEST_F(Tmp, CopyKeepsHolesAndContent) {
    // 1 MiB of zeros: only the last byte is written, the length is whole.
    put(p("zeros"), std::string(1 << 20, '\0'));
    filesys::cp(u("zeros"), u("zcopy"));
    struct stat st = lookup(p("zcopy"));
    EXPECT_EQ(st.st_size, 1 << 20);
    // st_blocks counts 512-byte units, so the limit is 256 KiB, a quarter of the length; a copy
    // that wrote all 1 MiB of zeros would use 2048 blocks and fail.
    EXPECT_LT(st.st_blocks * 512, 1 << 18) << "zero blocks were written";
    EXPECT_EQ(get(p("zcopy")), std::string(1 << 20, '\0'));

    // Data, a hole of two blocks, data across a block edge, a zero tail.
    std::string mixed = std::string(70000, 'a') + std::string(140000, '\0') + std::string(5000, 'b') +
                        std::string(65536, '\0');
    // A single zero inside the first data run must come through as data, not be lost to hole
    // handling.
    mixed[100] = '\0';
    put(p("mixed"), mixed);
    put(p("mcopy"), std::string(500000, 'x'));  // an existing, longer destination is truncated
    filesys::cp(u("mixed"), u("mcopy"));
    EXPECT_EQ(get(p("mcopy")), mixed);
}

TEST_F(Tmp, CopyAmounts) {
    std::string data;
    // 100 bytes cycling A to Z, so any offset or length error changes the text.
    for (int i = 0; i < 100; ++i) data += static_cast<char>('A' + i % 26);
    put(p("src"), data);
    struct Case {
        int nbytes;
        std::string expect;
    } cases[] = {
        {10, data.substr(0, 10)},
        {0, ""},
        {-1, data},
        {1000, data},
        {-200, data + std::string(100, '\0')},  // room reserved beyond the source
        {-50, data},                            // source longer than the room asked
    };
    for (const Case& c : cases) {
        // The destination is refilled with "previous" each round so leftovers of a short copy
        // would show.
        put(p("dst"), "previous");
        filesys::cp(u("src"), u("dst"), false, c.nbytes);
        EXPECT_EQ(get(p("dst")), c.expect) << c.nbytes;
    }
}

TEST_F(Tmp, CopyIntoDirectoryWithModeAndTime) {
    put(p("src"), "payload");
    ASSERT_EQ(chmod(p("src").c_str(), 0751), 0);
    // After the copy both access and modification time are expected to be 1234567890, together
    // with the source's 0751 rights.
    filesys::setfiletimes(u("src"), 1000000000, 1234567890);
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    file f = filesys::cp(u("src"), u("d"), true);
    // Copying into a directory is expected to create a file there under the source's base name and
    // return it.
    EXPECT_STREQ(f.filename().tostr(), p("d/src").c_str());
    struct stat st = lookup(p("d/src"));
    EXPECT_EQ(get(p("d/src")), "payload");
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtime, 1234567890);
    EXPECT_EQ(st.st_atime, 1234567890);
}

TEST_F(Tmp, CopyRefusals) {
    put(p("src"), "keep me");
    // Onto itself: refused before the destination is truncated.
    EXPECT_EQ(thrown([&] { filesys::cp(u("src"), u("src")); }), EINVAL);
    EXPECT_EQ(get(p("src")), "keep me");
    // The hard link has another name but is the same file, and it is refused with EINVAL too
    // without touching the content.
    ASSERT_EQ(link(p("src").c_str(), p("hard").c_str()), 0);
    EXPECT_EQ(thrown([&] { filesys::cp(u("src"), u("hard")); }), EINVAL);
    EXPECT_EQ(get(p("src")), "keep me");

    // Besides throwing, cp is expected to write an error line starting with "filesys::cp " to
    // stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(thrown([&] { filesys::cp(u("missing"), u("x")); }), ENOENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("filesys::cp "), std::string::npos);

    // A FIFO destination is refused without waiting for a reader.
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    EXPECT_EQ(thrown([&] { filesys::cp(u("src"), u("fifo")); }), ENOENT);
    // A directory is no regular source.
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    file d;
    ASSERT_TRUE(d.open(u("d"), O_RDONLY));
    // A directory opened as a file object is refused as a source with EPERM.
    EXPECT_EQ(thrown([&] { filesys::cp(d, u("x")); }), EPERM);
    // A destination in a directory that does not exist cannot be created.
    EXPECT_EQ(thrown([&] { filesys::cp(u("src"), u("nodir/x")); }), EPERM);
}

TEST_F(Tmp, MoveAndLink) {
    put(p("a"), "A");
    ASSERT_EQ(mkdir(p("d").c_str(), 0755), 0);
    // Moving into an existing directory keeps the base name.
    filesys::mv(u("a"), u("d"));
    EXPECT_FALSE(exists(p("a")));
    EXPECT_EQ(get(p("d/a")), "A");

    put(p("b"), "B");
    filesys::mv(u("d/a"), u("b"));  // over a regular file
    EXPECT_EQ(get(p("b")), "A");

    testing::internal::CaptureStderr();
    // An empty source is refused with EPERM and reported on stderr like cp's errors.
    EXPECT_EQ(thrown([&] { filesys::mv(ustring(), u("b")); }), EPERM);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("filesys::mv "), std::string::npos);
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    // Only some error is required when the destination is a FIFO; the source must survive it.
    EXPECT_NE(thrown([&] { filesys::mv(u("b"), u("fifo")); }), 0);
    EXPECT_TRUE(exists(p("b")));
    EXPECT_EQ(thrown([&] { filesys::mv(u("missing"), u("c")); }), ENOENT);

    // Linking into a directory is expected to return an open file whose entry shares the source's
    // inode.
    file l = filesys::ln(u("b"), u("d"));
    EXPECT_TRUE(l.isopen());
    EXPECT_EQ(lookup(p("d/b")).st_ino, lookup(p("b")).st_ino);
    file closed;
    EXPECT_EQ(thrown([&] { filesys::ln(closed, u("c")); }), ENOENT);
    // A second link to the same place fails with EEXIST; ln_s returns 0 on success, not a file.
    EXPECT_EQ(thrown([&] { filesys::ln(u("b"), u("d")); }), EEXIST);
    EXPECT_EQ(filesys::ln_s(u("b"), u("sym")), 0);
    EXPECT_TRUE(S_ISLNK(lookup(p("sym")).st_mode));
}

TEST_F(Tmp, RemovalOfMissingAndUnlistablePaths) {
    // A missing path is no error for rm_rf, but is ENOENT for rm_r and rm.
    EXPECT_EQ(thrown([&] { filesys::rm_rf(u("missing")); }), 0);
    EXPECT_EQ(thrown([&] { filesys::rm_r(u("missing")); }), ENOENT);
    EXPECT_EQ(thrown([&] { filesys::rm(u("missing")); }), ENOENT);
    put(p("f"), "x");
    // A path through a regular file cannot be examined.
    EXPECT_EQ(thrown([&] { filesys::rm_rf(u("f/x"), true); }), 0);
    EXPECT_EQ(thrown([&] { filesys::rm_rf(u("f/x"), false); }), ENOTDIR);
}

TEST_F(Tmp, RemovalLeavesSymlinkTargetsAlone) {
    ASSERT_EQ(mkdir(p("outside").c_str(), 0755), 0);
    put(p("outside/precious"), "data");
    ASSERT_EQ(chmod(p("outside/precious").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(p("tree").c_str(), 0755), 0);
    // tree/sub has no write right for its owner and holds a link to a directory outside the tree.
    ASSERT_EQ(mkdir(p("tree/sub").c_str(), 0500), 0);
    ASSERT_EQ(symlink(p("outside").c_str(), p("tree/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(p("outside/precious").c_str(), p("tree/filelink").c_str()), 0);
    put(p("tree/plain"), "y");
    // The forced pass removes the tree built above; the plain pass rebuilds a simpler tree, as
    // plain removal stops at directories whose rights do not allow it.
    for (bool force : {true, false}) {
        if (!force) {
            ASSERT_EQ(mkdir(p("tree").c_str(), 0755), 0);
            ASSERT_EQ(symlink(p("outside").c_str(), p("tree/dirlink").c_str()), 0);
            filesys::rm_r(u("tree"));
        } else {
            filesys::rm_rf(u("tree"));
        }
        EXPECT_FALSE(exists(p("tree")));
        // Unchanged content and rights of the targets show no link was followed or had its
        // target's mode changed.
        EXPECT_EQ(get(p("outside/precious")), "data");
        EXPECT_EQ(lookup(p("outside/precious")).st_mode & 07777, 0600u);
        EXPECT_EQ(lookup(p("outside")).st_mode & 07777, 0755u);
    }
}

// Runs as an ordinary user (a child process drops root first); the result
// is 0 or the number of the first check that failed.
int unprivilegedremoval() {
    // The group id is dropped before the user id, since after setuid the process lacks the right
    // to call setgid; root skips permission checks, so the EACCES cases only hold once root is
    // gone. Return codes 1x mark setup, 2x the link checks, 3x the tree checks.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    char t[] = "/tmp/filesysuXXXXXX";
    if (mkdtemp(t) == nullptr) return 11;
    const std::string d = t;
    const std::string target = d + "/target", locked = d + "/locked", tree = d + "/tree";
    if (mkdir(target.c_str(), 0755) != 0 || mkdir(locked.c_str(), 0755) != 0) return 12;
    put(target + "/precious", "data");
    if (symlink(target.c_str(), (locked + "/link").c_str()) != 0) return 13;
    if (chmod(locked.c_str(), 0555) != 0) return 14;
    // The link's directory is not writable: unlinking the link fails, and
    // the link must then be neither followed nor its target changed.
    for (bool coe : {false, true}) {
        int e = thrown([&] { filesys::rm_rf(ustring(locked + "/link"), coe); });
        // The second argument false must give EACCES and true no exception; the return code 20 +
        // coe tells which pass failed.
        if (e != (coe ? 0 : EACCES)) return 20 + coe;
    }
    if (get(target + "/precious") != "data") return 22;
    if ((lookup(target).st_mode & 07777) != 0755) return 23;
    if (!S_ISLNK(lookup(locked + "/link").st_mode)) return 24;

    // Directories without write or search rights for their owner: forced
    // removal opens them to the owner, plain removal stops.
    if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/a").c_str(), 0755) != 0) return 30;
    put(tree + "/a/f", "x");
    if (chmod((tree + "/a").c_str(), 0500) != 0) return 31;
    if (thrown([&] { filesys::rm_r(ustring(tree)); }) != EACCES) return 32;
    // Mode 0 removes every right of the owner, yet forced removal is expected to succeed.
    if (chmod((tree + "/a").c_str(), 0) != 0) return 33;
    if (thrown([&] { filesys::rm_rf(ustring(tree)); }) != 0) return 34;
    if (exists(tree)) return 35;

    // Write rights come back to locked so the link inside can be unlinked by the final cleanup.
    chmod(locked.c_str(), 0755);
    filesys::rm_rf(ustring(d));
    return 0;
}

TEST(FilesysUnprivileged, ForcedRemovalNeverFollowsLinks) {
    // EXPECT_EXIT runs the function in a child process, so the uid change never reaches the test
    // process; _exit hands its result out as the exit status, and 0 means every check passed.
    EXPECT_EXIT(_exit(unprivilegedremoval()), testing::ExitedWithCode(0), "");
}

TEST_F(Tmp, Listing) {
    put(p("a.log"), "");
    put(p("b.txt"), "");
    ASSERT_EQ(mkdir(p("c.log").c_str(), 0755), 0);
    stringlist files;
    files.push_back("stale");
    // The earlier "stale" entry must go, so readdir replaces the list; the pattern matches the
    // directory c.log as well as the file.
    filesys::readdir(ustring(dir), files, "*.log");
    ASSERT_EQ(files.size(), 2);
    EXPECT_TRUE(files.contains("a.log"));
    EXPECT_TRUE(files.contains("c.log"));
    filesys::readdir(ustring(dir), files);
    EXPECT_EQ(files.size(), 3);  // "." and ".." are not listed
    EXPECT_EQ(thrown([&] { filesys::readdir(u("missing"), files); }), ENOENT);
}

TEST_F(Tmp, AccessModesAndCapacity) {
    put(p("f"), "x");
    EXPECT_TRUE(filesys::access(u("f"), R_OK));
    EXPECT_FALSE(filesys::access(u("missing"), F_OK));
    // A missing path and a path through a regular file give false, while a 5000-character name
    // throws ENAMETOOLONG.
    EXPECT_FALSE(filesys::access(u("f/x"), F_OK));
    EXPECT_EQ(thrown([&] { filesys::access(ustring(std::string(5000, 'n')), F_OK); }), ENAMETOOLONG);

    filesys::chmod(u("f"), 0604);
    EXPECT_EQ(lookup(p("f")).st_mode & 07777, 0604u);
    EXPECT_EQ(thrown([&] { filesys::chmod(u("missing"), 0600); }), ENOENT);
    filesys::mkdir(u("d"), 0700);
    EXPECT_TRUE(S_ISDIR(lookup(p("d")).st_mode));
    EXPECT_EQ(thrown([&] { filesys::mkdir(u("d"), 0700); }), EEXIST);

    filesys::statbuf sb = filesys::stat(ustring(dir));
    // The capacity record is expected to have a positive block size and no more free blocks than
    // blocks in all.
    EXPECT_GT(sb.f_bsize, 0u);
    EXPECT_GE(sb.f_blocks, sb.f_bfree);
    EXPECT_EQ(thrown([&] { filesys::stat(u("missing")); }), ENOENT);
}

TEST_F(Tmp, FileExtendAndRetries) {
    file f;
    // The file is created through file and then refilled through a stream; extend(10000) is
    // expected to leave exactly 10000 zero bytes, so "junk" does not survive.
    ASSERT_TRUE(f.create(u("ext"), O_RDWR, 0600));
    put(p("ext"), "junk");
    f.extend(10000);
    EXPECT_EQ(get(p("ext")), std::string(10000, '\0'));

    // A write that fails every attempt throws after three of them.
    file ro;
    ASSERT_TRUE(ro.open(u("ext"), O_RDONLY));
    const unsigned delay = file::retrydelay();
    // A zero delay keeps the three failing attempts from waiting; the saved delay is restored
    // after.
    file::setretrydelay(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(thrown([&] { ro.write("x", 1, 0); }), EBADF);
    const std::string err = testing::internal::GetCapturedStderr();
    file::setretrydelay(delay);
    EXPECT_NE(err.find("retry count exceeded, I/O operation fails"), std::string::npos);

    // Reads at and across the end.
    char buf[16];
    // The file is 10000 bytes, so a 16-byte read at 9990 returns the 10 left and a read at 10000
    // returns 0.
    EXPECT_EQ(ro.read(16, 9990, buf), 10u);
    EXPECT_EQ(ro.read(16, 10000, buf), 0u);
    fileref r;
    EXPECT_EQ(ro.read(8, 0, r), 8u);
    // Reading into a fileref sizes it to the 8 bytes read.
    EXPECT_EQ(r.size(), 8);
    ro.close();
    EXPECT_EQ(thrown([&] { ro.read(1, 0, buf); }), EBADF);
}

TEST_F(Tmp, StatusAsXmlAttributes) {
    put(p("f"), "12345");
    ASSERT_EQ(chmod(p("f").c_str(), 0640), 0);
    const struct stat st = lookup(p("f"));
    xmldoc doc(ustring("root"));
    for (bool interpret : {true, false}) {
        // The trace marks which pass (interpret true or false) a failure comes from.
        SCOPED_TRACE(interpret);
        xmlelement e = doc.createelement("file");
        ASSERT_TRUE(filesys::xmlstat(u("f"), e, interpret));
        // With interpretation the mode is the modestring text, otherwise st_mode in decimal.
        const std::string mode = interpret ? "-rw-r-----" : std::to_string(st.st_mode);
        const std::string want = "name=" + p("f") + " inode=" + std::to_string(st.st_ino) + " mode=" + mode +
                                 " nlink=1 uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid) +
                                 " size=5 blocks=" + std::to_string(st.st_blocks) +
                                 " atime=" + std::to_string(st.st_atime) + " mtime=" + std::to_string(st.st_mtime) +
                                 " ctime=" + std::to_string(st.st_ctime);
        xmlattributelist attrs;
        e.getattributes(attrs);
        std::string got;
        for (unsigned i = 0; i < attrs.length(); ++i) {
            if (!got.empty()) got += " ";
            got += attrs[i].name.tostdstr() + "=" + attrs[i].value.tostdstr();
        }
        // The attributes are expected in this fixed order, from name to ctime.
        EXPECT_EQ(got, want);  // names, values and their order
        // Each element is unlinked so the next pass starts from an element with no attributes.
        e.unlink(true);
    }
    xmlelement untouched = doc.createelement("file");
    // A missing file gives false and adds no attributes to the element.
    EXPECT_FALSE(filesys::xmlstat(u("missing"), untouched, true));
    xmlattributelist none;
    untouched.getattributes(none);
    EXPECT_EQ(none.length(), 0u);
    untouched.unlink(true);
}
