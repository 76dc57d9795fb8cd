// Starts the process as the application does (memory manager initialised,
// then the trace log) before the first input, for libFuzzer and for the
// corpus replay alike. Without a trace log a failed verification would end
// the process, as it does in the application before its log exists.
#include <cstdint>

#include "common/log/debug.h"
#include "common/memory/memman.h"
#include "common/strings/ustring.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static memman mm;
    mm.initialize(0, (*argc > 0) ? (*argv)[0] : "fuzz");
    DB = new debug(ustring("main"), false, false, true);
    return 0;
}
