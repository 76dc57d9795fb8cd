// The ELF header of an Oracle home's rman: any file start gives a bit
// width of 32, 64 or -1, and a short file never reads as a known class.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/log/output.h"
#include "rman2/pnoracle_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Out == nullptr) {
        Out = new output(ustring("pnoracle"));
        Out->setVerbosity(0);
    }
    const int fd = memfd_create("rman", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    {
        pnoracle_elf_hdr elf(path);
        const int got = elf.read_elf_hdr();
        const int width = elf.get_bitwidth();
        if (got != static_cast<int>(size < 64 ? size : 64)) abort();
        if (width != 32 && width != 64 && width != -1) abort();
        if (got < 5 && width != -1) abort();
    }
    close(fd);
    return 0;
}
