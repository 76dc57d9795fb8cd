// Lines of the kernel's TCP tables as the SBT listener reads them to learn
// who owns a peer's socket: any line is read without reaching past its end,
// and a line that matches names the endpoints it was asked about.
#include <cstdint>
#include <string>

#include "rman2/pnconnect.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 600) return 0;
    const std::string line(reinterpret_cast<const char*>(data), size);
    const IPADDR peer(tipaddr::localhost, 0xA001);
    const IPADDR listener(tipaddr::localhost, 0x1F90);
    uid_t uid = 0;
    if (sbt_bouncer::owner_in_line(line.c_str(), peer, listener, uid))
        fuzz::require(line.find(":A001") != std::string::npos || line.find(":a001") != std::string::npos);
    return 0;
}
