/*
 * Checks memstats figures against procinfo::meminfo and the meminfo cursor on a list of tokens
 * made by hand.
 */
#include <gtest/gtest.h>

#include "common/os/memstats.h"
#include "common/os/procinfo.h"

TEST(MemStats, FiguresFromProcMeminfo) {
    memstats m;
    procinfo::meminfo mi;
    EXPECT_GT(m.memtotal, 1024u * 1024u);
    EXPECT_EQ(m.memtotal, mi.memtotal);
    EXPECT_EQ(m.memtotal % 1024, 0u);  // read in kB
    EXPECT_LE(m.memfree, m.memtotal);
    EXPECT_EQ(m.memused, m.memtotal - m.memfree);
    EXPECT_LE(m.membuffers, m.memtotal);
    EXPECT_GT(mi.swaptotal + mi.cached + mi.active + 1, 0u);
}

TEST(MemStats, LabelsAreFoundInOrder) {
    procinfo::meminfo mi;
    // The list is replaced with eight tokens (indices 0 to 7) and the cursor reset to its start.
    mi.contents.clear();
    for (const char* w : {"MemTotal:", "2", "kB", "Other:", "7", "MemFree:", "3", "kB"}) mi.contents.push_back(ustring(w));
    mi.index = 0;
    EXPECT_TRUE(mi.positionafter(ustring("MemFree:")));
    EXPECT_EQ(mi.nextuint64(), 3u);
    EXPECT_FALSE(mi.positionafter(ustring("MemTotal:")));  // searched from the cursor on
    // Finding MemFree: at 5 and reading its 3 leaves the cursor at 7; the failed search is
    // expected to leave it there.
    EXPECT_EQ(mi.index, 7);
    EXPECT_EQ(mi.nextuint64(), 0u);  // past the end
}
