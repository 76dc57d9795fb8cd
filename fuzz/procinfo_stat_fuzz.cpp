// Fuzz target: a process-table stat line and a host-facts stream, the two
// readers of host information. A host record read is written out and reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/os/hostinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    kelto_procinfo p(-1);
    if (p.readstat(7, in.c_str()) && (p.pid != 7 || p.name.bytelength() > 255)) abort();

    std::istringstream is(in);
    const hostinfo h(is);
    std::ostringstream os;
    h.streamto(os);
    std::istringstream back(os.str());
    const hostinfo h2(back);
    if (h2.processorspeed() != h.processorspeed() || h2.totalmemory() != h.totalmemory() ||
        h2.numprocessors() != h.numprocessors() || !h2.name().equal(h.name()) || !h2.osuser().equal(h.osuser())) {
        abort();
    }
    return 0;
}
