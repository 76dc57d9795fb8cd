// Directory elements and the file system: filling an element from real
// objects, and restore (creating objects, owner, mode, times, security),
// with links planted where a restore must not follow them. Fixtures live in
// the build tree (extended attributes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "common/records/direlem.h"
#include "common/records/dirrec_pack.h"
#include "common/records/linuxsecurity.h"
#include "support/buildscratch.h"
#include "support/tracecapture.h"

class direlem_testpeer {
public:
    // Reads the kind value set when an element is filled from the file system.
    static int kind(const DIRELEM& e) { return e.kind; }
};

namespace {

using peer = direlem_testpeer;

class DirelemFs : public ::testing::Test {
protected:
    // Every test path lives under the scratch directory s, as a unix-kind upath.
    upath at(const std::string& name) const { return upath(ustring(s.path(name)), upath::kind_unix); }
    // Creates or truncates the file, writes data, then sets the mode with chmod, because open
    // applies its mode only on creation and through the umask.
    void put(const std::string& name, const char* data = "data", mode_t mode = 0644) {
        const int fd = open(s.path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, data, strlen(data)), static_cast<ssize_t>(strlen(data)));
        close(fd);
        ASSERT_EQ(chmod(s.path(name).c_str(), mode), 0);
    }
    // lstat reports a link itself rather than its target, which PlantedLinksAreNotFollowed relies
    // on; the buffer is zeroed so a failed call returns zeros.
    struct stat st(const std::string& name) const {
        struct stat b;
        memset(&b, 0, sizeof b);
        EXPECT_EQ(lstat(s.path(name).c_str(), &b), 0) << name;
        return b;
    }
    // Uses lstat so a dangling link still counts as existing.
    bool exists(const std::string& name) const {
        struct stat b;
        return lstat(s.path(name).c_str(), &b) == 0;
    }
    // An element for the path with mode, owner and times.
    DIRELEM element(const std::string& name, unsigned mode, unsigned uid = 0, unsigned gid = 0) const {
        DIRELEM e;
        e.set_fullpath(at(name));
        e.set_name(ustring(name));
        e.set_unix_attributes(mode, uid, gid);
        // The file-type bits of mode choose the directory or link flag; the mtime 1000000000 and
        // the second ext time 1100000000 are what restores are checked against as st_mtime and
        // st_atime.
        if ((mode & S_IFMT) == S_IFDIR) e.set_is_directory(true);
        if ((mode & S_IFMT) == S_IFLNK) e.set_is_symlink();
        e.set_mtime(1000000000);
        e.set_ext_times(0, 1100000000, 0);
        return e;
    }
    // Wraps createforrestore with perms and ignore_existing passed through, every other flag
    // fixed, and only the pre-existing out flag reported.
    static bool create(DIRELEM& e, bool perms, bool ignore_existing, bool* preexisting = nullptr) {
        bool removed = false, wasopen = false, pre = false;
        const bool ok = e.createforrestore(perms, false, ignore_existing, false, removed, wasopen, pre, false, 0, false);
        if (preexisting != nullptr) *preexisting = pre;
        return ok;
    }

    // Scratch directory; s.path builds every path the tests touch.
    buildscratch s;
};

// ---- filling from the file system ------------------------------------------------

TEST_F(DirelemFs, ElementsOfRealObjects) {
    put("ro", "x", 0444);
    put("rw", "xy", 0644);
    put("linked", "abc");
    // A second hard link gives "linked" a link count of 2.
    ASSERT_EQ(link(s.path("linked").c_str(), s.path("second").c_str()), 0);
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0644), 0);

    DIRELEM ro(at("ro"), false, false), rw(at("rw"), false, false);
    EXPECT_TRUE(ro.is_readOnly());
    EXPECT_FALSE(rw.is_readOnly());
    // A regular file with one link reads as kind 1; the hard-linked file and the fifo below both
    // read as kind 2.
    EXPECT_EQ(peer::kind(rw), 1);
    EXPECT_EQ(rw.file_size(), 2);

    DIRELEM linked(at("linked"), false, false);
    EXPECT_EQ(peer::kind(linked), 2);
    EXPECT_EQ(linked.file_size(), 3);
    EXPECT_EQ(linked.hard_links(), 2u);

    DIRELEM fifo(at("fifo"), false, false);
    EXPECT_EQ(peer::kind(fifo), 2);
    EXPECT_TRUE(fifo.is_fifo());
    EXPECT_EQ(fifo.file_size(), 0);
}

