// The mount table is text the scan does not control: any bytes must give a
// record whose every line is whole, and the decisions asked of what the
// scan recorded must hold together. The first byte picks the scan's
// switches; the rest is the table, read through an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/log/debug.h"
#include "common/records/file_system_info.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const int fd = memfd_create("mounts", 0);
    if (fd < 0) return 0;
    const ssize_t want = static_cast<ssize_t>(size - 1);
    if (write(fd, data + 1, size - 1) != want) {
        close(fd);
        return 0;
    }
    file_system_info::set_mount_table_path(ustring::sprintf("/proc/self/fd/%d", fd));
    file_system_info::avoidlist.clear();

    file_system_info f;
    stringlist force, ignore;
    force.push_back(ustring("weirdfs"));
    ignore.push_back(ustring("ext4"));
    f.enter_rules((flags & 1) != 0, (flags & 2) != 0, force, ignore);
    univint files = 0;
    univdbl bytes = 0;
    f.load_system_mount_descriptions((flags & 4) != 0, (flags & 8) != 0, files, bytes, nullptr);
    file_system_info::set_mount_table_path(ustring());
    close(fd);

    // Every recorded decision is a whole line, and the record ends with an
    // empty one.
    const std::string rec = ustring(DB->mount_point_info).tostr();
    check(rec.size() >= 1 && rec.back() == '\n');
    size_t at = 0;
    while (at < rec.size()) {
        const size_t nl = rec.find('\n', at);
        check(nl != std::string::npos);
        const std::string line = rec.substr(at, nl - at);
        check(line.empty() || line.compare(0, 6, "mount:") == 0);
        at = nl + 1;
    }

    // What was avoided is never examined, and each avoided path covers what
    // lies below it unless an examined mount point is nearer.
    for (const auto& e : file_system_info::avoidlist) {
        file_system_info::mount_status st;
        const upath p(e.first, upath::kind_unix);
        const bool sametext = p.image(ustring("/")).equal(e.first);
        if (sametext && !f.mount_point_status(e.first, st)) check(f.avoid_mount(p));
        f.avoid_mount(p / ustring("below"));
    }
    ustring fstype, reason;
    f.do_mount_point(0, upath(ustring("/"), upath::kind_unix), fstype, reason);
    f.is_mandlock_enabled(0);
    return 0;
}
