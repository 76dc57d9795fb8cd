// A fresh directory under the test's working directory (the build tree),
// removed with everything in it afterwards: for fixtures that need what a
// memory file system lacks (user.* extended attributes). And a run of a
// piece of a test as the unprivileged user "nobody".
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

class buildscratch {
public:
    buildscratch() {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) ADD_FAILURE() << "getcwd";
        std::string t = std::string(cwd) + "/pnscratchXXXXXX";
        if (mkdtemp(&t[0]) == nullptr) ADD_FAILURE() << "mkdtemp " << t;
        dir = t;
    }
    ~buildscratch() {
        const std::string cmd = "chattr -R -i " + dir + " 2>/dev/null; chmod -R u+rwx " + dir +
                                " 2>/dev/null; rm -rf " + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    buildscratch(const buildscratch&) = delete;
    buildscratch& operator=(const buildscratch&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// The user and group id of "nobody".
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

// Runs fn in a child process as nobody; its result (0 to 255) is the
// child's exit status, -1 when the child did not end normally or could not
// drop its rights.
template <class F>
int run_as_nobody(F fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0) _exit(255);
        _exit(fn() & 0xff);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}