TEST_F(DirelemFs, DotsAndSocketsAreSkipped) {
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string sock = s.path("sock");
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, sock.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file at the path; the length check above keeps strcpy inside
    // sun_path.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    for (const char* name : {".", "sock"}) {
        SCOPED_TRACE(name);
        DIRELEM e(upath(ustring(s.dir + "/" + name), upath::kind_unix), false, false);
        EXPECT_FALSE(e.has_error());
        EXPECT_TRUE(e.should_skip_this_file());
        EXPECT_EQ(e.attr() & 0x40, 0x40);
        // Once an element is marked to be skipped, initialize returns false.
        EXPECT_FALSE(e.initialize(false, false));  // not examined again
    }
    close(fd);
}

TEST_F(DirelemFs, MissingPathKeepsTheNameAndTheError) {
    DIRELEM e(at("gone.txt"), false, false);
    EXPECT_TRUE(e.has_error());
    // A path that does not exist still gives kind 1 and keeps the last component as the name.
    EXPECT_EQ(peer::kind(e), 1);
    EXPECT_STREQ(e.name().tostr(), "gone.txt");
}

TEST_F(DirelemFs, SecurityIsCapturedExceptForLinks) {
    put("f");
    // lsetxattr sets the attribute on the file itself; the element must carry it in its security
    // data.
    ASSERT_EQ(lsetxattr(s.path("f").c_str(), "user.tag", "v", 1, 0), 0);
    ASSERT_EQ(symlink("f", s.path("l").c_str()), 0);
    DIRELEM f(at("f"), false, false);
    fileref sec, v;
    ASSERT_TRUE(f.get_security(sec));
    ASSERT_TRUE(linuxsecurity::getxattr(sec, "user.tag", v));
    EXPECT_EQ(v.size(), 1);

    DIRELEM l(at("l"), false, false);
    ASSERT_TRUE(l.get_security(sec));
    // For a symbolic link the captured security is null.
    EXPECT_TRUE(sec.isnull());
}

// ---- restore ---------------------------------------------------------------------

TEST_F(DirelemFs, NewFileAndDirectoryTakeModeAndTimes) {
    DIRELEM f = element("f", S_IFREG | 0640);
    // With perms true the stored mode and both times are applied to the new file.
    ASSERT_TRUE(create(f, true, false));
    EXPECT_EQ(st("f").st_mode & 07777, 0640u);
    EXPECT_EQ(st("f").st_mtime, 1000000000);
    EXPECT_EQ(st("f").st_atime, 1100000000);

    DIRELEM d = element("d", S_IFDIR | 0751);
    ASSERT_TRUE(create(d, true, false));
    EXPECT_TRUE(S_ISDIR(st("d").st_mode));
    EXPECT_EQ(st("d").st_mode & 07777, 0751u);
    EXPECT_EQ(st("d").st_mtime, 1000000000);
}

TEST_F(DirelemFs, ExistingDirectoryWithIgnoreExistingIsLeftAlone) {
    ASSERT_EQ(mkdir(s.path("d").c_str(), 0700), 0);
    DIRELEM d = element("d", S_IFDIR | 0755);
    bool pre = false;
    // With ignore_existing the directory is reported as pre-existing and its 0700 mode is not
    // replaced by 0755.
    EXPECT_TRUE(create(d, true, true, &pre));
    EXPECT_TRUE(pre);
    EXPECT_EQ(st("d").st_mode & 07777, 0700u);

    bool removed = false, wasopen = false;
    DIRELEM nothing = element("stdout-only", S_IFREG | 0644);
    // With its second flag set, createforrestore reports success but creates nothing at the path.
    EXPECT_TRUE(nothing.createforrestore(true, true, false, false, removed, wasopen, pre, false, 0, false));
    EXPECT_FALSE(exists("stdout-only"));
}

TEST_F(DirelemFs, ExistingFileIsNotTruncated) {
    put("f", "keep me");
    DIRELEM f = element("f", S_IFREG | 0600);
    // All seven bytes of "keep me" remain after the create.
    ASSERT_TRUE(create(f, false, false));
    EXPECT_EQ(st("f").st_size, 7);
}

TEST_F(DirelemFs, AttributesWithoutPermissionsLeaveTheOwner) {
    put("f", "x", 0600);
    const DIRELEM f = element("f", S_IFREG | 0604, 1234, 1234);
    // Without the owner step the mode and mtime are still applied while the uid stays 0; the
    // owner-0 expectations and the chown to nobody below assume the tests run as root.
    EXPECT_TRUE(f.set_file_attributes(false, ~0ul, false));
    EXPECT_EQ(st("f").st_uid, 0u);
    EXPECT_EQ(st("f").st_mode & 07777, 0604u);
    EXPECT_EQ(st("f").st_mtime, 1000000000);

    EXPECT_TRUE(f.set_file_attributes(true, ~0ul, false));
    EXPECT_EQ(st("f").st_uid, 1234u);
    EXPECT_EQ(st("f").st_gid, 1234u);
}

