// User names from the password database: the name of a uid, and one
// password-file entry (used to find a user's home directory).
//
// Threads: the look-ups use the re-entrant library calls and keep no state
// beyond a buffer size computed once.
#pragma once

#include <string>

#include "common/memory/safepool.h"
#include "common/strings/ustring.h"

class unixid {
public:
    // The user name of uid; empty when there is none or on error.
    static ustring getuser(unsigned int uid);
};

// One entry of the password database; every text empty and both ids -1
// when the user does not exist.
class unixpasswd {
public:
    explicit unixpasswd(const std::string& name);
    explicit unixpasswd(unsigned int uid);
    // The entry of the process's real uid.
    unixpasswd();
    ~unixpasswd() = default;

    ustring user_;
    ustring passwd_;
    ustring info_;
    ustring home_;
    ustring shell_;
    unsigned int uid_ = static_cast<unsigned int>(-1);
    unsigned int gid_ = static_cast<unsigned int>(-1);

private:
    // The entry by name (name not null) or by uid.
    void lookup(const char* name, unsigned int uid);

    PN_POOLED_ALLOC_TAG(unixpasswd, "unixpasswd")
};
