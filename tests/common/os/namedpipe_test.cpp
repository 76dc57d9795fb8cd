// ctest-label: threads
// Named pipes: names, creation and removal, connecting only to our own
// FIFO, and the "|path" stream descriptor.
#include "common/os/namedpipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/log/debug.h"
#include "common/os/uwrapper.h"
#include "support/outcapture.h"
#include "support/scratchdir.h"
#include "support/slowmachine.h"

namespace {

// The path is rendered with "/" as separator for comparison with plain strings.
std::string pathof(const namedpipe& p) { return p.path().image("/").tostr(); }

// lstat leaves links unfollowed, so a link to a FIFO does not count as one.
bool isfifo(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(NamedPipe, UniqueNamesInTmpCountUp) {
    // The ordinal is read before the pipes are made; the first gets n and the second n + 1.
    const int64_t n = namedpipe::pipeordinal;
    std::string first, second;
    {
        namedpipe a(namedpipe::inbound, ustring(), ustring(), 512);
        namedpipe b(namedpipe::outbound, ustring(), ustring(), 512);
        first = pathof(a);
        second = pathof(b);
        EXPECT_TRUE(isfifo(first));
        EXPECT_TRUE(isfifo(second));
    }
    const std::string tid = std::to_string(debug::currthread());
    const std::string prefix = "/tmp/namedpipe-process" + tid + "-ordinal" + std::to_string(n) + "-datetime";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    // The time: yyyymmdd_hhmmss, then the extension.
    const std::string stamp = first.substr(prefix.size());
    // The stamp has 20 characters: 15 for yyyymmdd_hhmmss, with the underscore at index 8, then
    // the 5 of ".pipe".
    ASSERT_EQ(stamp.size(), 20u) << first;
    for (size_t i = 0; i < 15; ++i) EXPECT_TRUE(i == 8 ? stamp[i] == '_' : isdigit(stamp[i]) != 0) << first;
    EXPECT_EQ(stamp.substr(15), ".pipe");
    EXPECT_NE(second.find("-ordinal" + std::to_string(n + 1) + "-"), std::string::npos) << second;
    // Made here, so removed here.
    EXPECT_FALSE(isfifo(first));
    EXPECT_FALSE(isfifo(second));
}

TEST(NamedPipe, DirectoryAndNameMakeThePath) {
    scratchdir d;
    namedpipe rel(namedpipe::inbound, d.upath(""), ustring("x.pipe"), 512);
    EXPECT_EQ(pathof(rel), d.path("x.pipe"));
    // The directory is not used when the name is an absolute path: the pipe is made at d/y.
    namedpipe abs(namedpipe::inbound, ustring("/var/run"), d.upath("y"), 512);
    EXPECT_EQ(pathof(abs), d.path("y"));
    EXPECT_TRUE(isfifo(d.path("y")));
}

TEST(NamedPipe, DuplexIsRefused) {
    outcapture out;
    const int64_t n = namedpipe::pipeordinal;
    namedpipe p(namedpipe::duplex, ustring(), ustring(), 512);
    EXPECT_TRUE(out.has("Illegal direction specified in named pipe '' creation")) << out.text();
    // A refused direction does not use up an ordinal, and connect() fails.
    EXPECT_EQ(namedpipe::pipeordinal, n);
    EXPECT_FALSE(p.connect());
}

TEST(NamedPipe, SomethingElseAtThePathIsReportedRefusedAndKept) {
    scratchdir d;
    d.put("file", "data");
    outcapture out;
    {
        namedpipe p(namedpipe::inbound, ustring(), d.upath("file"), 512);
        EXPECT_TRUE(out.has("Unable to create named pipe '" + d.path("file") + "' because of")) << out.text();
        // A regular file is not opened: it is not a FIFO.
        EXPECT_FALSE(p.connect());
        EXPECT_TRUE(out.has("Unable to open named pipe")) << out.text();
    }
    // The regular file that was in the way keeps its content after the object is gone.
    EXPECT_EQ(d.get("file"), "data");

    // Nor is a link to a FIFO of ours.
    ASSERT_EQ(mkfifo(d.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(d.path("fifo").c_str(), d.path("link").c_str()), 0);
    namedpipe viaLink(namedpipe::outbound, upath(d.upath("link"), upath::kind_unix));
    EXPECT_FALSE(viaLink.connect());
}

TEST(NamedPipe, ConnectAndDisconnectOnce) {
    scratchdir d;
    namedpipe p(namedpipe::outbound, ustring(), d.upath("p"), 512);
    // A reader opened without waiting lets the writer's open go through.
    const int reader = open(d.path("p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(p.connect());
    EXPECT_TRUE(p.isconnected());
    ASSERT_NE(p.fid(), nullptr);
    fputs("hi", p.fid());
    // The first disconnect returns 0 and a second returns -1; by then the two bytes written
    // through the FILE stream have reached the reader.
    EXPECT_EQ(p.disconnect(), 0);
    EXPECT_EQ(p.disconnect(), -1);
    EXPECT_FALSE(p.isconnected());
    char buf[8] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "hi");
    close(reader);
}

TEST(NamedPipe, ExistingFifoIsHeldAndLeftInPlace) {
    scratchdir d;
    const std::string fifo = d.path("p");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        // A pipe object built on an existing path does not connect on construction.
        namedpipe p(namedpipe::outbound, upath(ustring(fifo), upath::kind_unix));
        EXPECT_EQ(pathof(p), fifo);
        EXPECT_FALSE(p.isconnected());
        EXPECT_EQ(p.disconnect(), -1);
    }
    // The FIFO was not made by this object, so it is still there after the object is destroyed.
    EXPECT_TRUE(isfifo(fifo));
}

TEST(NamedPipe, StreamDescriptorReachesItsPeer) {
    scratchdir d;
    const std::string fifo = d.path("sd.pipe");
    std::string got;
    std::thread peer([&] {
        // The FIFO appears once the descriptor is being opened.
        int fd = -1;
        // The reader polls until the FIFO exists, then opens it; if it never does, got stays empty
        // and the final check fails.
        eventually([&] {
            if (isfifo(fifo)) fd = open(fifo.c_str(), O_RDONLY);
            return fd >= 0;
        });
        if (fd < 0) return;
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        close(fd);
    });
    // The "|" prefix makes open_streamdesc connect through a named pipe at the path that follows.
    const int fd = uwrapper::open_streamdesc(ustring("|" + fifo), true, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    close(fd);
    peer.join();
    EXPECT_EQ(got, "hello");
    EXPECT_FALSE(isfifo(fifo));  // the pipe object made it and removed it
}

}  // namespace
