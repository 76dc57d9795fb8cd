// Starts the process as the application does (memory manager initialised)
// before the first input, for libFuzzer and for the corpus replay alike.
#include <cstdint>

#include "common/memory/memman.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static memman mm;
    mm.initialize(0, (*argc > 0) ? (*argv)[0] : "fuzz");
    return 0;
}