TEST_F(DirelemFs, SetIdBitsNeedTheOwner) {
    put("mine", "x", 0755);
    put("theirs", "x", 0755);
    // Owner step skipped, owner already the stored one: kept.
    const DIRELEM mine = element("mine", S_IFREG | 04755, 0, 0);
    // The file is already owned by uid 0, the stored owner, so the setuid bit is kept.
    EXPECT_TRUE(mine.set_file_attributes(false, ~0ul, false));
    EXPECT_EQ(st("mine").st_mode & 07777, 04755u);
    // Owner step skipped and the owner differs: set-id and sticky bits go.
    const DIRELEM theirs = element("theirs", S_IFREG | 07755, 1234, 1234);
    EXPECT_TRUE(theirs.set_file_attributes(false, ~0ul, false));
    // Stored owner 1234 differs from 0 on disk and the owner step is skipped, so 07755 becomes
    // 0755.
    EXPECT_EQ(st("theirs").st_mode & 07777, 0755u);
    // A directory keeps its sticky bit.
    ASSERT_EQ(mkdir(s.path("d").c_str(), 0755), 0);
    const DIRELEM d = element("d", S_IFDIR | 03777, 1234, 1234);
    EXPECT_TRUE(d.set_file_attributes(false, ~0ul, false));
    // For a directory 03777 becomes 01777: setgid goes, the sticky bit stays.
    EXPECT_EQ(st("d").st_mode & 07777, 01777u);
}

TEST_F(DirelemFs, FailedOwnerStepDropsSetuidButRestoresTimes) {
    put("f", "x", 0755);
    ASSERT_EQ(chown(s.path("f").c_str(), nobody_uid, nobody_gid), 0);
    // The scratch directory must be searchable by nobody for the lambda to reach the file.
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    const DIRELEM f = element("f", S_IFREG | 04755, 0, 0);
    // run_as_nobody returns the lambda's value, so 0 means set_file_attributes returned false.
    const int rc = run_as_nobody([&] { return f.set_file_attributes(true, ~0ul, false) ? 1 : 0; });
    EXPECT_EQ(rc, 0);  // the owner step failed
    EXPECT_EQ(st("f").st_uid, nobody_uid);
    // Although the chown to 0 failed, the setuid bit is dropped and the mtime is still set.
    EXPECT_EQ(st("f").st_mode & 07777, 0755u);
    EXPECT_EQ(st("f").st_mtime, 1000000000);
}

TEST_F(DirelemFs, PlantedLinksAreNotFollowed) {
    put("outside", "secret", 0600);
    // Setting the outside file's times to now means a restore that followed the link and wrote
    // 1000000000 would show in the comparison below.
    ASSERT_EQ(utime(s.path("outside").c_str(), nullptr), 0);
    const struct stat before = st("outside");
    ASSERT_EQ(mkdir(s.path("realdir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(s.path("outside").c_str(), s.path("target").c_str()), 0);
    // target links to the outside file and linkdir to realdir, a parent component that must not be
    // followed.
    ASSERT_EQ(symlink(s.path("realdir").c_str(), s.path("linkdir").c_str()), 0);

    tracecapture quiet;
    DIRELEM atlink = element("target", S_IFREG | 04777, 1234, 1234);
    // Both create and set_file_attributes refuse a path whose last component is a link.
    EXPECT_FALSE(create(atlink, true, false));
    EXPECT_FALSE(atlink.set_file_attributes(true, ~0ul, false));

    DIRELEM below = element("linkdir/new", S_IFREG | 0644);
    // A link in a parent component also refuses the create, and nothing appears in realdir.
    EXPECT_FALSE(create(below, true, false));
    EXPECT_FALSE(exists("realdir/new"));

    DIRELEM dirlink = element("target", S_IFDIR | 0777, 1234, 1234);
    EXPECT_FALSE(create(dirlink, true, false));

    const struct stat after = st("outside");
    // Mode, owner, mtime and size of the outside file are unchanged, and target is still a link.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(S_ISLNK(st("target").st_mode));
}

TEST_F(DirelemFs, LastElementMustNameAnEntry) {
    tracecapture quiet;
    ASSERT_EQ(mkdir(s.path("d").c_str(), 0700), 0);
    // Paths ending in "." or ".." and the empty path must all be refused; d's mode is checked
    // afterwards to show none of them touched it.
    for (const std::string& name : {s.path("d/."), s.path("d/.."), std::string()}) {
        SCOPED_TRACE(name);
        DIRELEM e = element("x", S_IFDIR | 0777);
        e.set_fullpath(upath(ustring(name), upath::kind_unix, false));
        EXPECT_FALSE(create(e, true, false));
    }
    EXPECT_EQ(st("d").st_mode & 07777, 0700u);
}

TEST_F(DirelemFs, LinkElementBecomesAnEmptyFileWithItsOwnerAndTimes) {
    DIRELEM l = element("l", S_IFLNK | 0777, 1234, 1234);
    // A link element is restored as an empty regular file, yet its owner and mtime are applied.
    ASSERT_TRUE(create(l, true, false));
    EXPECT_TRUE(S_ISREG(st("l").st_mode));
    EXPECT_EQ(st("l").st_size, 0);
    EXPECT_EQ(st("l").st_uid, 1234u);
    EXPECT_EQ(st("l").st_mtime, 1000000000);
}

TEST_F(DirelemFs, FifoIsMadeAsANode) {
    DIRELEM f = element("fifo", S_IFIFO | 0640);
    f.set_kind_unix_sp();
    // After set_kind_unix_sp the element counts as a node-only device file, and
    // set_file_attributes alone creates the fifo with mode 0640.
    ASSERT_TRUE(f.is_device_file_mknode_only());
    EXPECT_TRUE(f.set_file_attributes(true, ~0ul, false));
    EXPECT_TRUE(S_ISFIFO(st("fifo").st_mode));
    EXPECT_EQ(st("fifo").st_mode & 07777, 0640u);
}

TEST_F(DirelemFs, FifoRestoredThroughCreateIsAFifo) {
    DIRELEM f = element("fifo", S_IFIFO | 0640);
    f.set_kind_unix_sp();
    ASSERT_TRUE(create(f, true, false));
    EXPECT_TRUE(S_ISFIFO(st("fifo").st_mode));
    EXPECT_EQ(st("fifo").st_mode & 07777, 0640u);
    // A regular file already at the name is not taken for the node.
    put("plain");
    DIRELEM g = element("plain", S_IFIFO | 0640);
    g.set_kind_unix_sp();
    tracecapture quiet;
    // A regular file already at the name makes set_file_attributes fail rather than take it for
    // the node, and the file stays regular.
    EXPECT_FALSE(g.set_file_attributes(true, ~0ul, false));
    EXPECT_TRUE(S_ISREG(st("plain").st_mode));
}

TEST_F(DirelemFs, SecurityRoundTripsThroughRestore) {
    put("src");
    ASSERT_EQ(lsetxattr(s.path("src").c_str(), "user.a", "1", 1, 0), 0);
    ASSERT_EQ(lsetxattr(s.path("src").c_str(), "user.b", "22", 2, 0), 0);
    DIRELEM e(at("src"), false, false);
    ASSERT_FALSE(e.has_error());
    // The element keeps the security read from src and is pointed at dst before the restore.
    e.set_fullpath(at("dst"));
    ASSERT_TRUE(create(e, true, false));
    char buf[8];
    EXPECT_EQ(lgetxattr(s.path("dst").c_str(), "user.a", buf, sizeof buf), 1);
    // buf is reused and the last read is user.b, so the memcmp checks its two bytes.
    EXPECT_EQ(lgetxattr(s.path("dst").c_str(), "user.b", buf, sizeof buf), 2);
    EXPECT_EQ(memcmp(buf, "22", 2), 0);
    EXPECT_EQ(st("dst").st_mode, st("src").st_mode);
}

TEST_F(DirelemFs, RenameFindsAFreeName) {
    put("a.tar.gz");
    put("a.tar(1).gz");
    DIRELEM e(at("a.tar.gz"), false, false);
    e.rename();
    // The counter goes before the last extension: "(1)" is taken, so "(2)" is used.
    EXPECT_STREQ(e.name().tostr(), "a.tar(2).gz");
    EXPECT_STREQ(e.fullpath().image("/").tostr(), s.path("a.tar(2).gz").c_str());

    DIRELEM r(at("README"), false, false);
    r.rename();
    // A name with no extension gets the counter at its end.
    EXPECT_STREQ(r.name().tostr(), "README(1)");
}

}  // namespace
