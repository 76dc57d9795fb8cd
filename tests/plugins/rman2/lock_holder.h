// Another process that holds the write lock of a file while it lives: the
// second job that the database locks must refuse.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "rman2/pnoracle_processlock.h"

class lock_holder {
public:
    explicit lock_holder(const std::string& path) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) ADD_FAILURE() << "pipe";
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(hold[1]);
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
            struct flock lk;
            pnoracle_processlock::lock_init_unix(&lk, F_WRLCK);
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release_fd = hold[1];
        char ok = 0;
        if (read(ready[0], &ok, 1) != 1 || ok != 'y') ADD_FAILURE() << "holder could not lock " << path;
        close(ready[0]);
    }
    ~lock_holder() { release(); }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    // Ends the holding process, which gives the lock back.
    void release() {
        if (release_fd < 0) return;
        close(release_fd);
        release_fd = -1;
        int status;
        waitpid(pid, &status, 0);
    }

private:
    pid_t pid = -1;
    int release_fd = -1;
};
