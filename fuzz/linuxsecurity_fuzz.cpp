// Linux security blobs come back from the storage server inside directory
// elements and are applied on restore. The walk must stay inside the blob;
// its complete entries, written again by the cursor, must give back the
// input's bytes up to where the walk stopped; the look-ups must agree with
// the walk; and applying the blob (by path and by descriptor) to a file in
// a scratch directory of its own, removed afterwards, must not crash.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/records/linuxsecurity.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

std::string bytes(const fileref& f) {
    std::string s(static_cast<size_t>(f.size()), '\0');
    if (f.size() > 0) f.getslice(0, f.size(), &s[0]);
    return s;
}

void apply_to_scratch(const fileref& blob) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    std::string dir = std::string(cwd) + "/pnfuzzsecXXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) return;
    const std::string file = dir + "/f";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        linuxsecurity::reset(ustring(file), false, blob);
        const int pfd = open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (pfd >= 0) {
            linuxsecurity::reset_fd(pfd, ustring(file), blob);
            close(pfd);
        }
        unlink(file.c_str());
    }
    rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref blob;
    blob.initmem(data, size);
    const std::string input(reinterpret_cast<const char*>(data), size);

    fileref again;
    again.initlist(0, true);
    seclist writer(again);
    fileref walked = blob;
    seclist sec(walked);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    int xattrs = 0;
    std::string names;
    while (sec.next_entry(name, value, magic)) {
        check(value.size() <= static_cast<int>(size));
        writer.add_entry(magic, name, value);
        if (magic == linuxsecurity::LINUX_SEC_MAGIC_XATTR) {
            ++xattrs;
            names += std::string(name.tostr(), static_cast<size_t>(name.bytelength()));
            names += '\0';
            fileref found;
            // The first entry of that exact name (names holding a zero byte
            // are cut where the C string ends).
            if (strlen(name.tostr()) == static_cast<size_t>(name.bytelength()))
                check(linuxsecurity::getxattr(blob, name.tostr(), found));
        }
    }
    const std::string back = bytes(again);
    check(input.compare(0, back.size(), back) == 0);
    if (!sec.has_error()) check(back.size() == size);

    fileref list;
    if (size > 0 && linuxsecurity::listxattr(blob, list)) {
        if (linuxsecurity::is_linuxsecurity(blob)) check(bytes(list) == names);
    }
    apply_to_scratch(blob);
    return 0;
}
