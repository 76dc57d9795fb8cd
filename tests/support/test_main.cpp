// Test entry point: starts the process the way the application does before
// anything else runs: the memory manager initialised in the plain mode (so
// pooled releases are recycled and carving is locked once threads start),
// then the trace log, which the memory manager's end destroys.
#include <gtest/gtest.h>

#include "common/log/debug.h"
#include "common/memory/memman.h"
#include "common/strings/ustring.h"

int main(int argc, char** argv) {
    memman mm;
    mm.initialize(0, argv[0]);
    DB = new debug(ustring("main"), false, false, true);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
