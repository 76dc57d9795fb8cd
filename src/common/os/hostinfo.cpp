// Facts about this machine and the running program.
#include "common/os/hostinfo.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/log/debug.h"
#include "common/log/output.h"
#include "common/os/uwrapper.h"

int hostinfo::physicalRAM = 0;

ustring hostinfo::QueryBinPath(const ustring& /*progname*/) {
    std::vector<char> buf(4096);
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
        const int err = errno;
        if (Out) Out->msg(output::SEV_ERR, "Failed to read symlink /proc/self/exe: %s", ustrerror(err).tostr());
        return ustring();
    }
    if (static_cast<size_t>(n) == buf.size()) debug::msg("hostinfo::QueryBinPath returning possibly truncated path");
    return ustring(buf.data(), static_cast<int>(n));
}
