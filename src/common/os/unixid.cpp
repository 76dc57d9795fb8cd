#include "common/os/unixid.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

// The system's limit for one password entry, or 512 when it names none.
size_t pwbufsize() {
    static const size_t size = [] {
        const long n = sysconf(_SC_GETPW_R_SIZE_MAX);
        return n < 1 ? static_cast<size_t>(512) : static_cast<size_t>(n);
    }();
    return size;
}

}  // namespace

ustring unixid::getuser(unsigned int uid) {
    std::vector<char> buf(pwbufsize());
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return ustring();
    }
    return ustring(found->pw_name);
}

unixpasswd::unixpasswd(const std::string& name) { lookup(name.c_str(), 0); }

unixpasswd::unixpasswd(unsigned int uid) { lookup(nullptr, uid); }

unixpasswd::unixpasswd() { lookup(nullptr, static_cast<unsigned int>(getuid())); }

void unixpasswd::lookup(const char* name, unsigned int uid) {
    std::vector<char> buf(pwbufsize());
    struct passwd pw;
    struct passwd* found = nullptr;
    const int rc = name != nullptr ? getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                                   : getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) return;
    user_ = ustring(found->pw_name);
    passwd_ = ustring(found->pw_passwd);
    info_ = ustring(found->pw_gecos);
    home_ = ustring(found->pw_dir);
    shell_ = ustring(found->pw_shell);
    uid_ = static_cast<unsigned int>(found->pw_uid);
    gid_ = static_cast<unsigned int>(found->pw_gid);
}
