#include "common/app/buildinfo.h"

#include <sys/utsname.h>

namespace {
// Release numbers of this build: major.minor.patch-build.
constexpr int release_major = 19;
constexpr int release_minor = 12;
constexpr int release_patch = 100;
constexpr int release_build = 186;
}  // namespace

buildinfo::buildinfo(int version) : buildinfo(ustring(), version) {}

buildinfo::buildinfo(const ustring& name, int version)
    : app(name),
      bdate(__DATE__),
      btime(__TIME__),
      appversion(get_version(version)),
      osname(getosname()),
      osversion(getosversion()),
      processortype(getprocessortype()) {}

ustring buildinfo::get_version(int version) {
    switch (version) {
    case 0:
        return ustring("NO_VERSION");
    case 1:
        return ustring::sprintf("%d.%d.%d-%d", release_major, release_minor, 0, release_build);
    case 2:
        return ustring::sprintf("%d.%d.%d-%d", release_major, release_minor, release_patch, release_build);
    default:
        return ustring("VERSION_NOT_SET");
    }
}

ustring buildinfo::getosname() const { return ustring("Linux"); }

ustring buildinfo::getosversion() const { return ustring("SLES-64"); }

ustring buildinfo::getprocessortype() const {
    utsname u;
    if (uname(&u) != 0) return ustring("Unknown");
    return ustring(u.machine);
}
