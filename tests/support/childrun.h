// Runs one test of the running test program in a child process of its own:
// for what fixes a process-wide state for good (a memory mode, a page pool
// switched off). The child starts in a fresh scratch directory with its
// standard output and error kept in files; PN_TEST_CHILD is set in it, and
// PN_TEST_MEMMAN to the mode word given.
//
// A test meant to run only in such a child opens with PN_CHILD_ONLY(), which
// skips it in the ordinary run.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <chrono>
#include <thread>
#include <vector>

#define PN_CHILD_ONLY()                                                             \
    do {                                                                            \
        if (getenv("PN_TEST_CHILD") == nullptr) GTEST_SKIP() << "runs in a child"; \
    } while (0)

struct childrun {
    int status = -1;  // the wait status
    std::string dir;  // the child's working directory
    std::string err;  // what it wrote on standard error
    std::string out;  // and on standard output (the test framework's lines)

    bool exitedok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    // A file the child left in its directory; empty when there is none.
    std::string file(const std::string& name) const {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& name) const { return access((dir + "/" + name).c_str(), F_OK) == 0; }
};

// Runs the test named by filter ("Suite.Name") of this program.
inline childrun runchild(const std::string& filter, const std::string& memman_mode = "") {
    childrun r;
    char dirtemplate[] = "/tmp/pnchildXXXXXX";
    if (mkdtemp(dirtemplate) == nullptr) return r;
    r.dir = dirtemplate;
    // Everything the child needs is made before the fork.
    const std::string errpath = r.dir + "/stderr.txt";
    const std::string outpath = r.dir + "/stdout.txt";
    const std::string filterarg = "--gtest_filter=" + filter;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return r;
    self[n] = '\0';
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(r.dir.c_str()) != 0) _exit(126);
        int fd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int outfd = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || outfd < 0) _exit(126);
        dup2(fd, 2);
        dup2(outfd, 1);
        setenv("PN_TEST_CHILD", "1", 1);
        setenv("PN_TEST_MEMMAN", memman_mode.c_str(), 1);
        execl(self, self, filterarg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return r;
    waitpid(pid, &r.status, 0);
    r.err = r.file("stderr.txt");
    r.out = r.file("stdout.txt");
    return r;
}

// Runs the program at path with args (argv[0] is path) in a fresh scratch
// directory, which is also its HOME; env entries "NAME=value" set a
// variable and "NAME" alone unsets it, after HOME is set. Standard output
// and error are kept as with runchild.
inline childrun runprogram(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) {
    childrun r;
    char dirtemplate[] = "/tmp/pnprogXXXXXX";
    if (mkdtemp(dirtemplate) == nullptr) return r;
    r.dir = dirtemplate;
    const std::string errpath = r.dir + "/stderr.txt";
    const std::string outpath = r.dir + "/stdout.txt";
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Split before the fork: the child only calls setenv.
    std::vector<std::pair<std::string, std::string>> sets;
    std::vector<std::string> unsets;
    for (const std::string& e : env) {
        const size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsets.push_back(e);
        else
            sets.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(r.dir.c_str()) != 0) _exit(126);
        int fd = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int outfd = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || outfd < 0) _exit(126);
        dup2(fd, 2);
        dup2(outfd, 1);
        setenv("HOME", r.dir.c_str(), 1);
        for (const auto& e : sets) setenv(e.first.c_str(), e.second.c_str(), 1);
        for (const std::string& e : unsets) unsetenv(e.c_str());
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return r;
    waitpid(pid, &r.status, 0);
    r.err = r.file("stderr.txt");
    r.out = r.file("stdout.txt");
    return r;
}

// Removes the child's directory and what it left there.
inline void removechilddir(const childrun& r) {
    std::error_code ec;
    if (!r.dir.empty()) std::filesystem::remove_all(r.dir, ec);
}

// A program run by runprogram on a thread of its own, so that the test can
// talk to it meanwhile; its directory goes with the object.
class background_program {
public:
    background_program() = default;
    ~background_program() {
        join();
        removechilddir(result);
    }
    background_program(const background_program&) = delete;
    background_program& operator=(const background_program&) = delete;

    void start(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
        t = std::thread([this, path, args, env] {
            result = runprogram(path, args, env);
            ended = std::chrono::steady_clock::now();
        });
    }
    void join() {
        if (t.joinable()) t.join();
    }
    bool exited(int code) const { return WIFEXITED(result.status) && WEXITSTATUS(result.status) == code; }
    std::string text() const { return result.out + result.err; }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

    childrun result;
    std::chrono::steady_clock::time_point ended;  // when the program had ended

private:
    std::thread t;
};

// How often needle occurs in text.
inline int occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}
