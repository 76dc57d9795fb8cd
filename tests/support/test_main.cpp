// Test entry point: starts the process the way the application does before
// anything else runs (the memory manager initialised in the plain mode, so
// pooled releases are recycled and carving is locked once threads start).
#include <gtest/gtest.h>

#include "common/memory/memman.h"

int main(int argc, char** argv) {
    memman mm;
    mm.initialize(0, argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
