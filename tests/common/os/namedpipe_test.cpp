// Named pipes: a pipe given an existing FIFO uses it and leaves it behind.
#include "common/os/namedpipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(NamedPipe, ExistingFifoIsHeldAndLeftInPlace) {
    char dir[] = "/tmp/namedpipe_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/p";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        namedpipe p(namedpipe::outbound, upath(ustring(fifo), upath::kind_unix));
        EXPECT_EQ(std::string(p.path().image("/").tostr()), fifo);
        EXPECT_FALSE(p.isconnected());
        // Nothing is open: nothing to close, every time.
        EXPECT_EQ(p.disconnect(), -1);
        EXPECT_EQ(p.disconnect(true), -1);
    }
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace
