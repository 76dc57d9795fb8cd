/*
 * Tests a lock shared between processes through a file path, using real child processes. The
 * fixture gives each test an empty temporary directory, and holder forks a child that takes the
 * lock on the path and keeps it until release() or destruction. The tests cover creation of the
 * file and its permission bits, refusal of an empty name and of a symlink, the message each call
 * prints on a mutex that was never opened, exclusion against another process, and lock() blocking
 * until the other process lets go.
 */
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/threads/umutexproc.h"
#include "support/slowmachine.h"

namespace {

// A fresh directory for lock files, removed with its content.
class UmutexprocTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array rather
        // than a string literal.
        char tmpl[] = "/tmp/umutexproc_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/lock";
    }
    // Removes the directory with everything in it, including a lock file or symlink a test left
    // behind.
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0); }

    bool exists() const { return access(path.c_str(), F_OK) == 0; }

    std::string dir;
    std::string path;
};

// A child process that holds the lock on `path` until told to go.
class holder {
public:
    // Two pipes: up carries the child's one-byte result ('L' when init and lock both worked, 'F'
    // otherwise), down carries the go signal. The parent blocks reading up, so the constructor
    // returns only once the child holds the lock or has failed.
    explicit holder(const std::string& path) {
        if (pipe(up) != 0 || pipe(down) != 0) ADD_FAILURE() << "pipe";
        pid = fork();
        // The child leaves through _exit, so the test framework's exit handlers and the
        // destructors copied from the parent do not run in it.
        if (pid == 0) {
            umutexproc m;
            bool exist = false;
            char ok = m.init(ustring(path.c_str()), exist) && m.lock() ? 'L' : 'F';
            (void)!write(up[1], &ok, 1);
            char go;
            (void)!read(down[0], &go, 1);
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(read(up[0], &c, 1), 1);
        EXPECT_EQ(c, 'L') << "child could not take the lock";
    }
    // Lets the child end, which releases its lock.
    void release() {
        // pid is set to 0 after the wait, so a second call, as from the destructor after an
        // explicit release, returns at once.
        if (pid <= 0) return;
        char go = 'g';
        EXPECT_EQ(write(down[1], &go, 1), 1);
        int st = 0;
        // Waiting for the child to end ensures its lock is gone before the caller goes on.
        waitpid(pid, &st, 0);
        pid = 0;
    }
    ~holder() {
        release();
        for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
    }

private:
    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
    pid_t pid = 0;
};

}  // namespace

// The first init creates the file and reports exist as false; the file may have no permission bits
// for group or others. A second object on the same path finds the file and reports exist as true.
TEST_F(UmutexprocTest, InitCreatesPrivateFileOrOpensExistingOne) {
    umutexproc a;
    bool exist = false;
    ASSERT_TRUE(a.init(ustring(path.c_str()), exist));
    EXPECT_FALSE(exist);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "lock file open to other users";

    umutexproc b;
    ASSERT_TRUE(b.init(ustring(path.c_str()), exist));
    EXPECT_TRUE(exist);
}

TEST_F(UmutexprocTest, RefusesBadNamesAndSymlinks) {
    umutexproc m;
    bool exist = false;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.init(ustring(""), exist));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("umutexproc invalid mutex name"), std::string::npos);

    // A link planted at the lock path must not lead to (or create) its target.
    std::string target = dir + "/target";
    // The link points at a file in the temporary directory that does not exist yet, so the access
    // check after init shows whether init followed the link.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.init(ustring(path.c_str()), exist));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("umutexproc create mutex failed error = "),
              std::string::npos);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    m.uninit();  // must not remove the link it never opened
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
}

// Each call on a mutex never passed to init fails or does nothing and leaves its own message on
// stderr; trylock is expected to share the lock message.
TEST_F(UmutexprocTest, UnopenedMutexReportsEveryOperation) {
    umutexproc m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.lock());
    EXPECT_FALSE(m.trylock());
    m.unlock();
    EXPECT_FALSE(m.getstatus());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("umutexproc try to lock invalid mutex"), std::string::npos) << err;
    EXPECT_NE(err.find("umutexproc try to unlock invalid mutex"), std::string::npos) << err;
    EXPECT_NE(err.find("umutexproc try to get status from invalid mutex"), std::string::npos) << err;
}

// While the child holds the lock, getstatus reports it held by another process and trylock fails;
// uninit must keep the file and clear the name. After the holder ends this process can lock,
// getstatus stays false for its own lock, and uninit with no other holder deletes the file.
TEST_F(UmutexprocTest, ExcludesAnotherProcess) {
    umutexproc m;
    bool exist = false;
    ASSERT_TRUE(m.init(ustring(path.c_str()), exist));
    {
        holder other(path);
        EXPECT_TRUE(m.getstatus());
        EXPECT_FALSE(m.trylock());
        m.uninit();
        EXPECT_TRUE(exists()) << "lock file deleted while another process holds it";
        EXPECT_TRUE(m.name().isempty());
    }
    // The holder has ended and its lock went with it.
    ASSERT_TRUE(m.init(ustring(path.c_str()), exist));
    EXPECT_FALSE(m.getstatus());
    EXPECT_TRUE(m.lock());
    EXPECT_FALSE(m.getstatus()) << "own lock reported as foreign";
    m.unlock();
    m.uninit();
    EXPECT_FALSE(exists());
}

TEST_F(UmutexprocTest, LockWaitsForTheOtherProcess) {
    umutexproc m;
    bool exist = false;
    ASSERT_TRUE(m.init(ustring(path.c_str()), exist));
    holder other(path);
    // A third process tries to lock; its exit code 0 means it got the lock once the holder let go.
    pid_t waiter = fork();
    if (waiter == 0) {
        // Blocks until the holder lets go; reports whether it then got it.
        umutexproc w;
        bool e = false;
        _exit(w.init(ustring(path.c_str()), e) && w.lock() ? 0 : 1);
    }
    // Asleep in the lock, or (wrongly) through it already.
    int st = 0;
    pid_t ended = 0;
    // Polls until the waiter has either exited or sleepsin finds it in an fcntl system call; ended
    // stays 0 only in the second case, which is the one the next check demands.
    EXPECT_TRUE(eventually([&] {
        ended = waitpid(waiter, &st, WNOHANG);
        return ended != 0 || sleepsin(waiter, {SYS_fcntl});
    }));
    EXPECT_EQ(ended, 0) << "lock() did not wait";
    other.release();
    // If the waiter had already exited, the WNOHANG call reaped it and filled st; otherwise this
    // blocking wait collects it after the release.
    if (ended == 0) {
        ASSERT_EQ(waitpid(waiter, &st, 0), waiter);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}
