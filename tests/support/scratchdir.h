// A fresh directory under /tmp for one test, removed with everything in it
// afterwards, and small helpers for the files in it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/strings/ustring.h"

class scratchdir {
public:
    scratchdir() {
        char t[] = "/tmp/pnscratchXXXXXX";
        if (mkdtemp(t) == nullptr) ADD_FAILURE() << "mkdtemp";
        dir = t;
    }
    ~scratchdir() {
        const std::string cmd = "chmod -R u+rwx " + dir + " 2>/dev/null; rm -rf " + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    scratchdir(const scratchdir&) = delete;
    scratchdir& operator=(const scratchdir&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    ustring upath(const std::string& name) const { return ustring(path(name)); }

    void put(const std::string& name, const std::string& data) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << data;
    }
    std::string get(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir;
};

// The number of descriptors the process has open.
inline int openfds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the one opendir holds
}
